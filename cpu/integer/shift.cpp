// Rotates, shifts and double shifts, group 2, SHLD and SHRD. Results and flags are those of `count`
// one-bit steps, written in closed form where that is exact: RCL and RCR
// rotate through CF with a period of width + 1, byte and word shifts by more
// than their width give 0.
#include <type_traits>

#include "cpu/core/opcode_handlers.h"
#include "cpu/core/operands.h"
#include "cpu/integer/alu.h"
#include "cpu/core/quick_forms.h"

namespace {

template <typename T>
constexpr unsigned kBits = sizeof(T) * 8;

template <typename T>
constexpr bool Bit(T value, unsigned n) {
    return (value >> n) & 1;
}

template <typename T>
constexpr bool Top(T value) {
    return Bit(value, kBits<T> - 1);
}

unsigned MaskCount(uint8_t count, unsigned bits) {
    return count & (bits == 64 ? 0x3F : 0x1F);
}

bool CarryIn(const CpuContext* context) {
    return context->rflags & kCpuFlagCf;
}

// Rotates change CF and OF only.
void SetRotateFlags(CpuContext* context, bool cf, bool of) {
    context->rflags = (context->rflags & ~(kCpuFlagCf | kCpuFlagOf)) | (cf ? kCpuFlagCf : 0) |
                      (of ? kCpuFlagOf : 0);
}

// Shifts rebuild the low byte: CF, PF/ZF/SF from the result, AF clear.
template <typename T>
void SetShiftFlags(CpuContext* context, T result, bool cf, bool of) {
    CpuSetArithmeticFlags(context, static_cast<uint8_t>(CpuResultFlags(result) | cf), of);
}

template <typename T>
T RotateLeft(T value, unsigned n) {
    n %= kBits<T>;
    return n ? static_cast<T>(value << n | value >> (kBits<T> - n)) : value;
}

enum class Kind { Rol, Ror, Rcl, Rcr, Shl, Shr, Sar };

// Always inline, so that a caller's constant kind folds the switch.
template <typename T>
[[gnu::always_inline]] inline void Shift(CpuContext* context, T* operand, unsigned count,
                                         Kind kind) {
    constexpr unsigned bits = kBits<T>;
    T value = *operand, result = value;
    switch (kind) {
        case Kind::Rol:
            result = RotateLeft(value, count);
            SetRotateFlags(context, Bit(result, 0), Top(result) != Bit(result, 0));
            break;
        case Kind::Ror:
            result = RotateLeft(value, bits - count % bits);
            SetRotateFlags(context, Top(result), Top(result) != Bit(result, bits - 2));
            break;
        case Kind::Rcl:
        case Kind::Rcr: {
            bool cf = CarryIn(context);
            result = value;
            for (unsigned step = count % (bits + 1); step; --step) {
                bool out;
                if (kind == Kind::Rcl) {
                    out = Top(result);
                    result = static_cast<T>(result << 1 | T{cf});
                } else {
                    out = Bit(result, 0);
                    result = static_cast<T>(result >> 1 | T(T{cf} << (bits - 1)));
                }
                cf = out;
            }
            bool of = kind == Kind::Rcl ? Top(result) != cf : Top(result) != Bit(result, bits - 2);
            SetRotateFlags(context, cf, of);
            break;
        }
        case Kind::Shl: {
            bool cf = count <= bits && Bit(value, bits - count);
            result = count < bits ? static_cast<T>(value << count) : 0;
            SetShiftFlags(context, result, cf, Top(result) != cf);
            break;
        }
        case Kind::Shr: {
            bool cf = count <= bits && Bit(value, count - 1);
            result = count < bits ? static_cast<T>(value >> count) : 0;
            // The byte form reports the operand's sign for every count.
            bool of = Top(value) && (bits == 8 || count == 1);
            SetShiftFlags(context, result, cf, of);
            break;
        }
        case Kind::Sar: {
            bool sign = Top(value);
            bool cf = count < bits ? Bit(value, count - 1) : sign;
            using Signed = std::make_signed_t<T>;
            result =
                static_cast<T>(static_cast<Signed>(value) >> (count < bits ? count : bits - 1));
            SetShiftFlags(context, result, cf, false);
            break;
        }
    }
    *operand = result;
}

// One width of ShiftByWidth; a named operator so that it can be forced inline.
struct ShiftAtWidth {
    CpuContext* context;
    void* operand;
    uint8_t count;
    Kind kind;

