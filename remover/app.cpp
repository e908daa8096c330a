// The run: options, scan areas, script or remover, boot-time runs, the
// memory check, the scans and the closing status.
#include "remover/app.h"

#include "native/crt.h"
#include "native/plat.h"
#include "remover/path.h"

const char16_t kRebootMessage[] =
    u"Scourex will complete its work during next system boot.\n"
    u"Please, save your work and reboot your PC as soon as possible.";
const char16_t kRemoverNotStarted[] = u"The remover for %s cannot be started (error code: 0x%08X).";
const char16_t kOutputIsLink[] =
    u"%s is a link, which Scourex does not follow: nothing is written to it.";

namespace {

constexpr char16_t kBootFailed[] = u"Failed to setup boot run of the Scourex (Error code 0x%08X).";
constexpr char16_t kRunOnceKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

enum Option { kNoMemCheck, kPostLogon, kNoHeal, kSilent, kBoot, kLog, kScript, kBootScript, kNone };
constexpr const char16_t* kOptionWords[] = {u"nomemcheck", u"postlogon", u"noheal", u"silent",
                                            u"boot",       u"log",       u"script", u"bootscript"};

Option OptionOf(const char16_t* word) {
    for (int i = 0; i < kNone; ++i) {
        if (AsciiCompareNoCase(word, kOptionWords[i]) == 0) {
            return static_cast<Option>(i);
        }
    }
    return kNone;
}

// Runs of CR and LF become one NUL each, so the script is a sequence of
// non-empty lines ending with an empty one. `text` has a second NUL after its end.
void SplitLines(char* text) {
    char* out = text;
    const char* in = text;
    while (*in == '\r' || *in == '\n') {
        ++in;
    }
    while (*in != 0) {
        if (*in == '\r' || *in == '\n') {
            while (*in == '\r' || *in == '\n') {
                ++in;
            }
            *out++ = 0;
        } else {
            *out++ = *in++;
        }
    }
    *out++ = 0;
    *out = 0;
}

void Show(const FrontEnd* frontEnd, void (*show)(void*, const char16_t*), const char16_t* format,
          va_list args) {
    char16_t text[kFrontEndFormatUnits];
    CrtFormatWideFiltered(text, kFrontEndFormatUnits, format, args, frontEnd->nameUnit);
    show(frontEnd->context, text);
}

}  // namespace

TRemoverEx::TRemoverEx() : bootQuestion(kBootQuestionNeeded) {
    frontEnd = &kConsoleFrontEnd;
    services = &kNativeRunServices;
}

TRemoverEx::~TRemoverEx() {
    EndLog();
    log.Close();
    CrtFree(waitLines);
    CrtFree(logPath);
    CrtFree(areaLink);
    while (areas != nullptr) {
        ScanAreaNode* next = areas->next;
        CrtFree(areas);
        areas = next;
    }
    SetTaskStatus(task, TaskStatusNone, true);
}

void TRemoverEx::NotifyScanning() {
    task = SetTaskStatus(task, TaskStatusScanning, false);
    scannedSomething = true;
}

void TRemoverEx::AddScanArea(const char16_t* area, bool atFront) {
    if (area == nullptr) {
        return;
    }
    ScanAreaNode** link = &areas;
    for (; *link != nullptr; link = &(*link)->next) {
        if (AsciiCompareNoCase((*link)->text, area) == 0) {
            return;
        }
    }
    const size_t length = TextLength(area);
    auto* node = static_cast<ScanAreaNode*>(
        CrtAlloc(sizeof(ScanAreaNode) + (length + 1) * sizeof(char16_t)));
    if (node == nullptr) {
        return;
    }
    node->length = static_cast<uint32_t>(length);
    node->text = reinterpret_cast<char16_t*>(node + 1);
    CrtMemCpy(node->text, area, (length + 1) * sizeof(char16_t));
    if (atFront) {
        node->next = areas;
        areas = node;
    } else {
        node->next = nullptr;
        *link = node;
    }
}

void TRemoverEx::SetTitle(const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    Show(frontEnd, frontEnd->setTitle, format, args);
    va_end(args);
}

