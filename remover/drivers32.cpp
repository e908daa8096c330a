// The Drivers32 repair: each value of the multimedia driver key is shown to
// the remover, which answers with action bits; the key is exported before and
// after the changes, values are reset, driver files copied aside and deleted,
// and the backups and copies packed into one tar archive.
#include "native/crt.h"
#include "native/plat.h"
#include "remover/app.h"
#include "remover/path.h"

namespace {

constexpr char16_t kDrivers32Key[] = u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32";
constexpr char16_t kTempFolder[] = u"C:\\ZamtorTemp\\";

// A value name is never cut: the 4096-byte block of the enumeration holds no
// longer one, and a cut name would make the reset write another value.
constexpr size_t kNameUnits = 2048;
constexpr size_t kDataUnits = 260;
// The driver path: the Windows folder, "\System32\" and the data.
constexpr size_t kPathUnits = 320;
constexpr size_t kFileNameUnits = kShortNameUnits + 32;

// The harmless drivers a reset value takes its data from, in order.
constexpr const char16_t* kHarmlessValues[] = {u"wave", u"midi", u"mixer"};

int32_t StatusOf(uint32_t result) {
    return result != 0 ? TaskStatusFailed : TaskStatusOk;
}

// The data itself when it is a full path, else the file in System32; cut at
// the first blank (arguments of the driver).
void DriverPath(char16_t* path, const char16_t* data) {
    if (data[0] != 0 && data[1] == u':') {
        FormatText(path, kPathUnits, u"%s", data);
    } else {
        FormatText(path, kPathUnits, u"%s\\System32\\%s", PlatGetWindowsDir(), data);
    }
    for (char16_t* at = path; *at != 0; ++at) {
        if (*at == u' ') {
            *at = 0;
            break;
        }
    }
}

// The program's folder the backups and copies go to, made its alone or
// checked as the records' folder is.
bool OwnFolderReady() {
    const char16_t* wrong = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    return PlatPrepareOwnFolders(&wrong, &status) == kPlatFolderOk;
}

}  // namespace

