#include <cstring>

#include "remover/app.h"
#include "removers/removers.h"
#include "streams/streams.h"
#include "win32/live.h"

namespace RemoverGaelicum {

namespace {

// PUSH EDX; PUSHAD; MOV ECX, host RVA; then the search for the image's MZ.
constexpr char kEntrySignature[] =
    "5260B9--------E8000000005F4F6631FF66813F4D5A75F501F989E5894D20FC";
constexpr uint32_t kHostRvaOffset = 3;
// The infection mark: a DOS header word no loader reads.
constexpr uint32_t kMarkOffset = 0x32;

}  // namespace

uint32_t Install(TRemoverEx* run) {
    Record record{};
    record.common.size = sizeof record;
    record.common.CheckMemory = W32MemoryCheck::Gaelicum;
    record.common.OnFileClassified = RemoverShared::ClassifyPeForEmulation;
    record.common.CheckEntryCode = CheckEntryCode;
    record.common.Heal = Heal;
    return run->InstallDescriptor(&record.common);
}

bool CheckEntryCode(TRemover* engine) {
    Record* record = RemoverShared::RecordOf<Record>(engine);
    const PeHeaders& headers = engine->headers;
    const uint32_t count = RemoverShared::SectionCount(headers);
    if (count == 0 ||
        !MatchHexSignature(engine->codeSnapshot, sizeof engine->codeSnapshot, kEntrySignature)) {
        return false;
    }
    uint32_t hostRva = 0;
    std::memcpy(&hostRva, engine->codeSnapshot + kHostRvaOffset, sizeof hostRva);
    Data& data = record->data;
    data.hostEntry = engine->imageBase + hostRva;
    data.virusEntry = engine->entryVa;
    data.virusEntryFileOffset = engine->AddressToFileOffset(data.virusEntry);
    // The heal cuts the last section where the body starts: the body must
    // lie in that section's raw data, and the host's entry below it.
    const PeSectionHeader& last = headers.sections[count - 1];
    const bool cuttable =
        engine->SectionIndexOfAddress(data.virusEntry) == count - 1 &&
        data.virusEntry - engine->imageBase - last.VirtualAddress <= last.SizeOfRawData;
    record->common.status =
        cuttable && data.hostEntry < data.virusEntry &&
                RemoverShared::EntryInKeptSections(engine, data.hostEntry, count)
            ? TaskStatusInfected
            : TaskStatusCorrupt;
    return false;
}

uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream) {
    return RemoverShared::HealPe(
        engine, stream, [](TRemover* e, ZamtorBasSeekableStream* s, PeHeaders* headers) {
            const Data& data = RemoverShared::RecordOf<Record>(e)->data;
            const uint32_t count = RemoverShared::SectionCount(*headers);
            if (count == 0) {
                return kResultRepairDataNotFound;
            }
            const PeSectionHeader& last = headers->sections[count - 1];
            const uint32_t base = headers->optional->ImageBase;
            const uint32_t kept = data.virusEntry - base - last.VirtualAddress;
            // The file as the scan saw it, or the cut would land elsewhere.
            if (kept > last.SizeOfRawData || kept > last.VirtualSize ||
                last.PointerToRawData + kept != data.virusEntryFileOffset) {
                return kResultRepairDataNotFound;
            }
            auto* dos = reinterpret_cast<uint8_t*>(headers->dos);
            std::memset(dos + kMarkOffset, 0, sizeof(uint16_t));
            if (const uint32_t result = s->WriteAt(0, headers->dos, sizeof(PeDosHeader), nullptr);
                result != kResultSuccess) {
                return result;
            }
            headers->optional->AddressOfEntryPoint = data.hostEntry - base;
            return PeTruncateLastSection(s, headers, kept, kept);
        });
}

}  // namespace RemoverGaelicum
