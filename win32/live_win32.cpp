// The live system of the dialog program: the LiveSystem record over the
// Win32 calls (kernel32, advapi32, user32) and the platform layer's service
// removal.
#include <windows.h>

#include <tlhelp32.h>

#include "native/crt.h"
#include "streams/streams.h"
#include "win32/live.h"
#include "win32/system.h"

namespace {

const wchar_t* Wide(const char16_t* text) {
    return reinterpret_cast<const wchar_t*>(text);
}

HKEY RootKey(W32Root root) {
    switch (root) {
        case W32Root::CurrentUser:
            return HKEY_CURRENT_USER;
        case W32Root::LocalMachine:
            return HKEY_LOCAL_MACHINE;
        default:
            return HKEY_CLASSES_ROOT;
    }
}

bool ObjectExists(void*, W32Object kind, const char16_t* name) {
    HANDLE object = kind == W32Object::Mutex ? OpenMutexW(SYNCHRONIZE, FALSE, Wide(name))
                                             : OpenEventW(SYNCHRONIZE, FALSE, Wide(name));
    if (object == nullptr) {
        return false;
    }
    CloseHandle(object);
    return true;
}

size_t ReadMemory(HANDLE process, uint64_t address, void* buffer, size_t count) {
    SIZE_T read = 0;
    // A partial copy tells how much was read.
    if (!ReadProcessMemory(process, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)),
                           buffer, count, &read) &&
        GetLastError() != ERROR_PARTIAL_COPY) {
        return 0;
    }
    return read;
}

size_t ReadOwn(void*, uint64_t address, void* buffer, size_t count) {
    return ReadMemory(GetCurrentProcess(), address, buffer, count);
}

uint64_t ExportAddress(void*, const char16_t* module, const char* name) {
    HMODULE loaded = GetModuleHandleW(Wide(module));
    return loaded != nullptr ? reinterpret_cast<uintptr_t>(GetProcAddress(loaded, name)) : 0;
}

size_t ReadLibraryExport(void*, const char16_t* path, const char* name, void* buffer,
                         size_t count) {
    HMODULE library = LoadLibraryW(Wide(path));
    if (library == nullptr) {
        return 0;
    }
    const auto address = reinterpret_cast<uintptr_t>(GetProcAddress(library, name));
    const size_t read = address != 0 ? ReadOwn(nullptr, address, buffer, count) : 0;
    FreeLibrary(library);
    return read;
}

// The Toolhelp functions, looked up at run time so the program loads on
// systems without them.
struct Toolhelp {
    HANDLE(WINAPI* snapshot)(DWORD, DWORD);
    BOOL(WINAPI* processFirst)(HANDLE, PROCESSENTRY32W*);
    BOOL(WINAPI* processNext)(HANDLE, PROCESSENTRY32W*);
    BOOL(WINAPI* moduleFirst)(HANDLE, MODULEENTRY32W*);
};

template <typename Function>
bool Find(HMODULE library, const char* name, Function* function) {
    *function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
    return *function != nullptr;
}

// The Toolhelp walk: each process with its first module's base.
uint32_t WalkToolhelp(const Toolhelp& api, W32ProcessVisit visit, void* data) {
    HANDLE snapshot = api.snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return kResultSuccess;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = api.processFirst(snapshot, &entry); more;
         more = api.processNext(snapshot, &entry)) {
        uint64_t base = 0;
        if (entry.th32ProcessID != 0) {
            HANDLE modules = api.snapshot(TH32CS_SNAPMODULE, entry.th32ProcessID);
            if (modules != INVALID_HANDLE_VALUE) {
                MODULEENTRY32W module{};
                module.dwSize = sizeof module;
                if (api.moduleFirst(modules, &module)) {
                    base = reinterpret_cast<uintptr_t>(module.modBaseAddr);
                }
                CloseHandle(modules);
            }
        }
        const W32Process process{entry.th32ProcessID,
                                 reinterpret_cast<const char16_t*>(entry.szExeFile), base};
        if (visit(data, process)) {
            break;
        }
    }
    CloseHandle(snapshot);
    return kResultSuccess;
}

// The process-status functions, for systems without Toolhelp.
struct Psapi {
    BOOL(WINAPI* enumProcesses)(DWORD*, DWORD, DWORD*);
    BOOL(WINAPI* enumProcessModules)(HANDLE, HMODULE*, DWORD, DWORD*);
    DWORD(WINAPI* moduleFileName)(HANDLE, HMODULE, LPWSTR, DWORD);
};

constexpr DWORD kFirstIdCount = 128;
// Beyond this many processes the list is taken as it stands.
constexpr DWORD kMostIds = 1u << 20;

