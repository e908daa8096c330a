// Guest memory routines of the machine's own code: strings, memchr, memset,
// copy, move, compare, transfers to and from streams, and copies between
// two address spaces.
#include <cstring>

#include "machine/memory/guest.h"
#include "machine/text.h"
#include "native/shared.h"
#include "streams/streams.h"

namespace {

// Reads guest bytes one at a time across pages, without special pages.
class ByteCursor {
public:
    ByteCursor(CpuContext* context, uint64_t address) : context_(context), at_(address) {}

    CpuStatus Next(uint8_t* byte) {
        if (!data_ || (at_ & ~kVmPageMask) != page_) {
            if (CpuStatus status = GuestPlainSourcePage(context_, at_, &data_)) {
                data_ = nullptr;
                return status;
            }
            page_ = at_ & ~kVmPageMask;
        }
        *byte = data_[at_ & kVmPageMask];
        ++at_;
        return kCpuStatusDone;
    }

    // One guest character: a byte, or a UTF-16 unit that may straddle pages.
    CpuStatus NextUnit(bool wide, uint16_t* unit) {
        uint8_t low;
        if (CpuStatus status = Next(&low))
            return status;
        uint8_t high = 0;
        if (wide) {
            if (CpuStatus status = Next(&high))
                return status;
        }
        *unit = static_cast<uint16_t>(low | high << 8);
        return kCpuStatusDone;
    }

private:
    CpuContext* context_;
    uint64_t at_;
    uint64_t page_ = 0;
    uint8_t* data_ = nullptr;
};

bool GuestIsWide(GuestStringMode mode) {
    return mode & 0x80;
}

// Narrowed text ends at a unit whose low byte is zero.
bool EndsString(GuestStringMode mode, uint16_t unit) {
    return (mode == kGuestString16To8 ? unit & 0xFF : unit) == 0;
}

bool HostIsWide(GuestStringMode mode) {
    return mode == kGuestString8To16 || mode == kGuestString16;
}

// Wide text into whole UTF-8 sequences; a sequence that does not fit before
// the terminator cuts the text there.
CpuStatus ReadUtf8(CpuContext* context, uint64_t address, uint32_t capacity, uint8_t* buffer,
                   uint32_t* stored) {
    uint32_t count = 0;
    CpuStatus status = kCpuStatusDone;
    ByteCursor cursor(context, address);
    for (;;) {
        uint16_t unit;
        if ((status = cursor.NextUnit(true, &unit)) != kCpuStatusDone || unit == 0)
            break;
        uint8_t sequence[3];
        const uint32_t size = EmuUtf8Put(unit, sequence);
        if (count + size >= capacity) {
            std::memset(buffer + count, 0, capacity - count);
            *stored = capacity;
            return kCpuStatusDone;
        }
        std::memcpy(buffer + count, sequence, size);
        count += size;
    }
    buffer[count] = 0;
    *stored = count;
    return status;
}

// The source of one step of a copy between address spaces: any right.
uint8_t* CrossSource(CpuContext* context, uint64_t at) {
    VmPageMap* map = GuestPageMap(context);
    VmPageEntry* entry = EmuVmLookup(map, at);
    if (!entry || !GuestUserRights(entry->flags))
        return nullptr;
    uint8_t* data = GuestBringIn(map, entry, at);
    if (data)
        entry->flags |= kVmPageAccessed;
    return data;
}

// The destination of such a step: any right, write protection not checked.
uint8_t* CrossDestination(CpuContext* context, uint64_t at) {
    VmPageMap* map = GuestPageMap(context);
    VmPageEntry* entry = EmuVmLookup(map, at);
    if (!entry || !GuestUserRights(entry->flags) || !GuestBringIn(map, entry, at))
        return nullptr;
    uint8_t* data = GuestMakePrivate(context, entry, at & ~kVmPageMask);
    if (data)
        entry->flags |= kVmPageAccessed | kVmPageDirty;
    return data;
}

uint64_t Smallest(uint64_t a, uint64_t b, uint64_t c) {
    uint64_t ab = a < b ? a : b;
    return ab < c ? ab : c;
}

// Walks two equally long ranges forward in steps that stay inside one page
// of each; a step that answers false ends the walk.
template <typename Step>
void ForEachStepPair(uint64_t first, uint64_t second, uint64_t length, Step step) {
    for (uint64_t done = 0; done < length;) {
        uint64_t a = first + done;
        uint64_t b = second + done;
        uint64_t size = Smallest(length - done, GuestChunk(a, kVmPageSize), GuestChunk(b, kVmPageSize));
        if (!step(a, b, size))
            return;
        done += size;
    }
}

// One step of a copy inside one address space.
CpuStatus CopyStep(CpuContext* context, uint64_t to, uint64_t from, uint64_t size,
                   uint64_t destination, uint64_t source) {
    VmPageEntry* entry;
    uint8_t* in;
    uint8_t* out;
    if (CpuStatus status = GuestSourcePage(context, from, source, &entry, &in))
        return status;
    if (CpuStatus status = GuestDestinationPage(context, to, destination, &out))
        return status;
    // Two guest pages may share one frame, so the host ranges can overlap.
    std::memmove(out + (to & kVmPageMask), in + (from & kVmPageMask), size);
    return kCpuStatusDone;
}

// Bytes of the page that ends at `end` (exclusive) below it.
uint64_t RoomBelow(uint64_t end) {
    return ((end - 1) & kVmPageMask) + 1;
}

}  // namespace

