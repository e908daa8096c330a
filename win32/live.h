// The running system as the removers' memory checks see it: one narrow
// record of operations (named objects, the program's own memory, processes,
// windows, files, registry, services, export bytes, a delay). The dialog
// program binds it to Win32 (W32BindLiveSystem); tests put a fake behind it.
// The engine carries it, so a check reaches it through its TRemover.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win32/win32.h"

class TRemover;
class ZamtorBasSeekableStream;

enum class W32Object : uint32_t { Mutex, Event };
enum class W32Root : uint32_t { CurrentUser, LocalMachine, ClassesRoot };

// A running process as a walk shows it.
struct W32Process {
    uint32_t id;
    const char16_t* image;  // the image's file name or path
    uint64_t base;          // the image base; 0 when unknown
};
using W32ProcessVisit = bool (*)(void* data, const W32Process& process);

constexpr size_t kW32ValueNameUnits = 128;
constexpr size_t kW32ValueDataUnits = 260;

struct LiveSystem {
    void* context;
    // Whether the named object opens (for SYNCHRONIZE only).
    bool (*objectExists)(void* context, W32Object kind, const char16_t* name);
    // The program's own memory: the count of bytes read at `address`.
    size_t (*readOwn)(void* context, uint64_t address, void* buffer, size_t count);
    // The address of an export of a module loaded in the program; 0 when none.
    uint64_t (*exportAddress)(void* context, const char16_t* module, const char* name);
    // The first bytes of an export of the library file at `path`, loaded for
    // the call: the count read, 0 when it does not load or lacks the export.
    size_t (*readLibraryExport)(void* context, const char16_t* path, const char* name, void* buffer,
                                size_t count);
    // Visits the running processes until `visit` answers true: 0, or 50 when
    // the system offers no way to walk them.
    uint32_t (*walkProcesses)(void* context, W32ProcessVisit visit, void* data);
    // Opens a process for reading its memory; the reader is valid until
    // closeProcess. False when it does not open.
    bool (*openProcess)(void* context, uint32_t id, W32ProcessReader* reader);
    void (*closeProcess)(void* context, W32ProcessReader* reader);
    // Ends a process with `code`: 0 or the system's error.
    uint32_t (*terminateProcess)(void* context, uint32_t id, uint32_t code);
    // The process of the top-level window of this class and title; 0 when none.
    uint32_t (*windowProcess)(void* context, const char16_t* windowClass, const char16_t* title);
    // A file opened for reading (shared read, existing only), or null;
    // closeFile closes and frees it.
    ZamtorBasSeekableStream* (*openFile)(void* context, const char16_t* path);
    void (*closeFile)(void* context, ZamtorBasSeekableStream* file);
    // 0 or the system's error.
    uint32_t (*deleteFile)(void* context, const char16_t* path);
    uint32_t (*deleteAtRestart)(void* context, const char16_t* path);
    // A value's text as a heap block (CrtFree), or null; with `remove` the
    // value is deleted after it was read.
    char16_t* (*queryString)(void* context, W32Root root, const char16_t* key, const char16_t* name,
                             bool remove);
    uint32_t (*setString)(void* context, W32Root root, const char16_t* key, const char16_t* name,
                          const char16_t* text);
    uint32_t (*deleteValue)(void* context, W32Root root, const char16_t* key, const char16_t* name);
    bool (*keyExists)(void* context, W32Root root, const char16_t* key);
    // The value at `index` of the key: its name (kW32ValueNameUnits) and its
    // text (kW32ValueDataUnits), both NUL-terminated; false past the last.
    bool (*enumValue)(void* context, W32Root root, const char16_t* key, uint32_t index,
                      char16_t* name, char16_t* data);
    // Removes the service of this key name: 0 or a failure.
    uint32_t (*removeService)(void* context, const char16_t* name);
    void (*delay)(void* context, uint32_t milliseconds);
    const char16_t* (*windowsDir)(void* context);
    const char16_t* (*systemDir)(void* context);
};

// Process searches over the live system: the id of the first process whose
// image file name (after its last backslash) equals the name of `path`
// ignoring case, whose entry code matches, or in which the function at
// `address` jumps to matching code. 0 when none; *found unchanged and 50 when
// no walk is possible.
uint32_t W32FindProcessByName(const LiveSystem& live, const char16_t* path, uint32_t* found);
uint32_t W32FindProcessByEntryCode(const LiveSystem& live, const char* signature, uint32_t* found);
uint32_t W32FindProcessByCallTarget(const LiveSystem& live, uint64_t address, const char* signature,
                                    uint32_t* found);
// Ends the process named as `path` with code 3: 0 when none runs or it was
// ended, 50 when processes cannot be walked, else the system's error.
uint32_t W32TerminateProcessByName(const LiveSystem& live, const char16_t* path);
constexpr uint32_t kW32TerminatedExitCode = 3;

// The removers' memory checks: 0, kRemoverActiveInMemory, or (Vampiro only)
// the system's error. Each answers 0 when the engine has no live system (the
// native program).
namespace W32MemoryCheck {
uint32_t Agent(TRemover* engine);
uint32_t Alman(TRemover* engine);
uint32_t Downadup(TRemover* engine);
uint32_t Dundun(TRemover* engine);
uint32_t Expiro(TRemover* engine);
uint32_t Gaelicum(TRemover* engine);
uint32_t Hezhi(TRemover* engine);
uint32_t Kriz(TRemover* engine);
uint32_t Luder(TRemover* engine);
uint32_t Mabezat(TRemover* engine);
uint32_t Parite(TRemover* engine);
uint32_t PePatchX(TRemover* engine);
uint32_t Prepender(TRemover* engine);
uint32_t Bdg3Svx(TRemover* engine);
uint32_t Sality(TRemover* engine);
uint32_t Slugin(TRemover* engine);
uint32_t Vampiro(TRemover* engine);
uint32_t Virut(TRemover* engine);
}  // namespace W32MemoryCheck

// The Win32 form of rmbg3svx's boot-script template: asks the next logon to
// empty AppInit_DLLs, then answers the template.
const char* GetBootScriptW32(TRemover* engine);
