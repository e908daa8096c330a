// OLE automation strings on the default heap: a 32-bit byte length, the
// UTF-16 text and a zero unit; the BSTR points at the text.
#include <cstring>

#include "api/guest.h"
#include "api/memory/memory.h"
#include "api/tables.h"
#include "machine/heap.h"
#include "native/crt.h"

namespace {

constexpr uint32_t kBstrCharacterLimit = 0x8000;
constexpr uint32_t kTextMeasureLimit = 0x10000;

}  // namespace

CpuStatus ApiAllocBstr(CpuContext* context, uint64_t text, int64_t length, uint64_t* bstr) {
    *bstr = 0;
    uint32_t textLength = 0;
    if (text) {
        const CpuStatus status =
            EmuGuestStringLength(context, kGuestString16, text, kTextMeasureLimit, &textLength);
        if (status)
            return ApiFault(context, status);
    }
    uint64_t characters = length == kWholeText ? textLength : static_cast<uint64_t>(length);
    if (characters > kBstrCharacterLimit)
        characters = kBstrCharacterLimit;
    const uint64_t copied = text ? (characters < textLength ? characters : textLength) : 0;
    const uint32_t bytes = static_cast<uint32_t>(2 * characters + 6);
    auto* image = static_cast<uint8_t*>(CrtHeapAlloc(bytes));
    if (!image)
        return 0;
    std::memset(image, 0, bytes);
    const uint32_t prefix = static_cast<uint32_t>(2 * characters);
    std::memcpy(image, &prefix, 4);
    CpuStatus status = copied ? context->read(context, text, static_cast<uint32_t>(2 * copied), image + 4) : 0;
    if (!status) {
        EmuProcess* process = ApiCallerProcess(context);
        const uint64_t block = EmuHeapAlloc(process, process->defaultHeap, bytes, 0);
        if (block)
            status = context->write(context, block, bytes, image);
        if (block && !status)
            *bstr = block + 4;
    }
    CrtHeapFree(image);
    return status ? ApiFault(context, status) : 0;
}

CpuStatus ApiReAllocBstr(CpuContext* context, uint64_t variable, uint64_t text, int64_t length) {
    uint64_t old;
    CpuStatus status = ApiReadPointer(context, variable, &old);
    if (status)
        return ApiFault(context, status);
    uint64_t made = 0;
    if (text || length != kWholeText) {
        status = ApiAllocBstr(context, text, length, &made);
        if (status)
            return status;
    }
    if (old && made) {
        EmuProcess* process = ApiCallerProcess(context);
        EmuHeapFree(process, process->defaultHeap, old - 4);
    }
    status = ApiWritePointer(context, variable, made);
    if (status)
        return ApiFault(context, status);
    context->gpr[kCpuRax] = made ? 1 : 0;
    return 0;
}

ApiStatus ApiSysAllocString(CpuContext* context, const uint64_t* args) {
    uint64_t bstr = 0;
    const CpuStatus status = args[0] ? ApiAllocBstr(context, args[0], kWholeText, &bstr) : 0;
    context->gpr[kCpuRax] = bstr;
    return status;
}

ApiStatus ApiSysAllocStringLen(CpuContext* context, const uint64_t* args) {
    uint64_t bstr;
    const CpuStatus status = ApiAllocBstr(context, args[0], Low32(args[1]), &bstr);
    context->gpr[kCpuRax] = bstr;
    return status;
}

ApiStatus ApiSysReAllocString(CpuContext* context, const uint64_t* args) {
    return ApiReAllocBstr(context, args[0], args[1], kWholeText);
}

ApiStatus ApiSysReAllocStringLen(CpuContext* context, const uint64_t* args) {
    return ApiReAllocBstr(context, args[0], args[1], Low32(args[2]));
}

ApiStatus ApiSysFreeString(CpuContext* context, const uint64_t* args) {
    const uint64_t bstr = args[0];
    if (bstr) {
        EmuProcess* process = ApiCallerProcess(context);
        EmuHeapFree(process, process->defaultHeap, bstr - 4);
    }
    context->gpr[kCpuRax] = bstr ? bstr - 4 : 0;
    return 0;
}

ApiStatus ApiSysStringLen(CpuContext* context, const uint64_t* args) {
    const uint64_t bstr = args[0];
    uint32_t prefix = 0;
    if (bstr) {
        const CpuStatus status = context->read(context, bstr - 4, 4, &prefix);
        if (status)
            return ApiFault(context, status);
    }
    context->gpr[kCpuRax] = prefix / 2;
    return 0;
}
