// Values shared by every part of Scourex: result codes, task statuses, file
// kinds, remover actions, flags and results, and the shared stub functions.
#pragma once

#include <cstdint>

// Result codes: 0 is success; the system's own failures are 0xE001xxxx.
constexpr uint32_t kResultSuccess = 0;
constexpr uint32_t kResultOutOfMemory = 0xE0010001;
constexpr uint32_t kResultInvalidArgument = 0xE0010002;
constexpr uint32_t kResultNotSupported = 0xE001003C;
constexpr uint32_t kResultNotFound = 0xE001003D;
// A folder on a path is not there.
constexpr uint32_t kResultPathNotFound = 0xE001003E;
// A protected program whose stored host the remover will not rebuild.
constexpr uint32_t kResultProtectorRefused = 0xE0010045;
constexpr uint32_t kResultNoMoreEntries = 0xE0010046;
constexpr uint32_t kResultTempNamesExhausted = 0xE001004F;
constexpr uint32_t kResultNegativeSeek = 0xE0010051;
constexpr uint32_t kResultInvalidOperation = 0xE0010055;
constexpr uint32_t kResultFailed = 0xE0010057;
constexpr uint32_t kResultAccessDenied = 0xE0010058;
constexpr uint32_t kResultWrongFormat = 0xE001005D;
constexpr uint32_t kResultEndOfFile = 0xE001018B;
// ERROR_NOT_SUPPORTED: the boot-run installer's answer on a platform it
// cannot serve, and the native programs' own, which have no installer.
constexpr uint32_t kResultBootRunNotSupported = 50;
// A file the program writes under a fixed name that is a link (which is never
// followed) or a folder: the codes of ERROR_STOPPED_ON_SYMLINK (681) and
// ERROR_DIRECTORY_NOT_SUPPORTED (336) by the error table's fallback.
constexpr uint32_t kResultIsLink = 0xC00702A9;
constexpr uint32_t kResultIsFolder = 0xC0070150;
// Something other than a file or a folder at such a name (a FIFO, a
// socket, a device), which the machine does not open: the code of
// ERROR_CANT_ACCESS_FILE (1920), Windows' own for such a file.
constexpr uint32_t kResultNotRegularFile = 0xC0070780;
// A name of the path matches entries of different owners when case is
// ignored (STATUS_CASE_DIFFERING_NAMES_IN_DIR): the code of
// ERROR_CASE_DIFFERING_NAMES_IN_DIR (424).
constexpr uint32_t kResultCaseClash = 0xC00701A8;
// A file the program appends to that has another name too, or that another
// account owns: the codes of ERROR_TOO_MANY_LINKS (1142) and
// ERROR_INVALID_OWNER (1307) by the error table's fallback.
constexpr uint32_t kResultManyNames = 0xC0070476;
constexpr uint32_t kResultOtherOwner = 0xC007051B;
// A memory stream cannot grow a buffer it does not own.
constexpr uint32_t kResultBufferNotOwned = 0xE0010181;
// A heal did not find the data it needs to rebuild the host.
constexpr uint32_t kResultRepairDataNotFound = 0xE0018F12;
// A short read that the caller accepts.
constexpr uint32_t kResultShortRead = 0x6001018B;
// A file that is no usable PE image; scans treat it as clean.
constexpr uint32_t kResultNotPeImage = 0xA0018FC6;
// An image without size or entry point: there is nothing to emulate.
constexpr uint32_t kResultNothingToEmulate = 0xA0018FD8;

// Index into the shared table of status texts; -1 means no status.
enum TaskStatus : int32_t {
    TaskStatusNone = -1,
    TaskStatusEmpty = 0,
    TaskStatusOk = 1,
    TaskStatusScanning = 2,
    TaskStatusCantOpen = 3,
    TaskStatusCorrupt = 4,
    TaskStatusInfected = 5,
    TaskStatusInfectedCantClean = 6,
    TaskStatusCantClean = 7,
    TaskStatusCleaned = 8,
    TaskStatusRepeating = 9,
    TaskStatusSucceeded = 10,
    TaskStatusFailed = 11,
    TaskStatusRenamed = 12,
    TaskStatusDeleted = 13,
    TaskStatusCopied = 14,
    TaskStatusNotFound = 15,
    TaskStatusIncorrect = 16,
};
constexpr int32_t kTaskStatusCount = 17;

