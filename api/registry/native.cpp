// The native registry services, Nt and Zw alike: keys named by
// OBJECT_ATTRIBUTES and UNICODE_STRINGs, values, and the published key and
// value information records the queries and enumerations return. The status
// is the result; a fault on a caller's record answers
// STATUS_ACCESS_VIOLATION, and only the data of NtSetValueKey also raises it.
#include <cstring>

#include "api/crt/text.h"
#include "api/files.h"
#include "api/guest.h"
#include "api/registry/internal.h"
#include "api/registry/records.h"
#include "api/tables.h"
#include "machine/objects.h"
#include "machine/registry.h"
#include "machine/vm.h"

using namespace apiregistry;

namespace {

constexpr uint32_t kValueNameLimit = 16385;  // bytes of a ValueName
constexpr uint32_t kDataSizeLimit = 32768;
constexpr uint32_t kClassLimit = 513;  // bytes: 256 characters

void SetResult(CpuContext* context, NTSTATUS status) {
    context->gpr[kCpuRax] = static_cast<uint32_t>(status);
}

// A captured UNICODE_STRING narrowed in place: Length / 2 units, each its
// low byte. A unit whose low byte is zero stays in the name.
class NativeName {
public:
    NativeName() = default;
    ~NativeName() { EmuFreeCapturedString(&captured_); }
    NativeName(const NativeName&) = delete;
    NativeName& operator=(const NativeName&) = delete;

