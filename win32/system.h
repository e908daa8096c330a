// The dialog program's calls to the running Windows system (built for Windows
// only): the folders, the administrator and paging-file tests, the boot-run
// installer and the run services they make up. Texts are UTF-16 (the W forms);
// results are 0 or a Win32 error code unless said otherwise.
#pragma once

#include <cstdint>

#include "remover/frontend.h"
#include "win32/live.h"

// The Windows and system folders, read once and kept for the process.
const char16_t* W32GetWindowsDir();
const char16_t* W32GetSystemDir();

// Whether the caller's token (the thread's when it impersonates) passes a
// check that admits only the Administrators group; true off Windows NT.
bool W32IsAdministrator();
// Whether `path` is one of the system's paging files (case ignored). The list
// is read at the first call that finds one and kept.
bool W32IsPagingFile(const char16_t* path);

// The resident shield's switch through its Win32 device name: the dialog
// program's form of the platform layer's PlatControlShield (native/plat.h).
bool PlatControlShield(uint32_t* state, bool off);

// The native build for this processor (110, 111), 0 when none ships.
uint32_t W32BootResourceId();
bool W32IsBootFileAvailable();
// Writes resource `id` of `type` of the program's own module to `path`.
uint32_t W32ExtractResource(const char16_t* path, const char16_t* type, uint32_t id);
// Writes the script's bytes beside `path`, its extension replaced by "lst".
uint32_t W32WriteBootScript(const char* script, const char16_t* path);
// Adds the file name of `path` to the Session Manager's BootExecute once.
uint32_t W32AddBootExecute(const char16_t* path);
// Appends `line` to autoexec.bat unless a line already starts with it.
uint32_t W32AppendAutoexec(const char16_t* line);
// Schedules a boot-time run of `name` (the remover's short id) with the
// script: on Windows NT the native program and the script go to the system
// folder as name.nt and name.lst, BootExecute names the program and both files
// are deleted at the next restart. 50 on a platform without an installer.
uint32_t W32InstallBootRun(const char16_t* name, const char* script);
uint32_t W32InstallBootRunNt(const char16_t* name, const char* script);

// The run services of the dialog program.
extern const RunServices kW32RunServices;

// The running system of the dialog program, for the removers' memory checks.
extern const LiveSystem kW32LiveSystem;
// The same system walked as one without Toolhelp: through PSAPI.
extern const LiveSystem kW32LiveSystemWithoutToolhelp;

// The platform layer's service removal (native/plat.h), which the live system
// uses by key name.
struct PlatMetLink;
struct PlatDeletion;
int32_t PlatRemoveService(const char16_t* name_or_path, uint32_t mode, PlatMetLink* met,
                          PlatDeletion* deletion);
constexpr uint32_t kW32ServiceByName = 1;
