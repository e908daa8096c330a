// Removing services across the control sets, with their files, locked keys
// and hosts shared by several services.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "native/plat.h"
#include "native/shared.h"
#include "tests/plat/fixture.h"

namespace {

using plat_test::PlatTest;
using scx_test::Narrow;

constexpr NTSTATUS kNotFound = static_cast<NTSTATUS>(kResultNotFound);
constexpr uint32_t kDeleteByName = kPlatServiceByName | kPlatServiceDeleteFiles;

std::string Upper(std::u16string_view text) {
    std::string out = Narrow(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 0x20 : c); });
    return out;
}

// Registry text of one service in one control set.
std::string Service(int set, const std::string& name, const std::string& image_path,
                    const std::string& service_dll = "", const std::string& extra = "") {
    char prefix[96];
    snprintf(prefix, sizeof(prefix), "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet%03d\\Services\\",
             set);
    std::string text = prefix + name + "]\n";
    if (!image_path.empty()) {
        text += "\"ImagePath\"=expand:\"" + image_path + "\"\n";
    }
    text += extra;
    if (!service_dll.empty()) {
        text += prefix + name + "\\Parameters]\n\"ServiceDll\"=expand:\"" + service_dll + "\"\n";
    }
    return text;
}

class PlatServices : public PlatTest {
protected:
    void SetUp() override {
        PlatTest::SetUp();
        for (const char* file :
             {"evil.exe", "svchost.exe", "bad.dll", "hosted.dll", "legit.dll", "twin.exe"}) {
            scx_test::WriteHostFile(root_.DriveC() + "/WINDOWS/system32/" + file, "MZ");
        }
        root_.ImportRegistry(
            "SCOUREX REGISTRY 1\n" + Service(1, "evil", "%SystemRoot%\\\\System32\\\\evil.exe") +
            Service(2, "evil", "\\\\??\\\\C:\\\\WINDOWS\\\\system32\\\\evil.exe") +
            Service(1, "netsvc", "%SystemRoot%\\\\system32\\\\svchost.exe -k netsvcs",
                    "%SystemRoot%\\\\system32\\\\legit.dll") +
            Service(1, "badsvc", "%SystemRoot%\\\\system32\\\\svchost.exe -k netsvcs",
                    "%SystemRoot%\\\\system32\\\\bad.dll") +
            Service(1, "hosted", "%SystemRoot%\\\\system32\\\\svchost.exe",
                    "%SystemRoot%\\\\system32\\\\hosted.dll") +
            Service(1, "twin1", "C:\\\\WINDOWS\\\\system32\\\\twin.exe") +
            Service(2, "twin2", "%windir%\\\\system32\\\\twin.exe"));
    }
    bool FileThere(const std::string& name) {
        return scx_test::HostPathExists(root_.DriveC() + "/WINDOWS/system32/" + name);
    }
    bool KeyThere(int set, const std::u16string& service) {
        char16_t name[128];
        std::u16string path = u"\\Registry\\Machine\\SYSTEM\\ControlSet00" +
                              std::u16string(1, static_cast<char16_t>('0' + set)) +
                              u"\\Services\\" + service;
        std::copy(path.begin(), path.end(), name);
        name[path.size()] = 0;
        HANDLE key = nullptr;
        const NTSTATUS status = scx_test::OpenKey(name, &key, READ_CONTROL);
        if (NT_SUCCESS(status)) {
            NtClose(key);
        }
        return status != STATUS_OBJECT_NAME_NOT_FOUND;
    }
};

TEST_F(PlatServices, AServiceGoesFromEveryControlSetWithItsFile) {
    EXPECT_EQ(PlatRemoveService(u"EVIL", kDeleteByName), STATUS_SUCCESS);
    EXPECT_FALSE(FileThere("evil.exe"));
    EXPECT_FALSE(KeyThere(1, u"evil"));
    EXPECT_FALSE(KeyThere(2, u"evil"));
    EXPECT_TRUE(KeyThere(1, u"netsvc"));
    EXPECT_EQ(PlatRemoveService(u"evil", kDeleteByName), kNotFound);
    EXPECT_EQ(PlatRemoveService(u"Services\\evil", kPlatServiceByName), kNotFound);
    EXPECT_EQ(PlatRemoveService(u"evil", 4), STATUS_INVALID_PARAMETER);
}

