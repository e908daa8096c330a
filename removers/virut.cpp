#include <cstddef>
#include <cstring>
#include <iterator>

#include "api/api_ids.h"
#include "native/crt.h"
#include "remover/app.h"
#include "removers/config.h"
#include "removers/removers.h"
#include "streams/streams.h"
#include "win32/live.h"

namespace RemoverVirut {

namespace {

constexpr uint32_t kPage = 4096;
constexpr uint32_t kLongEntrySection = 0x1000;
constexpr uint32_t kCodeReadWrite = 0xE0000000;
constexpr uint32_t kSmallTailRegion = 16;
constexpr uint32_t kNoOffset = 0xFFFFFFFF;
constexpr uint32_t kKernel32Ids = 0xFF82;
// The x86 trap stub has pushed EBP: the return address, then the arguments.
constexpr uint32_t kArgumentsAboveStack = 8;
constexpr uint32_t kCurrentThreadOrProcess = 0xFFFFFFFE;
constexpr uint32_t kFewProcessors = 4;

// SearchFile guarantees this many bytes from the tested position.
constexpr uint32_t kSearchAhead = 2048;
constexpr char kIframeOpen[] = "<iframe src=\"";
constexpr uint32_t kIframeOpenLength = sizeof kIframeOpen - 1;
constexpr char kIframeClose[] = "</iframe>";
constexpr uint32_t kIframeCloseLength = sizeof kIframeClose - 1;
constexpr uint32_t kLastClosePosition = 99;
constexpr uint32_t kUrlLimit = 63;
constexpr uint32_t kUrlCompared = 18;

constexpr uint32_t kSyncNameBytes = 16;
constexpr const char* kSyncNames[] = {"VT_3", "VT_4", "Vx_4", "Vx_5", "VevT", "VevTT"};
constexpr uint32_t kSecurityAttributesSize = 12;
constexpr uint32_t kDescriptorBytes = 20;
// Revision 1, SE_DACL_PRESENT, no owner, group, SACL or DACL: a null DACL.
constexpr char kNullDaclDescriptor[] = "0100040000000000000000000000000000000000";

constexpr char kArmingSignature[] = "F3A4900F31908BC8900F31902BC19083F820900f86";

struct SignatureGroup {
    uint8_t first;
    const char* const* signatures;
    size_t count;
};
constexpr const char* kSignatures85[] = {
    "85C07513CD2EC1E01F792483C8FFCD2EC1E01F781AEB05C1EB0974130F31",
    "85C07508CD2C85C079E9EB0F500F014C24FE588B4006C1E01079D855E8DCFFFF",
    "85C07508CD2C85C079EDEB0E668CCAC1E30A78E373E138FE74DDE8D5FFFFFF91",
};
constexpr const char* kSignatures55[] = {"558B6C2404816C2404--------E8EBFFFFFF"};
constexpr const char* kSignaturesF3[] = {
    "F3A40F00C185C9750583C8FFCD2E81E300F0",   "F3A4E8B20000008BC8E8AB0000002BC17479",
    "F3A4E8B10000008BC8E8AA0000002BC17479",   "F3A4E84E0000008BC8E8470000002BC17417",
    "F3A4E84C0000008BC8E8450000002BC17415",   kArmingSignature,
    "F3A4900F31908BC8900F31902BC19083F82090", "F3A40F318BC80F312BC1??83F820??0F87--000000",
    "F3A4817B4E54686973750D8B433C8D0418",
};
constexpr const char* kSignaturesF4[] = {"F4F3A4F40F31F48BC8F40F31F42BC1F483F820F4"};
constexpr SignatureGroup kSignatureGroups[] = {
    {0x85, kSignatures85, std::size(kSignatures85)},
    {0x55, kSignatures55, std::size(kSignatures55)},
    {0xF3, kSignaturesF3, std::size(kSignaturesF3)},
    {0xF4, kSignaturesF4, std::size(kSignaturesF4)},
};

// Test runs report faults without delivering them.
constexpr uint32_t kTraceRunMode = 0x8;
constexpr uint32_t kExceptionListBytes = 4;
// What TraceOnWrite answers when the processor carries no trace record.
constexpr CpuStatus kNoTraceRecord = 29;
constexpr uint32_t kIndirectCallLength = 6;
constexpr uint32_t kSkippableStackDwords = 8;
constexpr uint32_t kCallLength = 5;

// What a test run puts back.
struct SavedGuest {
    CpuContext context;
    uint8_t stack[kPage];
    uint8_t code[kPage];
    uint8_t exceptionList[kExceptionListBytes];
};

// One instruction as the static tracer sees it.
struct Decoded {
    uint8_t bytes[16];
    uint32_t length;
    uint32_t prefixCount;
    uint32_t displacement;  // of a relative branch, sign-extended
};

Data& DataOf(TRemover* engine) {
    return RemoverShared::RecordOf<Record>(engine)->data;
}

uint8_t Lower(uint8_t byte) {
    return byte >= 'A' && byte <= 'Z' ? static_cast<uint8_t>(byte - 'A' + 'a') : byte;
}

bool EqualNoCase(const uint8_t* text, const char* expected, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        if (Lower(text[i]) != Lower(static_cast<uint8_t>(expected[i]))) {
            return false;
        }
    }
    return true;
}

bool Inside(uint32_t address, uint32_t start, uint32_t end) {
    return address >= start && address < end;
}

// The file offset of [address, address + length) when the whole range lies
// in one section's raw data, else kNoOffset; `room` receives the raw bytes
// of the section from the address on.
uint32_t RawOffset(const TRemover* engine, uint32_t address, uint32_t length,
                   uint32_t* room = nullptr) {
    const uint32_t index = engine->SectionIndexOfAddress(address);
    if (index == 0xFFFFFFFF) {
        return kNoOffset;
    }
    const PeSectionHeader& section = engine->headers.sections[index];
    const uint32_t into = address - (engine->imageBase + section.VirtualAddress);
    if (into >= section.SizeOfRawData || length > section.SizeOfRawData - into ||
        uint64_t(section.PointerToRawData) + into >= kNoOffset) {
        return kNoOffset;
    }
    if (room != nullptr) {
        *room = section.SizeOfRawData - into;
    }
    return section.PointerToRawData + into;
}

// The `count` dwords of the call's arguments; false on a short read.
bool ReadArguments(TRemover* engine, uint32_t* arguments, uint32_t count) {
    const uint32_t stack = static_cast<uint32_t>(engine->registers[kCpuRsp]);
    const uint32_t length = count * uint32_t(sizeof *arguments);
    return engine->ReadGuestMemory(stack + kArgumentsAboveStack, arguments, length) == length;
}

bool MatchesSignature(TRemover* engine) {
    Data& data = DataOf(engine);
    const uint8_t* code = engine->codeSnapshot;
    for (const SignatureGroup& group : kSignatureGroups) {
        if (group.first != code[0]) {
            continue;
        }
        for (size_t i = 0; i < group.count; ++i) {
            if (MatchHexSignature(code, sizeof engine->codeSnapshot, group.signatures[i])) {
                if (group.signatures[i] == kArmingSignature) {
                    data.fakeTimeStamp = kFakeTimeStamp;
                }
                return true;
            }
        }
    }
    return false;
}

ApiStatus HookSyncObject(CpuContext* context, const uint64_t* args, uint32_t slot) {
    TRemover* engine = RemoverShared::EngineOfHook(context);
    Record* record = RemoverShared::RecordOf<Record>(engine);
    if (record->data.behaviourConfirmed == 0) {
        return TRemover::CallReplacedSlot(&record->data.replaced[slot], context, args);
    }
    // The virus's own object: it is not made, and from here on the remover
    // waits for the return to the host.
    record->common.flags |= RemoverFlagReportCpuEvents;
    record->common.OnCpuEvent = CatchHostReturn;
    record->common.stepsDone = 0;
    record->common.status = TaskStatusCantClean;
    context->gpr[kCpuRax] = 0;
    return kCpuAnswerFirstStop;
}

// Writes back, page by page, only what a test run changed.
void PutBack(TRemover* engine, uint32_t address, const uint8_t* saved, uint32_t length) {
    uint8_t now[kPage];
    for (uint32_t done = 0; done < length;) {
        const uint32_t at = address + done;
        const uint32_t inPage = kPage - at % kPage;
        const uint32_t chunk = length - done < inPage ? length - done : inPage;
        engine->ReadGuestMemory(at, now, chunk);
        if (std::memcmp(now, saved + done, chunk) != 0) {
            engine->WriteGuestMemory(at, saved + done, chunk);
        }
        done += chunk;
    }
}

// Decodes at `address` and puts the context's RIP and decode fields back.
bool DecodeAt(CpuContext* context, uint32_t address, Decoded* decoded) {
    const uint64_t rip = context->rip;
    const uint16_t row = context->savedRow;
    const uint32_t errorCode = context->errorCode;
    uint8_t fields[offsetof(CpuContext, cycles) - offsetof(CpuContext, effectiveAddress)];
    std::memcpy(fields, &context->effectiveAddress, sizeof fields);
    context->rip = address;
    const bool done = TRemover::DecodeInstruction(context) == kCpuStatusDone;
    if (done) {
        std::memcpy(decoded->bytes, context->instructionBytes, sizeof decoded->bytes);
        decoded->length = context->length;
        decoded->prefixCount = context->prefixCount;
        const uint32_t size = context->immediateLength;
        const uint8_t* field = context->instructionBytes + context->length - size;
        if (size == 1) {
            decoded->displacement = static_cast<uint32_t>(static_cast<int8_t>(field[0]));
        } else if (size == 2) {
            decoded->displacement = static_cast<uint32_t>(
                static_cast<int16_t>(static_cast<uint16_t>(field[0] | field[1] << 8)));
        } else if (size == 4) {
            std::memcpy(&decoded->displacement, field, sizeof decoded->displacement);
        }
    }
    context->rip = rip;
    context->savedRow = row;
    context->errorCode = errorCode;
    std::memcpy(&context->effectiveAddress, fields, sizeof fields);
    return done;
}

bool PushesBodyAndReturns(TRemover* engine) {
    const Data& data = DataOf(engine);
    const uint8_t* code = engine->codeSnapshot;
    uint32_t pushed = 0;
    std::memcpy(&pushed, code + 1, sizeof pushed);
    return code[0] == 0x68 && code[5] == 0xC3 && Inside(pushed, data.bodyStart, data.bodyEnd);
}

// The entry point lies outside the body: test runs from the entry window,
// then from the entry point, then the search for the CALL or JMP the virus
// planted, which moves the run's start to it.
void FindDecryptor(TRemover* engine, const PeSectionHeader& entry) {
    Data& data = DataOf(engine);
    const uint32_t rip = static_cast<uint32_t>(engine->cpu->rip);
    if (Inside(rip, data.entryWindowStart, data.entrySectionEnd) &&
        (TraceDecryptor(engine, rip, data.entryWindowStart, data.entrySectionEnd, data.bodyStart,
                        data.bodyEnd) ||
         PushesBodyAndReturns(engine))) {
        return;
    }
    if (TraceDecryptor(engine, rip, rip, rip + kBodyDecryptorReach, data.bodyStart, data.bodyEnd) ||
        (entry.Characteristics & kCodeReadWrite) != kCodeReadWrite) {
        return;
    }
    uint32_t kind = 0;
    const uint32_t call = FindDecryptorCall(engine, rip, &kind);
    if (call == 0) {
        return;
    }
    ReadGuestPaged(engine, call, data.entryBytes, kSavedBytes);
    data.decryptorStart = call;
    data.secondPassStart = call;
    engine->cpu->rip = call;
    // OnCpuEvent reads the code where the run now starts.
    std::memset(engine->codeSnapshot, 0, sizeof engine->codeSnapshot);
    ReadGuestPaged(engine, call, engine->codeSnapshot, sizeof engine->codeSnapshot);
}

uint32_t ZeroFileRange(ZamtorBasSeekableStream* stream, uint32_t offset, uint32_t length) {
    static const uint8_t kZeros[kPage] = {};
    for (uint32_t done = 0; done < length;) {
        const uint32_t chunk = length - done < kPage ? length - done : kPage;
        if (const uint32_t result = stream->WriteAt(int64_t(offset) + done, kZeros, chunk, nullptr);
            result != kResultSuccess) {
            return result;
        }
        done += chunk;
    }
    return kResultSuccess;
}

uint32_t RepairProgram(TRemover* engine, ZamtorBasSeekableStream* stream, PeHeaders* headers) {
    const Data& data = DataOf(engine);
    const bool wipeDecryptor = data.entryWindowLow != data.hostEntry &&
                               data.decryptorAreaOffset != 0 && data.decryptorAreaLength != 0;
    const bool entryPatched = data.hostEntry == data.decryptorStart;
    uint32_t restored = 0;
    if (entryPatched) {
        const uint32_t count = data.returnedCount < kSavedBytes ? data.returnedCount : kSavedBytes;
        for (uint32_t i = 0; i < count; ++i) {
            if (data.entryBytes[i] != data.returnedBytes[i]) {
                restored = i + 1;
            }
        }
    }
    // Offsets come from guest addresses: nothing is written unless every
    // range lies in its section's raw data.
    if ((wipeDecryptor && data.decryptorAreaOffset == kNoOffset) ||
        (restored != 0 &&
         (data.decryptorStartOffset == kNoOffset || restored > data.decryptorStartRoom))) {
        return kResultRepairDataNotFound;
    }
    const uint32_t count = headers->sections != nullptr ? headers->file->NumberOfSections : 0;
    if (count == 0) {
        return kResultRepairDataNotFound;
    }

    PeDosHeader& dos = *headers->dos;
    if (dos.e_lfanew >= sizeof(PeDosHeader) &&
        (dos.e_res[0] != 0 || dos.e_res[2] != 0 || dos.e_oemid != 0 || dos.e_oeminfo != 0 ||
         dos.e_res2[0] != 0 || dos.e_res2[2] != 0)) {
        // The infection marks: the ten words from 0x1C.
        std::memset(dos.e_res, 0, sizeof dos.e_res);
        dos.e_oemid = 0;
        dos.e_oeminfo = 0;
        std::memset(dos.e_res2, 0, 4 * sizeof dos.e_res2[0]);
        if (const uint32_t result = stream->WriteAt(0, &dos, sizeof dos, nullptr);
            result != kResultSuccess) {
            return result;
        }
    }
    if (data.bodyAreaOffset != 0 && data.bodyAreaLength != 0) {
        if (const uint32_t result = ZeroFileRange(stream, data.bodyAreaOffset, data.bodyAreaLength);
            result != kResultSuccess) {
            return result;
        }
    }
    if (wipeDecryptor) {
        if (const uint32_t result =
                ZeroFileRange(stream, data.decryptorAreaOffset, data.decryptorAreaLength);
            result != kResultSuccess) {
            return result;
        }
    }
    PeOptionalHeader32& optional = *headers->optional;
    if (entryPatched) {
        if (restored != 0) {
            if (const uint32_t result = stream->WriteAt(data.decryptorStartOffset,
                                                        data.returnedBytes, restored, nullptr);
                result != kResultSuccess) {
                return result;
            }
        }
    } else {
        optional.AddressOfEntryPoint = data.hostEntry - optional.ImageBase;
    }

    const uint32_t newSize = data.bodyLow - data.lastSectionStart;
    if (optional.NumberOfRvaAndSizes > PeDirectoryResource) {
        PeDataDirectory& resources = optional.DataDirectory[PeDirectoryResource];
        const uint64_t start = uint64_t(optional.ImageBase) + resources.VirtualAddress;
        if (resources.VirtualAddress != 0 && start + resources.Size > data.bodyLow) {
            // A directory that starts inside the body keeps nothing of it.
            resources.Size = start < data.bodyLow ? data.bodyLow - uint32_t(start) : 0;
        }
    }
    const uint32_t result = PeTruncateLastSection(stream, headers, newSize, newSize);
    return result == kResultSuccess ? kRemoverCleanedScanAgain : result;
}

}  // namespace

