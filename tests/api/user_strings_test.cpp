// LoadString against pefile's reading of windres string tables, as a mapped
// image and as a data file, with every buffer size that matters; the fixed
// user32 answers; and gdi32's drawing state and DIB sections.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/user/records.h"
#include "machine/vfs.h"
#include "machine/vm.h"
#include "tests/api/support/harness.h"
#include "tests/machine/support/test_machine.h"

namespace {

using namespace apitest;
using namespace apiuser;

constexpr uint32_t kErrorResourceDataNotFound = 1812;
constexpr uint32_t kErrorResourceNameNotFound = 1814;
constexpr uint64_t kFileCopy = 0x20040000;

// The string tables' first languages as pefile reads them: id to units.
std::map<uint32_t, std::u16string> Strings(const std::string& path) {
    std::map<uint32_t, std::u16string> strings;
    for (const std::string& line : PeTree(path)) {
        std::istringstream in(line);
        std::string kind;
        uint32_t id;
        std::string text;
        if (!(in >> kind >> id >> text) || kind != "string")
            continue;
        std::u16string units;
        if (text != "-") {
            std::istringstream parts(text);
            std::string unit;
            while (std::getline(parts, unit, '.'))
                units.push_back(static_cast<char16_t>(std::stoul(unit, nullptr, 16)));
        }
        strings[id] = units;
    }
    return strings;
}

struct StringHandlers : ::testing::TestWithParam<Form> {
    // The file system reads placed files from these bytes for the machine's
    // life, so they outlive it.
    std::vector<Bytes> placed;
    Harness h{GetParam()};

    uint64_t Place(const char* name, const char* path) {
        const Bytes& bytes = placed.emplace_back(ReadHostFile(LoaderFixture(GetParam(), name)));
        EXPECT_FALSE(bytes.empty()) << name;
        EXPECT_EQ(EmuVfsMakeDirectories(h.machine, "C:\\test", false), STATUS_SUCCESS);
        EXPECT_EQ(EmuVfsAddMemoryFile(h.machine, path, nullptr, bytes.data(), bytes.size(),
                                      bytes.size(), 0),
                  STATUS_SUCCESS);
        EXPECT_EQ(h.Call("kernel32.dll", "LoadLibraryA", {h.Text(path)}), 0);
        return h.Rax();
    }
    uint64_t Call(const char* module, const char* api, const Args& args) {
        EXPECT_EQ(h.Call(module, api, args), 0) << api;
        return h.Rax();
    }
    uint64_t User(const char* api, const Args& args) { return Call("user32.dll", api, args); }
    uint64_t Gdi(const char* api, const Args& args) { return Call("gdi32.dll", api, args); }
    std::u16string Wide(uint64_t at, size_t units) {
        const Bytes b = h.Peek(at, units * 2);
        std::u16string s;
        for (size_t i = 0; i < units; ++i)
            s.push_back(static_cast<char16_t>(b[2 * i] | b[2 * i + 1] << 8));
        return s;
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, StringHandlers, ::testing::ValuesIn(kForms), FormNamer());

// Every string of the tables, A and W, in `module`.
void CheckEveryString(StringHandlers& t, const std::map<uint32_t, std::u16string>& strings,
                      uint64_t module) {
    const uint64_t buffer = t.h.Room(1024);
    for (const auto& [id, text] : strings) {
        SCOPED_TRACE(id);
        t.h.Poke(buffer, Bytes(1024, 0xEE));
        EXPECT_EQ(t.User("LoadStringW", {module, id, buffer, 400}), text.size());
        EXPECT_EQ(t.Wide(buffer, text.size() + 1), text + u'\0');
        t.h.Poke(buffer, Bytes(1024, 0xEE));
        EXPECT_EQ(t.User("LoadStringA", {module, id, buffer, 400}), text.size());
        const Bytes narrow = t.h.Peek(buffer, text.size() + 1);
        EXPECT_EQ(std::u16string(narrow.begin(), narrow.end()), text + u'\0');
    }
    EXPECT_EQ(t.User("LoadStringA", {module, 48, buffer, 400}), 0u) << "no fourth block";
    EXPECT_EQ(t.h.LastError(), kErrorResourceNameNotFound);
}

TEST_P(StringHandlers, EveryStringAsPefileReadsIt) {
    const auto strings = Strings(LoaderFixture(GetParam(), "strings_dll"));
    ASSERT_EQ(strings.size(), 48u);
    EXPECT_EQ(strings.at(1), u"one") << "the first language";
    EXPECT_EQ(strings.at(40).size(), 300u);
    const uint64_t image = Place("strings_dll", "C:\\test\\strings.dll");
    ASSERT_NE(image, 0u);
    CheckEveryString(*this, strings, image);
}

// A data-file handle (bit 0) names the file's bytes as they lie on disk.
TEST_P(StringHandlers, EveryStringOfADataFile) {
    const auto strings = Strings(LoaderFixture(GetParam(), "strings_dll"));
    const Bytes file = ReadHostFile(LoaderFixture(GetParam(), "strings_dll"));
    ASSERT_LE(file.size(), 0x10000u);
    machinetest::Commit(h.process, kFileCopy, 0x10000, PAGE_READONLY);
    h.Poke(kFileCopy, file);
    CheckEveryString(*this, strings, kFileCopy | 1);
}

TEST_P(StringHandlers, BufferSizes) {
    const uint64_t image = Place("strings_dll", "C:\\test\\strings.dll");
    const uint64_t buffer = h.Room(64);
    struct Case {
        uint64_t capacity;
        uint64_t copied;  // also the answer
    };
    // id 17: "ten chars!", 10 characters.
    const Case cases[] = {{1, 0},   {5, 4},           {10, 9},          {11, 10},
                          {12, 10}, {0x80000000, 10}, {0xFFFFFFFF, 10}, {0x1FFFFFFFFull, 10}};
    for (bool wide : {false, true}) {
        const char* api = wide ? "LoadStringW" : "LoadStringA";
        const uint32_t unit = wide ? 2 : 1;
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << api << " " << c.capacity);
            h.Poke(buffer, Bytes(64, 0xEE));
            EXPECT_EQ(User(api, {image, 17, buffer, c.capacity}), c.copied);
            const Bytes got = h.Peek(buffer, 64);
            for (uint32_t i = 0; i < c.copied * unit; i += unit)
                EXPECT_EQ(got[i], "ten chars!"[i / unit]);
            for (uint32_t i = 0; i < unit; ++i)
                EXPECT_EQ(got[c.copied * unit + i], 0);
            EXPECT_EQ(got[(c.copied + 1) * unit], 0xEE);
        }
        h.Poke(buffer, Bytes(64, 0xEE));
        EXPECT_EQ(User(api, {image, 17, buffer, 0}), 0xFFFFFFFFu);
        EXPECT_EQ(User(api, {image, 2, buffer, 0}), 0u) << "empty";
        EXPECT_EQ(User(api, {image, 3, buffer, 5}), 0u) << "unset in its block";
        EXPECT_EQ(h.Peek(buffer, 1), Bytes{0});
        EXPECT_EQ(h.Peek(buffer + 2, 1), Bytes{0xEE});
        EXPECT_EQ(h.Call("user32.dll", api, {image, 17, kReadOnly, 20}), 30);
    }
}

