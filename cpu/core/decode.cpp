// Fetching and decoding one instruction: prefixes, opcode, ModRM, SIB,
// displacement and immediate. The decode state lives in locals and reaches
// the context once at the end, so the common path keeps it in registers.
#include "cpu/core/decode.h"

#include <array>
#include <cstring>

#include "cpu/core/memory.h"
#include "cpu/core/opcodes.h"

namespace {

// An instruction is at most 15 bytes; `instructionBytes` holds 16.
constexpr unsigned kMaxLength = 15;
constexpr uint64_t kPageSize = 4096;

// The instruction's bytes: in the cached code page when it holds the next 15
// bytes (then `have` is 15), else fetched into `instructionBytes` on demand.
struct Cursor {
    const uint8_t* bytes;
    unsigned have;
    unsigned length;
};

void StartFetch(CpuContext* context, Cursor* cursor) {
    cursor->bytes = context->instructionBytes;
    cursor->have = 0;
    cursor->length = 0;
    if (!(context->runFlags & kCpuRunCodeCache) || !context->codePage)
        return;
    uint64_t position = CpuLinear(context, kCpuSegCs, context->rip) - context->codePageBase;
    if (position > kPageSize - kMaxLength)
        return;
    cursor->bytes = context->codePage + position;
    cursor->have = kMaxLength;
    // Slot 16 is never filled: a 16th byte is no part of any instruction.
    std::memcpy(context->instructionBytes, cursor->bytes, kMaxLength);
}

// Fetches bytes [have, end) into `instructionBytes`: from the cached page
// when they all lie in it, else through the fetch callback after the
// code-segment test.
CpuStatus FetchBlock(CpuContext* context, Cursor* cursor, unsigned end) {
    unsigned count = end - cursor->have;
    uint8_t* destination = context->instructionBytes + cursor->have;
    uint64_t linear = CpuLinear(context, kCpuSegCs, context->rip + cursor->have);
    uint64_t position = linear - context->codePageBase;
    if ((context->runFlags & kCpuRunCodeCache) && context->codePage && position < kPageSize &&
        position + count <= kPageSize) {
        std::memcpy(destination, context->codePage + position, count);
    } else {
        CpuStatus status = CpuFetchMore(context, count, destination, cursor->have);
        if (status)
            return status;
    }
    cursor->have = end;
    return kCpuStatusDone;
}

// A byte that would be the 16th is never stored: the bytes up to the 15th
// are fetched (their faults come first), then the instruction is too long.
[[gnu::noinline]] CpuStatus NeedMore(CpuContext* context, Cursor* cursor, unsigned count) {
    unsigned end = cursor->length + count;
    if (end > kMaxLength) {
        if (cursor->have < kMaxLength) {
            CpuStatus status = FetchBlock(context, cursor, kMaxLength);
            if (status)
                return status;
        }
        context->errorCode = 0;
        return kCpuStatusGeneralProtection;
    }
    return FetchBlock(context, cursor, end);
}

inline CpuStatus Need(CpuContext* context, Cursor* cursor, unsigned count) {
    if (cursor->length + count <= cursor->have)
        return kCpuStatusDone;
    return NeedMore(context, cursor, count);
}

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

// Reads a displacement of 1, 2 or 4 bytes, sign-extended.
inline CpuStatus ReadDisplacement(CpuContext* context, Cursor* cursor, unsigned count,
                                  uint64_t* displacement) {
    CpuStatus status = Need(context, cursor, count);
    if (status)
        return status;
    uint64_t raw = LoadLittle(cursor->bytes + cursor->length, count);
    cursor->length += count;
    *displacement = count == 1   ? static_cast<uint64_t>(static_cast<int8_t>(raw))
                    : count == 2 ? raw
                                 : static_cast<uint64_t>(static_cast<int32_t>(raw));
    return kCpuStatusDone;
}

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
};

CpuStatus DecodeModRm16(CpuContext* context, Cursor* cursor, uint8_t modrm, Decoded* d) {
    unsigned mod = modrm >> 6, rm = modrm & 7;
    if (mod == 3) {
        d->rm = static_cast<uint8_t>(rm);
        return kCpuStatusDone;
    }
    const uint64_t* gpr = context->gpr;
    static constexpr int8_t kBase[8] = {kCpuRbx, kCpuRbx, kCpuRbp, kCpuRbp,
                                        -1,      -1,      kCpuRbp, kCpuRbx};
    static constexpr int8_t kIndex[8] = {kCpuRsi, kCpuRdi, kCpuRsi, kCpuRdi,
                                         kCpuRsi, kCpuRdi, -1,      -1};
    uint64_t address = 0;
    if (kBase[rm] >= 0 && !(rm == 6 && mod == 0))
        address += gpr[kBase[rm]];
    if (kIndex[rm] >= 0)
        address += gpr[kIndex[rm]];
    unsigned size = mod == 1 ? 1 : mod == 2 || rm == 6 ? 2 : 0;
    if (size) {
        uint64_t displacement;
        CpuStatus status = ReadDisplacement(context, cursor, size, &displacement);
        if (status)
            return status;
        address += displacement;
    }
    d->effectiveAddress = address & 0xFFFF;
    bool stackBased = rm == 2 || rm == 3 || (rm == 6 && mod != 0);
    if (d->segment == kCpuSegFlat)
        d->segment = stackBased ? kCpuSegSs : kCpuSegDs;
    return kCpuStatusDone;
}

