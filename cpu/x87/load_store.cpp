// x87 loads, stores, constants and stack instructions. A load pushes the
// converted double with its source kind and the loaded bytes; a store in the
// same format of an unchanged ST(0) writes those bytes back.
#include <cstring>

#include "cpu/core/memory.h"
#include "cpu/x87/forms.h"

namespace {

// The 80-bit real indefinite and the packed-BCD indefinite share their bytes.
constexpr uint8_t kTenByteIndefinite[10] = {0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0xFF};

// Converts a load's bytes: 0, or the exception the conversion raised.
uint8_t ConvertLoad(CpuContext* context, FpuSourceKind kind, const uint8_t* bytes, uint64_t* out) {
    switch (kind) {
        case kFpuKindReal32: {
            auto bits = FpuGet<uint32_t>(bytes, 0);
            FpuClass type = FpuClassifyFloat(bits);
            *out = FpuWidenSingle(bits);
            if (type == kFpuClassSignallingNan || type == (kFpuClassSignallingNan | 2))
                return FpuRaiseException(context, kFpuInvalid) ? 0x80 | kFpuInvalid : kFpuInvalid;
            if ((type & ~kFpuClassNegative) == kFpuClassDenormal)
                return FpuRaiseException(context, kFpuDenormal) ? 0x80 | kFpuDenormal
                                                                : kFpuDenormal;
            return 0;
        }
        case kFpuKindReal64:
            *out = FpuGet<uint64_t>(bytes, 0);
            return 0;
        case kFpuKindReal80:
            FpuExtendedToDouble(bytes, out);
            return 0;
        case kFpuKindInt16:
            *out = FpuBits(FpuGet<int16_t>(bytes, 0));
            return 0;
        case kFpuKindInt32:
            *out = FpuBits(FpuGet<int32_t>(bytes, 0));
            return 0;
        case kFpuKindInt64:
            *out = FpuBits(static_cast<double>(FpuGet<int64_t>(bytes, 0)));
            return 0;
        default: {
            double value;
            FpuBcdToDouble(bytes, &value);
            *out = FpuBits(value);
            return 0;
        }
    }
}

template <FpuSourceKind kKind>
CpuStatus Load(CpuContext* context, FpuOperand& operand) {
    uint64_t value;
    uint8_t raised = ConvertLoad(context, kKind, operand.bytes, &value);
    if (raised & 0x80)
        return raised & 0x7F;  // unmasked: nothing pushed
    uint8_t overflow = FpuPushExact(context, value, kKind, operand.bytes);
    FpuRaiseException(context, overflow);
    return overflow ? overflow : raised;
}

// What a store writes for a valid ST(0): the value's bytes, and the
// exception met (0 when none). An unmasked one leaves memory alone.
uint8_t ConvertStore(FpuSourceKind kind, unsigned mode, uint64_t bits, uint8_t* out) {
    double x = FpuDouble(bits);
    FpuClass type = FpuClassifyDouble(bits) & ~kFpuClassNegative;
    bool finite = type == kFpuClassZero || type == kFpuClassNormal || type == kFpuClassDenormal;
    switch (kind) {
        case kFpuKindReal32: {
            float single = static_cast<float>(x);
            std::memcpy(out, &single, 4);
            return type == kFpuClassDenormal ? kFpuUnderflow : 0;
        }
        case kFpuKindReal64:
            std::memcpy(out, &bits, 8);
            return type == kFpuClassDenormal ? kFpuUnderflow : 0;
        case kFpuKindReal80:
            FpuDoubleToExtended(bits, out);
            return 0;
        case kFpuKindInt16: {
            int16_t value = INT16_MIN;
            bool valid = finite && x >= -32768.0 && x <= 32767.0;
            if (valid)
                FpuDoubleToInt16(mode, x, &value);
            std::memcpy(out, &value, 2);
            return valid ? 0 : kFpuInvalid;
        }
        case kFpuKindInt32: {
            int32_t value = INT32_MIN;
            bool valid = finite && x >= -2147483648.0 && x <= 2147483647.0;
            if (valid)
                FpuDoubleToInt32(mode, x, &value);
            std::memcpy(out, &value, 4);
            return valid ? 0 : kFpuInvalid;
        }
        case kFpuKindInt64: {
            // 2^63 itself converts to the indefinite's bits without an exception.
            int64_t value = INT64_MIN;
            bool valid = finite && x >= -9223372036854775808.0 && x <= 9223372036854775808.0;
            if (valid)
                FpuDoubleToInt64(mode, x, &value);
            std::memcpy(out, &value, 8);
            return valid ? 0 : kFpuInvalid;
        }
        default: {
            // Eighteen digits hold magnitudes below 10^18.
            bool valid = finite && x > -1e18 && x < 1e18;
            if (valid) {
                FpuDoubleToBcd(x, out);
            } else {
                std::memcpy(out, kTenByteIndefinite, 10);
            }
            return valid ? 0 : kFpuInvalid;
        }
    }
}

// The format's indefinite, written for an empty ST(0) with IM set.
void Indefinite(FpuSourceKind kind, uint8_t* out) {
    switch (kind) {
        case kFpuKindReal32: {
            uint32_t value = 0xFFC00000;
            std::memcpy(out, &value, 4);
            break;
        }
        case kFpuKindReal64:
            std::memcpy(out, &kFpuRealIndefinite, 8);
            break;
        case kFpuKindInt16:
        case kFpuKindInt32:
        case kFpuKindInt64: {
            uint64_t value = 0;
            unsigned bytes = kind == kFpuKindInt16 ? 2 : kind == kFpuKindInt32 ? 4 : 8;
            std::memcpy(out, &value, bytes);
            out[bytes - 1] = 0x80;
            break;
        }
        default:
            std::memcpy(out, kTenByteIndefinite, 10);
            break;
    }
}

constexpr unsigned kTruncate = 3;

// The stores: the destination was probed and the instruction recorded.
template <FpuSourceKind kKind, bool kPop, bool kTruncating = false>
CpuStatus Store(CpuContext* context, FpuOperand& operand) {
    uint8_t bytes[10];
    uint8_t status;
    unsigned p = FpuPhysical(context, 0);
    uint64_t value;
    if (FpuReadSt(context, 0, &value)) {
        if (FpuRaiseException(context, kFpuInvalid))
            return kFpuInvalid;
        Indefinite(kKind, bytes);
        status = kFpuInvalid;
    } else if (kKind == kFpuKindBcd && context->fpuSourceKind[p] == kKind) {
        // Loaded packed BCD always fits, though its double may round up to 10^18.
        std::memcpy(bytes, context->fpuExact[p], operand.size);
        status = 0;
    } else {
        unsigned mode = kTruncating ? kTruncate : context->fpuControl >> 10 & 3;
        status = ConvertStore(kKind, mode, value, bytes);
        if (status && FpuRaiseException(context, status))
            return status;
        if (context->fpuSourceKind[p] == kKind)
            std::memcpy(bytes, context->fpuExact[p], operand.size);
    }
    if (kPop)
        FpuPop(context, nullptr);
    CpuWriteMemory(context, context->segment, &context->effectiveAddress, 8, operand.size, bytes, 0,
                   0);
    return status;
}

// FLD ST(i): the copy is made before the push, so FLD ST(0) duplicates.
CpuStatus LoadRegister(CpuContext* context, FpuOperand& operand) {
    uint64_t value;
    uint8_t empty = FpuReadSt(context, operand.i, &value);
    if (empty && FpuRaiseException(context, kFpuInvalid))
        return kFpuInvalid;
    uint8_t overflow = FpuPush(context, value);
    FpuRaiseException(context, overflow);
    return empty | overflow;
}

template <uint64_t kBits>
CpuStatus LoadConstant(CpuContext* context, FpuOperand&) {
    uint8_t overflow = FpuPush(context, kBits);
    FpuRaiseException(context, overflow);
    return overflow;
}

// FST and FSTP ST(i) and their DF aliases.
template <bool kPop>
CpuStatus StoreRegister(CpuContext* context, FpuOperand& operand) {
    uint64_t value;
    uint8_t empty = FpuReadSt(context, 0, &value);
    if (empty && FpuRaiseException(context, kFpuInvalid))
        return kFpuInvalid;
    FpuWriteSt(context, operand.i, value);
    if (kPop)
        FpuPop(context, nullptr);
    return empty;
}

// D9 D8+i: an empty ST(0) flags nothing and writes nothing, but still pops.
CpuStatus StoreRegisterQuietly(CpuContext* context, FpuOperand& operand) {
    if (FpuStEmpty(context, 0)) {
        FpuPop(context, nullptr);
        return kFpuInvalid;
    }
    return StoreRegister<true>(context, operand);
}

// FXCH and its aliases; `kOnlySourceCounts`: the D9 form's status reports
// only an empty ST(i).
template <bool kOnlySourceCounts>
CpuStatus Exchange(CpuContext* context, FpuOperand& operand) {
    uint64_t top, other;
    uint8_t topEmpty = FpuReadSt(context, 0, &top);
    uint8_t otherEmpty = FpuReadSt(context, operand.i, &other);
    if ((topEmpty | otherEmpty) && FpuRaiseException(context, kFpuInvalid))
        return kFpuInvalid;
    FpuWriteSt(context, operand.i, top);
    FpuWriteSt(context, 0, other);
    return kOnlySourceCounts ? otherEmpty : topEmpty | otherEmpty;
}

template <bool kPop>
CpuStatus FreeRegister(CpuContext* context, FpuOperand& operand) {
    FpuSetTag(context, FpuPhysical(context, operand.i), kFpuTagEmpty);
    if (kPop)
        FpuPop(context, nullptr);
    return kCpuStatusDone;
}

template <unsigned kStep>
CpuStatus MoveTop(CpuContext* context, FpuOperand&) {
    FpuSetTop(context, FpuTop(context) + kStep);
    return kCpuStatusDone;
}

// FCHS (flip) and FABS (clear) of the sign bit.
template <bool kFlip>
CpuStatus ChangeSign(CpuContext* context, FpuOperand&) {
    uint64_t value;
    if (FpuReadSt(context, 0, &value)) {
        if (FpuRaiseException(context, kFpuInvalid))
            return kFpuInvalid;
        FpuWriteSt(context, 0, value);
        return kFpuInvalid;
    }
    constexpr uint64_t kSign = 1ull << 63;
    FpuWriteSt(context, 0, kFlip ? value ^ kSign : value & ~kSign);
    return kCpuStatusDone;
}

}  // namespace

