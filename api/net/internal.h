// What the socket, name and internet handlers share: socket arguments, the
// statuses that end a call, and the fd_set writer.
#pragma once

#include <cstdint>

#include "api/guest.h"
#include "api/tables.h"
#include "cpu/cpu.h"
#include "nt/nt.h"

namespace apinet {

constexpr uint64_t kSocketError = ~0ull;  // SOCKET_ERROR and INVALID_SOCKET
constexpr ApiStatus kEndSlice = 50;
constexpr ApiStatus kWaitsForOutside = 54;
constexpr uint32_t kWsaNotInitialised = 10093;

// Low 32 bits compared unsigned: a negative length is a huge one.
inline uint32_t CappedLength(uint64_t length, uint32_t cap) {
    const auto low = static_cast<uint32_t>(length);
    return low < cap ? low : cap;
}

}  // namespace apinet

// The hostent of a name and its address (host order) in the calling
// thread's result block: its guest address, or 0 without a block. A fault
// of the write is ignored.
uint64_t ApiBuildHostent(CpuContext* context, const char* name, uint32_t address);
// The download worker: the trace, then the stub program written under the
// path. Its callers do not pass the status on.
NTSTATUS ApiURLDownload(CpuContext* context, const char* url, const char* path);

// The count, and when it is not 0 the sockets in the caller's layout
// (4 bytes from offset 4, or 8 bytes from offset 8); 0 or the fault status.
CpuStatus EmuSockWriteFdSet(CpuContext* context, uint64_t address, const uint64_t* sockets,
                            uint32_t count);
