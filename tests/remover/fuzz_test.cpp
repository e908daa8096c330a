// A short seeded mutation run over everything in the engine that reads
// outside data: classification and header parsing, section arithmetic, the
// walks of the loaded image in guest memory, the two section cutters and the
// signature matcher. The sanitizer build turns any read out of bounds or any
// undefined arithmetic into a failure; the checks here are the invariants
// that hold for every input.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "remover/engine.h"
#include "tests/remover/fake_machine.h"
#include "tests/remover/memory_file.h"

namespace {

using scx_test::Bytes;
using scx_test::BuildPe;
using scx_test::PeImage;

constexpr int kRoundsPerSeed = 4000;
constexpr uint32_t kGuestImageLimit = 0x100000;

std::vector<Bytes> Seeds() {
    PeImage program = scx_test::Pe32Program({0x55, 0x8B, 0xEC, 0xC3});
    program.resources = {{"BIN", 103, 0x409, {1, 2, 3}}, {10, "Config", 0, Bytes(40, 0xAA)}};
    program.directories[6] = {0x1000, 28};
    program.directories[9] = {0x1010, 24};
    PeImage wide = scx_test::Pe64Program();
    wide.resources = {{3, 1, 0x409, {7}}};
    PeImage infected = scx_test::Pe32Program(Bytes(0x300, 0x90));
    infected.sections.push_back({".virus", Bytes(0x1200, 0xCC)});
    infected.overlay = Bytes(0x20, 0xEE);
    return {BuildPe(program), BuildPe(scx_test::Pe32Dll()), BuildPe(scx_test::Pe32Driver()),
            BuildPe(wide), BuildPe(infected)};
}

uint32_t Interesting(std::mt19937& random, size_t size) {
    const uint32_t values[] = {0,          1,          0x40,       0xFF,      0xFFFF,
                               0x1000,     0x7FFFFFFF, 0x80000000, 0x80000010, 0xFFFFFFFF,
                               0xFFFFFFF0, uint32_t(size)};
    if (random() % 3 == 0) {
        return random();
    }
    return values[random() % std::size(values)];
}

// One to four changes: a byte, a 16- or 32-bit value (most often in the
// headers), or a shorter file.
void Mutate(Bytes& sample, std::mt19937& random) {
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < changes && sample.size() > 4; ++i) {
        const size_t span = random() % 4 != 0 ? std::min<size_t>(sample.size(), 0x400) : sample.size();
        const size_t at = random() % (span - 3);
        switch (random() % 5) {
            case 0:
                sample[at] ^= static_cast<uint8_t>(1u << (random() % 8));
                break;
            case 1:
                scx_test::Put16(sample, at, static_cast<uint16_t>(Interesting(random, sample.size())));
                break;
            case 2:
            case 3:
                scx_test::Put32(sample, at & ~size_t(3), Interesting(random, sample.size()));
                break;
            default:
                sample.resize(random() % sample.size());
                break;
        }
    }
}

// How many mutants got how far: a run whose mutants all fail early tests
// nothing.
struct Reached {
    int headers = 0;
    int guest = 0;
    int cut = 0;
};

