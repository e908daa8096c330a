// Socket objects: the guest's sockets over the machine's network records.
#include <cstddef>
#include <cstring>

#include "machine/net.h"
#include "machine/net/shared.h"
#include "machine/objects.h"

static_assert(offsetof(EmuSocketObject, waiters) == offsetof(EmuEventObject, waiters),
              "waits find the queue where the sync objects keep theirs");

namespace {

struct Destination {
    NetSocketList* list;
    uint32_t address;
};

NTSTATUS Resolve(EmuProcess* process, uint64_t handle, EmuSocketObject** socket) {
    EmuObject* object = nullptr;
    const NTSTATUS status = EmuHandleResolve(process, handle, kEmuTypeSocket, 0, &object);
    *socket = reinterpret_cast<EmuSocketObject*>(object);
    return status;
}

// The machine has its lists.
Destination Choose(EmuMachine* machine, const uint8_t* bytes, uint32_t length) {
    if (length == 0)
        return {machine->localSockets, kNetLoopback};
    if (length == 4) {
        uint32_t address = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 |
                           uint32_t{bytes[2]} << 8 | bytes[3];
        if (address == 0)
            address = kNetMachineAddress;
        const bool local = address == kNetLoopback || address == kNetMachineAddress;
        return {local ? machine->localSockets : machine->networkSockets, address};
    }
    uint32_t folded = 0;
    for (uint32_t i = 0; i < length; ++i)
        folded = ((folded << 6) | (folded >> 26)) + bytes[i];
    return {machine->networkSockets, folded};
}

bool Receives(const NetSocket* socket, uint32_t protocol, bool datagram) {
    if (socket->protocol != protocol)
        return false;
    if (!datagram)
        return socket->state == kNetListening;
    return socket->kind == kNetKindDatagram &&
           (socket->state == kNetBound || socket->state == kNetListening);
}

// The first socket on the port, else the last one taking any port: listeners
// for a connect, bound or listening datagram sockets for a datagram.
NetSocket* FindReceiver(NetSocketList* list, uint32_t protocol, uint32_t port, bool datagram) {
    NetSocket* any = nullptr;
    for (NetSocket* socket = list->first; socket; socket = socket->next) {
        if (!Receives(socket, protocol, datagram))
            continue;
        if (socket->port == port)
            return socket;
        if (socket->port == kNetAnyPort)
            any = socket;
    }
    return any;
}

uint32_t KindOf(uint32_t type) {
    if (type == kSockStream)
        return kNetKindStream;
    return type == kSockDatagram ? kNetKindDatagram : kNetKindOther;
}

void Attach(EmuSocketObject* object, NetSocket* socket) {
    object->net = socket;
    socket->object = object;
}

NTSTATUS AddBound(EmuSocketObject* object, NetSocketList* list, uint32_t kind, uint32_t address,
                  uint32_t port) {
    if (list->count >= list->capacity)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (port == 0 && (port = EmuNetPickLocalPort(list, object->protocol)) == 0)
        return STATUS_INSUFFICIENT_RESOURCES;
    NetSocket* socket = EmuNetSocketCreate(kind, object->protocol, address, port, kNetRingCapacity);
    if (!socket)
        return STATUS_NO_MEMORY;
    socket->state = kNetBound;
    EmuNetSocketLink(list, socket);
    Attach(object, socket);
    return STATUS_SUCCESS;
}

// Connect and send-to bind an unbound socket to the machine's address.
NTSTATUS BindImplicitly(EmuSocketObject* object, uint32_t kind) {
    if (object->net)
        return STATUS_SUCCESS;
    return AddBound(object, object->header.machine->localSockets, kind, kNetMachineAddress, 0);
}

bool HasData(NetSocket* socket) {
    if (socket->kind == kNetKindStream)
        return EmuNetRingUsed(&socket->ring) != 0;
    return EmuNetNextEventSlot(socket) != nullptr;
}

}  // namespace

NTSTATUS EmuSockCreate(EmuProcess* process, uint32_t family, uint32_t type, uint32_t protocol,
                       uint64_t* handle) {
    *handle = 0;
    if (process->handles.inUse >= process->handles.limit)
        return STATUS_INSUFFICIENT_RESOURCES;
    auto* object = reinterpret_cast<EmuSocketObject*>(
        EmuObjectCreate(process->header.machine, nullptr, kEmuTypeSocket, sizeof(EmuSocketObject)));
    if (!object)
        return STATUS_NO_MEMORY;
    object->header.destroy = EmuSockObjectClose;
    object->family = family;
    object->type = type;
    if (protocol == 0 && type == kSockStream)
        protocol = kNetProtocolTcp;
    else if (protocol == 0 && type == kSockDatagram)
        protocol = kNetProtocolUdp;
    object->protocol = protocol;
    object->blocking = 1;
    const NTSTATUS status =
        EmuHandleInsert(process, &object->header, kAccessGenericAll, 0, 0, handle);
    if (status)
        EmuObjectDereference(process->header.machine, &object->header);
    return status;
}

