// The C runtime's descriptors: _open and _wopen, _read, _write, _lseek,
// _close, _unlink and _wunlink. A descriptor is the file's handle itself;
// there is no descriptor table, and no errno or last error is set.
#include "api/api_ids.h"
#include "api/crt/text.h"
#include "api/files.h"
#include "api/files/guest.h"
#include "machine/files.h"
#include "machine/objects.h"

using apifiles::Trace;
using apifiles::TraceOpen;

namespace {

constexpr uint64_t kFailed = 0xFFFFFFFF;  // -1 as 32 bits
constexpr uint32_t kAccessDelete = 0x10000;

// oflag bits.
constexpr uint32_t kOpenAccessMask = 0x3;
constexpr uint32_t kOpenRandom = 0x10;
constexpr uint32_t kOpenSequential = 0x20;
constexpr uint32_t kOpenTemporary = 0x40;
constexpr uint32_t kOpenCreate = 0x100;
constexpr uint32_t kOpenShortLived = 0x1000;
// pmode's write permission.
constexpr uint32_t kPermitWrite = 0x80;

constexpr uint32_t kAttributeReadOnly = 0x1;
constexpr uint32_t kAttributeNormal = 0x80;
constexpr uint32_t kAttributeTemporary = 0x100;
constexpr uint32_t kFlagDeleteOnClose = 0x4000000;
constexpr uint32_t kFlagSequentialScan = 0x8000000;
constexpr uint32_t kFlagRandomAccess = 0x10000000;

// _O_RDONLY, _O_WRONLY, _O_RDWR.
constexpr uint32_t kOpenAccess[3] = {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE};
// By _O_CREAT, _O_TRUNC and _O_EXCL (oflag bits 8 to 10): _O_EXCL matters
// only with _O_CREAT.
constexpr uint32_t kOpenDisposition[8] = {
    kFileOpenExisting, kFileOpenAlways, kFileTruncateExisting, kFileCreateAlways,
    kFileOpenExisting, kFileCreateNew,  kFileTruncateExisting, kFileCreateNew,
};

uint32_t OpenAttributes(uint32_t oflag, uint32_t pmode) {
    uint32_t attributes =
        (oflag & kOpenCreate) && !(pmode & kPermitWrite) ? kAttributeReadOnly : kAttributeNormal;
    if (oflag & kOpenTemporary)
        attributes |= kFlagDeleteOnClose;
    if (oflag & kOpenShortLived)
        attributes |= kAttributeTemporary;
    if (oflag & kOpenSequential)
        attributes |= kFlagSequentialScan;
    else if (oflag & kOpenRandom)
        attributes |= kFlagRandomAccess;
    return attributes;
}

// RAX = the handle, or -1 as 32 bits.
void OpenDescriptor(CpuContext* context, const char* name, uint32_t oflag, uint32_t pmode) {
    context->gpr[kCpuRax] = kFailed;
    if ((oflag & kOpenAccessMask) == kOpenAccessMask)
        return;
    uint32_t access = kOpenAccess[oflag & kOpenAccessMask];
    uint32_t share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    if (oflag & kOpenTemporary) {
        access |= kAccessDelete;
        share |= FILE_SHARE_DELETE;
    }
    uint64_t handle = 0;
    if (EmuFileOpen(ApiCallerProcess(context), name, access, share,
                    kOpenDisposition[(oflag >> 8) & 7], OpenAttributes(oflag, pmode), &handle,
                    nullptr, 0) == STATUS_SUCCESS)
        context->gpr[kCpuRax] = handle;
}

// filename, oflag, pmode.
ApiStatus ApiOpenWorker(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    ApiPathName name;
    bool fits;
    if (CpuStatus status = ApiReadPathName(context, mode, args[0], name, &fits, kFailed))
        return status;
    const auto oflag = static_cast<uint32_t>(args[1]);
    // Both forms trace as _open.
    TraceOpen(context, kApiTraceMsvcrt__open, name, oflag);
    if (fits)
        OpenDescriptor(context, name, oflag, static_cast<uint32_t>(args[2]));
    Trace(context, static_cast<uint16_t>(context->gpr[kCpuRax]));
    return 0;
}

// filename: RAX = 0, or -1 as 32 bits.
ApiStatus ApiUnlinkWorker(CpuContext* context, uint64_t address, GuestStringMode mode) {
    ApiPathName name;
    bool fits;
    if (CpuStatus status = ApiReadPathName(context, mode, address, name, &fits, kFailed))
        return status;
    if (fits)
        context->gpr[kCpuRax] =
            EmuFileDelete(ApiCallerProcess(context), name) == STATUS_SUCCESS ? 0 : kFailed;
    return 0;
}

// A descriptor is an int: the low half of its argument.
uint64_t Descriptor(uint64_t argument) {
    return static_cast<uint32_t>(argument);
}

// _read and _write: descriptor, buffer, count; RAX = the bytes moved.
ApiStatus MoveBytes(CpuContext* context, const uint64_t* args, uint16_t code,
                    apifiles::Transfer transfer, uint64_t failure) {
    const uint64_t descriptor = Descriptor(args[0]);
    Trace(context, code);
    Trace(context, static_cast<uint16_t>(descriptor));
    uint32_t moved = 0;
    const NTSTATUS status =
        transfer(context, descriptor, ~0ull, args[1], static_cast<uint32_t>(args[2]), &moved);
    context->gpr[kCpuRax] = status ? failure : moved;
    return 0;
}

}  // namespace

ApiStatus ApiOpen(CpuContext* context, const uint64_t* args) {
    return ApiOpenWorker(context, args, kGuestString8);
}

ApiStatus ApiWopen(CpuContext* context, const uint64_t* args) {
    return ApiOpenWorker(context, args, kGuestString16To8);
}

// descriptor, buffer, count. A raw device takes whole sectors only, from the
// sector the position lies in.
ApiStatus ApiRead(CpuContext* context, const uint64_t* args) {
    return MoveBytes(context, args, kApiTraceMsvcrt__read, apifiles::Read, kFailed);
}

// descriptor, buffer, count: a failure is -1 in all 64 bits.
ApiStatus ApiWrite(CpuContext* context, const uint64_t* args) {
    return MoveBytes(context, args, kApiTraceMsvcrt__write, apifiles::Write, ~0ull);
}

// descriptor, offset (long), origin: RAX = the whole new position.
ApiStatus ApiLseek(CpuContext* context, const uint64_t* args) {
    uint64_t position;
    const NTSTATUS status = ApiSeekFile(context, Descriptor(args[0]), ApiInt32(args[1]),
                                        static_cast<uint32_t>(args[2]), &position);
    context->gpr[kCpuRax] = status ? kFailed : position;
    return 0;
}

// descriptor.
ApiStatus ApiClose(CpuContext* context, const uint64_t* args) {
    const NTSTATUS status = EmuHandleClose(ApiCallerProcess(context), Descriptor(args[0]));
    context->gpr[kCpuRax] = status ? kFailed : 0;
    return 0;
}

ApiStatus ApiUnlink(CpuContext* context, const uint64_t* args) {
    return ApiUnlinkWorker(context, args[0], kGuestString8);
}

ApiStatus ApiWunlink(CpuContext* context, const uint64_t* args) {
    return ApiUnlinkWorker(context, args[0], kGuestString16To8);
}
