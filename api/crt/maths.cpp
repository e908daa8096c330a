// The C runtime's floating-point functions and div. The result goes where
// the caller's convention expects it: a 64-bit caller's in XMM0 (low 8 or 4
// bytes, the rest of the register kept), a 32-bit caller's double on the x87
// stack, a single in XMM0 in every mode. The run-time layer computes every
// value.
#include <bit>
#include <cmath>
#include <cstdint>

#include "api/guest.h"
#include "cpu/x87/fpu.h"
#include "native/crt.h"
#include "native/maths.h"

namespace {

constexpr uint64_t kLow32 = 0xFFFFFFFFull;

// Double argument `index` (0 or 1): XMM0/XMM1 in long mode, else the two
// 4-byte stack slots it takes from args[2 * index].
double DoubleArg(const CpuContext* context, const uint64_t* args, unsigned index) {
    if (ApiLongMode(context))
        return std::bit_cast<double>(context->xmm[index][0]);
    return std::bit_cast<double>((args[2 * index] & kLow32) | (args[2 * index + 1] << 32));
}

// The argument that follows one double: EDX/RDX in long mode, else the slot
// after the double's two.
uint64_t AfterDouble(const CpuContext* context, const uint64_t* args) {
    return ApiLongMode(context) ? args[1] : args[2];
}

// A 32-bit caller whose stack is full gets what FpuPush gives (the
// indefinite with IM set, nothing with IM clear); the C runtime raises
// nothing of its own, so ES and B stay as they are.
void DeliverDouble(CpuContext* context, double value) {
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    if (ApiLongMode(context))
        context->xmm[0][0] = bits;
    else
        FpuPush(context, bits);
}

float SingleArg(const CpuContext* context) {
    return std::bit_cast<float>(static_cast<uint32_t>(context->xmm[0][0]));
}

void DeliverSingle(CpuContext* context, float value) {
    context->xmm[0][0] = (context->xmm[0][0] & ~kLow32) | std::bit_cast<uint32_t>(value);
}

// The second result of frexp, modf and modff: the value is already
// delivered when the write faults, and the fault is the call's status.
ApiStatus WriteSecond(CpuContext* context, uint64_t address, uint32_t length, void* value) {
    if (CpuStatus status = context->write(context, address, length, value))
        return ApiFault(context, status);
    return 0;
}

ApiStatus Intrinsic(CpuContext* context, double (*f)(double)) {
    uint64_t x = 0;
    FpuPop(context, &x);
    DeliverDouble(context, f(std::bit_cast<double>(x)));
    context->gpr[kCpuRax] = 0;
    return 0;
}

ApiStatus OneDouble(CpuContext* context, const uint64_t* args, double (*f)(double)) {
    DeliverDouble(context, f(DoubleArg(context, args, 0)));
    context->gpr[kCpuRax] = 0;
    return 0;
}

ApiStatus OneSingle(CpuContext* context, double (*f)(double)) {
    DeliverSingle(context, static_cast<float>(f(SingleArg(context))));
    context->gpr[kCpuRax] = 0;
    return 0;
}

// The run-time layer's maths, so that the Windows programs, whose ntdll
// lacks the hyperbolic functions, answer as the Linux build does.
double Cos(double x) {
    return CrtCos(x);
}
double Sin(double x) {
    return CrtSin(x);
}
double Tan(double x) {
    return CrtTan(x);
}
double Cosh(double x) {
    return CrtCosh(x);
}
double Sinh(double x) {
    return CrtSinh(x);
}
double Tanh(double x) {
    return CrtTanh(x);
}

// The runtime's own rounding up: through a signed 64-bit truncation, so a
// negative value above -1 comes back as +0.0, and values with no such
// integer (NaNs, infinities, 2^63 and beyond) come back unchanged.
double Ceil(double x) {
    if (!(std::fabs(x) < 0x1p63))
        return x;
    const auto t = static_cast<int64_t>(x);
    if (x == static_cast<double>(t))
        return x;
    return std::signbit(x) ? static_cast<double>(t) : static_cast<double>(t + 1);
}

// The integer part and the fraction x - i; an infinity's fraction is a zero
// of its sign, a NaN gives NaN for both.
double Fraction(double x, double* whole) {
    if (std::isinf(x)) {
        *whole = x;
        return std::copysign(0.0, x);
    }
    *whole = std::trunc(x);
    return x - *whole;
}

}  // namespace

ApiStatus ApiCIcos(CpuContext* context, const uint64_t* /*args*/) {
    return Intrinsic(context, Cos);
}
ApiStatus ApiCIsin(CpuContext* context, const uint64_t* /*args*/) {
    return Intrinsic(context, Sin);
}
ApiStatus ApiCItan(CpuContext* context, const uint64_t* /*args*/) {
    return Intrinsic(context, Tan);
}
ApiStatus ApiCIcosh(CpuContext* context, const uint64_t* /*args*/) {
    return Intrinsic(context, Cosh);
}
ApiStatus ApiCIsinh(CpuContext* context, const uint64_t* /*args*/) {
    return Intrinsic(context, Sinh);
}
ApiStatus ApiCItanh(CpuContext* context, const uint64_t* /*args*/) {
    return Intrinsic(context, Tanh);
}

