// Narrow formatted output for the machine's own names and paths.
#pragma once

#include <cstddef>

// Formats into at most `capacity` bytes (the last one stored is always a NUL
// when capacity > 0) and returns the length the whole output needs; %s and %c
// take narrow arguments.
size_t CrtFormatNarrow(char* buffer, size_t capacity, const char* format, ...);
