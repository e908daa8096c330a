// The emulation pass: one machine per pass runs the scanned stream as a
// program, and the loop turns its events into the remover's callbacks, first
// up to the main image's entry point, then for the remover's own work.
#include "remover/engine.h"

#include <cstring>

#include "cpu/cpu.h"
#include "machine/emu.h"
#include "machine/loader.h"
#include "machine/machine.h"

namespace {

// Run modes: processor stops, control transfers and faults reported (the
// faults not delivered), or faults alone.
constexpr uint32_t kRunModeEverything = 0x1 | 0x2 | 0x8;
constexpr uint32_t kRunModeFaults = 0x8;
constexpr uint32_t kEntryTickBudget = 100;
// A sample that wanders this long without reaching its entry point is given up.
constexpr uint32_t kMostUnrelatedEvents = 8192;
constexpr uint32_t kPassFramePoolLimit = 8192;
constexpr uint32_t kPassThreadLimit = 80;
constexpr uint32_t kAnswerTakeBackTick = 72;
constexpr uint32_t kHostRecordSlot = 7;
// Module, file, alert, trace and the other information events leave the
// remover's phase running.
constexpr uint8_t kFirstInformationEvent = 65;
constexpr uint8_t kLastInformationEvent = 72;

constexpr uint32_t kTlsDirectory = 9;
constexpr uint32_t kTlsDirectorySize = 24;
constexpr uint32_t kTlsCallbacksOffset = 12;

bool IsFailure(uint32_t result) {
    return (result & 0x80000000u) != 0;
}

}  // namespace

uint32_t TRemover::RunPasses() {
    RemoverDescriptor* descriptor = descriptor_;
    uint32_t result = kResultSuccess;
    rerunRequested = true;
    passCount = 0;
    while (rerunRequested) {
        if (sizeOfImage == 0) {
            result = kResultNothingToEmulate;
        } else {
            RunConfig config;
            EmuInitRunConfig(&config, stream);
            config.framePoolLimit = kPassFramePoolLimit;
            config.threadLimit = kPassThreadLimit;
            config.hostData = this;
            result = static_cast<uint32_t>(EmuCreateMachine(&machine, &config));
            if (!IsFailure(result)) {
                descriptor->stepsDone = 0;
                entryReached = false;
                registers = nullptr;
                cpu = nullptr;
                if (entryVa == 0) {
                    result = kResultNothingToEmulate;
                }
            }
        }
        rerunRequested = false;
        if (!IsFailure(result)) {
            result = RunEmulationLoop();
        }
        if (machine != nullptr) {
            EmuDestroyMachine(machine);
            machine = nullptr;
            process = nullptr;
            thread = nullptr;
            registers = nullptr;
            cpu = nullptr;
        }
        ++passCount;
    }
    return result;
}

uint32_t TRemover::RunEmulationLoop() {
    const uint32_t result = RunToEntry();
    if (result != kResultSuccess || !entryReached) {
        return result;
    }
    RemoverDescriptor* descriptor = descriptor_;
    if (descriptor->OnEntryReached != nullptr) {
        descriptor->OnEntryReached(this);
    }
    if ((descriptor->flags & RemoverFlagNoAllowList) == 0) {
        EmuSetAllowListMode(machine, true);
    }
    if (descriptor->SetUpEmulator != nullptr) {
        descriptor->SetUpEmulator(this);
    }
    if (descriptor->CheckEntryCode != nullptr) {
        if (!ReadCodeSnapshot()) {
            return kResultFailed;
        }
        if (!descriptor->CheckEntryCode(this)) {
            if (descriptor->OnEmulationEnd != nullptr) {
                descriptor->OnEmulationEnd(this);
            }
            return kResultSuccess;
        }
    }
    RunRemoverPhase();
    if (descriptor->OnEmulationEnd != nullptr) {
        descriptor->OnEmulationEnd(this);
    }
    return kResultSuccess;
}

// Event pointers stay valid only until the machine reaps their process, so
// the current process and thread are taken afresh from every event.
void TRemover::TakeEvent(const EmuEvent& event) {
    thread = event.thread;
    registers = EmuThreadGetRegisters(thread);
    cpu = EmuThreadGetCpu(thread);
}

bool TRemover::ReadCodeSnapshot() {
    return ReadGuestExact(static_cast<uint32_t>(cpu->rip), codeSnapshot, sizeof codeSnapshot);
}

// The sample's TLS callbacks would run before its entry point, outside the
// remover's view: the loaded directory loses its callback list.
void TRemover::ClearTlsCallbacks() {
    const PeOptionalHeader32* optional = headers.optional;
    if (optional == nullptr || optional->NumberOfRvaAndSizes <= kTlsDirectory ||
        optional->DataDirectory[kTlsDirectory].VirtualAddress == 0) {
        return;
    }
    const uint32_t address = imageBase + optional->DataDirectory[kTlsDirectory].VirtualAddress;
    uint8_t directory[kTlsDirectorySize];
    if (!ReadGuestExact(address, directory, sizeof directory)) {
        return;
    }
    uint32_t callbacks = 0;
    std::memcpy(&callbacks, directory + kTlsCallbacksOffset, sizeof callbacks);
    if (callbacks != 0) {
        std::memset(directory + kTlsCallbacksOffset, 0, sizeof callbacks);
        WriteGuestMemory(address, directory, sizeof directory);
    }
}

