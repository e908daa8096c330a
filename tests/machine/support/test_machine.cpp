#include "tests/machine/support/test_machine.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "api/images.h"
#include "machine/files.h"
#include "machine/heap.h"
#include "machine/lifecycle.h"
#include "machine/loader.h"
#include "machine/net.h"
#include "machine/objects.h"
#include "machine/registry.h"
#include "machine/run.h"
#include "machine/sections.h"
#include "machine/services.h"
#include "machine/structures.h"
#include "machine/sync.h"
#include "machine/threads.h"
#include "machine/vfs.h"
#include "native/crt.h"

namespace machinetest {

TestMachine::TestMachine(uint32_t frameLimit, uint32_t machineFlags) {
    machine = static_cast<EmuMachine*>(CrtHeapAlloc(sizeof(EmuMachine)));
    std::memset(machine, 0, sizeof(EmuMachine));
    RunConfig config;
    EmuInitRunConfig(&config, nullptr);
    machine->settings = config;
    machine->settings.machineFlags = machineFlags;
    machine->settings.framePoolLimit = frameLimit;
    machine->uptimeBase = config.startUptime;
    for (uint32_t word = 0; word < 4; ++word)
        machine->clientIdBitmap[word] = 0xFFFFFFFF;
    machine->nextClientId = 256;
    EmuSetMachineHooks(machine);
    EmuVmFramePoolInit(&machine->framePool, frameLimit);
    if (!(machineFlags & kMachineNoRegistry) &&
        !EmuRegInitTree(machine, config.registryEntryLimit, config.registryByteLimit))
        std::abort();
    EmuNetCreateLists(machine);
    if (!(machineFlags & kMachineNoNetwork) &&
        (!machine->localSockets || !EmuNetAddSinkListener(machine)))
        std::abort();
}

TestMachine::~TestMachine() {
    for (EmuThread* thread : threads_)
        EmuThreadTeardown(machine, thread);
    // Handles first, while dereferences still free; then everything left.
    for (EmuProcess* process : processes_) {
        EmuLdrFreeModules(process);
        EmuHandleTableCloseAll(process);
        EmuSectionUnmapAll(process);
    }
    for (EmuProcess* process : processes_) {
        EmuHeapDestroyAll(process);
        EmuHandleTableRelease(process);
        EmuVmPageMapDestroy(&process->pageMap);
        EmuVmFreeRegions(process);
    }
    EmuObjectDestroyAll(machine);
    EmuSvcFreeAll(machine);
    EmuRegFreeTree(machine);
    EmuNetDestroyAll(machine);
    EmuFreeEvents(machine);
    EmuFreeApiLists(machine);
    EmuFreeRunState(machine);
    EmuReleaseWrittenFiles(machine);
    EmuVfsDestroy(machine);
    EmuVmFramePoolFree(&machine->framePool);
    CrtHeapFree(machine);
}

void TestMachine::CreateFileSystem() {
    if (!EmuFsCreateVolumes(machine, machine->settings.volumeSize, machine->settings.deviceLimit))
        std::abort();
}

EmuProcess* TestMachine::NewProcess(bool is64Bit, bool largeAddressAware, bool wow64) {
    auto* process = reinterpret_cast<EmuProcess*>(
        EmuObjectCreate(machine, nullptr, kEmuTypeProcess, sizeof(EmuProcess)));
    if (!process)
        std::abort();
    process->flags = is64Bit ? kEmuProcess64Bit : 0;
    process->wow64 = wow64;
    process->processId = EmuAllocClientId(machine);
    process->token = EmuCreateToken(machine);
    EmuHandleTableInit(process, machine->settings.handleTableLimit,
                       machine->settings.handleTableBase);
    EmuVmPageMapInit(&process->pageMap, &machine->framePool, process);
    EmuVmInitRegions(process, machine->settings.regionLimit);
    EmuSetUserSpaceLimits(process, largeAddressAware);
    process->heapBlockLimit = machine->settings.heapSizeLimit;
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
    auto* thread = reinterpret_cast<EmuThread*>(
        EmuObjectCreate(machine, nullptr, kEmuTypeThread, sizeof(EmuThread)));
    if (!thread)
        std::abort();
    thread->process = process;
    thread->threadId = EmuAllocClientId(machine);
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

void TestMachine::SeedLibraries(const char* folder, bool x64) {
    const std::string directory = std::string(folder) + "\\";
    for (uint32_t n = 1; n <= kApiModuleCount; ++n) {
        const ApiImage* image = ApiLibraryImage(n, x64);
        if (!image)
            continue;
        const std::string path = directory + ApiModule(n)->name;
        if (EmuVfsAddMemoryFile(machine, path.c_str(), nullptr, image->bytes, image->size, 0, 0) !=
            STATUS_SUCCESS)
            std::abort();
    }
}

EmuProcess* TestMachine::NewLoaderProcess(bool is64Bit) {
    EmuProcess* process = NewProcess(is64Bit);
    process->imageBase = 0x400000;
    if (EmuWritePeb(process) || EmuCreateDefaultHeap(process) || EmuBuildLdrData(process) ||
        EmuWritePeb(process))
        std::abort();
    return process;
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
