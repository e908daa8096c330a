// Heals on a work copy: the file's bytes copied beside it into a file that
// is the program's alone, healed there, given what the file had, and given
// the file's name: in one exchange where the file system has one, else once
// the file, moved aside through its own handle, has left it.
#include "native/crt.h"
#include "native/plat.h"
#include "native/plat/internal.h"
#include "native/plat/record_pass.h"
#include "nt/security.h"

namespace {

constexpr unsigned kWorkNameTries = 16;
constexpr ULONG kCopyChunk = 64 * 1024;
constexpr ULONG kRangesAtOnce = 64;
// A copy is begun only when its bytes, an eighth more and this leave room.
constexpr uint64_t kSpareBytes = 16 << 20;

// The folder a place's handle holds, opened again through that handle with
// the rights the heal needs of it: adding files lets its entries be flushed.
NTSTATUS OpenInFolderItself(HANDLE held, HANDLE* folder) {
    return plat::Reopen(folder, held,
                        {FILE_LIST_DIRECTORY | FILE_ADD_FILE | SYNCHRONIZE, FILE_SHARE_VALID_FLAGS,
                         FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT});
}

// A link at the name is opened as itself, so that nothing is done through
// it: its own id is never the id of the file that was scanned. A new file
// gets `descriptor`.
NTSTATUS OpenInFolder(HANDLE folder, const char16_t* name, ACCESS_MASK access, ULONG share,
                      ULONG disposition, void* descriptor, HANDLE* file) {
    return plat::OpenBeneath(
        file, folder, name,
        {access | SYNCHRONIZE, share,
         FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT,
         disposition, descriptor});
}

// A name no one can foretell for a file of the program's in the folder:
// "zamtor", 16 hexadecimal digits and `ending`.
void FreshName(char16_t (&name)[32], const char16_t* ending) {
    plat::FormatText(name, sizeof name / sizeof *name, u"%s%016I64X%s", plat::kWorkPrefix,
                     static_cast<unsigned long long>(plat::FreshValue()), ending);
}

// A new file "zamtor" + 16 hexadecimal digits + ".heal" in the folder, the
// program's alone, recorded before it is made and its id recorded before a
// byte is written to it. It takes the file's creation time before its id
// is recorded, so that the record still names it once it has all the
// file's times.
NTSTATUS CreateWorkFile(PlatWorkCopy* copy) {
    const ACCESS_MASK rights = GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC | WRITE_OWNER |
                               (copy->form.systemSecurity ? ACCESS_SYSTEM_SECURITY : 0);
    plat::PrivateDescriptor alone(false);
    NTSTATUS status = alone.status();
    for (unsigned attempt = 0; NT_SUCCESS(alone.status()) && attempt < kWorkNameTries; ++attempt) {
        char16_t name[32];
        FreshName(name, plat::kCopyEnding);
        char16_t* full = plat::JoinTexts(copy->where, name);
        status = full != nullptr ? PlatRecordPathIn(&copy->record, copy->folder, full)
                                 : STATUS_INSUFFICIENT_RESOURCES;
        CrtFree(full);
        if (NT_SUCCESS(status)) {
            // Shared for reading alone, by the heal's own reader of it.
            status = OpenInFolder(copy->folder, name, rights, FILE_SHARE_READ, FILE_CREATE,
                                  alone.descriptor(), &copy->work);
        }
        if (NT_SUCCESS(status)) {
            copy->copyName = plat::CopyText(name, plat::TextLength(name));
            status = copy->copyName != nullptr ? STATUS_SUCCESS : STATUS_NO_MEMORY;
        }
        if (status != STATUS_OBJECT_NAME_COLLISION) {
            break;
        }
    }
    if (NT_SUCCESS(status) && !copy->ofAnother) {
        // A file system that keeps no creation time of its own leaves it.
        FILE_BASIC_INFORMATION born{};
        born.CreationTime = copy->basic.CreationTime;
        plat::SetInformation(copy->work, &born, sizeof born, FileBasicInformation);
    }
    if (NT_SUCCESS(status)) {
        status = PlatRecordFileId(copy->record, copy->work);
    }
    return status;
}

// A request the file system does not know.
bool Unsupported(NTSTATUS status) {
    return status == STATUS_INVALID_DEVICE_REQUEST || status == STATUS_NOT_SUPPORTED ||
           status == STATUS_NOT_IMPLEMENTED || status == STATUS_INVALID_PARAMETER;
}

// Calls `visit(offset, length)` for each range of the file that holds data,
// in order. Only a file taken as sparse is asked for its ranges; any other
// is one range, the whole file.
template <typename Visit>
NTSTATUS ForEachRange(HANDLE file, LONGLONG size, bool sparse, Visit visit) {
    if (!sparse) {
        return size > 0 ? visit(0, size) : STATUS_SUCCESS;
    }
    FILE_ALLOCATED_RANGE_BUFFER ranges[kRangesAtOnce];
    for (LONGLONG at = 0; at < size;) {
        FILE_ALLOCATED_RANGE_BUFFER asked{};
        asked.FileOffset.QuadPart = at;
        asked.Length.QuadPart = size - at;
        IO_STATUS_BLOCK io{};
        const NTSTATUS query =
            NtFsControlFile(file, nullptr, nullptr, nullptr, &io, FSCTL_QUERY_ALLOCATED_RANGES,
                            &asked, sizeof asked, ranges, sizeof ranges);
        if (Unsupported(query)) {
            return visit(at, size - at);  // it cannot tell: all that is left is data
        }
        if (!NT_SUCCESS(query) && query != STATUS_BUFFER_OVERFLOW) {
            return query;
        }
        const size_t count = io.Information / sizeof *ranges;
        for (size_t i = 0; i < count; ++i) {
            const NTSTATUS status = visit(ranges[i].FileOffset.QuadPart, ranges[i].Length.QuadPart);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            at = ranges[i].FileOffset.QuadPart + ranges[i].Length.QuadPart;
        }
        if (query != STATUS_BUFFER_OVERFLOW || count == 0) {
            break;
        }
    }
    return STATUS_SUCCESS;
}

// How the file's bytes go to the copy.
struct CopyPlan {
    LONGLONG size = 0;
    // Asked for the ranges that hold data; the copy is made sparse.
    bool sparse = false;
    // Where the file system keeps holes it does not report: whole clusters
    // of zeros (this long) are left unwritten, to be holes of the copy; 0
    // where every byte read is written.
    ULONG zeroUnit = 0;
};

// A file takes this much less than its size on disk before it counts as
// sparse without the attribute: a small file kept inside its record, and
// rounding, never do.
constexpr LONGLONG kSparseSlack = 64 * 1024;
// Clusters larger than any file system's are not looked for.
constexpr uint64_t kLargestCluster = 2 << 20;

uint64_t RoundedUp(uint64_t bytes, uint64_t unit) {
    return unit != 0 ? (bytes + unit - 1) / unit * unit : bytes;
}

// The plan for the file and the bytes it writes: only the ranges that hold
// data where the file system tells them; where it keeps holes it does not
// tell (a file that takes far less than its size, yet reported as data
// throughout), every byte read and the clusters of zeros left out, so at
// most what the file takes now.
NTSTATUS PlanCopy(HANDLE original, const FILE_STANDARD_INFORMATION& standard, ULONG attributes,
                  uint64_t unit, CopyPlan* plan, uint64_t* bytes) {
    const LONGLONG size = standard.EndOfFile.QuadPart;
    const LONGLONG taken = standard.AllocationSize.QuadPart;
    // A compressed file takes less than its size for another reason.
    const bool holey =
        (attributes & FILE_ATTRIBUTE_COMPRESSED) == 0 && taken >= 0 && taken < size - kSparseSlack;
    plan->size = size;
    plan->sparse = (attributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0 || holey;
    bool whole = false;
    *bytes = 0;
    const NTSTATUS status =
        ForEachRange(original, size, plan->sparse, [&](LONGLONG offset, LONGLONG length) {
            *bytes += RoundedUp(static_cast<uint64_t>(length), unit);
            whole = whole || (offset == 0 && length == size);
            return STATUS_SUCCESS;
        });
    const bool powerOfTwo = unit != 0 && (unit & (unit - 1)) == 0;
    if (NT_SUCCESS(status) && holey && whole && powerOfTwo && unit <= kLargestCluster) {
        plan->zeroUnit = static_cast<ULONG>(unit);
        *bytes = RoundedUp(static_cast<uint64_t>(taken), unit);
    }
    return status;
}

// Plans the copy, and whether what it writes, an eighth more and
// kSpareBytes fit what the folder's disk has free; STATUS_DISK_FULL with the
// figures when not. A disk that reports no size (FAT through FUSE) has room
// unknown: the copy is tried, and a disk that fills ends it.
NTSTATUS CheckRoom(PlatWorkCopy* copy, HANDLE original, const FILE_STANDARD_INFORMATION& standard,
                   ULONG attributes, CopyPlan* plan) {
    FILE_FS_SIZE_INFORMATION disk{};
    IO_STATUS_BLOCK io{};
    NTSTATUS status =
        NtQueryVolumeInformationFile(copy->folder, &io, &disk, sizeof disk, FileFsSizeInformation);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const uint64_t unit = uint64_t{disk.SectorsPerAllocationUnit} * disk.BytesPerSector;
    uint64_t bytes = 0;
    status = PlanCopy(original, standard, attributes, unit, plan, &bytes);
    const uint64_t free = static_cast<uint64_t>(disk.AvailableAllocationUnits.QuadPart) * unit;
    const uint64_t needed = bytes + bytes / 8 + kSpareBytes;
    if (NT_SUCCESS(status) && disk.TotalAllocationUnits.QuadPart != 0 && needed > free) {
        copy->needed = needed;
        copy->available = free;
        status = STATUS_DISK_FULL;
    }
    return status;
}

bool AllZero(const uint8_t* bytes, ULONG count) {
    uint8_t any = 0;
    for (ULONG i = 0; i < count; ++i) {
        any |= bytes[i];
    }
    return any == 0;
}

// The `count` bytes read at `offset`, but for the whole clusters of zeros
// among them, which stay holes.
NTSTATUS WriteAllButZeros(HANDLE to, const uint8_t* bytes, ULONG count, LONGLONG offset,
                          ULONG unit) {
    ULONG pending = 0;  // where the bytes not yet written start
    for (ULONG at = 0; at < count;) {
        const ULONG intoUnit = static_cast<ULONG>(static_cast<uint64_t>(offset + at) % unit);
        const ULONG end = count - at < unit - intoUnit ? count : at + unit - intoUnit;
        if (intoUnit == 0 && end - at == unit && AllZero(bytes + at, unit)) {
            if (pending < at) {
                const NTSTATUS status =
                    plat::WriteAt(to, bytes + pending, at - pending, offset + pending);
                if (!NT_SUCCESS(status)) {
                    return status;
                }
            }
            pending = end;
        }
        at = end;
    }
    return pending < count ? plat::WriteAt(to, bytes + pending, count - pending, offset + pending)
                           : STATUS_SUCCESS;
}

// The ranges with data, each to the same offsets of the copy, but for the
// clusters of zeros the plan leaves out; the copy then ends where the file
// does, so what lies between stays a hole.
NTSTATUS CopyRanges(HANDLE from, HANDLE to, const CopyPlan& plan) {
    if (plan.sparse) {
        IO_STATUS_BLOCK io{};
        // Where it cannot be asked for, what is not written may take room
        // but reads as the zeros it should.
        const NTSTATUS status = NtFsControlFile(to, nullptr, nullptr, nullptr, &io,
                                                FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0);
        if (!NT_SUCCESS(status) && !Unsupported(status)) {
            return status;
        }
    }
    // Whole clusters in each chunk, so that every one can be looked at.
    const ULONG chunkBytes = plan.zeroUnit > kCopyChunk ? plan.zeroUnit : kCopyChunk;
    auto* chunk = static_cast<uint8_t*>(CrtAlloc(chunkBytes));
    if (chunk == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status =
        ForEachRange(from, plan.size, plan.sparse, [&](LONGLONG offset, LONGLONG length) {
            for (LONGLONG done = 0; done < length;) {
                const auto count = static_cast<ULONG>(
                    length - done < LONGLONG{chunkBytes} ? length - done : LONGLONG{chunkBytes});
                LARGE_INTEGER at{};
                at.QuadPart = offset + done;
                IO_STATUS_BLOCK io{};
                NTSTATUS step =
                    NtReadFile(from, nullptr, nullptr, nullptr, &io, chunk, count, &at, nullptr);
                if (!NT_SUCCESS(step) || io.Information != count) {
                    // Read short: the file was cut while it was read.
                    return NT_SUCCESS(step) || step == STATUS_END_OF_FILE ? STATUS_FILE_INVALID
                                                                          : step;
                }
                step = plan.zeroUnit != 0
                           ? WriteAllButZeros(to, chunk, count, at.QuadPart, plan.zeroUnit)
                           : plat::WriteAt(to, chunk, count, at.QuadPart);
                if (!NT_SUCCESS(step)) {
                    return step;
                }
                done += count;
            }
            return STATUS_SUCCESS;
        });
    CrtFree(chunk);
    if (NT_SUCCESS(status)) {
        FILE_END_OF_FILE_INFORMATION end{};
        end.EndOfFile.QuadPart = plan.size;
        status = plat::SetInformation(to, &end, sizeof end, FileEndOfFileInformation);
    }
    return status;
}

constexpr size_t kEaFixed = offsetof(FILE_FULL_EA_INFORMATION, EaName);
// Room for one entry at its largest.
constexpr ULONG kEaRoom = (kEaFixed + 255 + 1 + 0xFFFF + 3) & ~3U;

size_t Aligned(size_t bytes) {
    return (bytes + 3) & ~size_t{3};
}

// Whether an attribute is one of the POSIX values, carried as the host form.
bool IsHostValue(const FILE_FULL_EA_INFORMATION& entry, const uint8_t* name) {
    return entry.EaNameLength >= 3 && name[0] == '$' && (name[1] | 0x20) == 'l' &&
           (name[2] | 0x20) == 'x';
}

// Adds the entries of `chunk` (`length` bytes from the file system) but the
// POSIX values to the copy's list.
NTSTATUS AddExtendedAttributes(PlatWorkCopy* copy, const uint8_t* chunk, size_t length) {
    for (size_t at = 0; at + kEaFixed <= length;) {
        FILE_FULL_EA_INFORMATION entry{};
        CrtMemCpy(&entry, chunk + at, kEaFixed);
        const size_t size = kEaFixed + entry.EaNameLength + 1 + entry.EaValueLength;
        if (size > length - at) {
            return STATUS_UNSUCCESSFUL;  // not the list asked for
        }
        if (!IsHostValue(entry, chunk + at + kEaFixed)) {
            const size_t start = copy->eas != nullptr ? Aligned(copy->easBytes) : 0;
            auto* grown = static_cast<uint8_t*>(CrtAlloc(start + size));
            if (grown == nullptr) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            if (copy->eas != nullptr) {
                CrtMemCpy(grown, copy->eas, copy->easBytes);
                const auto offset = static_cast<ULONG>(start - copy->easLast);
                CrtMemCpy(grown + copy->easLast, &offset, sizeof offset);
                for (size_t pad = copy->easBytes; pad < start; ++pad) {
                    grown[pad] = 0;
                }
            }
            CrtMemCpy(grown + start, chunk + at, size);
            const ULONG end = 0;
            CrtMemCpy(grown + start, &end, sizeof end);
            CrtFree(copy->eas);
            copy->eas = grown;
            copy->easLast = static_cast<ULONG>(start);
            copy->easBytes = static_cast<ULONG>(start + size);
        }
        if (entry.NextEntryOffset == 0) {
            break;
        }
        at += entry.NextEntryOffset;
    }
    return STATUS_SUCCESS;
}

// Every extended attribute of the file, asked for from the first until
// there are no more: the whole file goes with the heal, or none of it.
NTSTATUS KeepExtendedAttributes(PlatWorkCopy* copy, HANDLE original) {
    auto* chunk = static_cast<uint8_t*>(CrtAlloc(kEaRoom));
    if (chunk == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = STATUS_SUCCESS;
    for (BOOLEAN restart = TRUE_B;; restart = FALSE_B) {
        IO_STATUS_BLOCK io{};
        status =
            NtQueryEaFile(original, &io, chunk, kEaRoom, FALSE_B, nullptr, 0, nullptr, restart);
        if (status == STATUS_NO_MORE_EAS || status == STATUS_NO_EAS_ON_FILE ||
            status == STATUS_EAS_NOT_SUPPORTED || Unsupported(status)) {
            status = STATUS_SUCCESS;
            break;
        }
        if (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW) {
            break;
        }
        status =
            AddExtendedAttributes(copy, chunk, io.Information < kEaRoom ? io.Information : kEaRoom);
        if (!NT_SUCCESS(status)) {
            break;
        }
    }
    CrtFree(chunk);
    return status;
}

void CloseHandles(PlatWorkCopy* copy) {
    for (HANDLE* handle : {&copy->reader, &copy->work, &copy->original}) {
        if (*handle != nullptr) {
            NtClose(*handle);
            *handle = nullptr;
        }
    }
}

// Lets go of everything; records still held are kept for the next run.
void Release(PlatWorkCopy* copy) {
    CloseHandles(copy);
    if (copy->folder != nullptr) {
        NtClose(copy->folder);
        copy->folder = nullptr;
    }
    PlatKeepRecord(&copy->record);
    plat::ForgetAccessForm(&copy->form);
    CrtFree(copy->name);
    copy->name = nullptr;
    CrtFree(copy->where);
    copy->where = nullptr;
    CrtFree(copy->copyName);
    copy->copyName = nullptr;
    CrtFree(copy->shortName);
    copy->shortName = nullptr;
    CrtFree(copy->eas);
    copy->eas = nullptr;
    plat::KeepAccessRecord(copy->access);
    plat::ForgetAccess(copy->access);
    copy->access = nullptr;
}

// Opens the file at the name and checks that it is the file with `id`.
NTSTATUS OpenChecked(const PlatWorkCopy* copy, ACCESS_MASK access, ULONG share, LONGLONG id,
                     HANDLE* file) {
    return plat::KeepIfFileId(
        file, id, OpenInFolder(copy->folder, copy->name, access, share, FILE_OPEN, nullptr, file));
}

// Shows through the file's handle that no one wrote it since `before`:
// STATUS_FILE_INVALID when someone did.
NTSTATUS ShowUnchanged(HANDLE file, const PlatFileState& before, bool changeToo) {
    PlatFileState now{};
    const NTSTATUS status = PlatQueryFileState(file, &now);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return plat::Unchanged(before, now, changeToo) ? STATUS_SUCCESS : STATUS_FILE_INVALID;
}

// The file as the move left it: the move itself changed its change time,
// and where ids do not last (FAT through FUSE) may have given it a new
// write time too, so the check after it compares those with what the heal
// itself left. Elsewhere the move kept the write time: one that moved
// since the check before it, as a size that did, is a write.
NTSTATUS KeepWhatTheMoveLeft(PlatWorkCopy* copy, bool keepIds) {
    PlatFileState moved{};
    const NTSTATUS status = PlatQueryFileState(copy->original, &moved);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!plat::Unchanged(copy->checked, moved, false) &&
        (keepIds || moved.size != copy->checked.size)) {
        return STATUS_FILE_INVALID;
    }
    copy->checked.written = moved.written;
    copy->checked.changed = moved.changed;
    return STATUS_SUCCESS;
}

// What the folder's file system can do, asked once for the whole replace:
// on a FUSE disk each asking is a round trip to its driver.
struct VolumeCan {
    bool keepIds;   // as plat::KeepsIds takes it: one that cannot say does
    bool exchange;  // two names in one step; tried where it cannot say
    // The host's POSIX form says who may use its files: not where the
    // volume keeps each file's descriptor itself (NTFS), as
    // plat::HostFormCounts takes it.
    bool hostForm;
    // Why it could not be asked where its disk is gone or failing (a FUSE
    // disk's files may still answer from the kernel's cache): nothing is
    // moved there.
    NTSTATUS lost;
};

VolumeCan AskVolume(HANDLE folder) {
    FILE_FS_ATTRIBUTE_INFORMATION volume{};
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = NtQueryVolumeInformationFile(folder, &io, &volume, sizeof volume,
                                                         FileFsAttributeInformation);
    if (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW) {
        const bool lost = status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_IO_DEVICE_ERROR;
        return {true, true, true, lost ? status : STATUS_SUCCESS};
    }
    return {(volume.FileSystemAttributes & FILE_SUPPORTS_OPEN_BY_FILE_ID) != 0,
            (volume.FileSystemAttributes & FILE_SUPPORTS_EXCHANGE_STANDIN) != 0,
            (volume.FileSystemAttributes & FILE_PERSISTENT_ACLS) == 0, STATUS_SUCCESS};
}

// Records the file moved aside to `asideName` so that the copy takes its
// name, before the step.
NTSTATUS RecordAside(PlatWorkCopy* copy, const char16_t* asideName, bool keepIds,
                     PlatRecord** aside) {
    char16_t* path = plat::JoinTexts(copy->where, copy->name);
    char16_t* asidePath = plat::JoinTexts(copy->where, asideName);
    const NTSTATUS status =
        path != nullptr && asidePath != nullptr
            ? PlatRecordAside(aside, copy->folder, asidePath, path, copy->original, copy->work,
                              copy->basic.FileAttributes, copy->shortName, keepIds)
            : STATUS_INSUFFICIENT_RESOURCES;
    CrtFree(path);
    CrtFree(asidePath);
    return status;
}

// The file moved to a new name beside it through its own handle, that name
// recorded first: a kill from here on leaves the next run to put it back or
// remove it. A record whose move did not happen goes.
NTSTATUS MoveAside(PlatWorkCopy* copy, bool keepIds, PlatRecord** aside) {
    NTSTATUS status = STATUS_OBJECT_NAME_COLLISION;
    for (unsigned attempt = 0; attempt < kWorkNameTries; ++attempt) {
        char16_t name[32];
        FreshName(name, plat::kAsideEnding);
        status = RecordAside(copy, name, keepIds, aside);
        if (NT_SUCCESS(status)) {
            status = plat::MoveFileTo(copy->original, copy->folder, name);
            if (status == STATUS_OBJECT_NAME_COLLISION) {
                PlatRecordDone(aside);
            }
        }
        if (status != STATUS_OBJECT_NAME_COLLISION) {
            break;
        }
    }
    return status;
}

NTSTATUS ExchangeWith(HANDLE file, HANDLE folder, const char16_t* name) {
    const size_t bytes = plat::TextLength(name) * sizeof(char16_t);
    const size_t length = offsetof(FILE_RENAME_INFORMATION_EX, FileName) + bytes;
    auto* rename = static_cast<FILE_RENAME_INFORMATION_EX*>(CrtAlloc(length));
    if (rename == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    CrtMemSet(rename, 0, length);
    rename->Flags = FILE_RENAME_EXCHANGE_STANDIN;
    rename->RootDirectory = folder;
    rename->FileNameLength = static_cast<ULONG>(bytes);
    CrtMemCpy(rename->FileName, name, bytes);
    const NTSTATUS status =
        plat::SetInformation(file, rename, static_cast<ULONG>(length), FileRenameInformationEx);
    CrtFree(rename);
    return status;
}

// The copy and the file exchange names in one step, so that no moment
// leaves the name empty: recorded first as the file moved aside to the
// copy's name. What came out at the copy's name must be the file, else the
// two are exchanged back. STATUS_NOT_SUPPORTED, with nothing done and no
// record left, where the file system cannot exchange.
NTSTATUS ExchangeNames(PlatWorkCopy* copy, bool keepIds, PlatRecord** aside) {
    NTSTATUS status = RecordAside(copy, copy->copyName, keepIds, aside);
    if (NT_SUCCESS(status)) {
        status = ExchangeWith(copy->work, copy->folder, copy->name);
        if (Unsupported(status) || status == STATUS_INVALID_INFO_CLASS) {
            PlatRecordDone(aside);  // nothing moved
            return STATUS_NOT_SUPPORTED;
        }
    }
    if (NT_SUCCESS(status)) {
        LONGLONG id = 0;
        HANDLE out = nullptr;
        NTSTATUS found = plat::QueryFileId(copy->original, &id);
        if (NT_SUCCESS(found)) {
            found =
                plat::KeepIfFileId(&out, id,
                                   OpenInFolder(copy->folder, copy->copyName, FILE_READ_ATTRIBUTES,
                                                FILE_SHARE_VALID_FLAGS, FILE_OPEN, nullptr, &out));
        }
        if (!NT_SUCCESS(found)) {
            ExchangeWith(copy->work, copy->folder, copy->copyName);
            status = found;
        }
        if (out != nullptr) {
            NtClose(out);
        }
    }
    return status;
}

// The copy takes the file's name: by an exchange where the file system has
// one, else by a move once the file has moved aside, to the name exactly
// (a file whose name differs from it only in case is another file). On
// failure the file moved aside stays recorded: the playback puts it back.
// An exchange is not recorded and tried where the file system said it
// refuses one; nor is anything moved where the disk no longer answers.
NTSTATUS TakeName(PlatWorkCopy* copy, const VolumeCan& can, PlatRecord** aside, bool* exchanged) {
    *exchanged = false;
    if (!NT_SUCCESS(can.lost)) {
        return can.lost;
    }
    if (copy->original == nullptr) {
        return plat::MoveFileTo(copy->work, copy->folder, copy->name);
    }
    NTSTATUS status = can.exchange ? ExchangeNames(copy, can.keepIds, aside) : STATUS_NOT_SUPPORTED;
    *exchanged = NT_SUCCESS(status);
    if (status != STATUS_NOT_SUPPORTED) {
        return status;
    }
    status = MoveAside(copy, can.keepIds, aside);
    if (NT_SUCCESS(status)) {
        status = plat::MoveFileTo(copy->work, copy->folder, copy->name);
    }
    return status;
}

// The file back at its name and the copy at its own, as before TakeName,
// through their handles; the playback then checks what came out.
void GiveNameBack(PlatWorkCopy* copy, bool exchanged) {
    if (exchanged) {
        ExchangeWith(copy->work, copy->folder, copy->copyName);
    } else if (NT_SUCCESS(plat::MoveFileTo(copy->work, copy->folder, copy->copyName)) &&
               copy->original != nullptr) {
        plat::MoveFileTo(copy->original, copy->folder, copy->name);
    }
}

// The file, its deletion asked, may have another name, or have been given
// one since it was looked at, which outlives the name it leaves: what the
// heal changed of it goes back through its own handle before that name
// goes (as the handle closes), written through the file where its handle
// may write it (else with the folder), and the grant's record with it once
// the file is shown to have its own access list. A file of one name keeps
// the opening-up it goes with, by which a run that starts after a kill
// here still removes it. The status of a flush that failed, which keeps
// the grant's record and stops the heal.
NTSTATUS GiveFileItsOwn(PlatWorkCopy* copy, bool cleared) {
    if ((copy->access == nullptr && !cleared) || plat::NameCountOf(copy->original) == 1) {
        return STATUS_SUCCESS;
    }
    NTSTATUS unsaved = STATUS_SUCCESS;
    plat::RestoreAccess(copy->original, copy->access,
                        cleared ? &copy->basic.FileAttributes : nullptr,
                        copy->originalWrites ? copy->original : nullptr, copy->folder, &unsaved);
    copy->access = nullptr;
    return unsaved;
}

// The heal stopped where its disk did not save a change (`status`): nothing
// that relies on it is done, and every record it holds stays for the next
// run, which finishes or undoes it; where the file waits moved aside,
// `waitsAs` says so.
void StopUnsaved(PlatWorkCopy* copy, PlatRecord** aside, NTSTATUS status) {
    copy->unsaved = status;
    plat::Entry entry;
    if (*aside != nullptr && plat::EntryOf((*aside)->bytes, (*aside)->length, &entry)) {
        // Shown as a DOS path, "\??\" taken off.
        const char16_t* path = entry.texts.aside;
        const bool nt = plat::StartsWithIgnoreCase(path, u"\\??\\");
        copy->waitsAs = plat::CopyText(path + (nt ? 4 : 0), plat::TextLength(path) - (nt ? 4 : 0));
        copy->waitReason = kPlatWaitNotSaved;
        copy->waitStatus = status;
    }
    plat::ReleaseEntry(&entry);
    CloseHandles(copy);
    PlatKeepRecord(aside);
}

// Plays back, through the routines a later run would use and in their
// order, the records the heal holds, handles closed: the file moved aside
// back at its name (or, its copy having the name, gone), the copy gone, the
// file's own access list back. The folder reaches the disk once, then each
// record whose work is shown done goes; one that waits stays, and a file
// known to wait moved aside is named in `waitsAs`.
void PlayBackAll(PlatWorkCopy* copy, PlatRecord** aside) {
    CloseHandles(copy);
    // The record of the file moved aside goes last: what it finds shows the
    // folder's disk to a later run where the disk tells no serial number.
    PlatRecord** held[] = {&copy->record, copy->access != nullptr ? &copy->access->record : nullptr,
                           aside};
    plat::Entry entries[3];
    PlatRecord** owners[3] = {};
    size_t count = 0;
    for (PlatRecord** record : held) {
        if (record == nullptr || *record == nullptr) {
            continue;
        }
        if (plat::EntryOf((*record)->bytes, (*record)->length, &entries[count])) {
            owners[count++] = record;
        } else {
            PlatKeepRecord(record);  // not read back: the next run says so
        }
    }
    NTSTATUS status = STATUS_SUCCESS;
    TOKEN_USER* user = plat::QueryTokenUser(&status);
    HANDLE* records[3] = {};
    for (size_t i = 0; i < count; ++i) {
        records[i] = &(*owners[i])->file;
    }
    if (user != nullptr) {
        plat::PlayBackEntries(entries, count, copy->folder, user->User.Sid);
        plat::CommitEntries(entries, count, copy->folder, records);
    }
    CrtFree(user);
    for (size_t i = 0; i < count; ++i) {
        const plat::Entry& entry = entries[i];
        const plat::Waiting& why = entry.outcome.why;
        if (entry.said.kind == plat::record::Kind::kAside &&
            entry.outcome.fate == plat::Fate::kWaits && why.atAside) {
            // Shown as a DOS path, "\??\" taken off.
            const char16_t* path = entry.texts.aside;
            const bool nt = plat::StartsWithIgnoreCase(path, u"\\??\\");
            copy->waitsAs =
                plat::CopyText(path + (nt ? 4 : 0), plat::TextLength(path) - (nt ? 4 : 0));
            copy->waitReason = why.reason;
            copy->waitStatus = why.status;
        }
        if (entry.outcome.fate == plat::Fate::kWaits && why.reason == kPlatWaitNotSaved) {
            copy->unsaved = why.status;
        }
        // One that went is deleted already; one that stays is kept.
        plat::ReleaseRecord(owners[i], false);
        plat::ReleaseEntry(&entries[i]);
    }
}

// The copy's folder, held, and the name it is to take.
NTSTATUS PlaceCopy(PlatWorkCopy* copy, const PlatPlace& place) {
    plat::FilePath nt(place.path);
    if (!nt.ok() || place.folder == nullptr || place.name == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const size_t nameStart = plat::NameStartOf(nt.name().Buffer);
    if (nameStart == 0) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    copy->name = plat::CopyText(place.name, plat::TextLength(place.name));
    copy->where = plat::CopyText(nt.name().Buffer, nameStart);
    return copy->name != nullptr && copy->where != nullptr
               ? OpenInFolderItself(place.folder, &copy->folder)
               : STATUS_NO_MEMORY;
}

// The file a script's copy is to replace, held unshared as a heal holds
// the file it heals, its times and attributes kept and its state taken;
// none where the name is free.
NTSTATUS HoldReplaced(PlatWorkCopy* copy) {
    NTSTATUS status =
        OpenInFolder(copy->folder, copy->name, GENERIC_READ | FILE_WRITE_ATTRIBUTES | DELETE, 0,
                     FILE_OPEN, nullptr, &copy->original);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        return STATUS_SUCCESS;
    }
    if (NT_SUCCESS(status)) {
        status = PlatOwnFileRefusal(copy->original);
    }
    FILE_STANDARD_INFORMATION standard{};
    if (NT_SUCCESS(status)) {
        IO_STATUS_BLOCK io{};
        status = NtQueryInformationFile(copy->original, &io, &copy->basic, sizeof copy->basic,
                                        FileBasicInformation);
        if (NT_SUCCESS(status)) {
            status = NtQueryInformationFile(copy->original, &io, &standard, sizeof standard,
                                            FileStandardInformation);
        }
    }
    // Not every file system lets a read-only file be moved, nor the program
    // clear what its owner set.
    if (NT_SUCCESS(status) && (copy->basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        status = STATUS_ACCESS_DENIED;
    }
    if (NT_SUCCESS(status)) {
        copy->checked =
            PlatFileState{standard.EndOfFile.QuadPart, copy->basic.LastWriteTime.QuadPart,
                          copy->basic.ChangeTime.QuadPart};
        copy->shortName = plat::ShortNameOf(copy->original);
    }
    return status;
}

}  // namespace

NTSTATUS plat::CopyOnto(const PlatPlace& at, HANDLE source, PlatAccessForm* form) {
    PlatWorkCopy copy{};
    copy.form = *form;
    *form = PlatAccessForm{};
    copy.ofAnother = true;
    NTSTATUS status = PlaceCopy(&copy, at);
    if (NT_SUCCESS(status)) {
        status = HoldReplaced(&copy);
    }
    FILE_STANDARD_INFORMATION standard{};
    FILE_BASIC_INFORMATION basic{};
    if (NT_SUCCESS(status)) {
        IO_STATUS_BLOCK io{};
        status = NtQueryInformationFile(source, &io, &standard, sizeof standard,
                                        FileStandardInformation);
        if (NT_SUCCESS(status)) {
            status =
                NtQueryInformationFile(source, &io, &basic, sizeof basic, FileBasicInformation);
        }
    }
    CopyPlan plan;
    if (NT_SUCCESS(status)) {
        status = CheckRoom(&copy, source, standard, basic.FileAttributes, &plan);
    }
    if (NT_SUCCESS(status)) {
        status = CreateWorkFile(&copy);
    }
    if (NT_SUCCESS(status)) {
        status = CopyRanges(source, copy.work, plan);
    }
    if (NT_SUCCESS(status) && copy.original != nullptr) {
        status = ShowUnchanged(copy.original, copy.checked, true);
    }
    if (NT_SUCCESS(status)) {
        status = PlatReplaceByWorkCopy(&copy);
    } else {
        PlatRecord* none = nullptr;
        PlayBackAll(&copy, &none);
        Release(&copy);
        status = NT_SUCCESS(copy.unsaved) ? status : copy.unsaved;
    }
    CrtFree(copy.waitsAs);
    return status;
}

NTSTATUS PlatCreateWorkCopy(PlatWorkCopy* copy, const PlatPlace& place, LONGLONG id, bool openUp,
                            PlatSavedAccess* access, const PlatFileState* scanned) {
    *copy = PlatWorkCopy{};
    NTSTATUS status = PlaceCopy(copy, place);
    // The attributes are read through a handle of their own, shared, before
    // the file is held unshared.
    HANDLE attributes = nullptr;
    if (NT_SUCCESS(status)) {
        status = OpenChecked(copy, FILE_READ_ATTRIBUTES, FILE_SHARE_VALID_FLAGS, id, &attributes);
    }
    FILE_STANDARD_INFORMATION names{};
    if (NT_SUCCESS(status)) {
        IO_STATUS_BLOCK io{};
        status = NtQueryInformationFile(attributes, &io, &copy->basic, sizeof copy->basic,
                                        FileBasicInformation);
        if (NT_SUCCESS(status)) {
            status = NtQueryInformationFile(attributes, &io, &names, sizeof names,
                                            FileStandardInformation);
        }
    }
    if (attributes != nullptr) {
        NtClose(attributes);
    }
    // The file is never changed before it has left its name: read-only is
    // cleared only on the file moved aside, to delete it once the copy has
    // the name. Another name's attributes are the file's too: such a file
    // is not healed.
    if (NT_SUCCESS(status) && (copy->basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        (!openUp || names.NumberOfLinks > 1)) {
        status = STATUS_ACCESS_DENIED;
    }
    copy->openUp = openUp;
    // The right to write its data lets what is given back to it be flushed
    // through it, where it keeps another name; a read-only file has none.
    const ACCESS_MASK writes =
        (copy->basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0 ? FILE_WRITE_DATA : 0;
    bool systemSecurity = false;
    const auto hold = [&](ACCESS_MASK rights) {
        // Unshared, as the copy is: another run sees the heal is live.
        // The SACL is carried where the security privilege lets it be read.
        NTSTATUS held = OpenChecked(
            copy, rights | ACCESS_SYSTEM_SECURITY | (access != nullptr ? WRITE_OWNER : 0), 0, id,
            &copy->original);
        systemSecurity = NT_SUCCESS(held);
        if (held == STATUS_PRIVILEGE_NOT_HELD || held == STATUS_ACCESS_DENIED) {
            held = OpenChecked(copy, rights | (access != nullptr ? WRITE_OWNER : 0), 0, id,
                               &copy->original);
        }
        if (held == STATUS_ACCESS_DENIED && access != nullptr) {
            held = OpenChecked(copy, rights, 0, id, &copy->original);
        }
        return held;
    };
    const ACCESS_MASK rights = GENERIC_READ | FILE_WRITE_ATTRIBUTES | DELETE |
                               (access != nullptr ? READ_CONTROL | WRITE_DAC : 0);
    if (NT_SUCCESS(status)) {
        status = hold(rights | writes);
        copy->originalWrites = NT_SUCCESS(status) && writes != 0;
        if (status == STATUS_ACCESS_DENIED && writes != 0) {
            status = hold(rights);
        }
    }
    const HANDLE original = copy->original;
    FILE_STANDARD_INFORMATION standard{};
    FILE_BASIC_INFORMATION now{};
    if (NT_SUCCESS(status)) {
        IO_STATUS_BLOCK io{};
        status = NtQueryInformationFile(original, &io, &standard, sizeof standard,
                                        FileStandardInformation);
        if (NT_SUCCESS(status)) {
            status = NtQueryInformationFile(original, &io, &now, sizeof now, FileBasicInformation);
        }
    }
    if (NT_SUCCESS(status)) {
        copy->checked = PlatFileState{standard.EndOfFile.QuadPart, now.LastWriteTime.QuadPart,
                                      now.ChangeTime.QuadPart};
        if (scanned != nullptr && !plat::Unchanged(*scanned, copy->checked, false)) {
            status = STATUS_FILE_INVALID;
        }
    }
    CopyPlan plan;
    if (NT_SUCCESS(status)) {
        status = CheckRoom(copy, original, standard, now.FileAttributes, &plan);
    }
    if (NT_SUCCESS(status)) {
        // The file's own owner and DACL, not the grant it was opened with.
        status = plat::ReadAccessForm(original, access, systemSecurity, &copy->form);
    }
    if (NT_SUCCESS(status)) {
        copy->shortName = plat::ShortNameOf(original);
        status = KeepExtendedAttributes(copy, original);
    }
    if (NT_SUCCESS(status)) {
        status = CreateWorkFile(copy);
    }
    if (NT_SUCCESS(status)) {
        status = CopyRanges(original, copy->work, plan);
    }
    if (NT_SUCCESS(status)) {
        status = ShowUnchanged(original, copy->checked, true);
    }
    if (NT_SUCCESS(status)) {
        copy->access = access;
    } else {
        PlatRecord* none = nullptr;
        PlayBackAll(copy, &none);
        Release(copy);
    }
    return NT_SUCCESS(copy->unsaved) ? status : copy->unsaved;
}

NTSTATUS PlatOpenWorkCopyReader(PlatWorkCopy* copy, HANDLE work) {
    if (copy->reader != nullptr) {
        return STATUS_SUCCESS;
    }
    LONGLONG id = 0;
    if (const NTSTATUS status = plat::QueryFileId(work, &id); !NT_SUCCESS(status)) {
        return status;
    }
    return plat::KeepIfFileId(
        &copy->reader, id,
        OpenInFolder(copy->folder, copy->copyName, FILE_READ_DATA | FILE_READ_ATTRIBUTES,
                     FILE_SHARE_VALID_FLAGS, FILE_OPEN, nullptr, &copy->reader));
}

NTSTATUS PlatReplaceByWorkCopy(PlatWorkCopy* copy) {
    if (copy->reader != nullptr) {
        NtClose(copy->reader);
        copy->reader = nullptr;
    }
    NTSTATUS status = plat::FlushThrough(copy->work);
    if (!NT_SUCCESS(status)) {
        copy->unsaved = status;
    }
    const VolumeCan can = AskVolume(copy->folder);
    if (NT_SUCCESS(status) && !can.keepIds) {
        // Its bytes final, the copy is known by them where its id and its
        // times (which it takes next) do not last.
        status = PlatRecordFileContents(copy->record, copy->work);
    }
    if (NT_SUCCESS(status)) {
        const plat::EaList others{copy->eas, copy->easBytes, copy->easLast};
        status = plat::GiveAccess(copy->work, copy->form, can.hostForm,
                                  copy->eas != nullptr ? &others : nullptr);
    }
    if (NT_SUCCESS(status)) {
        // Read-only waits until the copy has the name: not every file system
        // lets a read-only file be moved.
        FILE_BASIC_INFORMATION writable = copy->basic;
        if (copy->ofAnother) {
            writable.CreationTime = writable.LastAccessTime = writable.LastWriteTime =
                writable.ChangeTime = LARGE_INTEGER{};
        }
        writable.FileAttributes &= ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SPARSE_FILE);
        if (writable.FileAttributes == 0) {
            writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        }
        status = plat::SetInformation(copy->work, &writable, sizeof writable, FileBasicInformation);
    }
    if (NT_SUCCESS(status) && copy->original != nullptr) {
        status = ShowUnchanged(copy->original, copy->checked, true);
    }
    PlatRecord* aside = nullptr;
    bool exchanged = false;
    bool moved = false;
    if (NT_SUCCESS(status)) {
        status = TakeName(copy, can, &aside, &exchanged);
        moved = NT_SUCCESS(status);
    }
    if (NT_SUCCESS(status) && copy->original != nullptr) {
        status = KeepWhatTheMoveLeft(copy, can.keepIds);
    }
    if (NT_SUCCESS(status)) {
        // The file that bore the short name has left the name, and the rest
        // goes through the copy's own handle, held across its move: whatever
        // stands at the name by now is never touched.
        plat::GiveShortName(copy->work, copy->shortName);
        if ((copy->basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
            status = plat::SetAttributes(copy->work, copy->basic.FileAttributes);
        }
    }
    if (!NT_SUCCESS(status) && moved) {
        // A copy that cannot be made read-only gives the name back to the
        // file, which the heal never changed.
        GiveNameBack(copy, exchanged);
    }
    if (!NT_SUCCESS(status)) {
        PlayBackAll(copy, &aside);
        Release(copy);
        return NT_SUCCESS(copy->unsaved) ? status : copy->unsaved;
    }
    // What the copy was given since its bytes (owner, group, mode, access
    // lists, extended attributes, times, attributes, read-only last) reaches
    // the disk through the copy itself, whose handle may write it though it
    // is read-only by now, and its new name through the folder, before the
    // file it replaced goes: where the disk does not save either, the heal
    // stops there, and the next run finishes it.
    status = plat::FlushThrough(copy->work);
    if (NT_SUCCESS(status)) {
        status = plat::FlushThrough(copy->folder);
    }
    if (!NT_SUCCESS(status)) {
        StopUnsaved(copy, &aside, status);
        Release(copy);
        return status;
    }
    if (copy->original == nullptr) {
        PlayBackAll(copy, &aside);
        Release(copy);
        return copy->unsaved;
    }
    // The last moment a write to the file can be seen before it goes: one
    // written since its check gets its name back, as it was never changed.
    status = ShowUnchanged(copy->original, copy->checked, true);
    if (!NT_SUCCESS(status)) {
        GiveNameBack(copy, exchanged);
        PlayBackAll(copy, &aside);
        Release(copy);
        return NT_SUCCESS(copy->unsaved) ? status : copy->unsaved;
    }
    const bool cleared =
        (copy->basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0 && copy->openUp;
    if (cleared) {
        plat::SetAttributes(copy->original, FILE_ATTRIBUTE_NORMAL);
    }
    plat::SetDeleteDisposition(copy->original);
    status = GiveFileItsOwn(copy, cleared);
    if (!NT_SUCCESS(status)) {
        // It stays moved aside, for the next run to give back and remove.
        FILE_DISPOSITION_INFORMATION stays{FALSE_B};
        plat::SetInformation(copy->original, &stays, sizeof stays, FileDispositionInformation);
        StopUnsaved(copy, &aside, status);
        Release(copy);
        return status;
    }
    // The rest is the playback's: the file moved aside shown gone, the copy
    // given the short name (where a FUSE driver kept the name it moved from
    // as its second while it was open, only now that it is closed), the
    // copy's record done with its move, the grant's with the file gone. A
    // file the disk would not let go waits for the next run, which removes
    // it, or where it cannot, gives it back its own access list.
    PlayBackAll(copy, &aside);
    Release(copy);
    return copy->unsaved;
}

void PlatDiscardWorkCopy(PlatWorkCopy* copy) {
    PlatRecord* none = nullptr;
    PlayBackAll(copy, &none);
    Release(copy);
}
