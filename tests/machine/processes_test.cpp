// Processes and threads: a sample started in a seeded machine, checked
// against python3-pefile's reading of the sample; stacks, first frames, the start APC, limits, events 59-62, the
// bootstrap at the first binding, and teardown with work left over.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "api/api_ids.h"
#include "api/api_layout.h"
#include "machine/chunks.h"
#include "machine/exceptions.h"
#include "machine/lifecycle.h"
#include "machine/loader.h"
#include "machine/machine.h"
#include "machine/objects.h"
#include "machine/processes.h"
#include "machine/sync.h"
#include "machine/vfs.h"
#include "tests/machine/support/test_machine.h"
#include "tests/support/pe_kit.h"
#include "tests/support/standin_root.h"

namespace {

using scx_test::Bytes;

// A machine created empty (flag 0x4), seeded like an installed system.
class Seeded {
public:
    explicit Seeded(bool x64, uint32_t extraFlags = 0) : wide(x64) {
        EmuInitRunConfig(&config, nullptr);
        config.machineFlags = (x64 ? kMachine64Bit : kMachine32Bit) | kMachineCreateOnly | extraFlags;
        if (EmuCreateMachine(&machine, &config) != 0)
            std::abort();
    }
    ~Seeded() { EmuDestroyMachine(machine); }

    // Adds the sample as the host passes it and starts it in this machine.
    int32_t Start(const Bytes& sample, uint32_t sampleFlags = 0, const char* guestPath = nullptr) {
        kept_.push_back(sample);
        config.sample = SampleRecord{};
        config.start = ProcessStartRecord{};
        config.sample.memory = kept_.back().data();
        config.sample.memoryLength = static_cast<uint32_t>(kept_.back().size());
        config.sample.flags = sampleFlags;
        config.sample.guestPath = guestPath;
        return EmuCreateMachine(&machine, &config);
    }
    EmuProcess* Sample() { return machine->sampleProcess; }
    EmuThread* FirstThread() { return Sample()->firstThread; }
    std::vector<const EmuEvent*> Events(uint8_t code = 0) {
        std::vector<const EmuEvent*> events;
        for (const EmuEvent* e = machine->firstEvent; e; e = e->link)
            if (!code || e->code == code)
                events.push_back(e);
        return events;
    }
    EmuThread* NewThread(uint64_t reserve = 0, uint64_t commit = 0, NTSTATUS* status = nullptr) {
        ThreadCreateRecord record{};
        record.process = Sample();
        record.startRoutine = 0x401234;
        record.startParameter = 0x55;
        record.stackReserve = reserve;
        record.stackCommit = commit;
        EmuThread* thread = nullptr;
        const NTSTATUS result = EmuCreateThread(machine, &record, &thread);
        if (status)
            *status = result;
        return thread;
    }

    bool wide;
    RunConfig config;
    EmuMachine* machine = nullptr;

private:
    std::deque<Bytes> kept_;
};

struct PefileFacts {
    uint64_t imageBase = 0;
    uint64_t entry = 0;
};

PefileFacts ReadWithPefile(const Bytes& file) {
    std::istringstream out(scx_test::RunHostPython(
        "import sys, pefile\npe = pefile.PE(sys.argv[1])\n"
        "print(pe.OPTIONAL_HEADER.ImageBase, pe.OPTIONAL_HEADER.AddressOfEntryPoint)\n",
        {reinterpret_cast<const char*>(file.data()), file.size()}));
    PefileFacts facts;
    out >> facts.imageBase >> facts.entry;
    return facts;
}

Bytes Program(bool x64) {
    return scx_test::BuildPe(x64 ? scx_test::Pe64Program({0x90, 0xC3}) : scx_test::Pe32Program({0x90, 0xC3}));
}

// SizeOfStackReserve and SizeOfStackCommit of a built program.
void SetStackSizes(Bytes& file, bool x64, uint64_t reserve, uint64_t commit) {
    const uint32_t optional = scx_test::Get32(file, 0x3C) + 24;
    if (x64) {
        scx_test::Put64(file, optional + 72, reserve);
        scx_test::Put64(file, optional + 80, commit);
    } else {
        scx_test::Put32(file, optional + 72, static_cast<uint32_t>(reserve));
        scx_test::Put32(file, optional + 76, static_cast<uint32_t>(commit));
    }
}

class ProcessesTest : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Bitness, ProcessesTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "X64" : "X86"; });