    NTSTATUS Capture(CpuContext* context, uint64_t address) {
        if (NTSTATUS status = EmuCaptureUnicodeString(context, address, &captured_))
            return status;
        length_ = captured_.length / 2u;
        if (!captured_.buffer)
            return STATUS_SUCCESS;
        // Byte i is written after unit i is read, and before unit i + 1 is.
        auto* bytes = reinterpret_cast<char*>(captured_.buffer);
        for (uint32_t i = 0; i < length_; ++i)
            bytes[i] = static_cast<char>(captured_.buffer[i] & 0xFF);
        bytes[length_] = 0;
        return STATUS_SUCCESS;
    }
    const char* text() const {
        return captured_.buffer ? reinterpret_cast<const char*>(captured_.buffer) : "";
    }
    uint32_t length() const { return length_; }
    uint32_t bytes() const { return captured_.length; }

private:
    CapturedUnicodeString captured_{};
    uint32_t length_ = 0;
};

// NtCreateKey's and NtOpenKey's first steps: KeyHandle writable, then
// RootDirectory and ObjectName of the attributes (the rest is ignored), the
// name captured.
NTSTATUS PrepareKey(CpuContext* context, uint64_t handleAddress, uint64_t attributes,
                    uint64_t* root, NativeName* name) {
    const uint32_t width = ApiPointerWidth(context);
    if (EmuVmProbeRange(ApiCallerProcess(context), handleAddress, width, kVmPageWrite))
        return STATUS_ACCESS_VIOLATION;
    ApiObjectAttributes record{};
    *root = 0;
    if (NTSTATUS status = ApiReadObjectAttributes(context, attributes, &record))
        return status;
    *root = record.rootDirectory;
    return name->Capture(context, record.objectName);
}

void Put32(uint8_t* record, uint32_t offset, uint64_t value) {
    const auto word = static_cast<uint32_t>(value);
    std::memcpy(record + offset, &word, 4);
}

// Writes the record's size to ResultLength, then the record `fill` builds
// in a host copy of its real size, or STATUS_BUFFER_OVERFLOW with the
// buffer untouched.
template <typename Fill>
NTSTATUS WriteRecord(CpuContext* context, uint64_t size, uint64_t buffer, uint32_t length,
                     uint64_t resultLength, Fill fill) {
    uint32_t reported = static_cast<uint32_t>(size);
    if (context->write(context, resultLength, 4, &reported))
        return STATUS_ACCESS_VIOLATION;
    if (size > length)
        return STATUS_BUFFER_OVERFLOW;
    ApiHostBuffer record(size);
    if (!record)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(record.data(), 0, size);
    fill(record.data());
    if (context->write(context, buffer, static_cast<uint32_t>(size), record.data()))
        return STATUS_ACCESS_VIOLATION;
    return STATUS_SUCCESS;
}

NTSTATUS ApiBuildKeyInformation(CpuContext* context, const RegKeyInfo& info, uint32_t infoClass,
                                uint64_t buffer, uint32_t length, uint64_t resultLength) {
    const uint64_t name = 2ull * info.nameLength;
    const uint64_t className = 2ull * info.classLength;
    const auto* nameBytes = reinterpret_cast<const uint8_t*>(info.name);
    switch (infoClass) {
        case kKeyBasicInformation:
            return WriteRecord(context, kKeyBasicName + name, buffer, length, resultLength,
                               [&](uint8_t* record) {
                                   std::memcpy(record + kKeyBasicLastWriteTime, &info.lastWrite, 8);
                                   Put32(record, kKeyBasicTitleIndex, info.titleIndex);
                                   Put32(record, kKeyBasicNameLength, name);
                                   WidenBytes(record + kKeyBasicName, nameBytes, info.nameLength);
                               });
        case kKeyNodeInformation:
            return WriteRecord(context, kKeyNodeName + name + className, buffer, length,
                               resultLength, [&](uint8_t* record) {
                                   std::memcpy(record + kKeyNodeLastWriteTime, &info.lastWrite, 8);
                                   Put32(record, kKeyNodeTitleIndex, info.titleIndex);
                                   Put32(record, kKeyNodeClassOffset, kKeyNodeName + name);
                                   Put32(record, kKeyNodeClassLength, className);
                                   Put32(record, kKeyNodeNameLength, name);
                                   WidenBytes(record + kKeyNodeName, nameBytes, info.nameLength);
                                   WidenBytes(record + kKeyNodeName + name, info.className,
                                              info.classLength);
                               });
        case kKeyFullInformation:
            return WriteRecord(
                context, kKeyFullClass + className, buffer, length, resultLength,
                [&](uint8_t* record) {
                    // As the enumerations' records give each entry.
                    const GivenLongest longest = MeasureLongest(info.key, TextForm::kNative);
                    std::memcpy(record + kKeyFullLastWriteTime, &info.lastWrite, 8);
                    Put32(record, kKeyFullTitleIndex, info.titleIndex);
                    Put32(record, kKeyFullClassOffset, kKeyFullClass);
                    Put32(record, kKeyFullClassLength, className);
                    Put32(record, kKeyFullSubKeys, info.subkeyCount);
                    Put32(record, kKeyFullMaxNameLen, 2ull * longest.subkeyName);
                    Put32(record, kKeyFullMaxClassLen, 2ull * longest.subkeyClass);
                    Put32(record, kKeyFullValues, info.valueCount);
                    Put32(record, kKeyFullMaxValueNameLen, 2ull * longest.valueName);
                    Put32(record, kKeyFullMaxValueDataLen, longest.valueData);
                    WidenBytes(record + kKeyFullClass, info.className, info.classLength);
                });
        default:
            return STATUS_INVALID_INFO_CLASS;
    }
}

// String data goes out widened, every other type as stored.
void PutData(uint8_t* out, const RegValueInfo& info) {
    if (IsStringType(info.type))
        WidenBytes(out, info.data, info.dataLength);
    else if (info.dataLength)
        std::memcpy(out, info.data, info.dataLength);
}

NTSTATUS ApiBuildValueInformation(CpuContext* context, const RegValueInfo& info, uint32_t infoClass,
                                  uint64_t buffer, uint32_t length, uint64_t resultLength) {
    const uint64_t name = 2ull * info.nameLength;
    const uint64_t data = GivenDataSize(info, TextForm::kNative);
    const auto* nameBytes = reinterpret_cast<const uint8_t*>(info.name);
    switch (infoClass) {
        case kKeyValueBasicInformation:
            return WriteRecord(context, kValueBasicName + name, buffer, length, resultLength,
                               [&](uint8_t* record) {
                                   Put32(record, kValueBasicTitleIndex, info.titleIndex);
                                   Put32(record, kValueBasicType, info.type);
                                   Put32(record, kValueBasicNameLength, name);
                                   WidenBytes(record + kValueBasicName, nameBytes, info.nameLength);
                               });
        case kKeyValueFullInformation: {
            const uint64_t align =
                ApiLongMode(context) ? kValueFullDataAlign64 : kValueFullDataAlign32;
            const uint64_t dataOffset = (kValueFullName + name + align - 1) & ~(align - 1);
            return WriteRecord(context, dataOffset + data, buffer, length, resultLength,
                               [&](uint8_t* record) {
                                   Put32(record, kValueFullTitleIndex, info.titleIndex);
                                   Put32(record, kValueFullType, info.type);
                                   Put32(record, kValueFullDataOffset, dataOffset);
                                   Put32(record, kValueFullDataLength, data);
                                   Put32(record, kValueFullNameLength, name);
                                   WidenBytes(record + kValueFullName, nameBytes, info.nameLength);
                                   PutData(record + dataOffset, info);
                               });
        }
        case kKeyValuePartialInformation:
            return WriteRecord(context, kValuePartialData + data, buffer, length, resultLength,
                               [&](uint8_t* record) {
                                   Put32(record, kValuePartialTitleIndex, info.titleIndex);
                                   Put32(record, kValuePartialType, info.type);
                                   Put32(record, kValuePartialDataLength, data);
                                   PutData(record + kValuePartialData, info);
                               });
        default:
            return STATUS_INVALID_INFO_CLASS;
    }
}

}  // namespace