uint32_t TRemover::RunToEntry() {
    RemoverDescriptor* descriptor = descriptor_;
    uint32_t unrelated = 0;
    bool created = false;
    while (!entryReached) {
        EmuEvent event;
        EmuRunUntilEvent(machine, &event, kRunModeEverything, kEntryTickBudget);
        TakeEvent(event);
        switch (event.code) {
            case kEmuEventProcessorStop:
            case kEmuEventTransfer:
            case kEmuEventEntry:
                if (cpu != nullptr && static_cast<uint32_t>(cpu->rip) == entryVa) {
                    entryReached = true;
                    break;
                }
                if (unrelated > kMostUnrelatedEvents) {
                    return kResultFailed;
                }
                ++unrelated;
                break;
            case kEmuEventProcessCreated:
                if (created) {
                    return kResultFailed;
                }
                created = true;
                process = event.process;
                if ((descriptor->flags & RemoverFlagMeasureDirectories) != 0) {
                    MeasureDirectories();
                }
                if ((descriptor->flags & RemoverFlagKeepTlsCallbacks) == 0) {
                    ClearTlsCallbacks();
                }
                break;
            case kEmuEventProcessEnded:
                return kResultSuccess;
            case kEmuEventThreadCreated:
            case kEmuEventModuleLoaded:
                break;
            default:
                return kResultFailed;
        }
    }
    return kResultSuccess;
}

void TRemover::RunRemoverPhase() {
    RemoverDescriptor* descriptor = descriptor_;
    bool go = true;
    do {
        // Callbacks switch CPU events on and off between run calls.
        const uint32_t runMode = (descriptor->flags & RemoverFlagReportCpuEvents) != 0
                                     ? kRunModeEverything
                                     : kRunModeFaults;
        EmuEvent event;
        EmuRunUntilEvent(machine, &event, runMode, descriptor->stepBudget);
        if (++descriptor->stepsDone > descriptor->stepBudget) {
            break;
        }
        descriptor->lastEvent = event.code;
        process = event.process;
        TakeEvent(event);
        switch (event.code) {
            case kEmuEventStop:
                go = descriptor->OnGuestStopped != nullptr && descriptor->OnGuestStopped(this);
                break;
            case kEmuEventProcessorStop:
            case kEmuEventTransfer:
                if (cpu == nullptr || !ReadCodeSnapshot()) {
                    go = false;
                } else if (descriptor->OnCpuEvent != nullptr) {
                    go = descriptor->OnCpuEvent(this);
                }
                break;
            case kEmuEventFault: {
                if (cpu != nullptr) {
                    ReadCodeSnapshot();
                }
                go = false;
                const uint8_t kind = event.payload.fault.status;
                if (kind == kCpuStatusBreakpoint && descriptor->OnBreakpoint != nullptr) {
                    go = descriptor->OnBreakpoint(this);
                    if (go) {
                        EmuAnswerEvent(machine, kAnswerTakeBackTick);
                    }
                } else if ((kind == kCpuStatusOverflow || kind == kCpuStatusGeneralProtection ||
                            kind == kCpuStatusPageFault) &&
                           descriptor->OnFault != nullptr) {
                    EmuAnswerEvent(machine, descriptor->OnFault(this));
                    go = true;
                }
                break;
            }
            case kEmuEventThreadCreated:
            case kEmuEventEntry:
                go = (descriptor->flags & RemoverFlagKeepOnEntryEvents) != 0;
                break;
            default:
                if (event.code < kFirstInformationEvent || event.code > kLastInformationEvent) {
                    go = false;
                }
                break;
        }
    } while (go && !rerunRequested);
}

bool TRemover::SetApiOverrides(const ApiOverride* overrides, ApiOriginal* originals) {
    return machine != nullptr && EmuSetApiOverrides(machine, overrides, originals);
}

bool TRemover::SetAllowedApis(const uint32_t* ids) {
    return machine != nullptr && EmuSetAllowedApis(machine, ids);
}

uint8_t TRemover::CallReplacedSlot(const ApiOriginal* slot, CpuContext* context,
                                   const uint64_t* args) {
    return EmuCallApiSlot(slot, context, args);
}

bool TRemover::RunUndoneSlice(uint32_t runMode, uint32_t tickBudget) {
    if (machine == nullptr) {
        return false;
    }
    EmuEvent event;
    EmuRunUntilEvent(machine, &event, runMode, tickBudget);
    // The run is undone: nothing it reported may reach the remover's loop.
    EmuRecycleEvents(machine);
    return true;
}

uint64_t TRemover::CurrentThreadTeb() const {
    if (machine == nullptr) {
        return 0;
    }
    EmuThreadInfo info;
    EmuGetThreadInfo(thread, &info);
    return info.teb;
}

void* TRemover::GetCpuHostRecord(CpuContext* context) {
    void* record = EmuCpuGetUserSlot(context, kHostRecordSlot);
    return reinterpret_cast<uintptr_t>(record) == reinterpret_cast<uintptr_t>(&CpuNullHook)
               ? nullptr
               : record;
}

void TRemover::SetCpuHostRecord(CpuContext* context, void* record) {
    EmuCpuSetUserSlot(context, kHostRecordSlot, record);
}

uint8_t TRemover::DecodeInstruction(CpuContext* context) {
    return CpuDecodeInstruction(context);
}