uint32_t Install(TRemoverEx* run) {
    Record record{};
    record.common.size = sizeof record;
    record.common.flags =
        RemoverFlagReportCpuEvents | RemoverFlagNoAllowList | RemoverFlagMeasureDirectories;
    record.common.stepBudget = kStepBudget;
    record.common.CheckMemory = W32MemoryCheck::Virut;
    record.common.SetUpEmulator = SetUpEmulator;
    record.common.OnFileClassified = OnFileClassified;
    record.common.CheckEntryCode = CheckEntryCode;
    record.common.OnGuestStopped = OnGuestStopped;
    record.common.Heal = Heal;
    return run->InstallDescriptor(&record.common);
}

void OnFileClassified(TRemover* engine, RemoverDescriptor* descriptor) {
    if (engine->fileKind == FileKindPeProgram) {
        descriptor->action = RemoverActionEmulate;
    } else if (engine->fileKind == FileKindHtml && engine->SearchFile(MatchIframeTag)) {
        descriptor->status = TaskStatusInfected;
        descriptor->action = RemoverActionHeal;
    }
}

bool MatchIframeTag(TRemover* engine, const uint8_t* bytes, uint64_t offset) {
    if (bytes[0] != '<' || !EqualNoCase(bytes, kIframeOpen, kIframeOpenLength)) {
        return false;
    }
    uint8_t url[kUrlLimit + 1] = {};
    uint32_t length = 0;
    uint32_t at = kIframeOpenLength;
    while (length < kUrlLimit && bytes[at] != '"') {
        if (bytes[at] == '&' && bytes[at + 1] == '#') {
            uint32_t value = 0;
            at += 2;
            // Digits past the bytes the search guarantees are not read.
            while (at < kSearchAhead && bytes[at] >= '0' && bytes[at] <= '9') {
                value = (value * 10 + (bytes[at] - '0')) % 256;
                ++at;
            }
            url[length++] = static_cast<uint8_t>(value);
            ++at;  // the semicolon
        } else {
            url[length++] = bytes[at++];
        }
        if (at >= kSearchAhead) {
            return false;
        }
    }
    if (length < kUrlCompared || !EqualNoCase(url, kIframeUrl, kUrlCompared)) {
        return false;
    }
    for (uint32_t position = kIframeOpenLength; position <= kLastClosePosition; ++position) {
        if (EqualNoCase(bytes + position, kIframeClose, kIframeCloseLength)) {
            uint32_t end = position + kIframeCloseLength;
            if (bytes[end] == '\r') {
                ++end;
            }
            if (bytes[end] == '\n') {
                ++end;
            }
            Data& data = DataOf(engine);
            data.iframeStart = offset;
            data.iframeEnd = offset + end;
            return true;
        }
    }
    return false;
}

