// The known-library section of kernel32 mapped into the program itself: its
// headers and export directory must be those of the kernel32 the loader
// gave it. Exit code 0, else one bit per failed check.
#include <windows.h>
#include <winternl.h>

#define OBJ_CASE_INSENSITIVE_NAME 0x40
#define SECTION_MAP_READ_ACCESS 0x4
#define VIEW_UNMAP 2

LONG NTAPI NtOpenSection(HANDLE* section, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes);
LONG NTAPI NtMapViewOfSection(HANDLE section, HANDLE process, void** base, ULONG_PTR zeroBits,
                              SIZE_T commitSize, LARGE_INTEGER* offset, SIZE_T* viewSize,
                              DWORD inherit, ULONG allocationType, ULONG protection);
LONG NTAPI NtUnmapViewOfSection(HANDLE process, void* base);

static const IMAGE_EXPORT_DIRECTORY* Exports(const BYTE* image) {
    const IMAGE_NT_HEADERS* nt = (const IMAGE_NT_HEADERS*)(image + *(const LONG*)(image + 0x3C));
    const DWORD rva = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT].VirtualAddress;
    return (const IMAGE_EXPORT_DIRECTORY*)(image + rva);
}

void start(void) {
    UINT failed = 0;
    WCHAR text[] = L"\\KnownDlls\\kernel32.dll";
    UNICODE_STRING name = {sizeof text - sizeof(WCHAR), sizeof text, text};
    OBJECT_ATTRIBUTES attributes = {.Length = sizeof attributes,
                                    .ObjectName = &name,
                                    .Attributes = OBJ_CASE_INSENSITIVE_NAME};
    HANDLE section = NULL;
    if (NtOpenSection(&section, SECTION_MAP_READ_ACCESS, &attributes) != 0)
        ExitProcess(0x1);
    void* base = NULL;
    SIZE_T size = 0;
    if (NtMapViewOfSection(section, GetCurrentProcess(), &base, 0, 0, NULL, &size, VIEW_UNMAP, 0,
                           PAGE_READONLY) < 0 ||
        !base)
        ExitProcess(0x2);
    const BYTE* mapped = (const BYTE*)base;
    const BYTE* loaded = (const BYTE*)GetModuleHandleA("kernel32.dll");
    if (!loaded)
        ExitProcess(0x4);
    if (mapped[0] != 'M' || mapped[1] != 'Z')
        failed |= 0x8;
    if (*(const LONG*)(mapped + 0x3C) != *(const LONG*)(loaded + 0x3C))
        failed |= 0x10;
    const IMAGE_EXPORT_DIRECTORY* mine = Exports(mapped);
    const IMAGE_EXPORT_DIRECTORY* theirs = Exports(loaded);
    if (mine->NumberOfFunctions != theirs->NumberOfFunctions ||
        mine->NumberOfNames != theirs->NumberOfNames || mine->Name != theirs->Name ||
        mine->AddressOfNames != theirs->AddressOfNames)
        failed |= 0x20;
    if (lstrcmpiA((const char*)(mapped + mine->Name), "kernel32.dll") != 0)
        failed |= 0x40;
    if (NtUnmapViewOfSection(GetCurrentProcess(), base) != 0)
        failed |= 0x80;
    CloseHandle(section);
    ExitProcess(failed);
}
