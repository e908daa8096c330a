// The dialog program's calls to the running system, under wine64: the
// folders, the administrator and paging-file tests, the shield's switch and
// the boot-run installer.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "win32/system.h"
#include "win32/win32.h"

namespace {

constexpr wchar_t kSessionManager[] = L"System\\CurrentControlSet\\Control\\Session Manager";
constexpr wchar_t kMemoryManagement[] =
    L"System\\CurrentControlSet\\Control\\Session Manager\\Memory Management";

std::wstring Wide(const char16_t* text) {
    return reinterpret_cast<const wchar_t*>(text);
}
const char16_t* Units(const std::wstring& text) {
    return reinterpret_cast<const char16_t*>(text.c_str());
}

std::wstring Lower(std::wstring text) {
    for (wchar_t& unit : text) {
        unit = static_cast<wchar_t>(towlower(unit));
    }
    return text;
}

// A host path as wine's drive Z: shows it.
std::wstring HostPath(const std::string& path) {
    std::wstring wide = L"Z:";
    for (char c : path) {
        wide += c == '/' ? L'\\' : static_cast<wchar_t>(c);
    }
    return wide;
}

bool ReadWhole(const std::wstring& path, std::string* bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    bytes->assign(GetFileSize(file, nullptr), 0);
    DWORD read = 0;
    const bool done =
        ReadFile(file, bytes->data(), static_cast<DWORD>(bytes->size()), &read, nullptr) &&
        read == bytes->size();
    CloseHandle(file);
    return done;
}

// The data of a REG_MULTI_SZ value as stored; false when missing.
bool ReadData(const wchar_t* key, const wchar_t* name, std::wstring* data) {
    DWORD size = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_MULTI_SZ, nullptr, nullptr, &size) !=
        ERROR_SUCCESS) {
        return false;
    }
    data->assign(size / sizeof(wchar_t), 0);
    return RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_MULTI_SZ, nullptr, data->data(),
                        &size) == ERROR_SUCCESS;
}

// The entries of a REG_MULTI_SZ value up to its empty one; false when missing.
bool ReadList(const wchar_t* key, const wchar_t* name, std::vector<std::wstring>* entries) {
    entries->clear();
    std::wstring data;
    if (!ReadData(key, name, &data)) {
        return false;
    }
    data.push_back(0);
    for (const wchar_t* at = data.c_str(); *at != 0; at += wcslen(at) + 1) {
        entries->push_back(at);
    }
    return true;
}

