// The instruction decoder shared by the run loop and the decode-only pass:
// prefixes, opcode, ModRM, SIB, displacement and immediate. It is written once
// over its byte source. The common case, an instruction inside the cached
// code page, is inline here so that the run loop decodes without a call and
// keeps the decode state in registers until it stores it once at the end;
// fetching through the callback is out of line.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>

#include "cpu/core/memory.h"
#include "cpu/core/opcodes.h"

namespace cpudecode {

// An instruction is at most 15 bytes.
constexpr unsigned kMaxLength = 15;
constexpr uint64_t kPageSize = 4096;

// #GP(0) for an instruction longer than 15 bytes.
CpuStatus TooLong(CpuContext* context);

// The common source: the cached code page holds the instruction's first 15
// bytes, so only the length bound can refuse a byte.
struct PageWindow {
    const uint8_t* bytes;
    unsigned length;

    CpuStatus Need(CpuContext* context, unsigned count) {
        return length + count <= kMaxLength ? kCpuStatusDone : TooLong(context);
    }
};

inline uint64_t LoadLittle(const uint8_t* bytes, unsigned count) {
    switch (count) {
        case 1:
            return bytes[0];
        case 2:
            return bytes[0] | uint64_t{bytes[1]} << 8;
        case 4: {
            uint32_t value;
            std::memcpy(&value, bytes, 4);
            return value;
        }
        case 8: {
            uint64_t value;
            std::memcpy(&value, bytes, 8);
            return value;
        }
        default: {
            uint64_t value = 0;
            for (unsigned i = count; i-- > 0;)
                value = value << 8 | bytes[i];
            return value;
        }
    }
}

// Takes the next instruction byte.
template <typename Source>
[[gnu::always_inline]] inline CpuStatus NextByte(CpuContext* context, Source& source,
                                                 uint8_t* byte) {
    CpuStatus status = source.Need(context, 1);
    if (status)
        return status;
    *byte = source.bytes[source.length++];
    return kCpuStatusDone;
}

// Reads a displacement of 1, 2 or 4 bytes, sign-extended.
template <typename Source>
[[gnu::always_inline]] inline CpuStatus ReadDisplacement(CpuContext* context, Source& source,
                                                         unsigned count, uint64_t* displacement) {
    CpuStatus status = source.Need(context, count);
    if (status)
        return status;
    uint64_t raw = LoadLittle(source.bytes + source.length, count);
    source.length += count;
    *displacement = count == 1   ? static_cast<uint64_t>(static_cast<int8_t>(raw))
                    : count == 2 ? raw
                                 : static_cast<uint64_t>(static_cast<int32_t>(raw));
    return kCpuStatusDone;
}

// The immediate length of a kind under the mode and prefixes; kinds 9 and 10
// carry 8 more until the ModRM byte cuts them.
constexpr unsigned ImmediateLength(uint8_t mode, uint16_t prefixes, uint8_t kind) {
    bool small = mode <= kCpuModeProtected16;
    unsigned iz = small != bool(prefixes & kCpuPrefixOperandSize) ? 2 : 4;
    switch (kind) {
        case kImmNone:
            return 0;
        case kImmByte:
        case kImmWord:
        case kImmEnter:
            return kind;
        case kImmIz:
            return iz;
        case kImmFar:
            return iz + 2;
        case kImmOffset:
            if (mode == kCpuModeLong)
                return prefixes & kCpuPrefixAddressSize ? 4 : 8;
            return small != bool(prefixes & kCpuPrefixAddressSize) ? 2 : 4;
        case kImmIv:
            return prefixes & kCpuPrefixRexW ? 8 : iz;
        case kImmGroupF6:
            return 1 + 8;
        case kImmGroupF7:
            return iz + 8;
        default:
            return 0;
    }
}

// Everything the mode, 66, 67 and REX.W decide, looked up once per
// instruction instead of worked out.
struct Sizes {
    uint8_t addressSize;
    uint8_t operandSize;          // for rows with flag 0x02
    uint8_t immediateLength[16];  // by immediate kind
};

constexpr unsigned SizesKey(uint8_t mode, uint16_t prefixes) {
    return (mode & 7u) << 3 | (prefixes & kCpuPrefixOperandSize ? 4 : 0) |
           (prefixes & kCpuPrefixAddressSize ? 2 : 0) | (prefixes & kCpuPrefixRexW ? 1 : 0);
}

constexpr std::array<Sizes, 64> MakeSizes() {
    std::array<Sizes, 64> table{};
    for (unsigned mode = 0; mode < 8; ++mode) {
        for (unsigned bits = 0; bits < 8; ++bits) {
            uint16_t prefixes = (bits & 4 ? kCpuPrefixOperandSize : 0) |
                                (bits & 2 ? kCpuPrefixAddressSize : 0) |
                                (bits & 1 ? kCpuPrefixRexW : 0);
            Sizes& sizes = table[SizesKey(static_cast<uint8_t>(mode), prefixes)];
            bool override = prefixes & kCpuPrefixAddressSize;
            sizes.addressSize = mode == kCpuModeLong                        ? (override ? 4 : 8)
                                : (mode <= kCpuModeProtected16) != override ? 2
                                                                            : 4;
            bool small = (mode <= kCpuModeProtected16) != bool(prefixes & kCpuPrefixOperandSize);
            sizes.operandSize = prefixes & kCpuPrefixRexW ? 8 : small ? 2 : 4;
            for (uint8_t kind = 0; kind < 16; ++kind) {
                sizes.immediateLength[kind] = static_cast<uint8_t>(
                    ImmediateLength(static_cast<uint8_t>(mode), prefixes, kind));
            }
        }
    }
    return table;
}
inline constexpr std::array<Sizes, 64> kSizes = MakeSizes();

// What the decoder finds, stored into the context at the end.
struct Decoded {
    uint16_t prefixes;
    uint16_t row;
    uint8_t segment;
    uint8_t prefixCount;
    uint8_t addressSize;
    uint8_t immediateLength;
    uint8_t reg;
    uint8_t rm;
    uint64_t effectiveAddress;
    const Sizes* sizes;
    // The parts of the effective address, for the decode cache: the constant
    // part, the base and scaled index (16 for none), and RIP-relative.
    uint64_t displacement;
    uint8_t base;
    uint8_t index;
    uint8_t scale;
    bool ripRelative;
};

template <typename Source>
[[gnu::always_inline]] inline CpuStatus DecodeModRm16(CpuContext* context, Source& source,
                                                      uint8_t modrm, Decoded& d) {
    unsigned mod = modrm >> 6, rm = modrm & 7;
    if (mod == 3) {
        d.rm = static_cast<uint8_t>(rm);
        return kCpuStatusDone;
    }
    const uint64_t* gpr = context->gpr;
    static constexpr int8_t kBase[8] = {kCpuRbx, kCpuRbx, kCpuRbp, kCpuRbp,
                                        -1,      -1,      kCpuRbp, kCpuRbx};
    static constexpr int8_t kIndex[8] = {kCpuRsi, kCpuRdi, kCpuRsi, kCpuRdi,
                                         kCpuRsi, kCpuRdi, -1,      -1};
    uint64_t address = 0;
    if (kBase[rm] >= 0 && !(rm == 6 && mod == 0)) {
        d.base = static_cast<uint8_t>(kBase[rm]);
        address += gpr[d.base];
    }
    if (kIndex[rm] >= 0) {
        d.index = static_cast<uint8_t>(kIndex[rm]);
        address += gpr[d.index];
    }
    unsigned size = mod == 1 ? 1 : mod == 2 || rm == 6 ? 2 : 0;
    if (size) {
        CpuStatus status = ReadDisplacement(context, source, size, &d.displacement);
        if (status)
            return status;
        address += d.displacement;
    }
    d.effectiveAddress = address & 0xFFFF;
    bool stackBased = rm == 2 || rm == 3 || (rm == 6 && mod != 0);
    if (d.segment == kCpuSegFlat)
        d.segment = stackBased ? kCpuSegSs : kCpuSegDs;
    return kCpuStatusDone;
}

template <typename Source>
[[gnu::always_inline]] inline CpuStatus DecodeModRm32(CpuContext* context, Source& source,
                                                      uint8_t modrm, Decoded& d) {
    unsigned mod = modrm >> 6;
    if (d.prefixes & kCpuPrefixRexR)
        d.reg += 8;
    unsigned rmRegister = (modrm & 7) | (d.prefixes & kCpuPrefixRexB ? 8 : 0);
    if (mod == 3) {
        d.rm = static_cast<uint8_t>(rmRegister);
        return kCpuStatusDone;
    }
    int base = -1, index = -1;
    unsigned scale = 0, dispSize = mod == 1 ? 1 : mod == 2 ? 4 : 0;
    bool ripRelative = false;
    if ((modrm & 7) == 4) {
        uint8_t sib;
        CpuStatus status = NextByte(context, source, &sib);
        if (status)
            return status;
        index = ((sib >> 3) & 7) | (d.prefixes & kCpuPrefixRexX ? 8 : 0);
        if (index == 4)
            index = -1;
        scale = sib >> 6;
        if ((sib & 7) == 5 && mod == 0) {
            dispSize = 4;
        } else {
            base = (sib & 7) | (d.prefixes & kCpuPrefixRexB ? 8 : 0);
        }
    } else if ((modrm & 7) == 5 && mod == 0) {
        dispSize = 4;
        ripRelative = context->mode == kCpuModeLong;
    } else {
        base = static_cast<int>(rmRegister);
    }
    uint64_t displacement = 0;
    if (dispSize) {
        CpuStatus status = ReadDisplacement(context, source, dispSize, &displacement);
        if (status)
            return status;
    }
    if (base == kCpuRsp && d.row == 0x8F) {
        // POP Ev addresses its destination after RSP has been raised.
        bool opsize = d.prefixes & kCpuPrefixOperandSize;
        displacement += context->mode == kCpuModeLong                      ? (opsize ? 2 : 8)
                        : (context->mode <= kCpuModeProtected16) != opsize ? 2
                                                                           : 4;
    }
    d.displacement = displacement;
    d.ripRelative = ripRelative;
    d.scale = static_cast<uint8_t>(scale);
    uint64_t address = displacement;
    if (ripRelative) {
        // Relative to the end of the whole instruction, immediate included.
        address += context->rip + source.length + d.immediateLength;
    }
    if (base >= 0) {
        d.base = static_cast<uint8_t>(base);
        address += context->gpr[base];
    }
    if (index >= 0) {
        d.index = static_cast<uint8_t>(index);
        address += context->gpr[index] << scale;
    }
    d.effectiveAddress = d.addressSize == 4 ? address & 0xFFFFFFFF : address;
    // The index counts too: an RBP index defaults to SS as an RBP base does.
    bool stackBased = base == kCpuRsp || base == kCpuRbp || index == kCpuRbp;
    if (d.segment == kCpuSegFlat)
        d.segment = stackBased ? kCpuSegSs : kCpuSegDs;
    return kCpuStatusDone;
}

// Decodes the ModRM byte and the SIB and displacement that follow it.
template <typename Source>
[[gnu::always_inline]] inline CpuStatus DecodeModRm(CpuContext* context, Source& source,
                                                    Decoded& d) {
    uint8_t modrm;
    CpuStatus status = NextByte(context, source, &modrm);
    if (status)
        return status;
    d.effectiveAddress = 0;
    d.displacement = 0;
    d.base = d.index = 16;
    d.scale = 0;
    d.ripRelative = false;
    d.rm = kCpuRmMemory;
    d.reg = (modrm >> 3) & 7;
    if (d.immediateLength > 8) {
        // Groups F6 and F7: only TEST (/0, /1) has an immediate.
        d.immediateLength = d.reg <= 1 ? static_cast<uint8_t>(d.immediateLength - 8) : 0;
    }
    return d.addressSize == 2 ? DecodeModRm16(context, source, modrm, d)
                              : DecodeModRm32(context, source, modrm, d);
}

enum PrefixKind : uint8_t {
    kNotPrefix,
    kSegmentPrefix,  // 26, 2E, 36, 3E
    kFsGsPrefix,
    kOperandSizePrefix,
    kAddressSizePrefix,
    kLockPrefix,
    kRepnePrefix,
    kRepPrefix,
    kRexPrefix,  // 40-4F, in 64-bit mode only
};

constexpr std::array<uint8_t, 256> MakePrefixKinds(bool longMode) {
    std::array<uint8_t, 256> kinds{};
    for (int byte : {0x26, 0x2E, 0x36, 0x3E})
        kinds[byte] = kSegmentPrefix;
    kinds[0x64] = kinds[0x65] = kFsGsPrefix;
    kinds[0x66] = kOperandSizePrefix;
    kinds[0x67] = kAddressSizePrefix;
    kinds[0xF0] = kLockPrefix;
    kinds[0xF2] = kRepnePrefix;
    kinds[0xF3] = kRepPrefix;
    for (int byte = 0x40; byte <= 0x4F && longMode; ++byte)
        kinds[byte] = kRexPrefix;
    return kinds;
}
inline constexpr std::array<uint8_t, 256> kLegacyPrefixKinds = MakePrefixKinds(false);
inline constexpr std::array<uint8_t, 256> kLongPrefixKinds = MakePrefixKinds(true);

// Prefix bytes, from the first one up to the opcode byte, which it returns
// in `opcode`; the caller has consumed the first byte.
template <typename Source>
[[gnu::always_inline]] inline CpuStatus DecodePrefixes(CpuContext* context, Source& source,
                                                       const uint8_t* kinds, uint8_t* opcode,
                                                       Decoded& d, uint16_t* lastMandatory) {
    bool longMode = context->mode == kCpuModeLong;
    uint16_t prefixes = 0;
    uint8_t rex = 0, segment = kCpuSegFlat, prefixCount = 0;
    uint8_t byte = *opcode;
    for (;;) {
        uint8_t kind = kinds[byte];
        if (kind == kNotPrefix)
            break;
        ++prefixCount;
        if (kind == kRexPrefix) {
            rex = kCpuPrefixRex | (byte & 0x0F);
        } else {
            rex = 0;  // a legacy prefix cancels a pending REX
            switch (kind) {
                case kSegmentPrefix:
                    if (!longMode)
                        segment = (byte >> 3) & 3;
                    break;
                case kFsGsPrefix:
                    segment = byte == 0x64 ? kCpuSegFs : kCpuSegGs;
                    break;
                case kOperandSizePrefix:
                    prefixes |= kCpuPrefixOperandSize;
                    *lastMandatory = kCpuPrefixOperandSize;
                    break;
                case kAddressSizePrefix:
                    prefixes |= kCpuPrefixAddressSize;
                    break;
                case kLockPrefix:
                    prefixes |= kCpuPrefixLock;
                    break;
                case kRepnePrefix:
                    prefixes = (prefixes & ~kCpuPrefixRep) | kCpuPrefixRepne;
                    *lastMandatory = kCpuPrefixRepne;
                    break;
                case kRepPrefix:
                    prefixes = (prefixes & ~kCpuPrefixRepne) | kCpuPrefixRep;
                    *lastMandatory = kCpuPrefixRep;
                    break;
            }
        }
        CpuStatus status = NextByte(context, source, &byte);
        if (status)
            return status;
    }
    prefixes |= rex;
    if (rex & kCpuPrefixRexW)
        prefixes &= ~kCpuPrefixOperandSize;
    *opcode = byte;
    d.prefixes = prefixes;
    d.segment = segment;
    d.prefixCount = prefixCount;
    return kCpuStatusDone;
}

// Prefixes and opcode bytes.
template <typename Source>
[[gnu::always_inline]] inline CpuStatus DecodeOpcode(CpuContext* context, Source& source,
                                                     Decoded& d) {
    uint8_t byte;
    CpuStatus status = NextByte(context, source, &byte);
    if (status)
        return status;
    const uint8_t* kinds =
        context->mode == kCpuModeLong ? kLongPrefixKinds.data() : kLegacyPrefixKinds.data();
    uint16_t lastMandatory = 0;
    if (kinds[byte] == kNotPrefix) {
        d.prefixes = 0;
        d.segment = kCpuSegFlat;
        d.prefixCount = 0;
        d.sizes = &kSizes[SizesKey(context->mode, 0)];
    } else {
        status = DecodePrefixes(context, source, kinds, &byte, d, &lastMandatory);
        if (status)
            return status;
        d.sizes = &kSizes[SizesKey(context->mode, d.prefixes)];
    }
    unsigned row = byte;
    if (byte == 0x0F) {
        uint8_t second;
        status = NextByte(context, source, &second);
        if (status)
            return status;
        row = kOpcodeTwoByte | second;
    }
    if (lastMandatory && (CpuOpcodeTable[row].decodeFlags & kOpMandatoryPrefix)) {
        // Of 66, F2 and F3 only the last counts, and REX.W does not cancel 66.
        d.prefixes = (d.prefixes & ~(kCpuPrefixOperandSize | kCpuPrefixRepne | kCpuPrefixRep)) |
                     lastMandatory;
        d.sizes = &kSizes[SizesKey(context->mode, d.prefixes)];
    }
    d.row = static_cast<uint16_t>(row);
    return kCpuStatusDone;
}

// Decodes into the context; `d` is left with what the decode cache keeps.
template <typename Source>
[[gnu::always_inline]] inline CpuStatus Decode(CpuContext* context, Source& source, bool forRun,
                                               Decoded& d) {
    CpuStatus status = DecodeOpcode(context, source, d);
    if (status)
        return status;
    context->savedRow = d.row;

    const OpcodeRow& row = CpuOpcodeTable[d.row];
    uint8_t flags = row.decodeFlags;
    if (forRun && (flags & kOpString) && (d.prefixes & (kCpuPrefixRepne | kCpuPrefixRep)) &&
        (context->runFlags & kCpuRunRepStop)) {
        context->prefixes = d.prefixes;
        context->prefixCount = d.prefixCount;
        context->length = static_cast<uint8_t>(source.length);
        return kCpuStatusRepStop;
    }
    const Sizes& sizes = *d.sizes;
    d.addressSize = sizes.addressSize;
    d.immediateLength = sizes.immediateLength[row.immediateKind & 15];
    d.rm = 0;
    if (flags & kOpThreeByte) {
        status = source.Need(context, 1);
        if (status)
            return status;
        ++source.length;
    }
    if (flags & kOpModRm) {
        status = DecodeModRm(context, source, d);
        if (status)
            return status;
    }
    unsigned count = d.immediateLength;
    uint64_t immediate = 0;
    if (count) {
        status = source.Need(context, count);
        if (status)
            return status;
        immediate = LoadLittle(source.bytes + source.length, count);
        source.length += count;
        if (flags & kOpSignExtend) {
            immediate = count == 1   ? static_cast<uint64_t>(static_cast<int8_t>(immediate))
                        : count == 2 ? static_cast<uint64_t>(static_cast<int16_t>(immediate))
                        : count == 4 ? static_cast<uint64_t>(static_cast<int32_t>(immediate))
                                     : immediate;
        }
    }

    if (flags & kOpOperandSize)
        context->operandSize = sizes.operandSize;
    if (flags & kOpModRm) {
        context->reg = d.reg;
        context->effectiveAddress = d.effectiveAddress;
    }
    context->prefixCount = d.prefixCount;
    context->addressSize = d.addressSize;
    context->immediateLength = d.immediateLength;
    context->immediate = immediate;
    context->rm = d.rm;
    context->length = static_cast<uint8_t>(source.length);
    context->segment = d.segment == kCpuSegFlat ? kCpuSegDs : d.segment;
    context->prefixes = d.prefixes;
    if (forRun && (d.prefixes & kCpuPrefixLock)) {
        if (context->runFlags & kCpuRunIgnoreLock) {
            context->prefixes &= ~kCpuPrefixLock;
        } else if (!(flags & kOpLockable) || ((flags & kOpModRm) && d.rm < kCpuRmMemory)) {
            return kCpuStatusInvalidOpcode;
        }
    }
    return kCpuStatusDone;
}

}  // namespace cpudecode