    template <typename T>
    [[gnu::always_inline]] CpuStatus operator()(T) const {
        unsigned masked = MaskCount(count, kBits<T>);
        if (!masked)
            return kCpuStatusDone;
        T value = CpuLoadValue<T>(operand);
        Shift(context, &value, masked, kind);
        CpuStoreResult(context, operand, value);
        return kCpuStatusDone;
    }
};

[[gnu::always_inline]] inline CpuStatus ShiftByWidth(CpuContext* context, void* operand,
                                                     uint8_t count, uint8_t width, Kind kind) {
    return CpuByWidth(width, ShiftAtWidth{context, operand, count, kind});
}

CpuStatus ShiftByte(CpuContext* context, uint8_t* operand, uint8_t count, Kind kind) {
    return ShiftByWidth(context, operand, count, 1, kind);
}

// SHLD/SHRD: the destination takes `count` bits from the source.
template <typename T>
void DoubleShift(CpuContext* context, T* destination, T source, unsigned count, bool left) {
    constexpr unsigned bits = kBits<T>;
    T value = *destination, result;
    bool cf;
    if (bits == 64) {
        if (left) {
            result = static_cast<T>(value << count | source >> (bits - count));
            cf = Bit(value, bits - count);
        } else {
            result = static_cast<T>(value >> count | source << (bits - count));
            cf = Bit(value, count - 1);
        }
    } else {
        // Word and dword: shift the double-width concatenation; zeros enter
        // once a 16-bit count has used up the source.
        if (left) {
            uint64_t joined = uint64_t{value} << bits | source;
            cf = Bit(joined, 2 * bits - count);
            result = static_cast<T>((joined << count) >> bits);
        } else {
            uint64_t joined = uint64_t{source} << bits | value;
            cf = Bit(joined, count - 1);
            result = static_cast<T>(joined >> count);
        }
    }
    bool of = left ? Top(result) != cf : Top(result) != Top(value);
    SetShiftFlags(context, result, cf, of);
    *destination = result;
}

CpuStatus DoubleShiftByWidth(CpuContext* context, void* destination, uint64_t source, uint8_t count,
                             uint8_t width, bool left) {
    return CpuByWidth(width, [&](auto zero) {
        using T = decltype(zero);
        unsigned masked = MaskCount(count, kBits<T>);
        if constexpr (sizeof(T) > 1) {
            if (masked) {
                T value = CpuLoadValue<T>(destination);
                DoubleShift(context, &value, static_cast<T>(source), masked, left);
                CpuStoreResult(context, destination, value);
            }
        }
        return kCpuStatusDone;
    });
}

constexpr Kind kGroup2[8] = {Kind::Rol, Kind::Ror, Kind::Rcl, Kind::Rcr,
                             Kind::Shl, Kind::Shr, Kind::Shl, Kind::Sar};

// The memory half of group 2, out of line so that the register half keeps a
// leaf's short frame.
[[gnu::noinline]] CpuStatus Group2Memory(CpuContext* context, unsigned width, uint8_t count,
                                         Kind kind) {
    uint64_t value = 0;
    CpuStatus status = CpuReadMemory(context, context->segment, &context->effectiveAddress, 8,
                                     width, &value, 0, 0);
    if (status)
        return status;
    if (CpuWriteBackAllowed(context, context->segment))
        ShiftByWidth(context, &value, count, static_cast<uint8_t>(width), kind);
    return CpuWriteBackOperand(context, width, &value);
}

// Group 2 on Eb or Ev. A register is shifted in its slot (a masked count of
// 0 changes nothing, not even bits 32-63); memory takes the read-modify-write
// path and is written back even when the count masks to 0.
template <Kind kKind>
CpuStatus Group2Register(CpuContext* context, unsigned width, uint8_t count) {
    unsigned rm = context->rm;
    if (width == 1 && CpuIsHighByteRegister(context, rm)) {
        auto value = static_cast<uint8_t>(CpuGetRegister(context, rm, 1));
        ShiftByWidth(context, &value, count, 1, kKind);
        CpuSetRegister(context, rm, 1, value);
        return kCpuStatusDone;
    }
    return ShiftByWidth(context, &context->gpr[rm], count, static_cast<uint8_t>(width), kKind);
}

CpuStatus Group2(CpuContext* context, unsigned width, uint8_t count) {
    unsigned operation = context->reg & 7;
    if (context->rm >= kCpuRmMemory)
        return Group2Memory(context, width, count, kGroup2[operation]);
    switch (operation) {
        case 0:
            return Group2Register<Kind::Rol>(context, width, count);
        case 1:
            return Group2Register<Kind::Ror>(context, width, count);
        case 2:
            return Group2Register<Kind::Rcl>(context, width, count);
        case 3:
            return Group2Register<Kind::Rcr>(context, width, count);
        case 5:
            return Group2Register<Kind::Shr>(context, width, count);
        case 7:
            return Group2Register<Kind::Sar>(context, width, count);
        default:
            return Group2Register<Kind::Shl>(context, width, count);
    }
}

uint8_t CountInCl(const CpuContext* context) {
    return static_cast<uint8_t>(context->gpr[kCpuRcx]);
}

// SHLD and SHRD Ev,Gv: a register destination is shifted in its slot (a
// masked count of 0 changes nothing); memory takes the read-modify-write path.
CpuStatus DoubleShiftEvGv(CpuContext* context, uint8_t count, bool left) {
    auto width = static_cast<uint8_t>(context->operandSize);
    uint64_t source = CpuGetRegister(context, context->reg, width);
    if (context->rm < kCpuRmMemory) {
        return DoubleShiftByWidth(context, &context->gpr[context->rm], source, count, width, left);
    }
    return CpuModifyMemory(context, &context->effectiveAddress, width, [&](uint64_t old) {
        DoubleShiftByWidth(context, &old, source, count, width, left);
        return old;
    });
}

#if defined(__x86_64__)
// The host's own shift by 1 to width - 1 places, where its SF, ZF, PF and CF
// are defined as the guest's: LAHF gives them in the layout of the low byte
// of RFLAGS. OF and AF are the guest's choice and are set apart.
template <typename T, Kind kKind>
[[gnu::always_inline]] inline T HostShift(T value, unsigned count, uint8_t* low) {
    uint16_t ax;
    auto places = static_cast<uint8_t>(count);
    if constexpr (sizeof(T) == 1) {
        if constexpr (kKind == Kind::Shl)
            asm("shlb %%cl, %0\n\tlahf" : "+r"(value), "=a"(ax) : "c"(places) : "cc");
        else if constexpr (kKind == Kind::Shr)
            asm("shrb %%cl, %0\n\tlahf" : "+r"(value), "=a"(ax) : "c"(places) : "cc");
        else
            asm("sarb %%cl, %0\n\tlahf" : "+r"(value), "=a"(ax) : "c"(places) : "cc");
    } else {
        static_assert(sizeof(T) == 4);
        if constexpr (kKind == Kind::Shl)
            asm("shll %%cl, %0\n\tlahf" : "+r"(value), "=a"(ax) : "c"(places) : "cc");
        else if constexpr (kKind == Kind::Shr)
            asm("shrl %%cl, %0\n\tlahf" : "+r"(value), "=a"(ax) : "c"(places) : "cc");
        else
            asm("sarl %%cl, %0\n\tlahf" : "+r"(value), "=a"(ax) : "c"(places) : "cc");
    }
    *low = static_cast<uint8_t>(ax >> 8);
    return value;
}
#endif

// The quick form of a register shift or rotate by a constant: a masked
// count of 0 changes nothing, as in the handler.
template <typename T, Kind kKind, bool kByImmediate>
CpuStatus QuickShift(CpuContext* context, const cpuquick::Decoded* d) {
    using namespace cpuquick;
    KeepFields<true>(context, d, d->displacement);
    unsigned count = MaskCount(kByImmediate ? static_cast<uint8_t>(d->immediate) : 1, kBits<T>);
    if (count) {
        uint64_t* slot = &context->gpr[RmOf(d)];
        T value = static_cast<T>(*slot);
#if defined(__x86_64__)
        if (kKind == Kind::Shl || kKind == Kind::Shr || kKind == Kind::Sar) {
            if (count < kBits<T>) {
                uint8_t low;
                T result = HostShift<T, kKind>(value, count, &low);
                bool cf = low & kCpuFlagCf;
                bool of = kKind == Kind::Shl   ? Top(result) != cf
                          : kKind == Kind::Shr ? Top(value) && (kBits<T> == 8 || count == 1)
                                               : false;
                CpuSetArithmeticFlags(context, static_cast<uint8_t>(low & ~kCpuFlagAf), of);
                CpuStoreResult(context, slot, result);
                return kCpuStatusDone;
            }
        }
#endif
        Shift(context, &value, count, kKind);
        CpuStoreResult(context, slot, value);
    }
    return kCpuStatusDone;
}

template <typename T, Kind kKind>
CpuQuickForm QuickShiftOf(bool byImmediate) {
    return byImmediate ? QuickShift<T, kKind, true> : QuickShift<T, kKind, false>;
}

template <typename T>
CpuQuickForm QuickShiftAt(unsigned operation, bool byImmediate) {
    switch (operation & 7) {
        case 0:
            return QuickShiftOf<T, Kind::Rol>(byImmediate);
        case 1:
            return QuickShiftOf<T, Kind::Ror>(byImmediate);
        case 4:
            return QuickShiftOf<T, Kind::Shl>(byImmediate);
        case 5:
            return QuickShiftOf<T, Kind::Shr>(byImmediate);
        case 7:
            return QuickShiftOf<T, Kind::Sar>(byImmediate);
        default:
            return nullptr;
    }
}

}  // namespace

