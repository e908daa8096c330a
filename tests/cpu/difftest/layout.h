// The guest address space of every differential case, the same on every
// side: natively it is mapped at these very addresses, and the emulator, the
// 32-bit reference and the harness use the same numbers.
#pragma once

#include <cstdint>

namespace difftest {

constexpr uint64_t kPageSize = 4096;
constexpr uint64_t kRegionBase = 0x40000000;
constexpr uint64_t kCodePage = kRegionBase;         // read/write/execute
constexpr uint64_t kCodeStart = kCodePage + 0x800;  // instructions start here
constexpr uint64_t kDataBase = kRegionBase + 0x1000;
constexpr uint64_t kDataSize = 8 * kPageSize;  // read/write
// Then pages with other rights, so that operands can cross from every kind
// of page into every other: read-only, read/write, no access, read/write.
constexpr uint64_t kReadOnlyPage = kDataBase + kDataSize;
constexpr uint64_t kAfterReadOnlyPage = kReadOnlyPage + kPageSize;
constexpr uint64_t kNoAccessPage = kAfterReadOnlyPage + kPageSize;
constexpr uint64_t kAfterNoAccessPage = kNoAccessPage + kPageSize;
constexpr uint64_t kRegionSize = kAfterNoAccessPage + kPageSize - kRegionBase;
// Natively the region sits between two bands without access, so that an
// access near it faults instead of reaching the host's own memory.
constexpr uint64_t kGuardBand = 0x10000;

enum class PageRights : uint8_t { None, Read, ReadWrite, ReadWriteExecute };

inline PageRights RightsOf(uint64_t page) {
    if (page == kCodePage)
        return PageRights::ReadWriteExecute;
    if (page == kReadOnlyPage)
        return PageRights::Read;
    if (page == kNoAccessPage)
        return PageRights::None;
    return PageRights::ReadWrite;
}

}  // namespace difftest
