// Directory listings: their records read in one place, a folder's files,
// one folder's entries, and the walk of a tree whose folders are each
// listed beneath the handle of the one they were listed in.
#include "native/crt.h"
#include "native/plat.h"
#include "native/plat/internal.h"

// One folder a walk is in.
struct PlatWalkFolder {
    HANDLE directory;  // null while its handle is let go
    FILE_INFORMATION_CLASS information_class;
    size_t own_units;     // of the walk's path: the folder's own path
    size_t folder_units;  // where its entries' names start there
    size_t given;         // the entries its listing gave, "." and ".." too
    size_t shallower;     // while it is held, the deepest folder held above it
    LONGLONG id;          // read as its handle was let go
    bool listed;          // its listing has been started
    // Opened again: its listing goes on after the entry named at its place
    // in the walk's path.
    bool resume;
    // It, or a folder above it, could not be opened again, which was said:
    // it is left with nothing more said.
    bool lost;
};

bool plat::ReadListed(const uint8_t* records, size_t room, size_t written, size_t at,
                      FILE_INFORMATION_CLASS information_class, Listed* entry) {
    const bool ids = information_class == FileIdBothDirectoryInformation;
    const size_t fixed = ids ? offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileName)
                             : offsetof(FILE_DIRECTORY_INFORMATION, FileName);
    if (written > room || at > written || written - at < fixed) {
        return false;
    }
    // The plain record is the first part of the one with ids.
    FILE_ID_BOTH_DIR_INFORMATION record{};
    CrtMemCpy(&record, records + at, fixed);
    if (record.FileNameLength > written - at - fixed) {
        return false;
    }
    entry->attributes = record.FileAttributes;
    entry->tag =
        ids && (record.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? record.EaSize : 0;
    entry->id = ids ? record.FileId.QuadPart : 0;
    entry->name = reinterpret_cast<const char16_t*>(records + at + fixed);
    entry->units = record.FileNameLength / sizeof(char16_t);
    entry->next = record.NextEntryOffset;
    return true;
}

bool plat::ListFiles(HANDLE folder, const char16_t* pattern,
                     bool (*take)(void* context, const char16_t* name, size_t units),
                     void* context) {
    UNICODE_STRING filter{};
    if (pattern != nullptr && !CountedText(&filter, pattern)) {
        return false;
    }
    alignas(8) uint8_t buffer[4096];
    for (bool restart = true;; restart = false) {
        IO_STATUS_BLOCK io{};
        const NTSTATUS status = NtQueryDirectoryFile(
            folder, nullptr, nullptr, nullptr, &io, buffer, sizeof buffer, FileDirectoryInformation,
            FALSE_B, restart && pattern != nullptr ? &filter : nullptr, restart ? TRUE_B : FALSE_B);
        if (status == STATUS_NO_MORE_FILES || status == STATUS_NO_SUCH_FILE) {
            return true;
        }
        if (!NT_SUCCESS(status)) {
            return false;
        }
        Listed entry{};
        for (size_t at = 0;; at += entry.next) {
            if (!ReadListed(buffer, sizeof buffer, io.Information, at, FileDirectoryInformation,
                            &entry)) {
                return false;
            }
            if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                !take(context, entry.name, entry.units)) {
                return false;
            }
            if (entry.next == 0) {
                break;
            }
        }
    }
}

