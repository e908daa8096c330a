#include <gtest/gtest.h>

#include "remover/pe.h"
#include "tests/remover/memory_file.h"

namespace {

using scx_test::Bytes;
using scx_test::BuildPe;
using scx_test::Get32;
using scx_test::MemoryFile;
using scx_test::PeImage;
using scx_test::PeLayout;
using scx_test::Put16;
using scx_test::Put32;
using scx_test::StreamBytes;

constexpr uint32_t kLast = 2;  // index of the appended section

// A program with a data section and an appended ".virus" section of 0x1800
// bytes, followed by an overlay.
PeImage Infected() {
    PeImage image = scx_test::Pe32Program(Bytes(0x300, 0x90));
    image.imports.clear();
    image.sections.push_back({".data", Bytes(0x200, 0x11)});
    image.sections.push_back({".virus", Bytes(0x1800, 0xCC), scx_test::PeContent::Bytes,
                              scx_test::kSectionCode});
    image.overlay = Bytes(0x40, 0xEE);
    return image;
}

size_t SectionField(const PeLayout& layout, uint32_t index, uint32_t offset) {
    return layout.sectionTable + 40 * index + offset;
}

struct Opened {
    std::unique_ptr<ZamtorBasMemoryStream> file;
    PeHeaders headers{};
    ~Opened() { PeFreeHeaders(&headers); }
};

void Open(Opened* opened, const Bytes& bytes) {
    opened->file = MemoryFile(bytes);
    ASSERT_EQ(PeReadHeaders(opened->file.get(), &opened->headers, nullptr, 0), 0u);
}

// The original bytes up to the last section's new raw end, with its new sizes
// and the SizeOfImage that follows from them.
Bytes Truncated(const Bytes& original, const PeLayout& layout, uint32_t virtualSize,
                uint32_t rawSize) {
    Bytes expected(original.begin(), original.begin() + layout.rawPointer[kLast] + rawSize);
    Put32(expected, SectionField(layout, kLast, 8), virtualSize);
    Put32(expected, SectionField(layout, kLast, 16), rawSize);
    Put32(expected, layout.optionalHeader + 56,
          layout.virtualAddress[kLast] + (virtualSize + 0xFFF) / 0x1000 * 0x1000);
    return expected;
}

TEST(PeTruncateLastSection, CutsZeroesAndRewritesTheHeaders) {
    PeLayout layout;
    const Bytes original = BuildPe(Infected(), &layout);
    Opened opened;
    Open(&opened, original);
    ASSERT_EQ(PeTruncateLastSection(opened.file.get(), &opened.headers, 0x7F0, 0x800), 0u);
    EXPECT_EQ(StreamBytes(*opened.file), Truncated(original, layout, 0x7F0, 0x800));
    EXPECT_EQ(opened.headers.sections[kLast].SizeOfRawData, 0x800u);
}

TEST(PeTruncateLastSection, AnEqualRawSizeStillCutsTheOverlay) {
    PeLayout layout;
    const Bytes original = BuildPe(Infected(), &layout);
    Opened opened;
    Open(&opened, original);
    ASSERT_EQ(PeTruncateLastSection(opened.file.get(), &opened.headers, 0x1800, 0x1800), 0u);
    const Bytes expected(original.begin(), original.end() - 0x40);
    EXPECT_EQ(StreamBytes(*opened.file), expected);
}

TEST(PeTruncateLastSection, RefusalsChangeNothing) {
    const Bytes original = BuildPe(Infected());
    struct Case {
        uint32_t virtualSize;
        uint32_t rawSize;
        uint32_t result;
    };
    for (const Case& c : {Case{0x1801, 0x800, kResultInvalidArgument}, Case{0x800, 0x1A00, 0}}) {
        Opened opened;
        Open(&opened, original);
        EXPECT_EQ(PeTruncateLastSection(opened.file.get(), &opened.headers, c.virtualSize,
                                        c.rawSize),
                  c.result);
        EXPECT_EQ(StreamBytes(*opened.file), original);
    }
    PeImage empty;
    Opened none;
    Open(&none, BuildPe(empty));
    EXPECT_EQ(PeTruncateLastSection(none.file.get(), &none.headers, 0, 0), kResultFailed);
}

// The optional header goes back with the file's own length: a longer one
// keeps its bytes past the 224 held, a shorter one lets the table follow it.
TEST(PeTruncateLastSection, OptionalHeadersOfOtherLengths) {
    for (const uint16_t length : {uint16_t(224 + 16), uint16_t(224 - 16)}) {
        PeImage image = Infected();
        image.sizeOfOptionalHeader = length;
        image.numberOfRvaAndSizes = 14;
        PeLayout layout;
        Bytes original = BuildPe(image, &layout);
        for (uint32_t i = 224; i < length; ++i) {
            original[layout.optionalHeader + i] = 0xAB;
        }
        Opened opened;
        Open(&opened, original);
        ASSERT_EQ(PeTruncateLastSection(opened.file.get(), &opened.headers, 0x800, 0x800), 0u);
        EXPECT_EQ(StreamBytes(*opened.file), Truncated(original, layout, 0x800, 0x800)) << length;
    }
}

// A raw end past the end of the file: the cut never makes the file longer.
TEST(PeTruncateLastSection, NeverGrowsTheFile) {
    PeLayout layout;
    Bytes original = BuildPe(Infected(), &layout);
    original.resize(layout.rawPointer[kLast] + 0x100);
    Opened opened;
    Open(&opened, original);
    ASSERT_EQ(PeTruncateLastSection(opened.file.get(), &opened.headers, 0x1000, 0x1000), 0u);
    EXPECT_EQ(StreamBytes(*opened.file).size(), original.size());
}

TEST(PeRemoveLastSection, DropsTheSectionAndCutsTheFile) {
    PeLayout layout;
    const Bytes original = BuildPe(Infected(), &layout);
    Opened opened;
    Open(&opened, original);
    ASSERT_EQ(PeRemoveLastSection(opened.file.get(), &opened.headers, 0x1234), 0u);

    Bytes expected(original.begin(), original.begin() + layout.rawPointer[kLast]);
    Put16(expected, layout.fileHeader + 2, 2);
    Put32(expected, layout.optionalHeader + 16, 0x1234);
    Put32(expected, layout.optionalHeader + 56, layout.virtualAddress[kLast]);
    std::fill_n(expected.begin() + static_cast<ptrdiff_t>(SectionField(layout, kLast, 0)), 40, 0);
    EXPECT_EQ(StreamBytes(*opened.file), expected);

    // Once more with the same headers, keeping the entry point.
    ASSERT_EQ(PeRemoveLastSection(opened.file.get(), &opened.headers, 0), 0u);
    const Bytes twice = StreamBytes(*opened.file);
    EXPECT_EQ(twice.size(), layout.rawPointer[1]);
    EXPECT_EQ(scx_test::Get16(twice, layout.fileHeader + 2), 1);
    EXPECT_EQ(Get32(twice, layout.optionalHeader + 16), 0x1234u);
    EXPECT_EQ(Get32(twice, layout.optionalHeader + 56), layout.virtualAddress[1]);
}

TEST(PeRemoveLastSection, OneSectionWritesNothing) {
    PeImage image = scx_test::Pe32Program();
    image.imports.clear();
    const Bytes original = BuildPe(image);
    Opened opened;
    Open(&opened, original);
    EXPECT_EQ(PeRemoveLastSection(opened.file.get(), &opened.headers, 0x1000), kResultFailed);
    EXPECT_EQ(StreamBytes(*opened.file), original);
}

// A last section without raw data (pointer 0) leaves the file's bytes and
// length alone apart from the headers, whatever its raw size says; a huge raw
// size never makes the file grow.
TEST(PeRemoveLastSection, OddRawFields) {
    PeLayout layout;
    const Bytes original = BuildPe(Infected(), &layout);
    struct Case {
        uint32_t pointer;
        uint32_t size;
        size_t length;
    };
    const Case cases[] = {
        {0, 0x1800, original.size()},
        {layout.rawPointer[kLast], 0xFFFFFF00, layout.rawPointer[kLast]},
    };
    for (const Case& c : cases) {
        Bytes bytes = original;
        Put32(bytes, SectionField(layout, kLast, 16), c.size);
        Put32(bytes, SectionField(layout, kLast, 20), c.pointer);
        Opened opened;
        Open(&opened, bytes);
        ASSERT_EQ(PeRemoveLastSection(opened.file.get(), &opened.headers, 0), 0u);
        const Bytes after = StreamBytes(*opened.file);
        ASSERT_EQ(after.size(), c.length);
        EXPECT_EQ(after[0], 'M');
        EXPECT_TRUE(std::equal(after.begin() + static_cast<ptrdiff_t>(layout.rawPointer[0]),
                               after.begin() + static_cast<ptrdiff_t>(layout.rawPointer[kLast]),
                               original.begin() + static_cast<ptrdiff_t>(layout.rawPointer[0])));
        if (c.pointer == 0) {
            EXPECT_EQ(after[layout.rawPointer[kLast]], 0xCC);
        }
    }
}

// A stream that refuses every write.
class ReadOnlyStream : public ZamtorBasMemoryStream {
public:
    uint32_t WriteAt(int64_t, const void*, uint32_t, uint32_t* count) override {
        if (count != nullptr) {
            *count = 0;
        }
        return 0xE0010058;
    }
    uint32_t SetSize(uint64_t) override { return 0xE0010058; }
};

TEST(PeRemoveLastSection, AFailedWriteStopsAtOnce) {
    const Bytes original = BuildPe(Infected());
    ReadOnlyStream stream;
    uint32_t count = 0;
    stream.ZamtorBasMemoryStream::WriteAt(0, original.data(), uint32_t(original.size()), &count);
    PeHeaders headers{};
    ASSERT_EQ(PeReadHeaders(&stream, &headers, nullptr, 0), 0u);
    EXPECT_EQ(PeRemoveLastSection(&stream, &headers, 0), 0xE0010058u);
    EXPECT_EQ(PeTruncateLastSection(&stream, &headers, 0, 0), 0xE0010058u);
    EXPECT_EQ(StreamBytes(stream), original);
    PeFreeHeaders(&headers);
}

}  // namespace
