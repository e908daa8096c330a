// Winsock on the machine's closed network: sockets of the guest talk through
// the machine's rings, and every outside connection ends at the sink.
#include <cstring>

#include "api/errors.h"
#include "api/net/internal.h"
#include "machine/net.h"
#include "machine/objects.h"
#include "machine/sync.h"

using namespace apinet;

namespace {

constexpr uint32_t kWsaVersionNotSupported = 10092;
constexpr uint32_t kDescriptionX86 = 4, kStatusX86 = 261, kRecordX86 = 394;
constexpr uint32_t kMaxSocketsX86 = 390;
constexpr uint32_t kDescriptionX64 = 16, kStatusX64 = 273, kRecordX64 = 402;
constexpr uint32_t kVendorInfoX64 = 8;
constexpr uint32_t kAddressLimit = 32;
constexpr uint32_t kTransferLimit = 0x8000;
constexpr uint32_t kFdSetLimit = 64;
constexpr uint32_t kFamilyInet = 2;
constexpr uint32_t kFamilyInet6 = 23;
constexpr uint32_t kFionbio = 0x8004667E;
constexpr uint32_t kFionread = 0x4004667F;
constexpr uint32_t kNoPort = 0xFFFFFFFF;
constexpr uint32_t kLongestDelay = 0xFFFFFFFE;  // ms

// A socket address as the machine takes it: no bytes mean 127.0.0.1.
struct Address {
    uint8_t bytes[16];
    uint32_t length;
    uint32_t port;
};

uint16_t NetworkOrder16(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

void Parse(const uint8_t* raw, uint32_t length, Address* address) {
    *address = Address{{}, 0, 0};
    if (length < 2)
        return;
    const uint32_t family = raw[0] | raw[1] << 8;
    if (family == kFamilyInet && length >= 8) {
        address->port = NetworkOrder16(raw + 2);
        std::memcpy(address->bytes, raw + 4, 4);
        address->length = 4;
    } else if (family == kFamilyInet6 && length >= 24) {
        address->port = NetworkOrder16(raw + 2);
        std::memcpy(address->bytes, raw + 8, 16);
        address->length = 16;
    } else {
        address->port = kNoPort;
    }
}

// False with RAX = SOCKET_ERROR when the length is above the cap; a fault
// of the read comes back in `fault`.
bool ReadAddress(CpuContext* context, uint64_t guest, uint64_t length, Address* address,
                 CpuStatus* fault) {
    *fault = 0;
    const auto bytes = static_cast<uint32_t>(length);
    if (bytes > kAddressLimit) {
        context->gpr[kCpuRax] = kSocketError;
        return false;
    }
    uint8_t raw[kAddressLimit] = {};
    if (bytes >= 2 && (*fault = context->read(context, guest, bytes, raw)) != 0) {
        ApiFault(context, *fault);
        return false;
    }
    Parse(raw, bytes, address);
    return true;
}

EmuSocketObject* SocketObject(CpuContext* context, uint64_t socket) {
    EmuObject* object = nullptr;
    EmuHandleResolve(ApiCallerProcess(context), ApiSignExtended(context, socket), kEmuTypeSocket, 0,
                     &object);
    return reinterpret_cast<EmuSocketObject*>(object);
}

void SetResult(CpuContext* context, NTSTATUS status, uint64_t success) {
    context->gpr[kCpuRax] = status == STATUS_SUCCESS ? success : kSocketError;
}

// At most 64 sockets of a guest fd_set, sign-extended in 32-bit callers.
struct FdSet {
    uint64_t sockets[kFdSetLimit];
    uint32_t count;
};

CpuStatus ReadFdSet(CpuContext* context, uint64_t address, FdSet* set) {
    set->count = 0;
    uint32_t count = 0;
    if (CpuStatus fault = context->read(context, address, 4, &count))
        return fault;
    count = count < kFdSetLimit ? count : kFdSetLimit;
    const bool wide = ApiLongMode(context);
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t value = 0;
        const uint64_t entry = wide ? address + 8 + 8 * uint64_t{i} : address + 4 + 4 * uint64_t{i};
        if (CpuStatus fault = context->read(context, entry, wide ? 8 : 4, &value))
            return fault;
        set->sockets[i] = ApiSignExtended(context, value);
    }
    set->count = count;
    return 0;
}

// A listening socket has nothing to read even when connections wait.
bool Readable(EmuProcess* process, uint64_t socket) {
    NetSocketInfo info{};
    return EmuSockQueryInfo(process, socket, &info) == STATUS_SUCCESS &&
           info.state != kNetListening && info.readable != 0;
}

bool Writable(EmuProcess* process, uint64_t socket) {
    NetSocketInfo info{};
    return EmuSockQueryInfo(process, socket, &info) == STATUS_SUCCESS &&
           info.state == kNetConnected && info.writable != 0;
}

// Keeps the ready sockets of a set in place; gives their number.
uint32_t KeepReady(EmuProcess* process, FdSet* set, bool (*ready)(EmuProcess*, uint64_t)) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < set->count; ++i)
        if (ready(process, set->sockets[i]))
            set->sockets[kept++] = set->sockets[i];
    set->count = kept;
    return kept;
}

