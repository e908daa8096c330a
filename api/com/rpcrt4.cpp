// rpcrt4's UUID and string calls: UUIDs are made from the emulated clock,
// strings live on the process's default heap.
#include "api/com/records.h"
#include "api/guest.h"
#include "machine/heap.h"

using namespace apicom;

namespace {

constexpr uint64_t kRpcSInvalidArg = 87;
constexpr uint64_t kRpcSOutOfMemory = 14;

using UuidText = char[kUuidTextLength + 1];

CpuStatus FormatUuid(CpuContext* context, uint64_t address, UuidText& text) {
    uint8_t b[kGuidSize];
    if (const CpuStatus status = context->read(context, address, kGuidSize, b))
        return status;
    // Data1, Data2 and Data3 most significant byte first, Data4 in order;
    // dashes after the 4th, 6th, 8th and 10th byte.
    constexpr uint8_t kOrder[kGuidSize] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    constexpr char kDigits[] = "0123456789ABCDEF";
    uint32_t at = 0;
    for (uint32_t i = 0; i < kGuidSize; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text[at++] = '-';
        text[at++] = kDigits[b[kOrder[i]] >> 4];
        text[at++] = kDigits[b[kOrder[i]] & 0xF];
    }
    text[at] = 0;
    return 0;
}

// Uuid, StringUuid: the text in a new default-heap block of `unit`-byte
// characters, its address in the caller's pointer width.
ApiStatus UuidToString(CpuContext* context, const uint64_t* args, uint32_t unit) {
    UuidText text;
    if (const CpuStatus status = FormatUuid(context, args[0], text))
        return ApiFault(context, status);
    uint8_t image[2 * sizeof text] = {};
    for (uint32_t i = 0; i < sizeof text; ++i)
        image[i * unit] = static_cast<uint8_t>(text[i]);
    const uint32_t bytes = unit * static_cast<uint32_t>(sizeof text);
    EmuProcess* process = ApiCallerProcess(context);
    const uint64_t block = EmuHeapAlloc(process, process->defaultHeap, bytes, 0);
    if (!block) {
        context->gpr[kCpuRax] = kRpcSOutOfMemory;
        return 0;
    }
    CpuStatus status = context->write(context, block, bytes, image);
    if (!status)
        status = ApiWritePointer(context, args[1], block);
    if (status) {
        // The caller never learns of the block.
        EmuHeapFree(process, process->defaultHeap, block);
        return ApiFault(context, status);
    }
    context->gpr[kCpuRax] = 0;
    return 0;
}

}  // namespace

// The pointer to the pointer. Only a busy block that starts at the pointer,
// or the large block there, is freed: a pointer freed before, into a block
// or to no block is ignored, and the variable keeps its value.
ApiStatus ApiRpcStringFree(CpuContext* context, const uint64_t* args) {
    if (!args[0]) {
        context->gpr[kCpuRax] = kRpcSInvalidArg;
        return 0;
    }
    uint64_t pointer;
    if (const CpuStatus status = ApiReadPointer(context, args[0], &pointer))
        return ApiFault(context, status);
    EmuProcess* process = ApiCallerProcess(context);
    EmuHeapFree(process, process->defaultHeap, pointer);
    context->gpr[kCpuRax] = 0;
    return 0;
}

// Uuid: four copies of the tick counter, so two calls within one tick agree.
ApiStatus ApiUuidCreate(CpuContext* context, const uint64_t* args) {
    const uint32_t ticks = ApiCallerMachine(context)->totalTicks;
    uint32_t uuid[kGuidSize / 4] = {ticks, ticks, ticks, ticks};
    if (const CpuStatus status = context->write(context, args[0], kGuidSize, uuid))
        return ApiFault(context, status);
    context->gpr[kCpuRax] = 0;
    return 0;
}

ApiStatus ApiUuidToStringA(CpuContext* context, const uint64_t* args) {
    return UuidToString(context, args, 1);
}

ApiStatus ApiUuidToStringW(CpuContext* context, const uint64_t* args) {
    return UuidToString(context, args, 2);
}
