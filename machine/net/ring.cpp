// Byte rings of the sockets. Every count is a u32 that stays below the
// ring's size, so no sum wraps.
#include <cstring>

#include "machine/net.h"

namespace {

void CopyIn(NetRingBuffer* ring, const uint8_t* data, uint32_t length) {
    const uint32_t first = length < ring->size - ring->write ? length : ring->size - ring->write;
    std::memcpy(ring->base + ring->write, data, first);
    std::memcpy(ring->base, data + first, length - first);
    ring->write = length - first ? length - first : ring->write + first;
    if (ring->write == ring->size)
        ring->write = 0;
}

void CopyOut(const NetRingBuffer* ring, uint8_t* buffer, uint32_t length) {
    const uint32_t first = length < ring->size - ring->read ? length : ring->size - ring->read;
    std::memcpy(buffer, ring->base + ring->read, first);
    std::memcpy(buffer + first, ring->base, length - first);
}

void Advance(NetRingBuffer* ring, uint32_t count) {
    ring->read =
        ring->size - ring->read > count ? ring->read + count : count - (ring->size - ring->read);
}

}  // namespace

uint32_t EmuNetRingUsed(const NetRingBuffer* ring) {
    return ring->write >= ring->read ? ring->write - ring->read
                                     : ring->size - (ring->read - ring->write);
}

uint32_t EmuNetRingFree(const NetRingBuffer* ring) {
    return ring->size - 1 - EmuNetRingUsed(ring);
}

uint32_t EmuNetRingWrite(NetRingBuffer* ring, const void* data, uint32_t length, bool partial) {
    const uint32_t room = EmuNetRingFree(ring);
    if (length > room) {
        if (!partial)
            return 0;
        length = room;
    }
    if (length)
        CopyIn(ring, static_cast<const uint8_t*>(data), length);
    return length;
}

uint32_t EmuNetRingRead(NetRingBuffer* ring, void* buffer, uint32_t length, bool partial) {
    const uint32_t used = EmuNetRingUsed(ring);
    if (length > used) {
        if (!partial)
            return 0;
        length = used;
    }
    if (length) {
        CopyOut(ring, static_cast<uint8_t*>(buffer), length);
        Advance(ring, length);
    }
    return length;
}

uint32_t EmuNetRingSkip(NetRingBuffer* ring, uint32_t count) {
    const uint32_t used = EmuNetRingUsed(ring);
    if (count > used)
        count = used;
    Advance(ring, count);
    return count;
}