// KeyHandle, DesiredAccess, ObjectAttributes, TitleIndex, Class, CreateOptions, Disposition.
ApiStatus ApiNtCreateKey(CpuContext* context, const uint64_t* args) {
    uint64_t root = 0;
    NativeName name;
    NativeName className;
    NTSTATUS status = PrepareKey(context, args[0], args[2], &root, &name);
    if (status == STATUS_SUCCESS && args[4]) {
        status = className.Capture(context, args[4]);
        if (status == STATUS_SUCCESS && className.bytes() > kClassLimit)
            status = STATUS_BUFFER_OVERFLOW;
    }
    // Only the last component is made: no path creation on the native side.
    uint32_t disposition = 0;
    uint64_t handle = 0;
    if (status == STATUS_SUCCESS)
        status =
            EmuRegCreateKey(ApiCallerProcess(context), root, name.text(), name.length(),
                            static_cast<uint32_t>(args[1]), static_cast<uint32_t>(args[3]),
                            reinterpret_cast<const uint8_t*>(className.text()), className.length(),
                            static_cast<uint32_t>(args[5]), &disposition, &handle);
    if (status == STATUS_SUCCESS) {
        ApiWritePointer(context, args[0], handle);
        if (args[6])
            context->write(context, args[6], 4, &disposition);
    }
    SetResult(context, status);
    return 0;
}

// KeyHandle, DesiredAccess, ObjectAttributes.
ApiStatus ApiNtOpenKey(CpuContext* context, const uint64_t* args) {
    uint64_t root = 0;
    NativeName name;
    uint64_t handle = 0;
    NTSTATUS status = PrepareKey(context, args[0], args[2], &root, &name);
    if (status == STATUS_SUCCESS)
        status = EmuRegOpenKey(ApiCallerProcess(context), root, name.text(), name.length(),
                               static_cast<uint32_t>(args[1]), &handle);
    if (status == STATUS_SUCCESS)
        ApiWritePointer(context, args[0], handle);
    SetResult(context, status);
    return 0;
}

// KeyHandle, KeyInformationClass, KeyInformation, Length, ResultLength.
ApiStatus ApiNtQueryKey(CpuContext* context, const uint64_t* args) {
    RegKeyInfo info;
    NTSTATUS status = EmuRegQueryKey(ApiCallerProcess(context), args[0], &info);
    if (status == STATUS_SUCCESS)
        status = ApiBuildKeyInformation(context, info, static_cast<uint32_t>(args[1]), args[2],
                                        static_cast<uint32_t>(args[3]), args[4]);
    SetResult(context, status);
    return 0;
}

// KeyHandle, Index, KeyInformationClass, KeyInformation, Length, ResultLength.
ApiStatus ApiNtEnumerateKey(CpuContext* context, const uint64_t* args) {
    RegKeyInfo info;
    NTSTATUS status =
        EmuRegEnumKey(ApiCallerProcess(context), args[0], static_cast<uint32_t>(args[1]), &info);
    if (status == STATUS_SUCCESS)
        status = ApiBuildKeyInformation(context, info, static_cast<uint32_t>(args[2]), args[3],
                                        static_cast<uint32_t>(args[4]), args[5]);
    SetResult(context, status);
    return 0;
}

// KeyHandle. The key leaves the tree when its last handle closes.
ApiStatus ApiNtDeleteKey(CpuContext* context, const uint64_t* args) {
    RegKey* key;
    NTSTATUS status = LookupKey(context, args[0], kKeyDelete, &key);
    if (status == STATUS_SUCCESS)
        status = EmuRegDeleteKey(ApiCallerProcess(context), args[0]);
    SetResult(context, status);
    return 0;
}

