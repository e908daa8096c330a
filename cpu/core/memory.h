// Data accesses through segmentation, instruction-byte fetches past the
// decoder, breakpoint matching and the direct write-back of read-modify-write
// results. The common path of a read or write is inline; alignment checks and
// breakpoint matching are out of line.
#pragma once

#include <bit>
#include <cstring>

#include "cpu/cpu.h"

// Access options of CpuReadMemory and CpuWriteMemory.
constexpr uint8_t kCpuAccessPreStep = 0x01;   // access at offset + step, then store it
constexpr uint8_t kCpuAccessPostStep = 0x02;  // access at offset, then add the step
constexpr uint8_t kCpuAccessSystem = 0x08;    // through systemAccess: page rights ignored
constexpr uint8_t kCpuAccessNoAlign = 0x10;   // no alignment check
// Through the callbacks, the page cache neither asked nor filled: the stop
// callback follows the instruction and would empty the cache anyway.
constexpr uint8_t kCpuAccessUncached = 0x20;

// The page cache: reads that the read callback served from one page, with
// a last-read record, leave that page (host bytes and the page entry's flags)
// in the set of its linear page. A later access to the page is served from
// the set without a callback while the flags, read through the pointer at
// every use, allow it as the callback would: a change of rights counts at
// once. A host drops the slots of a frame whenever the frame leaves a page;
// the record and the slots last from one call of the stop callback to the
// next at most (the host reads through the callback for itself there), and
// CpuRun starts without. A set has two slots, the newest page first, so
// that two pages of one set (data and a table it indexes) stay together.
constexpr uint32_t kCpuCachedPageWays = 2;

// The first slot of the set of a linear page.
constexpr uint32_t CpuCachedPageSet(uint64_t linear) {
    return ((linear >> 12) & (kCpuCachedPages / kCpuCachedPageWays - 1)) * kCpuCachedPageWays;
}

// The slot that serves an access of one page, or null; system and uncached
// accesses are never served.
inline CpuCachedPage* CpuCachedPageFor(CpuContext* context, uint64_t linear, uint32_t length,
                                       uint8_t options) {
    if ((options & (kCpuAccessSystem | kCpuAccessUncached)) || (linear & 0xFFF) + length > 0x1000)
        return nullptr;
    CpuCachedPage* set = &context->cachedPages[CpuCachedPageSet(linear)];
    const uint64_t lastByte = linear | 0xFFF;
    if (set[0].lastByte == lastByte)
        return set;
    if (set[1].lastByte == lastByte)
        return set + 1;
    return nullptr;
}

// A read the callback would serve from the page: present, readable, not special.
inline bool CpuCachedReadable(uint32_t flags) {
    return (flags & (kCpuPagePresent | kCpuPageSpecial)) == kCpuPagePresent &&
           (flags & kCpuPageRights);
}

// A write the callback would store straight into the page: present, not
// special, writable and private; and no write watched, nor a read callback
// that wants the stores.
inline bool CpuCachedWritable(const CpuContext* context, uint32_t flags) {
    return !context->accessFlags &&
           (flags & (kCpuPagePresent | kCpuPageSpecial | kCpuPageWrite | kCpuPageWriteCopy |
                     kCpuPageImageShared)) == (kCpuPagePresent | kCpuPageWrite);
}

// Drops the last-read record and the page cache; the run loop does it after
// every call of the stop callback, so it costs a store per filled slot.
inline void CpuForgetRecordedPages(CpuContext* context) {
    context->lastReadHost = nullptr;
    context->lastReadPageFlags = nullptr;
    for (uint32_t slots = context->cachedPageSlots; slots; slots &= slots - 1)
        context->cachedPages[std::countr_zero(slots)].lastByte = 0;
    context->cachedPageSlots = 0;
}

