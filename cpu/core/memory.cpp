// The out-of-line parts of memory access: alignment checks, breakpoint
// matching, block probes and extra instruction fetches.
#include "cpu/core/memory.h"

namespace {

// DR6 bits B0-B3 of the enabled breakpoints whose RW field passes `wanted`
// and whose range overlaps [first, last].
template <typename Wanted>
uint8_t MatchBreakpoints(const CpuContext* context, uint64_t first, uint64_t last, Wanted wanted) {
    uint64_t dr7 = context->dr[7];
    uint8_t hits = 0;
    for (int i = 0; i < 4; ++i) {
        if (!((dr7 >> (2 * i)) & 3))
            continue;
        unsigned rw = (dr7 >> (16 + 4 * i)) & 3;
        if (!wanted(rw))
            continue;
        unsigned len = (dr7 >> (18 + 4 * i)) & 3;
        // LEN 10 means eight bytes only in 64-bit mode.
        uint64_t mask = len == 0                        ? 0
                        : len == 1                      ? 1
                        : len == 3                      ? 3
                        : context->mode == kCpuModeLong ? 7
                                                        : 2;
        uint64_t low = context->dr[i] & ~mask;
        uint64_t high = context->dr[i] | mask;
        if (first <= high && low <= last)
            hits |= static_cast<uint8_t>(1u << i);
    }
    return hits;
}

void RecordHits(CpuContext* context, uint8_t hits, uint32_t kind) {
    if (!hits)
        return;
    context->pendingDr6 |= hits;
    context->pendingTraps |= kCpuTrapBreakpoint;
    context->errorCode = kind;
}

// Out of line, so that a read that fills nothing passes straight to the callback.
[[gnu::noinline]] CpuStatus ReadAndCachePage(CpuContext* context, uint64_t linear, uint32_t length,
                                             void* buffer) {
    CpuStatus status = context->read(context, linear, length, buffer);
    if (status || !context->lastReadHost || !context->lastReadPageFlags ||
        (context->accessFlags & kCpuAccessReadSpansPages) || (linear & 0xFFF) + length > 0x1000)
        return status;
    // The page takes the set's first slot; the one there moves to the
    // second, and the second's leaves.
    uint32_t first = CpuCachedPageSet(linear);
    CpuCachedPage* set = &context->cachedPages[first];
    if (set[0].lastByte) {
        set[1] = set[0];
        context->cachedPageSlots |= static_cast<uint16_t>(2u << first);
    }
    set[0] = {linear | 0xFFF, context->lastReadHost - (linear & 0xFFF), context->lastReadPageFlags};
    context->cachedPageSlots |= static_cast<uint16_t>(1u << first);
    return kCpuStatusDone;
}

}  // namespace

CpuStatus CpuCheckAlignment(CpuContext* context, uint64_t linear, uint32_t length,
                            uint8_t options) {
    if (length <= 1 || (options & kCpuAccessNoAlign) || (context->runFlags & kCpuRunPrivileged)) {
        return kCpuStatusDone;
    }
    bool userLevel =
        context->mode <= kCpuModeV86 || (context->segments[kCpuSegCs].selector & 3) == 3;
    if (!userLevel)
        return kCpuStatusDone;
    // Environment and state images align to their field width, not their size.
    uint64_t mask = length == 6 || length == 28 || length == 108 ? 3
                    : length == 10                               ? 7
                    : length == 14 || length == 94               ? 1
                                                                 : length - 1;
    if (!(linear & mask))
        return kCpuStatusDone;
    context->errorCode = 0;
    return kCpuStatusAlignmentCheck;
}

void CpuMatchDataBreakpoints(CpuContext* context, uint64_t linear, uint32_t length, bool write) {
    uint8_t hits = MatchBreakpoints(context, linear, linear + length - 1, [write](unsigned rw) {
        return write ? (rw & 1) != 0 : rw == 3;
    });
    RecordHits(context, hits, write ? 4 : 5);
}

void CpuCheckIoBreakpoint(CpuContext* context, uint16_t port, uint8_t size) {
    uint8_t hits = MatchBreakpoints(context, port, uint64_t{port} + size - 1,
                                    [](unsigned rw) { return rw == 2; });
    RecordHits(context, hits, 6);
}

CpuStatus CpuProbeMemory(CpuContext* context, uint8_t segment, uint64_t* offset,
                         unsigned addressSize, uint32_t length) {
    const CpuSegment& seg = context->segments[segment];
    if (!(seg.access & 0x80)) {
        context->errorCode = 0;
        return kCpuStatusGeneralProtection;
    }
    if (!(seg.access & 1)) {
        context->errorCode = seg.selector & ~3u;
        return kCpuStatusGeneralProtection;
    }
    uint64_t at = CpuCutToSize(*offset, addressSize);
    CpuStatus status = CpuCheckLimit(context, segment, at, length);
    if (status)
        return status;
    uint64_t linear = CpuLinear(context, segment, at);
    ++context->memoryStamp;
    uint8_t piece[16];
    for (uint32_t done = 0; done < length;) {
        uint32_t size = length - done < sizeof piece ? length - done : sizeof piece;
        uint64_t address = linear + done;
        if (context->mode != kCpuModeLong)
            address &= 0xFFFFFFFF;
        status = context->systemAccess(context, 1, address, size, piece, nullptr);
        if (!status)
            status = context->write(context, address, size, piece);
        if (status)
            return status;
        done += size;
    }
    return kCpuStatusDone;
}

CpuStatus CpuFetchMore(CpuContext* context, uint32_t count, void* destination, uint64_t position) {
    uint64_t offset = context->rip + position;
    if (!CpuCodeOffsetValid(context, offset + count - 1)) {
        context->errorCode = 0;
        return kCpuStatusGeneralProtection;
    }
    ++context->memoryStamp;
    return context->fetch(context, CpuLinear(context, kCpuSegCs, offset), count, destination);
}

CpuStatus CpuWriteBackThrough(CpuContext* context, uint8_t segment, uint64_t* offset,
                              uint32_t length, const void* value) {
    return CpuWriteMemory(context, segment, offset, 8, length, value, 0, 0);
}

CpuStatus CpuReadThroughCallback(CpuContext* context, uint64_t linear, uint32_t length,
                                 void* buffer) {
    // Without a quiet step left the stop callback comes after this
    // instruction and empties the cache before it could serve again.
    if (!context->quietSteps)
        return context->read(context, linear, length, buffer);
    return ReadAndCachePage(context, linear, length, buffer);
}