// The PSAPI walk: each process id with its main module's path and first
// module handle, which is its image base. A process that does not open is
// visited with an empty name and base 0.
uint32_t WalkPsapi(const Psapi& api, W32ProcessVisit visit, void* data) {
    DWORD capacity = kFirstIdCount;
    DWORD* ids = nullptr;
    DWORD bytes = 0;
    for (;;) {
        CrtFree(ids);
        ids = static_cast<DWORD*>(CrtAlloc(capacity * sizeof(DWORD)));
        if (ids == nullptr || !api.enumProcesses(ids, capacity * sizeof(DWORD), &bytes)) {
            CrtFree(ids);
            return kResultSuccess;
        }
        if (bytes < capacity * sizeof(DWORD) || capacity >= kMostIds) {
            break;
        }
        capacity *= 2;
    }
    const DWORD count = bytes / sizeof(DWORD);
    for (DWORD i = 0; i < count; ++i) {
        wchar_t name[MAX_PATH] = {};
        uint64_t base = 0;
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, ids[i]);
        if (process != nullptr) {
            api.moduleFileName(process, nullptr, name, MAX_PATH - 1);
            HMODULE first = nullptr;
            DWORD needed = 0;
            if (api.enumProcessModules(process, &first, sizeof first, &needed)) {
                base = reinterpret_cast<uintptr_t>(first);
            }
            CloseHandle(process);
        }
        const W32Process visited{ids[i], reinterpret_cast<const char16_t*>(name), base};
        if (visit(data, visited)) {
            break;
        }
    }
    CrtFree(ids);
    return kResultSuccess;
}

// Toolhelp when kernel32 has it, else PSAPI when psapi.dll has it, else 50;
// both looked up at run time so the program loads on systems without them.
uint32_t Walk(bool toolhelpAllowed, W32ProcessVisit visit, void* data) {
    HMODULE kernel = LoadLibraryW(L"kernel32.dll");
    HMODULE psapi = LoadLibraryW(L"psapi.dll");
    Toolhelp toolhelp{};
    Psapi status{};
    uint32_t result = kW32ErrorNotSupported;
    if (toolhelpAllowed && kernel != nullptr &&
        Find(kernel, "CreateToolhelp32Snapshot", &toolhelp.snapshot) &&
        Find(kernel, "Process32FirstW", &toolhelp.processFirst) &&
        Find(kernel, "Process32NextW", &toolhelp.processNext) &&
        Find(kernel, "Module32FirstW", &toolhelp.moduleFirst)) {
        result = WalkToolhelp(toolhelp, visit, data);
    } else if (psapi != nullptr && Find(psapi, "EnumProcesses", &status.enumProcesses) &&
               Find(psapi, "EnumProcessModules", &status.enumProcessModules) &&
               Find(psapi, "GetModuleFileNameExW", &status.moduleFileName)) {
        result = WalkPsapi(status, visit, data);
    }
    if (psapi != nullptr) {
        FreeLibrary(psapi);
    }
    if (kernel != nullptr) {
        FreeLibrary(kernel);
    }
    return result;
}

uint32_t WalkProcesses(void*, W32ProcessVisit visit, void* data) {
    return Walk(true, visit, data);
}

uint32_t WalkProcessesWithoutToolhelp(void*, W32ProcessVisit visit, void* data) {
    return Walk(false, visit, data);
}

bool OpenProcessReader(void*, uint32_t id, W32ProcessReader* reader) {
    HANDLE process = OpenProcess(PROCESS_VM_READ, FALSE, id);
    if (process == nullptr) {
        return false;
    }
    *reader = {process, [](void* context, uint64_t address, void* buffer, size_t count) {
                   return ReadMemory(context, address, buffer, count);
               }};
    return true;
}

void CloseProcessReader(void*, W32ProcessReader* reader) {
    CloseHandle(reader->context);
    *reader = {};
}

uint32_t TerminateById(void*, uint32_t id, uint32_t code) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, id);
    if (process == nullptr) {
        return GetLastError();
    }
    const uint32_t result = TerminateProcess(process, code) ? kResultSuccess : GetLastError();
    CloseHandle(process);
    return result;
}

uint32_t WindowProcess(void*, const char16_t* windowClass, const char16_t* title) {
    HWND window = FindWindowW(Wide(windowClass), Wide(title));
    DWORD id = 0;
    if (window != nullptr) {
        GetWindowThreadProcessId(window, &id);
    }
    return id;
}

ZamtorBasSeekableStream* OpenForReading(void*, const char16_t* path) {
    auto* file = new ZamtorBasFile;
    if (file->Open(path, StreamOpenExisting, StreamAccessRead, StreamShareRead, 0) !=
        kResultSuccess) {
        delete file;
        return nullptr;
    }
    return file;
}

void CloseFile(void*, ZamtorBasSeekableStream* file) {
    delete file;
}

uint32_t DeleteNow(void*, const char16_t* path) {
    return DeleteFileW(Wide(path)) ? kResultSuccess : GetLastError();
}

uint32_t DeleteAtRestart(void*, const char16_t* path) {
    return MoveFileExW(Wide(path), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) ? kResultSuccess
                                                                         : GetLastError();
}