// A write straight into a host page moves the stamp only when it lands in
// the cached code page's frame, whatever linear page it went through: the
// code blocks of any other page are compared again once the processor
// fetches there, which moves the stamp too.
// Returns whether it moved the stamp.
inline bool CpuNoteHostWrite(CpuContext* context, const uint8_t* host) {
    if (reinterpret_cast<uintptr_t>(host) - reinterpret_cast<uintptr_t>(context->codePage) >=
        0x1000)
        return false;
    ++context->memoryStamp;
    return true;
}

// A read the page cache could not serve: through the read callback, then
// into the cache when the callback left a record of one page and the run
// goes on past this instruction without the stop callback.
CpuStatus CpuReadThroughCallback(CpuContext* context, uint64_t linear, uint32_t length,
                                 void* buffer);

constexpr uint64_t kCpuCr0Am = 1ull << 18;
constexpr uint64_t kCpuCr4De = 1ull << 3;

inline bool CpuIsCanonical(uint64_t address) {
    return static_cast<uint64_t>(static_cast<int64_t>(address << 16) >> 16) == address;
}

inline uint64_t CpuCutToSize(uint64_t value, unsigned size) {
    return size == 2 ? value & 0xFFFF : size == 4 ? value & 0xFFFFFFFF : value;
}

// Linear address of a segment offset: 64 bits in 64-bit mode, else 32.
inline uint64_t CpuLinear(const CpuContext* context, uint8_t segment, uint64_t offset) {
    uint64_t linear = context->segments[segment].base + offset;
    return context->mode == kCpuModeLong ? linear : linear & 0xFFFFFFFF;
}

// Out-of-line parts of the access path.
CpuStatus CpuCheckAlignment(CpuContext* context, uint64_t linear, uint32_t length, uint8_t options);
void CpuMatchDataBreakpoints(CpuContext* context, uint64_t linear, uint32_t length, bool write);

// The limit test of a data access: the whole range inside the segment, or
// canonical in 64-bit mode. A failure is #SS(0) for SS and #GP(0) otherwise.
inline CpuStatus CpuCheckLimit(CpuContext* context, uint8_t segment, uint64_t offset,
                               uint32_t length) {
    uint64_t last = offset + length - 1;
    bool inside = last >= offset &&
                  (context->mode == kCpuModeLong ? CpuIsCanonical(offset) && CpuIsCanonical(last)
                                                 : last <= context->segments[segment].limit);
    if (inside)
        return kCpuStatusDone;
    context->errorCode = 0;
    return segment == kCpuSegSs ? kCpuStatusStackFault : kCpuStatusGeneralProtection;
}

// The code-segment test of an instruction byte's offset.
inline bool CpuCodeOffsetValid(const CpuContext* context, uint64_t offset) {
    return context->mode == kCpuModeLong ? CpuIsCanonical(offset)
                                         : offset <= context->segments[kCpuSegCs].limit;
}

// Limit, linear address and alignment of a data access.
inline CpuStatus CpuTranslate(CpuContext* context, uint8_t segment, uint64_t offset,
                              uint32_t length, uint8_t options, uint64_t* linear) {
    CpuStatus status = CpuCheckLimit(context, segment, offset, length);
    if (status)
        return status;
    *linear = CpuLinear(context, segment, offset);
    if (context->cr[0] & context->rflags & kCpuCr0Am) {
        return CpuCheckAlignment(context, *linear, length, options);
    }
    return kCpuStatusDone;
}

// Updates the register that holds the offset after a successful stepped access.
inline void CpuStepOffset(uint64_t* offset, unsigned addressSize, int64_t step, uint8_t options,
                          uint64_t accessed) {
    if (options & kCpuAccessPreStep) {
        // A 32-bit pre-step keeps the upper half, as PUSH leaves it.
        uint64_t keep = addressSize == 2 ? ~0xFFFFull : addressSize == 4 ? ~0xFFFFFFFFull : 0;
        *offset = (*offset & keep) | accessed;
    } else if (options & kCpuAccessPostStep) {
        uint64_t next = CpuCutToSize(*offset + step, addressSize);
        *offset = addressSize == 2 ? (*offset & ~0xFFFFull) | next : next;
    }
}