TEST_P(StringHandlers, ModulesWithoutStrings) {
    const uint64_t buffer = h.Room(64);
    EXPECT_EQ(User("LoadStringA", {0, 1, buffer, 64}), 0u) << "the harness's program";
    EXPECT_EQ(h.LastError(), kErrorResourceDataNotFound);
    const uint64_t other = Place("loader_dll", "C:\\test\\loader_dll.dll");
    EXPECT_EQ(User("LoadStringW", {other, 1, buffer, 64}), 0u);
    EXPECT_EQ(h.LastError(), kErrorResourceNameNotFound);
    const uint64_t image = Place("strings_dll", "C:\\test\\strings.dll");
    h.PokePointer(h.process->peb + (h.Wide() ? 0x10 : 0x08), image);
    EXPECT_EQ(User("LoadStringA", {0, 16, buffer, 64}), 7u);
    EXPECT_EQ(h.Peek(buffer, 8), (Bytes{'s', 'i', 'x', 't', 'e', 'e', 'n', 0}));
    EXPECT_EQ(h.Call("user32.dll", "LoadStringA", {kUnmapped, 1, buffer, 64}), 30);
}

TEST_P(StringHandlers, KeyboardAndUiHandles) {
    constexpr uint64_t kUi = 0x14A03D1;
    EXPECT_EQ(User("GetKeyboardType", {0}), 4u);
    EXPECT_EQ(User("GetKeyboardType", {1}), 0u);
    EXPECT_EQ(User("GetKeyboardType", {2}), 12u);
    EXPECT_EQ(User("GetKeyboardType", {3}), 0u);
    EXPECT_EQ(User("GetKeyboardLayout", {0}), 0x04090409u);
    const uint64_t list = h.Room(16);
    h.Poke(list, Bytes(16, 0xEE));
    EXPECT_EQ(User("GetKeyboardLayoutList", {0, list}), 1u);
    EXPECT_EQ(h.Peek32(list), 0xEEEEEEEEu);
    EXPECT_EQ(User("GetKeyboardLayoutList", {4, list}), 1u);
    EXPECT_EQ(h.Wide() ? h.Peek64(list) : h.Peek32(list), 0x04090409u);
    EXPECT_EQ(h.Peek32(list + (h.Wide() ? 8 : 4)), 0xEEEEEEEEu);
    EXPECT_EQ(h.Call("user32.dll", "GetKeyboardLayoutList", {1, kReadOnly}), 30);
    for (const char* api : {"LoadCursorA", "LoadIconW", "CreateMenu", "GetCursor"})
        EXPECT_EQ(User(api, {0, 0}), kUi) << api;
    struct Case {
        const char* api;
        uint64_t good;
        uint32_t error;
    };
    for (const Case& c : {Case{"CopyIcon", kUi, 1402}, Case{"DestroyCursor", 1, 1402},
                          Case{"DestroyIcon", 1, 1402}, Case{"DestroyMenu", 1, 1401}}) {
        EXPECT_EQ(User(c.api, {kUi}), c.good) << c.api;
        EXPECT_EQ(User(c.api, {kUi + 1}), 0u) << c.api;
        EXPECT_EQ(h.LastError(), c.error) << c.api;
    }
    EXPECT_EQ(User("SetCursor", {0}), 0x10007u);
    EXPECT_EQ(User("SetCursor", {kUi}), 0u);
    EXPECT_EQ(h.LastError(), 1402u);
    EXPECT_EQ(User("LoadImageA", {0, h.Text("x.bmp"), 0, 0, 0, 0x10}), 2u);
    EXPECT_EQ(User("LoadImageW", {0, 0, 3, 0, 0, 0}), 2u);
    EXPECT_EQ(User("LoadImageA", {0, 0, 1, 0, 0, 0x10}), 0u);
    EXPECT_EQ(h.LastError(), 2u);
    EXPECT_EQ(User("LoadImageA", {0, h.Text("x"), 4, 0, 0, 0}), 0u);
    EXPECT_EQ(User("GetDC", {0}), 0x1012001u);
}

