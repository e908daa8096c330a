// The removers' memory checks against the running wine system: named
// objects, a dropped DLL, a file held open, a running program found by name
// and entry code and ended with code 3, a Run value naming it.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "remover/engine.h"
#include "win32/live.h"
#include "win32/system.h"

namespace {

constexpr uint32_t kActive = kRemoverActiveInMemory;

std::wstring Wide(const char16_t* text) {
    return reinterpret_cast<const wchar_t*>(text);
}

std::wstring HostPath(const std::string& path) {
    std::wstring wide = L"Z:";
    for (char c : path) {
        wide += c == '/' ? L'\\' : static_cast<wchar_t>(c);
    }
    return wide;
}

bool WriteWhole(const std::wstring& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    const bool done =
        file != INVALID_HANDLE_VALUE &&
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
        written == bytes.size();
    CloseHandle(file);
    return done;
}

class LiveChecks : public ::testing::Test {
protected:
    void SetUp() override { engine_.liveSystem = &kW32LiveSystem; }

    uint32_t Check(uint32_t (*check)(TRemover*)) { return check(&engine_); }

    // The sleeper copied as `name` into the Windows folder's Temp and started.
    PROCESS_INFORMATION Start(const wchar_t* name, std::wstring* path) {
        *path = Wide(W32GetWindowsDir()) + L"\\Temp\\" + name;
        PROCESS_INFORMATION started{};
        EXPECT_TRUE(CopyFileW(HostPath(SCOUREX_SLEEPER).c_str(), path->c_str(), FALSE));
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        std::wstring line = L"\"" + *path + L"\"";
        EXPECT_TRUE(CreateProcessW(path->c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &startup, &started));
        return started;
    }

    static DWORD ExitCodeOf(const PROCESS_INFORMATION& process) {
        EXPECT_EQ(WaitForSingleObject(process.hProcess, 20000), WAIT_OBJECT_0);
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return code;
    }

    TRemover engine_;
};

TEST_F(LiveChecks, NamedObjects) {
    EXPECT_EQ(Check(W32MemoryCheck::Gaelicum), 0u);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"gaelicum");
    EXPECT_EQ(Check(W32MemoryCheck::Gaelicum), kActive);
    CloseHandle(mutex);
    EXPECT_EQ(Check(W32MemoryCheck::Gaelicum), 0u);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"VT_3");
    EXPECT_EQ(Check(W32MemoryCheck::Virut), kActive);
    CloseHandle(event);
    EXPECT_EQ(Check(W32MemoryCheck::Virut), 0u);
}

TEST_F(LiveChecks, AFileHeldOpenStaysAndIsDeletedOnceFree) {
    const std::wstring path = Wide(W32GetWindowsDir()) + L"\\ws2help.dll";
    ASSERT_TRUE(WriteWhole(path, "x"));
    HANDLE held = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Check(W32MemoryCheck::Slugin), kActive);
    CloseHandle(held);
    EXPECT_EQ(Check(W32MemoryCheck::Slugin), 0u);
    EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(LiveChecks, ADroppedDllIsReadAndDeleted) {
    std::string dll(0x5C00, 0);
    const char code[] =
        "\x55\xFC\x8B\x45\xF8\x83\xC0\x01\x89\x45\xF8\x8B\x4D\xFC\x0F\xBE"
        "\x11\x85\xD2\x74\x1E\x8B\x45\xF8\x0F\xBE\x08\x85\xC9\x74\x14\x8B";
    dll.replace(1536, 32, code, 32);
    const std::wstring path = Wide(W32GetSystemDir()) + L"\\olemdb32.dll";
    ASSERT_TRUE(WriteWhole(path, dll));
    EXPECT_EQ(Check(W32MemoryCheck::Sality), 0u);
    EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(LiveChecks, ARunningProgramIsFoundByNameAndEntryCodeAndEnded) {
    std::wstring path;
    PROCESS_INFORMATION started = Start(L"tazebama.dl_", &path);
    // The program's entry code, as the file holds it.
    HMODULE image = LoadLibraryExW(path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    ASSERT_NE(image, nullptr);
    const auto* base = reinterpret_cast<const uint8_t*>(image);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    std::string signature;
    for (int i = 0; i < 16; ++i) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02X", base[nt->OptionalHeader.AddressOfEntryPoint + i]);
        signature += hex;
    }
    FreeLibrary(image);
    Sleep(500);  // until its image is mapped

    uint32_t found = 0;
    EXPECT_EQ(W32FindProcessByName(kW32LiveSystem, u"C:\\elsewhere\\TAZEBAMA.DL_", &found), 0u);
    EXPECT_EQ(found, started.dwProcessId);
    found = 0;
    EXPECT_EQ(W32FindProcessByEntryCode(kW32LiveSystem, signature.c_str(), &found), 0u);
    EXPECT_NE(found, 0u);
    EXPECT_EQ(Check(W32MemoryCheck::Mabezat), 0u);
    EXPECT_EQ(ExitCodeOf(started), kW32TerminatedExitCode);
    DeleteFileW(path.c_str());
}

// Without Toolhelp the walk goes through PSAPI: the child is found by the
// name at the end of its path and by the code at its image's entry.
TEST_F(LiveChecks, WithoutToolhelpTheProcessStatusWalkFindsTheChild) {
    std::wstring path;
    PROCESS_INFORMATION started = Start(L"psapiwlk.exe", &path);
    Sleep(500);  // until its image is mapped
    uint32_t found = 0;
    EXPECT_EQ(W32FindProcessByName(kW32LiveSystemWithoutToolhelp, u"C:\\x\\PSAPIWLK.EXE", &found), 0u);
    EXPECT_EQ(found, started.dwProcessId);
    struct Seen {
        uint32_t id;
        uint64_t base;
    } seen{started.dwProcessId, 0};
    EXPECT_EQ(kW32LiveSystemWithoutToolhelp.walkProcesses(
                  nullptr,
                  [](void* data, const W32Process& process) {
                      auto* wanted = static_cast<Seen*>(data);
                      if (process.id != wanted->id) {
                          return false;
                      }
                      wanted->base = process.base;
                      return true;
                  },
                  &seen),
              0u);
    EXPECT_NE(seen.base, 0u);
    TerminateProcess(started.hProcess, 0);
    WaitForSingleObject(started.hProcess, 5000);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    DeleteFileW(path.c_str());
}

TEST_F(LiveChecks, TheVampiroValueNamesAProgramThatIsEndedAndDeleted) {
    std::wstring path;
    PROCESS_INFORMATION started = Start(L"vampiro.exe", &path);
    Sleep(500);
    HKEY run = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                        nullptr, 0, KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &run, nullptr),
        ERROR_SUCCESS);
    const std::wstring value = L"\"" + path + L"\" -hidden";
    ASSERT_EQ(
        RegSetValueExW(run, L"Vampiro", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
        ERROR_SUCCESS);
    EXPECT_EQ(Check(W32MemoryCheck::Vampiro), 0u);
    EXPECT_EQ(ExitCodeOf(started), kW32TerminatedExitCode);
    EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(RegQueryValueExW(run, L"Vampiro", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    RegCloseKey(run);
}

}  // namespace
