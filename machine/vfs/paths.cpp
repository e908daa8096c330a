// Path normalisation, root parts, the starting directory of a path and the
// walk down to its last component.
#include <cstring>

#include "machine/vfs.h"
#include "machine/vfs/text.h"

namespace {

constexpr char kRootOfC[] = "C:\\";

// The output of a normalisation: never fuller than its capacity less the
// terminator.
struct PathBuilder {
    char* out;
    size_t capacity;
    size_t length;
    size_t root;  // ".." never removes what lies before this

    bool Put(char c) {
        if (length + 1 >= capacity)
            return false;
        out[length++] = c;
        return true;
    }
    bool Put(const char* text, size_t count) {
        for (size_t i = 0; i < count; ++i)
            if (!Put(text[i] == '/' ? '\\' : text[i]))
                return false;
        return true;
    }
    bool EndsWithSeparator() const { return length > 0 && out[length - 1] == '\\'; }
    // Removes the last component and the separator before it.
    void Pop() {
        size_t end = length;
        if (end > root && out[end - 1] == '\\')
            --end;
        while (end > root && out[end - 1] != '\\')
            --end;
        if (end > root)
            --end;
        length = end;
    }
};

const char* CurrentDirectoryOf(const EmuProcess* process) {
    return process && process->currentDirectory[0] ? process->currentDirectory : kRootOfC;
}

// The directory a drive-relative path (X:name) starts from: the process's own
// for C: and D:, a root that resolves nowhere for any other letter.
void DriveDirectory(const EmuProcess* process, char letter, PathBuilder& builder) {
    const char upper = VfsFold(letter);
    const char* kept = nullptr;
    if (process && (upper == 'C' || upper == 'D'))
        kept = process->driveDirectories[upper - 'C'];
    if (kept && kept[0]) {
        builder.Put(kept, std::strlen(kept));
    } else {
        builder.Put(letter);
        builder.Put(":\\", 2);
    }
}

bool NameCharacterAllowed(unsigned char c, uint32_t flags) {
    if (c < 32 || c == '"' || c == '<' || c == '>' || c == '|')
        return false;
    return (flags & kVfsAllowWildcards) || (c != '*' && c != '?');
}

bool IsDriveForm(const char* path) {
    return (path[2] == '.' || path[2] == '?') && VfsIsSeparator(path[3]) && path[4] &&
           path[5] == ':' && path[6];
}

struct VolumePrefix {
    const char* text;
    int target;  // 0 the device directory, 1 the root of C:, 2 C:\WINDOWS
};

constexpr VolumePrefix kVolumePrefixes[] = {
    {"\\\\?\\GlobalRoot\\??\\", 0},
    {"\\\\?\\GlobalRoot\\GLOBAL??\\", 0},
    {"\\\\?\\GlobalRoot\\DosDevices\\", 0},
    {"\\\\?\\GlobalRoot\\SystemRoot\\", 2},
    {"\\\\?\\GlobalRoot\\Device\\HarddiskVolume1\\", 1},
    {"\\\\?\\GlobalRoot\\Device\\Harddisk0\\Partition1\\", 1},
    {"\\\\?\\", 0},
    {"\\\\.\\", 0},
    {"\\\\localhost\\c$\\", 1},
    {"\\\\127.0.0.1\\c$\\", 1},
    {"\\\\localhost\\admin$\\", 2},
    {"\\\\127.0.0.1\\admin$\\", 2},
};

constexpr const char* kRootPrefixes[] = {
    "\\\\?\\GlobalRoot\\??\\",       "\\\\?\\GlobalRoot\\GLOBAL??\\",
    "\\\\?\\GlobalRoot\\DosDevices\\", "\\\\?\\GlobalRoot\\SystemRoot\\",
    "\\\\?\\GlobalRoot\\Device\\",     "\\\\?\\GlobalRoot\\",
    "\\\\?\\",
};

}  // namespace

const char* EmuVfsSkipRoot(const char* path) {
    for (const char* prefix : kRootPrefixes)
        if (size_t length = VfsMatchPrefix(path, prefix))
            return path + length;
    if (VfsIsSeparator(path[0]) && VfsIsSeparator(path[1]) && path[2] && !VfsIsSeparator(path[2])) {
        const char* at = path + 2;
        while (*at && !VfsIsSeparator(*at))
            ++at;
        return *at ? at + 1 : at;
    }
    if (VfsIsLetter(path[0]) && path[1] == ':' && VfsIsSeparator(path[2]))
        return path + 3;
    return path;
}