CpuStatus DecodeModRm32(CpuContext* context, Cursor* cursor, uint8_t modrm, Decoded* d) {
    unsigned mod = modrm >> 6;
    if (d->prefixes & kCpuPrefixRexR)
        d->reg += 8;
    unsigned rmRegister = (modrm & 7) | (d->prefixes & kCpuPrefixRexB ? 8 : 0);
    if (mod == 3) {
        d->rm = static_cast<uint8_t>(rmRegister);
        return kCpuStatusDone;
    }
    int base = -1, index = -1;
    unsigned scale = 0, dispSize = mod == 1 ? 1 : mod == 2 ? 4 : 0;
    bool ripRelative = false;
    if ((modrm & 7) == 4) {
        CpuStatus status = Need(context, cursor, 1);
        if (status)
            return status;
        uint8_t sib = cursor->bytes[cursor->length++];
        index = ((sib >> 3) & 7) | (d->prefixes & kCpuPrefixRexX ? 8 : 0);
        if (index == 4)
            index = -1;
        scale = sib >> 6;
        if ((sib & 7) == 5 && mod == 0) {
            dispSize = 4;
        } else {
            base = (sib & 7) | (d->prefixes & kCpuPrefixRexB ? 8 : 0);
        }
    } else if ((modrm & 7) == 5 && mod == 0) {
        dispSize = 4;
        ripRelative = context->mode == kCpuModeLong;
    } else {
        base = static_cast<int>(rmRegister);
    }
    uint64_t address = 0;
    if (dispSize) {
        CpuStatus status = ReadDisplacement(context, cursor, dispSize, &address);
        if (status)
            return status;
    }
    if (ripRelative) {
        // Relative to the end of the whole instruction, immediate included.
        address += context->rip + cursor->length + d->immediateLength;
    }
    if (base >= 0) {
        address += context->gpr[base];
        if (base == kCpuRsp && d->row == 0x8F) {
            // POP Ev addresses its destination after RSP has been raised.
            bool opsize = d->prefixes & kCpuPrefixOperandSize;
            address += context->mode == kCpuModeLong                      ? (opsize ? 2 : 8)
                       : (context->mode <= kCpuModeProtected16) != opsize ? 2
                                                                          : 4;
        }
    }
    if (index >= 0)
        address += context->gpr[index] << scale;
    d->effectiveAddress = d->addressSize == 4 ? address & 0xFFFFFFFF : address;
    // The index counts too: an RBP index defaults to SS as an RBP base does.
    bool stackBased = base == kCpuRsp || base == kCpuRbp || index == kCpuRbp;
    if (d->segment == kCpuSegFlat)
        d->segment = stackBased ? kCpuSegSs : kCpuSegDs;
    return kCpuStatusDone;
}

// Decodes the ModRM byte and the SIB and displacement that follow it.
inline CpuStatus CpuDecodeModRm(CpuContext* context, Cursor* cursor, Decoded* d) {
    CpuStatus status = Need(context, cursor, 1);
    if (status)
        return status;
    uint8_t modrm = cursor->bytes[cursor->length++];
    d->effectiveAddress = 0;
    d->rm = kCpuRmMemory;
    d->reg = (modrm >> 3) & 7;
    if (d->immediateLength > 8) {
        // Groups F6 and F7: only TEST (/0, /1) has an immediate.
        d->immediateLength = d->reg <= 1 ? static_cast<uint8_t>(d->immediateLength - 8) : 0;
    }
    return d->addressSize == 2 ? DecodeModRm16(context, cursor, modrm, d)
                               : DecodeModRm32(context, cursor, modrm, d);
}

