// The shell's special folders: SHGetSpecialFolderPath, SHGetFolderPath,
// SHGetSpecialFolderLocation and SHGetPathFromIDList. A folder asked for is
// made at once, so a dropper can write there without creating it.
#include "api/files/guest.h"
#include "machine/heap.h"
#include "machine/vfs.h"
#include "nt/nt.h"

using namespace apifiles;

namespace {

constexpr uint64_t kSOk = 0;
constexpr uint64_t kEFail = 0x80004005;
constexpr uint32_t kItemListSize = 24;
constexpr uint16_t kItemSize = 20;

// Indexed by CSIDL; null where the machine has no such folder.
constexpr const char* kFolders[60] = {
    "C:\\Documents and Settings\\Administrator\\Desktop",                                   // 0x00
    nullptr,                                                                                // 0x01
    "C:\\Documents and Settings\\Administrator\\Start Menu\\Programs",                      // 0x02
    nullptr,                                                                                // 0x03
    nullptr,                                                                                // 0x04
    "C:\\Documents and Settings\\Administrator\\My Documents",                              // 0x05
    "C:\\Documents and Settings\\Administrator\\Favorites",                                 // 0x06
    "C:\\Documents and Settings\\Administrator\\Start Menu\\Programs\\Startup",             // 0x07
    "C:\\Documents and Settings\\Administrator\\Recent",                                    // 0x08
    "C:\\Documents and Settings\\Administrator\\SendTo",                                    // 0x09
    nullptr,                                                                                // 0x0A
    "C:\\Documents and Settings\\Administrator\\Start Menu",                                // 0x0B
    "C:\\Documents and Settings\\Administrator\\My Documents",                              // 0x0C
    "C:\\Documents and Settings\\Administrator\\My Documents\\My Music",                    // 0x0D
    "C:\\Documents and Settings\\Administrator\\My Documents\\My Videos",                   // 0x0E
    nullptr,                                                                                // 0x0F
    "C:\\Documents and Settings\\Administrator\\Desktop",                                   // 0x10
    nullptr,                                                                                // 0x11
    nullptr,                                                                                // 0x12
    "C:\\Documents and Settings\\Administrator\\NetHood",                                   // 0x13
    "C:\\WINDOWS\\Fonts",                                                                   // 0x14
    "C:\\Documents and Settings\\Administrator\\Templates",                                 // 0x15
    "C:\\Documents and Settings\\All Users\\Start Menu",                                    // 0x16
    "C:\\Documents and Settings\\All Users\\Start Menu\\Programs",                          // 0x17
    "C:\\Documents and Settings\\All Users\\Start Menu\\Programs\\Startup",                 // 0x18
    "C:\\Documents and Settings\\All Users\\Desktop",                                       // 0x19
    "C:\\Documents and Settings\\Administrator\\Application Data",                          // 0x1A
    "C:\\Documents and Settings\\Administrator\\PrintHood",                                 // 0x1B
    "C:\\Documents and Settings\\Administrator\\Local Settings\\Application Data",          // 0x1C
    nullptr,                                                                                // 0x1D
    nullptr,                                                                                // 0x1E
    "C:\\Documents and Settings\\All Users\\Favorites",                                     // 0x1F
    "C:\\Documents and Settings\\Administrator\\Local Settings\\Temporary Internet Files",  // 0x20
    "C:\\Documents and Settings\\Administrator\\Cookies",                                   // 0x21
    "C:\\Documents and Settings\\Administrator\\Local Settings\\History",                   // 0x22
    "C:\\Documents and Settings\\All Users\\Application Data",                              // 0x23
    "C:\\WINDOWS",                                                                          // 0x24
    "C:\\WINDOWS\\system32",                                                                // 0x25
    "C:\\Program Files",                                                                    // 0x26
    "C:\\Documents and Settings\\Administrator\\My Documents\\My Pictures",                 // 0x27
    "C:\\Documents and Settings\\Administrator",                                            // 0x28
    "C:\\WINDOWS\\system32",                                                                // 0x29
    nullptr,                                                                                // 0x2A
    "C:\\Program Files\\Common Files",                                                      // 0x2B
    nullptr,                                                                                // 0x2C
    "C:\\Documents and Settings\\All Users\\Templates",                                     // 0x2D
    "C:\\Documents and Settings\\All Users\\Documents",                                     // 0x2E
    "C:\\Documents and Settings\\All Users\\Start Menu\\Programs\\Administrative Tools",    // 0x2F
    "C:\\Documents and Settings\\Administrator\\Start Menu\\Programs\\Administrative Tools",  // 0x30
    nullptr,                                                        // 0x31
    nullptr,                                                        // 0x32
    nullptr,                                                        // 0x33
    nullptr,                                                        // 0x34
    "C:\\Documents and Settings\\All Users\\Documents\\My Music",   // 0x35
    "C:\\Documents and Settings\\All Users\\My Pictures",           // 0x36
    "C:\\Documents and Settings\\All Users\\Documents\\My Videos",  // 0x37
    "C:\\WINDOWS\\resources",                                       // 0x38
    nullptr,                                                        // 0x39
    nullptr,                                                        // 0x3A
    "C:\\Documents and Settings\\Administrator\\Local Settings\\Application Data\\Microsoft\\CD "
    "Burning",  // 0x3B
};

// The CSIDL_FLAG_ bits (8-15) do not matter; bits 16 and up make the value
// name no folder. The folder asked for is made, failure ignored.
const char* Folder(CpuContext* context, uint64_t csidl) {
    const uint32_t index = static_cast<uint32_t>(csidl) & ~0xFF00u;
    if (index >= sizeof kFolders / sizeof kFolders[0] || !kFolders[index])
        return nullptr;
    EmuVfsMakeDirectories(ApiCallerMachine(context), kFolders[index], false);
    return kFolders[index];
}

// The result is set before the path is written, so a fault leaves it.
ApiStatus Answer(CpuContext* context, const char* folder, uint64_t path, bool wide,
                 uint64_t success, uint64_t failure) {
    if (!folder) {
        context->gpr[kCpuRax] = failure;
        return 0;
    }
    context->gpr[kCpuRax] = success;
    if (CpuStatus status = WriteText(context, path, folder, wide))
        return ApiFault(context, status);
    return 0;
}

// hwnd, pszPath, csidl, fCreate.
ApiStatus SHGetSpecialFolderPath(CpuContext* context, const uint64_t* args, bool wide) {
    return Answer(context, Folder(context, args[2]), args[1], wide, 1, 0);
}

// hwnd, csidl, hToken, dwFlags, pszPath.
ApiStatus SHGetFolderPath(CpuContext* context, const uint64_t* args, bool wide) {
    return Answer(context, Folder(context, args[1]), args[4], wide, kSOk, kEFail);
}

// pidl, pszPath: only the one-item list SHGetSpecialFolderLocation makes.
ApiStatus SHGetPathFromIDList(CpuContext* context, const uint64_t* args, bool wide) {
    uint64_t size = 0;
    if (CpuStatus status = ReadValue(context, args[0], 2, &size))
        return ApiFault(context, status);
    if (size != kItemSize) {
        context->gpr[kCpuRax] = 0;
        return 0;
    }
    uint64_t csidl = 0;
    if (CpuStatus status = ReadValue(context, args[0] + 2, 2, &csidl))
        return ApiFault(context, status);
    return Answer(context, Folder(context, csidl & 0xFF), args[1], wide, 1, 0);
}

}  // namespace