void SetUpEmulator(TRemover* engine) {
    const ApiOverride hooks[kHookCount + 1] = {
        {{HookCreateEventA, 0}, kApiKernel32_CreateEventA},
        {{HookCreateMutexA, 0}, kApiKernel32_CreateMutexA},
        {{HookCreateSemaphoreA, 0}, kApiKernel32_CreateSemaphoreA},
        {{HookGetTickCount, 0}, kApiKernel32_GetTickCount},
        {},
    };
    RemoverShared::InstallHooks(engine, hooks, DataOf(engine).replaced);
}

bool CheckEntryCode(TRemover* engine) {
    Data& data = DataOf(engine);
    RemoverDescriptor* descriptor = engine->Descriptor();
    if (engine->passCount != 0) {
        // The timing check asked for this pass: straight on to where the
        // first one began, without CPU events until a hook fires.
        descriptor->flags &= ~uint32_t(RemoverFlagReportCpuEvents);
        descriptor->OnCpuEvent = StubReturnTrue;
        engine->cpu->rip = data.secondPassStart;
        return true;
    }
    const PeHeaders& headers = engine->headers;
    const uint32_t count = headers.sections != nullptr ? headers.file->NumberOfSections : 0;
    if (count == 0 ||
        (headers.sections[0].VirtualSize == 0 && headers.sections[0].SizeOfRawData == 0)) {
        return false;
    }
    const PeSectionHeader& last = headers.sections[count - 1];
    if (last.VirtualSize < kSmallestBody || last.SizeOfRawData < kSmallestBody ||
        (last.Characteristics & kCodeReadWrite) != kCodeReadWrite) {
        return false;
    }
    const uint32_t rip = static_cast<uint32_t>(engine->cpu->rip);
    const uint32_t index = engine->SectionIndexOfAddress(rip);
    if (index == 0xFFFFFFFF) {
        return false;
    }
    const PeSectionHeader& entry = headers.sections[index];
    data.entrySectionStart = engine->imageBase + entry.VirtualAddress;
    data.entrySectionEnd = data.entrySectionStart + entry.VirtualSize;
    data.rangeStart = data.entrySectionStart;
    data.lastSectionStart = engine->imageBase + last.VirtualAddress;
    data.lastSectionVirtualEnd = data.lastSectionStart + last.VirtualSize;
    data.rangeEnd = data.lastSectionVirtualEnd;
    data.bodyStart = data.lastSectionStart;
    data.bodyEnd = data.lastSectionStart + last.SizeOfRawData;
    data.decryptorStart = rip;

    data.entryWindowStart = entry.VirtualSize > kLongEntrySection
                                ? data.entrySectionEnd - kLongEntrySection
                                : data.entrySectionStart;
    // Decryptor code lies past the directories the section holds.
    for (const GuestExtent& extent : engine->directoryExtents) {
        if (extent.start > data.entrySectionStart && extent.end <= data.entrySectionEnd &&
            extent.end > data.entryWindowStart) {
            data.entryWindowStart = extent.end;
        }
    }
    if (!LocateBodyInTail(engine)) {
        return false;
    }
    data.entryWindowLow = 0;
    data.entryWindowHigh = 0;
    data.bodyLow = 0;
    data.secondPassStart = rip;
    ReadGuestPaged(engine, rip, data.entryBytes, kSavedBytes);
    if (!Inside(rip, data.bodyStart, data.bodyEnd)) {
        // When nothing leads to the body, the run goes on from the entry point
        // and the behaviour check tells.
        FindDecryptor(engine, entry);
    }
    descriptor->OnCpuEvent = OnCpuEvent;
    return OnCpuEvent(engine);
}