uint32_t TRemoverEx::ScanDrivers32() {
    RemoverDescriptor* descriptor = Descriptor();
    TarListNode* archiveList = nullptr;
    bool backupMade = false;
    ShowProgress(kDrivers32Key);
    HANDLE key = PlatRegOpenForQuery(kPlatHkeyLocalMachine, kDrivers32Key);
    if (key == nullptr) {
        return kResultSuccess;
    }
    auto* name = static_cast<char16_t*>(CrtAlloc(kNameUnits * sizeof(char16_t)));
    char16_t data[kDataUnits + 2];
    char16_t driver[kPathUnits];
    char16_t file[kFileNameUnits];
    for (ULONG index = 0; name != nullptr && !UserStopped(); ++index) {
        CrtMemSet(data, 0, sizeof data);
        const uint32_t found = PlatRegEnumValue(key, index, name, kNameUnits, data,
                                                (kDataUnits + 1) * sizeof(char16_t));
        if (found == kPlatEnumValueTooLarge) {
            continue;
        }
        if (found != kPlatEnumValueOk) {
            break;
        }
        DriverPath(driver, data);
        if (descriptor == nullptr) {
            continue;
        }
        // The registry's path is the machine's word: it never leads out of it.
        // The driver is reached beneath its folder, opened once here, and
        // every later step checks the id the scan read.
        const bool inMachine = PlatIsMachinePath(driver);
        PlatPlace at{};
        PlatMetLink met{};
        const NTSTATUS opened = inMachine ? PlatOpenPlace(&at, driver, &met) : STATUS_ACCESS_DENIED;
        const bool held = NT_SUCCESS(opened);
        // A link on its way is scanned through, and nothing of the driver
        // is copied or deleted through it, now or at the reboot.
        const bool linked = opened == STATUS_STOPPED_ON_SYMLINK;
        place = held ? &at : nullptr;
        listedId = 0;
        scannedIdKnown = false;
        if (!inMachine) {
            RefuseMachinePath(driver);
        } else if (descriptor->OnFileClassified != nullptr ||
                   descriptor->CheckEntryCode != nullptr) {
            ScanFile(driver);
        }
        const LONGLONG scanned = static_cast<LONGLONG>(scannedId);
        const LONGLONG* id = scannedIdKnown ? &scanned : nullptr;
        if (descriptor->CheckDrivers32Value == nullptr) {
            place = nullptr;
            PlatClosePlace(&at);
            PlatForgetLink(&met);
            continue;
        }
        task = CreateTask(u"Scanning value \"%s\" ...", name, TaskStatusScanning, false);
        const uint32_t bits = descriptor->CheckDrivers32Value(this, name, data);
        uint32_t last = 0;
        bool backupFailed = false;
        if ((bits & Drivers32ExportKey) != 0 && !backupMade) {
            FormatText(file, kFileNameUnits, u"%s%s_backup1.reg", kTempFolder, shortName);
            const bool ready = OwnFolderReady();
            const NTSTATUS exported =
                ready ? PlatRegExportKey(kPlatHkeyLocalMachine, kDrivers32Key, file)
                      : STATUS_ACCESS_DENIED;
            if (NT_SUCCESS(exported)) {
                PlatTarAddFile(&archiveList, file, kPlatTarDeleteAfter);
                backupMade = true;
            } else {
                // A partial export is no backup to restore from; a link
                // there took nothing.
                if (exported == STATUS_STOPPED_ON_SYMLINK) {
                    ShowError(kOutputIsLink, file);
                } else if (ready) {
                    PlatDeleteFile(file);
                }
                backupFailed = true;
            }
        }
        if ((bits & Drivers32ResetValue) != 0) {
            // Without the backup that was asked for, the value keeps its data.
            last = kResultFailed;
            if (!backupFailed) {
                char16_t* harmless = nullptr;
                for (const char16_t* source : kHarmlessValues) {
                    harmless =
                        PlatRegQueryString(kPlatHkeyLocalMachine, kDrivers32Key, source, false);
                    if (harmless != nullptr) {
                        break;
                    }
                }
                last = static_cast<uint32_t>(
                    PlatRegSetString(kPlatHkeyLocalMachine, kDrivers32Key, name, harmless));
                CrtFree(harmless);
            }
            LogPrintf(u"Fixing value of \"%s\"\t%s", name, TaskStatusText(StatusOf(last)));
            CreateTask(u"Fixing value of \"%s\" ...", name, StatusOf(last), true);
        }
        bool copyFailed = false;
        // A driver whose folder is not there is not there either.
        const bool gone =
            opened == STATUS_OBJECT_NAME_NOT_FOUND || opened == STATUS_OBJECT_PATH_NOT_FOUND;
        if ((bits & Drivers32QuarantineCopy) != 0) {
            FormatText(file, kFileNameUnits, u"%s%s_%%04u.vir", kTempFolder, shortName);
            char16_t* copy = nullptr;
            const bool ready = held && OwnFolderReady();
            last = ready ? static_cast<uint32_t>(PlatCopyFileAt(at, id, file, &copy, true, nullptr,
                                                                kPlatCopyProgramOnly))
                         : kResultFailed;
            if (last == 0) {
                last = PlatTarAddFile(&archiveList, copy, kPlatTarDeleteAfter);
            } else {
                copyFailed = true;
                if (linked || gone) {
                    // The link is named below; nothing is there to save.
                } else if (!ready) {
                    ShowError(u"%s cannot be saved: %s.", driver,
                              held ? u"the program's folder on C: cannot be used"
                                   : u"its folder could not be held");
                } else {
                    const char16_t* why = DiskRefusal(static_cast<int32_t>(last));
                    ShowError(u"%s cannot be saved: %s (error code: 0x%08X).", driver,
                              why != nullptr ? why : u"its copy could not be made", last);
                }
            }
            CrtFree(copy);
            CreateTask(u"Saving \"%s\" ...", driver, StatusOf(last), true);
        }
        if ((bits & Drivers32DeleteDriver) != 0) {
            // Without the copy that was asked for, the driver file stays; one
            // whose folder cannot be held is not deleted.
            last = kResultFailed;
            if (!copyFailed && inMachine && !linked && (bits & Drivers32DeleteAtReboot) != 0) {
                last = PlatScheduleDeleteAtReboot(driver) ? kResultSuccess : kResultFailed;
            } else if (!copyFailed && held) {
                PlatDeletion deletion{};
                last = static_cast<uint32_t>(PlatDeleteFileAt(at, id, &deletion));
                if (last != kResultSuccess) {
                    SayNotDeleted(driver, deletion);
                }
            } else if (!copyFailed && gone) {
                last = kResultSuccess;
            } else if (!linked && !gone) {
                ShowError(
                    u"%s is not deleted: %s.", driver,
                    copyFailed ? u"its copy could not be saved" : u"its folder could not be held");
            }
            CreateTask(u"Deleting \"%s\" ...", driver, StatusOf(last), true);
        }
        if (linked && (bits & (Drivers32QuarantineCopy | Drivers32DeleteDriver)) != 0) {
            SayLinkMet(met);
        }
        if ((bits & Drivers32PostLogonRun) != 0) {
            runOncePostLogon = true;
        }
        if ((bits & Drivers32DeleteAtReboot) != 0) {
            rebootPending = true;
        }
        const int32_t status = bits == 0   ? TaskStatusOk
                               : postLogon ? TaskStatusCleaned
                                           : TaskStatusIncorrect;
        task = SetTaskStatus(task, status, true);
        place = nullptr;
        PlatClosePlace(&at);
        PlatForgetLink(&met);
    }
    CrtFree(name);
    PlatCloseHandle(key);
    if (backupMade) {
        FormatText(file, kFileNameUnits, u"%s%s_backup2.reg", kTempFolder, shortName);
        const NTSTATUS exported = PlatRegExportKey(kPlatHkeyLocalMachine, kDrivers32Key, file);
        if (NT_SUCCESS(exported)) {
            PlatTarAddFile(&archiveList, file, kPlatTarDeleteAfter);
        } else if (exported == STATUS_STOPPED_ON_SYMLINK) {
            ShowError(kOutputIsLink, file);
        }
    }
    if (archiveList != nullptr) {
        FormatText(file, kFileNameUnits, u"%s%s_files.tar", kTempFolder, shortName);
        const uint32_t result = PlatTarWriteArchive(archiveList, file, !postLogon);
        if (result == kResultIsLink) {
            ShowError(kOutputIsLink, file);
        }
        CreateTask(u"Saving archive \"%s\" ...", file, StatusOf(result), true);
        PlatTarFreeList(&archiveList);
    }
    return kResultSuccess;
}
