// The registry functions of advapi32 and shlwapi over the machine's key
// operations: one worker per A/W pair, reading 8-bit text (0x40) or wide text
// (0xC0), both kept as UTF-8 (api/text.h); Win32 errors through one result
// rule; the behaviour trace of key creation, opening and value setting.
// Names, classes and string data go back as each form gives them: UTF-16 to
// the wide forms, code page 1252 to the ANSI ones, and their buffer checks
// and reported sizes count them so.
#include <cstring>
#include <string>
#include <string_view>

#include "api/api_ids.h"
#include "api/errors.h"
#include "api/guest.h"
#include "api/registry/internal.h"
#include "api/sync.h"
#include "api/tables.h"
#include "api/text.h"
#include "machine/dispatch.h"
#include "machine/host.h"
#include "machine/objects.h"
#include "machine/registry.h"
#include "machine/vm.h"

using namespace apiregistry;

namespace {

// Host bytes a handler reads of each string; longer ones are cut.
constexpr uint32_t kPathLimit = 32768;
constexpr uint32_t kValueNameLimit = 8192;
constexpr uint32_t kShortLimit = 256;   // RegQueryValue's subkey, RegCreateKeyEx's class
constexpr uint32_t kDataLimit = 32768;  // RegSetValueEx cuts larger data silently

constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorNoAccess = 998;
constexpr char kCurrentUserPath[] = "Registry\\User\\S-1-5-18";

bool Wide(GuestStringMode mode) {
    return mode == kGuestString16To8;
}

TextForm FormOf(bool wide) {
    return wide ? TextForm::kWide : TextForm::kAnsi;
}

// RAX the Win32 error of the status; a negative status is also the last error.
ApiStatus Result(CpuContext* context, NTSTATUS status) {
    context->gpr[kCpuRax] = ApiStatusToError(static_cast<uint32_t>(status));
    if (status < 0)
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
    return 0;
}

// A NULL result pointer: the last error stays as it was.
ApiStatus InvalidParameter(CpuContext* context) {
    context->gpr[kCpuRax] = kErrorInvalidParameter;
    return 0;
}

// NULL reads as the empty string.
CpuStatus ReadText(CpuContext* context, GuestStringMode mode, uint64_t address, char* buffer,
                   uint32_t capacity, uint32_t* length) {
    *length = 0;
    buffer[0] = 0;
    return address ? ApiReadStoredText(context, mode, address, capacity, buffer, length) : 0;
}

CpuStatus Read32(CpuContext* context, uint64_t address, uint32_t* value) {
    *value = 0;
    return context->read(context, address, 4, value);
}

CpuStatus Write32(CpuContext* context, uint64_t address, uint32_t value) {
    return context->write(context, address, 4, &value);
}

// Optional out-parameters: nothing is written for NULL.
CpuStatus Put32(CpuContext* context, uint64_t address, uint32_t value) {
    return address ? Write32(context, address, value) : 0;
}

CpuStatus PutFileTime(CpuContext* context, uint64_t address, uint64_t value) {
    return address ? context->write(context, address, 8, &value) : 0;
}

bool Tracing(const CpuContext* context) {
    return (ApiCallerMachine(context)->runMode & kRunTrace) != 0;
}

// The words before a traced call: its code, the key, the hashed path or name.
void TraceCall(CpuContext* context, uint16_t code, uint64_t key, const char* text,
               uint32_t length) {
    if (!Tracing(context))
        return;
    EmuTraceWord(context, code);
    EmuTraceWord(context, static_cast<uint16_t>(key));
    EmuTraceHashBytes(context, text, length);
}

void TraceHandle(CpuContext* context, uint64_t handle) {
    if (Tracing(context))
        EmuTraceWord(context, static_cast<uint16_t>(handle));
}

// Creates the last component, or the whole path when a key before it is
// missing; a failure leaves nothing made.
NTSTATUS CreateKey(EmuProcess* process, uint64_t key, const char* path, uint32_t length,
                   uint32_t access, const char* className, uint32_t classLength, uint32_t options,
                   uint32_t* disposition, uint64_t* handle) {
    const auto* classData = reinterpret_cast<const uint8_t*>(className);
    NTSTATUS status = EmuRegCreateKey(process, key, path, length, access, 0, classData, classLength,
                                      options, disposition, handle);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND)
        status = EmuRegCreateKeyPath(process, key, path, length, access, 0, classData, classLength,
                                     options, disposition, handle);
    return status;
}