bool LocateBodyInTail(TRemover* engine) {
    Data& data = DataOf(engine);
    const GuestExtent* regions = engine->tailRegions;
    const uint32_t count =
        engine->tailRegionCount < kTailRegionLimit ? engine->tailRegionCount : kTailRegionLimit;
    if (count == 0) {
        return false;
    }
    uint32_t chosen = count - 1;
    while (chosen > 0 && regions[chosen].end - regions[chosen].start <= kSmallTailRegion) {
        --chosen;
    }
    const uint32_t end = regions[chosen].end;
    uint32_t start = regions[chosen].start;
    if (end < start || end > 0xFFFFFFFF - kBodyPadding) {
        return false;
    }
    if (end - start < kSmallestBody) {
        for (uint32_t i = chosen;
             i > 0 && regions[i - 1].start <= end && end - regions[i - 1].start < kJoinedBodyLimit;
             --i) {
            start = regions[i - 1].start;
        }
        if (end - start < kSmallestBody) {
            return false;
        }
    }
    data.bodyStart = start;
    data.bodyEnd = end + kBodyPadding;
    data.bodyLocated = 1;
    return true;
}

uint32_t ReadGuestPaged(TRemover* engine, uint32_t address, void* buffer, uint32_t length) {
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < length) {
        const uint32_t at = address + done;
        const uint32_t inPage = kPage - at % kPage;
        const uint32_t chunk = length - done < inPage ? length - done : inPage;
        const uint32_t read = engine->ReadGuestMemory(at, out + done, chunk);
        if (read != chunk) {
            break;
        }
        done += chunk;
    }
    return done;
}

