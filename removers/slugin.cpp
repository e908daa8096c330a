#include <cstring>

#include "native/crt.h"
#include "remover/app.h"
#include "removers/removers.h"
#include "streams/streams.h"
#include "win32/live.h"

namespace RemoverSlugin {

namespace {

constexpr uint64_t kDllSize = 0x1B000;
constexpr uint64_t kDllSignatureOffset = 86384;
constexpr char kDllSignature[] =
    "656C702E646C6C0077733268656C702E646C6C0025733A25733A257300000000504F53543A2573004745543A2573"
    "000025733A25733A25733A25733A61757468";
constexpr char kEntrySignature[] =
    "60E8000000005B81EB--------83EC748BEC8B83--------8945008B83--------03450089452C8B83";
constexpr uint32_t kSignatureLength = 64;

}  // namespace

uint32_t Install(TRemoverEx* run) {
    Record record{};
    record.common.size = sizeof record;
    record.common.CheckMemory = W32MemoryCheck::Slugin;
    record.common.OnFileClassified = OnFileClassified;
    record.common.Heal = Heal;
    return run->InstallDescriptor(&record.common);
}

void OnFileClassified(TRemover* engine, RemoverDescriptor* descriptor) {
    ZamtorBasSeekableStream* stream = descriptor->stream;
    Data& data = RemoverShared::RecordOf<Record>(engine)->data;
    const uint64_t size = engine->fileSize;
    if (engine->fileKind == FileKindPeDll && size == kDllSize &&
        RemoverShared::MatchAt(stream, kDllSignatureOffset, kSignatureLength, kDllSignature)) {
        descriptor->action = RemoverActionDelete;
        return;
    }
    if (engine->fileKind != FileKindPeProgram && engine->fileKind != FileKindPeDll) {
        return;
    }
    const uint32_t entry = engine->entryFileOffset;
    if (entry == 0xFFFFFFFF ||
        !RemoverShared::MatchAt(stream, entry, kSignatureLength, kEntrySignature) ||
        size < kTrailerSize ||
        stream->ReadAt(static_cast<int64_t>(size - kTrailerSize), &data.trailer, kTrailerSize,
                       nullptr) != kResultSuccess) {
        return;
    }
    const PeOptionalHeader32& optional = *engine->headers.optional;
    if (data.trailer.imageBase != optional.ImageBase ||
        data.trailer.entryPoint != optional.AddressOfEntryPoint) {
        return;
    }
    data.savedOffset = data.trailer.savedOffset;
    data.savedCount = data.trailer.savedCount;
    if (engine->fileKind == FileKindPeProgram) {
        // The virus's own program starts where the host ended.
        char mz[2] = {};
        if (size < kAppendedToProgram ||
            stream->ReadAt(static_cast<int64_t>(size - kAppendedToProgram), mz, sizeof mz,
                           nullptr) != kResultSuccess ||
            mz[0] != 'M' || mz[1] != 'Z') {
            return;
        }
        data.newSize = size - kAppendedToProgram;
    } else {
        data.newSize = data.savedOffset;
    }
    if (data.savedOffset <= size && data.savedCount <= kMostSavedBytes &&
        uint64_t(data.savedOffset) + data.savedCount <= size) {
        data.entryFileOffset = entry;
        descriptor->action = RemoverActionHeal;
    }
}

uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream) {
    const Data& data = RemoverShared::RecordOf<Record>(engine)->data;
    auto* saved = static_cast<uint8_t*>(CrtAlloc(data.savedCount != 0 ? data.savedCount : 1));
    if (saved == nullptr) {
        return kResultOutOfMemory;
    }
    uint32_t result = stream->ReadAt(data.savedOffset, saved, data.savedCount, nullptr);
    if (result == kResultSuccess) {
        result = stream->WriteAt(data.entryFileOffset, saved, data.savedCount, nullptr);
    }
    CrtFree(saved);
    if (result == kResultSuccess) {
        result = stream->SetSize(data.newSize);
    }
    return result;
}

}  // namespace RemoverSlugin