// Kept text of `length` bytes as the form writes it.
CpuStatus WriteGiven(CpuContext* context, uint64_t address, const uint8_t* text, uint64_t length,
                     bool wide) {
    const std::string given =
        ApiGuestText(std::string_view(reinterpret_cast<const char*>(text), length), wide);
    return given.empty() ? 0
                         : context->write(context, address, static_cast<uint32_t>(given.size()),
                                          const_cast<char*>(given.data()));
}

// `length` kept bytes as the form's characters into a buffer whose count
// the caller gives at `countAddress`, and with `terminate` a terminator,
// whose place the count must hold too; only failures are stored in `status`.
CpuStatus PutCounted(CpuContext* context, uint64_t address, uint64_t countAddress,
                     const uint8_t* text, uint32_t length, bool wide, bool terminate,
                     NTSTATUS* status) {
    if (!address)
        return 0;
    if (!countAddress) {
        *status = STATUS_INVALID_PARAMETER;
        return 0;
    }
    uint32_t count;
    if (CpuStatus fault = Read32(context, countAddress, &count))
        return fault;
    if (length == 0 && !terminate)
        return 0;
    const uint32_t given = GivenLength(text, length, FormOf(wide));
    if (uint64_t{given} + (terminate ? 1 : 0) > count) {
        *status = STATUS_BUFFER_OVERFLOW;
        return 0;
    }
    // Borrowed names need not be terminated in storage.
    if (CpuStatus fault = WriteGiven(context, address, text, length, wide))
        return fault;
    uint16_t zero = 0;
    return terminate ? context->write(context, address + uint64_t{given} * (wide ? 2 : 1),
                                      wide ? 2 : 1, &zero)
                     : 0;
}

// The stored data into the caller's `size` bytes as the form writes it:
// string data as the form's characters, and with `terminate` a zero after
// string data that lacks one, when the zero fits too. Data that does not fit
// is not copied at all (STATUS_BUFFER_OVERFLOW).
CpuStatus CopyData(CpuContext* context, const RegValueInfo& value, bool wide, uint64_t buffer,
                   uint32_t size, bool terminate, NTSTATUS* status) {
    const uint64_t stored = value.dataLength;
    if (stored == 0)
        return 0;
    const bool text = IsStringType(value.type);
    const uint64_t unit = text && wide ? 2 : 1;
    const uint64_t written = GivenDataSize(value, FormOf(wide));
    if (size < written) {
        *status = STATUS_BUFFER_OVERFLOW;
        return 0;
    }
    if (CpuStatus fault = text ? WriteGiven(context, buffer, value.data, stored, wide)
                               : context->write(context, buffer, static_cast<uint32_t>(stored),
                                                const_cast<uint8_t*>(value.data)))
        return fault;
    if (!terminate || !IsStringType(value.type) || value.data[stored - 1] == 0 ||
        size < written + unit)
        return 0;
    uint16_t zero = 0;
    return context->write(context, buffer + written, static_cast<uint32_t>(unit), &zero);
}

struct CreateRequest {
    uint64_t key;
    uint64_t subKey;
    uint64_t className;  // 0 for none
    uint32_t options;
    uint32_t access;
    uint64_t result;
    uint64_t disposition;  // 0 for none
};

ApiStatus CreateKeyCall(CpuContext* context, GuestStringMode mode, const CreateRequest& request) {
    if (!request.result)
        return InvalidParameter(context);
    char path[kPathLimit];
    char className[kShortLimit];
    uint32_t pathLength;
    uint32_t classLength;
    if (CpuStatus fault = ReadText(context, mode, request.subKey, path, sizeof path, &pathLength))
        return ApiFault(context, fault);
    if (CpuStatus fault =
            ReadText(context, mode, request.className, className, sizeof className, &classLength))
        return ApiFault(context, fault);
    TraceCall(context, kApiTraceAdvapi32_RegCreateKeyA, request.key, path, pathLength);
    uint32_t disposition = 0;
    uint64_t handle = 0;
    const NTSTATUS status =
        CreateKey(ApiCallerProcess(context), request.key, path, pathLength, request.access,
                  className, classLength, request.options, &disposition, &handle);
    TraceHandle(context, handle);
    if (CpuStatus fault = ApiWritePointer(context, request.result, handle))
        return ApiFault(context, fault);
    if (CpuStatus fault =
            Put32(context, request.disposition, status == STATUS_SUCCESS ? disposition : 0))
        return ApiFault(context, fault);
    return Result(context, status);
}

