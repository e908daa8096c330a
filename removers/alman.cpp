// Alman: the virus allocates room for itself with VirtualAlloc, opens
// linkinfo.dll to replace it, then copies the host's entry bytes home with
// REP MOVSB and returns to the host entry it pushed. The hooks follow it to
// that copy; the heal writes the bytes back and drops the body. Its driver
// and its linkinfo.dll are recognised by size and code.
#include <cstring>

#include "native/crt.h"
#include "remover/app.h"
#include "removers/removers.h"
#include "streams/streams.h"
#include "win32/live.h"

namespace RemoverAlman {

namespace {

constexpr uint64_t kCodeLength = 32;
constexpr uint64_t kDriverCodeOffset = 1152;
constexpr uint64_t kLinkinfoCodeOffset = 1024;

constexpr RemoverShared::SizedSignature kDrivers[] = {
    {0x4200, kDriverCodeOffset, "558BEC518365FC00837D1000763D8B450C53568B75082BC6578B3D102C010089"},
    {0x4300, kDriverCodeOffset, "558BEC518365FC00837D1000763D8B450C53568B75082BC6578B3D902B010089"},
};
constexpr RemoverShared::SizedSignature kLinkinfos[] = {
    {0x9200, kLinkinfoCodeOffset, "558BEC83EC1C8D45FC5068FF010F00FF"},
    {0xB600, kLinkinfoCodeOffset, "FF7424086800BF0010FF74240CE85643"},
};

// The code the virus runs when VirtualAlloc returns, one per variant.
constexpr char kOwnSectionCode[] = "8945F8FCBE1110400003F3B9030000008BF8F3A4";
constexpr char kAppendedCode[] = "85C00F844E0100008945C0E8050200008945B0";
// Variant 66 loads its body's RVA here.
constexpr uint32_t kBodyRvaAt = 20;

constexpr uint32_t kAllowed[] = {
    0xFF8201AC,  // GetProcAddress
    0xFF82039B,  // VirtualAlloc
    0xFF8201FF,  // GetWindowsDirectoryA
    0xFF8203DB,  // lstrcat
    0xFF8203DC,  // lstrcatA
    0xFF820168,  // GetFileAttributesA
    0xFF820058,  // CreateFileA
    0,
};
constexpr ApiOverride kHooks[] = {
    {{HookVirtualAlloc, 0}, 0xFF82039B},
    {{HookCreateFileA, 0}, 0xFF820058},
    {},
};

constexpr uint32_t kMemCommit = 0x1000;
constexpr uint32_t kPageExecuteReadWrite = 0x40;
constexpr uint32_t kInvalidHandle = 0xFFFFFFFF;
constexpr uint32_t kPathBytes = 260;
constexpr const char* kLinkinfoPaths[] = {"C:\\Windows\\linkinfo.dll",
                                          "C:\\Windows\\\\linkinfo.dll"};

constexpr uint32_t kSectionWritable = 0x80000000;
// A last VirtualSize this large was not the host's.
constexpr uint32_t kImplausibleVirtualSize = 0x10000000;
constexpr uint32_t kDosInitialIp = 0x14;
constexpr uint32_t kDosInitialCs = 0x16;
constexpr uint32_t kDosHeaderSize = 64;

Data& DataOf(TRemover* engine) {
    return RemoverShared::RecordOf<Record>(engine)->data;
}

// The saved bytes must land inside the raw data of the section that holds
// their address; anything else would overwrite another section or nothing.
bool SavedBytesFit(const Data& data, const PeHeaders& headers) {
    const uint32_t rva = data.destination - headers.optional->ImageBase;
    for (uint32_t i = 0; i < headers.file->NumberOfSections; ++i) {
        const PeSectionHeader& section = headers.sections[i];
        if (rva - section.VirtualAddress < section.VirtualSize) {
            const uint64_t start = section.PointerToRawData;
            const uint64_t end = start + section.SizeOfRawData;
            return data.destinationOffset >= start &&
                   uint64_t(data.destinationOffset) + data.savedCount <= end;
        }
    }
    return false;
}

uint32_t Repair(TRemover* engine, ZamtorBasSeekableStream* stream, PeHeaders* headers) {
    const Data& data = DataOf(engine);
    const uint32_t count = headers->file->NumberOfSections;
    if (headers->sections == nullptr || count == 0) {
        return kResultFailed;
    }
    PeSectionHeader& last = headers->sections[count - 1];
    PeOptionalHeader32& optional = *headers->optional;
    const uint32_t cut = data.virusStart - data.lastSectionStart;
    uint32_t virtualSize = last.VirtualSize;
    if (data.variant == kVariantAppended) {
        if (virtualSize >= kImplausibleVirtualSize) {
            virtualSize = cut;
        }
        if (virtualSize == 0 && cut == 0) {
            return kResultFailed;
        }
    }
    // Everything the heal writes is checked before the first write: a cut
    // outside the last section's raw data would leave the body in place
    // while the file is reported clean.
    if (!SavedBytesFit(data, *headers) ||
        (data.variant != kVariantOwnSection && data.variant != kVariantAppended) ||
        (data.variant == kVariantAppended && (cut == 0 || cut > last.SizeOfRawData))) {
        return kResultRepairDataNotFound;
    }
    uint32_t result = kResultSuccess;
    if (headers->dos->e_lfanew > kDosHeaderSize) {
        auto* dos = reinterpret_cast<uint8_t*>(headers->dos);
        std::memset(dos + kDosInitialIp, 0, 2);
        std::memset(dos + kDosInitialCs, 0, 2);
        result = stream->WriteAt(0, headers->dos, kDosHeaderSize, nullptr);
    }
    if (result == kResultSuccess) {
        result = stream->WriteAt(data.destinationOffset, data.saved, data.savedCount, nullptr);
    }
    if (result != kResultSuccess) {
        return result;
    }
    const uint32_t entryPoint = data.hostEntry - optional.ImageBase;
    if (data.variant == kVariantOwnSection) {
        result = PeRemoveLastSection(stream, headers, entryPoint);
    } else {
        optional.AddressOfEntryPoint = entryPoint;
        result = PeTruncateLastSection(stream, headers, virtualSize, cut);
    }
    return result == kResultSuccess ? kRemoverCleanedScanAgain : result;
}

}  // namespace

uint32_t Install(TRemoverEx* run) {
    Record record{};
    record.common.size = sizeof record;
    record.common.stepBudget = 0x600000;
    record.common.CheckMemory = W32MemoryCheck::Alman;
    record.common.OnEntryReached = OnEntryReached;
    record.common.SetUpEmulator = SetUpEmulator;
    record.common.OnFileClassified = OnFileClassified;
    record.common.CheckEntryCode = CheckEntryCode;
    record.common.OnCpuEvent = OnCpuEvent;
    record.common.Heal = Heal;
    return run->InstallDescriptor(&record.common);
}

void OnEntryReached(TRemover* engine) {
    engine->SetAllowedApis(kAllowed);
}

void SetUpEmulator(TRemover* engine) {
    RemoverShared::InstallHooks(engine, kHooks, DataOf(engine).originals);
}

void OnFileClassified(TRemover* engine, RemoverDescriptor* descriptor) {
    ZamtorBasSeekableStream* stream = descriptor->stream;
    if ((engine->fileKind == FileKindNativeDriver && IsInfectedDriver(stream)) ||
        (engine->fileKind == FileKindPeDll && IsInfectedLinkinfo(stream))) {
        descriptor->action = RemoverActionDelete;
    } else if (engine->fileKind == FileKindPeProgram) {
        descriptor->action = RemoverActionEmulate;
    }
}

bool CheckEntryCode(TRemover* engine) {
    const PeHeaders& headers = engine->headers;
    if (headers.sections == nullptr || headers.file->NumberOfSections == 0) {
        return false;
    }
    const uint32_t index = engine->SectionIndexOfAddress(engine->entryVa);
    if (index == 0xFFFFFFFF || (headers.sections[index].Characteristics & kSectionWritable) == 0) {
        return false;
    }
    const PeSectionHeader& last = headers.sections[headers.file->NumberOfSections - 1];
    DataOf(engine).lastSectionStart = engine->imageBase + last.VirtualAddress;
    return true;
}

ApiStatus HookVirtualAlloc(CpuContext* context, const uint64_t* args) {
    TRemover* engine = RemoverShared::EngineOfHook(context);
    Data& data = DataOf(engine);
    if (args[0] != 0 || args[2] != kMemCommit || args[3] != kPageExecuteReadWrite) {
        return RemoverShared::kHookStopRun;
    }
    uint32_t caller = 0;
    uint8_t code[32];
    if (!RemoverShared::HookCallerReturn(engine, context, &caller) ||
        engine->ReadGuestMemory(caller, code, sizeof code) != sizeof code) {
        return RemoverShared::kHookStopRun;
    }
    if (MatchHexSignature(code, sizeof code, kOwnSectionCode)) {
        data.variant = kVariantOwnSection;
    } else if (MatchHexSignature(code, sizeof code, kAppendedCode)) {
        uint32_t bodyRva = 0;
        std::memcpy(&bodyRva, code + kBodyRvaAt, sizeof bodyRva);
        data.variant = kVariantAppended;
        data.virusStart = engine->imageBase + bodyRva;
    } else {
        return RemoverShared::kHookStopRun;
    }
    return TRemover::CallReplacedSlot(&data.originals[0], context, args);
}

ApiStatus HookCreateFileA(CpuContext* context, const uint64_t* args) {
    TRemover* engine = RemoverShared::EngineOfHook(context);
    // Read in peek mode: a path that ends just before an unmapped page
    // still reads, with zeros after it.
    char path[kPathBytes + 1] = {};
    engine->ReadGuestMemory(static_cast<uint32_t>(args[0]), path, kPathBytes);
    for (const char* linkinfo : kLinkinfoPaths) {
        if (CrtStrICmp(path, linkinfo) == 0) {
            engine->Descriptor()->OnGuestStopped = OnGuestStopped;
            context->gpr[kCpuRax] = kInvalidHandle;
            break;
        }
    }
    return RemoverShared::kHookStopRun;
}

bool OnGuestStopped(TRemover* engine) {
    RemoverDescriptor* descriptor = engine->Descriptor();
    descriptor->flags |= RemoverFlagReportCpuEvents;
    descriptor->OnGuestStopped = nullptr;
    return true;
}

bool OnCpuEvent(TRemover* engine) {
    const uint64_t* registers = engine->registers;
    if (registers == nullptr || engine->codeSnapshot[0] != 0xF3 ||
        engine->codeSnapshot[1] != 0xA4 ||
        static_cast<uint32_t>(registers[kCpuRdi]) != engine->entryVa) {
        return true;
    }
    Data& data = DataOf(engine);
    const uint32_t count = static_cast<uint32_t>(registers[kCpuRcx]);
    // The guest's count: outside what the record holds there is no verdict.
    if (count == 0 || count > kMostSavedBytes) {
        return false;
    }
    data.savedCount = count;
    data.destination = static_cast<uint32_t>(registers[kCpuRdi]);
    data.destinationOffset = engine->AddressToFileOffset(data.destination);
    uint32_t hostEntry = 0;
    if (engine->ReadGuestMemory(static_cast<uint32_t>(registers[kCpuRsi]), data.saved, count) ==
            count &&
        engine->ReadGuestMemory(static_cast<uint32_t>(registers[kCpuRsp]), &hostEntry,
                                sizeof hostEntry) == sizeof hostEntry) {
        data.hostEntry = hostEntry;
        engine->Descriptor()->status = TaskStatusInfected;
    }
    return false;
}

uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream) {
    return RemoverShared::HealPe(engine, stream, Repair);
}

bool IsInfectedDriver(ZamtorBasSeekableStream* stream) {
    return RemoverShared::MatchSized(stream, kDrivers, kCodeLength);
}

bool IsInfectedLinkinfo(ZamtorBasSeekableStream* stream) {
    return RemoverShared::MatchSized(stream, kLinkinfos, kCodeLength);
}

}  // namespace RemoverAlman
