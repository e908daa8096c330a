// What an uninstaller does after its installer: a registry tree with subkeys
// enumerated and deleted by the names RegEnumKeyW gives, a written file
// deleted and its folder removed; with them the MulDiv and IsWow64Process
// answers installers compute and branch on. Each failed check sets one bit
// of the exit code.
#include <windows.h>

static const wchar_t kTree[] = L"Software\\UninstallRows";

static int SameText(const wchar_t* a, const wchar_t* b) {
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

// Case-insensitive for ASCII letters.
static int Contains(const wchar_t* text, const wchar_t* part) {
    for (; *text; ++text) {
        const wchar_t* a = text;
        const wchar_t* b = part;
        while (*a && *b && (*a | 0x20) == (*b | 0x20))
            ++a, ++b;
        if (!*b)
            return 1;
    }
    return 0;
}

static int MakeKey(const wchar_t* path) {
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL))
        return 0;
    const wchar_t data[] = L"x";
    const LONG status = RegSetValueExW(key, L"Value", 0, REG_SZ, (const BYTE*)data, sizeof data);
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

// As an uninstaller deletes a tree: the first subkey by its enumerated name,
// again until none is left, then the key itself. The buffer is left dirty
// between calls, so a name without its terminator shows.
static int DeleteTree(HKEY parent, const wchar_t* name, int depth) {
    HKEY key;
    if (depth > 4 || RegOpenKeyExW(parent, name, 0, KEY_ALL_ACCESS, &key))
        return 0;
    wchar_t child[64];
    for (int i = 0; i < 64; ++i)
        child[i] = L'#';
    int done = 1;
    while (done && RegEnumKeyW(key, 0, child, 64) == ERROR_SUCCESS)
        done = DeleteTree(key, child, depth + 1);
    RegCloseKey(key);
    return done && RegDeleteKeyW(parent, name) == ERROR_SUCCESS;
}

static unsigned RegistryTree(void) {
    unsigned failed = 0;
    // Made in an order that is not the listing's.
    const wchar_t* made[] = {L"Software\\UninstallRows\\Gamma\\Inner",
                             L"Software\\UninstallRows\\beta",
                             L"Software\\UninstallRows\\Alpha2",
                             L"Software\\UninstallRows\\alpha"};
    for (int i = 0; i < 4; ++i)
        if (!MakeKey(made[i]))
            failed |= 1u << 0;
    HKEY tree;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kTree, 0, KEY_ALL_ACCESS, &tree))
        return failed | 1u << 0;
    const wchar_t* listed[] = {L"alpha", L"Alpha2", L"beta", L"Gamma"};
    wchar_t name[16];
    for (DWORD i = 0; i < 4; ++i) {
        for (int j = 0; j < 16; ++j)
            name[j] = L'#';
        if (RegEnumKeyW(tree, i, name, 16) != ERROR_SUCCESS || !SameText(name, listed[i]))
            failed |= 1u << 1;
    }
    if (RegEnumKeyW(tree, 4, name, 16) != ERROR_NO_MORE_ITEMS)
        failed |= 1u << 1;
    // The count must hold the terminator too.
    if (RegEnumKeyW(tree, 1, name, 6) != ERROR_MORE_DATA ||
        RegEnumKeyW(tree, 1, name, 7) != ERROR_SUCCESS || !SameText(name, L"Alpha2"))
        failed |= 1u << 2;
    char narrow[8];
    DWORD length = 5;
    if (RegEnumKeyExA(tree, 0, narrow, &length, NULL, NULL, NULL, NULL) != ERROR_MORE_DATA ||
        RegEnumKeyA(tree, 0, narrow, 5) != ERROR_MORE_DATA ||
        RegEnumKeyA(tree, 0, narrow, 6) != ERROR_SUCCESS || narrow[5] != 0)
        failed |= 1u << 2;
    if (RegDeleteKeyW(tree, L"Gamma") != ERROR_ACCESS_DENIED ||
        RegDeleteKeyW(HKEY_CURRENT_USER, kTree) != ERROR_ACCESS_DENIED)
        failed |= 1u << 3;
    RegCloseKey(tree);
    if (!DeleteTree(HKEY_CURRENT_USER, kTree, 0) ||
        RegOpenKeyExW(HKEY_CURRENT_USER, kTree, 0, KEY_READ, &tree) != ERROR_FILE_NOT_FOUND)
        failed |= 1u << 4;
    return failed;
}

static unsigned FolderOfDeletedFile(void) {
    wchar_t folder[MAX_PATH + 32];
    const DWORD length = GetTempPathW(MAX_PATH, folder);
    if (!length || length > MAX_PATH)
        return 1u << 5;
    const wchar_t tail[] = L"uninstall rows";
    for (int i = 0; i < (int)(sizeof tail / sizeof tail[0]); ++i)
        folder[length + i] = tail[i];
    wchar_t file[MAX_PATH + 64];
    int at = 0;
    for (; folder[at]; ++at)
        file[at] = folder[at];
    const wchar_t name[] = L"\\written.txt";
    for (int i = 0; i < (int)(sizeof name / sizeof name[0]); ++i)
        file[at + i] = name[i];

    if (!CreateDirectoryW(folder, NULL))
        return 1u << 5;
    unsigned failed = 0;
    HANDLE handle = CreateFileW(file, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    DWORD written = 0;
    if (handle == INVALID_HANDLE_VALUE || !WriteFile(handle, "uninstall", 9, &written, NULL) ||
        written != 9 || !CloseHandle(handle))
        failed |= 1u << 5;
    if (!DeleteFileW(file) || GetFileAttributesW(file) != INVALID_FILE_ATTRIBUTES)
        failed |= 1u << 6;
    if (!RemoveDirectoryW(folder) || GetFileAttributesW(folder) != INVALID_FILE_ATTRIBUTES)
        failed |= 1u << 7;
    return failed;
}

static unsigned MulDivCases(void) {
    static const struct {
        int number, numerator, denominator, result;
    } cases[] = {
        {7, 5, 2, 18},          {5, 1, 2, 3},        {-7, 5, 2, -18},    {-10, 1, 1, -10},
        {0x7FFFFFFF, 2, 1, -1}, {1, 1, 0, -1},       {7, -5, 2, -18},    {-7, -5, 2, 18},
        {7, 5, -2, -18},        {5, 1, 3, 2},        {4, 1, 3, 1},       {-5, 1, 3, -2},
        {0, 5, 2, 0},           {0x40000000, 4, 2, -1}, {0x7FFFFFFF, 3, 3, 0x7FFFFFFF},
        {-0x7FFFFFFF, 1, 1, -0x7FFFFFFF}, {100000, 100000, 1000, 10000000},
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        if (MulDiv(cases[i].number, cases[i].numerator, cases[i].denominator) != cases[i].result)
            return 1u << 8;
    return 0;
}

// A 32-bit program on a 64-bit Windows loads its system DLLs from SysWOW64:
// what IsWow64Process answers must agree.
static unsigned Wow64Answer(void) {
    wchar_t path[MAX_PATH];
    if (!GetModuleFileNameW(GetModuleHandleW(L"kernel32.dll"), path, MAX_PATH))
        return 1u << 9;
    const BOOL expected = sizeof(void*) == 4 && Contains(path, L"\\SysWOW64\\");
    BOOL wow = 5;
    if (!IsWow64Process(GetCurrentProcess(), &wow) || wow != expected)
        return 1u << 9;
    return 0;
}

void start(void) {
    ExitProcess(RegistryTree() | FolderOfDeletedFile() | MulDivCases() | Wow64Answer());
}