// A timeval's milliseconds; a negative field counts as 0.
uint32_t Milliseconds(const int32_t* timeval) {
    const uint64_t seconds = timeval[0] > 0 ? uint64_t(timeval[0]) : 0;
    const uint64_t micro = timeval[1] > 0 ? uint64_t(timeval[1]) : 0;
    const uint64_t ms = seconds * 1000 + micro / 1000;
    return ms < kLongestDelay ? static_cast<uint32_t>(ms) : kLongestDelay;
}

// Send and sendto without a destination take at most 0x8000 bytes.
struct Outgoing {
    uint8_t bytes[kTransferLimit];
    uint32_t length;
};

CpuStatus ReadOutgoing(CpuContext* context, uint64_t buffer, uint64_t length, Outgoing* data) {
    data->length = CappedLength(length, kTransferLimit);
    if (data->length == 0)
        return 0;
    if (CpuStatus fault = context->read(context, buffer, data->length, data->bytes))
        return ApiFault(context, fault);
    return 0;
}

// The sink reads its ring empty at each send, so a long send goes in rounds
// until a guest peer's ring is full; RAX counts what went in.
void Send(CpuContext* context, uint64_t socket, const Outgoing& data) {
    EmuProcess* process = ApiCallerProcess(context);
    const uint64_t handle = ApiSignExtended(context, socket);
    uint32_t sent = 0;
    for (;;) {
        uint32_t count = 0;
        const NTSTATUS status =
            EmuSockSend(process, handle, data.bytes + sent, data.length - sent, &count);
        if (status) {
            context->gpr[kCpuRax] = kSocketError;
            return;
        }
        sent += count;
        if (count == 0 || sent == data.length)
            break;
    }
    context->gpr[kCpuRax] = sent;
}

}  // namespace

CpuStatus EmuSockWriteFdSet(CpuContext* context, uint64_t address, const uint64_t* sockets,
                            uint32_t count) {
    if (CpuStatus fault = context->write(context, address, 4, &count))
        return fault;
    const bool wide = ApiLongMode(context);
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t value = sockets[i];
        const uint64_t entry = wide ? address + 8 + 8 * uint64_t{i} : address + 4 + 4 * uint64_t{i};
        if (CpuStatus fault = context->write(context, entry, wide ? 8 : 4, &value))
            return fault;
    }
    return 0;
}

