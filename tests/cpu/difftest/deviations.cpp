#include "tests/cpu/difftest/deviations.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "cpu/x87/fpu.h"
#include "tests/cpu/difftest/host.h"
#include "tests/cpu/difftest/layout.h"

namespace difftest {
namespace {

constexpr int kRcx = 1;
constexpr int kRsp = 4;
constexpr int kRbp = 5;
constexpr int kRsi = 6;
constexpr int kRdi = 7;
constexpr int kVectorInvalidOpcode = 6;
constexpr int kVectorStackFault = 12;
constexpr int kVectorGeneralProtection = 13;
constexpr int kVectorPageFault = 14;

bool Canonical(uint64_t address) {
    return static_cast<uint64_t>(static_cast<int64_t>(address << 16) >> 16) == address;
}

// An RBP index selects SS as an RBP base does: a non-canonical address
// then raises #SS where the processor raises #GP (a #GP for anything else,
// an instruction longer than 15 bytes, stays).
bool CoversRbpIndex(const Case& c, const Outcome& reference) {
    bool fsOrGs = c.segmentPrefix == 0x64 || c.segmentPrefix == 0x65;  // the others do nothing
    bool canonical =
        Canonical(c.operandAddress) && Canonical(c.operandAddress + c.operandBytes - 1);
    return c.memory && c.mode == kMode64 && !fsOrGs && c.address.index == kRbp &&
           c.address.base != kRsp && c.address.base != kRbp && !canonical &&
           reference.vector == kVectorGeneralProtection;
}
void AdjustRbpIndex(const Case&, Outcome& reference, Masks&) {
    reference.vector = kVectorStackFault;
}

// 66 before RET or RET Iw in 64-bit mode (without REX.W): Intel processors
// ignore it, pop eight bytes and jump to them, so the reference either
// raised #GP for a target that is not canonical (RSP unchanged) or moved
// RSP eight bytes (and the immediate) on. A 2-byte pop gives neither: its
// target is a canonical word and it moves RSP by two.
bool EightByteReturn(const Case& c, const Outcome& reference) {
    uint8_t opcode = c.row->opcode[0];
    bool ret = c.row->opcodeLength == 1 && (opcode == 0xC2 || opcode == 0xC3) &&
               c.row->stack == Stack::Pop;
    if (!ret || c.mode != kMode64 || !(c.variants & kVarOperandSize) || (c.variants & kVarRexW))
        return false;
    uint64_t popped = 8 + (opcode == 0xC2 ? c.immediate & 0xFFFF : 0);
    return reference.vector == kVectorGeneralProtection ||
           (reference.vector < 0 && reference.state.gpr[kRsp] == c.in.gpr[kRsp] + popped);
}

// 66 before a near relative branch, RET or RET Iw in 64-bit mode: a 16-bit
// operand size (a 16-bit displacement and the target cut to 16 bits, a
// 2-byte pop), as AMD processors do it; Intel processors ignore the prefix
// there. The relative branches go by the host's maker; RET by the
// reference's outcome.
bool CoversShortBranch(const Case& c, const Outcome& reference) {
    static const bool intel = HostIsIntel();
    bool branch = c.row->immediate == Immediate::Rel8 || c.row->immediate == Immediate::Rel32;
    return (intel && branch && c.mode == kMode64 && (c.variants & kVarOperandSize)) ||
           EightByteReturn(c, reference);
}
void SkipCase(const Case&, Outcome&, Masks& masks) {
    masks.everything = true;
}

// A store across a page boundary whose second page refuses it: the machine's
// page walk keeps the bytes already stored in the first page; the processor
// stores nothing.
bool CoversPartialStore(const Case& c, const Outcome& reference) {
    return reference.vector == kVectorPageFault &&
           (c.target == Target::IntoReadOnly || c.target == Target::IntoNoAccess);
}
void AdjustPartialStore(const Case& c, Outcome&, Masks& masks) {
    uint64_t boundary = (c.operandAddress | (kPageSize - 1)) + 1;
    masks.IgnoreMemory(c.operandAddress, static_cast<uint32_t>(boundary - c.operandAddress));
}

// A read-modify-write operand that starts on a read-only page and ends on a
// writable one: the write right is judged by the page the read ended on, so
// the operation runs and sets RFLAGS before the write faults.
bool CoversLateRightsCheck(const Case& c, const Outcome& reference) {
    return c.memory && c.target == Target::OutOfReadOnly && reference.vector == kVectorPageFault;
}
void MaskFlags(const Case&, Outcome&, Masks& masks) {
    masks.flags = ~0ull;
}

// PUSHA stopped by a fault keeps the slots it stored before the fault.
bool CoversPartialPusha(const Case& c, const Outcome& reference) {
    return c.row->opcode[0] == 0x60 && c.row->opcodeLength == 1 && c.mode == kMode32 &&
           reference.vector >= 0;
}
void MaskPushedSlots(const Case& c, Outcome&, Masks& masks) {
    masks.IgnoreMemory(c.operandAddress, c.operandBytes);
}

// POPA stopped by a fault keeps the registers it popped before the fault;
// the processor leaves every register as it was.
bool CoversPartialPopa(const Case& c, const Outcome& reference) {
    return c.row->opcode[0] == 0x61 && c.row->opcodeLength == 1 && c.mode == kMode32 &&
           reference.vector >= 0;
}
void MaskPoppedRegisters(const Case&, Outcome&, Masks& masks) {
    for (int i = 0; i < 8; ++i) {
        if (i != kRsp)
            masks.registers[i] = ~0ull;
    }
}

// SAHF and LAHF raise #UD in 64-bit mode, although the CPUID table
// announces them there (as this processor does).
bool CoversFlagsByteInLongMode(const Case& c, const Outcome&) {
    uint8_t opcode = c.row->opcode[0];
    return c.mode == kMode64 && c.row->opcodeLength == 1 && (opcode == 0x9E || opcode == 0x9F);
}
void AdjustInvalidOpcode(const Case& c, Outcome& reference, Masks&) {
    reference.state = c.in;
    reference.vector = kVectorInvalidOpcode;
    reference.faultAddress = 0;
}

// A 32-bit register shifted or rotated by a count that masks to 0 keeps bits
// 32-63; the processor clears them.
bool CoversZeroCountShift(const Case& c, const Outcome&) {
    int count = ShiftCount(c);
    return count >= 0 && c.mode == kMode64 && !c.memory && c.width == 4 && (count & 31) == 0;
}
void MaskUpperHalf(const Case& c, Outcome&, Masks& masks) {
    masks.registers[c.rm] |= 0xFFFFFFFF00000000ull;
}

// ENTER probes its new frame for writing before it commits RSP and RBP; the
// processor does not touch the frame, so a frame on a page that refuses
// writes faults only here.
bool CoversEnterProbe(const Case& c, const Outcome& reference) {
    if (c.row->opcode[0] != 0xC8 || c.row->opcodeLength != 1 || reference.vector >= 0)
        return false;
    uint64_t size = c.immediate & 0xFFFF;
    uint64_t first = reference.state.gpr[kRsp];
    uint64_t last = first + (size ? size : 1) - 1;
    for (uint64_t page = first & ~(kPageSize - 1); page <= last; page += kPageSize) {
        bool inside = page >= kRegionBase && page < kRegionBase + kRegionSize;
        PageRights rights = RightsOf(page);
        if (!inside || (rights != PageRights::ReadWrite && rights != PageRights::ReadWriteExecute))
            return true;
    }
    return false;
}
void AdjustEnterProbe(const Case& c, Outcome& reference, Masks&) {
    reference.state = c.in;
    reference.vector = kVectorPageFault;
}

// LOOP, LOOPE and LOOPNE with a 32-bit count in 64-bit mode (67) change
// only ECX; the processor clears bits 32-63 of RCX.
bool CoversLoopCount(const Case& c, const Outcome&) {
    uint8_t opcode = c.row->opcode[0];
    return c.mode == kMode64 && c.row->opcodeLength == 1 && opcode >= 0xE0 && opcode <= 0xE2 &&
           (c.variants & kVarAddressSize);
}
void MaskCounterUpperHalf(const Case&, Outcome&, Masks& masks) {
    masks.registers[kRcx] |= 0xFFFFFFFF00000000ull;
}

bool IsString(const Case& c, uint8_t first, uint8_t last) {
    uint8_t opcode = c.row->opcode[0];
    return c.row->opcodeLength == 1 && opcode >= first && opcode <= last &&
           (c.row->options & kOwnTargets);
}

bool Repeated(const Case& c) {
    return c.row->prefix == 0xF2 || c.row->prefix == 0xF3;
}

uint64_t StringCount(const Case& c) {
    bool shortAddress = c.variants & kVarAddressSize;
    unsigned bits = c.mode == kMode64 ? (shortAddress ? 32 : 64) : (shortAddress ? 16 : 32);
    return bits == 64 ? c.in.gpr[kRcx] : c.in.gpr[kRcx] & ((1ull << bits) - 1);
}

// REP INS and REP OUTS with a count of 0 do nothing; the processor checks
// the port's permission first and, at user level, raises #GP.
bool CoversPortStringZeroCount(const Case& c, const Outcome& reference) {
    return IsString(c, 0x6C, 0x6F) && Repeated(c) && StringCount(c) == 0 &&
           reference.vector == kVectorGeneralProtection;
}
void AdjustCompleted(const Case& c, Outcome& reference, Masks&) {
    reference.state = c.in;
    reference.state.rip = c.in.rip + c.length;
    reference.vector = -1;
}

// OUTS reads its element before the port callback decides; the processor
// checks the port's permission first, so an unreadable source gives #PF
// here and #GP there.
bool CoversOutsReadFirst(const Case& c, const Outcome& reference) {
    if (!IsString(c, 0x6E, 0x6F) || reference.vector != kVectorGeneralProtection)
        return false;
    if (Repeated(c) && StringCount(c) == 0)
        return false;
    uint64_t source = c.in.gpr[kRsi];
    if (c.variants & kVarAddressSize)
        source &= 0xFFFFFFFF;
    if (!Canonical(source))
        return false;
    for (uint64_t at = source; at < source + c.width; ++at) {
        uint64_t page = at & ~(kPageSize - 1);
        bool inside = page >= kRegionBase && page < kRegionBase + kRegionSize;
        if (!inside || RightsOf(page) == PageRights::None)
            return true;
    }
    return false;
}
void AdjustPageFault(const Case&, Outcome& reference, Masks&) {
    reference.vector = kVectorPageFault;
}

// REP CMPS and REP SCAS set the flags only at the element where the
// repetition ends; one stopped by a fault part-way leaves them as they
// were, where the processor shows the last comparison it made.
bool CoversCompareFlagsOnFault(const Case& c, const Outcome& reference) {
    return (IsString(c, 0xA6, 0xA7) || IsString(c, 0xAE, 0xAF)) && Repeated(c) &&
           reference.vector >= 0;
}

// The registers whose upper halves Intel processors clear when a repeated
// MOVS, CMPS, STOS, LODS or SCAS with a 32-bit address size in 64-bit mode
// completes no element: RCX, and RSI and RDI for MOVS, RDI for STOS. None
// for the other rows.
unsigned IdleRepeatRegisters(const Case& c, int registers[3]) {
    if (c.mode != kMode64 || !(c.variants & kVarAddressSize) || !Repeated(c))
        return 0;
    unsigned count = 0;
    if (IsString(c, 0xA4, 0xA7) || IsString(c, 0xAA, 0xAF))
        registers[count++] = kRcx;
    if (IsString(c, 0xA4, 0xA5))
        registers[count++] = kRsi;
    if (IsString(c, 0xA4, 0xA5) || IsString(c, 0xAA, 0xAB))
        registers[count++] = kRdi;
    return count;
}

// Such a repeat that completes no element (a count of 0, or a fault on the
// first) leaves those registers whole here, as AMD processors do. The
// reference shows Intel's reading: each of them is its input's low half,
// and at least one upper half that was set is gone (ECX as it was means no
// element completed).
bool CoversIdleRepeat(const Case& c, const Outcome& reference) {
    int registers[3];
    unsigned count = IdleRepeatRegisters(c, registers);
    bool cleared = false;
    for (unsigned i = 0; i < count; ++i) {
        uint64_t in = c.in.gpr[registers[i]];
        if (reference.state.gpr[registers[i]] != (in & 0xFFFFFFFF))
            return false;
        cleared = cleared || (in >> 32) != 0;
    }
    return cleared;
}
void AdjustIdleRepeat(const Case& c, Outcome& reference, Masks&) {
    int registers[3];
    unsigned count = IdleRepeatRegisters(c, registers);
    for (unsigned i = 0; i < count; ++i)
        reference.state.gpr[registers[i]] = c.in.gpr[registers[i]];
}

bool IsTwoByte(const Case& c, uint8_t opcode) {
    return c.row->opcodeLength == 2 && c.row->opcode[0] == 0x0F && c.row->opcode[1] == opcode;
}

// XADD of a register with itself: the register receives the old value after
// the sum; the processor writes the sum last.
bool CoversSelfExchangeAdd(const Case& c, const Outcome& reference) {
    return (IsTwoByte(c, 0xC0) || IsTwoByte(c, 0xC1)) && !c.memory && c.rm == c.reg &&
           reference.vector < 0;
}
void AdjustSelfExchangeAdd(const Case& c, Outcome& reference, Masks&) {
    uint64_t old = RegisterValue(c.in, c.rex != 0, c.reg, c.width);
    if (c.width == 4) {
        reference.state.gpr[c.reg] = old;
    } else {
        SetRegisterValue(&reference.state, c.rex != 0, c.reg, c.width, old);
    }
}

// XADD on memory fills its register before the write-back: a write that
// faults after the rights check passed leaves the register changed.
bool CoversExchangeAddRegisterFirst(const Case& c, const Outcome& reference) {
    return (IsTwoByte(c, 0xC0) || IsTwoByte(c, 0xC1)) && c.memory &&
           c.target == Target::OutOfReadOnly && reference.vector == kVectorPageFault;
}
void MaskSourceRegister(const Case& c, Outcome&, Masks& masks) {
    masks.registers[c.reg] = ~0ull;
    // A high byte register lives in the register four below.
    if (c.width == 1 && c.reg >= 4 && c.reg < 8 && !c.rex)
        masks.registers[c.reg - 4] = ~0ull;
}

// CMPXCHG Ev on memory writes only when the values are equal; the processor
// always writes, so an unequal operand whose write would fault (after the
// rights check passed) completes here.
bool CoversCompareExchangeNoWrite(const Case& c, const Outcome& reference) {
    return IsTwoByte(c, 0xB1) && c.memory && c.target == Target::OutOfReadOnly &&
           reference.vector == kVectorPageFault;
}

// LOCK BT m, imm8 runs (row 0F BA allows LOCK for every /digit); the
// processor refuses it.
bool CoversLockedBitTest(const Case& c, const Outcome&) {
    return IsTwoByte(c, 0xBA) && c.row->regField == 4 && (c.variants & kVarLock) && c.memory;
}

// The x87 rows.
bool IsX87(const Case& c) {
    return c.row->options & kVectorState;
}

bool Named(const Case& c, const char* prefix) {
    return c.row->name.rfind(prefix, 0) == 0;
}

// ST(i) of the case's input as a double; false when the register is empty.
bool InputSt(const Case& c, unsigned i, uint64_t* bits) {
    const VectorState& v = c.in.vector;
    unsigned top = v.fsw >> 11 & 7;
    FpuExtendedToDouble(v.st[i], bits);
    return v.tags >> ((top + i) & 7) & 1;
}

bool IsDenormal(uint64_t bits) {
    return (bits >> 52 & 0x7FF) == 0 && (bits << 12) != 0;
}

bool IsSignalling(uint64_t bits) {
    return (bits >> 52 & 0x7FF) == 0x7FF && (bits << 12) != 0 && !(bits >> 51 & 1);
}

// The double a load reads, when the case placed it (and so knows it).
bool LoadedDouble(const Case& c, uint64_t* bits) {
    if (!c.valueBytes)
        return false;
    if (Named(c, "FLD m64real") || Named(c, "FLD/FSTP m64real")) {
        std::memcpy(bits, c.value, 8);
        return true;
    }
    if (Named(c, "FLD m32real") || Named(c, "FLD/FSTP m32real")) {
        uint32_t single;
        std::memcpy(&single, c.value, 4);
        // Widened on its bits, as the unit does.
        uint64_t sign = uint64_t{single >> 31} << 63;
        unsigned exponent = single >> 23 & 0xFF;
        uint64_t fraction = uint64_t{single & 0x7FFFFF} << 29;
        *bits = exponent == 0xFF ? sign | 0x7FF0000000000000 | fraction : 0;
        return true;
    }
    return false;
}

// A denormal double is a denormal to this unit: FXAM and FTST say so, FTST
// raises DE, the tags of FNSAVE and FNSTENV say special, and FLD m64real
// raises nothing for it. The processor holds its normal 80-bit value, and
// raises DE when it loads one.
bool CoversDenormalDouble(const Case& c, const Outcome&) {
    if (!IsX87(c))
        return false;
    uint64_t bits;
    if ((Named(c, "FXAM") || Named(c, "FTST")) && InputSt(c, 0, &bits))
        return IsDenormal(bits);
    if (Named(c, "FNSAVE") || Named(c, "FNSTENV")) {
        for (unsigned i = 0; i < 8; ++i) {
            if (InputSt(c, i, &bits) && IsDenormal(bits))
                return true;
        }
        return false;
    }
    return LoadedDouble(c, &bits) && IsDenormal(bits) && Named(c, "FLD") &&
           !(c.in.vector.fcw & 0x2);
}
void AdjustDenormalDouble(const Case& c, Outcome&, Masks& masks) {
    if (Named(c, "FNSAVE") || Named(c, "FNSTENV")) {
        masks.IgnoreMemory(c.operandAddress + 8, 2);  // the tag word
        return;
    }
    if (Named(c, "FXAM")) {
        masks.statusWord |= 0x4700;
        return;
    }
    masks.everything = true;
}

// A signalling NaN stays signalling: FLD m32real raises IE and keeps its
// quiet bit clear, FLD m64real raises nothing, FST and FSTP m32real quiet
// it without IE, m64real write it unchanged. The processor quiets it and
// raises IE.
bool CoversSignallingNan(const Case& c, const Outcome&) {
    if (!IsX87(c))
        return false;
    uint64_t bits;
    if (Named(c, "FLD m") || Named(c, "FLD/FSTP m"))
        return LoadedDouble(c, &bits) && IsSignalling(bits);
    bool floatStore = Named(c, "FST m") || Named(c, "FSTP m32") || Named(c, "FSTP m64");
    return floatStore && InputSt(c, 0, &bits) && IsSignalling(bits);
}

// Where the store of an x87 store row starts: the row's own instruction, or
// the second of a pair (a load and a store of the same format). False for
// the other rows.
bool X87StoreAt(const Case& c, uint64_t* at) {
    if (!IsX87(c) || !c.memory || c.mode != kMode64)
        return false;
    for (const char* store : {"FST m", "FSTP m", "FIST", "FBSTP"}) {
        if (Named(c, store)) {
            *at = c.in.rip;
            return true;
        }
    }
    for (const char* pair : {"FLD/FSTP m", "FILD/FISTP m", "FBLD/FBSTP m"}) {
        if (Named(c, pair)) {
            *at = c.in.rip + c.length / 2;
            return true;
        }
    }
    return false;
}

bool Writable(uint64_t address) {
    uint64_t page = address & ~(kPageSize - 1);
    PageRights rights = RightsOf(page);
    return Canonical(address) && page >= kRegionBase && page < kRegionBase + kRegionSize &&
           (rights == PageRights::ReadWrite || rights == PageRights::ReadWriteExecute);
}

// Whether the store's destination refuses it (an operand spans two pages
// at most, so its first and last bytes tell).
bool DestinationRefuses(const Case& c) {
    return !Writable(c.operandAddress) || !Writable(c.operandAddress + c.operandBytes - 1);
}

// The fault a refused destination gives: an address that is not canonical
// is #SS when SS-based (an RSP or RBP base, or an RBP index as in
// "rbp-index-ss") and #GP otherwise; any other refusal is #PF.
int DestinationFault(const Case& c) {
    if (Canonical(c.operandAddress) && Canonical(c.operandAddress + c.operandBytes - 1))
        return kVectorPageFault;
    bool fsOrGs = c.segmentPrefix == 0x64 || c.segmentPrefix == 0x65;
    bool stack = c.address.base == kRsp || c.address.base == kRbp || c.address.index == kRbp;
    return stack && !fsOrGs ? kVectorStackFault : kVectorGeneralProtection;
}

// An x87 store probes its whole destination before it converts, so one
// that meets an unmasked invalid operation (an empty ST(0); a NaN, an
// infinity or a value out of range for the integer and BCD stores; a
// signalling NaN for FST) still faults on a destination that refuses it,
// as AMD processors do. Intel processors store nothing and touch nothing:
// the reference completed with IE newly set and IM clear. Taken as the
// fault, at the store, with nothing changed.
bool CoversUnmaskedStore(const Case& c, const Outcome& reference) {
    uint64_t at;
    const VectorState& in = c.in.vector;
    return X87StoreAt(c, &at) && !(in.fcw & 1) && !(in.fsw & 1) && reference.vector < 0 &&
           (reference.state.vector.fsw & 1) && DestinationRefuses(c);
}
void AdjustUnmaskedStore(const Case& c, Outcome& reference, Masks&) {
    uint64_t at = c.in.rip;
    X87StoreAt(c, &at);
    reference.state = c.in;
    reference.state.rip = at;
    reference.vector = DestinationFault(c);
    reference.faultAddress = 0;
}

// ST(0) of an integer store, when it is a finite value.
bool IntegerStoreValue(const Case& c, double* x, unsigned* bytes) {
    if (!IsX87(c) || !(Named(c, "FIST") || Named(c, "FBSTP")))
        return false;
    uint64_t bits;
    if (!InputSt(c, 0, &bits) || (bits >> 52 & 0x7FF) == 0x7FF)
        return false;
    std::memcpy(x, &bits, 8);
    *bytes = c.operandBytes;
    return true;
}

unsigned RoundingMode(const Case& c) {
    return Named(c, "FISTTP") ? 3 : c.in.vector.fcw >> 10 & 3;
}

// The value as the processor rounds it: RC, with halves to even.
double ProcessorRounding(unsigned mode, double x) {
    switch (mode) {
        case 0:
            return std::nearbyint(x);
        case 1:
            return std::floor(x);
        case 2:
            return std::ceil(x);
        default:
            return std::trunc(x);
    }
}

bool InIntegerRange(double x, unsigned bytes) {
    double limit = std::ldexp(1.0, 8 * static_cast<int>(bytes) - 1);
    return x >= -limit && x < limit;
}

// The integer stores test the range on the value before rounding, and
// 2^63 goes into m64int as the indefinite's bits without IE; the
// processor rounds first.
bool CoversIntegerRange(const Case& c, const Outcome&) {
    double x;
    unsigned bytes;
    if (!IntegerStoreValue(c, &x, &bytes) || Named(c, "FBSTP"))
        return false;
    double limit = std::ldexp(1.0, 8 * static_cast<int>(bytes) - 1);
    bool ours = x >= -limit && (bytes == 8 ? x <= limit : x <= limit - 1);
    return ours != InIntegerRange(ProcessorRounding(RoundingMode(c), x), bytes) ||
           (bytes == 8 && x == limit);
}

// Mode 0 rounds halves away from zero; the processor rounds them to even.
bool CoversHalves(const Case& c, const Outcome&) {
    double x;
    unsigned bytes;
    return IntegerStoreValue(c, &x, &bytes) && !Named(c, "FBSTP") && RoundingMode(c) == 0 &&
           x - std::trunc(x) != 0 && std::fabs(x - std::trunc(x)) == 0.5 &&
           InIntegerRange(std::trunc(x), bytes);
}
void MaskOperand(const Case& c, Outcome&, Masks& masks) {
    masks.IgnoreMemory(c.operandAddress, c.operandBytes);
}

// FBSTP truncates the magnitude; the processor rounds by RC.
bool CoversBcdTruncation(const Case& c, const Outcome&) {
    double x;
    unsigned bytes;
    return IntegerStoreValue(c, &x, &bytes) && Named(c, "FBSTP") && x != std::trunc(x);
}

// FNSAVE leaves the unit as it was; the processor reinitialises it.
bool CoversSaveKeepsState(const Case& c, const Outcome& reference) {
    return IsX87(c) && Named(c, "FNSAVE") && reference.vector < 0;
}
void AdjustKeptState(const Case& c, Outcome& reference, Masks&) {
    reference.state.vector.fcw = c.in.vector.fcw;
    reference.state.vector.fsw = c.in.vector.fsw;
    reference.state.vector.tags = c.in.vector.tags;
}

// FNSTENV leaves the exception masks as they were; the processor sets them all.
bool CoversEnvironmentKeepsMasks(const Case& c, const Outcome& reference) {
    return IsX87(c) && Named(c, "FNSTENV") && reference.vector < 0;
}
void AdjustKeptMasks(const Case& c, Outcome& reference, Masks&) {
    constexpr uint16_t kSummary = 0x8080;  // ES and B follow the masks
    VectorState& v = reference.state.vector;
    v.fcw = c.in.vector.fcw;
    v.fsw = static_cast<uint16_t>((v.fsw & ~kSummary) | (c.in.vector.fsw & kSummary));
}

// C1 is set only by pushes (0, or 1 on overflow) and FXAM (the sign); the
// other instructions leave it, where the processor clears it or reports a
// rounding up.
bool CoversConditionC1(const Case& c, const Outcome&) {
    return IsX87(c) && !(c.row->options & kCompareC1);
}
void MaskC1(const Case&, Outcome&, Masks& masks) {
    masks.statusWord |= 0x0200;
}

// FLD m32real of a denormal single with DM clear pushes nothing; the
// processor pushes it and reports DE afterwards.
bool CoversUnmaskedDenormalLoad(const Case& c, const Outcome&) {
    if (!IsX87(c) || !Named(c, "FLD") || (c.in.vector.fcw & 2) || !c.valueBytes)
        return false;
    if (!Named(c, "FLD m32real") && !Named(c, "FLD/FSTP m32real"))
        return false;
    uint32_t single;
    std::memcpy(&single, c.value, 4);
    return (single >> 23 & 0xFF) == 0 && (single & 0x7FFFFF) != 0;
}

// FBLD of a value of 2^53 or more sums its digit pairs in doubles, rounding
// at each step; the processor loads the value exactly.
bool CoversLargeBcdLoad(const Case& c, const Outcome&) {
    return IsX87(c) && Named(c, "FBLD m80bcd") && c.valueBytes &&
           (c.value[8] != 0 || (c.value[7] & 0xC0) != 0);
}
void MaskTopRegister(const Case&, Outcome&, Masks& masks) {
    masks.stack |= 1;
}

// FLD ST(i) of an empty register leaves C1 when IM is clear and reports
// the overflow (C1 1) onto a full stack; the processor clears C1 (an
// underflow).
bool CoversEmptyRegisterLoad(const Case& c, const Outcome&) {
    uint64_t bits;
    unsigned i = c.bytes[c.length - 1] & 7;
    return IsX87(c) && Named(c, "FLD ST(i)") && !InputSt(c, i, &bits) &&
           (InputSt(c, 7, &bits) || !(c.in.vector.fcw & 1));
}

// FTST with an unmasked invalid operation (an empty or NaN ST(0)) leaves
// C0-C3 as they were; the processor sets them to unordered.
bool CoversUnmaskedTest(const Case& c, const Outcome&) {
    if (!IsX87(c) || !Named(c, "FTST") || (c.in.vector.fcw & 1))
        return false;
    uint64_t bits;
    return !InputSt(c, 0, &bits) || ((bits >> 52 & 0x7FF) == 0x7FF && (bits << 12) != 0);
}
void MaskConditions(const Case&, Outcome&, Masks& masks) {
    masks.statusWord |= 0x4700;
}

// FSTP ST(i) through D9 D8+i with an empty ST(0) flags nothing and writes
// nothing but still pops; the processor treats it as FSTP ST(i).
bool CoversQuietStoreAlias(const Case& c, const Outcome&) {
    uint64_t bits;
    return IsX87(c) && Named(c, "FSTP ST(i) (D9)") && !InputSt(c, 0, &bits);
}

// The operands of a computing x87 row: ST(0) and, for two, the other one
// (ST(i), ST(1) or the memory operand as a double). False for other rows
// and where an operand is an empty register or unknown.
struct Operands {
    uint64_t x = 0;
    uint64_t y = 0;
    bool two = false;
    bool singleDenormal = false;  // an m32real denormal
};

bool ComputingOperands(const Case& c, Operands* o) {
    if (!IsX87(c) || !InputSt(c, 0, &o->x))
        return false;
    uint8_t escape = c.row->opcode[0];
    o->two = true;
    if (c.memory) {
        if (!c.valueBytes)
            return false;
        switch (escape) {
            case 0xD8: {
                uint32_t single;
                std::memcpy(&single, c.value, 4);
                o->singleDenormal = (single >> 23 & 0xFF) == 0 && (single & 0x7FFFFF) != 0;
                o->y = (single >> 23 & 0xFF) == 0xFF
                           ? uint64_t{single >> 31} << 63 | 0x7FF0000000000000 |
                                 uint64_t{single & 0x7FFFFF} << 29
                           : std::bit_cast<uint64_t>(
                                 static_cast<double>(std::bit_cast<float>(single)));
                return true;
            }
            case 0xDC:
                std::memcpy(&o->y, c.value, 8);
                return true;
            case 0xDA: {
                int32_t integer;
                std::memcpy(&integer, c.value, 4);
                o->y = std::bit_cast<uint64_t>(static_cast<double>(integer));
                return true;
            }
            case 0xDE: {
                int16_t integer;
                std::memcpy(&integer, c.value, 2);
                o->y = std::bit_cast<uint64_t>(static_cast<double>(integer));
                return true;
            }
            default:
                return false;
        }
    }
    uint8_t modrm = c.row->opcode[1];
    unsigned i = c.bytes[1] & 7;  // register rows have no prefixes
    bool arithmetic = escape == 0xD8 || escape == 0xDC || escape == 0xDE;
    bool compares = (escape == 0xDA && modrm == 0xE9) ||
                    ((escape == 0xDB || escape == 0xDF) && modrm >= 0xE8 && modrm < 0xF8) ||
                    (escape == 0xDD && modrm >= 0xE0 && modrm < 0xF0);
    bool d9 = escape == 0xD9 && modrm >= 0xF0;
    if (!arithmetic && !compares && !d9)
        return false;
    if (d9) {
        static const uint8_t kOneOperand[] = {0xF0, 0xF2, 0xF4, 0xFA, 0xFB, 0xFC, 0xFE, 0xFF};
        for (uint8_t one : kOneOperand) {
            if (modrm == one) {
                o->two = false;
                return true;
            }
        }
        i = 1;
    }
    if ((escape == 0xDA && modrm == 0xE9) || (escape == 0xDE && modrm == 0xD9))
        i = 1;  // FUCOMPP, FCOMPP
    return InputSt(c, i, &o->y);
}

bool IsNan(uint64_t bits) {
    return (bits >> 52 & 0x7FF) == 0x7FF && (bits << 12) != 0;
}

bool IsInfinity(uint64_t bits) {
    return (bits << 1) == 0xFFE0000000000000;
}

bool IsZero(uint64_t bits) {
    return (bits << 1) == 0;
}

// Normal or zero.
bool Ordinary(uint64_t bits) {
    unsigned exponent = bits >> 52 & 0x7FF;
    return IsZero(bits) || (exponent != 0 && exponent != 0x7FF);
}

// A denormal operand: DE here (the processor holds a double denormal as a
// normal 80-bit value), and with DM clear the instruction stops.
bool CoversDenormalOperand(const Case& c, const Outcome&) {
    Operands o;
    return ComputingOperands(c, &o) && !(c.in.vector.fcw & 2) &&
           (IsDenormal(o.x) || (o.two && IsDenormal(o.y)) || o.singleDenormal);
}

// NaN operands: the source wins, a signalling NaN stays signalling; for the
// D9 forms a quiet x also hides a signalling y, and FPREM tests its invalid
// cases after the NaN rule.
bool CoversNanOperands(const Case& c, const Outcome&) {
    Operands o;
    if (!ComputingOperands(c, &o))
        return false;
    bool xNan = IsNan(o.x), yNan = o.two && IsNan(o.y);
    if (c.row->opcode[0] == 0xD9)
        return xNan || yNan;
    return (xNan && yNan) || IsSignalling(o.x) || (o.two && IsSignalling(o.y));
}
void AdjustNanOperands(const Case& c, Outcome&, Masks& masks) {
    if (c.row->opcode[0] == 0xD9)
        masks.everything = true;
    else
        masks.stack = 0xFF;
}

// An infinity divided by zero raises ZE here.
bool CoversInfinityByZero(const Case& c, const Outcome&) {
    Operands o;
    return c.row->name.find("DIV") != std::string::npos && ComputingOperands(c, &o) &&
           ((IsInfinity(o.x) && IsZero(o.y)) || (IsZero(o.x) && IsInfinity(o.y)));
}

// FCOMI and its kin keep OF, SF and AF; the processor clears them.
bool CoversCompareFlags(const Case& c, const Outcome& reference) {
    return IsX87(c) && (Named(c, "FCOMI") || Named(c, "FUCOMI")) && reference.vector < 0;
}
void AdjustCompareFlags(const Case& c, Outcome& reference, Masks&) {
    constexpr uint64_t kKept = 0x890;
    reference.state.rflags = (reference.state.rflags & ~kKept) | (c.in.rflags & kKept);
}

// FPREM and FPREM1 finish in one step and keep C0, C1 and C3; FPREM1 gives
// FPREM's truncated remainder. Exponents 64 or more apart: the processor
// reduces part of the way.
bool CoversRemainder(const Case& c, const Outcome&) {
    return IsX87(c) && Named(c, "FPREM");
}
void AdjustRemainder(const Case& c, Outcome&, Masks& masks) {
    Operands o;
    bool finite = ComputingOperands(c, &o) && !IsNan(o.x) && !IsNan(o.y) && !IsInfinity(o.x) &&
                  !IsInfinity(o.y);
    if (finite && !IsZero(o.x) && !IsZero(o.y)) {
        int ex, ey;
        std::frexp(std::bit_cast<double>(o.x), &ex);
        std::frexp(std::bit_cast<double>(o.y), &ey);
        if (ex - ey >= 64) {
            masks.everything = true;
            return;
        }
    }
    masks.statusWord |= 0x4300;
    if (Named(c, "FPREM1"))
        masks.stack |= 1;
}

// FRNDINT: halves away from zero in mode 0, +0.0 for a zero result, IE for
// an infinity.
bool CoversRoundToInteger(const Case& c, const Outcome&) {
    uint64_t bits;
    if (!IsX87(c) || !Named(c, "FRNDINT") || !InputSt(c, 0, &bits) || IsNan(bits))
        return false;
    double x = std::bit_cast<double>(bits);
    if (std::isinf(x))
        return true;
    bool half = std::fabs(x - std::trunc(x)) == 0.5 && (c.in.vector.fcw >> 10 & 3) == 0;
    return half || (std::signbit(x) && ProcessorRounding(c.in.vector.fcw >> 10 & 3, x) == 0);
}
void AdjustRoundToInteger(const Case& c, Outcome&, Masks& masks) {
    uint64_t bits;
    InputSt(c, 0, &bits);
    if (IsInfinity(bits))
        masks.everything = true;
    masks.stack |= 1;
}

// FSCALE truncates y to 32 bits: beyond, it scales by 2^-2147483648.
bool CoversScaleRange(const Case& c, const Outcome&) {
    Operands o;
    return IsX87(c) && Named(c, "FSCALE") && ComputingOperands(c, &o) && !IsNan(o.y) &&
           !(std::fabs(std::trunc(std::bit_cast<double>(o.y))) < 2147483648.0);
}

// The maths library's results: compared within a few units in the last
// place where the operands are ordinary (the processor reduces no argument
// there), not at all elsewhere (the tables cover those cases).
bool CoversMathsLibrary(const Case& c, const Outcome&) {
    static const char* const kNames[] = {"F2XM1", "FYL2X", "FYL2XP1", "FPATAN",
                                         "FPTAN", "FSIN",  "FCOS",    "FSINCOS"};
    if (!IsX87(c))
        return false;
    for (const char* name : kNames) {
        if (c.row->name == name)
            return true;
    }
    return false;
}
void AdjustMathsLibrary(const Case& c, Outcome&, Masks& masks) {
    Operands o;
    uint64_t below;
    bool ordinary = ComputingOperands(c, &o) && Ordinary(o.x) && (!o.two || Ordinary(o.y));
    double x = std::bit_cast<double>(o.x);
    const std::string& name = c.row->name;
    // F2XM1 and FYL2XP1 lose digits as 2^x - 1 and log(x + 1) near zero.
    if (name == "F2XM1")
        ordinary = ordinary && std::fabs(x) >= 0.5 && std::fabs(x) <= 1;
    else if (name == "FYL2X")
        ordinary = ordinary && x > 0;
    else if (name == "FYL2XP1")
        ordinary = ordinary && std::fabs(x) >= 0.125 && std::fabs(x) <= 0.25;
    else if (name != "FPATAN")
        ordinary = ordinary && std::fabs(x) <= 0.75 && !InputSt(c, 7, &below);
    if (ordinary)
        masks.nearStack = 0x3;
    else
        masks.everything = true;
}

// A compare that meets an unmasked invalid operation leaves the condition
// bits (FCOMI: the flags) as they were; the processor sets them unordered.
bool CoversUnmaskedCompare(const Case& c, const Outcome& reference) {
    bool compare = Named(c, "FCOM") || Named(c, "FUCOM") || Named(c, "FICOM");
    return IsX87(c) && compare && !(c.in.vector.fcw & 1) && reference.vector < 0 &&
           (reference.state.vector.fsw & 1);
}
void MaskCompareResults(const Case&, Outcome&, Masks& masks) {
    masks.statusWord |= 0x4700;
    masks.flags |= 0x45;  // ZF, PF, CF
}

// FCMOVcc does not look at ST(0); the processor reports an empty one as a
// stack underflow.
bool CoversMoveToEmpty(const Case& c, const Outcome&) {
    uint64_t bits;
    return IsX87(c) && Named(c, "FCMOV") && !InputSt(c, 0, &bits);
}

// FXTRACT, FPTAN and FSINCOS onto a full stack with IM clear raise IE
// without SF (the push that would set it does not happen).
bool CoversUnmaskedPushOverflow(const Case& c, const Outcome&) {
    uint64_t bits;
    bool pushes = c.row->name == "FXTRACT" || c.row->name == "FPTAN" || c.row->name == "FSINCOS";
    return IsX87(c) && pushes && !(c.in.vector.fcw & 1) && InputSt(c, 7, &bits);
}
void MaskStackFault(const Case&, Outcome&, Masks& masks) {
    masks.statusWord |= 0x40;
}

// An arithmetic register form whose source register is empty keeps the
// destination's value; the processor writes the real indefinite.
bool CoversEmptySource(const Case& c, const Outcome&) {
    uint8_t escape = c.row->opcode[0];
    if (!IsX87(c) || c.memory || (escape != 0xD8 && escape != 0xDC && escape != 0xDE) ||
        Named(c, "FCOM"))
        return false;
    unsigned i = c.bytes[1] & 7;
    unsigned destination = escape == 0xD8 ? 0 : i, source = escape == 0xD8 ? i : 0;
    uint64_t bits;
    return InputSt(c, destination, &bits) && !InputSt(c, source, &bits);
}
void MaskStack(const Case&, Outcome&, Masks& masks) {
    masks.stack = 0xFF;
}

std::vector<Deviation> MakeDeviations() {
    return {
        {"rbp-index-ss",
         "A memory operand with RBP as its SIB index (and another base) is an SS access, as "
         "one with an RBP base is; in 64-bit mode a non-canonical address gives #SS where the "
         "processor gives #GP.",
         CoversRbpIndex, AdjustRbpIndex},
        {"short-near-branch",
         "66 before a relative jump in 64-bit mode selects a 16-bit displacement and cuts the "
         "target to 16 bits, and before RET or RET Iw pops a 2-byte target (AMD's reading). "
         "Intel processors ignore the prefix there: on Intel hosts the relative jumps are not "
         "compared, nor a RET whose reference popped eight bytes or raised #GP for them.",
         CoversShortBranch, SkipCase},
        {"partial-store",
         "A store that crosses into a page refusing it keeps the bytes written to the first "
         "page (the machine's page walk); the processor writes nothing.",
         CoversPartialStore, AdjustPartialStore},
        {"late-rights-check",
         "A read-modify-write operand from a read-only into a writable page is computed (RFLAGS "
         "set) before its write faults: the write right is taken from the page the read ended "
         "on.",
         CoversLateRightsCheck, MaskFlags},
        {"pusha-partial",
         "PUSHA stopped by a fault keeps the slots it stored before it; the processor stores "
         "none.",
         CoversPartialPusha, MaskPushedSlots},
        {"popa-partial",
         "POPA stopped by a fault keeps the registers popped before it; the processor leaves "
         "them unchanged.",
         CoversPartialPopa, MaskPoppedRegisters},
        {"flags-byte-long-mode",
         "SAHF and LAHF raise #UD in 64-bit mode although the CPUID table announces them "
         "there; the processor runs them.",
         CoversFlagsByteInLongMode, AdjustInvalidOpcode},
        {"logic-af", "AND, OR, XOR and TEST clear AF.", nullptr, nullptr},
        {"multiply-flags",
         "MUL and IMUL leave SF, ZF, AF and PF as they were; CF and OF tell whether the high "
         "half is needed.",
         nullptr, nullptr},
        {"divide-flags", "DIV and IDIV change no flag.", nullptr, nullptr},
        {"decimal-of",
         "DAA sets OF when AL's bit 7 goes from 0 to 1, DAS when it goes from 1 to 0.", nullptr,
         nullptr},
        {"ascii-flags",
         "AAA and AAS rebuild the low byte of RFLAGS: PF from the new AL, ZF when AX is 0, SF "
         "clear; OF when AH's bit 7 goes from 0 to 1 (AAA) or from 1 to 0 (AAS).",
         nullptr, nullptr},
        {"shift-flags",
         "Shifts and rotates compute OF for every count (SHL, RCL, ROL: the result's top bit "
         "XOR CF; ROR, RCR: the top two bits XORed; SHR: the operand's top bit for a count of "
         "1 and for byte operands, else 0; SAR: 0); shifts clear AF; SHL and SHR give CF 0 "
         "beyond the width.",
         nullptr, nullptr},
        {"zero-count-shift",
         "A shift, rotate or double shift whose count masks to 0 changes nothing, not even "
         "bits 32-63 of a 32-bit register in 64-bit mode; the processor clears them.",
         CoversZeroCountShift, MaskUpperHalf},
        {"loop-count-upper-half",
         "LOOP, LOOPE and LOOPNE with a 32-bit count in 64-bit mode change only the low dword "
         "of RCX; the processor clears bits 32-63.",
         CoversLoopCount, MaskCounterUpperHalf},
        {"rep-port-zero-count",
         "REP INS and REP OUTS with a count of 0 do nothing; the processor checks the port's "
         "permission first (#GP at user level).",
         CoversPortStringZeroCount, AdjustCompleted},
        {"outs-reads-first",
         "OUTS reads its element before the port callback decides on the port; the processor "
         "checks the port first, so an unreadable source is #PF here and #GP there.",
         CoversOutsReadFirst, AdjustPageFault},
        {"string-compare-flags",
         "REP CMPS and REP SCAS set the flags only for the element where the repetition ends; "
         "stopped part-way by a fault they leave the flags as they were.",
         CoversCompareFlagsOnFault, MaskFlags},
        {"idle-rep-upper-halves",
         "REP, REPE and REPNE MOVS, CMPS, STOS, LODS and SCAS with a 32-bit address size in "
         "64-bit mode that complete no element (a count of 0, or a fault on the first) leave "
         "RCX, RSI and RDI whole (AMD's reading). Intel processors clear bits 32-63 of RCX, of "
         "RSI and RDI for MOVS and of RDI for STOS; where the reference did (ECX as it was, "
         "those upper halves cleared), they are taken whole and the rest is compared.",
         CoversIdleRepeat, AdjustIdleRepeat},
        {"enter-probe",
         "ENTER probes its whole new frame for writing (a read and a write-back of every "
         "byte) before it sets RSP and RBP; the processor leaves the frame untouched.",
         CoversEnterProbe, AdjustEnterProbe},
        {"adjust-ascii-flags",
         "AAM clears CF, AF and OF; AAD sets them as the byte addition of AL and AH times the "
         "base does.",
         nullptr, nullptr},
        {"double-shift",
         "SHLD and SHRD with 16-bit operands and counts 17-31 shift zeros in after the source; "
         "AF is cleared and OF computed for every count.",
         nullptr, nullptr},
        {"bit-test-flags", "BT, BTS, BTR and BTC change only CF.", nullptr, nullptr},
        {"locked-bit-test",
         "LOCK BT with a memory operand and an immediate bit index runs as BT; the processor "
         "raises #UD.",
         CoversLockedBitTest, SkipCase},
        {"bit-scan-zero",
         "BSF and BSR with a zero source set ZF and leave the destination as it was; they "
         "change no other flag.",
         nullptr, nullptr},
        {"xadd-same-register",
         "XADD of a register with itself leaves the register's old value (the source is "
         "written after the destination); the processor leaves the sum.",
         CoversSelfExchangeAdd, AdjustSelfExchangeAdd},
        {"xadd-register-first",
         "XADD on memory fills its register before the write-back, so a write that faults "
         "after the rights check passed leaves the register (and RFLAGS) changed.",
         CoversExchangeAddRegisterFirst, MaskSourceRegister},
        {"cmpxchg-unequal-no-write",
         "CMPXCHG with a 16-, 32- or 64-bit memory operand writes only when the values are "
         "equal; the processor also writes the old value back when they differ, so an "
         "unequal operand whose write would fault after the rights check completes here.",
         CoversCompareExchangeNoWrite, SkipCase},
        {"bswap-16", "BSWAP with a 16-bit operand size leaves the register as it was.", nullptr,
         nullptr},
        {"push-segment",
         "PUSH of a segment register with a 32- or 64-bit width writes the selector "
         "zero-extended.",
         nullptr, nullptr},
        {"trap-and-breakpoint",
         "A single-step trap and a data breakpoint on the same instruction report the single "
         "step only (DR6.BS without the breakpoint bits).",
         nullptr, nullptr},
        {"cached-code-limit",
         "Instruction bytes taken from the cached code page are not tested against CS.limit.",
         nullptr, nullptr},
        {"far-privilege",
         "Far CALL, JMP and RETF accept code segments by DPL >= max(CPL, RPL) without a "
         "stack switch; a far CALL or JMP keeps the CPL as the new CS's RPL, and RETF to an "
         "outer level pops no SS:ESP. Call gates, task gates and task switches are #GP.",
         nullptr, nullptr},
        {"long-code-cache",
         "A 64-bit code segment is cached with flags 0xCF (L clear) and makes all six "
         "segment caches writable.",
         nullptr, nullptr},
        {"iret-flags",
         "IRET takes IOPL from the image at every privilege level; it pops SS:RSP when the "
         "new code segment is 64-bit or its DPL differs from the CPL.",
         nullptr, nullptr},
        {"v86-iret",
         "IRET in virtual-8086 mode takes only a 16-bit frame (IOPL 3 or CR4.VME), keeps IF "
         "and IOPL and copies IF into VIF.",
         nullptr, nullptr},
        {"lar-table-limit",
         "LAR and LSL compare the whole selector value (RPL and TI included) with the table "
         "limit.",
         nullptr, nullptr},
        {"smsw-memory", "SMSW to memory stores operand-size bytes of CR0.", nullptr, nullptr},
        {"table-base-width",
         "SGDT and SIDT store an 8-byte base whenever long mode is active, else 4 bytes.", nullptr,
         nullptr},
        {"sysret-stack", "SYSRET sets only SS's selector (STAR[63:48] + 8), base and limit.",
         nullptr, nullptr},
        {"rdpmc-cr4", "RDPMC outside privilege is refused by CR4 bit 0 (not PCE, bit 8).", nullptr,
         nullptr},
        {"general-detect", "MOV DR with DR7.GD set raises #DB and leaves GD set.", nullptr,
         nullptr},
        // The SIMD unit's differences; the SIMD comparison (simd.cpp) applies them by tag.
        {"simd-rounding-ignored",
         "SIMD arithmetic rounds to nearest-even whatever MXCSR.RC holds, and ignores DAZ and "
         "FZ; no SIMD instruction sets an MXCSR flag.",
         nullptr, nullptr},
        {"simd-comis-flags",
         "COMISS, UCOMISS, COMISD and UCOMISD keep OF, SF and AF; the processor clears them.",
         nullptr, nullptr},
        {"simd-extra-forms",
         "F2 0F 5B runs as CVTDQ2PS and MOVNTI accepts 66 and F2; the processor refuses them. "
         "F3 and F2 0F 2B are undefined here; processors with SSE4a run them.",
         nullptr, nullptr},
        {"simd-reciprocal-precision",
         "RCPPS, RCPSS, RSQRTPS and RSQRTSS give the correctly rounded binary32 result; the "
         "processor approximates within 1.5 x 2^-12 and flushes denormal inputs and results.",
         nullptr, nullptr},
        {"simd-halves-away",
         "The rounding conversions to integers under RC 0 round halves away from zero; the "
         "processor rounds them to even.",
         nullptr, nullptr},
        {"simd-mmx-x87-state",
         "MMX instructions leave TOP and the tag word alone and report neither #NM nor a "
         "pending x87 exception; the processor switches the x87 unit into MMX state.",
         nullptr, nullptr},
        {"simd-min-max",
         "MIN returns the destination for equal or unordered operands, MAX the destination for "
         "equal ones; the processor returns the source in both cases.",
         nullptr, nullptr},
        {"simd-sse4-undefined",
         "The third bytes of 0F 38 and 0F 3A other than SSSE3's and PALIGNR's (SSE4 and later) "
         "are undefined here, judged after the memory operand (whose fault comes first); the "
         "processor runs them.",
         nullptr, nullptr},
        {"simd-shift-count-high",
         "A shift count from an XMM register or memory with a non-zero high quadword counts as "
         "above every width; the processor reads only the low quadword.",
         nullptr, nullptr},
        {"simd-3dnow-reference",
         "3DNow! against the 32-bit reference: where the reference saturates PF2IW and PF2ID, "
         "answers 0 to PFCMPEQ of unordered values, picks the source for equal or unordered "
         "PFMIN and PFMAX, takes the magnitude in PFRSQRT or propagates another NaN, the stated "
         "result holds and those lanes are left to the table tests. PFRSQRT rounds once from "
         "double here; the reference's two single roundings may differ by one unit.",
         nullptr, nullptr},
        {"simd-masked-store-partial",
         "MASKMOVQ and MASKMOVDQU store byte by byte: bytes before a faulting one stay stored.",
         nullptr, nullptr},
        {"x87-doubles",
         "The x87 registers hold doubles: a register the processor holds with more precision "
         "or range than a double has is not compared.",
         nullptr, nullptr},
        {"x87-denormal-double",
         "A denormal double is a denormal to the x87 unit: FXAM and FTST say so, FTST raises "
         "DE, the tag word of FNSAVE and FNSTENV says special and FLD m64real raises nothing; "
         "the processor holds a normal 80-bit value and raises DE when it loads one.",
         CoversDenormalDouble, AdjustDenormalDouble},
        {"x87-signalling-nan",
         "A signalling NaN stays signalling: FLD m32real raises IE but keeps the quiet bit "
         "clear, FLD m64real raises nothing, FST m32real quiets it and FST m64real writes it "
         "unchanged, both without IE; the processor quiets it and raises IE.",
         CoversSignallingNan, SkipCase},
        {"x87-unmasked-store-probe",
         "FST, FSTP, FIST, FISTP, FISTTP and FBSTP to memory probe the whole destination "
         "first, so a destination that refuses the store faults even when the store meets an "
         "unmasked invalid operation and would write nothing (AMD's reading). Intel processors "
         "then touch no memory and complete with IE, ES and B; where the reference did (IE "
         "newly set, IM clear) on a destination that refuses the store, it is taken as that "
         "fault.",
         CoversUnmaskedStore, AdjustUnmaskedStore},
        {"x87-integer-range",
         "The integer stores test the range before rounding (a value that rounds into range "
         "is still invalid), and 2^63 goes into m64int as 0x8000000000000000 without IE; the "
         "processor rounds first.",
         CoversIntegerRange, SkipCase},
        {"x87-halves-away",
         "The integer stores round halves away from zero in mode 0; the processor rounds them "
         "to even.",
         CoversHalves, MaskOperand},
        {"x87-fbstp-truncates",
         "FBSTP truncates the magnitude whatever RC says; the processor rounds by RC.",
         CoversBcdTruncation, SkipCase},
        {"x87-fnsave-keeps-state",
         "FNSAVE does not reinitialise the unit: FCW, FSW, the tags and the registers stay "
         "as they were.",
         CoversSaveKeepsState, AdjustKeptState},
        {"x87-fnsave-physical-order",
         "FNSAVE and FRSTOR keep the eight register images in physical-register order (image "
         "k is R[k]), not stack order; with TOP 0 the two agree, so the harness saves with TOP "
         "0 only.",
         nullptr, nullptr},
        {"x87-fnstenv-keeps-masks",
         "FNSTENV (and FNSAVE) leave the exception masks as they were; the processor masks "
         "every exception afterwards.",
         CoversEnvironmentKeepsMasks, AdjustKeptMasks},
        {"x87-c1",
         "Only pushes (C1 0, or 1 on overflow), FXAM (the sign) and the compares (0) set C1; "
         "stores, exchanges, arithmetic and the other instructions leave it, where the "
         "processor clears it or reports a rounding up. FCOMI and its kin clear it; the "
         "processor leaves it.",
         CoversConditionC1, MaskC1},
        {"x87-unmasked-denormal-load",
         "FLD m32real of a denormal single with DM clear pushes nothing; the processor "
         "pushes it and reports DE afterwards.",
         CoversUnmaskedDenormalLoad, SkipCase},
        {"x87-large-bcd-load",
         "FBLD of a value of 2^53 or more sums its digit pairs in doubles, rounding at each "
         "step; the processor loads it exactly.",
         CoversLargeBcdLoad, MaskTopRegister},
        {"x87-empty-register-load",
         "FLD ST(i) of an empty register leaves C1 when IM is clear and sets it onto a full "
         "stack (an overflow); the processor clears it (an underflow).",
         CoversEmptyRegisterLoad, MaskC1},
        {"x87-ftst-unmasked",
         "FTST with an unmasked invalid operation leaves C0-C3 as they were; the processor "
         "sets them to unordered.",
         CoversUnmaskedTest, MaskConditions},
        {"x87-fstp-alias-quiet",
         "FSTP ST(i) through D9 D8+i with an empty ST(0) flags nothing, writes nothing and "
         "pops; the processor treats it as FSTP ST(i).",
         CoversQuietStoreAlias, SkipCase},
        {"x87-underflow-stores",
         "FST and FSTP of a denormal double to m32real or m64real raise UE even when the "
         "result is exact; OE, UE and PE are never compared (they stay masked here).",
         nullptr, nullptr},
        {"x87-denormal-operand",
         "The arithmetic, compare and D9 F0-FF forms raise DE for a denormal double operand, "
         "and with DM clear stop there; the processor holds it as a normal 80-bit value. An "
         "m32real denormal is not a denormal once widened; the processor raises DE for it.",
         CoversDenormalOperand, SkipCase},
        {"x87-nan-operands",
         "When both operands are NaNs the source wins (the processor picks the larger "
         "significand), and a signalling NaN stays signalling (the processor quiets it). In the "
         "two-operand D9 forms a quiet x also passes a signalling y without IE, and FPREM "
         "answers an infinite x or a zero y with IE even beside a NaN.",
         CoversNanOperands, AdjustNanOperands},
        {"x87-infinity-by-zero",
         "An infinity divided by zero raises ZE; the processor gives the infinity without an "
         "exception.",
         CoversInfinityByZero, SkipCase},
        {"x87-fcomi-flags",
         "FCOMI, FUCOMI, FCOMIP and FUCOMIP keep OF, SF and AF; the processor clears them.",
         CoversCompareFlags, AdjustCompareFlags},
        {"x87-remainder",
         "FPREM and FPREM1 finish in one step (C2 0) and keep C0, C1 and C3 (the processor "
         "stores the quotient's low bits there, and reduces operands whose exponents differ by "
         "64 or more only part of the way); FPREM1 gives FPREM's truncated remainder, not the "
         "nearest one.",
         CoversRemainder, AdjustRemainder},
        {"x87-frndint",
         "FRNDINT gives +0.0 for a negative zero and for a negative value that rounds to zero, "
         "raises IE for an infinity and rounds halves away from zero in mode 0.",
         CoversRoundToInteger, AdjustRoundToInteger},
        {"x87-fscale-range",
         "FSCALE truncates y to a 32-bit integer; a y beyond that range scales by "
         "2^-2147483648.",
         CoversScaleRange, SkipCase},
        {"x87-maths-library",
         "F2XM1, FYL2X, FYL2XP1, FPATAN, FPTAN, FSIN, FCOS and FSINCOS give the run-time "
         "layer's double results, compared within a few units in the last place on ordinary "
         "operands; their special cases are left to the table tests.",
         CoversMathsLibrary, AdjustMathsLibrary},
        {"x87-compare-unmasked",
         "A compare that meets an unmasked invalid operation leaves the condition bits (FCOMI "
         "and its kin: ZF, PF and CF) as they were; the processor sets them to unordered.",
         CoversUnmaskedCompare, MaskCompareResults},
        {"x87-fcmov-empty-destination",
         "FCMOVcc does not look at ST(0): an empty ST(0) is written when the condition holds "
         "and left empty otherwise; the processor reports a stack underflow.",
         CoversMoveToEmpty, SkipCase},
        {"x87-push-overflow-unmasked",
         "FXTRACT, FPTAN and FSINCOS onto a full stack with IM clear raise IE without SF.",
         CoversUnmaskedPushOverflow, MaskStackFault},
        {"x87-empty-source",
         "An arithmetic form whose source register is empty keeps the destination's value "
         "(IE and SF set); the processor writes the real indefinite.",
         CoversEmptySource, MaskStack},
        {"x87-f2xm1-range",
         "F2XM1 outside [-1, 1] leaves ST(0) as it was (status 7); the processor's result is "
         "undefined there.",
         nullptr, nullptr},
        {"x87-trig-range",
         "FSIN, FCOS, FPTAN and FSINCOS accept x strictly between -9223372000000000000 and "
         "9223372100000000000 (not +-2^63); a denormal is carried out with DE, C2 0.",
         nullptr, nullptr},
        {"x87-no-precision-exceptions",
         "Arithmetic never signals overflow, underflow or precision: the host's double result "
         "stands (a product beyond the double range is an infinity).",
         nullptr, nullptr},
    };
}

}  // namespace

const std::vector<Deviation>& Deviations() {
    static const std::vector<Deviation> deviations = MakeDeviations();
    return deviations;
}

const Deviation* FindDeviation(const char* tag) {
    for (const Deviation& deviation : Deviations()) {
        if (std::strcmp(deviation.tag, tag) == 0)
            return &deviation;
    }
    return nullptr;
}

}  // namespace difftest
