// Controls of the POSIX stand-in machine beyond the NT calls themselves: the
// Linux entry and the tests use them. Linux only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "nt/nt.h"

// What the stand-in is about to do to an object; a fault hook answers
// STATUS_SUCCESS to let it happen or a failure status to fail the call with.
enum class StandInOp : uint32_t {
    Open,    // an existing object opened (detail: disposition)
    Create,  // a new file or folder created (detail: disposition)
    Read,
    Write,
    QueryInformation,  // detail: information class (a file system control: its code)
    SetInformation,    // detail: information class; FileStatLxInformation for NtSetEaFile
    QueryDirectory,    // detail: information class
    Delete,            // NtDeleteFile, a delete disposition or FILE_DELETE_ON_CLOSE
    // A file's last handle has closed and the names its deletion was asked
    // through have gone from the host (the answer is not used).
    Deleted,
    SetSecurity,       // NtSetSecurityObject (detail: the parts set)
    QueryVolume,       // NtQueryVolumeInformationFile (detail: information class)
    // An entry of the machine's metadata store about to be written (path:
    // "\metadata\<entry>"; detail: 1 once part of it is written, 2 once it
    // is written whole, beside the entry it replaces). Detail 3: the record
    // of a file's last name is made, the name about to go; 4: the name has
    // gone, the file's entries about to (path: the record; the answer is
    // not used, a kill there shows what a killed deletion leaves).
    StoreData,
    // A name about to be looked up on the host, before anything of it is
    // held (path: the name in device form). Lets a test make a FUSE driver
    // forget its files, as a kernel short of memory makes it.
    Lookup,
    // NtFlushBuffersFile about to write a file or a folder's entries
    // through to its disk, and for a file whose stored data lies in the
    // machine's metadata store, that store's folder after it (path
    // "\metadata"). A failure answer fails the flush with it, as a disk
    // that reports an error on fsync; kStandInSkipFlush answers success
    // without writing anything through, as a disk that loses its cache at
    // a power cut would.
    Flush,
    // An entry of a listing about to be looked at on the host for its
    // record (path: the entry in device form). A failure answer is what the
    // look meets, as at a FUSE mount that lets no other account in.
    ListedEntry,
    // The host's mount table about to be read (path: "\proc\self\mountinfo").
    // A failure answer is a read that fails, as where /proc is not mounted.
    MountTable,
};

// A fault hook's answer to StandInOp::Flush: done, and nothing written
// through. A success status, so that the caller sees the flush succeed.
constexpr NTSTATUS kStandInSkipFlush = STATUS_TIMEOUT;

struct StandInFaultEvent {
    StandInOp op;
    std::u16string_view path;  // device form: \Device\HarddiskVolume1\WINDOWS\x.exe
    ACCESS_MASK access;        // the access asked for (generic rights mapped)
    ULONG detail;
};

using StandInFaultHook = NTSTATUS (*)(void* context, const StandInFaultEvent& event);

// One hook for the process; null removes it. Failure injection for tests.
void StandInSetFaultHook(StandInFaultHook hook, void* context);

// Closes every handle, drops the object namespace and the current directory,
// and forgets the machine; the next call sets it up again from SCOUREX_ROOT.
// Returns how many handles were still open.
size_t StandInRestart();

// The machine's host folder (SCOUREX_ROOT made absolute, or ~/.scourex); set
// up on first use. Empty when it is not used.
std::string StandInRootPath();

// Why the machine folder is not used, as "PATH: reason" with every control
// character of the path shown as '?': it, a folder on its way, its settings,
// drives or shield, or its registry/ or metadata/ folder is a link, not a
// folder (a file), another account's, or writable by others. Empty when it
// is used. Sets the machine up when it is not yet; asked first, the set-up
// leaves the word to the caller rather than saying it on stderr. A program
// stops here: the machine then has no folder, no C: and no registry.
std::string StandInMachineFolderRefusal();

// Why the host's mount table cannot be read, as "PATH: reason"; empty when
// it was read. Sets the machine up when it is not yet. A program stops
// here: without it no mount of another account can be told from the
// program's own, and the machine then has no folder, drives or registry.
std::string StandInMountTableRefusal();

// The DOS form of an absolute host path: inside the C: folder or a mapped
// drive (as the machine names the folder, or as the host resolves it) its
// drive path, otherwise Z: plus the path. Only "." and ".." are taken, by
// the text: a link on the way stays in the path, to be met as a link.
bool StandInHostPathToDos(std::string_view host_path, std::u16string* dos);
// An absolute host path with "." and ".." taken by the text alone, as the
// machine takes them in the paths it is given: a link on the way stays as
// it is named.
std::string StandInHostPathByText(std::string_view host_path);

// Makes the host's working directory the process's current directory.
NTSTATUS StandInSetCurrentDirectoryFromHost();

// The registry's text form (nt/posix/README.md): adds the keys and values of
// `text` to the machine's registry as one change; false with the reason (the
// line) in `error`, and nothing changed.
bool StandInRegistryImport(std::string_view text, std::string* error);
// The text form of a key (an NT name such as "\Registry\Machine\SOFTWARE",
// or "" for the whole registry) and everything below it.
bool StandInRegistryExport(std::u16string_view key, std::string* text);
// Why the registry store was refused (damaged or unreadable); empty when it
// is in use.
std::string StandInRegistryError();
