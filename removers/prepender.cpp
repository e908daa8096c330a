// Prepender: the virus's program stands at the start of the file and the host
// follows it at a fixed offset, sits in its resources, or is written out by
// the virus itself when it runs. Its dropped files are known by size and code.
#include "native/crt.h"
#include "remover/app.h"
#include "remover/path.h"
#include "removers/config.h"
#include "removers/removers.h"
#include "streams/streams.h"
#include "win32/live.h"

namespace RemoverPrepender {

namespace {

constexpr RemoverShared::SizedSignature kDropped[] = {
    {0x6000, 18896, "63630000FFFFFFFF07000000D7E9EEC5F8E5E3006B65726E656C33322E646C6C"},
    {15875, 0x3400, "DEE9998E6E70C3F3F99B726B59DD0301F7C6FE266E65A64AC8CB701808161B61"},
    {0x51000, 20480, "83ECFC669D6A0C680000000068FFFFFFFF233C24C14424C2A8884C24F20B3C24"},
    {31576, 2224, "5E2A54B2DC3C5432D62A5027D42A5437DA2850A3542AD477D8285472D63A5472"},
    {0x50800, 20480, "03D0C18C24B0FFFFFFCFC18C24F2FFFFFF5C310424C04424F665D38C24A1FFFF"},
    {30288, 20480, "3541768CEA2B3A55766DC174181E604648A13AEA129907706361B636A813E638"},
};

// The variants known by 32 bytes at a fixed address. A host offset of 0: the
// host is the program's resource, and a file of `bareSize` is the virus alone.
struct Variant {
    uint32_t number;
    uint32_t address;
    const char* signature;
    uint32_t hostOffset;
    uint64_t bareSize;
};
constexpr Variant kVariants[] = {
    {65, 4387328, "629A31FDBC131E38157FDB5270379F5AA46C16659D80B364746E14660964007A", 34553, 0},
    {66, 4383232, "3816F57E3177F34A567F46603D5107D6CB6735266587609DCC9FECD4B320173C", 41614, 0},
    {67, 4198912, "153C2040008D44246850FF154C2040008B1D3820400068A02040008D4C246C51", 0, 335360},
    {68, 0x42F000, "8E923945DD8846D2D8CE6080F63ECAE0E9705F330292745BE1CFB1F22D7D5D1D", 67003, 0},
    {69, 4198912, "15502040008D44246850FF15582040008B2D4C20400068A82040008D4C246C51", 0, 0x51600},
    {70, 0x440000, "19214F6D29E4FFD63A389894C5DA94AF5525B09A89A91DCD1DD6EBAA30DAC2E2", 71528, 0},
};
constexpr uint32_t kWritingVariant = 71;
constexpr char kWritingStartCode[] =
    "558BEC83C4E053565733C08945E48945E08945EC8945E8B824304100E84B1FFFFF33C05568474341006"
    "4FF3064892033C055682243410064FF306489206A03E87420FFFF";
constexpr uint32_t kStartCodeRead = 128;
constexpr uint32_t kSignatureLength = 32;
constexpr uint64_t kDesktopIniMost = 10;
constexpr uint32_t kWrittenImageMost = 0x1000000;
constexpr uint32_t kWrittenImagePeek = 16;
constexpr uint32_t kCopyChunk = 4096;
constexpr ApiId kWriteFile = 0xFF8203BF;

const ApiOverride kHooks[] = {
    {{HookWriteFile, 0}, kWriteFile},
    {{nullptr, 0}, 0},
};

bool IsDesktopIni(const TRemover* engine) {
    const char16_t* name = PathFileName(engine->path);
    const char16_t expected[] = u"_desktop.ini";
    for (size_t i = 0; i < sizeof expected / sizeof expected[0]; ++i) {
        if (name[i] != expected[i]) {
            return false;
        }
    }
    return true;
}

bool MatchGuest(TRemover* engine, uint32_t address, uint32_t length, const char* signature) {
    uint8_t bytes[kStartCodeRead];
    const uint32_t count = engine->ReadGuestMemory(address, bytes, length);
    return MatchHexSignature(bytes, count, signature);
}

// Moves the host to the start of the file: `size` bytes from `from`, or up to
// the end of the file when `size` is 0. The file is cut after it.
uint32_t MoveHost(ZamtorBasSeekableStream* stream, uint64_t from, uint64_t size) {
    auto* chunk = static_cast<uint8_t*>(CrtAlloc(kCopyChunk));
    if (chunk == nullptr) {
        return kResultOutOfMemory;
    }
    uint32_t result = kResultSuccess;
    uint64_t done = 0;
    while (size == 0 || done < size) {
        uint32_t count = 0;
        const uint32_t wanted =
            size != 0 && size - done < kCopyChunk ? static_cast<uint32_t>(size - done) : kCopyChunk;
        // A host of known size must be there whole; otherwise the end of the
        // file ends it, and any other failure ends the heal.
        result = stream->ReadAt(static_cast<int64_t>(from + done), chunk, wanted,
                                size != 0 ? nullptr : &count);
        if (size != 0 && result == kResultSuccess) {
            count = wanted;
        } else if (size == 0 && result == kResultEndOfFile) {
            result = kResultSuccess;
            break;
        } else if (result != kResultSuccess && result != kResultShortRead) {
            break;
        }
        result = stream->WriteAt(static_cast<int64_t>(done), chunk, count, nullptr);
        if (result != kResultSuccess) {
            break;
        }
        done += count;
    }
    CrtFree(chunk);
    if (result == kResultSuccess) {
        result = stream->SetSize(done);
    }
    return result;
}

// In the healed file's folder, as the scan held it: never looked up by its
// path again.
void DeleteCompanion(TRemover* engine) {
    const char16_t* name = PathFileName(engine->path);
    const size_t capacity = TextLength(name) + sizeof u" .exe" / sizeof(char16_t);
    auto* companion = static_cast<char16_t*>(CrtAlloc(capacity * sizeof(char16_t)));
    if (companion != nullptr && CompanionPath(name, companion, capacity)) {
        engine->DeleteBesideScanned(companion);
    }
    CrtFree(companion);
}

}  // namespace

uint32_t Install(TRemoverEx* run) {
    Record record{};
    record.common.size = sizeof record;
    record.common.flags = RemoverFlagNoAllowList;
    record.common.stepBudget = 0x80000000;
    record.common.CheckMemory = W32MemoryCheck::Prepender;
    record.common.SetUpEmulator = SetUpEmulator;
    record.common.OnFileClassified = OnFileClassified;
    record.common.CheckEntryCode = CheckEntryCode;
    record.common.Heal = Heal;
    return run->InstallDescriptor(&record.common);
}

void SetUpEmulator(TRemover* engine) {
    RemoverShared::InstallHooks(engine, kHooks, nullptr);
}

void OnFileClassified(TRemover* engine, RemoverDescriptor* descriptor) {
    switch (engine->fileKind) {
        case FileKindOther:
            if (engine->fileSize <= kDesktopIniMost && IsDesktopIni(engine)) {
                descriptor->action = RemoverActionDelete;
            }
            break;
        case FileKindPeDll:
            if (IsDroppedFile(descriptor->stream)) {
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
    if (engine->headers.file == nullptr || engine->headers.file->NumberOfSections <= 1) {
        return false;
    }
    data.hostIsResource = 0;
    data.hostSize = 0;
    const uint64_t fileSize = engine->fileSize;
    for (const Variant& variant : kVariants) {
        if (!MatchGuest(engine, variant.address, kSignatureLength, variant.signature)) {
            continue;
        }
        if (variant.hostOffset != 0) {
            data.hostOffset = variant.hostOffset;
            data.variant = variant.number;
            break;
        }
        if (fileSize == variant.bareSize) {
            descriptor->status = TaskStatusInfected;
            descriptor->action = RemoverActionDelete;
            return false;
        }
        if (FindHostResource(engine)) {
            data.hostIsResource = 1;
            data.variant = variant.number;
            // A resource reaching past the end of the file would leave the
            // virus's bytes behind the host; an empty one holds no host.
            if (data.hostOffset == 0 || data.hostSize == 0 ||
                data.hostOffset + data.hostSize > fileSize) {
                descriptor->status = TaskStatusCantClean;
                return false;
            }
            break;
        }
    }
    if (data.hostOffset != 0) {
        if (data.hostOffset == fileSize) {
            descriptor->status = TaskStatusInfected;
            descriptor->action = RemoverActionDelete;
            return false;
        }
        if (data.hostOffset < fileSize) {
            descriptor->status = TaskStatusCantClean;
            char mz[4] = {};
            if (descriptor->stream->ReadAt(static_cast<int64_t>(data.hostOffset), mz, sizeof mz,
                                           nullptr) == kResultSuccess &&
                mz[0] == 'M' && mz[1] == 'Z') {
                descriptor->status = TaskStatusInfected;
            }
            return false;
        }
    }
    if (MatchGuest(engine, static_cast<uint32_t>(engine->cpu->rip), kStartCodeRead,
                   kWritingStartCode)) {
        descriptor->status = TaskStatusInfected;
        data.variant = kWritingVariant;
        return true;
    }
    return false;
}

bool FindHostResource(TRemover* engine) {
    Data& data = RemoverShared::RecordOf<Record>(engine)->data;
    const uint32_t entry = engine->FindResource("BIN", 103);
    uint32_t fields[4] = {};  // data RVA, size, code page, reserved
    if (entry == 0 || engine->ReadGuestMemory(entry, fields, sizeof fields) != sizeof fields) {
        return false;
    }
    const uint32_t offset = engine->AddressToFileOffset(engine->imageBase + fields[0]);
    // Outside every section there is no host to find in the file.
    data.hostOffset = offset == 0xFFFFFFFF ? 0 : offset;
    data.hostSize = fields[1];
    return true;
}

ApiStatus HookWriteFile(CpuContext* context, const uint64_t* args) {
    TRemover* engine = RemoverShared::EngineOfHook(context);
    const auto buffer = static_cast<uint32_t>(args[1]);
    const auto count = static_cast<uint32_t>(args[2]);
    uint8_t peek[kWrittenImagePeek];
    if (count >= RemoverConfig::kWrittenImageLeast && count <= kWrittenImageMost &&
        engine->ReadGuestMemory(buffer, peek, sizeof peek) == sizeof peek && peek[0] == 'M' &&
        peek[1] == 'Z') {
        void* image = CrtAlloc(count);
        // Only a whole image is worth keeping.
        if (image != nullptr && engine->ReadGuestMemory(buffer, image, count) == count) {
            engine->SetScratchBuffer(image, count);
        } else {
            CrtFree(image);
        }
    }
    return kEmuEventStop;
}

uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream) {
    const Data& data = RemoverShared::RecordOf<Record>(engine)->data;
    if (const void* image = engine->GetScratchBuffer(); image != nullptr) {
        const uint32_t size = engine->GetScratchSize();
        uint32_t result = stream->WriteAt(0, image, size, nullptr);
        // The host is the whole file: nothing of the virus may follow it.
        if (result == kResultSuccess) {
            result = stream->SetSize(size);
        }
        return result;
    }
    // Nothing written out, or no host to move: copying would leave the virus.
    if (data.variant == kWritingVariant || data.hostOffset == 0) {
        return kResultRepairDataNotFound;
    }
    const uint32_t result = MoveHost(stream, data.hostOffset, data.hostSize);
    if (result == kResultSuccess && data.hostIsResource != 0) {
        DeleteCompanion(engine);
    }
    return result;
}

bool IsDroppedFile(ZamtorBasSeekableStream* stream) {
    return RemoverShared::MatchSized(stream, kDropped, kSignatureLength);
}

bool CompanionPath(const char16_t* path, char16_t* out, size_t capacity) {
    const char16_t* name = PathFileName(path);
    const char16_t* dot = nullptr;
    for (const char16_t* at = name; *at != 0; ++at) {
        if (at[0] == u'.' && at[1] == u'e' && at[2] == u'x' && at[3] == u'e') {
            dot = at;
            break;
        }
    }
    const char16_t suffix[] = u" .exe";
    const size_t kept = static_cast<size_t>(dot - path);
    if (dot == nullptr || kept + sizeof suffix / sizeof suffix[0] > capacity) {
        return false;
    }
    for (size_t i = 0; i < kept; ++i) {
        out[i] = path[i];
    }
    for (size_t i = 0; i < sizeof suffix / sizeof suffix[0]; ++i) {
        out[kept + i] = suffix[i];
    }
    return true;
}

}  // namespace RemoverPrepender