bool TraceDecryptor(TRemover* engine, uint32_t start, uint32_t codeStart, uint32_t codeEnd,
                    uint32_t bodyStart, uint32_t bodyEnd) {
    CpuContext* cpu = engine->cpu;
    const uint64_t teb = engine->CurrentThreadTeb();
    if (cpu == nullptr || teb == 0 || teb > 0xFFFFFFFF - kExceptionListBytes ||
        codeEnd <= codeStart) {
        return false;
    }
    // Only what was saved can be put back.
    if (codeEnd - codeStart > kTraceLimit) {
        codeEnd = codeStart + kTraceLimit;
    }
    const uint32_t stackStart = static_cast<uint32_t>(cpu->gpr[kCpuRsp]) & ~(kPage - 1);
    const uint32_t exceptionList = static_cast<uint32_t>(teb);
    SavedGuest saved{};
    saved.context = *cpu;
    engine->ReadGuestMemory(stackStart, saved.stack, kPage);
    engine->ReadGuestMemory(codeStart, saved.code, codeEnd - codeStart);
    engine->ReadGuestMemory(exceptionList, saved.exceptionList, kExceptionListBytes);

    VirutDecryptorTrace trace{};
    trace.savedWrite = cpu->write;
    trace.savedRead = cpu->read;
    trace.savedEvent = cpu->event;
    trace.codeStart = codeStart;
    trace.codeEnd = codeEnd;
    trace.stackStart = stackStart;
    trace.stackEnd = stackStart + kPage;
    trace.exceptionListSlot = exceptionList;
    trace.exceptionListEnd = exceptionList + kExceptionListBytes;
    trace.bodyStart = bodyStart & ~15u;
    trace.bodyEnd = bodyEnd;
    TRemover::SetCpuHostRecord(cpu, &trace);
    cpu->read = TraceOnRead;
    cpu->event = TraceOnCpuEvent;
    cpu->write = TraceOnWrite;
    cpu->rip = start;
    engine->RunUndoneSlice(kTraceRunMode, kTraceTicks);

    PutBack(engine, exceptionList, saved.exceptionList, kExceptionListBytes);
    PutBack(engine, codeStart, saved.code, codeEnd - codeStart);
    PutBack(engine, stackStart, saved.stack, kPage);
    *cpu = saved.context;
    return trace.result != 0;
}

CpuStatus TraceOnRead(CpuContext* context, uint64_t linear, uint32_t length, void* buffer) {
    const auto* trace = static_cast<VirutDecryptorTrace*>(TRemover::GetCpuHostRecord(context));
    if (trace == nullptr) {
        return kNoTraceRecord;
    }
    const CpuStatus status = trace->savedRead(context, linear, length, buffer);
    // A read-modify-write stores its result through TraceOnWrite, never
    // straight into the page it read.
    context->accessFlags |= kCpuAccessReadSpansPages;
    return status;
}

CpuStatus TraceOnWrite(CpuContext* context, uint64_t linear, uint32_t length, void* buffer) {
    auto* trace = static_cast<VirutDecryptorTrace*>(TRemover::GetCpuHostRecord(context));
    if (trace == nullptr) {
        return kNoTraceRecord;
    }
    if (length == 0) {
        return trace->savedWrite(context, linear, length, buffer);
    }
    const uint64_t last = linear + length - 1;
    // The last byte must stay in the saved page: the next one is not put back.
    if (linear >= trace->stackStart && last <= uint64_t(trace->stackStart) + kPage - 1) {
        return trace->savedWrite(context, linear, length, buffer);
    }
    if (length == kExceptionListBytes && linear == trace->exceptionListSlot) {
        return trace->savedWrite(context, linear, length, buffer);
    }
    if (length == 4 && trace->codeWriteUsed == 0 && linear >= trace->codeStart &&
        last < trace->codeEnd) {
        trace->codeWriteUsed = 1;
        return trace->savedWrite(context, linear, length, buffer);
    }
    if (linear >= trace->bodyStart && last <= trace->bodyEnd) {
        // RIP moves after the instruction: it is the writer's own.
        const uint32_t writer = static_cast<uint32_t>(context->rip);
        if ((trace->firstWriter != 0 && writer == trace->firstWriter) ||
            (trace->secondWriter != 0 && writer == trace->secondWriter)) {
            trace->result = 1;
            return kCpuAnswerFirstStop;
        }
        if (trace->firstWriter == 0) {
            trace->firstWriter = writer;
            return kCpuStatusDone;
        }
        if (trace->secondWriter == 0) {
            trace->secondWriter = writer;
            return kCpuStatusDone;
        }
    }
    return kCpuAnswerFirstStop;
}

