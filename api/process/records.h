// The guest records the process handlers read and write, in both layouts:
// offsets of the published structures, checked against mingw-w64's headers
// by the tests.
#pragma once

#include <cstdint>

namespace apiprocess {

// PROCESSENTRY32(W).
struct ProcessEntryLayout {
    uint32_t size;      // 8-bit form
    uint32_t wideSize;  // UTF-16 form
    uint32_t processId;
    uint32_t defaultHeapId;
    uint32_t moduleId;
    uint32_t threads;
    uint32_t parentId;
    uint32_t priority;
    uint32_t flags;
    uint32_t exeFile;
};
constexpr ProcessEntryLayout kProcessEntry32 = {296, 556, 8, 12, 16, 20, 24, 28, 32, 36};
constexpr ProcessEntryLayout kProcessEntry64 = {304, 568, 8, 16, 24, 28, 32, 36, 40, 44};
constexpr uint32_t kProcessEntryUsage = 4;

// THREADENTRY32, one layout.
constexpr uint32_t kThreadEntrySize = 28;
constexpr uint32_t kThreadEntryThreadId = 8;
constexpr uint32_t kThreadEntryOwnerId = 12;
constexpr uint32_t kThreadEntryBasePriority = 16;

// MODULEENTRY32(W).
struct ModuleEntryLayout {
    uint32_t size;
    uint32_t wideSize;
    uint32_t moduleId;
    uint32_t processId;
    uint32_t globalUsage;
    uint32_t processUsage;
    uint32_t base;
    uint32_t baseSize;
    uint32_t module;
    uint32_t name;
    uint32_t path;
    uint32_t widePath;
};
constexpr ModuleEntryLayout kModuleEntry32 = {548, 1064, 4, 8, 12, 16, 20, 24, 28, 32, 288, 544};
constexpr ModuleEntryLayout kModuleEntry64 = {568, 1080, 4, 8, 12, 16, 24, 32, 40, 48, 304, 560};
constexpr uint32_t kModuleNameChars = 256;
constexpr uint32_t kModulePathChars = 260;

// HEAPLIST32: its dwSize is a SIZE_T.
struct HeapListLayout {
    uint32_t size;
    uint32_t processId;
    uint32_t heapId;
    uint32_t flags;
};
constexpr HeapListLayout kHeapList32 = {16, 4, 8, 12};
constexpr HeapListLayout kHeapList64 = {32, 8, 16, 24};

// SHELLEXECUTEINFO(W).
struct ShellExecuteLayout {
    uint32_t size;
    uint32_t mask;
    uint32_t file;
    uint32_t parameters;
    uint32_t directory;
    uint32_t instance;
    uint32_t process;
};
constexpr ShellExecuteLayout kShellExecute32 = {60, 4, 16, 20, 24, 32, 56};
constexpr ShellExecuteLayout kShellExecute64 = {112, 4, 24, 32, 40, 56, 104};

// STARTUPINFO and PROCESS_INFORMATION sizes.
constexpr uint32_t kStartupInfo32 = 68;
constexpr uint32_t kStartupInfo64 = 104;
constexpr uint32_t kProcessInformation32 = 16;
constexpr uint32_t kProcessInformation64 = 24;

}  // namespace apiprocess
