// wininet, urlmon, iphlpapi and netapi32 without a network: the machine is
// online through a LAN, a read from a URL would wait for the outside, and a
// download writes the built-in stub program under the requested name.
#include <cstring>

#include "api/api_ids.h"
#include "api/errors.h"
#include "api/files.h"
#include "api/files/guest.h"
#include "api/images.h"
#include "api/net/internal.h"
#include "machine/files.h"
#include "machine/host.h"
#include "native/crt.h"

using namespace apinet;

namespace {

constexpr uint64_t kInternetOpenHandle = 0x248;
constexpr uint64_t kInternetConnectHandle = 0x24C;
constexpr uint64_t kUrlHandle = 0x250;
constexpr uint64_t kExecutableUrlHandle = 0x254;
constexpr uint64_t kRequestHandle = 0x58;
constexpr uint32_t kConnectionFlags = 0x12;  // LAN, RAS installed
constexpr char kConnectionName[] = "LAN Connection";
constexpr char kCacheFileName[] = "C:\\uhddrtd.exe";
constexpr uint32_t kUrlCapacity = 256;
constexpr uint32_t kCacheUrlCapacity = 260;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorNoData = 232;
constexpr uint64_t kOutOfMemory = 0x8007000E;
constexpr uint32_t kReturnAtOnce = 0x7F;  // the stub's byte that makes its entry return
constexpr uint32_t kGenericWrite = 0x40000000;

ApiStatus Result(CpuContext* context, uint64_t value) {
    context->gpr[kCpuRax] = value;
    return 0;
}

// 8-bit text, or the wide text narrowed; a fault is stored and returned.
CpuStatus ReadText(CpuContext* context, bool wide, uint64_t address, char* text,
                   uint32_t capacity) {
    uint32_t stored = 0;
    const CpuStatus fault = EmuReadGuestString(context, wide ? kGuestString16To8 : kGuestString8,
                                               address, capacity, text, &stored);
    return fault ? ApiFault(context, fault) : 0;
}

// The text widened by each byte, terminator included.
CpuStatus WriteText(CpuContext* context, bool wide, uint64_t address, const char* text,
                    uint32_t length) {
    char bytes[32] = {};
    uint16_t units[32] = {};
    std::memcpy(bytes, text, length);
    for (uint32_t i = 0; i < length; ++i)
        units[i] = static_cast<uint8_t>(text[i]);
    return wide ? context->write(context, address, 2 * length, units)
                : context->write(context, address, length, bytes);
}

ApiStatus ConnectedStateEx(CpuContext* context, const uint64_t* args, bool wide) {
    uint32_t flags = kConnectionFlags;
    if (args[0])
        if (CpuStatus fault = context->write(context, args[0], 4, &flags))
            return ApiFault(context, fault);
    const auto room = static_cast<uint32_t>(args[2]);
    if (args[1] && room) {
        const bool fits = room >= sizeof kConnectionName;
        if (CpuStatus fault = WriteText(context, wide, args[1], fits ? kConnectionName : "",
                                        fits ? sizeof kConnectionName : 1))
            return ApiFault(context, fault);
    }
    return Result(context, 1);
}

ApiStatus OpenUrl(CpuContext* context, const uint64_t* args, bool wide) {
    char url[kUrlCapacity];
    if (CpuStatus fault = ReadText(context, wide, args[1], url, sizeof url))
        return fault;
    const char* dot = CrtStrRChr(url, '.');
    return Result(context, dot && CrtStrICmp(dot, ".exe") == 0 ? kExecutableUrlHandle : kUrlHandle);
}

// A name that does not fit a path creates nothing, as a missing folder does.
ApiStatus DownloadToFile(CpuContext* context, const uint64_t* args, bool wide) {
    char url[kUrlCapacity];
    if (CpuStatus fault = ReadText(context, wide, args[1], url, sizeof url))
        return fault;
    ApiPathName name;
    bool fits = false;
    if (CpuStatus fault = ApiReadPathName(context, wide ? kGuestString16To8 : kGuestString8,
                                          args[2], name, &fits, 0))
        return fault;
    if (fits)
        ApiURLDownload(context, url, name);
    return Result(context, 0);
}

// The name is written only when cchFileName holds it whole; the file is
// made either way.
ApiStatus DownloadToCacheFile(CpuContext* context, const uint64_t* args, bool wide) {
    char url[kCacheUrlCapacity];
    if (CpuStatus fault = ReadText(context, wide, args[1], url, sizeof url))
        return fault;
    uint64_t result = kOutOfMemory;
    if (static_cast<uint32_t>(args[3]) >= sizeof kCacheFileName) {
        if (CpuStatus fault =
                WriteText(context, wide, args[2], kCacheFileName, sizeof kCacheFileName))
            return ApiFault(context, fault);
        result = 0;
    }
    ApiURLDownload(context, url, kCacheFileName);
    return Result(context, result);
}

}  // namespace

