// EXCEPTION_RECORDs of processor stops: which code, address and parameters
// Windows reports for each fault, in the 32-bit and the 64-bit form.
#include <cstring>

#include "machine/exceptions.h"
#include "machine/exceptions/layouts.h"

namespace {

constexpr uint16_t kFswInvalid = 0x01;
constexpr uint16_t kFswDenormal = 0x02;
constexpr uint16_t kFswZeroDivide = 0x04;
constexpr uint16_t kFswOverflow = 0x08;
constexpr uint16_t kFswUnderflow = 0x10;
constexpr uint16_t kFswPrecision = 0x20;
constexpr uint16_t kFswStackFault = 0x40;
constexpr uint8_t kMaxInstruction = 15;

// What both forms carry before their layout is chosen.
struct Fault {
    NTSTATUS code;
    uint64_t address;
    uint32_t count;
    uint64_t parameters[3];
};

bool IsWow64(const CpuContext* context) {
    auto* process = reinterpret_cast<const EmuProcess*>(context->userSlots[kEmuSlotProcess]);
    return process && process->wow64;
}

uint64_t InstructionAddress(const CpuContext* context) {
    return context->segments[kCpuSegCs].base + context->rip;
}

// Up to 15 bytes of the faulting instruction as guest memory holds them
// (rights ignored); the count read.
uint32_t InstructionBytes(CpuContext* context, uint8_t* bytes) {
    uint64_t at = InstructionAddress(context);
    uint32_t have = 0;
    while (have < kMaxInstruction &&
           context->systemAccess(context, 1, at + have, 1, bytes + have, nullptr) == kCpuStatusDone)
        ++have;
    return have;
}

bool IsPrefix(uint8_t byte, bool longMode) {
    switch (byte) {
        case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:
        case 0x66: case 0x67: case 0xF0: case 0xF2: case 0xF3:
            return true;
        default:
            return longMode && (byte & 0xF0) == 0x40;
    }
}

uint8_t CurrentPrivilege(const CpuContext* context) {
    if (context->runFlags & kCpuRunPrivileged)
        return 0;
    if (context->mode == kCpuModeReal || context->mode == kCpuModeV86)
        return 3;
    return context->segments[kCpuSegCs].selector & 3;
}

bool IsIoOrInterruptFlag(uint8_t opcode) {
    return (opcode >= 0x6C && opcode <= 0x6F) || (opcode >= 0xE4 && opcode <= 0xE7) ||
           (opcode >= 0xEC && opcode <= 0xEF) || opcode == 0xFA || opcode == 0xFB;
}

void GeneralProtection(CpuContext* context, Fault* fault, uint64_t allOnes) {
    uint8_t bytes[kMaxInstruction];
    uint32_t have = InstructionBytes(context, bytes);
    uint32_t prefixes = 0;
    while (prefixes < have && IsPrefix(bytes[prefixes], context->mode == kCpuModeLong))
        ++prefixes;
    if (prefixes >= kMaxInstruction) {
        fault->code = STATUS_ILLEGAL_INSTRUCTION;
        return;
    }
    uint8_t opcode = prefixes < have ? bytes[prefixes] : 0;
    uint8_t iopl = (context->rflags >> 12) & 3;
    if (opcode == 0xF4 || (IsIoOrInterruptFlag(opcode) && iopl < CurrentPrivilege(context))) {
        fault->code = STATUS_PRIVILEGED_INSTRUCTION;
        return;
    }
    fault->code = STATUS_ACCESS_VIOLATION;
    fault->count = 2;
    fault->parameters[0] = 0;
    fault->parameters[1] = allOnes;
}

bool MathFault(const CpuContext* context, Fault* fault) {
    uint16_t fsw = context->fpuStatus;
    fault->address = context->fpuIp;
    fault->count = 1;
    if ((fsw & kFswInvalid) && (fsw & kFswStackFault)) {
        fault->code = STATUS_FLOAT_STACK_CHECK;
        fault->count = 2;
        fault->parameters[1] = context->fpuDp;
    } else if (fsw & kFswInvalid) {
        fault->code = STATUS_FLOAT_INVALID_OPERATION;
    } else if (fsw & kFswZeroDivide) {
        fault->code = STATUS_FLOAT_DIVIDE_BY_ZERO;
    } else if (fsw & kFswDenormal) {
        fault->code = STATUS_FLOAT_INVALID_OPERATION;
    } else if (fsw & kFswOverflow) {
        fault->code = STATUS_FLOAT_OVERFLOW;
    } else if (fsw & kFswUnderflow) {
        fault->code = STATUS_FLOAT_UNDERFLOW;
    } else if (fsw & kFswPrecision) {
        fault->code = STATUS_FLOAT_INEXACT_RESULT;
    } else {
        return false;
    }
    return true;
}

// The fault of a stop; false when Windows raises no exception for it.
bool Classify(CpuContext* context, CpuStatus status, bool wide, Fault* fault) {
    *fault = Fault{0, context->rip, 0, {0, 0, 0}};
    uint32_t writeBit = (context->errorCode >> 1) & 1;
    uint64_t cr2 = context->cr[2];
    switch (status) {
        case kCpuStatusDivideError: {
            bool overflow = context->pendingTraps & kCpuTrapQuotientOverflow;
            // A 32-bit kernel reports the overflow of a 16-bit-address divide
            // as a division by zero; the 64-bit one does not.
            if (overflow && !wide && (context->prefixes & kCpuPrefixAddressSize) &&
                !IsWow64(context))
                overflow = false;
            fault->code = overflow ? STATUS_INTEGER_OVERFLOW : STATUS_INTEGER_DIVIDE_BY_ZERO;
            return true;
        }
        case kCpuStatusDebug:
            fault->code = STATUS_SINGLE_STEP;
            return true;
        case kCpuStatusBreakpoint:
            fault->code = STATUS_BREAKPOINT;
            fault->address = context->rip - 1;
            if (wide) {
                fault->count = 1;
            } else {
                fault->count = 3;
                fault->parameters[0] = context->gpr[kCpuRax];
                fault->parameters[1] = context->gpr[kCpuRcx];
                fault->parameters[2] = context->gpr[kCpuRdx];
            }
            return true;
        case kCpuStatusOverflow:
            fault->code = STATUS_INTEGER_OVERFLOW;
            fault->address = context->rip - 1;
            return true;
        case kCpuStatusBoundRange:
            fault->code = STATUS_ARRAY_BOUNDS_EXCEEDED;
            return true;
        case kCpuStatusInvalidOpcode: {
            fault->code = STATUS_ILLEGAL_INSTRUCTION;
            if (!wide) {
                uint8_t bytes[kMaxInstruction];
                uint32_t have = InstructionBytes(context, bytes);
                for (uint32_t i = 0; i < have && i < 4; ++i) {
                    if (bytes[i] == 0xF0)
                        fault->code = STATUS_INVALID_LOCK_SEQUENCE;
                }
            }
            return true;
        }
        case kCpuStatusStackGuard:
            *fault = Fault{STATUS_STACK_OVERFLOW, context->rip, 2, {writeBit, cr2, 0}};
            return true;
        case kCpuStatusNotPresent:
            *fault = Fault{STATUS_ACCESS_VIOLATION, context->rip, 2, {0, context->errorCode | 3u, 0}};
            return true;
        case kCpuStatusStackFault:
            if (wide) {
                *fault = Fault{STATUS_ACCESS_VIOLATION, context->rip, 2, {3, 0, 0}};
                return true;
            }
            if (context->segments[kCpuSegSs].selector != 0x23)
                return false;
            *fault = Fault{STATUS_ACCESS_VIOLATION, context->rip, 2,
                           {16, context->gpr[kCpuRsp] & 0xFFFFFFFF, 0}};
            return true;
        case kCpuStatusGeneralProtection:
            GeneralProtection(context, fault, wide ? ~0ull : 0xFFFFFFFF);
            return true;
        case kCpuStatusPageFault:
            *fault = Fault{STATUS_ACCESS_VIOLATION, context->rip, 2, {writeBit, cr2, 0}};
            return true;
        case kCpuStatusGuardPage:
            *fault = Fault{STATUS_GUARD_PAGE_VIOLATION, context->rip, 2, {writeBit, cr2 & ~0xFFFull, 0}};
            return true;
        case kCpuStatusMathFault:
            return MathFault(context, fault);
        case kCpuStatusAlignmentCheck:
            fault->code = STATUS_DATATYPE_MISALIGNMENT;
            return true;
        case kCpuStatusSimdFault:
            if (context->mxcsr & 0x7) {
                fault->code = STATUS_FLOAT_MULTIPLE_TRAPS;
            } else if (context->mxcsr & 0x39) {
                fault->code = STATUS_FLOAT_MULTIPLE_FAULTS;
            } else {
                return false;
            }
            fault->count = 1;
            return true;
        default:
            return false;
    }
}

}  // namespace