unsigned ImmediateLength(uint8_t mode, uint16_t prefixes, uint8_t kind) {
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

constexpr std::array<uint8_t, 256> MakePrefixKinds() {
    std::array<uint8_t, 256> kinds{};
    for (int byte : {0x26, 0x2E, 0x36, 0x3E})
        kinds[byte] = kSegmentPrefix;
    kinds[0x64] = kinds[0x65] = kFsGsPrefix;
    kinds[0x66] = kOperandSizePrefix;
    kinds[0x67] = kAddressSizePrefix;
    kinds[0xF0] = kLockPrefix;
    kinds[0xF2] = kRepnePrefix;
    kinds[0xF3] = kRepPrefix;
    for (int byte = 0x40; byte <= 0x4F; ++byte)
        kinds[byte] = kRexPrefix;
    return kinds;
}
constexpr std::array<uint8_t, 256> kPrefixKinds = MakePrefixKinds();

// Prefixes and opcode bytes.
inline CpuStatus DecodeOpcode(CpuContext* context, Cursor* cursor, Decoded* d) {
    bool longMode = context->mode == kCpuModeLong;
    uint16_t prefixes = 0, lastMandatory = 0;
    uint8_t rex = 0, segment = kCpuSegFlat, prefixCount = 0, byte;
    for (;;) {
        CpuStatus status = Need(context, cursor, 1);
        if (status)
            return status;
        byte = cursor->bytes[cursor->length++];
        uint8_t kind = kPrefixKinds[byte];
        if (kind == kNotPrefix || (kind == kRexPrefix && !longMode))
            break;
        ++prefixCount;
        if (kind == kRexPrefix) {
            rex = kCpuPrefixRex | (byte & 0x0F);
            continue;
        }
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
                lastMandatory = kCpuPrefixOperandSize;
                break;
            case kAddressSizePrefix:
                prefixes |= kCpuPrefixAddressSize;
                break;
            case kLockPrefix:
                prefixes |= kCpuPrefixLock;
                break;
            case kRepnePrefix:
                prefixes = (prefixes & ~kCpuPrefixRep) | kCpuPrefixRepne;
                lastMandatory = kCpuPrefixRepne;
                break;
            case kRepPrefix:
                prefixes = (prefixes & ~kCpuPrefixRepne) | kCpuPrefixRep;
                lastMandatory = kCpuPrefixRep;
                break;
        }
    }
    prefixes |= rex;
    if (rex & kCpuPrefixRexW)
        prefixes &= ~kCpuPrefixOperandSize;
    unsigned row = byte;
    if (byte == 0x0F) {
        CpuStatus status = Need(context, cursor, 1);
        if (status)
            return status;
        row = kOpcodeTwoByte | cursor->bytes[cursor->length++];
    }
    if (lastMandatory && (CpuOpcodeTable[row].decodeFlags & kOpMandatoryPrefix)) {
        // Of 66, F2 and F3 only the last counts, and REX.W does not cancel 66.
        prefixes =
            (prefixes & ~(kCpuPrefixOperandSize | kCpuPrefixRepne | kCpuPrefixRep)) | lastMandatory;
    }
    d->prefixes = prefixes;
    d->row = static_cast<uint16_t>(row);
    d->segment = segment;
    d->prefixCount = prefixCount;
    return kCpuStatusDone;
}

}  // namespace

CpuStatus CpuDecode(CpuContext* context, bool forRun) {
    Cursor cursor;
    StartFetch(context, &cursor);
    Decoded d{};
    CpuStatus status = DecodeOpcode(context, &cursor, &d);
    if (status)
        return status;
    context->savedRow = d.row;

    const OpcodeRow& row = CpuOpcodeTable[d.row];
    uint8_t flags = row.decodeFlags;
    uint8_t mode = context->mode;
    if (forRun && (flags & kOpString) && (d.prefixes & (kCpuPrefixRepne | kCpuPrefixRep)) &&
        (context->runFlags & kCpuRunRepStop)) {
        context->prefixes = d.prefixes;
        context->prefixCount = d.prefixCount;
        context->length = static_cast<uint8_t>(cursor.length);
        return kCpuStatusRepStop;
    }
    bool override = d.prefixes & kCpuPrefixAddressSize;
    d.addressSize = mode == kCpuModeLong                        ? (override ? 4 : 8)
                    : (mode <= kCpuModeProtected16) != override ? 2
                                                                : 4;
    d.immediateLength = static_cast<uint8_t>(ImmediateLength(mode, d.prefixes, row.immediateKind));
    d.rm = 0;
    if (flags & kOpThreeByte) {
        status = Need(context, &cursor, 1);
        if (status)
            return status;
        ++cursor.length;
    }
    if (flags & kOpModRm) {
        status = CpuDecodeModRm(context, &cursor, &d);
        if (status)
            return status;
    }
    unsigned count = d.immediateLength;
    uint64_t immediate = 0;
    if (count) {
        status = Need(context, &cursor, count);
        if (status)
            return status;
        immediate = LoadLittle(cursor.bytes + cursor.length, count);
        cursor.length += count;
        if (flags & kOpSignExtend) {
            immediate = count == 1   ? static_cast<uint64_t>(static_cast<int8_t>(immediate))
                        : count == 2 ? static_cast<uint64_t>(static_cast<int16_t>(immediate))
                        : count == 4 ? static_cast<uint64_t>(static_cast<int32_t>(immediate))
                                     : immediate;
        }
    }

    if (flags & kOpOperandSize) {
        bool small = (mode <= kCpuModeProtected16) != bool(d.prefixes & kCpuPrefixOperandSize);
        context->operandSize = d.prefixes & kCpuPrefixRexW ? 8 : small ? 2 : 4;
    }
    if (flags & kOpModRm) {
        context->reg = d.reg;
        context->effectiveAddress = d.effectiveAddress;
    }
    context->prefixCount = d.prefixCount;
    context->addressSize = d.addressSize;
    context->immediateLength = d.immediateLength;
    context->immediate = immediate;
    context->rm = d.rm;
    context->length = static_cast<uint8_t>(cursor.length);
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

CpuStatus CpuDecodeInstruction(CpuContext* context) {
    return CpuDecode(context, false);
}
