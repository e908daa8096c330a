// Agent: which Drivers32 values it repairs, and how.
#include <gtest/gtest.h>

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

}  // namespace