uint32_t EmuBuildExceptionRecord64(CpuContext* context, CpuStatus status, void* record) {
    Fault fault;
    if (!Classify(context, status, true, &fault))
        return 0;
    GuestExceptionRecord64 image{};
    image.exceptionCode = static_cast<uint32_t>(fault.code);
    image.exceptionAddress = fault.address;
    image.numberParameters = fault.count;
    for (uint32_t i = 0; i < fault.count; ++i)
        image.exceptionInformation[i] = fault.parameters[i];
    uint32_t length = 32 + 8 * fault.count;
    std::memcpy(record, &image, length);
    return length;
}

uint32_t EmuBuildExceptionRecord32(CpuContext* context, CpuStatus status, void* record) {
    Fault fault;
    if (!Classify(context, status, false, &fault))
        return 0;
    GuestExceptionRecord32 image{};
    image.exceptionCode = static_cast<uint32_t>(fault.code);
    image.exceptionAddress = static_cast<uint32_t>(fault.address);
    image.numberParameters = fault.count;
    for (uint32_t i = 0; i < fault.count; ++i)
        image.exceptionInformation[i] = static_cast<uint32_t>(fault.parameters[i]);
    uint32_t length = 20 + 4 * fault.count;
    std::memcpy(record, &image, length);
    return length;
}
