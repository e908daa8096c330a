// Starting processes in all three forms: CreateProcess with its handles,
// ids, start-up record and failures (the batch-file rule, the image found
// word by word, the limits), WinExec, LoadModule, ShellExecute(Ex) and
// StartService over the same core.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "machine/objects.h"
#include "machine/processes.h"
#include "machine/services.h"
#include "tests/api/support/harness.h"

namespace {

using namespace apitest;

constexpr uint64_t kPretendedProcess = 0x7FFFFFFC;
constexpr uint64_t kPretendedThread = 0x7FFFFFF8;
constexpr uint32_t kCreateSuspended = 0x4;

struct ProcessCreation : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};
    uint64_t startup = 0;
    uint64_t info = 0;

    void SetUp() override {
        startup = h.Room(104);
        h.Poke32(startup, h.Wide() ? 104 : 68);
        h.Poke32(startup + (h.Wide() ? 60 : 44), 0x5A5A);  // dwFlags
        info = h.Room(24);
    }
    uint32_t Width() const { return h.Wide() ? 8 : 4; }
    uint64_t InfoHandle(int index) {
        return h.Wide() ? h.Peek64(info + 8 * index) : h.Peek32(info + 4 * index);
    }
    uint32_t InfoId(int index) { return h.Peek32(info + 2 * Width() + 4 * index); }
    ApiStatus CreateA(uint64_t name, uint64_t commandLine, uint32_t flags = 0) {
        return h.Call("kernel32.dll", "CreateProcessA",
                      {name, commandLine, 0, 0, 0, flags, 0, 0, startup, info});
    }
    EmuProcess* ProcessOf(uint64_t handle) {
        HandleEntry* entry = EmuHandleLookup(h.process, handle);
        return entry ? reinterpret_cast<EmuProcess*>(entry->object) : nullptr;
    }
    // An idle end for the child, so the next one fits the process limit.
    void EndChild(uint64_t handle) {
        EmuProcess* child = ProcessOf(handle);
        ASSERT_NE(child, nullptr);
        EmuTerminateProcess(child, 0, 0);
        h.ClearEvents();
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, ProcessCreation, ::testing::ValuesIn(kForms), FormNamer{});

TEST_P(ProcessCreation, CreateProcessGivesHandlesIdsAndTheStartupRecord) {
    ASSERT_EQ(CreateA(0, h.Text("C:\\WINDOWS\\system32\\cmd.exe /c exit"), kCreateSuspended), 0);
    ASSERT_EQ(h.Rax(), 1u) << h.LastError();
    EmuProcess* child = ProcessOf(InfoHandle(0));
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->processId, InfoId(0));
    ASSERT_NE(child->firstThread, nullptr);
    EXPECT_EQ(child->firstThread->threadId, InfoId(1));
    EXPECT_EQ(child->firstThread->suspendCount, 1);
    HandleEntry* thread = EmuHandleLookup(h.process, InfoHandle(1));
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread->object, &child->firstThread->header);
    EXPECT_EQ(thread->access, 0x1F03FFu);
    EXPECT_EQ(child->parentProcessId, h.process->processId);
    EXPECT_STREQ(child->commandLine, "C:\\WINDOWS\\system32\\cmd.exe /c exit");
    EXPECT_EQ(child->startupInfoSize, h.Wide() ? 104u : 68u);
    EXPECT_EQ(child->startupInfo[h.Wide() ? 60 : 44], 0x5A);
    EXPECT_EQ(child->basePriority, 8);
    const auto codes = h.EventCodes();
    EXPECT_NE(std::find(codes.begin(), codes.end(), kEmuEventProcessCreated), codes.end());
}

TEST_P(ProcessCreation, TheImageIsFoundWordByWordAndByItsName) {
    ASSERT_EQ(CreateA(0, h.Text("  C:\\Program Files\\Internet Explorer\\iexplore.exe http://x/")), 0);
    ASSERT_EQ(h.Rax(), 1u) << h.LastError();
    EmuProcess* child = ProcessOf(InfoHandle(0));
    ASSERT_NE(child, nullptr);
    EXPECT_NE(std::string(child->imagePath).find("iexplore.exe"), std::string::npos);
    EndChild(InfoHandle(0));
    // A quoted name, and the search rule's ".exe" for a bare one.
    ASSERT_EQ(CreateA(h.Text("cmd"), h.Text("\"whatever\" /k")), 0);
    ASSERT_EQ(h.Rax(), 1u) << h.LastError();
    EXPECT_STREQ(ProcessOf(InfoHandle(0))->commandLine, "\"whatever\" /k");
}