void TRemoverEx::ShowInformation(const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    Show(frontEnd, frontEnd->showInformation, format, args);
    va_end(args);
}

void TRemoverEx::ShowError(const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    Show(frontEnd, frontEnd->showError, format, args);
    va_end(args);
}

uint32_t TRemoverEx::ScheduleBootRun(char* script, const char16_t* logFile) {
    if (script == nullptr) {
        const RemoverDescriptor* descriptor = Descriptor();
        const char* text = descriptor != nullptr && descriptor->GetBootScript != nullptr
                               ? descriptor->GetBootScript(this)
                               : nullptr;
        script = ExpandBootScript(text != nullptr ? text : kDefaultBootScript, areas,
                                  row->virusName, logFile, nullptr);
        if (script == nullptr) {
            ShowError(kBootFailed, kResultOutOfMemory);
            NoteFailure(kResultOutOfMemory);
            return kResultOutOfMemory;
        }
    }
    const uint32_t result = services->installBootRun(services->context, shortName, script);
    CrtFree(script);
    if (result != kResultSuccess) {
        ShowError(kBootFailed, result);
        NoteFailure(result);
    }
    return result;
}

bool TRemoverEx::PrepareOwnFolders() {
    // Indexed by PlatFolderFault.
    constexpr const char16_t* kReasons[] = {
        u"",
        u"is not a folder",
        u"is a link, which Scourex does not follow",
        u"belongs to another account",
        u"can be written by other accounts",
    };
    const char16_t* folder = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    const PlatFolderFault fault = PlatPrepareOwnFolders(&folder, &status);
    if (fault == kPlatFolderOk) {
        return true;
    }
    if (fault == kPlatFolderUnsaved) {
        ShowError(
            u"Healing is off for this run: the folder %s was made, but its disk did not save it "
            u"(error code: 0x%08X).",
            folder, static_cast<uint32_t>(status));
        NoteUnsaved(static_cast<uint32_t>(status));
    } else if (fault == kPlatFolderFailed) {
        ShowError(
            u"Healing is off for this run: the folder %s cannot be made or opened (error "
            u"code: 0x%08X).",
            folder, static_cast<uint32_t>(status));
    } else {
        ShowError(u"Healing is off for this run: the folder %s %s.", folder, kReasons[fault]);
    }
    return false;
}

namespace {

// Why a record or a file waits, for the console and the log.
const char16_t* WaitReason(uint32_t reason) {
    switch (reason) {
        case kPlatWaitFolderAway:
            return u"its folder cannot be reached (its disk is gone, or not mapped)";
        case kPlatWaitOtherDisk:
            return u"another disk is where its disk was";
        case kPlatWaitOtherFolder:
            return u"the folder at its path is not the one it was in";
        case kPlatWaitNameTaken:
            return u"another file has its name";
        case kPlatWaitInUse:
            return u"another program holds it open";
        case kPlatWaitUnreadable:
            return u"it cannot be read now";
        case kPlatWaitShortName:
            return u"it would not take its short name back";
        case kPlatWaitUnknownDisk:
            return u"its disk tells no serial number, and nothing found at its path shows that "
                   u"the disk there is the one it was on";
        case kPlatWaitFileGone:
            return u"it is no longer where the run left it";
        case kPlatWaitNotSaved:
            return u"its disk did not save the change";
        default:
            return u"its file system refused a step";
    }
}

// What ends a wait that does not end by itself: the disk or folder it was
// in coming back, or the record's removal by hand.
const char16_t* WaitsUntil(uint32_t reason) {
    switch (reason) {
        case kPlatWaitOtherDisk:
            return u"the disk it was on is back at that path";
        case kPlatWaitOtherFolder:
            return u"the folder it was in is back at that path";
        case kPlatWaitUnknownDisk:
            return u"what is found there shows the disk";
        default:
            return nullptr;
    }
}

// Why a record or a file waits, into `why`: with the error code of a step
// that was refused or a record that cannot be read; for a spoiled file, why
// its deletion was refused.
void FormatWhy(char16_t* why, size_t units, uint32_t kind, uint32_t reason, NTSTATUS status) {
    const auto code = static_cast<uint32_t>(status);
    if (reason == kPlatWaitRefused) {
        const char16_t* disk = DiskRefusal(status);
        FormatText(why, units, u"%s (error code: 0x%08X)",
                   kind == kPlatRecordSpoiled ? DeletionRefusal(status)
                   : disk != nullptr          ? disk
                                              : WaitReason(reason),
                   code);
    } else if (reason == kPlatWaitUnreadable || reason == kPlatWaitShortName ||
               reason == kPlatWaitNotSaved) {
        const bool records = status == STATUS_LOST_WRITEBEHIND_DATA;
        FormatText(why, units, u"%s (error code: 0x%08X)",
                   records ? DiskRefusal(status) : WaitReason(reason), code);
    } else {
        FormatText(why, units, u"%s", WaitReason(reason));
    }
}

}  // namespace

