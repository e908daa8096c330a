#include "tests/machine/support/test_machine.h"

#include <cstdlib>
#include <cstring>

#include "native/crt.h"

namespace machinetest {

namespace {

template <typename T>
T* NewZeroed() {
    auto* record = static_cast<T*>(CrtHeapAlloc(sizeof(T)));
    std::memset(record, 0, sizeof(T));
    return record;
}

}  // namespace

TestMachine::TestMachine(uint32_t frameLimit, uint32_t machineFlags) {
    machine = NewZeroed<EmuMachine>();
    machine->settings.machineFlags = machineFlags;
    machine->settings.framePoolLimit = frameLimit;
    machine->settings.regionLimit = 4096;
    EmuVmFramePoolInit(&machine->framePool, frameLimit);
}

TestMachine::~TestMachine() {
    for (EmuThread* thread : threads_)
        CrtHeapFree(thread);
    for (EmuProcess* process : processes_) {
        EmuVmPageMapDestroy(&process->pageMap);
        EmuVmFreeRegions(process);
        CrtHeapFree(process);
    }
    EmuVmFramePoolFree(&machine->framePool);
    CrtHeapFree(machine);
}

EmuProcess* TestMachine::NewProcess(bool is64Bit, bool largeAddressAware, bool wow64) {
    auto* process = NewZeroed<EmuProcess>();
    process->header.machine = machine;
    process->header.type = kEmuTypeProcess;
    process->flags = is64Bit ? kEmuProcess64Bit : 0;
    process->wow64 = wow64;
    EmuVmPageMapInit(&process->pageMap, &machine->framePool, process);
    EmuVmInitRegions(process, machine->settings.regionLimit);
    EmuSetUserSpaceLimits(process, largeAddressAware);
    CpuContext* context = &process->templateContext;
    CpuReset(context);
    context->fetch = EmuFetchGuest;
    context->read = EmuReadGuest;
    context->write = EmuWriteGuest;
    context->systemAccess = EmuSystemAccess;
    context->userSlots[kEmuSlotPageMap] = reinterpret_cast<uintptr_t>(&process->pageMap);
    context->userSlots[kEmuSlotProcess] = reinterpret_cast<uintptr_t>(process);
    context->userSlots[kEmuSlotMachine] = reinterpret_cast<uintptr_t>(machine);
    processes_.push_back(process);
    return process;
}

EmuThread* TestMachine::NewThread(EmuProcess* process) {
    auto* thread = NewZeroed<EmuThread>();
    thread->header.machine = machine;
    thread->header.type = kEmuTypeThread;
    thread->process = process;
    thread->flags = process->flags & kEmuProcess64Bit ? kEmuThread64Bit : 0;
    thread->context = process->templateContext;
    thread->context.userSlots[kEmuSlotThread] = reinterpret_cast<uintptr_t>(thread);
    thread->processPrev = process->lastThread;
    if (process->lastThread)
        process->lastThread->processNext = thread;
    else
        process->firstThread = thread;
    process->lastThread = thread;
    ++process->threadCount;
    threads_.push_back(thread);
    return thread;
}

VmPageEntry* EntryAt(VmPageMap* map, uint64_t address) {
    return EmuVmEnsureTables(map, address) ? EmuVmWalk(map, address) : nullptr;
}

void Commit(EmuProcess* process, uint64_t address, uint64_t size, uint32_t protection) {
    uint64_t base = address;
    if (EmuVmAllocate(process, &base, size, size, MEM_PRIVATE | MEM_RESERVE | MEM_COMMIT |
                      kVmPageGranularity, protection) != 0)
        std::abort();
}

void Poke(CpuContext* context, uint64_t address, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> copy = bytes;
    if (EmuSystemAccess(context, 2, address, static_cast<uint32_t>(copy.size()), copy.data(),
                        nullptr) != 0)
        std::abort();
}

std::vector<uint8_t> Peek(CpuContext* context, uint64_t address, size_t size) {
    std::vector<uint8_t> bytes(size);
    if (EmuSystemAccess(context, 1, address, static_cast<uint32_t>(size), bytes.data(), nullptr))
        std::abort();
    return bytes;
}

}  // namespace machinetest
