// The native program's entry point, and the split of its command line.
#pragma once

#include <cstdint>

#include "nt/nt.h"

constexpr uint32_t kMostArguments = 32;

// Splits `line` in place into `list` after `image` (entry 0): the first
// token (the program as started) is skipped; tokens are separated by blanks,
// a double quote groups up to the next one (or the end); a leading "\??\" is
// dropped from every entry. At most kMostArguments entries; the count.
uint32_t SplitCommandLine(char16_t* image, char16_t* line, char16_t** list);

// Takes the program path and command line from the process parameters,
// opens the keyboards, runs main, removes the program from the boot-execute
// list and runs the exit handlers. Main's result, the program's exit status.
uint32_t PlatNativeEntry(PEB* peb);