TEST_P(ProcessCreation, AMissingBatchFileRunsByItsFullPathOnly) {
    ASSERT_EQ(CreateA(0, h.Text("C:\\WINDOWS\\Temp\\gone.bat arg")), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(InfoHandle(0), kPretendedProcess);
    EXPECT_EQ(InfoHandle(1), kPretendedThread);
    EXPECT_EQ(InfoId(0), 0x7FFFFFF4u);
    EXPECT_EQ(InfoId(1), 0x7FFFFFF0u);
    ASSERT_EQ(CreateA(h.Text("C:\\x.CMD"), 0), 0);
    EXPECT_EQ(h.Rax(), 1u);
    // A bare name the search path lacks fails like any other.
    ASSERT_EQ(CreateA(0, h.Text("gone.bat")), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 2u);
    ASSERT_EQ(CreateA(0, h.Text("C:\\WINDOWS\\Temp\\gone.exe")), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 2u);
    EXPECT_TRUE(h.Carry());
}

TEST_P(ProcessCreation, ArgumentFaultsAndFailures) {
    // No STARTUPINFO: the read fault at 0.
    EXPECT_EQ(h.Call("kernel32.dll", "CreateProcessA",
                     {0, h.Text("cmd.exe"), 0, 0, 0, 0, 0, 0, 0, info}),
              30);
    EXPECT_EQ(h.Cpu()->cr[2], 0u);
    ASSERT_EQ(CreateA(0, 0), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 87u);
    EXPECT_EQ(h.Call("kernel32.dll", "CreateProcessA",
                     {0, h.Text("cmd.exe"), 0, 0, 0, 0, 0, 0, startup, kReadOnly}),
              30) << "PROCESS_INFORMATION must be writable";
    // Not an image: boot.ini is text.
    ASSERT_EQ(CreateA(0, h.Text("C:\\boot.ini")), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastStatus(), 0xC000012Fu);
    // The wide form reads UTF-16 and the internal form skips its token.
    ASSERT_EQ(h.Call("kernel32.dll", "CreateProcessInternalW",
                     {0, 0, h.WideText(u"cmd.exe"), 0, 0, 0, 0, 0, 0, startup, info, 0}),
              0);
    ASSERT_EQ(h.Rax(), 1u) << h.LastError();
    EmuProcess* child = ProcessOf(InfoHandle(0));
    ASSERT_NE(child, nullptr);
    // The process limit (two live processes) ends the pass.
    EXPECT_EQ(CreateA(0, h.Text("cmd.exe")), 53);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 1450u);
}

TEST_P(ProcessCreation, WinExecLoadModuleAndShellExecute) {
    const uint32_t handles = h.process->handles.inUse;
    ASSERT_EQ(h.Call("kernel32.dll", "WinExec", {h.Text("cmd.exe /c"), 1}), 0);
    EXPECT_EQ(h.Rax(), 42u);
    EXPECT_EQ(h.process->handles.inUse, handles) << "WinExec keeps no handle";
    ASSERT_NE(h.machine->lastProcess, h.process);
    EndChild(h.Handle(&h.machine->lastProcess->header, 0x1F0FFF));
    ASSERT_EQ(h.Call("kernel32.dll", "WinExec", {h.Text("nothing.exe"), 1}), 0);
    EXPECT_EQ(h.Rax(), 2u);

    // LoadModule: the name, then the command tail after its length byte.
    const uint64_t parameters = h.Room(32);
    const uint64_t tail = h.Room(16);
    h.Poke(tail, {3, ' ', '/', 'k', 0});
    h.PokePointer(parameters + Width(), tail);
    ASSERT_EQ(h.Call("kernel32.dll", "LoadModule", {h.Text("cmd.exe"), parameters}), 0);
    EXPECT_EQ(h.Rax(), 42u);
    EXPECT_STREQ(h.machine->lastProcess->commandLine, "cmd.exe /k");
    EndChild(h.Handle(&h.machine->lastProcess->header, 0x1F0FFF));

    // ShellExecute quotes the file; a URL names no image and runs nothing.
    ASSERT_EQ(h.Call("shell32.dll", "ShellExecuteA",
                     {0, 0, h.Text("cmd.exe"), h.Text("/c x"), h.Text(""), 1}),
              0);
    EXPECT_EQ(h.Rax(), 42u);
    EXPECT_STREQ(h.machine->lastProcess->commandLine, "\"cmd.exe\" /c x");
    EndChild(h.Handle(&h.machine->lastProcess->header, 0x1F0FFF));
    const uint32_t live = h.machine->liveProcesses;
    ASSERT_EQ(h.Call("shell32.dll", "ShellExecuteW",
                     {0, 0, h.WideText(u"http://example.com/"), 0, 0, 1}),
              0);
    EXPECT_EQ(h.Rax(), 2u);
    EXPECT_EQ(h.machine->liveProcesses, live);
}

