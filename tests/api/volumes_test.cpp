// The volume and drive handlers in the three forms: drive types, the volume
// record at its buffer sizes, the drive list walked to its end, and free
// space before and after a file is written.
#include <gtest/gtest.h>

#include <string>

#include "tests/api/support/harness.h"

namespace {

using namespace apitest;

struct Volumes : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};

    uint64_t Text(const std::string& text, bool wide) {
        return wide ? h.WideText(std::u16string(text.begin(), text.end())) : h.Text(text);
    }
    uint64_t Filled(size_t room, uint8_t fill = 0xCC) {
        const uint64_t buffer = h.Room(static_cast<uint32_t>(room));
        h.Poke(buffer, Bytes(room, fill));
        return buffer;
    }
    // Bytes or UTF-16 units of `text` (terminators included by the caller).
    static Bytes Encoded(const std::string& text, bool wide) {
        Bytes out;
        for (const char c : text) {
            out.push_back(static_cast<uint8_t>(c));
            if (wide)
                out.push_back(0);
        }
        return out;
    }
    // Free and total clusters of the current drive.
    std::pair<uint32_t, uint32_t> Clusters() {
        const uint64_t out = h.Room(16);
        h.Call("kernel32.dll", "GetDiskFreeSpaceA", {0, out, out + 4, out + 8, out + 12});
        EXPECT_EQ(h.Rax(), 1u);
        EXPECT_EQ(h.Peek32(out), 8u);
        EXPECT_EQ(h.Peek32(out + 4), 512u);
        return {h.Peek32(out + 8), h.Peek32(out + 12)};
    }
};

TEST_P(Volumes, DriveTypes) {
    struct Case {
        const char* root;
        uint64_t type;
    };
    const Case cases[] = {
        {"a:\\", 2}, {"D:\\", 2}, {"C:\\", 3},          {"c:\\", 3}, {"C:", 1},
        {"C:/", 1},  {"Z:\\", 1}, {"C:\\WINDOWS\\", 1}, {"", 1},
    };
    for (const bool wide : {false, true}) {
        const char* api = wide ? "GetDriveTypeW" : "GetDriveTypeA";
        for (const Case& c : cases) {
            h.Call("kernel32.dll", api, {Text(c.root, wide)});
            EXPECT_EQ(h.Rax(), c.type) << c.root;
        }
        h.Call("kernel32.dll", api, {0});
        EXPECT_EQ(h.Rax(), 3u);
        h.Call("kernel32.dll", "SetCurrentDirectoryA", {h.Text("D:\\")});
        ASSERT_EQ(h.Rax(), 1u);
        h.Call("kernel32.dll", api, {0});
        EXPECT_EQ(h.Rax(), 2u);
        h.Call("kernel32.dll", "SetCurrentDirectoryA", {h.Text("C:\\")});
    }
}

// Each size one short of the text fails with nothing written of it.
TEST_P(Volumes, VolumeInformationAtItsSizes) {
    for (const bool wide : {false, true}) {
        const char* api = wide ? "GetVolumeInformationW" : "GetVolumeInformationA";
        const uint64_t name = Filled(16);
        const uint64_t numbers = Filled(12);
        const uint64_t system = Filled(12);
        const Args shortName = {
            Text("Q:\\bogus", wide), name, 6, numbers, numbers + 4, numbers + 8, system, 5};
        h.Call("kernel32.dll", api, shortName);
        EXPECT_EQ(h.Rax(), 0u);
        EXPECT_EQ(h.LastError(), 234u);
        EXPECT_EQ(h.Peek(name, 16), Bytes(16, 0xCC));
        EXPECT_EQ(h.Peek(numbers, 12), Bytes(12, 0xCC));
        h.Call("kernel32.dll", api, {0, name, 7, numbers, numbers + 4, numbers + 8, system, 4});
        EXPECT_EQ(h.Rax(), 0u);
        EXPECT_EQ(h.LastError(), 24u);
        EXPECT_EQ(h.Peek(name, wide ? 14 : 7), Encoded(std::string("System\0", 7), wide));
        EXPECT_EQ(h.Peek32(numbers), 0x8477B570u);
        EXPECT_EQ(h.Peek32(numbers + 4), 255u);
        EXPECT_EQ(h.Peek32(numbers + 8), 0x000700FFu);
        EXPECT_EQ(h.Peek(system, 12), Bytes(12, 0xCC));
        h.Call("kernel32.dll", api, {0, name, 7, numbers, 0, 0, system, 5});
        EXPECT_EQ(h.Rax(), 1u);
        Bytes fileSystem = Encoded(std::string("NTFS\0", 5), wide);
        fileSystem.resize(fileSystem.size() + 2, 0xCC);
        EXPECT_EQ(h.Peek(system, fileSystem.size()), fileSystem);
        // Only what is asked for.
        h.Call("kernel32.dll", api, {0, 0, 0, numbers, 0, 0, 0, 0});
        EXPECT_EQ(h.Rax(), 1u);
    }
}

