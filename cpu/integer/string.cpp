// String and port-string instructions: INS, OUTS, MOVS, CMPS, STOS, LODS and
// SCAS, once or repeated. A repeated instruction runs its elements inside
// one handler call and stops early on a fault (the elements done are kept),
// for a pending trap (status 9) or to let the host see each element (status
// 10 with the re-dispatch flag, so that the next CpuRun pass goes on without
// decoding). Each element counts as one instruction.
#include "cpu/core/opcode_handlers.h"
#include "cpu/core/operands.h"
#include "cpu/integer/alu.h"
#include "cpu/integer/port.h"

namespace {

enum class Kind { Ins, Outs, Movs, Cmps, Stos, Lods, Scas };

constexpr bool Compares(Kind kind) {
    return kind == Kind::Cmps || kind == Kind::Scas;
}

// Whether the host watches what this kind of element does, for the pause
// asked for by `repPauseWhenRecording`.
bool Watched(const CpuContext* context, Kind kind) {
    switch (kind) {
        case Kind::Ins:
            return context->recordPortIn || context->recordWrites;
        case Kind::Outs:
            return context->recordPortOut || context->watchReads;
        case Kind::Movs:
        case Kind::Cmps:
            return context->recordWrites || context->watchReads;
        case Kind::Stos:
        case Kind::Lods:
            return context->recordWrites;
        case Kind::Scas:
            return context->watchReads;
    }
    return false;
}

inline void Advance(uint64_t* index, unsigned addressSize, int64_t step) {
    CpuStepOffset(index, addressSize, step, kCpuAccessPostStep, 0);
}

// One element: every access first, then the index registers. CMPS and SCAS
// hand back the two values they compare. An element that pauses for the host
// has its accesses bypass the page cache.
template <Kind kind, typename T, uint8_t options = 0>
[[gnu::always_inline]] inline CpuStatus Element(CpuContext* context, unsigned addressSize,
                                                int64_t step, T* first, T* second) {
    constexpr uint32_t kSize = sizeof(T);
    uint64_t* source = &context->gpr[kCpuRsi];
    uint64_t* destination = &context->gpr[kCpuRdi];
    CpuStatus status;
    if constexpr (kind == Kind::Ins) {
        uint32_t value = 0;
        status = CpuPortAccess(context, kCpuKindPortIn,
                               static_cast<uint16_t>(context->gpr[kCpuRdx]), kSize, &value);
        if (!status) {
            T element = static_cast<T>(value);
            status = CpuWriteMemory(context, kCpuSegEs, destination, addressSize, kSize, &element,
                                    0, options);
        }
    } else if constexpr (kind == Kind::Outs) {
        T element;
        status = CpuReadMemory(context, context->segment, source, addressSize, kSize, &element, 0,
                               options);
        if (!status) {
            uint32_t value = element;
            status = CpuPortAccess(context, kCpuKindPortOut,
                                   static_cast<uint16_t>(context->gpr[kCpuRdx]), kSize, &value);
        }
    } else if constexpr (kind == Kind::Movs) {
        T element;
        status = CpuReadMemory(context, context->segment, source, addressSize, kSize, &element, 0,
                               options);
        if (!status) {
            status = CpuWriteMemory(context, kCpuSegEs, destination, addressSize, kSize, &element,
                                    0, options);
        }
    } else if constexpr (kind == Kind::Cmps) {
        status =
            CpuReadMemory(context, context->segment, source, addressSize, kSize, first, 0, options);
        if (!status) {
            // Both operands' addresses stay visible to the host.
            context->writeAddress = context->readAddress;
            status = CpuReadMemory(context, kCpuSegEs, destination, addressSize, kSize, second, 0,
                                   options);
        }
    } else if constexpr (kind == Kind::Stos) {
        auto element = static_cast<T>(context->gpr[kCpuRax]);
        status = CpuWriteMemory(context, kCpuSegEs, destination, addressSize, kSize, &element, 0,
                                options);
    } else if constexpr (kind == Kind::Lods) {
        T element;
        status = CpuReadMemory(context, context->segment, source, addressSize, kSize, &element, 0,
                               options);
        if (!status)
            CpuSetRegister(context, kCpuRax, kSize, element);
    } else {
        *first = static_cast<T>(context->gpr[kCpuRax]);
        status =
            CpuReadMemory(context, kCpuSegEs, destination, addressSize, kSize, second, 0, options);
    }
    if (status)
        return status;
    if constexpr (kind == Kind::Outs || kind == Kind::Movs || kind == Kind::Cmps ||
                  kind == Kind::Lods)
        Advance(source, addressSize, step);
    if constexpr (kind != Kind::Outs && kind != Kind::Lods)
        Advance(destination, addressSize, step);
    return kCpuStatusDone;
}

// The flags of first minus second, nothing stored.
template <typename T>
void SetCompareFlags(CpuContext* context, T first, T second) {
    CpuAluSub(context, &first, second, sizeof(T), false, true, false);
}

// The counter at the address size: CX alone, or all of ECX (zero-extended)
// or RCX.
void StoreCount(uint64_t* counter, unsigned addressSize, uint64_t count) {
    *counter = addressSize == 2 ? (*counter & ~0xFFFFull) | count : count;
}

// A repeated instruction with a count of two or more: elements up to the
// count, a compare that ends it, a pending trap or, with `pause`, one.
template <Kind kind, typename T, bool pause>
CpuStatus Repeat(CpuContext* context, unsigned addressSize, int64_t step, uint64_t* counter,
                 uint64_t count) {
    constexpr uint8_t kOptions = pause ? kCpuAccessUncached : 0;
    T first{}, second{};
    // CMPS and SCAS: F3 repeats while equal, F2 while different.
    bool whileEqual = context->prefixes & kCpuPrefixRep;
    uint32_t elements = 0;
    CpuStatus status;
    for (;;) {
        status = Element<kind, T, kOptions>(context, addressSize, step, &first, &second);
        if (status)
            break;
        --count;
        ++elements;
        if constexpr (Compares(kind)) {
            if (count == 0 || (first == second) != whileEqual) {
                SetCompareFlags(context, first, second);
                break;
            }
        } else if (count == 0) {
            break;
        }
        if (context->pendingTraps & (kCpuTrapSingleStep | kCpuTrapBreakpoint)) {
            status = kCpuStatusRepTrap;
            break;
        }
        if (pause) {
            context->runFlags |= kCpuRunRedispatch;
            status = kCpuStatusRepPause;
            break;
        }
    }
    context->stringElementCount += elements;
    // The run loop counts the instruction once; each further element counts
    // too (none at all when the first element faulted).
    context->instructionCount += elements - 1;
    if (elements)
        StoreCount(counter, addressSize, count);
    return status;
}

template <Kind kind, typename T>
CpuStatus Run(CpuContext* context) {
    unsigned addressSize = context->addressSize;
    int64_t step = context->rflags & kCpuFlagDf ? -static_cast<int64_t>(sizeof(T))
                                                : static_cast<int64_t>(sizeof(T));
    T first{}, second{};
    if (!(context->prefixes & (kCpuPrefixRep | kCpuPrefixRepne))) {
        CpuStatus status = Element<kind, T>(context, addressSize, step, &first, &second);
        if (status)
            return status;
        if constexpr (Compares(kind))
            SetCompareFlags(context, first, second);
        return kCpuStatusDone;
    }

    uint64_t* counter = &context->gpr[kCpuRcx];
    uint64_t count = *counter & CpuSizeMask(addressSize);
    if (count == 0)
        return kCpuStatusDone;
    if (count == 1) {
        CpuStatus status = Element<kind, T>(context, addressSize, step, &first, &second);
        if (status)
            return status;
        StoreCount(counter, addressSize, 0);
        ++context->stringElementCount;
        if constexpr (Compares(kind))
            SetCompareFlags(context, first, second);
        return kCpuStatusDone;
    }

    bool pause = (context->runFlags & kCpuRunRepPause) || context->repPauseAlways ||
                 (context->repPauseWhenRecording && Watched(context, kind));
    return pause ? Repeat<kind, T, true>(context, addressSize, step, counter, count)
                 : Repeat<kind, T, false>(context, addressSize, step, counter, count);
}

// The v forms by operand size; INS and OUTS take 2 or 4 bytes only.
template <Kind kind>
CpuStatus RunSized(CpuContext* context, unsigned size) {
    switch (size) {
        case 2:
            return Run<kind, uint16_t>(context);
        case 4:
            return Run<kind, uint32_t>(context);
        default:
            return Run<kind, uint64_t>(context);
    }
}

}  // namespace

