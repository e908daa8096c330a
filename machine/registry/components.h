// Path components of registry paths, shared by the walk and path creation.
#pragma once

#include <cstdint>

// Skips the separators at `position`, gives the next component's start in
// `begin` and leaves `position` at its end; false when no separator follows
// it, so it is the path's last component.
inline bool RegNextComponent(const char* path, uint32_t length, uint32_t* position,
                             uint32_t* begin) {
    while (*position < length && path[*position] == '\\')
        ++*position;
    *begin = *position;
    while (*position < length && path[*position] != '\\')
        ++*position;
    return *position < length;
}
