#include <gtest/gtest.h>

#include <string>

#include "remover/engine.h"
#include "tests/remover/fake_machine.h"
#include "tests/remover/memory_file.h"

namespace {

using scx_test::Bytes;
using scx_test::BuildPe;
using scx_test::Get32;
using scx_test::PeContent;
using scx_test::PeImage;
using scx_test::PeLayout;
using scx_test::Put32;

// An image classified by the engine and laid out in the fake guest, as when
// the sample's process has been created.
struct Loaded {
    explicit Loaded(const PeImage& image) {
        bytes = BuildPe(image, &layout);
        file = scx_test::MemoryFile(bytes);
        engine.stream = file.get();
        EXPECT_EQ(engine.ClassifyFile(), 0u);
        EXPECT_TRUE(scx_test::LoadGuestImage(process, bytes));
        engine.process = process.process();
    }
    uint32_t Address(uint32_t rva) const { return engine.imageBase + rva; }
    uint32_t Directory(uint32_t index) const { return layout.directories.at(index).rva; }

    PeLayout layout;
    Bytes bytes;
    std::unique_ptr<ZamtorBasMemoryStream> file;
    scx_test::FakeProcess process;
    TRemover engine;
};

PeImage WithResources() {
    PeImage image = scx_test::Pe32Program();
    image.resources = {{"BIN", 103, 0x409, {1, 2, 3}},
                       {10, "Config", 0, {0xAA}},
                       {10, 7, 0x407, {4, 5, 6, 7, 8}},
                       {10, 7, 0x409, {9}},
                       {3, std::string(254, 'A'), 0, {0x54}},
                       {3, std::string(255, 'A'), 0, {0x55}}};
    return image;
}

// The data of the resource whose data entry is at `entry`.
Bytes ResourceData(Loaded& loaded, uint32_t entry) {
    const Bytes record = scx_test::PeekGuest(loaded.process, entry, 16);
    return scx_test::PeekGuest(loaded.process, loaded.Address(Get32(record, 0)), Get32(record, 4));
}

TEST(FindResource, ByIdAndByName) {
    Loaded loaded(WithResources());
    const std::string long254(254, 'a');
    const std::string long255(255, 'a');
    struct Case {
        const char* name;
        ResourceName type;
        ResourceName id;
        Bytes data;  // empty: not found
    };
    const Case cases[] = {
        {"text type, numeric name", "BIN", 103, {1, 2, 3}},
        {"any case", "bin", 103, {1, 2, 3}},
        {"numeric type, text name", 10, "CONFIG", {0xAA}},
        {"first language", 10, 7, {4, 5, 6, 7, 8}},
        {"no such name", 10, 8, {}},
        {"a text never matches an id", "BIN", "103", {}},
        {"an id never matches a named entry", 3, 1, {}},
        {"no such type", 11, 7, {}},
        {"254 characters", 3, long254.c_str(), {0x54}},
        // A name of 255 characters counts as empty.
        {"255 characters", 3, long255.c_str(), {}},
        {"the empty name", 3, "", {0x55}},
    };
    for (const Case& c : cases) {
        const uint32_t entry = loaded.engine.FindResource(c.type, c.id);
        if (c.data.empty()) {
            EXPECT_EQ(entry, 0u) << c.name;
        } else {
            ASSERT_NE(entry, 0u) << c.name;
            EXPECT_EQ(ResourceData(loaded, entry), c.data) << c.name;
        }
    }
}

TEST(FindResource, Failures) {
    PeImage image = WithResources();
    image.numberOfRvaAndSizes = 2;
    EXPECT_EQ(Loaded(image).engine.FindResource("BIN", 103), 0u);

    Loaded loaded(WithResources());
    const uint32_t root = loaded.Address(loaded.Directory(2));
    // The language entry of "BIN" turned into a subdirectory: a fourth level.
    const auto subdirectory = [&](uint32_t entry) {
        return root + (Get32(scx_test::PeekGuest(loaded.process, entry + 4, 4), 0) & 0x7FFFFFFF);
    };
    const uint32_t names = subdirectory(root + 16);  // "BIN", the first named type
    const uint32_t languages = subdirectory(names + 16);
    scx_test::PokeGuest(loaded.process, languages + 20, {0, 0, 0, 0x80});
    EXPECT_EQ(loaded.engine.FindResource("BIN", 103), 0u);

    loaded.process.pages.clear();
    EXPECT_EQ(loaded.engine.FindResource(10, 7), 0u);
}

// A section laid out by the test at 0x3000 with the given bytes as its
// resource directory.
PeImage WithRawResources(const Bytes& tree) {
    PeImage image = scx_test::Pe32Program();
    image.imports.clear();
    image.sections.push_back({".rsrc", tree});
    image.sections.back().virtualAddress = 0x3000;
    image.directories[2] = {0x3000, static_cast<uint32_t>(tree.size())};
    return image;
}

void PutDirectory(Bytes& tree, uint32_t at, uint16_t ids) {
    Put32(tree, at + 12, uint32_t(ids) << 16);
}

TEST(MeasureResourceDirectory, LoopsAreSkipped) {
    // Root -> A; A holds an entry back to the root, one to itself and a data entry.
    Bytes tree(0x200, 0);
    PutDirectory(tree, 0, 1);
    Put32(tree, 16, 1);
    Put32(tree, 20, 0x80000040);
    PutDirectory(tree, 0x40, 3);
    Put32(tree, 0x40 + 20, 0x80000000);
    Put32(tree, 0x40 + 28, 0x80000040);
    Put32(tree, 0x40 + 36, 0x100);
    Put32(tree, 0x100, 0x3180);  // data at RVA 0x3180, 0x10 bytes
    Put32(tree, 0x104, 0x10);
    Loaded loaded(WithRawResources(tree));
    const uint32_t root = loaded.Address(0x3000);
    const uint64_t reads = loaded.process.reads;
    EXPECT_EQ(loaded.engine.MeasureResourceDirectory(root, root, root, 0), root + 0x190);
    // Two headers, four entries and a data record: nothing is walked twice.
    EXPECT_EQ(loaded.process.reads - reads, 7u);
}

TEST(MeasureResourceDirectory, SharedSubdirectoriesAreBounded) {
    // Six levels of 1000 entries each pointing at the next level: a full
    // walk would read 10^15 entries.
    constexpr uint32_t kLevel = 0x2000;
    Bytes tree(6 * kLevel + 0x20, 0);
    for (uint32_t level = 0; level < 6; ++level) {
        const uint32_t at = level * kLevel;
        PutDirectory(tree, at, 1000);
        for (uint32_t i = 0; i < 1000; ++i) {
            const uint32_t entry = at + 16 + 8 * i;
            Put32(tree, entry, i);
            Put32(tree, entry + 4, level < 5 ? (0x80000000 | (at + kLevel)) : 6 * kLevel);
        }
    }
    Put32(tree, 6 * kLevel, 0x3000 + 6 * kLevel + 0x10);
    Put32(tree, 6 * kLevel + 4, 0x10);
    Loaded loaded(WithRawResources(tree));
    const uint32_t root = loaded.Address(0x3000);
    const uint64_t reads = loaded.process.reads;
    EXPECT_EQ(loaded.engine.MeasureResourceDirectory(root, root, root, 0),
              root + 6 * kLevel + 0x20);
    EXPECT_LT(loaded.process.reads - reads, 4u * 0x10000);
}

TEST(MeasureResourceDirectory, ASubdirectoryOutsideTheImageEndsTheWalk) {
    Bytes tree(0x100, 0);
    PutDirectory(tree, 0, 2);
    Put32(tree, 20, 0xFFFF0000);  // past the end of the image once added to the root
    Put32(tree, 28, 0x80000040);
    PutDirectory(tree, 0x40, 0);
    Loaded loaded(WithRawResources(tree));
    const uint32_t root = loaded.Address(0x3000);
    EXPECT_EQ(loaded.engine.MeasureResourceDirectory(root, root, root, 0), root + 24);
}

TEST(MeasureDirectories, ExtentsOfEachDirectory) {
    PeImage image = WithResources();
    // A data section with a debug directory (raw data at +0x100, 0x40 bytes)
    // and a TLS directory at +0x80; relocations claimed over its start.
    Bytes data(0x200, 0);
    Put32(data, 16, 0x40);
    Put32(data, 20, 0x5100);
    image.sections.push_back({".data", data});
    image.sections.back().virtualAddress = 0x5000;
    image.directories[5] = {0x5000, 0x20};
    image.directories[6] = {0x5000, 28};
    image.directories[9] = {0x5080, 24};
    Loaded loaded(image);
    TRemover& engine = loaded.engine;
    engine.MeasureDirectories();

    const uint32_t imports = loaded.Address(loaded.Directory(1));
    const uint32_t importRaw = engine.RvaToFileOffset(loaded.Directory(1));
    const uint32_t dllName = loaded.Address(Get32(loaded.bytes, importRaw + 12));
    const uint32_t resources = loaded.Address(loaded.Directory(2));
    const uint32_t iat = loaded.Address(loaded.Directory(12));
    const uint32_t data0 = loaded.Address(0x5000);
    struct Expected {
        uint32_t index;
        GuestExtent extent;
    };
    const Expected expected[] = {
        {0, {0, 0}},
        {1, {imports, dllName + uint32_t(sizeof "kernel32.dll")}},
        {2, {resources, resources + loaded.layout.directories[2].size}},
        {3, {0, 0}},
        {5, {data0, data0 + 0x20}},
        {6, {data0, data0 + 0x140}},
        {9, {data0 + 0x80, data0 + 0x98}},
        {12, {iat, iat + loaded.layout.directories[12].size}},
    };
    for (const Expected& e : expected) {
        EXPECT_EQ(engine.directoryExtents[e.index].start, e.extent.start) << e.index;
        EXPECT_EQ(engine.directoryExtents[e.index].end, e.extent.end) << e.index;
    }
}

TEST(MeasureDirectories, EndsStayInsideTheImage) {
    PeImage image = scx_test::Pe32Program();
    image.directories[5] = {0x1000, 0x7FFFFFFF};
    image.directories[2] = {0x1000, 0x10};  // the code read as a resource root
    image.numberOfRvaAndSizes = 6;
    image.directories[12] = {0x1000, 0x10};  // beyond NumberOfRvaAndSizes
    Loaded loaded(image);
    loaded.engine.MeasureDirectories();
    const uint32_t start = loaded.Address(0x1000);
    EXPECT_EQ(loaded.engine.directoryExtents[5].start, start);
    EXPECT_EQ(loaded.engine.directoryExtents[5].end, start);
    EXPECT_EQ(loaded.engine.directoryExtents[2].end, start + 16);
    EXPECT_EQ(loaded.engine.directoryExtents[12].start, 0u);
}

// A program whose last section holds `tail` as raw data, with nothing
// measured before it.
struct Tail : Loaded {
    explicit Tail(const Bytes& tail) : Loaded(Image(tail)) { engine.FindTailDataRegions(); }
    static PeImage Image(const Bytes& tail) {
        PeImage image = scx_test::Pe32Program();
        image.imports.clear();
        image.sections.push_back({".virus", tail});
        return image;
    }
    uint32_t Start() const { return engine.imageBase + layout.virtualAddress.back(); }
};

Bytes Blocks(std::initializer_list<std::pair<uint32_t, uint8_t>> runs) {
    Bytes bytes;
    for (const auto& [length, value] : runs) {
        bytes.insert(bytes.end(), length, value);
    }
    return bytes;
}

TEST(FindTailDataRegions, ALastOpenRegionCountsWhenLong) {
    // The window ends with the data: 5000 bytes, 17 zeros, then 8295 or 7783
    // bytes up to the end of the section (a multiple of the file alignment).
    for (const uint32_t last : {8295u, 7783u}) {
        Tail tail(Blocks({{5000, 0x11}, {17, 0}, {last, 0x22}}));
        const uint32_t start = tail.Start();
        ASSERT_EQ(tail.engine.tailRegionCount, last >= 0x2001 ? 2u : 1u) << last;
        EXPECT_EQ(tail.engine.tailRegions[0].start, start);
        EXPECT_EQ(tail.engine.tailRegions[0].end, start + 5000);
        if (last >= 0x2001) {
            EXPECT_EQ(tail.engine.tailRegions[1].start, start + 5017);
            EXPECT_EQ(tail.engine.tailRegions[1].end, start + 5017 + last);
        }
    }
}

TEST(FindTailDataRegions, SixteenZerosDoNotSplit) {
    Tail tail(Blocks({{100, 1}, {16, 0}, {100, 2}, {17, 0}, {5000, 0}}));
    ASSERT_EQ(tail.engine.tailRegionCount, 1u);
    EXPECT_EQ(tail.engine.tailRegions[0].end - tail.engine.tailRegions[0].start, 216u);
}

TEST(FindTailDataRegions, KeepsTheLast32) {
    Bytes bytes;
    for (uint32_t i = 0; i < 40; ++i) {
        bytes.insert(bytes.end(), {uint8_t(i + 1)});
        bytes.insert(bytes.end(), 17, 0);
    }
    bytes.resize(4096, 0);
    Tail tail(bytes);
    ASSERT_EQ(tail.engine.tailRegionCount, 32u);
    EXPECT_EQ(tail.engine.tailRegions[0].start, tail.Start() + 8 * 18);
    EXPECT_EQ(tail.engine.tailRegions[31].start, tail.Start() + 39 * 18);
}

TEST(FindTailDataRegions, WindowBounds) {
    // Only the last 128 KiB of a long section are searched.
    Bytes longer(0x30000, 0);
    longer[0x100] = 1;
    longer[0x2FF00] = 2;
    Tail wide(longer);
    ASSERT_EQ(wide.engine.tailRegionCount, 1u);
    EXPECT_EQ(wide.engine.tailRegions[0].start, wide.Start() + 0x2FF00);

    // A window shorter than a page is not searched.
    Tail small(Bytes(0xE00, 7));
    EXPECT_EQ(small.engine.tailRegionCount, 0u);

    // Measured directories move the window's start.
    Tail moved(Blocks({{0x100, 1}, {17, 0}, {0x2000, 0}}));
    ASSERT_EQ(moved.engine.tailRegionCount, 1u);
    moved.engine.directoryExtents[2] = {0, moved.Start() + 0x80};
    moved.engine.FindTailDataRegions();
    ASSERT_EQ(moved.engine.tailRegionCount, 1u);
    EXPECT_EQ(moved.engine.tailRegions[0].start, moved.Start() + 0x80);
}

}  // namespace
