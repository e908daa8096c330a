// Plants an autostart value, builds and tears down a key tree, reads values
// through the ANSI, wide, native and shell functions, sizes wide reads from
// RegQueryInfoKeyW, and keeps settings in an INI file: one exit-code bit per
// failed check. Keys and profile sections are removed again, so the program
// can run twice.
#include <windows.h>
#include <shlwapi.h>
#include <winternl.h>

NTSTATUS NTAPI NtOpenKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes);
NTSTATUS NTAPI NtQueryValueKey(HANDLE key, PUNICODE_STRING name, int infoClass, PVOID buffer,
                               ULONG length, PULONG resultLength);

#define KEY_VALUE_PARTIAL 2
#define BUFFER_OVERFLOW ((NTSTATUS)0x80000005)

static int Same(const char* a, const char* b, int length) {
    for (int i = 0; i < length; ++i)
        if (a[i] != b[i])
            return 0;
    return 1;
}

static int SameWide(const WCHAR* a, const WCHAR* b) {
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

static DWORD QueryDword(HKEY key, const char* name) {
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegQueryValueExA(key, name, NULL, NULL, (BYTE*)&value, &size) != ERROR_SUCCESS)
        return 0xFFFFFFFF;
    return value;
}

#define FIT_SUBKEY L"Schl\u00fcssel\u4e2d"

// Leftovers of an interrupted run.
static void Clean(void) {
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Scx\\Fit\\" FIT_SUBKEY);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Scx\\Fit");
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Scx\\A\\B\\C");
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Scx\\A\\B");
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Scx\\A");
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Scx\\Sh");
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Scx");
}

static UINT Autostart(void) {
    HKEY run;
    char text[32];
    DWORD size = sizeof text;
    DWORD type = 0;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                        NULL, 0, KEY_ALL_ACCESS, NULL, &run, NULL) != ERROR_SUCCESS)
        return 0x1;
    UINT failed = 0;
    if (RegSetValueExA(run, "scx", 0, REG_SZ, (const BYTE*)"C:\\scx.exe", 11) != ERROR_SUCCESS ||
        RegQueryValueExA(run, "scx", NULL, &type, (BYTE*)text, &size) != ERROR_SUCCESS ||
        type != REG_SZ || size != 11 || !Same(text, "C:\\scx.exe", 11) ||
        RegDeleteValueA(run, "scx") != ERROR_SUCCESS)
        failed = 0x1;
    RegCloseKey(run);
    return failed;
}

