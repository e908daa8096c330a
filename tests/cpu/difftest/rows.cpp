// The rows the harness runs. Adding a row is one entry: its encoding, where
// it runs, how it is sized, and what the architecture leaves undefined (the
// undefined results come from the instruction set's definitions, never from
// what some processor happens to do). Deliberate differences of the emulator
// do not belong here: they go into the deviation list (deviations.cpp).
#include <utility>

#include "tests/cpu/difftest/cases.h"
#include "tests/cpu/difftest/layout.h"

namespace difftest {
namespace {

constexpr uint64_t kCf = 0x1, kPf = 0x4, kAf = 0x10, kZf = 0x40, kSf = 0x80, kOf = 0x800;

constexpr uint16_t kAluVariants =
    kVarOperandSize | kVarRexW | kVarRex | kVarAddressSize | kVarSegment | kVarLock;
constexpr uint16_t kByteVariants = kVarRex | kVarAddressSize | kVarSegment | kVarLock;

Row Make(std::string name, std::initializer_list<uint8_t> opcode, Operands operands,
         Immediate immediate, Width width, uint8_t modes, uint16_t variants) {
    Row row{};
    row.name = std::move(name);
    row.opcodeLength = 0;
    for (uint8_t byte : opcode)
        row.opcode[row.opcodeLength++] = byte;
    row.operands = operands;
    row.regField = -1;
    row.immediate = immediate;
    row.width = width;
    row.modes = modes;
    row.variants = variants;
    return row;
}

// The eight arithmetic rows in their six forms.
void AddAluRows(std::vector<Row>& rows) {
    struct Operation {
        const char* name;
        uint8_t base;
        uint64_t undefined;
    };
    static const Operation kOperations[] = {
        {"ADD", 0x00, 0},   {"OR", 0x08, kAf}, {"ADC", 0x10, 0},   {"SBB", 0x18, 0},
        {"AND", 0x20, kAf}, {"SUB", 0x28, 0},  {"XOR", 0x30, kAf}, {"CMP", 0x38, 0},
    };
    struct Shape {
        const char* suffix;
        Operands operands;
        Immediate immediate;
        Width width;
        uint16_t variants;
    };
    static const Shape kShapes[] = {
        {"Eb,Gb", Operands::ModRm, Immediate::None, Width::Byte, kByteVariants},
        {"Ev,Gv", Operands::ModRm, Immediate::None, Width::Decoded, kAluVariants},
        {"Gb,Eb", Operands::ModRm, Immediate::None, Width::Byte, kByteVariants},
        {"Gv,Ev", Operands::ModRm, Immediate::None, Width::Decoded, kAluVariants},
        {"AL,Ib", Operands::None, Immediate::Byte, Width::Byte, 0},
        {"rAX,Iz", Operands::None, Immediate::Iz, Width::Decoded, kVarOperandSize | kVarRexW},
    };
    for (int op = 0; op < 8; ++op) {
        for (int shape = 0; shape < 6; ++shape) {
            const Shape& s = kShapes[shape];
            Row row = Make(std::string(kOperations[op].name) + " " + s.suffix,
                           {static_cast<uint8_t>(kOperations[op].base + shape)}, s.operands,
                           s.immediate, s.width, kMode64 | kMode32, s.variants);
            row.undefinedFlags = kOperations[op].undefined;
            rows.push_back(row);
        }
    }
}

// PUSH of a segment register with a 32-bit width: the upper two bytes of
// the slot are left undefined.
void PushSegmentUndefined(const Case& c, Masks& masks) {
    if (c.width == 4)
        masks.IgnoreMemory(c.operandAddress + 2, 2);
}

// BOUND: an upper bound near the lower one, so that both outcomes occur.
void PrepareBound(Case& c) {
    if (c.valueBytes != 2 * c.width)
        return;
    uint64_t lower = 0, span = c.in.gpr[c.reg] & 0x7;
    for (unsigned i = 0; i < c.width; ++i)
        lower |= uint64_t{c.value[i]} << (8 * i);
    uint64_t upper = lower + span;
    for (unsigned i = 0; i < c.width; ++i)
        c.value[c.width + i] = static_cast<uint8_t>(upper >> (8 * i));
    // The index sits at, just inside or just outside a bound (unless its
    // register also forms the address).
    if (c.reg == c.address.base || c.reg == c.address.index)
        return;
    uint64_t index = (c.in.gpr[c.reg] & 1 ? upper : lower) + (c.in.gpr[c.reg] >> 1 & 3) - 1;
    c.in.gpr[c.reg] =
        (c.in.gpr[c.reg] & ~0xFFFFFFFFull) | (index & (c.width == 2 ? 0xFFFF : 0xFFFFFFFF));
}

// The register a row names by its low three bits (XCHG r,rAX) starts with
// a value of its own, not rAX's.
void PrepareAccumulatorPair(Case& c) {
    uint64_t mask = c.width >= 8 ? ~0ull : (1ull << (8 * c.width)) - 1;
    uint64_t other = c.in.gpr[(c.reg + 5) % 8] * 0x9E3779B97F4A7C15ull;
    c.in.gpr[0] = (c.in.gpr[0] & ~mask) | (other & mask);
}

// POPF: status flags, DF, IF and IOPL from the image; never TF, NT or AC,
// which would change how the reference runs on, nor ID, which the host
// process would keep after the case.
void PreparePopf(Case& c) {
    if (c.valueBytes == 0) {
        // A readable stack the case cannot write would hand over the region's
        // own bytes: pop from the data pages instead.
        bool faults = c.target == Target::NoAccess || c.target == Target::IntoNoAccess ||
                      c.target == Target::OutOfNoAccess || c.target == Target::NonCanonical ||
                      c.target == Target::Kernel;
        if (faults)
            return;
        c.operandAddress = kDataBase + 0x100;
        c.in.gpr[4] = c.operandAddress;
        c.valueAddress = c.operandAddress;
        c.valueBytes = c.width;
    }
    uint64_t image = 0;
    for (unsigned i = 0; i < c.valueBytes && i < 8; ++i)
        image |= uint64_t{c.value[i]} << (8 * i);
    image &= 0x8D5 | 0x400 | 0x200 | 0x3000;
    for (unsigned i = 0; i < c.valueBytes && i < 8; ++i)
        c.value[i] = static_cast<uint8_t>(image >> (8 * i));
}

// SAHF: the enumerated byte goes into AH.
void PrepareSahf(Case& c) {
    uint64_t& rax = c.in.gpr[0];
    rax = (rax & ~0xFF00ull) | (rax & 0xFF) << 8;
}

// Group 1, TEST and the moves between registers and memory.
void AddMoveAndGroup1Rows(std::vector<Row>& rows) {
    static const char* const kGroup1[8] = {"ADD", "OR", "ADC", "SBB", "AND", "SUB", "XOR", "CMP"};
    struct Group1Form {
        uint8_t opcode;
        const char* suffix;
        Immediate immediate;
        Width width;
        uint16_t variants;
    };
    static const Group1Form kGroup1Forms[] = {
        {0x80, "Eb,Ib", Immediate::Byte, Width::Byte, kByteVariants},
        {0x81, "Ev,Iz", Immediate::Iz, Width::Decoded, kAluVariants},
        {0x82, "Eb,Ib (82)", Immediate::Byte, Width::Byte, kByteVariants},
        {0x83, "Ev,Ib", Immediate::Byte, Width::Decoded, kAluVariants},
    };
    for (const Group1Form& form : kGroup1Forms) {
        for (int op = 0; op < 8; ++op) {
            Row row = Make(std::string("G1 ") + kGroup1[op] + " " + form.suffix, {form.opcode},
                           Operands::ModRm, form.immediate, form.width, kMode64 | kMode32,
                           form.variants);
            row.regField = static_cast<int8_t>(op);
            row.undefinedFlags = op == 1 || op == 4 || op == 6 ? kAf : 0;
            rows.push_back(row);
        }
    }
    Row testEb = Make("TEST Eb,Gb", {0x84}, Operands::ModRm, Immediate::None, Width::Byte,
                      kMode64 | kMode32, kByteVariants);
    testEb.undefinedFlags = kAf;
    rows.push_back(testEb);
    Row testEv = Make("TEST Ev,Gv", {0x85}, Operands::ModRm, Immediate::None, Width::Decoded,
                      kMode64 | kMode32, kAluVariants);
    testEv.undefinedFlags = kAf;
    rows.push_back(testEv);
    Row testAl = Make("TEST AL,Ib", {0xA8}, Operands::None, Immediate::Byte, Width::Byte,
                      kMode64 | kMode32, 0);
    testAl.undefinedFlags = kAf;
    rows.push_back(testAl);
    Row testRax = Make("TEST rAX,Iz", {0xA9}, Operands::None, Immediate::Iz, Width::Decoded,
                       kMode64 | kMode32, kVarOperandSize | kVarRexW);
    testRax.undefinedFlags = kAf;
    rows.push_back(testRax);

    rows.push_back(Make("XCHG Eb,Gb", {0x86}, Operands::ModRm, Immediate::None, Width::Byte,
                        kMode64 | kMode32, kByteVariants));
    rows.push_back(Make("XCHG Ev,Gv", {0x87}, Operands::ModRm, Immediate::None, Width::Decoded,
                        kMode64 | kMode32, kAluVariants));
    static const char* const kMoves[] = {"MOV Eb,Gb", "MOV Ev,Gv", "MOV Gb,Eb", "MOV Gv,Ev"};
    for (int i = 0; i < 4; ++i) {
        bool byte = i % 2 == 0;
        rows.push_back(Make(kMoves[i], {static_cast<uint8_t>(0x88 + i)}, Operands::ModRm,
                            Immediate::None, byte ? Width::Byte : Width::Decoded,
                            kMode64 | kMode32,
                            (byte ? kByteVariants : kAluVariants) & ~kVarLock));
    }
    rows.push_back(Make("MOV Ev,Sw", {0x8C}, Operands::ModRm, Immediate::None, Width::Decoded,
                        kMode64 | kMode32,
                        kVarOperandSize | kVarRexW | kVarRex | kVarAddressSize | kVarSegment));
    rows.push_back(Make("LEA Gv,M", {0x8D}, Operands::ModRm, Immediate::None, Width::Decoded,
                        kMode64 | kMode32,
                        kVarOperandSize | kVarRexW | kVarRex | kVarAddressSize | kVarSegment));
    // 8F with ModRM.reg other than 0 is another processor's escape; /0 only.
    Row popEv = Make("POP Ev", {0x8F}, Operands::ModRm, Immediate::None, Width::Push,
                     kMode64 | kMode32, kVarOperandSize | kVarRex | kVarAddressSize | kVarSegment);
    popEv.regField = 0;
    popEv.stack = Stack::Pop;
    rows.push_back(popEv);

    rows.push_back(Make("NOP", {0x90}, Operands::None, Immediate::None, Width::Decoded,
                        kMode64 | kMode32, kVarOperandSize | kVarRexW | kVarRex));
    Row pause = Make("PAUSE", {0x90}, Operands::None, Immediate::None, Width::Decoded,
                     kMode64 | kMode32, 0);
    pause.prefix = 0xF3;
    rows.push_back(pause);
    static const char* const kXchg[] = {"XCHG r1,rAX", "XCHG r2,rAX", "XCHG r3,rAX",
                                        "XCHG r4,rAX", "XCHG r5,rAX", "XCHG r6,rAX",
                                        "XCHG r7,rAX"};
    for (int i = 0; i < 7; ++i) {
        Row row = Make(kXchg[i], {static_cast<uint8_t>(0x91 + i)}, Operands::None,
                       Immediate::None, Width::Decoded, kMode64 | kMode32,
                       kVarOperandSize | kVarRexW | kVarRex);
        row.prepare = PrepareAccumulatorPair;
        rows.push_back(row);
    }
    rows.push_back(Make("CBW", {0x98}, Operands::None, Immediate::None, Width::Decoded,
                        kMode64 | kMode32, kVarOperandSize | kVarRexW));
    rows.push_back(Make("CWD", {0x99}, Operands::None, Immediate::None, Width::Decoded,
                        kMode64 | kMode32, kVarOperandSize | kVarRexW));
    rows.push_back(Make("WAIT", {0x9B}, Operands::None, Immediate::None, Width::Byte,
                        kMode64 | kMode32, 0));
    Row pushf = Make("PUSHF", {0x9C}, Operands::None, Immediate::None, Width::Push,
                     kMode64 | kMode32, kVarOperandSize);
    pushf.stack = Stack::Push;
    rows.push_back(pushf);
    Row popf = Make("POPF", {0x9D}, Operands::None, Immediate::None, Width::Push,
                    kMode64 | kMode32, kVarOperandSize);
    popf.stack = Stack::Pop;
    popf.prepare = PreparePopf;
    rows.push_back(popf);
    Row sahf = Make("SAHF", {0x9E}, Operands::None, Immediate::None, Width::Byte,
                    kMode64 | kMode32, 0);
    sahf.options = kEveryFirstByte;
    sahf.prepare = PrepareSahf;
    rows.push_back(sahf);
    rows.push_back(Make("LAHF", {0x9F}, Operands::None, Immediate::None, Width::Byte,
                        kMode64 | kMode32, 0));
    static const char* const kOffsets[] = {"MOV AL,Ob", "MOV rAX,Ov", "MOV Ob,AL", "MOV Ov,rAX"};
    for (int i = 0; i < 4; ++i) {
        bool byte = i % 2 == 0;
        rows.push_back(Make(kOffsets[i], {static_cast<uint8_t>(0xA0 + i)}, Operands::None,
                            Immediate::Offset, byte ? Width::Byte : Width::Decoded,
                            kMode64 | kMode32,
                            (byte ? 0 : kVarOperandSize | kVarRexW) | kVarAddressSize |
                                kVarSegment));
    }
}

std::vector<Row> MakeRows() {
    std::vector<Row> rows;
    AddAluRows(rows);

    static const char* const kPushSegment[] = {"PUSH ES", "PUSH CS", "PUSH SS", "PUSH DS"};
    for (int i = 0; i < 4; ++i) {
        Row row = Make(kPushSegment[i], {static_cast<uint8_t>(0x06 + 8 * i)}, Operands::None,
                       Immediate::None, Width::Legacy, kMode64 | kMode32, kVarOperandSize);
        row.stack = Stack::Push;
        row.undefined = PushSegmentUndefined;
        rows.push_back(row);
    }

    struct Adjust {
        const char* name;
        uint8_t opcode;
        uint64_t undefined;
    };
    static const Adjust kAdjusts[] = {
        {"DAA", 0x27, kOf},
        {"DAS", 0x2F, kOf},
        {"AAA", 0x37, kOf | kSf | kZf | kPf},
        {"AAS", 0x3F, kOf | kSf | kZf | kPf},
    };
    for (const Adjust& adjust : kAdjusts) {
        Row row = Make(adjust.name, {adjust.opcode}, Operands::None, Immediate::None, Width::Byte,
                       kMode64 | kMode32, 0);
        row.undefinedFlags = adjust.undefined;
        row.options = kEveryFirstByte;
        rows.push_back(row);
    }

    static const char* const kIncDec[] = {
        "INC eAX", "INC eCX", "INC eDX", "INC eBX", "INC eSP", "INC eBP", "INC eSI", "INC eDI",
        "DEC eAX", "DEC eCX", "DEC eDX", "DEC eBX", "DEC eSP", "DEC eBP", "DEC eSI", "DEC eDI",
    };
    for (int i = 0; i < 16; ++i) {
        rows.push_back(Make(kIncDec[i], {static_cast<uint8_t>(0x40 + i)}, Operands::None,
                            Immediate::None, Width::Legacy, kMode32, kVarOperandSize));
    }

    static const char* const kPushPop[] = {
        "PUSH r0", "PUSH r1", "PUSH r2", "PUSH r3", "PUSH r4", "PUSH r5", "PUSH r6", "PUSH r7",
        "POP r0",  "POP r1",  "POP r2",  "POP r3",  "POP r4",  "POP r5",  "POP r6",  "POP r7",
    };
    for (int i = 0; i < 16; ++i) {
        Row row =
            Make(kPushPop[i], {static_cast<uint8_t>(0x50 + i)}, Operands::None, Immediate::None,
                 Width::Push, kMode64 | kMode32, kVarOperandSize | kVarRex | kVarRexW);
        row.stack = i < 8 ? Stack::Push : Stack::Pop;
        rows.push_back(row);
    }

    Row pusha = Make("PUSHA", {0x60}, Operands::None, Immediate::None, Width::Legacy,
                     kMode64 | kMode32, kVarOperandSize);
    pusha.stack = Stack::Push;
    pusha.stackSlots = 8;
    rows.push_back(pusha);
    Row popa = Make("POPA", {0x61}, Operands::None, Immediate::None, Width::Legacy,
                    kMode64 | kMode32, kVarOperandSize);
    popa.stack = Stack::Pop;
    popa.stackSlots = 8;
    rows.push_back(popa);

    // In 64-bit mode 62 starts an EVEX instruction on processors that have
    // them, so BOUND runs in 32-bit mode only.
    Row bound = Make("BOUND Gv,Ma", {0x62}, Operands::ModRmMemory, Immediate::None, Width::Legacy,
                     kMode32, kVarOperandSize | kVarSegment);
    bound.memorySlots = 2;
    bound.prepare = PrepareBound;
    rows.push_back(bound);
    rows.push_back(Make("ARPL Ew,Gw", {0x63}, Operands::ModRm, Immediate::None, Width::Word,
                        kMode32, kVarSegment));
    rows.push_back(Make("MOVSXD Gv,Ed", {0x63}, Operands::ModRm, Immediate::None,
                        Width::DwordOrWord, kMode64, kVarOperandSize | kVarRexW | kVarRex));

    Row pushIz = Make("PUSH Iz", {0x68}, Operands::None, Immediate::Iz, Width::Push,
                      kMode64 | kMode32, kVarOperandSize);
    pushIz.stack = Stack::Push;
    rows.push_back(pushIz);
    Row pushIb = Make("PUSH Ib", {0x6A}, Operands::None, Immediate::Byte, Width::Push,
                      kMode64 | kMode32, kVarOperandSize);
    pushIb.stack = Stack::Push;
    rows.push_back(pushIb);

    // IMUL leaves SF, ZF, AF and PF undefined.
    Row imulIz = Make("IMUL Gv,Ev,Iz", {0x69}, Operands::ModRm, Immediate::Iz, Width::Decoded,
                      kMode64 | kMode32, kVarOperandSize | kVarRexW | kVarRex | kVarSegment);
    imulIz.undefinedFlags = kSf | kZf | kAf | kPf;
    rows.push_back(imulIz);
    Row imulIb = Make("IMUL Gv,Ev,Ib", {0x6B}, Operands::ModRm, Immediate::Byte, Width::Decoded,
                      kMode64 | kMode32, kVarOperandSize | kVarRexW | kVarRex | kVarSegment);
    imulIb.undefinedFlags = kSf | kZf | kAf | kPf;
    rows.push_back(imulIb);

    static const char* const kJcc[16] = {"JO", "JNO", "JB", "JAE", "JE", "JNE", "JBE", "JA",
                                         "JS", "JNS", "JP", "JNP", "JL", "JGE", "JLE", "JG"};
    for (int cc = 0; cc < 16; ++cc) {
        Row shortJump =
            Make(std::string(kJcc[cc]) + " Jb", {static_cast<uint8_t>(0x70 + cc)}, Operands::None,
                 Immediate::Rel8, Width::Legacy, kMode64 | kMode32, kVarOperandSize);
        shortJump.options = kEveryCondition;
        rows.push_back(shortJump);
        Row nearJump = Make(std::string(kJcc[cc]) + " Jz", {0x0F, static_cast<uint8_t>(0x80 + cc)},
                            Operands::None, Immediate::Rel32, Width::Legacy, kMode64 | kMode32,
                            kVarOperandSize);
        nearJump.options = kEveryCondition;
        rows.push_back(nearJump);
    }
    rows.push_back(Make("JMP Jb", {0xEB}, Operands::None, Immediate::Rel8, Width::Legacy,
                        kMode64 | kMode32, kVarOperandSize));
    AddMoveAndGroup1Rows(rows);
    return rows;
}

}  // namespace

const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = MakeRows();
    return rows;
}

}  // namespace difftest
