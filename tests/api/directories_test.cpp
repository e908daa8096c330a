// The folder, directory, path and search handlers in the three forms: each
// size answer at its edge, A and W, and what the guest sees written.
#include <gtest/gtest.h>

#include <string>

#include "tests/api/support/harness.h"

namespace {

using namespace apitest;

struct Directories : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};

    // What lies at `address`: the text and its terminator, then the
    // untouched fill, as bytes or UTF-16 units.
    Bytes Expected(const std::string& text, bool wide, size_t room) {
        Bytes out(room, 0xCC);
        const size_t unit = wide ? 2 : 1;
        for (size_t i = 0; i <= text.size(); ++i) {
            out[unit * i] = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
            if (wide)
                out[unit * i + 1] = 0;
        }
        return out;
    }
    uint64_t Filled(size_t room) {
        const uint64_t buffer = h.Room(static_cast<uint32_t>(room));
        h.Poke(buffer, Bytes(room, 0xCC));
        return buffer;
    }
};

// Too small by one: the size needed, nothing written; then the text.
TEST_P(Directories, TempPathAtItsSize) {
    const std::string temp = "C:\\WINDOWS\\Temp\\";
    for (const bool wide : {false, true}) {
        const char* api = wide ? "GetTempPathW" : "GetTempPathA";
        const size_t room = 2 * (temp.size() + 4);
        const uint64_t buffer = Filled(room);
        h.Call("kernel32.dll", api, {temp.size() | 0xABCD00000000ull, buffer});
        EXPECT_EQ(h.Rax(), temp.size() + 1) << api;
        EXPECT_EQ(h.Peek(buffer, room), Bytes(room, 0xCC)) << api;
        h.Call("kernel32.dll", api, {temp.size() + 1, buffer});
        EXPECT_EQ(h.Rax(), temp.size()) << api;
        EXPECT_EQ(h.Peek(buffer, room), Expected(temp, wide, room)) << api;
        // A buffer of 260 characters, the usual ask.
        const uint64_t path = Filled(2 * 260);
        h.Call("kernel32.dll", api, {260, path});
        EXPECT_EQ(h.Rax(), temp.size()) << api;
        EXPECT_EQ(h.Peek(path, 2 * 260), Expected(temp, wide, 2 * 260)) << api;
    }
}

// An unwritable buffer is the call's failure, not the guest's fault.
TEST_P(Directories, TempPathIntoUnwritableMemoryFails) {
    for (const char* api : {"GetTempPathA", "GetTempPathW"}) {
        for (const uint64_t buffer : {kReadOnly, kUnmapped, uint64_t{0}}) {
            EXPECT_EQ(h.Call("kernel32.dll", api, {260, buffer}), 0u) << api;
            EXPECT_EQ(h.Rax(), 0u) << api;
            EXPECT_EQ(h.LastError(), 998u) << api;
        }
    }
    EXPECT_EQ(h.Peek(kReadOnly, 32), Bytes(32, 0));
}

INSTANTIATE_TEST_SUITE_P(Forms, Directories, ::testing::ValuesIn(kForms), FormNamer());

}  // namespace
