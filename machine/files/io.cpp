// Reads, writes, the end of file and the times of open files.
#include <cstring>
#include <utility>

#include "machine/files.h"
#include "machine/files/files.h"

namespace {

constexpr uint64_t kSector = 512;
constexpr uint64_t kKeepPosition = ~0ull;
constexpr uint32_t kMarkedFiles = kVfsGuestWritten | kVfsDownloaded | kVfsSample;

EmuProcess* ProcessOf(CpuContext* context) {
    return reinterpret_cast<EmuProcess*>(context->userSlots[kEmuSlotProcess]);
}

NTSTATUS Resolve(EmuProcess* process, uint64_t handle, uint32_t access, EmuFile** file) {
    EmuObject* object = nullptr;
    NTSTATUS status = EmuHandleResolve(process, handle, kEmuTypeFile, access, &object);
    *file = FileOf(object);
    return status;
}

bool IsDevice(const VfsNode* node) {
    return node->type == kVfsDeviceFile || node->type == kVfsVolumeLink;
}

bool Failed(uint32_t result) {
    return result & 0x80000000;
}

// Forwards to the node's store and remembers whether a write fell short, so
// a write from guest memory reports a store that refused its bytes.
class CheckedWrites final : public ZamtorBasSeekableStream {
public:
    explicit CheckedWrites(ZamtorBasSeekableStream* store) : store_(store) {}
    uint32_t ReadAt(int64_t position, void* buffer, uint32_t length, uint32_t* count) override {
        return store_->ReadAt(position, buffer, length, count);
    }
    uint32_t WriteAt(int64_t position, const void* data, uint32_t length,
                     uint32_t* count) override {
        uint32_t written = 0;
        const uint32_t result = store_->WriteAt(position, data, length, &written);
        if (Failed(result) || written != length)
            failed_ = true;
        if (count)
            *count = written;
        return result;
    }
    uint32_t GetSize(uint64_t* size) override { return store_->GetSize(size); }
    uint32_t SetSize(uint64_t size) override { return store_->SetSize(size); }
    bool failed() const { return failed_; }

private:
    ZamtorBasSeekableStream* store_;
    bool failed_ = false;
};

// Zeros the store from `from` up to the end of its last allocation unit, so
// bytes cut off by a shorter end never come back when the file grows again.
void ClearTail(VfsNode* node, uint64_t from, uint64_t to) {
    static const uint8_t kZeros[kSector] = {};
    if (!node->content)
        return;
    for (uint64_t at = from; at < to;) {
        const auto chunk = static_cast<uint32_t>(to - at < kSector ? to - at : kSector);
        uint32_t count = 0;
        if (Failed(node->content->WriteAt(static_cast<int64_t>(at), kZeros, chunk, &count)))
            return;
        at += chunk;
    }
}

}  // namespace

NTSTATUS EmuFileRead(CpuContext* context, uint64_t handle, uint64_t position, void* buffer,
                     uint64_t guestAddress, uint32_t length, uint32_t* count) {
    EmuFile* file = nullptr;
    if (NTSTATUS status = Resolve(ProcessOf(context), handle, FILE_READ_DATA, &file))
        return status;
    VfsNode* node = file->node;
    if (position == kKeepPosition)
        position = file->position;
    if (IsDevice(node)) {
        if (length % kSector)
            return STATUS_INVALID_PARAMETER;
        position &= ~(kSector - 1);
    }
    if (position > node->size)
        return STATUS_END_OF_FILE;
    uint64_t wanted = node->size - position < length ? node->size - position : length;
    if (wanted == 0) {
        *count = 0;
        return STATUS_SUCCESS;
    }
    node->flags |= kVfsRead;
    node->lastAccessTime = EmuCurrentFileTime(file->header.machine);
    const auto moved =
        static_cast<uint32_t>(wanted < kFileTransferLimit ? wanted : kFileTransferLimit);
    const auto at = static_cast<int64_t>(position);
    if (buffer) {
        uint32_t got = 0;
        if (!node->content || Failed(node->content->ReadAt(at, buffer, moved, &got)) || got > moved)
            got = 0;
        std::memset(static_cast<uint8_t*>(buffer) + got, 0, moved - got);
    } else if (node->content) {
        if (NTSTATUS status =
                EmuGuestStreamIo(context, kStreamToGuest, guestAddress, moved, node->content, at))
            return status;
    } else if (EmuGuestMemset(context, guestAddress, moved, 0) != kCpuStatusDone) {
        return STATUS_ACCESS_VIOLATION;
    }
    if (!(file->flagsAndAttributes & kFileFlagOverlapped))
        file->position = position + moved;
    *count = moved;
    return STATUS_SUCCESS;
}