void TRemoverEx::SayRecordWaits(void* context, const PlatWait& wait) {
    auto* run = static_cast<TRemoverEx*>(context);
    if (wait.reason == kPlatWaitNotSaved) {
        run->NoteUnsaved(static_cast<uint32_t>(wait.status));
    }
    char16_t line[400];
    switch (wait.reason) {
        case kPlatWaitDamaged:
            run->ShowError(
                u"The record %s is damaged (cut short, grown, changed or renamed) and is not "
                u"acted on; it stays until it is removed.",
                wait.record);
            run->KeepWaitLine(wait.record, u"Damaged: not acted on");
            return;
        case kPlatWaitOtherOwner:
            run->ShowError(
                u"The record %s belongs to another account (%s) and is not acted on; it stays "
                u"until it is removed.",
                wait.record, wait.owner != nullptr ? wait.owner : u"whose name cannot be read");
            FormatText(line, sizeof line / sizeof *line,
                       u"Not acted on: it belongs to another account (%s)",
                       wait.owner != nullptr ? wait.owner : u"whose name cannot be read");
            run->KeepWaitLine(wait.record, line);
            return;
        case kPlatWaitOtherFormat:
            run->ShowError(
                u"The record %s is of a format this release of Scourex does not read and is not "
                u"acted on; it stays until a release that reads it runs, or until it is removed.",
                wait.record);
            run->KeepWaitLine(wait.record, u"Not acted on: another release's format");
            return;
        case kPlatWaitEmptied:
            run->ShowError(
                u"The record %s was left empty by a run cut short before its first write; it "
                u"names nothing and is removed.",
                wait.record);
            run->KeepWaitLine(wait.record, u"Removed: left empty");
            return;
        default:
            break;
    }
    char16_t why[320];
    if (wait.reason == kPlatWaitOtherDisk) {
        FormatText(why, sizeof why / sizeof *why,
                   wait.foundSerial != 0
                       ? u"%s (it was on the disk %04X-%04X; the disk there is %04X-%04X)"
                       : u"%s (it was on the disk %04X-%04X; the disk there tells no "
                         u"serial number)",
                   WaitReason(wait.reason), wait.expectedSerial >> 16, wait.expectedSerial & 0xFFFF,
                   wait.foundSerial >> 16, wait.foundSerial & 0xFFFF);
    } else {
        FormatWhy(why, sizeof why / sizeof *why, wait.kind, wait.reason, wait.status);
    }
    if (const char16_t* until = WaitsUntil(wait.reason); until != nullptr && !wait.ended) {
        const size_t units = TextLength(why);
        FormatText(why + units, sizeof why / sizeof *why - units,
                   u"; it waits until %s, or until its record %s is removed", until, wait.record);
    }
    if (wait.ended) {
        const char16_t* format =
            wait.kind == kPlatRecordGrant
                ? u"%s, opened up by a run cut short, could not be given its own access list "
                  u"back: %s. Its record is removed."
            : wait.kind == kPlatRecordAside
                ? u"%s, moved aside by a run cut short, could not be put back: %s, and its name "
                  u"holds another file. Its record is removed."
            : wait.kind == kPlatRecordSpoiled
                ? u"%s, spoiled by an earlier run, could not be deleted: %s, and its name holds "
                  u"another file. Its record is removed."
                : u"%s, left by a run cut short, was not removed: %s. Its record is removed.";
        run->ShowError(format, wait.file, why);
        FormatText(line, sizeof line / sizeof *line, u"Left undone: %s", why);
        run->KeepWaitLine(wait.file, line);
        return;
    }
    const char16_t* format =
        wait.reason == kPlatWaitUnreadable ? u"The record %s waits for a later run: %s."
        : wait.kind == kPlatRecordGrant
            ? u"%s, opened up by a run cut short, waits for a later run to get its own access "
              u"list back: %s."
            : u"%s, left by a run cut short, waits for a later run: %s.";
    if (wait.kind == kPlatRecordAside && wait.aside != nullptr) {
        run->ShowError(u"%s waits as %s for a later run: %s.", wait.file, wait.aside, why);
        FormatText(line, sizeof line / sizeof *line, u"Waits as %s: %s", wait.aside, why);
    } else if (wait.kind == kPlatRecordSpoiled && wait.reason != kPlatWaitUnreadable) {
        run->ShowError(u"%s was spoiled by an earlier run and could not be deleted: %s.", wait.file,
                       why);
        FormatText(line, sizeof line / sizeof *line, u"Spoiled, not deleted: %s", why);
    } else {
        run->ShowError(wait.kind == kPlatRecordAside
                           ? u"%s, moved aside by a run cut short, waits for a later run: %s."
                           : format,
                       wait.file, why);
        FormatText(line, sizeof line / sizeof *line, u"Waits: %s", why);
    }
    run->KeepWaitLine(wait.file, line);
}

