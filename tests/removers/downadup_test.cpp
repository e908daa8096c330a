// Downadup: its driver and DLLs by their code at offset 1024, deleted after
// the services that load them.
#include <gtest/gtest.h>

#include "removers/removers.h"
#include "tests/removers/fixture.h"
#include "tests/support/samples.h"

namespace {

using scx_test::Bytes;
using scx_test::Engine;
using scx_test::RemoverRun;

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
    const auto there = [](const char16_t* name) {
        HANDLE key = nullptr;
        const NTSTATUS status = scx_test::OpenKey(name, &key, READ_CONTROL);
        if (NT_SUCCESS(status)) {
            NtClose(key);
        }
        return NT_SUCCESS(status);
    };
    EXPECT_FALSE(there(u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Services\\wormsvc"));
    EXPECT_TRUE(there(u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Services\\goodsvc"));
}

}  // namespace
