// The emulated x86/x64 processor: its context, statuses and callbacks, and the
// operations a host uses to reset, run and decode it.
#pragma once

#include <cstdint>
#include <type_traits>

// Result of every handler, memory routine and callback; only the low byte of
// a wider value counts.
using CpuStatus = uint8_t;

constexpr CpuStatus kCpuStatusDone = 0;       // 0-7: the run loop advances RIP
constexpr CpuStatus kCpuStatusRipSet = 8;     // the handler has set RIP
constexpr CpuStatus kCpuStatusRepTrap = 9;    // REP string stopped for a pending trap
constexpr CpuStatus kCpuStatusRepPause = 10;  // REP string paused for the host
constexpr CpuStatus kCpuStatusHalt = 11;
constexpr CpuStatus kCpuStatusInt = 12;  // INT n, vector in `immediate`
constexpr CpuStatus kCpuStatusSyscall = 13;
constexpr CpuStatus kCpuStatusSysenter = 14;
constexpr CpuStatus kCpuStatusRepStop = 15;    // REP string not started (run flag 0x20)
constexpr CpuStatus kCpuStatusException = 16;  // plus the vector
constexpr CpuStatus kCpuStatusDivideError = 16;
constexpr CpuStatus kCpuStatusDebug = 17;
constexpr CpuStatus kCpuStatusBreakpoint = 19;
constexpr CpuStatus kCpuStatusOverflow = 20;
constexpr CpuStatus kCpuStatusBoundRange = 21;
constexpr CpuStatus kCpuStatusInvalidOpcode = 22;
constexpr CpuStatus kCpuStatusNoMathUnit = 23;
constexpr CpuStatus kCpuStatusStackGuard = 25;  // memory callbacks: stack guard at the limit
constexpr CpuStatus kCpuStatusNotPresent = 27;
constexpr CpuStatus kCpuStatusStackFault = 28;
constexpr CpuStatus kCpuStatusGeneralProtection = 29;
constexpr CpuStatus kCpuStatusPageFault = 30;
constexpr CpuStatus kCpuStatusGuardPage = 31;  // memory callbacks: other guard page
constexpr CpuStatus kCpuStatusMathFault = 32;
constexpr CpuStatus kCpuStatusAlignmentCheck = 33;
constexpr CpuStatus kCpuStatusSimdFault = 35;
constexpr CpuStatus kCpuStatusSpecialPage = 47;
// Answers of the stop callback that end CpuRun (their meaning is the host's).
constexpr CpuStatus kCpuAnswerFirstStop = 48;
constexpr CpuStatus kCpuAnswerLastStop = 51;

// `mode`: the kind of the current code segment.
constexpr uint8_t kCpuModeReal = 0;
constexpr uint8_t kCpuModeV86 = 1;
constexpr uint8_t kCpuModeProtected16 = 2;
constexpr uint8_t kCpuModeProtected32 = 3;  // also compatibility mode
constexpr uint8_t kCpuModeLong = 4;

// Segment indices of `segments` and of the decoded `segment`.
constexpr uint8_t kCpuSegEs = 0;
constexpr uint8_t kCpuSegCs = 1;
constexpr uint8_t kCpuSegSs = 2;
constexpr uint8_t kCpuSegDs = 3;
constexpr uint8_t kCpuSegFs = 4;
constexpr uint8_t kCpuSegGs = 5;
constexpr uint8_t kCpuSegFlat = 6;  // system accesses; while decoding: no override seen

// General register numbers of `gpr`.
constexpr uint8_t kCpuRax = 0;
constexpr uint8_t kCpuRcx = 1;
constexpr uint8_t kCpuRdx = 2;
constexpr uint8_t kCpuRbx = 3;
constexpr uint8_t kCpuRsp = 4;
constexpr uint8_t kCpuRbp = 5;
constexpr uint8_t kCpuRsi = 6;
constexpr uint8_t kCpuRdi = 7;
constexpr uint8_t kCpuRmMemory = 16;  // `rm` of a memory operand