ApiStatus ApiWSAStartup(CpuContext* context, const uint64_t* args) {
    uint32_t major = args[0] & 0xFF;
    uint32_t minor = (args[0] >> 8) & 0xFF;
    if (major == 0) {
        context->gpr[kCpuRax] = kWsaVersionNotSupported;
        return 0;
    }
    if (major > 2)
        major = minor = 2;
    else if (minor > major)
        minor = major;
    const bool wide = ApiLongMode(context);
    uint8_t record[kRecordX64] = {};
    record[0] = static_cast<uint8_t>(major);
    record[1] = static_cast<uint8_t>(minor);
    record[2] = record[3] = 2;
    std::memcpy(record + (wide ? kDescriptionX64 : kDescriptionX86), "WinSock 2.0", 11);
    std::memcpy(record + (wide ? kStatusX64 : kStatusX86), "Running", 7);
    static_assert(kMaxSocketsX86 + 4 == kRecordX86, "iMaxSockets and iMaxUdpDg end the record");
    CpuStatus fault = 0;
    if (wide) {
        // lpVendorInfo keeps what the caller had there.
        fault = context->write(context, args[1], kVendorInfoX64, record);
        if (!fault)
            fault = context->write(context, args[1] + kDescriptionX64, kRecordX64 - kDescriptionX64,
                                   record + kDescriptionX64);
    } else {
        fault = context->write(context, args[1], kRecordX86, record);
    }
    if (fault)
        return ApiFault(context, fault);
    ++ApiCallerProcess(context)->winsockStartups;
    ApiStoreLastError(context, 0);
    context->gpr[kCpuRax] = 0;
    return 0;
}

// A cleanup without a start leaves the count at 0: wrapped round, it would
// count as started for gethostname and gethostbyname.
ApiStatus ApiWSACleanup(CpuContext* context, const uint64_t* /*args*/) {
    uint32_t& startups = ApiCallerProcess(context)->winsockStartups;
    if (startups)
        --startups;
    context->gpr[kCpuRax] = 0;
    return 0;
}

ApiStatus ApiSocket(CpuContext* context, const uint64_t* args) {
    uint64_t handle = 0;
    const NTSTATUS status =
        EmuSockCreate(ApiCallerProcess(context), static_cast<uint32_t>(args[0]),
                      static_cast<uint32_t>(args[1]), static_cast<uint32_t>(args[2]), &handle);
    SetResult(context, status, handle);
    return 0;
}

ApiStatus ApiBind(CpuContext* context, const uint64_t* args) {
    Address address{};
    CpuStatus fault = 0;
    if (!ReadAddress(context, args[1], args[2], &address, &fault))
        return fault;
    SetResult(context,
              EmuSockBind(ApiCallerProcess(context), ApiSignExtended(context, args[0]),
                          address.bytes, address.length, address.port),
              0);
    return 0;
}

ApiStatus ApiListen(CpuContext* context, const uint64_t* args) {
    EmuSocketObject* object = SocketObject(context, args[0]);
    NetSocket* socket = object ? object->net : nullptr;
    const bool bound = socket && socket->state == kNetBound;
    if (bound)
        socket->state = kNetListening;
    context->gpr[kCpuRax] = bound ? 0 : kSocketError;
    return 0;
}

ApiStatus ApiConnect(CpuContext* context, const uint64_t* args) {
    Address address{};
    CpuStatus fault = 0;
    if (!ReadAddress(context, args[1], args[2], &address, &fault))
        return fault;
    EmuSocketObject* caller = nullptr;
    EmuSocketObject* listener = nullptr;
    const NTSTATUS status =
        EmuSockConnect(ApiCallerProcess(context), ApiSignExtended(context, args[0]), address.bytes,
                       address.length, address.port, &caller, &listener);
    if (status == STATUS_SUCCESS && listener)
        if (EmuThread* waiter = EmuDequeueWaiter(&listener->header))
            EmuEndWait(waiter, STATUS_SUCCESS);
    SetResult(context, status, 0);
    return 0;
}