// Event 59, the main image's and ntdll's 65 in that order; the main image
// where pefile says; the first frame in kernel32's process start and the
// start APC at ntdll's user-mode start routine.
TEST_P(ProcessesTest, StartsTheSampleWithItsFirstThread) {
    const bool x64 = GetParam();
    Seeded seeded(x64);
    const Bytes sample = Program(x64);
    ASSERT_EQ(seeded.Start(sample), 0);
    EmuProcess* process = seeded.Sample();
    ASSERT_NE(process, nullptr);
    EmuThread* thread = seeded.FirstThread();
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(process->threadCount, 1u);
    EXPECT_EQ(seeded.machine->liveThreads, 1u);
    EXPECT_EQ(seeded.machine->liveProcesses, 1u);
    EXPECT_EQ(std::string(process->imagePath), "C:\\WINDOWS\\Temp\\mwsmpl.exe");
    EXPECT_EQ(std::string(process->imageDirectory), "C:\\WINDOWS\\Temp\\");

    const std::vector<const EmuEvent*> events = seeded.Events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0]->code, kEmuEventProcessCreated);
    const EmuEventProcessCreated& created = events[0]->payload.processCreated;
    EXPECT_EQ(created.process, process);
    EXPECT_EQ(created.thread, thread);
    EXPECT_EQ(events[0]->thread, nullptr);  // the sample has no creator
    EXPECT_EQ(created.teb, thread->tebAddress);
    EXPECT_EQ(created.threadId, thread->threadId);
    EXPECT_EQ(created.processId, process->processId);
    EXPECT_EQ(created.peb, process->peb);
    EXPECT_EQ(created.flags, x64 ? 6 : 4);
    ASSERT_EQ(events[1]->code, kEmuEventModuleLoaded);
    ASSERT_EQ(events[2]->code, kEmuEventModuleLoaded);
    EXPECT_EQ(events[1]->thread, thread);
    EXPECT_EQ(std::string(events[2]->payload.module.path), "C:\\WINDOWS\\system32\\ntdll.dll");
    const PefileFacts facts = ReadWithPefile(sample);
    EXPECT_EQ(events[1]->payload.module.imageBase, facts.imageBase);
    EXPECT_EQ(events[1]->payload.module.entryPoint, facts.imageBase + facts.entry);
    EXPECT_EQ(process->imageBase, facts.imageBase);

    const uint64_t ntdll = events[2]->payload.module.imageBase;
    const uint64_t kernel32 = x64 ? 0x77D40000 : 0x7C800000;
    const uint64_t top = thread->stackBase + thread->stackReserve;
    const CpuContext& c = thread->context;
    if (x64) {
        EXPECT_EQ(c.rip, kernel32 + kApiRvaX64Kernel32_ProcessStart);
        EXPECT_EQ(c.gpr[kCpuRcx], facts.imageBase + facts.entry);
        EXPECT_EQ(c.gpr[kCpuRdx], 0u);
        EXPECT_EQ(c.gpr[kCpuRsp], ((top - 40) & ~15ull) - 40);
        EXPECT_EQ(thread->apcs[0].routine, ntdll + kApiRvaX64Ntdll_UserStartRoutine);
        EXPECT_EQ(process->exceptionDispatcher, ntdll + kApiRvaX64Ntdll_KiUserExceptionDispatcher);
        EXPECT_EQ(c.mode, kCpuModeLong);
    } else {
        EXPECT_EQ(c.rip, kernel32 + kApiRvaX86Kernel32_BaseProcessStart);
        EXPECT_EQ(c.gpr[kCpuRax], facts.imageBase + facts.entry);
        EXPECT_EQ(c.gpr[kCpuRsp], top - 4);
        EXPECT_EQ(thread->apcs[0].routine, ntdll + kApiRvaX86Ntdll_UserStartRoutine);
        EXPECT_EQ(process->exceptionDispatcher, ntdll + kApiRvaX86Ntdll_ExceptionDispatcher);
        // SystemCall in the shared user data page.
        EXPECT_EQ(machinetest::PeekValue<uint32_t>(&thread->context, 0x7FFE0300),
                  ntdll + kApiRvaX86Ntdll_FastSystemCall);
    }
    EXPECT_EQ(thread->apcCount, 1u);
    EXPECT_EQ(thread->apcPending, 1u);
    EXPECT_EQ(thread->apcs[0].arguments[0], 0u);
    EXPECT_EQ(thread->apcs[0].arguments[1], ntdll);
    EXPECT_EQ(thread->apcs[0].arguments[2], 0u);
    EXPECT_EQ(thread->priority, 8);
    EXPECT_EQ(thread->exitStatus, kStillActive);
    // The first stack: 0x40000 from the image's 0x100000 default, the guard
    // page below the committed top.
    EXPECT_EQ(thread->stackReserve, 0x100000u);
    EXPECT_EQ(thread->stackLimit, top - thread->stackCommit);
    EXPECT_NE(EmuVmQueryPageFlags(&process->pageMap, thread->stackLimit - kVmPageSize) & kVmPageGuard, 0u);

    // A later thread starts in kernel32's thread start and queues event 61.
    EmuThread* second = seeded.NewThread();
    ASSERT_NE(second, nullptr);
    if (x64) {
        EXPECT_EQ(second->context.rip, kernel32 + kApiRvaX64Kernel32_ThreadStart);
        EXPECT_EQ(second->context.gpr[kCpuRcx], 0x401234u);
        EXPECT_EQ(second->context.gpr[kCpuRdx], 0x55u);
    } else {
        EXPECT_EQ(second->context.rip, kernel32 + kApiRvaX86Kernel32_ThreadStart);
        EXPECT_EQ(second->context.gpr[kCpuRax], 0x401234u);
        EXPECT_EQ(second->context.gpr[kCpuRbx], 0x55u);
    }
    const std::vector<const EmuEvent*> threadEvents = seeded.Events(kEmuEventThreadCreated);
    ASSERT_EQ(threadEvents.size(), 1u);
    EXPECT_EQ(threadEvents[0]->payload.threadCreated.thread, second);
    EXPECT_EQ(threadEvents[0]->payload.threadCreated.teb, second->tebAddress);
    EXPECT_NE(second->tebAddress, thread->tebAddress);
}