// `prefixes` bits.
constexpr uint16_t kCpuPrefixRexB = 0x01;
constexpr uint16_t kCpuPrefixRexX = 0x02;
constexpr uint16_t kCpuPrefixRexR = 0x04;
constexpr uint16_t kCpuPrefixRexW = 0x08;
constexpr uint16_t kCpuPrefixRex = 0x10;
constexpr uint16_t kCpuPrefixLock = 0x20;
constexpr uint16_t kCpuPrefixAddressSize = 0x40;  // 67
constexpr uint16_t kCpuPrefixOperandSize = 0x80;  // 66
constexpr uint16_t kCpuPrefixRepne = 0x100;       // F2
constexpr uint16_t kCpuPrefixRep = 0x200;         // F3

// `runFlags` bits.
constexpr uint8_t kCpuRunCodeCache = 0x01;
constexpr uint8_t kCpuRunRepPause = 0x02;
constexpr uint8_t kCpuRunRedispatch = 0x04;
constexpr uint8_t kCpuRunPrivileged = 0x08;  // privileged host mode
constexpr uint8_t kCpuRunIgnoreLock = 0x10;
constexpr uint8_t kCpuRunRepStop = 0x20;
constexpr uint8_t kCpuRunRecordBranches = 0x40;
constexpr uint8_t kCpuRunRecordFarBranches = 0x80;

// `pendingTraps` bits.
constexpr uint8_t kCpuTrapInterruptShadow = 0x01;
constexpr uint8_t kCpuTrapSingleStep = 0x02;
constexpr uint8_t kCpuTrapBreakpoint = 0x04;
// Set by a #DE whose quotient does not fit (not by a zero divisor); exception
// delivery reports it as an integer overflow.
constexpr uint8_t kCpuTrapQuotientOverflow = 0x10;

// `accessFlags` bits; either forbids the direct writes into a recorded or cached page.
constexpr uint8_t kCpuAccessReadSpansPages = 0x01;
constexpr uint8_t kCpuAccessWriteWatched = 0x02;

// Whether DR7 enables a breakpoint on writes (RW 01 or 11), which MOV DR7 and
// a loaded thread context turn into kCpuAccessWriteWatched.
inline bool CpuDr7WatchesWrites(uint64_t dr7) {
    for (int i = 0; i < 4; ++i) {
        bool enabled = (dr7 >> (2 * i)) & 3;
        bool write = (dr7 >> (16 + 4 * i)) & 1;
        if (enabled && write)
            return true;
    }
    return false;
}

// `accessKinds` bits.
constexpr uint8_t kCpuKindRead = 0x01;
constexpr uint8_t kCpuKindWrite = 0x02;
constexpr uint8_t kCpuKindFetch = 0x04;
constexpr uint8_t kCpuKindPortIn = 0x20;
constexpr uint8_t kCpuKindPortOut = 0x40;

// RFLAGS bits the core itself reads.
constexpr uint64_t kCpuFlagTf = 1ull << 8;
constexpr uint64_t kCpuFlagRf = 1ull << 16;
constexpr uint64_t kCpuFlagAc = 1ull << 18;

// The linear base that marks an empty code-page cache.
constexpr uint64_t kCpuNoCodePage = 0xF0F0F0F0F0F0F00Full;

constexpr int kCpuMsrCount = 85;

struct CpuContext;

// fetch, read, write: (context, linear address, length, host buffer).
using CpuMemoryCallback = CpuStatus (*)(CpuContext* context, uint64_t linear, uint32_t length,
                                        void* buffer);
// kind 1 read, 2 write, 4 fetch; the last argument is always 0 from the processor.
using CpuSystemCallback = CpuStatus (*)(CpuContext* context, uint8_t kind, uint64_t linear,
                                        uint32_t length, void* buffer, uint32_t* moved);