CpuStatus FpuLoadReal32(CpuContext* context, FpuOperand& operand) {
    return Load<kFpuKindReal32>(context, operand);
}

CpuStatus FpuLoadReal64(CpuContext* context, FpuOperand& operand) {
    return Load<kFpuKindReal64>(context, operand);
}

CpuStatus FpuLoadReal80(CpuContext* context, FpuOperand& operand) {
    return Load<kFpuKindReal80>(context, operand);
}

CpuStatus FpuLoadInt16(CpuContext* context, FpuOperand& operand) {
    return Load<kFpuKindInt16>(context, operand);
}

CpuStatus FpuLoadInt32(CpuContext* context, FpuOperand& operand) {
    return Load<kFpuKindInt32>(context, operand);
}

CpuStatus FpuLoadInt64(CpuContext* context, FpuOperand& operand) {
    return Load<kFpuKindInt64>(context, operand);
}

CpuStatus FpuLoadBcd(CpuContext* context, FpuOperand& operand) {
    return Load<kFpuKindBcd>(context, operand);
}

CpuStatus FpuStoreReal32(CpuContext* context, FpuOperand& operand) {
    return Store<kFpuKindReal32, false>(context, operand);
}

CpuStatus FpuStorePopReal32(CpuContext* context, FpuOperand& operand) {
    return Store<kFpuKindReal32, true>(context, operand);
}