CpuStatus EmuReadGuestString(CpuContext* context, GuestStringMode mode, uint64_t address,
                             uint32_t capacity, void* buffer, uint32_t* stored) {
    if (mode == kGuestString16ToUtf8) {
        uint32_t count = 0;
        const CpuStatus status =
            capacity ? ReadUtf8(context, address, capacity, static_cast<uint8_t*>(buffer), &count)
                     : kCpuStatusDone;
        if (stored)
            *stored = count;
        return status;
    }
    bool hostWide = HostIsWide(mode);
    uint32_t unitSize = hostWide ? 2 : 1;
    uint32_t room = capacity / unitSize;
    auto put = [buffer, hostWide](uint32_t index, uint16_t unit) {
        if (hostWide)
            std::memcpy(static_cast<uint8_t*>(buffer) + 2 * index, &unit, 2);
        else
            static_cast<uint8_t*>(buffer)[index] = static_cast<uint8_t>(unit);
    };
    uint32_t count = 0;
    CpuStatus status = kCpuStatusDone;
    if (room > 0) {
        ByteCursor cursor(context, address);
        for (;;) {
            uint16_t unit;
            if ((status = cursor.NextUnit(GuestIsWide(mode), &unit)) != kCpuStatusDone) {
                put(count, 0);
                break;
            }
            put(count, unit);
            if (EndsString(mode, unit))
                break;
            if (++count == room) {
                // Cut to the capacity: the last character gives way to the terminator.
                put(count - 1, 0);
                break;
            }
        }
    }
    if (stored)
        *stored = count * unitSize;
    return status;
}

CpuStatus EmuGuestStringLength(CpuContext* context, GuestStringMode mode, uint64_t address,
                               uint32_t limit, uint32_t* length) {
    ByteCursor cursor(context, address);
    uint32_t count = 0;
    while (count < limit) {
        uint16_t unit;
        if (CpuStatus status = cursor.NextUnit(GuestIsWide(mode), &unit))
            return status;
        if (EndsString(mode, unit))
            break;
        ++count;
    }
    *length = count;
    return kCpuStatusDone;
}

CpuStatus EmuGuestMemchr(CpuContext* context, uint64_t address, uint64_t length, uint8_t byte,
                         uint64_t* match) {
    *match = 0;
    for (uint64_t done = 0; done < length;) {
        uint64_t at = address + done;
        uint64_t chunk = GuestChunk(at, length - done);
        uint8_t* data;
        if (CpuStatus status = GuestPlainSourcePage(context, at, &data))
            return status;
        const uint8_t* start = data + (at & kVmPageMask);
        if (const void* found = std::memchr(start, byte, chunk)) {
            *match = at + static_cast<uint64_t>(static_cast<const uint8_t*>(found) - start);
            return kCpuStatusDone;
        }
        done += chunk;
    }
    return kCpuStatusDone;
}

CpuStatus EmuGuestMemset(CpuContext* context, uint64_t address, uint64_t length, uint8_t byte) {
    for (uint64_t done = 0; done < length;) {
        uint64_t at = address + done;
        uint64_t chunk = GuestChunk(at, length - done);
        uint8_t* data;
        if (CpuStatus status = GuestDestinationPage(context, at, address, &data))
            return status;
        std::memset(data + (at & kVmPageMask), byte, chunk);
        done += chunk;
    }
    return kCpuStatusDone;
}

