// The instruction loop: decode, dispatch through the opcode table, advance
// RIP, raise single-step and breakpoint traps, and ask the stop callback
// unless it has let plain instructions pass.
#include <array>
#include <cstddef>
#include <cstring>

#include "cpu/core/decode.h"
#include "cpu/core/memory.h"
#include "cpu/core/opcodes.h"
#include "cpu/core/quick.h"

namespace {

// DR6 bits of the enabled execute breakpoints set on the next instruction.
uint8_t CodeBreakpointHits(const CpuContext* context) {
    uint64_t dr7 = context->dr[7];
    uint64_t linear = CpuLinear(context, kCpuSegCs, context->rip);
    uint8_t hits = 0;
    for (int i = 0; i < 4; ++i) {
        bool enabled = (dr7 >> (2 * i)) & 3;
        bool execute = ((dr7 >> (16 + 4 * i)) & 3) == 0;
        if (enabled && execute && context->dr[i] == linear)
            hits |= static_cast<uint8_t>(1u << i);
    }
    return hits;
}

// A pending single step, then a pending data or I/O breakpoint, turn a
// completed instruction into #DB; a fault drops both.
CpuStatus RaiseTraps(CpuContext* context, CpuStatus status) {
    if (context->pendingTraps & kCpuTrapSingleStep) {
        context->pendingTraps &= ~kCpuTrapSingleStep;
        if (status <= kCpuStatusRepTrap) {
            context->dr[6] |= 1u << 14;  // BS
            context->errorCode = 2;
            status = kCpuStatusDebug;
        }
    }
    if (context->pendingTraps & kCpuTrapBreakpoint) {
        context->pendingTraps &= ~kCpuTrapBreakpoint;
        if (status <= kCpuStatusRepTrap) {
            context->dr[6] |= context->pendingDr6 & 0xF;
            status = kCpuStatusDebug;
        }
        context->pendingDr6 = 0;
    }
    return status;
}

// Runs the decoded instruction and raises the traps it leaves pending.
[[gnu::always_inline]] inline CpuStatus Execute(CpuContext* context, CpuOpHandler handler,
                                                uint32_t cost) {
    CpuStatus status = handler(context);
    ++context->instructionCount;
    context->cycles += cost;
    if (status < kCpuStatusRipSet) {
        context->rip += context->length;
    } else if (status == kCpuStatusRepPause) {
        return status;
    }
    return context->pendingTraps ? RaiseTraps(context, status) : status;
}

[[gnu::always_inline]] inline CpuStatus Execute(CpuContext* context) {
    const OpcodeRow& row = CpuOpcodeTable[context->savedRow & (kOpcodeRowCount - 1)];
    return Execute(context, row.handler, row.cost);
}

// The duties an instruction or a callback can arm for the next instruction:
// a pending trap, a code breakpoint, single step or RF. The fetch record and
// a paused REP string are armed only from the stop callback. Inside a block
// they are tested only after the rows that can arm them, after callbacks and
// before the block runs again.
inline bool GuestDutiesArmed(const CpuContext* context) {
    return (context->pendingTraps | static_cast<uint8_t>(context->dr[7]) |
            (context->rflags & (kCpuFlagTf | kCpuFlagRf))) != 0;
}

// Whether the next instruction has a duty beyond decoding and running: a
// pending trap, single step, RF, a code breakpoint, a fetch record or a
// paused REP string. Tested afresh before every instruction of the exact
// path, so arming any of them by any path takes effect at the next one.
inline bool DutiesArmed(const CpuContext* context) {
    return GuestDutiesArmed(context) ||
           (context->recordFetch | (context->runFlags & kCpuRunRedispatch)) != 0;
}

// One instruction by the exact path, up to the status that the stop callback
// receives.
CpuStatus Step(CpuContext* context) {
    context->branchMarker = 255;
    context->accessKinds = 0;
    if (!DutiesArmed(context)) {
        // What the armed path below does when nothing is armed.
        CpuStatus status = CpuDecode<true>(context);
        if (status)
            return status;
        return Execute(context);
    }
    context->pendingTraps = static_cast<uint8_t>(
        (context->pendingTraps & ~(kCpuTrapInterruptShadow | kCpuTrapSingleStep)) |
        (context->rflags & kCpuFlagTf ? kCpuTrapSingleStep : 0));

    if (context->runFlags & kCpuRunRedispatch) {
        // A paused REP string instruction goes on with its decode state intact.
        context->runFlags &= ~kCpuRunRedispatch;
    } else {
        if (context->recordFetch) {
            context->accessKinds = kCpuKindFetch;
            context->fetchAddress = CpuLinear(context, kCpuSegCs, context->rip);
        }
        if ((context->dr[7] & 0xFF) && !(context->rflags & kCpuFlagRf)) {
            uint8_t hits = CodeBreakpointHits(context);
            if (hits) {
                context->dr[6] |= hits;
                context->errorCode = 0;
                return kCpuStatusDebug;
            }
        }
        context->rflags &= ~kCpuFlagRf;
        CpuStatus status = CpuDecode<true>(context);
        if (status == kCpuStatusRepStop)
            return status;
        if (status)
            return context->pendingTraps ? RaiseTraps(context, status) : status;
    }

    return Execute(context);
}

// Masks of the first `count` bytes (up to 15) within the two overlapping
// words that hold bytes 0-7 and 7-14.
constexpr std::array<std::array<uint64_t, 2>, 16> MakeByteMasks() {
    std::array<std::array<uint64_t, 2>, 16> masks{};
    for (unsigned count = 0; count < 16; ++count) {
        unsigned low = count < 8 ? count : 8;
        unsigned high = count > 7 ? count - 7 : 0;
        masks[count][0] = low == 8 ? ~0ull : (1ull << (8 * low)) - 1;
        masks[count][1] = high == 8 ? ~0ull : (1ull << (8 * high)) - 1;
    }
    return masks;
}
constexpr std::array<std::array<uint64_t, 2>, 16> kByteMasks = MakeByteMasks();

// Whether `count` bytes at `a` and `b` are equal, 8 bytes at a time. From 1
// to 15 bytes take two masked words, which read 15 bytes from each side: an
// instruction of a block has them in the code page, and the cache's byte
// pool has the room.
inline bool SameBytes(const uint8_t* a, const uint8_t* b, uint32_t count) {
    auto word = [](const uint8_t* p) {
        uint64_t value;
        std::memcpy(&value, p, 8);
        return value;
    };
    if (count == 0)
        return true;
    if (count < 16) {
        const auto& masks = kByteMasks[count];
        return (((word(a) ^ word(b)) & masks[0]) | ((word(a + 7) ^ word(b + 7)) & masks[1])) == 0;
    }
    uint64_t difference = word(a + count - 8) ^ word(b + count - 8);
    for (uint32_t at = 0; at + 8 < count; at += 8)
        difference |= word(a + at) ^ word(b + at);
    return difference == 0;
}

constexpr uint64_t kPageSize = cpudecode::kPageSize;
constexpr uint64_t kLastPosition = kPageSize - cpudecode::kMaxLength;

inline uint32_t BlockSlot(uint64_t linear) {
    return static_cast<uint32_t>((linear ^ (linear >> 13)) & (kCpuBlockSlots - 1));
}

// The bytes of a block's first `count` instructions.
inline uint32_t BlockBytes(const CpuDecodeCache* cache, const CpuCodeBlock* block, uint32_t count) {
    return count < block->count ? cache->decodes[block->first + count].offset : block->byteCount;
}

// Whether the block's bytes from its instruction `from` up to `to` still
// equal those in the code page.
inline bool BlockStillMatches(const CpuDecodeCache* cache, const CpuCodeBlock* block,
                              const uint8_t* code, uint32_t from, uint32_t to) {
    uint32_t start = BlockBytes(cache, block, from);
    return SameBytes(code + start, cache->bytes + block->bytesAt + start,
                     BlockBytes(cache, block, to) - start);
}

// Whether the block ends where the pools' used parts end.
inline bool LastBlockMade(const CpuDecodeCache* cache, const CpuCodeBlock* block) {
    return block->first + block->count == cache->decodesUsed &&
           block->bytesAt + block->byteCount == cache->bytesUsed;
}

// Cuts a block before instruction `count`, giving the pools back when it is
// the last block made, so that it may grow again from there.
void CutBlock(CpuDecodeCache* cache, CpuCodeBlock* block, uint32_t count) {
    bool last = LastBlockMade(cache, block);
    // Decodes made there later may lie at other offsets.
    for (uint32_t i = 0; i < count; ++i) {
        CpuDecodedInstruction& decoded = cache->decodes[block->first + i];
        if (decoded.link > count)
            decoded.link = 0;
    }
    block->byteCount = static_cast<uint16_t>(BlockBytes(cache, block, count));
    block->count = static_cast<uint8_t>(count);
    if (last) {
        cache->decodesUsed = block->first + count;
        cache->bytesUsed = block->bytesAt + block->byteCount;
    }
}

// A new empty block at the end of the pools, which are emptied first when
// they cannot hold a whole block.
CpuCodeBlock* NewBlock(const CpuContext* context, CpuDecodeCache* cache, CpuCodeBlock* block,
                       uint64_t linear, uint8_t state) {
    if (cache->decodesUsed + kCpuBlockLength > kCpuBlockDecodes ||
        cache->bytesUsed + kCpuBlockLength * cpudecode::kMaxLength > kCpuBlockBytes) {
        uint64_t epoch = cache->epoch;
        CpuClearDecodeCache(cache);
        cache->epoch = epoch;
    }
    *block = CpuCodeBlock{.linear = linear,
                          .checkedEpoch = cache->epoch,
                          .checkedStamp = context->memoryStamp,
                          .first = cache->decodesUsed,
                          .bytesAt = cache->bytesUsed,
                          .state = state};
    return block;
}

// Whether the block may take the instruction after its last one: only the
// last block made grows, up to its length and the page's last instruction
// that a block holds, while the pools have room (a new block leaves room for
// a whole one).
inline bool CanGrow(const CpuDecodeCache* cache, const CpuCodeBlock* block, uint64_t position) {
    return LastBlockMade(cache, block) && block->count < kCpuBlockLength &&
           position + block->byteCount <= kLastPosition;
}

// Decodes the instruction after the block's last one, in the code page at
// `code` (the block's first byte), adds it to the block and runs it; where
// the block cannot grow, the instruction runs by the exact path.
CpuStatus GrowBlock(CpuContext* context, CpuDecodeCache* cache, CpuCodeBlock* block,
                    const uint8_t* code, uint64_t position) {
    if (!CanGrow(cache, block, position))
        return Step(context);
    uint32_t offset = block->byteCount;
    CpuDecodedInstruction* slot = &cache->decodes[cache->decodesUsed];
    CpuStatus status = CpuDecodeAndKeep(context, slot, code + offset);
    if (status)
        return status;
    slot->offset = static_cast<uint16_t>(offset);
    slot->link = 0;
    slot->costBefore = block->count ? slot[-1].costBefore + slot[-1].cost : 0;
    std::memcpy(cache->bytes + cache->bytesUsed, code + offset, slot->length);
    ++cache->decodesUsed;
    cache->bytesUsed += slot->length;
    ++block->count;
    block->byteCount = static_cast<uint16_t>(offset + slot->length);
    return Execute(context, slot->handler, slot->cost);
}

// What the run loop does with a plain instruction it lets pass, and the
// per-instruction records the next one starts with.
inline void PassQuietStep(CpuContext* context, CpuStatus status) {
    context->lastStatus = status;
    --context->quietSteps;
    context->branchMarker = 255;
    context->accessKinds = 0;
}

// The last of the kept decodes from `first` on that may run let pass: the
// block's last whose bytes are known to match (`last`), or the last quiet
// step's.
inline const CpuDecodedInstruction* LastQuiet(const CpuDecodedInstruction* last,
                                              const CpuDecodedInstruction* first, uint32_t quiet) {
    if (quiet > kCpuBlockLength)
        return last;
    return static_cast<uint32_t>(last - first) < quiet ? last : first + (quiet - 1);
}

// The block at `linear` (CS:RIP) when it lies in the code page and runs
// without a compare: made under this state and matched in this epoch at
// this stamp.
inline CpuCodeBlock* MatchingBlockAt(const CpuContext* context, CpuDecodeCache* cache,
                                     uint8_t state, uint64_t linear) {
    if (linear - context->codePageBase > kLastPosition)
        return nullptr;
    CpuCodeBlock* block = &cache->blocks[BlockSlot(linear)];
    if (block->linear != linear || block->state != state || !block->count ||
        block->checkedEpoch != cache->epoch || block->checkedStamp != context->memoryStamp)
        return nullptr;
    return block;
}

// The block a run is in, its kept decodes and how many of them are known
// to match the code page.
struct BlockCursor {
    CpuCodeBlock* block;
    CpuDecodedInstruction* decodes;
    uint32_t ready;
};

// The decode of the block at its offset `delta`, among the first `ready`,
// or null; a jump's target found there is linked to it.
inline CpuDecodedInstruction* DecodeAt(CpuDecodedInstruction* decodes, uint32_t ready,
                                       CpuDecodedInstruction* jump, uint64_t delta) {
    CpuDecodedInstruction* end = decodes + ready;
    CpuDecodedInstruction* next = delta > jump->offset ? jump + 1 : decodes;
    while (next != end && next->offset < delta)
        ++next;
    if (next == end || next->offset != delta)
        return nullptr;
    jump->link = static_cast<uint8_t>(next - decodes + 1);
    return next;
}

// Runs kept decodes from `*at` on by their quick forms, back to back, while
// each has one, is let pass, is known to match the code page and leaves it
// as it was, and across the jumps to blocks of which all that holds. The
// quiet steps, the counters and the records of those let pass are stored
// once. Returns the status of the last one run, with `*at` at it, for the
// block loop to go on from as after any instruction; or kCpuQuickDeclined,
// with `*at` at the first not run, which its form left as it was.
[[gnu::always_inline]] inline CpuStatus RunQuickForms(CpuContext* context, CpuDecodeCache* cache,
                                                      uint8_t state, BlockCursor* cursor,
                                                      CpuDecodedInstruction** at) {
    CpuCodeBlock* block = cursor->block;
    CpuDecodedInstruction* decodes = cursor->decodes;
    uint32_t ready = cursor->ready;
    CpuDecodedInstruction* decoded = *at;
    uint32_t quiet = context->quietSteps;
    CpuDecodedInstruction* first = decoded;
    const CpuDecodedInstruction* last = decodes + ready - 1;
    const CpuDecodedInstruction* stop = LastQuiet(last, first, quiet);
    // The instructions from `first` up to `end` have run.
    auto count = [context, &first](const CpuDecodedInstruction* end) {
        if (end == first)
            return;
        context->instructionCount += static_cast<uint32_t>(end - first);
        context->cycles += end[-1].costBefore + end[-1].cost - first->costBefore;
    };
    CpuStatus quick = kCpuQuickDeclined;
    while (decoded->quick) {
        quick = decoded->quick(context, decoded);
        if (quick == kCpuStatusDone) {
            context->rip += decoded->length;
            if (decoded == stop)
                break;
            ++decoded;
            quick = kCpuQuickDeclined;
            continue;
        }
        if (quick == kCpuQuickDeclined)
            break;
        if (quick == kCpuQuickCodeWritten) {
            // The stamp has moved: the block loop compares the rest again.
            context->rip += decoded->length;
            quick = kCpuStatusDone;
            break;
        }
        // A jump to an instruction of its own block whose bytes match
        // needs no lookup: the target of a jump is the same place of the
        // block on every run, so it is found once and linked.
        CpuDecodedInstruction* next = nullptr;
        if (decoded->link && decoded->link <= ready) {
            next = decodes + (decoded->link - 1);
        } else {
            uint64_t target = CpuLinear(context, kCpuSegCs, context->rip);
            uint64_t delta = target - block->linear;
            if (delta < block->byteCount)
                next = DecodeAt(decodes, ready, decoded, delta);
            if (!next) {
                CpuCodeBlock* other = MatchingBlockAt(context, cache, state, target);
                if (!other)
                    break;
                block = other;
                decodes = cache->decodes + block->first;
                ready = block->count;
                last = decodes + ready - 1;
                next = decodes;
            }
        }
        count(decoded + 1);
        quiet -= static_cast<uint32_t>(decoded - first) + 1;
        first = decoded = next;
        if (!quiet) {
            quick = kCpuQuickDeclined;
            break;
        }
        stop = LastQuiet(last, first, quiet);
        quick = kCpuQuickDeclined;
    }
    count(quick == kCpuQuickDeclined ? decoded : decoded + 1);
    quiet -= static_cast<uint32_t>(decoded - first);
    if (quiet != context->quietSteps) {
        context->quietSteps = quiet;
        context->lastStatus = kCpuStatusDone;
        context->branchMarker = 255;
        context->accessKinds = 0;
    }
    *cursor = {block, decodes, ready};
    *at = decoded;
    return quick;
}

// Runs instructions from the code block at CS:RIP, and the blocks its jumps
// lead to in the code page, while they are plain and quiet steps remain, or
// one instruction by the exact path where no block can be. Each instruction
// after the first that runs here takes one quiet step; the status of the
// last one is returned for the run loop to count or report. The bytes of the
// instructions about to run are compared with the code page when a block is
// entered and again after anything may have written memory, and a duty armed
// by an instruction ends the run. Kept decodes with a quick form that are let
// pass run by it.
CpuStatus RunBlock(CpuContext* context, CpuDecodeCache* cache) {
    const uint8_t* page = context->codePage;
    if (!(context->runFlags & kCpuRunCodeCache) || !page)
        return Step(context);
    uint64_t linear = CpuLinear(context, kCpuSegCs, context->rip);
    uint64_t position = linear - context->codePageBase;
    if (position > kLastPosition)
        return Step(context);
    const uint8_t* code = page + position;
    CpuCodeBlock* block = &cache->blocks[BlockSlot(linear)];
    const uint8_t state = cpudecode::CacheState(context);
    bool fresh = block->linear != linear || block->state != state;
    context->branchMarker = 255;
    context->accessKinds = 0;
    if (!context->quietSteps && !fresh && block->count) {
        // Only this instruction runs before the next report: its bytes alone
        // are compared.
        const CpuDecodedInstruction& decoded = cache->decodes[block->first];
        if (SameBytes(code, cache->bytes + block->bytesAt, decoded.length)) {
            cpudecode::ApplyCached(context, decoded, code);
            return Execute(context, decoded.handler, decoded.cost);
        }
    }
    if (fresh)
        block = NewBlock(context, cache, block, linear, state);
    const uint8_t mode = context->mode;
    // One pass over the block, and over the next while one jumps to another.
    for (;;) {
        uint32_t ready = 0;  // instructions whose bytes are known to match
        if (fresh) {
            fresh = false;
        } else if (block->checkedEpoch == cache->epoch &&
                   block->checkedStamp == context->memoryStamp) {
            // Nothing has written the code page since the bytes last matched.
            ready = block->count;
        } else {
            // Only the instructions that can run before the next report are compared.
            ready = context->quietSteps < block->count ? context->quietSteps + 1 : block->count;
            if (ready == block->count) {
                block->checkedEpoch = cache->epoch;
                block->checkedStamp = context->memoryStamp;
            }
            if (!BlockStillMatches(cache, block, code, 0, ready)) {
                block = NewBlock(context, cache, block, linear, state);
                ready = 0;
            }
        }
        uint64_t stamp = context->memoryStamp;
        CpuDecodedInstruction* decodes = cache->decodes + block->first;
        CpuStatus status;
        for (uint32_t i = 0;;) {
            CpuDecodedInstruction* decoded = decodes + i;
            if (i < ready) {
                CpuStatus quick = kCpuQuickDeclined;
                if (decoded->quick && context->quietSteps) {
                    BlockCursor cursor{block, decodes, ready};
                    quick = RunQuickForms(context, cache, state, &cursor, &decoded);
                    block = cursor.block;
                    decodes = cursor.decodes;
                    ready = cursor.ready;
                    i = static_cast<uint32_t>(decoded - decodes);
                    if (block->linear != linear) {
                        linear = block->linear;
                        position = linear - context->codePageBase;
                        code = page + position;
                    }
                }
                if (quick != kCpuQuickDeclined) {
                    status = quick;
                } else {
                    cpudecode::ApplyCached(context, *decoded, code + decoded->offset);
                    status = Execute(context, decoded->handler, decoded->cost);
                }
            } else {
                status = GrowBlock(context, cache, block, code, position);
                if (block->count != i + 1)
                    return status;
                ++ready;
            }
            const uint8_t kind = decoded->kind;
            if (status != kCpuStatusDone || !context->quietSteps)
                break;
            ++i;
            if (context->memoryStamp != stamp) {
                // A write to the code page, or a callback that may have
                // written or armed a duty, since the bytes were last
                // compared: the rest is compared again, and the block cut
                // where it no longer matches.
                if (context->codePage != page || GuestDutiesArmed(context))
                    return status;
                if (!BlockStillMatches(cache, block, code, i, ready)) {
                    CutBlock(cache, block, i);
                    ready = i;
                }
                stamp = context->memoryStamp;
            }
            // A changed mode (CR0.PE) moves CS and changes decoding.
            if ((kind & cpudecode::kCachedArmsDuties) &&
                (GuestDutiesArmed(context) || context->mode != mode))
                return status;
            // Past the compared instructions the run goes on only where the
            // block grows; past a whole block that cannot, the next
            // instruction starts a block.
            if (i == ready) {
                if (ready < block->count)
                    return status;
                if (!CanGrow(cache, block, position))
                    break;
            }
            PassQuietStep(context, status);
        }
        // A jump within the code page, or the end of a whole block, goes on
        // to the block there without the run loop; a loop back to the
        // block's own start needs no lookup.
        if (status > kCpuStatusRipSet || !context->quietSteps || context->codePage != page ||
            GuestDutiesArmed(context) || context->mode != mode)
            return status;
        uint64_t next = CpuLinear(context, kCpuSegCs, context->rip);
        if (next != linear) {
            uint64_t nextPosition = next - context->codePageBase;
            if (nextPosition > kLastPosition)
                return status;
            linear = next;
            position = nextPosition;
            code = page + position;
            block = &cache->blocks[BlockSlot(linear)];
            fresh = block->linear != linear || block->state != state;
            if (fresh)
                block = NewBlock(context, cache, block, linear, state);
        }
        PassQuietStep(context, status);
    }
}

template <bool cached>
CpuStatus Run(CpuContext* context, CpuDecodeCache* cache) {
    CpuFlushCodePage(context);
    // A record kept from before the run may name a frame that has gone since.
    CpuForgetRecordedPages(context);
    CpuGrantQuietSteps(context, 0);
    if (cached)
        ++cache->epoch;
    for (;;) {
        CpuStatus status =
            cached && !DutiesArmed(context) ? RunBlock(context, cache) : Step(context);
        context->lastStatus = status;
        if (status <= kCpuStatusRipSet && context->quietSteps) {
            --context->quietSteps;
            continue;
        }
        CpuStatus answer = context->event(context, status);
        if (answer >= kCpuAnswerFirstStop && answer <= kCpuAnswerLastStop)
            return answer;
        // The callback may have read through the read callback for itself,
        // leaving a record that describes no read of the processor's.
        CpuForgetRecordedPages(context);
        if (cached)
            ++cache->epoch;
    }
}

}  // namespace

CpuStatus CpuRun(CpuContext* context) {
    return Run<false>(context, nullptr);
}

CpuStatus CpuRunCached(CpuContext* context, CpuDecodeCache* cache) {
    return Run<true>(context, cache);
}

void CpuClearDecodeCache(CpuDecodeCache* cache) {
    // The pools need no clearing: only what a block names is read.
    std::memset(cache, 0, offsetof(CpuDecodeCache, decodes));
}

CpuStatus CpuOpUndefined(CpuContext*) {
    return kCpuStatusInvalidOpcode;
}