NTSTATUS EmuSockBind(EmuProcess* process, uint64_t handle, const uint8_t* address,
                     uint32_t addressLength, uint32_t port) {
    EmuSocketObject* object = nullptr;
    if (NTSTATUS status = Resolve(process, handle, &object))
        return status;
    // Above 65535 (an unknown family gives -1) a guest socket would take the
    // sink's any-port role.
    if (object->net || port > kNetLastPort)
        return STATUS_UNSUCCESSFUL;
    EmuMachine* machine = process->header.machine;
    if (!machine->localSockets)
        return STATUS_INSUFFICIENT_RESOURCES;
    const Destination destination = Choose(machine, address, addressLength);
    if (port && NetPortInUse(destination.list, object->protocol, port))
        return STATUS_UNSUCCESSFUL;
    return AddBound(object, destination.list, KindOf(object->type), destination.address, port);
}

NTSTATUS EmuSockConnect(EmuProcess* process, uint64_t handle, const uint8_t* address,
                        uint32_t addressLength, uint32_t port, EmuSocketObject** caller,
                        EmuSocketObject** listenerOwner) {
    *caller = *listenerOwner = nullptr;
    EmuSocketObject* object = nullptr;
    if (NTSTATUS status = Resolve(process, handle, &object))
        return status;
    *caller = object;
    // A second connect changes nothing, so no peer link is ever re-pointed.
    if (object->net && object->net->state >= kNetListening)
        return STATUS_UNSUCCESSFUL;
    EmuMachine* machine = process->header.machine;
    if (!machine->localSockets)
        return STATUS_HOST_UNREACHABLE;
    const Destination destination = Choose(machine, address, addressLength);
    NetSocket* target = FindReceiver(destination.list, object->protocol, port, false);
    if (!target)
        return STATUS_HOST_UNREACHABLE;
    *listenerOwner = target->object;
    if (NTSTATUS status = BindImplicitly(object, target->kind))
        return status;
    NetSocket* socket = object->net;
    // Connected at once, as a system's backlog connects: the listener's end,
    // where the connector aimed, waits in the slot for the accept, and what
    // the connector sends before it waits in that end's ring.
    NetSocket* end = EmuNetSocketCreate(target->kind, socket->protocol, destination.address, port,
                                        kNetRingCapacity);
    if (!end)
        return STATUS_NO_MEMORY;
    NetEventSlot* slot = NetClaimEventSlot(target);
    if (!slot) {
        NetFreeSocket(end);
        return STATUS_UNSUCCESSFUL;
    }
    slot->kind = kNetSlotIncoming;
    slot->accepted = end;
    end->state = socket->state = kNetConnected;
    end->peer = socket;
    socket->peer = end;
    return target->callback ? target->callback(target, kNetCodeIncoming) : STATUS_SUCCESS;
}

NTSTATUS EmuSockAccept(EmuProcess* process, uint64_t handle, EmuSocketObject** listening,
                       uint64_t* newHandle) {
    *listening = nullptr;
    *newHandle = 0;
    EmuSocketObject* object = nullptr;
    if (NTSTATUS status = Resolve(process, handle, &object))
        return status;
    *listening = object;
    NetSocket* listener = object->net;
    if (!listener || listener->state != kNetListening)
        return STATUS_UNSUCCESSFUL;
    if (!NetNextIncoming(listener))
        return STATUS_PENDING;
    // Every failure below leaves the connection pending.
    if (process->handles.inUse >= process->handles.limit ||
        listener->list->count >= listener->list->capacity)
        return STATUS_INSUFFICIENT_RESOURCES;
    EmuMachine* machine = process->header.machine;
    auto* accepted = reinterpret_cast<EmuSocketObject*>(
        EmuObjectCreate(machine, nullptr, kEmuTypeSocket, sizeof(EmuSocketObject)));
    if (!accepted)
        return STATUS_NO_MEMORY;
    accepted->header.destroy = EmuSockObjectClose;
    accepted->family = object->family;
    accepted->type = object->type;
    accepted->protocol = object->protocol;
    accepted->blocking = object->blocking;
    if (NTSTATUS status =
            EmuHandleInsert(process, &accepted->header, kAccessGenericAll, 0, 0, newHandle)) {
        EmuObjectDereference(machine, &accepted->header);
        return status;
    }
    Attach(accepted, NetNextIncoming(listener)->accepted);
    return NetCompleteAccept(listener);
}