// Below 13 characters nothing; at 13 the list and its closing empty string,
// the length as Windows counts it.
TEST_P(Volumes, DriveStringsWalkToTheirEnd) {
    for (const bool wide : {false, true}) {
        const char* api = wide ? "GetLogicalDriveStringsW" : "GetLogicalDriveStringsA";
        const size_t room = 32;
        const uint64_t buffer = Filled(room, 'X');
        h.Call("kernel32.dll", api, {12 | 0x900000000ull, buffer});
        EXPECT_EQ(h.Rax(), 13u);
        EXPECT_EQ(h.Peek(buffer, room), Bytes(room, 'X'));
        h.Call("kernel32.dll", api, {13, buffer});
        EXPECT_EQ(h.Rax(), 12u);
        const Bytes list = Encoded(std::string("A:\\\0C:\\\0D:\\\0\0", 13), wide);
        Bytes expected = list;
        expected.resize(room, 'X');
        EXPECT_EQ(h.Peek(buffer, room), expected);
        // An unwritable buffer is no fault.
        EXPECT_EQ(h.Call("kernel32.dll", api, {13, kReadOnly}), 0u);
        EXPECT_EQ(h.Rax(), 12u);
    }
}

// 128 MiB in 4 KB clusters; a 1 MiB file takes 256 of them.
TEST_P(Volumes, FreeClustersFollowTheVolume) {
    const auto [freeBefore, total] = Clusters();
    EXPECT_EQ(total, 32768u);
    h.Call("kernel32.dll", "CreateFileA", {h.Text("C:\\big.bin"), 0x40000000, 0, 0, 2, 0, 0});
    const uint64_t file = h.Rax();
    for (int i = 0; i < 16; ++i) {
        h.Call("kernel32.dll", "WriteFile", {file, kReadOnly, kScratchSize, 0, 0});
        ASSERT_EQ(h.Rax(), 1u);
    }
    h.Call("kernel32.dll", "CloseHandle", {file});
    EXPECT_EQ(Clusters(), std::make_pair(freeBefore - 256, 32768u));
}

// Each output of the Ex form is optional.
TEST_P(Volumes, FreeBytesAskedForOnly) {
    for (const bool wide : {false, true}) {
        const char* api = wide ? "GetDiskFreeSpaceExW" : "GetDiskFreeSpaceExA";
        const uint64_t out = Filled(24);
        h.Call("kernel32.dll", api, {Text("C:\\", wide), out, out + 8, 0});
        EXPECT_EQ(h.Rax(), 1u);
        EXPECT_EQ(h.Peek64(out + 8), 0x8000000u);
        const uint64_t available = h.Peek64(out);
        EXPECT_LE(available, 0x8000000u);
        EXPECT_EQ(h.Peek(out + 16, 8), Bytes(8, 0xCC));
        h.Call("kernel32.dll", api, {Text("C:\\WINDOWS", wide), 0, 0, out + 16});
        EXPECT_EQ(h.Rax(), 1u);
        EXPECT_EQ(h.Peek64(out + 16), available);
        h.Call("kernel32.dll", api, {Text("C:\\missing\\", wide), out, out + 8, out + 16});
        EXPECT_EQ(h.Rax(), 0u);
        EXPECT_EQ(h.LastError(), 3u);
        h.Call("kernel32.dll", api, {Text("C:\\" + std::string(300, 'p'), wide), out, 0, 0});
        EXPECT_EQ(h.Rax(), 0u);
        EXPECT_EQ(h.LastError(), 206u);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, Volumes, ::testing::ValuesIn(kForms), FormNamer());

}  // namespace
