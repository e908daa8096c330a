// The x87 unit's shared routines: classes and tags of values, the register
// stack, the conversions between host doubles (the registers' contents) and
// the memory formats, the rounding routines the SIMD conversions share,
// exceptions and the last-instruction record. The registers hold host
// doubles; each physical register also remembers the format it was loaded
// from and the loaded bytes, so that a store in the same format of an
// unchanged value writes them back bit for bit.
#pragma once

#include <cstdint>

struct CpuContext;

// Class of a value, coded as the FXAM condition bits sit in the high byte of
// FSW (C0 0x01, C1 0x02 = sign, C2 0x04, C3 0x40), plus 0x80 for a
// signalling NaN. 0 and 0x02 are never produced.
using FpuClass = uint8_t;
constexpr FpuClass kFpuClassNegative = 0x02;
constexpr FpuClass kFpuClassZero = 0x40;
constexpr FpuClass kFpuClassDenormal = 0x44;
constexpr FpuClass kFpuClassNormal = 0x04;
constexpr FpuClass kFpuClassInfinity = 0x05;
constexpr FpuClass kFpuClassQuietNan = 0x01;
constexpr FpuClass kFpuClassSignallingNan = 0x81;

// x87 tags, two bits per physical register in the tag word.
constexpr uint8_t kFpuTagValid = 0;
constexpr uint8_t kFpuTagZero = 1;
constexpr uint8_t kFpuTagSpecial = 2;  // denormal, infinity, NaN
constexpr uint8_t kFpuTagEmpty = 3;

// The format a register's value was loaded from (`fpuSourceKind`); a store
// in the same format writes the register's exact copy back.
using FpuSourceKind = uint8_t;
constexpr FpuSourceKind kFpuKindComputed = 0;
constexpr FpuSourceKind kFpuKindReal32 = 1;
constexpr FpuSourceKind kFpuKindReal64 = 2;
constexpr FpuSourceKind kFpuKindReal80 = 3;
constexpr FpuSourceKind kFpuKindInt16 = 4;
constexpr FpuSourceKind kFpuKindInt32 = 5;
constexpr FpuSourceKind kFpuKindInt64 = 6;
constexpr FpuSourceKind kFpuKindBcd = 7;

// Exception numbers: FpuRaiseException's argument and the escape handlers'
// status on a masked or unmasked exception. 7 is a quiet NaN passed through.
constexpr uint8_t kFpuInvalid = 1;
constexpr uint8_t kFpuDenormal = 2;
constexpr uint8_t kFpuZeroDivide = 3;
constexpr uint8_t kFpuOverflow = 4;
constexpr uint8_t kFpuUnderflow = 5;
constexpr uint8_t kFpuPrecision = 6;
constexpr uint8_t kFpuQuietNanPassed = 7;

// FSW bits.
constexpr uint16_t kFpuIe = 0x0001;
constexpr uint16_t kFpuSf = 0x0040;
constexpr uint16_t kFpuEs = 0x0080;
constexpr uint16_t kFpuC0 = 0x0100;
constexpr uint16_t kFpuC1 = 0x0200;
constexpr uint16_t kFpuC2 = 0x0400;
constexpr uint16_t kFpuC3 = 0x4000;
constexpr uint16_t kFpuBusy = 0x8000;
constexpr uint16_t kFpuConditions = kFpuC0 | kFpuC1 | kFpuC2 | kFpuC3;

constexpr uint64_t kFpuRealIndefinite = 0xFFF8000000000000;

// Last-instruction record flags.
constexpr uint8_t kFpuRecordData = 1;         // FDS and FDP
constexpr uint8_t kFpuRecordInstruction = 2;  // FOP, FCS and FIP

// Result of FpuExtendedToDouble when the value was forced to a zero or an infinity.
constexpr uint8_t kFpuForced = 4;

