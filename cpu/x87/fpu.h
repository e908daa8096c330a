// The x87 unit's value routines that the rest of the processor and the
// machine share: the class and tag of a double, and the conversions between
// host doubles (the registers' contents) and the 80-bit extended format of
// memory images (FXSAVE, FXRSTOR, guest CONTEXT records).
#pragma once

#include <cstdint>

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

// Result of FpuExtendedToDouble when the value was forced to a zero or +infinity.
constexpr uint8_t kFpuForced = 4;

FpuClass FpuClassifyDouble(uint64_t bits);
// The tag a register holding this double gets: valid, zero or special.
uint8_t FpuTagForDouble(uint64_t bits);
// The exact value of a double as an 80-bit extended real: bytes 0-7 the
// significand with its explicit integer bit, bytes 8-9 the exponent (bias
// 16383) and the sign. Denormals are normalised; infinities and NaNs get the
// all-ones exponent and keep their fraction. Returns 0.
uint8_t FpuDoubleToExtended(uint64_t bits, uint8_t out[10]);
// The 80-bit value as a double, its significand cut (not rounded) to 52
// fraction bits. A zero exponent gives a zero of the same sign; an integer
// bit of 0 (unnormals, pseudo-infinities, pseudo-NaNs), a value too large
// (infinities and NaNs included) give +infinity, and one too small +0.0: those
// return kFpuForced, every other conversion 0.
uint8_t FpuExtendedToDouble(const uint8_t in[10], uint64_t* out);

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
