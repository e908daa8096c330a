// Script files (.lst): what to scan with which remover, and a few repairs.
#include <cstring>

#include "native/crt.h"
#include "native/plat.h"
#include "remover/app.h"
#include "remover/path.h"

namespace {

// Why a script's copy or opening-up was refused, for the console.
const char16_t* ScriptRefusal(NTSTATUS status) {
    if (const char16_t* disk = DiskRefusal(status); disk != nullptr) {
        return disk;
    }
    switch (status) {
        case STATUS_OBJECT_NAME_NOT_FOUND:
        case STATUS_OBJECT_PATH_NOT_FOUND:
            return u"it is not there";
        case STATUS_SHARING_VIOLATION:
            return u"another program holds it open";
        case STATUS_ACCESS_DENIED:
            return u"the program may not change it";
        case STATUS_TOO_MANY_LINKS:
            return u"the file at its name has more than one name";
        case STATUS_INVALID_OWNER:
            return u"another account owns the file at its name";
        case STATUS_MOUNT_POINT_NOT_RESOLVED:
        case STATUS_TOO_MANY_OPENED_FILES:
            return OpenRefusal(status);
        default:
            return u"its file system refused it";
    }
}

constexpr uint64_t kMostScriptBytes = 100000;

enum Section { kScanFiles, kCopyFile, kFullAccess, kDeleteFile, kDeleteService, kRegSetValue };
constexpr const char* kHeaders[] = {"[ScanFiles]",  "[CopyFile]",      "[FullAccess]",
                                    "[DeleteFile]", "[DeleteService]", "[RegSetValue]"};

bool IsAlphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

const char* NextLine(const char* line) {
    return line + std::strlen(line) + 1;
}

bool StartsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

void EndRepair(TRemoverEx* run, TaskRecord* task, bool done) {
    run->SetTaskStatus(task, done ? TaskStatusOk : TaskStatusFailed, true);
}

// Says which folder or file of the script's path others could have
// written, and why; the run has failed.
void SayDistrusted(TRemoverEx* run, const char16_t* name, const PlatDistrust& distrust) {
    char16_t why[240];
    switch (distrust.fault) {
        case kPlatFolderOtherOwner:
            FormatText(why, sizeof why / sizeof *why,
                       distrust.owner != nullptr ? u"another account (%s) owns it"
                                                 : u"another account owns it",
                       distrust.owner);
            break;
        case kPlatFolderOthersWrite:
            FormatText(why, sizeof why / sizeof *why, u"others may write it");
            break;
        case kPlatFolderLink:
            FormatText(why, sizeof why / sizeof *why,
                       u"it is a link, which Scourex does not follow");
            break;
        case kPlatFolderNotFolder:
            FormatText(why, sizeof why / sizeof *why, u"it is not a folder");
            break;
        default:
            FormatText(why, sizeof why / sizeof *why,
                       u"its owner and access list cannot be read (error code: 0x%08X)",
                       static_cast<uint32_t>(distrust.status));
            break;
    }
    run->ShowError(u"The script file %s cannot be used: %s: %s.", name,
                   distrust.path != nullptr ? distrust.path : name, why);
    run->NoteFailure(kResultAccessDenied);
}

// Says why the script file could not be opened.
void SayScriptUnread(TRemoverEx* run, const char16_t* name, NTSTATUS status) {
    const auto code = static_cast<uint32_t>(status);
    if (char16_t* folder = status == STATUS_OBJECT_PATH_NOT_FOUND ? PathFolder(name) : nullptr;
        folder != nullptr) {
        run->ShowError(u"The script file %s cannot be read: its folder %s does not exist.", name,
                       folder);
        CrtFree(folder);
        return;
    }
    const char16_t* disk = DiskRefusal(status);
    const char16_t* plain =
        disk != nullptr                             ? disk
        : status == STATUS_OBJECT_NAME_NOT_FOUND    ? u"no regular file has that name"
        : status == STATUS_FILE_IS_A_DIRECTORY      ? u"it is a folder"
        : status == STATUS_SHARING_VIOLATION        ? u"another program holds it open"
        : status == STATUS_ACCESS_DENIED            ? u"the program may not read it"
        : status == STATUS_MOUNT_POINT_NOT_RESOLVED ? OpenRefusal(status)
                                                    : u"its file system refused it";
    const RefusalText why(name, status, plain);
    run->ShowError(u"The script file %s cannot be read: %s (error code: 0x%08X).", name, why.text(),
                   code);
}

// The whole text of the script opened at `handle`, which it takes over
// (heap, with two NULs after it), or null, said on the console.
char* ReadScriptText(TRemoverEx* run, const char16_t* name, HANDLE handle) {
    ZamtorBasFile file;
    file.Attach(handle, StreamAccessRead);
    uint64_t size = 0;
    uint32_t result = file.GetSize(&size);
    if (result == kResultSuccess && size > kMostScriptBytes) {
        run->ShowError(u"The script file %s cannot be read: it is larger than %u bytes.", name,
                       static_cast<uint32_t>(kMostScriptBytes));
        return nullptr;
    }
    char* text = nullptr;
    if (result == kResultSuccess) {
        text = static_cast<char*>(CrtAlloc(static_cast<size_t>(size) + 2));
        result = text == nullptr ? kResultOutOfMemory
                 : size == 0     ? kResultSuccess
                                 : file.ReadAt(0, text, static_cast<uint32_t>(size), nullptr);
    }
    if (result != kResultSuccess) {
        run->ShowError(u"The script file %s cannot be read (error code: 0x%08X).", name, result);
        CrtFree(text);
        return nullptr;
    }
    text[size] = 0;
    text[size + 1] = 0;
    return text;
}

}  // namespace

