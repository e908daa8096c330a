// Mabezat: the virus's loader sits below the host's entry point, and its
// data block tells how long the file was. The host's bytes the loader and the
// entry jump replaced are kept after the virus's 0x8000-byte body.
#include "remover/app.h"
#include "remover/path.h"
#include "removers/removers.h"
#include "streams/streams.h"
#include "win32/live.h"

namespace RemoverMabezat {

namespace {

constexpr RemoverShared::SizedSignature kDll[] = {
    {0x8000, 4096, "C3558BEC81EC34030000535657E81809000033DBC745E4C8AF0000891DD45600"},
};
constexpr uint64_t kAutorunSize = 126;
constexpr char kAutorunSignature[] =
    "5B4175746F52756E5D0D0A5368656C6C457865637574653D7A50686172616F682E657865";
constexpr char kOwnProgramSignature[] =
    "5383EC44B823104000B9000000008A1880C3--881883C00183C10181F937D100";
constexpr char kDataBlockSignature[] =
    "313631303139373600000074617a6562616d612e646c6c000000005c00000046";
constexpr uint32_t kSignatureLength = 32;
constexpr uint8_t kMovEbx = 0xBB;
// Where the loader keeps its data, from its start.
constexpr uint32_t kFormerSizeAt = 19;
constexpr uint32_t kVirusLengthAt = 23;
constexpr uint32_t kDataBlockAt = 32;
constexpr uint32_t kNoOffset = 0xFFFFFFFF;

bool IsAutorun(const TRemover* engine) {
    const char16_t* name = PathFileName(engine->path);
    const char16_t expected[] = u"autorun.inf";
    for (size_t i = 0; i < sizeof expected / sizeof expected[0]; ++i) {
        if (name[i] != expected[i]) {
            return false;
        }
    }
    return true;
}

// The saved bytes must be there whole: a file cut short keeps the virus.
bool ReadSaved(ZamtorBasSeekableStream* stream, uint64_t offset, void* buffer, uint32_t length) {
    return stream != nullptr && offset <= uint64_t(INT64_MAX) &&
           stream->ReadAt(static_cast<int64_t>(offset), buffer, length, nullptr) == kResultSuccess;
}

bool ReadGuestDword(TRemover* engine, uint32_t address, uint32_t* value) {
    return engine->ReadGuestMemory(address, value, sizeof *value) == sizeof *value;
}

// A saved range that lies inside the host as it was.
bool FitsHost(uint32_t offset, uint32_t length, uint32_t formerSize) {
    return offset != 0 && offset != kNoOffset && uint64_t(offset) + length <= formerSize;
}

}  // namespace

uint32_t Install(TRemoverEx* run) {
    Record record{};
    record.common.size = sizeof record;
    record.common.flags = RemoverFlagReportCpuEvents;
    record.common.stepBudget = 0x4000;
    record.common.CheckMemory = W32MemoryCheck::Mabezat;
    record.common.OnFileClassified = OnFileClassified;
    record.common.CheckEntryCode = CheckEntryCode;
    record.common.OnCpuEvent = OnCpuEvent;
    record.common.Heal = Heal;
    return run->InstallDescriptor(&record.common);
}

void OnFileClassified(TRemover* engine, RemoverDescriptor* descriptor) {
    ZamtorBasSeekableStream* stream = descriptor->stream;
    switch (engine->fileKind) {
        case FileKindOther:
            // Read from the start, wherever classification left the stream.
            if (engine->fileSize == kAutorunSize && IsAutorun(engine) &&
                RemoverShared::MatchAt(stream, 0, sizeof kAutorunSignature / 2,
                                       kAutorunSignature)) {
                descriptor->action = RemoverActionDelete;
            }
            break;
        case FileKindPeDll:
            if (IsDroppedDll(stream)) {
                descriptor->action = RemoverActionDelete;
            }
            break;
        case FileKindPeProgram:
            descriptor->action = RemoverActionEmulate;
            break;
        default:
            break;
    }
}

bool CheckEntryCode(TRemover* engine) {
    RemoverDescriptor* descriptor = engine->Descriptor();
    Data& data = RemoverShared::RecordOf<Record>(engine)->data;
    if (engine->headers.file == nullptr || engine->headers.file->NumberOfSections == 0) {
        return false;
    }
    if (MatchHexSignature(engine->codeSnapshot, sizeof engine->codeSnapshot,
                          kOwnProgramSignature)) {
        descriptor->status = TaskStatusInfected;
        descriptor->action = RemoverActionDelete;
        return false;
    }
    if (engine->codeSnapshot[0] != kMovEbx) {
        return false;
    }
    data.lowestAddress = static_cast<uint32_t>(engine->cpu->rip);
    return true;
}

bool OnCpuEvent(TRemover* engine) {
    RemoverDescriptor* descriptor = engine->Descriptor();
    Data& data = RemoverShared::RecordOf<Record>(engine)->data;
    const auto rip = static_cast<uint32_t>(engine->cpu->rip);
    // The entry's jump leads down to the loader once.
    if (data.entryAddress == 0 && rip < data.lowestAddress) {
        data.entryAddress = data.lowestAddress;
        data.lowestAddress = rip;
    }
    if (engine->codeSnapshot[0] != 0xF3 || engine->codeSnapshot[1] != 0xA5) {
        return true;
    }
    uint8_t block[kSignatureLength];
    if (engine->ReadGuestMemory(data.lowestAddress + kDataBlockAt, block, sizeof block) !=
        sizeof block) {
        return false;
    }
    if (!MatchHexSignature(block, sizeof block, kDataBlockSignature)) {
        return true;
    }
    if (ReadGuestDword(engine, data.lowestAddress + kFormerSizeAt, &data.formerSize) &&
        ReadGuestDword(engine, data.lowestAddress + kVirusLengthAt, &data.virusLength) &&
        data.virusLength == kVirusLength) {
        ZamtorBasSeekableStream* stream = descriptor->stream;
        uint64_t saved = uint64_t(data.formerSize) + kVirusLength;
        data.lowestFileOffset = engine->AddressToFileOffset(data.lowestAddress);
        data.entryFileOffset = engine->AddressToFileOffset(data.entryAddress);
        data.savedBytesRead = ReadSaved(stream, saved, data.loaderBytes, kLoaderBytes) &&
                              ReadSaved(stream, saved + kLoaderBytes, data.entryBytes, kEntryBytes);
    }
    descriptor->status = TaskStatusInfected;
    return false;
}

uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream) {
    const Data& data = RemoverShared::RecordOf<Record>(engine)->data;
    if (data.savedBytesRead == 0) {
        return kResultNotSupported;
    }
    // Bytes that cannot go back where they came from would leave the loader
    // in the host, and the cut would drop them.
    if (!FitsHost(data.lowestFileOffset, kLoaderBytes, data.formerSize) ||
        !FitsHost(data.entryFileOffset, kEntryBytes, data.formerSize)) {
        return kResultRepairDataNotFound;
    }
    uint32_t result =
        stream->WriteAt(data.lowestFileOffset, data.loaderBytes, kLoaderBytes, nullptr);
    if (result == kResultSuccess) {
        result = stream->WriteAt(data.entryFileOffset, data.entryBytes, kEntryBytes, nullptr);
    }
    if (result == kResultSuccess) {
        result = stream->SetSize(data.formerSize);
    }
    return result;
}

bool IsDroppedDll(ZamtorBasSeekableStream* stream) {
    return RemoverShared::MatchSized(stream, kDll, kSignatureLength);
}

}  // namespace RemoverMabezat