void TRemoverEx::SayFileWaits(const char16_t* file, const char16_t* aside, uint32_t reason,
                              int32_t status, bool healed) {
    char16_t why[320];
    FormatWhy(why, sizeof why / sizeof *why, kPlatRecordAside, reason, status);
    if (healed) {
        ShowError(
            u"%s is healed; the file it replaced waits as %s for a later run to remove it: "
            u"%s.",
            file, aside, why);
        LogPrintf(u"%s\tWaits to be removed: %s\n", aside, why);
    } else {
        ShowError(u"%s waits as %s for a later run: %s.", file, aside, why);
        LogPrintf(u"%s\tWaits as %s: %s\n", file, aside, why);
    }
}

void TRemoverEx::EndLog() {
    if (log.IsOpen() && !logEnded) {
        LogPrintf(u"\n");
        FlushLog();
        logEnded = true;
    }
}

void TRemoverEx::NoteUnsaved(uint32_t code) {
    changeUnsaved = true;
    NoteFailure(code);
}

void TRemoverEx::KeepWaitLine(const char16_t* file, const char16_t* status) {
    // Kept as the two texts, each with its NUL, for the log's first lines.
    const size_t units = TextLength(file) + TextLength(status) + 2;
    auto* grown =
        static_cast<char16_t*>(CrtHeapRealloc(waitLines, (waitUnits + units) * sizeof(char16_t)));
    if (grown == nullptr) {
        return;
    }
    char16_t* at = grown + waitUnits;
    for (const char16_t* text : {file, status}) {
        const size_t length = TextLength(text) + 1;
        CrtMemCpy(at, text, length * sizeof(char16_t));
        at += length;
    }
    waitLines = grown;
    waitUnits += units;
}

void TRemoverEx::StartLogLines() {
    LogPrintf(u"Log from Scourex (%s)\n\n", row->virusName);
    for (size_t at = 0; at < waitUnits;) {
        const char16_t* file = waitLines + at;
        const char16_t* status = file + TextLength(file) + 1;
        LogPrintf(u"%s\t%s\n", file, status);
        at = static_cast<size_t>(status + TextLength(status) + 1 - waitLines);
    }
    // Said once in a log: a script's later sections start the same log.
    if (log.IsOpen()) {
        CrtFree(waitLines);
        waitLines = nullptr;
        waitUnits = 0;
    }
}