void Exercise(const Bytes& sample, std::mt19937& random, Reached* reached) {
    auto file = scx_test::MemoryFile(sample);
    TRemover engine;
    engine.stream = file.get();
    ASSERT_EQ(engine.ClassifyFile(), 0u);
    ASSERT_EQ(engine.fileSize, sample.size());
    if (engine.fileKind != FileKindOther && engine.fileKind != FileKindHtml &&
        engine.fileKind != FileKindOleCompound) {
        ASSERT_NE(engine.headers.optional, nullptr);
    }
    reached->headers += engine.headers.optional != nullptr ? 1 : 0;
    for (int i = 0; i < 4; ++i) {
        const uint32_t address = i == 0 ? engine.entryVa : uint32_t(random());
        const uint32_t section = engine.SectionIndexOfAddress(address);
        if (section != 0xFFFFFFFF) {
            ASSERT_LT(section, engine.headers.file->NumberOfSections);
        }
        engine.AddressToFileOffset(address);
        engine.RvaToFileOffset(address);
    }

    scx_test::FakeProcess process;
    if (engine.headers.optional != nullptr &&
        scx_test::LoadGuestImage(process, sample, kGuestImageLimit)) {
        engine.process = process.process();
        ++reached->guest;
        engine.MeasureDirectories();
        for (const GuestExtent& extent : engine.directoryExtents) {
            ASSERT_LE(extent.start, extent.end);
        }
        ASSERT_LE(engine.tailRegionCount, kTailRegionLimit);
        engine.FindResource("BIN", 103);
        engine.FindResource(10, "config");
        engine.FindResource(3, 1);
    }

    // The cutters work on their own reading of the headers; a file never grows.
    auto copy = scx_test::MemoryFile(sample);
    PeHeaders headers{};
    if (PeReadHeaders(copy.get(), &headers, nullptr, 0) == kResultSuccess) {
        ++reached->cut;
        if (random() % 2 == 0) {
            PeTruncateLastSection(copy.get(), &headers, Interesting(random, sample.size()),
                                  Interesting(random, sample.size()));
        } else {
            PeRemoveLastSection(copy.get(), &headers, random() % 2 == 0 ? 0 : 0x1000);
        }
        PeFreeHeaders(&headers);
        ASSERT_LE(scx_test::StreamBytes(*copy).size(), sample.size());
    } else {
        ASSERT_EQ(headers.dos, nullptr);
    }
}

TEST(ParserFuzz, MutatedSamples) {
    std::mt19937 random(0x5C0);
    Reached reached;
    for (const Bytes& seed : Seeds()) {
        for (int round = 0; round < kRoundsPerSeed; ++round) {
            Bytes sample = seed;
            Mutate(sample, random);
            Exercise(sample, random, &reached);
            if (HasFatalFailure()) {
                FAIL() << "round " << round << " of a " << seed.size() << "-byte seed";
            }
        }
    }
    const int rounds = kRoundsPerSeed * static_cast<int>(Seeds().size());
    EXPECT_GT(reached.headers, rounds / 3);
    EXPECT_GT(reached.guest, rounds / 4);
    EXPECT_GT(reached.cut, rounds / 3);
}

// Well-formed signatures match the bytes made from them; random texts and
// bytes in buffers of their exact size never read past either.
TEST(ParserFuzz, Signatures) {
    std::mt19937 random(0x516);
    const char* const tokens[] = {"E8", "c3", "--", "-5", "a-", "??90", "0F"};
    for (int round = 0; round < 4000; ++round) {
        std::string signature;
        const int count = static_cast<int>(random() % 6);
        for (int i = 0; i < count; ++i) {
            signature += tokens[random() % std::size(tokens)];
        }
        const Bytes bytes =
            scx_test::SignatureBytes(signature, static_cast<uint8_t>(random()), random() % 2 == 0);
        auto exact = std::make_unique<uint8_t[]>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), exact.get());
        ASSERT_TRUE(MatchHexSignature(exact.get(), bytes.size(), signature.c_str())) << signature;
        if (!bytes.empty()) {
            ASSERT_FALSE(MatchHexSignature(exact.get(), bytes.size() - 1, signature.c_str()) &&
                         signature.find("??") == std::string::npos)
                << signature;
        }

        const char alphabet[] = "0123456789ABCDEFabcdef-?Zx";
        const size_t length = random() % 12;
        auto text = std::make_unique<char[]>(length + 1);
        for (size_t i = 0; i < length; ++i) {
            text[i] = alphabet[random() % (sizeof alphabet - 1)];
        }
        text[length] = '\0';
        const size_t size = random() % 8;
        auto data = std::make_unique<uint8_t[]>(size);
        for (size_t i = 0; i < size; ++i) {
            data[i] = static_cast<uint8_t>(random() % 4 == 0 ? 0x90 : random());
        }
        MatchHexSignature(data.get(), size, text.get());
    }
}

}  // namespace