CpuStatus CpuOpInsb(CpuContext* context) {
    return Run<Kind::Ins, uint8_t>(context);
}
CpuStatus CpuOpInsv(CpuContext* context) {
    return RunSized<Kind::Ins>(context, CpuLegacyWidth(context));
}
CpuStatus CpuOpOutsb(CpuContext* context) {
    return Run<Kind::Outs, uint8_t>(context);
}
CpuStatus CpuOpOutsv(CpuContext* context) {
    return RunSized<Kind::Outs>(context, CpuLegacyWidth(context));
}
CpuStatus CpuOpMovsb(CpuContext* context) {
    return Run<Kind::Movs, uint8_t>(context);
}
CpuStatus CpuOpMovsv(CpuContext* context) {
    return RunSized<Kind::Movs>(context, context->operandSize);
}
CpuStatus CpuOpCmpsb(CpuContext* context) {
    return Run<Kind::Cmps, uint8_t>(context);
}
CpuStatus CpuOpCmpsv(CpuContext* context) {
    return RunSized<Kind::Cmps>(context, context->operandSize);
}
CpuStatus CpuOpStosb(CpuContext* context) {
    return Run<Kind::Stos, uint8_t>(context);
}
CpuStatus CpuOpStosv(CpuContext* context) {
    return RunSized<Kind::Stos>(context, context->operandSize);
}
CpuStatus CpuOpLodsb(CpuContext* context) {
    return Run<Kind::Lods, uint8_t>(context);
}
CpuStatus CpuOpLodsv(CpuContext* context) {
    return RunSized<Kind::Lods>(context, context->operandSize);
}
CpuStatus CpuOpScasb(CpuContext* context) {
    return Run<Kind::Scas, uint8_t>(context);
}
CpuStatus CpuOpScasv(CpuContext* context) {
    return RunSized<Kind::Scas>(context, context->operandSize);
}
