#include <cstring>

#include "remover/app.h"
#include "removers/removers.h"
#include "streams/streams.h"
#include "win32/live.h"

namespace RemoverLuder {

namespace {

// PUSHAD; MOV EAX, FS:[...]
constexpr uint8_t kPatchStart[] = {0x60, 0x64, 0x67, 0xA1};
constexpr uint8_t kRet = 0xC3;
constexpr uint8_t kMovEax = 0xB8;
constexpr uint8_t kPushEbp = 0x55;
constexpr uint32_t kSignatureDistance = 38;
constexpr uint32_t kSignatureLength = 32;
constexpr const char* kMovEaxSignatures[] = {
    "044180BE45DE058A1E46EB9906D60BD080FB2D7506834D145116CDC2052BFC55",
    "E5B2107B90F818FB99109140673DA3929E1995F47ECBB7F5EF94CF73581A9CA4",
    "DD608A0441007D8BBC058A1E46EBD0330DAC1780FB2D7506834D14A32C9A8505",
    "2DF20E34B05E00058A1E46EBD080FB2D7506834D14B26816CE052BAFD2BD8E82",
    "AA93661D860053ABAC0846F8610F8CB04907907A0F8FA659D69E089F77971232",
    "8DEB30D46E005345309A34F8610F8C3A805C657A0F8FA6F644804D9F77973909",
};
constexpr char kPushEbpSignature[] =
    "FF15----400033D28AD48915----41008BC881E1FF000000890D----4100C1E1";

// The worm's patch in the first section's slack: its file offset and the
// host's entry RVA it jumps to, or false. The whole patch is read from the
// file, and the entry it keeps must lie inside a section of the image, or
// the heal would write an entry point the image does not hold.
bool FindPatch(TRemover* engine, ZamtorBasSeekableStream* stream, Data* data) {
    const PeHeaders& headers = engine->headers;
    if (headers.sections == nullptr || headers.file->NumberOfSections == 0) {
        return false;
    }
    const uint64_t offset =
        uint64_t{headers.sections[0].PointerToRawData} + headers.sections[0].VirtualSize;
    uint8_t patch[kPatchReadLength];
    uint32_t count = 0;
    if (offset > 0xFFFFFFFFu ||
        stream->ReadAt(static_cast<int64_t>(offset), patch, sizeof patch, &count) !=
            kResultSuccess ||
        count != sizeof patch || std::memcmp(patch, kPatchStart, sizeof kPatchStart) != 0 ||
        patch[kPatchReturnAt] != kRet) {
        return false;
    }
    const uint32_t hostEntry = RemoverShared::Read32(patch + kPatchHostEntryAt);
    if (hostEntry < engine->imageBase || hostEntry - engine->imageBase >= engine->sizeOfImage ||
        engine->SectionIndexOfAddress(hostEntry) == 0xFFFFFFFF) {
        return false;
    }
    data->patchOffset = static_cast<uint32_t>(offset);
    data->hostEntryRva = hostEntry - engine->imageBase;
    return true;
}

uint32_t Restore(TRemover* engine, ZamtorBasSeekableStream* stream, PeHeaders* headers) {
    static const uint8_t kZeros[kPatchLength] = {};
    const Data& data = RemoverShared::RecordOf<Record>(engine)->data;
    const int64_t lfanew = headers->dos->e_lfanew;
    headers->file->TimeDateStamp = 0;
    uint32_t result = stream->WriteAt(lfanew + 4, headers->file, sizeof *headers->file, nullptr);
    if (result != kResultSuccess) {
        return result;
    }
    headers->optional->AddressOfEntryPoint = data.hostEntryRva;
    result = stream->WriteAt(lfanew + 24, headers->optional, sizeof *headers->optional, nullptr);
    if (result != kResultSuccess) {
        return result;
    }
    return stream->WriteAt(data.patchOffset, kZeros, sizeof kZeros, nullptr);
}

}  // namespace

uint32_t Install(TRemoverEx* run) {
    Record record{};
    record.common.size = sizeof record;
    // The worm travels in RAR archives; nothing it calls needs to be refused.
    record.common.flags = RemoverFlagScanRar | RemoverFlagNoAllowList;
    record.common.stepBudget = 2;
    record.common.CheckMemory = W32MemoryCheck::Luder;
    record.common.OnFileClassified = OnFileClassified;
    record.common.FilterArchiveMember = FilterArchiveMember;
    record.common.CheckEntryCode = CheckEntryCode;
    record.common.Heal = Heal;
    return run->InstallDescriptor(&record.common);
}

void OnFileClassified(TRemover* engine, RemoverDescriptor* descriptor) {
    Data& data = RemoverShared::RecordOf<Record>(engine)->data;
    data.deleteFlag = 0;
    if (engine->fileKind != FileKindPeProgram) {
        return;
    }
    if (engine->headers.file->TimeDateStamp == kPatchTimeDateStamp &&
        FindPatch(engine, descriptor->stream, &data)) {
        descriptor->action = RemoverActionHeal;
        return;
    }
    descriptor->action = RemoverActionEmulate;
}

bool FilterArchiveMember(TRemover* /*engine*/, const char16_t* /*name*/, int64_t unpackedSize) {
    return unpackedSize == kWormSize;
}

bool CheckEntryCode(TRemover* engine) {
    RemoverDescriptor* descriptor = engine->Descriptor();
    Data& data = RemoverShared::RecordOf<Record>(engine)->data;
    descriptor->status = TaskStatusOk;
    data.entryAddress = static_cast<uint32_t>(engine->cpu->rip);
    uint8_t code[kSignatureLength];
    const uint8_t first = engine->codeSnapshot[0];
    if ((first != kMovEax && first != kPushEbp) ||
        engine->ReadGuestMemory(data.entryAddress + kSignatureDistance, code, sizeof code) !=
            sizeof code) {
        return false;
    }
    bool found = false;
    if (first == kMovEax) {
        for (const char* signature : kMovEaxSignatures) {
            found = found || MatchHexSignature(code, sizeof code, signature);
        }
    } else {
        found = MatchHexSignature(code, sizeof code, kPushEbpSignature);
    }
    if (found) {
        descriptor->status = TaskStatusInfected;
        data.deleteFlag = 1;
    }
    return false;
}

uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream) {
    const Data& data = RemoverShared::RecordOf<Record>(engine)->data;
    if (data.deleteFlag != 0) {
        return kRemoverDeleteFile;
    }
    if (data.patchOffset == 0) {
        return kResultRepairDataNotFound;
    }
    return RemoverShared::HealPe(engine, stream, Restore);
}

}  // namespace RemoverLuder
