// The shlwapi path helpers: PathFileExists, PathFindExtension,
// PathFindFileName, PathCombine, PathAddBackslash and PathAppend. They write
// no last error. The W forms work on the text narrowed to 8 bits, their
// offsets counted in UTF-16 units, except PathCombineW, which keeps the
// units as they are.
#include <cstring>

#include "api/crt/text.h"
#include "api/files.h"
#include "api/files/guest.h"
#include "machine/vfs.h"

using namespace apifiles;

namespace {

// The results of PathCombine, PathAddBackslash and PathAppend go into
// buffers the API defines as MAX_PATH characters: a longer one is refused
// rather than written past the caller's buffer.
constexpr uint32_t kMaxPath = kVfsPathCapacity;
// PathFindExtension and PathFindFileName look at this much of the text.
constexpr uint32_t kScanCapacity = kVfsPathCapacity;

bool IsSeparator(uint16_t unit) {
    return unit == '\\' || unit == '/';
}

// The text read whole into `Unit[kMaxPath + 1]`, or false when it does not
// fit in a path (a fault is returned in `status`).
template <typename Unit>
bool ReadWhole(CpuContext* context, GuestStringMode mode, uint64_t address,
               Unit (&text)[kMaxPath + 1], uint32_t* length, CpuStatus* status) {
    uint32_t stored = 0;
    *status = EmuReadGuestString(context, mode, address, sizeof text, text, &stored);
    *length = stored / sizeof(Unit);
    return !*status && *length < kMaxPath;
}

// RAX = the address of a position in the guest's text; W offsets doubled.
ApiStatus AnswerAt(CpuContext* context, uint64_t address, uint32_t position, GuestStringMode mode) {
    context->gpr[kCpuRax] = address + uint64_t(position) * ApiGuestWidth(mode);
    return 0;
}

// The text of a scan; null gives NULL and false.
bool ReadScan(CpuContext* context, GuestStringMode mode, uint64_t address,
              char (&text)[kScanCapacity], uint32_t* length, ApiStatus* result) {
    context->gpr[kCpuRax] = 0;
    *result = 0;
    if (!address)
        return false;
    if (CpuStatus status = EmuReadGuestString(context, mode, address, sizeof text, text, nullptr)) {
        *result = ApiFault(context, status);
        return false;
    }
    *length = static_cast<uint32_t>(std::strlen(text));
    return true;
}

// Beyond the Part's drive paths, every non-null path gets an answer: a
// relative or UNC name as the file system resolves it, and a path that ends
// at a directory (C:\, C:\WINDOWS\), which has no node of its own.
ApiStatus PathFileExists(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    context->gpr[kCpuRax] = 0;
    if (!args[0])
        return 0;
    ApiPathName name;
    bool fits;
    if (CpuStatus status = ApiReadPathName(context, mode, args[0], name, &fits, 0); status || !fits)
        return status;
    EmuProcess* process = ApiCallerProcess(context);
    context->gpr[kCpuRax] = name[0] && (EmuVfsExists(process, name) == STATUS_SUCCESS ||
                                        EmuVfsCheckPath(process, name) == STATUS_SUCCESS);
    return 0;
}

// The last '.' after the last backslash: a directory's dot is no extension.
// Without one, the terminator.
ApiStatus PathFindExtension(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    char text[kScanCapacity];
    uint32_t length;
    ApiStatus result;
    if (!ReadScan(context, mode, args[0], text, &length, &result))
        return result;
    uint32_t position = length;
    for (uint32_t i = 0; i < length; ++i) {
        if (text[i] == '.')
            position = i;
        else if (text[i] == '\\')
            position = length;
    }
    return AnswerAt(context, args[0], position, mode);
}

// A text that ends with a separator names its last directory: C:\dir\ gives dir\.
ApiStatus PathFindFileName(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    char text[kScanCapacity];
    uint32_t length;
    ApiStatus result;
    if (!ReadScan(context, mode, args[0], text, &length, &result))
        return result;
    uint32_t last = 0;
    uint32_t before = 0;
    for (uint32_t i = 0; i < length; ++i) {
        if (IsSeparator(static_cast<uint8_t>(text[i]))) {
            before = last;
            last = i + 1;
        }
    }
    const bool trailing = length && IsSeparator(static_cast<uint8_t>(text[length - 1]));
    return AnswerAt(context, args[0], trailing ? before : last, mode);
}

// pszDest, pszDir, pszFile. No "." or ".." is resolved and a file part
// with a drive or a leading backslash is joined like any other.
template <typename Unit>
ApiStatus PathCombine(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    context->gpr[kCpuRax] = 0;
    if (!args[0])
        return 0;
    Unit directory[kMaxPath + 1] = {};
    Unit file[kMaxPath + 1] = {};
    uint32_t directoryLength = 0;
    uint32_t fileLength = 0;
    CpuStatus status = 0;
    if (args[1] && !ReadWhole(context, mode, args[1], directory, &directoryLength, &status))
        return status ? ApiFault(context, status) : 0;
    if (args[2] && !ReadWhole(context, mode, args[2], file, &fileLength, &status))
        return status ? ApiFault(context, status) : 0;
    if (directoryLength && directory[directoryLength - 1] == '\\')
        --directoryLength;
    const uint32_t skip = fileLength && file[0] == '\\' ? 1 : 0;
    const uint32_t length = directoryLength + 1 + fileLength - skip;
    if (length + 1 > kMaxPath)
        return 0;
    Unit joined[kMaxPath];
    for (uint32_t i = 0; i < directoryLength; ++i)
        joined[i] = directory[i];
    joined[directoryLength] = '\\';
    for (uint32_t i = skip; i < fileLength; ++i)
        joined[directoryLength + 1 + i - skip] = file[i];
    joined[length] = 0;
    if (CpuStatus fault = context->write(context, args[0], (length + 1) * sizeof(Unit), joined))
        return ApiFault(context, fault);
    context->gpr[kCpuRax] = args[0];
    return 0;
}

ApiStatus PathAddBackslash(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    context->gpr[kCpuRax] = 0;
    char text[kMaxPath + 1];
    uint32_t length = 0;
    if (CpuStatus status = EmuReadGuestString(context, mode, args[0], sizeof text, text, &length))
        return ApiFault(context, status);
    const bool extend = length && !IsSeparator(static_cast<uint8_t>(text[length - 1]));
    if (length + (extend ? 1 : 0) + 1 > kMaxPath)
        return 0;
    const uint32_t width = ApiGuestWidth(mode);
    const uint64_t end = args[0] + uint64_t(length) * width;
    if (extend) {
        if (CpuStatus status = WriteText(context, end, "\\", width == 2))
            return ApiFault(context, status);
    }
    context->gpr[kCpuRax] = end + (extend ? width : 0);
    return 0;
}

// pszPath, pszMore. A leading ".\" or "..\" is dropped and nothing else
// is canonicalised.
ApiStatus PathAppend(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    context->gpr[kCpuRax] = 0;
    if (!args[0] || !args[1])
        return 0;
    context->gpr[kCpuRax] = 1;
    char path[kMaxPath + 1];
    char more[kMaxPath + 1];
    uint32_t pathLength;
    uint32_t moreLength;
    CpuStatus status;
    if (!ReadWhole(context, mode, args[0], path, &pathLength, &status)) {
        if (status)
            return ApiFault(context, status);
        context->gpr[kCpuRax] = 0;
        return 0;
    }
    if (!pathLength)
        return 0;
    // Both lose their first two characters: ..\x goes on as \x.
    const bool relative =
        path[0] == '.' && (path[1] == '\\' || (path[1] == '.' && path[2] == '\\'));
    const uint32_t start = relative ? 2 : 0;
    if (!ReadWhole(context, mode, args[1], more, &moreLength, &status)) {
        if (status)
            return ApiFault(context, status);
        context->gpr[kCpuRax] = 0;
        return 0;
    }
    const bool pathEnds = pathLength > start && path[pathLength - 1] == '\\';
    const bool moreBegins = more[0] == '\\';
    char joined[2 * kMaxPath + 2];
    uint32_t length = 0;
    for (uint32_t i = start; i < pathLength; ++i)
        joined[length++] = path[i];
    // What was there already is written again only when the start moved.
    const uint32_t unchanged = start ? 0 : length;
    if (!pathEnds && !moreBegins)
        joined[length++] = '\\';
    for (uint32_t i = pathEnds && moreBegins ? 1 : 0; i < moreLength; ++i)
        joined[length++] = more[i];
    joined[length] = 0;
    if (length + 1 > kMaxPath) {
        context->gpr[kCpuRax] = 0;
        return 0;
    }
    const uint32_t width = ApiGuestWidth(mode);
    if (CpuStatus fault =
            WriteText(context, args[0] + uint64_t(unchanged) * width,
                      std::string_view(joined + unchanged, length - unchanged), width == 2))
        return ApiFault(context, fault);
    return 0;
}

}  // namespace

