// PE header reading and classification, the import and resource walks of
// the loaded image, and the section cutters, over any file.
#include <cstdint>
#include <cstdlib>

#include "remover/engine.h"
#include "tests/remover/fake_machine.h"
#include "tests/remover/memory_file.h"

namespace {

// Larger images are not laid out in the fake guest: the walks are bounded by
// what they read, not by the image's size.
constexpr uint32_t kGuestImageLimit = 0x400000;

void Check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const scx_test::Bytes sample(data, data + size);
    auto file = scx_test::MemoryFile(sample);
    TRemover engine;
    engine.stream = file.get();
    Check(engine.ClassifyFile() == kResultSuccess);
    Check(engine.fileSize == size);
    const bool image = engine.fileKind == FileKindPeProgram || engine.fileKind == FileKindPeDll ||
                       engine.fileKind == FileKindNativeDriver;
    Check(!image || engine.headers.optional != nullptr);
    const uint32_t section = engine.SectionIndexOfAddress(engine.entryVa);
    Check(section == 0xFFFFFFFF || section < engine.headers.file->NumberOfSections);

    scx_test::FakeProcess process;
    if (engine.headers.optional != nullptr &&
        scx_test::LoadGuestImage(process, sample, kGuestImageLimit)) {
        engine.process = process.process();
        engine.MeasureDirectories();
        for (const GuestExtent& extent : engine.directoryExtents) {
            Check(extent.start <= extent.end);
        }
        Check(engine.tailRegionCount <= kTailRegionLimit);
        engine.FindResource(3, 1);
        engine.FindResource("BIN", "config");
    }

    // The cutters work on their own reading of the headers; a file never grows.
    for (int cutter = 0; cutter < 2; ++cutter) {
        auto copy = scx_test::MemoryFile(sample);
        PeHeaders headers{};
        if (PeReadHeaders(copy.get(), &headers, nullptr, 0) != kResultSuccess) {
            Check(headers.dos == nullptr);
            break;
        }
        if (cutter == 0) {
            const PeSectionHeader* last =
                headers.sections != nullptr ? &headers.sections[headers.file->NumberOfSections - 1]
                                            : nullptr;
            PeTruncateLastSection(copy.get(), &headers, last ? last->VirtualSize / 2 : 0,
                                  last ? last->SizeOfRawData / 2 : 0);
        } else {
            PeRemoveLastSection(copy.get(), &headers, 0x1000);
        }
        PeFreeHeaders(&headers);
        Check(scx_test::StreamBytes(*copy).size() <= size);
    }
    return 0;
}