// Called after every instruction with its status, except the plain ones it
// has let pass (`quietSteps`); answers 48-51 end CpuRun.
using CpuEventCallback = CpuStatus (*)(CpuContext* context, CpuStatus status);
// kind 0x20 input, 0x40 output; size 1, 2 or 4.
using CpuPortCallback = CpuStatus (*)(CpuContext* context, uint8_t kind, uint16_t port,
                                      uint8_t size, uint32_t* value);
// The shape of user slot 7 when it holds a host hook.
using CpuHostHook = CpuStatus (*)(CpuContext* context, uintptr_t a, uintptr_t b, uintptr_t c);

struct CpuSegment {
    uint64_t base;
    uint64_t limit;  // last valid offset, granularity applied
    uint8_t access;  // descriptor byte 5; bit 0 means writable
    uint8_t flags;   // descriptor byte 6
    uint16_t selector;
};

// Bits of the page flags a host's last-read record points at (the machine's
// page entry flags), by which the processor serves accesses without the
// callbacks.
constexpr uint32_t kCpuPageRights = 0x7;
constexpr uint32_t kCpuPageWrite = 0x2;
constexpr uint32_t kCpuPageAccessed = 0x10;
constexpr uint32_t kCpuPageDirty = 0x20;
constexpr uint32_t kCpuPagePresent = 0x80;
constexpr uint32_t kCpuPageWriteCopy = 0x100000;
constexpr uint32_t kCpuPageImageShared = 0x400000;
// System, guard and shared-data pages: their callbacks see every access.
constexpr uint32_t kCpuPageSpecial = 0x8 | 0x200000 | 0x800000;

// One page of the processor's page cache: what the read callback left in
// its last-read record for a read of that page.
struct CpuCachedPage {
    uint64_t lastByte;  // the page's last linear address: zeroed memory matches no page
    uint8_t* host;      // the page's first host byte
    uint32_t* flags;    // the page entry's flags, read at every use
};

constexpr uint32_t kCpuCachedPages = 16;  // a power of two, one bit each in `cachedPageSlots`

struct CpuMsrEntry {
    uint64_t value;
    uint32_t number;
};

// What CPUID answers from: rows of EAX, ECX, EDX, EBX; row 0 leaf 0, row 1
// leaf 1, row 2 unused, rows 3-27 leaves 0x80000000-0x80000018.
struct CpuidTable {
    uint32_t maxStandardLeaf;
    uint32_t maxExtendedLeaf;
    uint32_t rows[28][4];
};

// The whole state of one processor. Trivially copyable: the host copies it
// byte for byte into threads and around traced runs, so it holds no pointer
// into itself.
struct CpuContext {
    uint64_t codePageBase;  // kCpuNoCodePage when nothing is cached
    const uint8_t* codePage;
    uint8_t* lastReadHost;
    uint32_t* lastReadPageFlags;
    uint8_t accessFlags;
    uint8_t lastStatus;
    uint8_t pendingDr6;
    uint8_t runFlags;
    uint8_t pendingTraps;
    uint8_t fpuErrorSignals;
    uint8_t mode;
    uint8_t stackWidth;
    CpuMemoryCallback fetch;
    CpuMemoryCallback read;
    CpuMemoryCallback write;
    CpuSystemCallback systemAccess;
    CpuEventCallback event;
    CpuPortCallback portIo;
    // 0 page map, 1 thread, 2 process, 3 machine, 6 machine flags, 7 host record.
    uintptr_t userSlots[8];

    // Decode state of the current instruction.
    uint64_t effectiveAddress;
    uint64_t immediate;
    uint16_t prefixes;
    uint8_t prefixCount;
    uint8_t immediateLength;
    uint8_t length;
    uint8_t addressSize;
    uint8_t reg;
    uint8_t rm;
    uint8_t segment;
    uint8_t operandSize;
    uint8_t instructionBytes[16];

