// gdi32: the one device context with the machine's last pixel and text
// colour, and DIB sections, whose bits are real guest memory named by a
// handle that DeleteObject turns back into the region.
#include <cstring>

#include "api/errors.h"
#include "api/guest.h"
#include "api/user/records.h"
#include "machine/vm.h"

namespace {

using namespace apiuser;

constexpr uint64_t kDeviceContext = 0x1012001;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kTechnology = 2;
constexpr uint64_t kInvalidColour = 0xFFFFFFFF;
constexpr uint64_t kDibMark = 0xF1F1;
constexpr uint64_t kDefaultBitsSize = 0x10000;
constexpr uint32_t kDefaultBitCount = 16;
// Regions DeleteObject never releases: views, images and the machine's own.
constexpr uint32_t kKeptRegions = MEM_MAPPED | MEM_IMAGE | kVmRegionSystem;

uint64_t Allocate(EmuProcess* process, uint64_t size) {
    uint64_t base = 0;
    if (EmuVmAllocate(process, &base, size, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE))
        return 0;
    return base;
}

}  // namespace

ApiStatus ApiCancelDC(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] = 0;
    if (args[0] == 0 || args[0] % 4) {
        ApiStoreLastError(context, kErrorInvalidHandle);
        return 0;
    }
    context->gpr[kCpuRax] = 1;
    return 0;
}

ApiStatus ApiGetDeviceCaps(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] = args[0] != 0 && static_cast<uint32_t>(args[1]) == kTechnology;
    return 0;
}

ApiStatus ApiGetPixel(CpuContext* context, const uint64_t* args) {
    const EmuMachine* machine = ApiCallerMachine(context);
    const bool stored = args[0] == kDeviceContext &&
                        static_cast<uint32_t>(args[1]) == machine->pixelX &&
                        static_cast<uint32_t>(args[2]) == machine->pixelY;
    context->gpr[kCpuRax] = stored ? machine->pixelColour : kInvalidColour;
    return 0;
}

ApiStatus ApiSetPixel(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] = 0;
    if (args[0] != kDeviceContext)
        return 0;
    EmuMachine* machine = ApiCallerMachine(context);
    machine->pixelX = static_cast<uint32_t>(args[1]);
    machine->pixelY = static_cast<uint32_t>(args[2]);
    machine->pixelColour = static_cast<uint32_t>(args[3]);
    context->gpr[kCpuRax] = 1;
    return 0;
}

ApiStatus ApiTextCharacterExtra(CpuContext* context, const uint64_t*) {
    context->gpr[kCpuRax] = 0x80000000;
    return 0;
}

ApiStatus ApiGetTextCharsetInfo(CpuContext* context, const uint64_t*) {
    context->gpr[kCpuRax] = 0xFFFFFFFF;
    return 0;
}

ApiStatus ApiGetTextColor(CpuContext* context, const uint64_t*) {
    context->gpr[kCpuRax] = ApiCallerMachine(context)->textColour;
    return 0;
}

ApiStatus ApiSetTextColor(CpuContext* context, const uint64_t* args) {
    EmuMachine* machine = ApiCallerMachine(context);
    context->gpr[kCpuRax] = machine->textColour;
    machine->textColour = static_cast<uint32_t>(args[1]);
    return 0;
}

// Pages are committed lazily, so even a bitmap of 512 MiB costs page-map
// entries only until the guest touches it.
ApiStatus ApiCreateDIBSection(CpuContext* context, const uint64_t* args) {
    uint8_t header[kBitmapInfoRead];
    if (CpuStatus status = context->read(context, args[1], sizeof header, header))
        return ApiFault(context, status);
    int32_t width;
    int32_t height;
    uint16_t bitCount;
    uint32_t sizeImage;
    std::memcpy(&width, header + kBitmapWidth, 4);
    std::memcpy(&height, header + kBitmapHeight, 4);
    std::memcpy(&bitCount, header + kBitmapBitCount, 2);
    std::memcpy(&sizeImage, header + kBitmapSizeImage, 4);
    const uint32_t rows = height < 0 ? 0u - static_cast<uint32_t>(height) : uint32_t(height);
    const uint32_t bits =
        rows * static_cast<uint32_t>(width) * (bitCount ? bitCount : kDefaultBitCount);
    const uint64_t fallback = sizeImage ? sizeImage : kDefaultBitsSize;
    EmuProcess* process = ApiCallerProcess(context);
    uint64_t address = Allocate(process, bits > 7 ? bits / 8 : fallback);
    if (!address && bits > 7)
        address = Allocate(process, fallback);
    ApiWritePointer(context, args[3], address);
    context->gpr[kCpuRax] = address ? address ^ process->processId ^ kDibMark : 0;
    return 0;
}

// Every object is reported deleted; a DIB section of a running process also
// gives its region back.
ApiStatus ApiDeleteObject(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] = 1;
    EmuProcess* process = ApiCallerProcess(context);
    const uint64_t address = args[0] ^ process->processId ^ kDibMark;
    if ((address & 0xFFFF) != 0 || EmuProcessIsExiting(process))
        return 0;
    VmRegion* region = EmuVmFindRegion(process, address);
    if (!region || region->base != address || (region->type & kKeptRegions))
        return 0;
    EmuVmUnmapPages(&process->pageMap, region->base,
                    (region->size + kVmPageSize - 1) / kVmPageSize);
    EmuVmRemoveRegion(process, region);
    return 0;
}