char* TRemoverEx::ReadScript(const char16_t* path, bool named, bool* refused) {
    *refused = false;
    // The file name's extension becomes "lst"; one without a dot gets it
    // added, and dots in folder names do not count.
    const size_t length = TextLength(path);
    auto* name = static_cast<char16_t*>(CrtAlloc((length + 5) * sizeof(char16_t)));
    if (name == nullptr) {
        return nullptr;
    }
    CrtMemCpy(name, path, (length + 1) * sizeof(char16_t));
    char16_t* fileName = const_cast<char16_t*>(PathFileName(name));
    PathReplaceExtension(fileName, length + 5 - static_cast<size_t>(fileName - name), u"lst");
    // What a script says is done as this account: it is read only where it
    // and each folder on its way are this account's or the system's alone.
    PlatMetLink met{};
    PlatDistrust distrust{};
    HANDLE handle = nullptr;
    const NTSTATUS status = PlatOpenTrustedFile(&handle, name, &met, &distrust);
    const bool absent =
        status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND;
    char* text = nullptr;
    if (absent && !named) {
        // The program's own script is there only when wanted.
    } else if (distrust.fault != kPlatFolderOk) {
        *refused = true;
        SayDistrusted(this, name, distrust);
    } else if (met.link != nullptr) {
        ShowError(
            u"The script file %s cannot be read: %s is a link, which Scourex does not follow.",
            name, met.link);
    } else if (!NT_SUCCESS(status)) {
        SayScriptUnread(this, name, status);
    } else {
        text = ReadScriptText(this, name, handle);
    }
    PlatForgetDistrust(&distrust);
    PlatForgetLink(&met);
    CrtFree(name);
    return text;
}

char16_t* TRemoverEx::GetScriptValue(const char* body, const char* key) {
    for (const char* line = body; *line != 0 && *line != '['; line = NextLine(line)) {
        if (*line == ';') {
            continue;
        }
        const char* at = line;
        while (*at == ' ' || *at == '\t') {
            ++at;
        }
        const char* word = at;
        while (IsAlphanumeric(*at)) {
            ++at;
        }
        // A word decides when the key starts with it, an empty word too.
        const size_t wordLength = static_cast<size_t>(at - word);
        if (std::strncmp(word, key, wordLength) != 0) {
            continue;
        }
        bool equals = false;
        while (*at != 0 && !IsAlphanumeric(*at)) {
            equals = equals || *at == '=';
            ++at;
        }
        if (!equals || *at == 0) {
            return nullptr;
        }
        return PlatWidenText(at, 0);
    }
    return nullptr;
}

uint32_t TRemoverEx::RunScript(const char* text) {
    for (const char* line = text; *line != 0 && !UserStopped(); line = NextLine(line)) {
        if (*line == ';') {
            continue;
        }
        for (uint32_t section = kScanFiles; section <= kRegSetValue; ++section) {
            if (CrtStrICmp(line, kHeaders[section]) != 0) {
                continue;
            }
            const char* body = NextLine(line);
            if (section == kScanFiles) {
                if (RunScanFiles(body) != kResultSuccess) {
                    return kResultSuccess;
                }
            } else {
                RunRepairSection(section, body);
            }
            break;
        }
    }
    return kResultSuccess;
}

uint32_t TRemoverEx::RunScanFiles(const char* body) {
    CreateTask(u"Scanning files ...", nullptr, TaskStatusEmpty, true);
    char16_t* virusName = GetScriptValue(body, "VirusName");
    // A section that cannot scan says so and fails the run: the script
    // stops there, and nothing it named was looked at.
    if (virusName == nullptr) {
        ShowError(u"The script's [ScanFiles] section names no virus (VirusName), so nothing is "
                  u"scanned (error code: 0x%08X).",
                  kResultInvalidArgument);
        NoteFailure(kResultInvalidArgument);
        return kResultInvalidArgument;
    }
    const RemoverTableRow* found = FindRemoverByVirusName(virusName, table);
    if (found == nullptr) {
        ShowError(u"The script's [ScanFiles] section names %s, which no remover is for, so "
                  u"nothing is scanned (error code: 0x%08X).",
                  virusName, kResultNotSupported);
        NoteFailure(kResultNotSupported);
        CrtFree(virusName);
        return kResultNotSupported;
    }
    CrtFree(virusName);
    uint32_t result = found->entry(this);
    if (result != kResultSuccess) {
        ShowError(kRemoverNotStarted, found->virusName, result);
        NoteFailure(result);
        return result;
    }
    row = found;
    uint32_t logResult = kResultSuccess;
    if (char16_t* logFile = GetScriptValue(body, "LogFile"); logFile != nullptr) {
        if (!log.IsOpen()) {
            logResult = StartLog(logFile);
        }
        CrtFree(logFile);
    }
    StartLogLines();
    for (const char* line = body; *line != 0 && *line != '[' && !UserStopped();
         line = NextLine(line)) {
        while (*line == ' ' || *line == '\t') {
            ++line;
        }
        if (StartsWith(line, "VirusName") || StartsWith(line, "LogFile")) {
            continue;
        }
        char16_t* area = PlatWidenText(line, 0);
        if (area == nullptr) {
            return kResultOutOfMemory;
        }
        result = ScanArea(area);
        CrtFree(area);
    }
    // A log that could not be opened stops the script after the scan.
    return logResult != kResultSuccess ? logResult : result;
}