CpuQuickForm CpuQuickShiftForm(unsigned operation, unsigned width, bool byImmediate) {
    return width == 1 ? QuickShiftAt<uint8_t>(operation, byImmediate)
                      : QuickShiftAt<uint32_t>(operation, byImmediate);
}

CpuStatus CpuAluRol8(CpuContext* context, uint8_t* operand, uint8_t count) {
    return ShiftByte(context, operand, count, Kind::Rol);
}
CpuStatus CpuAluRor8(CpuContext* context, uint8_t* operand, uint8_t count) {
    return ShiftByte(context, operand, count, Kind::Ror);
}
CpuStatus CpuAluRcl8(CpuContext* context, uint8_t* operand, uint8_t count) {
    return ShiftByte(context, operand, count, Kind::Rcl);
}
CpuStatus CpuAluRcr8(CpuContext* context, uint8_t* operand, uint8_t count) {
    return ShiftByte(context, operand, count, Kind::Rcr);
}
CpuStatus CpuAluShl8(CpuContext* context, uint8_t* operand, uint8_t count) {
    return ShiftByte(context, operand, count, Kind::Shl);
}
CpuStatus CpuAluShr8(CpuContext* context, uint8_t* operand, uint8_t count) {
    return ShiftByte(context, operand, count, Kind::Shr);
}

