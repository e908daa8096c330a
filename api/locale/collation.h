// Windows' word order for CompareString and lstrcmp: strings compare by
// their letters first (script and primary weight), then by diacritics, then
// by case (lower case first), and last by the characters that weigh only
// there (hyphen, apostrophe, controls), as their sort keys do.
#pragma once

#include <cstdint>

#include "api/guest.h"
#include "machine/vm.h"

struct ApiSortWeight {
    uint16_t code;
    uint16_t primary;  // script in the high byte; 0 for none
    uint16_t second;   // a second primary for a letter that sorts as two
    uint8_t diacritic;
    uint8_t caseWeight;
    uint8_t special;  // 0 for none
};

// Generated from api/locale/sort_weights.txt: U+0000-U+017F by code, then
// the other characters of code page 1252, Greek and Cyrillic in code order.
extern const ApiSortWeight kApiSortWeights[];
extern const uint32_t kApiSortWeightCount;

// -1, 0 or 1. Characters the table lacks sort after every letter in code
// order, with no diacritic and no case.
int ApiCollate(const uint16_t* first, uint32_t firstCount, const uint16_t* second,
               uint32_t secondCount, bool ignoreCase);

// CompareString's and lstrcmp's worker: sets `order` to -1, 0 or 1 in
// Windows' word order. Negative counts are measured; 8-bit text is read as
// the ANSI code page. Only a fault or a failed allocation returns non-zero.
ApiStatus ApiWordCompare(CpuContext* context, GuestStringMode mode, const uint64_t strings[2],
                         const int32_t given[2], bool ignoreCase, int* order);
