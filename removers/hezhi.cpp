// Hezhi: the virus at the end of the last section sets up an exception
// handler through FS, faults on purpose, opens an event named "DELPHI" and
// writes the host's 512 entry bytes back into its own process. Clearing the
// thread's FS cache makes its first FS access fault where the virus starts;
// the hooks then take the bytes from its WriteProcessMemory call.
#include <cstring>

#include "remover/app.h"
#include "removers/removers.h"
#include "streams/streams.h"
#include "win32/live.h"

namespace RemoverHezhi {

namespace {

constexpr char kFaultCode[] = "6467FF360000646789260000B8FFFFFFFFFFE0FFE06467A10000";
constexpr uint32_t kVirusAlignment = 128;
constexpr uint32_t kLastSectionLeast = 0x3000;  // both sizes above this
constexpr uint32_t kLastSectionCharacteristics = 0xC0000040;
constexpr uint32_t kFollowBudget = 0x100000;

constexpr uint32_t kEventNameBytes = 16;
constexpr char kEventName[] = "DELPHI";  // compared with its NUL
constexpr uint32_t kEventHandle = 8;
constexpr uint32_t kCurrentProcess = 0xFFFFFFFF;

constexpr ApiOverride kHooks[] = {
    {{HookOpenEventA, 0}, 0xFF820289},
    {{HookWriteProcessMemory, 0}, 0xFF8203C8},
    {},
};

Data& DataOf(TRemover* engine) {
    return RemoverShared::RecordOf<Record>(engine)->data;
}

uint32_t Repair(TRemover* engine, ZamtorBasSeekableStream* stream, PeHeaders* headers) {
    const Data& data = DataOf(engine);
    const uint32_t count = headers->file->NumberOfSections;
    if (headers->sections == nullptr || count == 0) {
        return kResultFailed;
    }
    const PeSectionHeader& last = headers->sections[count - 1];
    PeOptionalHeader32& optional = *headers->optional;
    const uint32_t cut = data.virusStart - optional.ImageBase - last.VirtualAddress;
    uint64_t size = 0;
    uint32_t result = stream->GetSize(&size);
    if (result != kResultSuccess) {
        return result;
    }
    // The written address and the virus start come from guest code: an
    // address outside every section (offset 0xFFFFFFFF, so past the file's
    // end), or a cut outside the last section's raw data, would leave the
    // host's code overwritten in a file called clean.
    if (data.byteCount != kSavedBytes || uint64_t(data.writtenOffset) + data.byteCount > size ||
        cut == 0 || cut > last.SizeOfRawData) {
        return kResultRepairDataNotFound;
    }
    if (data.changedEntry != 0) {
        optional.AddressOfEntryPoint = data.changedEntry - optional.ImageBase;
        result = PeWriteHeaders(stream, *headers);
    }
    if (result == kResultSuccess) {
        result = stream->WriteAt(data.writtenOffset, data.saved, data.byteCount, nullptr);
    }
    if (result == kResultSuccess) {
        result = PeTruncateLastSection(stream, headers, cut, cut);
    }
    return result;
}

}  // namespace

uint32_t Install(TRemoverEx* run) {
    Record record{};
    record.common.size = sizeof record;
    record.common.flags = RemoverFlagNoAllowList;
    record.common.stepBudget = 0x30000;
    record.common.CheckMemory = W32MemoryCheck::Hezhi;
    record.common.SetUpEmulator = SetUpEmulator;
    record.common.OnFileClassified = RemoverShared::ClassifyPeForEmulation;
    record.common.CheckEntryCode = CheckEntryCode;
    record.common.OnFault = OnFault;
    record.common.Heal = Heal;
    return run->InstallDescriptor(&record.common);
}

void SetUpEmulator(TRemover* engine) {
    RemoverShared::InstallHooks(engine, kHooks, nullptr);
}

bool CheckEntryCode(TRemover* engine) {
    const PeHeaders& headers = engine->headers;
    if (headers.sections == nullptr || headers.file->NumberOfSections == 0 ||
        engine->cpu == nullptr) {
        return false;
    }
    const PeSectionHeader& last = headers.sections[headers.file->NumberOfSections - 1];
    if (last.VirtualSize <= kLastSectionLeast || last.SizeOfRawData <= kLastSectionLeast ||
        (last.Characteristics & kLastSectionCharacteristics) != kLastSectionCharacteristics) {
        return false;
    }
    // With the FS cache empty the virus's first FS access faults (#GP) at
    // its handler set-up, which shows where it starts.
    CpuSegment& fs = engine->cpu->segments[kCpuSegFs];
    DataOf(engine).savedFs = fs;
    fs = CpuSegment{};
    return true;
}

uint8_t OnFault(TRemover* engine) {
    if (engine->cpu == nullptr ||
        !MatchHexSignature(engine->codeSnapshot, sizeof engine->codeSnapshot, kFaultCode)) {
        return RemoverShared::kAnswerEndProcess;
    }
    Data& data = DataOf(engine);
    RemoverDescriptor* descriptor = engine->Descriptor();
    // The whole cache goes back, not only its base: an access byte without
    // its present bit would fault again.
    engine->cpu->segments[kCpuSegFs] = data.savedFs;
    data.virusStart = static_cast<uint32_t>(engine->cpu->rip) & ~(kVirusAlignment - 1);
    descriptor->OnFault = OnLaterFault;
    data.openEventArmed = 1;
    descriptor->stepBudget = kFollowBudget;
    descriptor->status = TaskStatusCantClean;
    return RemoverShared::kAnswerTakeBackTick;
}

uint8_t OnLaterFault(TRemover* /*engine*/) {
    return RemoverShared::kAnswerDeliverFault;
}

ApiStatus HookOpenEventA(CpuContext* context, const uint64_t* args) {
    TRemover* engine = RemoverShared::EngineOfHook(context);
    Data& data = DataOf(engine);
    if (data.openEventArmed == 0) {
        return RemoverShared::kHookStopRun;
    }
    data.openEventArmed = 0;
    char name[kEventNameBytes] = {};
    if (engine->ReadGuestMemory(static_cast<uint32_t>(args[2]), name, sizeof name) == 0 ||
        std::memcmp(name, kEventName, sizeof kEventName) != 0) {
        return RemoverShared::kHookStopRun;
    }
    data.eventSeen = 1;
    engine->Descriptor()->stepBudget = kFollowBudget;
    context->gpr[kCpuRax] = kEventHandle;
    return 0;
}

ApiStatus HookWriteProcessMemory(CpuContext* context, const uint64_t* args) {
    TRemover* engine = RemoverShared::EngineOfHook(context);
    Data& data = DataOf(engine);
    if (data.eventSeen == 0 || static_cast<uint32_t>(args[0]) != kCurrentProcess) {
        return RemoverShared::kHookStopRun;
    }
    data.writtenAddress = static_cast<uint32_t>(args[1]);
    if (data.writtenAddress != engine->entryVa) {
        data.changedEntry = data.writtenAddress;
    }
    data.writtenOffset = engine->AddressToFileOffset(data.writtenAddress);
    data.byteCount = static_cast<uint32_t>(args[3]);
    if (data.byteCount == kSavedBytes && args[4] == 0 &&
        engine->ReadGuestMemory(static_cast<uint32_t>(args[2]), data.saved, kSavedBytes) ==
            kSavedBytes) {
        engine->Descriptor()->status = TaskStatusInfected;
    }
    // The write is not performed: the run ends here.
    return RemoverShared::kHookStopRun;
}

uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream) {
    return RemoverShared::HealPe(engine, stream, Repair);
}

}  // namespace RemoverHezhi
