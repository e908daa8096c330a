// Winsock on the closed network, on the harness in its three forms: the
// WSADATA record against mingw-w64's, socket addresses, fd_sets, select,
// ioctlsocket, closesocket, and accept woken by a connect or a close.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "machine/net.h"
#include "machine/objects.h"
#include "machine/sync.h"
#include "tests/api/support/harness.h"
#include "tests/machine/support/cross_compile.h"

namespace {

using namespace apitest;

constexpr uint64_t kError = ~0ull;
constexpr uint64_t kPending = 0x103;

// WSADATA as the handler writes it; checked against mingw-w64's below.
struct WsaDataLayout {
    uint32_t description, status, maxSockets, maxUdp, size;
};
constexpr WsaDataLayout kWsaData32{4, 261, 390, 392, 400};
constexpr WsaDataLayout kWsaData64{16, 273, 4, 6, 408};

TEST(WsaDataLayout, MatchesTheCrossCompilersHeaders) {
    for (bool wide : {false, true}) {
        const WsaDataLayout& l = wide ? kWsaData64 : kWsaData32;
        const machinetest::LayoutChecks checks = {
            {"offsetof(WSADATA, szDescription)", l.description},
            {"offsetof(WSADATA, szSystemStatus)", l.status},
            {"offsetof(WSADATA, iMaxSockets)", l.maxSockets},
            {"offsetof(WSADATA, iMaxUdpDg)", l.maxUdp},
            {"sizeof(WSADATA)", l.size},
            {"offsetof(WSADATA, lpVendorInfo)", wide ? 8u : 396u},
        };
        std::string messages;
        EXPECT_TRUE(machinetest::LayoutAgrees(wide, "#include <winsock2.h>\n", checks, "wsadata",
                                              &messages))
            << messages;
    }
}

struct Sockets : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};

    uint64_t Ws(std::string_view api, const Args& args, ApiStatus expected = 0) {
        EXPECT_EQ(h.Call("ws2_32.dll", api, args), expected) << api;
        return h.Rax();
    }
    // A 32-bit caller's socket as the guest holds it.
    uint64_t Low(uint64_t socket) const { return h.Wide() ? socket : socket & 0xFFFFFFFF; }
    uint64_t Socket(uint64_t type) { return Ws("socket", {2, type, 0}); }
    // sockaddr_in in guest memory.
    uint64_t Inet(uint16_t port, std::array<uint8_t, 4> address) {
        const uint64_t at = h.Room(16);
        h.Poke(at, {2, 0, uint8_t(port >> 8), uint8_t(port), address[0], address[1], address[2],
                    address[3]});
        return at;
    }
    uint64_t Listener(uint16_t port) {
        const uint64_t s = Socket(1);
        EXPECT_EQ(Ws("bind", {s, Inet(port, {0, 0, 0, 0}), 16}), 0u);
        EXPECT_EQ(Ws("listen", {s, 5}), 0u);
        return s;
    }
    EmuSocketObject* Object(uint64_t socket) {
        return reinterpret_cast<EmuSocketObject*>(EmuHandleLookup(h.process, socket)->object);
    }
    // An fd_set of the caller's layout.
    uint64_t FdSet(const std::vector<uint64_t>& sockets, uint32_t count) {
        const uint64_t at = h.Room(8 + 8 * 100);
        h.Poke32(at, count);
        for (size_t i = 0; i < sockets.size(); ++i)
            h.PokePointer(at + (h.Wide() ? 8 + 8 * i : 4 + 4 * i), sockets[i]);
        return at;
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, Sockets, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(Sockets, StartupGrantsVersionsAndWritesTheRecord) {
    const WsaDataLayout& l = h.Wide() ? kWsaData64 : kWsaData32;
    struct Case {
        uint64_t requested, result, granted;
    };
    for (const Case& c :
         {Case{0x0000, 10092, 0}, Case{0x0101, 0, 0x0101}, Case{0x0201, 0, 0x0101},
          Case{0x0102, 0, 0x0102}, Case{0x0202, 0, 0x0202}, Case{0x0303, 0, 0x0202}}) {
        const uint64_t data = h.Room(512);
        h.Poke(data, Bytes(512, 0xCC));
        h.Poke32(h.Acting()->tebAddress + (h.Wide() ? 0x68 : 0x34), 77);
        EXPECT_EQ(Ws("WSAStartup", {c.requested | 0xABCD0000ull, data}), c.result);
        if (c.result) {
            EXPECT_EQ(h.Peek(data, 2), Bytes(2, 0xCC)) << "nothing written";
            continue;
        }
        EXPECT_EQ(h.Peek32(data) & 0xFFFF, c.granted) << std::hex << c.requested;
        EXPECT_EQ(h.Peek32(data) >> 16, 0x0202u);
        EXPECT_EQ(h.Peek(data + l.description, 12),
                  Bytes({'W', 'i', 'n', 'S', 'o', 'c', 'k', ' ', '2', '.', '0', 0}));
        EXPECT_EQ(h.Peek(data + l.status, 8), Bytes({'R', 'u', 'n', 'n', 'i', 'n', 'g', 0}));
        EXPECT_EQ(h.Peek32(data + l.maxSockets), 0u);
        EXPECT_EQ(h.LastError(), 0u);
        const uint64_t end = h.Wide() ? 402 : 394;
        EXPECT_EQ(h.Peek(data + end, 2), Bytes(2, 0xCC)) << "written to the record's end only";
        if (h.Wide()) {
            EXPECT_EQ(h.Peek(data + 8, 8), Bytes(8, 0xCC)) << "lpVendorInfo left alone";
        }
    }
    EXPECT_EQ(h.process->winsockStartups, 5u);
    Ws("WSAStartup", {0x0202, kUnmapped}, 30);
    EXPECT_EQ(h.process->winsockStartups, 5u) << "a fault counts no start";
    EXPECT_EQ(Ws("WSACleanup", {}), 0u);
    EXPECT_EQ(h.process->winsockStartups, 4u);
}

TEST_P(Sockets, AddressLengthsAndFamilies) {
    struct Case {
        uint16_t family;
        uint64_t length;
        uint64_t result;
    };
    const Case cases[] = {
        {2, 1, 0},        {2, 2, kError},  {2, 7, kError},          {2, 8, 0},
        {2, 16, 0},       {2, 33, kError}, {2, 0xFFFFFFFF, kError}, {2, 0xABCD000000000010ull, 0},
        {23, 23, kError}, {23, 24, 0},     {99, 16, kError},
    };
    uint16_t port = 6000;
    for (const Case& c : cases) {
        const uint64_t s = Socket(1);
        const uint64_t at = h.Room(32);
        ++port;
        h.Poke(at, {uint8_t(c.family), 0, uint8_t(port >> 8), uint8_t(port), 10, 0, 0, 1});
        EXPECT_EQ(Ws("bind", {s, at, c.length}), c.result)
            << "family " << c.family << " length " << std::hex << c.length;
        if (c.result == 0 && c.length >= 8 && c.family == 2) {
            EXPECT_EQ(Object(s)->net->port, port);
        }
        if (c.length == 1) {
            EXPECT_EQ(Object(s)->net->address, kNetLoopback) << "no address: 127.0.0.1";
        }
    }
    Ws("bind", {Socket(1), kUnmapped, 16}, 30);
    EXPECT_EQ(Ws("connect", {Socket(1), Inet(80, {203, 0, 113, 5}), 0xFFFFFFFF}), kError);
}

TEST_P(Sockets, OutsideConnectionsEndAtTheSink) {
    const uint64_t s = Socket(1);
    EXPECT_EQ(Ws("connect", {s, Inet(80, {203, 0, 113, 5}), 16}), 0u);
    const uint64_t data = h.Room(0x8000);  // send reads no more
    EXPECT_EQ(Ws("send", {s, data, 100, 0}), 100u);
    EXPECT_EQ(Ws("send", {s, data, 0x10000, 0}), 0x8000u);
    EXPECT_EQ(Ws("send", {s, data, 0xFFFFFFFF, 0}), 0x8000u) << "a negative length meets the cap";
    Ws("send", {s, kUnmapped, 10, 0}, 30);
    EXPECT_EQ(Ws("recv", {s, data, 100, 0}, 54), kError);
    EXPECT_EQ(Ws("send", {Socket(1), data, 10, 0}), kError) << "not connected";
    EXPECT_EQ(Ws("recv", {0x1234, data, 10, 0}), kError) << "not a socket";
}

TEST_P(Sockets, LoopbackStreamWithAcceptInASecondThread) {
    const uint64_t listener = Listener(5000);
    EmuThread* main = h.Acting();
    EmuThread* worker = h.AddThread();
    h.ActAs(worker);
    EXPECT_EQ(Ws("accept", {0x1234, 0, 0}), kError) << "not a socket";
    const uint64_t rip = h.Cpu()->rip;
    EXPECT_EQ(Ws("accept", {Low(listener), 0, 0}, 50), kPending);
    EXPECT_EQ(h.State(), kEmuThreadWaiting);
    EXPECT_EQ(h.Cpu()->rip, rip - h.Cpu()->length) << "accept runs again";

    h.ActAs(main);
    const uint64_t client = Socket(1);
    EXPECT_EQ(Ws("connect", {client, Inet(5000, {127, 0, 0, 1}), 16}), 0u);
    EXPECT_EQ(h.State(worker), kEmuThreadReady);
    EXPECT_EQ(h.Rax(worker), 0u);
    // The connect is done: what is sent before the accept waits for it.
    const uint64_t data = h.Text("hello");
    EXPECT_EQ(Ws("send", {client, data, 5, 0}), 5u);

    h.ActAs(worker);
    const uint64_t server = Ws("accept", {listener, 0, 0});
    ASSERT_NE(server, kError);
    h.ActAs(main);
    const uint64_t ioArg = h.Room(4);
    EXPECT_EQ(Ws("ioctlsocket", {server, 0x4004667F, ioArg}), 0u);
    EXPECT_EQ(h.Peek32(ioArg), 5u) << "FIONREAD";
    const uint64_t in = h.Room(16);
    EXPECT_EQ(Ws("recv", {server, in, 3, 0}), 3u);
    EXPECT_EQ(h.Peek(in, 3), Bytes({'h', 'e', 'l'}));
    EXPECT_EQ(Ws("recv", {server, in, 0xFFFFFFFF, 0}), 2u);
    EXPECT_EQ(Ws("recv", {server, in, 16, 0}), 0u) << "an empty loopback ring gives 0";
    EXPECT_EQ(Ws("send", {server, data, 5, 0}), 5u);
    EXPECT_EQ(Ws("recv", {client, in, 16, 0}), 5u);
}

TEST_P(Sockets, ClosingTheListenerEndsAWaitingAccept) {
    const uint64_t listener = Listener(5001);
    EmuThread* main = h.Acting();
    EmuThread* worker = h.AddThread();
    h.ActAs(worker);
    EXPECT_EQ(Ws("accept", {listener, 0, 0}, 50), kPending);
    h.ActAs(main);
    EXPECT_EQ(Ws("closesocket", {Low(listener)}), 0u);
    EXPECT_EQ(h.State(worker), kEmuThreadReady) << "the close ends the wait";
    EXPECT_EQ(h.Rax(worker), 0u);
    h.ActAs(worker);
    EXPECT_EQ(Ws("accept", {listener, 0, 0}), kError);
}

TEST_P(Sockets, NonBlockingAcceptAndIoctlCommands) {
    const uint64_t listener = Listener(5002);
    const uint64_t value = h.Room(4);
    h.Poke32(value, 1);
    EXPECT_EQ(Ws("ioctlsocket", {listener, 0x8004667E, value}), 0u);
    EXPECT_EQ(Ws("accept", {listener, 0, 0}), kError) << "FIONBIO: no wait";
    EXPECT_EQ(h.State(), kEmuThreadRunning);
    EXPECT_EQ(Ws("ioctlsocket", {listener, 0x8004667E, kUnmapped}), kError);
    EXPECT_EQ(Ws("ioctlsocket", {listener, 0x1234, value}), kError) << "an unknown command";
    EXPECT_EQ(Ws("ioctlsocket", {Socket(1), 0x4004667F, value}), 0u);
    EXPECT_EQ(h.Peek32(value), 0u) << "FIONREAD of a socket without a network record";
    EXPECT_EQ(Ws("ioctlsocket", {0x1234, 0x4004667F, value}), kError) << "not a socket";
}

TEST_P(Sockets, DatagramsFindTheirPortAndReportTheSender) {
    const uint64_t receiver = Socket(2);
    EXPECT_EQ(Ws("bind", {receiver, Inet(53, {0, 0, 0, 0}), 16}), 0u);
    const uint64_t sender = Socket(2);
    const uint64_t data = h.Text("query!");
    EXPECT_EQ(Ws("sendto", {sender, data, 6, 0, Inet(53, {127, 0, 0, 1}), 16}), 6u);
    EXPECT_EQ(Ws("sendto", {sender, data, 6, 0, Inet(53, {127, 0, 0, 1}), 33}), kError);
    EXPECT_EQ(Ws("sendto", {Socket(1), data, 6, 0, Inet(53, {127, 0, 0, 1}), 16}), kError)
        << "a stream socket sends to no address";
    const uint64_t in = h.Room(16);
    const uint64_t from = h.Room(16);
    const uint64_t fromLength = h.Room(4);
    h.Poke32(fromLength, 16);
    EXPECT_EQ(Ws("recvfrom", {receiver, in, 4, 0, from, fromLength}), 4u);
    EXPECT_EQ(h.Peek(in, 4), Bytes({'q', 'u', 'e', 'r'}));
    const Bytes sender_address = h.Peek(from, 8);
    EXPECT_EQ(Bytes(sender_address.begin() + 4, sender_address.end()), Bytes({10, 0, 0, 1}));
    EXPECT_EQ(sender_address[0], 2);
    EXPECT_EQ(h.Peek32(fromLength), 16u) << "left unchanged";
    EXPECT_EQ(Ws("recvfrom", {receiver, in, 16, 0, 0, 0}, 54), kError)
        << "the rest of the datagram went; nothing comes from outside";

    // A negative *fromlen writes 8 bytes, never more.
    EXPECT_EQ(Ws("sendto", {sender, data, 6, 0, Inet(53, {10, 0, 0, 1}), 16}), 6u);
    const uint64_t wide = h.Room(16);
    h.Poke(wide, Bytes(16, 0xEE));
    h.Poke32(fromLength, 0xFFFFFFFF);
    EXPECT_EQ(Ws("recvfrom", {receiver, in, 16, 0, wide, fromLength}), 6u);
    EXPECT_EQ(h.Peek(wide + 8, 8), Bytes(8, 0xEE));
}

TEST_P(Sockets, SelectReadsAtMost64AndNeverReadiesAListener) {
    const uint64_t listener = Listener(5003);
    const uint64_t client = Socket(1);
    EXPECT_EQ(Ws("connect", {client, Inet(80, {203, 0, 113, 5}), 16}), 0u);
    std::vector<uint64_t> many(100, Low(listener));
    many[70] = Low(client);
    const uint64_t writes = FdSet(many, 100);
    const uint64_t reads = FdSet({Low(listener)}, 1);
    const uint64_t excepts = FdSet({Low(client)}, 1);
    const uint64_t zero = h.Room(8);
    EXPECT_EQ(Ws("select", {0, reads, writes, excepts, zero}), 0u)
        << "the connected socket lies beyond the 64th entry";
    EXPECT_EQ(h.Peek32(reads), 0u);
    EXPECT_EQ(h.Peek32(writes), 0u);
    EXPECT_EQ(h.Peek32(excepts), 0u);

    const uint64_t mixed = FdSet({Low(listener), Low(client)}, 2);
    EXPECT_EQ(Ws("select", {0, 0, mixed, 0, zero}), 1u);
    EXPECT_EQ(h.Peek32(mixed), 1u);
    EXPECT_EQ(h.Wide() ? h.Peek64(mixed + 8) : h.Peek32(mixed + 4), Low(client));

    EXPECT_EQ(Ws("__WSAFDIsSet", {Low(client), FdSet(many, 100)}), 0u) << "entry 70 unread";
    EXPECT_EQ(Ws("__WSAFDIsSet", {Low(listener), FdSet(many, 100)}), 1u);
    EXPECT_EQ(Ws("__WSAFDIsSet", {Low(listener), kUnmapped}), 0u) << "a fault: an empty set";
}

TEST_P(Sockets, SelectWithoutReadySockets) {
    const uint64_t listener = Listener(5004);
    const uint64_t reads = FdSet({Low(listener)}, 1);
    EXPECT_EQ(Ws("select", {0, reads, 0, 0, 0}, 54), 0u) << "one thread waits forever";

    // A long time-out in one thread moves the uptime by at most 0xFFFFFFFE ms.
    EmuMachine* machine = h.machine;
    const uint64_t timeout = h.Room(8);
    h.Poke32(timeout, 0x7FFFFFFF);
    h.Poke32(timeout + 4, 999999);
    const uint32_t before = machine->uptimeBase;
    EXPECT_EQ(Ws("select", {0, reads, 0, 0, timeout}), 0u);
    EXPECT_EQ(uint32_t(machine->uptimeBase - before), 0xFFFFFFFEu);
    h.Poke32(timeout, 0xFFFFFFFF);
    h.Poke32(timeout + 4, 2500);
    const uint32_t again = machine->uptimeBase;
    EXPECT_EQ(Ws("select", {0, reads, 0, 0, timeout}), 0u);
    EXPECT_EQ(machine->uptimeBase - again, 2u) << "a negative field counts as 0";
    Ws("select", {0, reads, 0, 0, kUnmapped}, 30);

    h.AddThread();
    h.Poke32(reads, 1);
    const uint64_t rip = h.Cpu()->rip;
    EXPECT_EQ(Ws("select", {0, reads, 0, 0, 0}, 50), 0u);
    EXPECT_EQ(h.Cpu()->rip, rip - h.Cpu()->length) << "select runs again";
    h.Cpu()->rip = rip;
    h.Poke32(timeout, 1);
    EXPECT_EQ(Ws("select", {0, reads, 0, 0, timeout}, 50), 0u);
    EXPECT_EQ(h.Cpu()->rip, rip) << "a time-out completes the call";
    EXPECT_EQ(h.Peek32(reads), 1u) << "the sets unchanged";
}

TEST_P(Sockets, ClosesocketClosesAnyHandle) {
    ASSERT_EQ(h.Call("kernel32.dll", "CreateEventA", {0, 0, 0, 0}), 0);
    const uint64_t event = h.Rax();
    h.Poke32(h.Acting()->tebAddress + (h.Wide() ? 0x68 : 0x34), 77);
    EXPECT_EQ(Ws("closesocket", {Low(event)}), 0u);
    EXPECT_EQ(EmuHandleLookup(h.process, event), nullptr);
    const uint64_t s = Socket(1);
    EmuHandleLookup(h.process, s)->attributes |= kHandleProtectFromClose;
    EXPECT_EQ(Ws("closesocket", {s}), kError);
    EXPECT_EQ(Ws("closesocket", {0x1234}), kError);
    EXPECT_EQ(h.LastError(), 77u) << "no WSA error is stored";
}

}  // namespace