CpuStatus FpuStoreReal64(CpuContext* context, FpuOperand& operand) {
    return Store<kFpuKindReal64, false>(context, operand);
}

CpuStatus FpuStorePopReal64(CpuContext* context, FpuOperand& operand) {
    return Store<kFpuKindReal64, true>(context, operand);
}

CpuStatus FpuStorePopReal80(CpuContext* context, FpuOperand& operand) {
    return Store<kFpuKindReal80, true>(context, operand);
}

CpuStatus FpuStoreInt16(CpuContext* context, FpuOperand& operand) {
    return Store<kFpuKindInt16, false>(context, operand);
}

CpuStatus FpuStorePopInt16(CpuContext* context, FpuOperand& operand) {
    return Store<kFpuKindInt16, true>(context, operand);
}

CpuStatus FpuStoreTruncInt16(CpuContext* context, FpuOperand& operand) {
    return Store<kFpuKindInt16, true, true>(context, operand);
}

CpuStatus FpuStoreInt32(CpuContext* context, FpuOperand& operand) {
    return Store<kFpuKindInt32, false>(context, operand);
}

CpuStatus FpuStorePopInt32(CpuContext* context, FpuOperand& operand) {
    return Store<kFpuKindInt32, true>(context, operand);
}

CpuStatus FpuStoreTruncInt32(CpuContext* context, FpuOperand& operand) {
    return Store<kFpuKindInt32, true, true>(context, operand);
}