// The first binding runs the bootstrap: heap, loader data and kernel32 at its
// own base, its range no longer reserved.
TEST_P(ProcessesTest, TheFirstBindingBootstrapsTheProcess) {
    const bool x64 = GetParam();
    Seeded seeded(x64);
    ASSERT_EQ(seeded.Start(Program(x64)), 0);
    EmuProcess* process = seeded.Sample();
    EXPECT_EQ(process->defaultHeap, nullptr);
    EmuRecycleEvents(seeded.machine);
    ASSERT_EQ(EmuLdrBindImports(&seeded.FirstThread()->context, nullptr, 0), STATUS_SUCCESS);
    EXPECT_NE(process->defaultHeap, nullptr);
    EXPECT_NE(process->ldrData, 0u);
    EXPECT_EQ(process->kernel32Reserved, 0u);
    bool kernel32 = false;
    for (const EmuEvent* e : seeded.Events(kEmuEventModuleLoaded)) {
        if (std::string(e->payload.module.path) == "C:\\WINDOWS\\system32\\kernel32.dll") {
            kernel32 = true;
            EXPECT_EQ(e->payload.module.imageBase, x64 ? 0x77D40000u : 0x7C800000u);
        }
    }
    EXPECT_TRUE(kernel32);
    EXPECT_NE(process->readOnlySharedBase, 0u);
}

TEST_P(ProcessesTest, StackSizesFromTheImage) {
    const bool x64 = GetParam();
    Seeded seeded(x64);
    Bytes sample = Program(x64);
    SetStackSizes(sample, x64, 0x1000, 0x1000);
    ASSERT_EQ(seeded.Start(sample), 0);
    EXPECT_EQ(seeded.FirstThread()->stackReserve, 0x40000u);
    EXPECT_EQ(seeded.FirstThread()->stackCommit, 8192u);
    EmuThread* second = seeded.NewThread();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->stackReserve, 0x10000u);
    EXPECT_EQ(second->stackCommit, 4096u);
    // A commit above the reserve takes a reserve of whole megabytes.
    EmuThread* third = seeded.NewThread(0x10000, 0x30000);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->stackReserve, 0x100000u);
    EXPECT_EQ(third->stackCommit, 0x30000u);
    EXPECT_EQ(third->stackLimit, third->stackBase + 0x100000 - 0x30000);
}

