#include <gtest/gtest.h>

#include <span>
#include <string>

#include "remover/engine.h"
#include "tests/remover/memory_file.h"

namespace {

using scx_test::Bytes;
using scx_test::BuildPe;
using scx_test::MemoryFile;
using scx_test::PeImage;
using scx_test::PeSection;
using scx_test::Put16;
using scx_test::Put32;

Bytes Text(const std::string& text, size_t size = 0) {
    Bytes bytes(text.begin(), text.end());
    bytes.resize(std::max(size, bytes.size()), ' ');
    return bytes;
}

// An HTML start placed at `at` in a 300-byte text.
Bytes TextWith(const std::string& tag, size_t at) {
    Bytes bytes(300, 'x');
    std::copy(tag.begin(), tag.end(), bytes.begin() + static_cast<ptrdiff_t>(at));
    bytes.resize(300);
    return bytes;
}

Bytes Driver(const char* kernel) {
    PeImage image = scx_test::Pe32Driver();
    image.imports = {{"hal.dll", {"KeGetCurrentIrql"}}, {kernel, {"DbgPrint"}}};
    return BuildPe(image);
}

Bytes WithoutRelocations() {
    PeImage image = scx_test::Pe32Driver();
    image.sections.pop_back();
    return BuildPe(image);
}

Bytes Patched(Bytes bytes, size_t offset, uint32_t value) {
    Put32(bytes, offset, value);
    return bytes;
}

struct ClassifyCase {
    const char* name;
    Bytes file;
    uint32_t kind;
};

void ExpectKinds(std::span<const ClassifyCase> cases) {
    for (const ClassifyCase& c : cases) {
        auto file = MemoryFile(c.file);
        TRemover engine;
        engine.stream = file.get();
        EXPECT_EQ(engine.ClassifyFile(), 0u) << c.name;
        EXPECT_EQ(engine.fileKind, c.kind) << c.name;
        EXPECT_EQ(engine.fileSize, c.file.size()) << c.name;
    }
}

TEST(Classify, KindsTable) {
    const Bytes program = BuildPe(scx_test::Pe32Program());
    Bytes mz311 = Text("MZ", 311);
    Bytes mz311Html = mz311;
    std::string doctype = "<!DOCTYPE html>";
    std::copy(doctype.begin(), doctype.end(), mz311Html.begin() + 100);
    Bytes ole(600, 0);
    ole[0] = 0xD0;
    ole[1] = 0xCF;
    ole[2] = 0x11;
    ole[3] = 0xE0;
    Bytes arm = program;
    Put16(arm, 0x84, 0x01C0);
    Bytes truncated(program.begin(), program.begin() + 311);

    const ClassifyCase cases[] = {
        {"empty", {}, FileKindOther},
        {"program", program, FileKindPeProgram},
        {"dll", BuildPe(scx_test::Pe32Dll()), FileKindPeDll},
        {"driver", Driver("ntoskrnl.exe"), FileKindNativeDriver},
        {"driver, name in capitals", Driver("NTOSKRNL.EXE"), FileKindNativeDriver},
        {"driver of another kernel", Driver("ntkrnlpa.exe"), FileKindPeProgram},
        {"a longer name", Driver("ntoskrnl.exe.bak"), FileKindPeProgram},
        {"native without relocations", WithoutRelocations(), FileKindPeProgram},
        {"x64", BuildPe(scx_test::Pe64Program()), FileKindOther},
        {"another processor", arm, FileKindOther},
        {"311 bytes of MZ", mz311, FileKindOther},
        {"311 bytes of MZ with HTML", mz311Html, FileKindHtml},
        {"program cut to 311 bytes", truncated, FileKindOther},
        {"doctype", Text("x <!doctype html><html></html>", 300), FileKindHtml},
        {"html tag", TextWith("<HtMl>", 0), FileKindHtml},
        {"comment", TextWith("<!--", 200), FileKindHtml},
        {"'<' at count - 9", TextWith("<html", 291), FileKindHtml},
        {"'<' within the last 8 bytes", TextWith("<html", 292), FileKindOther},
        {"other '<'", TextWith("<hta <!d- <!-x", 10), FileKindOther},
        {"ole", ole, FileKindOleCompound},
        {"ole magic too short", Bytes{0xD0}, FileKindOther},
        {"e_lfanew past the end", Patched(program, 0x3C, 0x7FFFFFF0), FileKindOther},
        {"e_lfanew at the top", Patched(program, 0x3C, 0xFFFFFFFC), FileKindOther},
        {"section table past the end", Patched(program, 0x86, 0xFFFF), FileKindOther},
        {"optional header magic", Patched(program, 0x98, 0x1234), FileKindOther},
    };
    ExpectKinds(cases);
}

TEST(Classify, ProgramHeadersAndEntry) {
    PeImage image = scx_test::Pe32Program(Bytes(0x400, 0x90));
    image.entryPoint = 0x1010;
    scx_test::PeLayout layout;
    auto file = MemoryFile(BuildPe(image, &layout));
    TRemover engine;
    engine.stream = file.get();
    ASSERT_EQ(engine.ClassifyFile(), 0u);
    ASSERT_NE(engine.headers.dos, nullptr);
    ASSERT_NE(engine.headers.sections, nullptr);
    EXPECT_EQ(engine.headers.file->NumberOfSections, 2);
    EXPECT_EQ(engine.imageBase, 0x400000u);
    EXPECT_EQ(engine.entryVa, 0x401010u);
    EXPECT_EQ(engine.sizeOfImage, layout.sizeOfImage);
    EXPECT_EQ(engine.endOfImage, 0x400000u + layout.sizeOfImage);
    EXPECT_EQ(engine.entryFileOffset, layout.rawPointer[0] + 0x10);

    // An entry point outside every section has no file offset.
    image.entryPoint = 0x100;
    auto outside = MemoryFile(BuildPe(image));
    engine.stream = outside.get();
    ASSERT_EQ(engine.ClassifyFile(), 0u);
    EXPECT_EQ(engine.fileKind, uint32_t(FileKindPeProgram));
    EXPECT_EQ(engine.entryFileOffset, 0xFFFFFFFFu);
}

TEST(Classify, X64HeadersAreReadInThe32BitLayout) {
    auto file = MemoryFile(BuildPe(scx_test::Pe64Program()));
    TRemover engine;
    engine.stream = file.get();
    ASSERT_EQ(engine.ClassifyFile(), 0u);
    EXPECT_EQ(engine.fileKind, uint32_t(FileKindOther));
    ASSERT_NE(engine.headers.optional, nullptr);
    // ImageBase 0x140000000: its high half sits where PE32 keeps ImageBase.
    EXPECT_EQ(engine.imageBase, 1u);
    EXPECT_EQ(engine.entryVa, 1u + 0x1000);
}

TEST(Classify, SmallFilesAreNoImages) {
    const Bytes program = BuildPe(scx_test::Pe32Program());
    auto file = MemoryFile(program);
    TRemover engine;
    engine.stream = file.get();
    engine.fileSize = 311;
    EXPECT_EQ(engine.ParsePeHeaders(program.data(), 311), kResultNotPeImage);
    EXPECT_EQ(engine.headers.dos, nullptr);
    engine.fileSize = 312;
    EXPECT_EQ(engine.ParsePeHeaders(program.data(), 312), 0u);
    EXPECT_NE(engine.headers.dos, nullptr);
}

// A driver whose import table names hal.dll `before` times, then
// ntoskrnl.exe. The table sits in the last section with `rawSize` bytes of
// raw data; descriptors that do not fit follow in the file after it, where
// the loader would see the section's zero fill.
Bytes CraftedDriver(uint32_t before, uint32_t rawSize) {
    constexpr uint32_t kNames = 0x10000;
    constexpr uint32_t kTable = 0x20000;
    PeImage image = scx_test::Pe32Driver();
    image.imports.clear();
    const std::string names("hal.dll\0ntoskrnl.exe\0", 22);
    PeSection text{".names", Bytes(names.begin(), names.end())};
    text.virtualAddress = kNames;
    image.sections.push_back(text);
    Bytes table;
    for (uint32_t i = 0; i <= before; ++i) {
        const size_t at = table.size();
        table.resize(at + 20);
        Put32(table, at + 12, i < before ? kNames : kNames + 8);  // Name
    }
    table.resize(table.size() + 20);
    PeSection idata{".idata"};
    idata.virtualAddress = kTable;
    idata.virtualSize = 0x100000;
    idata.rawSize = rawSize;
    const size_t inside = std::min<size_t>(rawSize, table.size());
    idata.bytes.assign(table.begin(), table.begin() + static_cast<ptrdiff_t>(inside));
    image.sections.push_back(idata);
    image.overlay.assign(table.begin() + static_cast<ptrdiff_t>(inside), table.end());
    image.directories[PeDirectoryImport] = {kTable, uint32_t(table.size())};
    return BuildPe(image);
}

// The import walk stops where the loader would: past the raw data of the
// table's section, or after more libraries than any image names. Each bound
// keeps a crafted file from making the walk read the whole file.
TEST(Classify, TheImportWalkIsBounded) {
    const ClassifyCase cases[] = {
        {"ntoskrnl.exe second", CraftedDriver(1, 0x200), FileKindNativeDriver},
        {"ntoskrnl.exe last in the raw data", CraftedDriver(24, 0x200), FileKindNativeDriver},
        {"ntoskrnl.exe past the raw data", CraftedDriver(25, 0x200), FileKindPeProgram},
        {"ntoskrnl.exe far past the raw data", CraftedDriver(5000, 0x200), FileKindPeProgram},
        {"ntoskrnl.exe the 1024th", CraftedDriver(1023, 0x10000), FileKindNativeDriver},
        {"ntoskrnl.exe the 1025th", CraftedDriver(1024, 0x10000), FileKindPeProgram},
    };
    ExpectKinds(cases);
}

TEST(PeReadHeaders, FailuresLeaveNoBlocks) {
    const Bytes program = BuildPe(scx_test::Pe32Program());
    struct Case {
        const char* name;
        Bytes file;
        uint32_t result;
    };
    Bytes noMagic = program;
    noMagic[0] = 'Z';
    Bytes arm = program;
    Put16(arm, 0x84, 0x01C0);
    const Case cases[] = {
        {"program", program, 0},
        {"no MZ", noMagic, kResultNotPeImage},
        {"another processor", arm, kResultNotPeImage},
        {"bad magic", Patched(program, 0x98, 0x0107), kResultNotPeImage},
        {"short file", Bytes(program.begin(), program.begin() + 0x90), kResultEndOfFile},
        {"table past the end", Patched(program, 0x86, 0x0100), kResultEndOfFile},
    };
    for (const Case& c : cases) {
        auto file = MemoryFile(c.file);
        PeHeaders headers{};
        // The DOS header comes from the bytes given, the rest from the file.
        EXPECT_EQ(PeReadHeaders(file.get(), &headers, c.file.data(), 64), c.result) << c.name;
        if (c.result != 0) {
            EXPECT_EQ(headers.dos, nullptr) << c.name;
            EXPECT_EQ(headers.file, nullptr) << c.name;
            EXPECT_EQ(headers.optional, nullptr) << c.name;
            EXPECT_EQ(headers.sections, nullptr) << c.name;
        }
        PeFreeHeaders(&headers);
    }
}

TEST(PeReadHeaders, NoSectionsGiveNoTable) {
    PeImage image;
    image.entryPoint = 0;
    auto file = MemoryFile(BuildPe(image));
    PeHeaders headers{};
    ASSERT_EQ(PeReadHeaders(file.get(), &headers, nullptr, 0), 0u);
    EXPECT_EQ(headers.file->NumberOfSections, 0);
    EXPECT_EQ(headers.sections, nullptr);
    PeFreeHeaders(&headers);
}

}  // namespace
