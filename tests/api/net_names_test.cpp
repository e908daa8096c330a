// Names and addresses on the harness in its three forms: the hostent against
// mingw-w64's struct hostent, the host list, inet_addr's texts, the result
// block and the WSAStartup count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/heap.h"
#include "machine/net.h"
#include "tests/api/support/harness.h"
#include "tests/machine/support/cross_compile.h"

namespace {

using namespace apitest;

constexpr uint64_t kError = ~0ull;
constexpr uint64_t kNone = 0xFFFFFFFF;

// struct hostent, and where the handler puts what it points to.
struct HostentLayout {
    uint32_t name, aliases, type, length, list, size;
    uint32_t entry, nullEntry, address, text;  // from the hostent's start
};
constexpr HostentLayout kHostent32{0, 4, 8, 10, 12, 16, 16, 20, 24, 28};
constexpr HostentLayout kHostent64{0, 8, 16, 18, 24, 32, 32, 40, 48, 52};

TEST(HostentLayout, MatchesTheCrossCompilersHeaders) {
    for (bool wide : {false, true}) {
        const HostentLayout& l = wide ? kHostent64 : kHostent32;
        const machinetest::LayoutChecks checks = {
            {"offsetof(struct hostent, h_name)", l.name},
            {"offsetof(struct hostent, h_aliases)", l.aliases},
            {"offsetof(struct hostent, h_addrtype)", l.type},
            {"offsetof(struct hostent, h_length)", l.length},
            {"offsetof(struct hostent, h_addr_list)", l.list},
            {"sizeof(struct hostent)", l.size},
        };
        std::string messages;
        EXPECT_TRUE(machinetest::LayoutAgrees(wide, "#include <winsock2.h>\n", checks, "hostent",
                                              &messages))
            << messages;
    }
}

struct Names : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};

    uint64_t Ws(std::string_view api, const Args& args, ApiStatus expected = 0) {
        EXPECT_EQ(h.Call("ws2_32.dll", api, args), expected) << api;
        return h.Rax();
    }
    void Start() { Ws("WSAStartup", {0x0202, h.Room(512)}); }
    uint64_t Pointer(uint64_t address) { return h.Wide() ? h.Peek64(address) : h.Peek32(address); }
    // The hostent's name and address, read through its pointers.
    std::pair<std::string, Bytes> Read(uint64_t hostent) {
        const HostentLayout& l = h.Wide() ? kHostent64 : kHostent32;
        EXPECT_EQ(h.Peek32(hostent + l.type), 0x00040002u) << "AF_INET, 4 bytes";
        EXPECT_EQ(Pointer(Pointer(hostent + l.aliases)), 0u) << "no aliases";
        const uint64_t list = Pointer(hostent + l.list);
        EXPECT_EQ(list, hostent + l.entry);
        EXPECT_EQ(Pointer(list + (h.Wide() ? 8 : 4)), 0u) << "one address";
        const Bytes address = h.Peek(Pointer(list), 4);
        EXPECT_EQ(Pointer(list), hostent + l.address);
        EXPECT_EQ(Pointer(hostent + l.name), hostent + l.text);
        const Bytes text = h.Peek(Pointer(hostent + l.name), 128);
        return {std::string(reinterpret_cast<const char*>(text.data())), address};
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, Names, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(Names, NamesResolveInOrderAndOwnNameIsLocal) {
    const uint64_t alpha = h.Text("alpha");
    EXPECT_EQ(Ws("gethostbyname", {alpha}), 0u);
    EXPECT_EQ(h.LastError(), 10093u) << "before WSAStartup";
    const uint64_t name = h.Room(16);
    EXPECT_EQ(Ws("gethostname", {name, 64}), kError);
    EXPECT_EQ(h.LastError(), 10093u);

    Start();
    const uint64_t first = Ws("gethostbyname", {alpha});
    ASSERT_NE(first, 0u);
    EXPECT_EQ(Read(first), std::make_pair(std::string("alpha"), Bytes({10, 1, 0, 1})));
    EXPECT_EQ(Read(Ws("gethostbyname", {h.Text("ALPHA")})).second, Bytes({10, 1, 0, 1}));
    EXPECT_EQ(Read(Ws("gethostbyname", {h.Text("beta.example")})).second, Bytes({10, 1, 0, 2}));
    for (uint64_t own : {uint64_t{0}, h.Text(""), h.Text("HostName")})
        EXPECT_EQ(Read(Ws("gethostbyname", {own})),
                  std::make_pair(std::string("hostname"), Bytes({10, 0, 0, 1})));
    Ws("gethostbyname", {kUnmapped}, 30);

    // A name of 200 characters is read as its first 127.
    const std::string longName(200, 'x');
    EXPECT_EQ(Read(Ws("gethostbyname", {h.Text(longName)})).first, std::string(127, 'x'));

    EXPECT_EQ(Ws("gethostname", {name, 8}), kError) << "too small";
    EXPECT_EQ(Ws("gethostname", {name, 0xFFFFFFFF}), 0u) << "compared unsigned";
    EXPECT_EQ(h.Peek(name, 9), Bytes({'h', 'o', 's', 't', 'n', 'a', 'm', 'e', 0}));
    Ws("gethostname", {kUnmapped, 9}, 30);

    Ws("WSACleanup", {});
    EXPECT_EQ(Ws("gethostname", {name, 9}), kError);
    EXPECT_EQ(h.LastError(), 10093u) << "the count is back at 0";
    Ws("WSACleanup", {});
    EXPECT_EQ(h.process->winsockStartups, 0u) << "a cleanup too many";
    EXPECT_EQ(Ws("gethostbyname", {0}), 0u);
    EXPECT_EQ(h.LastError(), 10093u);
}

TEST_P(Names, AFullHostListResolvesNoMore) {
    Start();
    // The list starts with localhost, which resolves to 127.0.0.1.
    EXPECT_EQ(Read(Ws("gethostbyname", {h.Text("LocalHost")})).second, Bytes({127, 0, 0, 1}));
    const uint32_t room = h.machine->hostNames->limit - h.machine->hostNames->count;
    ASSERT_GT(room, 0u);
    for (uint32_t i = 0; i < room; ++i)
        ASSERT_NE(Ws("gethostbyname", {h.Text("host" + std::to_string(i))}), 0u) << i;
    h.Poke32(h.Acting()->tebAddress + (h.Wide() ? 0x68 : 0x34), 0);
    EXPECT_EQ(Ws("gethostbyname", {h.Text("one-too-many")}), 0u);
    EXPECT_EQ(h.LastError(), 0u) << "no last error";
    EXPECT_EQ(Read(Ws("gethostbyname", {h.Text("HOST" + std::to_string(room - 1))})).second,
              Bytes({10, 1, 0, static_cast<uint8_t>(room)}));
}

TEST_P(Names, InetAddrTexts) {
    struct Case {
        const char* text;
        uint64_t result;
    };
    const Case cases[] = {
        {"10.0.0.2", 0x0200000A},
        {"001.002.003.004", 0x04030201},
        {"255.255.255.255", 0xFFFFFFFF},
        {"0.0.0.0", 0},
        {"1.2.3", kNone},
        {"1.2.3.256", kNone},
        {"1.2.3.4.", kNone},
        {"1..3.4", kNone},
        {" 1.2.3.4", kNone},
        {"0x1.2.3.4", kNone},
        {"", kNone},
        {"100.200.100.2001", kNone},  // would parse if cut to 15 characters
        {"1.2.3.4          ", kNone},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Ws("inet_addr", {h.Text(c.text)}), c.result) << '"' << c.text << '"';
    EXPECT_EQ(Ws("inet_addr", {0}), kNone);
    EXPECT_EQ(Ws("inet_addr", {kUnmapped}), kNone) << "a fault raises nothing";
}

TEST_P(Names, NtoaAndByteOrder) {
    const uint64_t text = Ws("inet_ntoa", {0xABCD00000100A8C0ull});
    EXPECT_EQ(h.Peek(text, 12), Bytes({'1', '9', '2', '.', '1', '6', '8', '.', '0', '.', '1', 0}));
    EXPECT_EQ(Ws("inet_ntoa", {0xFFFFFFFF}), text) << "the same block";
    EXPECT_EQ(h.Peek(text, 16), Bytes({'2', '5', '5', '.', '2', '5', '5', '.', '2', '5', '5', '.',
                                       '2', '5', '5', 0}));
    Start();
    const uint64_t hostent = Ws("gethostbyname", {h.Text("gamma")});
    EXPECT_GE(hostent, text + 16) << "text and hostent do not overlap";
    EXPECT_EQ(hostent, h.Acting()->winsockBlock + 16);

    EXPECT_EQ(Ws("htons", {0xFFFF1234}), 0x3412u);
    EXPECT_EQ(Ws("ntohs", {0x00FF}), 0xFF00u);
    EXPECT_EQ(Ws("htonl", {0xABCD000004030201ull}), 0x01020304u);
    EXPECT_EQ(Ws("ntohl", {0x01020304}), 0x04030201u);
}

TEST_P(Names, EachThreadHasItsOwnResultBlock) {
    const uint64_t mine = Ws("inet_ntoa", {0x0100007F});
    EmuThread* worker = h.AddThread();
    h.ActAs(worker);
    const uint64_t block = Ws("inet_ntoa", {0x0100007F});
    ASSERT_NE(block, 0u);
    EXPECT_NE(block, mine);
    EXPECT_EQ(worker->winsockBlock, block);
    // The guest may free the block itself: the thread's teardown, run with
    // the machine's under LeakSanitizer, ignores the failed free.
    EXPECT_TRUE(EmuHeapFree(h.process, h.process->defaultHeap, block));
}

}  // namespace