ApiStatus ApiAccept(CpuContext* context, const uint64_t* args) {
    EmuSocketObject* listening = nullptr;
    uint64_t handle = 0;
    const NTSTATUS status = EmuSockAccept(ApiCallerProcess(context),
                                          ApiSignExtended(context, args[0]), &listening, &handle);
    if (status == STATUS_PENDING && listening->blocking) {
        EmuThread* thread = ApiCallerThread(context);
        thread->waitObjects[0] = &listening->header;
        thread->waitCount = 1;
        thread->waitAll = 0;
        thread->alertable = 0;
        EmuEnterWait(thread, kEmuWaitForever);
        context->gpr[kCpuRax] = static_cast<uint32_t>(STATUS_PENDING);
        context->rip -= context->length;
        return kEndSlice;
    }
    SetResult(context, status, handle);
    return 0;
}

ApiStatus ApiSend(CpuContext* context, const uint64_t* args) {
    Outgoing data;
    if (CpuStatus fault = ReadOutgoing(context, args[1], args[2], &data))
        return fault;
    Send(context, args[0], data);
    return 0;
}

ApiStatus ApiRecv(CpuContext* context, const uint64_t* args) {
    uint8_t buffer[kTransferLimit];
    uint32_t count = 0;
    const NTSTATUS status =
        EmuSockRecv(ApiCallerProcess(context), ApiSignExtended(context, args[0]), buffer,
                    CappedLength(args[2], kTransferLimit), &count);
    if (status == kNetNeverAnswers) {
        context->gpr[kCpuRax] = kSocketError;
        return kWaitsForOutside;
    }
    if (status) {
        context->gpr[kCpuRax] = kSocketError;
        return 0;
    }
    if (count)
        if (CpuStatus fault = context->write(context, args[1], count, buffer))
            return ApiFault(context, fault);
    context->gpr[kCpuRax] = count;
    return 0;
}

ApiStatus ApiSendto(CpuContext* context, const uint64_t* args) {
    Outgoing data;
    if (CpuStatus fault = ReadOutgoing(context, args[1], args[2], &data))
        return fault;
    if (args[4] == 0) {
        Send(context, args[0], data);
        return 0;
    }
    Address address{};
    CpuStatus fault = 0;
    if (!ReadAddress(context, args[4], args[5], &address, &fault))
        return fault;
    uint32_t count = 0;
    const NTSTATUS status =
        EmuSockSendTo(ApiCallerProcess(context), ApiSignExtended(context, args[0]), address.bytes,
                      address.length, address.port, data.bytes, data.length, &count);
    SetResult(context, status, count);
    return 0;
}

ApiStatus ApiRecvfrom(CpuContext* context, const uint64_t* args) {
    EmuSocketObject* object = SocketObject(context, args[0]);
    NetSocket* socket = object ? object->net : nullptr;
    const NetEventSlot* next =
        socket && socket->kind == kNetKindDatagram ? EmuNetNextEventSlot(socket) : nullptr;
    context->gpr[kCpuRax] = kSocketError;
    // No datagram is coming from outside the machine.
    if (!next || next->kind != kNetSlotDatagram)
        return kWaitsForOutside;
    NetEventSlot slot{};
    EmuNetTakeEventSlot(socket, &slot);
    uint8_t buffer[kTransferLimit];
    const uint32_t limit = CappedLength(args[2], kTransferLimit);
    const uint32_t count =
        EmuNetRingRead(&socket->ring, buffer, limit < slot.length ? limit : slot.length, false);
    EmuNetRingSkip(&socket->ring, slot.length - count);
    if (NetSocket* peer = socket->peer; peer && peer->callback)
        if (peer->callback(peer, kNetCodeSpaceFreed) != STATUS_SUCCESS)
            return kWaitsForOutside;
    if (count)
        if (CpuStatus fault = context->write(context, args[1], count, buffer))
            return ApiFault(context, fault);
    if (args[4]) {
        uint32_t room = 0;
        if (CpuStatus fault = context->read(context, args[5], 4, &room))
            return ApiFault(context, fault);
        uint8_t from[8] = {kFamilyInet,
                           0,
                           static_cast<uint8_t>(slot.sourcePort >> 8),
                           static_cast<uint8_t>(slot.sourcePort),
                           static_cast<uint8_t>(slot.sourceAddress >> 24),
                           static_cast<uint8_t>(slot.sourceAddress >> 16),
                           static_cast<uint8_t>(slot.sourceAddress >> 8),
                           static_cast<uint8_t>(slot.sourceAddress)};
        const uint32_t length = room < sizeof from ? room : sizeof from;
        if (length)
            if (CpuStatus fault = context->write(context, args[4], length, from))
                return ApiFault(context, fault);
    }
    context->gpr[kCpuRax] = count;
    return 0;
}