ApiStatus OpenKeyCall(CpuContext* context, GuestStringMode mode, uint64_t key, uint64_t subKey,
                      uint32_t access, uint64_t result) {
    if (!result)
        return InvalidParameter(context);
    char path[kPathLimit];
    uint32_t pathLength;
    if (CpuStatus fault = ReadText(context, mode, subKey, path, sizeof path, &pathLength))
        return ApiFault(context, fault);
    TraceCall(context, kApiTraceAdvapi32_RegOpenKeyA, key, path, pathLength);
    uint64_t handle = 0;
    const NTSTATUS status =
        EmuRegOpenKey(ApiCallerProcess(context), key, path, pathLength, access, &handle);
    TraceHandle(context, handle);
    if (CpuStatus fault = ApiWritePointer(context, result, handle))
        return ApiFault(context, fault);
    return Result(context, status);
}

// RegSetValueEx on a handle; SHSetValue runs it on the key it made.
ApiStatus SetValue(CpuContext* context, GuestStringMode mode, uint64_t key, uint64_t nameAddress,
                   uint32_t type, uint64_t dataAddress, uint32_t size) {
    char name[kValueNameLimit];
    uint32_t nameLength;
    if (CpuStatus fault = ReadText(context, mode, nameAddress, name, sizeof name, &nameLength))
        return ApiFault(context, fault);
    uint8_t data[kDataLimit];
    uint32_t length = size < kDataLimit ? size : kDataLimit;
    if (length && context->read(context, dataAddress, length, data)) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(STATUS_ACCESS_VIOLATION));
        context->gpr[kCpuRax] = kErrorNoAccess;
        return 0;
    }
    // String data is kept as UTF-8; a wide form's odd last byte is dropped.
    std::string kept;
    const uint8_t* stored = data;
    if (IsStringType(type)) {
        kept = Wide(mode)
                   ? ApiStoredFromWide(data, length / 2)
                   : ApiStoredFromAnsi(std::string_view(reinterpret_cast<char*>(data), length));
        stored = reinterpret_cast<const uint8_t*>(kept.data());
        length = static_cast<uint32_t>(kept.size());
    }
    TraceCall(context, kApiTraceAdvapi32_RegSetValueExA, key, name, nameLength);
    if (Tracing(context))
        EmuTraceHashBytes(context, stored, length);
    RegKey* target;
    NTSTATUS status = LookupKey(context, key, kKeySetValue, &target);
    if (status == STATUS_SUCCESS)
        status = EmuRegSetValue(ApiCallerProcess(context), key, name, nameLength, 0, type, stored,
                                length);
    return Result(context, status);
}

// RegQueryValueEx on a handle; SHGetValue runs it on the key it opened.
ApiStatus QueryValue(CpuContext* context, GuestStringMode mode, uint64_t key, uint64_t nameAddress,
                     uint64_t typeAddress, uint64_t dataAddress, uint64_t sizeAddress) {
    char name[kValueNameLimit];
    uint32_t nameLength;
    if (CpuStatus fault = ReadText(context, mode, nameAddress, name, sizeof name, &nameLength))
        return ApiFault(context, fault);
    RegKey* target;
    RegValueInfo value{};
    NTSTATUS status = LookupKey(context, key, kKeyQueryValue, &target);
    if (status == STATUS_SUCCESS)
        status = EmuRegQueryValue(ApiCallerProcess(context), key, name, nameLength, &value);
    if (status != STATUS_SUCCESS)
        return Result(context, status);
    if (dataAddress) {
        uint32_t size;
        if (!sizeAddress)
            status = STATUS_INVALID_PARAMETER;
        else if (CpuStatus fault = Read32(context, sizeAddress, &size))
            return ApiFault(context, fault);
        else if (CpuStatus fault =
                     CopyData(context, value, Wide(mode), dataAddress, size, true, &status))
            return ApiFault(context, fault);
    }
    if (CpuStatus fault = Put32(context, typeAddress, value.type))
        return ApiFault(context, fault);
    if (CpuStatus fault = Put32(context, sizeAddress,
                                static_cast<uint32_t>(GivenDataSize(value, FormOf(Wide(mode))))))
        return ApiFault(context, fault);
    return Result(context, status);
}

