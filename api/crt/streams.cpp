// The C runtime's streams: fopen and _wfopen, fclose, fread, fwrite, fseek,
// ftell, fprintf and fwprintf, fputc and fputwc, fputs and fputws, and
// _filbuf. Each call reads the guest's FILE record for its handle and flags
// and moves its bytes through the machine's files at once.
#include "api/api_ids.h"
#include "api/crt/files.h"
#include "api/crt/text.h"
#include "api/errors.h"
#include "api/files.h"
#include "api/files/guest.h"
#include "machine/files.h"
#include "machine/format.h"

using apifiles::Trace;
using apifiles::Tracing;

namespace {

constexpr uint64_t kEof = 0xFFFFFFFF;
constexpr uint64_t kKeepPosition = ~0ull;
constexpr uint32_t kModeLimit = 15;
constexpr uint32_t kPutsLimit = 8192;  // bytes, terminator included
constexpr uint32_t kPrintBlock = 4096;
constexpr uint32_t kFileCurrent = 1;
constexpr uint32_t kFileEnd = 2;

struct Stream {
    uint32_t flags;
    uint64_t handle;
};

// A fault ends the call with its status.
CpuStatus ReadStream(CpuContext* context, uint64_t address, Stream* stream) {
    CpuStatus status;
    if (ApiLongMode(context)) {
        GuestFile64 record{};
        status = context->read(context, address, sizeof record, &record);
        *stream = {record.flag, record.file};
    } else {
        GuestFile32 record{};
        status = context->read(context, address, sizeof record, &record);
        *stream = {record.flag, record.file};
    }
    return status ? ApiFault(context, status) : 0;
}

// The record written again over itself; the status of that write.
CpuStatus RewriteStream(CpuContext* context, uint64_t address, const Stream& stream,
                        uint32_t flags) {
    context->lastStatus = 0;
    return ApiWriteGuestFileRecord(context, address, stream.handle, flags) ? 0
                                                                           : context->lastStatus;
}

// A size times a count without wrapping: no file holds more than 32 bits.
uint32_t ItemBytes(uint64_t size, uint64_t count) {
    uint64_t bytes;
    if (__builtin_mul_overflow(size, count, &bytes) || bytes > 0xFFFFFFFF)
        return 0xFFFFFFFF;
    return static_cast<uint32_t>(bytes);
}

// fread and fwrite: buffer, size, count, stream. RAX = the whole items
// moved; `fewer` tells a transfer that moved fewer than asked for.
ApiStatus MoveItems(CpuContext* context, const uint64_t* args, uint16_t code,
                    apifiles::Transfer transfer, Stream* stream, bool* fewer) {
    const uint64_t size = args[1];
    const uint64_t count = args[2];
    context->gpr[kCpuRax] = 0;
    if (!size || !count)
        return 0;
    if (CpuStatus status = ReadStream(context, args[3], stream))
        return status;
    Trace(context, code);
    Trace(context, static_cast<uint16_t>(args[3]));
    uint32_t moved = 0;
    if (transfer(context, stream->handle, kKeepPosition, args[0], ItemBytes(size, count), &moved))
        return 0;
    const uint64_t items = moved / size;
    context->gpr[kCpuRax] = items;
    *fewer = items < count;
    return 0;
}

struct OpenMode {
    char letter;
    uint32_t access;
    uint32_t share;
    uint32_t disposition;
    uint32_t flags;
};

constexpr OpenMode kOpenModes[] = {
    {'r', GENERIC_READ, FILE_SHARE_READ, kFileOpenExisting, kCrtIoRead},
    {'w', GENERIC_WRITE, 0, kFileCreateAlways, kCrtIoWrite},
    {'a', GENERIC_WRITE, FILE_SHARE_READ, kFileOpenAlways, kCrtIoWrite},
};

// RAX = the new record, or 0. Only the mode's second character is looked at
// for '+', so "rb+" stays read-only.
void OpenStream(CpuContext* context, const char* name, const char* text) {
    context->gpr[kCpuRax] = 0;
    const OpenMode* mode = nullptr;
    for (const OpenMode& row : kOpenModes)
        if (row.letter == text[0])
            mode = &row;
    if (!mode)
        return;
    uint32_t access = mode->access;
    uint32_t flags = mode->flags;
    if (text[1] == '+') {
        access = GENERIC_READ | GENERIC_WRITE;
        flags = kCrtIoReadWrite;
    }
    EmuProcess* process = ApiCallerProcess(context);
    uint64_t handle = 0;
    if (NTSTATUS status = EmuFileOpen(process, name, access, mode->share, mode->disposition, 0,
                                      &handle, nullptr, 0)) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
        return;
    }
    uint64_t position;
    if (mode->letter == 'a')
        ApiSeekFile(context, handle, 0, kFileEnd, &position);
    const uint64_t record = ApiWriteGuestFileRecord(context, 0, handle, flags);
    if (!record)
        EmuCloseHandle(process, handle);
    context->gpr[kCpuRax] = record;
}