TEST_F(PlatServices, WithoutTheFileFlagOnlyTheKeysGo) {
    EXPECT_EQ(PlatRemoveService(u"evil", kPlatServiceByName), STATUS_SUCCESS);
    EXPECT_TRUE(FileThere("evil.exe"));
    EXPECT_FALSE(KeyThere(1, u"evil"));
    EXPECT_FALSE(KeyThere(2, u"evil"));
}

TEST_F(PlatServices, AServiceInASharedHostLosesItsDllButNeverTheHost) {
    // "svchost.exe -k netsvcs" names no file as it stands: the ServiceDll goes.
    EXPECT_EQ(PlatRemoveService(u"badsvc", kDeleteByName), STATUS_SUCCESS);
    EXPECT_TRUE(FileThere("svchost.exe"));
    EXPECT_FALSE(FileThere("bad.dll"));
    EXPECT_FALSE(KeyThere(1, u"badsvc"));
    // "svchost.exe" alone names the file netsvc also runs: shared, so kept.
    EXPECT_EQ(PlatRemoveService(u"hosted", kDeleteByName), STATUS_SUCCESS);
    EXPECT_TRUE(FileThere("svchost.exe"));
    EXPECT_FALSE(FileThere("hosted.dll"));
    EXPECT_TRUE(FileThere("legit.dll"));
    EXPECT_FALSE(KeyThere(1, u"hosted"));
    // Two services of different names in different sets share twin.exe.
    EXPECT_EQ(PlatRemoveService(u"twin1", kDeleteByName), STATUS_SUCCESS);
    EXPECT_TRUE(FileThere("twin.exe"));
    EXPECT_EQ(PlatRemoveService(u"twin2", kDeleteByName), STATUS_SUCCESS);
    EXPECT_FALSE(FileThere("twin.exe"));
}

