// The x87 rows: every load and store format, the pairs that show the exact
// copies (a load, then a store of the same format to the same place), the
// constants, the register and stack instructions and the control
// instructions. Each case starts from an x87 state drawn from an edge table
// of doubles: a random TOP, empty and full registers, the exception masks
// IM, DM and ZM varied (OM, UM and PM stay masked), precision control at
// double, the rounding mode only for the integer stores, now and then an
// unmasked exception pending.
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "cpu/x87/fpu.h"
#include "tests/cpu/difftest/cases.h"
#include "tests/cpu/difftest/host.h"

namespace difftest {
namespace {

constexpr uint16_t kMemoryVariants = kVarRex | kVarAddressSize | kVarSegment;

const std::vector<uint64_t>& EdgeDoubles() {
    static const std::vector<uint64_t> kEdges = {
        0x0000000000000000, 0x8000000000000000,  // ±0
        0x3FF0000000000000, 0xBFF0000000000000,  // ±1
        0x3FE0000000000000, 0xBFE0000000000000,  // ±0.5
        0x3FF8000000000000, 0xC004000000000000,  // 1.5, -2.5
        0x4340000000000001,                      // 2^53 + 2
        0x43E0000000000000, 0xC3E0000000000000,  // ±2^63
        0x40DFFFE000000000, 0xC0E0001000000000,  // 32767.5, -32768.5
        0x41DFFFFFFFE00000, 0xC1E0000000100000,  // 2147483647.5, -2147483648.5
        0x43ABC16D674EC800, 0x43ABC16D674EC7FF,  // 10^18 and the double below it
        0x7FEFFFFFFFFFFFFF, 0xFFEFFFFFFFFFFFFF,  // the largest normals
        0x0010000000000000, 0x8010000000000000,  // the smallest normals
        0x0000000000000001, 0x800FFFFFFFFFFFFF,  // denormals
        0x7FF0000000000000, 0xFFF0000000000000,  // infinities
        0x7FF8000000000001, 0xFFF4000000000000,  // a quiet and a signalling NaN
        0xFFF8000000000000,                      // the real indefinite
    };
    return kEdges;
}

uint64_t PickDouble(Random& random) {
    const std::vector<uint64_t>& edges = EdgeDoubles();
    switch (random.Below(4)) {
        case 0:
        case 1:
            return edges[random.Below(edges.size())];
        case 2:
            return random.Next();
        default: {
            // An integer of a random size, halves now and then.
            double value =
                static_cast<double>(static_cast<int64_t>(random.Next()) >> random.Below(64));
            if (random.Below(4) == 0)
                value += 0.5;
            uint64_t bits;
            std::memcpy(&bits, &value, 8);
            return bits;
        }
    }
}

// How a row wants its starting stack.
constexpr uint8_t kStack = 0x0;     // nothing particular
constexpr uint8_t kPushes = 0x1;    // ST(7) mostly empty
constexpr uint8_t kRounding = 0x2;  // RC varied
constexpr uint8_t kTopZero = 0x4;   // TOP 0 (FNSAVE: both image orders agree)

// The case's own sequence: from the registers its salt drew.
Random CaseRandom(const Case& c, uint64_t stream) {
    uint64_t seed = c.operandAddress * 0x9E3779B97F4A7C15ull + stream;
    for (uint64_t r : c.in.gpr)
        seed = seed * 31 + r;
    return Random(seed);
}

template <uint8_t kShape>
void PrepareState(Case& c) {
    Random random = CaseRandom(c, 0);
    VectorState& v = c.in.vector;
    unsigned top = kShape & kTopZero ? 0 : static_cast<unsigned>(random.Below(8));
    v.fcw = static_cast<uint16_t>(0x0240 | 0x38 | random.Below(8));
    if (kShape & kRounding)
        v.fcw = static_cast<uint16_t>(v.fcw | random.Below(4) << 10);
    v.fsw = static_cast<uint16_t>(top << 11 | (random.Next() & 0x4700));
    v.tags = 0;
    for (unsigned i = 0; i < 8; ++i) {
        bool used = random.Below(4) != 0;
        if (i == 7 && (kShape & kPushes))
            used = random.Below(4) == 0;
        if (used)
            v.tags = static_cast<uint8_t>(v.tags | 1u << ((top + i) & 7));
        FpuDoubleToExtended(PickDouble(random), v.st[i]);
    }
    if (random.Below(16) == 0) {
        // An unmasked exception waits for the next x87 instruction.
        v.fcw &= static_cast<uint16_t>(~1u);
        v.fsw |= 0x8081;
    }
    v.mxcsr = 0x1F80;
    for (auto& xmm : v.xmm) {
        xmm[0] = random.Next();
        xmm[1] = random.Next();
    }
}

// ST(0) and ST(1) present and, three times in four, ordinary: x within
// +-kRange (F2XM1, FYL2XP1 and the trigonometric forms stay where the
// processor needs no reduction), y within +-1000 and, for the logarithms, x
// positive. Else values from the edge table.
// ST(0) and ST(1) in use, with the edge table's values; three times in four
// (true) the caller gives them values of its own.
bool UseTopPair(Case& c, Random& random) {
    VectorState& v = c.in.vector;
    unsigned top = v.fsw >> 11 & 7;
    v.tags = static_cast<uint8_t>(v.tags | 1u << top | 1u << ((top + 1) & 7));
    return random.Below(4) != 0;
}

void SetTopPair(Case& c, double x, double y) {
    FpuDoubleToExtended(std::bit_cast<uint64_t>(x), c.in.vector.st[0]);
    FpuDoubleToExtended(std::bit_cast<uint64_t>(y), c.in.vector.st[1]);
}

// A uniform double in [-range, range].
double Uniform(Random& random, double range) {
    return (static_cast<double>(random.Below(1u << 30)) / (1u << 30) * 2 - 1) * range;
}

// Ordinary operands: x within +-kRange (F2XM1, FYL2XP1 and the trigonometric
// forms stay where the processor needs no reduction), positive for the
// logarithms, y within +-1000.
template <int kRangeMilli, bool kPositive>
void PrepareOrdinary(Case& c) {
    PrepareState<kPushes>(c);
    Random random = CaseRandom(c, 3);
    if (!UseTopPair(c, random))
        return;
    double x = Uniform(random, kRangeMilli / 1000.0);
    SetTopPair(c, kPositive ? std::fabs(x) : x, Uniform(random, 1000));
}

// FPREM and FPREM1: exponents less than 64 apart.
void PrepareRemainder(Case& c) {
    PrepareState<kStack>(c);
    Random random = CaseRandom(c, 4);
    if (!UseTopPair(c, random))
        return;
    double x = static_cast<double>(static_cast<int64_t>(random.Next()) >> random.Below(64));
    double y = static_cast<double>(static_cast<int64_t>(random.Next()) >> (random.Below(64) | 1));
    SetTopPair(c, std::ldexp(x, static_cast<int>(random.Below(40)) - 20),
               std::ldexp(y, static_cast<int>(random.Below(40)) - 20));
}

// The memory formats a load reads.
enum class Format : uint8_t { Real32, Real64, Real80, Int16, Int32, Int64, Bcd, None };

void FillOperand(Format format, Random& random, uint8_t* out) {
    uint64_t bits = random.Next();
    switch (format) {
        case Format::Real32: {
            static const uint32_t kSingles[] = {0x00000001, 0x807FFFFF, 0x7F800000, 0xFF800000,
                                                0x7FC00001, 0x7F800001, 0x3F800000, 0x80000000};
            auto value = static_cast<uint32_t>(random.Below(2) ? kSingles[random.Below(8)] : bits);
            std::memcpy(out, &value, 4);
            break;
        }
        case Format::Real64: {
            uint64_t value = PickDouble(random);
            std::memcpy(out, &value, 8);
            break;
        }
        case Format::Real80: {
            // A 64-bit significand, an exponent inside or outside the double range.
            uint64_t significand = random.Next() | (random.Below(8) ? 1ull << 63 : 0);
            auto exponent = static_cast<uint16_t>(
                random.Below(4) ? 0x3FFF - 0x3FF + random.Below(0x7FF) : random.Next());
            std::memcpy(out, &significand, 8);
            std::memcpy(out + 8, &exponent, 2);
            break;
        }
        case Format::Int16:
        case Format::Int32:
        case Format::Int64: {
            static const uint64_t kIntegers[] = {0,
                                                 1,
                                                 ~0ull,
                                                 0x8000,
                                                 0x80000000,
                                                 0x8000000000000000,
                                                 0x7FFFFFFFFFFFFFFF,
                                                 0x0020000000000001};
            uint64_t value = random.Below(2) ? kIntegers[random.Below(8)] : bits;
            std::memcpy(out, &value, 8);
            break;
        }
        case Format::Bcd:
            for (int k = 0; k < 9; ++k) {
                auto pair = static_cast<uint8_t>(random.Below(100));
                out[k] = static_cast<uint8_t>((pair / 10) << 4 | pair % 10);
            }
            out[9] = random.Below(2) ? 0x80 : 0;
            break;
        case Format::None:
            break;
    }
}

// A load (and the memory a pair's store goes to) gets a value of its
// format where the case could place one.
template <Format kFormat, uint8_t kShape>
void PrepareLoad(Case& c) {
    PrepareState<kShape>(c);
    Random random = CaseRandom(c, 1);
    if (c.valueBytes)
        FillOperand(kFormat, random, c.value);
}

// A pair: the row's load, then `kStore` (escape byte, reg) on the same
// memory operand, so that what the load kept shows in memory.
template <Format kFormat, uint8_t kEscape, uint8_t kReg>
void PreparePair(Case& c) {
    PrepareLoad<kFormat, kPushes>(c);
    unsigned first = c.length;
    unsigned escape = 0;
    while (c.bytes[escape] != c.row->opcode[0])
        ++escape;
    std::memcpy(c.bytes + first, c.bytes, first);
    c.bytes[first + escape] = kEscape;
    c.bytes[first + escape + 1] = static_cast<uint8_t>((c.bytes[escape + 1] & 0xC7) | kReg << 3);
    if (c.address.ripRelative) {
        // The second copy's displacement is relative to its own end.
        int32_t displacement;
        std::memcpy(&displacement, c.bytes + first + escape + 2, 4);
        displacement -= static_cast<int32_t>(first);
        std::memcpy(c.bytes + first + escape + 2, &displacement, 4);
    }
    c.length = static_cast<uint8_t>(2 * first);
}

// A register form: ST(i) at random.
template <uint8_t kShape>
void PrepareRegister(Case& c) {
    PrepareState<kShape>(c);
    Random random = CaseRandom(c, 2);
    c.bytes[c.length - 1] = static_cast<uint8_t>(c.bytes[c.length - 1] | random.Below(8));
}

// A register form with IM, DM and ZM clear, then FLD1 (D9 E8): an
// exception the first raises shows as #MF at the second.
void PrepareUnmaskedThenLoad(Case& c) {
    PrepareRegister<kStack>(c);
    c.in.vector.fcw &= static_cast<uint16_t>(~0x7u);
    c.bytes[c.length] = 0xD9;
    c.bytes[c.length + 1] = 0xE8;
    c.length = static_cast<uint8_t>(c.length + 2);
}

// FNSTENV and FNSAVE: the pointer fields are compared nowhere (processors
// differ), and the 28-byte image's reserved halves are left undefined.
void EnvironmentUndefined(const Case& c, Masks& masks) {
    masks.IgnoreMemory(c.operandAddress + 2, 2);
    masks.IgnoreMemory(c.operandAddress + 6, 2);
    masks.IgnoreMemory(c.operandAddress + 10, 2);
    masks.IgnoreMemory(c.operandAddress + 12, 16);
}

Row X87Memory(const char* name, uint8_t escape, int reg, Width width, uint8_t slots,
              void (*prepare)(Case&), uint8_t options = 0) {
    Row row = MakeRow(name, {escape}, Operands::ModRmMemory, Immediate::None, width, kMode64,
                      kMemoryVariants);
    row.regField = static_cast<int8_t>(reg);
    row.memorySlots = slots;
    row.prepare = prepare;
    row.options = kVectorState | options;
    return row;
}

Row X87Register(const char* name, uint8_t escape, uint8_t modrm, void (*prepare)(Case&),
                uint8_t options = 0) {
    Row row =
        MakeRow(name, {escape, modrm}, Operands::None, Immediate::None, Width::Word, kMode64, 0);
    row.prepare = prepare;
    row.options = kVectorState | options;
    return row;
}

// The arithmetic, compare, conditional-move, transcendental, remainder and
// rounding forms. The compares define C1 (0).
void AddX87ArithmeticRows(std::vector<Row>& rows) {
    static const char* const kReal[8] = {"FADD", "FMUL",  "FCOM", "FCOMP",
                                         "FSUB", "FSUBR", "FDIV", "FDIVR"};
    static const char* const kInteger[8] = {"FIADD", "FIMUL",  "FICOM", "FICOMP",
                                            "FISUB", "FISUBR", "FIDIV", "FIDIVR"};
    static const char* const kToRegister[8] = {"FADD",  "FMUL", "FCOM",  "FCOMP",
                                               "FSUBR", "FSUB", "FDIVR", "FDIV"};
    static const char* const kPopping[8] = {"FADDP",  "FMULP", "FCOMP",  "FCOMPP",
                                            "FSUBRP", "FSUBP", "FDIVRP", "FDIVP"};
    for (int reg = 0; reg < 8; ++reg) {
        uint8_t compare = reg == 2 || reg == 3 ? kCompareC1 : 0;
        std::string real = kReal[reg], integer = kInteger[reg];
        rows.push_back(X87Memory((real + " m32real").c_str(), 0xD8, reg, Width::Dword, 1,
                                 PrepareLoad<Format::Real32, kStack>, compare));
        rows.push_back(X87Memory((real + " m64real").c_str(), 0xDC, reg, Width::Dword, 2,
                                 PrepareLoad<Format::Real64, kStack>, compare));
        rows.push_back(X87Memory((integer + " m32int").c_str(), 0xDA, reg, Width::Dword, 1,
                                 PrepareLoad<Format::Int32, kStack>, compare));
        rows.push_back(X87Memory((integer + " m16int").c_str(), 0xDE, reg, Width::Word, 1,
                                 PrepareLoad<Format::Int16, kStack>, compare));
        auto modrm = static_cast<uint8_t>(0xC0 | reg << 3);
        rows.push_back(X87Register((real + " ST(0),ST(i)").c_str(), 0xD8, modrm,
                                   PrepareRegister<kStack>, compare));
        rows.push_back(X87Register((std::string(kToRegister[reg]) + " ST(i),ST(0) (DC)").c_str(),
                                   0xDC, modrm, PrepareRegister<kStack>, compare));
        if (reg == 3) {
            rows.push_back(X87Register("FCOMPP", 0xDE, 0xD9, PrepareState<kStack>, kCompareC1));
            continue;
        }
        rows.push_back(X87Register((std::string(kPopping[reg]) + " ST(i),ST(0) (DE)").c_str(), 0xDE,
                                   modrm, PrepareRegister<kStack>, compare));
    }
    // An unmasked case, then FLD1: #MF on both sides.
    rows.push_back(X87Register("FDIV ST(0),ST(i)/FLD1", 0xD8, 0xF0, PrepareUnmaskedThenLoad));
    // The unordered compares and the compares into RFLAGS.
    rows.push_back(X87Register("FUCOM ST(i)", 0xDD, 0xE0, PrepareRegister<kStack>, kCompareC1));
    rows.push_back(X87Register("FUCOMP ST(i)", 0xDD, 0xE8, PrepareRegister<kStack>, kCompareC1));
    rows.push_back(X87Register("FUCOMPP", 0xDA, 0xE9, PrepareState<kStack>, kCompareC1));
    rows.push_back(X87Register("FUCOMI ST(i)", 0xDB, 0xE8, PrepareRegister<kStack>));
    rows.push_back(X87Register("FCOMI ST(i)", 0xDB, 0xF0, PrepareRegister<kStack>));
    rows.push_back(X87Register("FUCOMIP ST(i)", 0xDF, 0xE8, PrepareRegister<kStack>));
    rows.push_back(X87Register("FCOMIP ST(i)", 0xDF, 0xF0, PrepareRegister<kStack>));
    // FCMOVcc under every combination of the flags.
    static const char* const kMoves[8] = {"FCMOVB",  "FCMOVE",  "FCMOVBE",  "FCMOVU",
                                          "FCMOVNB", "FCMOVNE", "FCMOVNBE", "FCMOVNU"};
    for (int k = 0; k < 8; ++k) {
        auto modrm = static_cast<uint8_t>(0xC0 | (k & 3) << 3);
        rows.push_back(X87Register((std::string(kMoves[k]) + " ST(0),ST(i)").c_str(),
                                   k < 4 ? 0xDA : 0xDB, modrm, PrepareRegister<kStack>,
                                   kEveryCondition));
    }
    // D9 F0-FF: the exact ones on the edge table, the maths library's on
    // ordinary operands.
    rows.push_back(X87Register("FSQRT", 0xD9, 0xFA, PrepareState<kStack>));
    rows.push_back(X87Register("FSCALE", 0xD9, 0xFD, PrepareOrdinary<64000, false>));
    rows.push_back(X87Register("FXTRACT", 0xD9, 0xF4, PrepareState<kPushes>));
    rows.push_back(X87Register("FPREM", 0xD9, 0xF8, PrepareRemainder));
    rows.push_back(X87Register("FPREM1", 0xD9, 0xF5, PrepareRemainder));
    rows.push_back(X87Register("FRNDINT", 0xD9, 0xFC, PrepareState<kRounding>));
    rows.push_back(X87Register("F2XM1", 0xD9, 0xF0, PrepareOrdinary<1000, false>));
    rows.push_back(X87Register("FYL2X", 0xD9, 0xF1, PrepareOrdinary<1000000, true>));
    rows.push_back(X87Register("FYL2XP1", 0xD9, 0xF9, PrepareOrdinary<250, false>));
    rows.push_back(X87Register("FPATAN", 0xD9, 0xF3, PrepareOrdinary<1000000, false>));
    rows.push_back(X87Register("FPTAN", 0xD9, 0xF2, PrepareOrdinary<750, false>));
    rows.push_back(X87Register("FSIN", 0xD9, 0xFE, PrepareOrdinary<750, false>));
    rows.push_back(X87Register("FCOS", 0xD9, 0xFF, PrepareOrdinary<750, false>));
    rows.push_back(X87Register("FSINCOS", 0xD9, 0xFB, PrepareOrdinary<750, false>));
}

}  // namespace

void AddX87Rows(std::vector<Row>& rows) {
    // Loads; a push defines C1.
    rows.push_back(X87Memory("FLD m32real", 0xD9, 0, Width::Dword, 1,
                             PrepareLoad<Format::Real32, kPushes>, kCompareC1));
    rows.push_back(X87Memory("FLD m64real", 0xDD, 0, Width::Dword, 2,
                             PrepareLoad<Format::Real64, kPushes>, kCompareC1));
    rows.push_back(X87Memory("FLD m80real", 0xDB, 5, Width::Word, 5,
                             PrepareLoad<Format::Real80, kPushes>, kCompareC1));
    rows.push_back(X87Memory("FILD m16int", 0xDF, 0, Width::Word, 1,
                             PrepareLoad<Format::Int16, kPushes>, kCompareC1));
    rows.push_back(X87Memory("FILD m32int", 0xDB, 0, Width::Dword, 1,
                             PrepareLoad<Format::Int32, kPushes>, kCompareC1));
    rows.push_back(X87Memory("FILD m64int", 0xDF, 5, Width::Dword, 2,
                             PrepareLoad<Format::Int64, kPushes>, kCompareC1));
    rows.push_back(X87Memory("FBLD m80bcd", 0xDF, 4, Width::Word, 5,
                             PrepareLoad<Format::Bcd, kPushes>, kCompareC1));
    // Stores.
    struct Store {
        const char* name;
        uint8_t escape;
        int reg;
        Width width;
        uint8_t slots;
        bool rounding;
        uint32_t needs = 0;
    };
    static const Store kStores[] = {
        {"FST m32real", 0xD9, 2, Width::Dword, 1, false},
        {"FSTP m32real", 0xD9, 3, Width::Dword, 1, false},
        {"FST m64real", 0xDD, 2, Width::Dword, 2, false},
        {"FSTP m64real", 0xDD, 3, Width::Dword, 2, false},
        {"FSTP m80real", 0xDB, 7, Width::Word, 5, false},
        {"FISTTP m16int", 0xDF, 1, Width::Word, 1, false, kHostSse3},
        {"FIST m16int", 0xDF, 2, Width::Word, 1, true},
        {"FISTP m16int", 0xDF, 3, Width::Word, 1, true},
        {"FISTTP m32int", 0xDB, 1, Width::Dword, 1, false, kHostSse3},
        {"FIST m32int", 0xDB, 2, Width::Dword, 1, true},
        {"FISTP m32int", 0xDB, 3, Width::Dword, 1, true},
        {"FISTTP m64int", 0xDD, 1, Width::Dword, 2, false, kHostSse3},
        {"FISTP m64int", 0xDF, 7, Width::Dword, 2, true},
        {"FBSTP m80bcd", 0xDF, 6, Width::Word, 5, true},
    };
    for (const Store& s : kStores) {
        rows.push_back(X87Memory(s.name, s.escape, s.reg, s.width, s.slots,
                                 s.rounding ? PrepareState<kRounding> : PrepareState<kStack>));
        rows.back().needs = s.needs;
    }
    // Pairs: what a load kept comes back unchanged.
    rows.push_back(X87Memory("FLD/FSTP m32real", 0xD9, 0, Width::Dword, 1,
                             PreparePair<Format::Real32, 0xD9, 3>));
    rows.push_back(X87Memory("FLD/FSTP m64real", 0xDD, 0, Width::Dword, 2,
                             PreparePair<Format::Real64, 0xDD, 3>));
    rows.push_back(X87Memory("FLD/FSTP m80real", 0xDB, 5, Width::Word, 5,
                             PreparePair<Format::Real80, 0xDB, 7>));
    rows.push_back(X87Memory("FILD/FISTP m16int", 0xDF, 0, Width::Word, 1,
                             PreparePair<Format::Int16, 0xDF, 3>));
    rows.push_back(X87Memory("FILD/FISTP m32int", 0xDB, 0, Width::Dword, 1,
                             PreparePair<Format::Int32, 0xDB, 3>));
    rows.push_back(X87Memory("FILD/FISTP m64int", 0xDF, 5, Width::Dword, 2,
                             PreparePair<Format::Int64, 0xDF, 7>));
    rows.push_back(
        X87Memory("FBLD/FBSTP m80bcd", 0xDF, 4, Width::Word, 5, PreparePair<Format::Bcd, 0xDF, 6>));
    // A constant, then FSTP m64real: the constant rounded to a double.
    static const uint8_t kConstants[] = {0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE};
    static const char* const kConstantNames[] = {"FLD1",   "FLDL2T", "FLDL2E", "FLDPI",
                                                 "FLDLG2", "FLDLN2", "FLDZ"};
    for (int k = 0; k < 7; ++k) {
        // No prefixes: they would belong to the constant.
        Row row =
            MakeRow(std::string(kConstantNames[k]) + "/FSTP m64real", {0xD9, kConstants[k], 0xDD},
                    Operands::ModRmMemory, Immediate::None, Width::Dword, kMode64, 0);
        row.regField = 3;
        row.memorySlots = 2;
        row.prepare = PrepareState<kPushes>;
        row.options = kVectorState;
        rows.push_back(row);
        rows.push_back(
            X87Register(kConstantNames[k], 0xD9, kConstants[k], PrepareState<kPushes>, kCompareC1));
    }
    // Control words, status word, environment and state.
    rows.push_back(X87Memory("FNSTCW m16", 0xD9, 7, Width::Word, 1, PrepareState<kStack>));
    rows.push_back(X87Memory("FLDCW m16", 0xD9, 5, Width::Word, 1, PrepareState<kStack>));
    rows.push_back(X87Memory("FNSTSW m16", 0xDD, 7, Width::Word, 1, PrepareState<kStack>));
    Row environment = X87Memory("FNSTENV", 0xD9, 6, Width::Dword, 7, PrepareState<kStack>);
    environment.undefined = EnvironmentUndefined;
    rows.push_back(environment);
    Row save = X87Memory("FNSAVE", 0xDD, 6, Width::Dword, 27, PrepareState<kTopZero>);
    save.undefined = EnvironmentUndefined;
    rows.push_back(save);
    // Register and stack instructions.
    rows.push_back(X87Register("FLD ST(i)", 0xD9, 0xC0, PrepareRegister<kPushes>, kCompareC1));
    rows.push_back(X87Register("FXCH ST(i)", 0xD9, 0xC8, PrepareRegister<kStack>));
    rows.push_back(X87Register("FXCH ST(i) (DD)", 0xDD, 0xC8, PrepareRegister<kStack>));
    rows.push_back(X87Register("FXCH ST(i) (DF)", 0xDF, 0xC8, PrepareRegister<kStack>));
    rows.push_back(X87Register("FST ST(i)", 0xDD, 0xD0, PrepareRegister<kStack>));
    rows.push_back(X87Register("FSTP ST(i)", 0xDD, 0xD8, PrepareRegister<kStack>));
    rows.push_back(X87Register("FSTP ST(i) (D9)", 0xD9, 0xD8, PrepareRegister<kStack>));
    rows.push_back(X87Register("FSTP ST(i) (DF D0)", 0xDF, 0xD0, PrepareRegister<kStack>));
    rows.push_back(X87Register("FSTP ST(i) (DF D8)", 0xDF, 0xD8, PrepareRegister<kStack>));
    rows.push_back(X87Register("FFREE ST(i)", 0xDD, 0xC0, PrepareRegister<kStack>));
    rows.push_back(X87Register("FFREEP ST(i)", 0xDF, 0xC0, PrepareRegister<kStack>));
    rows.push_back(X87Register("FNOP", 0xD9, 0xD0, PrepareState<kStack>));
    rows.push_back(X87Register("FCHS", 0xD9, 0xE0, PrepareState<kStack>));
    rows.push_back(X87Register("FABS", 0xD9, 0xE1, PrepareState<kStack>));
    rows.push_back(X87Register("FTST", 0xD9, 0xE4, PrepareState<kStack>));
    rows.push_back(X87Register("FXAM", 0xD9, 0xE5, PrepareState<kStack>, kCompareC1));
    rows.push_back(X87Register("FDECSTP", 0xD9, 0xF6, PrepareState<kStack>));
    rows.push_back(X87Register("FINCSTP", 0xD9, 0xF7, PrepareState<kStack>));
    rows.push_back(X87Register("FENI", 0xDB, 0xE0, PrepareState<kStack>, kCompareC1));
    rows.push_back(X87Register("FDISI", 0xDB, 0xE1, PrepareState<kStack>, kCompareC1));
    rows.push_back(X87Register("FNCLEX", 0xDB, 0xE2, PrepareState<kStack>, kCompareC1));
    rows.push_back(X87Register("FNINIT", 0xDB, 0xE3, PrepareState<kStack>, kCompareC1));
    rows.push_back(X87Register("FSETPM", 0xDB, 0xE4, PrepareState<kStack>, kCompareC1));
    rows.push_back(X87Register("FNSTSW AX", 0xDF, 0xE0, PrepareState<kStack>, kCompareC1));
    AddX87ArithmeticRows(rows);
}

}  // namespace difftest
