// The out-of-line parts of decoding: instructions that the cached code page
// does not hold, fetched through the callback, and the decode-only pass.
#include "cpu/core/decode.h"
#include "cpu/core/quick.h"

namespace cpudecode {

CpuStatus TooLong(CpuContext* context) {
    context->errorCode = 0;
    return kCpuStatusGeneralProtection;
}

namespace {

// Any other position: bytes are fetched on demand into `instructionBytes`,
// from the cached page when a block lies in it, else through the fetch
// callback after the code-segment test.
struct Fetcher {
    const uint8_t* bytes;  // the context's `instructionBytes`
    unsigned length;
    unsigned have;

    CpuStatus Need(CpuContext* context, unsigned count);
};

CpuStatus FetchBlock(CpuContext* context, Fetcher* fetcher, unsigned end) {
    unsigned count = end - fetcher->have;
    uint8_t* destination = context->instructionBytes + fetcher->have;
    uint64_t linear = CpuLinear(context, kCpuSegCs, context->rip + fetcher->have);
    uint64_t position = linear - context->codePageBase;
    if ((context->runFlags & kCpuRunCodeCache) && context->codePage && position < kPageSize &&
        position + count <= kPageSize) {
        std::memcpy(destination, context->codePage + position, count);
    } else {
        CpuStatus status = CpuFetchMore(context, count, destination, fetcher->have);
        if (status)
            return status;
    }
    fetcher->have = end;
    return kCpuStatusDone;
}

// A byte that would be the 16th is never stored: the bytes up to the 15th
// are fetched (their faults come first), then the instruction is too long.
CpuStatus Fetcher::Need(CpuContext* context, unsigned count) {
    unsigned end = length + count;
    if (end <= have)
        return kCpuStatusDone;
    if (end > kMaxLength) {
        if (have < kMaxLength) {
            CpuStatus status = FetchBlock(context, this, kMaxLength);
            if (status)
                return status;
        }
        return TooLong(context);
    }
    return FetchBlock(context, this, end);
}

}  // namespace

}  // namespace cpudecode

CpuStatus CpuDecodeFetching(CpuContext* context, bool forRun) {
    cpudecode::Fetcher fetcher{context->instructionBytes, 0, 0};
    cpudecode::Decoded d{};
    return cpudecode::Decode(context, fetcher, forRun, d);
}

CpuStatus CpuDecodeAndKeep(CpuContext* context, CpuDecodedInstruction* slot, const uint8_t* bytes) {
    using namespace cpudecode;
    std::memcpy(context->instructionBytes, bytes, kMaxLength);
    PageWindow window{bytes, 0};
    Decoded d{};
    CpuStatus status = Decode(context, window, true, d);
    if (status != kCpuStatusDone)
        return status;
    const OpcodeRow& row = CpuOpcodeTable[context->savedRow];
    const auto* base = reinterpret_cast<const uint8_t*>(context);
    slot->displacement = d.displacement;
    slot->immediate = context->immediate;
    std::memcpy(&slot->fields, base + kFieldsOffset, 8);
    slot->handler = row.handler;
    slot->cost = row.cost;
    std::memcpy(&slot->segmentAndSize, base + kSegmentOffset, 2);
    slot->row = context->savedRow;
    slot->length = context->length;
    slot->base = d.base;
    slot->index = d.index;
    slot->scale = d.scale;
    slot->kind = static_cast<uint8_t>((row.decodeFlags & kOpModRm ? kCachedModRm : 0) |
                                      (row.decodeFlags & kOpOperandSize ? kCachedOperandSize : 0) |
                                      (d.ripRelative ? kCachedRipRelative : 0) |
                                      (RowMayArmDuties(slot->row) ? kCachedArmsDuties : 0));
    slot->quick = CpuQuickFormFor(context, *slot);
    return kCpuStatusDone;
}

CpuStatus CpuDecodeInstruction(CpuContext* context) {
    return CpuDecode<false>(context);
}