    // Counters and recording.
    uint64_t cycles;
    uint64_t lastBranchSource;
    uint32_t instructionCount;
    uint32_t stringElementCount;
    uint32_t errorCode;
    // Moves with every write through a callback, every memory, port or system
    // callback the processor calls and every write straight into the cached
    // code page's frame: a running code block checks its bytes again when it
    // has moved.
    uint64_t memoryStamp;
    // Plain instructions (status 0-8) the stop callback lets run without a
    // call: the run loop counts `quietSteps` down, and the callback learns
    // from CpuTakeQuietSteps how many ran since it granted `quietGranted`.
    uint32_t quietSteps;
    uint32_t quietGranted;
    uint8_t branchMarker;
    uint16_t savedRow;
    uint64_t fetchAddress;
    uint64_t readAddress;
    uint64_t writeAddress;
    uint16_t portNumber;
    uint8_t accessKinds;
    uint8_t portSize;
    uint8_t repPauseAlways;
    uint8_t repPauseWhenRecording;
    uint8_t readLength;
    uint8_t writeLength;
    uint8_t recordFetch;
    uint8_t watchReads;
    uint8_t recordWrites;
    uint8_t recordPortIn;
    uint8_t recordPortOut;
    uint8_t trapMarker[2];

    // Architectural registers.
    uint64_t gpr[16];
    uint64_t rip;
    uint64_t rflags;
    CpuSegment segments[7];  // ES, CS, SS, DS, FS, GS, flat
    uint64_t cr[16];
    uint64_t dr[8];
    CpuSegment idtr;
    CpuSegment gdtr;
    CpuSegment ldtr;
    CpuSegment tr;

    // x87 and SSE state; the x87 and SIMD units own its meaning.
    uint64_t fpuIp;
    uint64_t fpuDp;
    uint8_t fpuSourceKind[8];
    uint16_t fpuControl;
    uint16_t fpuStatus;
    uint16_t fpuTag;
    uint16_t fpuOpcode;
    uint16_t fpuCs;
    uint16_t fpuDs;
    uint32_t mxcsr;
    uint64_t xmm[16][2];
    uint64_t fpuRegs[8][2];  // host doubles in the low quadword; also MM0-MM7
    uint8_t fpuExact[8][16];

    CpuMsrEntry msrs[kCpuMsrCount];  // EFER first
    const CpuidTable* cpuid;

    // The page cache of the memory path, direct-mapped by linear page; last,
    // so that it moves no other field.
    CpuCachedPage cachedPages[kCpuCachedPages];
    uint16_t cachedPageSlots;  // a bit per slot filled since the cache was last emptied
};

static_assert(std::is_trivially_copyable_v<CpuContext>);
static_assert(std::is_standard_layout_v<CpuContext>);

// The built-in CPUID answers that CpuReset installs.
extern const CpuidTable kCpuBuiltInCpuid;

// Zeroes the context and puts it into the x86 power-on state. Returns 0.
CpuStatus CpuReset(CpuContext* context);
// Writes the model-specific register bank's numbers and reset values and
// clears the cycle counter.
void CpuInitMsrBank(CpuContext* context);
// The MSR slot of a number, or null when the bank has none.
CpuMsrEntry* CpuFindMsr(CpuContext* context, uint32_t number);
// The do-nothing hook that CpuReset puts into user slot 7.
CpuStatus CpuNullHook(CpuContext* context, uintptr_t a, uintptr_t b, uintptr_t c);

// Runs instructions until the stop callback answers 48-51, and returns that
// answer. The six callbacks must be installed. A run starts with no quiet
// steps granted.
CpuStatus CpuRun(CpuContext* context);

// The stop callback's side of quiet steps: the plain instructions that ran
// unreported since its last grant, which ends the grant; the callback first
// catches its counters up with them. Any routine the processor calls during
// an instruction may call it too.
inline uint32_t CpuTakeQuietSteps(CpuContext* context) {
    uint32_t ran = context->quietGranted - context->quietSteps;
    context->quietGranted = 0;
    context->quietSteps = 0;
    return ran;
}
// Lets the next `count` plain instructions run without a call; any other
// status is still reported at once.
inline void CpuGrantQuietSteps(CpuContext* context, uint32_t count) {
    context->quietGranted = count;
    context->quietSteps = count;
}