// filename, mode.
ApiStatus ApiFopenWorker(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    ApiPathName name;
    bool fits;
    char text[kModeLimit + 1];
    uint32_t modeStored = 0;
    if (CpuStatus status = ApiReadPathName(context, mode, args[0], name, &fits, 0))
        return status;
    if (CpuStatus status =
            EmuReadGuestString(context, mode, args[1], sizeof text, text, &modeStored))
        return ApiFault(context, status);
    // Both forms trace as fopen.
    if (Tracing(context)) {
        EmuTraceWord(context, kApiTraceMsvcrt_fopen);
        EmuTraceHashString(context, name);
        EmuTraceHashString(context, text);
    }
    if (fits)
        OpenStream(context, name, text);
    Trace(context, static_cast<uint16_t>(context->gpr[kCpuRax]));
    return 0;
}

// stream, format, ...: the text goes through a block of the default heap,
// and no more than the block holds reaches the file.
ApiStatus ApiFprintfWorker(CpuContext* context, const uint64_t* args, uint8_t wide) {
    Stream stream;
    if (CpuStatus status = ReadStream(context, args[0], &stream))
        return status;
    const uint64_t block = ApiDefaultHeapAlloc(context, kPrintBlock);
    if (!block) {
        context->gpr[kCpuRax] = kEof;
        return 0;
    }
    const uint32_t unit = wide ? 2 : 1;
    context->lastStatus = 0;
    const uint32_t produced =
        EmuGuestFormat(context, wide, block, kPrintBlock, args[1], ApiVariadicList(context, 2));
    const CpuStatus fault = context->lastStatus;
    const uint32_t held = produced < kPrintBlock / unit ? produced : kPrintBlock / unit;
    uint32_t written = 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (!fault && held)
        status = EmuFileWrite(context, stream.handle, kKeepPosition, nullptr, block, held * unit,
                              &written);
    ApiDefaultHeapFree(context, block);
    if (fault)
        return ApiFault(context, fault);
    context->gpr[kCpuRax] = status ? 0 : written / unit;
    return 0;
}

// text, stream; the wide form keeps the low byte of each unit.
ApiStatus ApiFputsWorker(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    Stream stream;
    if (CpuStatus status = ReadStream(context, args[1], &stream))
        return status;
    char text[kPutsLimit];
    uint32_t stored = 0;
    if (CpuStatus status = EmuReadGuestString(context, mode, args[0], sizeof text, text, &stored))
        return ApiFault(context, status);
    uint32_t written = 0;
    const NTSTATUS status =
        EmuFileWrite(context, stream.handle, kKeepPosition, text, 0, stored, &written);
    context->gpr[kCpuRax] = status ? kEof : written;
    return 0;
}

}  // namespace

uint64_t ApiWriteGuestFileRecord(CpuContext* context, uint64_t address, uint64_t handle,
                                 uint32_t flags) {
    GuestFile32 narrow{};
    GuestFile64 wide{};
    narrow.flag = wide.flag = flags;
    narrow.file = wide.file = static_cast<uint32_t>(handle);
    const bool longMode = ApiLongMode(context);
    void* record = longMode ? static_cast<void*>(&wide) : &narrow;
    const uint32_t size = longMode ? sizeof wide : sizeof narrow;
    const bool allocated = address == 0;
    if (allocated && !(address = ApiDefaultHeapAlloc(context, size)))
        return 0;
    if (CpuStatus status = context->write(context, address, size, record)) {
        context->lastStatus = status;
        if (allocated)
            ApiDefaultHeapFree(context, address);
        return 0;
    }
    return address;
}

ApiStatus ApiFopen(CpuContext* context, const uint64_t* args) {
    return ApiFopenWorker(context, args, kGuestString8);
}