// A service's files are named by the machine's registry: one that leads out
// of the machine (to Z:, the host's "/", however written) names none of its
// files, so only the service's keys go.
TEST_F(PlatServices, FilesOutsideTheMachineAreNeverDeleted) {
    scx_test::TempHostFolder outside;
    std::string z = outside.path();
    std::replace(z.begin(), z.end(), '/', '\\');
    std::string escaped;
    for (const char c : z) {
        escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    const std::string forms[] = {"Z:" + escaped, "\\\\??\\\\Z:" + escaped,
                                 "\\\\Device\\\\HostFileSystem" + escaped,
                                 "\\\\\\\\?\\\\Z:" + escaped};
    std::string text = "SCOUREX REGISTRY 1\n";
    for (size_t i = 0; i < std::size(forms); ++i) {
        const std::string name = "out" + std::to_string(i);
        scx_test::WriteHostFile(outside.path() + "/" + name + ".exe", "MZ");
        scx_test::WriteHostFile(outside.path() + "/" + name + ".dll", "MZ");
        text +=
            Service(1, name, forms[i] + "\\\\" + name + ".exe", forms[i] + "\\\\" + name + ".dll");
    }
    root_.ImportRegistry(text);
    for (size_t i = 0; i < std::size(forms); ++i) {
        const std::string name = "out" + std::to_string(i);
        EXPECT_EQ(PlatRemoveService(scx_test::Wide(name).c_str(), kDeleteByName), STATUS_SUCCESS)
            << forms[i];
        EXPECT_FALSE(KeyThere(1, scx_test::Wide(name)));
        EXPECT_TRUE(scx_test::HostPathExists(outside.path() + "/" + name + ".exe")) << forms[i];
        EXPECT_TRUE(scx_test::HostPathExists(outside.path() + "/" + name + ".dll")) << forms[i];
    }
}

TEST_F(PlatServices, AFileThatCannotBeDeletedKeepsTheService) {
    struct Refuse {
        static NTSTATUS Hook(void*, const StandInFaultEvent& event) {
            const bool evil = Upper(event.path).find("EVIL.EXE") != std::string::npos;
            return evil && (event.op == StandInOp::Delete || event.op == StandInOp::Write)
                       ? STATUS_ACCESS_DENIED
                       : STATUS_SUCCESS;
        }
    };
    StandInSetFaultHook(&Refuse::Hook, nullptr);
    EXPECT_EQ(PlatRemoveService(u"evil", kDeleteByName), STATUS_CANNOT_DELETE);
    StandInSetFaultHook(nullptr, nullptr);
    EXPECT_TRUE(FileThere("evil.exe"));
    EXPECT_TRUE(KeyThere(1, u"evil"));
    EXPECT_TRUE(KeyThere(2, u"evil"));
}

// A run killed between the deletions of a service's keys: before the
// Parameters key went, the next run finds the service by its ServiceDll
// and finishes; after it, the key left is one the service manager will not
// start.
TEST_F(PlatServices, AnInterruptedRemovalLeavesNothingStartable) {
    struct KillAt {
        static NTSTATUS Hook(void* key, const StandInFaultEvent& event) {
            const std::string path = Upper(event.path);
            const std::string wanted = static_cast<const char*>(key);
            return event.op == StandInOp::Delete &&
                           path.size() >= wanted.size() &&
                           path.compare(path.size() - wanted.size(), wanted.size(), wanted) == 0
                       ? STATUS_ACCESS_DENIED
                       : STATUS_SUCCESS;
        }
    };
    constexpr char16_t kDll[] = u"%SystemRoot%\\system32\\bad.dll";
    const auto start = [&] {
        HANDLE key = nullptr;
        EXPECT_EQ(scx_test::OpenKey(u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Services\\badsvc",
                                    &key, KEY_QUERY_VALUE),
                  STATUS_SUCCESS);
        ULONG type = 0;
        std::string data;
        EXPECT_EQ(scx_test::QueryValue(key, u"Start", &type, &data), STATUS_SUCCESS);
        NtClose(key);
        EXPECT_EQ(type, ULONG(REG_DWORD));
        return data;
    };
    // Stopped before the Parameters key went: found again and finished.
    StandInSetFaultHook(&KillAt::Hook, const_cast<char*>("\\BADSVC\\PARAMETERS"));
    EXPECT_EQ(PlatRemoveService(kDll, kPlatServiceByServiceDll), STATUS_ACCESS_DENIED);
    StandInSetFaultHook(nullptr, nullptr);
    EXPECT_EQ(start(), std::string("\x04\0\0\0", 4));
    EXPECT_EQ(PlatRemoveService(kDll, kPlatServiceByServiceDll), STATUS_SUCCESS);
    EXPECT_FALSE(KeyThere(1, u"badsvc"));

    // Stopped after it: the key left is disabled.
    root_.ImportRegistry("SCOUREX REGISTRY 1\n" +
                         Service(1, "badsvc", "%SystemRoot%\\\\system32\\\\svchost.exe -k netsvcs",
                                 "%SystemRoot%\\\\system32\\\\bad.dll", "\"Start\"=dword:00000002\n"));
    StandInSetFaultHook(&KillAt::Hook, const_cast<char*>("\\SERVICES\\BADSVC"));
    EXPECT_EQ(PlatRemoveService(kDll, kPlatServiceByServiceDll), STATUS_ACCESS_DENIED);
    StandInSetFaultHook(nullptr, nullptr);
    EXPECT_TRUE(KeyThere(1, u"badsvc"));
    EXPECT_EQ(start(), std::string("\x04\0\0\0", 4));
}

TEST_F(PlatServices, ALockedServiceKeyGetsTheServicesKeysSecurityAndGoes) {
    scx_test::WriteHostFile(root_.DriveC() + "/locked.sys", "MZ");
    root_.ImportRegistry("SCOUREX REGISTRY 1\n" +
                         Service(1, "locked", "\\\\??\\\\C:\\\\locked.sys", "",
                                 "!owner=S-1-5-21-1000-2000-3000-4242\n!dacl\n") +
                         "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\locked\\Enum]\n"
                         "!owner=S-1-5-21-1000-2000-3000-4242\n!dacl\n!deny=S-1-1-0 000F003F\n"
                         "\"0\"=\"Root\\\\LEGACY_LOCKED\\\\0000\"\n");
    // The keys' deletion refused: the service stays to be looked at.
    struct KeepKeys {
        static NTSTATUS Hook(void*, const StandInFaultEvent& event) {
            return event.op == StandInOp::Delete && Upper(event.path).find("\\REGISTRY") == 0
                       ? STATUS_ACCESS_DENIED
                       : STATUS_SUCCESS;
        }
    };
    StandInSetFaultHook(&KeepKeys::Hook, nullptr);
    EXPECT_EQ(PlatRemoveService(u"locked", kDeleteByName), STATUS_ACCESS_DENIED);
    StandInSetFaultHook(nullptr, nullptr);
    EXPECT_FALSE(scx_test::HostPathExists(root_.DriveC() + "/locked.sys"));
    HANDLE services = nullptr;
    ASSERT_EQ(scx_test::OpenKey(u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Services", &services,
                                READ_CONTROL),
              STATUS_SUCCESS);
    const std::vector<uint8_t> want = plat_test::OwnerAndDacl(services);
    NtClose(services);
    for (const char16_t* name :
         {u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Services\\locked",
          u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Services\\locked\\Enum"}) {
        HANDLE key = nullptr;
        ASSERT_EQ(scx_test::OpenKey(name, &key, READ_CONTROL), STATUS_SUCCESS) << Narrow(name);
        EXPECT_EQ(plat_test::OwnerAndDacl(key), want) << Narrow(name);
        NtClose(key);
    }
    // Let go, the same call finishes the removal.
    EXPECT_EQ(PlatRemoveService(u"locked", kDeleteByName), STATUS_SUCCESS);
    EXPECT_FALSE(KeyThere(1, u"locked"));
}

TEST_F(PlatServices, ALockedSubkeyIsTakenOverWhenTheTreeIsDeleted) {
    root_.ImportRegistry("SCOUREX REGISTRY 1\n" + Service(1, "deep", "") +
                         "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\deep\\a\\b\\c]\n"
                         "!owner=S-1-5-21-1000-2000-3000-4242\n!dacl\n"
                         "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\deep\\a\\b\\c\\d]\n"
                         "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\deep\\a\\e]\n");
    EXPECT_EQ(PlatRemoveService(u"deep", kDeleteByName), STATUS_SUCCESS);
    EXPECT_FALSE(KeyThere(1, u"deep"));
}

TEST_F(PlatServices, ServicesAreMatchedByTheirPathTexts) {
    // Unexpanded and whole, without regard to case.
    EXPECT_EQ(PlatRemoveService(u"%SystemRoot%\\system32\\hosted.dll",
                                kPlatServiceByServiceDll | kPlatServiceDeleteFiles),
              STATUS_SUCCESS);
    EXPECT_FALSE(KeyThere(1, u"hosted"));
    EXPECT_FALSE(FileThere("hosted.dll"));
    EXPECT_TRUE(FileThere("svchost.exe"));
    EXPECT_EQ(PlatRemoveService(u"%systemroot%\\system32\\SVCHOST.EXE -k netsvcs",
                                kPlatServiceByImagePath),
              STATUS_SUCCESS);
    EXPECT_FALSE(KeyThere(1, u"netsvc"));
    EXPECT_FALSE(KeyThere(1, u"badsvc"));
    EXPECT_TRUE(FileThere("svchost.exe"));
    EXPECT_TRUE(FileThere("legit.dll"));
    EXPECT_EQ(PlatRemoveService(u"C:\\WINDOWS\\system32\\evil.exe", kPlatServiceByImagePath),
              kNotFound);
    EXPECT_TRUE(KeyThere(1, u"evil"));
}

TEST_F(PlatServices, MissingControlSetsAreSkipped) {
    root_.ImportRegistry("SCOUREX REGISTRY 1\n" + Service(7, "evil", "") + Service(9, "evil", "") +
                         Service(0, "evil", ""));
    EXPECT_EQ(PlatRemoveService(u"evil", kPlatServiceByName), STATUS_SUCCESS);
    for (int set : {0, 1, 2, 7, 9}) {
        EXPECT_FALSE(KeyThere(set, u"evil")) << set;
    }
}

}  // namespace
