// Names and addresses: the machine's own host name, made-up addresses for
// every other name, dotted quads and byte order.
#include <cstring>

#include "api/errors.h"
#include "api/net/internal.h"
#include "machine/heap.h"
#include "machine/net.h"
#include "machine/vm.h"
#include "native/crt.h"

using namespace apinet;

namespace {

constexpr char kHostName[] = "hostname";
constexpr uint32_t kBlockSize = 256;
constexpr uint32_t kHostentOffset = 16;
constexpr uint32_t kNameCapacity = 128;
constexpr uint32_t kDottedCapacity = 16;
constexpr uint64_t kInaddrNone = 0xFFFFFFFF;
constexpr uint32_t kFamilyInet = 2;

// The thread's result block, made on first use; 0 when the heap has no room.
uint64_t ResultBlock(CpuContext* context) {
    EmuThread* thread = ApiCallerThread(context);
    EmuProcess* process = ApiCallerProcess(context);
    if (!thread->winsockBlock && process->defaultHeap)
        thread->winsockBlock = EmuHeapAlloc(process, process->defaultHeap, kBlockSize, 0);
    return thread->winsockBlock;
}

bool Started(CpuContext* context) {
    if (ApiCallerProcess(context)->winsockStartups)
        return true;
    ApiStoreLastError(context, kWsaNotInitialised);
    return false;
}

void PutPointer(uint8_t* at, uint64_t value, bool wide) {
    std::memcpy(at, &value, wide ? 8 : 4);
}

// Four groups of decimal digits below 256, nothing before or after.
bool ParseDottedQuad(const char* text, uint8_t* bytes) {
    for (int group = 0; group < 4; ++group) {
        if (group && *text++ != '.')
            return false;
        if (*text < '0' || *text > '9')
            return false;
        uint32_t value = 0;
        while (*text >= '0' && *text <= '9') {
            value = value * 10 + uint32_t(*text++ - '0');
            if (value > 255)
                return false;
        }
        bytes[group] = static_cast<uint8_t>(value);
    }
    return *text == 0;
}

}  // namespace

uint64_t ApiBuildHostent(CpuContext* context, const char* name, uint32_t address) {
    const uint64_t block = ResultBlock(context);
    if (!block)
        return 0;
    const bool wide = ApiLongMode(context);
    // Offsets from the block's start: aliases, list, null entry, address, name.
    const uint32_t list = wide ? 48 : 32;
    const uint32_t nullEntry = wide ? 56 : 36;
    const uint32_t addressAt = wide ? 64 : 40;
    const uint32_t nameAt = wide ? 68 : 44;
    uint8_t bytes[kBlockSize] = {};
    uint8_t* hostent = bytes + kHostentOffset;
    PutPointer(hostent, block + nameAt, wide);
    PutPointer(hostent + (wide ? 8 : 4), block + nullEntry, wide);
    const uint32_t typeAt = wide ? 16 : 8;
    hostent[typeAt] = kFamilyInet;
    hostent[typeAt + 2] = 4;
    PutPointer(hostent + (wide ? 24 : 12), block + list, wide);
    PutPointer(bytes + list, block + addressAt, wide);
    const uint8_t network[4] = {static_cast<uint8_t>(address >> 24),
                                static_cast<uint8_t>(address >> 16),
                                static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    std::memcpy(bytes + addressAt, network, 4);
    const size_t length = std::strlen(name);
    const size_t room = kBlockSize - nameAt - 1;
    const size_t kept = length < room ? length : room;
    std::memcpy(bytes + nameAt, name, kept);
    const uint32_t end = nameAt + static_cast<uint32_t>(kept) + 1;
    context->write(context, block + kHostentOffset, end - kHostentOffset, hostent);
    return block + kHostentOffset;
}

ApiStatus ApiGethostname(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] = kSocketError;
    if (!Started(context) || static_cast<uint32_t>(args[1]) < sizeof kHostName)
        return 0;
    char name[sizeof kHostName];
    std::memcpy(name, kHostName, sizeof name);
    if (CpuStatus fault = context->write(context, args[0], sizeof name, name))
        return ApiFault(context, fault);
    context->gpr[kCpuRax] = 0;
    return 0;
}

ApiStatus ApiGethostbyname(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] = 0;
    if (!Started(context))
        return 0;
    char name[kNameCapacity] = {};
    if (args[0]) {
        uint32_t stored = 0;
        if (CpuStatus fault =
                EmuReadGuestString(context, kGuestString8, args[0], sizeof name, name, &stored))
            return ApiFault(context, fault);
    }
    uint32_t address = kNetMachineAddress;
    if (name[0] == 0 || CrtStrICmp(name, kHostName) == 0)
        std::memcpy(name, kHostName, sizeof kHostName);
    else if (EmuNetHostNameToId(ApiCallerMachine(context), name, &address) != STATUS_SUCCESS)
        return 0;
    context->gpr[kCpuRax] = ApiBuildHostent(context, name, address);
    return 0;
}

ApiStatus ApiInetAddr(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] = kInaddrNone;
    // One byte more than a dotted quad holds, so a longer text is refused
    // whole rather than parsed cut.
    char text[kDottedCapacity + 1] = {};
    uint32_t stored = 0;
    if (!args[0] ||
        EmuReadGuestString(context, kGuestString8, args[0], sizeof text, text, &stored) ||
        stored >= kDottedCapacity)
        return 0;
    uint8_t bytes[4];
    if (ParseDottedQuad(text, bytes))
        context->gpr[kCpuRax] = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 |
                                uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
    return 0;
}

ApiStatus ApiInetNtoa(CpuContext* context, const uint64_t* args) {
    const auto in = static_cast<uint32_t>(args[0]);
    char text[kDottedCapacity] = {};
    uint32_t at = 0;
    for (uint32_t shift = 0; shift < 32; shift += 8) {
        const uint32_t part = (in >> shift) & 0xFF;
        if (part >= 100)
            text[at++] = static_cast<char>('0' + part / 100);
        if (part >= 10)
            text[at++] = static_cast<char>('0' + part / 10 % 10);
        text[at++] = static_cast<char>('0' + part % 10);
        text[at++] = shift < 24 ? '.' : 0;
    }
    const uint64_t block = ResultBlock(context);
    if (block)
        context->write(context, block, sizeof text, text);
    context->gpr[kCpuRax] = block;
    return 0;
}

ApiStatus ApiHtonl(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] = __builtin_bswap32(static_cast<uint32_t>(args[0]));
    return 0;
}

ApiStatus ApiHtons(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] = __builtin_bswap16(static_cast<uint16_t>(args[0]));
    return 0;
}