ApiStatus ApiWfopen(CpuContext* context, const uint64_t* args) {
    return ApiFopenWorker(context, args, kGuestString16To8);
}

// stream. A record that is no block of the default heap is left alone.
ApiStatus ApiFclose(CpuContext* context, const uint64_t* args) {
    Stream stream;
    if (CpuStatus status = ReadStream(context, args[0], &stream))
        return status;
    EmuCloseHandle(ApiCallerProcess(context), stream.handle);
    ApiDefaultHeapFree(context, args[0]);
    context->gpr[kCpuRax] = 0;
    return 0;
}

// buffer, size, count, stream: the end-of-file mark goes on when fewer
// items came than were asked for.
ApiStatus ApiFread(CpuContext* context, const uint64_t* args) {
    Stream stream{};
    bool fewer = false;
    if (CpuStatus status =
            MoveItems(context, args, kApiTraceMsvcrt_fread, apifiles::Read, &stream, &fewer))
        return status;
    return fewer ? RewriteStream(context, args[3], stream, stream.flags | kCrtIoEof) : 0;
}

// buffer, size, count, stream.
ApiStatus ApiFwrite(CpuContext* context, const uint64_t* args) {
    Stream stream{};
    bool fewer = false;
    return MoveItems(context, args, kApiTraceMsvcrt_fwrite, apifiles::Write, &stream, &fewer);
}

// stream, offset (long), origin; the end-of-file mark goes first.
ApiStatus ApiFseek(CpuContext* context, const uint64_t* args) {
    Stream stream;
    if (CpuStatus status = ReadStream(context, args[0], &stream))
        return status;
    if (CpuStatus status = RewriteStream(context, args[0], stream, stream.flags & ~kCrtIoEof))
        return status;
    uint64_t position;
    const NTSTATUS status = ApiSeekFile(context, stream.handle, ApiInt32(args[1]),
                                        static_cast<uint32_t>(args[2]), &position);
    context->gpr[kCpuRax] = status ? kEof : 0;
    return 0;
}

// stream; the whole 64-bit position.
ApiStatus ApiFtell(CpuContext* context, const uint64_t* args) {
    Stream stream;
    if (CpuStatus status = ReadStream(context, args[0], &stream))
        return status;
    uint64_t position;
    const NTSTATUS status = ApiSeekFile(context, stream.handle, 0, kFileCurrent, &position);
    context->gpr[kCpuRax] = status ? kEof : position;
    return 0;
}

ApiStatus ApiFprintf(CpuContext* context, const uint64_t* args) {
    return ApiFprintfWorker(context, args, 0);
}

ApiStatus ApiFwprintf(CpuContext* context, const uint64_t* args) {
    return ApiFprintfWorker(context, args, 1);
}

// character, stream; fputwc too writes the low byte alone.
ApiStatus ApiFputc(CpuContext* context, const uint64_t* args) {
    Stream stream;
    if (CpuStatus status = ReadStream(context, args[1], &stream))
        return status;
    const auto byte = static_cast<uint8_t>(args[0]);
    uint32_t written = 0;
    const NTSTATUS status =
        EmuFileWrite(context, stream.handle, kKeepPosition, &byte, 0, 1, &written);
    context->gpr[kCpuRax] = status ? kEof : static_cast<uint32_t>(args[0]);
    return 0;
}

ApiStatus ApiFputs(CpuContext* context, const uint64_t* args) {
    return ApiFputsWorker(context, args, kGuestString8);
}

ApiStatus ApiFputws(CpuContext* context, const uint64_t* args) {
    return ApiFputsWorker(context, args, kGuestString16To8);
}

// stream: the next byte, 0 at the end (marked in the record), EOF beyond it.
ApiStatus ApiFilbuf(CpuContext* context, const uint64_t* args) {
    Stream stream;
    if (CpuStatus status = ReadStream(context, args[0], &stream))
        return status;
    uint8_t byte = 0;
    uint32_t read = 0;
    if (EmuFileRead(context, stream.handle, kKeepPosition, &byte, 0, 1, &read)) {
        context->gpr[kCpuRax] = kEof;
        return 0;
    }
    context->gpr[kCpuRax] = byte;
    return read ? 0 : RewriteStream(context, args[0], stream, stream.flags | kCrtIoEof);
}
