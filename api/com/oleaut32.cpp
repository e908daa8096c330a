// oleaut32's VARIANT and SAFEARRAY calls: nothing is created or released;
// a variant is copied as its bytes and an array's features are only looked at.
#include "api/com/records.h"
#include "api/guest.h"

using namespace apicom;

namespace {

constexpr uint64_t kEInvalidArg = 0x80070057;

const VariantLayout& Variant(const CpuContext* context) {
    return ApiLongMode(context) ? kVariant64 : kVariant32;
}

ApiStatus WriteEmptyType(CpuContext* context, uint64_t variant) {
    uint16_t empty = 0;
    const CpuStatus status = context->write(context, variant, kVariantTypeBytes, &empty);
    return status ? ApiFault(context, status) : 0;
}

// S_OK when the array's fFeatures carry `feature`; what it would set is not kept.
ApiStatus AnswerFeature(CpuContext* context, uint64_t array, uint16_t feature) {
    uint64_t& rax = context->gpr[kCpuRax];
    if (!array) {
        rax = kEInvalidArg;
        return 0;
    }
    uint16_t words[2] = {};
    const CpuStatus status = context->read(context, array + kSafeArrayDims, sizeof words, words);
    if (status)
        return ApiFault(context, status);
    rax = words[kSafeArrayFeatures / 2] & feature ? 0 : kEInvalidArg;
    return 0;
}

}  // namespace

// pvarg; RAX is left as it was.
ApiStatus ApiVariantInit(CpuContext* context, const uint64_t* args) {
    return WriteEmptyType(context, args[0]);
}

// pvarg. What the variant refers to is not released.
ApiStatus ApiVariantClear(CpuContext* context, const uint64_t* args) {
    if (const ApiStatus status = WriteEmptyType(context, args[0]))
        return status;
    context->gpr[kCpuRax] = 0;
    return 0;
}

// pvargDest, pvargSrc: a shallow copy; no string is duplicated, no reference added.
ApiStatus ApiVariantCopy(CpuContext* context, const uint64_t* args) {
    uint8_t bytes[kVariantLargest];
    const uint32_t size = Variant(context).size;
    CpuStatus status = context->read(context, args[1], size, bytes);
    if (!status)
        status = context->write(context, args[0], size, bytes);
    if (status)
        return ApiFault(context, status);
    context->gpr[kCpuRax] = 0;
    return 0;
}

// psa, guid.
ApiStatus ApiSafeArraySetIID(CpuContext* context, const uint64_t* args) {
    return AnswerFeature(context, args[0], kFadfHaveIid);
}

// psa, prinfo.
ApiStatus ApiSafeArraySetRecordInfo(CpuContext* context, const uint64_t* args) {
    return AnswerFeature(context, args[0], kFadfRecord);
}