// Decodes the instruction at CS:RIP into the decode fields and `savedRow`
// through the fetch callback wherever the cached code page does not hold it.
CpuStatus CpuDecodeFetching(CpuContext* context, bool forRun);

// Decodes the instruction at CS:RIP into the decode fields and `savedRow`.
// `forRun` adds the run loop's checks: the REP stop (status 15) and LOCK
// legality. Returns 0, 15 or the fault that ended decoding.
template <bool forRun>
[[gnu::always_inline]] inline CpuStatus CpuDecode(CpuContext* context) {
    using namespace cpudecode;
    if ((context->runFlags & kCpuRunCodeCache) && context->codePage) {
        uint64_t position = CpuLinear(context, kCpuSegCs, context->rip) - context->codePageBase;
        if (position <= kPageSize - kMaxLength) {
            PageWindow window{context->codePage + position, 0};
            // Slot 16 is never filled: a 16th byte is no part of any instruction.
            std::memcpy(context->instructionBytes, window.bytes, kMaxLength);
            Decoded d{};
            return Decode(context, window, forRun, d);
        }
    }
    return CpuDecodeFetching(context, forRun);
}

namespace cpudecode {

// The run flags a decode depends on, with the mode; never 0, which marks an
// empty block.
inline uint8_t CacheState(const CpuContext* context) {
    return static_cast<uint8_t>(0x80 | context->mode |
                                (context->runFlags & (kCpuRunIgnoreLock | kCpuRunRepStop)));
}

// `kind` bits of a kept decode: the rows whose decode sets `reg` and
// `effectiveAddress`, or `operandSize` (other rows leave them as they were),
// and the RIP-relative form.
constexpr uint8_t kCachedModRm = 0x01;
constexpr uint8_t kCachedOperandSize = 0x02;
constexpr uint8_t kCachedRipRelative = 0x04;
// Rows that can arm a duty for the next instruction or change the mode while
// going on to it: POP SS and MOV SS (the interrupt shadow), POPF (TF), STI
// (the shadow), group 7 (LMSW), MOV CRn (CR0.PE) and MOV DRn (DR7). Every
// other way to arm one ends in a status other than 0 or goes through a
// callback, which moves the memory stamp.
constexpr uint8_t kCachedArmsDuties = 0x08;

inline bool RowMayArmDuties(uint16_t row) {
    switch (row) {
        case 0x017:
        case 0x08E:
        case 0x09D:
        case 0x0FB:
        case 0x101:
        case 0x122:
        case 0x123:
            return true;
        default:
            return false;
    }
}

// The decode fields from `prefixes` to `rm` move as one word, `segment` and
// `operandSize` as another.
constexpr size_t kFieldsOffset = offsetof(CpuContext, prefixes);
constexpr size_t kSegmentOffset = offsetof(CpuContext, segment);
static_assert(offsetof(CpuContext, rm) - kFieldsOffset == 7);
static_assert(offsetof(CpuContext, reg) - kFieldsOffset == 6);
static_assert(offsetof(CpuContext, addressSize) - kFieldsOffset == 5);
static_assert(offsetof(CpuContext, operandSize) - kSegmentOffset == 1);
static_assert(kSegmentOffset - kFieldsOffset == 8);

// Stores a kept decode into the context as the decoder would, the effective
// address computed from the registers of now, and the 15 bytes at `bytes`
// (the instruction's place in the code page) into `instructionBytes`. `reg`,
// `effectiveAddress` and `operandSize` are stored only for the rows whose
// decode sets them. Everything is loaded before the first store: byte stores
// into the context would make the compiler load again what they might alias.
[[gnu::always_inline]] inline void ApplyCached(CpuContext* context,
                                               const CpuDecodedInstruction& slot,
                                               const uint8_t* bytes) {
    auto* base = reinterpret_cast<uint8_t*>(context);
    const uint8_t kind = slot.kind;
    const uint16_t row = slot.row;
    const uint64_t immediate = slot.immediate;
    const uint64_t fields = slot.fields;
    const uint16_t segmentAndSize = slot.segmentAndSize;
    uint64_t low, high;
    std::memcpy(&low, bytes, 8);
    std::memcpy(&high, bytes + 7, 8);
    if (kind & kCachedModRm) {
        uint64_t address = slot.displacement;
        const uint8_t baseRegister = slot.base, indexRegister = slot.index;
        if (baseRegister < 16)
            address += context->gpr[baseRegister];
        if (indexRegister < 16)
            address += context->gpr[indexRegister] << slot.scale;
        if (kind & kCachedRipRelative)
            address += context->rip + slot.length;
        unsigned addressSize = static_cast<uint8_t>(fields >> 40);
        context->effectiveAddress = addressSize == 2   ? address & 0xFFFF
                                    : addressSize == 4 ? address & 0xFFFFFFFF
                                                       : address;
        context->reg = static_cast<uint8_t>(fields >> 48);
    }
    if (kind & kCachedOperandSize)
        context->operandSize = static_cast<uint8_t>(segmentAndSize >> 8);
    context->immediate = immediate;
    context->savedRow = row;
    // `prefixes` to `addressSize`, then `rm` and `segment`.
    std::memcpy(base + kFieldsOffset, &fields, 6);
    context->rm = static_cast<uint8_t>(fields >> 56);
    context->segment = static_cast<uint8_t>(segmentAndSize);
    std::memcpy(context->instructionBytes, &low, 8);
    std::memcpy(context->instructionBytes + 7, &high, 8);
}

}  // namespace cpudecode

// Decodes the instruction at `bytes`, inside the cached code page, as
// CpuDecode does, and keeps a successful decode in `slot`; out of line, so
// that the run loop's common case keeps its values in registers.
CpuStatus CpuDecodeAndKeep(CpuContext* context, CpuDecodedInstruction* slot, const uint8_t* bytes);