TEST_P(StringHandlers, BeginPaintOnlyTheDesktop) {
    const PaintStructLayout& l = h.Wide() ? kPaintStruct64 : kPaintStruct32;
    const uint64_t paint = h.Room(96);
    h.Poke(paint, Bytes(96, 0xEE));
    EXPECT_EQ(User("BeginPaint", {0xE060, paint}), 0u);
    EXPECT_EQ(h.Peek32(paint), 0xEEEEEEEEu);
    EXPECT_EQ(User("BeginPaint", {0x10010, paint}), 0x1012001u);
    Bytes expected(l.size, 0);
    expected[0] = 0x01;
    expected[1] = 0x20;
    expected[2] = 0x01;
    expected[3] = 0x01;
    EXPECT_EQ(h.Peek(paint, l.size), expected);
    EXPECT_EQ(h.Peek32(paint + l.size), 0xEEEEEEEEu);
    EXPECT_EQ(User("BeginPaint", {0x10010, kReadOnly}), 0u);
    EXPECT_EQ(h.LastError(), 998u);
}

TEST_P(StringHandlers, DrawingState) {
    EXPECT_EQ(Gdi("SetPixel", {0x1012001, 3, 4, 0xFF}), 1u);
    EXPECT_EQ(Gdi("GetPixel", {0x1012001, 3, 4}), 0xFFu);
    EXPECT_EQ(Gdi("GetPixel", {0x1012001, 3, 5}), 0xFFFFFFFFu);
    EXPECT_EQ(Gdi("GetPixel", {0x1012002, 3, 4}), 0xFFFFFFFFu);
    EXPECT_EQ(Gdi("SetPixel", {0x1012002, 1, 1, 1}), 0u);
    EXPECT_EQ(Gdi("GetPixel", {0x1012001, 3, 4}), 0xFFu);
    EXPECT_EQ(Gdi("GetTextColor", {0}), 0u);
    EXPECT_EQ(Gdi("SetTextColor", {0x5, 0x123456}), 0u);
    EXPECT_EQ(Gdi("SetTextColor", {0, 0x654321}), 0x123456u);
    EXPECT_EQ(Gdi("GetTextColor", {7}), 0x654321u);
    EXPECT_EQ(Gdi("GetDeviceCaps", {0x1012001, 2}), 1u);
    EXPECT_EQ(Gdi("GetDeviceCaps", {0, 2}), 0u);
    EXPECT_EQ(Gdi("GetDeviceCaps", {0x1012001, 8}), 0u);
    EXPECT_EQ(Gdi("CancelDC", {0x1012000}), 1u);
    EXPECT_EQ(Gdi("CancelDC", {0x1012001}), 0u);
    EXPECT_EQ(h.LastError(), 6u);
    EXPECT_EQ(Gdi("CancelDC", {0}), 0u);
    EXPECT_EQ(Gdi("GetTextCharacterExtra", {0}), 0x80000000u);
    EXPECT_EQ(Gdi("SetTextCharacterExtra", {0, 1}), 0x80000000u);
    EXPECT_EQ(Gdi("GetTextCharsetInfo", {0, 0, 0}), 0xFFFFFFFFu);
}

