#include <cstring>
#include <initializer_list>
#include <utility>

#include "remover/app.h"
#include "removers/removers.h"
#include "streams/streams.h"
#include "win32/live.h"

namespace RemoverParite {

namespace {

constexpr char kDllEntrySignature[] = "807C2408010F858601000060BE2E--44008DBED2";
constexpr char kVirusBodySignature[] = "558BEC81";
constexpr uint32_t kSignatureLength = 32;

// The decryptor walks forward in short steps; a longer jump is no such loop.
constexpr uint32_t kMostLoopStep = 16;
constexpr uint8_t kJnzShort = 0x75;
constexpr uint8_t kCallRel32 = 0xE8;
constexpr uint32_t kJnzShortLength = 2;
constexpr uint32_t kCallLength = 5;
// The virus's CALL comes within this many events of the loop's exit.
constexpr uint32_t kMostEventsToCall = 33;

// Fields of the host record, by offset.
constexpr uint32_t kRecordImageBase = 8;
constexpr uint32_t kRecordHostEntry = 12;
constexpr uint32_t kRecordBound = 16;
constexpr uint32_t kRecordInfectedSize = 20;
constexpr uint32_t kRecordMaskFlag = 27;
constexpr uint8_t kEntryMasked = 8;
constexpr uint32_t kRecordBlock1Offset = 44;
constexpr uint32_t kRecordBlock1 = 48;
constexpr uint32_t kRecordBlock2Offset = 56;
constexpr uint32_t kRecordBlock2 = 60;
constexpr uint32_t kBlockSize = 8;

Data& DataOf(TRemover* engine) {
    return RemoverShared::RecordOf<Record>(engine)->data;
}

uint32_t Rip(TRemover* engine) {
    return static_cast<uint32_t>(engine->cpu->rip);
}

bool RecordHolds(TRemover* engine, uint8_t* record) {
    const uint32_t bound = RemoverShared::Read32(record + kRecordBound);
    if (RemoverShared::Read32(record + kRecordImageBase) != engine->imageBase ||
        bound >= RemoverShared::Read32(record + kRecordInfectedSize) ||
        RemoverShared::Read32(record + kRecordBlock1Offset) >= bound ||
        RemoverShared::Read32(record + kRecordBlock2Offset) >= bound) {
        return false;
    }
    if (record[kRecordMaskFlag] == kEntryMasked) {
        UnmaskHostRecord(record);
    }
    const uint32_t entry = RemoverShared::Read32(record + kRecordHostEntry);
    // The heal drops the last section: the entry must lie in one before it.
    return entry <= engine->sizeOfImage &&
           RemoverShared::EntryInKeptSections(engine, engine->imageBase + entry,
                                              RemoverShared::SectionCount(engine->headers) - 1);
}

uint32_t RestoreHost(TRemover* engine, ZamtorBasSeekableStream* stream, PeHeaders* headers) {
    const uint8_t* record = DataOf(engine).hostRecord;
    for (const auto& [offsetField, block] : {std::pair{kRecordBlock1Offset, kRecordBlock1},
                                             std::pair{kRecordBlock2Offset, kRecordBlock2}}) {
        const uint32_t offset = RemoverShared::Read32(record + offsetField);
        if (offset == 0) {
            continue;
        }
        const uint32_t result = stream->WriteAt(offset, record + block, kBlockSize, nullptr);
        if (result != kResultSuccess) {
            return result;
        }
    }
    return PeRemoveLastSection(stream, headers, RemoverShared::Read32(record + kRecordHostEntry));
}

}  // namespace

Record Describe() {
    Record record{};
    record.common.size = sizeof record;
    record.common.flags = RemoverFlagReportCpuEvents;
    record.common.CheckMemory = W32MemoryCheck::Parite;
    record.common.OnFileClassified = OnFileClassified;
    record.common.CheckEntryCode = CheckEntryCode;
    record.common.Heal = Heal;
    return record;
}

uint32_t Install(TRemoverEx* run) {
    Record record = Describe();
    return run->InstallDescriptor(&record.common);
}

void OnFileClassified(TRemover* engine, RemoverDescriptor* descriptor) {
    if (engine->fileKind == FileKindPeProgram) {
        descriptor->action = RemoverActionEmulate;
    } else if (engine->fileKind == FileKindPeDll && engine->entryFileOffset != 0xFFFFFFFF &&
               RemoverShared::MatchAt(descriptor->stream, engine->entryFileOffset, kSignatureLength,
                                      kDllEntrySignature)) {
        descriptor->action = RemoverActionDelete;
    }
}

bool CheckEntryCode(TRemover* engine) {
    Data& data = DataOf(engine);
    engine->Descriptor()->OnCpuEvent = TrackLoopAddresses;
    data.addresses[0] = Rip(engine);
    data.count = 1;
    return true;
}

bool TrackLoopAddresses(TRemover* engine) {
    Data& data = DataOf(engine);
    const uint32_t address = Rip(engine);
    if (data.count == 0 || data.count > kMostLoopAddresses || address < data.addresses[0]) {
        return false;
    }
    const uint32_t newest = data.addresses[data.count - 1];
    if (uint64_t(address) > uint64_t(newest) + kMostLoopStep) {
        return false;
    }
    for (uint32_t i = 0; i < data.count; ++i) {
        if (data.addresses[i] != address) {
            continue;
        }
        // Back at the loop's closing JNZ: the loop ends where it falls through.
        if (engine->codeSnapshot[0] == kJnzShort) {
            data.loopEnd = newest + kJnzShortLength;
            engine->Descriptor()->OnCpuEvent = WaitLoopExit;
        }
        return true;
    }
    data.addresses[data.count++] = address;
    return data.count < kMostLoopAddresses;
}

bool WaitLoopExit(TRemover* engine) {
    Data& data = DataOf(engine);
    const uint32_t address = Rip(engine);
    if (address == data.loopEnd) {
        std::memset(data.addresses, 0, sizeof data.addresses);
        data.count = 0;
        engine->Descriptor()->OnCpuEvent = CheckVirusCall;
        return CheckVirusCall(engine);
    }
    return data.count != 0 && address >= data.addresses[0] &&
           address <= data.addresses[data.count - 1];
}

bool CheckVirusCall(TRemover* engine) {
    Data& data = DataOf(engine);
    RemoverDescriptor* descriptor = engine->Descriptor();
    const uint32_t address = Rip(engine);
    if (++data.count > kMostEventsToCall || address < engine->imageBase) {
        return false;
    }
    if (engine->codeSnapshot[0] != kCallRel32) {
        return true;
    }
    uint8_t record[kHostRecordSize];
    if (engine->ReadGuestMemory(address, record, sizeof record) != sizeof record) {
        return false;
    }
    const uint32_t target = address + kCallLength + RemoverShared::Read32(record + 1);
    uint8_t body[kSignatureLength] = {};
    const uint32_t count = engine->ReadGuestMemory(target, body, sizeof body);
    if (!MatchHexSignature(body, count, kVirusBodySignature)) {
        return false;
    }
    descriptor->status = RecordHolds(engine, record) ? TaskStatusInfected : TaskStatusCorrupt;
    std::memcpy(data.hostRecord, record, sizeof record);
    return false;
}

void UnmaskHostRecord(uint8_t* record) {
    uint8_t heap[2 * kBlockSize] = {};
    uint32_t size = 0;
    for (uint32_t i = 0; i < kBlockSize; ++i) {
        for (const uint8_t byte : {record[kRecordBlock1 + i], record[kRecordBlock2 + i]}) {
            uint32_t at = size++;
            heap[at] = byte;
            while (at > 0 && heap[at] > heap[(at - 1) / 2]) {
                const uint32_t parent = (at - 1) / 2;
                heap[at] = heap[parent];
                heap[parent] = byte;
                at = parent;
            }
        }
    }
    uint32_t entry = RemoverShared::Read32(record + kRecordHostEntry);
    for (uint32_t i = 0; i < sizeof heap; i += 4) {
        entry ^= RemoverShared::Read32(heap + i);
    }
    std::memcpy(record + kRecordHostEntry, &entry, sizeof entry);
}

uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream) {
    return RemoverShared::HealPe(engine, stream, RestoreHost);
}

}  // namespace RemoverParite
