#include "tests/cpu/difftest/host.h"

#include <cpuid.h>

#include <cstring>

namespace difftest {

uint32_t HostFeatures() {
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return 0;
    uint32_t features = 0;
    if (ecx & bit_SSE3)
        features |= kHostSse3;
    if (ecx & bit_SSSE3)
        features |= kHostSsse3;
    return features;
}

std::string HostFeatureNames(uint32_t features) {
    static const struct {
        uint32_t bit;
        const char* name;
    } kNames[] = {{kHostSse3, "SSE3"}, {kHostSsse3, "SSSE3"}};
    std::string names;
    for (const auto& entry : kNames) {
        if (features & entry.bit)
            names += (names.empty() ? "" : ", ") + std::string(entry.name);
    }
    return names;
}

bool HostIsIntel() {
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx))
        return false;
    char vendor[13] = {};
    std::memcpy(vendor, &ebx, 4);
    std::memcpy(vendor + 4, &edx, 4);
    std::memcpy(vendor + 8, &ecx, 4);
    return std::strcmp(vendor, "GenuineIntel") == 0;
}

}  // namespace difftest