CpuStatus CpuAluRol(CpuContext* context, void* operand, uint8_t count, uint8_t width) {
    return ShiftByWidth(context, operand, count, width, Kind::Rol);
}
CpuStatus CpuAluRor(CpuContext* context, void* operand, uint8_t count, uint8_t width) {
    return ShiftByWidth(context, operand, count, width, Kind::Ror);
}
CpuStatus CpuAluRcl(CpuContext* context, void* operand, uint8_t count, uint8_t width) {
    return ShiftByWidth(context, operand, count, width, Kind::Rcl);
}
CpuStatus CpuAluRcr(CpuContext* context, void* operand, uint8_t count, uint8_t width) {
    return ShiftByWidth(context, operand, count, width, Kind::Rcr);
}
CpuStatus CpuAluShl(CpuContext* context, void* operand, uint8_t count, uint8_t width) {
    return ShiftByWidth(context, operand, count, width, Kind::Shl);
}
CpuStatus CpuAluShr(CpuContext* context, void* operand, uint8_t count, uint8_t width) {
    return ShiftByWidth(context, operand, count, width, Kind::Shr);
}
CpuStatus CpuAluSar(CpuContext* context, void* operand, uint8_t count, uint8_t width) {
    return ShiftByWidth(context, operand, count, width, Kind::Sar);
}

CpuStatus CpuAluShld(CpuContext* context, void* destination, uint64_t source, uint8_t count,
                     uint8_t width) {
    return DoubleShiftByWidth(context, destination, source, count, width, true);
}
CpuStatus CpuAluShrd(CpuContext* context, void* destination, uint64_t source, uint8_t count,
                     uint8_t width) {
    return DoubleShiftByWidth(context, destination, source, count, width, false);
}

CpuStatus CpuOpGroup2EbIb(CpuContext* context) {
    return Group2(context, 1, static_cast<uint8_t>(context->immediate));
}
CpuStatus CpuOpGroup2EvIb(CpuContext* context) {
    return Group2(context, context->operandSize, static_cast<uint8_t>(context->immediate));
}
CpuStatus CpuOpGroup2Eb1(CpuContext* context) {
    return Group2(context, 1, 1);
}
CpuStatus CpuOpGroup2Ev1(CpuContext* context) {
    return Group2(context, context->operandSize, 1);
}
CpuStatus CpuOpGroup2EbCl(CpuContext* context) {
    return Group2(context, 1, CountInCl(context));
}
CpuStatus CpuOpGroup2EvCl(CpuContext* context) {
    return Group2(context, context->operandSize, CountInCl(context));
}

CpuStatus CpuOpShldEvGvIb(CpuContext* context) {
    return DoubleShiftEvGv(context, static_cast<uint8_t>(context->immediate), true);
}
CpuStatus CpuOpShldEvGvCl(CpuContext* context) {
    return DoubleShiftEvGv(context, CountInCl(context), true);
}
CpuStatus CpuOpShrdEvGvIb(CpuContext* context) {
    return DoubleShiftEvGv(context, static_cast<uint8_t>(context->immediate), false);
}
CpuStatus CpuOpShrdEvGvCl(CpuContext* context) {
    return DoubleShiftEvGv(context, CountInCl(context), false);
}
