// Sockets of the machine's network: creation, lists and ports, event slots,
// the machine's own accept and receive, closing, the sink and teardown.
#include <cstring>

#include "machine/net.h"
#include "machine/net/shared.h"
#include "native/crt.h"

namespace {

NetSocketList* NewList(uint32_t capacity) {
    auto* list = static_cast<NetSocketList*>(CrtHeapAlloc(sizeof(NetSocketList)));
    if (list) {
        std::memset(list, 0, sizeof(NetSocketList));
        list->capacity = capacity;
        list->nextPort = kNetFirstLocalPort;
    }
    return list;
}

void Unlink(NetSocket* socket) {
    NetSocketList* list = socket->list;
    if (socket->prev)
        socket->prev->next = socket->next;
    else
        list->first = socket->next;
    if (socket->next)
        socket->next->prev = socket->prev;
    else
        list->last = socket->prev;
    --list->count;
}

// The waiting ends of a listener's pending connections go; with `tell`,
// each connector still there loses its peer and is told. At teardown the
// connectors may be gone already and are not touched.
void EndPendingConnections(NetSocket* listener, bool tell) {
    for (uint32_t i = listener->eventRead; i != listener->eventWrite;
         i = (i + 1) % kNetEventSlots) {
        NetEventSlot* slot = &listener->events[i];
        if (slot->kind != kNetSlotIncoming)
            continue;
        NetSocket* connector = slot->accepted->peer;
        NetFreeSocket(slot->accepted);
        slot->accepted = nullptr;
        if (!tell || !connector)
            continue;
        connector->state = kNetDisconnected;
        connector->peer = nullptr;
        if (connector->callback)
            connector->callback(connector, kNetCodePeerClosed);
    }
}

void FreeList(NetSocketList* list) {
    if (!list)
        return;
    for (NetSocket* socket = list->first; socket;) {
        NetSocket* next = socket->next;
        if (socket->callback)
            socket->callback(socket, kNetCodeDestroyed);
        if (socket->state == kNetListening)
            EndPendingConnections(socket, false);
        NetFreeSocket(socket);
        socket = next;
    }
    CrtHeapFree(list);
}

}  // namespace

void NetFreeSocket(NetSocket* socket) {
    if (socket->object)
        socket->object->net = nullptr;
    CrtHeapFree(socket->ring.base);
    CrtHeapFree(socket);
}

bool NetPortInUse(const NetSocketList* list, uint32_t protocol, uint32_t port) {
    for (const NetSocket* socket = list->first; socket; socket = socket->next)
        if (socket->protocol == protocol && socket->port == port)
            return true;
    return false;
}

void EmuNetCreateLists(EmuMachine* machine) {
    if (machine->settings.machineFlags & kMachineNoNetwork)
        return;
    const uint32_t capacity = machine->settings.socketListCapacity;
    machine->localSockets = NewList(capacity);
    machine->networkSockets = NewList(capacity);
    auto* hosts = static_cast<NetHostList*>(CrtHeapAlloc(sizeof(NetHostList)));
    auto* localhost = static_cast<NetHostName*>(CrtHeapAlloc(sizeof(NetHostName) + 9));
    if (!machine->localSockets || !machine->networkSockets || !hosts || !localhost) {
        CrtHeapFree(machine->localSockets);
        CrtHeapFree(machine->networkSockets);
        CrtHeapFree(hosts);
        CrtHeapFree(localhost);
        machine->localSockets = machine->networkSockets = nullptr;
        return;
    }
    localhost->next = nullptr;
    localhost->address = kNetLoopback;
    std::memcpy(localhost->name, "localhost", 10);
    hosts->first = localhost;
    hosts->count = 1;
    hosts->limit = machine->settings.hostListLimit;
    hosts->lastAddress = kNetFirstHostAddress - 1;
    machine->hostNames = hosts;
}

NetSocket* EmuNetSocketCreate(uint32_t kind, uint32_t protocol, uint32_t address, uint32_t port,
                              uint32_t ringCapacity) {
    auto* socket = static_cast<NetSocket*>(CrtHeapAlloc(sizeof(NetSocket)));
    if (!socket)
        return nullptr;
    std::memset(socket, 0, sizeof(NetSocket));
    socket->kind = kind;
    socket->state = kNetCreated;
    socket->protocol = protocol;
    socket->address = address;
    socket->port = port;
    socket->ring.size = 1;
    if (ringCapacity) {
        socket->ring.base = static_cast<uint8_t*>(CrtHeapAlloc(uint64_t{ringCapacity} + 1));
        if (socket->ring.base)
            socket->ring.size = ringCapacity + 1;
    }
    return socket;
}

void EmuNetSocketLink(NetSocketList* list, NetSocket* socket) {
    socket->list = list;
    socket->next = nullptr;
    socket->prev = list->last;
    if (list->last)
        list->last->next = socket;
    else
        list->first = socket;
    list->last = socket;
    ++list->count;
}

uint32_t EmuNetPickLocalPort(NetSocketList* list, uint32_t protocol) {
    uint32_t port = list->nextPort;
    if (port < kNetFirstLocalPort || port > kNetLastPort)
        port = kNetFirstLocalPort;
    for (uint32_t tried = 0; tried <= kNetLastPort - kNetFirstLocalPort; ++tried) {
        if (!NetPortInUse(list, protocol, port)) {
            list->nextPort = port == kNetLastPort ? kNetFirstLocalPort : port + 1;
            return port;
        }
        port = port == kNetLastPort ? kNetFirstLocalPort : port + 1;
    }
    return 0;
}

