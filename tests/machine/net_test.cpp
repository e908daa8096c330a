// The emulated network: rings against a plain byte queue, the scenario
// table, teardown with sockets in every state, and the run-time seal: the
// scenario table in a child that the kernel kills on any socket system call.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "machine/net.h"
#include "machine/objects.h"
#include "native/crt.h"
#include "tests/machine/support/net_scenarios.h"
#include "tests/machine/support/test_machine.h"
#include "tests/support/socket_seal.h"

namespace {

using machinetest::TestMachine;

struct Ring {
    explicit Ring(uint32_t capacity) : bytes(capacity + 1) {
        ring.base = capacity ? bytes.data() : nullptr;
        ring.size = capacity + 1;
    }
    std::vector<uint8_t> bytes;
    NetRingBuffer ring{};
};

TEST(NetRing, MatchesAByteQueue) {
    for (uint32_t capacity : {0u, 1u, 7u, 4096u}) {
        Ring r(capacity);
        std::deque<uint8_t> model;
        std::mt19937 random(capacity + 1);
        uint8_t next = 0;
        for (int step = 0; step < 20000; ++step) {
            const uint32_t length = random() % (capacity + 3);
            const bool partial = random() & 1;
            const uint32_t room = capacity - uint32_t(model.size());
            std::vector<uint8_t> data(length + 1), out(length + 1);
            switch (random() % 3) {
                case 0: {
                    for (uint8_t& b : data)
                        b = next++;
                    const uint32_t want = length <= room ? length : partial ? room : 0;
                    ASSERT_EQ(EmuNetRingWrite(&r.ring, data.data(), length, partial), want)
                        << capacity;
                    model.insert(model.end(), data.begin(), data.begin() + want);
                    break;
                }
                case 1: {
                    const uint32_t used = uint32_t(model.size());
                    const uint32_t want = length <= used ? length : partial ? used : 0;
                    ASSERT_EQ(EmuNetRingRead(&r.ring, out.data(), length, partial), want)
                        << capacity;
                    for (uint32_t i = 0; i < want; ++i) {
                        ASSERT_EQ(out[i], model.front());
                        model.pop_front();
                    }
                    break;
                }
                default: {
                    const uint32_t want = length < model.size() ? length : uint32_t(model.size());
                    ASSERT_EQ(EmuNetRingSkip(&r.ring, length), want);
                    model.erase(model.begin(), model.begin() + want);
                }
            }
            ASSERT_EQ(EmuNetRingUsed(&r.ring), model.size());
            ASSERT_EQ(EmuNetRingFree(&r.ring), capacity - model.size());
        }
    }
}

TEST(NetRing, FiveThousandBytes) {
    Ring r(4096);
    std::vector<uint8_t> data(5000, 7);
    EXPECT_EQ(EmuNetRingWrite(&r.ring, data.data(), 5000, false), 0u);
    EXPECT_EQ(EmuNetRingWrite(&r.ring, data.data(), 5000, true), 4096u);
    EXPECT_EQ(EmuNetRingRead(&r.ring, data.data(), 5000, false), 0u);
    EXPECT_EQ(EmuNetRingRead(&r.ring, data.data(), 5000, true), 4096u);
    EXPECT_EQ(EmuNetRingSkip(&r.ring, 5000), 0u);
}

TEST(NetScenarios, AllPass) {
    for (const std::string& failure : machinetest::RunNetScenarios())
        ADD_FAILURE() << failure;
}

// Sockets in every state, their objects still open, then the network goes
// first (as a machine whose objects outlive it) or the objects go first.
struct NetTeardown : ::testing::Test {
    TestMachine test;
    EmuMachine* machine = test.machine;
    EmuProcess* process = test.NewProcess();
    std::vector<uint64_t> handles;

    uint64_t Socket(uint32_t type) {
        uint64_t handle = 0;
        EXPECT_EQ(EmuSockCreate(process, 2, type, 0, &handle), 0);
        handles.push_back(handle);
        return handle;
    }
    EmuSocketObject* Object(uint64_t handle) {
        return reinterpret_cast<EmuSocketObject*>(EmuHandleLookup(process, handle)->object);
    }
    void Populate() {
        const uint8_t loopback[4] = {127, 0, 0, 1};
        const uint8_t outside[4] = {198, 51, 100, 7};
        EmuSocketObject* a = nullptr;
        EmuSocketObject* b = nullptr;
        Socket(kSockStream);  // created, never bound
        ASSERT_EQ(EmuSockBind(process, Socket(kSockDatagram), loopback, 4, 53), 0);
        const uint64_t listener = Socket(kSockStream);
        ASSERT_EQ(EmuSockBind(process, listener, loopback, 4, 5000), 0);
        Object(listener)->net->state = kNetListening;
        uint64_t accepted = 0;
        const uint64_t closing = Socket(kSockStream);  // its peer closes: state 6
        ASSERT_EQ(EmuSockConnect(process, closing, loopback, 4, 5000, &a, &b), 0);
        ASSERT_EQ(EmuSockAccept(process, listener, &a, &accepted), 0);
        ASSERT_EQ(EmuHandleClose(process, accepted), 0);
        ASSERT_EQ(Object(closing)->net->state, kNetDisconnected);
        for (int i = 0; i < 3; ++i)  // one connected after the accept, two pending
            ASSERT_EQ(EmuSockConnect(process, Socket(kSockStream), loopback, 4, 5000, &a, &b), 0);
        ASSERT_EQ(EmuSockAccept(process, listener, &a, &accepted), 0);
        handles.push_back(accepted);
        ASSERT_EQ(EmuSockConnect(process, Socket(kSockStream), outside, 4, 80, &a, &b), 0);
        uint32_t count = 0;
        ASSERT_EQ(EmuSockSend(process, accepted, "left", 4, &count), 0);
    }
};

TEST_F(NetTeardown, NetworkFirst) {
    Populate();
    EmuNetDestroyAll(machine);
    EXPECT_EQ(machine->localSockets, nullptr);
    EXPECT_EQ(machine->hostNames, nullptr);
    for (uint64_t handle : handles)
        EXPECT_EQ(Object(handle)->net, nullptr);
}

TEST_F(NetTeardown, ObjectsFirst) {
    Populate();
    EmuHandleTableCloseAll(process);
    EXPECT_EQ(machine->localSockets->count, 0u);
    EXPECT_EQ(machine->networkSockets->count, 1u);  // the sink
}

TEST(NetSealDeathTest, ScenariosMakeNoSocketCall) {
    EXPECT_EXIT(
        {
            if (!SealSocketCalls())
                _exit(3);
            _exit(machinetest::RunNetScenarios().empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The seal itself: a socket call in the sealed child ends it.
TEST(NetSealDeathTest, TheSealKillsASocketCall) {
    EXPECT_EXIT(
        {
            if (!SealSocketCalls())
                _exit(3);
            _exit(socket(AF_INET, SOCK_STREAM, 0) >= 0 ? 0 : 2);
        },
        ::testing::KilledBySignal(SIGSYS), "");
}

}  // namespace