// Sizes from the header that no alignment can hold fail the thread with the
// allocation's status instead of wrapping to a small stack.
TEST_P(ProcessesTest, AHugeStackFailsCleanly) {
    const bool x64 = GetParam();
    Seeded seeded(x64);
    ASSERT_EQ(seeded.Start(Program(x64)), 0);
    const uint32_t live = seeded.machine->liveThreads;
    const uint32_t objects = seeded.machine->objectCount;
    for (uint64_t size : {0xFFFFFFFFFFFF0001ull, 0xFFFFFFFFFFFFFFFFull, 0x800000000000ull}) {
        SCOPED_TRACE(size);
        NTSTATUS status = STATUS_SUCCESS;
        EXPECT_EQ(seeded.NewThread(size, 0x1000, &status), nullptr);
        EXPECT_NE(status, STATUS_SUCCESS);
        EXPECT_EQ(seeded.NewThread(0x10000, size, &status), nullptr);
        EXPECT_NE(status, STATUS_SUCCESS);
    }
    EXPECT_EQ(seeded.machine->liveThreads, live);
    EXPECT_EQ(seeded.machine->objectCount, objects);
    EXPECT_EQ(seeded.Sample()->threadCount, 1u);
    EXPECT_EQ(seeded.Events(kEmuEventThreadCreated).size(), 0u);
}

TEST(Processes, LiveThreadAndProcessLimits) {
    Seeded seeded(false);
    ASSERT_EQ(seeded.Start(Program(false)), 0);
    std::vector<EmuThread*> threads;
    for (int i = 0; i < 7; ++i) {
        threads.push_back(seeded.NewThread());
        ASSERT_NE(threads.back(), nullptr);
    }
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(seeded.NewThread(0, 0, &status), nullptr);
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    // Threads that ended and were freed make room, one each.
    EmuTerminateThread(threads[0], 0, 0);
    EmuRecycleEvents(seeded.machine);  // the host has had the events that name it
    EmuObjectDereference(seeded.machine, &threads[0]->header);
    EXPECT_NE(seeded.NewThread(), nullptr);
    EXPECT_EQ(seeded.NewThread(0, 0, &status), nullptr);
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);

    // The second live process starts; the third is refused.
    seeded.machine->settings.threadLimit = 16;
    ProcessCreateRecord record{};
    record.imagePath = "C:\\WINDOWS\\explorer.exe";
    record.priorityClass = 2;
    EmuProcess* second = nullptr;
    ASSERT_EQ(EmuCreateProcess(seeded.machine, &record, &second, nullptr), STATUS_SUCCESS);
    ThreadCreateRecord threadRecord{};
    threadRecord.process = second;
    EmuThread* thread = nullptr;
    ASSERT_EQ(EmuCreateThread(seeded.machine, &threadRecord, &thread), STATUS_SUCCESS);
    EXPECT_EQ(seeded.machine->liveProcesses, 2u);
    EmuProcess* third = nullptr;
    EXPECT_EQ(EmuCreateProcess(seeded.machine, &record, &third, nullptr), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(third, nullptr);
}

// A thread that is not the last gives 62 when asked; the last gives 60 alone,
// and the machine has a process to reap.
TEST_P(ProcessesTest, EndingThreadsAndTheProcess) {
    const bool x64 = GetParam();
    Seeded seeded(x64);
    ASSERT_EQ(seeded.Start(Program(x64)), 0);
    EmuProcess* process = seeded.Sample();
    EmuThread* first = seeded.FirstThread();
    EmuThread* second = seeded.NewThread();
    ASSERT_NE(second, nullptr);
    process->started = 1;
    second->firstSliceDone = 1;
    EmuRecycleEvents(seeded.machine);

    EmuTerminateThread(second, 7, kEndQueueThreadEvent | kEndQueueProcessEvent);
    std::vector<const EmuEvent*> events = seeded.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->code, kEmuEventThreadEnded);
    EXPECT_EQ(events[0]->payload.ended.thread, second);
    EXPECT_EQ(events[0]->payload.ended.exitCode, 7u);
    EXPECT_EQ(events[0]->payload.ended.started, 1);
    EXPECT_EQ(second->state, kEmuThreadEnding);
    EXPECT_EQ(second->header.signalState, 1);
    EXPECT_EQ(seeded.machine->liveThreads, 1u);
    EXPECT_EQ(seeded.machine->reapPending, 0);
    // Ending twice does nothing.
    EmuTerminateThread(second, 8, kEndQueueThreadEvent);
    EXPECT_EQ(seeded.Events().size(), 1u);

    EmuRecycleEvents(seeded.machine);
    first->endReason = kEmuEndTerminateThread;
    EmuTerminateThread(first, 3, kEndQueueThreadEvent | kEndQueueProcessEvent);
    events = seeded.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->code, kEmuEventProcessEnded);
    EXPECT_EQ(events[0]->payload.ended.process, process);
    EXPECT_EQ(events[0]->payload.ended.thread, first);
    EXPECT_EQ(events[0]->payload.ended.exitCode, 3u);
    EXPECT_EQ(events[0]->payload.ended.endReason, kEmuEndTerminateThread);
    EXPECT_EQ(events[0]->payload.ended.started, 1);
    EXPECT_EQ(process->exitStatus, 3u);
    EXPECT_EQ(process->reapState, kEmuProcessDead);
    EXPECT_EQ(seeded.machine->reapPending, 1);
    EXPECT_EQ(seeded.machine->liveThreads, 0u);
    EXPECT_EQ(seeded.machine->liveProcesses, 0u);
    EXPECT_EQ(EmuTerminateProcess(process, 0, 0), STATUS_PROCESS_IS_TERMINATING);
    // An exiting process takes no thread.
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(seeded.NewThread(0, 0, &status), nullptr);
    EXPECT_EQ(status, STATUS_PROCESS_IS_TERMINATING);
}

