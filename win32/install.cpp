// The boot-run installer: on Windows NT the native program for the processor
// and its script go to the system folder, BootExecute names the program and
// both files are deleted at the next restart. Windows 95/98 and ME would start
// a DOS program, of which only a placeholder ships.
#include <windows.h>

#include <cstring>

#include "native/crt.h"
#include "win32/system.h"
#include "win32/win32.h"

namespace {

constexpr wchar_t kNativeType[] = L"RT_BINARY_NATIVE";
constexpr wchar_t kDosType[] = L"RT_BINARY_DOS";
constexpr wchar_t kSessionManager[] = L"System\\CurrentControlSet\\Control\\Session Manager";
// Room for a folder, a separator, a short id and an extension.
constexpr size_t kPathUnits = MAX_PATH + 160;

const wchar_t* Wide(const char16_t* text) {
    return reinterpret_cast<const wchar_t*>(text);
}

// Appends `text` at `*used` while it fits with a NUL after it.
void Append(char16_t* path, size_t* used, const char16_t* text) {
    for (; *text != 0 && *used + 1 < kPathUnits; ++text) {
        path[(*used)++] = *text;
    }
    path[*used] = 0;
}

// The path with everything after its last dot replaced by "lst" (a path
// without a dot is replaced whole), cut at 259 characters.
void ScriptPathOf(const char16_t* path, char16_t* out) {
    size_t length = 0;
    while (path[length] != 0 && length < MAX_PATH - 1) {
        out[length] = path[length];
        ++length;
    }
    size_t dot = length;
    while (dot > 0 && out[dot - 1] != u'.') {
        --dot;
    }
    out[dot] = 0;
    size_t used = dot;
    Append(out, &used, u"lst");
}

// Writes `size` bytes to a new or replaced file: 0, 112 when fewer went out,
// or the write's error.
uint32_t WriteWhole(const char16_t* path, DWORD share, const void* data, DWORD size) {
    HANDLE file = CreateFileW(Wide(path), GENERIC_WRITE, share, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    DWORD written = 0;
    uint32_t result = kResultSuccess;
    if (!WriteFile(file, data, size, &written, nullptr)) {
        result = GetLastError();
    } else if (written != size) {
        result = kW32ErrorDiskFull;
    }
    CloseHandle(file);
    return result;
}

uint32_t PlatformOf(DWORD* major, DWORD* minor) {
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (!GetVersionExW(&version)) {
        return 0;
    }
    *major = version.dwMajorVersion;
    *minor = version.dwMinorVersion;
    return version.dwPlatformId;
}

// "X:\name.ext" on the Windows folder's drive.
void OnWindowsDrive(char16_t* path, const char16_t* name, const char16_t* extension) {
    path[0] = W32GetWindowsDir()[0];
    size_t used = 1;
    Append(path, &used, u":\\");
    Append(path, &used, name);
    Append(path, &used, extension);
}

uint32_t InstallBootRun9x(const char16_t* name, const char* script) {
    char16_t program[kPathUnits];
    OnWindowsDrive(program, name, u".exe");
    uint32_t result = W32ExtractResource(program, reinterpret_cast<const char16_t*>(kDosType),
                                         kW32BootResourceDos);
    if (result == kResultSuccess) {
        result = W32WriteBootScript(script, program);
    }
    return result == kResultSuccess ? W32AppendAutoexec(program) : result;
}

uint32_t InstallBootRunMe(const char* script) {
    char16_t program[kPathUnits];
    size_t used = 0;
    Append(program, &used, W32GetSystemDir());
    Append(program, &used, u"\\VMM32\\loader.exe");
    const uint32_t result = W32ExtractResource(program, reinterpret_cast<const char16_t*>(kDosType),
                                               kW32BootResourceDos);
    return result == kResultSuccess ? W32WriteBootScript(script, program) : result;
}

uint32_t InstallBootRunService(void*, const char16_t* name, const char* script) {
    return W32InstallBootRun(name, script);
}
bool BootFileAvailableService(void*) {
    return W32IsBootFileAvailable();
}
bool PagingFileService(void*, const char16_t* path) {
    return W32IsPagingFile(path);
}

}  // namespace

uint32_t W32BootResourceId() {
    using GetInfo = void(WINAPI*)(LPSYSTEM_INFO);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    auto native = kernel != nullptr ? reinterpret_cast<GetInfo>(reinterpret_cast<void*>(
                                          GetProcAddress(kernel, "GetNativeSystemInfo")))
                                    : nullptr;
    SYSTEM_INFO info{};
    if (native != nullptr) {
        native(&info);
    } else {
        GetSystemInfo(&info);
    }
    return W32BootResourceIdFor(info.wProcessorArchitecture);
}

bool W32IsBootFileAvailable() {
    DWORD major = 0;
    DWORD minor = 0;
    const uint32_t platform = PlatformOf(&major, &minor);
    uint32_t id = 0;
    const wchar_t* type = nullptr;
    if (platform == kW32PlatformWindows) {
        id = kW32BootResourceDos;
        type = kDosType;
    } else if (platform == kW32PlatformNt) {
        id = W32BootResourceId();
        type = kNativeType;
    }
    HRSRC resource = id != 0 ? FindResourceW(nullptr, MAKEINTRESOURCEW(id), type) : nullptr;
    return resource != nullptr && W32IsBootFileSize(SizeofResource(nullptr, resource));
}

uint32_t W32ExtractResource(const char16_t* path, const char16_t* type, uint32_t id) {
    HRSRC resource = FindResourceW(nullptr, MAKEINTRESOURCEW(id), Wide(type));
    if (resource == nullptr) {
        return GetLastError();
    }
    const DWORD size = SizeofResource(nullptr, resource);
    if (!W32IsBootFileSize(size)) {
        return kW32ErrorNotSupported;
    }
    HGLOBAL loaded = LoadResource(nullptr, resource);
    const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (data == nullptr) {
        return GetLastError();
    }
    return WriteWhole(path, FILE_SHARE_READ, data, size);
}

uint32_t W32WriteBootScript(const char* script, const char16_t* path) {
    char16_t scriptPath[kPathUnits];
    ScriptPathOf(path, scriptPath);
    return WriteWhole(scriptPath, 0, script, static_cast<DWORD>(std::strlen(script)));
}

uint32_t W32AddBootExecute(const char16_t* path) {
    const char16_t* name = path;
    for (const char16_t* at = path; *at != 0; ++at) {
        if (*at == u'\\') {
            name = at + 1;
        }
    }
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0,
                                   KEY_QUERY_VALUE | KEY_SET_VALUE, &key);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    // A missing value counts as empty.
    DWORD size = 0;
    DWORD type = 0;
    if (RegQueryValueExW(key, L"BootExecute", nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
        size = 0;
    }
    auto* data = static_cast<uint8_t*>(CrtAlloc(size + 1));
    char16_t* edited = nullptr;
    size_t editedBytes = 0;
    if (data == nullptr) {
        status = kW32ErrorNotEnoughMemory;
    } else {
        if (size != 0 &&
            RegQueryValueExW(key, L"BootExecute", nullptr, &type, data, &size) != ERROR_SUCCESS) {
            size = 0;
        }
        status = W32BootExecuteWithEntry(data, size, name, &edited, &editedBytes);
    }
    if (status == ERROR_SUCCESS && edited != nullptr) {
        status =
            RegSetValueExW(key, L"BootExecute", 0, REG_MULTI_SZ,
                           reinterpret_cast<const BYTE*>(edited), static_cast<DWORD>(editedBytes));
    }
    CrtFree(edited);
    CrtFree(data);
    RegCloseKey(key);
    return status;
}

uint32_t W32AppendAutoexec(const char16_t* line) {
    char16_t batch[kPathUnits];
    char16_t backup[kPathUnits];
    OnWindowsDrive(batch, u"autoexec", u".bat");
    OnWindowsDrive(backup, u"autoexec", u".rmv");
    if (!CopyFileW(Wide(batch), Wide(backup), FALSE) && GetLastError() != ERROR_SUCCESS) {
        return GetLastError();
    }
    HANDLE file = CreateFileW(Wide(batch), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return ERROR_CAN_NOT_COMPLETE;
    }
    // The file as bytes; the lines are compared in the system's 8-bit text.
    const DWORD size = GetFileSize(file, nullptr);
    auto* data = size != INVALID_FILE_SIZE ? static_cast<uint8_t*>(CrtAlloc(size + 1)) : nullptr;
    DWORD read = 0;
    char narrow[kPathUnits];
    size_t length = 0;
    for (; line[length] != 0 && length + 1 < kPathUnits; ++length) {
        narrow[length] = static_cast<char>(line[length]);
    }
    narrow[length] = 0;
    uint32_t result = ERROR_CAN_NOT_COMPLETE;
    if (data != nullptr && ReadFile(file, data, size, &read, nullptr) && read == size) {
        result = kResultSuccess;
        if (!W32AutoexecHasLine(data, size, narrow)) {
            DWORD written = 0;
            SetFilePointer(file, 0, nullptr, FILE_END);
            const bool done =
                WriteFile(file, "\r\n", 2, &written, nullptr) && written == 2 &&
                WriteFile(file, narrow, static_cast<DWORD>(length), &written, nullptr) &&
                written == length && WriteFile(file, "\r\n", 2, &written, nullptr) && written == 2;
            result = done ? kResultSuccess : kW32ErrorDiskFull;
        }
    }
    CrtFree(data);
    CloseHandle(file);
    return result;
}

uint32_t W32InstallBootRun(const char16_t* name, const char* script) {
    DWORD major = 0;
    DWORD minor = 0;
    const uint32_t platform = PlatformOf(&major, &minor);
    switch (W32ChooseInstaller(platform, major, minor)) {
        case W32Installer::Windows9x:
            return InstallBootRun9x(name, script);
        case W32Installer::WindowsMe:
            return InstallBootRunMe(script);
        case W32Installer::Nt:
            return W32InstallBootRunNt(name, script);
        case W32Installer::None:
            break;
    }
    return kW32ErrorNotSupported;
}

uint32_t W32InstallBootRunNt(const char16_t* name, const char* script) {
    using Disable = BOOL(WINAPI*)(PVOID*);
    using Revert = BOOL(WINAPI*)(PVOID);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    auto disable = kernel != nullptr
                       ? reinterpret_cast<Disable>(reinterpret_cast<void*>(
                             GetProcAddress(kernel, "Wow64DisableWow64FsRedirection")))
                       : nullptr;
    auto revert = kernel != nullptr ? reinterpret_cast<Revert>(reinterpret_cast<void*>(
                                          GetProcAddress(kernel, "Wow64RevertWow64FsRedirection")))
                                    : nullptr;
    const uint32_t id = W32BootResourceId();
    if (id == 0) {
        return kResultNotSupported;
    }
    // A 32-bit program on 64-bit Windows writes to the real system folder.
    PVOID redirection = nullptr;
    const bool redirectionOff = disable != nullptr && disable(&redirection);
    char16_t program[kPathUnits];
    size_t used = 0;
    Append(program, &used, W32GetSystemDir());
    Append(program, &used, u"\\");
    Append(program, &used, name);
    Append(program, &used, u".nt");
    uint32_t result =
        W32ExtractResource(program, reinterpret_cast<const char16_t*>(kNativeType), id);
    if (result == kResultSuccess) {
        result = W32WriteBootScript(script, program);
    }
    if (result == kResultSuccess) {
        result = W32AddBootExecute(program);
    }
    if (result == kResultSuccess) {
        char16_t scriptPath[kPathUnits];
        ScriptPathOf(program, scriptPath);
        // Both are attempted; the later failure is the one reported.
        if (!MoveFileExW(Wide(program), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
            result = GetLastError();
        }
        if (!MoveFileExW(Wide(scriptPath), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
            result = GetLastError();
        }
    }
    // Every path that turned redirection off turns it back on.
    if (redirectionOff && revert != nullptr) {
        revert(redirection);
    }
    return result;
}

const RunServices kW32RunServices = {
    nullptr,
    InstallBootRunService,
    BootFileAvailableService,
    PagingFileService,
};