NTSTATUS EmuSockSend(EmuProcess* process, uint64_t handle, const void* data, uint32_t length,
                     uint32_t* count) {
    *count = 0;
    EmuSocketObject* object = nullptr;
    if (NTSTATUS status = Resolve(process, handle, &object))
        return status;
    NetSocket* socket = object->net;
    if (!socket)
        return STATUS_UNSUCCESSFUL;
    if (socket->state != kNetConnected)
        return STATUS_CONNECTION_DISCONNECTED;
    NetSocket* peer = socket->peer;
    if (socket->kind == kNetKindStream) {
        *count = EmuNetRingWrite(&peer->ring, data, length, true);
    } else {
        NetEventSlot* slot = NetClaimEventSlot(peer);
        if (!slot)
            return STATUS_UNSUCCESSFUL;
        *count = EmuNetRingWrite(&peer->ring, data, length, false);
        slot->kind = kNetSlotDatagram;
        slot->length = *count;
        slot->protocol = socket->protocol;
        slot->destinationAddress = peer->address;
        slot->destinationPort = peer->port;
        slot->sourceAddress = socket->address;
        slot->sourcePort = socket->port;
    }
    return peer->callback ? peer->callback(peer, kNetCodeData) : STATUS_SUCCESS;
}

NTSTATUS EmuSockRecv(EmuProcess* process, uint64_t handle, void* buffer, uint32_t length,
                     uint32_t* count) {
    *count = 0;
    EmuSocketObject* object = nullptr;
    if (NTSTATUS status = Resolve(process, handle, &object))
        return status;
    NetSocket* socket = object->net;
    if (!socket)
        return STATUS_UNSUCCESSFUL;
    // What arrived before the peer closed is still read.
    if (socket->state != kNetConnected && !(socket->state == kNetDisconnected && HasData(socket)))
        return STATUS_CONNECTION_DISCONNECTED;
    if (socket->kind == kNetKindStream) {
        *count = EmuNetRingRead(&socket->ring, buffer, length, true);
    } else {
        const NetEventSlot* next = EmuNetNextEventSlot(socket);
        if (!next || next->kind != kNetSlotDatagram)
            return STATUS_UNSUCCESSFUL;
        NetEventSlot slot{};
        EmuNetTakeEventSlot(socket, &slot);
        const uint32_t taken = length < slot.length ? length : slot.length;
        *count = EmuNetRingRead(&socket->ring, buffer, taken, false);
        EmuNetRingSkip(&socket->ring, slot.length - taken);
    }
    NetSocket* peer = socket->peer;
    return peer && peer->callback ? peer->callback(peer, kNetCodeSpaceFreed) : STATUS_SUCCESS;
}

NTSTATUS EmuSockSendTo(EmuProcess* process, uint64_t handle, const uint8_t* address,
                       uint32_t addressLength, uint32_t port, const void* data, uint32_t length,
                       uint32_t* count) {
    *count = 0;
    EmuSocketObject* object = nullptr;
    if (NTSTATUS status = Resolve(process, handle, &object))
        return status;
    // Tested before the implicit bind: a stream socket must never get a
    // datagram socket, whose slots would end up where no one takes them.
    if (object->type != kSockDatagram || (object->net && object->net->kind != kNetKindDatagram))
        return STATUS_PROTOCOL_UNREACHABLE;
    EmuMachine* machine = process->header.machine;
    if (!machine->localSockets)
        return STATUS_PORT_UNREACHABLE;
    if (NTSTATUS status = BindImplicitly(object, kNetKindDatagram))
        return status;
    NetSocket* socket = object->net;
    const Destination destination = Choose(machine, address, addressLength);
    NetSocket* receiver = FindReceiver(destination.list, socket->protocol, port, true);
    if (!receiver)
        return STATUS_PORT_UNREACHABLE;
    NetEventSlot* slot = NetClaimEventSlot(receiver);
    if (!slot)
        return STATUS_UNSUCCESSFUL;
    *count = EmuNetRingWrite(&receiver->ring, data, length, false);
    slot->kind = kNetSlotDatagram;
    slot->length = *count;
    slot->protocol = socket->protocol;
    slot->destinationAddress = destination.address;
    slot->destinationPort = port;
    slot->sourceAddress = socket->address;
    slot->sourcePort = socket->port;
    return receiver->callback ? receiver->callback(receiver, kNetCodeData) : STATUS_SUCCESS;
}

NTSTATUS EmuSockQueryInfo(EmuProcess* process, uint64_t handle, NetSocketInfo* info) {
    std::memset(info, 0, sizeof(NetSocketInfo));
    EmuSocketObject* object = nullptr;
    if (NTSTATUS status = Resolve(process, handle, &object))
        return status;
    const NetSocket* socket = object->net;
    if (!socket)
        return STATUS_SUCCESS;
    info->family = object->family;
    info->state = socket->state;
    info->protocol = socket->protocol;
    info->address = socket->address;
    info->port = socket->port;
    info->readable = EmuNetRingUsed(&socket->ring);
    if (socket->state == kNetConnected)
        info->writable = EmuNetRingFree(&socket->peer->ring);
    return STATUS_SUCCESS;
}

void EmuSockEndWaits(EmuObject* object) {
    while (EmuThread* thread = EmuDequeueWaiter(object))
        EmuEndWait(thread, STATUS_SUCCESS);
}

void EmuSockObjectClose(EmuMachine* /*machine*/, EmuObject* object) {
    if (NetSocket* socket = reinterpret_cast<EmuSocketObject*>(object)->net)
        EmuNetSocketClose(socket);
}