NTSTATUS ApiURLDownload(CpuContext* context, const char* url, const char* path) {
    if (apifiles::Tracing(context)) {
        EmuTraceWord(context, kApiTraceUrlmon_URLDownloadToFileA);
        EmuTraceHashString(context, url);
        EmuTraceHashString(context, path);
    }
    EmuProcess* process = ApiCallerProcess(context);
    uint64_t handle = 0;
    uint64_t information = 0;
    if (NTSTATUS status = EmuFileOpen(process, path, kGenericWrite, 0, kFileCreateAlways, 0,
                                      &handle, &information, 0))
        return status;
    uint32_t count = 0;
    NTSTATUS status = EmuFileWrite(context, handle, 0, kApiStubProgramX86.bytes, 0,
                                   kApiStubProgramX86.size, &count);
    const uint8_t one = 1;  // host bytes: no guest address
    if (status == STATUS_SUCCESS)
        status = EmuFileWrite(context, handle, kReturnAtOnce, &one, 0, 1, &count);
    EmuObject* object = nullptr;
    if (EmuHandleResolve(process, handle, kEmuTypeFile, 0, &object) == STATUS_SUCCESS) {
        VfsNode* node = reinterpret_cast<EmuFile*>(object)->node;
        node->flags = (node->flags | kVfsDownloaded) & ~(kVfsDeleted | kVfsGuestWritten);
    }
    EmuCloseHandle(process, handle);
    return status;
}

ApiStatus ApiGetUrlCacheEntryInfo(CpuContext* context, const uint64_t* /*args*/) {
    ApiStoreLastError(context, kErrorFileNotFound);
    return Result(context, 0);
}

ApiStatus ApiInternetCloseHandle(CpuContext* context, const uint64_t* /*args*/) {
    return Result(context, 1);
}

ApiStatus ApiInternetGetConnectedState(CpuContext* context, const uint64_t* args) {
    uint32_t flags = kConnectionFlags;
    if (args[0])
        if (CpuStatus fault = context->write(context, args[0], 4, &flags))
            return ApiFault(context, fault);
    return Result(context, 1);
}

ApiStatus ApiInternetGetConnectedStateExA(CpuContext* context, const uint64_t* args) {
    return ConnectedStateEx(context, args, false);
}

ApiStatus ApiInternetGetConnectedStateExW(CpuContext* context, const uint64_t* args) {
    return ConnectedStateEx(context, args, true);
}

ApiStatus ApiInternetOpen(CpuContext* context, const uint64_t* /*args*/) {
    return Result(context, kInternetOpenHandle);
}

ApiStatus ApiInternetConnect(CpuContext* context, const uint64_t* /*args*/) {
    return Result(context, kInternetConnectHandle);
}

ApiStatus ApiInternetOpenUrlA(CpuContext* context, const uint64_t* args) {
    return OpenUrl(context, args, false);
}

ApiStatus ApiInternetOpenUrlW(CpuContext* context, const uint64_t* args) {
    return OpenUrl(context, args, true);
}

ApiStatus ApiHttpOpenRequest(CpuContext* context, const uint64_t* /*args*/) {
    return Result(context, kRequestHandle);
}

// Data would now have to come from outside the machine.
ApiStatus ApiInternetReadFile(CpuContext* context, const uint64_t* args) {
    uint32_t none = 0;
    if (CpuStatus fault = context->write(context, args[3], 4, &none))
        return ApiFault(context, fault);
    Result(context, 1);
    return kWaitsForOutside;
}

ApiStatus ApiURLDownloadToFileA(CpuContext* context, const uint64_t* args) {
    return DownloadToFile(context, args, false);
}

ApiStatus ApiURLDownloadToFileW(CpuContext* context, const uint64_t* args) {
    return DownloadToFile(context, args, true);
}

ApiStatus ApiURLDownloadToCacheFileA(CpuContext* context, const uint64_t* args) {
    return DownloadToCacheFile(context, args, false);
}

ApiStatus ApiURLDownloadToCacheFileW(CpuContext* context, const uint64_t* args) {
    return DownloadToCacheFile(context, args, true);
}

ApiStatus ApiGetAdaptersInfo(CpuContext* context, const uint64_t* /*args*/) {
    return Result(context, kErrorNoData);
}

ApiStatus ApiNetbios(CpuContext* context, const uint64_t* args) {
    uint8_t goodReturn = 0;
    if (CpuStatus fault = context->write(context, args[0] + 1, 1, &goodReturn))
        return ApiFault(context, fault);
    return Result(context, 0);
}
