// The names of Windows' privileges and their LUID low parts (high part 0).
#pragma once

#include <cstdint>

struct PrivilegeRow {
    const char* name;
    uint32_t luid;
};

constexpr uint32_t kPrivilegeRowCount = 34;
extern const PrivilegeRow kPrivilegeRows[kPrivilegeRowCount];

// By name without regard to ASCII case; null when none.
const PrivilegeRow* FindPrivilege(const char* name);