TEST_P(StringHandlers, DibSections) {
    const uint64_t pid = h.process->processId;
    auto header = [&](int32_t width, int32_t height, uint16_t bits, uint32_t sizeImage) {
        const uint64_t at = h.Room(44);
        h.Poke32(at, 40);
        h.Poke32(at + kBitmapWidth, static_cast<uint32_t>(width));
        h.Poke32(at + kBitmapHeight, static_cast<uint32_t>(height));
        h.Poke(at + kBitmapBitCount, {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8)});
        h.Poke32(at + kBitmapSizeImage, sizeImage);
        return at;
    };
    struct Case {
        int32_t width;
        int32_t height;
        uint16_t bits;
        uint32_t sizeImage;
        uint64_t size;
    };
    const Case cases[] = {
        {16, 16, 24, 0, 768},  {16, -16, 24, 0, 768},     {16, 16, 0, 0, 512},
        {7, 1, 1, 0, 0x10000}, {7, 1, 1, 0x3000, 0x3000}, {0x10000, 0x1FFF, 8, 0, 0x1FFF0000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.bits);
        const uint64_t bits = h.Room(8);
        const uint64_t dib = Gdi(
            "CreateDIBSection", {0, header(c.width, c.height, c.bits, c.sizeImage), 0, bits, 0, 0});
        const uint64_t address = h.Wide() ? h.Peek64(bits) : h.Peek32(bits);
        ASSERT_NE(address, 0u);
        EXPECT_EQ(address & 0xFFFF, 0u);
        EXPECT_EQ(dib, address ^ pid ^ 0xF1F1);
        VmRegion* region = EmuVmFindRegion(h.process, address);
        ASSERT_NE(region, nullptr);
        EXPECT_EQ(region->base, address);
        EXPECT_EQ(region->size, (c.size + 0xFFF) & ~0xFFFull);
        for (uint64_t page : {address, address + region->size - 0x1000})
            EXPECT_EQ(EmuVmQueryPageFlags(&h.process->pageMap, page) & kVmPagePresent, 0u)
                << "no frame until touched";
        EXPECT_EQ(Gdi("DeleteObject", {dib}), 1u);
        EXPECT_EQ(EmuVmFindRegion(h.process, address), nullptr);
    }
    EXPECT_EQ(h.Call("gdi32.dll", "CreateDIBSection", {0, kUnmapped, 0, h.Room(8), 0, 0}), 30);
}

TEST_P(StringHandlers, DeleteObjectKeepsWhatIsNotADibOfARunningProcess) {
    const uint64_t pid = h.process->processId;
    const uint64_t image = h.process->imageBase;
    EXPECT_EQ(Gdi("DeleteObject", {image ^ pid ^ 0xF1F1}), 1u);
    EXPECT_NE(EmuVmFindRegion(h.process, image), nullptr);
    const uint64_t header = h.Room(44);
    h.Poke32(header + kBitmapWidth, 16);
    h.Poke32(header + kBitmapHeight, 16);
    h.Poke32(header + kBitmapBitCount, 8);
    const uint64_t dib = Gdi("CreateDIBSection", {0, header, 0, h.Room(8), 0, 0});
    const uint64_t address = dib ^ pid ^ 0xF1F1;
    EXPECT_EQ(Gdi("DeleteObject", {dib + 0x10000}), 1u) << "no region starts there";
    EXPECT_EQ(Gdi("DeleteObject", {0x1234}), 1u);
    EXPECT_NE(EmuVmFindRegion(h.process, address), nullptr);
    h.process->reapState = kEmuProcessDead;
    EXPECT_EQ(Gdi("DeleteObject", {dib}), 1u);
    h.process->reapState = 0;
    EXPECT_NE(EmuVmFindRegion(h.process, address), nullptr) << "an exiting process keeps it";
}

}  // namespace
