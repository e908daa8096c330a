// 3DNow! against the outside reference in 32-bit mode (this machine's
// processor has no 3DNow!): every suffix on edge and random lanes, MM0 and
// MM1 loaded and the result read through MOVQ and memory. Where the
// reference departs from the stated behaviour, the stated value holds; the
// deviation list names each such difference ("simd-3dnow-reference").
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "tests/cpu/difftest/deviations.h"
#include "tests/cpu/support/flat_machine.h"

namespace {

constexpr uint64_t kCode = 0x1000;
constexpr uint64_t kData = 0x2000;  // d at +0, s at +8, the result at +16

float Lane(uint64_t value, unsigned k) {
    float f;
    auto bits = static_cast<uint32_t>(value >> (32 * k));
    std::memcpy(&f, &bits, 4);
    return f;
}

uint64_t Edge(std::mt19937_64& random) {
    static const uint32_t kEdges[] = {0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x3F000000,
                                      0x40200000, 0xC0200000, 0x4788B800, 0x4F000000, 0xCF000000,
                                      0x4F32D05E, 0x7F800000, 0xFF800000, 0x7FC00000, 0x7F800001,
                                      0x00000001, 0x7F7FFFFF, 0x46FFFE00, 0xC7000000, 0x40400000};
    auto lane = [&] {
        return random() % 3 ? kEdges[random() % (sizeof kEdges / sizeof kEdges[0])]
                            : static_cast<uint32_t>(random());
    };
    return lane() | uint64_t{lane()} << 32;
}

bool AnyNan(uint64_t d, uint64_t s) {
    return std::isnan(Lane(d, 0)) || std::isnan(Lane(d, 1)) || std::isnan(Lane(s, 0)) ||
           std::isnan(Lane(s, 1));
}

// Lanes where the reference departs from the stated behaviour; the
// comparison leaves them to the table tests.
bool ReferenceDeparts(uint8_t suffix, uint64_t d, uint64_t s, unsigned k) {
    float a = Lane(d, k), b = Lane(s, k);
    switch (suffix) {
        case 0x0C:  // integer sources and results, and the refinement steps
        case 0x0D:
        case 0xA6:
        case 0xA7:
        case 0xB6:
        case 0xB7:
        case 0xBB:
        case 0xBF:
            return false;
        case 0x1C:  // PF2IW: the reference saturates to 16 bits
            return std::isnan(b) || std::fabs(std::trunc(b)) > 32767.0f;
        case 0x1D:  // PF2ID out of range or NaN
            return std::isnan(b) || std::fabs(std::trunc(b)) >= 2147483648.0f;
        case 0x94:  // PFMIN, PFMAX: equal and unordered operands
        case 0xA4:
            return std::isnan(a) || std::isnan(b) || a == b;
        case 0x90:  // the compares: unordered
        case 0xA0:
        case 0xB0:
            return std::isnan(a) || std::isnan(b);
        case 0x97:  // PFRSQRT of a negative value
            return Lane(s, 0) < 0 || std::isnan(Lane(s, 0));
        default:  // arithmetic: which NaN propagates
            return AnyNan(d, s);
    }
}

TEST(CpuSimd3DNow, EverySuffixAgainstTheReference) {
    ASSERT_NE(difftest::FindDeviation("simd-3dnow-reference"), nullptr);
    uc_engine* uc = nullptr;
    ASSERT_EQ(uc_open(UC_ARCH_X86, UC_MODE_32, &uc), UC_ERR_OK);
    uc_mem_map(uc, 0, 0x10000, UC_PROT_ALL);
    cputest::FlatMachine m(kCpuModeProtected32);
    std::mt19937_64 random(35);
    const uint8_t kSuffixes[] = {0x0C, 0x0D, 0x1C, 0x1D, 0x8A, 0x8E, 0x90, 0x94,
                                 0x96, 0x97, 0x9A, 0x9E, 0xA0, 0xA4, 0xA6, 0xA7,
                                 0xAA, 0xAE, 0xB0, 0xB4, 0xB6, 0xB7, 0xBB, 0xBF};
    unsigned compared = 0, departed = 0;
    for (uint8_t suffix : kSuffixes) {
        // movq mm0,[d]; movq mm1,[s]; op mm0,mm1; movq [r],mm0; hlt
        const uint8_t code[] = {0x0F, 0x6F, 0x05, 0x00, 0x20, 0x00, 0x00, 0x0F, 0x6F,
                                0x0D, 0x08, 0x20, 0x00, 0x00, 0x0F, 0x0F, 0xC1, suffix,
                                0x0F, 0x7F, 0x05, 0x10, 0x20, 0x00, 0x00, 0xF4};
        for (int i = 0; i < 200; ++i) {
            SCOPED_TRACE(testing::Message() << "suffix " << std::hex << int{suffix});
            uint64_t in[2] = {Edge(random), Edge(random)};
            uint64_t reference = 0, ours = 0;
            uc_mem_write(uc, kCode, code, sizeof code);
            uc_mem_write(uc, kData, in, sizeof in);
            ASSERT_EQ(uc_emu_start(uc, kCode, kCode + sizeof code - 1, 0, 0), UC_ERR_OK);
            uc_mem_read(uc, kData + 16, &reference, 8);

            m.Poke(kCode, code, sizeof code);
            m.Poke(kData, in, sizeof in);
            m.cpu.rip = kCode;
            m.Run(4);
            ours = m.Load<uint64_t>(kData + 16);
            for (unsigned k = 0; k < 2; ++k) {
                uint64_t mask = 0xFFFFFFFFull << (32 * k);
                if (ReferenceDeparts(suffix, in[0], in[1], k)) {
                    ++departed;
                    continue;
                }
                ++compared;
                // PFRSQRT: one rounding from double here, two in single there.
                int64_t apart = static_cast<int64_t>((ours & mask) >> (32 * k)) -
                                static_cast<int64_t>((reference & mask) >> (32 * k));
                if (suffix == 0x97 && (apart == 1 || apart == -1))
                    continue;
                EXPECT_EQ(ours & mask, reference & mask)
                    << std::hex << "d " << in[0] << " s " << in[1] << " lane " << k;
            }
        }
    }
    uc_close(uc);
    EXPECT_GT(compared, departed);
}

}  // namespace