// RegQueryValue's query of the default value: none is an empty REG_SZ.
CpuStatus QueryDefault(CpuContext* context, GuestStringMode mode, uint64_t key,
                       uint64_t dataAddress, uint64_t sizeAddress, NTSTATUS* status) {
    RegKey* target;
    RegValueInfo value{};
    *status = LookupKey(context, key, kKeyQueryValue, &target);
    if (*status == STATUS_SUCCESS)
        *status = EmuRegQueryValue(ApiCallerProcess(context), key, "", 0, &value);
    if (*status == STATUS_OBJECT_NAME_NOT_FOUND) {
        value = RegValueInfo{};
        value.type = kRegValueSz;
        *status = STATUS_SUCCESS;
    }
    if (*status != STATUS_SUCCESS)
        return 0;
    if (dataAddress) {
        uint32_t size;
        if (!sizeAddress)
            *status = STATUS_INVALID_PARAMETER;
        else if (CpuStatus fault = Read32(context, sizeAddress, &size))
            return fault;
        else if (CpuStatus fault =
                     CopyData(context, value, Wide(mode), dataAddress, size, false, status))
            return fault;
    }
    return Put32(context, sizeAddress,
                 static_cast<uint32_t>(GivenDataSize(value, FormOf(Wide(mode)))));
}

// RegEnumKey: the count is given by value and, as in RegEnumKeyEx, must hold
// the name and its terminator.
ApiStatus EnumKey(CpuContext* context, const uint64_t* args, bool wide) {
    RegKeyInfo info;
    NTSTATUS status = EmuRegEnumKey(ApiCallerProcess(context), ApiSignExtended(context, args[0]),
                                    static_cast<uint32_t>(args[1]), &info);
    if (status == STATUS_SUCCESS && !args[2])
        status = STATUS_INVALID_PARAMETER;
    if (status != STATUS_SUCCESS)
        return Result(context, status);
    const uint32_t given = GivenLength(info.name, info.nameLength, FormOf(wide));
    if (uint64_t{given} + 1 > static_cast<uint32_t>(args[3]))
        return Result(context, STATUS_BUFFER_OVERFLOW);
    uint16_t zero = 0;
    if (CpuStatus fault = WriteGiven(context, args[2], reinterpret_cast<const uint8_t*>(info.name),
                                     info.nameLength, wide))
        return ApiFault(context, fault);
    if (CpuStatus fault =
            context->write(context, args[2] + uint64_t{given} * (wide ? 2 : 1), wide ? 2 : 1, &zero))
        return ApiFault(context, fault);
    return Result(context, status);
}

// hKey, lpSubKey, phkResult.
ApiStatus ApiRegCreateKey(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    return CreateKeyCall(
        context, mode,
        {ApiSignExtended(context, args[0]), args[1], 0, 0, kKeyAllAccess, args[2], 0});
}

// hKey, lpSubKey, Reserved, lpClass, dwOptions, samDesired, lpSecurityAttributes,
// phkResult, lpdwDisposition.
ApiStatus ApiRegCreateKeyEx(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    return CreateKeyCall(
        context, mode,
        {ApiSignExtended(context, args[0]), args[1], args[3], static_cast<uint32_t>(args[4]),
         static_cast<uint32_t>(args[5]), args[7], args[8]});
}

// hKey, lpSubKey, phkResult.
ApiStatus ApiRegOpenKey(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    return OpenKeyCall(context, mode, ApiSignExtended(context, args[0]), args[1], kKeyAllAccess,
                       args[2]);
}

