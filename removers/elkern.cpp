#include <cstring>

#include "cpu/cpu.h"
#include "remover/app.h"
#include "removers/removers.h"
#include "streams/streams.h"

namespace RemoverElkern {

namespace {

constexpr uint8_t kVariantCall = 65;
constexpr uint8_t kVariantJump = 66;
constexpr uint8_t kVariantDelta = 67;
// Variant 67's return code lies past the virus's first 576 bytes.
constexpr uint32_t kDeltaSearchOffset = 576;
constexpr uint32_t kSearchAfterSetUp = 32;
constexpr uint32_t kSearchLength = 768;
constexpr uint32_t kLastCallOffset = 760;
constexpr uint32_t kLastDeltaOffset = 752;
constexpr uint32_t kMostCatchEvents = 11;
constexpr uint8_t kCall = 0xE8;
constexpr uint8_t kJmpRel32 = 0xE9;
constexpr uint8_t kPopEbp = 0x5D;
constexpr const char* kSetUpSignatures[] = {
    "64FF31648921BB0000007781C3000001",
    "64FF316489218B5C243481E3000000FF",
    "64FF3164892181C300000100742B6681",
    "64FF3164892181EB0000010081C30000",
};
constexpr char kCallReturnCode[] = "E800000000582D";
// How much of the optional header the heal writes: up to AddressOfEntryPoint.
constexpr uint32_t kEntryPointFieldEnd = 20;

Data& DataOf(TRemover* engine) {
    return RemoverShared::RecordOf<Record>(engine)->data;
}

uint32_t Rip(TRemover* engine) {
    return static_cast<uint32_t>(engine->cpu->rip);
}

void SetCpuEvents(TRemover* engine, bool on) {
    RemoverDescriptor* descriptor = engine->Descriptor();
    descriptor->flags = on ? descriptor->flags | RemoverFlagReportCpuEvents
                           : descriptor->flags & ~uint32_t(RemoverFlagReportCpuEvents);
}

// SUB EBP, imm32; ADD EBP, imm32 (then PUSH EBP; RET when `ret`).
bool IsDeltaReturn(const uint8_t* code, bool ret) {
    return code[0] == 0x81 && code[1] == 0xED && code[6] == 0x81 && code[7] == 0xC5 &&
           (!ret || (code[12] == 0x55 && code[13] == 0xC3));
}

// The offset of the variant's return code in `code` (`length` bytes read),
// else 0xFFFFFFFF.
uint32_t FindReturnCode(uint8_t variant, const uint8_t* code, uint32_t length) {
    if (variant == kVariantCall) {
        for (uint32_t offset = 0; offset < kLastCallOffset && offset < length; ++offset) {
            if (MatchHexSignature(code + offset, length - offset, kCallReturnCode)) {
                return offset;
            }
        }
        return 0xFFFFFFFF;
    }
    const uint32_t needed = variant == kVariantDelta ? 14 : 8;
    for (uint32_t offset = 0; offset < kLastDeltaOffset && offset + needed <= length; ++offset) {
        if (IsDeltaReturn(code + offset, variant == kVariantDelta)) {
            return offset;
        }
    }
    return 0xFFFFFFFF;
}

// Keeps the host entry and the 5 bytes there; false when they cannot be read.
bool KeepHostEntry(TRemover* engine, uint32_t hostEntry) {
    Data& data = DataOf(engine);
    data.hostEntry = hostEntry;
    return engine->ReadGuestMemory(hostEntry, data.hostBytes, sizeof data.hostBytes) ==
           sizeof data.hostBytes;
}

// JMP EAX ends variants 65 and 66.
bool IsJumpToEax(const uint8_t* code) {
    return code[0] == 0xFF && code[1] == 0xE0;
}

uint32_t Repair(TRemover* engine, ZamtorBasSeekableStream* stream, PeHeaders* headers) {
    const Data& data = DataOf(engine);
    PeOptionalHeader32& optional = *headers->optional;
    const uint32_t base = optional.ImageBase;
    const uint32_t index = RemoverShared::SectionOfRva(*headers, data.virusStart - base);
    if (index == 0xFFFFFFFF) {
        return kResultRepairDataNotFound;
    }
    const PeSectionHeader& section = headers->sections[index];
    const uint32_t virus =
        data.virusStart - base - section.VirtualAddress + section.PointerToRawData;
    uint64_t end = uint64_t(section.PointerToRawData) + section.SizeOfRawData;
    uint64_t size = 0;
    if (const uint32_t result = stream->GetSize(&size); result != kResultSuccess) {
        return result;
    }
    end = end < size ? end : size;
    if (virus == 0 || virus >= end) {
        return kResultRepairDataNotFound;
    }
    // Neither the host's start nor its bytes put back may lie in what is zeroed.
    const uint32_t entryPoint = data.hostEntry - base;
    const uint32_t entry = RemoverShared::RvaToFileOffset(*headers, entryPoint);
    if (entry != 0xFFFFFFFF && entry >= virus && entry < end) {
        return kResultRepairDataNotFound;
    }
    const bool putBack = data.variant == kVariantJump;
    if (putBack && (data.entryFileOffset == 0xFFFFFFFF ||
                    (uint64_t(data.entryFileOffset) + sizeof data.hostBytes > virus &&
                     data.entryFileOffset < end))) {
        return kResultRepairDataNotFound;
    }
    optional.AddressOfEntryPoint = entryPoint;
    uint32_t result =
        stream->WriteAt(headers->dos->e_lfanew + 24, &optional, kEntryPointFieldEnd, nullptr);
    if (result == kResultSuccess && putBack) {
        result =
            stream->WriteAt(data.entryFileOffset, data.hostBytes, sizeof data.hostBytes, nullptr);
    }
    if (result == kResultSuccess) {
        result = RemoverShared::WriteZeros(stream, virus, end);
    }
    if (result == kResultSuccess && data.hostBytes[0] == kJmpRel32) {
        return kRemoverCleanedScanAgain;
    }
    return result;
}

}  // namespace

uint32_t Install(TRemoverEx* run) {
    Record record{};
    record.common.size = sizeof record;
    record.common.OnFileClassified = RemoverShared::ClassifyPeForEmulation;
    record.common.CheckEntryCode = CheckEntryCode;
    record.common.OnFault = OnFault;
    record.common.Heal = Heal;
    return run->InstallDescriptor(&record.common);
}

bool CheckEntryCode(TRemover* engine) {
    Data& data = DataOf(engine);
    RemoverDescriptor* descriptor = engine->Descriptor();
    // The virus's exception-frame set-up then faults on its first FS access.
    engine->cpu->segments[kCpuSegFs] = CpuSegment{};
    data.entryFileOffset = engine->entryFileOffset;
    std::memcpy(data.entryBytes, engine->codeSnapshot, sizeof data.entryBytes);
    const uint8_t* code = engine->codeSnapshot;
    if (code[0] == 0x9C || code[0] == kJmpRel32) {
        SetCpuEvents(engine, true);
        data.variant = kVariantJump;
        descriptor->OnCpuEvent = OnCpuEvent;
        return true;
    }
    if (code[0] != kCall) {
        return false;
    }
    uint32_t displacement = 0;
    std::memcpy(&displacement, code + 1, sizeof displacement);
    data.virusStart = Rip(engine);
    if (displacement != 0) {
        SetCpuEvents(engine, false);
        data.searchStart = Rip(engine);
        data.variant = kVariantCall;
        return true;
    }
    SetCpuEvents(engine, true);
    descriptor->OnCpuEvent = OnCpuEvent;
    data.searchStart = Rip(engine) + kDeltaSearchOffset;
    data.variant = kVariantDelta;
    return OnCpuEvent(engine);
}

bool OnCpuEvent(TRemover* engine) {
    Data& data = DataOf(engine);
    if (data.virusStart == 0) {
        data.virusStart = Rip(engine);
    }
    if (!data.callSeen) {
        data.callSeen = engine->codeSnapshot[0] == kCall;
    } else if (!data.popEbpSeen) {
        data.popEbpSeen = engine->codeSnapshot[0] == kPopEbp;
    } else if (!data.oneMoreSeen) {
        data.oneMoreSeen = true;
    } else {
        // EBP holds the virus's delta now: after CALL $+5; POP EBP; SUB EBP.
        if (data.searchStart == 0) {
            data.searchStart = Rip(engine) + kSearchAfterSetUp;
        }
        data.keptEbp = static_cast<uint32_t>(engine->cpu->gpr[kCpuRbp]);
        SetCpuEvents(engine, false);
    }
    return true;
}

uint8_t OnFault(TRemover* engine) {
    Data& data = DataOf(engine);
    bool setUp = false;
    for (const char* signature : kSetUpSignatures) {
        setUp = setUp ||
                MatchHexSignature(engine->codeSnapshot, sizeof engine->codeSnapshot, signature);
    }
    if (!setUp) {
        return RemoverShared::kAnswerEndProcess;
    }
    uint8_t code[kSearchLength];
    const uint32_t length = engine->ReadGuestMemory(data.searchStart, code, sizeof code);
    const uint32_t offset = FindReturnCode(data.variant, code, length);
    if (offset == 0xFFFFFFFF) {
        return RemoverShared::kAnswerEndProcess;
    }
    RemoverDescriptor* descriptor = engine->Descriptor();
    CpuContext* cpu = engine->cpu;
    switch (data.variant) {
        case kVariantCall:
            descriptor->OnCpuEvent = CatchHostJumpA;
            break;
        case kVariantJump:
            descriptor->OnCpuEvent = CatchHostJumpB;
            cpu->gpr[kCpuRbp] = data.keptEbp;
            break;
        default:
            descriptor->OnCpuEvent = CatchHostJumpC;
            cpu->gpr[kCpuRbp] = data.keptEbp;
            break;
    }
    cpu->rip = data.searchStart + offset;
    SetCpuEvents(engine, true);
    data.eventCount = 0;
    return RemoverShared::kAnswerNoAction;
}

bool CatchHostJumpA(TRemover* engine) {
    Data& data = DataOf(engine);
    if (++data.eventCount > kMostCatchEvents) {
        return false;
    }
    if (!IsJumpToEax(engine->codeSnapshot)) {
        return true;
    }
    // Unreadable host bytes only mean no second scan.
    KeepHostEntry(engine, static_cast<uint32_t>(engine->cpu->gpr[kCpuRax]));
    engine->Descriptor()->status = TaskStatusInfected;
    return false;
}

bool CatchHostJumpB(TRemover* engine) {
    Data& data = DataOf(engine);
    if (++data.eventCount > kMostCatchEvents) {
        return false;
    }
    if (!IsJumpToEax(engine->codeSnapshot)) {
        return true;
    }
    // The heal puts the bytes read here back: without them there is no heal.
    if (KeepHostEntry(engine, static_cast<uint32_t>(engine->cpu->gpr[kCpuRax]))) {
        const bool restored =
            std::memcmp(data.hostBytes, data.entryBytes, sizeof data.hostBytes) != 0;
        engine->Descriptor()->status = restored ? TaskStatusInfected : TaskStatusCorrupt;
    }
    return false;
}

bool CatchHostJumpC(TRemover* engine) {
    Data& data = DataOf(engine);
    if (++data.eventCount > kMostCatchEvents) {
        return false;
    }
    const uint8_t* code = engine->codeSnapshot;
    if (code[0] != 0x55 || code[1] != 0xC3) {  // PUSH EBP; RET
        return true;
    }
    KeepHostEntry(engine, static_cast<uint32_t>(engine->cpu->gpr[kCpuRbp]));
    engine->Descriptor()->status = TaskStatusInfected;
    return false;
}

uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream) {
    return RemoverShared::HealPe(engine, stream, Repair);
}

}  // namespace RemoverElkern