// An exception offered a second time ends the process: one event 60 with end
// reason 5 and the exception's code as exit code; a status that makes no
// exception record ends it with 0.
TEST_P(ProcessesTest, ASecondChanceEndsTheProcess) {
    const bool x64 = GetParam();
    const struct {
        CpuStatus status;
        uint32_t exitCode;
    } cases[] = {{kCpuStatusDivideError, 0xC0000094}, {kCpuStatusDone, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.status));
        Seeded seeded(x64);
        ASSERT_EQ(seeded.Start(Program(x64)), 0);
        ASSERT_NE(seeded.NewThread(), nullptr);
        EmuRecycleEvents(seeded.machine);
        EmuThread* thread = seeded.FirstThread();
        EXPECT_EQ(EmuDeliverException(&thread->context, c.status, 0), kCpuAnswerFirstStop);
        const std::vector<const EmuEvent*> events = seeded.Events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]->code, kEmuEventProcessEnded);
        EXPECT_EQ(events[0]->payload.ended.exitCode, c.exitCode);
        EXPECT_EQ(events[0]->payload.ended.endReason, kEmuEndUnhandledException);
        EXPECT_EQ(seeded.Sample()->reapState, kEmuProcessDead);
    }
}

// A debugger sees the thread's and the process's end.
TEST(Processes, EndsReachTheDebugger) {
    Seeded seeded(false);
    ASSERT_EQ(seeded.Start(Program(false)), 0);
    EmuProcess* process = seeded.Sample();
    EmuThread* second = seeded.NewThread();
    ASSERT_NE(second, nullptr);
    // The debugger is a thread of another process.
    ProcessCreateRecord record{};
    record.imagePath = "C:\\WINDOWS\\explorer.exe";
    EmuProcess* debuggerProcess = nullptr;
    ASSERT_EQ(EmuCreateProcess(seeded.machine, &record, &debuggerProcess, nullptr), STATUS_SUCCESS);
    ThreadCreateRecord threadRecord{};
    threadRecord.process = debuggerProcess;
    EmuThread* debugger = nullptr;
    ASSERT_EQ(EmuCreateThread(seeded.machine, &threadRecord, &debugger), STATUS_SUCCESS);
    process->debugPort = debugger;
    EmuTerminateThread(second, 1, 0);
    EmuTerminateThread(seeded.FirstThread(), 2, 0);
    std::vector<uint32_t> codes;
    for (EmuDebugRecord* r = debugger->firstDebugEvent; r; r = r->next) {
        uint32_t code;
        std::memcpy(&code, r->event, 4);
        codes.push_back(code);
    }
    EXPECT_EQ(codes, (std::vector<uint32_t>{EXIT_THREAD_DEBUG_EVENT, EXIT_PROCESS_DEBUG_EVENT}));
    EXPECT_EQ(process->debugPort, nullptr);
}

