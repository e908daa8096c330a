#include "tests/cpu/difftest/cases.h"

#include <cstdio>
#include <cstring>

#include "tests/cpu/difftest/layout.h"

namespace difftest {
namespace {

constexpr int kRsp = 4;
constexpr int kRbp = 5;
constexpr uint64_t kCompared = 0x8D5 | 0x400;  // status flags and DF

bool Canonical(uint64_t value) {
    return static_cast<uint64_t>(static_cast<int64_t>(value << 16) >> 16) == value;
}

uint64_t Mask(unsigned bytes) {
    return bytes >= 8 ? ~0ull : (1ull << (8 * bytes)) - 1;
}

void SetOperandRegister(Case* c, unsigned n, unsigned width, uint64_t value) {
    SetRegisterValue(&c->in, c->rex != 0, n, width, value);
}

// An address of `bytes` bytes at the target; false when the mode lacks it.
bool PickTarget(Target target, uint32_t bytes, bool mode64, Random& random, uint64_t* address) {
    auto inside = [&](uint64_t page, uint64_t pages) {
        uint64_t span = pages * kPageSize - bytes;
        return page + random.Below(span + 1);
    };
    auto crossing = [&](uint64_t boundary) {
        if (bytes < 2)
            return false;
        *address = boundary - 1 - random.Below(bytes - 1);
        return true;
    };
    switch (target) {
        case Target::Data: {
            // Stay inside one page; crossings have their own kind.
            uint64_t page = kDataBase + random.Below(kDataSize / kPageSize) * kPageSize;
            *address = inside(page, 1);
            return true;
        }
        case Target::DataCrossing:
            return crossing(kDataBase + (1 + random.Below(kDataSize / kPageSize - 1)) * kPageSize);
        case Target::ReadOnly:
            *address = inside(kReadOnlyPage, 1);
            return true;
        case Target::IntoReadOnly:
            return crossing(kReadOnlyPage);
        case Target::OutOfReadOnly:
            return crossing(kAfterReadOnlyPage);
        case Target::NoAccess:
            *address = inside(kNoAccessPage, 1);
            return true;
        case Target::IntoNoAccess:
            return crossing(kNoAccessPage);
        case Target::OutOfNoAccess:
            return crossing(kAfterNoAccessPage);
        case Target::NonCanonical:
            if (!mode64)
                return false;
            *address = random.Below(2) ? 0x0000800000000000ull + random.Below(1ull << 40)
                                       : 0xFFFF7FFF00000000ull + random.Below(1ull << 31);
            return true;
        case Target::Kernel:
            if (!mode64)
                return false;
            *address = 0xFFFF800000000000ull + (random.Below(1ull << 40) & ~0xFFFull);
            return true;
        case Target::Count:
            break;
    }
    return false;
}

bool Writable(uint64_t address) {
    PageRights rights = RightsOf(address & ~(kPageSize - 1));
    return rights == PageRights::ReadWrite || rights == PageRights::ReadWriteExecute;
}

// The value bytes go into the region only where both ends are writable
// (elsewhere the operand is whatever the region holds).
void PlaceValue(Case* c, uint64_t address, uint64_t value, uint32_t bytes) {
    if (address < kDataBase || address + bytes > kRegionBase + kRegionSize)
        return;
    if (!Writable(address) || !Writable(address + bytes - 1))
        return;
    c->valueAddress = address;
    c->valueBytes = bytes;
    std::memcpy(c->value, &value, bytes > 8 ? 8 : bytes);
}

enum class Form : uint8_t {
    Base,
    BaseDisp8,
    BaseDisp32,
    BaseIndex,
    IndexDisp32,
    RipRelative,
    Absolute
};
constexpr int kFormCount = 7;

// Chooses an address form that reaches `target` and sets its registers.
// `avoid` (-1 for none) is a register that must not take part.
bool SolveAddress(Case* c, uint64_t target, unsigned addressBits, bool keepRsp, int avoid,
                  Random& random) {
    bool mode64 = c->mode == kMode64;
    bool rex = c->rex != 0;
    unsigned registers = rex ? 16 : 8;
    uint64_t addressMask = addressBits == 64 ? ~0ull : (1ull << addressBits) - 1;
    bool inRegion = target >= kRegionBase && target < kRegionBase + kRegionSize;
    Address& a = c->address;
    for (int attempt = 0; attempt < 16; ++attempt) {
        a = Address{};
        auto pick = [&](bool asIndex) {
            int n;
            do {
                n = static_cast<int>(random.Below(registers));
            } while ((n == kRsp && (asIndex || keepRsp)) || (asIndex && n == a.base) || n == avoid);
            return n;
        };
        auto form = static_cast<Form>(random.Below(kFormCount));
        switch (form) {
            case Form::Base:
            case Form::BaseDisp8:
            case Form::BaseDisp32:
            case Form::BaseIndex:
                a.base = pick(false);
                a.dispSize = form == Form::BaseDisp8 ? 1 : form == Form::BaseDisp32 ? 4 : 0;
                if (form == Form::BaseIndex) {
                    a.index = pick(true);
                    a.scale = static_cast<unsigned>(random.Below(4));
                    a.dispSize = random.Below(2) ? 1 : 0;
                }
                break;
            case Form::IndexDisp32:
                a.index = pick(true);
                a.scale = static_cast<unsigned>(random.Below(4));
                a.dispSize = 4;
                break;
            case Form::RipRelative:
                if (!mode64 || !inRegion)
                    continue;
                a.ripRelative = true;
                a.dispSize = 4;
                break;
            case Form::Absolute:
                if (!inRegion)
                    continue;
                a.dispSize = 4;
                break;
        }
        // An RBP or R13 base without a displacement needs a zero disp8.
        if (a.base >= 0 && (a.base & 7) == kRbp && a.dispSize == 0)
            a.dispSize = 1;
        if (a.dispSize == 1) {
            a.displacement = static_cast<int8_t>(random.Next());
        } else if (a.dispSize == 4) {
            a.displacement = static_cast<int32_t>(random.Next());
        }
        if (a.ripRelative)
            return true;  // the displacement follows once the length is known
        if (a.base < 0 && a.index < 0) {
            a.displacement = static_cast<int32_t>(target);
            if ((static_cast<uint64_t>(a.displacement) & addressMask) != target)
                continue;
            return true;
        }
        if (a.base < 0) {
            // index << scale + disp32 = target.
            uint64_t k = random.Below(1u << 16);
            uint64_t index = (target >> a.scale) - k;
            a.displacement = static_cast<int64_t>(target - (index << a.scale));
            if (a.displacement != static_cast<int32_t>(a.displacement))
                continue;
            c->in.gpr[a.index] = (c->in.gpr[a.index] & ~addressMask) | (index & addressMask);
            return true;
        }
        uint64_t index = 0;
        if (a.index >= 0) {
            index = random.Below(4) ? random.Below(0x2000) - 0x1000 : random.Next();
            c->in.gpr[a.index] = (c->in.gpr[a.index] & ~addressMask) | (index & addressMask);
        }
        uint64_t base = target - (index << a.scale) - static_cast<uint64_t>(a.displacement);
        base = (c->in.gpr[a.base] & ~addressMask) | (base & addressMask);
        if (a.base == kRsp && c->mode == kMode64 && !Canonical(base))
            continue;
        c->in.gpr[a.base] = base;
        return true;
    }
    return false;
}

// ModRM, SIB and displacement of a memory operand.
void EncodeAddress(const Case& c, unsigned reg, uint8_t* out, unsigned* length) {
    const Address& a = c.address;
    unsigned r = reg & 7;
    unsigned n = 0;
    unsigned mod = a.dispSize == 1 ? 1 : a.dispSize == 4 && a.base >= 0 ? 2 : 0;
    if (a.ripRelative || (a.base < 0 && a.index < 0 && c.mode == kMode32)) {
        out[n++] = static_cast<uint8_t>(r << 3 | 5);
    } else if (a.index < 0 && a.base >= 0 && (a.base & 7) != kRsp) {
        out[n++] = static_cast<uint8_t>(mod << 6 | r << 3 | (a.base & 7));
    } else {
        unsigned index = a.index < 0 ? 4 : a.index & 7;
        unsigned base = a.base < 0 ? 5 : a.base & 7;
        out[n++] = static_cast<uint8_t>(mod << 6 | r << 3 | 4);
        out[n++] = static_cast<uint8_t>(a.scale << 6 | index << 3 | base);
    }
    auto displacement = static_cast<uint64_t>(a.displacement);
    for (unsigned i = 0; i < a.dispSize; ++i)
        out[n++] = static_cast<uint8_t>(displacement >> (8 * i));
    *length = n;
}

unsigned ImmediateBytes(const Row& row, unsigned width, uint16_t variants) {
    switch (row.immediate) {
        case Immediate::None:
            return 0;
        case Immediate::Byte:
        case Immediate::Rel8:
            return 1;
        case Immediate::Word:
            return 2;
        case Immediate::Iz:
            return width == 2 ? 2 : 4;
        case Immediate::Rel32:
            return variants & kVarOperandSize ? 2 : 4;
        case Immediate::Offset:
            return 0;  // by the address size, see BuildCase
        case Immediate::Iv:
            return width;
        case Immediate::Enter:
            return 3;
    }
    return 0;
}

}  // namespace

uint64_t RegisterValue(const MachineState& state, bool rex, unsigned n, unsigned width) {
    if (width == 1 && n >= 4 && n < 8 && !rex)
        return (state.gpr[n - 4] >> 8) & 0xFF;
    return state.gpr[n] & Mask(width);
}

void SetRegisterValue(MachineState* state, bool rex, unsigned n, unsigned width, uint64_t value) {
    if (width == 1 && n >= 4 && n < 8 && !rex) {
        uint64_t& slot = state->gpr[n - 4];
        slot = (slot & ~0xFF00ull) | (value & 0xFF) << 8;
        return;
    }
    uint64_t mask = Mask(width);
    state->gpr[n] = (state->gpr[n] & ~mask) | (value & mask);
}

const char* TargetName(Target target) {
    static const char* const kNames[] = {
        "data",      "data crossing",  "read-only",        "into read-only", "out of read-only",
        "no access", "into no access", "out of no access", "non-canonical",  "kernel",
    };
    return target < Target::Count ? kNames[static_cast<int>(target)] : "?";
}

const std::vector<uint64_t>& EdgeValues(unsigned width) {
    static const std::vector<uint64_t> kByWidth[4] = {
        {0, 1, 0x0F, 0x10, 0x7F, 0x80, 0xFF, 0x5A},
        {0, 1, 0x0F, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 0x9C3A},
        {0, 1, 0xFF, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x5A3C96E1},
        {0, 1, 0xFFFFFFFF, 0x100000000, 0x7FFFFFFFFFFFFFFF, 0x8000000000000000, 0xFFFFFFFFFFFFFFFF,
         0x96E15A3C0F1E2D4B},
    };
    return kByWidth[width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3];
}

unsigned OperandWidth(const Row& row, uint8_t mode, uint16_t variants) {
    bool opsize = variants & kVarOperandSize;
    switch (row.width) {
        case Width::Byte:
            return 1;
        case Width::Decoded:
            return variants & kVarRexW ? 8 : opsize ? 2 : 4;
        case Width::Legacy:
            return opsize ? 2 : 4;
        case Width::Push:
            // REX.W wins over 66 in 64-bit mode.
            if (mode == kMode64)
                return opsize && !(variants & kVarRexW) ? 2 : 8;
            return opsize ? 2 : 4;
        case Width::Word:
            return 2;
        case Width::Dword:
            return 4;
        case Width::DwordOrWord:
            return opsize && !(variants & kVarRexW) ? 2 : 4;
    }
    return 4;
}

bool BuildCase(const Row& row, uint8_t mode, const Choice& choice, Case* c) {
    *c = Case{};
    c->row = &row;
    c->mode = mode;
    c->variants = choice.variants;
    c->target = choice.target;
    bool mode64 = mode == kMode64;
    bool rexPresent = choice.variants & (kVarRex | kVarRexW);
    if (!mode64 && rexPresent)
        return false;
    bool offsetRow = row.immediate == Immediate::Offset;
    // The 32-bit reference does not check LOCK as the processor does.
    if (!mode64 && (choice.variants & kVarLock))
        return false;
    if (choice.memory && row.operands == Operands::None)
        return false;
    bool readOnly = choice.target == Target::ReadOnly || choice.target == Target::IntoReadOnly ||
                    choice.target == Target::OutOfReadOnly;
    if (!mode64 && (row.options & kNoReadOnly32) && readOnly)
        return false;
    c->memory =
        row.operands == Operands::ModRmMemory || (choice.memory && row.operands != Operands::None);
    Random random(choice.salt * 0x2545F4914F6CDD1Dull + row.opcode[0] * 131 + row.opcode[1]);

    unsigned width = OperandWidth(row, mode, choice.variants);
    c->width = width;
    for (int i = 0; i < (mode64 ? 16 : 8); ++i)
        c->in.gpr[i] = mode64 ? random.Next() : random.Next() & 0xFFFFFFFF;
    c->in.rip = kCodeStart;
    c->in.rflags = 0x202 | (choice.flags & kCompared);

    // Registers of the ModRM byte, or of the opcode's low three bits.
    if (rexPresent) {
        c->rex = static_cast<uint8_t>(0x40 | (choice.variants & kVarRexW ? 8 : 0) |
                                      random.Below(8));  // R, X, B at random
    }
    if (row.operands == Operands::None) {
        unsigned n = (row.opcode[row.opcodeLength - 1] & 7) | (c->rex & 1 ? 8 : 0);
        c->reg = static_cast<uint8_t>(n);
        SetOperandRegister(c, n, width, choice.first);
        SetOperandRegister(c, 0, width, choice.first);
    } else if (row.regField >= 0) {
        c->rex &= ~4;  // a /digit takes no REX.R
        c->reg = static_cast<uint8_t>(row.regField);
    } else {
        c->reg = static_cast<uint8_t>(random.Below(8) | (c->rex & 4 ? 8 : 0));
        SetOperandRegister(c, c->reg, width, choice.first);
    }
    if (row.operands != Operands::None && !c->memory) {
        c->rm = static_cast<uint8_t>(random.Below(8) | (c->rex & 1 ? 8 : 0));
        SetOperandRegister(c, c->rm, width, choice.second);
    }

    // The processor cannot even start with a non-canonical stack pointer.
    if (mode64)
        c->in.gpr[kRsp] = static_cast<uint64_t>(static_cast<int64_t>(c->in.gpr[kRsp] << 16) >> 16);

    // The stack: its access lands on the target when no memory operand does.
    if (row.stack != Stack::None) {
        uint32_t bytes = width * row.stackSlots;
        Target target = c->memory ? Target::Data : choice.target;
        uint64_t start;
        if (!PickTarget(target, bytes, mode64, random, &start))
            return false;
        if (!mode64 && start > 0xFFFFFFFF)
            return false;
        if (!c->memory) {
            c->operandAddress = start;
            c->operandBytes = bytes;
        }
        c->in.gpr[kRsp] = row.stack == Stack::Push ? start + bytes : start;
        if (row.stack == Stack::Pop && !c->memory)
            PlaceValue(c, start, choice.second, width);
    }

    // The memory operand; its address registers come last so that they hold.
    unsigned addressBits = mode64 ? (choice.variants & kVarAddressSize ? 32 : 64)
                                  : (choice.variants & kVarAddressSize ? 16 : 32);
    if (c->memory) {
        if (addressBits == 16)
            return false;
        c->operandBytes = width * row.memorySlots;
        if (!PickTarget(choice.target, c->operandBytes, mode64, random, &c->operandAddress))
            return false;
        if (addressBits == 32 && c->operandAddress > 0xFFFFFFFF)
            return false;
        c->rex &= ~3;  // REX.X and REX.B now come from the address registers
        int avoid = row.options & kBitOffset ? c->reg : -1;
        if (!SolveAddress(c, c->operandAddress, addressBits, row.stack != Stack::None, avoid,
                          random))
            return false;
        if (c->address.base >= 8)
            c->rex |= 1;
        if (c->address.index >= 8)
            c->rex |= 2;
        PlaceValue(c, c->operandAddress, choice.second, c->operandBytes);
    }

    // MOV moffs: the offset immediate addresses the target.
    if (offsetRow) {
        if (addressBits == 16)
            return false;
        c->operandBytes = width;
        if (!PickTarget(choice.target, width, mode64, random, &c->operandAddress))
            return false;
        if (addressBits == 32 && c->operandAddress > 0xFFFFFFFF)
            return false;
        PlaceValue(c, c->operandAddress, choice.second, width);
    }

    // Bytes: prefixes, opcode, ModRM, immediate.
    uint8_t* out = c->bytes;
    unsigned n = 0;
    if (row.prefix)
        out[n++] = row.prefix;
    if (choice.variants & kVarLock)
        out[n++] = 0xF0;
    if (choice.variants & kVarSegment) {
        // No CS override: the 32-bit reference lets a store through CS.
        static const uint8_t kMode32Segments[] = {0x26, 0x36, 0x3E, 0x64, 0x65};
        static const uint8_t kMode64Segments[] = {0x26, 0x2E, 0x36, 0x3E, 0x65};
        c->segmentPrefix =
            mode64 ? kMode64Segments[random.Below(5)] : kMode32Segments[random.Below(5)];
        out[n++] = c->segmentPrefix;
    }
    if (choice.variants & kVarAddressSize)
        out[n++] = 0x67;
    if (choice.variants & kVarOperandSize)
        out[n++] = 0x66;
    if (c->rex)
        out[n++] = c->rex;
    for (unsigned i = 0; i < row.opcodeLength; ++i)
        out[n++] = row.opcode[i];
    unsigned immediateBytes =
        offsetRow ? addressBits / 8 : ImmediateBytes(row, width, choice.variants);
    unsigned modrmAt = n;
    if (row.operands != Operands::None) {
        if (c->memory) {
            unsigned length;
            EncodeAddress(*c, c->reg, out + n, &length);
            n += length;
        } else {
            out[n++] = static_cast<uint8_t>(0xC0 | (c->reg & 7) << 3 | (c->rm & 7));
        }
    }
    uint64_t immediate = offsetRow ? c->operandAddress : choice.second;
    if (row.immediate == Immediate::Rel8 || row.immediate == Immediate::Rel32) {
        // A target inside the jump itself would loop or run its bytes.
        int64_t span = row.immediate == Immediate::Rel8 ? 0x70 : 0x600;
        int64_t displacement;
        do {
            displacement = static_cast<int64_t>(random.Below(2 * span)) - span;
        } while (displacement < 0 && displacement >= -static_cast<int64_t>(n + immediateBytes));
        immediate = static_cast<uint64_t>(displacement);
    }
    c->immediate = immediate & Mask(immediateBytes);
    for (unsigned i = 0; i < immediateBytes; ++i)
        out[n++] = static_cast<uint8_t>(immediate >> (8 * i));
    c->length = static_cast<uint8_t>(n);
    if (c->address.ripRelative) {
        // Relative to the end of the whole instruction.
        uint64_t displacement = c->operandAddress - (c->in.rip + n);
        unsigned at = modrmAt + 1;
        for (unsigned i = 0; i < 4; ++i)
            out[at + i] = static_cast<uint8_t>(displacement >> (8 * i));
        c->address.displacement = static_cast<int32_t>(displacement);
    }
    if (row.prepare)
        row.prepare(*c);
    // The processor cannot even start with a non-canonical stack pointer.
    return !mode64 || Canonical(c->in.gpr[kRsp]);
}

std::string Case::Describe() const {
    char text[1024];
    int n = std::snprintf(text, sizeof text, "%s [%s]", row->name.c_str(),
                          mode == kMode64 ? "64" : "32");
    for (unsigned i = 0; i < length; ++i)
        n += std::snprintf(text + n, sizeof text - n, " %02X", bytes[i]);
    if (memory || row->stack != Stack::None || row->immediate == Immediate::Offset) {
        n += std::snprintf(text + n, sizeof text - n, " | %s %#llx+%u", TargetName(target),
                           static_cast<unsigned long long>(operandAddress), operandBytes);
    }
    n += std::snprintf(text + n, sizeof text - n, " | in flags %#llx",
                       static_cast<unsigned long long>(in.rflags));
    static const char* const kNames[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                           "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
    unsigned count = mode == kMode64 ? 16 : 8;
    for (unsigned i = 0; i < count; ++i) {
        n += std::snprintf(text + n, sizeof text - n, "%s%s=%llx", i % 4 ? " " : "\n    ",
                           kNames[i], static_cast<unsigned long long>(in.gpr[i]));
    }
    if (valueBytes) {
        n += std::snprintf(text + n, sizeof text - n,
                           "\n    memory %#llx:", static_cast<unsigned long long>(valueAddress));
        for (unsigned i = 0; i < valueBytes && i < 8; ++i)
            n += std::snprintf(text + n, sizeof text - n, " %02X", value[i]);
    }
    return text;
}

}  // namespace difftest
