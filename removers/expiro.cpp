#include "remover/app.h"
#include "removers/removers.h"
#include "win32/live.h"

namespace RemoverExpiro {

namespace {

// PUSHAD; CALL rel32 (into the last section); POPAD; JMP rel32 to the host.
constexpr char kEntrySignature[] = "60E8----020061E9--------";
constexpr uint32_t kCallOperand = 2;
constexpr uint32_t kCallEnd = 6;
constexpr uint32_t kJumpOperand = 8;
constexpr uint32_t kJumpEnd = 12;
constexpr char kBodySignature[] = "5589E581EC----00005356578D05--------8945EC8D15--------0FBF0D";
constexpr uint32_t kBodyLength = 32;
constexpr uint32_t kAddedSections = 3;

uint32_t RemoveAddedSections(TRemover* engine, ZamtorBasSeekableStream* stream,
                             PeHeaders* headers) {
    if (headers->sections == nullptr || headers->file->NumberOfSections <= kAddedSections) {
        return kResultRepairDataNotFound;
    }
    const uint32_t base = headers->optional->ImageBase;
    uint32_t entryPoint = RemoverShared::RecordOf<Record>(engine)->data.hostEntry - base;
    for (uint32_t i = 0; i < kAddedSections; ++i) {
        if (const uint32_t result = PeRemoveLastSection(stream, headers, entryPoint);
            result != kResultSuccess) {
            return result;
        }
        entryPoint = 0;
    }
    return kResultSuccess;
}

}  // namespace

uint32_t Install(TRemoverEx* run) {
    Record record{};
    record.common.size = sizeof record;
    record.common.CheckMemory = W32MemoryCheck::Expiro;
    record.common.OnFileClassified = RemoverShared::ClassifyPeForEmulation;
    record.common.CheckEntryCode = CheckEntryCode;
    record.common.Heal = Heal;
    return run->InstallDescriptor(&record.common);
}

bool CheckEntryCode(TRemover* engine) {
    Record* record = RemoverShared::RecordOf<Record>(engine);
    const PeHeaders& headers = engine->headers;
    const uint32_t count = RemoverShared::SectionCount(headers);
    const uint32_t entry = engine->entryVa;
    const uint8_t* code = engine->codeSnapshot;
    if (count <= kAddedSections || engine->SectionIndexOfAddress(entry) + kAddedSections != count ||
        !MatchHexSignature(code, sizeof engine->codeSnapshot, kEntrySignature)) {
        return false;
    }
    uint8_t body[kBodyLength];
    const uint32_t read = engine->ReadGuestMemory(
        entry + kCallEnd + RemoverShared::Read32(code + kCallOperand), body, sizeof body);
    if (!MatchHexSignature(body, read, kBodySignature)) {
        return false;
    }
    const uint32_t hostEntry = entry + kJumpEnd + RemoverShared::Read32(code + kJumpOperand);
    if (RemoverShared::EntryInKeptSections(engine, hostEntry, count - kAddedSections)) {
        record->data.hostEntry = hostEntry;
        record->common.status = TaskStatusInfected;
    } else {
        record->common.status = TaskStatusCorrupt;
    }
    return false;
}

uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream) {
    return RemoverShared::HealPe(engine, stream, RemoveAddedSections);
}

}  // namespace RemoverExpiro
