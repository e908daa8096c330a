// Rows of the differential harness and the cases built from them. A row
// says how an instruction is encoded and which of its results the
// architecture leaves undefined; the builder turns it into concrete cases:
// prefixes, a register or memory operand (with the address registers solved
// so that the operand lands where the case wants it), edge values, flags.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/cpu/difftest/state.h"

namespace difftest {

// splitmix64: small, and the same sequence everywhere for a seed.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t Below(uint64_t bound) { return Next() % bound; }

private:
    uint64_t state_;
};

// Where a row is compared: 64-bit mode against this machine's processor,
// 32-bit protected mode against the 32-bit reference.
constexpr uint8_t kMode64 = 0x1;
constexpr uint8_t kMode32 = 0x2;

enum class Operands : uint8_t {
    None,         // no ModRM
    ModRm,        // register and memory forms
    ModRmMemory,  // memory forms only
};

enum class Immediate : uint8_t {
    None,
    Byte,
    Word,
    Iz,      // 2 bytes with a 16-bit operand size, else 4
    Rel8,    // displacements that keep the target inside the code page
    Rel32,   // 2 bytes with 66 (this processor's 16-bit near branches)
    Offset,  // a memory offset of the address size (MOV moffs), at the target
    Iv,      // 2, 4 or 8 bytes by the operand width (MOV r,imm)
    Enter,   // a word and a byte (ENTER)
};

// How the row sizes its operand.
enum class Width : uint8_t {
    Byte,
    Decoded,  // 2, 4 or 8 by 66 and REX.W
    Legacy,   // 2 or 4 by mode and 66 (rows that ignore REX.W)
    Push,     // 8 or 2 in 64-bit mode, else the legacy width
    Word,
    Dword,
    DwordOrWord,  // 4, or 2 with 66 and no REX.W (MOVSXD's source)
};

// Prefix variants a row is run with (REX only in 64-bit mode).
constexpr uint16_t kVarOperandSize = 0x01;  // 66
constexpr uint16_t kVarRexW = 0x02;
constexpr uint16_t kVarRex = 0x04;          // REX with R, X, B (byte registers SPL..DIL, R8..R15)
constexpr uint16_t kVarAddressSize = 0x08;  // 67
constexpr uint16_t kVarSegment = 0x10;      // a segment override the case can honour
constexpr uint16_t kVarLock = 0x20;         // F0 (memory destinations only run)

// Stack use: the stack pointer is placed in the region.
enum class Stack : uint8_t { None, Push, Pop };

// How the fixed run enumerates a row's inputs.
constexpr uint8_t kEveryFirstByte = 0x1;  // the first operand takes all 256 byte values
constexpr uint8_t kEveryCondition = 0x2;  // all 32 combinations of CF, PF, ZF, SF and OF
// The 32-bit reference sets the flags before it finds a store refused
// (RCL, RCR): no 32-bit cases with a read-only target.
constexpr uint8_t kNoReadOnly32 = 0x4;
// The row's prepare places its operands at the case's target (string rows).
constexpr uint8_t kOwnTargets = 0x8;
// ModRM.reg holds a bit offset (BT Ev,Gv and its kin): it never forms the
// address, so that the row's prepare can choose it freely.
constexpr uint8_t kBitOffset = 0x10;
// The case sets and compares the x87 and SSE state (an FXRSTOR before its
// bytes, an FXSAVE after them, see vector.h) and runs up to the INT3 that
// follows (an x87 row may be a short sequence).
constexpr uint8_t kVectorState = 0x20;
// C1 is compared: the instruction defines it as this unit sets it.
constexpr uint8_t kCompareC1 = 0x40;

struct Case;

struct Row {
    std::string name;
    uint8_t opcode[3];
    uint8_t opcodeLength;
    uint8_t prefix = 0;  // a legacy prefix written first (F2, F3 of the string rows)
    Operands operands;
    int8_t regField;  // -1: any register; 0-7: the /digit of a group row
    Immediate immediate;
    Width width;
    uint8_t modes;
    uint16_t variants;
    Stack stack = Stack::None;
    uint8_t stackSlots = 1;   // operand-wide slots the stack access covers
    uint8_t memorySlots = 1;  // operand-wide slots the memory operand covers
    uint8_t options = 0;
    uint32_t needs = 0;           // features of the processor (host.h) it needs to run natively
    uint64_t undefinedFlags = 0;  // left undefined by the architecture in every case
    // Further results the architecture leaves undefined for this case.
    void (*undefined)(const Case& c, Masks& masks) = nullptr;
    // Inputs a row needs to be meaningful (operand values it depends on).
    void (*prepare)(Case& c) = nullptr;
};

