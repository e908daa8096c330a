// What the removers share: the file callback that asks for emulation, the
// frame of PE heals and the reading of a signature at an offset.
#include <gtest/gtest.h>

#include "remover/app.h"
#include "removers/removers.h"
#include "tests/remover/memory_file.h"
#include "tests/support/samples.h"

namespace {

using scx_test::Bytes;

TEST(RemoverShared, OnlyI386ProgramsAreEmulated) {
    const struct {
        const char* name;
        Bytes file;
        uint32_t action;
    } cases[] = {
        {"program", scx_test::CleanProgram(1), RemoverActionEmulate},
        {"dll", scx_test::CleanDll(2), RemoverActionNothing},
        {"driver", scx_test::BuildPe(scx_test::Pe32Driver()), RemoverActionNothing},
        {"x64 program", scx_test::BuildPe(scx_test::Pe64Program()), RemoverActionNothing},
        {"document", scx_test::CleanDocument(), RemoverActionNothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TRemover engine;
        RemoverDescriptor descriptor{};
        descriptor.size = sizeof descriptor;
        descriptor.OnFileClassified = RemoverShared::ClassifyPeForEmulation;
        ASSERT_EQ(engine.InstallDescriptor(&descriptor), kResultSuccess);
        auto file = scx_test::MemoryFile(c.file);
        engine.ScanStream(file.get());
        // The engine has no emulation pass yet: the asked action stays visible.
        EXPECT_EQ(engine.Descriptor()->action, c.action);
    }
}

TEST(RemoverShared, MatchAtReadsTheBytesAtTheOffset) {
    Bytes bytes(100, 0);
    bytes[40] = 0x4D;
    bytes[41] = 0x5A;
    auto file = scx_test::MemoryFile(bytes);
    EXPECT_TRUE(RemoverShared::MatchAt(file.get(), 40, 2, "4D5A"));
    EXPECT_FALSE(RemoverShared::MatchAt(file.get(), 41, 2, "4D5A"));
    EXPECT_TRUE(RemoverShared::MatchAt(file.get(), 98, 2, "0000"));
    // Bytes the file does not have match nothing.
    EXPECT_FALSE(RemoverShared::MatchAt(file.get(), 99, 2, "00--"));
    EXPECT_FALSE(RemoverShared::MatchAt(file.get(), 1ull << 40, 2, "----"));
    EXPECT_FALSE(RemoverShared::MatchAt(file.get(), 0, 257, "00"));
}

// A repair that stamps the headers and writes them back.
uint32_t StampAndWrite(TRemover*, ZamtorBasSeekableStream* stream, PeHeaders* headers) {
    headers->file->TimeDateStamp = 0x11223344;
    headers->optional->AddressOfEntryPoint += 0x10;
    headers->sections[0].Characteristics |= 0x80000000;
    return PeWriteHeaders(stream, *headers);
}

uint32_t Refuse(TRemover*, ZamtorBasSeekableStream*, PeHeaders* headers) {
    EXPECT_NE(headers->dos, nullptr);
    return 0xE0018F12;
}

TEST(RemoverShared, HealPeGivesTheHeadersAndTakesThemBack) {
    scx_test::PeLayout layout;
    const Bytes before = scx_test::BuildPe(scx_test::Pe32Program(Bytes(0x300, 0x90)), &layout);
    auto file = scx_test::MemoryFile(before);
    TRemover engine;
    EXPECT_EQ(RemoverShared::HealPe(&engine, file.get(), StampAndWrite), kResultSuccess);
    Bytes expected = before;
    scx_test::Put32(expected, layout.fileHeader + 4, 0x11223344);
    scx_test::Put32(expected, layout.optionalHeader + 16,
                    scx_test::Get32(before, layout.optionalHeader + 16) + 0x10);
    scx_test::Put32(expected, layout.sectionTable + 36,
                    scx_test::Get32(before, layout.sectionTable + 36) | 0x80000000);
    EXPECT_EQ(scx_test::StreamBytes(*file), expected);

    EXPECT_EQ(RemoverShared::HealPe(&engine, file.get(), Refuse), 0xE0018F12u);
    auto text = scx_test::MemoryFile(Bytes(400, 'x'));
    EXPECT_EQ(RemoverShared::HealPe(&engine, text.get(), Refuse), kResultNotPeImage);
}

}  // namespace
