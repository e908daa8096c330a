#include "tests/remover/fake_machine.h"

#include <algorithm>
#include <cstring>

#include "machine/machine.h"

namespace {

constexpr uint64_t kPage = 4096;

using scx_test::FakeProcess;

FakeProcess* Fake(EmuProcess* process) {
    return reinterpret_cast<FakeProcess*>(process);
}

uint8_t* Byte(FakeProcess* process, uint64_t address) {
    const auto page = process->pages.find(address / kPage);
    return page == process->pages.end() ? nullptr : page->second.data() + address % kPage;
}

// Bounds-checked reads of the file being loaded: zero past its end.
uint32_t FileWord(const scx_test::Bytes& file, uint64_t offset, uint32_t size) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < size; ++i) {
        if (offset + i < file.size()) {
            value |= uint32_t(file[offset + i]) << (8 * i);
        }
    }
    return value;
}

}  // namespace

bool EmuHostReadGuest(EmuProcess* guest, uint64_t address, void* buffer, uint32_t length,
                      uint32_t* count, uint8_t /*mode*/) {
    FakeProcess* process = Fake(guest);
    ++process->reads;
    auto* out = static_cast<uint8_t*>(buffer);
    *count = 0;
    for (uint32_t i = 0; i < length; ++i) {
        const uint8_t* byte = Byte(process, (address + i) & 0xFFFFFFFF);
        out[i] = byte != nullptr ? *byte : 0;
        *count += byte != nullptr ? 1 : 0;
    }
    return true;
}

bool EmuHostWriteGuest(EmuProcess* guest, uint64_t address, const void* data, uint32_t length,
                       uint32_t* count) {
    FakeProcess* process = Fake(guest);
    *count = 0;
    if (process->exiting) {
        return false;
    }
    const auto* in = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t* byte = Byte(process, (address + i) & 0xFFFFFFFF);
        if (byte == nullptr) {
            return false;
        }
        *byte = in[i];
        ++*count;
    }
    return true;
}

namespace scx_test {

void MapGuest(FakeProcess& process, uint64_t address, uint64_t length) {
    for (uint64_t page = address / kPage; page * kPage < address + length; ++page) {
        process.pages.try_emplace(page, kPage, 0);
    }
}

void PokeGuest(FakeProcess& process, uint64_t address, const Bytes& bytes) {
    MapGuest(process, address, bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        *Byte(&process, address + i) = bytes[i];
    }
}

Bytes PeekGuest(FakeProcess& process, uint64_t address, uint32_t length) {
    Bytes out(length);
    uint32_t count = 0;
    EmuHostReadGuest(process.process(), address, out.data(), length, &count, 0);
    return out;
}

bool LoadGuestImage(FakeProcess& process, const Bytes& file, uint32_t limit) {
    const uint32_t lfanew = FileWord(file, 0x3C, 4);
    const uint64_t fileHeader = uint64_t(lfanew) + 4;
    const uint64_t optional = uint64_t(lfanew) + 24;
    if (optional + 64 > file.size()) {
        return false;
    }
    const uint32_t sections = FileWord(file, fileHeader + 2, 2);
    const uint64_t table = optional + FileWord(file, fileHeader + 16, 2);
    const uint32_t base = FileWord(file, optional + 28, 4);
    const uint32_t size = FileWord(file, optional + 56, 4);
    if (size == 0 || size > limit || uint64_t(base) + size > 0x100000000) {
        return false;
    }
    MapGuest(process, base, size);
    const auto copy = [&](uint64_t from, uint32_t to, uint64_t length) {
        length = std::min<uint64_t>(length, size - std::min(size, to));
        for (uint64_t i = 0; i < length && from + i < file.size(); ++i) {
            *Byte(&process, base + to + i) = file[from + i];
        }
    };
    copy(0, 0, FileWord(file, optional + 60, 4));
    for (uint32_t i = 0; i < sections; ++i) {
        const uint64_t header = table + 40 * uint64_t(i);
        const uint32_t virtualSize = FileWord(file, header + 8, 4);
        const uint32_t address = FileWord(file, header + 12, 4);
        const uint32_t rawSize = FileWord(file, header + 16, 4);
        copy(FileWord(file, header + 20, 4), address,
             virtualSize == 0 ? rawSize : std::min(rawSize, virtualSize));
    }
    return true;
}

}  // namespace scx_test