NetEventSlot* EmuNetNextEventSlot(NetSocket* socket) {
    return socket->eventRead == socket->eventWrite ? nullptr : &socket->events[socket->eventRead];
}

bool EmuNetTakeEventSlot(NetSocket* socket, NetEventSlot* slot) {
    const NetEventSlot* next = EmuNetNextEventSlot(socket);
    if (!next)
        return false;
    *slot = *next;
    socket->eventRead = (socket->eventRead + 1) % kNetEventSlots;
    return true;
}

NetEventSlot* NetClaimEventSlot(NetSocket* socket) {
    const uint32_t next = (socket->eventWrite + 1) % kNetEventSlots;
    if (next == socket->eventRead)
        return nullptr;
    NetEventSlot* slot = &socket->events[socket->eventWrite];
    std::memset(slot, 0, sizeof(NetEventSlot));
    socket->eventWrite = next;
    return slot;
}

NetEventSlot* NetNextIncoming(NetSocket* listener) {
    while (NetEventSlot* slot = EmuNetNextEventSlot(listener)) {
        if (slot->kind == kNetSlotIncoming)
            return slot;
        NetEventSlot passed{};
        EmuNetTakeEventSlot(listener, &passed);
        if (passed.kind == kNetSlotDatagram)
            EmuNetRingSkip(&listener->ring, passed.length);
    }
    return nullptr;
}

NTSTATUS NetCompleteAccept(NetSocket* listener) {
    NetEventSlot slot{};
    EmuNetTakeEventSlot(listener, &slot);
    EmuNetSocketLink(listener->list, slot.accepted);
    // A connector that closed before the accept left its data behind.
    NetSocket* connector = slot.accepted->peer;
    return connector && connector->callback ? connector->callback(connector, kNetCodeConnected)
                                            : STATUS_SUCCESS;
}

NTSTATUS EmuNetSocketAccept(NetSocket* listener, NetEventCallback callback, void* userData,
                            NetSocket** accepted) {
    *accepted = nullptr;
    const NetEventSlot* slot =
        listener->state == kNetListening ? NetNextIncoming(listener) : nullptr;
    if (!slot)
        return STATUS_UNSUCCESSFUL;
    NetSocket* socket = slot->accepted;
    socket->callback = callback;
    socket->userData = userData;
    *accepted = socket;
    return NetCompleteAccept(listener);
}

NTSTATUS EmuNetSocketReceive(NetSocket* socket, void* buffer, uint32_t length, uint32_t* count) {
    *count = 0;
    if (socket->state != kNetConnected || socket->kind != kNetKindStream)
        return STATUS_UNSUCCESSFUL;
    *count = EmuNetRingRead(&socket->ring, buffer, length, true);
    NetSocket* peer = socket->peer;
    return peer->callback ? peer->callback(peer, kNetCodeSpaceFreed) : STATUS_SUCCESS;
}

void EmuNetSocketClose(NetSocket* socket) {
    if (socket->object) {
        socket->object->net = nullptr;
        socket->object = nullptr;
    }
    if (socket->state == kNetListening) {
        EndPendingConnections(socket, true);
    } else if (socket->state == kNetConnected) {
        NetSocket* peer = socket->peer;
        socket->peer = nullptr;
        peer->state = kNetDisconnected;
        peer->peer = nullptr;
        // The peer's callback may close the peer: nothing of it is touched after.
        if (peer->callback)
            peer->callback(peer, kNetCodePeerClosed);
    }
    Unlink(socket);
    NetFreeSocket(socket);
}

void EmuNetDestroyAll(EmuMachine* machine) {
    FreeList(machine->localSockets);
    FreeList(machine->networkSockets);
    machine->localSockets = machine->networkSockets = nullptr;
    if (NetHostList* hosts = machine->hostNames) {
        for (NetHostName* entry = hosts->first; entry;) {
            NetHostName* next = entry->next;
            CrtHeapFree(entry);
            entry = next;
        }
        CrtHeapFree(hosts);
        machine->hostNames = nullptr;
    }
}

bool EmuNetAddSinkListener(EmuMachine* machine) {
    NetSocketList* list = machine->networkSockets;
    if (!list)
        return true;
    for (const NetSocket* socket = list->first; socket; socket = socket->next)
        if (socket->protocol == kNetProtocolTcp && socket->port == kNetAnyPort)
            return true;
    NetSocket* sink =
        EmuNetSocketCreate(kNetKindStream, kNetProtocolTcp, kNetSinkAddress, kNetAnyPort, 0);
    if (!sink)
        return false;
    sink->state = kNetListening;
    sink->callback = EmuNetSinkCallback;
    EmuNetSocketLink(list, sink);
    return true;
}

NTSTATUS EmuNetSinkCallback(NetSocket* socket, uint32_t code) {
    switch (code) {
        case kNetCodeIncoming: {
            NetSocket* accepted = nullptr;
            return EmuNetSocketAccept(socket, EmuNetSinkCallback, nullptr, &accepted);
        }
        case kNetCodeData: {
            uint8_t discard[kNetRingCapacity];
            uint32_t count = 0;
            return EmuNetSocketReceive(socket, discard, sizeof(discard), &count);
        }
        case kNetCodeSpaceFreed:
            return kNetNeverAnswers;
        case kNetCodePeerClosed:
            EmuNetSocketClose(socket);
            return STATUS_SUCCESS;
        default:
            return STATUS_SUCCESS;
    }
}
