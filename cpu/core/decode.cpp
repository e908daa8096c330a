// Fetching and decoding one instruction: prefixes, opcode, ModRM, SIB,
// displacement and immediate.
#include "cpu/core/decode.h"

#include <cstring>

#include "cpu/core/memory.h"
#include "cpu/core/opcodes.h"

namespace {

// An instruction is at most 15 bytes; `instructionBytes` holds 16.
constexpr unsigned kMaxLength = 15;
constexpr uint64_t kPageSize = 4096;

// Where the bytes of the instruction being decoded stand: `have` bytes of
// `instructionBytes` are valid, `length` are consumed.
struct Cursor {
    unsigned have;
    unsigned length;
};

// Copies the next 16 bytes at once when the cached code page holds them all,
// so the common case decodes without any further fetch checks.
void StartFetch(CpuContext* context, Cursor* cursor) {
    cursor->have = 0;
    cursor->length = 0;
    if (!(context->runFlags & kCpuRunCodeCache) || !context->codePage)
        return;
    uint64_t position = CpuLinear(context, kCpuSegCs, context->rip) - context->codePageBase;
    if (position > kPageSize - sizeof context->instructionBytes)
        return;
    std::memcpy(context->instructionBytes, context->codePage + position,
                sizeof context->instructionBytes);
    cursor->have = kMaxLength;
}

// Fetches bytes [have, end) from the cached page when they all lie in it,
// else through the fetch callback after the code-segment test.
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

// Makes `count` more bytes available. A byte that would be the 16th is never
// stored: the bytes up to the 15th are fetched (their faults come first), then
// the instruction is too long.
inline CpuStatus Need(CpuContext* context, Cursor* cursor, unsigned count) {
    unsigned end = cursor->length + count;
    if (end <= cursor->have)
        return kCpuStatusDone;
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

inline uint64_t LoadLittle(const uint8_t* bytes, unsigned count) {
    uint64_t value = 0;
    for (unsigned i = count; i-- > 0;)
        value = value << 8 | bytes[i];
    return value;
}

// Reads a displacement of 1, 2 or 4 bytes, sign-extended.
CpuStatus ReadDisplacement(CpuContext* context, Cursor* cursor, unsigned count,
                           uint64_t* displacement) {
    CpuStatus status = Need(context, cursor, count);
    if (status)
        return status;
    uint64_t raw = LoadLittle(context->instructionBytes + cursor->length, count);
    cursor->length += count;
    *displacement = count == 1   ? static_cast<uint64_t>(static_cast<int8_t>(raw))
                    : count == 2 ? raw
                                 : static_cast<uint64_t>(static_cast<int32_t>(raw));
    return kCpuStatusDone;
}

// The width of the stack operation of POP Ev: 8 in 64-bit mode, else the
// legacy width; 66 selects the other.
unsigned PopWidth(const CpuContext* context) {
    bool opsize = context->prefixes & kCpuPrefixOperandSize;
    if (context->mode == kCpuModeLong)
        return opsize ? 2 : 8;
    return (context->mode <= kCpuModeProtected16) != opsize ? 2 : 4;
}

CpuStatus DecodeModRm16(CpuContext* context, Cursor* cursor, uint8_t modrm) {
    unsigned mod = modrm >> 6, rm = modrm & 7;
    if (mod == 3) {
        context->rm = static_cast<uint8_t>(rm);
        return kCpuStatusDone;
    }
    const uint64_t* gpr = context->gpr;
    uint64_t base = 0;
    switch (rm) {
        case 0:
            base = gpr[kCpuRbx] + gpr[kCpuRsi];
            break;
        case 1:
            base = gpr[kCpuRbx] + gpr[kCpuRdi];
            break;
        case 2:
            base = gpr[kCpuRbp] + gpr[kCpuRsi];
            break;
        case 3:
            base = gpr[kCpuRbp] + gpr[kCpuRdi];
            break;
        case 4:
            base = gpr[kCpuRsi];
            break;
        case 5:
            base = gpr[kCpuRdi];
            break;
        case 6:
            base = mod == 0 ? 0 : gpr[kCpuRbp];
            break;
        case 7:
            base = gpr[kCpuRbx];
            break;
    }
    uint64_t displacement = 0;
    unsigned size = mod == 1 ? 1 : mod == 2 || rm == 6 ? 2 : 0;
    if (size) {
        CpuStatus status = ReadDisplacement(context, cursor, size, &displacement);
        if (status)
            return status;
    }
    context->effectiveAddress = (base + displacement) & 0xFFFF;
    bool stackBased = rm == 2 || rm == 3 || (rm == 6 && mod != 0);
    if (context->segment == kCpuSegFlat)
        context->segment = stackBased ? kCpuSegSs : kCpuSegDs;
    return kCpuStatusDone;
}

CpuStatus DecodeModRm32(CpuContext* context, Cursor* cursor, uint8_t modrm) {
    uint16_t prefixes = context->prefixes;
    unsigned mod = modrm >> 6;
    if (prefixes & kCpuPrefixRexR)
        context->reg += 8;
    unsigned rmRegister = (modrm & 7) | (prefixes & kCpuPrefixRexB ? 8 : 0);
    if (mod == 3) {
        context->rm = static_cast<uint8_t>(rmRegister);
        return kCpuStatusDone;
    }
    int base = -1, index = -1;
    unsigned scale = 0, dispSize = mod == 1 ? 1 : mod == 2 ? 4 : 0;
    bool ripRelative = false;
    if ((modrm & 7) == 4) {
        CpuStatus status = Need(context, cursor, 1);
        if (status)
            return status;
        uint8_t sib = context->instructionBytes[cursor->length++];
        index = ((sib >> 3) & 7) | (prefixes & kCpuPrefixRexX ? 8 : 0);
        if (index == 4)
            index = -1;
        scale = sib >> 6;
        if ((sib & 7) == 5 && mod == 0) {
            dispSize = 4;
        } else {
            base = (sib & 7) | (prefixes & kCpuPrefixRexB ? 8 : 0);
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
        address += context->rip + cursor->length + context->immediateLength;
    }
    if (base >= 0) {
        address += context->gpr[base];
        // POP Ev addresses its destination after RSP has been raised.
        if (base == kCpuRsp && context->savedRow == 0x8F)
            address += PopWidth(context);
    }
    if (index >= 0)
        address += context->gpr[index] << scale;
    context->effectiveAddress = context->addressSize == 4 ? address & 0xFFFFFFFF : address;
    // The index counts too: an RBP index defaults to SS as an RBP base does.
    bool stackBased = base == kCpuRsp || base == kCpuRbp || index == kCpuRbp;
    if (context->segment == kCpuSegFlat)
        context->segment = stackBased ? kCpuSegSs : kCpuSegDs;
    return kCpuStatusDone;
}

// Decodes the ModRM byte and the SIB and displacement that follow it.
CpuStatus CpuDecodeModRm(CpuContext* context, Cursor* cursor) {
    CpuStatus status = Need(context, cursor, 1);
    if (status)
        return status;
    uint8_t modrm = context->instructionBytes[cursor->length++];
    context->effectiveAddress = 0;
    context->rm = kCpuRmMemory;
    context->reg = (modrm >> 3) & 7;
    if (context->immediateLength > 8) {
        // Groups F6 and F7: only TEST (/0, /1) has an immediate.
        context->immediateLength =
            context->reg <= 1 ? static_cast<uint8_t>(context->immediateLength - 8) : 0;
    }
    return context->addressSize == 2 ? DecodeModRm16(context, cursor, modrm)
                                     : DecodeModRm32(context, cursor, modrm);
}

unsigned ImmediateLength(const CpuContext* context, uint8_t kind) {
    bool longMode = context->mode == kCpuModeLong;
    uint16_t prefixes = context->prefixes;
    unsigned iz =
        (context->mode <= kCpuModeProtected16) != bool(prefixes & kCpuPrefixOperandSize) ? 2 : 4;
    switch (kind) {
        case kImmByte:
        case kImmWord:
        case kImmEnter:
            return kind;
        case kImmIz:
            return iz;
        case kImmFar:
            return iz + 2;
        case kImmOffset:
            if (longMode)
                return prefixes & kCpuPrefixAddressSize ? 4 : 8;
            return (context->mode <= kCpuModeProtected16) != bool(prefixes & kCpuPrefixAddressSize)
                       ? 2
                       : 4;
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

unsigned AddressSize(const CpuContext* context) {
    bool override = context->prefixes & kCpuPrefixAddressSize;
    if (context->mode == kCpuModeLong)
        return override ? 4 : 8;
    return (context->mode <= kCpuModeProtected16) != override ? 2 : 4;
}

// Prefixes and opcode bytes; leaves the row in `savedRow`.
CpuStatus DecodeOpcode(CpuContext* context, Cursor* cursor) {
    bool longMode = context->mode == kCpuModeLong;
    uint16_t prefixes = 0, lastMandatory = 0;
    uint8_t rex = 0, segment = kCpuSegFlat, prefixCount = 0;
    for (;;) {
        CpuStatus status = Need(context, cursor, 1);
        if (status)
            return status;
        uint8_t byte = context->instructionBytes[cursor->length++];
        switch (byte) {
            case 0x26:
            case 0x2E:
            case 0x36:
            case 0x3E:
                if (!longMode)
                    segment = (byte >> 3) & 3;
                break;
            case 0x64:
            case 0x65:
                segment = byte == 0x64 ? kCpuSegFs : kCpuSegGs;
                break;
            case 0x66:
                prefixes |= kCpuPrefixOperandSize;
                lastMandatory = kCpuPrefixOperandSize;
                break;
            case 0x67:
                prefixes |= kCpuPrefixAddressSize;
                break;
            case 0xF0:
                prefixes |= kCpuPrefixLock;
                break;
            case 0xF2:
                prefixes = (prefixes & ~kCpuPrefixRep) | kCpuPrefixRepne;
                lastMandatory = kCpuPrefixRepne;
                break;
            case 0xF3:
                prefixes = (prefixes & ~kCpuPrefixRepne) | kCpuPrefixRep;
                lastMandatory = kCpuPrefixRep;
                break;
            default:
                if (longMode && (byte & 0xF0) == 0x40) {
                    ++prefixCount;
                    rex = kCpuPrefixRex | (byte & 0x0F);
                    continue;
                }
                prefixes |= rex;
                if (rex & kCpuPrefixRexW)
                    prefixes &= ~kCpuPrefixOperandSize;
                context->prefixCount = prefixCount;
                context->segment = segment;
                unsigned row = byte;
                if (byte == 0x0F) {
                    status = Need(context, cursor, 1);
                    if (status)
                        return status;
                    row = kOpcodeTwoByte | context->instructionBytes[cursor->length++];
                }
                if (lastMandatory && (CpuOpcodeTable[row].decodeFlags & kOpMandatoryPrefix)) {
                    // Of 66, F2 and F3 only the last counts, and REX.W does not cancel 66.
                    prefixes =
                        (prefixes & ~(kCpuPrefixOperandSize | kCpuPrefixRepne | kCpuPrefixRep)) |
                        lastMandatory;
                }
                context->prefixes = prefixes;
                context->savedRow = static_cast<uint16_t>(row);
                return kCpuStatusDone;
        }
        ++prefixCount;
        rex = 0;  // a legacy prefix cancels a pending REX
    }
}

}  // namespace

CpuStatus CpuDecode(CpuContext* context, bool forRun) {
    context->segment = kCpuSegFlat;
    context->prefixCount = 0;
    context->prefixes = 0;
    context->length = 0;
    context->rm = 0;
    Cursor cursor;
    StartFetch(context, &cursor);
    CpuStatus status = DecodeOpcode(context, &cursor);
    if (status)
        return status;

    const OpcodeRow& row = CpuOpcodeTable[context->savedRow];
    uint8_t flags = row.decodeFlags;
    uint16_t prefixes = context->prefixes;
    if (forRun && (flags & kOpString) && (prefixes & (kCpuPrefixRepne | kCpuPrefixRep)) &&
        (context->runFlags & kCpuRunRepStop)) {
        return kCpuStatusRepStop;
    }
    if (flags & kOpOperandSize) {
        bool small =
            (context->mode <= kCpuModeProtected16) != bool(prefixes & kCpuPrefixOperandSize);
        context->operandSize = prefixes & kCpuPrefixRexW ? 8 : small ? 2 : 4;
    }
    context->addressSize = static_cast<uint8_t>(AddressSize(context));
    context->immediateLength = static_cast<uint8_t>(ImmediateLength(context, row.immediateKind));
    if (flags & kOpThreeByte) {
        status = Need(context, &cursor, 1);
        if (status)
            return status;
        ++cursor.length;
    }
    if (flags & kOpModRm) {
        status = CpuDecodeModRm(context, &cursor);
        if (status)
            return status;
    }
    unsigned count = context->immediateLength;
    uint64_t immediate = 0;
    if (count) {
        status = Need(context, &cursor, count);
        if (status)
            return status;
        immediate = LoadLittle(context->instructionBytes + cursor.length, count);
        cursor.length += count;
        if (flags & kOpSignExtend) {
            immediate = count == 1   ? static_cast<uint64_t>(static_cast<int8_t>(immediate))
                        : count == 2 ? static_cast<uint64_t>(static_cast<int16_t>(immediate))
                        : count == 4 ? static_cast<uint64_t>(static_cast<int32_t>(immediate))
                                     : immediate;
        }
    }
    context->immediate = immediate;
    context->length = static_cast<uint8_t>(cursor.length);
    if (forRun && (context->prefixes & kCpuPrefixLock)) {
        if (context->runFlags & kCpuRunIgnoreLock) {
            context->prefixes &= ~kCpuPrefixLock;
        } else if (!(flags & kOpLockable) || ((flags & kOpModRm) && context->rm < kCpuRmMemory)) {
            return kCpuStatusInvalidOpcode;
        }
    }
    if (context->segment == kCpuSegFlat)
        context->segment = kCpuSegDs;
    return kCpuStatusDone;
}

CpuStatus CpuDecodeInstruction(CpuContext* context) {
    return CpuDecode(context, false);
}
