// Sality and Tanatos: dropped drivers and DLLs are deleted; an infected
// program runs until the virus has put the host's code back and returns to
// it (or calls one of the hooked APIs), then that code goes back into the
// file and the body is cut off the last section.
#include <cstring>

#include "cpu/cpu.h"
#include "machine/machine.h"
#include "native/crt.h"
#include "remover/app.h"
#include "removers/removers.h"
#include "streams/streams.h"
#include "win32/live.h"

namespace RemoverSality {

namespace {

constexpr uint32_t kStepBudget = 0x800000;
constexpr uint32_t kFlags = RemoverFlagReportCpuEvents | RemoverFlagNoAllowList |
                            RemoverFlagMeasureDirectories | RemoverFlagKeepOnEntryEvents;

constexpr uint32_t kSignatureLength = 32;
// The virus makes the last section and the host's patched one executable,
// readable and writable.
constexpr uint32_t kInfectedCharacteristics = 0xE0000000;
constexpr uint32_t kSmallestLastSection = 0x4000;
constexpr uint32_t kVirusAlignment = 512;
// Past this many steps, a return into the image that is not the host code
// means the virus is not going back to it.
constexpr uint32_t kStepsBeforeGivingUp = 0x40000;
constexpr uint32_t kSearchChunk = 4096;
constexpr uint32_t kCallLength = 5;
constexpr uint8_t kCall = 0xE8;
constexpr uint8_t kPushad = 0x60;
constexpr uint32_t kPage = 0x1000;
// The page after the image is reserved and committed, read, write and execute.
constexpr uint32_t kAfterImageAllocation = 0x3001;
constexpr uint32_t kAfterImageProtection = 0x40;
constexpr uint32_t kZeroedLength = 0xE000;

constexpr ApiId kLoadLibraryA = 0xFF82025D;
constexpr ApiId kGetModuleFileNameA = 0xFF820187;
constexpr ApiId kCreateMutexA = 0xFF820065;

// \Device\IPFILTER as UTF-16, shared by six driver rows.
constexpr char kIpFilterDevice[] =
    "5C004400650076006900630065005C0049005000460049004C00540045005200";

// Dropped drivers by size; a size may have several rows. Rows 2-7 get their
// signature at program start; one without a signature matches nothing.
RemoverShared::SizedSignature gDrivers[] = {
    // \Device\MCIDRV_2 as UTF-16.
    {5077, 3712, "5C004400650076006900630065005C004D00430049004400520056005F003200"},
    {5941, 2944, nullptr},
    {5477, 2768, nullptr},
    {5509, 2784, nullptr},
    {5509, 2768, nullptr},
    {5669, 2832, nullptr},
    {5509, 2752, nullptr},
    {0, 0, nullptr},
};

constexpr RemoverShared::SizedSignature kDlls[] = {
    {0x5C00, 1536, "55FC8B45F883C0018945F88B4DFC0FBE1185D2741E8B45F80FBE0885C974148B"},
    {81920, 0xB000, "80DE00104D5A90000300000004000000FFFF0000B80000000000000040000000"},
};

// The virus's code, tried at every CPU event in the last section.
struct CodeSignature {
    uint8_t first[2];
    const char* signature;
    bool variantB;
};
constexpr CodeSignature kCodeSignatures[] = {
    {{0xB8, 0x00}, "B80010400003C55B03EB8985481240005033DB64678B1E300085DB780E", true},
    {{0xE8, 0x00}, "E8000000005D81ED05104000582D--------8985AE11400080BDCF1740000075", false},
    {{0xE8, 0x00}, "E8000000005D81ED05104000582D--------89854312400080BD732740000075", false},
    {{0xE8, 0x00}, "E8000000005D81ED05104000582D--------8985----400080BD732740000075", false},
    {{0xE8, 0x00}, "E8000000005D81ED051040008B44242083E8058944242089854812400080BD73", false},
    {{0xF3, 0xA4}, "F3A433DB64678B1E300085DB780E8B5B0C8B5B1C8B1B8B5B08F8EB0A", false},
    {{0xF3, 0xA4}, "F3A459E8000000005D81ED0510400089854012400033DB64678B1E300085DB78", false},
};

Data& DataOf(TRemover* engine) {
    return RemoverShared::RecordOf<Record>(engine)->data;
}

bool HasAll(uint32_t characteristics, uint32_t bits) {
    return (characteristics & bits) == bits;
}

// Reads the host code again; true when the virus has changed it back.
bool HostCodeRestored(TRemover* engine, Data& data) {
    return engine->ReadGuestMemory(data.hostCodeAddress, data.hostCodeAfter, kHostCodeLength) !=
               0 &&
           std::memcmp(data.hostCodeAfter, data.hostCodeBefore, kHostCodeLength) != 0;
}

void MatchVirusCode(TRemover* engine, Data& data) {
    const uint8_t* code = engine->codeSnapshot;
    for (const CodeSignature& row : kCodeSignatures) {
        if (code[0] == row.first[0] && code[1] == row.first[1] &&
            MatchHexSignature(code, sizeof engine->codeSnapshot, row.signature)) {
            data.virusCodeSeen = 1;
            data.variantB = row.variantB ? 1 : data.variantB;
        }
    }
}

ApiStatus PassOn(const Data& data, uint32_t index, CpuContext* context, const uint64_t* args) {
    return TRemover::CallReplacedSlot(&data.replaced[index], context, args);
}

// True when [offset, offset + length) lies in the raw data of the section that
// holds `address`, and `offset` is where that section maps the address. An
// address in a section's virtual tail would map into the next section's bytes.
bool InRawData(const PeHeaders& headers, uint32_t address, uint32_t offset, uint32_t length) {
    const uint32_t rva = address - headers.optional->ImageBase;
    const uint32_t count = RemoverShared::SectionCount(headers);
    for (uint32_t i = 0; i < count; ++i) {
        const PeSectionHeader& section = headers.sections[i];
        if (rva < section.VirtualAddress || rva - section.VirtualAddress >= section.VirtualSize) {
            continue;
        }
        const uint32_t into = rva - section.VirtualAddress;
        return uint64_t(section.PointerToRawData) + into == offset &&
               uint64_t(into) + length <= section.SizeOfRawData;
    }
    return false;
}

uint32_t WriteAt(ZamtorBasSeekableStream* stream, uint32_t offset, const void* bytes,
                 uint32_t length) {
    return stream->WriteAt(offset, bytes, length, nullptr);
}

uint32_t Repair(TRemover* engine, ZamtorBasSeekableStream* stream, PeHeaders* headers) {
    const Data& data = DataOf(engine);
    uint32_t restored = kHostCodeLength;
    while (restored != 0 && data.hostCodeBefore[restored - 1] == data.hostCodeAfter[restored - 1]) {
        --restored;
    }
    // A change reaching the last byte read may go on past it.
    if (restored == 0 || restored == kHostCodeLength) {
        return kResultRepairDataNotFound;
    }
    // The rounding may leave the body's first block in front of the last
    // section: cutting there would leave the body in the file. A start past
    // the section's raw data would leave the cut undone.
    const PeSectionHeader* last = RemoverShared::LastSection(*headers);
    const uint32_t kept = data.virusStart - data.lastSectionStart;
    if (last == nullptr || data.virusStart < data.lastSectionStart ||
        data.lastSectionStart != headers->optional->ImageBase + last->VirtualAddress ||
        kept >= last->SizeOfRawData ||
        (kept != 0 && uint64_t(last->PointerToRawData) + kept != data.virusStartOffset) ||
        !InRawData(*headers, data.hostCodeAddress, data.hostCodeOffset, restored)) {
        return kResultRepairDataNotFound;
    }
    void* zeros = CrtAlloc(kZeroedLength);
    if (zeros == nullptr) {
        return kResultOutOfMemory;
    }
    std::memset(zeros, 0, kZeroedLength);
    uint32_t result = WriteAt(stream, data.hostCodeOffset, data.hostCodeAfter, restored);
    if (result == kResultSuccess && kept == 0) {
        result = PeRemoveLastSection(stream, headers, 0);
    } else if (result == kResultSuccess) {
        result = WriteAt(stream, data.virusStartOffset, zeros, kZeroedLength);
        if (result == kResultSuccess) {
            result = PeTruncateLastSection(stream, headers, kept, kept);
        }
    }
    CrtFree(zeros);
    return result;
}

}  // namespace

uint32_t Install(TRemoverEx* run) {
    Record record{};
    record.common.size = sizeof record;
    record.common.flags = kFlags;
    record.common.stepBudget = kStepBudget;
    record.common.CheckMemory = W32MemoryCheck::Sality;
    record.common.SetUpEmulator = SetUpEmulator;
    record.common.OnFileClassified = OnFileClassified;
    record.common.CheckEntryCode = CheckEntryCode;
    record.common.OnCpuEvent = OnCpuEvent;
    record.common.OnFault = OnFault;
    record.common.Heal = Heal;
    return run->InstallDescriptor(&record.common);
}

void InitDriverSignatureTable() {
    for (size_t row = 1; row + 1 < std::size(gDrivers); ++row) {
        gDrivers[row].signature = kIpFilterDevice;
    }
}

void OnFileClassified(TRemover* engine, RemoverDescriptor* descriptor) {
    ZamtorBasSeekableStream* stream = descriptor->stream;
    if (engine->fileKind == FileKindNativeDriver) {
        for (const RemoverShared::SizedSignature* row = gDrivers; row->size != 0; ++row) {
            if (row->signature != nullptr && row->size == engine->fileSize &&
                RemoverShared::MatchAt(stream, row->offset, kSignatureLength, row->signature)) {
                descriptor->action = RemoverActionDelete;
                return;
            }
        }
    } else if (engine->fileKind == FileKindPeDll) {
        if (IsDroppedDll(stream)) {
            descriptor->action = RemoverActionDelete;
        }
    } else if (engine->fileKind == FileKindPeProgram) {
        descriptor->action = RemoverActionEmulate;
    }
}

void SetUpEmulator(TRemover* engine) {
    const ApiOverride hooks[] = {
        {{HookLoadLibraryA, 0}, kLoadLibraryA},
        {{HookGetModuleFileNameA, 0}, kGetModuleFileNameA},
        {{HookCreateMutexA, 0}, kCreateMutexA},
        {{nullptr, 0}, 0},
    };
    RemoverShared::InstallHooks(engine, hooks, DataOf(engine).replaced);
}

bool CheckEntryCode(TRemover* engine) {
    Data& data = DataOf(engine);
    const PeHeaders& headers = engine->headers;
    const PeSectionHeader* last = RemoverShared::LastSection(headers);
    if (last == nullptr || headers.sections[0].VirtualSize == 0 ||
        !HasAll(last->Characteristics, kInfectedCharacteristics) ||
        last->VirtualSize < kSmallestLastSection || last->SizeOfRawData < kSmallestLastSection) {
        return false;
    }
    const uint32_t rip = static_cast<uint32_t>(engine->cpu->rip);
    const uint32_t entrySection = engine->SectionIndexOfAddress(rip);
    if (entrySection == 0xFFFFFFFF || entrySection == headers.file->NumberOfSections - 1u) {
        return false;
    }
    data.lastSectionStart = engine->imageBase + last->VirtualAddress;
    data.searchStart = data.lastSectionStart;
    data.lastSectionEnd = data.lastSectionStart + last->VirtualSize;
    data.virusStart = 0;
    data.hostCodeOffset = engine->AddressToFileOffset(rip);
    for (const GuestExtent& extent : engine->directoryExtents) {
        data.searchStart = extent.end > data.searchStart ? extent.end : data.searchStart;
    }

    const PeSectionHeader& entry = headers.sections[entrySection];
    const uint32_t call =
        HasAll(entry.Characteristics, kInfectedCharacteristics) ? FindVirusCall(engine, entry) : 0;
    const uint32_t hostCode = call != 0 ? call : rip;
    if (engine->ReadGuestMemory(hostCode, data.hostCodeBefore, kHostCodeLength) == 0) {
        return false;
    }
    if (call != 0) {
        // The virus may reach past the image; a page already there stays.
        const uint32_t afterImage = PeAlignUp(engine->imageBase + engine->sizeOfImage, kPage);
        EmuHostAllocGuestMemory(engine->process, afterImage, kPage, kAfterImageAllocation,
                                kAfterImageProtection);
        data.hostCodeOffset = engine->AddressToFileOffset(call);
        engine->cpu->rip = call;
    }
    data.hostCodeAddress = hostCode;
    return true;
}

uint32_t FindVirusCall(TRemover* engine, const PeSectionHeader& section) {
    const Data& data = DataOf(engine);
    const uint32_t start = engine->imageBase + section.VirtualAddress;
    // The section's bytes past the image are not mapped.
    uint64_t end = uint64_t(start) + section.VirtualSize;
    end = end < engine->endOfImage ? end : engine->endOfImage;
    uint8_t chunk[kSearchChunk];
    // Chunks overlap by the 4 bytes that a CALL starting in one's last bytes
    // needs from the next.
    for (uint64_t at = start; at + kCallLength <= end; at += kSearchChunk - (kCallLength - 1)) {
        const uint32_t length = end - at < kSearchChunk ? uint32_t(end - at) : kSearchChunk;
        std::memset(chunk, 0, sizeof chunk);
        engine->ReadGuestMemory(uint32_t(at), chunk, length);
        for (uint32_t i = 0; i + kCallLength <= length; ++i) {
            if (chunk[i] != kCall) {
                continue;
            }
            int32_t displacement = 0;
            std::memcpy(&displacement, chunk + i + 1, sizeof displacement);
            const uint32_t position = uint32_t(at) + i;
            const uint32_t target = position + kCallLength + uint32_t(displacement);
            uint8_t first = 0;
            if (displacement != 0 && target >= data.searchStart && target < data.lastSectionEnd &&
                engine->ReadGuestMemory(target, &first, 1) == 1 && first == kPushad) {
                return position;
            }
        }
    }
    return 0;
}

bool OnCpuEvent(TRemover* engine) {
    Data& data = DataOf(engine);
    RemoverDescriptor* descriptor = engine->Descriptor();
    const uint32_t rip = static_cast<uint32_t>(engine->cpu->rip);
    if (rip >= data.lastSectionStart && rip < data.lastSectionEnd) {
        const uint32_t block = rip - rip % kVirusAlignment;
        if (data.virusStart == 0 || data.virusStart > block) {
            data.virusStart = block;
            data.virusStartOffset = engine->AddressToFileOffset(block);
        }
        MatchVirusCode(engine, data);
        if (data.virusCodeSeen != 0) {
            descriptor->status = TaskStatusCantClean;
        }
        return true;
    }
    if (rip >= engine->imageBase && rip < engine->endOfImage &&
        descriptor->stepsDone > kStepsBeforeGivingUp) {
        return false;
    }
    if (rip == data.hostCodeAddress && data.virusCodeSeen != 0) {
        if (HostCodeRestored(engine, data)) {
            descriptor->status = TaskStatusInfected;
        }
        return false;
    }
    return true;
}

uint8_t OnFault(TRemover* engine) {
    const Data& data = DataOf(engine);
    // A fault event need not name a thread.
    const uint32_t rip = engine->cpu != nullptr ? static_cast<uint32_t>(engine->cpu->rip) : 0;
    if ((rip >= data.lastSectionStart && rip < data.lastSectionEnd) || data.virusCodeSeen != 0) {
        engine->Descriptor()->status = TaskStatusCorrupt;
    }
    return RemoverShared::kAnswerDeliverFault;
}

ApiStatus HookLoadLibraryA(CpuContext* context, const uint64_t* args) {
    TRemover* engine = RemoverShared::EngineOfHook(context);
    Data& data = DataOf(engine);
    if (args[0] == 0) {
        return PassOn(data, 0, context, args);
    }
    if (data.virusCodeSeen == 0) {
        return RemoverShared::kHookStopRun;
    }
    if (HostCodeRestored(engine, data)) {
        engine->Descriptor()->status = TaskStatusInfected;
        return RemoverShared::kHookStopRun;
    }
    if (data.variantB != 0) {
        // This variant is refused its library and goes on.
        context->gpr[kCpuRax] = 0;
        return RemoverShared::kHookDone;
    }
    return PassOn(data, 0, context, args);
}

ApiStatus HookGetModuleFileNameA(CpuContext* context, const uint64_t* args) {
    TRemover* engine = RemoverShared::EngineOfHook(context);
    Data& data = DataOf(engine);
    if (data.virusCodeSeen != 0 && HostCodeRestored(engine, data)) {
        engine->Descriptor()->status = TaskStatusInfected;
        return RemoverShared::kHookStopRun;
    }
    return PassOn(data, 1, context, args);
}

ApiStatus HookCreateMutexA(CpuContext* context, const uint64_t* /*args*/) {
    TRemover* engine = RemoverShared::EngineOfHook(context);
    Data& data = DataOf(engine);
    if (data.virusCodeSeen != 0 && HostCodeRestored(engine, data)) {
        engine->Descriptor()->status = TaskStatusInfected;
    }
    // The mutex is never made.
    return RemoverShared::kHookStopRun;
}

uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream) {
    return RemoverShared::HealPe(engine, stream, Repair);
}

bool IsDroppedDll(ZamtorBasSeekableStream* stream) {
    return RemoverShared::MatchSized(stream, kDlls, kSignatureLength);
}

}  // namespace RemoverSality