// HKLM\Software\Scx\A\B\C, values on A, deletion leaf first.
static UINT Tree(void) {
    UINT failed = 0;
    HKEY scx, a, c;
    DWORD disposition = 0;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Scx\\A\\B\\C", 0, NULL, 0, KEY_ALL_ACCESS,
                        NULL, &c, &disposition) != ERROR_SUCCESS ||
        disposition != REG_CREATED_NEW_KEY)
        failed |= 0x2;
    RegCloseKey(c);
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Scx\\A\\B\\C", 0, NULL, 0, KEY_ALL_ACCESS,
                        NULL, &c, &disposition) != ERROR_SUCCESS ||
        disposition != REG_OPENED_EXISTING_KEY)
        failed |= 0x2;
    RegCloseKey(c);
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Scx", 0, KEY_ALL_ACCESS, &scx) !=
            ERROR_SUCCESS ||
        RegOpenKeyA(scx, "A", &a) != ERROR_SUCCESS)
        return failed | 0x2;

    DWORD one = 1, two = 2, three = 3;
    RegSetValueExA(a, "x", 0, REG_DWORD, (const BYTE*)&one, 4);
    RegSetValueExA(a, "y", 0, REG_DWORD, (const BYTE*)&two, 4);
    RegSetValueExA(a, "x", 0, REG_DWORD, (const BYTE*)&three, 4);
    char name[8];
    DWORD length = sizeof name;
    if (RegEnumValueA(a, 0, name, &length, NULL, NULL, NULL, NULL) != ERROR_SUCCESS ||
        length != 1 || name[0] != 'x' || QueryDword(a, "x") != 3)
        failed |= 0x4;
    length = sizeof name;
    if (RegEnumValueA(a, 1, name, &length, NULL, NULL, NULL, NULL) != ERROR_SUCCESS ||
        length != 1 || name[0] != 'y')
        failed |= 0x4;
    length = sizeof name;
    if (RegEnumValueA(a, 2, name, &length, NULL, NULL, NULL, NULL) != ERROR_NO_MORE_ITEMS)
        failed |= 0x4;

    char text[8] = "-------";
    DWORD size = 0;
    if (RegSetValueExA(a, "s", 0, REG_SZ, (const BYTE*)"abc", 4) != ERROR_SUCCESS ||
        RegQueryValueExA(a, "s", NULL, NULL, NULL, &size) != ERROR_SUCCESS || size != 4 ||
        RegQueryValueExA(a, "s", NULL, NULL, (BYTE*)text, &size) != ERROR_SUCCESS ||
        !Same(text, "abc\0---", 8))
        failed |= 0x8;
    // A wide caller asks the size, then reads with it: 8 bytes of L"abc".
    WCHAR wide[8];
    size = 0;
    if (RegQueryValueExW(a, L"s", NULL, NULL, NULL, &size) != ERROR_SUCCESS || size != 8 ||
        RegQueryValueExW(a, L"s", NULL, NULL, (BYTE*)wide, &size) != ERROR_SUCCESS || size != 8 ||
        !SameWide(wide, L"abc"))
        failed |= 0x10;
    size = 7;
    if (RegQueryValueExW(a, L"s", NULL, NULL, (BYTE*)wide, &size) != ERROR_MORE_DATA || size != 8)
        failed |= 0x10;

    // A subkey's name comes with its terminator; a count without room for
    // it is ERROR_MORE_DATA.
    char child[4] = "XXX";
    length = 2;
    if (RegEnumKeyExA(a, 0, child, &length, NULL, NULL, NULL, NULL) != ERROR_SUCCESS ||
        length != 1 || !Same(child, "B\0X", 4))
        failed |= 0x4000;
    length = 1;
    if (RegEnumKeyExA(a, 0, child, &length, NULL, NULL, NULL, NULL) != ERROR_MORE_DATA)
        failed |= 0x4000;
    WCHAR wideChild[4] = L"XXX";
    length = 2;
    if (RegEnumKeyExW(a, 0, wideChild, &length, NULL, NULL, NULL, NULL) != ERROR_SUCCESS ||
        length != 1 || wideChild[0] != 'B' || wideChild[1] != 0 || wideChild[2] != 'X')
        failed |= 0x4000;

    if (RegDeleteKeyA(scx, "A\\B") != ERROR_ACCESS_DENIED)
        failed |= 0x20;
    if (RegDeleteKeyA(scx, "A\\B\\C") != ERROR_SUCCESS ||
        RegDeleteKeyA(scx, "A\\B") != ERROR_SUCCESS ||
        RegOpenKeyA(a, "B", &c) != ERROR_FILE_NOT_FOUND)
        failed |= 0x20;
    RegCloseKey(a);
    RegCloseKey(scx);
    return failed;
}