NTSTATUS EmuVfsNormalizePath(EmuProcess* process, const char* path, uint32_t flags, char* out,
                             uint32_t outSize) {
    if (!path || !path[0])
        return STATUS_OBJECT_PATH_INVALID;
    if (outSize == 0)
        return STATUS_BUFFER_OVERFLOW;
    PathBuilder builder{out, outSize, 0, 0};
    const char* rest = path;
    bool glue = false;  // ":name" names a stream of the current directory
    if (VfsIsSeparator(path[0]) && (VfsIsSeparator(path[1]) || path[1] == '?') &&
        IsDriveForm(path)) {
        path += 4;  // \\.\X:..., \\?\X:... and \??\X:... are drive paths
    }
    if (VfsIsSeparator(path[0]) && (VfsIsSeparator(path[1]) || path[1] == '?')) {
        const char* after = EmuVfsSkipRoot(path);
        if (!builder.Put(path, static_cast<size_t>(after - path)))
            return STATUS_BUFFER_OVERFLOW;
        builder.root = builder.length;
        rest = after;
    } else if (VfsIsSeparator(path[0])) {
        const char* current = CurrentDirectoryOf(process);
        if (!builder.Put(current, static_cast<size_t>(EmuVfsSkipRoot(current) - current)))
            return STATUS_BUFFER_OVERFLOW;
        builder.root = builder.length;
        rest = path;
    } else if (path[1] == ':') {
        if (VfsIsSeparator(path[2])) {
            builder.Put(path[0]);
            builder.Put(":\\", 2);
            rest = path + 3;
        } else {
            DriveDirectory(process, path[0], builder);
            rest = path + 2;
        }
        builder.root = 3;
    } else {
        const char* current = CurrentDirectoryOf(process);
        if (!builder.Put(current, std::strlen(current)))
            return STATUS_BUFFER_OVERFLOW;
        builder.root = static_cast<size_t>(EmuVfsSkipRoot(current) - current);
        if (path[0] == ':' && builder.EndsWithSeparator()) {
            --builder.length;
            glue = true;
        }
    }
    if (builder.root > builder.length)
        builder.root = builder.length;

    const char* at = rest;
    while (*at) {
        while (VfsIsSeparator(*at))
            ++at;
        if (!*at)
            break;
        const char* start = at;
        while (*at && !VfsIsSeparator(*at)) {
            if (!NameCharacterAllowed(static_cast<unsigned char>(*at), flags))
                return STATUS_OBJECT_NAME_INVALID;
            ++at;
        }
        size_t count = static_cast<size_t>(at - start);
        const char* next = at;
        while (VfsIsSeparator(*next))
            ++next;
        const bool final = *next == 0;
        if (count == 1 && start[0] == '.') {
            if (!(final && (flags & kVfsKeepDots)))
                continue;
        } else if (count == 2 && start[0] == '.' && start[1] == '.') {
            builder.Pop();
            continue;
        } else if (VfsIsSeparator(*at)) {
            while (count > 0 && start[count - 1] == '.')
                --count;
            if (count == 0)
                continue;
        }
        if (!glue && builder.length > 0 && !builder.EndsWithSeparator() && !builder.Put('\\'))
            return STATUS_BUFFER_OVERFLOW;
        glue = false;
        if (!builder.Put(start, count))
            return STATUS_BUFFER_OVERFLOW;
    }

    // A trailing separator stays only when the path itself ends with one.
    const bool trailing = VfsIsSeparator(path[std::strlen(path) - 1]);
    if (builder.length > builder.root && builder.EndsWithSeparator() && !trailing)
        --builder.length;
    if (trailing && builder.length > builder.root && !builder.EndsWithSeparator() &&
        !builder.Put('\\'))
        return STATUS_BUFFER_OVERFLOW;
    while (builder.length > builder.root && out[builder.length - 1] == ' ')
        --builder.length;
    if (!(flags & kVfsKeepDots))
        while (builder.length > builder.root && out[builder.length - 1] == '.')
            --builder.length;
    const uint32_t ends = flags & (kVfsDropTrailingSeparator | kVfsAddTrailingSeparator);
    if (ends == kVfsDropTrailingSeparator && builder.length > builder.root &&
        builder.EndsWithSeparator())
        --builder.length;
    if (ends == kVfsAddTrailingSeparator && !builder.EndsWithSeparator() && !builder.Put('\\'))
        return STATUS_BUFFER_OVERFLOW;
    out[builder.length] = 0;

    constexpr char kSystem32[] = "C:\\WINDOWS\\system32\\";
    constexpr char kWow64[] = "C:\\WINDOWS\\SysWOW64\\";
    constexpr size_t kFolderLength = sizeof(kSystem32) - 1;
    static_assert(sizeof(kSystem32) == sizeof(kWow64));
    if ((flags & kVfsRedirectSystem) && process && (process->flags & kEmuProcessRedirect) &&
        VfsMatchPrefix(out, kSystem32) && !VfsMatchPrefix(out + kFolderLength, "drivers\\etc\\"))
        std::memcpy(out, kWow64, kFolderLength);
    return STATUS_SUCCESS;
}

