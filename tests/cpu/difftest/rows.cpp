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

constexpr uint64_t kCf = 0x1, kPf = 0x4, kAf = 0x10, kZf = 0x40, kSf = 0x80, kDf = 0x400,
                   kOf = 0x800;

constexpr uint16_t kAluVariants =
    kVarOperandSize | kVarRexW | kVarRex | kVarAddressSize | kVarSegment | kVarLock;
constexpr uint16_t kByteVariants = kVarRex | kVarAddressSize | kVarSegment | kVarLock;

}  // namespace

Row MakeRow(std::string name, std::initializer_list<uint8_t> opcode, Operands operands,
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

namespace {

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
            Row row = MakeRow(std::string(kOperations[op].name) + " " + s.suffix,
                              {static_cast<uint8_t>(kOperations[op].base + shape)}, s.operands,
                              s.immediate, s.width, kMode64 | kMode32, s.variants);
            row.undefinedFlags = kOperations[op].undefined;
            rows.push_back(row);
        }
    }
}

// PUSH of a segment register wider than 16 bits: the slot's bytes above the
// selector are left undefined.
void PushSegmentUndefined(const Case& c, Masks& masks) {
    if (c.width > 2)
        masks.IgnoreMemory(c.operandAddress + 2, c.width - 2);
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
            Row row = MakeRow(std::string("G1 ") + kGroup1[op] + " " + form.suffix, {form.opcode},
                              Operands::ModRm, form.immediate, form.width, kMode64 | kMode32,
                              form.variants);
            row.regField = static_cast<int8_t>(op);
            row.undefinedFlags = op == 1 || op == 4 || op == 6 ? kAf : 0;
            rows.push_back(row);
        }
    }
    Row testEb = MakeRow("TEST Eb,Gb", {0x84}, Operands::ModRm, Immediate::None, Width::Byte,
                         kMode64 | kMode32, kByteVariants);
    testEb.undefinedFlags = kAf;
    rows.push_back(testEb);
    Row testEv = MakeRow("TEST Ev,Gv", {0x85}, Operands::ModRm, Immediate::None, Width::Decoded,
                         kMode64 | kMode32, kAluVariants);
    testEv.undefinedFlags = kAf;
    rows.push_back(testEv);
    Row testAl = MakeRow("TEST AL,Ib", {0xA8}, Operands::None, Immediate::Byte, Width::Byte,
                         kMode64 | kMode32, 0);
    testAl.undefinedFlags = kAf;
    rows.push_back(testAl);
    Row testRax = MakeRow("TEST rAX,Iz", {0xA9}, Operands::None, Immediate::Iz, Width::Decoded,
                          kMode64 | kMode32, kVarOperandSize | kVarRexW);
    testRax.undefinedFlags = kAf;
    rows.push_back(testRax);

    rows.push_back(MakeRow("XCHG Eb,Gb", {0x86}, Operands::ModRm, Immediate::None, Width::Byte,
                           kMode64 | kMode32, kByteVariants));
    rows.push_back(MakeRow("XCHG Ev,Gv", {0x87}, Operands::ModRm, Immediate::None, Width::Decoded,
                           kMode64 | kMode32, kAluVariants));
    static const char* const kMoves[] = {"MOV Eb,Gb", "MOV Ev,Gv", "MOV Gb,Eb", "MOV Gv,Ev"};
    for (int i = 0; i < 4; ++i) {
        bool byte = i % 2 == 0;
        rows.push_back(MakeRow(kMoves[i], {static_cast<uint8_t>(0x88 + i)}, Operands::ModRm,
                               Immediate::None, byte ? Width::Byte : Width::Decoded,
                               kMode64 | kMode32,
                               (byte ? kByteVariants : kAluVariants) & ~kVarLock));
    }
    rows.push_back(MakeRow("MOV Ev,Sw", {0x8C}, Operands::ModRm, Immediate::None, Width::Decoded,
                           kMode64 | kMode32,
                           kVarOperandSize | kVarRexW | kVarRex | kVarAddressSize | kVarSegment));
    rows.push_back(MakeRow("LEA Gv,M", {0x8D}, Operands::ModRm, Immediate::None, Width::Decoded,
                           kMode64 | kMode32,
                           kVarOperandSize | kVarRexW | kVarRex | kVarAddressSize | kVarSegment));
    // 8F with ModRM.reg other than 0 is another processor's escape; /0 only.
    Row popEv =
        MakeRow("POP Ev", {0x8F}, Operands::ModRm, Immediate::None, Width::Push, kMode64 | kMode32,
                kVarOperandSize | kVarRex | kVarAddressSize | kVarSegment);
    popEv.regField = 0;
    popEv.stack = Stack::Pop;
    rows.push_back(popEv);

    rows.push_back(MakeRow("NOP", {0x90}, Operands::None, Immediate::None, Width::Decoded,
                           kMode64 | kMode32, kVarOperandSize | kVarRexW | kVarRex));
    Row pause = MakeRow("PAUSE", {0x90}, Operands::None, Immediate::None, Width::Decoded,
                        kMode64 | kMode32, 0);
    pause.prefix = 0xF3;
    rows.push_back(pause);
    static const char* const kXchg[] = {"XCHG r1,rAX", "XCHG r2,rAX", "XCHG r3,rAX", "XCHG r4,rAX",
                                        "XCHG r5,rAX", "XCHG r6,rAX", "XCHG r7,rAX"};
    for (int i = 0; i < 7; ++i) {
        Row row =
            MakeRow(kXchg[i], {static_cast<uint8_t>(0x91 + i)}, Operands::None, Immediate::None,
                    Width::Decoded, kMode64 | kMode32, kVarOperandSize | kVarRexW | kVarRex);
        row.prepare = PrepareAccumulatorPair;
        rows.push_back(row);
    }
    rows.push_back(MakeRow("CBW", {0x98}, Operands::None, Immediate::None, Width::Decoded,
                           kMode64 | kMode32, kVarOperandSize | kVarRexW));
    rows.push_back(MakeRow("CWD", {0x99}, Operands::None, Immediate::None, Width::Decoded,
                           kMode64 | kMode32, kVarOperandSize | kVarRexW));
    rows.push_back(MakeRow("WAIT", {0x9B}, Operands::None, Immediate::None, Width::Byte,
                           kMode64 | kMode32, 0));
    Row pushf = MakeRow("PUSHF", {0x9C}, Operands::None, Immediate::None, Width::Push,
                        kMode64 | kMode32, kVarOperandSize);
    pushf.stack = Stack::Push;
    rows.push_back(pushf);
    Row popf = MakeRow("POPF", {0x9D}, Operands::None, Immediate::None, Width::Push,
                       kMode64 | kMode32, kVarOperandSize);
    popf.stack = Stack::Pop;
    popf.prepare = PreparePopf;
    rows.push_back(popf);
    Row sahf =
        MakeRow("SAHF", {0x9E}, Operands::None, Immediate::None, Width::Byte, kMode64 | kMode32, 0);
    sahf.options = kEveryFirstByte;
    sahf.prepare = PrepareSahf;
    rows.push_back(sahf);
    rows.push_back(MakeRow("LAHF", {0x9F}, Operands::None, Immediate::None, Width::Byte,
                           kMode64 | kMode32, 0));
    static const char* const kOffsets[] = {"MOV AL,Ob", "MOV rAX,Ov", "MOV Ob,AL", "MOV Ov,rAX"};
    for (int i = 0; i < 4; ++i) {
        bool byte = i % 2 == 0;
        rows.push_back(
            MakeRow(kOffsets[i], {static_cast<uint8_t>(0xA0 + i)}, Operands::None,
                    Immediate::Offset, byte ? Width::Byte : Width::Decoded, kMode64 | kMode32,
                    (byte ? 0 : kVarOperandSize | kVarRexW) | kVarAddressSize | kVarSegment));
    }
}