// A machine destroyed in the middle of a run: threads waiting, events queued,
// handles open; LeakSanitizer checks that nothing stays.
TEST_P(ProcessesTest, DestroyingFreesEverything) {
    const bool x64 = GetParam();
    Seeded seeded(x64);
    ASSERT_EQ(seeded.Start(Program(x64)), 0);
    EmuProcess* process = seeded.Sample();
    EmuThread* waiter = seeded.NewThread();
    ASSERT_NE(waiter, nullptr);
    ASSERT_EQ(EmuLdrBindImports(&seeded.FirstThread()->context, nullptr, 0), STATUS_SUCCESS);
    EmuEventObject* event = nullptr;
    uint64_t handle = 0;
    ASSERT_EQ(EmuCreateEvent(process, 0, 1, "work", &event, &handle), STATUS_SUCCESS);
    ++event->header.pointerCount;
    waiter->waitObjects[0] = &event->header;
    waiter->waitCount = 1;
    EmuEnterWait(waiter, kEmuWaitForever);
    EXPECT_EQ(waiter->state, kEmuThreadWaiting);
    ProcessCreateRecord record{};
    record.imagePath = "C:\\WINDOWS\\explorer.exe";
    record.creator = process;
    record.creatorThread = seeded.FirstThread();
    EmuProcess* child = nullptr;
    uint64_t childHandle = 0;
    ASSERT_EQ(EmuCreateProcess(seeded.machine, &record, &child, &childHandle), STATUS_SUCCESS);
    EXPECT_NE(childHandle, 0u);
    EXPECT_FALSE(seeded.Events().empty());
}

// Set-up that fails after event 59 was queued leaves no event naming the
// process and no process behind, also in a machine the host passed in.
TEST(Processes, AFailedStartLeavesNoEventBehind) {
    Seeded seeded(false);
    seeded.machine->settings.threadLimit = 0;
    EmuMachine* machine = seeded.machine;
    EXPECT_EQ(seeded.Start(Program(false)), kEmuResultFailed);
    EXPECT_EQ(seeded.machine, machine);
    EXPECT_EQ(machine->firstProcess, nullptr);
    EXPECT_EQ(machine->firstEvent, nullptr);
    EXPECT_EQ(machine->objectCount, 0u);
    EXPECT_EQ(machine->liveProcesses, 0u);
}

TEST(Processes, DllSamplesRunInAHostProcess) {
    const struct {
        bool machine64;
        const char* host;
    } rows[] = {{false, "C:\\WINDOWS\\explorer.exe"}, {true, "C:\\WINDOWS\\SysWOW64\\cmd.exe"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host);
        Seeded seeded(row.machine64);
        ASSERT_EQ(seeded.Start(scx_test::BuildPe(scx_test::Pe32Dll({0xC3}))), 0);
        EmuProcess* process = seeded.Sample();
        EXPECT_EQ(std::string(process->imagePath), row.host);
        EXPECT_EQ(std::string(process->dllPath), "C:\\WINDOWS\\Temp\\mwsmpl.dll");
        EXPECT_EQ(process->dllHost, 1);
        EXPECT_EQ(process->wow64, row.machine64 ? 1 : 0);
    }
}

// The host's first thread calls the DLL's entry with (base,
// DLL_PROCESS_ATTACH, 0) before its own start, then goes on to end normally.
TEST(Processes, AHostedDllsEntryIsCalledBeforeTheHostStarts) {
    for (const bool machine64 : {false, true}) {
        SCOPED_TRACE(machine64);
        Seeded seeded(machine64);
        const Bytes dll = scx_test::BuildPe(scx_test::Pe32Dll({0xB8, 1, 0, 0, 0, 0xC2, 12, 0}));
        ASSERT_EQ(seeded.Start(dll), 0);
        EmuProcess* process = seeded.Sample();
        const uint32_t base = static_cast<uint32_t>(scx_test::Get32(dll, 0x80 + 24 + 28));
        const uint32_t entry = base + scx_test::Get32(dll, 0x80 + 24 + 16);
        bool entered = false;
        bool ended = false;
        for (int i = 0; i < 20000 && !ended; ++i) {
            EmuEvent event{};
            EmuRunUntilEvent(seeded.machine, &event, 0x1 | 0x2, 100);
            ended = event.code == kEmuEventProcessEnded || event.code == kEmuEventStop;
            if (entered || event.thread == nullptr || event.code == kEmuEventProcessEnded ||
                static_cast<uint32_t>(EmuThreadGetCpu(event.thread)->rip) != entry)
                continue;
            entered = true;
            uint32_t frame[4] = {};
            uint32_t count = 0;
            const uint32_t esp = static_cast<uint32_t>(EmuThreadGetCpu(event.thread)->gpr[kCpuRsp]);
            ASSERT_TRUE(EmuHostReadGuest(process, esp, frame, sizeof frame, &count, 0));
            EXPECT_EQ(frame[1], base);
            EXPECT_EQ(frame[2], 1u);
            EXPECT_EQ(frame[3], 0u);
        }
        EXPECT_TRUE(entered);
        EXPECT_TRUE(ended);
    }
}

