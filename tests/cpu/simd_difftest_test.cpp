// The SIMD rows against this machine's processor (see difftest/simd.h).
#include <gtest/gtest.h>

#include "tests/cpu/difftest/simd.h"

namespace {

TEST(SimdDifftest, EveryRowMatchesTheProcessor) {
    difftest::SimdComparison comparison;
    ASSERT_TRUE(comparison.Open());
    comparison.SetReportLimit(200);
    comparison.Run(3, 20261214);
    for (const auto& [tag, uses] : comparison.DeviationUses())
        std::printf("deviation %s: %llu\n", tag.c_str(), static_cast<unsigned long long>(uses));
    EXPECT_GT(comparison.Passed(), 0u);
    EXPECT_EQ(comparison.Failed(), 0u);
}

}  // namespace
