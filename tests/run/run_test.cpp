// The run: options and scan areas, boot runs, the memory check, the boot
// script template, the closing status.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "native/console.h"
#include "native/crt.h"
#include "native/plat.h"
#include "remover/path.h"
#include "tests/run/run_fixture.h"

namespace {

using scx_test::Narrow;
using V = std::vector<std::string>;

using RunOptions = RunFixture;

TEST_F(RunOptions, AreasAndTheLog) {
    TRemoverEx run;
    EXPECT_EQ(RunWith(run, {u"C:", u"-log", u"C:\\r.log", u"D:\\x.exe"}), 0u);
    EXPECT_EQ(Areas(run), (V{"C:", "D:\\x.exe"}));
    EXPECT_TRUE(run.log.IsOpen());
    EXPECT_NE(output_.Read().find("Work complete."), std::string::npos);
}

TEST_F(RunOptions, AFileOptionTakesTheNextArgumentWhateverItIs) {
    TRemoverEx run;
    RunWith(run, {u"-log", u"-script", u"x", u"/NOHEAL", u"-unknown", u"-log"});
    EXPECT_EQ(Areas(run), (V{"x"}));
    EXPECT_TRUE(run.noHeal);
    EXPECT_TRUE(Exists("-script"));
    EXPECT_FALSE(Exists("x.lst"));
}

TEST_F(RunOptions, FlagAreasGoInFrontAndAllWhenNothingElse) {
    g_testRemover.flags = RemoverFlagAreaWindir | RemoverFlagAreaDrivers32;
    TRemoverEx run;
    RunWith(run, {u"-nomemcheck", u"E:"});
    EXPECT_EQ(Areas(run), (V{"<reg-drivers32>", "<windir>", "E:"}));
    g_testRemover.flags = 0;
    TRemoverEx plain;
    RunWith(plain, {u"-postlogon"});
    EXPECT_EQ(Areas(plain), (V{"<all>"}));
    EXPECT_TRUE(plain.postLogon);
}

TEST_F(RunOptions, DuplicateAreasAreIgnoredWithoutCase) {
    TRemoverEx run;
    run.AddScanArea(u"C:\\TEMP", false);
    run.AddScanArea(u"c:\\temp", false);
    run.AddScanArea(u"first", true);
    run.AddScanArea(nullptr, false);
    EXPECT_EQ(Areas(run), (V{"first", "C:\\TEMP"}));
}

// The native program has no installer: a boot run asked of it is said to
// fail as the installer's does where it cannot serve, the run fails, and
// nothing is scanned, with or without a boot script.
TEST_F(RunOptions, BootCannotBeScheduledByTheNativeProgram) {
    Put("files/a.exe", "INFECTED-HEAL");
    Put("boot.lst", "[ScanFiles]\nVirusName=Test/Marker\nC:\\files\n");
    for (const std::vector<std::u16string>& arguments :
         {std::vector<std::u16string>{u"-boot", u"C:\\files"},
          std::vector<std::u16string>{u"-bootscript", u"C:\\boot.lst"}}) {
        TRemoverEx run;
        EXPECT_EQ(RunWith(run, arguments), 1u);
        EXPECT_EQ(run.failure, kResultBootRunNotSupported);
        EXPECT_TRUE(g_testRemover.scanned.empty());
        const std::string shown = output_.Read();
        EXPECT_NE(shown.find("Failed to setup boot run of the Scourex (Error code 0x00000032).\n"),
                  std::string::npos)
            << shown;
        EXPECT_EQ(shown.find("will complete its work"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("Work complete."), std::string::npos) << shown;
    }
    EXPECT_EQ(Get("files/a.exe"), "INFECTED-HEAL");
    EXPECT_EQ(ExitStatusOf({u"-boot", u"C:\\files"}), 1u);
}

TEST_F(RunOptions, AFailedEntryIsShownAndNothingIsScanned) {
    Put("files/a.exe", "INFECTED-HEAL");
    const RemoverTableRow failing{u"Win32/Failing", u"rmfail", "RemoverFailing",
                                  [](TRemoverEx*) { return kResultNotSupported; }};
    TRemoverEx run;
    EXPECT_EQ(RunWith(run, {u"C:\\files", u"-log", u"C:\\run.log"}, &failing), 0u);
    EXPECT_EQ(Get("files/a.exe"), "INFECTED-HEAL");
    const std::string shown = output_.Read();
    EXPECT_NE(shown.find("Scourex for Win32/Failing\n"), std::string::npos);
    EXPECT_NE(
        shown.find("The remover for Win32/Failing cannot be started (error code: 0xE001003C)."),
        std::string::npos);
    EXPECT_NE(shown.find("Work complete."), std::string::npos);
    EXPECT_EQ(run.failure, kResultNotSupported);
}

// A log that cannot be opened keeps the run from its work and says why: a
// missing folder, a folder, a link (never followed, wherever it leads), a
// FIFO or a socket.
TEST_F(RunOptions, ALogThatCannotBeOpenedIsShownAndFailsTheRun) {
    Put("files/a.exe", "INFECTED-HEAL");
    Put("kept.txt", "kept");
    Put("folder.log/x", "");
    ASSERT_EQ(mkfifo((root_.DriveC() + "/fifo.log").c_str(), 0600), 0);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(socket, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = root_.DriveC() + "/socket.log";
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    scx_test::TempHostFolder outside;
    scx_test::WriteHostFile(outside.path() + "/victim", "host");
    ASSERT_EQ(symlink((outside.path() + "/victim").c_str(), (root_.DriveC() + "/out.log").c_str()),
              0);
    ASSERT_EQ(symlink("kept.txt", (root_.DriveC() + "/in.log").c_str()), 0);
    struct Case {
        std::u16string log;
        std::string shown;
    };
    const Case cases[] = {
        {u"C:\\nodir\\x.log",
         "The log file C:\\nodir\\x.log cannot be opened: its folder C:\\nodir does not exist "
         "(error code: 0xE001003E)."},
        {u"C:/nodir/deeper/x.log",
         "The log file C:/nodir/deeper/x.log cannot be opened: its folder C:/nodir/deeper does "
         "not exist (error code: 0xE001003E)."},
        {u"C:\\fifo.log",
         "The log file C:\\fifo.log cannot be opened: it is not a regular file (error code: "
         "0xC0070780)."},
        {u"C:\\socket.log",
         "The log file C:\\socket.log cannot be opened: it is not a regular file (error code: "
         "0xC0070780)."},
        {u"C:\\folder.log",
         "The log file C:\\folder.log cannot be opened: it is a folder (error code: 0xC0070150)."},
        {u"C:\\out.log",
         "The log file C:\\out.log cannot be opened: it is a link, which Scourex does not follow "
         "(error code: 0xC00702A9)."},
        {u"C:\\in.log",
         "The log file C:\\in.log cannot be opened: it is a link, which Scourex does not follow "
         "(error code: 0xC00702A9)."},
    };
    for (const Case& c : cases) {
        TRemoverEx run;
        EXPECT_EQ(RunWith(run, {u"C:\\files", u"-log", c.log}), 0u);
        EXPECT_FALSE(run.log.IsOpen());
        EXPECT_NE(run.failure, kResultSuccess);
        EXPECT_NE(output_.Read().find(c.shown), std::string::npos) << c.shown;
        EXPECT_TRUE(g_testRemover.scanned.empty());
    }
    EXPECT_EQ(Get("files/a.exe"), "INFECTED-HEAL");
    EXPECT_EQ(Get("kept.txt"), "kept");
    EXPECT_EQ(scx_test::ReadHostFile(outside.path() + "/victim"), "host");
    EXPECT_FALSE(Exists("nodir"));
    close(socket);
}

uint32_t ActiveInMemory(TRemover*) {
    return kRemoverActiveInMemory;
}
uint32_t CheckFails(TRemover*) {
    return 0xE0010057;
}
uint32_t g_checks = 0;
template <RemoverCheckMemory Check>
uint32_t InstallChecking(TRemoverEx* run) {
    RemoverDescriptor descriptor{};
    descriptor.size = sizeof descriptor;
    descriptor.CheckMemory = [](TRemover* engine) {
        ++g_checks;
        return Check(engine);
    };
    return run->InstallDescriptor(&descriptor);
}

TEST_F(RunOptions, TheMemoryCheck) {
    Put("files/a.exe", "x");
    const RemoverTableRow active{u"Test/Active", u"rmact", "RemoverActive",
                                 InstallChecking<ActiveInMemory>};
    g_checks = 0;
    {
        TRemoverEx run;
        EXPECT_EQ(RunWith(run, {u"C:\\files"}, &active), 0u);
        EXPECT_EQ(Areas(run), (V{"C:\\files", "<all>"}));
        EXPECT_TRUE(run.bootRunNeeded);
    }
    const std::string shown = output_.Read();
    EXPECT_NE(shown.find("Scanning memory ..."), std::string::npos);
    EXPECT_NE(shown.find("Internal error: Boot file is not available.\n"
                         "Scourex cannot prepare boot run.\n"),
              std::string::npos);
    EXPECT_EQ(shown.find("Work"), std::string::npos);
    EXPECT_EQ(shown.find("C:\\files\\a.exe"), std::string::npos);
    // -nomemcheck and -noheal skip the check.
    for (const char16_t* option : {u"-nomemcheck", u"-noheal"}) {
        TRemoverEx run;
        RunWith(run, {u"C:\\files", option}, &active);
    }
    EXPECT_EQ(g_checks, 1u);
    EXPECT_NE(output_.Read().find("C:\\files\\a.exe"), std::string::npos);

    const RemoverTableRow failing{u"Test/Failing", u"rmfail", "RemoverFailing",
                                  InstallChecking<CheckFails>};
    TRemoverEx run;
    RunWith(run, {u"C:\\files"}, &failing);
    const std::string failed = output_.Read();
    EXPECT_NE(failed.find("An error occured during memory scanning (error code: 0xE0010057).\n"
                          "Scourex can't tell if the virus is active or not,\n"
                          "and thus can't continue.\n"),
              std::string::npos);
    EXPECT_EQ(failed.find("C:\\files\\a.exe"), std::string::npos);
    EXPECT_NE(failed.find("Work complete."), std::string::npos);
}

TEST_F(RunOptions, EscStopsTheRun) {
    Put("files/a.exe", "INFECTED-HEAL");
    scx_test::StdioPipe input(0);
    ASSERT_TRUE(ConOpenKeyboards());
    input.Write("x\x1b");
    {
        TRemoverEx run;
        EXPECT_EQ(RunWith(run, {u"C:\\files"}), 0u);
    }
    ConCloseKeyboards();
    EXPECT_EQ(Get("files/a.exe"), "INFECTED-HEAL");
    EXPECT_TRUE(g_testRemover.scanned.empty());
    EXPECT_NE(output_.Read().find("User stopped."), std::string::npos);
}

// Behind more keys than the console's queue and the keyboard hold, an Esc
// still stops the run, a few entries later.
TEST_F(RunOptions, EscBehindAStreamOfKeysStopsTheRun) {
    constexpr int kFiles = 60;
    for (int i = 0; i < kFiles; ++i) {
        Put("files/f" + std::to_string(i) + ".exe", "clean");
    }
    scx_test::StdioPipe input(0);
    ASSERT_TRUE(ConOpenKeyboards());
    input.Write(std::string(2000, 'x') + "\x1b");
    {
        TRemoverEx run;
        EXPECT_EQ(RunWith(run, {u"C:\\files"}), 0u);
    }
    ConCloseKeyboards();
    EXPECT_GT(g_testRemover.scanned.size(), 0u);
    EXPECT_LT(g_testRemover.scanned.size(), static_cast<size_t>(kFiles));
    EXPECT_NE(output_.Read().find("User stopped."), std::string::npos);
}

TEST_F(RunOptions, ThePostLogonRunIsAskedForWithTheQuotedProgramPath) {
    root_.ImportRegistry(
        "SCOUREX REGISTRY 1\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce]\n");
    PlatSetProgramPath(u"C:\\Program Files\\rmtest.nt");
    {
        TRemoverEx run;
        run.runOncePostLogon = true;
        RunWith(run, {u"C:\\nothing"});
    }
    PlatSetProgramPath(nullptr);
    HANDLE key = nullptr;
    ASSERT_EQ(
        scx_test::OpenKey(
            u"\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce", &key),
        STATUS_SUCCESS);
    ULONG type = 0;
    std::string data;
    EXPECT_EQ(scx_test::QueryValue(key, u"RemoverPostRebootAction", &type, &data), STATUS_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(data, scx_test::TextData(u"\"C:\\Program Files\\rmtest.nt\" /postlogon"));
    NtClose(key);
}

TEST(BootScript, Expansions) {
    TRemoverEx run;
    run.AddScanArea(u"C:", false);
    run.AddScanArea(u"<windir>", false);
    char* script = ExpandBootScript(kDefaultBootScript, run.areas, u"Win32/Virut",
                                    u"C:\\rmvirut.log", nullptr);
    ASSERT_NE(script, nullptr);
    EXPECT_STREQ(script,
                 "[ScanFiles]\r\nVirusName=Win32/Virut\r\nLogFile=C:\\rmvirut.log\r\nC:\r\n"
                 "<windir>\r\n\r\n");
    CrtFree(script);
    script = ExpandBootScript(kDefaultBootScript, nullptr, u"V", nullptr, nullptr);
    EXPECT_STREQ(script, "[ScanFiles]\r\nVirusName=V\r\nLogFile=\r\n\r\n");
    CrtFree(script);
    script = ExpandBootScript("a\rb\r\nc\nd%\n%RemoverName%|%Unknown%|%LogFile%", nullptr,
                              u"\x0141x", u"", u"Rm");
    EXPECT_STREQ(script, "a\r\nb\r\nc\r\nd%\r\nRm|%Unknown%|");
    CrtFree(script);
    // Names are narrowed to the low byte of each unit.
    script = ExpandBootScript("%VirusName%", nullptr, u"\x0141\x20AC", nullptr, nullptr);
    EXPECT_STREQ(script, "\x41\xAC");
    CrtFree(script);
}

TEST(RunPaths, Helpers) {
    char16_t path[32] = u"C:\\a\\rmvirut";
    ASSERT_TRUE(PathReplaceExtension(path, 32, u"lst"));
    EXPECT_EQ(Narrow(path), "C:\\a\\rmvirut.lst");
    ASSERT_TRUE(PathReplaceExtension(path, 32, u".lst"));
    EXPECT_EQ(Narrow(path), "C:\\a\\rmvirut.lst");
    char16_t dotted[8] = u"x.y.z";
    ASSERT_TRUE(PathReplaceExtension(dotted, 8, nullptr));
    EXPECT_EQ(Narrow(dotted), "x.y");
    EXPECT_FALSE(PathReplaceExtension(dotted, 5, u"long"));
    char16_t out[32];
    ASSERT_TRUE(PathTrimTrailing(out, 32, u"C:\\Windows\\\" "));
    EXPECT_EQ(Narrow(out), "C:\\Windows");
    ASSERT_TRUE(PathTrimTrailing(out, 32, u"\\"));
    EXPECT_EQ(Narrow(out), "\\");
    char16_t folder[16] = u"http://x";
    ASSERT_TRUE(PathAppendSeparator(folder, 16));
    EXPECT_EQ(Narrow(folder), "http://x/");
    char16_t drive[8] = u"C:";
    ASSERT_TRUE(PathAppendSeparator(drive, 8));
    EXPECT_EQ(Narrow(drive), "C:\\");
    EXPECT_EQ(Narrow(PathFileName(u"C:\\a\\b.c")), "b.c");
    EXPECT_EQ(Narrow(PathExtension(u"C:\\a\\b.c")), "c");
    EXPECT_EQ(Narrow(PathExtension(u"none")), "none");
}

}  // namespace