TEST(Processes, ADriverStartsAtItsEntryPoint) {
    Seeded seeded(false);
    const Bytes driver = scx_test::BuildPe(scx_test::Pe32Driver({0xC3}));
    ASSERT_EQ(seeded.Start(driver, kSampleDriver), 0);
    EmuProcess* process = seeded.Sample();
    EmuThread* thread = seeded.FirstThread();
    EXPECT_EQ(std::string(process->imagePath), "C:\\WINDOWS\\Temp\\mwsmpl.sys");
    EXPECT_NE(process->flags & kEmuProcessDriver, 0);
    const PefileFacts facts = ReadWithPefile(driver);
    const uint64_t entry = process->modules->slots[0].entryPoint;
    EXPECT_EQ(entry, process->imageBase + facts.entry);
    EXPECT_EQ(thread->context.rip, entry);
    EXPECT_EQ(thread->context.gpr[kCpuRsp], thread->stackBase + thread->stackReserve - 4);
    EXPECT_EQ(thread->apcs[0].routine, entry);
    EXPECT_EQ(thread->tebAddress, process->peb);
}

}  // namespace

namespace {

// An image lying in guest memory as its file does: headers as they are,
// section bytes at their raw offsets, nothing for an address in no section's
// file bytes or behind a broken header.
TEST(Processes, ImageRvasOfAnImageMappedAsData) {
    machinetest::TestMachine test;
    EmuProcess* process = test.NewProcess(false);
    scx_test::PeLayout layout;
    Bytes file = scx_test::BuildPe(scx_test::Pe32Program({0x90, 0x90, 0xC3}), &layout);
    constexpr uint64_t kBase = 0x500000;
    machinetest::Commit(process, kBase, (file.size() + 0xFFF) & ~0xFFFull, PAGE_READWRITE);
    CpuContext* context = &process->templateContext;
    machinetest::Poke(context, kBase, file);
    const uint32_t text = layout.virtualAddress[0];
    EXPECT_EQ(EmuImageRvaToAddress(context, kBase, 0x3C), kBase + 0x3C);
    EXPECT_EQ(EmuImageRvaToAddress(context, kBase, text + 2), kBase + layout.rawPointer[0] + 2);
    EXPECT_EQ(EmuImageRvaToAddress(context, kBase, text + layout.rawSize[0]), 0u);
    EXPECT_EQ(EmuImageRvaToAddress(context, kBase, 0x7FFFFFFF), 0u);
    // e_lfanew far outside the image.
    machinetest::Poke(context, kBase + 0x3C, {0xF0, 0xFF, 0xFF, 0x7F});
    EXPECT_EQ(EmuImageRvaToAddress(context, kBase, text), 0u);
}

}  // namespace

// Processes after a looping sample, each with one suspended thread, ended
// in waves; each wave is reaped by the next run call while the sample loops.
// AddressSanitizer sees any read of a process freed in the middle of a walk.
class Family {
public:
    explicit Family(uint32_t count) : seeded(false) {
        if (seeded.Start(scx_test::BuildPe(scx_test::Pe32Program({0xEB, 0xFE}))) != 0)  // jmp $
            std::abort();
        machine = seeded.machine;
        machine->settings.processLimit = count + 1;
        for (uint32_t i = 0; i < count; ++i) {
            ProcessCreateRecord record{};
            record.imagePath = "C:\\WINDOWS\\explorer.exe";
            record.priorityClass = 2;
            EmuProcess* process = nullptr;
            ThreadCreateRecord threadRecord{};
            threadRecord.suspendCount = 1;  // only the sample runs
            EmuThread* thread = nullptr;
            if (EmuCreateProcess(machine, &record, &process, nullptr) != STATUS_SUCCESS)
                std::abort();
            threadRecord.process = process;
            if (EmuCreateThread(machine, &threadRecord, &thread) != STATUS_SUCCESS)
                std::abort();
            processes.push_back(process);
            threads.push_back(thread);
        }
    }

    // The holder's handles to the held process and its thread.
    void Hold(uint32_t holder, uint32_t held) {
        for (EmuObject* object : {&processes[held]->header, &threads[held]->header}) {
            uint64_t handle = 0;
            if (EmuHandleInsert(processes[holder], object, 0x1F0FFF, 0, 0, &handle) != 0)
                std::abort();
            ++object->pointerCount;
        }
    }

