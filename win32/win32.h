// The dialog program's logic that needs no window: anchor arithmetic, the
// boot-run installer's choices and value edits, the paging-file list and the
// process matchers. Texts are UTF-16 (the W forms of the system's calls), so
// that files named outside the ANSI code page stay reachable; bounds count
// characters.
#pragma once

#include <cstddef>
#include <cstdint>

// Anchors of a resizable dialog's controls.
struct W32Rect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

struct W32Placement {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};

constexpr int32_t kAnchorNone = INT32_MIN;  // stored as 0x80000000

// Flags of TAnchors::AddAnchor; the centre flags win over their side's.
constexpr uint32_t kAnchorLeft = 0x1;
constexpr uint32_t kAnchorLeftCentre = 0x2;
constexpr uint32_t kAnchorTop = 0x4;
constexpr uint32_t kAnchorTopMiddle = 0x8;
constexpr uint32_t kAnchorRight = 0x10;
constexpr uint32_t kAnchorRightCentre = 0x20;
constexpr uint32_t kAnchorBottom = 0x40;
constexpr uint32_t kAnchorBottomMiddle = 0x80;

// Mode (percent of the client size, or kAnchorNone) and offset per edge.
struct W32AnchorEdges {
    int32_t leftMode;
    int32_t leftOffset;
    int32_t topMode;
    int32_t topOffset;
    int32_t rightMode;
    int32_t rightOffset;
    int32_t bottomMode;
    int32_t bottomOffset;
};

// The edges registered for a control: `reference` is the dialog's client
// rectangle and `control` the control's window rectangle, both on screen.
W32AnchorEdges W32AnchorFromFlags(uint32_t flags, const W32Rect& reference, const W32Rect& control);
// Where the control goes in client coordinates: `width` x `height` is the
// client size, (`originX`, `originY`) the client's top-left on screen and
// `control` the control's current window rectangle on screen.
W32Placement W32AnchorTarget(const W32AnchorEdges& edges, int32_t width, int32_t height,
                             int32_t originX, int32_t originY, const W32Rect& control);

// The boot-run installer's resources and choices.
constexpr uint32_t kW32BootResourceNative32 = 110;
constexpr uint32_t kW32BootResourceNative64 = 111;
constexpr uint32_t kW32BootResourceDos = 108;
constexpr uint32_t kW32ProcessorX86 = 0;  // PROCESSOR_ARCHITECTURE_INTEL
constexpr uint32_t kW32ProcessorX64 = 9;  // PROCESSOR_ARCHITECTURE_AMD64
constexpr uint32_t kW32PlatformWindows = 1;  // VER_PLATFORM_WIN32_WINDOWS
constexpr uint32_t kW32PlatformNt = 2;       // VER_PLATFORM_WIN32_NT
constexpr uint32_t kW32ErrorNotEnoughMemory = 8;
constexpr uint32_t kW32ErrorDiskFull = 112;
constexpr uint32_t kW32ErrorNotSupported = 50;

// The native build for a processor architecture; 0 when none ships.
uint32_t W32BootResourceIdFor(uint32_t architecture);
// A resource counts as a boot file only when larger than 256 bytes (both
// the availability test and the extraction use this one rule).
bool W32IsBootFileSize(uint64_t size);

enum class W32Installer { None, Windows9x, WindowsMe, Nt };
W32Installer W32ChooseInstaller(uint32_t platform, uint32_t major, uint32_t minor);

// The BootExecute value with `name` appended once. `data` is the value as
// read (`size` bytes, possibly odd or without its closing empty entry; the
// walk never leaves it). Sets *out to null when an entry already equals the
// name ignoring case (nothing to write); otherwise to a heap block
// (CrtFree) of *out_bytes bytes: every existing entry, the name and the
// closing empty entry. 0, or kW32ErrorNotEnoughMemory.
uint32_t W32BootExecuteWithEntry(const uint8_t* data, size_t size, const char16_t* name,
                                 char16_t** out, size_t* out_bytes);

// One line of autoexec.bat from `*position` in `data`: ends at LF or the
// end; bytes 0-8 and 11-32 become blanks, TAB stays; at most 255 are kept
// (with a NUL after them) and the rest of a longer line is skipped. The
// count kept, or -1 at the end when nothing was read.
constexpr size_t kW32AutoexecLineCapacity = 256;
int32_t W32ReadAutoexecLine(const uint8_t* data, size_t size, size_t* position, char* line);
// Whether a line of autoexec.bat begins with `text` (ASCII letters folded).
bool W32AutoexecHasLine(const uint8_t* data, size_t size, const char* text);

// The paging-file list: NUL-terminated entries and an empty entry, at most
// 512 characters in all; entries that do not fit are dropped.
constexpr size_t kW32PagingListUnits = 512;
struct W32PagingList {
    char16_t text[kW32PagingListUnits];
};
// From "ExistingPageFiles" (`units` characters of NUL-separated NT paths):
// a leading "\??\" is dropped. False when it yields no entry.
bool W32PagingListFromExisting(W32PagingList* list, const char16_t* value, size_t units);
// From "PagingFiles": its first path, cut at its first blank.
bool W32PagingListFromPagingFiles(W32PagingList* list, const char16_t* value, size_t units);
bool W32PagingListHas(const W32PagingList& list, const char16_t* path);

// Reads another process's memory: the bytes read at `address`, fewer than
// `count` when part of the range cannot be read.
struct W32ProcessReader {
    void* context;
    size_t (*read)(void* context, uint64_t address, void* buffer, size_t count);
};
// The 128 bytes at the entry point of the EXE image at `base` match the hex
// signature. Every read must be whole, else no match.
bool W32MatchEntryCode(const W32ProcessReader& reader, uint64_t base, const char* signature);
// The function at `address` starts with a CALL or JMP rel32 (E8, E9) whose
// target's 80 bytes match the hex signature. Every read must be whole.
bool W32MatchCallTarget(const W32ProcessReader& reader, uint64_t address, const char* signature);
