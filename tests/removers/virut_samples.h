// Virut's samples: a kit host whose last section is writable code, and the
// appender's marks on any i386 program (a body after the last section's raw
// data, the section grown over it, the entry point in it, a DOS mark). The
// bodies are benign stand-ins given by the tests.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/pe_kit.h"

namespace scx_test {

constexpr uint32_t kVirutWritableCode = 0xE0000060;
constexpr uint32_t kVirutMark = 0x5856;  // DOS word 0x20
constexpr uint32_t kVirutBodyMinimum = 6400;
constexpr uint32_t kVirutPadding = 64;

// Where the appender puts things in one host.
struct VirutLayout {
    uint32_t imageBase;
    uint32_t hostEntry;    // guest address
    uint32_t bodyAddress;  // guest address of the body's first byte
    uint32_t bodyOffset;   // its file offset
    uint32_t lastSection;  // file offset of the last section's header
};

inline VirutLayout VirutLayoutOf(const Bytes& host) {
    const uint32_t lfanew = Get32(host, 0x3C);
    const uint32_t optional = lfanew + 24;
    const uint32_t sections = Get16(host, lfanew + 6);
    const uint32_t last = optional + Get16(host, lfanew + 20) + 40 * (sections - 1);
    VirutLayout layout{};
    layout.imageBase = Get32(host, optional + 28);
    layout.hostEntry = layout.imageBase + Get32(host, optional + 16);
    layout.bodyAddress = layout.imageBase + Get32(host, last + 12) + Get32(host, last + 16);
    layout.bodyOffset = Get32(host, last + 20) + Get32(host, last + 16);
    layout.lastSection = last;
    return layout;
}

// The guest address of the import address table slot of `function`; 0 when
// the host does not import it.
inline uint32_t ImportSlot(const Bytes& host, const std::string& function) {
    const uint32_t lfanew = Get32(host, 0x3C);
    const uint32_t optional = lfanew + 24;
    const uint32_t table = optional + Get16(host, lfanew + 20);
    const uint32_t sections = Get16(host, lfanew + 6);
    const auto offset = [&](uint32_t rva) -> uint32_t {
        for (uint32_t i = 0; i < sections; ++i) {
            const uint32_t header = table + 40 * i;
            const uint32_t va = Get32(host, header + 12);
            const uint32_t raw = Get32(host, header + 16);
            if (rva >= va && rva < va + raw) {
                return Get32(host, header + 20) + rva - va;
            }
        }
        return 0;
    };
    for (uint32_t descriptor = offset(Get32(host, optional + 104));
         descriptor != 0 && Get32(host, descriptor + 12) != 0; descriptor += 20) {
        const uint32_t lookup =
            Get32(host, descriptor) != 0 ? Get32(host, descriptor) : Get32(host, descriptor + 16);
        const uint32_t iat = Get32(host, descriptor + 16);
        for (uint32_t i = 0;; ++i) {
            const uint32_t entry = Get32(host, offset(lookup) + 4 * i);
            if (entry == 0) {
                break;
            }
            if ((entry & 0x80000000u) == 0 &&
                function == reinterpret_cast<const char*>(host.data() + offset(entry) + 2)) {
                return Get32(host, optional + 28) + iat + 4 * i;
            }
        }
    }
    return 0;
}

// A kit program: host code at its entry, the imports the bodies call, and a
// last section of writable code whose 512 bytes end in 32 zeros.
inline Bytes VirutKitHost() {
    PeImage image;
    Bytes last(0x200, 0x11);
    std::fill(last.end() - 32, last.end(), 0);
    image.sections = {
        {".text", Bytes{0x33, 0xC0, 0xC3}, PeContent::Bytes, kSectionCode},
        {".idata", {}, PeContent::Imports, kSectionData},
        {".vdata", last, PeContent::Bytes, kVirutWritableCode},
    };
    image.imports = {
        {"kernel32.dll",
         {"CreateEventA", "CreateMutexA", "CreateSemaphoreA", "GetLastError", "GetTickCount",
          "OpenEventA", "OpenMutexA", "SetProcessAffinityMask", "ExitProcess"}}};
    return BuildPe(image);
}

// The host with `body` (made for VirutLayoutOf(host).bodyAddress) appended to
// its last section, then 64 zeros; the entry point at the body's start.
inline Bytes VirutInfect(const Bytes& host, const Bytes& body) {
    const VirutLayout layout = VirutLayoutOf(host);
    Bytes out(host.begin(), host.begin() + layout.bodyOffset);
    out.insert(out.end(), body.begin(), body.end());
    out.resize(out.size() + kVirutPadding +
               (0x200 - (body.size() + kVirutPadding) % 0x200) % 0x200);
    const uint32_t lfanew = Get32(host, 0x3C);
    const uint32_t optional = lfanew + 24;
    const uint32_t last = layout.lastSection;
    const uint32_t raw = static_cast<uint32_t>(out.size()) - Get32(host, last + 20);
    Put32(out, last + 8, raw);
    Put32(out, last + 16, raw);
    Put32(out, last + 36, Get32(host, last + 36) | 0xE0000000u);
    Put32(out, optional + 56, (Get32(host, last + 12) + raw + 0xFFF) & ~0xFFFu);
    Put32(out, optional + 16, layout.bodyAddress - layout.imageBase);
    Put16(out, 0x20, kVirutMark);
    return out;
}

}  // namespace scx_test
