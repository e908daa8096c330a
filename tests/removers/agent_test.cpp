// Agent: which Drivers32 values it repairs, and how.
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "removers/removers.h"
#include "tests/removers/fixture.h"
#include "tests/support/samples.h"

namespace {

TEST(Agent, Drivers32Values) {
    const struct {
        const char16_t* name;
        const char16_t* driver;
        uint32_t normal;
        uint32_t postLogon;
    } cases[] = {
        {u"midi", u"evil.drv", 60, 11},
        {u"MIDI1", u"c:\\windows\\system32\\midimap.dll", 60, 11},
        {u"Aux", u"x.dll", 60, 11},
        {u"aux9", u"", 60, 11},
        {u"midi", u"WDMAUD.DRV", 0, 0},
        {u"midi1", u"wdmaud.drv", 0, 0},
        {u"MIDI2", u"MMDRV.dll", 0, 0},
        {u"aux", u"ctvdm.dll", 0, 0},
        {u"midimapper", u"MidiMap.dll", 0, 0},
        {u"midimapper", u"midimap.dll ", 60, 11},
        {u"mixer", u"evil.drv", 0, 0},
        {u"wave", u"evil.drv", 0, 0},
        {u"mid", u"evil.drv", 0, 0},
        {u"au", u"evil.drv", 0, 0},
        {u"", u"evil.drv", 0, 0},
        {u"vidc.mid", u"evil.drv", 0, 0},
    };
    scx_test::Engine engine(u"rmagent");
    TRemoverEx& run = engine.run();
    const RemoverCheckDrivers32Value check = run.Descriptor()->CheckDrivers32Value;
    ASSERT_NE(check, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(scx_test::Narrow(c.name) + " = " + scx_test::Narrow(c.driver));
        run.postLogon = false;
        EXPECT_EQ(check(&run, c.name, c.driver), c.normal);
        run.postLogon = true;
        EXPECT_EQ(check(&run, c.name, c.driver), c.postLogon);
    }
}

// Runs rmagent over a Drivers32 key with two values of its kind among the
// system's own; gives what the key holds afterwards.
class AgentRun : public scx_test::RemoverRun {
protected:
    void SetUp() override {
        RemoverRun::SetUp();
        root_.ImportRegistry(
            "SCOUREX REGISTRY 1\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32]\n"
            "\"wave\"=\"wdmaud.drv\"\n"
            "\"midi\"=\"WDMAUD.DRV\"\n"
            "\"midi1\"=\"sndhook.dll\"\n"
            "\"aux\"=\"C:\\\\WINDOWS\\\\system32\\\\auxhook.dll\"\n"
            "\"mixer\"=\"mixhook.dll\"\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce]\n"
            "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Session Manager]\n");
        for (const char* file : {"wdmaud.drv", "sndhook.dll", "auxhook.dll", "mixhook.dll"}) {
            Put(std::string("WINDOWS/system32/") + file, scx_test::CleanDll(7));
        }
    }
    std::string Values() {
        HANDLE key = nullptr;
        EXPECT_EQ(scx_test::OpenKey(u"\\Registry\\Machine\\Software\\Microsoft\\Windows "
                                    u"NT\\CurrentVersion\\Drivers32",
                                    &key),
                  STATUS_SUCCESS);
        std::string values;
        for (const char16_t* name : {u"wave", u"midi", u"midi1", u"aux", u"mixer"}) {
            ULONG type = 0;
            std::string data;
            scx_test::QueryValue(key, name, &type, &data);
            values += scx_test::Narrow(name) + "=" +
                      scx_test::Narrow(std::u16string(
                          reinterpret_cast<const char16_t*>(data.data()), data.size() / 2 - 1)) +
                      "\n";
        }
        NtClose(key);
        return values;
    }
    bool DriverThere(const char* name) {
        return Exists(std::string("WINDOWS/system32/") + name);
    }
};

TEST_F(AgentRun, AfterLogonItsDriversGoAndTheirValuesAreReset) {
    const std::string log = RunRemover(u"rmagent", {u"-postlogon"});
    EXPECT_NE(log.find("Fixing value of \"midi1\"\tOK"), std::string::npos) << log;
    EXPECT_NE(log.find("Fixing value of \"aux\"\tOK"), std::string::npos) << log;
    EXPECT_EQ(log.find("\"mixer\""), std::string::npos) << log;
    EXPECT_EQ(Values(),
              "wave=wdmaud.drv\nmidi=WDMAUD.DRV\nmidi1=wdmaud.drv\naux=wdmaud.drv\n"
              "mixer=mixhook.dll\n");
    EXPECT_FALSE(DriverThere("sndhook.dll"));
    EXPECT_FALSE(DriverThere("auxhook.dll"));
    EXPECT_TRUE(DriverThere("mixhook.dll"));
    EXPECT_TRUE(DriverThere("wdmaud.drv"));
}

TEST_F(AgentRun, BeforeLogonItsDriversAreKeptAsideAndGoAtTheReboot) {
    RunRemover(u"rmagent", {});
    // Nothing is reset or deleted while the system runs its drivers.
    EXPECT_EQ(Values(),
              "wave=wdmaud.drv\nmidi=WDMAUD.DRV\nmidi1=sndhook.dll\n"
              "aux=C:\\WINDOWS\\system32\\auxhook.dll\nmixer=mixhook.dll\n");
    for (const char* name : {"sndhook.dll", "auxhook.dll", "mixhook.dll", "wdmaud.drv"}) {
        EXPECT_TRUE(DriverThere(name)) << name;
    }
    EXPECT_TRUE(Exists("ZamtorTemp/rmagent_files.tar"));
    HANDLE key = nullptr;
    ASSERT_EQ(scx_test::OpenKey(
                  u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Control\\Session Manager", &key),
              STATUS_SUCCESS);
    ULONG type = 0;
    std::string pending;
    EXPECT_EQ(scx_test::QueryValue(key, u"PendingFileRenameOperations", &type, &pending),
              STATUS_SUCCESS);
    NtClose(key);
    const std::string names = scx_test::Narrow(
        std::u16string(reinterpret_cast<const char16_t*>(pending.data()), pending.size() / 2));
    EXPECT_NE(names.find("sndhook.dll"), std::string::npos);
    EXPECT_NE(names.find("auxhook.dll"), std::string::npos);
    EXPECT_EQ(names.find("mixhook.dll"), std::string::npos);
}

// Ways out of the machine planted in a tree the Agent remover works on: a
// link at its backup, its folder or its archive, a Drivers32 value naming a
// file through a folder link, on Z: (the host's "/") or as a file link. The
// run acts through none of them: the outside folder keeps exactly its file,
// byte for byte and without the stand-in's stored data.
struct Plant {
    const char* name;
    bool postLogon;
    const char* link;    // made a link, below C:, or null
    const char* target;  // what it points at, below the outside folder ("" the folder)
    const char* value;   // midi1's data ("%OUT%" the outside folder on Z:), or null
    bool archive;        // the outside file is an empty tar archive, one a run would go on
};

void PrintTo(const Plant& plant, std::ostream* out) {
    *out << plant.name;
}

const Plant kPlants[] = {
    {"Backup", true, "ZamtorTemp/rmagent_backup1.reg", "victim", nullptr},
    {"TempFolderAfterLogon", true, "ZamtorTemp", "", nullptr},
    {"TempFolderBeforeLogon", false, "ZamtorTemp", "", nullptr},
    {"Archive", true, "ZamtorTemp/rmagent_files.tar", "victim", nullptr, true},
    {"ValueThroughAFolderLink", true, "linked", "", "C:\\\\linked\\\\victim"},
    {"ValueOnZ", true, nullptr, nullptr, "%OUT%\\\\victim"},
    {"ValueNamingAFileLink", true, "WINDOWS/system32/filelink.dll", "victim", "filelink.dll"},
};

class AgentWaysOut : public AgentRun, public ::testing::WithParamInterface<Plant> {};

TEST_P(AgentWaysOut, LeadNowhere) {
    const Plant& plant = GetParam();
    scx_test::TempHostFolder outside;
    const std::string victim = outside.path() + "/victim";
    const std::string content = plant.archive ? std::string(512, '\0') : "host";
    scx_test::WriteHostFile(victim, content);
    if (plant.link != nullptr) {
        const std::filesystem::path link = root_.DriveC() + "/" + plant.link;
        std::filesystem::create_directories(link.parent_path());
        const std::string target =
            outside.path() + (plant.target[0] != 0 ? "/" : "") + plant.target;
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    }
    if (plant.value != nullptr) {
        std::string out = outside.path();
        std::replace(out.begin(), out.end(), '/', '\\');
        std::string escaped;
        for (const char c : "Z:" + out) {
            escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
        }
        std::string value = plant.value;
        if (const size_t at = value.find("%OUT%"); at != std::string::npos) {
            value.replace(at, 5, escaped);
        }
        root_.ImportRegistry(
            "SCOUREX REGISTRY 1\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32]\n"
            "\"midi1\"=\"" +
            value + "\"\n");
    }
    const std::string log = RunRemover(u"rmagent", {}, plant.postLogon);
    EXPECT_EQ(scx_test::ReadHostFile(victim), content) << log;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(outside.path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"victim"}) << log;
    char value[64];
    for (const std::string& path : {victim, outside.path()}) {
        EXPECT_LT(getxattr(path.c_str(), "user.scourex.security", value, sizeof value), 0);
        EXPECT_LT(getxattr(path.c_str(), "user.scourex.attributes", value, sizeof value), 0);
    }
    if (std::string(plant.name) == "ValueOnZ") {
        EXPECT_NE(log.find("\\victim\tCan't open\n"), std::string::npos) << log;
    }
    if (std::string(plant.name) == "ValueNamingAFileLink") {
        EXPECT_FALSE(DriverThere("filelink.dll"));  // the link itself goes
    }
}

INSTANTIATE_TEST_SUITE_P(Plants, AgentWaysOut, ::testing::ValuesIn(kPlants),
                         [](const ::testing::TestParamInfo<Plant>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
