// Vampiro: the virus starts with PUSHFD; PUSHAD at a FileAlignment step of a
// writable last section and replaces the host's first 5 entry bytes with a
// JMP. The emulation starts right at the virus with the FS cache empty, so
// its exception-handler set-up faults; the code there names where it keeps
// the 5 bytes and the host entry.
#include <cstring>

#include "remover/app.h"
#include "removers/removers.h"
#include "streams/streams.h"
#include "win32/live.h"

namespace RemoverVampiro {

namespace {

constexpr char kFaultCode[] = "64FF306489208D85022040008985AE24";
constexpr uint64_t kLeastFileSize = 8192;
constexpr uint32_t kLeastLastRawSize = 4096;
constexpr uint32_t kSectionWritable = 0x80000000;
constexpr uint8_t kVirusStart[] = {0x9C, 0x60};  // PUSHFD; PUSHAD
constexpr uint32_t kProbeBytes = 16;

// PUSH 0; PUSH 5; LEA EAX,[EBP+B]; PUSH EAX; PUSH [EBP+C]
constexpr uint8_t kCallArguments[] = {0x6A, 0x00, 0x6A, 0x05};
constexpr uint32_t kCodeBytes = 256;
constexpr uint32_t kArgumentsBefore = 239;
constexpr uint32_t kSavedBytesOperand = 6;
constexpr uint32_t kHostEntryOperand = 13;

constexpr uint16_t kImageVersionMark = 16;
constexpr uint8_t kNamesLosingWrite[][8] = {
    {'.', 'r', 's', 'r', 'c', 0, 0, 0},
    {'.', 't', 'e', 'x', 't', 0, 0, 0},
};

Data& DataOf(TRemover* engine) {
    return RemoverShared::RecordOf<Record>(engine)->data;
}

// Reads the saved bytes and the host entry the virus's code names, and
// places both in the file. False when anything is missing.
bool TakeHostData(TRemover* engine, Data& data) {
    uint8_t code[kCodeBytes] = {};
    if (engine->ReadGuestMemory(static_cast<uint32_t>(engine->cpu->rip), code, sizeof code) == 0) {
        return false;
    }
    uint32_t at = 0;
    while (at < kArgumentsBefore &&
           std::memcmp(code + at, kCallArguments, sizeof kCallArguments) != 0) {
        ++at;
    }
    if (at == kArgumentsBefore) {
        return false;
    }
    const uint32_t savedAt = RemoverShared::Read32(code + at + kSavedBytesOperand);
    const uint32_t hostEntryAt = RemoverShared::Read32(code + at + kHostEntryOperand);
    const uint32_t base = static_cast<uint32_t>(engine->registers[kCpuRbp]);
    uint32_t hostEntry = 0;
    if (savedAt == 0 || hostEntryAt == 0 ||
        engine->ReadGuestMemory(base + hostEntryAt, &hostEntry, sizeof hostEntry) !=
            sizeof hostEntry ||
        engine->ReadGuestMemory(base + savedAt, data.saved, kSavedBytes) != kSavedBytes) {
        return false;
    }
    hostEntry += engine->imageBase;
    bool entryPlaced = false;
    bool virusPlaced = false;
    const PeHeaders& headers = engine->headers;
    for (uint32_t i = 0; i < headers.file->NumberOfSections; ++i) {
        const PeSectionHeader& section = headers.sections[i];
        const uint32_t start = engine->imageBase + section.VirtualAddress;
        // The 5 bytes go back into the file: they must lie in the section's
        // raw data, not in a tail that only exists in memory (its file offset
        // would name another section's bytes, or the headers).
        if (hostEntry - start < section.VirtualSize) {
            data.hostEntryOffset = hostEntry - start + section.PointerToRawData;
            entryPlaced = uint64_t(hostEntry - start) + kSavedBytes <= section.SizeOfRawData;
        }
        if (data.virusStart - start < section.VirtualSize) {
            data.virusStartOffset = data.virusStart - start;
            virusPlaced = true;
        }
    }
    return entryPlaced && virusPlaced;
}

uint32_t Repair(TRemover* engine, ZamtorBasSeekableStream* stream, PeHeaders* headers) {
    const Data& data = DataOf(engine);
    uint32_t result = stream->WriteAt(data.hostEntryOffset, data.saved, kSavedBytes, nullptr);
    if (result != kResultSuccess) {
        return result;
    }
    PeOptionalHeader32& optional = *headers->optional;
    if (optional.MajorImageVersion >= kImageVersionMark) {
        optional.MajorImageVersion -= kImageVersionMark;
        result = PeWriteHeaders(stream, *headers);
        if (result != kResultSuccess) {
            return result;
        }
    }
    if (headers->sections == nullptr || headers->file->NumberOfSections == 0) {
        return kResultFailed;
    }
    PeSectionHeader& last = headers->sections[headers->file->NumberOfSections - 1];
    if ((last.Characteristics & kSectionWritable) != 0) {
        for (const auto& name : kNamesLosingWrite) {
            if (std::memcmp(last.Name, name, sizeof name) == 0) {
                last.Characteristics &= ~kSectionWritable;
            }
        }
    }
    return PeTruncateLastSection(stream, headers, data.virusStartOffset, data.virusStartOffset);
}

}  // namespace

uint32_t Install(TRemoverEx* run) {
    Record record{};
    record.common.size = sizeof record;
    record.common.flags = RemoverFlagNoAllowList;
    record.common.CheckMemory = W32MemoryCheck::Vampiro;
    record.common.OnFileClassified = OnFileClassified;
    record.common.CheckEntryCode = CheckEntryCode;
    record.common.Heal = Heal;
    return run->InstallDescriptor(&record.common);
}

void OnFileClassified(TRemover* engine, RemoverDescriptor* descriptor) {
    const PeSectionHeader* last = RemoverShared::LastSection(engine->headers);
    if (engine->fileKind == FileKindPeProgram && engine->fileSize >= kLeastFileSize &&
        last != nullptr && (last->Characteristics & kSectionWritable) != 0) {
        descriptor->action = RemoverActionEmulate;
    }
}

bool CheckEntryCode(TRemover* engine) {
    RemoverDescriptor* descriptor = engine->Descriptor();
    descriptor->OnFault = nullptr;
    descriptor->OnBreakpoint = nullptr;
    descriptor->OnCpuEvent = nullptr;
    const PeSectionHeader* last = RemoverShared::LastSection(engine->headers);
    const uint32_t step = engine->headers.optional->FileAlignment;
    if (last == nullptr || engine->cpu == nullptr || step == 0 ||
        (last->Characteristics & kSectionWritable) == 0 ||
        last->SizeOfRawData <= kLeastLastRawSize) {
        return false;
    }
    const uint32_t start = engine->imageBase + last->VirtualAddress;
    for (uint32_t offset = 0; offset < last->SizeOfRawData; offset += step) {
        uint8_t bytes[kProbeBytes];
        if (engine->ReadGuestMemory(start + offset, bytes, sizeof bytes) != sizeof bytes) {
            return false;
        }
        if (std::memcmp(bytes, kVirusStart, sizeof kVirusStart) == 0) {
            descriptor->OnFault = OnFault;
            descriptor->OnBreakpoint = StubReturnFalse;
            descriptor->OnCpuEvent = StubReturnFalse;
            DataOf(engine).virusStart = start + offset;
            engine->cpu->rip = start + offset;
            // Its first FS access then faults where the host data is named.
            engine->cpu->segments[kCpuSegFs] = CpuSegment{};
            return true;
        }
        if (offset > UINT32_MAX - step) {
            break;
        }
    }
    return false;
}

uint8_t OnFault(TRemover* engine) {
    if (!MatchHexSignature(engine->codeSnapshot, sizeof engine->codeSnapshot, kFaultCode)) {
        return RemoverShared::kAnswerEndProcess;
    }
    RemoverDescriptor* descriptor = engine->Descriptor();
    descriptor->status = TaskStatusInfected;
    if (engine->cpu == nullptr || engine->registers == nullptr ||
        !TakeHostData(engine, DataOf(engine))) {
        descriptor->status = TaskStatusCorrupt;
    }
    return RemoverShared::kAnswerEndProcess;
}

uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream) {
    return RemoverShared::HealPe(engine, stream, Repair);
}

}  // namespace RemoverVampiro