// KeyHandle, ValueName, TitleIndex, Type, Data, DataSize.
ApiStatus ApiNtSetValueKey(CpuContext* context, const uint64_t* args) {
    const uint32_t type = static_cast<uint32_t>(args[3]);
    const uint32_t size = static_cast<uint32_t>(args[5]);
    RegKey* key;
    NativeName name;
    NTSTATUS status = LookupKey(context, args[0], kKeySetValue, &key);
    if (status == STATUS_SUCCESS)
        status = name.Capture(context, args[1]);
    if (status == STATUS_SUCCESS && (name.bytes() > kValueNameLimit || size > kDataSizeLimit))
        status = STATUS_BUFFER_OVERFLOW;
    if (status != STATUS_SUCCESS) {
        SetResult(context, status);
        return 0;
    }
    uint8_t data[kDataSizeLimit];
    if (CpuStatus fault = size ? context->read(context, args[4], size, data) : 0) {
        // Through a system call the fault is dropped and RAX is all the
        // caller sees; it must not read as success.
        SetResult(context, STATUS_ACCESS_VIOLATION);
        return ApiFault(context, fault);
    }
    uint32_t stored = size;
    if (IsStringType(type)) {
        stored = size / 2;
        for (uint32_t i = 0; i < stored; ++i)
            data[i] = data[2 * i];
    }
    SetResult(context, EmuRegSetValue(ApiCallerProcess(context), args[0], name.text(),
                                      name.length(), 0, type, data, stored));
    return 0;
}

// KeyHandle, ValueName, KeyValueInformationClass, KeyValueInformation, Length, ResultLength.
ApiStatus ApiNtQueryValueKey(CpuContext* context, const uint64_t* args) {
    NativeName name;
    RegKey* key;
    RegValueInfo info;
    NTSTATUS status = name.Capture(context, args[1]);
    // The bound is the name's, as in NtSetValueKey and NtDeleteValueKey.
    if (status == STATUS_SUCCESS && name.bytes() > kValueNameLimit)
        status = STATUS_BUFFER_OVERFLOW;
    if (status == STATUS_SUCCESS)
        status = LookupKey(context, args[0], kKeyQueryValue, &key);
    if (status == STATUS_SUCCESS)
        status =
            EmuRegQueryValue(ApiCallerProcess(context), args[0], name.text(), name.length(), &info);
    if (status == STATUS_SUCCESS)
        status = ApiBuildValueInformation(context, info, static_cast<uint32_t>(args[2]), args[3],
                                          static_cast<uint32_t>(args[4]), args[5]);
    SetResult(context, status);
    return 0;
}

// KeyHandle, ValueName.
ApiStatus ApiNtDeleteValueKey(CpuContext* context, const uint64_t* args) {
    NativeName name;
    RegKey* key;
    NTSTATUS status = name.Capture(context, args[1]);
    if (status == STATUS_SUCCESS && name.bytes() > kValueNameLimit)
        status = STATUS_BUFFER_OVERFLOW;
    if (status == STATUS_SUCCESS)
        status = LookupKey(context, args[0], kKeySetValue, &key);
    if (status == STATUS_SUCCESS)
        status = EmuRegDeleteValue(ApiCallerProcess(context), args[0], name.text(), name.length());
    SetResult(context, status);
    return 0;
}

// KeyHandle, Index, KeyValueInformationClass, KeyValueInformation, Length, ResultLength.
ApiStatus ApiNtEnumerateValueKey(CpuContext* context, const uint64_t* args) {
    RegKey* key;
    NTSTATUS status = LookupKey(context, args[0], kKeyQueryValue, &key);
    if (status == STATUS_SUCCESS) {
        const RegNode* entry = EmuRegValueEntryAt(key, static_cast<uint32_t>(args[1]));
        status = entry ? ApiBuildValueInformation(context, ValueOf(entry),
                                                  static_cast<uint32_t>(args[2]), args[3],
                                                  static_cast<uint32_t>(args[4]), args[5])
                       : STATUS_NO_MORE_ENTRIES;
    }
    SetResult(context, status);
    return 0;
}

// KeyHandle. Nothing is written anywhere.
ApiStatus ApiNtFlushKey(CpuContext* context, const uint64_t* args) {
    RegKey* key;
    SetResult(context, LookupKey(context, args[0], kKeyQueryValue, &key));
    return 0;
}