CpuStatus FpuStorePopInt64(CpuContext* context, FpuOperand& operand) {
    return Store<kFpuKindInt64, true>(context, operand);
}

CpuStatus FpuStoreTruncInt64(CpuContext* context, FpuOperand& operand) {
    return Store<kFpuKindInt64, true, true>(context, operand);
}

CpuStatus FpuStorePopBcd(CpuContext* context, FpuOperand& operand) {
    return Store<kFpuKindBcd, true>(context, operand);
}

CpuStatus FpuLoadRegister(CpuContext* context, FpuOperand& operand) {
    return LoadRegister(context, operand);
}

CpuStatus FpuLoadOne(CpuContext* context, FpuOperand& operand) {
    return LoadConstant<0x3FF0000000000000>(context, operand);
}

CpuStatus FpuLoadL2T(CpuContext* context, FpuOperand& operand) {
    return LoadConstant<0x400A934F0979A371>(context, operand);
}

CpuStatus FpuLoadL2E(CpuContext* context, FpuOperand& operand) {
    return LoadConstant<0x3FF71547652B82FE>(context, operand);
}

CpuStatus FpuLoadPi(CpuContext* context, FpuOperand& operand) {
    return LoadConstant<0x400921FB54442D18>(context, operand);
}

CpuStatus FpuLoadLg2(CpuContext* context, FpuOperand& operand) {
    return LoadConstant<0x3FD34413509F79FF>(context, operand);
}

CpuStatus FpuLoadLn2(CpuContext* context, FpuOperand& operand) {
    return LoadConstant<0x3FE62E42FEFA39EF>(context, operand);
}

CpuStatus FpuLoadZero(CpuContext* context, FpuOperand& operand) {
    return LoadConstant<0>(context, operand);
}

CpuStatus FpuStoreRegister(CpuContext* context, FpuOperand& operand) {
    return StoreRegister<false>(context, operand);
}

CpuStatus FpuStorePopRegister(CpuContext* context, FpuOperand& operand) {
    return StoreRegister<true>(context, operand);
}

CpuStatus FpuStorePopRegisterQuietly(CpuContext* context, FpuOperand& operand) {
    return StoreRegisterQuietly(context, operand);
}

CpuStatus FpuExchange(CpuContext* context, FpuOperand& operand) {
    return Exchange<true>(context, operand);
}

CpuStatus FpuExchangeAlias(CpuContext* context, FpuOperand& operand) {
    return Exchange<false>(context, operand);
}

CpuStatus FpuFree(CpuContext* context, FpuOperand& operand) {
    return FreeRegister<false>(context, operand);
}

CpuStatus FpuFreePop(CpuContext* context, FpuOperand& operand) {
    return FreeRegister<true>(context, operand);
}

CpuStatus FpuDecrementTop(CpuContext* context, FpuOperand& operand) {
    return MoveTop<7>(context, operand);
}

CpuStatus FpuIncrementTop(CpuContext* context, FpuOperand& operand) {
    return MoveTop<1>(context, operand);
}

CpuStatus FpuChangeSign(CpuContext* context, FpuOperand& operand) {
    return ChangeSign<true>(context, operand);
}

CpuStatus FpuAbsolute(CpuContext* context, FpuOperand& operand) {
    return ChangeSign<false>(context, operand);
}