namespace {

// A folder opened by its path to be listed.
constexpr plat::Opening kListing{SYNCHRONIZE | FILE_LIST_DIRECTORY, FILE_SHARE_VALID_FLAGS,
                                 FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_ALERT};

// One entry of the largest record class, with a name of up to 524 units.
constexpr ULONG kEntryBufferBytes = 1152;

// Room for `units` units in the state's path. It grows by doubling: a walk
// that goes down a deep tree copies its path a few times, not once a level.
bool GrowPath(DirEnumState* state, size_t units) {
    if (units <= state->capacity) {
        return true;
    }
    const size_t capacity = units < 2 * state->capacity ? 2 * state->capacity : units + 64;
    auto* path = static_cast<char16_t*>(CrtHeapRealloc(state->path, capacity * sizeof(char16_t)));
    if (path == nullptr) {
        return false;
    }
    state->name = path + (state->name - state->path);
    state->path = path;
    state->capacity = capacity;
    return true;
}

// The folder part of `state->path` is kept; the entry's name follows it.
bool PlaceEntry(DirEnumState* state, size_t folder_units, const plat::Listed& entry) {
    if (!GrowPath(state, folder_units + entry.units + 1)) {
        return false;
    }
    state->name = state->path + folder_units;
    CrtMemCpy(state->name, entry.name, entry.units * sizeof(char16_t));
    state->name[entry.units] = 0;
    state->attributes = entry.attributes;
    state->is_folder = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    state->is_read_only = (entry.attributes & FILE_ATTRIBUTE_READONLY) != 0;
    state->path_too_long = folder_units + entry.units > kPlatLongestPath;
    state->reparse_tag = entry.tag;
    state->file_id = entry.id;
    // The plain class carries no tag: the entry itself is asked, beneath the
    // folder listed.
    if ((entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && entry.tag == 0) {
        ULONG attributes = 0;
        PlatQueryAttributeTagAt(PlatPlaceOfListing(state), &attributes, &state->reparse_tag);
    }
    return true;
}

NTSTATUS QueryEntry(DirEnumState* state, uint64_t* buffer, UNICODE_STRING* filter, bool restart,
                    size_t* written) {
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = NtQueryDirectoryFile(
        state->directory, nullptr, nullptr, nullptr, &io, buffer, kEntryBufferBytes,
        state->information_class, TRUE_B, filter, restart ? TRUE_B : FALSE_B);
    *written = io.Information;
    return status;
}

// False at the end of the entries, and with `state->failure` set when the
// listing broke off.
bool NextEntry(DirEnumState* state, UNICODE_STRING* filter, bool restart) {
    uint64_t buffer[kEntryBufferBytes / sizeof(uint64_t)];
    size_t written = 0;
    NTSTATUS status = QueryEntry(state, buffer, filter, restart, &written);
    if (status == STATUS_INVALID_INFO_CLASS &&
        state->information_class == FileIdBothDirectoryInformation) {
        state->information_class = FileDirectoryInformation;
        status = QueryEntry(state, buffer, filter, restart, &written);
    }
    if (!NT_SUCCESS(status)) {
        const bool end = status == STATUS_NO_MORE_FILES || status == STATUS_NO_SUCH_FILE;
        state->failure = end ? STATUS_SUCCESS : status;
        return false;
    }
    plat::Listed entry{};
    if (!plat::ReadListed(reinterpret_cast<const uint8_t*>(buffer), sizeof buffer, written, 0,
                          state->information_class, &entry)) {
        state->failure = STATUS_INVALID_PARAMETER;
        return false;
    }
    if (!PlaceEntry(state, static_cast<size_t>(state->name - state->path), entry)) {
        state->failure = STATUS_INSUFFICIENT_RESOURCES;
        return false;
    }
    return true;
}

// Length of the folder part of a pattern: through its last backslash, or
// the "X:" of a drive-relative name, or nothing.
size_t FolderPartOf(const char16_t* pattern, size_t length) {
    for (size_t i = length; i > 0; --i) {
        if (pattern[i - 1] == '\\') {
            return i;
        }
    }
    return length >= 2 && pattern[1] == ':' ? 2 : 0;
}

// The listing's path buffer, the folder's `copied` units of `folder` and
// room for a name after `folder_units`; false, the failure kept, without it.
bool StartPath(DirEnumState* state, const char16_t* folder, size_t copied, size_t folder_units) {
    state->capacity = folder_units + 64;
    state->path = static_cast<char16_t*>(CrtAlloc(state->capacity * sizeof(char16_t)));
    if (state->path == nullptr) {
        state->capacity = 0;
        state->failure = STATUS_INSUFFICIENT_RESOURCES;
        return false;
    }
    CrtMemCpy(state->path, folder, copied * sizeof(char16_t));
    state->path[folder_units] = 0;
    state->name = state->path + folder_units;
    return true;
}

// Opens a folder of a walk as itself beneath `place`'s folder: a link put
// at its name is not listed through.
NTSTATUS OpenFolderAt(HANDLE* directory, const PlatPlace& place) {
    NTSTATUS status =
        plat::OpenAt(directory, place, SYNCHRONIZE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                     FILE_SHARE_VALID_FLAGS, FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_ALERT);
    if (NT_SUCCESS(status)) {
        ULONG attributes = 0;
        ULONG tag = 0;
        status = plat::AttributeTagOf(*directory, &attributes, &tag);
        if (NT_SUCCESS(status) && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            status = STATUS_STOPPED_ON_SYMLINK;
        }
        if (!NT_SUCCESS(status)) {
            NtClose(*directory);
            *directory = nullptr;
        }
    }
    return status;
}

// Handles a walk keeps while it goes deeper, and while it comes back up:
// the room between the two is for the folders opened again on the way back,
// so that each is opened from one held near it rather than from far above.
constexpr size_t kHeldGoingDown = 12;
constexpr size_t kHeldComingBack = 24;

// `directory` as the handle of the walk's folder `at`, deeper than every
// folder held.
void Hold(PlatWalk* walk, size_t at, HANDLE directory) {
    PlatWalkFolder& folder = walk->folders[at];
    folder.directory = directory;
    folder.shallower = walk->deepest_held;
    walk->deepest_held = at;
    ++walk->held;
}

// Lets go of handles until `bound` are held, never the first folder's nor
// the deepest held: each time the one whose going leaves the shortest run
// of folders without a handle, so that those held stay spread over the
// depth. A folder whose id cannot be read is kept, as it could not be
// known again.
void LetGo(PlatWalk* walk, size_t bound) {
    while (walk->held > bound) {
        size_t chosen = 0;
        size_t chosen_deeper = 0;
        size_t shortest = ~size_t{0};
        size_t deeper = walk->deepest_held;
        for (size_t at = walk->folders[deeper].shallower; at != 0;) {
            const size_t shallower = walk->folders[at].shallower;
            // Ties go to the shallower: the deep end is where the walk comes
            // back first.
            if (deeper - shallower <= shortest) {
                shortest = deeper - shallower;
                chosen = at;
                chosen_deeper = deeper;
            }
            deeper = at;
            at = shallower;
        }
        if (chosen == 0) {
            return;
        }
        PlatWalkFolder& folder = walk->folders[chosen];
        if (!NT_SUCCESS(plat::QueryFileId(folder.directory, &folder.id))) {
            return;
        }
        NtClose(folder.directory);
        folder.directory = nullptr;
        walk->folders[chosen_deeper].shallower = folder.shallower;
        --walk->held;
    }
}

// Opens again the deepest folder, and each one between it and the deepest
// held, by its name beneath the one above it, each kept only while it is
// the folder walked. False, with why in `entry.failure` and the path cut
// at the folder that could not be opened, which is lost with those below.
bool OpenAgain(PlatWalk* walk) {
    DirEnumState& entry = walk->entry;
    for (size_t at = walk->deepest_held + 1; at < walk->depth; ++at) {
        const PlatWalkFolder& above = walk->folders[at - 1];
        PlatWalkFolder& folder = walk->folders[at];
        // Its own path, the name last, for the open and for whoever says why.
        const char16_t after = entry.path[folder.own_units];
        entry.path[folder.own_units] = 0;
        HANDLE directory = nullptr;
        const NTSTATUS status = plat::KeepIfFileId(
            &directory, folder.id,
            OpenFolderAt(&directory, PlatPlace{above.directory, entry.path + above.folder_units,
                                               entry.path, nullptr}));
        if (!NT_SUCCESS(status)) {
            entry.failure = status;
            entry.name = entry.path + folder.own_units;
            for (size_t below = at; below < walk->depth; ++below) {
                walk->folders[below].lost = true;
            }
            return false;
        }
        entry.path[folder.own_units] = after;
        Hold(walk, at, directory);
        folder.information_class = FileIdBothDirectoryInformation;
        folder.resume = true;
        LetGo(walk, kHeldComingBack);
    }
    return true;
}

// Lists a folder opened again on from the entry the walk left it at, the
// one named at its place in the path; where that one has gone, from as many
// entries on as the folder had given. False where the listing broke off.
bool Resume(DirEnumState* entry, PlatWalkFolder* folder) {
    folder->resume = false;
    folder->listed = true;
    const size_t units = plat::TextLength(entry->name);
    auto* left = static_cast<char16_t*>(CrtAlloc((units + 1) * sizeof(char16_t)));
    if (left == nullptr) {
        entry->failure = STATUS_INSUFFICIENT_RESOURCES;
        return false;
    }
    CrtMemCpy(left, entry->name, (units + 1) * sizeof(char16_t));
    entry->failure = STATUS_SUCCESS;
    size_t given = 0;
    bool found = false;
    while (!found && NextEntry(entry, nullptr, given == 0)) {
        ++given;
        found = CrtMemCmp(entry->name, left, (units + 1) * sizeof(char16_t)) == 0;
    }
    CrtFree(left);
    if (!found && NT_SUCCESS(entry->failure)) {
        given = 0;
        while (given < folder->given && NextEntry(entry, nullptr, given == 0)) {
            ++given;
        }
    }
    folder->given = given;
    folder->information_class = entry->information_class;
    return NT_SUCCESS(entry->failure);
}

// Holds `directory` as the walk's deepest folder, whose own path is the
// first `own_units` units of the walk's path.
bool PushFolder(PlatWalk* walk, HANDLE directory, size_t own_units) {
    DirEnumState& entry = walk->entry;
    const bool separated = own_units != 0 && entry.path[own_units - 1] == u'\\';
    const size_t folder_units = separated ? own_units : own_units + 1;
    if (walk->depth == walk->room) {
        const size_t room = walk->room == 0 ? 16 : 2 * walk->room;
        auto* folders = static_cast<PlatWalkFolder*>(
            CrtHeapRealloc(walk->folders, room * sizeof(PlatWalkFolder)));
        if (folders == nullptr) {
            return false;
        }
        walk->folders = folders;
        walk->room = room;
    }
    if (!GrowPath(&entry, folder_units + 1)) {
        return false;
    }
    entry.path[folder_units - 1] = u'\\';
    entry.path[folder_units] = 0;
    walk->folders[walk->depth] = PlatWalkFolder{
        nullptr, FileIdBothDirectoryInformation, own_units, folder_units, 0, 0, 0, false, false,
        false};
    Hold(walk, walk->depth++, directory);
    entry.directory = directory;
    entry.name = entry.path + folder_units;
    return true;
}

// A walk's first folder, opened by `open`, named by the `units` of `path`.
template <typename Open>
bool BeginWalk(PlatWalk* walk, const char16_t* path, size_t units, Open open) {
    PlatWalkEnd(walk);
    DirEnumState& entry = walk->entry;
    if (path == nullptr || units == 0) {
        entry.failure = STATUS_INVALID_PARAMETER;
        return false;
    }
    if (units > kPlatLongestPath) {
        entry.failure = STATUS_NAME_TOO_LONG;
        return false;
    }
    if (!StartPath(&entry, path, units, units)) {
        return false;
    }
    HANDLE directory = nullptr;
    entry.failure = open(&directory);
    if (NT_SUCCESS(entry.failure) && !PushFolder(walk, directory, units)) {
        NtClose(directory);
        entry.failure = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!NT_SUCCESS(entry.failure)) {
        const NTSTATUS failure = entry.failure;
        PlatWalkEnd(walk);
        walk->entry.failure = failure;
        return false;
    }
    return true;
}

}  // namespace

PlatPlace PlatPlaceOfListing(const DirEnumState* state) {
    return PlatPlace{state->directory, state->name, state->path, nullptr};
}

bool PlatFindFirst(DirEnumState* state, const char16_t* pattern) {
    *state = DirEnumState{};
    state->information_class = FileIdBothDirectoryInformation;
    if (pattern == nullptr) {
        state->failure = STATUS_INVALID_PARAMETER;
        return false;
    }
    const size_t length = plat::TextLength(pattern);
    const size_t folder_units = FolderPartOf(pattern, length);
    UNICODE_STRING filter{};
    if (length > plat::kMaxCountedUnits || !plat::CountedText(&filter, pattern + folder_units)) {
        state->failure = STATUS_OBJECT_NAME_INVALID;
        return false;
    }
    if (!StartPath(state, pattern, folder_units, folder_units)) {
        return false;
    }
    // Shared as a listing on Windows is: a heal in the folder adds files
    // and flushes its entries meanwhile.
    const NTSTATUS status =
        plat::OpenPath(&state->directory, folder_units == 0 ? u"." : state->path, kListing);
    state->failure = status;
    if (!NT_SUCCESS(status) || !NextEntry(state, filter.Length != 0 ? &filter : nullptr, true)) {
        PlatFindClose(state);
        return false;
    }
    return true;
}

bool PlatFindNext(DirEnumState* state) {
    return state->directory != nullptr && NextEntry(state, nullptr, false);
}

void PlatFindClose(DirEnumState* state) {
    if (state->directory != nullptr) {
        NtClose(state->directory);
    }
    CrtFree(state->path);
    state->directory = nullptr;
    state->path = nullptr;
    state->name = nullptr;
    state->capacity = 0;
}

bool PlatWalkBeginAt(PlatWalk* walk, const PlatPlace& folder) {
    const size_t units = folder.path != nullptr ? plat::TextLength(folder.path) : 0;
    return BeginWalk(walk, folder.path, units, [&](HANDLE* directory) {
        return folder.folder != nullptr && folder.name != nullptr ? OpenFolderAt(directory, folder)
                                                                  : STATUS_INVALID_PARAMETER;
    });
}

bool PlatWalkBegin(PlatWalk* walk, const char16_t* path) {
    const size_t units = path != nullptr ? plat::TextLength(path) : 0;
    return BeginWalk(walk, path, units,
                     [&](HANDLE* directory) { return plat::OpenPath(directory, path, kListing); });
}

bool PlatWalkNext(PlatWalk* walk) {
    if (walk->depth == 0) {
        return false;
    }
    PlatWalkFolder& folder = walk->folders[walk->depth - 1];
    DirEnumState& entry = walk->entry;
    if (folder.lost) {
        entry.failure = STATUS_SUCCESS;
    } else if (folder.directory == nullptr && !OpenAgain(walk)) {
        return false;
    }
    entry.directory = folder.directory;
    entry.information_class = folder.information_class;
    entry.name = entry.path + folder.folder_units;
    bool going = !folder.lost && (!folder.resume || Resume(&entry, &folder));
    while (going && NextEntry(&entry, nullptr, !folder.listed)) {
        folder.listed = true;
        folder.information_class = entry.information_class;
        ++folder.given;
        const char16_t* name = entry.name;
        if (!(name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0)))) {
            entry.failure = STATUS_SUCCESS;
            return true;
        }
    }
    folder.listed = true;
    folder.information_class = entry.information_class;
    // The folder itself, by its own path, for whoever says why.
    entry.path[folder.own_units] = 0;
    entry.name = entry.path + folder.own_units;
    return false;
}