CpuStatus TraceOnCpuEvent(CpuContext* context, CpuStatus status) {
    const auto* trace = static_cast<VirutDecryptorTrace*>(TRemover::GetCpuHostRecord(context));
    if (trace == nullptr) {
        return kCpuAnswerFirstStop;
    }
    const CpuStatus answer = trace->savedEvent(context, status);
    if (answer > kCpuStatusRepPause ||
        !Inside(static_cast<uint32_t>(context->rip), trace->codeStart, trace->codeEnd)) {
        return kCpuAnswerFirstStop;
    }
    if (IsSkippableCall(context)) {
        context->rip += kIndirectCallLength;
    }
    return answer;
}

bool IsSkippableCall(CpuContext* context) {
    const auto* trace = static_cast<VirutDecryptorTrace*>(TRemover::GetCpuHostRecord(context));
    const CpuMemoryCallback read = trace != nullptr ? trace->savedRead : context->read;
    uint8_t code[2];
    uint32_t stack[kSkippableStackDwords];
    return read(context, context->rip & 0xFFFFFFFF, sizeof code, code) == kCpuStatusDone &&
           code[0] == 0xFF && code[1] == 0x15 &&
           read(context, context->gpr[kCpuRsp] & 0xFFFFFFFF, sizeof stack, stack) ==
               kCpuStatusDone &&
           IsSkippableCall(code, stack);
}

void InitCodeTracer(VirutTraceState* state, uint32_t aStart, uint32_t aEnd, uint32_t bStart,
                    uint32_t bEnd, uint32_t start, uint32_t limit) {
    state->rangeAStart = aStart;
    state->rangeAEnd = aEnd;
    state->rangeBStart = bStart;
    state->rangeBEnd = bEnd;
    state->start = start;
    state->limit = limit < kTraceLimit ? limit : kTraceLimit;
    for (uint32_t& value : state->registers) {
        value = kNoValue;
    }
    state->visitedCount = 0;
    state->depth = 0;
    state->length = 0;
    state->current = start;
    state->next = start;
    state->branchTarget = start;
}

bool IsTraceTargetAllowed(const VirutTraceState* state, uint32_t address) {
    return address < state->rangeAStart || address > state->rangeAEnd ||
           (address >= state->rangeBStart && address <= state->rangeBEnd);
}

bool WasTraced(const VirutTraceState* state, uint32_t address) {
    const uint32_t count = state->visitedCount < kTraceLimit ? state->visitedCount : kTraceLimit;
    for (uint32_t i = 0; i < count; ++i) {
        if (state->visited[i] == address) {
            return true;
        }
    }
    return false;
}

bool TraceStep(VirutTraceState* state, CpuContext* context, uint32_t address) {
    if (state->visitedCount >= state->limit) {
        return false;
    }
    state->visited[state->visitedCount++] = address;
    state->current = address;
    Decoded decoded{};
    if (!DecodeAt(context, address, &decoded)) {
        return false;
    }
    std::memcpy(state->bytes, decoded.bytes, sizeof state->bytes);
    state->length = decoded.length;
    const uint32_t next = address + decoded.length;
    state->next = next;
    const uint8_t* op = decoded.bytes + decoded.prefixCount;
    const uint32_t target = next + decoded.displacement;
    bool conditional = false;
    if (op[0] >= 0x50 && op[0] <= 0x57) {
        if (state->depth >= kTraceValueDepth) {
            return false;
        }
        state->values[state->depth++] = state->registers[op[0] - 0x50];
    } else if (op[0] >= 0x58 && op[0] <= 0x5F) {
        if (state->depth == 0) {
            return false;
        }
        state->registers[op[0] - 0x58] = state->values[--state->depth];
    } else if ((op[0] >= 0x70 && op[0] <= 0x7F) ||
               (op[0] == 0x0F && op[1] >= 0x80 && op[1] <= 0x8F)) {
        state->branchTarget = target;
        conditional = true;
    } else if (op[0] == 0xE8) {
        if (state->depth >= kTraceValueDepth) {
            return false;
        }
        state->values[state->depth++] = next;
        state->next = target;
    } else if (op[0] == 0xE9 || op[0] == 0xEB) {
        state->next = target;
    } else if (op[0] == 0xC3) {
        if (state->depth == 0) {
            return false;
        }
        state->next = state->values[--state->depth];
    } else if (op[0] == 0xFF && op[1] >= 0xE0 && op[1] <= 0xE7) {
        uint32_t& value = state->registers[op[1] - 0xE0];
        if (value == kNoValue) {
            return false;
        }
        state->next = value;
        value = kNoValue;
    }
    if (!conditional) {
        state->branchTarget = state->next;
    }
    return true;
}

bool TraceToPushad(TRemover* engine, uint32_t address) {
    const Data& data = DataOf(engine);
    if (engine->cpu == nullptr) {
        return false;
    }
    auto* state = static_cast<VirutTraceState*>(CrtAlloc(sizeof(VirutTraceState)));
    if (state == nullptr) {
        return false;
    }
    InitCodeTracer(state, data.rangeStart, data.rangeEnd, data.bodyStart, data.bodyEnd, address,
                   kPushadSteps);
    bool found = false;
    bool called = false;
    uint32_t at = address;
    for (uint32_t step = 0; step < kPushadSteps && TraceStep(state, engine->cpu, at); ++step) {
        if (called && state->bytes[0] == 0x60) {
            found = true;
            break;
        }
        called = called || state->bytes[0] == 0xE8;
        if (state->next != state->branchTarget || !IsTraceTargetAllowed(state, state->next) ||
            WasTraced(state, state->next)) {
            break;
        }
        at = state->next;
    }
    CrtFree(state);
    return found;
}

