// The SIMD rows against this machine's processor (see difftest/simd.h).
#include <gtest/gtest.h>

#include "tests/cpu/difftest/host.h"
#include "tests/cpu/difftest/simd.h"

namespace {

TEST(SimdDifftest, EveryRowMatchesTheProcessor) {
    difftest::SimdComparison comparison;
    ASSERT_TRUE(comparison.Open());
    comparison.SetReportLimit(200);
    comparison.Run(3, 20261214);
    for (const auto& [tag, uses] : comparison.DeviationUses())
        std::printf("deviation %s: %llu\n", tag.c_str(), static_cast<unsigned long long>(uses));
    if (comparison.NotRun()) {
        std::printf("not run: %llu cases of forms that need %s (this processor lacks it)\n",
                    static_cast<unsigned long long>(comparison.NotRun()),
                    difftest::HostFeatureNames(comparison.MissingFeatures()).c_str());
    }
    EXPECT_GT(comparison.Passed(), 0u);
    EXPECT_EQ(comparison.Failed(), 0u);
}

// The forms that need a feature some processors lack, which the comparison
// leaves out on those: SSE3's and SSSE3's; the rest of the map needs none.
TEST(SimdDifftest, FormsThatNeedAFeature) {
    using difftest::kHostSse3;
    using difftest::kHostSsse3;
    using difftest::SimdFormNeeds;
    struct Form {
        uint8_t opcode, third;
        unsigned form;  // none, 66, F3, F2
        uint32_t needs;
    };
    const Form forms[] = {
        {0x12, 0, 2, kHostSse3},      // MOVSLDUP
        {0x12, 0, 3, kHostSse3},      // MOVDDUP
        {0x12, 0, 1, 0},              // MOVLPD
        {0x16, 0, 2, kHostSse3},      // MOVSHDUP
        {0x16, 0, 0, 0},              // MOVHPS
        {0x7C, 0, 1, kHostSse3},      // HADDPD
        {0x7D, 0, 3, kHostSse3},      // HSUBPS
        {0xD0, 0, 1, kHostSse3},      // ADDSUBPD
        {0xD0, 0, 0, 0},              // undefined
        {0xF0, 0, 3, kHostSse3},      // LDDQU
        {0x38, 0x00, 0, kHostSsse3},  // PSHUFB mm
        {0x38, 0x1E, 1, kHostSsse3},  // PABSD xmm
        {0x38, 0x00, 2, 0},           // undefined
        {0x38, 0x17, 1, 0},           // SSE4.1, undefined here
        {0x3A, 0x0F, 1, kHostSsse3},  // PALIGNR xmm
        {0x3A, 0x08, 1, 0},           // SSE4.1, undefined here
        {0x58, 0, 0, 0},              // ADDPS
        {0x2B, 0, 2, 0},              // SSE4a, taken as undefined
    };
    for (const Form& f : forms) {
        EXPECT_EQ(SimdFormNeeds(f.opcode, f.third, f.form), f.needs)
            << std::hex << int(f.opcode) << " " << int(f.third) << " form " << f.form;
    }
}

}  // namespace
