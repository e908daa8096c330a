#include "tests/machine/support/net_scenarios.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "machine/net.h"
#include "machine/objects.h"
#include "machine/sync.h"
#include "tests/machine/support/test_machine.h"

namespace machinetest {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kLoopback = {127, 0, 0, 1};
const Bytes kOutside = {203, 0, 113, 5};
const Bytes kAnyAddress = {0, 0, 0, 0};

struct Net {
    TestMachine test;
    EmuMachine* machine;
    EmuProcess* process;
    const char* scenario = "";
    std::vector<std::string>* failures = nullptr;

    explicit Net(uint32_t flags)
        : test(512, flags), machine(test.machine), process(test.NewProcess()) {}

    void Expect(bool ok, const std::string& what) {
        if (!ok)
            failures->push_back(std::string(scenario) + ": " + what);
    }
    void Status(NTSTATUS got, NTSTATUS want, const std::string& what) {
        if (got != want) {
            char text[64];
            std::snprintf(text, sizeof(text), " gave 0x%08X, not 0x%08X", uint32_t(got),
                          uint32_t(want));
            Expect(false, what + text);
        }
    }
    void Equal(uint64_t got, uint64_t want, const std::string& what) {
        if (got != want)
            Expect(false, what + " is " + std::to_string(got) + ", not " + std::to_string(want));
    }

