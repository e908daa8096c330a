// The kernel32 volume and drive handlers: A: (removable, empty), C: (the
// system volume) and D: (reported as removable), all alike.
#include <cctype>
#include <string_view>

#include "api/errors.h"
#include "api/files.h"
#include "api/files/guest.h"
#include "machine/vfs.h"

using namespace apifiles;

namespace {

constexpr std::string_view kVolumeName = "System";
constexpr std::string_view kFileSystemName = "NTFS";
constexpr uint32_t kSerialNumber = 0x8477B570;
constexpr uint32_t kMaximumComponentLength = 255;
constexpr uint32_t kFileSystemFlags = 0x000700FF;
constexpr uint32_t kSectorsPerCluster = 8;
constexpr uint32_t kBytesPerSector = 512;
constexpr uint64_t kClusterSize = kSectorsPerCluster * kBytesPerSector;
constexpr NTSTATUS kStatusMoreProcessingRequired = NtStatus(0xC0000016);

constexpr uint32_t kDriveNoRootDir = 1;
constexpr uint32_t kDriveRemovable = 2;
constexpr uint32_t kDriveFixed = 3;
constexpr uint32_t kDriveTypeReadLimit = 16;

// "A:\", "C:\", "D:\", each terminated, and the empty string that ends the
// list: 13 characters, though Windows counts the length as 12.
constexpr char kDriveStrings[] = "A:\\\0C:\\\0D:\\\0";
constexpr uint32_t kDriveStringsSize = sizeof kDriveStrings;
constexpr uint32_t kDriveStringsLength = kDriveStringsSize - 1;

GuestStringMode ReadingMode(bool wide) {
    return wide ? kGuestString16To8 : kGuestString8;
}

CpuStatus Write32(CpuContext* context, uint64_t address, uint32_t value) {
    return context->write(context, address, 4, &value);
}

// lpRootPathName (not read), lpVolumeNameBuffer, nVolumeNameSize,
// lpVolumeSerialNumber, lpMaximumComponentLength, lpFileSystemFlags,
// lpFileSystemNameBuffer, nFileSystemNameSize: each output only when asked.
ApiStatus GetVolumeInformation(CpuContext* context, const uint64_t* args, bool wide) {
    context->gpr[kCpuRax] = 0;
    if (args[1]) {
        if (static_cast<uint32_t>(args[2]) < kVolumeName.size() + 1) {
            ApiSetLastErrorFromStatus(context,
                                      static_cast<uint32_t>(kStatusMoreProcessingRequired));
            return 0;
        }
        if (CpuStatus status = WriteText(context, args[1], kVolumeName, wide))
            return ApiFault(context, status);
    }
    for (const auto& [address, value] :
         {std::pair{args[3], kSerialNumber}, std::pair{args[4], kMaximumComponentLength},
          std::pair{args[5], kFileSystemFlags}}) {
        if (!address)
            continue;
        if (CpuStatus status = Write32(context, address, value))
            return ApiFault(context, status);
    }
    if (args[6]) {
        if (static_cast<uint32_t>(args[7]) < kFileSystemName.size() + 1) {
            ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(STATUS_INFO_LENGTH_MISMATCH));
            return 0;
        }
        if (CpuStatus status = WriteText(context, args[6], kFileSystemName, wide))
            return ApiFault(context, status);
    }
    context->gpr[kCpuRax] = 1;
    return 0;
}

// The volume of the path, or of the current directory's drive when none is
// given. False when the call is over: a fault, a name that does not fit, or
// a path outside every volume (last error set, RAX = 0).
bool FreeSpace(CpuContext* context, uint64_t address, bool wide, uint64_t* freeBytes,
               uint64_t* totalBytes, CpuStatus* fault) {
    context->gpr[kCpuRax] = 0;
    ApiPathName root = "\\";
    bool fits = true;
    if (address) {
        *fault = ApiReadPathName(context, ReadingMode(wide), address, root, &fits, 0);
        if (*fault || !fits)
            return false;
    }
    if (NTSTATUS status =
            EmuVfsGetFreeSpace(ApiCallerProcess(context), root, freeBytes, totalBytes)) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
        return false;
    }
    return true;
}

// lpRootPathName, lpSectorsPerCluster, lpBytesPerSector,
// lpNumberOfFreeClusters, lpTotalNumberOfClusters.
ApiStatus GetDiskFreeSpace(CpuContext* context, const uint64_t* args, bool wide) {
    uint64_t freeBytes;
    uint64_t totalBytes;
    CpuStatus fault = 0;
    if (!FreeSpace(context, args[0], wide, &freeBytes, &totalBytes, &fault))
        return fault;
    const uint32_t values[] = {kSectorsPerCluster, kBytesPerSector,
                               static_cast<uint32_t>(freeBytes / kClusterSize),
                               static_cast<uint32_t>(totalBytes / kClusterSize)};
    for (int i = 0; i < 4; ++i)
        if (CpuStatus status = Write32(context, args[1 + i], values[i]))
            return ApiFault(context, status);
    context->gpr[kCpuRax] = 1;
    return 0;
}