ApiStatus ApiCos(CpuContext* context, const uint64_t* args) {
    return OneDouble(context, args, Cos);
}
ApiStatus ApiSin(CpuContext* context, const uint64_t* args) {
    return OneDouble(context, args, Sin);
}
ApiStatus ApiTan(CpuContext* context, const uint64_t* args) {
    return OneDouble(context, args, Tan);
}
ApiStatus ApiCosh(CpuContext* context, const uint64_t* args) {
    return OneDouble(context, args, Cosh);
}
ApiStatus ApiSinh(CpuContext* context, const uint64_t* args) {
    return OneDouble(context, args, Sinh);
}
ApiStatus ApiTanh(CpuContext* context, const uint64_t* args) {
    return OneDouble(context, args, Tanh);
}
ApiStatus ApiCeil(CpuContext* context, const uint64_t* args) {
    return OneDouble(context, args, Ceil);
}

ApiStatus ApiCosf(CpuContext* context, const uint64_t* /*args*/) {
    return OneSingle(context, Cos);
}
ApiStatus ApiCoshf(CpuContext* context, const uint64_t* /*args*/) {
    return OneSingle(context, Cosh);
}
ApiStatus ApiSinf(CpuContext* context, const uint64_t* /*args*/) {
    return OneSingle(context, Sin);
}
ApiStatus ApiSinhf(CpuContext* context, const uint64_t* /*args*/) {
    return OneSingle(context, Sinh);
}
ApiStatus ApiTanf(CpuContext* context, const uint64_t* /*args*/) {
    return OneSingle(context, Tan);
}

// RAX carries no result and is left as it was.
ApiStatus ApiHypot(CpuContext* context, const uint64_t* args) {
    DeliverDouble(context, CrtHypot(DoubleArg(context, args, 0), DoubleArg(context, args, 1)));
    return 0;
}

ApiStatus ApiLdexp(CpuContext* context, const uint64_t* args) {
    const auto exponent = static_cast<int32_t>(static_cast<uint32_t>(AfterDouble(context, args)));
    DeliverDouble(context, CrtLdexp(DoubleArg(context, args, 0), exponent));
    context->gpr[kCpuRax] = 0;
    return 0;
}

ApiStatus ApiFrexp(CpuContext* context, const uint64_t* args) {
    int exponent = 0;
    DeliverDouble(context, CrtFrexp(DoubleArg(context, args, 0), &exponent));
    context->gpr[kCpuRax] = 0;
    int32_t stored = exponent;
    return WriteSecond(context, AfterDouble(context, args), 4, &stored);
}

ApiStatus ApiModf(CpuContext* context, const uint64_t* args) {
    double whole = 0;
    DeliverDouble(context, Fraction(DoubleArg(context, args, 0), &whole));
    context->gpr[kCpuRax] = 0;
    return WriteSecond(context, AfterDouble(context, args), 8, &whole);
}

// The single sits in XMM0 and the pointer in args[1] in every mode.
ApiStatus ApiModff(CpuContext* context, const uint64_t* args) {
    double whole = 0;
    DeliverSingle(context, static_cast<float>(Fraction(SingleArg(context), &whole)));
    context->gpr[kCpuRax] = 0;
    auto stored = static_cast<float>(whole);
    return WriteSecond(context, args[1], 4, &stored);
}

// A zero divisor and the one quotient that overflows are the processor's
// divide error, raised before any register changes. The div_t comes back in
// RAX (quotient low, remainder high) for a 64-bit caller, in EAX:EDX for a
// 32-bit one, whose upper register halves are kept.
ApiStatus ApiDiv(CpuContext* context, const uint64_t* args) {
    const auto n = static_cast<int32_t>(static_cast<uint32_t>(args[0]));
    const auto d = static_cast<int32_t>(static_cast<uint32_t>(args[1]));
    if (d == 0 || (d == -1 && n == INT32_MIN))
        return kCpuStatusDivideError;
    const auto q = static_cast<uint32_t>(n / d);
    const auto r = static_cast<uint32_t>(n % d);
    uint64_t* gpr = context->gpr;
    if (ApiLongMode(context)) {
        gpr[kCpuRax] = q | static_cast<uint64_t>(r) << 32;
    } else {
        gpr[kCpuRax] = (gpr[kCpuRax] & ~kLow32) | q;
        gpr[kCpuRdx] = (gpr[kCpuRdx] & ~kLow32) | r;
    }
    return 0;
}
