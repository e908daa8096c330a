// What process creation reads of an image's headers, and the bytes of an
// image that lies in guest memory as its file does.
#include <cstring>

#include "machine/processes.h"

namespace {

constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kSectionLimit = 96;

template <typename T>
T Load(const uint8_t* bytes, uint32_t at) {
    T value;
    std::memcpy(&value, bytes + at, sizeof value);
    return value;
}

}  // namespace

void EmuReadImageFacts(const uint8_t* nt, ImageFacts* facts) {
    constexpr uint32_t kOptional = 24;
    *facts = ImageFacts{};
    facts->machine = Load<uint16_t>(nt, 4);
    facts->characteristics = Load<uint16_t>(nt, 22);
    facts->magic = Load<uint16_t>(nt, kOptional);
    facts->entryRva = Load<uint32_t>(nt, kOptional + 16);
    facts->subsystem = Load<uint16_t>(nt, kOptional + 68);
    if (facts->magic == 0x20B) {
        facts->imageBase = Load<uint64_t>(nt, kOptional + 24);
        facts->stackReserve = Load<uint64_t>(nt, kOptional + 72);
        facts->stackCommit = Load<uint64_t>(nt, kOptional + 80);
    } else {
        facts->imageBase = Load<uint32_t>(nt, kOptional + 28);
        facts->stackReserve = Load<uint32_t>(nt, kOptional + 72);
        facts->stackCommit = Load<uint32_t>(nt, kOptional + 76);
    }
}

uint64_t EmuImageRvaToAddress(CpuContext* context, uint64_t imageBase, uint64_t rva) {
    uint8_t dos[64];
    if (context->read(context, imageBase, sizeof dos, dos) || dos[0] != 'M' || dos[1] != 'Z')
        return 0;
    const uint64_t nt = imageBase + Load<uint32_t>(dos, 0x3C);
    uint8_t headers[24 + 64];
    if (context->read(context, nt, sizeof headers, headers) || std::memcmp(headers, "PE\0\0", 4) != 0)
        return 0;
    const uint32_t sizeOfHeaders = Load<uint32_t>(headers, 24 + 60);
    if (rva < sizeOfHeaders)
        return imageBase + rva;
    const uint16_t count = Load<uint16_t>(headers, 6);
    uint64_t at = nt + 24 + Load<uint16_t>(headers, 20);
    for (uint32_t i = 0; i < count && i < kSectionLimit; ++i, at += kSectionHeaderSize) {
        uint8_t section[kSectionHeaderSize];
        if (context->read(context, at, sizeof section, section))
            return 0;
        const uint32_t virtualAddress = Load<uint32_t>(section, 12);
        const uint32_t rawSize = Load<uint32_t>(section, 16);
        if (rva >= virtualAddress && rva - virtualAddress < rawSize)
            return imageBase + Load<uint32_t>(section, 20) + (rva - virtualAddress);
    }
    return 0;
}
