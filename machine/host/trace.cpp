// The per-process behaviour trace: words the API handlers append while run
// mode 0x1000 is set, sent to the host once as event 70.
#include <array>
#include <cstring>

#include "machine/emu.h"
#include "machine/host.h"

namespace {

constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit)
            value = value & 1 ? (value >> 1) ^ 0xEDB88320u : value >> 1;
        table[i] = value;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

EmuProcess* ProcessOf(CpuContext* context) {
    return reinterpret_cast<EmuProcess*>(context->userSlots[kEmuSlotProcess]);
}

}  // namespace

uint16_t EmuTraceHash(const uint8_t* bytes, uint64_t length) {
    uint32_t hash = 0;
    if (!bytes)
        return 0;
    for (uint64_t i = 0; i < length; ++i) {
        uint32_t rotated = hash >> 6 | hash << 26;
        hash = (hash ^ kCrcTable[bytes[i]]) + rotated;
    }
    return static_cast<uint16_t>(hash);
}

void EmuTraceWord(CpuContext* context, uint16_t word) {
    EmuProcess* process = ProcessOf(context);
    if (process->traceCount < kEmuTraceCapacity)
        process->traceWords[process->traceCount++] = word;
    if (process->traceCount == kEmuTraceCapacity)
        EmuTraceFlush(context);
}

void EmuTraceHashBytes(CpuContext* context, const void* bytes, uint64_t length) {
    EmuTraceWord(context, EmuTraceHash(static_cast<const uint8_t*>(bytes), length));
}

void EmuTraceHashString(CpuContext* context, const char* text) {
    EmuTraceHashBytes(context, text, text ? std::strlen(text) : 0);
}

void EmuTraceFlush(CpuContext* context) {
    EmuProcess* process = ProcessOf(context);
    if ((process->flags & kEmuProcessTraceSent) || process->traceCount == 0)
        return;
    EmuEvent* event = EmuQueueEvent(process->header.machine, kEmuEventTraceFull);
    if (!event)
        return;
    event->process = process;
    event->payload.trace.words = process->traceWords;
    event->payload.trace.count = process->traceCount;
    process->flags |= kEmuProcessTraceSent;
}
