#include "tests/cpu/difftest/simd.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "tests/cpu/difftest/deviations.h"
#include "tests/cpu/difftest/host.h"
#include "tests/cpu/difftest/layout.h"
#include "tests/cpu/difftest/vector.h"

namespace difftest {
namespace {

// The vector state's blocks in the region: inputs and outputs.
constexpr uint64_t kIn = kDataBase + 0x6000;
constexpr uint64_t kOut = kDataBase + 0x7000;

constexpr int kVectorInvalidOpcode = 6;
constexpr int kVectorPageFault = 14;
constexpr uint64_t kStatusFlags = 0x8D5;
constexpr uint64_t kFlagsKeptByComis = 0x890;  // OF, SF, AF
constexpr uint32_t kMxcsrFlags = 0x3F;

// The SIMD rows of the two-byte map (0F 38 and 0F 3A with their third bytes).
constexpr uint8_t kOpcodes[] = {
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D,
    0x2E, 0x2F, 0x38, 0x3A, 0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A,
    0x5B, 0x5C, 0x5D, 0x5E, 0x5F, 0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
    0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x7C,
    0x7D, 0x7E, 0x7F, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6,
    0xD7, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF, 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5,
    0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF2, 0xF3, 0xF4,
    0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE};
// Third bytes: the defined ones, and SSE4 and other ones that only the
// processor runs.
constexpr uint8_t kThirdBytes38[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                     0x08, 0x09, 0x0A, 0x0B, 0x1C, 0x1D, 0x1E, 0x10,
                                     0x17, 0x20, 0x2B, 0x37, 0x40, 0xF0, 0xF1};
constexpr uint8_t kThirdBytes3A[] = {0x0F, 0x08, 0x0E, 0x14, 0x20, 0x40, 0x60};
constexpr uint8_t kPrefixOf[4] = {0, 0x66, 0xF3, 0xF2};

bool HasImmediate(uint8_t opcode) {
    return opcode == 0x3A || opcode == 0x70 || opcode == 0x71 || opcode == 0x72 || opcode == 0x73 ||
           opcode == 0xC2 || opcode == 0xC4 || opcode == 0xC5 || opcode == 0xC6;
}

// The shifts by a register or memory count.
bool ShiftsByCount(uint8_t opcode) {
    return opcode == 0xD1 || opcode == 0xD2 || opcode == 0xD3 || opcode == 0xE1 || opcode == 0xE2 ||
           opcode == 0xF1 || opcode == 0xF2 || opcode == 0xF3;
}

bool DefinedThirdByte(uint8_t opcode, uint8_t third) {
    if (opcode == 0x3A)
        return third == 0x0F;
    return third <= 0x0B || (third >= 0x1C && third <= 0x1E);
}

bool IsConversion(uint8_t opcode) {
    return opcode == 0x2A || opcode == 0x2C || opcode == 0x2D || opcode == 0x5A || opcode == 0x5B ||
           opcode == 0xE6;
}

// Where a memory operand lands.
struct Target {
    const char* name;
    uint64_t address;
};
const Target kTargets[] = {
    {"aligned", kDataBase + 0x2000},           {"8 mod 16", kDataBase + 0x2008},
    {"page-crossing", kDataBase + 0x3000 - 8}, {"read-only", kReadOnlyPage + 0x100},
    {"into read-only", kReadOnlyPage - 8},     {"no access", kNoAccessPage + 0x40},
    {"into no access", kNoAccessPage - 8},
};

float FloatOf(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

double DoubleOf(uint64_t bits) {
    double value;
    std::memcpy(&value, &bits, 8);
    return value;
}

template <typename T>
uint64_t BitsOf(T value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof value);
    return bits;
}

const std::vector<uint32_t>& FloatEdges() {
    static const std::vector<uint32_t> edges = [] {
        std::vector<uint32_t> v;
        for (float f :
             {0.0f,        -0.0f,         1.0f,           -1.0f,         0.5f,    -0.5f,
              1.5f,        -1.5f,         2.5f,           -2.5f,         3.0f,    0.1f,
              16777217.0f, 2147483648.0f, -2147483648.0f, 2147483520.0f, 3.0e9f,  -3.0e9f,
              9.3e18f,     9.2233720e18f, -9.2233720e18f, 1.0e10f,       3.4e38f, 1.17549435e-38f,
              -7.5f})
            v.push_back(static_cast<uint32_t>(BitsOf(f)));
        for (uint32_t bits : {0x00000001u, 0x807FFFFFu, 0x7F800000u, 0xFF800000u, 0x7FC00000u,
                              0xFFC00000u, 0x7F800001u, 0xFFA00000u, 0x7FFFFFFFu, 0x7F7FFFFFu})
            v.push_back(bits);
        return v;
    }();
    return edges;
}

const std::vector<uint64_t>& DoubleEdges() {
    static const std::vector<uint64_t> edges = [] {
        std::vector<uint64_t> v;
        for (double d : {0.0,
                         -0.0,
                         1.0,
                         -1.0,
                         0.5,
                         -0.5,
                         1.5,
                         -2.5,
                         2.5,
                         1.0 / 3,
                         9007199254740994.0,
                         2147483647.5,
                         -2147483648.5,
                         -2147483648.7,
                         2147483648.0,
                         3.0e9,
                         -3.0e9,
                         9223372036854775808.0,
                         -9223372036854775808.0,
                         9.3e18,
                         1.0e300,
                         1.0e-310,
                         16777217.0,
                         3.4028235677973366e38,
                         1.0e-40})
            v.push_back(BitsOf(d));
        for (uint64_t bits : {0x7FF0000000000000ull, 0xFFF0000000000000ull, 0x7FF8000000000000ull,
                              0xFFF8000000000000ull, 0x7FF0000000000001ull, 0xFFF4000000000000ull,
                              0x000FFFFFFFFFFFFFull})
            v.push_back(bits);
        return v;
    }();
    return edges;
}

const uint64_t kIntegerEdges[] = {0,
                                  1,
                                  0xFFFFFFFFFFFFFFFFull,
                                  0x7FFFFFFF,
                                  0x80000000,
                                  0xFFFFFFFF80000000ull,
                                  16777217,
                                  16777219,
                                  0x7FFFFFFFFFFFFFFFull,
                                  0x8000000000000000ull,
                                  0x0020000000000001ull,
                                  0x8080808080808080ull,
                                  0x7F7F80807FFF8000ull};

// 8 bytes of lanes: two singles, a double, integers or random bits.
uint64_t LaneQuad(std::mt19937_64& random) {
    const auto& floats = FloatEdges();
    const auto& doubles = DoubleEdges();
    switch (random() % 5) {
        case 0:
            return floats[random() % floats.size()] |
                   static_cast<uint64_t>(floats[random() % floats.size()]) << 32;
        case 1:
            return doubles[random() % doubles.size()];
        case 2:
            return kIntegerEdges[random() % (sizeof kIntegerEdges / sizeof kIntegerEdges[0])];
        case 3: {
            // Ordinary values, so that arithmetic is not all edges.
            float a = static_cast<float>(static_cast<int>(random() % 2001) - 1000) / 8;
            float b = static_cast<float>(static_cast<int>(random() % 2001) - 1000) / 3;
            return BitsOf(a) | BitsOf(b) << 32;
        }
        default:
            return random();
    }
}

}  // namespace

struct SimdComparison::Case {
    uint8_t opcode = 0;
    uint8_t third = 0;  // of 0F 38 and 0F 3A
    unsigned form = 0;
    bool memory = false;
    int target = -1;
    unsigned reg = 0;
    unsigned rm = 0;
    bool rexW = false;
    uint8_t immediate = 0;
    uint8_t instruction[16] = {};
    unsigned length = 0;
    uint64_t xmm[16][2] = {};
    uint64_t mm[8] = {};
    uint32_t mxcsr = 0x1F80;
    uint8_t operand[16] = {};
    MachineState in = {};