void TRemoverEx::RunRepairSection(uint32_t section, const char* body) {
    switch (section) {
        case kCopyFile: {
            TaskRecord* step = CreateTask(u"Copying file ...", nullptr, TaskStatusNone, false);
            char16_t* source = GetScriptValue(body, "SourceName");
            char16_t* target = GetScriptValue(body, "TargetName");
            PlatMetLink met{};
            const NTSTATUS copied = source != nullptr && target != nullptr
                                        ? PlatCopyFile(source, target, nullptr, false, &met)
                                        : STATUS_INVALID_PARAMETER;
            EndRepair(this, step, copied == STATUS_SUCCESS);
            if (copied != STATUS_SUCCESS && met.link == nullptr && source != nullptr &&
                target != nullptr) {
                const RefusalText fromSource(source, copied, ScriptRefusal(copied));
                const RefusalText toTarget(target, copied, ScriptRefusal(copied));
                ShowError(u"%s cannot be copied to %s: %s (error code: 0x%08X).", source, target,
                          fromSource.named() ? fromSource.text() : toTarget.text(),
                          static_cast<uint32_t>(copied));
            }
            SayLinkMet(met);
            PlatForgetLink(&met);
            CrtFree(source);
            CrtFree(target);
            return;
        }
        case kFullAccess:
        case kDeleteFile:
        case kDeleteService: {
            const char16_t* what = section == kFullAccess   ? u"Setting file access ..."
                                   : section == kDeleteFile ? u"Deleting file ..."
                                                            : u"Deleting service ...";
            TaskRecord* step = CreateTask(what, nullptr, TaskStatusNone, false);
            char16_t* name =
                GetScriptValue(body, section == kDeleteService ? "ServiceName" : "FileName");
            NTSTATUS status = STATUS_INVALID_PARAMETER;
            PlatMetLink met{};
            PlatDeletion deletion{};
            if (name != nullptr) {
                status = section == kFullAccess ? PlatSetFileAccess(name, GENERIC_ALL, &met)
                         : section == kDeleteFile
                             ? PlatDeleteFile(name, &met, &deletion)
                             : PlatRemoveService(name, kPlatServiceByName | kPlatServiceDeleteFiles,
                                                 &met, &deletion);
            }
            if (section == kDeleteFile && name != nullptr && status != STATUS_SUCCESS) {
                SayNotDeleted(name, deletion);
            } else if (section == kFullAccess && name != nullptr && status != STATUS_SUCCESS &&
                       met.link == nullptr) {
                const RefusalText refusal(name, status, ScriptRefusal(status));
                ShowError(u"%s cannot be opened up: %s (error code: 0x%08X).", name, refusal.text(),
                          static_cast<uint32_t>(status));
            } else if (deletion.path != nullptr) {
                SayNotDeleted(deletion.path, deletion);
            }
            CrtFree(name);
            EndRepair(this, step, status == STATUS_SUCCESS);
            SayLinkMet(met);
            PlatForgetLink(&met);
            PlatForgetDeletion(&deletion);
            if (section == kDeleteService && status == STATUS_SUCCESS) {
                ShowInformation(kRebootMessage);
            }
            return;
        }
        case kRegSetValue:
            RunRegSetValue(body);
            return;
        default:
            return;
    }
}

uint32_t TRemoverEx::RunRegSetValue(const char* body) {
    TaskRecord* step = CreateTask(u"Setting registry value ...", nullptr, TaskStatusNone, false);
    char16_t* hive = GetScriptValue(body, "HiveName");
    char16_t* key = GetScriptValue(body, "KeyName");
    char16_t* value = GetScriptValue(body, "ValueName");
    char16_t* text = GetScriptValue(body, "Value");
    bool done = false;
    if (key != nullptr && value != nullptr) {
        HANDLE root = hive != nullptr && AsciiCompareNoCase(hive, u"USER") == 0
                          ? kPlatHkeyCurrentUser
                          : kPlatHkeyLocalMachine;
        done = PlatRegSetString(root, key, value, text != nullptr ? text : u"") == STATUS_SUCCESS;
    }
    EndRepair(this, step, done);
    for (char16_t* held : {hive, key, value, text}) {
        CrtFree(held);
    }
    return kResultSuccess;
}
