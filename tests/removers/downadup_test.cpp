// Downadup: its driver and DLLs by their code at offset 1024, deleted after
// the services that load them.
#include <gtest/gtest.h>

#include <string>

#include "removers/removers.h"
#include "tests/removers/fixture.h"
#include "tests/support/samples.h"

namespace {

using scx_test::Bytes;
using scx_test::Engine;
using scx_test::RemoverRun;

// Whether a service's key is in ControlSet001.
bool KeyThere(const char16_t* service) {
    std::u16string name = u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Services\\";
    name += service;
    HANDLE key = nullptr;
    const NTSTATUS status = scx_test::OpenKey(name.c_str(), &key, READ_CONTROL);
    if (NT_SUCCESS(status)) {
        NtClose(key);
    }
    return NT_SUCCESS(status);
}

TEST(Downadup, TheCodeAt1024OfTheRightKindOfFile) {
    Bytes program = scx_test::DownadupDll(0);
    scx_test::Put16(program, scx_test::Get32(program, 0x3C) + 22, 0x0102);  // no longer a DLL
    const struct {
        const char* name;
        Bytes file;
        uint32_t action;
    } cases[] = {
        {"driver", scx_test::DownadupDriver(), RemoverActionDelete},
        {"dll, first kind", scx_test::DownadupDll(0), RemoverActionDelete},
        {"dll, second kind", scx_test::DownadupDll(1), RemoverActionDelete},
        {"dll, code at 1025", scx_test::DownadupDll(0, 1025), RemoverActionNothing},
        {"driver, code at 1025", scx_test::DownadupDriver(1025), RemoverActionNothing},
        {"driver code in a dll", [] {
             Bytes dll = scx_test::DownadupDll(0);
             const Bytes driver = scx_test::DownadupDriver();
             std::copy(driver.begin() + 1024, driver.begin() + 1088, dll.begin() + 1024);
             return dll;
         }(), RemoverActionNothing},
        {"dll code in a program", program, RemoverActionNothing},
        {"clean dll", scx_test::CleanDll(4), RemoverActionNothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine(u"rmdndup");
        engine.Scan(c.file);
        EXPECT_EQ(engine.action(), c.action);
        EXPECT_EQ(engine.status(),
                  c.action == RemoverActionDelete ? TaskStatusInfected : TaskStatusOk);
    }
}

TEST(Downadup, ItsHealAsksForTheFileToGo) {
    Engine engine(u"rmdndup");
    engine.Scan(scx_test::DownadupDll(1));
    EXPECT_EQ(engine.Heal(), kRemoverDeleteFile);
}

TEST_F(RemoverRun, DownadupDeletesItsFilesAndTheServicesThatLoadThem) {
    root_.ImportRegistry(
        "SCOUREX REGISTRY 1\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\wormsvc]\n"
        "\"ImagePath\"=expand:\"%SystemRoot%\\\\system32\\\\svchost.exe -k netsvcs\"\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\wormsvc\\Parameters]\n"
        "\"ServiceDll\"=expand:\"C:\\\\WINDOWS\\\\system32\\\\wormsvc.dll\"\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\goodsvc]\n"
        "\"ImagePath\"=expand:\"%SystemRoot%\\\\system32\\\\svchost.exe -k netsvcs\"\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\goodsvc\\Parameters]\n"
        "\"ServiceDll\"=expand:\"C:\\\\WINDOWS\\\\system32\\\\good.dll\"\n");
    const Bytes good = scx_test::CleanDll(5);
    Put("WINDOWS/system32/wormsvc.dll", scx_test::DownadupDll(0));
    Put("WINDOWS/system32/drivers/wormdrv.sys", scx_test::DownadupDriver());
    Put("WINDOWS/system32/good.dll", good);
    EXPECT_EQ(RunRemover(u"rmdndup", {u"C:\\WINDOWS\\system32"}),
              "Log from Scourex (Win32/Downadup)\n\n"
              "C:\\WINDOWS\\system32\\drivers\\wormdrv.sys\tDeleted\n"
              "C:\\WINDOWS\\system32\\wormsvc.dll\tDeleted\n"
              "\n");
    EXPECT_FALSE(Exists("WINDOWS/system32/wormsvc.dll"));
    EXPECT_FALSE(Exists("WINDOWS/system32/drivers/wormdrv.sys"));
    EXPECT_EQ(Get("WINDOWS/system32/good.dll"), good);
    EXPECT_FALSE(KeyThere(u"wormsvc"));
    EXPECT_TRUE(KeyThere(u"goodsvc"));
}

// A removal stopped after the Parameters key went and before the service key
// did: the next run, which finds the DLL again, removes the disabled
// leftover. Services that can still run, or still name their DLL, stay.
TEST_F(RemoverRun, DownadupRemovesTheServiceAnInterruptedRunLeft) {
    root_.ImportRegistry(
        "SCOUREX REGISTRY 1\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\wormsvc]\n"
        "\"ImagePath\"=expand:\"%SystemRoot%\\\\system32\\\\svchost.exe -k netsvcs\"\n"
        "\"Start\"=dword:00000004\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\goodsvc]\n"
        "\"ImagePath\"=expand:\"%SystemRoot%\\\\system32\\\\svchost.exe -k netsvcs\"\n"
        "\"Start\"=dword:00000004\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\goodsvc\\Parameters]\n"
        "\"ServiceDll\"=expand:\"C:\\\\WINDOWS\\\\system32\\\\good.dll\"\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\startsvc]\n"
        "\"ImagePath\"=expand:\"%SystemRoot%\\\\system32\\\\svchost.exe -k netsvcs\"\n"
        "\"Start\"=dword:00000002\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\ownsvc]\n"
        "\"ImagePath\"=expand:\"%SystemRoot%\\\\system32\\\\own.exe\"\n"
        "\"Start\"=dword:00000004\n");
    Put("WINDOWS/system32/wormsvc.dll", scx_test::DownadupDll(0));
    EXPECT_EQ(RunRemover(u"rmdndup", {u"C:\\WINDOWS\\system32"}),
              "Log from Scourex (Win32/Downadup)\n\n"
              "C:\\WINDOWS\\system32\\wormsvc.dll\tDeleted\n"
              "\n");
    EXPECT_FALSE(KeyThere(u"wormsvc"));
    for (const char16_t* kept : {u"goodsvc", u"startsvc", u"ownsvc"}) {
        EXPECT_TRUE(KeyThere(kept));
    }
}

}  // namespace
