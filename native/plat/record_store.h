// The store of the program's records: the records' folder, checked before
// every use, and the records in it, written through to the disk before
// their step, held while their work goes on, read back whole and deleted
// only once their work is shown done.
#pragma once

#include "native/plat.h"
#include "native/plat/internal.h"
#include "native/plat/record_format.h"

struct PlatRecord {
    HANDLE file;     // the record, held unshared but for reading while its work goes on
    uint8_t* bytes;  // what it says (heap), as written
    ULONG length;
};

namespace plat {

// A record's name: 16 upper-case hexadecimal digits and ".rec".
constexpr size_t kRecordNameUnits = 20;
// The records' folder's name inside the program's folder.
constexpr char16_t kRecordFolderName[] = u"Records";

// The records' folder inside the program's folder, both opened as
// themselves and checked through their handles: real folders, the running
// account's (or Local System's, the Administrators'), writable by no one
// else. With `create` they are made where missing, the program's alone
// whatever the umask; with `mend` one the program owns that others may
// write is made its alone. `*wrong` says which folder is at fault.
PlatFolderFault OpenRecordFolder(bool create, bool mend, HANDLE* folder, const char16_t** wrong,
                                 NTSTATUS* status);

// Writes a new record of `length` bytes (heap, taken over) in the records'
// folder, through to the disk with its name; on failure `*record` is null.
// A record that would not be read back whole is never written.
NTSTATUS WriteNewRecord(PlatRecord** record, uint8_t* bytes, ULONG length);
// Closes a record the run holds, deleted first when `done`, and sets it
// null (null: nothing).
void ReleaseRecord(PlatRecord** record, bool done);

// The whole record (heap, `*length` bytes, none for an empty one) read
// through its handle: STATUS_SUCCESS, or why it could not be read. One
// longer than any record is read as its mark alone.
NTSTATUS ReadWholeRecord(HANDLE record, uint8_t** bytes, ULONG* length);
// Whether `name` is one the program gives its records.
bool IsRecordName(const char16_t* name);
// The names of the records' folder named as records are, listed to the end
// before any is handled (heap, `*count` of kRecordNameUnits + 1 units each);
// false when the listing broke off.
bool ListRecordNames(HANDLE folder, char16_t** names, size_t* count);
// The longest name a file system gives a file.
constexpr size_t kListedNameUnits = 255;
// The names of all the records' folder's files, whatever their names, as
// ListRecordNames lists them (`*count` of kListedNameUnits + 1 units each):
// a record renamed is still one.
bool ListRecordFolder(HANDLE folder, char16_t** names, size_t* count);
// Deletes a record through its handle (DELETE access), which it closes, and
// shows it gone from the records' folder.
void DeleteRecord(HANDLE folder, const char16_t* name, HANDLE* record);
// The end of a step, the one way its records go: what the step changed
// written through to the disk, then its records deleted. `flushes` are
// flushed in order (null ones passed over): the files the step changed,
// through handles that may write their data, then their folders, through
// handles that may add files. Only once every one is on the disk are the
// `records` (handles with DELETE access; null ones passed over) deleted,
// closed and set null, in their order. A flush that fails stops the step
// there: every record stays open for its caller to keep, and the flush's
// status is returned.
NTSTATUS CommitStep(const HANDLE* flushes, size_t flushCount, HANDLE* const* records,
                    size_t count);

}  // namespace plat
