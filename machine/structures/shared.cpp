// The shared user data page and the read-only shared memory with its static
// server data.
#include <cstring>
#include <initializer_list>

#include "machine/structures.h"
#include "machine/structures/guest_write.h"
#include "machine/structures/layouts.h"

namespace {

constexpr uint64_t kReadOnlySharedBase32 = 0x7F6F0000;
constexpr uint64_t kReadOnlySharedBase64 = 0x7EFE0000;
constexpr uint64_t kReadOnlySharedReserve = 0x100000;
constexpr uint64_t kReadOnlySharedCommit = 0x3000;

struct SharedLayout {
    uint32_t staticServerData;
    uint32_t baseServerData;
    uint32_t texts[3];
    uint32_t csdVersion;
};
constexpr SharedLayout kShared32 = {0x688, 0x6A0, {0x2170, 0x2190, 0x21C0}, 0x6C2};
constexpr SharedLayout kShared64 = {0xCD0, 0xD00, {0x27E0, 0x2810, 0x2850}, 0xD3A};

void PutText(uint8_t* at, const char* text) {
    for (; *text; ++text, at += 2) {
        char16_t unit = static_cast<unsigned char>(*text);
        std::memcpy(at, &unit, 2);
    }
}

void PutKSystemTime(uint32_t* field, int64_t value) {
    field[0] = static_cast<uint32_t>(value);
    field[1] = static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32);
    field[2] = field[1];
}

}  // namespace

NTSTATUS EmuWriteSharedUserData(EmuProcess* process) {
    bool wide = StructWide(process);
    uint64_t base = kSharedUserDataAddress;
    if (NTSTATUS status = EmuVmAllocate(process, &base, kVmPageSize, kVmPageSize,
                                        MEM_PRIVATE | kVmPageGranularity, PAGE_READONLY))
        return status;
    GuestSharedUserData data{};
    const EmuMachine* machine = process->header.machine;
    uint32_t uptime = machine ? EmuUptimeMs(machine) : 0;
    data.tickCountLow = wide ? 0 : uptime;
    data.tickCountMultiplier = 0x0FA00000;
    PutKSystemTime(data.interruptTime, int64_t{uptime} * 10000);
    PutKSystemTime(data.systemTime, 0x01C6C04C87061C51);
    PutKSystemTime(data.timeZoneBias, -2ll * 3600 * 10000000);  // UTC+2
    PutKSystemTime(data.tickCount, uptime);
    data.imageNumberLow = 0x14C;
    data.imageNumberHigh = 0x14C;
    PutText(reinterpret_cast<uint8_t*>(data.ntSystemRoot), "C:\\WINDOWS");
    data.timeZoneId = 2;
    data.ntProductType = 1;  // workstation
    data.productTypeIsValid = 1;
    data.ntMajorVersion = 5;
    data.ntMinorVersion = wide ? 2 : 1;
    for (int feature : {2, 3, 6, 8, 10})
        data.processorFeatures[feature] = 1;
    data.numberOfPhysicalPages = 0x3FF00;
    data.suiteMask = 0x110;
    data.testRetInstruction = 0xC3;
    data.cookie = 0x6B8E2C51;
    if (NTSTATUS status = StructWrite(process, base, &data, kSharedUserDataSize))
        return status;
    // Reads refresh the tick count.
    EmuVmSetPageFlags(&process->pageMap, base, 1, 0, kVmPageSharedData);
    return STATUS_SUCCESS;
}

NTSTATUS EmuWriteSystemCallPointers(EmuProcess* process, uint64_t systemCall, uint64_t systemCallReturn) {
    uint32_t pointers[2] = {static_cast<uint32_t>(systemCall), static_cast<uint32_t>(systemCallReturn)};
    return StructWrite(process, kSharedUserDataAddress + offsetof(GuestSharedUserData, systemCall), pointers,
                       sizeof pointers);
}

NTSTATUS EmuWriteSharedData(EmuProcess* process) {
    bool wide = StructWide(process);
    const SharedLayout& layout = wide ? kShared64 : kShared32;
    uint64_t base = wide ? kReadOnlySharedBase64 : kReadOnlySharedBase32;
    if (NTSTATUS status = EmuVmAllocate(process, &base, kReadOnlySharedReserve, kReadOnlySharedCommit,
                                        MEM_PRIVATE, PAGE_EXECUTE_READ))
        return status;
    uint8_t image[kReadOnlySharedCommit] = {};
    uint32_t word = wide ? 8 : 4;
    uint64_t baseServerData = base + layout.baseServerData;
    std::memcpy(image + layout.staticServerData + word, &baseServerData, word);
    struct Text {
        uint16_t length;
        const char* text;
    };
    const Text texts[3] = {{20, "C:\\WINDOWS"}, {38, "C:\\WINDOWS\\system32"}, {34, "\\BaseNamedObjects"}};
    for (int i = 0; i < 3; ++i) {
        uint8_t* string = image + layout.baseServerData + i * 2 * word;
        uint16_t maximumLength = texts[i].length + 2;
        uint64_t buffer = base + layout.texts[i];
        std::memcpy(string, &texts[i].length, 2);
        std::memcpy(string + 2, &maximumLength, 2);
        std::memcpy(string + word, &buffer, word);
        PutText(image + layout.texts[i], texts[i].text);
    }
    if (wide) {
        uint32_t csdLengths = 0x001E001C;
        std::memcpy(image + 0xD34, &csdLengths, 4);
    }
    PutText(image + layout.csdVersion, "Service Pack 2");
    if (NTSTATUS status = StructWrite(process, base, image, sizeof image))
        return status;
    process->readOnlySharedBase = base;
    process->staticServerData = base + layout.staticServerData;
    return EmuWritePeb(process);
}