char16_t* QueryString(void*, W32Root root, const char16_t* key, const char16_t* name, bool remove) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(RootKey(root), Wide(key), 0, KEY_QUERY_VALUE | (remove ? KEY_SET_VALUE : 0),
                      &opened) != ERROR_SUCCESS) {
        return nullptr;
    }
    DWORD type = 0;
    DWORD size = 0;
    char16_t* text = nullptr;
    if (RegQueryValueExW(opened, Wide(name), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) &&
        (text = static_cast<char16_t*>(CrtAlloc(size + sizeof(char16_t)))) != nullptr) {
        if (RegQueryValueExW(opened, Wide(name), nullptr, &type, reinterpret_cast<BYTE*>(text),
                             &size) == ERROR_SUCCESS) {
            text[size / sizeof(char16_t)] = 0;
            if (remove) {
                RegDeleteValueW(opened, Wide(name));
            }
        } else {
            CrtFree(text);
            text = nullptr;
        }
    }
    RegCloseKey(opened);
    return text;
}

uint32_t SetString(void*, W32Root root, const char16_t* key, const char16_t* name,
                   const char16_t* text) {
    HKEY opened = nullptr;
    LSTATUS status = RegOpenKeyExW(RootKey(root), Wide(key), 0, KEY_SET_VALUE, &opened);
    if (status == ERROR_SUCCESS) {
        size_t length = 0;
        while (text[length] != 0) {
            ++length;
        }
        status = RegSetValueExW(opened, Wide(name), 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                static_cast<DWORD>((length + 1) * sizeof(char16_t)));
        RegCloseKey(opened);
    }
    return status;
}

uint32_t DeleteValue(void*, W32Root root, const char16_t* key, const char16_t* name) {
    HKEY opened = nullptr;
    LSTATUS status = RegOpenKeyExW(RootKey(root), Wide(key), 0, KEY_SET_VALUE, &opened);
    if (status == ERROR_SUCCESS) {
        status = RegDeleteValueW(opened, Wide(name));
        RegCloseKey(opened);
    }
    return status;
}

bool KeyExists(void*, W32Root root, const char16_t* key) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(RootKey(root), Wide(key), 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(opened);
    return true;
}

bool EnumValue(void*, W32Root root, const char16_t* key, uint32_t index, char16_t* name,
               char16_t* data) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(RootKey(root), Wide(key), 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS) {
        return false;
    }
    DWORD nameUnits = kW32ValueNameUnits;
    // Room for a closing NUL the value may lack.
    DWORD dataBytes = (kW32ValueDataUnits - 1) * sizeof(char16_t);
    DWORD type = 0;
    const LSTATUS status =
        RegEnumValueW(opened, index, reinterpret_cast<wchar_t*>(name), &nameUnits, nullptr, &type,
                      reinterpret_cast<BYTE*>(data), &dataBytes);
    RegCloseKey(opened);
    // A value too long for the buffers is passed over as an empty one.
    if (status == ERROR_MORE_DATA) {
        name[0] = 0;
        data[0] = 0;
        return true;
    }
    if (status != ERROR_SUCCESS) {
        return false;
    }
    data[type == REG_SZ || type == REG_EXPAND_SZ ? dataBytes / sizeof(char16_t) : 0] = 0;
    return true;
}

uint32_t RemoveService(void*, const char16_t* name) {
    return static_cast<uint32_t>(PlatRemoveService(name, kW32ServiceByName, nullptr, nullptr));
}

void Delay(void*, uint32_t milliseconds) {
    Sleep(milliseconds);
}

const char16_t* WindowsDir(void*) {
    return W32GetWindowsDir();
}
const char16_t* SystemDir(void*) {
    return W32GetSystemDir();
}

}  // namespace

const LiveSystem kW32LiveSystem = {
    nullptr,           ObjectExists,       ReadOwn,
    ExportAddress,     ReadLibraryExport,  WalkProcesses,
    OpenProcessReader, CloseProcessReader, TerminateById,
    WindowProcess,     OpenForReading,     CloseFile,
    DeleteNow,         DeleteAtRestart,    QueryString,
    SetString,         DeleteValue,        KeyExists,
    EnumValue,         RemoveService,      Delay,
    WindowsDir,        SystemDir,
};

const LiveSystem kW32LiveSystemWithoutToolhelp = {
    nullptr,           ObjectExists,       ReadOwn,
    ExportAddress,     ReadLibraryExport,  WalkProcessesWithoutToolhelp,
    OpenProcessReader, CloseProcessReader, TerminateById,
    WindowProcess,     OpenForReading,     CloseFile,
    DeleteNow,         DeleteAtRestart,    QueryString,
    SetString,         DeleteValue,        KeyExists,
    EnumValue,         RemoveService,      Delay,
    WindowsDir,        SystemDir,
};