// One decoded instruction of a code block: what the decoder found, with the
// effective address kept as its parts so that a run computes it from the
// registers of then. Its size is a power of two, so that the run loop counts
// the kept decodes between two pointers with a shift.
struct alignas(64) CpuDecodedInstruction {
    uint64_t displacement;  // the constant part of the effective address
    // The context's decode fields as the decoder left them: `immediate`, then
    // `prefixes` to `rm`, then `segment` and `operandSize`.
    uint64_t immediate;
    uint64_t fields;
    CpuStatus (*handler)(CpuContext* context);
    // Runs the instruction straight from this decode where it can, or null.
    CpuStatus (*quick)(CpuContext* context, const CpuDecodedInstruction* decoded);
    uint32_t cost;
    uint32_t costBefore;  // of the block's decodes before this one
    uint16_t segmentAndSize;
    uint16_t row;
    uint16_t offset;  // from the block's first byte
    uint8_t length;
    uint8_t base;   // register added to the effective address, 16 for none
    uint8_t index;  // register added shifted by `scale`, 16 for none
    uint8_t scale;
    uint8_t kind;  // which fields a run stores, RIP-relative, whether it may arm a duty
    // For a jump of a block: 1 + the index of the block's decode its target
    // lies at, once a run has found it there; 0 until then.
    uint8_t link;
};

// A straight run of instructions decoded once: from `linear` on, each
// instruction follows the one before it in memory, all in one page. Its
// decodes and the bytes they came from lie in the cache's pools.
struct CpuCodeBlock {
    uint64_t linear;
    // When its bytes last matched the code page: the cache's `epoch` and the
    // running context's `memoryStamp` of then.
    uint64_t checkedEpoch;
    uint64_t checkedStamp;
    uint32_t first;      // first decode in `decodes`
    uint32_t bytesAt;    // first byte in `bytes`
    uint16_t byteCount;  // bytes of the decoded instructions
    uint8_t count;       // decoded instructions
    uint8_t state;       // mode and decoding run flags; 0 for an empty slot
};

constexpr uint32_t kCpuBlockSlots = 4096;
constexpr uint32_t kCpuBlockDecodes = 16384;
constexpr uint32_t kCpuBlockBytes = 131072;
constexpr uint32_t kCpuBlockLength = 64;  // instructions in one block at most

// Code blocks kept across executions, owned by whoever runs the processor
// (never by the context, which is copied byte for byte). A block is entered
// only when its mode and decoding run flags match and the bytes of the
// instructions about to run still equal those it was decoded from in the
// cached code page, and those bytes are checked again whenever anything may
// have written memory while it runs, so every write to code is seen whatever
// path made it. Blocks are direct-mapped by their first address; the pools
// fill up and are emptied together. Zeroed memory is an empty cache; the size
// is fixed.
struct CpuDecodeCache {
    CpuCodeBlock blocks[kCpuBlockSlots];
    // Moves whenever a run starts and after every call of the stop callback:
    // within one epoch one context runs, and its `memoryStamp` moves with
    // every change of memory, so a block checked in this epoch at this stamp
    // needs no compare.
    uint64_t epoch;
    uint32_t decodesUsed;
    uint32_t bytesUsed;
    CpuDecodedInstruction decodes[kCpuBlockDecodes];
    uint8_t bytes[kCpuBlockBytes + 16];  // room for the compare's last word
};

// CpuRun taking code blocks from the cache and adding new ones to it.
CpuStatus CpuRunCached(CpuContext* context, CpuDecodeCache* cache);
// Empties the cache.
void CpuClearDecodeCache(CpuDecodeCache* cache);
// Decodes the instruction at CS:RIP into the decode fields without running
// it; RIP is left alone. Returns 0 or the fault of a failed fetch.
CpuStatus CpuDecodeInstruction(CpuContext* context);

// Empties the code-page cache; the host calls it whenever the cached page may
// move or lose its rights.
inline void CpuFlushCodePage(CpuContext* context) {
    context->codePageBase = kCpuNoCodePage;
    context->codePage = nullptr;
}