// A number drawn from the case's own random registers, for row inputs the
// case builder does not choose.
uint64_t CaseSeed(const Case& c) {
    uint64_t h = 0x9E3779B97F4A7C15ull;
    for (uint64_t value : c.in.gpr)
        h = (h ^ value ^ (h >> 31)) * 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 29);
}

void PutValue(Case& c, uint64_t address, uint64_t value, unsigned bytes) {
    c.valueAddress = address;
    c.valueBytes = bytes;
    for (unsigned i = 0; i < bytes && i < 8; ++i)
        c.value[i] = static_cast<uint8_t>(value >> (8 * i));
}

// A stack target the case could not write holds the region's own bytes;
// for rows that must control what they pop, readable ones move to the data
// pages (targets that fault stay).
bool PopsWhatItWants(Case& c) {
    if (c.valueBytes)
        return true;
    bool faults = c.target == Target::NoAccess || c.target == Target::IntoNoAccess ||
                  c.target == Target::OutOfNoAccess || c.target == Target::NonCanonical ||
                  c.target == Target::Kernel;
    if (faults)
        return false;
    c.operandAddress = kDataBase + 0x100;
    c.in.gpr[4] = c.operandAddress;
    PutValue(c, c.operandAddress, 0, c.width);
    return true;
}

// RET: return addresses that stay harmless natively: the INT3s of the code
// page, low addresses nothing maps, or non-canonical ones.
void PrepareReturn(Case& c) {
    if (!PopsWhatItWants(c))
        return;
    uint64_t seed = CaseSeed(c);
    uint64_t target;
    switch (seed % 4) {
        case 0:
            target = kCodeStart + c.length + (seed >> 8) % 0x400;
            break;
        case 1:
            target = kCodePage + (seed >> 8) % 0x700;
            break;
        case 2:
            target = (seed >> 8) & 0xFFFF;
            break;
        default:
            target = c.mode == kMode64 ? 0x0000800000000000ull | (seed >> 20) : kCodeStart + 0x900;
            break;
    }
    PutValue(c, c.valueAddress, target, c.width);
    // The 32-bit reference sign-extends RET's immediate.
    if (c.mode == kMode32 && c.row->immediate == Immediate::Word) {
        c.bytes[c.length - 1] &= 0x7F;
        c.immediate &= 0x7FFF;
    }
}

// AAM 0: the 32-bit reference does not raise #DE (a table test covers it).
void PrepareAam(Case& c) {
    if (c.mode == kMode32 && c.bytes[c.length - 1] == 0) {
        c.bytes[c.length - 1] = 10;
        c.immediate = 10;
    }
}

// ENTER: a frame of up to 64 bytes, levels 0-3 mostly (up to 6 now and
// then), and RBP on a display the data pages hold.
void PrepareEnter(Case& c) {
    uint64_t seed = CaseSeed(c);
    uint64_t size = seed % 5 == 0 ? 0 : (seed >> 4) % 65;
    unsigned level = seed % 7 == 0 ? 4 + (seed >> 12) % 3 : (seed >> 16) % 4;
    if (seed % 11 == 0)
        level |= 0x20;  // only the low five bits count
    c.bytes[c.length - 3] = static_cast<uint8_t>(size);
    c.bytes[c.length - 2] = static_cast<uint8_t>(size >> 8);
    c.bytes[c.length - 1] = static_cast<uint8_t>(level);
    c.immediate = size | uint64_t{level} << 16;
    uint64_t display = kDataBase + 0x200 + (seed >> 24) % (kDataSize - 0x400);
    uint64_t mask = c.mode == kMode64 ? ~0ull : 0xFFFFFFFF;
    c.in.gpr[5] = (c.in.gpr[5] & ~mask) | (display & mask);
}

// LEAVE: the frame pointer is where the case put the stack.
void PrepareLeave(Case& c) {
    c.in.gpr[5] = c.in.gpr[4];
}

// XLAT: rBX + AL in the data pages, or at the page without access.
void PrepareXlat(Case& c) {
    uint64_t seed = CaseSeed(c);
    uint64_t table = seed % 8 == 0 ? kNoAccessPage - 0x80 : kDataBase + seed % (kDataSize - 0x100);
    uint64_t mask = c.mode == kMode64 && !(c.variants & kVarAddressSize) ? ~0ull : 0xFFFFFFFF;
    c.in.gpr[3] = (c.in.gpr[3] & ~mask) | (table & mask);
}

// LOOP and JrCXZ: counts at the edges of every address size.
void PrepareCount(Case& c) {
    static const uint64_t kCounts[] = {0, 1, 2, 0x10000, 0x10001, 0x100000000, 0x100000001};
    uint64_t seed = CaseSeed(c);
    uint64_t count = seed % 8 < 7 ? kCounts[seed % 8] : seed >> 8;
    c.in.gpr[1] = c.mode == kMode64 ? count : count & 0xFFFFFFFF;
}

}  // namespace

