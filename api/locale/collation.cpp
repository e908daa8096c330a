// Comparing as sort keys compare, level by level, without building them.
#include "api/locale/collation.h"

#include <initializer_list>

namespace {

constexpr uint32_t kDense = 0x180;
constexpr uint8_t kPlain = 2;  // the diacritic and case weight of none
// Above every script of the table: characters it lacks.
constexpr uint32_t kUnlistedScript = 0x10000;

struct SortElement {
    uint32_t primary;
    uint8_t diacritic;
    uint8_t caseWeight;
};

const ApiSortWeight* Find(uint16_t unit) {
    if (unit < kDense)
        return &kApiSortWeights[unit];
    uint32_t low = kDense;
    uint32_t high = kApiSortWeightCount;
    while (low < high) {
        const uint32_t middle = (low + high) / 2;
        if (kApiSortWeights[middle].code < unit)
            low = middle + 1;
        else
            high = middle;
    }
    return low < kApiSortWeightCount && kApiSortWeights[low].code == unit ? &kApiSortWeights[low]
                                                                          : nullptr;
}

// The elements of one string's primary level (none, one or two for a unit)
// and its special weights, each with the number of elements before it.
class Cursor {
public:
    Cursor(const uint16_t* text, uint32_t count) : text_(text), count_(count) {}

    bool Next(SortElement* element) {
        while (pendingAt_ == pendingCount_) {
            if (index_ == count_)
                return false;
            Load(text_[index_++]);
        }
        *element = pending_[pendingAt_++];
        ++elements_;
        return true;
    }

    // The next special weight and the count of elements before it.
    bool NextSpecial(uint8_t* weight, uint32_t* position) {
        for (; index_ < count_; ++index_) {
            const ApiSortWeight* row = Find(text_[index_]);
            if (!row || row->primary) {
                elements_ += row && row->second ? 2 : 1;
            } else if (row->special) {
                *weight = row->special;
                *position = elements_;
                ++index_;
                return true;
            }
        }
        return false;
    }

private:
    void Load(uint16_t unit) {
        pendingAt_ = pendingCount_ = 0;
        const ApiSortWeight* row = Find(unit);
        if (!row) {
            pending_[pendingCount_++] = {kUnlistedScript + unit, kPlain, kPlain};
            return;
        }
        if (row->primary)
            pending_[pendingCount_++] = {row->primary, row->diacritic, row->caseWeight};
        if (row->second)
            pending_[pendingCount_++] = {row->second, row->diacritic, row->caseWeight};
    }

    const uint16_t* text_;
    uint32_t count_;
    uint32_t index_ = 0;
    uint32_t elements_ = 0;
    SortElement pending_[2] = {};
    uint32_t pendingCount_ = 0;
    uint32_t pendingAt_ = 0;
};

int Order(uint32_t a, uint32_t b) {
    return a < b ? -1 : a > b ? 1 : 0;
}

enum Level { kPrimary, kDiacritic, kCase };

uint32_t WeightAt(const SortElement& element, Level level) {
    return level == kPrimary     ? element.primary
           : level == kDiacritic ? element.diacritic
                                 : element.caseWeight;
}

// Past the primary level both strings have as many elements.
int CompareLevel(const uint16_t* a, uint32_t aCount, const uint16_t* b, uint32_t bCount,
                 Level level) {
    Cursor one(a, aCount);
    Cursor two(b, bCount);
    for (;;) {
        SortElement x;
        SortElement y;
        const bool more = one.Next(&x);
        if (more != two.Next(&y))
            return more ? 1 : -1;
        if (!more)
            return 0;
        if (const int order = Order(WeightAt(x, level), WeightAt(y, level)))
            return order;
    }
}

// An earlier special character weighs more, as its key's position does.
int CompareSpecials(const uint16_t* a, uint32_t aCount, const uint16_t* b, uint32_t bCount) {
    Cursor one(a, aCount);
    Cursor two(b, bCount);
    for (;;) {
        uint8_t x = 0;
        uint8_t y = 0;
        uint32_t xAt = 0;
        uint32_t yAt = 0;
        const bool more = one.NextSpecial(&x, &xAt);
        if (more != two.NextSpecial(&y, &yAt))
            return more ? 1 : -1;
        if (!more)
            return 0;
        if (const int order = Order(yAt, xAt))
            return order;
        if (const int order = Order(x, y))
            return order;
    }
}

}  // namespace

int ApiCollate(const uint16_t* first, uint32_t firstCount, const uint16_t* second,
               uint32_t secondCount, bool ignoreCase) {
    for (Level level : {kPrimary, kDiacritic, kCase}) {
        if (level == kCase && ignoreCase)
            continue;
        if (const int order = CompareLevel(first, firstCount, second, secondCount, level))
            return order;
    }
    return CompareSpecials(first, firstCount, second, secondCount);
}