// hKey, lpSubKey, ulOptions, samDesired, phkResult.
ApiStatus ApiRegOpenKeyEx(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    return OpenKeyCall(context, mode, ApiSignExtended(context, args[0]), args[1],
                       static_cast<uint32_t>(args[3]), args[4]);
}

// hKey, lpClass, lpcClass, lpReserved, lpcSubKeys, lpcMaxSubKeyLen, lpcMaxClassLen,
// lpcValues, lpcMaxValueNameLen, lpcMaxValueLen, lpcbSecurityDescriptor, lpftLastWriteTime.
ApiStatus ApiRegQueryInfoKey(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    RegKeyInfo info;
    NTSTATUS status =
        EmuRegQueryKey(ApiCallerProcess(context), ApiSignExtended(context, args[0]), &info);
    if (status != STATUS_SUCCESS)
        return Result(context, status);
    const bool wide = Wide(mode);
    if (CpuStatus fault = PutCounted(context, args[1], args[2], info.className, info.classLength,
                                     wide, false, &status))
        return ApiFault(context, fault);
    // What this form's own enumerations and queries give: characters
    // without terminators, data in bytes.
    const GivenLongest longest = MeasureLongest(info.key, FormOf(wide));
    const struct {
        uint32_t slot;
        uint32_t value;
    } counts[] = {{2, GivenLength(info.className, info.classLength, FormOf(wide))},
                  {4, info.subkeyCount},
                  {5, longest.subkeyName},
                  {6, longest.subkeyClass},
                  {7, info.valueCount},
                  {8, longest.valueName},
                  {9, static_cast<uint32_t>(longest.valueData)},
                  {10, 0}};
    for (const auto& count : counts)
        if (CpuStatus fault = Put32(context, args[count.slot], count.value))
            return ApiFault(context, fault);
    if (CpuStatus fault = PutFileTime(context, args[11], info.lastWrite))
        return ApiFault(context, fault);
    return Result(context, status);
}

// hKey, lpSubKey.
ApiStatus ApiRegDeleteKey(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    if (!args[1])
        return InvalidParameter(context);
    char path[kPathLimit];
    uint32_t pathLength;
    if (CpuStatus fault = ReadText(context, mode, args[1], path, sizeof path, &pathLength))
        return ApiFault(context, fault);
    NTSTATUS status = EmuRegDeleteSubkey(ApiCallerProcess(context),
                                         ApiSignExtended(context, args[0]), path, pathLength);
    // Windows refuses a key with subkeys as it refuses any delete it may not do.
    if (status == STATUS_DIRECTORY_NOT_EMPTY)
        status = STATUS_CANNOT_DELETE;
    return Result(context, status);
}

// hKey, lpValueName, Reserved, dwType, lpData, cbData.
ApiStatus ApiRegSetValueEx(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    return SetValue(context, mode, ApiSignExtended(context, args[0]), args[1],
                    static_cast<uint32_t>(args[3]), args[4], static_cast<uint32_t>(args[5]));
}

// hKey, lpValueName, lpReserved, lpType, lpData, lpcbData.
ApiStatus ApiRegQueryValueEx(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    return QueryValue(context, mode, ApiSignExtended(context, args[0]), args[1], args[3], args[4],
                      args[5]);
}

// hKey, lpSubKey, lpData, lpcbData: the default value of the key or of its subkey.
ApiStatus ApiRegQueryValue(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    EmuProcess* process = ApiCallerProcess(context);
    uint64_t key = ApiSignExtended(context, args[0]);
    uint64_t temporary = 0;
    if (args[1]) {
        char subKey[kShortLimit];
        uint32_t length;
        if (CpuStatus fault = ReadText(context, mode, args[1], subKey, sizeof subKey, &length))
            return ApiFault(context, fault);
        if (NTSTATUS status = EmuRegOpenKey(process, key, subKey, length, kKeyRead, &temporary))
            return Result(context, status);
        key = temporary;
    }
    NTSTATUS status = STATUS_SUCCESS;
    const CpuStatus fault = QueryDefault(context, mode, key, args[2], args[3], &status);
    if (temporary)
        EmuCloseHandle(process, temporary);
    return fault ? ApiFault(context, fault) : Result(context, status);
}

