// Scanning drives, folders, files and RAR members, cleaning what the remover
// finds, and the run's log.
#include "native/console.h"
#include "native/crt.h"
#include "native/plat.h"
#include "native/rar.h"
#include "remover/app.h"
#include "remover/path.h"

namespace {

// A heal that keeps asking for another scan is given up after this many.
constexpr uint32_t kMostRescans = 16;
constexpr char16_t kAppInitKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows";

bool IsAsciiLetter(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool IsFailure(uint32_t result) {
    return (result & 0x80000000u) != 0;
}

// A file the scan or the heal could not finish: its disk may have gone.
bool IsUnfinished(int32_t status) {
    return status == TaskStatusCantOpen || status == TaskStatusCorrupt ||
           status == TaskStatusCantClean;
}

// Opens a file the scan needs; when its access list denies reading to
// everyone, grants `grant` for as long as the file is open. The grant is
// taken back with Undo.
struct GrantedOpen {
    PlatFileGrant held{};
    // Why a grant that was needed could not be made.
    NTSTATUS refused = STATUS_SUCCESS;
    // Not through a link on the area's way: nothing there is changed.
    bool mayGrant = true;

    // `open` answers a result code of the streams. The grant goes only to
    // the file at the place with `*id` (null: the file its first open
    // finds), and is undone through its handle.
    template <typename OpenFile>
    uint32_t Open(const PlatPlace& place, const LONGLONG* id, ACCESS_MASK grant, OpenFile open) {
        uint32_t result = open();
        if (result == kResultAccessDenied && mayGrant && PlatIsReadDeniedToEveryoneAt(place)) {
            refused = PlatGrantFileAccess(&held, place, id, grant);
            if (NT_SUCCESS(refused)) {
                result = open();
            }
        }
        return result;
    }
    // STATUS_SUCCESS, or the status of the flush of the file's own access
    // list that its disk failed: the grant's record then waits.
    NTSTATUS Undo() {
        bool unsaved = false;
        const NTSTATUS status = PlatUndoFileGrant(&held, &unsaved);
        return unsaved ? status : STATUS_SUCCESS;
    }
};


// The scanned file, measured once: classification, the remover and the
// emulated machine each ask its size, and on a FUSE disk each asking is a
// round trip to its driver. It is read for this scan alone, which sees one
// size throughout.
class ScannedFile : public ZamtorBasFile {
public:
    uint32_t GetSize(uint64_t* size) override {
        if (!measured_) {
            if (const uint32_t result = ZamtorBasFile::GetSize(&size_); result != kResultSuccess) {
                return result;
            }
            measured_ = true;
        }
        *size = size_;
        return kResultSuccess;
    }
    // The file as the scan leaves it, through the scan's own handle: its
    // size as first measured, so that a file cut under the scan shows.
    bool StateAtEnd(PlatFileState* state) {
        if (!NT_SUCCESS(PlatQueryFileState(handle_, state))) {
            return false;
        }
        state->size = measured_ ? static_cast<LONGLONG>(size_) : state->size;
        return true;
    }

private:
    uint64_t size_ = 0;
    bool measured_ = false;
};

uint32_t ResultOfStatus(NTSTATUS status) {
    return NT_SUCCESS(status) ? kResultSuccess
                              : StreamResultFromError(RtlNtStatusToDosError(status));
}

// Undoes the grant that opened the file at `path`; one whose give-back its
// disk did not save waits, said as a record that waits is, and the file is
// left to the run that ends it (a failed result).
uint32_t UndoGrant(TRemoverEx& run, GrantedOpen& grant, const char16_t* path) {
    const NTSTATUS unsaved = grant.Undo();
    if (!NT_SUCCESS(unsaved)) {
        const auto code = static_cast<uint32_t>(unsaved);
        run.ShowError(
            u"%s, opened up to be read, waits for a later run to get its own access list back: "
            u"its disk did not save the change (error code: 0x%08X).",
            path, code);
        run.LogPrintf(u"%s\tWaits: its disk did not save the change (error code: 0x%08X)\n", path,
                      code);
        run.NoteUnsaved(code);
        return ResultOfStatus(unsaved);
    }
    return kResultSuccess;
}

// Whether a file a listing gave has gone since.
bool IsGone(NTSTATUS status) {
    return status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND ||
           status == STATUS_NO_SUCH_FILE;
}

// Why a disk can no longer be read, for the console.
const char16_t* LostDiskReason(NTSTATUS status) {
    return status == STATUS_IO_DEVICE_ERROR ? u"its disk reports an input/output error"
                                            : u"its disk is no longer connected";
}

// Why the file system refused a heal's copy, for the console.
const char16_t* HealRefusal(NTSTATUS status) {
    if (const char16_t* disk = DiskRefusal(status); disk != nullptr) {
        return disk;
    }
    switch (status) {
        case STATUS_ACCESS_DENIED:
            return u"the program may not write it, or its folder";
        case STATUS_OBJECT_NAME_NOT_FOUND:
            return u"it is no longer the file that was scanned";
        case STATUS_SHARING_VIOLATION:
            return u"another program holds it open";
        case STATUS_OBJECT_NAME_COLLISION:
            return u"another file has taken its name";
        case STATUS_NOT_IMPLEMENTED:
        case STATUS_NOT_SUPPORTED:
        case STATUS_INVALID_DEVICE_REQUEST:
            return u"its file system cannot keep what the file has";
        case STATUS_EA_TOO_LARGE:
            return u"one of its named streams or extended attributes is larger than a heal can "
                   u"carry (65,535 bytes)";
        default:
            return u"its file system refused the copy";
    }
}

// The work copy as the remover writes it: the first change the file system
// refuses is kept, so that a heal is never taken for done over a write
// that failed (a remover may go on regardless), and says why it is not.
class WorkCopyFile : public ZamtorBasFile {
public:
    explicit WorkCopyFile(PlatWorkCopy* copy) : copy_(copy) {}
    // A read the handle that wrote the copy did not serve whole is made
    // again, and every later one, through a handle of the copy's own for
    // reading: a FUSE driver may refuse to read through the descriptor that
    // wrote a file.
    uint32_t ReadAt(int64_t position, void* buffer, uint32_t length, uint32_t* count) override {
        if (!reader.IsOpen()) {
            const uint32_t result = ZamtorBasFile::ReadAt(position, buffer, length, count);
            if (result == kResultSuccess || !OpenReader()) {
                return result;
            }
        }
        return reader.ReadAt(position, buffer, length, count);
    }
    uint32_t WriteAt(int64_t position, const void* data, uint32_t length,
                     uint32_t* count) override {
        return Keep(ZamtorBasFile::WriteAt(position, data, length, count));
    }
    uint32_t SetSize(uint64_t size) override { return Keep(ZamtorBasFile::SetSize(size)); }
    uint32_t refused = kResultSuccess;
    ZamtorBasFile reader;

private:
    // Tried once; the copy takes the handle back once the heal is done.
    bool OpenReader() {
        const bool first = !triedReader_;
        triedReader_ = true;
        if (!first || !NT_SUCCESS(PlatOpenWorkCopyReader(copy_, handle_))) {
            return false;
        }
        reader.Attach(copy_->reader, StreamAccessRead);
        copy_->reader = nullptr;
        return true;
    }
    uint32_t Keep(uint32_t result) {
        if (IsFailure(result) && !IsFailure(refused)) {
            refused = result;
        }
        return result;
    }
    PlatWorkCopy* copy_;
    bool triedReader_ = false;
};

// How a unit of a logged name or text is written: the log's one byte of it,
// or '?' for what that byte cannot hold and for control characters, tabs
// too, so that no name starts a line of its own or a field of the line. The
// tabs and line ends of the log's formats are not names' and stay.
char16_t LogUnit(char16_t unit, char16_t /*before*/) {
    const bool control = unit < 0x20 || (unit >= 0x7F && unit <= 0x9F);
    return control || unit > 0xFF ? u'?' : unit;
}

}  // namespace

int32_t StatusOfResult(uint32_t result) {
    for (const NTSTATUS status :
         {STATUS_DISK_FULL, STATUS_MEDIA_WRITE_PROTECTED, STATUS_DEVICE_NOT_CONNECTED,
          STATUS_IO_DEVICE_ERROR, STATUS_SHARING_VIOLATION, STATUS_ACCESS_DENIED,
          STATUS_OBJECT_NAME_NOT_FOUND, STATUS_OBJECT_PATH_NOT_FOUND,
          STATUS_MOUNT_POINT_NOT_RESOLVED, STATUS_TOO_MANY_OPENED_FILES}) {
        if (ResultOfStatus(status) == result) {
            return status;
        }
    }
    return STATUS_UNSUCCESSFUL;
}

const char16_t* OpenRefusal(int32_t status) {
    if (const char16_t* disk = DiskRefusal(status); disk != nullptr) {
        return disk;
    }
    switch (status) {
        case STATUS_ACCESS_DENIED:
            return u"the program may not open it";
        case STATUS_SHARING_VIOLATION:
            return u"another program holds it open";
        case STATUS_OBJECT_NAME_NOT_FOUND:
        case STATUS_OBJECT_PATH_NOT_FOUND:
        case STATUS_NO_SUCH_FILE:
            return u"it is not there";
        case STATUS_NAME_TOO_LONG:
            return u"its path is longer than 32,767 characters";
        case STATUS_MOUNT_POINT_NOT_RESOLVED:
            return u"another account mounted it, which Scourex does not enter";
        case STATUS_STOPPED_ON_SYMLINK:
        case STATUS_REPARSE_POINT_NOT_RESOLVED:
            return u"it is a link, which Scourex does not follow";
        case STATUS_OBJECT_NAME_INVALID:
        case STATUS_OBJECT_PATH_SYNTAX_BAD:
            return u"its path is not one the file system takes";
        case STATUS_TOO_MANY_OPENED_FILES:
            return u"the program has as many files open as the system lets it";
        case STATUS_INSUFFICIENT_RESOURCES:
        case STATUS_NO_MEMORY:
            return u"the program ran out of memory";
        default:
            return u"its file system refused it";
    }
}

const char16_t* DiskRefusal(int32_t status) {
    switch (status) {
        case STATUS_IO_DEVICE_ERROR:
        case STATUS_DEVICE_NOT_CONNECTED:
            return LostDiskReason(status);
        case STATUS_MEDIA_WRITE_PROTECTED:
            return u"its disk is mounted read-only";
        case STATUS_DISK_FULL:
            return u"its disk is full";
        case STATUS_LOG_FILE_FULL:
            return u"the program's records cannot be written on C: (its disk is full)";
        case STATUS_LOST_WRITEBEHIND_DATA:
            return u"the program's records could not be saved on C:";
        default:
            return nullptr;
    }
}

RefusalText::RefusalText(const char16_t* path, int32_t status, const char16_t* plain)
    : plain_(plain) {
    if (status != STATUS_CASE_DIFFERING_NAMES_IN_DIR) {
        return;
    }
    plain_ = u"a name on its path matches entries of different owners when case is ignored";
    PlatCaseClash clash{};
    PlatFindCaseClash(path, &clash);
    if (clash.name != nullptr) {
        constexpr char16_t kFormat[] =
            u"%s matches entries of different owners when case is ignored: %s";
        const size_t units =
            TextLength(kFormat) + TextLength(clash.name) + TextLength(clash.entries) + 1;
        named_ = static_cast<char16_t*>(CrtAlloc(units * sizeof(char16_t)));
        if (named_ != nullptr) {
            FormatText(named_, units, kFormat, clash.name, clash.entries);
        }
    }
    PlatForgetCaseClash(&clash);
}

RefusalText::~RefusalText() {
    CrtFree(named_);
}

const char16_t* DeletionRefusal(int32_t status) {
    if (const char16_t* disk = DiskRefusal(status); disk != nullptr) {
        return disk;
    }
    switch (status) {
        case STATUS_SHARING_VIOLATION:
            return u"another program holds it open";
        case STATUS_OBJECT_NAME_NOT_FOUND:
            return u"it is no longer the file that was scanned";
        default:
            return u"its file system refused its deletion";
    }
}

uint32_t TRemoverEx::FlushLog() {
    const uint32_t result = log.IsOpen() ? log.Flush() : kResultSuccess;
    if (result != kResultSuccess) {
        ShowError(u"The log file %s could not be saved: its disk did not save the change (error "
                  u"code: 0x%08X).",
                  logPath != nullptr ? logPath : u"", result);
        NoteUnsaved(result);
    }
    return result;
}

void TRemoverEx::CloseLog() {
    if (log.IsOpen()) {
        FlushLog();
        log.Close();
    }
    CrtFree(logPath);
    logPath = nullptr;
    logEnded = false;
}

uint32_t TRemoverEx::OpenLog(const char16_t* path, PlatMetLink* met) {
    CloseLog();
    PlatPlace place{};
    NTSTATUS status = PlatOpenPlace(&place, path, met);
    HANDLE file = nullptr;
    if (NT_SUCCESS(status)) {
        status = PlatCreatePlainFileAt(&file, place, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                       FILE_OPEN_IF);
    }
    PlatClosePlace(&place);
    // Appended to, a log is refused rather than replaced where its lines
    // would reach another name or another account's file.
    if (NT_SUCCESS(status)) {
        status = PlatOwnFileRefusal(file);
        if (!NT_SUCCESS(status)) {
            NtClose(file);
        }
    }
    // A name the machine keeps no file under yet cannot be created at holds
    // something that is no file: a FIFO, a socket, a device.
    uint32_t result = status == STATUS_STOPPED_ON_SYMLINK      ? kResultIsLink
                      : status == STATUS_FILE_IS_A_DIRECTORY   ? kResultIsFolder
                      : status == STATUS_OBJECT_NAME_COLLISION ? kResultNotRegularFile
                                                               : ResultOfStatus(status);
    if (result == kResultSuccess) {
        log.Attach(file, StreamAccessRead | StreamAccessWrite);
        logPath = PlatCopyCountedText(path, 0);
    }
    uint64_t size = 0;
    if (result == kResultSuccess) {
        result = log.GetSize(&size);
    }
    if (result == kResultSuccess) {
        result = log.Seek(static_cast<int64_t>(size), StreamFromStart);
    }
    if (result != kResultSuccess) {
        log.Close();
        CrtFree(logPath);
        logPath = nullptr;
    }
    return result;
}

void TRemoverEx::LogPrintf(const char16_t* format, ...) {
    if (!log.IsOpen()) {
        return;
    }
    va_list args;
    va_start(args, format);
    // A line of any length is written whole: one too long for the buffer
    // here is formatted again into one of its size.
    char16_t fixed[kConFormatUnits];
    char16_t* text = fixed;
    size_t units = CrtFormatWideFiltered(fixed, kConFormatUnits, format, args, LogUnit);
    if (units >= kConFormatUnits) {
        auto* grown = static_cast<char16_t*>(CrtAlloc((units + 1) * sizeof(char16_t)));
        if (grown != nullptr) {
            text = grown;
            CrtFormatWideFiltered(text, units + 1, format, args, LogUnit);
        } else {
            units = kConFormatUnits - 1;
        }
    }
    va_end(args);
    char small[2 * kConFormatUnits];
    char* bytes = units < kConFormatUnits ? small : static_cast<char*>(CrtAlloc(2 * units));
    if (bytes != nullptr) {
        uint32_t count = 0;
        for (size_t i = 0; i < units; ++i) {
            if (text[i] == u'\n') {
                bytes[count++] = '\r';
            }
            bytes[count++] = static_cast<char>(text[i] & 0xFF);
        }
        if (const uint32_t written = log.Write(bytes, count, nullptr); written != kResultSuccess) {
            const char16_t* disk = DiskRefusal(StatusOfResult(written));
            ShowError(u"The log file %s could not be written: %s (error code: 0x%08X).",
                      logPath != nullptr ? logPath : u"",
                      disk != nullptr ? disk : u"its file system refused it", written);
            NoteUnsaved(written);
            // What reached it stays; nothing more is said of it.
            log.Flush();
            log.Close();
        }
    }
    if (bytes != small) {
        CrtFree(bytes);
    }
    if (text != fixed) {
        CrtFree(text);
    }
}

uint32_t TRemoverEx::ScanArea(const char16_t* area) {
    // Nothing of the area before, a disk lost there, reaches this one.
    EnterArea(nullptr);
    if (AsciiCompareNoCase(area, u"<all>") == 0) {
        return ScanAllDrives();
    }
    if (AsciiCompareNoCase(area, u"<reg-appinitdlls>") == 0) {
        char16_t* value =
            PlatRegQueryString(kPlatHkeyLocalMachine, kAppInitKey, u"AppInit_DLLs", false);
        uint32_t result = kResultSuccess;
        if (value != nullptr && value[0] != 0) {
            ShowProgress(u"AppInit_DLLs");
            // The value names a DLL: a folder there is not walked.
            result =
                PlatIsMachinePath(value) ? ScanNamedArea(value, false) : RefuseMachinePath(value);
        }
        CrtFree(value);
        return result;
    }
    if (AsciiCompareNoCase(area, u"<reg-drivers32>") == 0) {
        return ScanDrivers32();
    }
    if (AsciiCompareNoCase(area, u"<windir>") == 0) {
        // Walked beneath its drive as any area: a link at the Windows folder,
        // or on its way, is met and named.
        const char16_t* windows = PlatGetWindowsDir();
        EnterArea(windows);
        const uint32_t result = ScanNamedArea(windows);
        EnterArea(nullptr);
        return result;
    }
    const size_t length = TextLength(area);
    if (length <= 3 && length >= 2 && IsAsciiLetter(area[0]) && area[1] == u':') {
        const char16_t root[] = {area[0], u':', u'\\', 0};
        EnterArea(root);
        const uint32_t result = ScanFolder(root);
        EnterArea(nullptr);
        return result;
    }
    auto* trimmed = static_cast<char16_t*>(CrtAlloc((length + 1) * sizeof(char16_t)));
    if (trimmed == nullptr) {
        return kResultOutOfMemory;
    }
    PathTrimTrailing(trimmed, length + 1, area);
    EnterArea(trimmed);
    const uint32_t result = ScanNamedArea(trimmed);
    EnterArea(nullptr);
    CrtFree(trimmed);
    return result;
}

uint32_t TRemoverEx::ScanNamedArea(const char16_t* path, bool folders) {
    // Asked of the area itself, beneath its folder, held as the path is
    // walked from its drive: the folder above may be locked, or not
    // listable by this account.
    PlatPlace named{};
    PlatMetLink met{};
    ULONG attributes = 0;
    ULONG tag = 0;
    NTSTATUS status = TextLength(path) > kPlatLongestPath ? STATUS_NAME_TOO_LONG
                                                          : PlatOpenPlace(&named, path, &met);
    if (NT_SUCCESS(status)) {
        status = PlatQueryAttributeTagAt(named, &attributes, &tag);
    } else if (status == STATUS_OBJECT_NAME_INVALID) {
        // A drive's root: there is nothing above it to walk.
        status = PlatQueryAttributeTag(path, false, &attributes, &tag);
    }
    if (NT_SUCCESS(status) && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        if (!PlatIsLinkTag(tag)) {
            ReportCantOpen(path);  // a file whose data its driver holds
            PlatClosePlace(&named);
            return kResultSuccess;
        }
        met.link = PlatShownPath(path);
        status = met.link != nullptr ? STATUS_STOPPED_ON_SYMLINK : STATUS_INSUFFICIENT_RESOURCES;
    }
    if (status == STATUS_STOPPED_ON_SYMLINK && met.link != nullptr) {
        // Scanned through the link, by its path; nothing reached so is
        // cleaned.
        PlatClosePlace(&named);
        areaLink = met.link;
        met.link = nullptr;
        status = PlatQueryAttributeTag(path, true, &attributes, &tag);
    }
    PlatForgetLink(&met);
    uint32_t result = kResultSuccess;
    if (status == STATUS_MOUNT_POINT_NOT_RESOLVED) {
        // Another account's mount: nothing asks its daemon, the disk's
        // question neither.
        ReportCantOpen(path, status);
    } else if (!NT_SUCCESS(status)) {
        ReportCantOpen(path, status);
        AreaLost(path);
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        if (folders) {
            result = ScanFolder(path, named.folder != nullptr ? &named : nullptr);
        } else {
            ReportCantOpen(path);
        }
    } else {
        place = named.folder != nullptr ? &named : nullptr;
        listedId = 0;
        result = ScanAndCleanFile(path);
        place = nullptr;
    }
    PlatClosePlace(&named);
    return result;
}

uint32_t TRemoverEx::ScanAllDrives() {
    char16_t letters[kPlatDriveLettersCapacity];
    PlatListDriveLetters(letters);
    for (const char16_t* letter = letters; *letter != 0 && !UserStopped(); ++letter) {
        const char16_t root[] = {*letter, u':', u'\\', 0};
        EnterArea(root);
        ScanFolder(root);
        EnterArea(nullptr);
    }
    return kResultSuccess;
}

void TRemoverEx::EnterArea(const char16_t* path) {
    areaReadOnly = path != nullptr && PlatIsOnReadOnlyVolume(path);
    readOnlyArea = areaReadOnly ? path : nullptr;
    areaPath = path;
    areaLost = false;
    CrtFree(areaLink);
    areaLink = nullptr;
}

bool TRemoverEx::AreaLost(const char16_t* path) {
    if (!areaLost) {
        const NTSTATUS status = PlatLostDisk(path);
        if (!NT_SUCCESS(status)) {
            areaLost = true;
            diskLost = true;
            ShowError(u"%s can no longer be read: %s (error code: 0x%08X).",
                      areaPath != nullptr ? areaPath : path, LostDiskReason(status),
                      static_cast<uint32_t>(status));
            NoteFailure(static_cast<uint32_t>(status));
        }
    }
    return areaLost;
}

void TRemoverEx::ReportCantOpen(const char16_t* path, int32_t why) {
    SayWhyNotOpened(path, why, false);
    CreateTask(path, nullptr, TaskStatusCantOpen, true);
    LogPrintf(u"%s\t%s\n", path, TaskStatusText(TaskStatusCantOpen));
}

void TRemoverEx::SayWhyNotOpened(const char16_t* path, int32_t why, bool toScan) {
    const bool diskGone = why == STATUS_DEVICE_NOT_CONNECTED || why == STATUS_IO_DEVICE_ERROR;
    if (NT_SUCCESS(why) || (diskGone && AreaLost(path))) {
        return;
    }
    const RefusalText refusal(path, why, OpenRefusal(why));
    const char16_t* reason = refusal.text();
    const auto code = static_cast<uint32_t>(why);
    if (why == STATUS_TOO_MANY_OPENED_FILES) {
        // The program's own limit left this unscanned: the run did not do
        // its work.
        filesExhausted = true;
        NoteFailure(code);
    }
    ShowError(toScan ? u"%s cannot be opened to be scanned: %s (error code: 0x%08X)."
                     : u"%s cannot be opened: %s (error code: 0x%08X).",
              path, reason, code);
    LogPrintf(u"%s\tCan't open: %s (error code: 0x%08X)\n", path, reason, code);
}

void TRemoverEx::SayLinkMet(const char16_t* path, const char16_t* link) {
    ShowError(u"%s cannot be cleaned: %s is a link, which Scourex does not follow.", path, link);
    LogPrintf(u"%s\tCan't clean: %s is a link, which Scourex does not follow\n", path, link);
}

void TRemoverEx::SayLinkMet(const PlatMetLink& met) {
    if (met.path != nullptr && met.link != nullptr) {
        SayLinkMet(met.path, met.link);
    }
}

void TRemoverEx::NameReadOnlyArea() {
    if (readOnlyArea != nullptr) {
        ShowError(
            u"%s lies on a disk mounted read-only: its files are scanned and reported, and "
            u"none can be healed or deleted.",
            readOnlyArea);
        readOnlyArea = nullptr;
    }
}

bool TRemoverEx::NamedWithArea(int32_t status) const {
    return status == STATUS_MEDIA_WRITE_PROTECTED && areaReadOnly;
}

void TRemoverEx::SayNotDeleted(const char16_t* path, const PlatDeletion& deletion) {
    if (NamedWithArea(deletion.refused) || deletion.refused == STATUS_STOPPED_ON_SYMLINK) {
        return;  // the area's disk, or the link, is named on its own
    }
    if (deletion.unsaved || deletion.refused == STATUS_LOST_WRITEBEHIND_DATA) {
        NoteUnsaved(static_cast<uint32_t>(deletion.refused));
    }
    const RefusalText refusal(path, deletion.refused, DeletionRefusal(deletion.refused));
    const char16_t* why = deletion.unsaved ? u"its disk did not save the change" : refusal.text();
    const auto code = static_cast<uint32_t>(deletion.refused);
    if (!deletion.spoiled) {
        ShowError(u"%s could not be deleted: %s (error code: 0x%08X).", path, why, code);
        return;
    }
    // Named again by every later run while it stays, as its record waits.
    ShowError(
        u"%s could not be deleted: %s; its first bytes were spoiled so that it cannot run (error "
        u"code: 0x%08X).",
        path, why, code);
    LogPrintf(u"%s\tSpoiled, not deleted: %s (error code: 0x%08X)\n", path, why, code);
}

uint32_t TRemoverEx::ScanFolder(const char16_t* folder, const PlatPlace* at) {
    // The program's records are no files of the user's; live ones are held
    // by the runs that wrote them.
    if (at != nullptr ? PlatIsRecordFolderAt(*at) : PlatIsRecordFolder(folder)) {
        return kResultSuccess;
    }
    ShowProgress(folder);
    PlatWalk walk{};
    if (!(at != nullptr ? PlatWalkBeginAt(&walk, *at) : PlatWalkBegin(&walk, folder))) {
        const NTSTATUS failure = walk.entry.failure;
        FolderUnread(folder, failure);
        PlatWalkEnd(&walk);
        return failure == STATUS_INSUFFICIENT_RESOURCES ? kResultOutOfMemory : kResultSuccess;
    }
    WalkTree(&walk);
    PlatWalkEnd(&walk);
    return kResultSuccess;
}

void TRemoverEx::WalkTree(PlatWalk* walk) {
    const DirEnumState& entry = walk->entry;
    while (!UserStopped() && !areaLost) {
        if (!PlatWalkNext(walk)) {
            // Once the area is lost, the folders it was walking are passed
            // over in its one line.
            if (!NT_SUCCESS(entry.failure) && !areaLost) {
                FolderUnread(entry.path, entry.failure);
            }
            if (!PlatWalkLeave(walk)) {
                return;
            }
            continue;
        }
        if ((entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            PassReparsePoint(entry);
            continue;
        }
        if (entry.path_too_long != 0) {
            ReportCantOpen(entry.path, STATUS_NAME_TOO_LONG);
            continue;
        }
        // Beneath the folder listed, as itself: an entry exchanged for a
        // link since its listing leads nowhere.
        const PlatPlace listing = PlatPlaceOfListing(&entry);
        if (entry.is_folder != 0) {
            if (PlatIsRecordFolderAt(listing)) {
                continue;
            }
            ShowProgress(entry.path);
            // A folder gone since it was listed is no folder to speak of.
            if (!PlatWalkEnter(walk) && !IsGone(entry.failure)) {
                FolderUnread(entry.path, entry.failure);
            }
            continue;
        }
        // A heal's file that a record names (another run's heal in
        // progress, or one that waits, said when the run began) is the
        // program's, not the user's.
        if (PlatIsRecordedWorkFileAt(listing)) {
            continue;
        }
        const PlatPlace* outer = place;
        place = &listing;
        listedId = entry.file_id;
        listedEntry = true;
        ScanAndCleanFile(entry.path);
        place = outer;
        listedId = 0;
        listedEntry = false;
    }
}

void TRemoverEx::PassReparsePoint(const DirEnumState& entry) {
    // Links and junctions lead out of the tree, or round it. Any other
    // reparse point is a file whose data its driver holds, which the walk
    // does not read, or another account's mount.
    if (entry.reparse_tag == IO_REPARSE_TAG_FOREIGN_MOUNT_STANDIN) {
        ReportCantOpen(entry.path, STATUS_MOUNT_POINT_NOT_RESOLVED);
    } else if (!PlatIsLinkTag(entry.reparse_tag)) {
        ReportCantOpen(entry.path);
    }
}

void TRemoverEx::FolderUnread(const char16_t* folder, int32_t why) {
    // Said as of a file that cannot be opened, whether its listing failed at
    // once or broke off.
    ReportCantOpen(folder, why);
    AreaLost(folder);
}

uint32_t TRemoverEx::ScanAndCleanFile(const char16_t* path) {
    if (services->isPagingFile(services->context, path)) {
        return kResultSuccess;
    }
    return ScanAndCleanPlace(path);
}

uint32_t TRemoverEx::ScanAndCleanPlace(const char16_t* path) {
    RemoverDescriptor* descriptor = Descriptor();
    task = CreateTask(path, nullptr, TaskStatusNone, false);
    if (descriptor != nullptr) {
        descriptor->status = TaskStatusOk;
    }
    scannedSomething = false;
    uint32_t result = kResultSuccess;
    for (uint32_t rescans = 0;; ++rescans) {
        result = ScanFile(path);
        if (IsFailure(result) || noHeal || descriptor == nullptr ||
            descriptor->status != TaskStatusInfected) {
            break;
        }
        if ((descriptor->flags & RemoverFlagRemoveServiceDll) != 0) {
            PlatRemoveService(path, kPlatServiceByServiceDll);
        }
        const uint32_t cleaned = CleanFile(path);
        if (cleaned == kResultNotSupported) {
            descriptor->status = TaskStatusInfectedCantClean;
        } else if (cleaned == kResultSuccess) {
            if (descriptor->status != TaskStatusDeleted) {
                descriptor->status = TaskStatusCleaned;
            }
        } else if (cleaned == kRemoverCleanedScanAgain && rescans < kMostRescans) {
            descriptor->status = TaskStatusCleaned;
            // The healed copy has the name now: the listing's id was the
            // file's, and the name held beneath the folder is what is scanned.
            listedId = 0;
            continue;
        } else {
            if (cleaned == kRemoverCleanedScanAgain) {
                ShowError(u"%s cannot be healed: it was still infected after %u heals.", path,
                          kMostRescans + 1);
            }
            descriptor->status = TaskStatusCantClean;
            NameReadOnlyArea();
        }
        break;
    }
    if (scannedSomething && descriptor != nullptr) {
        LogPrintf(u"%s\t%s\n", path, TaskStatusText(descriptor->status));
        SetTaskStatus(task, descriptor->status, true);
    } else {
        SetTaskStatus(task, TaskStatusNone, true);
    }
    task = nullptr;
    if (descriptor != nullptr && IsUnfinished(descriptor->status)) {
        AreaLost(path);
    }
    return result;
}

uint32_t TRemoverEx::ScanFile(const char16_t* path) {
    RemoverDescriptor* descriptor = Descriptor();
    fileKind = FileKindOther;
    fileSize = 0;
    insideArchive = false;
    ScannedFile file;
    GrantedOpen grant;
    scannedIdKnown = false;
    scannedStateKnown = false;
    uint32_t result = kResultSuccess;
    NTSTATUS opened = STATUS_SUCCESS;
    if (place != nullptr) {
        const LONGLONG id = listedId;
        grant.mayGrant = areaLink == nullptr;
        result = grant.Open(*place, id != 0 ? &id : nullptr, GENERIC_READ, [&] {
            HANDLE handle = nullptr;
            opened = PlatOpenFileAt(&handle, *place, SYNCHRONIZE | GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE);
            if (NT_SUCCESS(opened)) {
                file.Attach(handle, StreamAccessRead);
            }
            return ResultOfStatus(opened);
        });
    } else {
        // Through a link on the area's way, or where the folder could not be
        // held: by the path, and no grant.
        result = file.Open(path, StreamOpenExisting, StreamAccessRead,
                           StreamShareRead | StreamShareWrite, 0);
    }
    if (result != kResultSuccess) {
        UndoGrant(*this, grant, path);
        if (grant.refused == STATUS_LOST_WRITEBEHIND_DATA) {
            NoteUnsaved(static_cast<uint32_t>(grant.refused));
        }
        // The grant's refusal, where it was needed: its record on C:, not
        // the file's disk, may be what failed.
        const NTSTATUS why = !NT_SUCCESS(grant.refused) ? grant.refused
                             : place != nullptr         ? opened
                                                        : StatusOfResult(result);
        // A file the walk listed that has gone since, or that a record shows
        // to be another run's, is none of the user's files to speak of.
        if (listedEntry && place != nullptr && (IsGone(why) || PlatIsRecordedWorkFileAt(*place))) {
            SetTaskStatus(task, TaskStatusNone, true);
            task = nullptr;
            return result;
        }
        SayWhyNotOpened(path, why, true);
        if (descriptor != nullptr) {
            descriptor->status = TaskStatusCantOpen;
        }
        SetTaskStatus(task, TaskStatusCantOpen, true);
        task = nullptr;
        LogPrintf(u"%s\t%s\n", path, TaskStatusText(TaskStatusCantOpen));
        return result;
    }
    scannedIdKnown = file.GetFileId(&scannedId) == kResultSuccess;
    uint8_t first[4] = {};
    uint32_t count = 0;
    file.ReadAt(0, first, sizeof first, &count);
    if (descriptor != nullptr && (descriptor->flags & RemoverFlagScanRar) != 0 && count == 4 &&
        CrtMemCmp(first, "Rar!", 4) == 0) {
        insideArchive = true;
        result = ScanRarArchive(&file, first);
    } else {
        this->path = path;
        result = ScanStream(&file);
        this->path = u"";
        if (IsFailure(result) && descriptor != nullptr) {
            descriptor->status = TaskStatusCorrupt;
        }
        if (descriptor != nullptr && descriptor->status == TaskStatusInfected && !noHeal) {
            PlatFileState state{};
            scannedStateKnown = file.StateAtEnd(&state);
            scannedSize = state.size;
            scannedWritten = state.written;
        }
    }
    file.Close();
    const uint32_t undone = UndoGrant(*this, grant, path);
    return IsFailure(undone) && !IsFailure(result) ? undone : result;
}

uint32_t TRemoverEx::RefuseMachinePath(const char16_t* path) {
    ReportCantOpen(path);
    return kResultAccessDenied;
}

uint32_t TRemoverEx::ScanRarArchive(ZamtorBasSeekableStream* archive, const uint8_t* firstFour) {
    if (CrtMemCmp(firstFour, "Rar!", 4) != 0) {
        return kResultSuccess;
    }
    RemoverDescriptor* descriptor = Descriptor();
    RarReader reader;
    if (PlatRarOpen(&reader, archive) != kResultSuccess) {
        return kResultSuccess;
    }
    while (PlatRarNextEntry(&reader) == kResultSuccess) {
        if (descriptor->FilterArchiveMember != nullptr &&
            !descriptor->FilterArchiveMember(this, reader.name, reader.unpackedSize)) {
            continue;
        }
        ZamtorBasMemoryStream member;
        if (!IsFailure(PlatRarExtractEntry(&reader, &member))) {
            ScanStream(&member);
        }
        if (descriptor->status == TaskStatusInfected) {
            break;
        }
    }
    PlatRarClose(&reader);
    return kResultSuccess;
}

uint32_t TRemoverEx::CleanFile(const char16_t* path) {
    RemoverDescriptor* descriptor = Descriptor();
    if (insideArchive) {
        return kResultNotSupported;
    }
    // Nothing is healed or deleted through a link on the area's way.
    if (areaLink != nullptr) {
        SayLinkMet(path, areaLink);
        return kResultFailed;
    }
    if (place == nullptr) {
        ShowError(u"%s cannot be cleaned: its folder could not be held.", path);
        return kResultFailed;
    }
    if (!scannedIdKnown) {
        ShowError(u"%s cannot be cleaned: the scan could not read its id.", path);
        return kResultFailed;
    }
    // Only the file that was scanned is healed or deleted: a file or folder
    // put in its place since then is left alone.
    LONGLONG id = 0;
    const NTSTATUS looked = PlatGetFileIdAt(*place, &id);
    if (NT_SUCCESS(looked) || looked == STATUS_OBJECT_NAME_NOT_FOUND) {
        if (static_cast<uint64_t>(id) != scannedId || !NT_SUCCESS(looked)) {
            ShowError(u"%s cannot be cleaned: it is no longer the file that was scanned.", path);
            return kResultFailed;
        }
    } else {
        const char16_t* why = DiskRefusal(looked);
        ShowError(u"%s cannot be cleaned: %s (error code: 0x%08X).", path,
                  why != nullptr                       ? why
                  : looked == STATUS_SHARING_VIOLATION ? u"another program holds it open"
                                                       : u"it cannot be opened again",
                  static_cast<uint32_t>(looked));
        return kResultFailed;
    }
    // Only a heal opens the file up (its read-only attribute cleared through
    // a handle whose id is checked), and only when no other name reaches
    // the file: its attributes and access list are those names' too, so
    // such a file is healed as it is. A deletion removes the name and asks
    // for what that needs itself.
    uint32_t result = kResultSuccess;
    if (descriptor->action == RemoverActionHeal) {
        result = HealFile(path, !PlatHasOtherNames(*place));
        if (result == kRemoverDeleteFile) {
            descriptor->action = RemoverActionDelete;
        }
    }
    if (descriptor->action == RemoverActionDelete) {
        PlatDeletion deletion{};
        if (PlatDeleteFileAt(*place, &id, &deletion) == STATUS_SUCCESS) {
            descriptor->status = TaskStatusDeleted;
            result = kResultSuccess;
        } else {
            SayNotDeleted(path, deletion);
            descriptor->status = TaskStatusCantClean;
            result = kResultInvalidOperation;
        }
    }
    return result;
}

uint32_t TRemoverEx::HealFile(const char16_t* path, bool mayOpenUp) {
    RemoverDescriptor* descriptor = Descriptor();
    if (descriptor->Heal == nullptr) {
        return kResultNotSupported;
    }
    // The heal writes a copy of the file that then takes its place at once,
    // so that a heal cut short leaves the file as it was. Like the heal in
    // place it needs the right to write the file. Once the copy is made, the
    // file is reached only through its handles: a grant that opened it is
    // the copy's to undo.
    PlatWorkCopy copy{};
    GrantedOpen grant;
    NTSTATUS refused = STATUS_SUCCESS;  // what the file system said no to
    // Where a heal left the file waiting moved aside, and why.
    char16_t* waitsAs = nullptr;
    PlatWaitReason waitReason = kPlatWaitNone;
    NTSTATUS waitStatus = STATUS_SUCCESS;
    bool healedAnyway = false;
    // Its change time is not the scan's to tell: grants change it.
    const PlatFileState asScanned{scannedSize, scannedWritten, 0};
    const auto create = [&] {
        refused = PlatCreateWorkCopy(&copy, *place, static_cast<LONGLONG>(scannedId), mayOpenUp,
                                     grant.held.saved, scannedStateKnown ? &asScanned : nullptr);
        if (NT_SUCCESS(refused)) {
            grant.held.saved = nullptr;  // the copy's to carry or put back now
            grant.Undo();
        }
        return ResultOfStatus(refused);
    };
    const auto scanned = static_cast<LONGLONG>(scannedId);
    uint32_t result =
        mayOpenUp ? grant.Open(*place, &scanned, GENERIC_READ | GENERIC_WRITE | DELETE, create)
                  : create();
    // The grant the heal's open needed, and could not make, says why.
    if (!NT_SUCCESS(grant.refused)) {
        refused = grant.refused;
    }
    bool removerFailed = false;
    if (result == kResultSuccess) {
        WorkCopyFile work(&copy);
        work.Attach(copy.work, StreamAccessRead | StreamAccessWrite);
        copy.work = nullptr;
        // A heal may need the file's path, as the scan had it.
        this->path = path;
        descriptor->stream = &work;
        result = descriptor->Heal(this, &work);
        descriptor->stream = nullptr;
        this->path = u"";
        copy.work = work.Detach();
        copy.reader = work.reader.Detach();
        if (IsFailure(work.refused) && result != kRemoverDeleteFile) {
            refused = StatusOfResult(work.refused);
            result = work.refused;
        } else {
            removerFailed = IsFailure(result) && result != kResultNotSupported;
        }
        const bool healed = result == kResultSuccess || result == kRemoverCleanedScanAgain;
        if (healed) {
            refused = PlatReplaceByWorkCopy(&copy);
            if (!NT_SUCCESS(refused)) {
                result = ResultOfStatus(refused);
            }
        } else {
            PlatDiscardWorkCopy(&copy);
        }
        waitsAs = copy.waitsAs;
        waitReason = copy.waitReason;
        waitStatus = copy.waitStatus;
        copy.waitsAs = nullptr;
        healedAnyway = healed && NT_SUCCESS(refused);
    } else if (copy.needed != 0) {
        ShowError(
            u"%s cannot be healed: its copy needs %I64u bytes with room to spare, and its "
            u"disk has %I64u free.",
            path, static_cast<unsigned long long>(copy.needed),
            static_cast<unsigned long long>(copy.available));
    } else if (result == kRemoverDeleteFile || result == kRemoverCleanedScanAgain ||
               result == kResultNotSupported) {
        result = kResultFailed;
    }
    if (!NT_SUCCESS(copy.unsaved)) {
        // Stopped where its disk did not save a change: what relied on it
        // is not done, and its records wait.
        ShowError(u"%s cannot be healed: %s (error code: 0x%08X).", path,
                  copy.unsaved == STATUS_LOST_WRITEBEHIND_DATA ? DiskRefusal(copy.unsaved)
                                                               : u"its disk did not save the change",
                  static_cast<uint32_t>(copy.unsaved));
        NoteUnsaved(static_cast<uint32_t>(copy.unsaved));
        if (result == kResultSuccess || result == kRemoverCleanedScanAgain) {
            result = ResultOfStatus(copy.unsaved);
        }
    } else if (refused == STATUS_FILE_INVALID) {
        // Another program's write wins: the file stays as that left it.
        ShowError(u"%s changed while it was healed; it is left as it is now.", path);
        LogPrintf(u"%s\tCan't clean: it changed while it was healed; it is left as it is now\n",
                  path);
    } else if (!NT_SUCCESS(refused) && copy.needed == 0 && !NamedWithArea(refused)) {
        if (refused == STATUS_LOST_WRITEBEHIND_DATA) {
            NoteUnsaved(static_cast<uint32_t>(refused));
        }
        ShowError(u"%s cannot be healed: %s (error code: 0x%08X).", path, HealRefusal(refused),
                  static_cast<uint32_t>(refused));
    } else if (removerFailed) {
        ShowError(u"%s cannot be healed: the remover could not rebuild it (error code: 0x%08X).",
                  path, result);
    }
    if (waitsAs != nullptr) {
        SayFileWaits(path, waitsAs, waitReason, waitStatus, healedAnyway);
        CrtFree(waitsAs);
        // Healed, but its disk went as the file it replaced was to go: the
        // area ends there, as at any file its disk is lost at.
        if (waitReason == kPlatWaitFolderAway) {
            AreaLost(path);
        }
    }
    UndoGrant(*this, grant, path);
    return result;
}

uint32_t TRemoverEx::DeleteBesideScanned(const char16_t* name) {
    if (place == nullptr || areaLink != nullptr) {
        return kResultNotSupported;
    }
    // Its path, for the record of an opening-up and for messages only.
    const char16_t* own = place->path;
    const auto folderUnits = static_cast<size_t>(PathFileName(own) - own);
    const size_t units = folderUnits + TextLength(name) + 1;
    auto* path = static_cast<char16_t*>(CrtAlloc(units * sizeof(char16_t)));
    if (path == nullptr) {
        return kResultOutOfMemory;
    }
    CrtMemCpy(path, own, folderUnits * sizeof(char16_t));
    CrtMemCpy(path + folderUnits, name, (TextLength(name) + 1) * sizeof(char16_t));
    const PlatPlace beside{place->folder, name, path, nullptr};
    PlatDeletion deletion{};
    const NTSTATUS status = PlatDeleteFileAt(beside, nullptr, &deletion);
    if (status != STATUS_SUCCESS) {
        SayNotDeleted(path, deletion);
    }
    CrtFree(path);
    return ResultOfStatus(status);
}
