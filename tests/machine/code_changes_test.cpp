// Code that changes under the processor's code blocks, over the machine's
// memory: every case runs with the blocks, reported instruction by
// instruction and again with the plain instructions let pass (so that whole
// blocks run between reports, the host's change still made at its
// instruction), and once with every cache emptied before each instruction;
// the runs must end alike. Each changed instruction has run (and been kept)
// before it changes. A single step or breakpoint armed in the middle of a
// cached loop takes effect at the next instruction.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "cpu/core/memory.h"
#include "machine/emu.h"
#include "machine/sections.h"
#include "tests/cpu/support/flat_machine.h"
#include "tests/machine/support/test_machine.h"

namespace {

using machinetest::Commit;
using machinetest::EntryAt;
using machinetest::Peek;
using machinetest::Poke;
using machinetest::TestMachine;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kCode = 0x401000;
constexpr int kSlotRun = 4;  // a user slot the machine leaves free
constexpr uint32_t kStepLimit = 5000;
constexpr uint16_t kChangePort = 0x77;

void PutDword(Bytes* code, size_t at, uint64_t value) {
    for (int i = 0; i < 4; ++i)
        (*code)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

struct CodeRun;

struct CodeCase {
    const char* name;
    // Maps memory, places the code and sets `start`, `end` and `watched`.
    void (*setUp)(CodeRun& run);
    // The host's change, made after this many instructions; with 0, inside
    // the guest's first OUT to kChangePort, where no stop callback comes
    // between the instructions around it.
    uint32_t changeAfter;
    void (*change)(CodeRun& run);
    bool repPause;
    // Only with plain instructions let pass (the case ends at a HLT).
    bool quiet;
};

// One run of a case on a machine of its own.
struct CodeRun {
    TestMachine test;
    EmuProcess* process = test.NewProcess();
    CpuContext* cpu = &test.NewThread(process)->context;
    std::unique_ptr<CpuDecodeCache> cache = std::make_unique<CpuDecodeCache>();
    const CodeCase* codeCase;
    bool emptyCaches;
    bool quiet;  // plain instructions pass unreported
    // With `quiet`, where the reference ended: an end address is seen only
    // where an instruction is reported.
    uint32_t stopAfter = 0;
    uint64_t start = kCode;
    uint64_t end = 0;
    std::vector<std::pair<uint64_t, size_t>> watched;  // memory compared after the run
    std::vector<CpuStatus> statuses;
    uint32_t quietRan = 0;  // plain instructions that ran unreported
    bool changedAtOut = false;
    EmuProcess* lender = nullptr;  // whose page at `lent` a case shares, compared after the run
    uint64_t lent = 0;

    CodeRun(const CodeCase& c, bool empty, bool letPass)
        : codeCase(&c), emptyCaches(empty), quiet(letPass) {
        // A flat 32-bit user context over the machine's callbacks.
        cputest::FlatMachine flat{kCpuModeProtected32, 0, 0x1000};
        std::memcpy(cpu->segments, flat.cpu.segments, sizeof cpu->segments);
        cpu->mode = flat.cpu.mode;
        cpu->cr[0] = flat.cpu.cr[0];
        cpu->runFlags = flat.cpu.runFlags | (c.repPause ? kCpuRunRepPause : 0);
        cpu->stackWidth = flat.cpu.stackWidth;
        cpu->event = Stop;
        cpu->portIo = ChangeAtOut;
        cpu->userSlots[kSlotRun] = reinterpret_cast<uintptr_t>(this);
        c.setUp(*this);
        cpu->rip = start;
    }

    void Run() {
        if (emptyCaches)
            EmptyCaches();
        CpuRunCached(cpu, cache.get());
    }

    void EmptyCaches() {
        CpuClearDecodeCache(cache.get());
        CpuFlushCodePage(cpu);
        CpuForgetRecordedPages(cpu);
    }

    static CpuStatus Stop(CpuContext* context, CpuStatus status) {
        auto* run = reinterpret_cast<CodeRun*>(context->userSlots[kSlotRun]);
        run->quietRan += CpuTakeQuietSteps(context);
        run->statuses.push_back(status);
        const uint32_t steps = static_cast<uint32_t>(run->statuses.size()) + run->quietRan;
        const uint32_t changeAfter = run->codeCase->changeAfter;
        if (steps == changeAfter)
            run->codeCase->change(*run);
        const uint32_t last = run->stopAfter ? run->stopAfter : kStepLimit;
        bool done = (status > kCpuStatusRepTrap && status != kCpuStatusRepPause) ||
                    context->rip == run->end || steps >= last;
        if (run->emptyCaches) {
            run->EmptyCaches();
        } else if (!done && run->quiet) {
            // The instruction after which the host changes things is reported.
            CpuGrantQuietSteps(context, changeAfter > steps ? changeAfter - steps - 1
                                                            : last - steps - 1);
        }
        return done ? kCpuAnswerFirstStop : kCpuStatusDone;
    }

    static CpuStatus ChangeAtOut(CpuContext* context, uint8_t kind, uint16_t port, uint8_t,
                                 uint32_t*) {
        auto* run = reinterpret_cast<CodeRun*>(context->userSlots[kSlotRun]);
        if (kind != kCpuKindPortOut || port != kChangePort) {
            context->errorCode = 0;
            return kCpuStatusGeneralProtection;
        }
        const CodeCase* c = run->codeCase;
        if (!run->changedAtOut && c->change && !c->changeAfter)
            c->change(*run);
        run->changedAtOut = true;
        return kCpuStatusDone;
    }
};

// mov ecx, 3; top: <store of cl into the next immediate>; mov eax,
// 11111111h; add edx, eax; dec ecx; jnz top. `store` is 6 bytes with a
// disp32 at offset 2; the stored byte lands at `target` (the immediate's
// third byte unless a case says otherwise).
Bytes StoreLoop(uint8_t opcode, uint64_t target) {
    Bytes code = {0xB9, 3,    0,    0,    0,    opcode, 0x0D, 0,    0,    0,   0,
                  0xB8, 0x11, 0x11, 0x11, 0x11, 0x01,   0xC2, 0x49, 0x75, 0xF0};
    PutDword(&code, 7, target);
    return code;
}
constexpr uint8_t kMovMemCl = 0x88;  // through the write callback
constexpr uint8_t kXorMemCl = 0x30;  // read-modify-write: the direct write-back
constexpr uint64_t kImmediateAt = 12 + 2;

void PlaceLoop(CodeRun& run, uint64_t at, const Bytes& code) {
    Poke(run.cpu, at, code);
    run.start = at;
    run.end = at + code.size();
    run.watched.push_back({at, code.size()});
}

void WritableCode(CodeRun& run) {
    Commit(run.process, kCode, 0x2000, PAGE_EXECUTE_READWRITE);
}

// Two views of one section's frame: `code` executable, `alias` writable.
void MapOneFrameTwice(CodeRun& run, uint64_t* code, uint64_t* alias) {
    EmuSection* section = nullptr;
    uint64_t handle = 0;
    ASSERT_EQ(EmuSectionCreate(run.process, 0, PAGE_EXECUTE_READWRITE, 0x1000, nullptr, &section,
                               &handle),
              STATUS_SUCCESS);
    ASSERT_EQ(
        EmuSectionMapView(run.process, section, 0, 0x1000, 0, PAGE_EXECUTE_READ, code, nullptr),
        STATUS_SUCCESS);
    ASSERT_EQ(EmuSectionMapView(run.process, section, 0, 0x1000, 0, PAGE_READWRITE, alias, nullptr),
              STATUS_SUCCESS);
}

// top: inc edx; dec ecx; jnz top, with ecx = 40 (`inc` may be replaced).
Bytes CountLoop(uint8_t inc) {
    return {0xB9, 40, 0, 0, 0, inc, 0x49, 0x75, 0xFC};
}
constexpr uint8_t kIncEdx = 0x42;
constexpr uint8_t kIncEsi = 0x46;

const CodeCase kCases[] = {
    {"WriteCallbackIntoNextImmediate",
     [](CodeRun& run) {
         WritableCode(run);
         PlaceLoop(run, kCode, StoreLoop(kMovMemCl, kCode + kImmediateAt));
     }},
    {"DirectWriteBackIntoNextImmediate",
     [](CodeRun& run) {
         WritableCode(run);
         PlaceLoop(run, kCode, StoreLoop(kXorMemCl, kCode + kImmediateAt));
     }},
    {"RepStosbRewritesTheLoop",
     [](CodeRun& run) {
         // mov ebx, 2; top: inc edx x4; mov al, 46h; mov edi, top; mov ecx, 4;
         // rep stosb (paused after every byte); dec ebx; jnz top: the second
         // pass runs inc esi x4.
         WritableCode(run);
         Bytes code = {0xBB, 2, 0, 0,    0, 0x42, 0x42, 0x42, 0x42, 0xB0, 0x46, 0xBF, 0,
                       0,    0, 0, 0xB9, 4, 0,    0,    0,    0xF3, 0xAA, 0x4B, 0x75, 0xEB};
         PutDword(&code, 12, kCode + 5);
         PlaceLoop(run, kCode, code);
     },
     0, nullptr, true},
    {"WriteThroughASecondViewOfTheFrame",
     [](CodeRun& run) {
         uint64_t code = 0, alias = 0;
         MapOneFrameTwice(run, &code, &alias);
         PlaceLoop(run, code, StoreLoop(kMovMemCl, alias + kImmediateAt));
     }},
    {"StraddlingInstructionWithItsSecondPageRewritten",
     [](CodeRun& run) {
         // mov eax, imm32 starts two bytes before the page end; the store
         // rewrites its immediate's third byte, in the second page.
         WritableCode(run);
         uint64_t at = kCode + 0x1000 - 2 - 6 - 5;
         PlaceLoop(run, at, StoreLoop(kMovMemCl, kCode + 0x1001));
     }},
    {"CopyOnWriteCodePage",
     [](CodeRun& run) {
         // The code page is another process's frame, shared write-copy.
         EmuProcess* other = run.test.NewProcess();
         Commit(other, kCode, 0x1000, PAGE_EXECUTE_READ);
         Poke(&other->templateContext, kCode, StoreLoop(kMovMemCl, kCode + kImmediateAt));
         Commit(run.process, kCode, 0x1000, PAGE_EXECUTE_WRITECOPY);
         VmPageEntry* theirs = EmuVmWalk(&other->pageMap, kCode);
         VmPageEntry* mine = EntryAt(&run.process->pageMap, kCode);
         mine->frame = theirs->frame;
         mine->data = theirs->data;
         mine->flags |= kVmPagePresent | kVmPageImageShared;
         ++theirs->frame->refCount;
         run.end = kCode + StoreLoop(kMovMemCl, 0).size();
         run.watched.push_back({kCode, 0x1000});
     }},
    {"HostWriteBetweenInstructions",
     [](CodeRun& run) {
         WritableCode(run);
         PlaceLoop(run, kCode, CountLoop(kIncEdx));
     },
     9, [](CodeRun& run) { Poke(run.cpu, kCode + 5, {kIncEsi}); }},
    {"GuestMemoryRoutineBetweenInstructions",
     [](CodeRun& run) {
         WritableCode(run);
         PlaceLoop(run, kCode, CountLoop(kIncEdx));
     },
     9, [](CodeRun& run) { ASSERT_EQ(EmuGuestMemset(run.cpu, kCode + 5, 1, kIncEsi), 0); }},
    {"ProtectionRemovedBetweenInstructions",
     [](CodeRun& run) {
         WritableCode(run);
         PlaceLoop(run, kCode, CountLoop(kIncEdx));
     },
     9, [](CodeRun& run) { EmuVmSetPageFlags(&run.process->pageMap, kCode, 1, kVmPageRights, 0); }},
    {"DecryptorRewritesInstructionsAheadInItsLoop",
     [](CodeRun& run) {
         // mov ecx, 3; top: xor byte [ecx+patch-1], 4; patch: inc edx x3;
         // dec ecx; jnz top: each pass turns one more inc edx into inc esi,
         // an instruction or two ahead of the one that writes it.
         WritableCode(run);
         Bytes code = {0xB9, 3, 0, 0,    0,    0x80, 0xB1, 0,    0,
                       0,    0, 4, 0x42, 0x42, 0x42, 0x49, 0x75, 0xF3};
         PutDword(&code, 7, kCode + 12 - 1);
         PlaceLoop(run, kCode, code);
     }},
    {"SingleStepArmedInsideALoop",
     [](CodeRun& run) {
         // The second pass sets TF with popfd in the middle of the loop.
         // mov ecx, 2; top: inc edx; pushfd; pop eax; or eax, ebx; push eax;
         // popfd; inc esi; mov ebx, 100h; dec ecx; jnz top.
         WritableCode(run);
         Commit(run.process, 0x500000, 0x1000, PAGE_READWRITE);
         run.cpu->gpr[kCpuRsp] = 0x500800;
         run.cpu->gpr[kCpuRbx] = 0;
         Bytes code = {0xB9, 2,    0,    0,    0,    0x42, 0x9C, 0x58, 0x09, 0xD8, 0x50,
                       0x9D, 0x46, 0xBB, 0x00, 0x01, 0,    0,    0x49, 0x75, 0xF0};
         PlaceLoop(run, kCode, code);
     }},
    {"CodeBreakpointArmedByTheHostInsideALoop",
     [](CodeRun& run) {
         WritableCode(run);
         PlaceLoop(run, kCode, CountLoop(kIncEdx));
     },
     10,
     [](CodeRun& run) {
         run.cpu->dr[0] = kCode + 6;  // the dec ecx of the loop
         run.cpu->dr[7] = 1;
     }},
    {"PageDecommittedAndCommittedWithOtherBytes",
     [](CodeRun& run) {
         WritableCode(run);
         PlaceLoop(run, kCode, CountLoop(kIncEdx));
     },
     9,
     [](CodeRun& run) {
         ASSERT_EQ(EmuVmFree(run.process, kCode, 0x1000, MEM_DECOMMIT), 0);
         ASSERT_EQ(EmuVmCommit(run.process, kCode, 0x1000, kVmPageRights), 0);
         Poke(run.cpu, kCode, CountLoop(kIncEsi));
     }},
};

// mov ecx, 2; top: mov <pointer>, ahead + <bias>; mov eax, 2; sub eax, ecx;
// shl eax, 2; add eax, 42h; imul eax, eax, 01010101h; <store of eax>; ahead:
// inc edx x4; dec ecx; jnz top. The first pass stores the bytes that are
// there and the loop is kept whole; the second turns them into inc esi while
// the kept loop runs.
Bytes SecondPassRewrite(uint8_t movPointer, uint8_t store, uint8_t bias) {
    Bytes code = {0xB9, 2,    0,    0,    0,    movPointer, 0,    0,    0,    0,    0xB8, 2,    0,
                  0,    0,    0x29, 0xC8, 0xC1, 0xE0, 0x02,       0x83, 0xC0, 0x42, 0x69, 0xC0, 1,
                  1,    1,    1,    store, 0x42, 0x42, 0x42, 0x42,      0x49, 0x75, 0xE0};
    PutDword(&code, 6, kCode + 30 + bias);
    return code;
}

// Writes that land in the block that is running, ahead of the writer or
// behind it, by every kind of write the processor makes.
const CodeCase kInsideBlockCases[] = {
    {"LoopRewritesItsOwnFirstInstruction",
     [](CodeRun& run) {
         // mov ecx, 3; top: inc edx; mov byte [top], 46h; dec ecx; jnz top:
         // the second pass runs inc esi.
         WritableCode(run);
         Bytes code = {0xB9, 3, 0, 0, 0, 0x42, 0xC6, 0x05, 0, 0, 0, 0, 0x46, 0x49, 0x75, 0xF5};
         PutDword(&code, 8, kCode + 5);
         PlaceLoop(run, kCode, code);
     }},
    {"PushRewritesTheInstructionsAhead",
     [](CodeRun& run) {
         WritableCode(run);
         PlaceLoop(run, kCode, SecondPassRewrite(0xBC, 0x50, 4));
     }},
    {"StringStoreRewritesTheInstructionsAhead",
     [](CodeRun& run) {
         WritableCode(run);
         PlaceLoop(run, kCode, SecondPassRewrite(0xBF, 0xAB, 0));
     }},
    {"StoreRewritesTheNextInstruction",
     [](CodeRun& run) {
         // mov ecx, 2; jmp top; top: mov eax, 2; sub eax, ecx; shl eax, 2;
         // add al, 42h; movzx ebx, byte [ahead]; mov [ahead], al; ahead: inc
         // edx x2; dec ecx; jnz top: the second pass, from the kept block at
         // top and with the page read, stores inc esi over the first inc edx.
         WritableCode(run);
         Bytes code = {0xB9, 2,    0,    0,    0,    0xEB, 0x00, 0xB8, 2,    0,    0,   0, 0x29,
                       0xC8, 0xC1, 0xE0, 0x02, 0x04, 0x42, 0x0F, 0xB6, 0x1D, 0,    0,   0, 0,
                       0x88, 0x05, 0,    0,    0,    0,    0x42, 0x42, 0x49, 0x75, 0xE2};
         PutDword(&code, 22, kCode + 32);
         PutDword(&code, 28, kCode + 32);
         PlaceLoop(run, kCode, code);
     }},
    {"WriteBackIntoABlockOfAnotherPage",
     [](CodeRun& run) {
         // mov ecx, 2; top: mov eax, 2; sub eax, ecx; shl eax, 2; xor byte
         // [there + 1], al; jmp there; back: dec ecx; jnz top, and in the
         // next page there: inc edx x3; jmp back. The second pass turns the
         // second inc edx there into inc esi while the code page is this one.
         WritableCode(run);
         constexpr uint64_t kThere = kCode + 0x1000;
         Bytes code = {0xB9, 2,    0,    0,    0,    0xB8, 2, 0, 0, 0,    0x29, 0xC8, 0xC1, 0xE0, 0x02,
                       0x30, 0x05, 0,    0,    0,    0,    0xE9, 0, 0, 0, 0,    0x49, 0x75, 0xE8};
         PutDword(&code, 17, kThere + 1);
         PutDword(&code, 22, kThere - (kCode + 26));
         Bytes there = {0x42, 0x42, 0x42, 0xE9, 0, 0, 0, 0};
         PutDword(&there, 4, (kCode + 26) - (kThere + 8));
         Poke(run.cpu, kThere, there);
         run.watched.push_back({kThere, there.size()});
         PlaceLoop(run, kCode, code);
     }},
    {"WriteBackRewritesTheNextInstructionThroughASecondView",
     [](CodeRun& run) {
         // mov ecx, 2; top: mov eax, 2; sub eax, ecx; shl eax, 2; xor byte
         // [alias of ahead], al; ahead: inc edx x2; dec ecx; jnz top, with a
         // writable second view of the code's frame: the second pass turns
         // the first inc edx into inc esi.
         uint64_t code = 0, alias = 0;
         MapOneFrameTwice(run, &code, &alias);
         Bytes bytes = {0xB9, 2,    0,    0,    0, 0xB8, 2, 0, 0, 0,    0x29, 0xC8, 0xC1,
                        0xE0, 0x02, 0x30, 0x05, 0, 0,    0, 0, 0x42, 0x42, 0x49, 0x75, 0xEB};
         PutDword(&bytes, 17, alias + 21);
         PlaceLoop(run, code, bytes);
     }},
};

// Data read again and again, so that the processor serves the reads from
// its last-read record: mov ecx, 3; top: mov eax, [data]; add edx, eax;
// <6 bytes: `extra` or NOPs>; dec ecx; jnz top.
constexpr uint64_t kData = 0x410000;
Bytes ReadLoop(const Bytes& extra) {
    Bytes code = {0xB9, 3,    0,    0,    0,    0xA1, 0,    0,    0,    0,   0x01,
                  0xC2, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x49, 0x75, 0xF0};
    PutDword(&code, 6, kData);
    for (size_t i = 0; i < extra.size() && i < 6; ++i)
        code[12 + i] = extra[i];
    return code;
}

void ReadLoopOverData(CodeRun& run, const Bytes& extra = Bytes(6, 0x90)) {
    WritableCode(run);
    Commit(run.process, kData, 0x1000, PAGE_READWRITE);
    Poke(run.cpu, kData, {1, 0, 0, 0});
    PlaceLoop(run, kCode, ReadLoop(extra));
}

// Reads served from the record see every change the host or a write makes.
const CodeCase kReadCases[] = {
    {"DataPageDecommittedAndCommittedWithOtherBytes", [](CodeRun& run) { ReadLoopOverData(run); },
     7,
     [](CodeRun& run) {
         ASSERT_EQ(EmuVmFree(run.process, kData, 0x1000, MEM_DECOMMIT), 0);
         ASSERT_EQ(EmuVmCommit(run.process, kData, 0x1000, kVmPageRights), 0);
         Poke(run.cpu, kData, {0x40, 0, 0, 0});
         run.watched.push_back({kData, 16});
     }},
    {"DataPageRightsRemovedBetweenReads", [](CodeRun& run) { ReadLoopOverData(run); }, 7,
     [](CodeRun& run) { EmuVmSetPageFlags(&run.process->pageMap, kData, 1, kVmPageRights, 0); }},
    {"DataPageUnmappedBetweenReads", [](CodeRun& run) { ReadLoopOverData(run); }, 7,
     [](CodeRun& run) { EmuVmUnmapPages(&run.process->pageMap, kData, 1); }},
    {"DataPageTurnedGuardBetweenReads", [](CodeRun& run) { ReadLoopOverData(run); }, 7,
     [](CodeRun& run) { EmuVmSetPageFlags(&run.process->pageMap, kData, 1, 0, kVmPageGuard); }},
    {"SharedDataPageCopiedOnTheGuestsWrite",
     [](CodeRun& run) {
         // The data page is another process's frame, shared write-copy;
         // inc dword [data] makes it private while the loop keeps reading.
         Bytes inc = {0xFF, 0x05, 0, 0, 0, 0};
         PutDword(&inc, 2, kData);
         ReadLoopOverData(run, inc);
         Poke(run.cpu, run.end, {0xF4});
         run.end = 0;
         run.watched.push_back({kData, 16});
         EmuProcess* other = run.test.NewProcess();
         Commit(other, kData, 0x1000, PAGE_READWRITE);
         Poke(&other->templateContext, kData, {0x10, 0, 0, 0});
         VmPageEntry* theirs = EmuVmWalk(&other->pageMap, kData);
         VmPageEntry* mine = EntryAt(&run.process->pageMap, kData);
         EmuVmReleaseFrame(&run.process->pageMap, mine);
         mine->frame = theirs->frame;
         mine->data = theirs->data;
         mine->flags |= kVmPagePresent | kVmPageWriteCopy;
         ++theirs->frame->refCount;
     },
     0, nullptr, false, true},
};

// Reads and writes that alternate between two data pages, so that the
// processor serves them from its page cache: mov ecx, 3; top: mov eax, [a];
// add edx, eax; mov eax, [b]; add edx, eax; mov [a+8], edx; mov [b+8], ecx;
// out kChangePort, al; dec ecx; jnz top; hlt. The change of a case without
// `changeAfter` comes inside the first OUT, with both pages cached.
constexpr uint64_t kSecond = kData + 0x1000;
constexpr uint32_t kPairStepsPerPass = 9;
Bytes PairLoop(uint64_t a, uint64_t b) {
    Bytes code = {0xB9, 3, 0, 0, 0,    0xA1, 0,           0,    0,    0,    0x01, 0xC2, 0xA1,
                  0,    0, 0, 0, 0x01, 0xC2, 0x89,        0x15, 0,    0,    0,    0,    0x89,
                  0x0D, 0, 0, 0, 0,    0xE6, kChangePort, 0x49, 0x75, 0xE1, 0xF4};
    PutDword(&code, 6, a);
    PutDword(&code, 13, b);
    PutDword(&code, 21, a + 8);
    PutDword(&code, 27, b + 8);
    return code;
}

void PlacePairLoop(CodeRun& run, uint64_t a, uint64_t b) {
    WritableCode(run);
    Poke(run.cpu, a, {1, 0, 0, 0});
    Poke(run.cpu, b, {2, 0, 0, 0});
    PlaceLoop(run, kCode, PairLoop(a, b));
    run.end = 0;  // the HLT ends it
    run.watched.push_back({a, 16});
    run.watched.push_back({b, 16});
}

void PairOverTwoPages(CodeRun& run) {
    Commit(run.process, kData, 0x2000, PAGE_READWRITE);
    PlacePairLoop(run, kData, kSecond);
}

VmPageMap* PageMap(CodeRun& run) {
    return &run.process->pageMap;
}

// Reads and writes served from the page cache see every change of the
// mapping, the rights or the frame behind a page.
const CodeCase kPageCacheCases[] = {
    {"RightsRemoved", PairOverTwoPages, 0,
     [](CodeRun& run) { EmuVmSetPageFlags(PageMap(run), kData, 1, kVmPageRights, 0); }, false,
     true},
    {"DecommittedAndCommittedWithOtherBytes", PairOverTwoPages, 0,
     [](CodeRun& run) {
         // The frame goes to another page before a new one comes.
         ASSERT_EQ(EmuVmFree(run.process, kSecond, 0x1000, MEM_DECOMMIT), 0);
         Commit(run.process, kSecond + 0x1000, 0x1000, PAGE_READWRITE);
         Poke(run.cpu, kSecond + 0x1000, {0x20, 0, 0, 0});
         ASSERT_EQ(EmuVmCommit(run.process, kSecond, 0x1000, kVmPageRights), 0);
         Poke(run.cpu, kSecond, {0x40, 0, 0, 0});
     },
     false, true},
    {"Unmapped", PairOverTwoPages, 0,
     [](CodeRun& run) {
         EmuVmUnmapPages(PageMap(run), kSecond, 1);
         run.watched.pop_back();  // its bytes are gone
     },
     false, true},
    {"TurnedGuard", PairOverTwoPages, 0,
     [](CodeRun& run) { EmuVmSetPageFlags(PageMap(run), kData, 1, 0, kVmPageGuard); }, false, true},
    {"MadeReadOnlyBeforeItsWrite", PairOverTwoPages, 0,
     [](CodeRun& run) { EmuVmSetPageFlags(PageMap(run), kSecond, 1, kVmPageWrite, 0); }, false,
     true},
    {"MadeReadOnlyBetweenInstructions", PairOverTwoPages, 1 + kPairStepsPerPass + 5,
     [](CodeRun& run) { EmuVmSetPageFlags(PageMap(run), kSecond, 1, kVmPageWrite, 0); }, false,
     true},
    {"CopiedOnTheGuestsWrite",
     [](CodeRun& run) {
         // The second page is another process's frame, shared write-copy:
         // its first write makes it private while both stay cached.
         PairOverTwoPages(run);
         EmuProcess* other = run.test.NewProcess();
         run.lender = other;
         run.lent = kSecond;
         Commit(other, kSecond, 0x1000, PAGE_READWRITE);
         Poke(&other->templateContext, kSecond, {0x10, 0, 0, 0});
         VmPageEntry* theirs = EmuVmWalk(&other->pageMap, kSecond);
         VmPageEntry* mine = EntryAt(PageMap(run), kSecond);
         EmuVmReleaseFrame(PageMap(run), mine);
         mine->frame = theirs->frame;
         mine->data = theirs->data;
         mine->flags |= kVmPagePresent | kVmPageWriteCopy;
         ++theirs->frame->refCount;
     },
     0, nullptr, false, true},
    {"TwoPagesOfOneCacheSet",
     [](CodeRun& run) {
         uint64_t b = kData + kCpuCachedPages * 0x1000;
         Commit(run.process, kData, 0x1000, PAGE_READWRITE);
         Commit(run.process, b, 0x1000, PAGE_READWRITE);
         PlacePairLoop(run, kData, b);
     },
     0, nullptr, false, true},
    {"TwoViewsOfOneFrame",
     [](CodeRun& run) {
         // Writes through either view are read through the other.
         EmuSection* section = nullptr;
         uint64_t handle = 0, a = 0, b = 0;
         ASSERT_EQ(
             EmuSectionCreate(run.process, 0, PAGE_READWRITE, 0x1000, nullptr, &section, &handle),
             STATUS_SUCCESS);
         for (uint64_t* view : {&a, &b})
             ASSERT_EQ(EmuSectionMapView(run.process, section, 0, 0x1000, 0, PAGE_READWRITE, view,
                                         nullptr),
                       STATUS_SUCCESS);
         PlacePairLoop(run, a, b + 8);
     },
     0, nullptr, false, true},
};

// Runs a case with the caches and with every cache emptied before each
// instruction; the two runs must end alike.
void ExpectRunsAlike(const CodeCase& c, bool quiet) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(quiet ? "plain instructions let pass" : "every instruction reported");
    CodeRun cached(c, false, quiet), reference(c, true, false);
    reference.Run();
    ASSERT_LT(reference.statuses.size(), kStepLimit);
    if (quiet)
        cached.stopAfter = static_cast<uint32_t>(reference.statuses.size());
    cached.Run();
    if (quiet) {
        // Only the plain statuses go unreported.
        auto reported = [](std::vector<CpuStatus> statuses) {
            std::erase_if(statuses, [](CpuStatus s) { return s <= kCpuStatusRipSet; });
            return statuses;
        };
        EXPECT_GT(cached.quietRan, 0u);
        EXPECT_EQ(cached.statuses.size() + cached.quietRan, reference.statuses.size());
        EXPECT_EQ(reported(cached.statuses), reported(reference.statuses));
    } else {
        EXPECT_EQ(cached.statuses, reference.statuses);
    }
    EXPECT_EQ(cached.cpu->rip, reference.cpu->rip);
    EXPECT_EQ(cached.cpu->rflags, reference.cpu->rflags);
    for (int r = 0; r < 8; ++r)
        EXPECT_EQ(cached.cpu->gpr[r], reference.cpu->gpr[r]) << r;
    EXPECT_EQ(cached.cpu->instructionCount, reference.cpu->instructionCount);
    EXPECT_EQ(cached.cpu->errorCode, reference.cpu->errorCode);
    EXPECT_EQ(cached.cpu->cr[2], reference.cpu->cr[2]);
    ASSERT_EQ(cached.cpu->length, reference.cpu->length);
    EXPECT_EQ(std::memcmp(cached.cpu->instructionBytes, reference.cpu->instructionBytes,
                          reference.cpu->length),
              0);
    for (auto [address, size] : reference.watched)
        EXPECT_EQ(Peek(cached.cpu, address, size), Peek(reference.cpu, address, size));
    if (reference.lender) {
        EXPECT_EQ(Peek(&cached.lender->templateContext, cached.lent, 0x1000),
                  Peek(&reference.lender->templateContext, reference.lent, 0x1000));
    }
}

// Every case of a table, reported instruction by instruction unless it only
// runs with plain instructions let pass, and with them let pass.
void ExpectRunsAlike(std::span<const CodeCase> cases) {
    for (const CodeCase& c : cases) {
        if (!c.quiet)
            ExpectRunsAlike(c, false);
        ExpectRunsAlike(c, true);
    }
}

TEST(CodeChanges, CachedRunsMatchRunsWithoutCaches) {
    ExpectRunsAlike(kCases);
}

TEST(CodeChanges, WritesInsideTheRunningBlockAreSeen) {
    ExpectRunsAlike(kInsideBlockCases);
}

TEST(CodeChanges, RecordedReadsMatchReadsThroughTheCallback) {
    ExpectRunsAlike(kReadCases);
}

TEST(CodeChanges, PageCacheMatchesAccessesThroughTheCallbacks) {
    ExpectRunsAlike(kPageCacheCases);
}

}  // namespace