CpuStatus EmuGuestCopy(CpuContext* context, uint64_t destination, uint64_t source,
                       uint64_t length) {
    CpuStatus status = kCpuStatusDone;
    ForEachStepPair(source, destination, length, [&](uint64_t from, uint64_t to, uint64_t size) {
        status = CopyStep(context, to, from, size, destination, source);
        return status == kCpuStatusDone;
    });
    return status;
}

CpuStatus EmuGuestMove(CpuContext* context, uint64_t destination, uint64_t source,
                       uint64_t length) {
    if (!(source < destination && destination - source < length))
        return EmuGuestCopy(context, destination, source, length);
    uint64_t fromEnd = source + length;
    uint64_t toEnd = destination + length;
    for (uint64_t rest = length; rest > 0;) {
        uint64_t size = Smallest(rest, RoomBelow(fromEnd), RoomBelow(toEnd));
        fromEnd -= size;
        toEnd -= size;
        if (CpuStatus status = CopyStep(context, toEnd, fromEnd, size, destination, source))
            return status;
        rest -= size;
    }
    return kCpuStatusDone;
}

CpuStatus EmuGuestCompare(CpuContext* context, uint64_t first, uint64_t second, uint64_t length,
                          int32_t* sign) {
    *sign = 0;
    CpuStatus status = kCpuStatusDone;
    ForEachStepPair(first, second, length, [&](uint64_t a, uint64_t b, uint64_t size) {
        VmPageEntry* entry;
        uint8_t* left;
        uint8_t* right;
        status = GuestSourcePage(context, a, first, &entry, &left);
        if (status == kCpuStatusDone)
            status = GuestSourcePage(context, b, second, &entry, &right);
        if (status != kCpuStatusDone)
            return false;
        int order = std::memcmp(left + (a & kVmPageMask), right + (b & kVmPageMask), size);
        *sign = order < 0 ? -1 : order > 0 ? 1 : 0;
        return order == 0;
    });
    return status;
}

NTSTATUS EmuGuestStreamIo(CpuContext* context, uint8_t direction, uint64_t address,
                          uint64_t length, ZamtorBasSeekableStream* stream, int64_t position) {
    if (!stream || (direction != kGuestToStream && direction != kStreamToGuest))
        return STATUS_INVALID_PARAMETER;
    VmPageMap* map = GuestPageMap(context);
    for (uint64_t done = 0; done < length;) {
        uint64_t at = address + done;
        uint64_t page = at & ~kVmPageMask;
        auto chunk = static_cast<uint32_t>(GuestChunk(at, length - done));
        VmPageEntry* entry = EmuVmLookup(map, at);
        uint8_t* data = entry ? GuestBringIn(map, entry, at) : nullptr;
        uint32_t refused = !data ? kEmuFaultRead : 0;
        if (!refused && direction == kGuestToStream && !GuestUserRights(entry->flags))
            refused = kEmuFaultRead;
        if (!refused && direction == kStreamToGuest &&
            (!(entry->flags & kVmPageWrite) || (entry->flags & kVmPageSystem) ||
             !(data = GuestMakePrivate(context, entry, page))))
            refused = kEmuFaultWriteRefused;
        if (refused) {
            GuestFault(context, at, refused);
            return STATUS_ACCESS_VIOLATION;
        }
        uint8_t* host = data + (at & kVmPageMask);
        uint32_t count = 0;
        if (direction == kGuestToStream) {
            entry->flags |= kVmPageAccessed;
            stream->WriteAt(position, host, chunk, &count);
        } else {
            entry->flags |= kVmPageAccessed | kVmPageDirty;
            uint32_t result = stream->ReadAt(position, host, chunk, &count);
            if ((result != kResultSuccess && result != kResultShortRead) || count > chunk)
                count = 0;
            std::memset(host + count, 0, chunk - count);
        }
        position += chunk;
        done += chunk;
    }
    return STATUS_SUCCESS;
}

CpuStatus EmuCopyGuestToGuest(CpuContext* destinationContext, CpuContext* sourceContext,
                              uint64_t destination, uint64_t source, uint64_t length,
                              uint64_t* copied) {
    *copied = 0;
    ForEachStepPair(source, destination, length, [&](uint64_t from, uint64_t to, uint64_t size) {
        uint8_t* in = CrossSource(sourceContext, from);
        uint8_t* out = in ? CrossDestination(destinationContext, to) : nullptr;
        if (out) {
            std::memmove(out + (to & kVmPageMask), in + (from & kVmPageMask), size);
            *copied += size;
        }
        return out != nullptr;
    });
    return *copied == length ? kCpuStatusDone : kCpuStatusPageFault;
}
