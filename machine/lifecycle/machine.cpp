// The machine record: allocation with its volumes, registry and network,
// EmuCreateMachine's order and results, and the teardown.
#include <cstring>

#include "machine/atoms.h"
#include "machine/exceptions.h"
#include "machine/files.h"
#include "machine/lifecycle.h"
#include "machine/loader.h"
#include "machine/machine.h"
#include "machine/net.h"
#include "machine/objects.h"
#include "machine/processes.h"
#include "machine/run.h"
#include "machine/registry.h"
#include "machine/seeds.h"
#include "machine/services.h"
#include "machine/sync.h"
#include "machine/vfs.h"
#include "native/crt.h"

namespace {

constexpr uint32_t kReservedClientIdWords = 4;  // the first 128 ids
constexpr uint32_t kFirstSequentialClientId = 256;
constexpr const char* kDefaultImagePath = "C:\\Windows\\Explorer.exe";

// The sample's bitness decides a machine created without one.
int32_t TakeBitness(RunConfig* config) {
    SampleRecord& sample = config->sample;
    if ((config->machineFlags & (kMachine32Bit | kMachine64Bit)) || !sample.stream)
        return 0;
    std::memset(sample.headerBuffer, 0, sizeof sample.headerBuffer);
    if (EmuImageQuickCheck(sample.stream, sample.headerBuffer))
        return kEmuResultNotImage;
    sample.peHeader = sample.headerBuffer;
    ImageFacts facts;
    EmuReadImageFacts(sample.peHeader, &facts);
    config->machineFlags |= facts.machine == kImageMachineAmd64 ? kMachine64Bit : kMachine32Bit;
    return 0;
}

int32_t PopulateAndStart(EmuMachine* machine, RunConfig* config) {
    SampleRecord& sample = config->sample;
    ProcessStartRecord& start = config->start;
    if (sample.hostPath || sample.memory || sample.stream) {
        sample.flags |= kSampleMustBeImage;
        if (int32_t result = EmuPlaceSample(machine, &sample))
            return result;
        start.flags |= kStartFromSample;
    }
    start.peHeader = sample.peHeader;
    if (sample.chosenPath)
        start.imagePath = sample.chosenPath;
    else if (!start.imagePath)
        start.imagePath = kDefaultImagePath;
    if (sample.flags & kSampleDriver)
        start.flags |= kStartDriver;
    EmuProcess* process = nullptr;
    EmuThread* thread = nullptr;
    const int32_t result = EmuStartSample(machine, &start, &process, &thread);
    if (!result && !machine->sampleProcess)
        machine->sampleProcess = process;
    return result;
}

}  // namespace

void EmuSetMachineHooks(EmuMachine* machine) {
    machine->hooks.bootstrapProcess = EmuBootstrapProcess;
    machine->hooks.moduleDebugEvent = EmuDebugQueueModuleEvent;
}

EmuMachine* EmuAllocMachine(const RunConfig* config) {
    auto* machine = static_cast<EmuMachine*>(CrtHeapAlloc(sizeof(EmuMachine)));
    if (!machine)
        return nullptr;
    std::memset(machine, 0, sizeof(EmuMachine));
    machine->settings = *config;
    machine->uptimeBase = config->startUptime;
    for (uint32_t word = 0; word < kReservedClientIdWords; ++word)
        machine->clientIdBitmap[word] = 0xFFFFFFFF;
    machine->nextClientId = kFirstSequentialClientId;
    EmuSetMachineHooks(machine);
    EmuVmFramePoolInit(&machine->framePool, config->framePoolLimit);
    if (!EmuFsCreateVolumes(machine, config->volumeSize, config->deviceLimit)) {
        EmuFreeMachine(machine);
        return nullptr;
    }
    if (!(config->machineFlags & kMachineNoRegistry))
        EmuRegInitTree(machine, config->registryEntryLimit, config->registryByteLimit);
    EmuNetCreateLists(machine);
    return machine;
}

int32_t EmuCreateMachine(EmuMachine** slot, RunConfig* config) {
    EmuMachine* machine = *slot;
    const bool created = machine == nullptr;
    if (created) {
        if (int32_t result = TakeBitness(config)) {
            EmuReleaseSampleStream(&config->sample);
            return result;
        }
        machine = EmuAllocMachine(config);
        if (!machine) {
            EmuReleaseSampleStream(&config->sample);
            return static_cast<int32_t>(STATUS_NO_MEMORY);
        }
        const uint32_t flags = machine->settings.machineFlags;
        EmuSetupDirectories(machine);
        if (flags & (kMachine32Bit | kMachine64Bit))
            EmuSetupFiles(machine);
        if (!(flags & kMachineNoRegistry))
            EmuSetupRegistry(machine);
        if (!(flags & kMachineNoNetwork))
            EmuNetAddSinkListener(machine);
        if (!(flags & kMachineNoServices))
            EmuSvcLoadAll(machine);
        machine->settings.sampleProcessWord = config->sampleProcessWord;
        if (flags & kMachineCreateOnly) {
            EmuReleaseSampleStream(&config->sample);
            *slot = machine;
            return 0;
        }
    }
    const int32_t result = PopulateAndStart(machine, config);
    EmuReleaseSampleStream(&config->sample);
    if (result != 0) {
        if (created)
            EmuFreeMachine(machine);
        return result;
    }
    *slot = machine;
    return 0;
}

void EmuFreeMachine(EmuMachine* machine) {
    machine->stopped = 1;
    // Ending threads and tearing processes down can free other processes, so
    // each walk holds the process it stands on.
    for (EmuProcess* process = EmuFirstProcessHeld(machine); process;
         process = EmuNextProcessHeld(machine, process)) {
        if (EmuProcessIsExiting(process))
            continue;
        for (EmuThread* thread = process->firstThread; thread; thread = thread->processNext)
            EmuTerminateThread(thread, 0, 0);
        process->reapState = kEmuProcessDead;
        machine->reapPending = 1;
    }
    for (EmuProcess* process = EmuFirstProcessHeld(machine); process;
         process = EmuNextProcessHeld(machine, process))
        EmuProcessTeardown(machine, process);
    for (EmuProcess* process = EmuFirstProcessHeld(machine); process;
         process = EmuNextProcessHeld(machine, process)) {
        for (EmuThread* thread = process->firstThread; thread;) {
            EmuThread* next = thread->processNext;
            if (!(thread->lifeFlags & kEmuThreadReleased))
                EmuObjectDereference(machine, &thread->header);
            thread = next;
        }
        if (process->reapState != kEmuProcessReaped)
            EmuObjectDereference(machine, &process->header);
    }
    while (machine->firstTimer)
        EmuRemoveTimer(machine, machine->firstTimer);
    CrtHeapFree(machine->windowClasses);
    if (machine->firstObject)
        EmuObjectDestroyAll(machine);
    EmuSvcFreeAll(machine);
    EmuReleaseWrittenFiles(machine);
    EmuVfsDestroy(machine);
    EmuRegFreeTree(machine);
    EmuNetDestroyAll(machine);
    EmuFreeEvents(machine);
    EmuAtomFreeAll(&machine->firstAtom, &machine->lastAtom);
    EmuFreeApiLists(machine);
    EmuFreeRunState(machine);
    EmuVmFramePoolFree(&machine->framePool);
    CrtHeapFree(machine);
}

void EmuDestroyMachine(EmuMachine* machine) {
    if (machine)
        EmuFreeMachine(machine);
}