FpuClass FpuClassifyFloat(uint32_t bits);
FpuClass FpuClassifyDouble(uint64_t bits);
// The tag a register holding this double gets: valid, zero or special.
uint8_t FpuTagForDouble(uint64_t bits);
// The exact value of a double as an 80-bit extended real: bytes 0-7 the
// significand with its explicit integer bit, bytes 8-9 the exponent (bias
// 16383) and the sign. Denormals are normalised; infinities and NaNs get the
// all-ones exponent and keep their fraction. Returns 0.
uint8_t FpuDoubleToExtended(uint64_t bits, uint8_t out[10]);
// The 80-bit value as a double, its significand cut (not rounded) to 52
// fraction bits. An infinity or NaN keeps its sign and top fraction bits (a
// NaN whose kept bits are zero becomes quiet), so every double survives a
// trip through FpuDoubleToExtended. A zero exponent gives a zero of the same
// sign, a finite value too large the infinity of its sign, one too small
// +0.0, an integer bit of 0 (unnormals, pseudo-infinities, pseudo-NaNs)
// +infinity: those return kFpuForced, every other conversion 0.
uint8_t FpuExtendedToDouble(const uint8_t in[10], uint64_t* out);
// Packed BCD: the magnitude truncated toward zero, its low 18 digits, and
// the sign. The bytes of FpuBcdToDouble are not checked. Both return 0.
uint8_t FpuDoubleToBcd(double x, uint8_t out[10]);
uint8_t FpuBcdToDouble(const uint8_t in[10], double* out);

// Rounding to integers by mode: 0 to nearest with halves away from zero, 1
// down, 2 up, 3 toward zero. The mode comes from FCW.RC or MXCSR.RC. A NaN or
// a rounded value outside the result's range gives the integer indefinite
// (the lowest value); FpuDoubleToInt16 keeps the low 16 bits of the rounded
// value and has no indefinite of its own. A mode above 3 writes nothing.
// Each returns 0.
uint8_t FpuFloatToInt32(uint8_t mode, float x, int32_t* out);
uint8_t FpuFloatToInt64(uint8_t mode, float x, int64_t* out);
uint8_t FpuDoubleToInt16(uint8_t mode, double x, int16_t* out);
uint8_t FpuDoubleToInt32(uint8_t mode, double x, int32_t* out);
uint8_t FpuDoubleToInt64(uint8_t mode, double x, int64_t* out);

// The register stack. ST(i) is physical register (TOP + i) mod 8.
// FpuReadSt: 0, or 1 for an empty register (FSW gets IE and SF, *out the real
// indefinite; raising is the caller's).
uint8_t FpuReadSt(CpuContext* context, unsigned i, uint64_t* out);
// Writes ST(i) with kind 0 and the value's tag. Returns 0.
uint8_t FpuWriteSt(CpuContext* context, unsigned i, uint64_t value);
// Reads ST(0) into *out (when given) as FpuReadSt does, then pops it.
uint8_t FpuPop(CpuContext* context, uint64_t* out);
// 0 when pushed, 1 on stack overflow (IE, SF and C1 set; with IM set the
// real indefinite is pushed, with IM clear nothing changes). The pusher then
// raises the result.
uint8_t FpuPush(CpuContext* context, uint64_t value);
// As FpuPush, with the source kind and the 16-byte exact copy of a load.
uint8_t FpuPushExact(CpuContext* context, uint64_t value, FpuSourceKind kind,
                     const uint8_t copy[16]);

// Sets exception n's flag (1-6); returns n when it is unmasked (ES and B are
// then set too), else 0.
uint8_t FpuRaiseException(CpuContext* context, uint8_t n);
// Records FOP, FCS and FIP (kFpuRecordInstruction) and FDS and FDP
// (kFpuRecordData) of the current instruction.
void FpuRecordLastInstruction(CpuContext* context, uint8_t flags, uint8_t segment,
                              uint64_t effectiveAddress);
