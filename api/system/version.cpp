// The version answers (Windows 5.1 build 2600, Service Pack 2, a
// workstation), the debugger probe and the thread locale.
#include <cstring>

#include "api/api_ids.h"
#include "api/errors.h"
#include "api/startup/guest.h"
#include "api/tables.h"
#include "machine/objects.h"
#include "nt/nt.h"

using namespace startup;

namespace {

constexpr uint32_t kVersion = 0x0A280105;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kProcessQueryInformation = 0x400;
constexpr uint32_t kTebCurrentLocale32 = 0xC4;
constexpr uint32_t kTebCurrentLocale64 = 0x108;

// OSVERSIONINFOEX after its size field: 152 bytes in the A form, 280 in W.
template <typename Char>
struct VersionTemplate {
    uint32_t major = 5;
    uint32_t minor = 1;
    uint32_t build = 2600;
    uint32_t platform = 2;  // VER_PLATFORM_WIN32_NT
    Char servicePack[128] = {};
    uint16_t servicePackMajor = 2;
    uint16_t servicePackMinor = 0;
    uint16_t suiteMask = 0x0100;  // VER_SUITE_SINGLEUSERTS
    uint8_t productType = 1;      // VER_NT_WORKSTATION
    uint8_t reserved = 0;

    VersionTemplate() {
        const char text[] = "Service Pack 2";
        for (size_t i = 0; i + 1 < sizeof text; ++i)
            servicePack[i] = static_cast<Char>(text[i]);
    }
};
static_assert(sizeof(VersionTemplate<char>) == 152);
static_assert(sizeof(VersionTemplate<char16_t>) == 280);
static_assert(offsetof(VersionTemplate<char>, servicePackMajor) == 144);
static_assert(offsetof(VersionTemplate<char16_t>, servicePackMajor) == 272);

template <typename Char>
ApiStatus FillVersion(CpuContext* context, uint64_t address, uint32_t size, uint32_t shortSize) {
    static const VersionTemplate<Char> kTemplate;
    context->gpr[kCpuRax] = 0;
    if (size != shortSize && size != sizeof kTemplate + 4) {
        ApiStoreLastError(context, kErrorInsufficientBuffer);
        return 0;
    }
    context->gpr[kCpuRax] = 1;
    return Write(context, address + 4, size - 4, &kTemplate);
}

}  // namespace

ApiStatus ApiGetVersion(CpuContext* context, const uint64_t* /*args*/) {
    context->gpr[kCpuRax] = kVersion;
    return 0;
}

// Both forms share the handler; the row called tells them apart, so each
// takes only its own structure sizes.
ApiStatus ApiGetVersionEx(CpuContext* context, const uint64_t* args) {
    uint32_t size;
    if (CpuStatus status = Read(context, args[0], 4, &size))
        return status;
    const EmuThread* thread = ApiCallerThread(context);
    if (thread && thread->apiId == kApiKernel32_GetVersionExW)
        return FillVersion<char16_t>(context, args[0], size, 276);
    return FillVersion<char>(context, args[0], size, 148);
}

ApiStatus ApiCheckRemoteDebuggerPresent(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] = 0;
    const uint64_t handle =
        ApiLongMode(context) ? args[0] : static_cast<uint64_t>(static_cast<int32_t>(args[0]));
    if (handle == 0 || args[1] == 0) {
        ApiStoreLastError(context, kErrorInvalidParameter);
        return 0;
    }
    EmuProcess* process = ApiCallerProcess(context);
    if (handle != ~0ull) {
        EmuObject* object;
        if (NTSTATUS status = EmuHandleResolve(process, handle, kEmuTypeProcess, kProcessQueryInformation, &object)) {
            ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
            return 0;
        }
        process = reinterpret_cast<EmuProcess*>(object);
    }
    context->gpr[kCpuRax] = 1;
    return Write32(context, args[1], process->debugPort ? 1 : 0);
}

ApiStatus ApiSetThreadLocale(CpuContext* context, const uint64_t* args) {
    const uint64_t teb = ApiCallerThread(context)->tebAddress;
    context->gpr[kCpuRax] = 1;
    return Write32(context,
                   teb + (ApiLongMode(context) ? kTebCurrentLocale64 : kTebCurrentLocale32),
                   static_cast<uint32_t>(args[0]));
}