ApiStatus ApiSelect(CpuContext* context, const uint64_t* args) {
    EmuProcess* process = ApiCallerProcess(context);
    FdSet reads{}, writes{};
    if (args[1])
        if (CpuStatus fault = ReadFdSet(context, args[1], &reads))
            return ApiFault(context, fault);
    if (args[2])
        if (CpuStatus fault = ReadFdSet(context, args[2], &writes))
            return ApiFault(context, fault);
    const uint32_t ready =
        KeepReady(process, &reads, Readable) + KeepReady(process, &writes, Writable);
    context->gpr[kCpuRax] = ready;
    EmuMachine* machine = ApiCallerMachine(context);
    if (ready == 0 && args[4] == 0) {
        if (machine->liveThreads < 2)
            return kWaitsForOutside;
        context->rip -= context->length;
        return kEndSlice;
    }
    if (ready == 0) {
        int32_t timeval[2] = {};
        if (CpuStatus fault = context->read(context, args[4], sizeof timeval, timeval))
            return ApiFault(context, fault);
        if (timeval[0] != 0 || timeval[1] != 0) {
            if (machine->liveThreads >= 2)
                return kEndSlice;
            machine->uptimeBase += Milliseconds(timeval);
        }
    }
    uint32_t none = 0;
    CpuStatus fault = 0;
    if (args[1])
        fault = EmuSockWriteFdSet(context, args[1], reads.sockets, reads.count);
    if (!fault && args[2])
        fault = EmuSockWriteFdSet(context, args[2], writes.sockets, writes.count);
    if (!fault && args[3])
        fault = context->write(context, args[3], 4, &none);
    return fault ? ApiFault(context, fault) : 0;
}

ApiStatus ApiWSAFDIsSet(CpuContext* context, const uint64_t* args) {
    FdSet set{};
    if (ReadFdSet(context, args[1], &set))
        set.count = 0;
    const uint64_t socket = ApiSignExtended(context, args[0]);
    uint64_t found = 0;
    for (uint32_t i = 0; i < set.count && !found; ++i)
        found = set.sockets[i] == socket;
    context->gpr[kCpuRax] = found;
    return 0;
}

ApiStatus ApiIoctlsocket(CpuContext* context, const uint64_t* args) {
    EmuSocketObject* object = SocketObject(context, args[0]);
    const auto command = static_cast<uint32_t>(args[1]);
    context->gpr[kCpuRax] = kSocketError;
    if (!object)
        return 0;
    if (command == kFionbio) {
        uint32_t value = 0;
        if (context->read(context, args[2], 4, &value) == 0) {
            object->blocking = value == 0;
            context->gpr[kCpuRax] = 0;
        }
    } else if (command == kFionread) {
        NetSocketInfo info{};
        EmuSockQueryInfo(ApiCallerProcess(context), ApiSignExtended(context, args[0]), &info);
        if (context->write(context, args[2], 4, &info.readable) == 0)
            context->gpr[kCpuRax] = 0;
    }
    return 0;
}

ApiStatus ApiClosesocket(CpuContext* context, const uint64_t* args) {
    SetResult(context, EmuHandleClose(ApiCallerProcess(context), ApiSignExtended(context, args[0])),
              0);
    return 0;
}