void WriteList(const wchar_t* key, const wchar_t* name, const std::wstring& data) {
    HKEY opened = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &opened, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(
        RegSetValueExW(opened, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                       static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
        ERROR_SUCCESS);
    RegCloseKey(opened);
}

bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(Folders, AreReadOnceAndTheSystemFolderIsInsideWindows) {
    const std::wstring windows = Wide(W32GetWindowsDir());
    const std::wstring system = Wide(W32GetSystemDir());
    EXPECT_EQ(Lower(system), Lower(windows) + L"\\system32");
    EXPECT_EQ(W32GetSystemDir(), W32GetSystemDir());
}

TEST(Administrator, TheWineUserIsOne) {
    EXPECT_TRUE(W32IsAdministrator());
}

TEST(PagingFiles, AreReadOnceFromExistingPageFiles) {
    WriteList(kMemoryManagement, L"ExistingPageFiles",
              std::wstring(L"\\??\\C:\\pagefile.sys") + L'\0' + L"\\??\\D:\\swap\\page.sys");
    EXPECT_TRUE(W32IsPagingFile(u"c:\\PAGEFILE.SYS"));
    EXPECT_TRUE(W32IsPagingFile(u"D:\\swap\\page.sys"));
    EXPECT_FALSE(W32IsPagingFile(u"C:\\pagefile.sy"));
    // The list was kept: a later change of the value is not seen.
    WriteList(kMemoryManagement, L"ExistingPageFiles", L"\\??\\E:\\other.sys");
    EXPECT_TRUE(W32IsPagingFile(u"C:\\pagefile.sys"));
    EXPECT_FALSE(W32IsPagingFile(u"E:\\other.sys"));
    EXPECT_TRUE(kW32RunServices.isPagingFile(nullptr, u"c:\\pagefile.sys"));
}

TEST(Shield, NoShieldDeviceIsSuccess) {
    uint32_t state = 7;
    EXPECT_TRUE(PlatControlShield(&state, true));
    EXPECT_EQ(state, 0u);
    state = 7;
    EXPECT_TRUE(PlatControlShield(&state, false));
    EXPECT_EQ(state, 0u);
}

TEST(BootRun, TwoInstallsAsRmvirut) {
    EXPECT_EQ(W32BootResourceId(), kW32BootResourceNative64);
    EXPECT_TRUE(W32IsBootFileAvailable());
    EXPECT_TRUE(kW32RunServices.isBootFileAvailable(nullptr));
    std::vector<std::wstring> list;
    // A fresh prefix has no BootExecute value.
    const bool hadBootExecute = ReadList(kSessionManager, L"BootExecute", &list);
    EXPECT_EQ(W32InstallBootRun(u"rmvirut", "first"), 0u);
    const char script[] = "[ScanFiles]\r\nVirusName=Win32/Virut\r\nLogFile=\r\n<all>\r\n";
    EXPECT_EQ(kW32RunServices.installBootRun(nullptr, u"rmvirut", script), 0u);

    const std::wstring system = Wide(W32GetSystemDir());
    std::string program;
    std::string native;
    ASSERT_TRUE(ReadWhole(system + L"\\rmvirut.nt", &program));
    ASSERT_TRUE(ReadWhole(HostPath(SCOUREX_NATIVE64), &native));
    EXPECT_TRUE(program == native);
    std::string written;
    ASSERT_TRUE(ReadWhole(system + L"\\rmvirut.lst", &written));
    EXPECT_EQ(written, script);

    ASSERT_TRUE(ReadList(kSessionManager, L"BootExecute", &list));
    int named = 0;
    for (const std::wstring& entry : list) {
        named += entry == L"rmvirut.nt" ? 1 : 0;
    }
    EXPECT_EQ(named, 1);
    if (!hadBootExecute) {
        EXPECT_EQ(list, std::vector<std::wstring>{L"rmvirut.nt"});
    }

    // Each file is renamed to nothing at the next restart: its NT path and an
    // empty target.
    std::wstring pending;
    ASSERT_TRUE(ReadData(kSessionManager, L"PendingFileRenameOperations", &pending));
    for (const wchar_t* name : {L"\\rmvirut.nt", L"\\rmvirut.lst"}) {
        const std::wstring entry = L"\\??\\" + system + name + L'\0' + L'\0';
        EXPECT_NE(Lower(pending).find(Lower(entry)), std::wstring::npos) << name;
    }
}

TEST(BootRun, AnEntryInOtherCaseIsKept) {
    const std::wstring before = std::wstring(L"autocheck autochk *") + L'\0' + L"RMVIRUT.NT";
    WriteList(kSessionManager, L"BootExecute", before);
    EXPECT_EQ(W32AddBootExecute(u"C:\\windows\\system32\\rmvirut.nt"), 0u);
    std::vector<std::wstring> list;
    ASSERT_TRUE(ReadList(kSessionManager, L"BootExecute", &list));
    EXPECT_EQ(list, (std::vector<std::wstring>{L"autocheck autochk *", L"RMVIRUT.NT"}));
    EXPECT_EQ(W32AddBootExecute(u"rmdndup.nt"), 0u);
    ASSERT_TRUE(ReadList(kSessionManager, L"BootExecute", &list));
    EXPECT_EQ(list,
              (std::vector<std::wstring>{L"autocheck autochk *", L"RMVIRUT.NT", L"rmdndup.nt"}));
}

TEST(BootRun, FailuresAreReported) {
    const std::wstring folder = Wide(W32GetWindowsDir()) + L"\\Temp";
    const std::wstring placeholder = folder + L"\\placeholder.exe";
    // The DOS placeholder is too small to be a boot file: nothing is written.
    EXPECT_EQ(W32ExtractResource(Units(placeholder), u"RT_BINARY_DOS", kW32BootResourceDos),
              kW32ErrorNotSupported);
    EXPECT_FALSE(Exists(placeholder));
    EXPECT_EQ(W32ExtractResource(Units(placeholder), u"RT_BINARY_NATIVE", 999),
              static_cast<uint32_t>(ERROR_RESOURCE_NAME_NOT_FOUND));
    EXPECT_EQ(W32WriteBootScript("x", u"C:\\no such folder\\rmvirut.nt"),
              static_cast<uint32_t>(ERROR_PATH_NOT_FOUND));
    // Writes that fail are failures, never success.
    EXPECT_EQ(W32ExtractResource(u"Z:\\dev\\full", u"RT_BINARY_NATIVE", kW32BootResourceNative64),
              kW32ErrorDiskFull);
    const char* full = std::getenv("SCOUREX_FULL_FOLDER");
    ASSERT_NE(full, nullptr) << "the stage links full.lst there to /dev/full";
    EXPECT_EQ(W32WriteBootScript("script", Units(HostPath(full) + L"\\full.nt")),
              kW32ErrorDiskFull);
}

}  // namespace