// The status text of a status; null for -1 and for values outside the table.
const char16_t* TaskStatusText(int32_t status);

// One progress item of a run (a file, a repair step), owned by the front end
// until it is made final. Operations ignore a record without the magic.
constexpr uint32_t kTaskRecordMagic = 0x5441534B;  // "KSAT" in memory
struct TaskRecord {
    uint32_t magic;
    int32_t status;    // TaskStatus, -1 none
    uint32_t row;      // the dialog program's list row; 0 on the console
    uint32_t printed;  // a final-looking status (3-8, 13) was shown
    char16_t* text;    // stored in the same block, after the record
};

enum FileKind : uint32_t {
    FileKindOther = 0,          // also every PE file that is not i386
    FileKindPeProgram = 1,      // i386 PE program
    FileKindPeDll = 2,          // i386 PE DLL
    FileKindNativeDriver = 3,   // i386 native driver importing ntoskrnl.exe
    FileKindOleCompound = 256,
    FileKindHtml = 257,
};

enum RemoverAction : uint32_t {
    RemoverActionNothing = 0,
    RemoverActionEmulate = 1,
    RemoverActionHeal = 2,
    RemoverActionDelete = 3,
};

enum RemoverFlags : uint32_t {
    RemoverFlagReportCpuEvents = 0x1,        // phase 2 also reports CPU events
    RemoverFlagNoAllowList = 0x2,            // leave the API allow list off
    RemoverFlagMeasureDirectories = 0x4,     // measure PE directories at process creation
    RemoverFlagKeepOnEntryEvents = 0x8,      // keep emulating on thread created / guest entry
    RemoverFlagScanRar = 0x10000,            // look inside RAR archives
    RemoverFlagKeepTlsCallbacks = 0x20000,
    RemoverFlagAreaWindir = 0x40000,         // add scan area <windir>
    RemoverFlagAreaDrivers32 = 0x80000,      // add scan area <reg-drivers32>
    RemoverFlagRemoveServiceDll = 0x100000,  // remove services whose ServiceDll is the file
};

// Answer bits of a remover's Drivers32 value check, carried out in this order.
enum Drivers32Action : uint32_t {
    Drivers32ExportKey = 0x1,        // back the key up before the run's first change
    Drivers32ResetValue = 0x2,       // give the value the data of "wave", "midi" or "mixer"
    Drivers32QuarantineCopy = 0x4,   // keep a numbered copy of the driver file
    Drivers32DeleteDriver = 0x8,     // delete the driver file
    Drivers32DeleteAtReboot = 0x10,  // with 0x8: at the next reboot (the run is reboot-pending)
    Drivers32PostLogonRun = 0x20,    // the run asks for the post-logon run
};

// Results of remover callbacks beside 0.
constexpr uint32_t kRemoverActiveInMemory = 0x100001;  // boot run needed
constexpr uint32_t kRemoverDeleteFile = 0x100002;
constexpr uint32_t kRemoverCleanedScanAgain = 0x100003;
constexpr uint32_t kRemoverBootScanNeeded = 0x100004;

// Shared stubs for table slots of any signature: the slot's type picks the
// instance (`slot = StubReturnZero;`).
template <typename R, typename... Args>
R StubReturnZero(Args...) {
    return R(0);
}
template <typename R, typename... Args>
R StubReturnFalse(Args...) {
    return R(false);
}
template <typename R, typename... Args>
R StubReturnTrue(Args...) {
    return R(true);
}
template <typename R, typename... Args>
R StubNotSupported(Args...) {
    return R(kResultNotSupported);
}