    // Ends the processes, retires their threads as the scheduler retires an
    // ended thread (the run list lets it go; a handle may keep it) and runs
    // until the budget of a call is spent.
    void EndAndRun(const std::vector<uint32_t>& wave) {
        for (uint32_t index : wave) {
            ASSERT_EQ(EmuTerminateProcess(processes[index], index, kEndQueueProcessEvent),
                      STATUS_SUCCESS);
            EmuThread* thread = threads[index];
            thread->state = kEmuThreadEnded;
            thread->lifeFlags |= kEmuThreadReleased;
            EmuObjectDereference(machine, &thread->header);
        }
        EmuRecycleEvents(machine);
        EmuEvent event{};
        for (int calls = 0; calls < 100 && event.code != kEmuEventBudget; ++calls)
            EmuRunUntilEvent(machine, &event, 0, 10);
        ASSERT_EQ(event.code, kEmuEventBudget);
        EXPECT_EQ(machine->reapPending, 0);
    }

    uint32_t Listed() const {
        uint32_t listed = 0;
        for (EmuProcess* process = machine->firstProcess; process; process = process->nextProcess)
            ++listed;
        return listed;
    }

    Seeded seeded;
    EmuMachine* machine = nullptr;
    std::vector<EmuProcess*> processes;
    std::vector<EmuThread*> threads;
};

// A teardown that closes the last handle to a process reaped before frees it
// in the middle of the reaper's walk.
struct ReapCase {
    const char* name;
    uint32_t count;                                    // processes after the sample
    std::vector<std::pair<uint32_t, uint32_t>> holds;  // holder, held
    std::vector<std::vector<uint32_t>> waves;          // the processes each wave ends
};

void PrintTo(const ReapCase& shape, std::ostream* out) {
    *out << shape.name;
}

class ReapTest : public ::testing::TestWithParam<ReapCase> {};

INSTANTIATE_TEST_SUITE_P(
    Orders, ReapTest,
    ::testing::Values(ReapCase{"ChildReapedBeforeItsParent", 2, {{0, 1}}, {{1}, {0}}},
                      ReapCase{"ParentAndChildInOnePass", 2, {{0, 1}}, {{0, 1}}},
                      ReapCase{"HolderAfterTheHeld", 2, {{1, 0}}, {{0}, {1}}},
                      ReapCase{"HolderAfterTheHeldInOnePass", 2, {{1, 0}}, {{1, 0}}},
                      ReapCase{"ThreeGenerationsOneByOne", 3, {{0, 1}, {1, 2}}, {{2}, {1}, {0}}},
                      ReapCase{"ThreeGenerationsInOnePass", 3, {{0, 1}, {1, 2}}, {{0, 1, 2}}},
                      ReapCase{"GrandchildThenTheRest", 3, {{0, 1}, {1, 2}}, {{2}, {0, 1}}},
                      ReapCase{"GrandchildLeftToTheMachinesEnd", 3, {{0, 1}, {1, 2}}, {{2}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(ReapTest, NoProcessIsReadAfterItsLastHandleGoes) {
    const ReapCase& shape = GetParam();
    Family family(shape.count);
    for (const auto& [holder, held] : shape.holds)
        family.Hold(holder, held);
    std::vector<bool> ended(shape.count, false);
    for (const std::vector<uint32_t>& wave : shape.waves) {
        family.EndAndRun(wave);
        for (uint32_t index : wave)
            ended[index] = true;
    }
    // What the waves ended went with its last reference, but a process whose
    // holder lives on; the rest goes with the machine (the destructor).
    uint32_t kept = 0;
    for (uint32_t i = 0; i < shape.count; ++i) {
        bool held = false;
        for (const auto& [holder, heldIndex] : shape.holds)
            held = held || (heldIndex == i && !ended[holder]);
        kept += !ended[i] || held;
    }
    EXPECT_EQ(family.Listed(), 1 + kept);
}

// The machine ends what can no longer run; a thread's cross-process copy
// held the last reference to the process after it, which goes with the end.
TEST(Processes, EndingIdleProcessesLetsGoOfWhatTheirThreadsHeld) {
    Family family(2);
    EmuChunkHold(&family.threads[0]->chunk, family.processes[1]);
    family.EndAndRun({1});
    EXPECT_EQ(family.Listed(), 3u);
    ++family.seeded.FirstThread()->suspendCount;
    EmuEvent event{};
    EmuRunUntilEvent(family.machine, &event, 0, 10);
    EXPECT_EQ(family.processes[0]->endReason, kEmuEndNothingToRun);
    EXPECT_EQ(family.Listed(), 2u);
}
