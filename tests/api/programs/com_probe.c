// The small COM and RPC calls samples probe with: a UUID and its text, the
// string freed twice, a string variant copied and cleared, file times set
// through structured storage and read back, and an unknown class that
// cannot be created. One exit-code bit per group of checks: wine keeps only
// the low 8 bits of an exit code.
#include <objbase.h>
#include <oleauto.h>
#include <rpc.h>
#include <windows.h>

// A folder both the machine and a Windows system have.
static const char kName[] = "C:\\WINDOWS\\Temp\\com_probe.txt";
static const WCHAR kWideName[] = L"C:\\WINDOWS\\Temp\\com_probe.txt";

static int IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// 36 characters, hyphens at 8, 13, 18 and 23, hex digits elsewhere.
static int UuidTextShaped(const char* text) {
    for (int i = 0; i < 36; ++i) {
        const int hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !IsHex(text[i]))
            return 0;
    }
    return text[36] == 0;
}

static UINT ProbeUuid(void) {
    UINT failed = 0;
    UUID uuid;
    if (UuidCreate(&uuid) != RPC_S_OK)
        failed |= 0x1;
#ifndef ON_WINDOWS
    // The machine's UUID is its tick counter four times over.
    const DWORD* words = (const DWORD*)&uuid;
    if (words[1] != words[0] || words[2] != words[0] || words[3] != words[0])
        failed |= 0x1;
#endif
    RPC_CSTR text = NULL;
    if (UuidToStringA(&uuid, &text) != RPC_S_OK || !text)
        return failed | 0x2;
    if (!UuidTextShaped((const char*)text))
        failed |= 0x4;
    if (RpcStringFreeA(&text) != RPC_S_OK || RpcStringFreeA(&text) != RPC_S_OK)
        failed |= 0x8;
    return failed;
}

static UINT ProbeVariants(void) {
    UINT failed = 0;
    VARIANT source;
    VARIANT copy;
    VariantInit(&source);
    VariantInit(&copy);
    if (V_VT(&source) != VT_EMPTY)
        failed |= 0x10;
    BSTR text = SysAllocString(L"probe");
    if (!text)
        return failed | 0x20;
    V_VT(&source) = VT_BSTR;
    V_BSTR(&source) = text;
    if (VariantCopy(&copy, &source) != S_OK || V_VT(&copy) != VT_BSTR || V_BSTR(&copy)[0] != 'p')
        failed |= 0x20;
#ifndef ON_WINDOWS
    // A shallow copy: the same string.
    if (V_BSTR(&copy) != text)
        failed |= 0x20;
#endif
    if (VariantClear(&copy) != S_OK || V_VT(&copy) != VT_EMPTY)
        failed |= 0x10;
    VariantClear(&source);
    return failed;
}

static UINT ProbeFileTimes(void) {
    HANDLE file = CreateFileA(kName, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 0x40;
    DWORD written = 0;
    WriteFile(file, "probe", 5, &written, NULL);
    CloseHandle(file);
    FILETIME creation = {0x12345600, 0x01C00000};
    FILETIME lastWrite = {0x9ABCDE00, 0x01C10000};
    UINT failed = 0;
    const HRESULT result = StgSetTimes(kWideName, &creation, NULL, &lastWrite);
#ifndef ON_WINDOWS
    // Wine opens the name as a compound file and refuses a plain one; Windows
    // and the machine set the plain file's times.
    if (result != S_OK)
        failed |= 0x40;
#endif
    file = CreateFileA(kName, GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return failed | 0x40;  // StgSetTimes left its handle open
    FILETIME readCreation = {0, 0};
    FILETIME readAccess = {0, 0};
    FILETIME readWrite = {0, 0};
    if (!GetFileTime(file, &readCreation, &readAccess, &readWrite))
        failed |= 0x40;
    if (result == S_OK && (readWrite.dwLowDateTime != lastWrite.dwLowDateTime ||
                           readWrite.dwHighDateTime != lastWrite.dwHighDateTime))
        failed |= 0x40;
#ifndef ON_WINDOWS
    // Wine on a host file system may not keep a creation time.
    if (readCreation.dwLowDateTime != creation.dwLowDateTime ||
        readCreation.dwHighDateTime != creation.dwHighDateTime)
        failed |= 0x40;
#endif
    CloseHandle(file);
    return failed;
}

static UINT ProbeUnknownClass(void) {
    static const CLSID kUnknownClass = {
        0x5C0E1A11, 0x0BAD, 0x4C0D, {0x8E, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
    static const IID kIUnknown = {
        0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
    void* object = (void*)&kUnknownClass;
    const HRESULT result =
        CoCreateInstance(&kUnknownClass, NULL, CLSCTX_INPROC_SERVER, &kIUnknown, &object);
    UINT failed = SUCCEEDED(result) ? 0x80 : 0;
#ifndef ON_WINDOWS
    // Without COM started Windows answers CO_E_NOTINITIALIZED and clears
    // the pointer; the machine answers class-not-registered and leaves it.
    if (result != REGDB_E_CLASSNOTREG || object != (void*)&kUnknownClass)
        failed |= 0x80;
#endif
    return failed;
}

void start(void) {
    ExitProcess(ProbeUuid() | ProbeVariants() | ProbeFileTimes() | ProbeUnknownClass());
}
