#include <cstring>

#include "machine/emu.h"
#include "remover/app.h"
#include "removers/removers.h"
#include "streams/streams.h"

namespace RemoverMagistr {

namespace {

constexpr uint32_t kStepBudget = 0x1000;
// Enough for the decryption call to run to its return.
constexpr uint32_t kDecryptionStepBudget = 0x100000;
constexpr uint32_t kSectionWritable = 0x80000000;
constexpr uint32_t kLeastVirusRawSize = 0x6000;
// The virus body starts at most this far below the last section's end.
constexpr uint32_t kMostBodyDepth = 0x20000;

// The decryption call of each variant, and how far into the code after the
// first jump into the section it may lie.
constexpr uint8_t kCallA[] = {0xE8, 0x2C, 0x61, 0x00, 0x00};
constexpr uint8_t kCallB[] = {0xE8, 0x04, 0x72, 0x00, 0x00};
constexpr uint32_t kCodeRead = 128;
constexpr uint32_t kLastCallOffset = 111;

constexpr char kReturnSignatureA[] = "0F31E800000000FC588BE881ED0710400085ED7408";
constexpr char kReturnSignatureB[] = "E838550000E8B353000085C07408909090908B642408";
// Offsets from the return address.
constexpr uint32_t kHostCodeA = 21640;
constexpr uint32_t kHostCodeB = 25718;
constexpr uint32_t kKeyInstructionB = 6434;
constexpr uint32_t kKeyInstructionLength = 5;
constexpr uint8_t kMovEdx = 0xBA;
constexpr uint32_t kPlainKeyFlagB = 5066;
constexpr uint32_t kKeyMaskB = 9346;

Data& DataOf(TRemover* engine) {
    return RemoverShared::RecordOf<Record>(engine)->data;
}

uint32_t Rip(TRemover* engine) {
    return static_cast<uint32_t>(engine->cpu->rip);
}

bool ReadExact(TRemover* engine, uint32_t address, void* buffer, uint32_t length) {
    return engine->ReadGuestMemory(address, buffer, length) == length;
}

// Variant B keeps the host's bytes XORed with a key built from its MOV EDX
// and, unless a flag byte says the key is plain, a second dword.
bool DecryptVariantB(TRemover* engine, uint32_t at, uint8_t* code) {
    uint8_t instruction[kKeyInstructionLength];
    if (!ReadExact(engine, at + kKeyInstructionB, instruction, sizeof instruction) ||
        instruction[0] != kMovEdx) {
        return false;
    }
    uint32_t key = 0;
    std::memcpy(&key, instruction + 1, sizeof key);
    uint8_t plain = 0;
    if (!ReadExact(engine, at + kPlainKeyFlagB, &plain, sizeof plain)) {
        return false;
    }
    if (plain != 1) {
        uint32_t mask = 0;
        if (!ReadExact(engine, at + kKeyMaskB, &mask, sizeof mask)) {
            return false;
        }
        key ^= mask;
    }
    for (uint32_t i = 0; i < kHostEntryCodeSize; i += sizeof key) {
        uint32_t word = 0;
        std::memcpy(&word, code + i, sizeof word);
        word ^= key;
        std::memcpy(code + i, &word, sizeof word);
    }
    return true;
}

// The file offset of the entry point by the headers the heal reads.
uint32_t EntryFileOffset(const PeHeaders& headers) {
    const uint32_t entry = headers.optional->AddressOfEntryPoint;
    for (uint32_t i = 0; i < headers.file->NumberOfSections; ++i) {
        const PeSectionHeader& section = headers.sections[i];
        if (section.VirtualAddress <= entry &&
            entry - section.VirtualAddress < section.VirtualSize) {
            return section.PointerToRawData + (entry - section.VirtualAddress);
        }
    }
    return 0xFFFFFFFF;
}

uint32_t RestoreHost(TRemover* engine, ZamtorBasSeekableStream* stream, PeHeaders* headers) {
    const Data& data = DataOf(engine);
    const uint32_t entry = EntryFileOffset(*headers);
    if (entry == 0xFFFFFFFF) {
        return kResultRepairDataNotFound;
    }
    // A body past the section's raw bytes would stay in the file.
    const uint32_t hostSize = data.virusCode - data.sectionStart;
    if (hostSize > headers->sections[headers->file->NumberOfSections - 1].SizeOfRawData) {
        return kResultRepairDataNotFound;
    }
    const uint32_t result = stream->WriteAt(entry, data.hostEntryCode, kHostEntryCodeSize, nullptr);
    if (result != kResultSuccess) {
        return result;
    }
    return PeTruncateLastSection(stream, headers, hostSize, hostSize);
}

}  // namespace

Record Describe() {
    Record record{};
    record.common.size = sizeof record;
    record.common.flags = RemoverFlagReportCpuEvents;
    record.common.stepBudget = kStepBudget;
    record.common.CheckMemory = StubReturnZero;
    record.common.OnFileClassified = RemoverShared::ClassifyPeForEmulation;
    record.common.CheckEntryCode = CheckEntryCode;
    record.common.OnCpuEvent = OnCpuEvent;
    record.common.OnFault = OnFault;
    record.common.Heal = Heal;
    return record;
}

uint32_t Install(TRemoverEx* run) {
    Record record = Describe();
    return run->InstallDescriptor(&record.common);
}

bool CheckEntryCode(TRemover* engine) {
    const PeHeaders& headers = engine->headers;
    if (headers.sections == nullptr || headers.file->NumberOfSections == 0) {
        return false;
    }
    const PeSectionHeader& last = headers.sections[headers.file->NumberOfSections - 1];
    if ((last.Characteristics & kSectionWritable) == 0 || last.SizeOfRawData < kLeastVirusRawSize) {
        return false;
    }
    Data& data = DataOf(engine);
    data.sectionStart = engine->imageBase + last.VirtualAddress;
    data.sectionEnd = data.sectionStart + last.VirtualSize;
    return true;
}

bool OnCpuEvent(TRemover* engine) {
    RemoverDescriptor* descriptor = engine->Descriptor();
    Data& data = DataOf(engine);
    const uint32_t address = Rip(engine);
    if (descriptor->lastEvent != kEmuEventTransfer || address < data.sectionStart ||
        address >= data.sectionEnd || data.sectionEnd - address > kMostBodyDepth) {
        return true;
    }
    data.virusCode = address;
    uint8_t code[kCodeRead];
    const uint32_t count = engine->ReadGuestMemory(address, code, sizeof code);
    for (uint32_t offset = 0; offset <= kLastCallOffset && offset + sizeof kCallA <= count;
         ++offset) {
        if (std::memcmp(code + offset, kCallA, sizeof kCallA) == 0 ||
            std::memcmp(code + offset, kCallB, sizeof kCallB) == 0) {
            descriptor->stepBudget = kDecryptionStepBudget;
            data.returnAddress = address + offset + sizeof kCallA;
            descriptor->OnCpuEvent = FetchHostEntryCode;
            break;
        }
    }
    return true;
}

bool FetchHostEntryCode(TRemover* engine) {
    RemoverDescriptor* descriptor = engine->Descriptor();
    Data& data = DataOf(engine);
    const uint32_t address = Rip(engine);
    if (address != data.returnAddress) {
        return true;
    }
    const uint8_t* code = engine->codeSnapshot;
    if (MatchHexSignature(code, sizeof engine->codeSnapshot, kReturnSignatureA)) {
        descriptor->status =
            ReadExact(engine, address + kHostCodeA, data.hostEntryCode, kHostEntryCodeSize)
                ? TaskStatusInfected
                : TaskStatusCantClean;
        return false;
    }
    if (MatchHexSignature(code, sizeof engine->codeSnapshot, kReturnSignatureB)) {
        descriptor->status = TaskStatusCantClean;
        if (ReadExact(engine, address + kHostCodeB, data.hostEntryCode, kHostEntryCodeSize) &&
            DecryptVariantB(engine, address, data.hostEntryCode)) {
            descriptor->status = TaskStatusInfected;
        }
        return false;
    }
    return true;
}

uint8_t OnFault(TRemover* /*engine*/) {
    return RemoverShared::kAnswerDeliverFault;
}

uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream) {
    return RemoverShared::HealPe(engine, stream, RestoreHost);
}

}  // namespace RemoverMagistr