ApiStatus ApiSHGetSpecialFolderPathA(CpuContext* context, const uint64_t* args) {
    return SHGetSpecialFolderPath(context, args, false);
}

ApiStatus ApiSHGetSpecialFolderPathW(CpuContext* context, const uint64_t* args) {
    return SHGetSpecialFolderPath(context, args, true);
}

ApiStatus ApiSHGetFolderPathA(CpuContext* context, const uint64_t* args) {
    return SHGetFolderPath(context, args, false);
}

ApiStatus ApiSHGetFolderPathW(CpuContext* context, const uint64_t* args) {
    return SHGetFolderPath(context, args, true);
}

// hwndOwner, nFolder, ppidl.
ApiStatus ApiSHGetSpecialFolderLocation(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] = kEFail;
    if (!Folder(context, args[1]))
        return 0;
    EmuProcess* process = ApiCallerProcess(context);
    const uint64_t list =
        EmuHeapAlloc(process, process->defaultHeap, kItemListSize, HEAP_ZERO_MEMORY);
    if (!list)
        return 0;
    const uint16_t item[2] = {kItemSize, static_cast<uint16_t>(args[1])};
    CpuStatus status = context->write(context, list, sizeof item, const_cast<uint16_t*>(item));
    if (!status)
        status = ApiWritePointer(context, args[2], list);
    if (status) {
        EmuHeapFree(process, process->defaultHeap, list);
        return ApiFault(context, status);
    }
    context->gpr[kCpuRax] = kSOk;
    return 0;
}

ApiStatus ApiSHGetPathFromIDListA(CpuContext* context, const uint64_t* args) {
    return SHGetPathFromIDList(context, args, false);
}

ApiStatus ApiSHGetPathFromIDListW(CpuContext* context, const uint64_t* args) {
    return SHGetPathFromIDList(context, args, true);
}