bool PlatWalkEnter(PlatWalk* walk) {
    DirEnumState& entry = walk->entry;
    if (walk->depth == 0 || entry.name == nullptr) {
        entry.failure = STATUS_INVALID_PARAMETER;
        return false;
    }
    if (entry.path_too_long != 0) {
        entry.failure = STATUS_NAME_TOO_LONG;
        return false;
    }
    HANDLE directory = nullptr;
    entry.failure = OpenFolderAt(&directory, PlatPlaceOfListing(&entry));
    if (!NT_SUCCESS(entry.failure)) {
        return false;
    }
    const size_t own_units =
        static_cast<size_t>(entry.name - entry.path) + plat::TextLength(entry.name);
    if (!PushFolder(walk, directory, own_units)) {
        NtClose(directory);
        entry.failure = STATUS_INSUFFICIENT_RESOURCES;
        return false;
    }
    LetGo(walk, kHeldGoingDown);
    return true;
}

bool PlatWalkLeave(PlatWalk* walk) {
    if (walk->depth == 0) {
        return false;
    }
    const PlatWalkFolder left = walk->folders[--walk->depth];
    if (left.directory != nullptr) {
        NtClose(left.directory);
        walk->deepest_held = left.shallower;
        --walk->held;
    }
    DirEnumState& entry = walk->entry;
    // The folder left is the entry its own folder gave last.
    entry.path[left.own_units] = 0;
    if (walk->depth == 0) {
        entry.directory = nullptr;
        return false;
    }
    const PlatWalkFolder& above = walk->folders[walk->depth - 1];
    entry.directory = above.directory;
    entry.information_class = above.information_class;
    entry.name = entry.path + above.folder_units;
    return true;
}

void PlatWalkEnd(PlatWalk* walk) {
    while (walk->depth > 0) {
        if (HANDLE directory = walk->folders[--walk->depth].directory; directory != nullptr) {
            NtClose(directory);
        }
    }
    CrtFree(walk->folders);
    walk->entry.directory = nullptr;
    PlatFindClose(&walk->entry);
    *walk = PlatWalk{};
}