// hKey, lpValueName.
ApiStatus ApiRegDeleteValue(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    char name[kValueNameLimit];
    uint32_t nameLength;
    if (CpuStatus fault = ReadText(context, mode, args[1], name, sizeof name, &nameLength))
        return ApiFault(context, fault);
    const uint64_t key = ApiSignExtended(context, args[0]);
    RegKey* target;
    NTSTATUS status = LookupKey(context, key, kKeySetValue, &target);
    if (status == STATUS_SUCCESS)
        status = EmuRegDeleteValue(ApiCallerProcess(context), key, name, nameLength);
    return Result(context, status);
}

// hKey, dwIndex, lpName, lpcchName, lpReserved, lpClass, lpcchClass, lpftLastWriteTime.
ApiStatus ApiRegEnumKeyEx(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    RegKeyInfo info;
    NTSTATUS status = EmuRegEnumKey(ApiCallerProcess(context), ApiSignExtended(context, args[0]),
                                    static_cast<uint32_t>(args[1]), &info);
    if (status != STATUS_SUCCESS)
        return Result(context, status);
    const bool wide = Wide(mode);
    if (CpuStatus fault =
            PutCounted(context, args[2], args[3], reinterpret_cast<const uint8_t*>(info.name),
                       info.nameLength, wide, true, &status))
        return ApiFault(context, fault);
    if (CpuStatus fault =
            Put32(context, args[3], GivenLength(info.name, info.nameLength, FormOf(wide))))
        return ApiFault(context, fault);
    if (CpuStatus fault = PutCounted(context, args[5], args[6], info.className, info.classLength,
                                     wide, false, &status))
        return ApiFault(context, fault);
    if (CpuStatus fault =
            Put32(context, args[6], GivenLength(info.className, info.classLength, FormOf(wide))))
        return ApiFault(context, fault);
    if (CpuStatus fault = PutFileTime(context, args[7], info.lastWrite))
        return ApiFault(context, fault);
    return Result(context, status);
}

// hKey, dwIndex, lpValueName, lpcchValueName, lpReserved, lpType, lpData, lpcbData.
ApiStatus ApiRegEnumValueWorker(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    RegKey* key;
    NTSTATUS status = LookupKey(context, ApiSignExtended(context, args[0]), kKeyQueryValue, &key);
    const RegNode* entry = status == STATUS_SUCCESS
                               ? EmuRegValueEntryAt(key, static_cast<uint32_t>(args[1]))
                               : nullptr;
    if (status == STATUS_SUCCESS && !entry)
        status = STATUS_NO_MORE_ENTRIES;
    if (status != STATUS_SUCCESS)
        return Result(context, status);
    const bool wide = Wide(mode);
    const RegValueInfo value = ValueOf(entry);
    if (CpuStatus fault =
            PutCounted(context, args[2], args[3], reinterpret_cast<const uint8_t*>(value.name),
                       value.nameLength, wide, true, &status))
        return ApiFault(context, fault);
    if (CpuStatus fault =
            Put32(context, args[3], GivenLength(value.name, value.nameLength, FormOf(wide))))
        return ApiFault(context, fault);
    if (CpuStatus fault = Put32(context, args[5], value.type))
        return ApiFault(context, fault);
    if (args[6]) {
        uint32_t size;
        if (!args[7])
            status = STATUS_INVALID_PARAMETER;
        else if (CpuStatus fault = Read32(context, args[7], &size))
            return ApiFault(context, fault);
        else if (CpuStatus fault = CopyData(context, value, wide, args[6], size, false, &status))
            return ApiFault(context, fault);
    }
    if (CpuStatus fault =
            Put32(context, args[7], static_cast<uint32_t>(GivenDataSize(value, FormOf(wide)))))
        return ApiFault(context, fault);
    return Result(context, status);
}