    std::string Describe() const {
        char text[200];
        int n = std::snprintf(text, sizeof text,
                              "0F %02X %02X form %u %s reg %u rm %u%s imm %02X mxcsr %04X:", opcode,
                              third, form, memory ? kTargets[target].name : "register", reg, rm,
                              rexW ? " W" : "", immediate, mxcsr);
        std::string out(text, static_cast<size_t>(n));
        for (unsigned i = 0; i < length; ++i) {
            std::snprintf(text, sizeof text, " %02X", instruction[i]);
            out += text;
        }
        return out;
    }
};

namespace {

using Case = SimdComparison::Case;

// The source operand's 16 bytes when it is an XMM register or memory.
void XmmSource(const Case& c, uint8_t out[16]) {
    if (c.memory)
        std::memcpy(out, c.operand, 16);
    else
        std::memcpy(out, c.xmm[c.rm], 16);
}

// Half-away rounding to a 32- or 64-bit integer of a value known to be an
// exact half; false when it is out of range (the helpers' indefinite then).
bool HalfAway(double x, bool wide, int64_t* out) {
    double rounded = x > 0 ? std::trunc(x) + 1 : std::trunc(x) - 1;
    double limit = wide ? 9223372036854775808.0 : 2147483648.0;
    if (!(rounded >= -limit && rounded < limit))
        return false;
    *out = static_cast<int64_t>(rounded);
    return true;
}

bool IsHalf(double x) {
    return std::isfinite(x) && std::fabs(x - std::trunc(x)) == 0.5;
}

// Deviations that change the reference's results for one case; each
// returns the tag it applied or null.
struct Reference {
    Outcome& outcome;
    uint8_t* region;  // the reference's region bytes, from kRegionBase
    std::vector<std::pair<uint64_t, uint64_t>>& ignored;

