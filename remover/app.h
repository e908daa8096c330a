// TRemoverEx: the application object of one run. It reads the options and
// scan areas, runs a script or the selected remover, schedules boot-time
// runs, checks memory, walks drives, folders, files and RAR members, cleans
// what the remover finds and writes the log.
#pragma once

#include <cstdint>

#include "native/shared.h"
#include "remover/engine.h"
#include "remover/table.h"
#include "streams/streams.h"

struct DirEnumState;
struct PlatDeletion;
struct PlatWalk;
struct PlatMetLink;
struct PlatPlace;
struct PlatWait;
struct FILE_BASIC_INFORMATION;

// One scan area; the text is stored in the same block, after the node.
struct ScanAreaNode {
    ScanAreaNode* next;
    uint32_t length;  // units, without the NUL
    char16_t* text;
};

constexpr uint32_t kShortNameUnits = 128;

// Texts of the run that the removers and the boot-script template share.
extern const char16_t kBootQuestionActive[];
extern const char16_t kBootQuestionNeeded[];
extern const char kDefaultBootScript[];
extern const char16_t kRebootMessage[];
// "The remover for %s cannot be started (error code: 0x%08X)."
extern const char16_t kRemoverNotStarted[];
// "%s is a link, which Scourex does not follow: nothing is written to it."
extern const char16_t kOutputIsLink[];

class TRemoverEx : public TRemover {
public:
    TRemoverEx();
    ~TRemoverEx() override;

    void NotifyScanning() override;
    // Ignores a missing text and one already in the list (case ignored).
    void AddScanArea(const char16_t* area, bool atFront) override;
    uint32_t DeleteBesideScanned(const char16_t* name) override;

    // 1 when -boot or -bootscript scheduled a boot-time run (or failed to),
    // or when the run stopped at once at a script others could have
    // written; else 0.
    uint32_t Run(const RemoverTableRow* row, char16_t** list, uint32_t count);

    // Asks the remover whether the malware is active in the running system:
    // 0 to go on and scan, else the code of the check.
    uint32_t CheckMemory();

    // The front end's operations; titles and messages are formats, whose
    // text arguments the front end shows as names (its nameUnit): a text of
    // the run's own that has line ends is given as the format.
    void SetTitle(const char16_t* format, ...);
    void ShowInformation(const char16_t* format, ...);
    void ShowError(const char16_t* format, ...);
    void ShowProgress(const char16_t* text) { frontEnd->showProgress(frontEnd->context, text); }
    TaskRecord* CreateTask(const char16_t* text, const char16_t* argument, int32_t status,
                           bool final) {
        return frontEnd->createTask(frontEnd->context, text, argument, status, final);
    }
    TaskRecord* SetTaskStatus(TaskRecord* record, int32_t status, bool final) {
        return frontEnd->setTaskStatus(frontEnd->context, record, status, final);
    }
    bool UserStopped() const { return frontEnd->isUserAbort(frontEnd->context); }

    // Scanning and cleaning.
    uint32_t ScanArea(const char16_t* area);
    uint32_t ScanAllDrives();
    // An area (a drive, a folder or a file) on a volume mounted read-only is
    // named once, at its first file that cannot be cleaned: where nothing
    // is infected, nothing needs saying. `path` lives while the area is
    // scanned; null ends the area.
    void EnterArea(const char16_t* path);
    void NameReadOnlyArea();
    // After a failure at `path`: whether the area's disk can no longer be
    // read (gone, its driver ended, failing). The first time, one console
    // line says so, the rest of the area is passed over and the run has
    // not done its work.
    bool AreaLost(const char16_t* path);
    // A file or folder the walk cannot open, shown and logged as a file the
    // scan cannot open is; with `why` (an NTSTATUS), the console and the log
    // say why first, but where the area's disk is gone (its own line says
    // so).
    void ReportCantOpen(const char16_t* path, int32_t why = 0);
    // Says on the console and in the log why `path` cannot be opened (`why`,
    // an NTSTATUS), as a file to be scanned or as a folder or an area;
    // nothing for a disk gone, which the area's line says.
    void SayWhyNotOpened(const char16_t* path, int32_t why, bool toScan);
    // Says on the console and in the log that `path` is not healed, deleted,
    // copied or written to, since `link` on its way is a link.
    void SayLinkMet(const char16_t* path, const char16_t* link);
    void SayLinkMet(const PlatMetLink& met);
    // Walks the folder's tree: the one at `at` as itself beneath that
    // place's folder (a named area's place), else the one `folder` names, by
    // its path (a drive's root, a folder an area's link leads to).
    uint32_t ScanFolder(const char16_t* folder, const PlatPlace* at = nullptr);
    uint32_t ScanAndCleanFile(const char16_t* path);
    // ScanAndCleanFile of the file at `place`, set.
    uint32_t ScanAndCleanPlace(const char16_t* path);
    uint32_t ScanFile(const char16_t* path);
    // A path the scanned machine named (PlatIsMachinePath) that leads out of
    // it: shown and logged as a file that cannot be opened, and left alone.
    uint32_t RefuseMachinePath(const char16_t* path);
    uint32_t ScanRarArchive(ZamtorBasSeekableStream* archive, const uint8_t* firstFour);
    uint32_t CleanFile(const char16_t* path);
    // Walks the Drivers32 key: scans each value's driver file and carries
    // out what the remover's Drivers32 check asks for. Returns 0.
    uint32_t ScanDrivers32();