    uint64_t Socket(uint32_t type) {
        uint64_t handle = 0;
        Status(EmuSockCreate(process, 2, type, 0, &handle), 0, "socket");
        return handle;
    }
    EmuSocketObject* Object(uint64_t handle) {
        const HandleEntry* entry = EmuHandleLookup(process, handle);
        return entry ? reinterpret_cast<EmuSocketObject*>(entry->object) : nullptr;
    }
    NetSocket* Record(uint64_t handle) { return Object(handle)->net; }
    NTSTATUS Bind(uint64_t handle, const Bytes& address, uint32_t port) {
        return EmuSockBind(process, handle, address.data(), uint32_t(address.size()), port);
    }
    uint64_t Listener(const Bytes& address, uint32_t port, uint32_t type = kSockStream) {
        const uint64_t handle = Socket(type);
        Status(Bind(handle, address, port), 0, "bind of a listener");
        Record(handle)->state = kNetListening;  // the listen handler's step
        return handle;
    }
    NTSTATUS Connect(uint64_t handle, const Bytes& address, uint32_t port,
                     EmuSocketObject** owner = nullptr) {
        EmuSocketObject* caller = nullptr;
        EmuSocketObject* listener = nullptr;
        const NTSTATUS status = EmuSockConnect(process, handle, address.data(),
                                               uint32_t(address.size()), port, &caller, &listener);
        if (owner)
            *owner = listener;
        return status;
    }
    NTSTATUS Accept(uint64_t listener, uint64_t* accepted) {
        EmuSocketObject* listening = nullptr;
        return EmuSockAccept(process, listener, &listening, accepted);
    }
    NTSTATUS Send(uint64_t handle, const std::string& text, uint32_t* count = nullptr) {
        uint32_t sent = 0;
        const NTSTATUS status =
            EmuSockSend(process, handle, text.data(), uint32_t(text.size()), &sent);
        if (count)
            *count = sent;
        return status;
    }
    NTSTATUS Recv(uint64_t handle, uint32_t length, std::string* text) {
        std::string buffer(length, '\0');
        uint32_t count = 0;
        const NTSTATUS status = EmuSockRecv(process, handle, buffer.data(), length, &count);
        *text = buffer.substr(0, count);
        return status;
    }
    NTSTATUS SendTo(uint64_t handle, const Bytes& address, uint32_t port, uint32_t length,
                    uint32_t* count = nullptr) {
        const std::string data(length, 'd');
        uint32_t sent = 0;
        const NTSTATUS status =
            EmuSockSendTo(process, handle, address.data(), uint32_t(address.size()), port,
                          data.data(), length, &sent);
        if (count)
            *count = sent;
        return status;
    }
    NetSocketInfo Info(uint64_t handle) {
        NetSocketInfo info;
        Status(EmuSockQueryInfo(process, handle, &info), 0, "query");
        return info;
    }
    void Close(uint64_t handle) { Status(EmuHandleClose(process, handle), 0, "close"); }
    // A connected pair over 127.0.0.1:5000: the client and the accepted socket.
    void Pair(uint64_t* client, uint64_t* server) {
        const uint64_t listener = Listener(kLoopback, 5000);
        *client = Socket(kSockStream);
        Status(Connect(*client, kLoopback, 5000), 0, "connect of the pair");
        Status(Accept(listener, server), 0, "accept of the pair");
    }
    NTSTATUS Resolve(const char* name, uint32_t* address) {
        return EmuNetHostNameToId(machine, name, address);
    }
};

void OutsideConnectEndsAtTheSink(Net& n) {
    const uint64_t s = n.Socket(kSockStream);
    EmuSocketObject* owner = reinterpret_cast<EmuSocketObject*>(1);
    n.Status(n.Connect(s, kOutside, 80, &owner), 0, "connect to 203.0.113.5:80");
    n.Expect(owner == nullptr, "the sink has no owner object");
    const NetSocketInfo info = n.Info(s);
    n.Equal(info.state, kNetConnected, "state");
    n.Equal(info.address, kNetMachineAddress, "implicit bind address");
    n.Equal(info.port, 1024, "implicit bind port");
    n.Equal(info.writable, kNetRingCapacity, "room in the sink's ring");
    n.Equal(n.Record(s)->peer->address, 0xCB007105, "the sink's socket sits where the guest aimed");
    uint32_t count = 0;
    n.Status(n.Send(s, std::string(100, 'x'), &count), 0, "send");
    n.Equal(count, 100, "bytes sent");
    n.Status(n.Send(s, std::string(5000, 'x'), &count), 0, "send of 5000");
    n.Equal(count, 4096, "bytes of 5000 sent");
    std::string text;
    n.Status(n.Recv(s, 16, &text), kNetNeverAnswers, "recv from the sink");
    n.Equal(n.machine->networkSockets->count, 2, "network list: the sink and its end");
    n.Close(s);
    n.Equal(n.machine->networkSockets->count, 1, "the sink's end closes with the guest's");
}

void LoopbackPair(Net& n) {
    const uint64_t listener = n.Listener(kLoopback, 5000);
    const uint64_t client = n.Socket(kSockStream);
    EmuSocketObject* owner = nullptr;
    n.Status(n.Connect(client, kLoopback, 5000, &owner), 0, "connect");
    n.Expect(owner == n.Object(listener), "the listener's object is returned");
    // Connected before the accept: what the client sends waits for it.
    n.Equal(n.Info(client).state, kNetConnected, "client before accept");
    n.Equal(n.Info(client).writable, kNetRingCapacity, "room before accept");
    uint32_t count = 0;
    n.Status(n.Send(client, "early", &count), 0, "send before accept");
    n.Equal(count, 5, "bytes sent before accept");
    n.Equal(n.machine->localSockets->count, 2, "the waiting end is in no list");
    uint64_t server = 0;
    n.Status(n.Accept(listener, &server), 0, "accept");
    n.Equal(n.machine->localSockets->count, 3, "the accepted end joins the list");
    n.Equal(n.Info(client).state, kNetConnected, "client after accept");
    std::string early;
    n.Status(n.Recv(server, 64, &early), 0, "recv of what came before the accept");
    n.Expect(early == "early", "the server reads early");
    const NetSocketInfo info = n.Info(server);
    n.Equal(info.state, kNetConnected, "accepted socket");
    n.Equal(info.address, kNetLoopback, "accepted address: where the client aimed");
    n.Equal(info.port, 5000, "accepted port");
    n.Equal(n.Object(server)->protocol, kNetProtocolTcp, "accepted object's protocol");
    n.Expect(n.Object(server)->blocking == 1, "accepted object is blocking");
    std::string text;
    n.Status(n.Send(client, "hello"), 0, "send to the server");
    n.Equal(n.Info(server).readable, 5, "readable");
    n.Status(n.Recv(server, 64, &text), 0, "recv by the server");
    n.Expect(text == "hello", "the server reads hello");
    n.Status(n.Send(server, "back"), 0, "send to the client");
    n.Status(n.Recv(client, 64, &text), 0, "recv by the client");
    n.Expect(text == "back", "the client reads back");
    n.Status(n.Recv(client, 64, &text), 0, "recv of an empty ring");
    n.Expect(text.empty(), "an empty ring gives 0 bytes");
    n.Status(n.Accept(listener, &server), STATUS_PENDING, "accept with nothing pending");
}

void LoopbackWithoutListener(Net& n) {
    n.Status(n.Connect(n.Socket(kSockStream), kLoopback, 80), STATUS_HOST_UNREACHABLE,
             "connect to 127.0.0.1:80");
    n.Status(n.Connect(n.Socket(kSockStream), kAnyAddress, 80), STATUS_HOST_UNREACHABLE,
             "connect to 0.0.0.0:80");
    n.Status(n.Connect(n.Socket(kSockDatagram), kOutside, 80), STATUS_HOST_UNREACHABLE,
             "a UDP connect finds no sink");
}

void PortsPerListAndProtocol(Net& n) {
    n.Status(n.Bind(n.Socket(kSockStream), kLoopback, 7000), 0, "first bind");
    n.Status(n.Bind(n.Socket(kSockStream), {10, 0, 0, 1}, 7000), STATUS_UNSUCCESSFUL,
             "the same port at the other local address");
    n.Status(n.Bind(n.Socket(kSockDatagram), kLoopback, 7000), 0, "the same port under UDP");
    n.Status(n.Bind(n.Socket(kSockStream), kOutside, 7000), 0, "the same port in the network list");
    const uint64_t a = n.Socket(kSockStream);
    const uint64_t b = n.Socket(kSockStream);
    n.Status(n.Bind(a, {}, 0), 0, "port 0");
    n.Status(n.Bind(b, {}, 0), 0, "port 0 again");
    n.Equal(n.Info(a).port, 1024, "first free port");
    n.Equal(n.Info(b).port, 1025, "second free port");
    n.Equal(n.Info(a).address, kNetLoopback, "no address bytes mean 127.0.0.1");
    n.Status(n.Bind(a, kLoopback, 0), STATUS_UNSUCCESSFUL, "a second bind");
}

void PortWrap(Net& n) {
    n.Status(n.Bind(n.Socket(kSockStream), kLoopback, 1024), 0, "bind 1024");
    n.machine->localSockets->nextPort = 65535;
    const uint64_t a = n.Socket(kSockStream);
    const uint64_t b = n.Socket(kSockStream);
    n.Status(n.Bind(a, kLoopback, 0), 0, "bind at 65535");
    n.Status(n.Bind(b, kLoopback, 0), 0, "bind after the wrap");
    n.Equal(n.Info(a).port, 65535, "last port");
    n.Equal(n.Info(b).port, 1025, "after 65535 comes 1024, which is taken");
    n.Equal(n.machine->localSockets->nextPort, 1026, "next port");
}

void RefusedPorts(Net& n) {
    n.Status(n.Bind(n.Socket(kSockStream), kOutside, kNetAnyPort), STATUS_UNSUCCESSFUL,
             "bind to port -1");
    n.Status(n.Bind(n.Socket(kSockStream), kOutside, 65536), STATUS_UNSUCCESSFUL,
             "bind to port 65536");
    n.Status(n.Connect(n.Socket(kSockStream), kOutside, 443), 0,
             "the sink still takes outside connects");
}

void EighthConnection(Net& n) {
    const uint64_t listener = n.Listener(kLoopback, 5000);
    for (int i = 0; i < 7; ++i)
        n.Status(n.Connect(n.Socket(kSockStream), kLoopback, 5000), 0, "a queued connect");
    const uint64_t eighth = n.Socket(kSockStream);
    n.Status(n.Connect(eighth, kLoopback, 5000), STATUS_UNSUCCESSFUL, "the eighth connect");
    n.Equal(n.Info(eighth).state, kNetBound, "the eighth stays bound");
    uint64_t accepted = 0;
    n.Status(n.Accept(listener, &accepted), 0, "an accept frees a slot");
    n.Status(n.Connect(eighth, kLoopback, 5000), 0, "the eighth connect again");
}

void LongSends(Net& n) {
    uint64_t client = 0;
    uint64_t server = 0;
    n.Pair(&client, &server);
    uint32_t count = 0;
    n.Status(n.Send(client, std::string(5000, 's'), &count), 0, "stream send of 5000");
    n.Equal(count, 4096, "a stream takes what fits");
    n.Equal(n.Info(client).writable, 0, "no room left");
    const uint64_t receiver = n.Socket(kSockDatagram);
    n.Status(n.Bind(receiver, kLoopback, 53), 0, "bind of the UDP receiver");
    n.Status(n.SendTo(n.Socket(kSockDatagram), kLoopback, 53, 5000, &count), 0, "datagram of 5000");
    n.Equal(count, 0, "a datagram goes whole or not at all");
    NetEventSlot slot{};
    n.Expect(EmuNetTakeEventSlot(n.Record(receiver), &slot), "the datagram is recorded");
    n.Equal(slot.kind, kNetSlotDatagram, "slot kind");
    n.Equal(slot.length, 0, "recorded length");
}

void UdpLoopback(Net& n) {
    const uint64_t receiver = n.Socket(kSockDatagram);
    n.Status(n.Bind(receiver, kLoopback, 53), 0, "bind to 127.0.0.1:53");
    const uint64_t sender = n.Socket(kSockDatagram);
    uint32_t count = 0;
    n.Status(n.SendTo(sender, kLoopback, 53, 4, &count), 0, "sendto 127.0.0.1:53");
    n.Equal(count, 4, "bytes sent");
    const NetSocketInfo from = n.Info(sender);
    n.Equal(from.address, kNetMachineAddress, "implicit bind to 10.0.0.1");
    n.Equal(from.state, kNetBound, "sender state");
    // What recvfrom does: take the slot, read the datagram.
    NetSocket* socket = n.Record(receiver);
    NetEventSlot slot{};
    n.Expect(EmuNetTakeEventSlot(socket, &slot), "a slot is pending");
    n.Equal(slot.kind, kNetSlotDatagram, "slot kind");
    n.Equal(slot.sourceAddress, kNetMachineAddress, "source address");
    n.Equal(slot.sourcePort, from.port, "source port");
    n.Equal(slot.destinationAddress, kNetLoopback, "destination address");
    n.Equal(slot.destinationPort, 53, "destination port");
    char data[8] = {};
    n.Equal(EmuNetRingRead(&socket->ring, data, slot.length, false), 4, "datagram bytes");
    n.Expect(std::memcmp(data, "dddd", 4) == 0, "datagram content");
    n.Expect(!EmuNetNextEventSlot(socket), "nothing else pending");
}

void UdpOutside(Net& n) {
    const uint64_t sender = n.Socket(kSockDatagram);
    n.Status(n.SendTo(sender, kOutside, 53, 4), STATUS_PORT_UNREACHABLE, "sendto outside");
}

void StreamSendTo(Net& n) {
    const uint64_t stream = n.Socket(kSockStream);
    n.Status(n.SendTo(stream, kOutside, 80, 4), STATUS_PROTOCOL_UNREACHABLE, "sendto on a stream");
    n.Expect(n.Record(stream) == nullptr, "the stream socket stays unbound");
    n.Status(n.SendTo(stream, kLoopback, 80, 4), STATUS_PROTOCOL_UNREACHABLE, "and again");
    n.Status(n.Connect(stream, kOutside, 80), 0, "the sink still accepts");
    n.Status(n.Connect(n.Socket(kSockStream), kOutside, 81), 0, "and accepts another");
    n.Status(n.SendTo(stream, kOutside, 80, 4), STATUS_PROTOCOL_UNREACHABLE,
             "sendto on a connected stream");
}

void SecondConnect(Net& n) {
    uint64_t client = 0;
    uint64_t server = 0;
    n.Pair(&client, &server);
    NetSocket* peer = n.Record(client)->peer;
    n.Status(n.Connect(client, kOutside, 80), STATUS_UNSUCCESSFUL, "a second connect");
    n.Expect(n.Record(client)->peer == peer && peer == n.Record(server), "the peer stays");
    n.Expect(n.Record(server)->peer == n.Record(client), "and so does its peer");
    n.Equal(n.Info(server).state, kNetConnected, "server state");
    std::string text;
    n.Status(n.Send(client, "still"), 0, "send after the refusal");
    n.Status(n.Recv(server, 16, &text), 0, "recv after the refusal");
    n.Expect(text == "still", "data still flows");
    const uint64_t listener = n.Listener(kLoopback, 6000);
    const uint64_t connecting = n.Socket(kSockStream);
    n.Status(n.Connect(connecting, kLoopback, 6000), 0, "connect");
    n.Status(n.Connect(connecting, kLoopback, 6000), STATUS_UNSUCCESSFUL,
             "connect while waiting for the accept");
    n.Status(n.Connect(listener, kLoopback, 5000), STATUS_UNSUCCESSFUL, "connect of a listener");
    n.Equal(n.Record(listener)->eventWrite, 1, "one slot queued");
}

void ListenerClosedWithPending(Net& n) {
    const uint64_t listener = n.Listener(kLoopback, 5000);
    const uint64_t a = n.Socket(kSockStream);
    const uint64_t b = n.Socket(kSockStream);
    n.Status(n.Connect(a, kLoopback, 5000), 0, "first connect");
    n.Status(n.Connect(b, kLoopback, 5000), 0, "second connect");
    n.Close(listener);
    for (uint64_t handle : {a, b}) {
        n.Equal(n.Info(handle).state, kNetDisconnected, "a connector after the close");
        n.Expect(n.Record(handle)->peer == nullptr, "no peer left");
        std::string text;
        n.Status(n.Recv(handle, 8, &text), STATUS_CONNECTION_DISCONNECTED, "recv");
        n.Status(n.Send(handle, "x"), STATUS_CONNECTION_DISCONNECTED, "send");
    }
}

// A connection the connector closed before the accept is still accepted,
// with what was sent on it, and ends there; the next one follows.
void ConnectorClosedBeforeAccept(Net& n) {
    const uint64_t listener = n.Listener(kLoopback, 5000);
    const uint64_t a = n.Socket(kSockStream);
    n.Status(n.Connect(a, kLoopback, 5000), 0, "connect");
    n.Status(n.Send(a, "bye"), 0, "send before the close");
    n.Close(a);
    uint64_t accepted = 0;
    n.Status(n.Accept(listener, &accepted), 0, "accept of a closed connection");
    n.Equal(n.Info(accepted).state, kNetDisconnected, "its end");
    std::string text;
    n.Status(n.Recv(accepted, 8, &text), 0, "recv of what was sent");
    n.Expect(text == "bye", "reads bye");
    n.Status(n.Recv(accepted, 8, &text), STATUS_CONNECTION_DISCONNECTED, "then the end");
    const uint64_t b = n.Socket(kSockStream);
    const uint64_t c = n.Socket(kSockStream);
    n.Status(n.Connect(b, kLoopback, 5000), 0, "connect b");
    n.Status(n.Connect(c, kLoopback, 5000), 0, "connect c");
    n.Close(b);
    n.Status(n.Accept(listener, &accepted), 0, "accept of b's connection");
    n.Expect(n.Record(accepted)->peer == nullptr, "b is gone");
    n.Status(n.Accept(listener, &accepted), 0, "accept of c's connection");
    n.Expect(n.Record(accepted)->peer == n.Record(c), "c is accepted");
}

void PeerClosedThenDrain(Net& n) {
    uint64_t client = 0;
    uint64_t server = 0;
    n.Pair(&client, &server);
    n.Status(n.Send(server, "abc"), 0, "send");
    n.Close(server);
    n.Equal(n.Info(client).state, kNetDisconnected, "the client after the close");
    std::string text;
    n.Status(n.Recv(client, 2, &text), 0, "first read after the close");
    n.Expect(text == "ab", "reads ab");
    n.Status(n.Recv(client, 8, &text), 0, "second read");
    n.Expect(text == "c", "reads c");
    n.Status(n.Recv(client, 8, &text), STATUS_CONNECTION_DISCONNECTED, "an empty ring");
}

void DatagramConnection(Net& n) {
    const uint64_t listener = n.Listener(kLoopback, 9000, kSockDatagram);
    const uint64_t client = n.Socket(kSockDatagram);
    n.Status(n.Connect(client, kLoopback, 9000), 0, "UDP connect");
    uint64_t server = 0;
    n.Status(n.Accept(listener, &server), 0, "UDP accept");
    n.Equal(n.Record(server)->kind, kNetKindDatagram, "the accepted socket's kind");
    n.Status(n.Send(client, "hello"), 0, "datagram send");
    n.Status(n.Send(client, "next"), 0, "second datagram");
    std::string text;
    n.Status(n.Recv(server, 2, &text), 0, "datagram recv");
    n.Expect(text == "he", "cut to the buffer");
    n.Status(n.Recv(server, 16, &text), 0, "second recv");
    n.Expect(text == "next", "the rest of the first was discarded");
    n.Status(n.Recv(server, 16, &text), STATUS_UNSUCCESSFUL, "nothing pending");
}

void SmallCapacity(Net& n) {
    n.machine->localSockets->capacity = 4;
    n.machine->networkSockets->capacity = 4;
    for (int i = 0; i < 4; ++i)
        n.Status(n.Bind(n.Socket(kSockStream), kLoopback, 0), 0, "bind into the local list");
    n.Status(n.Bind(n.Socket(kSockStream), kLoopback, 0), STATUS_INSUFFICIENT_RESOURCES,
             "bind into a full list");
    n.Status(n.Connect(n.Socket(kSockStream), kOutside, 80), STATUS_INSUFFICIENT_RESOURCES,
             "connect with a full local list");
    n.Status(n.SendTo(n.Socket(kSockDatagram), kOutside, 53, 1), STATUS_INSUFFICIENT_RESOURCES,
             "sendto with a full local list");
    n.Equal(n.machine->localSockets->count, 4, "local list");
    n.Equal(n.machine->networkSockets->count, 1, "network list");
}

void NoNetwork(Net& n) {
    n.Expect(!n.machine->localSockets && !n.machine->networkSockets && !n.machine->hostNames,
             "no lists");
    const uint64_t stream = n.Socket(kSockStream);
    const uint64_t datagram = n.Socket(kSockDatagram);
    n.Status(n.Connect(stream, kOutside, 80), STATUS_HOST_UNREACHABLE, "connect");
    n.Status(n.SendTo(datagram, kOutside, 53, 4), STATUS_PORT_UNREACHABLE, "sendto");
    n.Status(n.Bind(stream, kLoopback, 0), STATUS_INSUFFICIENT_RESOURCES, "bind");
    uint32_t address = 0;
    n.Status(n.Resolve("a", &address), STATUS_UNSUCCESSFUL, "a host name");
    n.Expect(!n.Record(stream) && !n.Record(datagram), "nothing was created");
}

void HostNames(Net& n) {
    uint32_t address = 0;
    n.Status(n.Resolve("a", &address), 0, "a");
    n.Equal(address, 0x0A010001, "a");
    n.Status(n.Resolve("b", &address), 0, "b");
    n.Equal(address, 0x0A010002, "b");
    n.Status(n.Resolve("a", &address), 0, "a again");
    n.Equal(address, 0x0A010001, "a again");
    n.Status(n.Resolve("A", &address), 0, "A");
    n.Equal(address, 0x0A010001, "A");
    n.Status(n.Resolve("localhost", &address), 0, "localhost");
    n.Equal(address, kNetLoopback, "localhost");
    for (int i = 3; i < 64; ++i) {
        const std::string name = "host" + std::to_string(i);
        n.Status(n.Resolve(name.c_str(), &address), 0, name);
        n.Equal(address, 0x0A010000u + uint32_t(i), name);
    }
    n.Status(n.Resolve("the64th", &address), STATUS_UNSUCCESSFUL, "the 64th new name");
    n.Status(n.Resolve("HOST63", &address), 0, "a known name in a full list");
}

void FoldedAddresses(Net& n) {
    Bytes v6(16);
    uint32_t folded = 0;
    for (uint32_t i = 0; i < 16; ++i) {
        v6[i] = uint8_t(0x20 + 7 * i);
        folded = ((folded << 6) | (folded >> 26)) + v6[i];
    }
    const uint64_t s = n.Socket(kSockStream);
    n.Status(n.Bind(s, v6, 8080), 0, "bind to a 16-byte address");
    n.Equal(n.Info(s).address, folded, "folded address");
    n.Expect(n.Record(s)->list == n.machine->networkSockets, "in the network list");
    n.Status(n.Connect(n.Socket(kSockStream), v6, 80), 0, "the sink takes a 16-byte address");
}

void HandleChecks(Net& n) {
    uint64_t event = 0;
    EmuEventObject* object = nullptr;
    n.Status(EmuCreateEvent(n.process, 0, 0, nullptr, &object, &event), 0, "an event");
    NetSocketInfo info;
    n.Status(EmuSockQueryInfo(n.process, event, &info), STATUS_OBJECT_TYPE_MISMATCH, "an event");
    n.Status(n.Bind(0x7777, kLoopback, 0), STATUS_INVALID_HANDLE, "no object");
    n.Equal(info.state | info.port, 0, "zeros on failure");
    n.Expect(n.Info(n.Socket(kSockStream)).protocol == 0, "an unbound socket reads as zeros");
    uint64_t handle = 0;
    n.Status(EmuSockCreate(n.process, 2, 3, 0, &handle), 0, "a raw socket");
    n.Equal(n.Object(handle)->protocol, 0, "protocol 0 stays for other types");
    const HandleEntry* entry = EmuHandleLookup(n.process, handle);
    n.Equal(entry->access, kAccessGenericAll, "handle access");
}

struct Scenario {
    const char* name;
    uint32_t machineFlags;
    void (*run)(Net& n);
};

const Scenario kScenarios[] = {
    {"outside connect ends at the sink", 0, OutsideConnectEndsAtTheSink},
    {"loopback pair", 0, LoopbackPair},
    {"loopback without listener", 0, LoopbackWithoutListener},
    {"ports per list and protocol", 0, PortsPerListAndProtocol},
    {"port wrap", 0, PortWrap},
    {"ports above 65535 refused", 0, RefusedPorts},
    {"eighth connection", 0, EighthConnection},
    {"5000-byte sends", 0, LongSends},
    {"UDP loopback", 0, UdpLoopback},
    {"UDP to an outside address", 0, UdpOutside},
    {"sendto on a stream", 0, StreamSendTo},
    {"second connect", 0, SecondConnect},
    {"listener closed with pending connectors", 0, ListenerClosedWithPending},
    {"connector closed before accept", 0, ConnectorClosedBeforeAccept},
    {"peer closed, then recv drains", 0, PeerClosedThenDrain},
    {"datagram connection", 0, DatagramConnection},
    {"capacity of 4", 0, SmallCapacity},
    {"no network", kMachineNoNetwork, NoNetwork},
    {"host names", 0, HostNames},
    {"16-byte addresses", 0, FoldedAddresses},
    {"handle checks", 0, HandleChecks},
};

}  // namespace

std::vector<std::string> RunNetScenarios() {
    std::vector<std::string> failures;
    for (const Scenario& scenario : kScenarios) {
        Net n(scenario.machineFlags);
        n.scenario = scenario.name;
        n.failures = &failures;
        scenario.run(n);
    }
    return failures;
}

}  // namespace machinetest