VfsDirectory* EmuVfsResolveVolume(EmuMachine* machine, const char* path, const char** remainder) {
    if (VfsIsLetter(path[0]) && path[1] == ':') {
        const char letter = VfsFold(path[0]);
        VfsVolume* volume = letter == 'C' ? machine->driveC : letter == 'D' ? machine->driveD : nullptr;
        if (!volume || (path[2] && path[2] != '\\'))
            return nullptr;
        *remainder = path[2] ? path + 3 : path + 2;
        return volume->root;
    }
    for (const VolumePrefix& prefix : kVolumePrefixes) {
        const size_t length = VfsMatchPrefix(path, prefix.text);
        if (!length)
            continue;
        VfsDirectory* start = prefix.target == 0   ? machine->deviceDirectory
                              : prefix.target == 1 ? (machine->driveC ? machine->driveC->root : nullptr)
                                                   : machine->windowsDirectory;
        if (start)
            *remainder = path + length;
        return start;
    }
    return nullptr;
}

VfsNode* EmuVfsFindChild(VfsDirectory* directory, const char* name, uint64_t length) {
    if (length == 0)
        return nullptr;
    for (VfsNode* node = directory->first; node; node = node->next)
        if (node->nameLength == length && !(node->flags & kVfsDeleted) &&
            VfsNamesEqual(node->name, name, static_cast<size_t>(length)))
            return node;
    return nullptr;
}

const char* EmuVfsLookup(EmuMachine* machine, const char* path, VfsDirectory** directory,
                         VfsNode** node, const char** stream, bool deviceNames) {
    const char* rest = nullptr;
    VfsDirectory* at = EmuVfsResolveVolume(machine, path, &rest);
    if (!at)
        return nullptr;
    const char* component = rest;
    for (const char* scan = rest;; ++scan) {
        const auto length = static_cast<uint64_t>(scan - component);
        if (*scan == ':' && at->volume) {
            if (length == 0)
                return nullptr;
            const char* name = scan + 1;
            const char* end = name;
            while (*end && *end != ':')
                ++end;
            VfsNode* found = nullptr;
            if (VfsNode* file = EmuVfsFindChild(at, component, length)) {
                // Only the unnamed data type may follow a second colon.
                if (*end == ':' && std::strcmp(end + 1, "$DATA") != 0)
                    return nullptr;
                if (file->streams)
                    found = EmuVfsFindChild(file->streams, name, uint64_t(end - name));
            }
            *directory = at;
            *node = found;
            if (stream)
                *stream = name;
            return component;
        }
        if (VfsIsSeparator(*scan)) {
            VfsNode* child = EmuVfsFindChild(at, component, length);
            if (!child || (child->type != kVfsDirectory && child->type != kVfsVolumeLink) ||
                !child->children)
                return nullptr;
            at = child->children;
            component = scan + 1;
            continue;
        }
        if (*scan == 0) {
            if (!at->volume && !deviceNames)
                return nullptr;
            *directory = at;
            *node = EmuVfsFindChild(at, component, length);
            return component;
        }
    }
}

NTSTATUS EmuVfsWalkPath(EmuProcess* process, const char* path, uint32_t flags,
                        VfsPathWalk* walk) {
    walk->directory = nullptr;
    walk->node = nullptr;
    walk->last = nullptr;
    walk->stream = nullptr;
    if (NTSTATUS status = EmuVfsNormalizePath(process, path, flags, walk->path, kVfsPathCapacity))
        return status;
    walk->last = EmuVfsLookup(process->header.machine, walk->path, &walk->directory, &walk->node,
                              &walk->stream);
    return walk->last ? STATUS_SUCCESS : STATUS_OBJECT_PATH_NOT_FOUND;
}
