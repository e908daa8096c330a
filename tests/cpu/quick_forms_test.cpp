// The quick forms of kept decodes: a program of every quick-run row in its
// register, high-byte, memory and immediate forms, with the conditions taken
// and not, runs on one machine with plain instructions let pass (kept
// decodes run by their quick forms) and on a reference that decodes every
// instruction afresh and reports it. At each report of the first machine
// everything the host can see must be as on the reference: registers,
// flags, counters, the decode fields rows without ModRM leave alone, the
// access records, the data and its page flags.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/cpu/support/descriptor_tables.h"
#include "tests/cpu/support/flat_machine.h"

namespace {

using cputest::FlatMachine;

constexpr uint64_t kCode = 0x1000;
constexpr uint64_t kData = 0x10000;  // three pages
constexpr uint64_t kStack = 0x9000;

using Bytes = std::vector<uint8_t>;

void Add(Bytes* code, const Bytes& bytes) {
    code->insert(code->end(), bytes.begin(), bytes.end());
}

void AddDword(Bytes* code, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        code->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Registers an instruction may change: EAX, EDX, EBX; as bytes also AH, DH, BH.
constexpr uint8_t kWords[] = {0, 2, 3};
constexpr uint8_t kBytes[] = {0, 2, 3, 4, 6, 7};

uint8_t ModRm(unsigned mod, unsigned reg, unsigned rm) {
    return static_cast<uint8_t>(mod << 6 | reg << 3 | rm);
}

// Memory operands, each inside the data pages; ESI is the first data page,
// EDI a small index, EBP the second page. Only the access across pages
// reaches the third.
std::vector<Bytes> MemoryOperands(unsigned reg, uint32_t absolute) {
    return {
        {ModRm(1, reg, 4), 0x7E, 0x10},              // [esi+edi*2+10h]
        {ModRm(1, reg, 5), 0x10},                    // [ebp+10h], SS
        {ModRm(2, reg, 6), 0x30, 0x01, 0x00, 0x00},  // [esi+130h]
        {ModRm(0, reg, 6)},                          // [esi]
        {ModRm(2, reg, 5), 0xFE, 0x0F, 0x00, 0x00},  // [ebp+0FFEh]: across pages
        {ModRm(0, reg, 5), static_cast<uint8_t>(absolute), static_cast<uint8_t>(absolute >> 8),
         static_cast<uint8_t>(absolute >> 16),
         static_cast<uint8_t>(absolute >> 24)},  // disp32 or RIP
    };
}

// One pass of the loop body.
Bytes Body(bool longMode, uint32_t* seed) {
    auto next = [seed] {
        *seed = *seed * 1103515245 + 12345;
        return *seed >> 16;
    };
    Bytes code;
    // Absolute (32-bit) or RIP-relative (64-bit) operands land in the data:
    // the code is less than 8 KB long.
    uint32_t absolute =
        static_cast<uint32_t>(longMode ? kData + 0x1000 - (kCode + 0x1000) : kData + 0x40);
    // PUSHF; POP EDX; XOR [data], EDX after the rows that keep some flags:
    // the data keeps every flag they leave. STC before INC and DEC gives
    // them a carry to keep.
    Bytes flagsToEdx = {0x9C, 0x5A, 0x31};
    Add(&flagsToEdx, MemoryOperands(2, absolute).back());
    for (unsigned op = 0; op < 8; ++op) {
        uint8_t base = static_cast<uint8_t>(op * 8);
        for (unsigned i = 0; i < 3; ++i) {
            uint8_t a = kBytes[next() % 6], b = kBytes[next() % 6];
            Add(&code, {base, ModRm(3, a, b)});
            Add(&code, {static_cast<uint8_t>(base + 2), ModRm(3, b, a)});
            uint8_t x = kWords[next() % 3], y = kWords[next() % 3];
            Add(&code, {static_cast<uint8_t>(base + 1), ModRm(3, x, y)});
            Add(&code, {static_cast<uint8_t>(base + 3), ModRm(3, y, x)});
        }
        for (unsigned form = 0; form < 4; ++form) {
            for (const Bytes& operand : MemoryOperands(kWords[next() % 3], absolute)) {
                code.push_back(static_cast<uint8_t>(base + form));
                Add(&code, operand);
            }
        }
        Add(&code, {static_cast<uint8_t>(base + 4), static_cast<uint8_t>(next())});
        code.push_back(static_cast<uint8_t>(base + 5));
        AddDword(&code, next() * 0x10001u);
        // Group 1 on registers and memory.
        Add(&code, {0x80, ModRm(3, op, kBytes[next() % 6]), static_cast<uint8_t>(next())});
        Add(&code, {0x81, ModRm(3, op, kWords[next() % 3])});
        AddDword(&code, next() * 0x10003u);
        Add(&code, {0x83, ModRm(3, op, kWords[next() % 3]), static_cast<uint8_t>(next())});
        for (const Bytes& operand : MemoryOperands(op, absolute)) {
            code.push_back(next() % 2 ? 0x83 : 0x80);
            Add(&code, operand);
            code.push_back(static_cast<uint8_t>(next()));
        }
        // Every condition after this operation's flags, taken or not: the
        // jump skips an XCHG, which shows whether it was taken.
        for (unsigned cc = 0; cc < 16; ++cc) {
            if ((cc + op) % 2) {
                Add(&code, {static_cast<uint8_t>(0x70 + cc), 0x01, 0x93});
            } else {
                Add(&code, {0x0F, static_cast<uint8_t>(0x80 + cc), 0x01, 0x00, 0x00, 0x00, 0x93});
            }
        }
    }
    for (unsigned i = 0; i < 4; ++i) {
        uint8_t a = kBytes[next() % 6], x = kWords[next() % 3];
        Add(&code, {0x84, ModRm(3, a, kBytes[next() % 6]), 0x85, ModRm(3, x, kWords[next() % 3])});
        Add(&code, {0xA8, static_cast<uint8_t>(next()), 0xA9});
        AddDword(&code, next() << 8);
        Add(&code, {0x88, ModRm(3, a, kBytes[next() % 6]), 0x89, ModRm(3, x, kWords[next() % 3])});
        Add(&code, {0x8A, ModRm(3, a, kBytes[next() % 6]), 0x8B, ModRm(3, x, kWords[next() % 3])});
        Add(&code, {0x0F, 0xB6, ModRm(3, x, kBytes[next() % 6])});
        Add(&code, {0x0F, 0xB7, ModRm(3, x, kWords[next() % 3])});
        Add(&code, {static_cast<uint8_t>(0xB0 + kBytes[next() % 6]), static_cast<uint8_t>(next())});
        code.push_back(static_cast<uint8_t>(0xB8 + kWords[next() % 3]));
        AddDword(&code, next() * 0x10001u);
        Add(&code, {0xF9, 0xFE, ModRm(3, i % 2, kBytes[next() % 6])});
        Add(&code, flagsToEdx);
        if (!longMode) {
            Add(&code, {0xF9, static_cast<uint8_t>((i % 2 ? 0x48 : 0x40) + kWords[next() % 3])});
            Add(&code, flagsToEdx);
        }
        for (const Bytes& operand : MemoryOperands(x, absolute)) {
            for (uint8_t row : {0x84, 0x85, 0x8A, 0x8B, 0x8D}) {
                code.push_back(row);
                Add(&code, operand);
            }
            Add(&code, {0x0F, static_cast<uint8_t>(0xB6 + i % 2)});
            Add(&code, operand);
            // Reads alone, then rows without ModRM after a 16-bit one, then
            // the writes.
            Add(&code, {0x66, 0x01, 0xD0, 0x01, 0xD8, 0x31, 0xC3});
            code.push_back(static_cast<uint8_t>(0xB8 + kWords[next() % 3]));
            AddDword(&code, next());
            Add(&code, {0x75, 0x00, 0xA8, 0x01, 0x93});
            for (uint8_t row : {0x88, 0x89}) {
                code.push_back(row);
                Add(&code, operand);
            }
            Add(&code, {0xF9, 0xFE});
            Bytes incOrDec = operand;
            incOrDec[0] = static_cast<uint8_t>((incOrDec[0] & ~0x38) | (i % 2) << 3);
            Add(&code, incOrDec);
            Add(&code, flagsToEdx);
        }
        Add(&code, {0xEB, 0x01, 0x93});
    }
    // Shifts and rotates by 1 and by counts from 0 to beyond the width.
    // Register n (EAX or EBX; AL, BL, or with `high` AH, BH) takes a fresh
    // value first.
    auto shift = [&](uint8_t row, unsigned kind, bool high, std::optional<uint8_t> count) {
        uint8_t n = static_cast<uint8_t>((high ? 4 : 0) + (next() % 2 ? 3 : 0));
        code.push_back(static_cast<uint8_t>(0xB8 + (n & 3)));
        AddDword(&code, next() << 16 | next());
        Add(&code, {row, ModRm(3, kind, n)});
        if (count)
            code.push_back(*count);
        Add(&code, flagsToEdx);
    };
    for (unsigned kind : {0u, 1u, 4u, 5u, 7u}) {
        shift(0xD1, kind, false, std::nullopt);
        shift(0xD0, kind, false, std::nullopt);
        shift(0xD0, kind, true, std::nullopt);
        for (uint8_t count : {0, 1, 5, 31, 33}) {
            shift(0xC1, kind, false, count);
            shift(0xC0, kind, false, count);
        }
    }
    // MMX: MOVQ both ways and the packed integer rows, on registers and
    // memory (MM registers are any of the eight).
    for (uint8_t row :
         {0x6F, 0x7F, 0xD4, 0xDB, 0xDF, 0xEB, 0xEF, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE}) {
        Add(&code, {0x0F, row, ModRm(3, next() % 8, next() % 8)});
        for (const Bytes& operand : MemoryOperands(next() % 8, absolute)) {
            Add(&code, {0x0F, row});
            Add(&code, operand);
        }
    }
    // LOOP, with the outer count kept on the stack.
    Add(&code, {0x51, 0xB9, 0x03, 0x00, 0x00, 0x00, 0x01, 0xD0, 0x31, 0xC2, 0xE2, 0xFA, 0x59});
    return code;
}

// The whole program: the body run six times, then HLT.
Bytes Program(bool longMode) {
    uint32_t seed = 7;
    Bytes code = {0xB9, 0x06, 0x00, 0x00, 0x00};  // mov ecx, 6
    Bytes body = Body(longMode, &seed);
    Add(&code, body);
    // dec ecx (FF /1, valid in both modes); jnz back to the body.
    Add(&code, {0xFF, 0xC9, 0x0F, 0x85});
    AddDword(&code, static_cast<uint32_t>(-static_cast<int32_t>(body.size() + 8)));
    code.push_back(0xF4);
    return code;
}

// What the host can see of a machine at a report, but for memory.
std::string Seen(FlatMachine& m) {
    const CpuContext& c = m.cpu;
    std::string text;
    auto field = [&text](const char* name, uint64_t value) {
        text += std::string(name) + "=" + std::to_string(value) + " ";
    };
    for (int i = 0; i < 16; ++i)
        field("gpr", c.gpr[i]);
    for (int i = 0; i < 8; ++i)
        field("mm", c.fpuRegs[i][0]);
    field("rflags", c.rflags);
    field("rip", c.rip);
    field("count", c.instructionCount);
    field("cycles", c.cycles);
    field("ea", c.effectiveAddress);
    field("reg", c.reg);
    field("operandSize", c.operandSize);
    field("readAddress", c.readAddress);
    field("readLength", c.readLength);
    field("writeAddress", c.writeAddress);
    field("writeLength", c.writeLength);
    field("accessKinds", c.accessKinds);
    field("branchSource", c.lastBranchSource);
    field("branchMarker", c.branchMarker);
    field("status", c.lastStatus);
    for (uint64_t page : {kStack - 0x1000, kData, kData + 0x1000, kData + 0x2000})
        field("pageFlags", m.PageFlags(page));
    return text;
}

// The first address where the data or the stack differ, or 0.
uint64_t FirstDifference(FlatMachine& a, FlatMachine& b) {
    for (uint64_t start : {kStack - 0x1000, kData}) {
        uint64_t size = start == kData ? 0x3000 : 0x1000;
        const uint8_t *x = a.Host(start, size), *y = b.Host(start, size);
        for (uint64_t i = 0; i < size; ++i) {
            if (x[i] != y[i])
                return start + i;
        }
    }
    return 0;
}

void Prepare(FlatMachine& m, const Bytes& program, uint8_t runFlags, bool recordWrites) {
    m.Poke(kCode, program.data(), program.size());
    std::vector<uint8_t> data(0x3000);
    uint32_t x = 99;
    for (uint8_t& byte : data) {
        x = x * 69069 + 1;
        byte = static_cast<uint8_t>(x >> 24);
    }
    m.Poke(kData, data.data(), data.size());
    m.cpu.rip = kCode;
    m.cpu.gpr[kCpuRax] = 0x8123456789ABCDEFull;
    m.cpu.gpr[kCpuRdx] = 0xFEDCBA9876543210ull;
    m.cpu.gpr[kCpuRbx] = 0x00000000FFFFFFFFull;
    m.cpu.gpr[kCpuRsi] = kData;
    m.cpu.gpr[kCpuRdi] = 8;
    m.cpu.gpr[kCpuRbp] = kData + 0x1000;
    m.cpu.gpr[kCpuRsp] = kStack;
    m.cpu.runFlags |= runFlags;
    m.cpu.recordWrites = recordWrites;
}

struct Case {
    const char* name;
    uint8_t mode;
    uint8_t runFlags;
    bool recordWrites;
    uint32_t longestChunk;
};

class QuickForms : public testing::TestWithParam<Case> {};

// Runs the machine with plain instructions let pass and the reference that
// decodes and reports every instruction, in chunks of uneven length up to
// `longestChunk` drawn from `seed`, and compares them after each chunk.
// Between chunks, `betweenReports` may change both machines alike; it is
// given the report's number and the random number the chunk's length came
// from. The run ends at the first status other than a plain instruction's,
// left in `*last`.
void RunAlikeInChunks(FlatMachine& quick, FlatMachine& reference, uint32_t longestChunk,
                      uint32_t seed, const std::function<void(uint32_t, uint32_t)>& betweenReports,
                      CpuStatus* last) {
    quick.recordStatuses = false;
    reference.emptyCaches = true;
    for (uint32_t reports = 1; reports < 100000; ++reports) {
        seed = seed * 1103515245 + 12345;
        uint32_t chunk = 1 + (seed >> 16) % longestChunk;
        CpuStatus status = reference.Run(chunk);
        ASSERT_EQ(quick.Run(chunk), status) << "report " << reports;
        ASSERT_EQ(Seen(quick), Seen(reference))
            << "report " << reports << " at rip 0x" << std::hex << reference.cpu.rip;
        ASSERT_EQ(FirstDifference(quick, reference), 0u) << "report " << reports;
        *last = status;
        if (status > kCpuStatusRipSet)
            return;
        betweenReports(reports, seed);
    }
}

TEST_P(QuickForms, LeaveAtEveryReportWhatTheRowHandlersLeave) {
    const Case& c = GetParam();
    Bytes program = Program(c.mode == kCpuModeLong);
    // RIP-relative operands reach the data from up to 8 KB of code.
    ASSERT_LT(program.size(), 0x2000u);
    FlatMachine quick(c.mode), reference(c.mode);
    Prepare(quick, program, c.runFlags, c.recordWrites);
    Prepare(reference, program, c.runFlags, c.recordWrites);
    // Short chunks report most instructions somewhere, long ones let the
    // blocks that start at jump targets run from their kept decodes in the
    // later passes. The HLT ends the program with #GP.
    CpuStatus status = kCpuStatusDone;
    ASSERT_NO_FATAL_FAILURE(RunAlikeInChunks(
        quick, reference, c.longestChunk, 3,
        [&](uint32_t, uint32_t seed) {
            // What the host may change between reports, so that the forms
            // are seen to set it again: the page flags the accesses set, and
            // bits 32-63 that 32-bit results keep outside 64-bit mode.
            for (FlatMachine* m : {&quick, &reference}) {
                for (uint64_t page : {kData, kData + 0x1000, kData + 0x2000})
                    m->PageFlags(page) &= ~(cputest::kPageAccessed | cputest::kPageDirty);
                if (c.mode != kCpuModeLong) {
                    for (uint64_t& slot : m->cpu.gpr)
                        slot = (slot & 0xFFFFFFFF) | uint64_t{seed} << 32;
                }
            }
        },
        &status));
    ASSERT_EQ(status, kCpuStatusGeneralProtection)
        << "at rip 0x" << std::hex << reference.cpu.rip << " row 0x" << reference.cpu.savedRow;
    EXPECT_EQ(quick.cpu.rip, kCode + program.size() - 1);  // the HLT
    EXPECT_GT(quick.cpu.instructionCount, 4000u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, QuickForms,
    testing::Values(Case{"Protected32", kCpuModeProtected32, 0, false, 23},
                    Case{"Protected32LongRuns", kCpuModeProtected32, 0, false, 300},
                    Case{"Protected32RecordingBranchesAndWrites", kCpuModeProtected32,
                         kCpuRunRecordBranches, true, 300},
                    Case{"Long", kCpuModeLong, 0, false, 23},
                    Case{"LongLongRuns", kCpuModeLong, 0, false, 300},
                    Case{"LongRecordingBranchesAndWrites", kCpuModeLong, kCpuRunRecordBranches,
                         true, 300}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Runs the machine with plain instructions let pass and the reference that
// decodes and reports every instruction to their ends, which must be alike.
CpuStatus RunBothAlike(FlatMachine& quick, FlatMachine& reference) {
    quick.recordStatuses = false;
    reference.emptyCaches = true;
    CpuStatus status = reference.Run(1000);
    EXPECT_EQ(quick.Run(1000), status);
    EXPECT_EQ(Seen(quick), Seen(reference));
    EXPECT_EQ(FirstDifference(quick, reference), 0u);
    return status;
}

// A loop of an OUT, an instruction and a jump, whose kept decodes run quick
// with the page cache warm until the port callback, on the third pass,
// changes what they may do: the quick form must leave the instruction to
// its row handler, which faults exactly as on the reference.
struct Change {
    const char* name;
    Bytes instruction;
    std::function<void(FlatMachine&)> change;
};

class QuickFormsAfterAChange : public testing::TestWithParam<Change> {};

TEST_P(QuickFormsAfterAChange, LeaveTheInstructionToItsRow) {
    const Change& c = GetParam();
    // mov ecx, 6; l: out 80h, al; instruction; jmp +2; nop; nop; dec ecx;
    // jnz l; hlt
    Bytes program = {0xB9, 0x06, 0x00, 0x00, 0x00, 0xE6, 0x80};
    Add(&program, c.instruction);
    Add(&program, {0xEB, 0x02, 0x90, 0x90, 0xFF, 0xC9, 0x75,
                   static_cast<uint8_t>(-static_cast<int>(c.instruction.size() + 10)), 0xF4});
    FlatMachine quick(kCpuModeProtected32), reference(kCpuModeProtected32);
    for (FlatMachine* m : {&quick, &reference}) {
        Prepare(*m, program, 0, false);
        m->onPort = [m, &c, calls = 0](uint8_t, uint16_t, uint8_t, uint32_t*) mutable {
            if (++calls == 3)
                c.change(*m);
            return kCpuStatusDone;
        };
    }
    EXPECT_GE(RunBothAlike(quick, reference), kCpuStatusException);
    EXPECT_EQ(quick.cpu.gpr[kCpuRcx], 4u);  // the third pass faulted
}

// The jump's target, past the two NOPs.
uint64_t JumpTarget(const Bytes& instruction) {
    return kCode + 7 + instruction.size() + 4;
}

INSTANTIATE_TEST_SUITE_P(
    Changes, QuickFormsAfterAChange,
    testing::Values(Change{"DataLimitBelowTheOperand",
                           {0x8B, 0x06},
                           [](FlatMachine& m) { m.cpu.segments[kCpuSegDs].limit = kData + 2; }},
                    Change{"DataSegmentNotPresent",
                           {0x03, 0x06},
                           [](FlatMachine& m) { m.cpu.segments[kCpuSegDs].access &= 0x7F; }},
                    Change{"DataSegmentMadeReadOnly",
                           {0x01, 0x06},
                           [](FlatMachine& m) { m.cpu.segments[kCpuSegDs].access &= 0xFE; }},
                    // Each after a read that puts the page into the page cache.
                    Change{"PageMadeReadOnlyBeforeAStore",
                           {0x8B, 0x06, 0x89, 0x06},
                           [](FlatMachine& m) { m.PageFlags(kData) &= ~cputest::kPageWrite; }},
                    Change{"PageMadeReadOnlyBeforeAnUpdate",
                           {0x8B, 0x06, 0x30, 0x06},
                           [](FlatMachine& m) { m.PageFlags(kData) &= ~cputest::kPageWrite; }},
                    Change{"PageUnmappedBeforeARead",
                           {0x0F, 0xB6, 0x06},
                           [](FlatMachine& m) { m.Unmap(kData, 0x1000); }},
                    Change{"AlignmentCheckedOnAMisalignedRead",
                           {0x8B, 0x06, 0x8B, 0x46, 0x01},
                           [](FlatMachine& m) {
                               m.cpu.cr[0] |= 1ull << 18;
                               m.cpu.rflags |= kCpuFlagAc;
                           }},
                    Change{"JumpPastTheCodeLimit",
                           {0x01, 0xD0},
                           [](FlatMachine& m) {
                               m.cpu.segments[kCpuSegCs].limit = JumpTarget({0x01, 0xD0}) - 1;
                           }}),
    [](const testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });

// The guest's own segment loads take effect at once: a loop whose kept
// decodes run quick with the page cache warm loads DS from the descriptor
// table between its passes, and the third pass must see the new segment's
// base, limit and rights.
struct SegmentLoad {
    const char* name;
    uint16_t selector;
    Bytes instruction;
};

class QuickFormsAfterASegmentLoad : public testing::TestWithParam<SegmentLoad> {};

TEST_P(QuickFormsAfterASegmentLoad, SeeTheNewSegment) {
    const SegmentLoad& c = GetParam();
    const uint16_t flat = cputest::sel::kUserData | 3;
    // mov ecx, 3; mov ebx, flat; mov edx, selector
    Bytes program = {0xB9, 0x03, 0x00, 0x00, 0x00, 0xBB};
    AddDword(&program, flat);
    program.push_back(0xBA);
    AddDword(&program, c.selector);
    // l: mov edi, es:[1100h] keeps the page of the segment with a base warm.
    Bytes body = {0x26, 0x8B, 0x3D, 0x00, 0x11, 0x00, 0x00};
    Add(&body, c.instruction);
    // mov ds, bx; xchg edx, ebx; dec ecx; jnz l; hlt
    Add(&body, {0x8E, 0xDB, 0x87, 0xDA, 0xFF, 0xC9, 0x75,
                static_cast<uint8_t>(-static_cast<int>(body.size() + 8))});
    Add(&program, body);
    program.push_back(0xF4);
    FlatMachine quick(kCpuModeProtected32), reference(kCpuModeProtected32);
    for (FlatMachine* m : {&quick, &reference}) {
        Prepare(*m, program, 0, false);
        cputest::InstallDescriptorTables(*m);
        m->Store<uint32_t>(0x100, 0x11111111);
        m->Store<uint32_t>(0x1100, 0x22222222);
    }
    RunBothAlike(quick, reference);
    EXPECT_EQ(quick.cpu.gpr[kCpuRcx], 1u);  // the third pass faulted
}

INSTANTIATE_TEST_SUITE_P(
    Loads, QuickFormsAfterASegmentLoad,
    testing::Values(
        SegmentLoad{"LimitBelowTheOperand", cputest::sel::kUserData16 | 3, {0x8B, 0x06}},
        SegmentLoad{"NullSelector", 0, {0x8B, 0x06}},
        SegmentLoad{"ReadOnlyBeforeAnUpdate", cputest::sel::kReadOnlyData | 3, {0x01, 0x06}},
        SegmentLoad{"ReadOnlyBeforeAStore", cputest::sel::kReadOnlyData | 3, {0x89, 0x06}},
        // mov eax, [100h]; mov [esi], eax: the base moves the read to 1100h,
        // and the limit then refuses the store.
        SegmentLoad{"BaseMovesTheOperand",
                    cputest::sel::kOffsetData | 3,
                    {0x8B, 0x05, 0x00, 0x01, 0x00, 0x00, 0x89, 0x06}}),
    [](const testing::TestParamInfo<SegmentLoad>& info) { return std::string(info.param.name); });

// A jump into the middle of an instruction of its own block, kept from a
// pass where it was not taken: mov ecx, 3; mov ebx, 7; top: cmp ecx, 2; jnz
// top+6; mov al, 93h; dec ecx; jnz top; hlt. The second pass makes the
// block at top through MOV AL; on the third the jump lands on the immediate
// 93h, which is XCHG EBX, EAX, as on the first.
TEST(QuickFormsJumps, IntoAnInstructionOfTheirOwnBlock) {
    Bytes program = {0xB9, 0x03, 0x00, 0x00, 0x00, 0xBB, 0x07, 0x00, 0x00, 0x00, 0x83,
                     0xF9, 0x02, 0x75, 0x01, 0xB0, 0x93, 0xFF, 0xC9, 0x75, 0xF5, 0xF4};
    FlatMachine quick(kCpuModeProtected32), reference(kCpuModeProtected32);
    Prepare(quick, program, 0, false);
    Prepare(reference, program, 0, false);
    RunBothAlike(quick, reference);
    EXPECT_EQ(quick.cpu.gpr[kCpuRbx], 0x93u);  // from the second pass's MOV AL
}

// A jump of a kept block is linked to the decode its target lies at. Each
// program jumps over its start to the loop, whose first pass falls through
// every jump so that one block holds it, and rewrites that block in a later
// pass. The byte it writes is computed without a jump: cmp ecx, 6; sbb edx,
// edx; and edx, m; xor edx, v leaves DL = v while ECX >= 6, v ^ m after.
struct LinkedJump {
    const char* name;
    Bytes program;
};

class QuickFormsLinkedJumps : public testing::TestWithParam<LinkedJump> {};

TEST_P(QuickFormsLinkedJumps, FollowTheRewrittenBlock) {
    FlatMachine quick(kCpuModeProtected32), reference(kCpuModeProtected32);
    Prepare(quick, GetParam().program, 0, false);
    Prepare(reference, GetParam().program, 0, false);
    EXPECT_EQ(RunBothAlike(quick, reference), kCpuStatusGeneralProtection);
    EXPECT_EQ(quick.cpu.rip, kCode + GetParam().program.size() - 1);  // the HLT
}

// A program of `before`, the address of its byte `offset`, and `after`.
Bytes WithAddress(Bytes before, uint32_t offset, const Bytes& after) {
    AddDword(&before, static_cast<uint32_t>(kCode + offset));
    Add(&before, after);
    return before;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, QuickFormsLinkedJumps,
    testing::Values(
        // mov ecx, 13; jmp s; s: inc ebx; x: inc eax; DL = jnz x's
        // displacement, then jnz s's; mov [j+1], dl; dec ecx; test cl, 1; j:
        // jnz x; test ecx, ecx; jnz s; hlt. The block is the last made, so
        // the new jump decodes into the slot of the old.
        LinkedJump{
            "ItsDisplacementRewritten",
            WithAddress({0xB9, 0x0D, 0x00, 0x00, 0x00, 0xEB, 0x00, 0x43, 0x40, 0x83, 0xF9,
                         0x06, 0x19, 0xD2, 0x83, 0xE2, 0x0F, 0x83, 0xF2, 0xE8, 0x88, 0x15},
                        31, {0x49, 0xF6, 0xC1, 0x01, 0x75, 0xE8, 0x85, 0xC9, 0x75, 0xE3, 0xF4})},
        // mov ecx, 13; jmp s; s: dec ecx; test cl, 1; jnz t; DL = B8h, then
        // 40h; mov [p], dl; p: mov eax, 90909043h; t: inc ebx; test ecx,
        // ecx; jnz s; hlt. P becomes inc eax; inc ebx; nop; nop; nop: the
        // block is cut before it, and T comes back as a later decode.
        LinkedJump{
            "AnInstructionBeforeItsTargetRewritten",
            WithAddress({0xB9, 0x0D, 0x00, 0x00, 0x00, 0xEB, 0x00, 0x49, 0xF6,
                         0xC1, 0x01, 0x75, 0x16, 0x83, 0xF9, 0x06, 0x19, 0xD2,
                         0x83, 0xE2, 0xF8, 0x83, 0xF2, 0xB8, 0x88, 0x15},
                        30, {0xB8, 0x43, 0x90, 0x90, 0x90, 0x43, 0x85, 0xC9, 0x75, 0xDF, 0xF4})}),
    [](const testing::TestParamInfo<LinkedJump>& info) { return std::string(info.param.name); });

// The host rewrites a linked jump's target between reports at uneven
// distances: mov ecx, 401; jmp s; s: dec ecx; test cl, 1; jnz t; inc eax
// (three times); t: inc ebx, or inc edx after every other report; test ecx,
// ecx; jnz s; hlt. A block entered with few quiet steps left has compared
// only the bytes those may run, and a link must not reach past them.
TEST(QuickFormsLinkedJumps, SeeTheHostRewriteTheirTargetBetweenReports) {
    const Bytes program = {0xB9, 0x91, 0x01, 0x00, 0x00, 0xEB, 0x00, 0x49, 0xF6, 0xC1, 0x01,
                           0x75, 0x03, 0x40, 0x40, 0x40, 0x43, 0x85, 0xC9, 0x75, 0xF2, 0xF4};
    const uint64_t target = kCode + 16;
    FlatMachine quick(kCpuModeProtected32), reference(kCpuModeProtected32);
    Prepare(quick, program, 0, false);
    Prepare(reference, program, 0, false);
    CpuStatus status = kCpuStatusDone;
    ASSERT_NO_FATAL_FAILURE(RunAlikeInChunks(
        quick, reference, 12, 5,
        [&](uint32_t reports, uint32_t) {
            for (FlatMachine* m : {&quick, &reference})
                m->Poke(target, {static_cast<uint8_t>(reports & 1 ? 0x42 : 0x43)});
        },
        &status));
    EXPECT_EQ(status, kCpuStatusGeneralProtection);
    EXPECT_EQ(quick.cpu.rip, kCode + program.size() - 1);  // the HLT
    EXPECT_EQ(quick.cpu.gpr[kCpuRcx], 0u);
}

}  // namespace
