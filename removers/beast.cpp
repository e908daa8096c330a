#include "remover/app.h"
#include "removers/removers.h"
#include "streams/streams.h"

namespace RemoverBeast {

namespace {

constexpr char kBlock1Signature[] =
    "0200692E65786500433A5C492E455845000000030009000000433A5C492E455845";
constexpr char kBlock2Signature[] =
    "000000000000A84D40001000000038484000D8294000DC284000042940002C294000124545787465726E616C457863"
    "657074696F6E90558BEC5389D389C2C1EA";
// SearchFile lets a predicate read this far past its offset.
constexpr size_t kSearchReach = 2048;

}  // namespace

uint32_t Install(TRemoverEx* run) {
    Record record{};
    record.common.size = sizeof record;
    record.common.OnFileClassified = OnFileClassified;
    record.common.Heal = Heal;
    return run->InstallDescriptor(&record.common);
}

void OnFileClassified(TRemover* engine, RemoverDescriptor* descriptor) {
    if (engine->fileKind == FileKindOleCompound && engine->SearchFile(MatchVirusBlocks)) {
        descriptor->status = TaskStatusInfected;
        descriptor->action = RemoverActionHeal;
    }
}

bool MatchVirusBlocks(TRemover* engine, const uint8_t* bytes, uint64_t offset) {
    Data& data = RemoverShared::RecordOf<Record>(engine)->data;
    if (MatchHexSignature(bytes, kSearchReach, kBlock1Signature)) {
        data.block1Offset = offset;
        data.block1Length = kBlock1Length;
    }
    if (MatchHexSignature(bytes, kSearchReach, kBlock2Signature)) {
        data.block2Offset = offset;
        data.block2Length = kBlock2Length;
    }
    return data.block1Length != 0 && data.block2Length != 0;
}

uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream) {
    const Data& data = RemoverShared::RecordOf<Record>(engine)->data;
    uint32_t result = kResultSuccess;
    if (data.block1Length != 0) {
        result = RemoverShared::WriteZeros(stream, data.block1Offset,
                                           data.block1Offset + data.block1Length);
    }
    if (result == kResultSuccess && data.block2Length != 0) {
        result = RemoverShared::WriteZeros(stream, data.block2Offset,
                                           data.block2Offset + data.block2Length);
    }
    return result;
}

}  // namespace RemoverBeast
