// Dundun: the virus adds two sections, its body holding the entry point and
// an empty one with raw data. Its first LoadLibraryA("user32.dll") returns to
// code whose tail pushes the host entry and returns to it; the heal drops
// both sections and puts that entry back.
#include <cstring>

#include "remover/app.h"
#include "removers/removers.h"
#include "win32/live.h"

namespace RemoverDundun {

namespace {

constexpr uint32_t kAllowed[] = {
    0xFF82025D,  // LoadLibraryA
    0,
};

// The tail of the code after the call, ending in PUSH host entry; RET.
constexpr char kTailCode[] =
    "E8660400008D5DDF536A06FF75A9E8B004000083C47433C0648F0083C4046168--------C3";
constexpr uint32_t kTailAfterReturn = 378;
constexpr uint32_t kTailBytes = 48;
constexpr uint32_t kHostEntryAt = 32;
// The name compared, with its NUL: letter case counts.
constexpr char kUser32[] = "user32.dll";

constexpr uint32_t kBodyLeast = 0x1300;
constexpr uint32_t kBodyMost = 0x1400;
constexpr uint32_t kVirusCharacteristics = 0xE0000000;

Data& DataOf(TRemover* engine) {
    return RemoverShared::RecordOf<Record>(engine)->data;
}

uint32_t Repair(TRemover* engine, ZamtorBasSeekableStream* stream, PeHeaders* headers) {
    const uint32_t entryPoint = DataOf(engine).hostEntry - headers->optional->ImageBase;
    const uint32_t result = PeRemoveLastSection(stream, headers, entryPoint);
    return result == kResultSuccess ? PeRemoveLastSection(stream, headers, 0) : result;
}

}  // namespace

uint32_t Install(TRemoverEx* run) {
    Record record{};
    record.common.size = sizeof record;
    record.common.stepBudget = 0x800000;
    record.common.CheckMemory = W32MemoryCheck::Dundun;
    record.common.OnEntryReached = OnEntryReached;
    record.common.SetUpEmulator = SetUpEmulator;
    record.common.OnFileClassified = RemoverShared::ClassifyPeForEmulation;
    record.common.CheckEntryCode = CheckEntryCode;
    record.common.Heal = Heal;
    return run->InstallDescriptor(&record.common);
}

void OnEntryReached(TRemover* engine) {
    engine->SetAllowedApis(kAllowed);
}

void SetUpEmulator(TRemover* engine) {
    const ApiOverride hooks[] = {
        {{HookLoadLibraryA, 0}, 0xFF82025D},
        {},
    };
    RemoverShared::InstallHooks(engine, hooks, &DataOf(engine).original);
}

bool CheckEntryCode(TRemover* engine) {
    const PeHeaders& headers = engine->headers;
    if (headers.sections == nullptr || headers.file->NumberOfSections < 2) {
        return false;
    }
    const uint32_t count = headers.file->NumberOfSections;
    const PeSectionHeader& body = headers.sections[count - 2];
    const PeSectionHeader& last = headers.sections[count - 1];
    return body.VirtualSize >= kBodyLeast && body.VirtualSize <= kBodyMost &&
           (body.Characteristics & kVirusCharacteristics) == kVirusCharacteristics &&
           (last.Characteristics & kVirusCharacteristics) == kVirusCharacteristics &&
           last.VirtualSize == 0 && last.SizeOfRawData != 0;
}

ApiStatus HookLoadLibraryA(CpuContext* context, const uint64_t* args) {
    TRemover* engine = RemoverShared::EngineOfHook(context);
    RemoverDescriptor* descriptor = engine->Descriptor();
    descriptor->status = TaskStatusOk;
    char name[sizeof kUser32] = {};
    uint32_t caller = 0;
    uint8_t tail[kTailBytes];
    if (args[0] == 0 ||
        engine->ReadGuestMemory(static_cast<uint32_t>(args[0]), name, sizeof name) != sizeof name ||
        std::memcmp(name, kUser32, sizeof name) != 0 ||
        !RemoverShared::HookCallerReturn(engine, context, &caller) ||
        engine->ReadGuestMemory(caller + kTailAfterReturn, tail, sizeof tail) != sizeof tail ||
        !MatchHexSignature(tail, sizeof tail, kTailCode)) {
        return RemoverShared::kHookStopRun;
    }
    uint32_t hostEntry = 0;
    std::memcpy(&hostEntry, tail + kHostEntryAt, sizeof hostEntry);
    DataOf(engine).hostEntry = hostEntry;
    // Once both sections are gone the entry must still lie in the image.
    const PeSectionHeader& body =
        engine->headers.sections[engine->headers.file->NumberOfSections - 2];
    const uint32_t kept = engine->imageBase + body.VirtualAddress;
    descriptor->status = hostEntry >= engine->imageBase && hostEntry < kept ? TaskStatusInfected
                                                                            : TaskStatusCantClean;
    return RemoverShared::kHookStopRun;
}

uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream) {
    return RemoverShared::HealPe(engine, stream, Repair);
}

}  // namespace RemoverDundun
