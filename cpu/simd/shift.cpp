// MMX and SSE2 shifts by an immediate (groups 12-14), by a register or memory
// count, and the whole-register byte shifts. A count is never masked: one at
// or above the element width gives zeros, or sign bits for the arithmetic
// shifts, and is tested before any host shift.
#include "cpu/core/opcode_handlers.h"
#include "cpu/simd/simd.h"

namespace {

enum class Kind : uint8_t { Right, Arithmetic, Left };

// Every count at or above 64 shifts as 64 does.
constexpr uint64_t kOutOfRange = 64;

template <typename T>
T ShiftElement(T value, Kind kind, uint64_t count) {
    using Signed = std::make_signed_t<T>;
    constexpr unsigned kBits = 8 * sizeof(T);
    if (kind == Kind::Arithmetic) {
        auto signedValue = static_cast<Signed>(value);
        return static_cast<T>(count >= kBits ? (signedValue < 0 ? -1 : 0) : signedValue >> count);
    }
    if (count >= kBits)
        return 0;
    return static_cast<T>(kind == Kind::Right ? value >> count : value << count);
}

template <typename T>
void ShiftLanes(SimdValue* value, unsigned bytes, Kind kind, uint64_t count) {
    for (unsigned k = 0; k < bytes / sizeof(T); ++k)
        value->Set<T>(k, ShiftElement(value->Get<T>(k), kind, count));
}

void Shift(SimdValue* value, unsigned bytes, unsigned width, Kind kind, uint64_t count) {
    switch (width) {
        case 2:
            ShiftLanes<uint16_t>(value, bytes, kind, count);
            break;
        case 4:
            ShiftLanes<uint32_t>(value, bytes, kind, count);
            break;
        default:
            ShiftLanes<uint64_t>(value, bytes, kind, count);
            break;
    }
}

// PSRLDQ and PSLLDQ: bytes, zeros entering; all zero above 15.
void ShiftBytes(SimdValue* value, bool left, uint64_t count) {
    SimdValue result = {};
    for (unsigned i = 0; i < 16 && count < 16; ++i) {
        int from =
            left ? static_cast<int>(i) - static_cast<int>(count) : static_cast<int>(i + count);
        if (from >= 0 && from < 16)
            result.bytes[i] = value->bytes[from];
    }
    *value = result;
}

// One group row: the operation of each ModRM.reg value (low three bits).
struct GroupMember {
    bool defined;
    Kind kind;
};

CpuStatus RunGroup(CpuContext* context, unsigned width, const GroupMember members[8]) {
    constexpr SimdShapes kShapes = {
        {8, kSimdRegOnly | kSimdRmMmx}, {16, kSimdXmm | kSimdRegOnly}, {0, 0}, {0, 0}};
    unsigned form = SimdFormOf(context);
    unsigned operation = context->reg & 7;
    bool byteShift = width == 8 && (operation == 3 || operation == 7);
    if (!members[operation].defined || (byteShift && form != kSimd66))
        return kCpuStatusInvalidOpcode;
    SimdValue value;
    CpuStatus status = SimdFetch(context, kShapes, form, &value);
    if (status)
        return status;
    uint64_t count = context->immediate & 0xFF;
    if (byteShift)
        ShiftBytes(&value, operation == 7, count);
    else
        Shift(&value, form == kSimd66 ? 16 : 8, width, members[operation].kind, count);
    SimdSetRegister(context, context->rm, form == kSimd66, value);
    return kCpuStatusDone;
}

constexpr GroupMember kUndefined = {false, Kind::Right};
constexpr GroupMember kRight = {true, Kind::Right};
constexpr GroupMember kArithmetic = {true, Kind::Arithmetic};
constexpr GroupMember kLeft = {true, Kind::Left};

CpuStatus RunByCount(CpuContext* context, unsigned width, Kind kind) {
    constexpr SimdShapes kShapes = {{8, kSimdRmMmx}, {16, kSimdXmm | kSimdAligned}, {0, 0}, {0, 0}};
    unsigned form = SimdFormOf(context);
    SimdValue source;
    CpuStatus status = SimdFetch(context, kShapes, form, &source);
    if (status)
        return status;
    uint64_t count = source.Get<uint64_t>(0);
    if (form == kSimd66 && source.Get<uint64_t>(1))
        count = kOutOfRange;
    bool xmm = form == kSimd66;
    SimdValue d = SimdRegister(context, context->reg, xmm);
    Shift(&d, xmm ? 16 : 8, width, kind, count);
    SimdSetRegister(context, context->reg, xmm, d);
    return kCpuStatusDone;
}

}  // namespace

CpuStatus SimdGroup12(CpuContext* context) {
    constexpr GroupMember kMembers[8] = {kUndefined,  kUndefined, kRight, kUndefined,
                                         kArithmetic, kUndefined, kLeft,  kUndefined};
    return RunGroup(context, 2, kMembers);
}

CpuStatus SimdGroup13(CpuContext* context) {
    constexpr GroupMember kMembers[8] = {kUndefined,  kUndefined, kRight, kUndefined,
                                         kArithmetic, kUndefined, kLeft,  kUndefined};
    return RunGroup(context, 4, kMembers);
}

// Group 14 adds the byte shifts PSRLDQ (/3) and PSLLDQ (/7).
CpuStatus SimdGroup14(CpuContext* context) {
    constexpr GroupMember kMembers[8] = {kUndefined, kUndefined, kRight, kRight,
                                         kUndefined, kUndefined, kLeft,  kLeft};
    return RunGroup(context, 8, kMembers);
}

CpuStatus SimdPsrlw(CpuContext* context) {
    return RunByCount(context, 2, Kind::Right);
}
CpuStatus SimdPsrld(CpuContext* context) {
    return RunByCount(context, 4, Kind::Right);
}
CpuStatus SimdPsrlq(CpuContext* context) {
    return RunByCount(context, 8, Kind::Right);
}
CpuStatus SimdPsraw(CpuContext* context) {
    return RunByCount(context, 2, Kind::Arithmetic);
}
CpuStatus SimdPsrad(CpuContext* context) {
    return RunByCount(context, 4, Kind::Arithmetic);
}
CpuStatus SimdPsllw(CpuContext* context) {
    return RunByCount(context, 2, Kind::Left);
}
CpuStatus SimdPslld(CpuContext* context) {
    return RunByCount(context, 4, Kind::Left);
}
CpuStatus SimdPsllq(CpuContext* context) {
    return RunByCount(context, 8, Kind::Left);
}