    // The log through to its disk; one its disk does not save is said, and
    // the run is not complete. Nothing while no log is open.
    uint32_t FlushLog();
    // Closes the log, through to its disk first (FlushLog).
    void CloseLog();
    // Ends the run's log: its last line, then through to its disk, before
    // the run says how it ended; it stays open with nothing more to write.
    void EndLog();
    // The log: 8-bit text, CR before every LF, appended. The path is walked
    // beneath its drive (PlatOpenPlace): a link on its way, or a link or a
    // folder at its name, is refused (kResultIsLink, kResultIsFolder), as is
    // a file with another name or of another account (kResultManyNames,
    // kResultOtherOwner), and `*met` (null: not asked) names a link on the
    // way.
    uint32_t OpenLog(const char16_t* path, PlatMetLink* met = nullptr);
    // OpenLog for the run: says what failed and marks the run failed.
    uint32_t StartLog(const char16_t* path);
    // Makes or checks the program's own folders; false, with a console line
    // naming the folder and what is wrong, when healing cannot use them.
    bool PrepareOwnFolders();
    // Names on the console, and in the log once it is open, a record of an
    // earlier run that waits, and why (PlatRecordWaits, `context` the run).
    static void SayRecordWaits(void* context, const PlatWait& wait);
    // Says where a file a heal could not finish waits, moved aside, and why
    // (`status`, an NTSTATUS, for a refused step).
    void SayFileWaits(const char16_t* file, const char16_t* aside, uint32_t reason, int32_t status,
                      bool healed);
    // Says on the console why a file was not deleted, and whether it was
    // spoiled instead (then in the log too, as each later run says it);
    // nothing where the area's read-only disk or a link is named on its own.
    void SayNotDeleted(const char16_t* path, const PlatDeletion& deletion);
    // A line of the log. The first line its disk refuses is said once, with
    // why, and the log is written no more: the run is not complete, as for a
    // change a disk did not save.
    void LogPrintf(const char16_t* format, ...);
    // The log's first lines: its title, then what waits of earlier runs,
    // said once in an open log.
    void StartLogLines();
    // Keeps what a record that waits, or went undone, says for the log's
    // first lines: the file (or record) and its status column.
    void KeepWaitLine(const char16_t* file, const char16_t* status);

    // Scripts: a heap byte text (CrtFree) or null. The file is reached
    // beneath its drive and read only where it and every folder on its way
    // are this account's or the system's and no one else's to write
    // (PlatOpenTrustedFile); where not, the console says which and why,
    // `*refused` is set and the run has failed. One there only through a
    // link, or that cannot be read, is not run, and the console says why;
    // the program's own script (not `named`) that is not there is no
    // script.
    char* ReadScript(const char16_t* path, bool named, bool* refused);
    // `text` is a run of NUL-terminated lines ending with an empty one.
    uint32_t RunScript(const char* text);
    // A heap text (CrtFree) or null.
    char16_t* GetScriptValue(const char* body, const char* key);
    uint32_t RunScanFiles(const char* body);
    uint32_t RunRegSetValue(const char* body);