uint32_t FindDecryptorCall(TRemover* engine, uint32_t from, uint32_t* kind) {
    const Data& data = DataOf(engine);
    const uint32_t end = data.entrySectionEnd;
    uint8_t chunk[kPage];
    for (uint32_t at = from; at < end && end - at >= kCallLength;) {
        const uint32_t want = end - at < kPage ? end - at : kPage;
        const uint32_t have = ReadGuestPaged(engine, at, chunk, want);
        if (have < kCallLength) {
            break;
        }
        for (uint32_t i = 0; i + kCallLength <= have; ++i) {
            if (chunk[i] != 0xE8 && chunk[i] != 0xE9) {
                continue;
            }
            uint32_t relative = 0;
            std::memcpy(&relative, chunk + i + 1, sizeof relative);
            const uint32_t call = at + i;
            const uint32_t target = call + relative + kCallLength;
            if (relative == 0 || target <= call) {
                continue;
            }
            if (target >= data.entryWindowStart && target <= end &&
                TraceDecryptor(engine, target, data.entryWindowStart, end, data.bodyStart,
                               data.bodyEnd)) {
                *kind = 1;
                return call;
            }
            if (Inside(target, data.bodyStart, data.bodyEnd) &&
                (TraceDecryptor(engine, target, target, target + kBodyDecryptorReach,
                                data.bodyStart, data.bodyEnd) ||
                 TraceToPushad(engine, target))) {
                *kind = 0;
                return call;
            }
        }
        if (have < want) {
            break;
        }
        // Chunks overlap by the four bytes a CALL needs past its opcode.
        at += have - (kCallLength - 1);
    }
    return 0;
}

bool IsSkippableCall(const uint8_t* code, const uint32_t* stack) {
    if (code[0] != 0xFF || code[1] != 0x15) {
        return false;
    }
    for (uint32_t i = 0; i < 8; ++i) {
        if ((stack[i] & (stack[i] - 1)) != 0) {
            return false;
        }
    }
    return true;
}

bool OnCpuEvent(TRemover* engine) {
    Data& data = DataOf(engine);
    CpuContext* cpu = engine->cpu;
    const uint8_t* code = engine->codeSnapshot;
    uint32_t stack[8];
    if (code[0] == 0xFF &&
        engine->ReadGuestMemory(static_cast<uint32_t>(engine->registers[kCpuRsp]), stack,
                                sizeof stack) == sizeof stack &&
        IsSkippableCall(code, stack)) {
        cpu->rip += 6;
        return true;
    }
    if (data.behaviourConfirmed == 0) {
        data.behaviourConfirmed = CheckVirusBehaviour(engine) ? 1 : 0;
        if (data.unexpectedCall != 0) {
            return false;
        }
    }
    const uint32_t rip = static_cast<uint32_t>(cpu->rip);
    if (rip >= data.entryWindowStart && rip <= data.entrySectionEnd) {
        if (data.entryWindowLow == 0 || rip < data.entryWindowLow) {
            data.entryWindowLow = rip;
        }
        if (rip > data.entryWindowHigh) {
            data.entryWindowHigh = rip;
        }
    }
    if (Inside(rip, data.bodyStart, data.bodyEnd) && (data.bodyLow == 0 || rip < data.bodyLow)) {
        data.bodyLow = rip;
    }
    if (code[0] == 0xF4) {
        cpu->rip += 1;
    } else if (code[0] == 0x0F && code[1] == 0x31 && data.fakeTimeStamp != 0) {
        engine->registers[kCpuRax] =
            (engine->registers[kCpuRax] & 0xFFFFFFFF00000000ull) | data.fakeTimeStamp;
        cpu->rip += 2;
        data.fakeTimeStamp += kFakeTimeStampStep;
    }
    return true;
}

bool CheckVirusBehaviour(TRemover* engine) {
    Data& data = DataOf(engine);
    const uint32_t trapped = engine->GetTrappedApiId();
    const uint32_t id = IsApiId(trapped) ? trapped : 0;
    const bool kernel32 = id != 0 && (id >> 16) == kKernel32Ids;
    bool expected = false;
    bool tolerated = false;
    uint32_t arguments[4] = {};
    switch (data.behaviourState) {
        case 0:
            if ((id == kApiKernel32_CreateEventA || id == kApiKernel32_CreateSemaphoreA) &&
                ReadArguments(engine, arguments, 4)) {
                expected = IsVirusSyncObject(engine, arguments[0], arguments[3]);
            } else if (id == kApiKernel32_CreateMutexA && ReadArguments(engine, arguments, 3)) {
                expected = IsVirusSyncObject(engine, arguments[0], arguments[2]);
            }
            if (expected) {
                data.behaviourState = 1;
            } else if (kernel32 && data.toleratedCall0 == 0) {
                data.toleratedCall0 = 1;
                tolerated = true;
            }
            break;
        case 1:
            if ((id == kApiKernel32_SetProcessAffinityMask ||
                 id == kApiKernel32_SetThreadAffinityMask) &&
                ReadArguments(engine, arguments, 2) && arguments[0] >= kCurrentThreadOrProcess &&
                arguments[1] < kFewProcessors) {
                expected = true;
                data.behaviourState = 2;
            } else if (kernel32 && data.toleratedCall1 == 0) {
                data.toleratedCall1 = 1;
                tolerated = true;
            }
            break;
        default:
            if (id == kApiKernel32_GetTickCount) {
                ++data.tickCountCalls;
                expected = true;
            } else if (id == kApiKernel32_FreeResource || id == kApiKernel32_LockResource ||
                       id == kApiKernel32_MulDiv || id == kApiKernel32_TlsGetValue) {
                expected = true;
            } else if (id == 0 && engine->codeSnapshot[0] == 0x0F &&
                       engine->codeSnapshot[1] == 0x31 && data.tickCountCalls > kTimingTickCalls) {
                // Timing against GetTickCount: the next pass runs without
                // CPU events, so the virus does not see the time they take.
                engine->Descriptor()->status = TaskStatusCantClean;
                engine->RequestRerun();
                return true;
            }
            break;
    }
    if (id != 0 && !expected && !tolerated) {
        data.unexpectedCall = 1;
    }
    return MatchesSignature(engine);
}

