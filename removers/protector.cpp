// Protector, the default remover: the packer's entry code names where its
// last section keeps the host image, XOR-encoded with one key byte (bytes 0
// and the key itself stay as they are). The decoded image replaces the file.

#include "native/crt.h"
#include "remover/app.h"
#include "removers/removers.h"
#include "streams/streams.h"

namespace RemoverProtector {

namespace {

constexpr char kEntrySignature[] =
    "558BEC83C4E0C745FC------00C745F8--------C745F4--------C745F0--000000C745EC--000000";
constexpr uint32_t kEntryRead = 64;
constexpr uint32_t kOffsetAt = 9;
constexpr uint32_t kSizeAt = 16;
constexpr uint32_t kKeyAt = 37;
constexpr uint32_t kLeastNewHeader = 64;
constexpr uint32_t kNoOffset = 0xFFFFFFFF;
constexpr uint16_t kMachineI386 = 0x14C;

// An i386 PE image, every header field it is judged by inside it.
bool IsI386Image(const uint8_t* image, uint32_t size) {
    if (size < kLeastNewHeader || image[0] != 'M' || image[1] != 'Z') {
        return false;
    }
    const uint32_t lfanew = RemoverShared::Read32(image + 0x3C);
    if (lfanew < kLeastNewHeader || uint64_t(lfanew) + 6 > size) {
        return false;
    }
    const uint8_t* nt = image + lfanew;
    return nt[0] == 'P' && nt[1] == 'E' && nt[2] == 0 && nt[3] == 0 &&
           (nt[4] | nt[5] << 8) == kMachineI386;
}

}  // namespace

uint32_t Install(TRemoverEx* run) {
    Record record{};
    record.common.size = sizeof record;
    record.common.OnFileClassified = RemoverShared::ClassifyPeForEmulation;
    record.common.CheckEntryCode = CheckEntryCode;
    record.common.Heal = Heal;
    return run->InstallDescriptor(&record.common);
}

bool CheckEntryCode(TRemover* engine) {
    RemoverDescriptor* descriptor = engine->Descriptor();
    Data& data = RemoverShared::RecordOf<Record>(engine)->data;
    const PeFileHeader* file = engine->headers.file;
    uint8_t code[kEntryRead] = {};
    // The whole prologue is read from the guest: the snapshot holds 32 bytes.
    const uint32_t count =
        engine->ReadGuestMemory(static_cast<uint32_t>(engine->cpu->rip), code, sizeof code);
    if (file == nullptr || file->NumberOfSections == 0 || engine->headers.sections == nullptr ||
        !MatchHexSignature(code, count, kEntrySignature)) {
        return false;
    }
    const PeSectionHeader& last = engine->headers.sections[file->NumberOfSections - 1];
    data.storedAddress =
        engine->imageBase + last.VirtualAddress + RemoverShared::Read32(code + kOffsetAt);
    data.storedFileOffset = engine->AddressToFileOffset(data.storedAddress);
    data.storedSize = RemoverShared::Read32(code + kSizeAt);
    data.key = code[kKeyAt];
    descriptor->status = TaskStatusInfected;
    if (data.storedSize == 0) {
        descriptor->action = RemoverActionDelete;
    }
    return false;
}

uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream) {
    const Data& data = RemoverShared::RecordOf<Record>(engine)->data;
    uint64_t fileSize = 0;
    if (const uint32_t result = stream->GetSize(&fileSize); result != kResultSuccess) {
        return result;
    }
    // A range the file does not hold is refused before anything is claimed.
    if (data.storedFileOffset == kNoOffset ||
        uint64_t(data.storedFileOffset) + data.storedSize > fileSize ||
        data.storedSize < kLeastNewHeader) {
        return kResultProtectorRefused;
    }
    auto* image = static_cast<uint8_t*>(CrtAlloc(data.storedSize));
    if (image == nullptr) {
        return kResultOutOfMemory;
    }
    uint32_t result = stream->ReadAt(data.storedFileOffset, image, data.storedSize, nullptr);
    if (result == kResultSuccess) {
        for (uint32_t i = 0; i < data.storedSize; ++i) {
            if (image[i] != 0 && image[i] != data.key) {
                image[i] ^= data.key;
            }
        }
        result = IsI386Image(image, data.storedSize) ? kResultSuccess : kResultProtectorRefused;
    }
    if (result == kResultSuccess) {
        result = stream->WriteAt(0, image, data.storedSize, nullptr);
    }
    if (result == kResultSuccess) {
        result = stream->SetSize(data.storedSize);
    }
    CrtFree(image);
    return result;
}

}  // namespace RemoverProtector
