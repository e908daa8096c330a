// The OLE automation and RPC records the COM handlers read and write, in
// both layouts, checked against mingw-w64's headers by the tests.
#pragma once

#include <cstdint>

namespace apicom {

// VARIANT: the VARTYPE first, the value 8 bytes in; a record variant's
// second pointer follows the first.
struct VariantLayout {
    uint32_t size;
    uint32_t type;
    uint32_t value;
    uint32_t recordInfo;
};
constexpr VariantLayout kVariant32 = {16, 0, 8, 12};
constexpr VariantLayout kVariant64 = {24, 0, 8, 16};
constexpr uint32_t kVariantTypeBytes = 2;
constexpr uint32_t kVariantLargest = 24;

// SAFEARRAY's first words, alike in both layouts.
constexpr uint32_t kSafeArrayDims = 0;
constexpr uint32_t kSafeArrayFeatures = 2;
constexpr uint16_t kFadfRecord = 0x20;
constexpr uint16_t kFadfHaveIid = 0x40;

// GUID/UUID: Data1, Data2, Data3 little-endian, then Data4's 8 bytes.
constexpr uint32_t kGuidSize = 16;
constexpr uint32_t kGuidData2 = 4;
constexpr uint32_t kGuidData3 = 6;
constexpr uint32_t kGuidData4 = 8;
// Its text: 8-4-4-4-12 upper-case digits.
constexpr uint32_t kUuidTextLength = 36;

}  // namespace apicom