NTSTATUS EmuFileWrite(CpuContext* context, uint64_t handle, uint64_t position, const void* buffer,
                      uint64_t guestAddress, uint32_t length, uint32_t* count) {
    EmuFile* file = nullptr;
    if (NTSTATUS status = Resolve(ProcessOf(context), handle, FILE_WRITE_DATA, &file))
        return status;
    VfsNode* node = file->node;
    if (length == 0) {
        *count = 0;
        return STATUS_SUCCESS;
    }
    if (position == kKeepPosition)
        position = file->position;
    if (IsDevice(node)) {
        if (length % kSector)
            return STATUS_INVALID_PARAMETER;
        if (position < kSector)
            node->flags |= kVfsEndChanged;
        position &= ~(kSector - 1);
    }
    // A store handed over by the host is never written, whatever the handle says.
    if (node->flags & kVfsReadOnlyContent)
        return STATUS_ACCESS_DENIED;
    if ((node->flags & kVfsSharedContent) && !EmuFileGrowStore(node))
        return STATUS_DISK_FULL;
    const uint32_t moved = length < kFileTransferLimit ? length : kFileTransferLimit;
    const uint64_t end = position + moved;
    if (end < position)
        return STATUS_INVALID_PARAMETER;
    if (end > node->allocatedSize) {
        // A device's size is fixed, so a write beyond it fails here too.
        if (!EmuVfsSetFileSize(node, end))
            return STATUS_DISK_FULL;
        node->flags |= kVfsAllocationGrown;
    }
    const auto at = static_cast<int64_t>(position);
    if (buffer) {
        uint32_t written = 0;
        if (Failed(node->content->WriteAt(at, buffer, moved, &written)) || written != moved)
            return STATUS_DISK_FULL;
    } else {
        CheckedWrites store(node->content);
        if (NTSTATUS status =
                EmuGuestStreamIo(context, kGuestToStream, guestAddress, moved, &store, at))
            return status;
        if (store.failed())
            return STATUS_DISK_FULL;
    }
    node->flags |= kVfsWrittenFlags;
    node->lastWriteTime = node->lastAccessTime = EmuCurrentFileTime(file->header.machine);
    if (end > node->size)
        node->size = end;
    if (!(file->flagsAndAttributes & kFileFlagOverlapped))
        file->position = end;
    *count = moved;
    return STATUS_SUCCESS;
}

NTSTATUS EmuFileSetEnd(EmuProcess* process, uint64_t handle) {
    EmuFile* file = nullptr;
    if (NTSTATUS status = Resolve(process, handle, FILE_WRITE_DATA, &file))
        return status;
    VfsNode* node = file->node;
    if (node->type != kVfsFile)
        return STATUS_INVALID_DEVICE_REQUEST;
    const uint64_t end = file->position;
    if (end < EmuFileMappedSize(node))
        return STATUS_USER_MAPPED_FILE;
    if ((node->flags & kVfsSharedContent) && !EmuFileGrowStore(node))
        return STATUS_DISK_FULL;
    const uint64_t oldSize = node->size;
    if (!EmuVfsSetFileSize(node, end))
        return STATUS_DISK_FULL;
    if (end < oldSize)
        ClearTail(node, end, oldSize < node->allocatedSize ? oldSize : node->allocatedSize);
    node->flags |= kVfsEndChanged;
    node->size = end;
    node->lastWriteTime = node->lastAccessTime = EmuCurrentFileTime(process->header.machine);
    return STATUS_SUCCESS;
}

NTSTATUS EmuFileSetTimes(CpuContext* context, uint64_t handle, const uint64_t* creation,
                         const uint64_t* lastAccess, const uint64_t* lastWrite) {
    EmuFile* file = nullptr;
    if (NTSTATUS status = Resolve(ProcessOf(context), handle, FILE_WRITE_ATTRIBUTES, &file))
        return status;
    VfsNode* node = file->node;
    EmuMachine* machine = file->header.machine;
    const uint64_t fixed = machine->settings.fixedFileTime;
    bool stomped = false;
    for (auto [given, stored] :
         {std::pair{creation, &node->creationTime}, std::pair{lastAccess, &node->lastAccessTime},
          std::pair{lastWrite, &node->lastWriteTime}}) {
        if (!given)
            continue;
        *stored = *given;
        stomped |= *given == fixed;
    }
    if (!stomped || !(node->flags & kMarkedFiles))
        return STATUS_SUCCESS;
    machine->behaviourFlags[0] |= kEmuBehaviourFileTime;
    EmuQueueBehaviourAlert(context);
    return kEmuStatusAlertQueued;
}