// hkey, pszSubKey, pszValue, dwType, pvData, cbData: the subkey made when
// missing, then RegSetValueEx on it.
ApiStatus ApiSHSetValue(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    EmuProcess* process = ApiCallerProcess(context);
    uint64_t handle = 0;
    {
        char path[kPathLimit];
        uint32_t pathLength;
        if (CpuStatus fault = ReadText(context, mode, args[1], path, sizeof path, &pathLength))
            return ApiFault(context, fault);
        uint32_t disposition;
        if (NTSTATUS status =
                CreateKey(process, ApiSignExtended(context, args[0]), path, pathLength,
                          kKeySetValue, nullptr, 0, 0, &disposition, &handle))
            return Result(context, status);
    }
    const ApiStatus result =
        SetValue(context, mode, handle, args[2], static_cast<uint32_t>(args[3]), args[4],
                 static_cast<uint32_t>(args[5]));
    EmuHandleClose(process, handle);
    return result;
}

// hkey, pszSubKey, pszValue, pdwType, pvData, pcbData: RegQueryValueEx on
// the subkey, which must exist.
ApiStatus ApiSHGetValue(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    EmuProcess* process = ApiCallerProcess(context);
    uint64_t handle = 0;
    {
        char path[kPathLimit];
        uint32_t pathLength;
        if (CpuStatus fault = ReadText(context, mode, args[1], path, sizeof path, &pathLength))
            return ApiFault(context, fault);
        if (NTSTATUS status = EmuRegOpenKey(process, ApiSignExtended(context, args[0]), path,
                                            pathLength, kKeyQueryValue, &handle))
            return Result(context, status);
    }
    const ApiStatus result = QueryValue(context, mode, handle, args[2], args[3], args[4], args[5]);
    EmuHandleClose(process, handle);
    return result;
}

}  // namespace

// samDesired, phkResult: a new handle to HKEY_CURRENT_USER's own key.
ApiStatus ApiRegOpenCurrentUser(CpuContext* context, const uint64_t* args) {
    if (!args[1])
        return InvalidParameter(context);
    uint64_t handle = 0;
    const NTSTATUS status =
        EmuRegOpenKey(ApiCallerProcess(context), kRegNamespaceRoot, kCurrentUserPath,
                      sizeof kCurrentUserPath - 1, static_cast<uint32_t>(args[0]), &handle);
    if (CpuStatus fault = ApiWritePointer(context, args[1], handle))
        return ApiFault(context, fault);
    return Result(context, status);
}

// hKey: any handle closes; a predefined root is no handle.
ApiStatus ApiRegCloseKey(CpuContext* context, const uint64_t* args) {
    return Result(context,
                  EmuHandleClose(ApiCallerProcess(context), ApiSignExtended(context, args[0])));
}

// hKey: a key handle granting KEY_QUERY_VALUE; nothing else happens.
ApiStatus ApiRegFlushKey(CpuContext* context, const uint64_t* args) {
    RegKey* key;
    return Result(context,
                  LookupKey(context, ApiSignExtended(context, args[0]), kKeyQueryValue, &key));
}

// No change is ever reported: the call is Sleep(INFINITE) answering 0.
ApiStatus ApiRegNotifyChangeKeyValue(CpuContext* context, const uint64_t* /*args*/) {
    ApiCallerThread(context)->alertable = 0;
    return ApiDelay(context, kApiWaitInfinite);
}