uint32_t TRemoverEx::StartLog(const char16_t* path) {
    PlatMetLink met{};
    const uint32_t result = OpenLog(path, &met);
    char16_t* folder = result == kResultPathNotFound ? PathFolder(path) : nullptr;
    if (met.link != nullptr) {
        ShowError(
            u"The log file %s cannot be opened: %s is a link, which Scourex does not follow "
            u"(error code: 0x%08X).",
            path, met.link, result);
    } else if (folder != nullptr) {
        ShowError(
            u"The log file %s cannot be opened: its folder %s does not exist (error code: "
            u"0x%08X).",
            path, folder, result);
    } else if (result == kResultCaseClash) {
        const RefusalText refusal(path, STATUS_CASE_DIFFERING_NAMES_IN_DIR, nullptr);
        ShowError(u"The log file %s cannot be opened: %s (error code: 0x%08X).", path,
                  refusal.text(), result);
    } else if (result != kResultSuccess) {
        const NTSTATUS status = StatusOfResult(result);
        const char16_t* reason = result == kResultIsFolder ? u"it is a folder"
                                 : result == kResultIsLink
                                     ? u"it is a link, which Scourex does not follow"
                                 : result == kResultNotRegularFile ? u"it is not a regular file"
                                 : result == kResultManyNames      ? u"it has more than one name"
                                 : result == kResultOtherOwner     ? u"another account owns it"
                                 : status != STATUS_UNSUCCESSFUL   ? OpenRefusal(status)
                                                                   : nullptr;
        if (reason != nullptr) {
            ShowError(u"The log file %s cannot be opened: %s (error code: 0x%08X).", path, reason,
                      result);
        } else {
            ShowError(u"The log file %s cannot be opened (error code: 0x%08X).", path, result);
        }
    }
    CrtFree(folder);
    if (result != kResultSuccess) {
        NoteFailure(result);
    }
    PlatForgetLink(&met);
    return result;
}

