// The kernel32 profile functions over the machine's INI layer: no text file
// is parsed, each profile is a registry key whose sections are subkeys and
// whose entries are values. The W forms read wide text narrowed to 8 bits
// and write widened text; no enumeration of sections or keys is answered.
#include <cstring>

#include "api/errors.h"
#include "api/guest.h"
#include "api/registry/internal.h"
#include "api/tables.h"
#include "machine/registry.h"
#include "machine/vm.h"

using namespace apiregistry;

namespace {

// Characters kept of each string; longer ones are cut.
constexpr uint32_t kNameLimit = 259;  // file, section and key names
constexpr uint32_t kValueLimit = 255;
constexpr uint32_t kDefaultLimit = 256;
constexpr uint32_t kStructLimit = 4096;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr char kWinIni[] = "C:\\WINDOWS\\win.ini";

bool Wide(GuestStringMode mode) {
    return mode == kGuestString16To8;
}

// At most `limit` characters into `buffer` (limit + 1 bytes).
CpuStatus ReadName(CpuContext* context, GuestStringMode mode, uint64_t address, uint32_t limit,
                   char* buffer) {
    uint32_t stored = 0;
    buffer[0] = 0;
    return EmuReadGuestString(context, mode, address, limit + 1, buffer, &stored);
}

// The profile's name: win.ini when none is given.
CpuStatus ReadFile(CpuContext* context, GuestStringMode mode, uint64_t address,
                   char (&file)[kNameLimit + 1]) {
    if (address)
        return ReadName(context, mode, address, kNameLimit, file);
    std::memcpy(file, kWinIni, sizeof kWinIni);
    return 0;
}

// TRUE, or FALSE with the last error of a failed INI operation.
ApiStatus WriteResult(CpuContext* context, NTSTATUS status) {
    context->gpr[kCpuRax] = status < 0 ? 0 : 1;
    if (status < 0)
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
    return 0;
}

// The C run-time's atoi over the stored text: white space, a sign, decimal
// digits, accumulated modulo 2^32 as the 32-bit result wraps.
uint32_t ParseInteger(const uint8_t* text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    uint32_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        value = value * 10u + static_cast<uint32_t>(*text - '0');
    return negative ? 0u - value : value;
}

// lpAppName, lpKeyName, lpString, lpFileName (0 for win.ini).
ApiStatus ApiWritePrivateProfileString(CpuContext* context, const uint64_t* args,
                                       GuestStringMode mode, uint64_t fileAddress) {
    if (!args[0]) {
        ApiStoreLastError(context, kErrorFileNotFound);
        context->gpr[kCpuRax] = 0;
        return 0;
    }
    char section[kNameLimit + 1];
    char key[kNameLimit + 1];
    char value[kValueLimit + 1];
    char file[kNameLimit + 1];
    if (CpuStatus fault = ReadName(context, mode, args[0], kNameLimit, section))
        return ApiFault(context, fault);
    if (args[1])
        if (CpuStatus fault = ReadName(context, mode, args[1], kNameLimit, key))
            return ApiFault(context, fault);
    if (args[2])
        if (CpuStatus fault = ReadName(context, mode, args[2], kValueLimit, value))
            return ApiFault(context, fault);
    if (CpuStatus fault = ReadFile(context, mode, fileAddress, file))
        return ApiFault(context, fault);
    return WriteResult(context,
                       EmuIniWriteString(ApiCallerProcess(context), file, section,
                                         args[1] ? key : nullptr, args[2] ? value : nullptr));
}

// lpszSection, lpszKey, lpStruct, uSizeStruct, szFile. No checksum is added.
ApiStatus ApiWritePrivateProfileStruct(CpuContext* context, const uint64_t* args,
                                       GuestStringMode mode) {
    char section[kNameLimit + 1];
    char key[kNameLimit + 1];
    char file[kNameLimit + 1];
    uint8_t data[kStructLimit];
    if (CpuStatus fault = ReadName(context, mode, args[0], kNameLimit, section))
        return ApiFault(context, fault);
    if (args[1])
        if (CpuStatus fault = ReadName(context, mode, args[1], kNameLimit, key))
            return ApiFault(context, fault);
    const uint32_t requested = static_cast<uint32_t>(args[3]);
    const uint32_t size = requested < kStructLimit ? requested : kStructLimit;
    const bool hasData = args[2] && size;
    if (hasData)
        if (CpuStatus fault = context->read(context, args[2], size, data))
            return ApiFault(context, fault);
    if (CpuStatus fault = ReadName(context, mode, args[4], kNameLimit, file))
        return ApiFault(context, fault);
    return WriteResult(context, EmuIniWriteStruct(ApiCallerProcess(context), file, section,
                                                  args[1] ? key : nullptr, hasData ? data : nullptr,
                                                  hasData ? size : 0));
}

// lpAppName, lpKeyName, lpDefault, lpReturnedString, nSize, lpFileName (0
// for win.ini). RAX counts the characters written, the terminator not.
ApiStatus ApiGetPrivateProfileString(CpuContext* context, const uint64_t* args,
                                     GuestStringMode mode, uint64_t fileAddress) {
    const uint32_t size = static_cast<uint32_t>(args[4]);
    context->gpr[kCpuRax] = 0;
    if (size == 0 || !args[0] || !args[1])
        return 0;
    char section[kNameLimit + 1];
    char key[kNameLimit + 1];
    char file[kNameLimit + 1];
    if (CpuStatus fault = ReadName(context, mode, args[0], kNameLimit, section))
        return ApiFault(context, fault);
    if (CpuStatus fault = ReadName(context, mode, args[1], kNameLimit, key))
        return ApiFault(context, fault);
    if (CpuStatus fault = ReadFile(context, mode, fileAddress, file))
        return ApiFault(context, fault);
    const bool wide = Wide(mode);
    const uint64_t room = uint64_t{size} - 1;
    const uint64_t unit = wide ? 2 : 1;
    const uint8_t* data = nullptr;
    uint32_t stored = 0;
    uint64_t written = 0;
    if (EmuIniRead(ApiCallerProcess(context), file, section, key, &data, &stored) ==
        STATUS_SUCCESS) {
        // Only what fits is written, straight from storage.
        written = stored < room ? stored : room;
        if (CpuStatus fault = WriteText(context, args[3], data, written, wide))
            return ApiFault(context, fault);
    } else if (args[2]) {
        uint32_t length = 0;
        if (CpuStatus fault = EmuGuestStringLength(context, wide ? kGuestString16 : kGuestString8,
                                                   args[2], kDefaultLimit, &length))
            return ApiFault(context, fault);
        written = length < room ? length : room;
        if (CpuStatus fault = EmuGuestCopy(context, args[3], args[2], written * unit))
            return ApiFault(context, fault);
    }
    uint16_t zero = 0;
    if (CpuStatus fault =
            context->write(context, args[3] + written * unit, static_cast<uint32_t>(unit), &zero))
        return ApiFault(context, fault);
    context->gpr[kCpuRax] = written;
    return 0;
}

// lpAppName, lpKeyName, nDefault, lpFileName (0 for win.ini).
ApiStatus ApiGetPrivateProfileInt(CpuContext* context, const uint64_t* args, GuestStringMode mode,
                                  uint64_t fileAddress) {
    char section[kNameLimit + 1];
    char key[kNameLimit + 1];
    char file[kNameLimit + 1];
    if (CpuStatus fault = ReadName(context, mode, args[0], kNameLimit, section))
        return ApiFault(context, fault);
    if (CpuStatus fault = ReadName(context, mode, args[1], kNameLimit, key))
        return ApiFault(context, fault);
    if (CpuStatus fault = ReadFile(context, mode, fileAddress, file))
        return ApiFault(context, fault);
    const uint8_t* data = nullptr;
    uint32_t stored = 0;
    const bool found =
        EmuIniRead(ApiCallerProcess(context), file, section, key, &data, &stored) == STATUS_SUCCESS;
    // The stored data is followed by a zero byte.
    context->gpr[kCpuRax] = found ? ParseInteger(data) : static_cast<uint32_t>(args[2]);
    return 0;
}

// lpszSection, lpszKey, lpStruct, uSizeStruct, szFile.
ApiStatus ApiGetPrivateProfileStruct(CpuContext* context, const uint64_t* args,
                                     GuestStringMode mode) {
    char section[kNameLimit + 1];
    char key[kNameLimit + 1];
    char file[kNameLimit + 1];
    if (CpuStatus fault = ReadName(context, mode, args[0], kNameLimit, section))
        return ApiFault(context, fault);
    if (CpuStatus fault = ReadName(context, mode, args[1], kNameLimit, key))
        return ApiFault(context, fault);
    if (CpuStatus fault = ReadName(context, mode, args[4], kNameLimit, file))
        return ApiFault(context, fault);
    const uint8_t* data = nullptr;
    uint32_t stored = 0;
    context->gpr[kCpuRax] = 0;
    if (EmuIniRead(ApiCallerProcess(context), file, section, key, &data, &stored) !=
            STATUS_SUCCESS ||
        stored == 0 || static_cast<uint32_t>(args[3]) < stored)
        return 0;
    if (CpuStatus fault = WriteText(context, args[2], data, stored, false))
        return ApiFault(context, fault);
    context->gpr[kCpuRax] = 1;
    return 0;
}

}  // namespace