// Copies an operand of the usual sizes without a call.
inline void CpuCopyOperand(void* to, const void* from, uint32_t length) {
    switch (length) {
        case 1:
            std::memcpy(to, from, 1);
            break;
        case 2:
            std::memcpy(to, from, 2);
            break;
        case 4:
            std::memcpy(to, from, 4);
            break;
        case 8:
            std::memcpy(to, from, 8);
            break;
        default:
            std::memcpy(to, from, length);
            break;
    }
}

// Reads `length` bytes at segment:*offset. A step moves the access (and, with
// a step option, the register) as PUSH, POP and the string instructions need.
// Always inline: the callers' constant step, options and sizes fold away.
[[gnu::always_inline]] inline CpuStatus CpuReadMemory(CpuContext* context, uint8_t segment,
                                                      uint64_t* offset, unsigned addressSize,
                                                      uint32_t length, void* buffer, int64_t step,
                                                      uint8_t options) {
    if (!(context->segments[segment].access & 0x80)) {
        context->errorCode = 0;
        return kCpuStatusGeneralProtection;
    }
    uint64_t at = *offset;
    if (step && !(options & kCpuAccessPostStep))
        at += step;
    at = CpuCutToSize(at, addressSize);
    uint64_t linear;
    CpuStatus status = CpuTranslate(context, segment, at, length, options, &linear);
    if (status)
        return status;
    context->accessKinds |= kCpuKindRead;
    context->readAddress = linear;
    context->readLength = static_cast<uint8_t>(length);
    CpuCachedPage* page = CpuCachedPageFor(context, linear, length, options);
    if (page && CpuCachedReadable(*page->flags)) {
        // What the callback leaves after a read of one page.
        uint8_t* host = page->host + (linear & 0xFFF);
        *page->flags |= kCpuPageAccessed;
        context->lastReadHost = host;
        context->lastReadPageFlags = page->flags;
        context->accessFlags &= ~kCpuAccessReadSpansPages;
        CpuCopyOperand(buffer, host, length);
    } else {
        // The record must describe this read or nothing: a stale one would
        // let a write-back land in the wrong page.
        context->lastReadHost = nullptr;
        context->lastReadPageFlags = nullptr;
        ++context->memoryStamp;
        status = (options & kCpuAccessSystem)
                     ? context->systemAccess(context, 1, linear, length, buffer, nullptr)
                 : (options & kCpuAccessUncached)
                     ? context->read(context, linear, length, buffer)
                     : CpuReadThroughCallback(context, linear, length, buffer);
        if (status)
            return status;
    }
    if (options & (kCpuAccessPreStep | kCpuAccessPostStep)) {
        CpuStepOffset(offset, addressSize, step, options, at);
    }
    if (context->dr[7] & 0xFF)
        CpuMatchDataBreakpoints(context, linear, length, false);
    return kCpuStatusDone;
}