// lpDirectoryName, lpFreeBytesAvailableToCaller, lpTotalNumberOfBytes,
// lpTotalNumberOfFreeBytes; each output is optional.
ApiStatus GetDiskFreeSpaceEx(CpuContext* context, const uint64_t* args, bool wide) {
    uint64_t freeBytes;
    uint64_t totalBytes;
    CpuStatus fault = 0;
    if (!FreeSpace(context, args[0], wide, &freeBytes, &totalBytes, &fault))
        return fault;
    for (const auto& [address, value] :
         {std::pair{args[1], freeBytes}, std::pair{args[2], totalBytes},
          std::pair{args[3], freeBytes}}) {
        if (!address)
            continue;
        uint64_t bytes = value;
        if (CpuStatus status = context->write(context, address, 8, &bytes))
            return ApiFault(context, status);
    }
    context->gpr[kCpuRax] = 1;
    return 0;
}

// lpRootPathName: only a letter, a colon and a backslash name a drive.
ApiStatus GetDriveType(CpuContext* context, const uint64_t* args, bool wide) {
    EmuProcess* process = ApiCallerProcess(context);
    char root[kDriveTypeReadLimit] = "C:\\";
    if (args[0]) {
        uint32_t stored;
        if (CpuStatus status =
                EmuReadGuestString(context, ReadingMode(wide), args[0], sizeof root, root, &stored))
            return ApiFault(context, status);
    } else if (process->currentDirectory[0]) {
        std::string_view(process->currentDirectory).copy(root, 3);
        root[3] = 0;
    }
    const std::string_view text = root;
    uint32_t type = kDriveNoRootDir;
    if (text.size() == 3 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
        text[2] == '\\') {
        switch (std::toupper(static_cast<unsigned char>(text[0]))) {
            case 'A':
            case 'D':
                type = kDriveRemovable;
                break;
            case 'C':
                type = kDriveFixed;
                break;
            default:
                type = EmuVfsCheckPath(process, root) == STATUS_SUCCESS ? kDriveFixed
                                                                        : kDriveNoRootDir;
        }
    }
    context->gpr[kCpuRax] = type;
    return 0;
}

// nBufferLength, lpBuffer. The whole list, its closing empty string too, or
// nothing; a write fault is ignored.
ApiStatus GetLogicalDriveStrings(CpuContext* context, const uint64_t* args, bool wide) {
    context->gpr[kCpuRax] = kDriveStringsSize;
    if (static_cast<uint32_t>(args[0]) < kDriveStringsSize)
        return 0;
    uint8_t text[2 * kDriveStringsSize] = {};
    const uint32_t unit = wide ? 2 : 1;
    for (uint32_t i = 0; i < kDriveStringsSize; ++i)
        text[unit * i] = static_cast<uint8_t>(kDriveStrings[i]);
    context->write(context, args[1], unit * kDriveStringsSize, text);
    context->gpr[kCpuRax] = kDriveStringsLength;
    return 0;
}

}  // namespace

ApiStatus ApiGetVolumeInformationA(CpuContext* context, const uint64_t* args) {
    return GetVolumeInformation(context, args, false);
}

ApiStatus ApiGetVolumeInformationW(CpuContext* context, const uint64_t* args) {
    return GetVolumeInformation(context, args, true);
}

ApiStatus ApiGetDiskFreeSpaceA(CpuContext* context, const uint64_t* args) {
    return GetDiskFreeSpace(context, args, false);
}

ApiStatus ApiGetDiskFreeSpaceW(CpuContext* context, const uint64_t* args) {
    return GetDiskFreeSpace(context, args, true);
}

ApiStatus ApiGetDiskFreeSpaceExA(CpuContext* context, const uint64_t* args) {
    return GetDiskFreeSpaceEx(context, args, false);
}

ApiStatus ApiGetDiskFreeSpaceExW(CpuContext* context, const uint64_t* args) {
    return GetDiskFreeSpaceEx(context, args, true);
}

ApiStatus ApiGetDriveTypeA(CpuContext* context, const uint64_t* args) {
    return GetDriveType(context, args, false);
}

ApiStatus ApiGetDriveTypeW(CpuContext* context, const uint64_t* args) {
    return GetDriveType(context, args, true);
}

ApiStatus ApiGetLogicalDriveStringsA(CpuContext* context, const uint64_t* args) {
    return GetLogicalDriveStrings(context, args, false);
}

ApiStatus ApiGetLogicalDriveStringsW(CpuContext* context, const uint64_t* args) {
    return GetLogicalDriveStrings(context, args, true);
}
