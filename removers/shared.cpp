#include "removers/removers.h"

#include <cstring>

#include "machine/machine.h"
#include "streams/streams.h"

namespace RemoverShared {

namespace {

constexpr uint32_t kMostMatched = 256;
constexpr uint32_t kZeroPiece = 4096;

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
    return engine->SetApiOverrides(hooks, originals);
}

TRemover* EngineOfHook(CpuContext* context) {
    return static_cast<TRemover*>(EmuCpuGetHostData(context));
}

bool EntryInKeptSections(const TRemover* engine, uint32_t address, uint32_t kept) {
    return address != engine->imageBase && engine->SectionIndexOfAddress(address) < kept;
}

uint32_t SectionCount(const PeHeaders& headers) {
    return headers.sections != nullptr ? headers.file->NumberOfSections : 0;
}

const PeSectionHeader* LastSection(const PeHeaders& headers) {
    if (headers.sections == nullptr || headers.file->NumberOfSections == 0) {
        return nullptr;
    }
    return &headers.sections[headers.file->NumberOfSections - 1];
}

uint32_t SectionOfRva(const PeHeaders& headers, uint32_t rva) {
    const uint32_t count = SectionCount(headers);
    for (uint32_t i = 0; i < count; ++i) {
        const PeSectionHeader& section = headers.sections[i];
        if (rva >= section.VirtualAddress && rva - section.VirtualAddress < section.VirtualSize) {
            return i;
        }
    }
    return 0xFFFFFFFF;
}

uint32_t RvaToFileOffset(const PeHeaders& headers, uint32_t rva) {
    const uint32_t index = SectionOfRva(headers, rva);
    if (index == 0xFFFFFFFF) {
        return index;
    }
    const PeSectionHeader& section = headers.sections[index];
    return rva - section.VirtualAddress + section.PointerToRawData;
}

uint32_t Read32(const uint8_t* bytes) {
    uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

uint32_t WriteZeros(ZamtorBasSeekableStream* stream, uint64_t from, uint64_t to) {
    static const uint8_t kZeros[kZeroPiece] = {};
    uint64_t size = 0;
    if (const uint32_t result = stream->GetSize(&size); result != kResultSuccess) {
        return result;
    }
    to = to < size ? to : size;
    for (uint64_t at = from; at < to;) {
        const uint32_t piece = to - at < kZeroPiece ? static_cast<uint32_t>(to - at) : kZeroPiece;
        const uint32_t result = stream->WriteAt(static_cast<int64_t>(at), kZeros, piece, nullptr);
        if (result != kResultSuccess) {
            return result;
        }
        at += piece;
    }
    return kResultSuccess;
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
