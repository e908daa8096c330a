// The RAR reader over any archive: every stored member it offers is copied
// out whole, and never more than the archive holds.
#include <cstdint>
#include <cstdlib>

#include "native/rar.h"
#include "native/shared.h"
#include "tests/remover/memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto archive = scx_test::MemoryFile(scx_test::Bytes(data, data + size));
    RarReader reader{};
    if (PlatRarOpen(&reader, archive.get()) != kResultSuccess) {
        PlatRarClose(&reader);
        return 0;
    }
    uint64_t previous = 0;
    while (PlatRarNextEntry(&reader) == kResultSuccess) {
        // Blocks only move forward, so no archive is walked for ever.
        if (reader.offset <= previous && previous != 0) {
            std::abort();
        }
        previous = reader.offset;
        ZamtorBasMemoryStream member;
        if (PlatRarExtractEntry(&reader, &member) == kResultSuccess) {
            uint64_t extracted = 0;
            member.GetSize(&extracted);
            if (extracted > size) {
                std::abort();
            }
        }
    }
    PlatRarClose(&reader);
    return 0;
}
