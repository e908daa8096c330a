// Generic3.SVX: the backdoor DLL, known by its code at the entry point once it
// is loaded into its host process, is deleted and AppInit_DLLs emptied; a
// boot run scans the Windows folder.
#include <gtest/gtest.h>

#include <string>

#include "native/crt.h"
#include "native/plat.h"
#include "removers/removers.h"
#include "tests/removers/fixture.h"
#include "tests/support/samples.h"

namespace {

using scx_test::Bytes;
using scx_test::Engine;
using scx_test::RemoverRun;

constexpr char kEntrySignature[] =
    "5589E5FF2541B78E2BE80731010084C00F854EFAFFFFE959FEFFFF83F8020F85";
constexpr char16_t kWindowsKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows";

// The host with `code` over its first bytes at the entry.
Bytes WithEntryCode(Bytes host, const Bytes& code) {
    const uint32_t entry = scx_test::EntryFileOffset(host);
    EXPECT_NE(entry, 0xFFFFFFFFu);
    std::copy(code.begin(), code.end(), host.begin() + entry);
    return host;
}
Bytes Backdoor(const Bytes& host) {
    return WithEntryCode(host, scx_test::SignatureBytes(kEntrySignature));
}

std::u16string AppInitDlls() {
    char16_t* value =
        PlatRegQueryString(kPlatHkeyLocalMachine, kWindowsKey, u"AppInit_DLLs", false);
    const std::u16string text = value != nullptr ? value : u"(none)";
    CrtFree(value);
    return text;
}

// Every DLL is loaded into its host process as far as its entry point; only
// there does the signature count, and only whole.
TEST(Bdg3Svx, TheSignatureAtTheEntryOfALoadedDll) {
    Bytes nearly = scx_test::SignatureBytes(kEntrySignature);
    nearly.back() ^= 1;
    const struct {
        const char* name;
        Bytes file;
        bool emulated;
        int32_t status;
    } cases[] = {
        {"kit dll", Backdoor(scx_test::CleanDll(3)), true, TaskStatusInfected},
        {"mingw dll", Backdoor(scx_test::MingwHost("host_dll.dll")), true, TaskStatusInfected},
        {"last byte changed", WithEntryCode(scx_test::MingwHost("host_dll.dll"), nearly), true,
         TaskStatusOk},
        {"in a kit program", Backdoor(scx_test::CleanProgram(3)), false, TaskStatusOk},
        {"in a mingw program", Backdoor(scx_test::MingwHost("host.exe")), false, TaskStatusOk},
        {"clean kit dll", scx_test::CleanDll(4), true, TaskStatusOk},
        {"clean mingw dll", scx_test::MingwHost("host_dll.dll"), true, TaskStatusOk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine(u"rmbg3svx");
        engine.Scan(c.file);
        // An infected file is to be healed once the scan is over.
        EXPECT_EQ(engine.action(), !c.emulated ? 0u
                                   : c.status == TaskStatusInfected
                                       ? uint32_t(RemoverActionHeal)
                                       : uint32_t(RemoverActionEmulate));
        EXPECT_EQ(engine.run().entryReached, c.emulated);
        EXPECT_EQ(engine.status(), c.status);
    }
}

TEST(Bdg3Svx, TheBootRunScansTheWindowsFolder) {
    Engine engine(u"rmbg3svx");
    const RemoverGetBootScript script = engine.run().Descriptor()->GetBootScript;
    ASSERT_NE(script, nullptr);
    char* text = ExpandBootScript(script(&engine.run()), nullptr,
                                  scx_test::Row(u"rmbg3svx").virusName, nullptr, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "[ScanFiles]\r\nVirusName=Backdoor.Generic3.SVX\r\n<windir>\r\n");
    CrtFree(text);
}

// The Windows folder (natively \SystemRoot) is scanned first, whatever the
// user named; every DLL is emulated, so each gets a line; every healed DLL
// empties AppInit_DLLs again.
TEST_F(RemoverRun, Bdg3SvxDeletesTheBackdoorAndEmptiesAppInitDlls) {
    root_.ImportRegistry(
        "SCOUREX REGISTRY 1\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows]\n"
        "\"AppInit_DLLs\"=\"C:\\\\WINDOWS\\\\system32\\\\svx.dll\"\n");
    Bytes nearly = scx_test::SignatureBytes(kEntrySignature);
    nearly.back() ^= 1;
    const Bytes near = WithEntryCode(scx_test::MingwHost("host_dll.dll"), nearly);
    const Bytes program = Backdoor(scx_test::MingwHost("host.exe"));
    const Bytes cleanDll = scx_test::MingwHost("host_dll.dll");
    const Bytes cleanKit = scx_test::CleanDll(6);
    Put("WINDOWS/system32/svx.dll", Backdoor(scx_test::MingwHost("host_dll.dll")));
    Put("WINDOWS/system32/near.dll", near);
    Put("files/program.exe", program);
    Put("files/clean.dll", cleanDll);
    Put("files/kit.dll", cleanKit);
    Put("files/late.dll", Backdoor(scx_test::CleanDll(7)));
    const std::string first = RunRemover(u"rmbg3svx", {u"C:\\files"});
    EXPECT_EQ(first,
              "Log from Scourex (Backdoor.Generic3.SVX)\n\n"
              "\\SystemRoot\\system32\\near.dll\tOK\n"
              "\\SystemRoot\\system32\\svx.dll\tDeleted\n"
              "C:\\files\\clean.dll\tOK\n"
              "C:\\files\\kit.dll\tOK\n"
              "C:\\files\\late.dll\tDeleted\n"
              "\n");
    EXPECT_FALSE(Exists("WINDOWS/system32/svx.dll"));
    EXPECT_FALSE(Exists("files/late.dll"));
    EXPECT_EQ(Get("WINDOWS/system32/near.dll"), near);
    EXPECT_EQ(Get("files/program.exe"), program);
    EXPECT_EQ(Get("files/clean.dll"), cleanDll);
    EXPECT_EQ(Get("files/kit.dll"), cleanKit);
    EXPECT_EQ(AppInitDlls(), u"");

    ASSERT_EQ(PlatRegSetString(kPlatHkeyLocalMachine, kWindowsKey, u"AppInit_DLLs",
                               u"C:\\WINDOWS\\system32\\other.dll"),
              STATUS_SUCCESS);
    Put("WINDOWS/system32/other.dll", Backdoor(scx_test::CleanDll(8)));
    // The log grows by the second run's lines.
    EXPECT_EQ(RunRemover(u"rmbg3svx", {u"C:\\files"}).substr(first.size()),
              "Log from Scourex (Backdoor.Generic3.SVX)\n\n"
              "\\SystemRoot\\system32\\near.dll\tOK\n"
              "\\SystemRoot\\system32\\other.dll\tDeleted\n"
              "C:\\files\\clean.dll\tOK\n"
              "C:\\files\\kit.dll\tOK\n"
              "\n");
    EXPECT_FALSE(Exists("WINDOWS/system32/other.dll"));
    EXPECT_EQ(AppInitDlls(), u"");
}

// A file near the backdoor is never acted on, so AppInit_DLLs stays.
TEST_F(RemoverRun, Bdg3SvxLeavesAppInitDllsWithoutTheBackdoor) {
    root_.ImportRegistry(
        "SCOUREX REGISTRY 1\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows]\n"
        "\"AppInit_DLLs\"=\"C:\\\\WINDOWS\\\\system32\\\\near.dll\"\n");
    Bytes nearly = scx_test::SignatureBytes(kEntrySignature);
    nearly.back() ^= 1;
    Put("WINDOWS/system32/near.dll", WithEntryCode(scx_test::CleanDll(9), nearly));
    Put("WINDOWS/program.exe", Backdoor(scx_test::CleanProgram(9)));
    Put("elsewhere/readme.txt", {'h', 'i'});
    EXPECT_EQ(RunRemover(u"rmbg3svx", {u"C:\\elsewhere"}),
              "Log from Scourex (Backdoor.Generic3.SVX)\n\n"
              "\\SystemRoot\\system32\\near.dll\tOK\n"
              "\n");
    EXPECT_EQ(AppInitDlls(), u"C:\\WINDOWS\\system32\\near.dll");
}

}  // namespace