TEST_P(ProcessCreation, ShellExecuteExTakesOnlyItsSizeAndKeepsTheProcessWhenAsked) {
    const uint32_t size = h.Wide() ? 112 : 60;
    const uint64_t record = h.Room(size);
    h.Poke32(record, 64);
    ASSERT_EQ(h.Call("shell32.dll", "ShellExecuteExA", {record}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 87u);

    h.Poke32(record, size);
    h.Poke32(record + 4, 0x40);  // SEE_MASK_NOCLOSEPROCESS
    h.PokePointer(record + (h.Wide() ? 24 : 16), h.Text("cmd.exe"));
    ASSERT_EQ(h.Call("shell32.dll", "ShellExecuteExA", {record}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    const uint64_t instance = h.Wide() ? h.Peek64(record + 56) : h.Peek32(record + 32);
    const uint64_t process = h.Wide() ? h.Peek64(record + 104) : h.Peek32(record + 56);
    EXPECT_EQ(instance, 42u);
    ASSERT_NE(ProcessOf(process), nullptr);
    EXPECT_EQ(ProcessOf(process), h.machine->lastProcess);
    EndChild(process);

    h.Poke32(record + 4, 0);
    h.PokePointer(record + (h.Wide() ? 24 : 16), h.WideText(u"cmd.exe"));
    ASSERT_EQ(h.Call("shell32.dll", "ShellExecuteExW", {record}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Wide() ? h.Peek64(record + 104) : h.Peek32(record + 56), 0u);
}

TEST_P(ProcessCreation, StartServiceStartsAnOwnProcessServiceOnce) {
    SvcRecord* service = EmuSvcCreate(h.machine, "probe", "Probe", "C:\\WINDOWS\\system32\\cmd.exe",
                                      1, 0x10, 3, kServiceStopped, 1, false);
    ASSERT_NE(service, nullptr);
    const uint64_t block = h.Room(28);
    h.Poke32(block, service->id);
    h.Poke32(block + 4, 0x4);  // SERVICE_QUERY_STATUS only
    ASSERT_EQ(h.Call("advapi32.dll", "StartServiceA", {block, 0, 0}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 5u);
    h.Poke32(block + 4, 0x10);
    ASSERT_EQ(h.Call("advapi32.dll", "StartServiceW", {block, 0, 0}), 0);
    EXPECT_EQ(h.Rax(), 1u) << h.LastError();
    EXPECT_EQ(service->state, kServiceRunning);
    EXPECT_EQ(h.machine->lastProcess->serviceId, service->id);
    ASSERT_EQ(h.Call("advapi32.dll", "StartServiceA", {block, 0, 0}), 0);
    EXPECT_EQ(h.LastError(), 1056u);
    h.Poke32(block, 1);
    ASSERT_EQ(h.Call("advapi32.dll", "StartServiceA", {block, 0, 0}), 0);
    EXPECT_EQ(h.LastError(), 1060u);
    service->state = kServiceStopped;
    service->start = 4;
    h.Poke32(block, service->id);
    ASSERT_EQ(h.Call("advapi32.dll", "StartServiceA", {block, 0, 0}), 0);
    EXPECT_EQ(h.LastError(), 1058u);
}

}  // namespace