// Writes `length` bytes from `buffer` at segment:*offset; arguments as for reads.
[[gnu::always_inline]] inline CpuStatus CpuWriteMemory(CpuContext* context, uint8_t segment,
                                                       uint64_t* offset, unsigned addressSize,
                                                       uint32_t length, const void* buffer,
                                                       int64_t step, uint8_t options) {
    const CpuSegment& seg = context->segments[segment];
    if (!(seg.access & 0x80)) {
        context->errorCode = 0;
        return kCpuStatusGeneralProtection;
    }
    if (!(seg.access & 1)) {
        context->errorCode = seg.selector & ~3u;
        return kCpuStatusGeneralProtection;
    }
    uint64_t at = *offset;
    if (step && !(options & kCpuAccessPostStep))
        at += step;
    at = CpuCutToSize(at, addressSize);
    uint64_t linear;
    CpuStatus status = CpuTranslate(context, segment, at, length, options, &linear);
    if (status)
        return status;
    if (context->recordWrites) {
        context->accessKinds |= kCpuKindWrite;
        context->writeAddress = linear;
        context->writeLength = static_cast<uint8_t>(length);
    }
    CpuCachedPage* page = CpuCachedPageFor(context, linear, length, options);
    if (page && CpuCachedWritable(context, *page->flags)) {
        uint8_t* host = page->host + (linear & 0xFFF);
        CpuCopyOperand(host, buffer, length);
        *page->flags |= kCpuPageAccessed | kCpuPageDirty;
        CpuNoteHostWrite(context, host);
    } else {
        // The callbacks take one buffer type for both directions; a write only reads it.
        void* bytes = const_cast<void*>(buffer);
        ++context->memoryStamp;
        status = (options & kCpuAccessSystem)
                     ? context->systemAccess(context, 2, linear, length, bytes, nullptr)
                     : context->write(context, linear, length, bytes);
        if (status)
            return status;
    }
    if (options & (kCpuAccessPreStep | kCpuAccessPostStep)) {
        CpuStepOffset(offset, addressSize, step, options, at);
    }
    if (context->dr[7] & 0xFF)
        CpuMatchDataBreakpoints(context, linear, length, true);
    return kCpuStatusDone;
}

// Checks that the whole block can be written: segment tests, then each piece
// is read through systemAccess and written back through write.
CpuStatus CpuProbeMemory(CpuContext* context, uint8_t segment, uint64_t* offset,
                         unsigned addressSize, uint32_t length);

// Fetches `count` instruction bytes at CS:RIP + position.
CpuStatus CpuFetchMore(CpuContext* context, uint32_t count, void* destination, uint64_t position);

// Records I/O breakpoint hits of a port access that succeeded.
void CpuCheckIoBreakpoint(CpuContext* context, uint16_t port, uint8_t size);

// Read-modify-write support. After the operand was read with CpuReadMemory:
// true when neither the segment nor the page (as the read recorded it) would
// refuse the write-back, so the operation may run and change RFLAGS.
inline bool CpuWriteBackAllowed(const CpuContext* context, uint8_t segment) {
    if (!(context->segments[segment].access & 1))
        return false;
    const uint32_t* pageFlags = context->lastReadPageFlags;
    return !pageFlags || (*pageFlags & kCpuPageWrite);
}

// The write-back through CpuWriteMemory, out of line.
CpuStatus CpuWriteBackThrough(CpuContext* context, uint8_t segment, uint64_t* offset,
                              uint32_t length, const void* value);

// Stores a read-modify-write result to the operand just read: straight into
// the host page when the read recorded a private, writable, unwatched page,
// otherwise through CpuWriteMemory.
inline CpuStatus CpuWriteBack(CpuContext* context, uint8_t segment, uint64_t* offset,
                              uint32_t length, const void* value) {
    uint32_t* pageFlags = context->lastReadPageFlags;
    if (context->lastReadHost && pageFlags && (context->segments[segment].access & 1) &&
        CpuCachedWritable(context, *pageFlags)) {
        CpuCopyOperand(context->lastReadHost, value, length);
        *pageFlags |= kCpuPageDirty;
        CpuNoteHostWrite(context, context->lastReadHost);
        context->accessKinds |= kCpuKindWrite;
        context->writeAddress = context->readAddress;
        context->writeLength = static_cast<uint8_t>(length);
        return kCpuStatusDone;
    }
    return CpuWriteBackThrough(context, segment, offset, length, value);
}

// The same for the decoded memory operand.
inline CpuStatus CpuWriteBackOperand(CpuContext* context, uint32_t length, const void* value) {
    return CpuWriteBack(context, context->segment, &context->effectiveAddress, length, value);
}