ApiStatus ApiRegCreateKeyA(CpuContext* context, const uint64_t* args) {
    return ApiRegCreateKey(context, args, kGuestString8);
}
ApiStatus ApiRegCreateKeyW(CpuContext* context, const uint64_t* args) {
    return ApiRegCreateKey(context, args, kGuestString16To8);
}
ApiStatus ApiRegCreateKeyExA(CpuContext* context, const uint64_t* args) {
    return ApiRegCreateKeyEx(context, args, kGuestString8);
}
ApiStatus ApiRegCreateKeyExW(CpuContext* context, const uint64_t* args) {
    return ApiRegCreateKeyEx(context, args, kGuestString16To8);
}
ApiStatus ApiRegOpenKeyA(CpuContext* context, const uint64_t* args) {
    return ApiRegOpenKey(context, args, kGuestString8);
}
ApiStatus ApiRegOpenKeyW(CpuContext* context, const uint64_t* args) {
    return ApiRegOpenKey(context, args, kGuestString16To8);
}
ApiStatus ApiRegOpenKeyExA(CpuContext* context, const uint64_t* args) {
    return ApiRegOpenKeyEx(context, args, kGuestString8);
}
ApiStatus ApiRegOpenKeyExW(CpuContext* context, const uint64_t* args) {
    return ApiRegOpenKeyEx(context, args, kGuestString16To8);
}
ApiStatus ApiRegQueryInfoKeyA(CpuContext* context, const uint64_t* args) {
    return ApiRegQueryInfoKey(context, args, kGuestString8);
}
ApiStatus ApiRegQueryInfoKeyW(CpuContext* context, const uint64_t* args) {
    return ApiRegQueryInfoKey(context, args, kGuestString16To8);
}
ApiStatus ApiRegDeleteKeyA(CpuContext* context, const uint64_t* args) {
    return ApiRegDeleteKey(context, args, kGuestString8);
}
ApiStatus ApiRegDeleteKeyW(CpuContext* context, const uint64_t* args) {
    return ApiRegDeleteKey(context, args, kGuestString16To8);
}
// hKey, lpSubKey, samDesired, Reserved: the machine's registry has one view,
// so samDesired's view bits choose nothing.
ApiStatus ApiRegDeleteKeyExW(CpuContext* context, const uint64_t* args) {
    return ApiRegDeleteKey(context, args, kGuestString16To8);
}
ApiStatus ApiRegSetValueExA(CpuContext* context, const uint64_t* args) {
    return ApiRegSetValueEx(context, args, kGuestString8);
}
ApiStatus ApiRegSetValueExW(CpuContext* context, const uint64_t* args) {
    return ApiRegSetValueEx(context, args, kGuestString16To8);
}
ApiStatus ApiRegQueryValueExA(CpuContext* context, const uint64_t* args) {
    return ApiRegQueryValueEx(context, args, kGuestString8);
}
ApiStatus ApiRegQueryValueExW(CpuContext* context, const uint64_t* args) {
    return ApiRegQueryValueEx(context, args, kGuestString16To8);
}
ApiStatus ApiRegQueryValueA(CpuContext* context, const uint64_t* args) {
    return ApiRegQueryValue(context, args, kGuestString8);
}
ApiStatus ApiRegQueryValueW(CpuContext* context, const uint64_t* args) {
    return ApiRegQueryValue(context, args, kGuestString16To8);
}
ApiStatus ApiRegDeleteValueA(CpuContext* context, const uint64_t* args) {
    return ApiRegDeleteValue(context, args, kGuestString8);
}
ApiStatus ApiRegDeleteValueW(CpuContext* context, const uint64_t* args) {
    return ApiRegDeleteValue(context, args, kGuestString16To8);
}
// hKey, dwIndex, lpName, cchName.
ApiStatus ApiRegEnumKeyA(CpuContext* context, const uint64_t* args) {
    return EnumKey(context, args, false);
}
ApiStatus ApiRegEnumKeyW(CpuContext* context, const uint64_t* args) {
    return EnumKey(context, args, true);
}
ApiStatus ApiRegEnumKeyExA(CpuContext* context, const uint64_t* args) {
    return ApiRegEnumKeyEx(context, args, kGuestString8);
}
ApiStatus ApiRegEnumKeyExW(CpuContext* context, const uint64_t* args) {
    return ApiRegEnumKeyEx(context, args, kGuestString16To8);
}
// RegEnumValueA's row names the ANSI thunk without its letter.
ApiStatus ApiRegEnumValue(CpuContext* context, const uint64_t* args) {
    return ApiRegEnumValueWorker(context, args, kGuestString8);
}
ApiStatus ApiRegEnumValueW(CpuContext* context, const uint64_t* args) {
    return ApiRegEnumValueWorker(context, args, kGuestString16To8);
}
ApiStatus ApiSHSetValueA(CpuContext* context, const uint64_t* args) {
    return ApiSHSetValue(context, args, kGuestString8);
}
ApiStatus ApiSHSetValueW(CpuContext* context, const uint64_t* args) {
    return ApiSHSetValue(context, args, kGuestString16To8);
}
ApiStatus ApiSHGetValueA(CpuContext* context, const uint64_t* args) {
    return ApiSHGetValue(context, args, kGuestString8);
}
ApiStatus ApiSHGetValueW(CpuContext* context, const uint64_t* args) {
    return ApiSHGetValue(context, args, kGuestString16To8);
}
