// The instruction loop: decode, dispatch through the opcode table, advance
// RIP, raise single-step and breakpoint traps, and ask the stop callback
// unless it has let plain instructions pass.
#include <cstring>

#include "cpu/core/decode.h"
#include "cpu/core/memory.h"
#include "cpu/core/opcodes.h"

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
[[gnu::always_inline]] inline CpuStatus Execute(CpuContext* context) {
    const OpcodeRow& row = CpuOpcodeTable[context->savedRow & (kOpcodeRowCount - 1)];
    CpuStatus status = row.handler(context);
    ++context->instructionCount;
    context->cycles += row.cost;
    if (status < kCpuStatusRipSet) {
        context->rip += context->length;
    } else if (status == kCpuStatusRepPause) {
        return status;
    }
    return context->pendingTraps ? RaiseTraps(context, status) : status;
}

// Whether the next instruction has a duty beyond decoding and running: a
// pending trap, single step, RF, a code breakpoint, a fetch record or a
// paused REP string. Tested afresh before every instruction, so arming any
// of them by any path takes effect at the next one.
inline bool DutiesArmed(const CpuContext* context) {
    return (context->pendingTraps | context->recordFetch | (context->runFlags & kCpuRunRedispatch) |
            static_cast<uint8_t>(context->dr[7]) | (context->rflags & (kCpuFlagTf | kCpuFlagRf))) !=
           0;
}

// One instruction, up to the status that the stop callback receives; with a
// decode cache its decodes are taken from there and kept there.
template <bool cached>
[[gnu::always_inline]] inline CpuStatus Step(CpuContext* context, CpuDecodeCache* cache) {
    context->branchMarker = 255;
    context->accessKinds = 0;
    if (!DutiesArmed(context)) {
        // What the armed path below does when nothing is armed.
        CpuStatus status =
            cached ? CpuDecodeThroughCache(context, cache) : CpuDecode<true>(context);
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
        CpuStatus status =
            cached ? CpuDecodeThroughCache(context, cache) : CpuDecode<true>(context);
        if (status == kCpuStatusRepStop)
            return status;
        if (status)
            return context->pendingTraps ? RaiseTraps(context, status) : status;
    }

    return Execute(context);
}

template <bool cached>
CpuStatus Run(CpuContext* context, CpuDecodeCache* cache) {
    CpuFlushCodePage(context);
    // A record kept from before the run may name a frame that has gone since.
    CpuForgetRecordedPages(context);
    CpuGrantQuietSteps(context, 0);
    for (;;) {
        CpuStatus status = Step<cached>(context, cache);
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
    std::memset(cache, 0, sizeof *cache);
}

CpuStatus CpuOpUndefined(CpuContext*) {
    return kCpuStatusInvalidOpcode;
}