ApiStatus ApiWritePrivateProfileStringA(CpuContext* context, const uint64_t* args) {
    return ApiWritePrivateProfileString(context, args, kGuestString8, args[3]);
}
ApiStatus ApiWritePrivateProfileStringW(CpuContext* context, const uint64_t* args) {
    return ApiWritePrivateProfileString(context, args, kGuestString16To8, args[3]);
}
ApiStatus ApiWriteProfileStringA(CpuContext* context, const uint64_t* args) {
    return ApiWritePrivateProfileString(context, args, kGuestString8, 0);
}
ApiStatus ApiWriteProfileStringW(CpuContext* context, const uint64_t* args) {
    return ApiWritePrivateProfileString(context, args, kGuestString16To8, 0);
}
ApiStatus ApiWritePrivateProfileStructA(CpuContext* context, const uint64_t* args) {
    return ApiWritePrivateProfileStruct(context, args, kGuestString8);
}
ApiStatus ApiWritePrivateProfileStructW(CpuContext* context, const uint64_t* args) {
    return ApiWritePrivateProfileStruct(context, args, kGuestString16To8);
}
ApiStatus ApiGetPrivateProfileStringA(CpuContext* context, const uint64_t* args) {
    return ApiGetPrivateProfileString(context, args, kGuestString8, args[5]);
}
ApiStatus ApiGetPrivateProfileStringW(CpuContext* context, const uint64_t* args) {
    return ApiGetPrivateProfileString(context, args, kGuestString16To8, args[5]);
}
ApiStatus ApiGetProfileStringA(CpuContext* context, const uint64_t* args) {
    return ApiGetPrivateProfileString(context, args, kGuestString8, 0);
}
ApiStatus ApiGetProfileStringW(CpuContext* context, const uint64_t* args) {
    return ApiGetPrivateProfileString(context, args, kGuestString16To8, 0);
}
ApiStatus ApiGetPrivateProfileIntA(CpuContext* context, const uint64_t* args) {
    return ApiGetPrivateProfileInt(context, args, kGuestString8, args[3]);
}
ApiStatus ApiGetPrivateProfileIntW(CpuContext* context, const uint64_t* args) {
    return ApiGetPrivateProfileInt(context, args, kGuestString16To8, args[3]);
}
ApiStatus ApiGetProfileIntA(CpuContext* context, const uint64_t* args) {
    return ApiGetPrivateProfileInt(context, args, kGuestString8, 0);
}
ApiStatus ApiGetProfileIntW(CpuContext* context, const uint64_t* args) {
    return ApiGetPrivateProfileInt(context, args, kGuestString16To8, 0);
}
ApiStatus ApiGetPrivateProfileStructA(CpuContext* context, const uint64_t* args) {
    return ApiGetPrivateProfileStruct(context, args, kGuestString8);
}
ApiStatus ApiGetPrivateProfileStructW(CpuContext* context, const uint64_t* args) {
    return ApiGetPrivateProfileStruct(context, args, kGuestString16To8);
}
