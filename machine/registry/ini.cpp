// INI profiles kept in the registry: the profile file's node id names a key
// under HKEY_LOCAL_MACHINE, sections are its subkeys and entries its values.
// The file itself stays empty; it exists so that names resolve to one id.
#include <cstring>
#include <initializer_list>

#include "machine/files.h"
#include "machine/registry.h"
#include "native/format.h"

namespace {

constexpr char kWindowsDirectory[] = "C:\\WINDOWS\\";
constexpr uint32_t kWindowsDirectoryLength = sizeof(kWindowsDirectory) - 1;

uint32_t Length(const char* text) {
    return static_cast<uint32_t>(std::strlen(text));
}

// The profile's handles; a 0 is not open.
struct Profile {
    uint64_t file;
    uint64_t key;
    uint64_t section;
    char keyName[16];  // "INI$" and the file's node id
};

// Resolves the name, opens the file and names its key.
NTSTATUS OpenProfile(EmuProcess* process, const char* name, uint32_t access, uint32_t share,
                     uint32_t disposition, Profile* profile) {
    *profile = Profile{};
    char path[kIniPathCapacity];
    NTSTATUS status = ApiResolveIniPath(process, name, path, sizeof(path));
    if (status != STATUS_SUCCESS)
        return status;
    uint64_t information;
    status = EmuFileOpen(process, path, access, share, disposition, 0, &profile->file,
                         &information, 0);
    if (status != STATUS_SUCCESS)
        return status;
    EmuObject* object;
    status = EmuHandleResolve(process, profile->file, kEmuTypeFile, 0, &object);
    if (status != STATUS_SUCCESS)
        return status;
    const uint64_t id = reinterpret_cast<EmuFile*>(object)->node->id;
    CrtFormatNarrow(profile->keyName, sizeof(profile->keyName), "INI$%08X",
                  static_cast<uint32_t>(id));
    return STATUS_SUCCESS;
}

void CloseProfile(EmuProcess* process, const Profile* profile) {
    for (const uint64_t handle : {profile->section, profile->key, profile->file})
        if (handle)
            EmuCloseHandle(process, handle);
}

// Opens (creating when missing) the profile file, its key and the section.
// Without an entry the section is removed; with one, the value is set when
// data is given and removed otherwise.
NTSTATUS IniWrite(EmuProcess* process, const char* file, const char* section, const char* entry,
                  uint32_t type, const void* data, uint32_t length) {
    Profile profile;
    NTSTATUS status = OpenProfile(process, file, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                  kFileOpenAlways, &profile);
    if (status == STATUS_SUCCESS)
        status = EmuRegCreateKey(process, kHkeyLocalMachine, profile.keyName,
                                 Length(profile.keyName), kKeyWrite, 0, nullptr, 0, 0, nullptr,
                                 &profile.key);
    // DELETE as well: removing the section needs it.
    if (status == STATUS_SUCCESS)
        status = EmuRegCreateKey(process, profile.key, section, Length(section),
                                 kKeyWrite | kKeyDelete, 0, nullptr, 0, 0, nullptr,
                                 &profile.section);
    if (status == STATUS_SUCCESS) {
        if (!entry)
            status = EmuRegDeleteKey(process, profile.section);
        else if (data)
            status = EmuRegSetValue(process, profile.section, entry, Length(entry), 0, type, data,
                                    length);
        else
            status = EmuRegDeleteValue(process, profile.section, entry, Length(entry));
    }
    CloseProfile(process, &profile);
    return status;
}

}  // namespace

NTSTATUS ApiResolveIniPath(EmuProcess* process, const char* name, char* buffer,
                           uint32_t capacity) {
    if (!name[0])
        return STATUS_FILE_IS_A_DIRECTORY;
    if (name[1] == ':' || std::strpbrk(name, "\\/")) {
        char full[kVfsPathCapacity];
        const NTSTATUS status = EmuVfsNormalizePath(process, name, 0, full, sizeof(full));
        if (status != STATUS_SUCCESS)
            return status;
        const uint64_t length = std::strlen(full);
        if (length >= capacity)
            return STATUS_BUFFER_TOO_SMALL;
        std::memcpy(buffer, full, length + 1);
        return STATUS_SUCCESS;
    }
    const char* part = name;
    for (const char* c = name; *c; ++c)
        if (*c == ':')
            part = c + 1;
    if (!part[0])
        return STATUS_FILE_IS_A_DIRECTORY;
    const uint64_t length = std::strlen(part);
    if (length + kWindowsDirectoryLength >= capacity)
        return STATUS_BUFFER_OVERFLOW;
    std::memcpy(buffer, kWindowsDirectory, kWindowsDirectoryLength);
    std::memcpy(buffer + kWindowsDirectoryLength, part, length + 1);
    return STATUS_SUCCESS;
}

NTSTATUS EmuIniWriteString(EmuProcess* process, const char* file, const char* section,
                           const char* entry, const char* text) {
    return IniWrite(process, file, section, entry, kRegValueSz, text, text ? Length(text) : 0);
}

NTSTATUS EmuIniWriteStruct(EmuProcess* process, const char* file, const char* section,
                           const char* entry, const void* data, uint32_t length) {
    return IniWrite(process, file, section, entry, kRegValueBinary, data, length);
}

NTSTATUS EmuIniRead(EmuProcess* process, const char* file, const char* section, const char* entry,
                    const uint8_t** data, uint32_t* length) {
    Profile profile;
    NTSTATUS status = OpenProfile(process, file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  kFileOpenExisting, &profile);
    RegValueInfo value;
    if (status == STATUS_SUCCESS)
        status = EmuRegOpenKey(process, kHkeyLocalMachine, profile.keyName,
                               Length(profile.keyName), kKeyRead, &profile.key);
    if (status == STATUS_SUCCESS)
        status = EmuRegOpenKey(process, profile.key, section, Length(section), kKeyRead,
                               &profile.section);
    if (status == STATUS_SUCCESS)
        status = EmuRegQueryValue(process, profile.section, entry, Length(entry), &value);
    if (status == STATUS_SUCCESS) {
        *data = value.data;
        *length = value.dataLength;
    }
    CloseProfile(process, &profile);
    return status;
}
