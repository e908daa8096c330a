// wininet, urlmon, iphlpapi and netapi32 on the harness in its three forms:
// the connection state, the fixed handles, the downloads and their trace.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "api/api_ids.h"
#include "api/images.h"
#include "machine/dispatch.h"
#include "machine/files.h"
#include "machine/host.h"
#include "machine/objects.h"
#include "tests/api/support/harness.h"
#include "tests/support/standin_root.h"

namespace {

using namespace apitest;

constexpr uint64_t kInvalid = ~0ull;

struct Internet : ::testing::TestWithParam<Form> {
    scx_test::TempStandInRoot root;  // the downloads' stores are temporary files in it
    Harness h{GetParam()};

    uint64_t Api(std::string_view module, std::string_view api, const Args& args,
                 ApiStatus expected = 0) {
        EXPECT_EQ(h.Call(module, api, args), expected) << api;
        return h.Rax();
    }
    uint64_t Open(const char* path) {
        return Api("kernel32.dll", "CreateFileA", {h.Text(path), 0x80000000, 1, 0, 3, 0, 0});
    }
    // The file's bytes, or nothing when it does not open.
    std::optional<Bytes> Content(const char* path) {
        const uint64_t file = Open(path);
        if (file == kInvalid)
            return std::nullopt;
        const uint64_t buffer = h.Room(0x1000);
        const uint64_t count = h.Room(4);
        Api("kernel32.dll", "ReadFile", {file, buffer, 0x1000, count, 0});
        Api("kernel32.dll", "CloseHandle", {file});
        return h.Peek(buffer, h.Peek32(count));
    }
    uint32_t NodeFlags(const char* path) {
        const uint64_t file = Open(path);
        const uint32_t flags =
            reinterpret_cast<EmuFile*>(EmuHandleLookup(h.process, file)->object)->node->flags;
        Api("kernel32.dll", "CloseHandle", {file});
        return flags;
    }
    static Bytes Stub() {
        Bytes bytes(kApiStubProgramX86.bytes, kApiStubProgramX86.bytes + kApiStubProgramX86.size);
        bytes[0x7F] = 1;
        return bytes;
    }
    uint64_t Download(const char* path) {
        return Api("urlmon.dll", "URLDownloadToFileA",
                   {0, h.Text("http://example.test/x.exe"), h.Text(path), 0, 0});
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, Internet, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(Internet, ConnectedThroughALan) {
    const uint64_t flags = h.Room(4);
    EXPECT_EQ(Api("wininet.dll", "InternetGetConnectedState", {flags, 0}), 1u);
    EXPECT_EQ(h.Peek32(flags), 0x12u);
    EXPECT_EQ(Api("wininet.dll", "InternetGetConnectedState", {0, 0}), 1u);
    Api("wininet.dll", "InternetGetConnectedState", {kUnmapped, 0}, 30);

    struct Case {
        const char* api;
        uint64_t room;
        Bytes written;
    };
    const Bytes name{'L', 'A', 'N', ' ', 'C', 'o', 'n', 'n', 'e', 'c', 't', 'i', 'o', 'n', 0};
    Bytes wideName;
    for (uint8_t c : name)
        wideName.insert(wideName.end(), {c, 0});
    const Case cases[] = {
        {"InternetGetConnectedStateExA", 14, {0}},
        {"InternetGetConnectedStateExA", 15, name},
        {"InternetGetConnectedStateExA", 0xFFFFFFFF, name},
        {"InternetGetConnectedStateExW", 14, {0, 0}},
        {"InternetGetConnectedStateExW", 15, wideName},
        {"InternetGetConnectedStateExA", 0, {}},
    };
    for (const Case& c : cases) {
        const uint64_t text = h.Room(64);
        h.Poke(text, Bytes(64, 0xEE));
        h.Poke32(flags, 0);
        EXPECT_EQ(Api("wininet.dll", c.api, {flags, text, c.room, 0}), 1u);
        EXPECT_EQ(h.Peek32(flags), 0x12u);
        Bytes expected = c.written;
        expected.resize(64, 0xEE);
        EXPECT_EQ(h.Peek(text, 64), expected) << c.api << " " << c.room;
    }
}

TEST_P(Internet, FixedHandlesAndUrls) {
    EXPECT_EQ(Api("wininet.dll", "InternetOpenA", {0, 0, 0, 0, 0}), 0x248u);
    EXPECT_EQ(Api("wininet.dll", "InternetConnectW", {0, 0, 0, 0, 0, 0, 0, 0}), 0x24Cu);
    EXPECT_EQ(Api("wininet.dll", "HttpOpenRequestA", {0, 0, 0, 0, 0, 0, 0, 0}), 0x58u);
    EXPECT_EQ(Api("wininet.dll", "InternetCloseHandle", {0x248}), 1u);
    struct Case {
        const char* url;
        uint64_t handle;
    };
    for (const Case& c :
         {Case{"http://a.test/PAYLOAD.EXE", 0x254}, Case{"http://a.test/x.exe.txt", 0x250},
          Case{"nodot", 0x250}, Case{"http://a.test/x.exe2", 0x250}}) {
        EXPECT_EQ(Api("wininet.dll", "InternetOpenUrlA", {0x248, h.Text(c.url), 0, 0, 0, 0}),
                  c.handle)
            << c.url;
        const std::string url = c.url;
        EXPECT_EQ(Api("wininet.dll", "InternetOpenUrlW",
                      {0x248, h.WideText(std::u16string(url.begin(), url.end())), 0, 0, 0, 0}),
                  c.handle);
    }
    EXPECT_EQ(Api("wininet.dll", "InternetOpenUrlA", {0x248, kUnmapped, 0, 0, 0, 0}, 30), 0x250u);

    h.Poke32(h.Acting()->tebAddress + (h.Wide() ? 0x68 : 0x34), 0);
    EXPECT_EQ(Api("wininet.dll", "GetUrlCacheEntryInfoA", {h.Text("x"), 0, 0}), 0u);
    EXPECT_EQ(h.LastError(), 2u);
    EXPECT_TRUE(h.Carry());
    EXPECT_EQ(Api("iphlpapi.dll", "GetAdaptersInfo", {0, 0}), 232u);
    const uint64_t ncb = h.Room(64);
    h.Poke(ncb, Bytes(4, 0xEE));
    EXPECT_EQ(Api("netapi32.dll", "Netbios", {ncb}), 0u);
    EXPECT_EQ(h.Peek(ncb, 4), Bytes({0xEE, 0, 0xEE, 0xEE}));
    EXPECT_EQ(Api("netapi32.dll", "Netbios", {kUnmapped}, 30), 0u);
}

TEST_P(Internet, ReadingAUrlWaitsForTheOutside) {
    const uint64_t count = h.Room(4);
    h.Poke32(count, 99);
    EXPECT_EQ(Api("wininet.dll", "InternetReadFile", {0x254, h.Room(16), 16, count}, 54), 1u);
    EXPECT_EQ(h.Peek32(count), 0u);
    EXPECT_EQ(Api("wininet.dll", "InternetReadFile", {0x254, h.Room(16), 16, kUnmapped}, 30), 1u);
}

TEST_P(Internet, DownloadWritesTheStubProgram) {
    EXPECT_EQ(Download("C:\\a.exe"), 0u);
    EXPECT_EQ(Content("C:\\a.exe"), Stub());
    EXPECT_EQ(NodeFlags("C:\\a.exe") & 0x208200u, 0x8000u) << "downloaded, not guest-written";
    EXPECT_EQ(kApiStubProgramX86.size, 2560u);

    EXPECT_EQ(Api("urlmon.dll", "URLDownloadToFileW",
                  {0, h.WideText(u"http://b.test/"), h.WideText(u"C:\\b.exe"), 0, 0}),
              0u);
    EXPECT_EQ(Content("C:\\b.exe"), Stub());
    EXPECT_EQ(Download("C:\\missing\\a.exe"), 0u) << "a missing folder creates nothing";
    EXPECT_EQ(Content("C:\\missing\\a.exe"), std::nullopt);
    Api("urlmon.dll", "URLDownloadToFileA", {0, h.Text("u"), kUnmapped, 0, 0}, 30);
}

TEST_P(Internet, ANameTooLongForAPathCreatesNothing) {
    // 259 characters fit a path; 260 would have been cut to the first 259.
    const std::string fits = "C:\\WINDOWS\\" + std::string(244, 'n') + ".exe";
    const std::string cut = "C:\\WINDOWS\\" + std::string(245, 'n') + ".exe";
    ASSERT_EQ(fits.size(), 259u);
    EXPECT_EQ(Download(cut.c_str()), 0u);
    EXPECT_EQ(Content(cut.substr(0, 259).c_str()), std::nullopt) << "no shorter name";
    EXPECT_EQ(Download(fits.c_str()), 0u);
    EXPECT_EQ(Content(fits.c_str()), Stub());
}

TEST_P(Internet, CacheFileNameOnlyWhenItFits) {
    const Bytes name{'C', ':', '\\', 'u', 'h', 'd', 'd', 'r', 't', 'd', '.', 'e', 'x', 'e', 0};
    Bytes wideName;
    for (uint8_t c : name)
        wideName.insert(wideName.end(), {c, 0});
    struct Case {
        const char* api;
        uint64_t room;
        uint64_t result;
        Bytes written;
    };
    // Short buffers first: the file is there after them alone.
    const Case cases[] = {
        {"URLDownloadToCacheFileA", 14, 0x8007000E, {}},
        {"URLDownloadToCacheFileA", 0, 0x8007000E, {}},
        {"URLDownloadToCacheFileA", 15, 0, name},
        {"URLDownloadToCacheFileA", 0xABCD00000000000Full, 0, name},
        {"URLDownloadToCacheFileW", 15, 0, wideName},
        {"URLDownloadToCacheFileW", 14, 0x8007000E, {}},
    };
    for (const Case& c : cases) {
        const uint64_t buffer = h.Room(64);
        h.Poke(buffer, Bytes(64, 0xEE));
        const std::u16string url = u"http://c.test/";
        const uint64_t urlText = std::string(c.api).back() == 'W'
                                     ? h.WideText(url)
                                     : h.Text(std::string(url.begin(), url.end()));
        EXPECT_EQ(Api("urlmon.dll", c.api, {0, urlText, buffer, c.room, 0, 0}), c.result)
            << c.api << " " << c.room;
        Bytes expected = c.written;
        expected.resize(64, 0xEE);
        EXPECT_EQ(h.Peek(buffer, 64), expected) << "nothing past the caller's buffer";
        EXPECT_EQ(Content("C:\\uhddrtd.exe"), Stub()) << "the file is written either way";
    }
}

TEST_P(Internet, DownloadTraceOnlyUnderRunModeTrace) {
    EXPECT_EQ(kApiTraceUrlmon_URLDownloadToFileA, 0x7865);
    const uint32_t before = h.process->traceCount;
    Download("C:\\t1.exe");
    Api("urlmon.dll", "URLDownloadToCacheFileA", {0, h.Text("u"), h.Room(16), 16, 0, 0});
    EXPECT_EQ(h.process->traceCount, before);

    h.machine->runMode |= kRunTrace;
    const auto hash = [](const char* text) {
        return EmuTraceHash(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
    };
    Download("C:\\t2.exe");
    Api("urlmon.dll", "URLDownloadToFileW", {0, h.WideText(u"w"), h.WideText(u"C:\\t3.exe"), 0, 0});
    Api("urlmon.dll", "URLDownloadToCacheFileA", {0, h.Text("u"), h.Room(16), 16, 0, 0});
    Api("urlmon.dll", "URLDownloadToCacheFileW", {0, h.WideText(u"v"), h.Room(32), 16, 0, 0});
    const std::vector<uint16_t> expected = {
        0x7865,
        hash("http://example.test/x.exe"),
        hash("C:\\t2.exe"),
        0x7865,
        hash("w"),
        hash("C:\\t3.exe"),
        0x7865,
        hash("u"),
        hash("C:\\uhddrtd.exe"),
        0x7865,
        hash("v"),
        hash("C:\\uhddrtd.exe"),
    };
    EXPECT_EQ(std::vector<uint16_t>(h.process->traceWords + before,
                                    h.process->traceWords + h.process->traceCount),
              expected);
}

}  // namespace