// A read through the native services, by the key's full path.
static UINT Native(void) {
    static WCHAR path[] = L"\\Registry\\Machine\\Software\\Scx\\A";
    static WCHAR valueName[] = L"s";
    UNICODE_STRING name = {sizeof path - 2, sizeof path, path};
    UNICODE_STRING value = {2, 4, valueName};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
    HANDLE key = NULL;
    if (NtOpenKey(&key, KEY_READ, &attributes) != 0)
        return 0x40;
    union {
        struct {
            ULONG titleIndex;
            ULONG type;
            ULONG dataLength;
            WCHAR data[8];
        } record;
        BYTE bytes[32];
    } u;
    ULONG result = 0;
    UINT failed = 0;
    if (NtQueryValueKey(key, &value, KEY_VALUE_PARTIAL, &u, sizeof u, &result) != 0 ||
        result != 20 || u.record.type != REG_SZ || u.record.dataLength != 8 ||
        !SameWide(u.record.data, L"abc"))
        failed = 0x40;
#ifndef ON_WINDOWS
    // No partial record: a short buffer stays as it was.
    u.record.type = 0x55;
    if (NtQueryValueKey(key, &value, KEY_VALUE_PARTIAL, &u, 12, &result) != BUFFER_OVERFLOW ||
        result != 20 || u.record.type != 0x55)
        failed = 0x40;
#endif
    CloseHandle(key);
    return failed;
}

// A wide caller sizes its buffers from RegQueryInfoKeyW: they read every
// value, subkey name and class, and the longest of each fills them.
static UINT Fit(void) {
    static const WCHAR multi[] = L"ab\0cd\0";
    static const BYTE binary[12] = {1, 2, 3};
    HKEY key, sub;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Scx\\Fit", 0, NULL, 0, KEY_ALL_ACCESS, NULL,
                        &key, NULL) != ERROR_SUCCESS)
        return 0x10000;
    UINT failed = 0;
    if (RegSetValueExW(key, L"s", 0, REG_SZ, (const BYTE*)L"abcdefghi", 20) != ERROR_SUCCESS ||
        RegSetValueExW(key, L"m", 0, REG_MULTI_SZ, (const BYTE*)multi, sizeof multi) !=
            ERROR_SUCCESS ||
        RegSetValueExW(key, L"b", 0, REG_BINARY, binary, sizeof binary) != ERROR_SUCCESS ||
        RegSetValueExW(key, L"w\u00e4\u00dfrig", 0, REG_EXPAND_SZ, (const BYTE*)L"Gr\u00f6\u00dfe",
                       12) != ERROR_SUCCESS ||
        RegCreateKeyExW(key, FIT_SUBKEY, 0, L"Kl\u00e4sse", 0, KEY_ALL_ACCESS, NULL, &sub, NULL) !=
            ERROR_SUCCESS)
        failed = 0x10000;
    else
        RegCloseKey(sub);
    DWORD subkeys = 0, longestSubkey = 0, longestClass = 0;
    DWORD values = 0, longestName = 0, longestData = 0;
    WCHAR name[16], className[16];
    BYTE data[32];
    if (RegQueryInfoKeyW(key, NULL, NULL, NULL, &subkeys, &longestSubkey, &longestClass, &values,
                         &longestName, &longestData, NULL, NULL) != ERROR_SUCCESS ||
        subkeys != 1 || longestSubkey != 10 || longestClass != 6 || values != 4 ||
        longestName != 6 || longestData != 20)
        failed = 0x10000;
    DWORD neededName = 0, neededData = 0;
    for (DWORD i = 0; !failed && i < values; ++i) {
        DWORD length = longestName + 1;
        DWORD size = longestData;
        if (RegEnumValueW(key, i, name, &length, NULL, NULL, data, &size) != ERROR_SUCCESS)
            failed = 0x10000;
        neededName = length > neededName ? length : neededName;
        neededData = size > neededData ? size : neededData;
        size = longestData;
        if (RegQueryValueExW(key, name, NULL, NULL, data, &size) != ERROR_SUCCESS)
            failed = 0x10000;
    }
    DWORD length = longestSubkey + 1;
    DWORD classLength = longestClass + 1;
    if (failed || neededName != longestName || neededData != longestData ||
        RegEnumKeyExW(key, 0, name, &length, NULL, className, &classLength, NULL) !=
            ERROR_SUCCESS ||
        length != longestSubkey || classLength != longestClass)
        failed = 0x10000;
    if (RegDeleteKeyW(key, FIT_SUBKEY) != ERROR_SUCCESS)
        failed = 0x10000;
    RegCloseKey(key);
    if (RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Scx\\Fit") != ERROR_SUCCESS)
        failed = 0x10000;
    return failed;
}