    // The row whose remover is installed (the script's [ScanFiles] may change it).
    const RemoverTableRow* row = nullptr;
    // The rows a script's VirusName is looked up in.
    const RemoverTableRow* table = kRemoverTable;
    const char16_t* bootQuestion;
    ScanAreaNode* areas = nullptr;
    ZamtorBasFile log;  // open while the run has a log
    char16_t* logPath = nullptr;  // its path as given, while it is open (heap)
    bool logEnded = false;        // its last line written and flushed (EndLog)
    char16_t shortName[kShortNameUnits] = {};
    TaskRecord* task = nullptr;
    bool runOncePostLogon = false;
    bool bootRunNeeded = false;
    bool rebootPending = false;
    bool scannedSomething = false;
    const char16_t* readOnlyArea = nullptr;  // until it is named
    bool areaReadOnly = false;               // the area's disk was read-only when it began
    const char16_t* areaPath = nullptr;      // the area scanned, while it is
    bool areaLost = false;                   // its disk can no longer be read
    // The link the area's path meets, which it is scanned through (heap), or
    // null.
    char16_t* areaLink = nullptr;
    bool diskLost = false;  // some area's disk could no longer be read
    // Something could not be opened: the program held as many files as the
    // system lets it.
    bool filesExhausted = false;
    // Some disk did not save a change the run made (a flush failed): what
    // relied on it was not done, and the records that guard it wait.
    bool changeUnsaved = false;
    // Marks the run not complete for a change a disk did not save (`code`,
    // the failed flush's status or result), which the caller has named.
    void NoteUnsaved(uint32_t code);
    // The file scanned and cleaned, while it is: beneath its folder's handle
    // (the walk's, or one opened once for a path named), and the id its
    // listing gave (0: none).
    const PlatPlace* place = nullptr;
    int64_t listedId = 0;
    // The file scanned is an entry a walk listed: gone by the time it is
    // opened, it is passed over without a word.
    bool listedEntry = false;
    // What records that wait said before the log was open: a file and its
    // status column, each with its NUL (heap).
    char16_t* waitLines = nullptr;
    size_t waitUnits = 0;
    // The id of the file the last scan read, which a heal or deletion checks.
    uint64_t scannedId = 0;
    bool scannedIdKnown = false;
    // An infected file as the scan left it, which its heal must find: its
    // size as the scan first measured it and its last write time.
    int64_t scannedSize = 0;
    int64_t scannedWritten = 0;
    bool scannedStateKnown = false;
    // The first error that kept the run from its work (a remover that cannot
    // be started, a log that cannot be opened, a memory check that failed, a
    // boot run that cannot be set up, a disk that could no longer be read),
    // or 0; the program's exit status tells it.
    uint32_t failure = 0;
    void NoteFailure(uint32_t code) { failure = failure != kResultSuccess ? failure : code; }

private:
    // Scans and cleans what the walk lists, entering each folder beneath the
    // one it was listed in, depth first, until its first folder is done.
    void WalkTree(PlatWalk* walk);
    // A folder or a file by what it is, reached beneath its drive; where a
    // link or junction is on its way or at its name, it is scanned through
    // it, and nothing reached so is healed or deleted. Without `folders`, a
    // folder there is said as one that cannot be opened, not walked.
    uint32_t ScanNamedArea(const char16_t* path, bool folders = true);
    // A reparse point met in a walk: a link or junction is passed over, any
    // other said.
    void PassReparsePoint(const DirEnumState& entry);
    // A folder that could not be opened or listed to its end, and why (an
    // NTSTATUS).
    void FolderUnread(const char16_t* folder, int32_t why);
    // Whether a refusal (an NTSTATUS) is the area's disk being read-only,
    // which the area names once rather than each file.
    bool NamedWithArea(int32_t status) const;
    // Builds the boot script (unless `script` is given) and installs the boot
    // run; 0 when it was scheduled, after showing what happened.
    uint32_t ScheduleBootRun(char* script, const char16_t* logFile);
    // Heals a copy of the file and replaces the file by it, carrying its
    // times and attributes over; the file stays as it was otherwise. With
    // `mayOpenUp` a read-only file has that cleared, and a file that denies
    // the program is granted access for the heal (and given it back).
    uint32_t HealFile(const char16_t* path, bool mayOpenUp);
    void RunRepairSection(uint32_t section, const char* body);
};

// Why the file system refused a step on a file (an NTSTATUS), where the
// cause is its disk, said alike of a heal, a deletion and a record that
// waits: mounted read-only, full or gone, or the program's records on C:
// full; null for any other.
const char16_t* DiskRefusal(int32_t status);
// Why a file or folder cannot be opened (an NTSTATUS), for the console and
// the log.
const char16_t* OpenRefusal(int32_t status);
// The NTSTATUS behind a result code of the streams, where it is one a reason
// is said for; STATUS_UNSUCCESSFUL for the others.
int32_t StatusOfResult(uint32_t result);
// Why a deletion left the file (PlatDeletion's `refused`), for the console.
const char16_t* DeletionRefusal(int32_t status);

// Why `path` was refused with `status`, for the console and the log:
// `plain`, or, where a name of the path matches entries of different owners
// when case is ignored, that name and those entries.
class RefusalText {
public:
    RefusalText(const char16_t* path, int32_t status, const char16_t* plain);
    ~RefusalText();
    RefusalText(const RefusalText&) = delete;
    RefusalText& operator=(const RefusalText&) = delete;
    const char16_t* text() const { return named_ != nullptr ? named_ : plain_; }
    // Whether the name and the entries were found.
    bool named() const { return named_ != nullptr; }

private:
    const char16_t* plain_;
    char16_t* named_ = nullptr;
};

// Builds a boot script from a template: line ends become CR LF and the
// placeholders %VirusName%, %RemoverName%, %LogFile% and %ScanAreas% are
// replaced by the low bytes of their texts (the areas one per line). A heap
// byte text (CrtFree), or null when memory ran out.
char* ExpandBootScript(const char* templateText, const ScanAreaNode* areas,
                       const char16_t* virusName, const char16_t* logFile,
                       const char16_t* removerName);
