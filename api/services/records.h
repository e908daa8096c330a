// The guest records of the service handlers, x86 and x64.
#pragma once

#include <cstdint>

namespace apiservices {

struct QueryConfigLayout {
    uint32_t size;  // the fixed part
    uint32_t binaryPathName;
    uint32_t loadOrderGroup;
    uint32_t tagId;
    uint32_t dependencies;
    uint32_t serviceStartName;
    uint32_t displayName;
};
constexpr QueryConfigLayout kQueryConfig32 = {36, 12, 16, 20, 24, 28, 32};
constexpr QueryConfigLayout kQueryConfig64 = {64, 16, 24, 32, 40, 48, 56};
constexpr uint32_t kQueryConfigServiceType = 0;
constexpr uint32_t kQueryConfigStartType = 4;
constexpr uint32_t kQueryConfigErrorControl = 8;

// SERVICE_STATUS: seven 32-bit words in both layouts.
constexpr uint32_t kServiceStatusSize = 28;
constexpr uint32_t kServiceStatusCurrentState = 4;
constexpr uint32_t kServiceStatusControlsAccepted = 8;

// SERVICE_TABLE_ENTRY {lpServiceName, lpServiceProc}: two pointers.
constexpr uint32_t kTableEntrySize32 = 8;
constexpr uint32_t kTableEntrySize64 = 16;

}  // namespace apiservices
