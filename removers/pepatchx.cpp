#include <cstring>

#include "remover/app.h"
#include "removers/config.h"
#include "removers/removers.h"
#include "win32/live.h"

namespace RemoverPEPatchX {

namespace {

// The downloader: an entry point inside the headers, where no linker puts
// one, in an image of exactly 64 KB.
constexpr uint32_t kDownloaderSizeOfImage = 0x10000;
constexpr uint32_t kDownloaderEntryPoint = 340;
constexpr uint32_t kSectionRawSize = 510;
constexpr uint32_t kSectionCharacteristics = 0xE00000E0;
constexpr uint32_t kPatternOffset = 96;
constexpr uint32_t kPatternLength = 32;
constexpr uint32_t kStepBudget = 10;

}  // namespace

uint32_t Install(TRemoverEx* run) {
    Record record{};
    record.common.size = sizeof record;
    record.common.flags = RemoverFlagReportCpuEvents;
    record.common.stepBudget = kStepBudget;
    record.common.CheckMemory = W32MemoryCheck::PePatchX;
    record.common.OnFileClassified = OnFileClassified;
    record.common.CheckEntryCode = CheckEntryCode;
    record.common.Heal = Heal;
    return run->InstallDescriptor(&record.common);
}

void OnFileClassified(TRemover* engine, RemoverDescriptor* descriptor) {
    const PeHeaders& headers = engine->headers;
    if (engine->fileKind != FileKindPeProgram || headers.sections == nullptr ||
        headers.file->NumberOfSections == 0) {
        return;
    }
    if (headers.optional->SizeOfImage == kDownloaderSizeOfImage &&
        headers.optional->AddressOfEntryPoint == kDownloaderEntryPoint) {
        descriptor->action = RemoverActionDelete;
        return;
    }
    const PeSectionHeader& last = headers.sections[headers.file->NumberOfSections - 1];
    if (last.SizeOfRawData == kSectionRawSize && last.Characteristics == kSectionCharacteristics) {
        descriptor->action = RemoverActionEmulate;
    }
}

bool CheckEntryCode(TRemover* engine) {
    Record* record = RemoverShared::RecordOf<Record>(engine);
    const PeHeaders& headers = engine->headers;
    const uint32_t count = headers.file->NumberOfSections;
    const uint32_t start = engine->imageBase + headers.sections[count - 1].VirtualAddress;
    uint8_t pattern[kPatternLength];
    uint32_t hostEntry = 0;
    if (engine->ReadGuestMemory(start + kPatternOffset, pattern, sizeof pattern) !=
            sizeof pattern ||
        std::memcmp(pattern, RemoverConfig::kPePatchXPattern, sizeof pattern) != 0 ||
        engine->ReadGuestMemory(start, &hostEntry, sizeof hostEntry) != sizeof hostEntry) {
        return false;
    }
    if (RemoverShared::EntryInKeptSections(engine, hostEntry, count - 1)) {
        record->data.hostEntry = hostEntry - engine->imageBase;
        record->common.status = TaskStatusInfected;
    } else {
        record->common.status = TaskStatusCorrupt;
    }
    return false;
}

uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream) {
    return RemoverShared::HealPe(
        engine, stream, [](TRemover* e, ZamtorBasSeekableStream* s, PeHeaders* headers) {
            return PeRemoveLastSection(s, headers,
                                       RemoverShared::RecordOf<Record>(e)->data.hostEntry);
        });
}

}  // namespace RemoverPEPatchX