uint32_t TRemoverEx::Run(const RemoverTableRow* selected, char16_t** list, uint32_t count) {
    row = selected;
    const char16_t* id =
        row->shortId != nullptr && row->shortId[0] != 0 ? row->shortId : u"rmvirus";
    for (uint32_t i = 0; i + 1 < kShortNameUnits && id[i] != 0; ++i) {
        shortName[i] = id[i];
    }

    const char16_t* logFile = nullptr;
    const char16_t* scriptFile = nullptr;
    bool boot = false;
    bool silent = false;
    for (uint32_t i = 1; i < count; ++i) {
        const char16_t* argument = list[i];
        if (argument[0] != u'-' && argument[0] != u'/') {
            AddScanArea(argument, false);
            continue;
        }
        const Option option = OptionOf(argument + 1);
        // A file name follows; when the option stands last it takes none.
        const char16_t* file = nullptr;
        if ((option == kLog || option == kScript || option == kBootScript) && i + 1 < count) {
            file = list[++i];
        }
        switch (option) {
            case kNoMemCheck:
                noMemCheck = true;
                break;
            case kPostLogon:
                postLogon = true;
                break;
            case kNoHeal:
                noHeal = true;
                break;
            case kSilent:
                silent = true;
                break;
            case kBoot:
                boot = true;
                break;
            case kLog:
                logFile = file != nullptr ? file : logFile;
                break;
            case kBootScript:
                boot = true;
                scriptFile = file != nullptr ? file : scriptFile;
                break;
            case kScript:
                scriptFile = file != nullptr ? file : scriptFile;
                break;
            case kNone:
                break;
        }
    }

    // Without -script the program's own name with "lst" is the script. One
    // that others could have written stops the run before anything is done.
    bool refused = false;
    char* script = scriptFile != nullptr ? ReadScript(scriptFile, true, &refused)
                   : count > 0           ? ReadScript(list[0], false, &refused)
                                         : nullptr;
    if (refused) {
        return 1;
    }

    // Heals keep their records in the program's own folders, and only while
    // those are its alone.
    if (!noHeal) {
        noHeal = !PrepareOwnFolders();
    }
    // What a run cut short left of the files it made (a heal's work copy,
    // temporary files after a power loss) goes by its records; a run that
    // changes nothing leaves it.
    if (!noHeal) {
        PlatRemoveRecordedFiles(SayRecordWaits, this);
    }

    if (script != nullptr && !boot) {
        SetTitle(u"Zamtor Restore & Remove Tool");
        SplitLines(script);
        RunScript(script);
        CrtFree(script);
        EndLog();
        return 0;
    }

    SetTitle(u"Scourex for %s", row->virusName);
    uint32_t result = row->entry(this);
    if (result != kResultSuccess) {
        ShowError(kRemoverNotStarted, row->virusName, result);
        NoteFailure(result);
    }
    const uint32_t flags = Descriptor() != nullptr ? Descriptor()->flags : 0;
    if ((flags & RemoverFlagAreaWindir) != 0) {
        AddScanArea(u"<windir>", true);
    }
    if ((flags & RemoverFlagAreaDrivers32) != 0) {
        AddScanArea(u"<reg-drivers32>", true);
    }
    if (areas == nullptr) {
        AddScanArea(u"<all>", false);
    }

    if (boot) {
        if (ScheduleBootRun(script, logFile) == kResultSuccess) {
            ShowInformation(kRebootMessage);
        }
        return 1;
    }

    if (logFile != nullptr && logFile[0] != 0 && !log.IsOpen()) {
        const uint32_t opened = StartLog(logFile);
        if (result == kResultSuccess) {
            result = opened;
        }
    }
    StartLogLines();

    if (result == kResultSuccess && (noMemCheck || CheckMemory() == kResultSuccess)) {
        for (const ScanAreaNode* area = areas; area != nullptr && !UserStopped();
             area = area->next) {
            ScanArea(area->text);
        }
    }

    if (!UserStopped()) {
        bool scheduled = false;
        if (bootRunNeeded) {
            // The native program is the boot-time program itself: it has no
            // boot file to install.
            if (!services->isBootFileAvailable(services->context)) {
                ShowError(
                    u"Internal error: Boot file is not available.\n"
                    u"Scourex cannot prepare boot run.");
                return 0;
            }
            char16_t logName[kShortNameUnits + 8];
            FormatText(logName, sizeof logName / sizeof *logName, u"C:\\%s.log", shortName);
            char16_t second[sizeof logName / sizeof *logName + 16];
            FormatText(second, sizeof second / sizeof *second, u"Save log to %s", logName);
            bool keepLog = false;
            if (!frontEnd->askQuestion(frontEnd->context, bootQuestion, second, &keepLog) ||
                ScheduleBootRun(nullptr, keepLog ? logName : nullptr) != kResultSuccess) {
                return 0;
            }
            scheduled = true;
        }
        if (runOncePostLogon) {
            // Quoted: the program's path may hold blanks.
            const char16_t* program = PlatGetProgramPath();
            const size_t units = (program != nullptr ? TextLength(program) : 0) + 16;
            auto* command = static_cast<char16_t*>(CrtAlloc(units * sizeof(char16_t)));
            if (command != nullptr) {
                FormatText(command, units, u"\"%s\" /postlogon",
                           program != nullptr ? program : u"");
                PlatRegSetString(kPlatHkeyLocalMachine, kRunOnceKey, u"RemoverPostRebootAction",
                                 command);
                CrtFree(command);
            }
        }
        if ((rebootPending || scheduled) && !silent) {
            ShowInformation(kRebootMessage);
        }
    }

    // The log reaches its disk before the run says how it ended.
    EndLog();
    const char16_t* final =
        UserStopped()    ? u"User stopped."
        : diskLost       ? u"Work not complete: a disk could no longer be read."
        : changeUnsaved  ? u"Work not complete: a disk did not save a change."
        : filesExhausted ? u"Work not complete: the program had too many files open."
        : bootRunNeeded || rebootPending ? u"Work will be complete after reboot."
                                         : u"Work complete.";
    ShowProgress(final);
    CreateTask(final, nullptr, TaskStatusEmpty, true);
    return 0;
}