bool IsVirusSyncObject(TRemover* engine, uint32_t attributes, uint32_t name) {
    const Data& data = DataOf(engine);
    if (Inside(name, data.bodyStart, data.bodyEnd)) {
        char text[kSyncNameBytes];
        if (engine->ReadGuestMemory(name, text, sizeof text) == sizeof text) {
            for (const char* known : kSyncNames) {
                if (std::memcmp(text, known, std::strlen(known) + 1) == 0) {
                    return true;
                }
            }
        }
    }
    uint8_t descriptor[kDescriptorBytes];
    uint32_t security[3];
    if (engine->ReadGuestMemory(attributes, security, sizeof security) == sizeof security &&
        security[0] == kSecurityAttributesSize && security[1] != 0 && security[2] <= 1 &&
        engine->ReadGuestMemory(security[1], descriptor, sizeof descriptor) == sizeof descriptor &&
        MatchHexSignature(descriptor, sizeof descriptor, kNullDaclDescriptor)) {
        return true;
    }
    return engine->ReadGuestMemory(attributes, descriptor, sizeof descriptor) ==
               sizeof descriptor &&
           MatchHexSignature(descriptor, sizeof descriptor, kNullDaclDescriptor);
}

ApiStatus HookCreateEventA(CpuContext* context, const uint64_t* args) {
    return HookSyncObject(context, args, 0);
}

ApiStatus HookCreateMutexA(CpuContext* context, const uint64_t* args) {
    return HookSyncObject(context, args, 1);
}

ApiStatus HookCreateSemaphoreA(CpuContext* context, const uint64_t* args) {
    return HookSyncObject(context, args, 2);
}

ApiStatus HookGetTickCount(CpuContext* context, const uint64_t* /*args*/) {
    Data& data = DataOf(RemoverShared::EngineOfHook(context));
    context->gpr[kCpuRax] = (data.hookTickCounter >> 8) + kTickCountBase;
    ++data.hookTickCounter;
    return 0;
}

bool OnGuestStopped(TRemover* engine) {
    // Only a hook's stop names a thread; a machine stopped for good does not.
    return engine->thread != nullptr && engine->Descriptor()->status != TaskStatusOk;
}

bool CatchHostReturn(TRemover* engine) {
    Data& data = DataOf(engine);
    RemoverDescriptor* descriptor = engine->Descriptor();
    const uint32_t rip = static_cast<uint32_t>(engine->cpu->rip);
    if (rip >= data.bodyStart && rip != engine->entryVa) {
        if (descriptor->stepsDone <= kReturnSteps) {
            return true;
        }
        descriptor->status = TaskStatusCantClean;
        return false;
    }
    data.returnedCount = ReadGuestPaged(engine, rip, data.returnedBytes, kSavedBytes);
    if (data.bodyLocated != 0) {
        data.bodyLow = data.bodyStart;
    }
    // The heal no longer has the engine's headers: the file ranges are
    // figured, and checked against the sections' raw data, here.
    if (data.entryWindowLow != 0 && data.entryWindowLow < data.bodyLow) {
        data.decryptorAreaLength = data.entryWindowHigh - data.entryWindowLow;
        data.decryptorAreaOffset = RawOffset(engine, data.entryWindowLow, data.decryptorAreaLength);
    }
    if (data.bodyLow != 0) {
        uint32_t room = 0;
        data.bodyAreaOffset = RawOffset(engine, data.bodyLow, 1, &room);
        data.bodyAreaLength = data.bodyEnd - data.bodyLow;
        if (data.bodyAreaOffset == kNoOffset) {
            data.bodyAreaOffset = 0;
            data.bodyAreaLength = 0;
        } else if (data.bodyAreaLength > room) {
            data.bodyAreaLength = room;
        }
    }
    data.hostEntry = rip;
    data.decryptorStartOffset = RawOffset(engine, data.decryptorStart, 1, &data.decryptorStartRoom);
    descriptor->status = TaskStatusInfected;
    return false;
}

uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream) {
    if (engine->fileKind == FileKindPeProgram) {
        return HealProgram(engine, stream);
    }
    if (engine->fileKind == FileKindHtml) {
        return HealHtml(engine, stream);
    }
    return kResultNotSupported;
}

uint32_t HealProgram(TRemover* engine, ZamtorBasSeekableStream* stream) {
    const Data& data = DataOf(engine);
    if (data.bodyLow == 0 || data.hostEntry >= data.bodyLow) {
        return kResultRepairDataNotFound;
    }
    return RemoverShared::HealPe(engine, stream, RepairProgram);
}

uint32_t HealHtml(TRemover* engine, ZamtorBasSeekableStream* stream) {
    const Data& data = DataOf(engine);
    uint64_t size = 0;
    if (const uint32_t result = stream->GetSize(&size); result != kResultSuccess) {
        return result;
    }
    if (data.iframeEnd <= data.iframeStart || data.iframeEnd > size) {
        return kResultRepairDataNotFound;
    }
    const uint64_t tail = size - data.iframeEnd;
    if (tail > kMostHtmlTail) {
        return kResultOutOfMemory;
    }
    auto* bytes = static_cast<uint8_t*>(CrtAlloc(tail != 0 ? tail : 1));
    if (bytes == nullptr) {
        return kResultOutOfMemory;
    }
    uint32_t result = stream->ReadAt(static_cast<int64_t>(data.iframeEnd), bytes,
                                     static_cast<uint32_t>(tail), nullptr);
    if (result == kResultSuccess) {
        result = stream->WriteAt(static_cast<int64_t>(data.iframeStart), bytes,
                                 static_cast<uint32_t>(tail), nullptr);
    }
    CrtFree(bytes);
    if (result == kResultSuccess) {
        result = stream->SetSize(data.iframeStart + tail);
    }
    // One iframe goes per heal; the scan that follows finds the next.
    return result == kResultSuccess ? kRemoverCleanedScanAgain : result;
}

}  // namespace RemoverVirut