int ShiftCount(const Case& c) {
    if (c.row->opcodeLength == 2 && c.row->opcode[0] == 0x0F) {
        switch (c.row->opcode[1]) {
            case 0xA4:
            case 0xAC:
                return static_cast<int>(c.immediate & 0xFF);
            case 0xA5:
            case 0xAD:
                return static_cast<int>(c.in.gpr[1] & 0xFF);
            default:
                return -1;
        }
    }
    switch (c.row->opcode[0]) {
        case 0xC0:
        case 0xC1:
            return static_cast<int>(c.immediate & 0xFF);
        case 0xD0:
        case 0xD1:
            return 1;
        case 0xD2:
        case 0xD3:
            return static_cast<int>(c.in.gpr[1] & 0xFF);
        default:
            return -1;
    }
}

namespace {

// Group 2: counts at the edges of every width (CL is left alone when RCX
// forms the address).
void PrepareShiftCount(Case& c) {
    static const uint8_t kCounts[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64};
    uint64_t seed = CaseSeed(c);
    auto count = static_cast<uint8_t>(seed % 16 < 13 ? kCounts[seed % 16] : (seed >> 8) & 0xFF);
    uint8_t opcode = c.row->opcode[0];
    if (opcode == 0xC0 || opcode == 0xC1) {
        c.bytes[c.length - 1] = count;
        c.immediate = count;
    } else if (opcode == 0xD2 || opcode == 0xD3) {
        if (c.address.base != 1 && c.address.index != 1)
            c.in.gpr[1] = (c.in.gpr[1] & ~0xFFull) | count;
    }
}

// What the instruction set leaves undefined after a shift or rotate whose
// count does not mask to 0: OF beyond a count of 1, AF after shifts, CF
// after SHL and SHR by the width or more.
void ShiftUndefined(const Case& c, Masks& masks) {
    unsigned bits = 8 * c.width;
    unsigned masked = static_cast<unsigned>(ShiftCount(c)) & (bits == 64 ? 63 : 31);
    if (masked == 0)
        return;
    int operation = c.row->regField;
    if (masked != 1)
        masks.flags |= kOf;
    if (operation >= 4) {
        masks.flags |= kAf;
        if (operation != 7 && masked >= bits)
            masks.flags |= kCf;
    }
}

// Rows B0-FF apart from the string rows.
void AddRowsB0ToFF(std::vector<Row>& rows) {
    static const char* const kMoveByte[] = {"MOV AL,Ib", "MOV CL,Ib", "MOV DL,Ib", "MOV BL,Ib",
                                            "MOV AH,Ib", "MOV CH,Ib", "MOV DH,Ib", "MOV BH,Ib"};
    static const char* const kMove[] = {"MOV rAX,Iv", "MOV rCX,Iv", "MOV rDX,Iv", "MOV rBX,Iv",
                                        "MOV rSP,Iv", "MOV rBP,Iv", "MOV rSI,Iv", "MOV rDI,Iv"};
    for (int i = 0; i < 8; ++i) {
        rows.push_back(MakeRow(kMoveByte[i], {static_cast<uint8_t>(0xB0 + i)}, Operands::None,
                               Immediate::Byte, Width::Byte, kMode64 | kMode32, kVarRex));
        rows.push_back(MakeRow(kMove[i], {static_cast<uint8_t>(0xB8 + i)}, Operands::None,
                               Immediate::Iv, Width::Decoded, kMode64 | kMode32,
                               kVarOperandSize | kVarRexW | kVarRex));
    }

    static const char* const kGroup2[8] = {"ROL", "ROR", "RCL", "RCR", "SHL", "SHR", "SAL", "SAR"};
    struct Group2Form {
        uint8_t opcode;
        const char* suffix;
        Immediate immediate;
        Width width;
    };
    static const Group2Form kGroup2Forms[] = {
        {0xC0, "Eb,Ib", Immediate::Byte, Width::Byte},
        {0xC1, "Ev,Ib", Immediate::Byte, Width::Decoded},
        {0xD0, "Eb,1", Immediate::None, Width::Byte},
        {0xD1, "Ev,1", Immediate::None, Width::Decoded},
        {0xD2, "Eb,CL", Immediate::None, Width::Byte},
        {0xD3, "Ev,CL", Immediate::None, Width::Decoded},
    };
    for (const Group2Form& form : kGroup2Forms) {
        for (int op = 0; op < 8; ++op) {
            bool byte = form.width == Width::Byte;
            Row row = MakeRow(std::string("G2 ") + kGroup2[op] + " " + form.suffix, {form.opcode},
                              Operands::ModRm, form.immediate, form.width, kMode64 | kMode32,
                              (byte ? kByteVariants : kAluVariants) & ~kVarLock);
            row.regField = static_cast<int8_t>(op);
            row.prepare = PrepareShiftCount;
            row.undefined = ShiftUndefined;
            if (op == 2 || op == 3)
                row.options = kNoReadOnly32;
            rows.push_back(row);
        }
    }

    Row retIw = MakeRow("RET Iw", {0xC2}, Operands::None, Immediate::Word, Width::Push,
                        kMode64 | kMode32, kVarOperandSize);
    retIw.stack = Stack::Pop;
    retIw.prepare = PrepareReturn;
    rows.push_back(retIw);
    Row ret = MakeRow("RET", {0xC3}, Operands::None, Immediate::None, Width::Push,
                      kMode64 | kMode32, kVarOperandSize);
    ret.stack = Stack::Pop;
    ret.prepare = PrepareReturn;
    rows.push_back(ret);

    Row movEbIb = MakeRow("MOV Eb,Ib", {0xC6}, Operands::ModRm, Immediate::Byte, Width::Byte,
                          kMode64 | kMode32, kByteVariants & ~kVarLock);
    movEbIb.regField = 0;
    rows.push_back(movEbIb);
    Row movEvIz = MakeRow("MOV Ev,Iz", {0xC7}, Operands::ModRm, Immediate::Iz, Width::Decoded,
                          kMode64 | kMode32, kAluVariants & ~kVarLock);
    movEvIz.regField = 0;
    rows.push_back(movEvIz);

    Row enter = MakeRow("ENTER Iw,Ib", {0xC8}, Operands::None, Immediate::Enter, Width::Push,
                        kMode64 | kMode32, kVarOperandSize);
    enter.stack = Stack::Push;
    enter.stackSlots = 4;
    enter.prepare = PrepareEnter;
    rows.push_back(enter);
    Row leave = MakeRow("LEAVE", {0xC9}, Operands::None, Immediate::None, Width::Push,
                        kMode64 | kMode32, kVarOperandSize);
    leave.stack = Stack::Pop;
    leave.prepare = PrepareLeave;
    rows.push_back(leave);

    rows.push_back(MakeRow("INT3", {0xCC}, Operands::None, Immediate::None, Width::Byte,
                           kMode64 | kMode32, 0));
    Row into =
        MakeRow("INTO", {0xCE}, Operands::None, Immediate::None, Width::Byte, kMode64 | kMode32, 0);
    into.options = kEveryCondition;
    rows.push_back(into);
    // The 32-bit reference has no ICEBP.
    rows.push_back(
        MakeRow("INT1", {0xF1}, Operands::None, Immediate::None, Width::Byte, kMode64, 0));

    // AAM and AAD leave CF, AF and OF undefined.
    Row aam = MakeRow("AAM Ib", {0xD4}, Operands::None, Immediate::Byte, Width::Byte,
                      kMode64 | kMode32, 0);
    aam.undefinedFlags = kCf | kAf | kOf;
    aam.prepare = PrepareAam;
    rows.push_back(aam);
    Row aad = MakeRow("AAD Ib", {0xD5}, Operands::None, Immediate::Byte, Width::Byte,
                      kMode64 | kMode32, 0);
    aad.undefinedFlags = kCf | kAf | kOf;
    rows.push_back(aad);
    Row salc =
        MakeRow("SALC", {0xD6}, Operands::None, Immediate::None, Width::Byte, kMode64 | kMode32, 0);
    salc.options = kEveryCondition;
    rows.push_back(salc);
    Row xlat = MakeRow("XLAT", {0xD7}, Operands::None, Immediate::None, Width::Byte,
                       kMode64 | kMode32, kVarAddressSize | kVarSegment);
    xlat.options = kEveryFirstByte;
    xlat.prepare = PrepareXlat;
    rows.push_back(xlat);

    static const char* const kLoops[] = {"LOOPNE Jb", "LOOPE Jb", "LOOP Jb", "JrCXZ Jb"};
    for (int i = 0; i < 4; ++i) {
        Row row =
            MakeRow(kLoops[i], {static_cast<uint8_t>(0xE0 + i)}, Operands::None, Immediate::Rel8,
                    Width::Legacy, kMode64 | kMode32, kVarOperandSize | kVarAddressSize);
        row.prepare = PrepareCount;
        rows.push_back(row);
    }

    // The 32-bit reference does not fault on ports; natively user code
    // cannot reach them, which is what the machine answers too.
    static const char* const kPorts[] = {"IN AL,Ib", "IN eAX,Ib", "OUT Ib,AL", "OUT Ib,eAX",
                                         "IN AL,DX", "IN eAX,DX", "OUT DX,AL", "OUT DX,eAX"};
    for (int i = 0; i < 8; ++i) {
        uint8_t opcode = static_cast<uint8_t>((i < 4 ? 0xE4 : 0xEC) + i % 4);
        rows.push_back(MakeRow(kPorts[i], {opcode}, Operands::None,
                               i < 4 ? Immediate::Byte : Immediate::None,
                               i % 2 ? Width::Legacy : Width::Byte, kMode64, kVarOperandSize));
    }

    Row call = MakeRow("CALL Jz", {0xE8}, Operands::None, Immediate::Rel32, Width::Push,
                       kMode64 | kMode32, kVarOperandSize);
    call.stack = Stack::Push;
    rows.push_back(call);
    rows.push_back(MakeRow("JMP Jz", {0xE9}, Operands::None, Immediate::Rel32, Width::Legacy,
                           kMode64 | kMode32, kVarOperandSize));

    // HLT, CLI and STI need privilege natively; the 32-bit reference runs
    // them at CPL 0.
    rows.push_back(
        MakeRow("HLT", {0xF4}, Operands::None, Immediate::None, Width::Byte, kMode64, 0));
    rows.push_back(
        MakeRow("CLI", {0xFA}, Operands::None, Immediate::None, Width::Byte, kMode64, 0));
    rows.push_back(
        MakeRow("STI", {0xFB}, Operands::None, Immediate::None, Width::Byte, kMode64, 0));
    static const char* const kFlagRows[] = {"CMC", "CLC", "STC", "CLD", "STD"};
    static const uint8_t kFlagOpcodes[] = {0xF5, 0xF8, 0xF9, 0xFC, 0xFD};
    for (int i = 0; i < 5; ++i) {
        Row row = MakeRow(kFlagRows[i], {kFlagOpcodes[i]}, Operands::None, Immediate::None,
                          Width::Byte, kMode64 | kMode32, 0);
        row.options = kEveryCondition;
        rows.push_back(row);
    }

    struct Group3Op {
        const char* name;
        uint64_t undefined;
    };
    static const Group3Op kGroup3[8] = {
        {"TEST", kAf},
        {"TEST(1)", kAf},
        {"NOT", 0},
        {"NEG", 0},
        {"MUL", kSf | kZf | kAf | kPf},
        {"IMUL", kSf | kZf | kAf | kPf},
        {"DIV", kCf | kOf | kSf | kZf | kAf | kPf},
        {"IDIV", kCf | kOf | kSf | kZf | kAf | kPf},
    };
    // The 32-bit reference does not report #DE, and lacks F6/F7 /1.
    for (int op = 0; op < 8; ++op) {
        bool test = op < 2;
        uint8_t modes = op == 1 || op >= 6 ? kMode64 : kMode64 | kMode32;
        Row byte =
            MakeRow(std::string("G3 ") + kGroup3[op].name + " Eb", {0xF6}, Operands::ModRm,
                    test ? Immediate::Byte : Immediate::None, Width::Byte, modes, kByteVariants);
        byte.regField = static_cast<int8_t>(op);
        byte.undefinedFlags = kGroup3[op].undefined;
        rows.push_back(byte);
        Row wide =
            MakeRow(std::string("G3 ") + kGroup3[op].name + " Ev", {0xF7}, Operands::ModRm,
                    test ? Immediate::Iz : Immediate::None, Width::Decoded, modes, kAluVariants);
        wide.regField = static_cast<int8_t>(op);
        wide.undefinedFlags = kGroup3[op].undefined;
        rows.push_back(wide);
    }

    static const char* const kGroup4[] = {"G4 INC Eb", "G4 DEC Eb", "G4 /2 Eb", "G4 /7 Eb"};
    static const int8_t kGroup4Fields[] = {0, 1, 2, 7};
    for (int i = 0; i < 4; ++i) {
        Row row = MakeRow(kGroup4[i], {0xFE}, Operands::ModRm, Immediate::None, Width::Byte,
                          kMode64 | kMode32, kByteVariants);
        row.regField = kGroup4Fields[i];
        rows.push_back(row);
    }
}

// Group 5 rows that stay on the same code: INC, DEC and PUSH Ev.
void AddGroup5Rows(std::vector<Row>& rows) {
    Row increment = MakeRow("INC Ev", {0xFF}, Operands::ModRm, Immediate::None, Width::Decoded,
                            kMode64 | kMode32, kAluVariants);
    increment.regField = 0;
    rows.push_back(increment);
    Row decrement = increment;
    decrement.name = "DEC Ev";
    decrement.regField = 1;
    rows.push_back(decrement);
    Row push =
        MakeRow("PUSH Ev", {0xFF}, Operands::ModRm, Immediate::None, Width::Push, kMode64 | kMode32,
                kVarOperandSize | kVarRex | kVarAddressSize | kVarSegment);
    push.regField = 6;
    push.stack = Stack::Push;
    rows.push_back(push);
}

// String rows: each pointer the row uses placed in the region, a count at
// the edges, DF set or clear. CMPS and SCAS compare a block the case writes
// (equal elements up to a point, then a difference, or the other way round
// for REPNE); the other rows may run into a page that refuses them part-way.
void PrepareString(Case& c) {
    uint8_t opcode = c.row->opcode[0];
    bool ins = opcode == 0x6C || opcode == 0x6D, outs = opcode == 0x6E || opcode == 0x6F;
    bool movs = opcode == 0xA4 || opcode == 0xA5, cmps = opcode == 0xA6 || opcode == 0xA7;
    bool stos = opcode == 0xAA || opcode == 0xAB, scas = opcode == 0xAE || opcode == 0xAF;
    bool lods = opcode == 0xAC || opcode == 0xAD;
    bool reads = outs || movs || cmps || lods || scas;
    bool usesSource = outs || movs || cmps || lods;
    bool usesDestination = ins || movs || cmps || stos || scas;

    uint64_t seed = CaseSeed(c);
    bool down = seed & 1;
    c.in.rflags = down ? c.in.rflags | kDf : c.in.rflags & ~kDf;
    static const uint64_t kCounts[] = {0, 1, 2, 3, 4, 5, 8, 13, 31, 64, 200};
    uint64_t count = kCounts[(seed >> 1) % 11];
    bool mode64 = c.mode == kMode64;
    bool shortAddress = c.variants & kVarAddressSize;
    uint64_t mask =
        mode64 ? (shortAddress ? 0xFFFFFFFF : ~0ull) : (shortAddress ? 0xFFFF : 0xFFFFFFFF);
    c.in.gpr[1] = (c.in.gpr[1] & ~mask) | count;

    unsigned w = c.width;
    uint64_t span = (count ? count : 1) * w;
    auto inData = [&](uint64_t salt) {
        uint64_t room = kDataSize - 2 * span - 2 * w;
        return kDataBase + span + w + (seed >> salt) % room;
    };
    uint64_t source = inData(8), destination = inData(24);

    if (cmps || scas) {
        // The block: 32 bytes for the source, then 32 for the destination.
        uint64_t block = kDataBase + 0x100 + (seed >> 12) % (kDataSize - 0x200);
        unsigned elements = 32 / w;
        unsigned same = static_cast<unsigned>((seed >> 40) % (elements + 1));
        bool whileEqual = c.row->prefix != 0xF2;
        uint64_t accumulator = c.in.gpr[0];
        for (unsigned i = 0; i < elements; ++i) {
            unsigned slot = down ? elements - 1 - i : i;
            bool equal = (i < same) == whileEqual;
            for (unsigned b = 0; b < w; ++b) {
                uint8_t first = cmps ? static_cast<uint8_t>((seed >> ((i + b) % 56)) ^ (i * 37 + b))
                                     : static_cast<uint8_t>(accumulator >> (8 * b));
                uint8_t second =
                    equal ? first : static_cast<uint8_t>(first ^ (1u << ((i + b) % 8)));
                c.value[slot * w + b] = first;
                c.value[32 + slot * w + b] = second;
            }
        }
        c.valueAddress = block;
        c.valueBytes = 64;
        source = down ? block + 32 - w : block;
        destination = down ? block + 64 - w : block + 32;
    }

    // A target other than the data pages: one pointer runs into that page
    // after a few elements, or starts outside the address space.
    uint64_t* moved = nullptr;
    bool readOnlyKind = c.target == Target::ReadOnly || c.target == Target::IntoReadOnly ||
                        c.target == Target::OutOfReadOnly;
    bool noAccessKind = c.target == Target::NoAccess || c.target == Target::IntoNoAccess ||
                        c.target == Target::OutOfNoAccess;
    if (readOnlyKind)
        moved = usesDestination && !scas && !cmps ? &destination : &source;
    if (noAccessKind)
        moved = reads ? (usesSource ? &source : &destination) : &destination;
    if (moved && !(moved == &source && !usesSource)) {
        uint64_t bottom = readOnlyKind ? kReadOnlyPage : kNoAccessPage;
        uint64_t before = (seed >> 48) % (count ? count : 1);
        *moved = down ? bottom + kPageSize + before * w - w : bottom - before * w;
    }
    if ((c.target == Target::NonCanonical || c.target == Target::Kernel) && mode64 &&
        !shortAddress) {
        uint64_t far = c.target == Target::Kernel ? 0xFFFF800000001000ull : 0x0000900000000000ull;
        (usesSource ? source : destination) = far;
    }
    c.in.gpr[6] = (c.in.gpr[6] & ~mask) | (source & mask);
    c.in.gpr[7] = (c.in.gpr[7] & ~mask) | (destination & mask);
}

void AddStringRows(std::vector<Row>& rows) {
    struct StringRow {
        const char* name;
        uint8_t opcode;
        bool compares;
        bool port;
    };
    static const StringRow kStrings[] = {
        {"INSB", 0x6C, false, true},  {"INS", 0x6D, false, true},    {"OUTSB", 0x6E, false, true},
        {"OUTS", 0x6F, false, true},  {"MOVSB", 0xA4, false, false}, {"MOVS", 0xA5, false, false},
        {"CMPSB", 0xA6, true, false}, {"CMPS", 0xA7, true, false},   {"STOSB", 0xAA, false, false},
        {"STOS", 0xAB, false, false}, {"LODSB", 0xAC, false, false}, {"LODS", 0xAD, false, false},
        {"SCASB", 0xAE, true, false}, {"SCAS", 0xAF, true, false},
    };
    for (const StringRow& string : kStrings) {
        bool byte = string.opcode % 2 == 0;
        Width width = byte ? Width::Byte : string.port ? Width::Legacy : Width::Decoded;
        uint16_t variants = kVarAddressSize | kVarSegment |
                            (byte ? 0 : kVarOperandSize | (string.port ? 0 : kVarRexW));
        // Natively user code cannot reach ports; the 32-bit reference does
        // not refuse them as the machine does.
        uint8_t modes = string.port ? kMode64 : kMode64 | kMode32;
        static const uint8_t kPrefixes[] = {0, 0xF3, 0xF2};
        static const char* const kPrefixNames[2][3] = {{"", "REP ", "REPNE "},
                                                       {"", "REPE ", "REPNE "}};
        for (int p = 0; p < 3; ++p) {
            Row row =
                MakeRow(std::string("STR ") + kPrefixNames[string.compares][p] + string.name,
                        {string.opcode}, Operands::None, Immediate::None, width, modes, variants);
            row.prefix = kPrefixes[p];
            row.prepare = PrepareString;
            row.options = kOwnTargets;
            rows.push_back(row);
        }
    }
}

// CMOVcc: status flags from the case's own numbers, so that the fixed run
// meets every condition both ways.
void PrepareConditionFlags(Case& c) {
    constexpr uint64_t kStatus = kCf | kPf | kAf | kZf | kSf | kOf;
    c.in.rflags = (c.in.rflags & ~kStatus) | (CaseSeed(c) & kStatus);
}

// BT, BTS, BTR and BTC Ev,Gv on memory: bit offsets that move the operand
// (-1 and other negative ones below it, 40 and larger ones above), as long
// as the operand stays in the data pages; elsewhere an offset inside the
// operand, so that the case's target is what is accessed.
void PrepareBitOffset(Case& c) {
    if (!c.memory)
        return;
    const int64_t bits = 8 * c.width;
    static const int64_t kOffsets[] = {-1, 40, -40, 0, 63, 64, -65, 1000, -1000, 20000, -20000};
    uint64_t seed = CaseSeed(c);
    int64_t offset = seed % 4 == 0 ? static_cast<int64_t>(seed >> 8) % (64 * bits) - 32 * bits
                                   : kOffsets[(seed >> 2) % 11];
    int64_t operands = offset >= 0 ? offset / bits : -((-offset + bits - 1) / bits);
    uint64_t at =
        c.operandAddress + static_cast<uint64_t>(operands * static_cast<int64_t>(c.width));
    bool data = c.target == Target::Data || c.target == Target::DataCrossing;
    if (!data || at < kDataBase || at + c.width > kDataBase + kDataSize)
        offset = static_cast<int64_t>(seed % static_cast<uint64_t>(bits));
    SetRegisterValue(&c.in, c.rex != 0, c.reg, c.width, static_cast<uint64_t>(offset));
}

// What the instruction set leaves undefined after SHLD and SHRD: AF, OF
// beyond a count of 1, and for 16-bit operands with a count above 16 the
// result and every flag.
void DoubleShiftUndefined(const Case& c, Masks& masks) {
    unsigned masked = static_cast<unsigned>(ShiftCount(c)) & (c.width == 8 ? 63 : 31);
    if (masked == 0)
        return;
    masks.flags |= kAf;
    if (masked != 1)
        masks.flags |= kOf;
    if (c.width == 2 && masked > 16) {
        masks.flags |= kCf | kPf | kZf | kSf;
        if (c.memory) {
            masks.IgnoreMemory(c.operandAddress, 2);
        } else {
            masks.registers[c.rm] |= 0xFFFF;
        }
    }
}

// SHLD and SHRD: counts at the edges of every width.
void PrepareDoubleShiftCount(Case& c) {
    static const uint8_t kCounts[] = {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64};
    uint64_t seed = CaseSeed(c);
    auto count = static_cast<uint8_t>(seed % 16 < 12 ? kCounts[seed % 16] : (seed >> 8) & 0xFF);
    if (c.row->opcode[1] == 0xA4 || c.row->opcode[1] == 0xAC) {
        c.bytes[c.length - 1] = count;
        c.immediate = count;
    } else if (c.address.base != 1 && c.address.index != 1) {
        c.in.gpr[1] = (c.in.gpr[1] & ~0xFFull) | count;
    }
}

// CMPXCHG: half the cases start with the accumulator equal to the
// destination (unless the accumulator also forms the address).
void PrepareCompareExchange(Case& c) {
    uint64_t seed = CaseSeed(c);
    if (seed % 2 || (c.memory && (c.address.base == 0 || c.address.index == 0)))
        return;
    uint64_t destination;
    if (!c.memory) {
        destination = RegisterValue(c.in, c.rex != 0, c.rm, c.width);
    } else if (c.valueBytes >= c.width && c.valueAddress == c.operandAddress) {
        destination = 0;
        for (unsigned i = 0; i < c.width; ++i)
            destination |= uint64_t{c.value[i]} << (8 * i);
    } else {
        return;
    }
    SetRegisterValue(&c.in, c.rex != 0, 0, c.width, destination);
}

// BSF and BSR leave the destination undefined when the source is 0.
void BitScanUndefined(const Case& c, Masks& masks) {
    uint64_t source = 1;
    if (!c.memory) {
        source = RegisterValue(c.in, c.rex != 0, c.rm, c.width);
    } else if (c.valueBytes >= c.width && c.valueAddress == c.operandAddress) {
        source = 0;
        for (unsigned i = 0; i < c.width; ++i)
            source |= uint64_t{c.value[i]} << (8 * i);
    }
    if (source == 0)
        masks.registers[c.reg] = ~0ull;
}

// BSWAP of a 16-bit register leaves the register undefined (the 32-bit
// reference swaps all of its low dword).
void ByteSwapUndefined(const Case& c, Masks& masks) {
    if (c.width == 2)
        masks.registers[c.reg] = ~0ull;
}

// Rows after the 0F escape that are not system instructions.
void AddTwoByteRows(std::vector<Row>& rows) {
    static const char* const kConditions[16] = {"O", "NO", "B", "AE", "E", "NE", "BE", "A",
                                                "S", "NS", "P", "NP", "L", "GE", "LE", "G"};
    constexpr uint16_t kModRmVariants = kAluVariants & ~kVarLock;
    for (int cc = 0; cc < 16; ++cc) {
        Row cmov = MakeRow(std::string("CMOV") + kConditions[cc] + " Gv,Ev",
                           {0x0F, static_cast<uint8_t>(0x40 + cc)}, Operands::ModRm,
                           Immediate::None, Width::Decoded, kMode64 | kMode32, kModRmVariants);
        cmov.prepare = PrepareConditionFlags;
        rows.push_back(cmov);
        Row set = MakeRow(std::string("SET") + kConditions[cc] + " Eb",
                          {0x0F, static_cast<uint8_t>(0x90 + cc)}, Operands::ModRm, Immediate::None,
                          Width::Byte, kMode64 | kMode32, kByteVariants & ~kVarLock);
        set.options = kEveryCondition;
        rows.push_back(set);
    }

    static const char* const kPushSegment[] = {"PUSH FS", "PUSH GS"};
    for (int i = 0; i < 2; ++i) {
        Row row =
            MakeRow(kPushSegment[i], {0x0F, static_cast<uint8_t>(0xA0 + 8 * i)}, Operands::None,
                    Immediate::None, Width::Push, kMode64 | kMode32, kVarOperandSize | kVarRexW);
        row.stack = Stack::Push;
        row.undefined = PushSegmentUndefined;
        rows.push_back(row);
    }

    // The bit tests change CF only; OF, SF, AF and PF are undefined.
    static const char* const kBitTests[] = {"BT", "BTS", "BTR", "BTC"};
    for (int i = 0; i < 4; ++i) {
        Row row = MakeRow(std::string(kBitTests[i]) + " Ev,Gv",
                          {0x0F, static_cast<uint8_t>(0xA3 + 8 * i)}, Operands::ModRm,
                          Immediate::None, Width::Decoded, kMode64 | kMode32, kAluVariants);
        row.undefinedFlags = kOf | kSf | kAf | kPf;
        row.options = kBitOffset;
        row.prepare = PrepareBitOffset;
        rows.push_back(row);
    }
    // The 32-bit reference reads the operand before it refuses /0-/3.
    static const char* const kGroup8[8] = {"/0", "/1", "/2", "/3", "BT", "BTS", "BTR", "BTC"};
    for (int op = 0; op < 8; ++op) {
        uint8_t modes = op < 4 ? kMode64 : kMode64 | kMode32;
        Row row = MakeRow(std::string("G8 ") + kGroup8[op] + " Ev,Ib", {0x0F, 0xBA},
                          Operands::ModRm, Immediate::Byte, Width::Decoded, modes, kAluVariants);
        row.regField = static_cast<int8_t>(op);
        row.undefinedFlags = kOf | kSf | kAf | kPf;
        rows.push_back(row);
    }

    static const char* const kDoubleShifts[] = {"SHLD Ev,Gv,Ib", "SHLD Ev,Gv,CL", "SHRD Ev,Gv,Ib",
                                                "SHRD Ev,Gv,CL"};
    static const uint8_t kDoubleShiftOpcodes[] = {0xA4, 0xA5, 0xAC, 0xAD};
    for (int i = 0; i < 4; ++i) {
        bool immediate = i % 2 == 0;
        Row row = MakeRow(kDoubleShifts[i], {0x0F, kDoubleShiftOpcodes[i]}, Operands::ModRm,
                          immediate ? Immediate::Byte : Immediate::None, Width::Decoded,
                          kMode64 | kMode32, kModRmVariants);
        row.prepare = PrepareDoubleShiftCount;
        row.undefined = DoubleShiftUndefined;
        rows.push_back(row);
    }

    // IMUL leaves SF, ZF, AF and PF undefined.
    Row imul = MakeRow("IMUL Gv,Ev", {0x0F, 0xAF}, Operands::ModRm, Immediate::None, Width::Decoded,
                       kMode64 | kMode32, kModRmVariants);
    imul.undefinedFlags = kSf | kZf | kAf | kPf;
    rows.push_back(imul);

    Row cmpxchgByte = MakeRow("CMPXCHG Eb,Gb", {0x0F, 0xB0}, Operands::ModRm, Immediate::None,
                              Width::Byte, kMode64 | kMode32, kByteVariants);
    cmpxchgByte.prepare = PrepareCompareExchange;
    rows.push_back(cmpxchgByte);
    Row cmpxchg = MakeRow("CMPXCHG Ev,Gv", {0x0F, 0xB1}, Operands::ModRm, Immediate::None,
                          Width::Decoded, kMode64 | kMode32, kAluVariants);
    cmpxchg.prepare = PrepareCompareExchange;
    rows.push_back(cmpxchg);
    rows.push_back(MakeRow("XADD Eb,Gb", {0x0F, 0xC0}, Operands::ModRm, Immediate::None,
                           Width::Byte, kMode64 | kMode32, kByteVariants));
    rows.push_back(MakeRow("XADD Ev,Gv", {0x0F, 0xC1}, Operands::ModRm, Immediate::None,
                           Width::Decoded, kMode64 | kMode32, kAluVariants));

    // The source's width is the row's; the destination follows 66 and REX.W.
    static const char* const kWidens[] = {"MOVZX Gv,Eb", "MOVZX Gv,Ew", "MOVSX Gv,Eb",
                                          "MOVSX Gv,Ew"};
    static const uint8_t kWidenOpcodes[] = {0xB6, 0xB7, 0xBE, 0xBF};
    for (int i = 0; i < 4; ++i) {
        rows.push_back(MakeRow(kWidens[i], {0x0F, kWidenOpcodes[i]}, Operands::ModRm,
                               Immediate::None, i % 2 ? Width::Word : Width::Byte,
                               kMode64 | kMode32, kModRmVariants));
    }

    // BSF and BSR define ZF only.
    static const char* const kBitScans[] = {"BSF Gv,Ev", "BSR Gv,Ev"};
    for (int i = 0; i < 2; ++i) {
        Row row = MakeRow(kBitScans[i], {0x0F, static_cast<uint8_t>(0xBC + i)}, Operands::ModRm,
                          Immediate::None, Width::Decoded, kMode64 | kMode32, kModRmVariants);
        row.undefinedFlags = kCf | kOf | kSf | kAf | kPf;
        row.undefined = BitScanUndefined;
        rows.push_back(row);
    }

    static const char* const kByteSwaps[] = {"BSWAP r0", "BSWAP r1", "BSWAP r2", "BSWAP r3",
                                             "BSWAP r4", "BSWAP r5", "BSWAP r6", "BSWAP r7"};
    for (int i = 0; i < 8; ++i) {
        Row row = MakeRow(kByteSwaps[i], {0x0F, static_cast<uint8_t>(0xC8 + i)}, Operands::None,
                          Immediate::None, Width::Decoded, kMode64 | kMode32,
                          kVarOperandSize | kVarRexW | kVarRex);
        row.undefined = ByteSwapUndefined;
        rows.push_back(row);
    }
}

std::vector<Row> MakeRows() {
    std::vector<Row> rows;
    AddAluRows(rows);

    static const char* const kPushSegment[] = {"PUSH ES", "PUSH CS", "PUSH SS", "PUSH DS"};
    for (int i = 0; i < 4; ++i) {
        Row row = MakeRow(kPushSegment[i], {static_cast<uint8_t>(0x06 + 8 * i)}, Operands::None,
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
        Row row = MakeRow(adjust.name, {adjust.opcode}, Operands::None, Immediate::None,
                          Width::Byte, kMode64 | kMode32, 0);
        row.undefinedFlags = adjust.undefined;
        row.options = kEveryFirstByte;
        rows.push_back(row);
    }

    static const char* const kIncDec[] = {
        "INC eAX", "INC eCX", "INC eDX", "INC eBX", "INC eSP", "INC eBP", "INC eSI", "INC eDI",
        "DEC eAX", "DEC eCX", "DEC eDX", "DEC eBX", "DEC eSP", "DEC eBP", "DEC eSI", "DEC eDI",
    };
    for (int i = 0; i < 16; ++i) {
        rows.push_back(MakeRow(kIncDec[i], {static_cast<uint8_t>(0x40 + i)}, Operands::None,
                               Immediate::None, Width::Legacy, kMode32, kVarOperandSize));
    }

    static const char* const kPushPop[] = {
        "PUSH r0", "PUSH r1", "PUSH r2", "PUSH r3", "PUSH r4", "PUSH r5", "PUSH r6", "PUSH r7",
        "POP r0",  "POP r1",  "POP r2",  "POP r3",  "POP r4",  "POP r5",  "POP r6",  "POP r7",
    };
    for (int i = 0; i < 16; ++i) {
        Row row =
            MakeRow(kPushPop[i], {static_cast<uint8_t>(0x50 + i)}, Operands::None, Immediate::None,
                    Width::Push, kMode64 | kMode32, kVarOperandSize | kVarRex | kVarRexW);
        row.stack = i < 8 ? Stack::Push : Stack::Pop;
        rows.push_back(row);
    }

    Row pusha = MakeRow("PUSHA", {0x60}, Operands::None, Immediate::None, Width::Legacy,
                        kMode64 | kMode32, kVarOperandSize);
    pusha.stack = Stack::Push;
    pusha.stackSlots = 8;
    rows.push_back(pusha);
    Row popa = MakeRow("POPA", {0x61}, Operands::None, Immediate::None, Width::Legacy,
                       kMode64 | kMode32, kVarOperandSize);
    popa.stack = Stack::Pop;
    popa.stackSlots = 8;
    rows.push_back(popa);

    // In 64-bit mode 62 starts an EVEX instruction on processors that have
    // them, so BOUND runs in 32-bit mode only.
    Row bound = MakeRow("BOUND Gv,Ma", {0x62}, Operands::ModRmMemory, Immediate::None,
                        Width::Legacy, kMode32, kVarOperandSize | kVarSegment);
    bound.memorySlots = 2;
    bound.prepare = PrepareBound;
    rows.push_back(bound);
    rows.push_back(MakeRow("ARPL Ew,Gw", {0x63}, Operands::ModRm, Immediate::None, Width::Word,
                           kMode32, kVarSegment));
    rows.push_back(MakeRow("MOVSXD Gv,Ed", {0x63}, Operands::ModRm, Immediate::None,
                           Width::DwordOrWord, kMode64, kVarOperandSize | kVarRexW | kVarRex));

    Row pushIz = MakeRow("PUSH Iz", {0x68}, Operands::None, Immediate::Iz, Width::Push,
                         kMode64 | kMode32, kVarOperandSize);
    pushIz.stack = Stack::Push;
    rows.push_back(pushIz);
    Row pushIb = MakeRow("PUSH Ib", {0x6A}, Operands::None, Immediate::Byte, Width::Push,
                         kMode64 | kMode32, kVarOperandSize);
    pushIb.stack = Stack::Push;
    rows.push_back(pushIb);

    // IMUL leaves SF, ZF, AF and PF undefined.
    Row imulIz = MakeRow("IMUL Gv,Ev,Iz", {0x69}, Operands::ModRm, Immediate::Iz, Width::Decoded,
                         kMode64 | kMode32, kVarOperandSize | kVarRexW | kVarRex | kVarSegment);
    imulIz.undefinedFlags = kSf | kZf | kAf | kPf;
    rows.push_back(imulIz);
    Row imulIb = MakeRow("IMUL Gv,Ev,Ib", {0x6B}, Operands::ModRm, Immediate::Byte, Width::Decoded,
                         kMode64 | kMode32, kVarOperandSize | kVarRexW | kVarRex | kVarSegment);
    imulIb.undefinedFlags = kSf | kZf | kAf | kPf;
    rows.push_back(imulIb);

    static const char* const kJcc[16] = {"JO", "JNO", "JB", "JAE", "JE", "JNE", "JBE", "JA",
                                         "JS", "JNS", "JP", "JNP", "JL", "JGE", "JLE", "JG"};
    for (int cc = 0; cc < 16; ++cc) {
        Row shortJump = MakeRow(std::string(kJcc[cc]) + " Jb", {static_cast<uint8_t>(0x70 + cc)},
                                Operands::None, Immediate::Rel8, Width::Legacy, kMode64 | kMode32,
                                kVarOperandSize);
        shortJump.options = kEveryCondition;
        rows.push_back(shortJump);
        Row nearJump = MakeRow(std::string(kJcc[cc]) + " Jz",
                               {0x0F, static_cast<uint8_t>(0x80 + cc)}, Operands::None,
                               Immediate::Rel32, Width::Legacy, kMode64 | kMode32, kVarOperandSize);
        nearJump.options = kEveryCondition;
        rows.push_back(nearJump);
    }
    rows.push_back(MakeRow("JMP Jb", {0xEB}, Operands::None, Immediate::Rel8, Width::Legacy,
                           kMode64 | kMode32, kVarOperandSize));
    AddMoveAndGroup1Rows(rows);
    AddRowsB0ToFF(rows);
    AddGroup5Rows(rows);
    AddStringRows(rows);
    AddTwoByteRows(rows);
    AddX87Rows(rows);
    return rows;
}

}  // namespace

const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = MakeRows();
    return rows;
}

}  // namespace difftest
