#include "removers/removers.h"

#include "machine/machine.h"
#include "streams/streams.h"

namespace RemoverShared {

namespace {

constexpr uint32_t kMostMatched = 256;

}  // namespace

void ClassifyPeForEmulation(TRemover* engine, RemoverDescriptor* descriptor) {
    if (engine->fileKind == FileKindPeProgram) {
        descriptor->action = RemoverActionEmulate;
    }
}

bool MatchAt(ZamtorBasSeekableStream* stream, uint64_t offset, uint32_t length,
             const char* signature) {
    uint8_t bytes[kMostMatched];
    if (length > kMostMatched || offset > uint64_t(INT64_MAX)) {
        return false;
    }
    uint32_t count = 0;
    const uint32_t result = stream->ReadAt(static_cast<int64_t>(offset), bytes, length, &count);
    if (result != kResultSuccess && result != kResultShortRead) {
        return false;
    }
    return MatchHexSignature(bytes, count, signature);
}

bool MatchSized(ZamtorBasSeekableStream* stream, const SizedSignature* rows, size_t count,
                uint32_t length) {
    uint64_t size = 0;
    if (stream->GetSize(&size) != kResultSuccess) {
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        if (rows[i].size == size && MatchAt(stream, rows[i].offset, length, rows[i].signature)) {
            return true;
        }
    }
    return false;
}

uint32_t HealPe(TRemover* engine, ZamtorBasSeekableStream* stream, PeRepair repair) {
    PeHeaders headers{};
    uint32_t result = PeReadHeaders(stream, &headers, nullptr, 0);
    if (result == kResultSuccess) {
        result = repair(engine, stream, &headers);
    }
    PeFreeHeaders(&headers);
    return result;
}

bool InstallHooks(TRemover* engine, const ApiOverride* hooks, ApiOriginal* originals) {
    return EmuSetApiOverrides(engine->machine, hooks, originals);
}

TRemover* EngineOfHook(CpuContext* context) {
    return static_cast<TRemover*>(EmuCpuGetHostData(context));
}

bool HookCallerReturn(TRemover* engine, CpuContext* context, uint32_t* address) {
    uint32_t frame[2] = {};
    if (engine->ReadGuestMemory(static_cast<uint32_t>(context->gpr[kCpuRsp]), frame,
                                sizeof frame) != sizeof frame) {
        return false;
    }
    *address = frame[1];
    return true;
}

}  // namespace RemoverShared