    uint8_t* At(uint64_t address) { return region + (address - kRegionBase); }
    uint8_t* XmmOut(unsigned n) { return At(kOut + 16 * n); }
    uint8_t* MmOut(unsigned n) { return At(kOut + kMmBlock + 8 * (n & 7)); }
};

const char* AdjustMinMax(const Case& c, Reference& ref) {
    if ((c.opcode != 0x5D && c.opcode != 0x5F) || ref.outcome.vector != -1)
        return nullptr;
    bool min = c.opcode == 0x5D;
    uint8_t s[16];
    XmmSource(c, s);
    const auto* d = reinterpret_cast<const uint8_t*>(c.xmm[c.reg]);
    bool changed = false;
    bool doubles = c.form == 1 || c.form == 3;
    unsigned count = c.form == 0 ? 4 : c.form == 1 ? 2 : 1;
    for (unsigned k = 0; k < count; ++k) {
        unsigned size = doubles ? 8 : 4;
        double a, b;
        if (doubles) {
            uint64_t x, y;
            std::memcpy(&x, d + 8 * k, 8);
            std::memcpy(&y, s + 8 * k, 8);
            a = DoubleOf(x);
            b = DoubleOf(y);
        } else {
            uint32_t x, y;
            std::memcpy(&x, d + 4 * k, 4);
            std::memcpy(&y, s + 4 * k, 4);
            a = FloatOf(x);
            b = FloatOf(y);
        }
        if (!(std::isnan(a) || std::isnan(b) || a == b))
            continue;
        bool takeSource = min ? a > b : !(a >= b);
        std::memcpy(ref.XmmOut(c.reg) + size * k, (takeSource ? s : d) + size * k, size);
        changed = true;
    }
    return changed ? "simd-min-max" : nullptr;
}

const char* AdjustReciprocal(const Case& c, Reference& ref) {
    if ((c.opcode != 0x52 && c.opcode != 0x53) || ref.outcome.vector != -1)
        return nullptr;
    uint8_t s[16];
    XmmSource(c, s);
    bool changed = false;
    for (unsigned k = 0; k < (c.form == 0 ? 4u : 1u); ++k) {
        float x, host;
        std::memcpy(&x, s + 4 * k, 4);
        std::memcpy(&host, ref.XmmOut(c.reg) + 4 * k, 4);
        float ours = c.opcode == 0x53 ? 1.0f / x
                                      : static_cast<float>(1.0 / std::sqrt(static_cast<double>(x)));
        if (std::isnan(x) || BitsOf(ours) == BitsOf(host))
            continue;
        bool close = std::fabs(static_cast<double>(host) - ours) <=
                     std::ldexp(1.5, -12) * std::fabs(static_cast<double>(ours));
        bool flushed = std::fpclassify(x) == FP_SUBNORMAL || std::fpclassify(ours) == FP_SUBNORMAL;
        if (close || flushed) {
            std::memcpy(ref.XmmOut(c.reg) + 4 * k, &ours, 4);
            changed = true;
        }
    }
    return changed ? "simd-reciprocal-precision" : nullptr;
}

const char* AdjustHalves(const Case& c, Reference& ref) {
    if (ref.outcome.vector != -1 || ((c.mxcsr >> 13) & 3) != 0)
        return nullptr;
    bool cvt2d = c.opcode == 0x2D;
    bool ps2dq = c.opcode == 0x5B && c.form == 1;
    bool pd2dq = c.opcode == 0xE6 && c.form == 3;
    if (!cvt2d && !ps2dq && !pd2dq)
        return nullptr;
    uint8_t s[16];
    XmmSource(c, s);
    bool doubles = pd2dq || (cvt2d && (c.form == 1 || c.form == 3));
    unsigned count = ps2dq ? 4 : (cvt2d && c.form >= 2) ? 1 : 2;
    bool changed = false;
    for (unsigned k = 0; k < count; ++k) {
        double x;
        if (doubles) {
            uint64_t bits;
            std::memcpy(&bits, s + 8 * k, 8);
            x = DoubleOf(bits);
        } else {
            uint32_t bits;
            std::memcpy(&bits, s + 4 * k, 4);
            x = FloatOf(bits);
        }
        bool wide = cvt2d && c.form >= 2 && c.rexW;
        int64_t value;
        if (!IsHalf(x) || !HalfAway(x, wide, &value))
            continue;
        changed = true;
        if (cvt2d && c.form >= 2) {
            ref.outcome.state.gpr[c.reg] =
                wide ? static_cast<uint64_t>(value) : static_cast<uint32_t>(value);
        } else {
            auto v32 = static_cast<int32_t>(value);
            std::memcpy((cvt2d ? ref.MmOut(c.reg) : ref.XmmOut(c.reg)) + 4 * k, &v32, 4);
        }
    }
    return changed ? "simd-halves-away" : nullptr;
}

const char* AdjustComisFlags(const Case& c, Reference& ref) {
    if ((c.opcode != 0x2E && c.opcode != 0x2F) || ref.outcome.vector != -1)
        return nullptr;
    uint64_t& flags = ref.outcome.state.rflags;
    flags = (flags & ~kFlagsKeptByComis) | (c.in.rflags & kFlagsKeptByComis);
    return "simd-comis-flags";
}

// A store that faults on the second page of its operand: the bytes before
// the boundary may be stored (the machine's page walk), byte by byte for the
// masked stores.
const char* AdjustPartialStore(const Case& c, Reference& ref) {
    if (ref.outcome.vector != kVectorPageFault)
        return nullptr;
    uint64_t address = c.opcode == 0xF7 ? c.in.gpr[7] : c.memory ? kTargets[c.target].address : 0;
    uint64_t boundary = (address | (kPageSize - 1)) + 1;
    if (!address || boundary - address >= 16)
        return nullptr;
    ref.ignored.push_back({address, boundary});
    return c.opcode == 0xF7 ? "simd-masked-store-partial" : "partial-store";
}

// The conversions whose result is a floating-point value.
bool RoundsToFloat(const Case& c) {
    return c.opcode == 0x2A || c.opcode == 0x5A ||
           (c.opcode == 0x5B && (c.form == 0 || c.form == 3));
}

// Third bytes of 0F 38 and 0F 3A that only the processor runs.
bool HostOnlyThirdByte(const Case& c) {
    return (c.opcode == 0x38 || c.opcode == 0x3A) && !DefinedThirdByte(c.opcode, c.third);
}

// Forms one side runs and the other refuses.
bool ExtraForm(const Case& c) {
    bool oursOnly =
        (c.opcode == 0x5B && c.form == 3) || (c.opcode == 0xC3 && (c.form == 1 || c.form == 3));
    bool hostsOnly = c.opcode == 0x2B && c.form >= 2;
    return oursOnly || hostsOnly;
}

}  // namespace

uint32_t SimdFormNeeds(uint8_t opcode, uint8_t third, unsigned form) {
    enum { kNone, k66, kF3, kF2 };
    switch (opcode) {
        case 0x12:  // MOVSLDUP, MOVDDUP
            return form == kF3 || form == kF2 ? kHostSse3 : 0;
        case 0x16:  // MOVSHDUP
            return form == kF3 ? kHostSse3 : 0;
        case 0x7C:  // HADDPD, HADDPS
        case 0x7D:  // HSUBPD, HSUBPS
        case 0xD0:  // ADDSUBPD, ADDSUBPS
            return form == k66 || form == kF2 ? kHostSse3 : 0;
        case 0xF0:  // LDDQU
            return form == kF2 ? kHostSse3 : 0;
        case 0x38:
        case 0x3A:
            return (form == kNone || form == k66) && DefinedThirdByte(opcode, third) ? kHostSsse3
                                                                                     : 0;
        default:
            return 0;
    }
}

SimdComparison::SimdComparison() : emulator_(kCpuModeLong) {}

bool SimdComparison::Open() {
    native_ = NativeCpu::Shared();
    emulator_.EnableSse();
    for (const char* tag :
         {"simd-min-max", "simd-reciprocal-precision", "simd-halves-away", "simd-comis-flags",
          "simd-masked-store-partial", "partial-store", "simd-extra-forms", "simd-rounding-ignored",
          "simd-sse4-undefined", "simd-shift-count-high"}) {
        if (!FindDeviation(tag)) {
            std::fprintf(stderr, "simd: deviation %s is not in the list\n", tag);
            return false;
        }
    }
    features_ = HostFeatures();
    return native_ != nullptr;
}

namespace {

// A count in the source's low quadword, the high quadword clear: the
// processor reads only the low one (a stated difference, tested in a table).
void SetShiftCount(Case* c, uint64_t count) {
    std::memcpy(c->operand, &count, 8);
    std::memset(c->operand + 8, 0, 8);
    c->xmm[c->rm][0] = count;
    c->xmm[c->rm][1] = 0;
    c->mm[c->rm & 7] = count;
}

}  // namespace

bool SimdComparison::RunCase(Case& c) {
    // The instruction.
    uint8_t* b = c.instruction;
    unsigned n = 0;
    if (c.form)
        b[n++] = kPrefixOf[c.form];
    unsigned base = c.memory ? c.rm : 0;  // RBX or R11 as the memory base
    uint8_t rex = static_cast<uint8_t>(0x40 | (c.rexW ? 8 : 0) | (c.reg >= 8 ? 4 : 0) |
                                       ((c.memory ? base : c.rm) >= 8 ? 1 : 0));
    if (rex != 0x40)
        b[n++] = rex;
    b[n++] = 0x0F;
    b[n++] = c.opcode;
    if (c.opcode == 0x38 || c.opcode == 0x3A)
        b[n++] = c.third;
    // EMMS has no ModRM.
    if (c.opcode != 0x77)
        b[n++] = static_cast<uint8_t>((c.memory ? 0x00 : 0xC0) | ((c.reg & 7) << 3) | (c.rm & 7));
    if (HasImmediate(c.opcode))
        b[n++] = c.immediate;
    c.length = n;

    std::vector<uint8_t> code;
    EmitSimdState(code, false, kIn);
    code.insert(code.end(), b, b + n);
    EmitSimdState(code, true, kOut);
    code.push_back(0xCC);

    std::vector<uint8_t> image(kRegionSize, 0);
    auto at = [&](uint64_t address) { return image.data() + (address - kRegionBase); };
    std::memcpy(at(kCodeStart), code.data(), code.size());
    std::memcpy(at(kIn), c.xmm, sizeof c.xmm);
    std::memcpy(at(kIn + kMmBlock), c.mm, sizeof c.mm);
    std::memcpy(at(kIn + kMxcsrBlock), &c.mxcsr, 4);
    uint64_t address = c.memory ? kTargets[c.target].address : kDataBase + 0x2000;
    std::memcpy(at(address), c.operand, 16);
    if (c.memory)
        c.in.gpr[c.rm] = address;
    c.in.gpr[7] = address;
    c.in.rip = kCodeStart;

    // Conversions that round to floating point ignore MXCSR.RC: the
    // processor's result under RC 0 is the reference.
    uint32_t rc = c.mxcsr & 0x6000;
    bool rcIgnored = RoundsToFloat(c) && rc;
    if (rcIgnored) {
        uint32_t nearest = c.mxcsr & ~0x6000u;
        std::memcpy(at(kIn + kMxcsrBlock), &nearest, 4);
    }
    native_->LoadImage(image.data());
    std::memcpy(at(kIn + kMxcsrBlock), &c.mxcsr, 4);
    Outcome reference = native_->Run(c.in, false);
    // Pages without access read as zeros on both sides.
    std::vector<uint8_t> referenceRegion(kRegionSize, 0);
    for (uint64_t page = kRegionBase; page < kRegionBase + kRegionSize; page += kPageSize) {
        if (RightsOf(page) != PageRights::None)
            std::memcpy(&referenceRegion[page - kRegionBase], NativeCpu::Memory(page), kPageSize);
    }

    std::memcpy(emulator_.Memory(kRegionBase), image.data(), kRegionSize);
    Outcome ours = emulator_.Run(c.in, 100);
    uint64_t end = kCodeStart + code.size() - 1;
    bool oursDone = ours.vector == 3 && (ours.state.rip == end || ours.state.rip == end + 1);
    if (oursDone) {
        ours.vector = -1;
        ours.state.rip = end;
    }
    std::vector<uint8_t> ourRegion(emulator_.Memory(kRegionBase),
                                   emulator_.Memory(kRegionBase) + kRegionSize);
    std::memset(ourRegion.data() + (kNoAccessPage - kRegionBase), 0, kPageSize);

    if (ExtraForm(c) && reference.vector != ours.vector) {
        ++uses_["simd-extra-forms"];
        ++passed_;
        return true;
    }
    if (HostOnlyThirdByte(c) && reference.vector != ours.vector) {
        ++uses_["simd-sse4-undefined"];
        ++passed_;
        return true;
    }
    if (rcIgnored) {
        ++uses_["simd-rounding-ignored"];
        uint8_t* mxcsr = referenceRegion.data() + (kOut + kMxcsrBlock - kRegionBase);
        if (reference.vector == -1)
            mxcsr[1] = static_cast<uint8_t>(mxcsr[1] | rc >> 8);
        // The input block too, which the native run saw with RC 0.
        std::memcpy(referenceRegion.data() + (kIn + kMxcsrBlock - kRegionBase), &c.mxcsr, 4);
    }
    std::vector<std::pair<uint64_t, uint64_t>> ignored;
    Reference ref{reference, referenceRegion.data(), ignored};
    for (auto adjust :
         {AdjustMinMax, AdjustReciprocal, AdjustHalves, AdjustComisFlags, AdjustPartialStore}) {
        if (const char* tag = adjust(c, ref))
            ++uses_[tag];
    }
    // No SIMD instruction sets an MXCSR flag; the processor does.
    for (std::vector<uint8_t>* region : {&referenceRegion, &ourRegion}) {
        uint8_t* mxcsr = region->data() + (kOut + kMxcsrBlock - kRegionBase);
        mxcsr[0] &= static_cast<uint8_t>(~kMxcsrFlags);
    }
    for (auto [from, to] : ignored) {
        std::memcpy(referenceRegion.data() + (from - kRegionBase),
                    ourRegion.data() + (from - kRegionBase), to - from);
    }

    std::string why;
    char text[160];
    if (reference.vector != ours.vector) {
        std::snprintf(text, sizeof text, " vector %d, reference %d", ours.vector, reference.vector);
        why += text;
    } else if (reference.vector == kVectorPageFault &&
               reference.faultAddress != ours.faultAddress) {
        std::snprintf(text, sizeof text, " fault address %#llx, reference %#llx",
                      static_cast<unsigned long long>(ours.faultAddress),
                      static_cast<unsigned long long>(reference.faultAddress));
        why += text;
    }
    for (int i = 0; i < 16; ++i) {
        if (reference.state.gpr[i] != ours.state.gpr[i]) {
            std::snprintf(text, sizeof text, " gpr%d %#llx, reference %#llx", i,
                          static_cast<unsigned long long>(ours.state.gpr[i]),
                          static_cast<unsigned long long>(reference.state.gpr[i]));
            why += text;
        }
    }
    if ((reference.state.rflags ^ ours.state.rflags) & kStatusFlags) {
        std::snprintf(text, sizeof text, " rflags %#llx, reference %#llx",
                      static_cast<unsigned long long>(ours.state.rflags),
                      static_cast<unsigned long long>(reference.state.rflags));
        why += text;
    }
    for (uint64_t i = kDataBase - kRegionBase; i < kRegionSize; ++i) {
        if (referenceRegion[i] != ourRegion[i]) {
            std::snprintf(text, sizeof text, " memory at %#llx: %02X, reference %02X",
                          static_cast<unsigned long long>(kRegionBase + i), ourRegion[i],
                          referenceRegion[i]);
            why += text;
            break;
        }
    }
    if (why.empty()) {
        ++passed_;
        return true;
    }
    if (failed_++ < reportLimit_)
        std::printf("FAIL %s:%s\n", c.Describe().c_str(), why.c_str());
    return false;
}

void SimdComparison::Run(unsigned perForm, uint64_t seed) {
    std::mt19937_64 random(seed);
    static const uint8_t kImmediates[] = {0,  1,  2,  3,  4,  5,  6,    7,    8,    0x0B, 15,
                                          16, 17, 27, 31, 32, 33, 0x3F, 0x40, 0xE4, 0xFF};
    static const uint64_t kCounts[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 1ull << 32};
    for (uint8_t opcode : kOpcodes) {
        std::vector<uint8_t> thirds = {0};
        if (opcode == 0x38)
            thirds.assign(std::begin(kThirdBytes38), std::end(kThirdBytes38));
        else if (opcode == 0x3A)
            thirds.assign(std::begin(kThirdBytes3A), std::end(kThirdBytes3A));
        for (uint8_t third : thirds) {
            for (unsigned form = 0; form < 4; ++form) {
                int targets =
                    opcode == 0x77 ? 0 : static_cast<int>(sizeof kTargets / sizeof kTargets[0]);
                for (int target = -1; target < targets; ++target) {
                    unsigned count = target < 0 ? 4 * perForm : perForm;
                    for (unsigned i = 0; i < count; ++i) {
                        Case c;
                        c.opcode = opcode;
                        c.third = third;
                        c.form = form;
                        c.memory = target >= 0;
                        c.target = target;
                        c.reg = static_cast<unsigned>(random() % 16);
                        c.rm = c.memory ? (random() % 2 ? 11 : 3)
                                        : static_cast<unsigned>(random() % 16);
                        c.rexW = random() % 3 == 0;
                        c.immediate = random() % 2 ? kImmediates[random() % sizeof kImmediates]
                                                   : static_cast<uint8_t>(random());
                        for (auto& x : c.xmm)
                            x[0] = LaneQuad(random), x[1] = LaneQuad(random);
                        for (auto& m : c.mm)
                            m = LaneQuad(random);
                        for (unsigned k = 0; k < 16; k += 8) {
                            uint64_t quad = LaneQuad(random);
                            std::memcpy(c.operand + k, &quad, 8);
                        }
                        if (ShiftsByCount(opcode))
                            SetShiftCount(&c,
                                          kCounts[random() % (sizeof kCounts / sizeof kCounts[0])]);
                        if (IsConversion(opcode))
                            c.mxcsr = 0x1F80 | static_cast<uint32_t>(random() % 4) << 13;
                        for (auto& g : c.in.gpr)
                            g = kIntegerEdges[random() %
                                              (sizeof kIntegerEdges / sizeof kIntegerEdges[0])];
                        c.in.gpr[4] = kDataBase + 0x5800;
                        c.in.rflags = 0x202 | (random() & kStatusFlags);
                        // Drawn all the same, so that the other cases stay as
                        // they are on every processor.
                        uint32_t missing = SimdFormNeeds(opcode, third, form) & ~features_;
                        if (missing) {
                            missing_ |= missing;
                            ++notRun_;
                            continue;
                        }
                        RunCase(c);
                    }
                }
            }
        }
    }
}

}  // namespace difftest
