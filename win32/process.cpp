// Matching a running process by its entry code or by the target of a patched
// function, over a reader of its memory. A read that comes back short is no
// match: the bytes after it were never read.
#include "remover/engine.h"
#include "win32/win32.h"

namespace {

bool ReadWhole(const W32ProcessReader& reader, uint64_t address, void* buffer, size_t count) {
    return reader.read(reader.context, address, buffer, count) == count;
}

int32_t Signed32(const uint8_t* bytes) {
    return static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) | (bytes[1] << 8) |
                                (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24));
}

constexpr size_t kEntryCodeBytes = 128;
constexpr size_t kCallTargetBytes = 80;
constexpr uint16_t kImageFileDll = 0x2000;

}  // namespace

bool W32MatchEntryCode(const W32ProcessReader& reader, uint64_t base, const char* signature) {
    uint8_t dos[64];
    if (!ReadWhole(reader, base, dos, sizeof(dos)) || dos[0] != 'M' || dos[1] != 'Z') {
        return false;
    }
    const int32_t peOffset = Signed32(dos + 0x3C);
    if (peOffset <= 3) {
        return false;
    }
    uint8_t pe[248];
    if (!ReadWhole(reader, base + static_cast<uint32_t>(peOffset), pe, sizeof(pe)) ||
        pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0) {
        return false;
    }
    const uint16_t characteristics = static_cast<uint16_t>(pe[0x16] | (pe[0x17] << 8));
    if ((characteristics & kImageFileDll) != 0) {
        return false;
    }
    const uint32_t entry = static_cast<uint32_t>(Signed32(pe + 0x28));
    uint8_t code[kEntryCodeBytes];
    return ReadWhole(reader, base + entry, code, sizeof(code)) &&
           MatchHexSignature(code, sizeof(code), signature);
}

bool W32MatchCallTarget(const W32ProcessReader& reader, uint64_t address, const char* signature) {
    uint8_t head[16];
    if (!ReadWhole(reader, address, head, sizeof(head)) || (head[0] != 0xE8 && head[0] != 0xE9)) {
        return false;
    }
    const uint64_t target = address + 5 + static_cast<int64_t>(Signed32(head + 1));
    uint8_t code[kCallTargetBytes];
    return ReadWhole(reader, target, code, sizeof(code)) &&
           MatchHexSignature(code, sizeof(code), signature);
}
