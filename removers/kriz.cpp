#include <cstring>

#include "cpu/cpu.h"
#include "remover/app.h"
#include "removers/config.h"
#include "removers/removers.h"
#include "streams/streams.h"
#include "win32/live.h"

namespace RemoverKriz {

namespace {

// Smaller files are not the virus's hosts.
constexpr uint64_t kSmallestProgram = 4096;
constexpr uint64_t kSmallestDll = 0x50000;
constexpr uint8_t kVariantPlain = 65;
constexpr uint8_t kVariantVirusCall = 66;
constexpr uint32_t kLongestStep = 16;
constexpr uint32_t kMostSkipEvents = 11;
constexpr uint32_t kMostCatchEvents = 17;
constexpr uint32_t kMostMarkerEvents = 0x100001;
constexpr uint32_t kDecryptedLength = 256;
constexpr uint32_t kFirstMarkerOffset = 160;
constexpr uint32_t kLastMarkerOffset = 208;
constexpr uint32_t kThunkLength = 6;
constexpr uint32_t kThunkCount = 3;
constexpr uint32_t kThunkBlock = 16;
constexpr uint32_t kCallLength = 5;
constexpr char kVirusText[] = "C:\\VIRUS";
constexpr uint32_t kVirusTextOffset = 8;
constexpr uint8_t kCall = 0xE8;
constexpr uint8_t kRet = 0xC3;
constexpr const char* kHostJumps[] = {"89442424EB", "89442424E8"};

Data& DataOf(TRemover* engine) {
    return RemoverShared::RecordOf<Record>(engine)->data;
}

uint32_t Rip(TRemover* engine) {
    return static_cast<uint32_t>(engine->cpu->rip);
}

void RecordAddress(Data& data, uint32_t address) {
    data.eventAddresses[data.addressCount++] = address;
    data.highestAddress = address;
}

bool HoldsMarker(const uint8_t* bytes) {
    for (uint32_t offset = kFirstMarkerOffset; offset <= kLastMarkerOffset; ++offset) {
        for (const std::string_view marker : RemoverKrizConfig::kMarkerTexts) {
            if (std::memcmp(bytes + offset, marker.data(), marker.size()) == 0) {
                return true;
            }
        }
    }
    return false;
}

// The CALL at RIP goes to three JMP [mem] thunks.
bool CallsThunks(TRemover* engine) {
    int32_t displacement = 0;
    std::memcpy(&displacement, engine->codeSnapshot + 1, sizeof displacement);
    const uint32_t target = Rip(engine) + kCallLength + static_cast<uint32_t>(displacement);
    uint8_t thunks[kThunkBlock] = {};
    if (engine->ReadGuestMemory(target, thunks, sizeof thunks) != sizeof thunks) {
        return false;
    }
    for (uint32_t i = 0; i < kThunkCount; ++i) {
        if (thunks[i * kThunkLength] != 0xFF || thunks[i * kThunkLength + 1] != 0x25) {
            return false;
        }
    }
    return true;
}

uint32_t Repair(TRemover* engine, ZamtorBasSeekableStream* stream, PeHeaders* headers) {
    const Data& data = DataOf(engine);
    PeOptionalHeader32& optional = *headers->optional;
    const uint32_t base = optional.ImageBase;
    const uint32_t index = RemoverShared::SectionOfRva(*headers, data.lowestAddress - base);
    if (index == 0xFFFFFFFF) {
        return kResultRepairDataNotFound;
    }
    const PeSectionHeader& section = headers->sections[index];
    const uint32_t virus =
        data.lowestAddress - base - section.VirtualAddress + section.PointerToRawData;
    const uint64_t end = uint64_t(section.PointerToRawData) + section.SizeOfRawData;
    const uint32_t entryPoint = data.hostEntry - base;
    // The host must not start inside what is zeroed.
    const uint32_t entry = RemoverShared::RvaToFileOffset(*headers, entryPoint);
    if (virus != 0 && entry != 0xFFFFFFFF && entry >= virus && entry < end) {
        return kResultRepairDataNotFound;
    }
    optional.AddressOfEntryPoint = entryPoint;
    const uint32_t result =
        stream->WriteAt(headers->dos->e_lfanew + 24, &optional, sizeof optional, nullptr);
    if (result != kResultSuccess || virus == 0) {
        return result;
    }
    return RemoverShared::WriteZeros(stream, virus, end);
}

}  // namespace

uint32_t Install(TRemoverEx* run) {
    Record record{};
    record.common.size = sizeof record;
    record.common.flags = RemoverFlagReportCpuEvents;
    record.common.CheckMemory = W32MemoryCheck::Kriz;
    record.common.OnFileClassified = OnFileClassified;
    record.common.Heal = Heal;
    return run->InstallDescriptor(&record.common);
}

void OnFileClassified(TRemover* engine, RemoverDescriptor* descriptor) {
    if (engine->fileKind == FileKindPeProgram && engine->fileSize >= kSmallestProgram) {
        descriptor->action = RemoverActionEmulate;
        descriptor->CheckEntryCode = CheckProgramEntryCode;
    } else if (engine->fileKind == FileKindPeDll && engine->fileSize >= kSmallestDll) {
        descriptor->action = RemoverActionEmulate;
        descriptor->CheckEntryCode = CheckDllEntryCode;
    }
}

bool CheckDllEntryCode(TRemover* engine) {
    Data& data = DataOf(engine);
    engine->Descriptor()->OnCpuEvent = FindMarkerText;
    data.retSeen = false;
    data.lowestAddress = Rip(engine);
    return true;
}

bool FindMarkerText(TRemover* engine) {
    Data& data = DataOf(engine);
    if (++data.addressCount > kMostMarkerEvents) {
        return false;
    }
    if (engine->codeSnapshot[0] != kRet) {
        return true;
    }
    uint8_t decrypted[kDecryptedLength];
    if (engine->ReadGuestMemory(data.lowestAddress, decrypted, sizeof decrypted) !=
        sizeof decrypted) {
        return false;
    }
    if (HoldsMarker(decrypted)) {
        engine->Descriptor()->status = TaskStatusInfected;
        engine->Descriptor()->action = RemoverActionDelete;
    }
    return false;
}

bool CheckProgramEntryCode(TRemover* engine) {
    Data& data = DataOf(engine);
    const uint8_t* code = engine->codeSnapshot;
    // PUSHFD; PUSHAD after the entry's first byte.
    if (code[1] != 0x9C || code[2] != 0x60) {
        return false;
    }
    data.lowestAddress = Rip(engine);
    if (std::memcmp(code + kVirusTextOffset, kVirusText, sizeof kVirusText - 1) == 0) {
        data.variant = kVariantVirusCall;
        engine->Descriptor()->OnCpuEvent = SkipVirusCall;
    } else {
        data.variant = kVariantPlain;
        RecordAddress(data, Rip(engine));
        engine->Descriptor()->OnCpuEvent = TrackLoopAddresses;
    }
    return true;
}

bool TrackLoopAddresses(TRemover* engine) {
    Data& data = DataOf(engine);
    const uint32_t address = Rip(engine);
    const uint32_t last = data.eventAddresses[data.addressCount - 1];
    if (address < data.eventAddresses[0] || (address > last && address - last > kLongestStep)) {
        return false;
    }
    for (uint32_t i = 0; i < data.addressCount; ++i) {
        if (data.eventAddresses[i] == address) {
            data.loopAddress = address;
            engine->Descriptor()->OnCpuEvent = WaitLoopExit;
            return true;
        }
    }
    RecordAddress(data, address);
    return data.addressCount < kMostEventAddresses;
}

bool WaitLoopExit(TRemover* engine) {
    Data& data = DataOf(engine);
    const uint32_t address = Rip(engine);
    if (address > data.highestAddress) {
        data.addressCount = 0;
        engine->Descriptor()->OnCpuEvent = CatchHostEntry;
        return CatchHostEntry(engine);
    }
    return address >= data.eventAddresses[0];
}

bool SkipVirusCall(TRemover* engine) {
    Data& data = DataOf(engine);
    if (++data.addressCount > kMostSkipEvents) {
        return false;
    }
    if ((data.stageFlags & 1) == 0) {
        if (engine->codeSnapshot[0] == kCall) {
            data.stageFlags |= 1;
        }
        return true;
    }
    if (engine->codeSnapshot[0] != kCall || !CallsThunks(engine)) {
        return false;
    }
    // The virus's API call is not made: it answers failure and drops its
    // one argument.
    CpuContext* cpu = engine->cpu;
    cpu->gpr[kCpuRax] = 0xFFFFFFFF;
    cpu->gpr[kCpuRsp] = static_cast<uint32_t>(cpu->gpr[kCpuRsp] + 4);
    cpu->rip = static_cast<uint32_t>(cpu->rip + kCallLength);
    data.addressCount = 0;
    engine->Descriptor()->OnCpuEvent = CatchHostEntry;
    return true;
}

bool CatchHostEntry(TRemover* engine) {
    Data& data = DataOf(engine);
    const uint32_t address = Rip(engine);
    if (++data.addressCount > kMostCatchEvents || address < engine->imageBase) {
        return false;
    }
    if (address < data.lowestAddress) {
        data.lowestAddress = address;
    }
    const uint8_t* code = engine->codeSnapshot;
    if (!data.callSeen) {
        data.callSeen = code[0] == kCall;
        return true;
    }
    if (!data.retSeen) {
        data.retSeen = code[0] == kRet;
        return true;
    }
    if (!data.movSeen) {
        data.movSeen = code[0] == 0x8B && code[1] == 0xC5;  // MOV EAX, EBP
        return true;
    }
    for (const char* jump : kHostJumps) {
        if (MatchHexSignature(code, sizeof engine->codeSnapshot, jump)) {
            data.hostEntry = static_cast<uint32_t>(engine->cpu->gpr[kCpuRax]);
            if (data.hostEntry > engine->imageBase && data.hostEntry < engine->endOfImage) {
                engine->Descriptor()->status = TaskStatusInfected;
            }
            return false;
        }
    }
    return true;
}

uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream) {
    if (DataOf(engine).variant != kVariantPlain) {
        return kResultRepairDataNotFound;
    }
    return RemoverShared::HealPe(engine, stream, Repair);
}

}  // namespace RemoverKriz