static UINT Shell(void) {
    char text[16];
    DWORD size = sizeof text;
    DWORD type = 0;
    if (SHSetValueA(HKEY_LOCAL_MACHINE, "Software\\Scx\\Sh", "v", REG_SZ, "shell", 6) !=
            ERROR_SUCCESS ||
        SHGetValueA(HKEY_LOCAL_MACHINE, "Software\\Scx\\Sh", "v", &type, text, &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ || size != 6 || !Same(text, "shell", 6))
        return 0x80;
    return 0;
}

static UINT Profile(void) {
    UINT failed = 0;
    char text[16];
    if (!WritePrivateProfileStringA("boot", "shell", "x.exe", "scx.ini") ||
        GetPrivateProfileStringA("BOOT", "SHELL", "", text, sizeof text, "C:\\WINDOWS\\SCX.INI") !=
            5 ||
        !Same(text, "x.exe", 6))
        failed |= 0x100;
    if (!WritePrivateProfileStringA("boot", "n", " -12", "scx.ini") ||
        (int)GetPrivateProfileIntA("boot", "n", 7, "scx.ini") != -12 ||
        GetPrivateProfileIntA("boot", "none", 7, "scx.ini") != 7)
        failed |= 0x200;
    const BYTE bytes[5] = {0, 1, 2, 0, 4};
    BYTE back[5] = {9, 9, 9, 9, 9};
    if (!WritePrivateProfileStructA("data", "blob", (LPVOID)bytes, 5, "scx.ini") ||
        !GetPrivateProfileStructA("data", "blob", back, 5, "scx.ini") ||
        !Same((const char*)back, (const char*)bytes, 5))
        failed |= 0x400;
    if (!WritePrivateProfileStringA("boot", NULL, NULL, "scx.ini") ||
        GetPrivateProfileStringA("boot", "shell", "gone", text, sizeof text, "scx.ini") != 4 ||
        !Same(text, "gone", 5))
        failed |= 0x800;
    // A default cut to the buffer: two characters and the terminator.
    WCHAR wide[4] = L"---";
    if (GetPrivateProfileStringA("boot", "shell", "abc", text, 3, "scx.ini") != 2 ||
        !Same(text, "ab", 3) ||
        GetPrivateProfileStringW(L"boot", L"shell", L"abc", wide, 3, L"scx.ini") != 2 ||
        wide[0] != 'a' || wide[1] != 'b' || wide[2] != 0)
        failed |= 0x8000;
    WritePrivateProfileStringA("data", NULL, NULL, "scx.ini");
    return failed;
}

// What the machine answers on purpose unlike Windows.
static UINT Departures(void) {
    UINT failed = 0;
#ifndef ON_WINDOWS
    HKEY key = (HKEY)1;
    char text[8];
    if (RegCloseKey(HKEY_LOCAL_MACHINE) != ERROR_INVALID_HANDLE)
        failed |= 0x1000;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, "", &key) != ERROR_FILE_NOT_FOUND || key != NULL)
        failed |= 0x1000;
    if (GetPrivateProfileStringA(NULL, NULL, "x", text, sizeof text, "scx.ini") != 0)
        failed |= 0x1000;
#endif
    return failed;
}

void start(void) {
    Clean();
    UINT failed = Autostart() | Tree() | Native() | Fit() | Shell() | Profile() | Departures();
    if (RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Scx\\A") != ERROR_SUCCESS ||
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Scx\\Sh") != ERROR_SUCCESS ||
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Scx") != ERROR_SUCCESS)
        failed |= 0x2000;
    ExitProcess(failed);
}