// The rows; rows.cpp holds the table, rows_x87.cpp the x87 part.
const std::vector<Row>& Rows();
void AddX87Rows(std::vector<Row>& rows);
Row MakeRow(std::string name, std::initializer_list<uint8_t> opcode, Operands operands,
            Immediate immediate, Width width, uint8_t modes, uint16_t variants);

// Where a memory operand (or the stack access) lands.
enum class Target : uint8_t {
    Data,           // inside the read/write pages, any alignment
    DataCrossing,   // across two read/write pages
    ReadOnly,       // inside the read-only page
    IntoReadOnly,   // from read/write into read-only
    OutOfReadOnly,  // from read-only into read/write
    NoAccess,       // inside the page without access
    IntoNoAccess,   // from read/write into no access
    OutOfNoAccess,  // from no access into read/write
    NonCanonical,   // 64-bit only
    Kernel,         // 64-bit only: canonical, above user space
    Count,
};

const char* TargetName(Target target);

// How the address of a memory operand is formed.
struct Address {
    int base = -1;   // register, or -1
    int index = -1;  // register, or -1
    unsigned scale = 0;
    unsigned dispSize = 0;  // 0, 1 or 4
    bool ripRelative = false;
    int64_t displacement = 0;
};

struct Case {
    const Row* row = nullptr;
    uint8_t mode = kMode64;
    uint16_t variants = 0;      // the prefix variants this case uses
    uint8_t rex = 0;            // REX byte, 0 when none
    uint8_t segmentPrefix = 0;  // the segment override byte, 0 when none
    uint8_t bytes[32] = {};     // an x87 pair is two instructions
    uint8_t length = 0;
    unsigned width = 0;   // operand width in bytes
    bool memory = false;  // ModRM memory form
    Address address;
    Target target = Target::Data;
    uint64_t operandAddress = 0;  // memory operand or stack access
    uint32_t operandBytes = 0;
    uint8_t reg = 0;         // ModRM reg register (with REX.R)
    uint8_t rm = 0;          // ModRM rm register of a register form (with REX.B)
    uint64_t immediate = 0;  // as encoded, zero-extended
    MachineState in = {};
    // Bytes the case stores into the region before it runs.
    uint64_t valueAddress = 0;
    uint8_t value[112] = {};  // up to an FNSAVE image
    uint32_t valueBytes = 0;

    std::string Describe() const;
};

// What a case is built from.
struct Choice {
    uint16_t variants = 0;
    bool memory = false;
    Target target = Target::Data;
    uint64_t first = 0;   // value of the destination (reg, accumulator, memory)
    uint64_t second = 0;  // value of the source (rm register, memory, immediate)
    uint64_t flags = 0;   // status flags and DF to start with
    uint64_t salt = 0;    // seeds the registers the case does not choose
};

// Builds a case; false when the choice cannot be encoded (a target the form
// cannot reach, a variant the mode lacks).
bool BuildCase(const Row& row, uint8_t mode, const Choice& choice, Case* c);

// The count a group-2, SHLD or SHRD case shifts by, before masking; -1 for
// other rows.
int ShiftCount(const Case& c);

// Register n of a state at `width` bytes (byte registers 4-7 are AH..BH
// without REX), and a store that keeps the register's other bits.
uint64_t RegisterValue(const MachineState& state, bool rex, unsigned n, unsigned width);
void SetRegisterValue(MachineState* state, bool rex, unsigned n, unsigned width, uint64_t value);

// The edge values of a width (the low `width` bytes count).
const std::vector<uint64_t>& EdgeValues(unsigned width);

// The operand width of a row under a mode and prefixes.
unsigned OperandWidth(const Row& row, uint8_t mode, uint16_t variants);

}  // namespace difftest