ApiStatus ApiPathFileExistsA(CpuContext* context, const uint64_t* args) {
    return PathFileExists(context, args, kGuestString8);
}

ApiStatus ApiPathFileExistsW(CpuContext* context, const uint64_t* args) {
    return PathFileExists(context, args, kGuestString16To8);
}

ApiStatus ApiPathFindExtensionA(CpuContext* context, const uint64_t* args) {
    return PathFindExtension(context, args, kGuestString8);
}

ApiStatus ApiPathFindExtensionW(CpuContext* context, const uint64_t* args) {
    return PathFindExtension(context, args, kGuestString16To8);
}

ApiStatus ApiPathFindFileNameA(CpuContext* context, const uint64_t* args) {
    return PathFindFileName(context, args, kGuestString8);
}

ApiStatus ApiPathFindFileNameW(CpuContext* context, const uint64_t* args) {
    return PathFindFileName(context, args, kGuestString16To8);
}

ApiStatus ApiPathCombineA(CpuContext* context, const uint64_t* args) {
    return PathCombine<char>(context, args, kGuestString8);
}

ApiStatus ApiPathCombineW(CpuContext* context, const uint64_t* args) {
    return PathCombine<uint16_t>(context, args, kGuestString16);
}

ApiStatus ApiPathAddBackslashA(CpuContext* context, const uint64_t* args) {
    return PathAddBackslash(context, args, kGuestString8);
}

ApiStatus ApiPathAddBackslashW(CpuContext* context, const uint64_t* args) {
    return PathAddBackslash(context, args, kGuestString16To8);
}

ApiStatus ApiPathAppendA(CpuContext* context, const uint64_t* args) {
    return PathAppend(context, args, kGuestString8);
}

ApiStatus ApiPathAppendW(CpuContext* context, const uint64_t* args) {
    return PathAppend(context, args, kGuestString16To8);
}
