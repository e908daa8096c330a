// Port accesses of IN, OUT, INS and OUTS: the record, the machine's port
// callback and the I/O breakpoints. No IOPL or permission-bitmap check is
// made here: the callback decides (the machine refuses every port).
#pragma once

#include "cpu/core/memory.h"

inline CpuStatus CpuPortAccess(CpuContext* context, uint8_t kind, uint16_t port, uint8_t size,
                               uint32_t* value) {
    bool record = kind == kCpuKindPortIn ? context->recordPortIn : context->recordPortOut;
    if (record) {
        context->accessKinds |= kind;
        context->portNumber = port;
        context->portSize = size;
    }
    ++context->memoryStamp;
    CpuStatus status = context->portIo(context, kind, port, size, value);
    if (status)
        return status;
    if ((context->cr[4] & kCpuCr4De) && (context->dr[7] & 0xFF))
        CpuCheckIoBreakpoint(context, port, size);
    return kCpuStatusDone;
}
