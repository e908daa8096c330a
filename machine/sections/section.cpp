// Section objects: creation over a file, an image or the page file, opening
// by name, and the end of a section with the write-back of its dirty pages.
#include <cstdint>

#include "machine/sections.h"
#include "native/crt.h"

namespace {

constexpr uint32_t kSectionCharge = 8;  // per page of the frame array
constexpr uint32_t kImageRecordCharge = 208;
constexpr uint32_t kImageRowCharge = 24;
constexpr uint32_t kImageFileAccess = FILE_READ_DATA | FILE_EXECUTE;
constexpr uint32_t kOpenRefusedAccess = 0x0CE0FFE0;

bool NoFile(uint64_t handle) {
    return handle == 0 || static_cast<uint32_t>(handle) == 0xFFFFFFFF;
}

bool Executable(uint32_t protection) {
    return (protection & 0xFF) >= PAGE_EXECUTE;
}

// Opens the named section into a new handle; `granted` is masked by `mask`.
NTSTATUS OpenNamed(EmuProcess* process, const char* name, uint32_t access, uint32_t mask,
                   EmuObject** found, uint64_t* handle) {
    EmuMachine* machine = process->header.machine;
    NTSTATUS status = EmuObjectOpenByAnsiName(machine, name, &access, kEmuTypeSection, found);
    if (status)
        return status;
    if ((status = EmuHandleInsert(process, *found, access & mask, 0, 0, handle))) {
        EmuObjectDereference(machine, *found);
        *found = nullptr;
    }
    return status;
}

void Charge(EmuMachine* machine, EmuSection* section) {
    uint32_t extra = kSectionCharge * section->pages.count;
    if (section->image)
        extra += kImageRecordCharge + kImageRowCharge * section->image->numberOfSections;
    section->header.extraCharge = extra;
    machine->poolBytesInUse += extra;
    if (machine->poolBytesInUse > machine->poolBytesPeak)
        machine->poolBytesPeak = machine->poolBytesInUse;
}

void LinkToNode(EmuSection* section, VfsNode* node) {
    VfsSectionLink* link = &section->link;
    link->prev = node->lastSection;
    link->next = nullptr;
    if (node->lastSection)
        node->lastSection->next = link;
    else
        node->firstSection = link;
    node->lastSection = link;
    ++node->sectionCount;
}

void UnlinkFromNode(EmuSection* section, VfsNode* node) {
    VfsSectionLink* link = &section->link;
    if (link->prev)
        link->prev->next = link->next;
    else
        node->firstSection = link->next;
    if (link->next)
        link->next->prev = link->prev;
    else
        node->lastSection = link->prev;
    link->prev = link->next = nullptr;
    if (node->sectionCount)
        --node->sectionCount;
}

// The checks and the preparation of the file a section is made from; fills
// the kind, size and image record.
NTSTATUS PrepareFile(EmuProcess* process, const HandleEntry* entry, uint32_t protection,
                     uint64_t maximumSize, EmuSection* shape) {
    auto* file = reinterpret_cast<EmuFile*>(entry->object);
    VfsNode* node = file->node;
    const uint32_t access = entry->access;
    if (protection & SEC_IMAGE) {
        if (!(access & kImageFileAccess))
            return STATUS_ACCESS_DENIED;
        if (NTSTATUS status = EmuImageBuildRecord(node->content, node->size, &shape->image))
            return status;
        if (NTSTATUS status = EmuImageCheckLayout(shape->image))
            return status;
        if (process->handles.inUse >= process->handles.limit)
            return STATUS_INSUFFICIENT_RESOURCES;
        shape->kind = kSectionImage;
        shape->size = shape->image->sizeOfImage;
        return STATUS_SUCCESS;
    }
    const uint32_t low = protection & 0xFF;
    if (low != PAGE_NOACCESS && low != PAGE_WRITECOPY && !(access & FILE_READ_DATA))
        return STATUS_ACCESS_DENIED;
    if (Executable(protection) && !(access & FILE_EXECUTE))
        return STATUS_ACCESS_DENIED;
    if (EmuProtectionWritable(protection)) {
        if (!(access & FILE_WRITE_DATA))
            return STATUS_ACCESS_DENIED;
        if ((node->flags & kVfsSharedContent) && !EmuFileGrowStore(node))
            return STATUS_DISK_FULL;
    }
    uint64_t size = maximumSize ? maximumSize : node->size;
    if (size == 0)
        return STATUS_MAPPED_FILE_SIZE_ZERO;
    if (size > node->size) {
        if (low != PAGE_READWRITE)
            return STATUS_SECTION_TOO_BIG;
        if (!EmuVfsSetFileSize(node, size))
            return STATUS_DISK_FULL;
        node->size = size;
    }
    if (process->handles.inUse >= process->handles.limit)
        return STATUS_INSUFFICIENT_RESOURCES;
    shape->kind = kSectionFile;
    shape->size = size;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS EmuSectionCreate(EmuProcess* process, uint64_t fileHandle, uint32_t protection,
                          uint64_t maximumSize, const char* name, EmuSection** section,
                          uint64_t* handle) {
    *section = nullptr;
    EmuMachine* machine = process->header.machine;
    EmuObject* existing = nullptr;
    NTSTATUS opened = OpenNamed(process, name, kAccessMaximumAllowed, ~0u, &existing, handle);
    if (opened == STATUS_SUCCESS) {
        *section = reinterpret_cast<EmuSection*>(existing);
        return STATUS_OBJECT_NAME_EXISTS;
    }
    if (opened != STATUS_OBJECT_NAME_NOT_FOUND)
        return opened;
    const uint32_t low = protection & 0xFF;
    if (low == 0 || (low & (low - 1)))
        return STATUS_INVALID_PAGE_PROTECTION;
    EmuSection shape{};
    const HandleEntry* entry = nullptr;
    if (!NoFile(fileHandle)) {
        entry = EmuHandleLookup(process, fileHandle);
        if (!entry || !entry->object)
            return STATUS_INVALID_HANDLE;
        if (entry->object->type != kEmuTypeFile)
            return STATUS_OBJECT_TYPE_MISMATCH;
        if (NTSTATUS status = PrepareFile(process, entry, protection, maximumSize, &shape)) {
            CrtHeapFree(shape.image);
            return status;
        }
    } else {
        if (protection & SEC_IMAGE)
            return STATUS_INVALID_FILE_FOR_SECTION;
        if (maximumSize == 0)
            return STATUS_INVALID_PARAMETER;
        if (maximumSize > kSectionSizeLimit)
            return STATUS_SECTION_TOO_BIG;
        if (process->handles.inUse >= process->handles.limit)
            return STATUS_INSUFFICIENT_RESOURCES;
        shape.kind = kSectionPageFile;
        shape.size = (maximumSize + kVmPageMask) & ~kVmPageMask;
    }
    auto* made = reinterpret_cast<EmuSection*>(
        EmuObjectCreateAnsiName(machine, name, kEmuTypeSection, sizeof(EmuSection)));
    if (!made) {
        CrtHeapFree(shape.image);
        return STATUS_NO_MEMORY;
    }
    made->header.destroy = EmuSectionObjectClose;
    made->image = shape.image;
    made->kind = shape.kind;
    made->size = shape.size;
    made->protection = protection;
    if (EmuVmPageArrayInit(&made->pages, made->size) != 0) {
        EmuObjectDereference(machine, &made->header);
        return STATUS_NO_MEMORY;
    }
    Charge(machine, made);
    if (entry) {
        made->file = reinterpret_cast<EmuFile*>(entry->object);
        ++made->file->header.pointerCount;
        made->node = made->file->node;
        EmuVfsRetainNode(made->node);
        made->link.size = made->size;
        made->link.image = made->kind == kSectionImage;
        LinkToNode(made, made->node);
    }
    if (NTSTATUS status =
            EmuHandleInsert(process, &made->header, kSectionAllAccess, 0, 0, handle)) {
        EmuObjectDereference(machine, &made->header);
        return status;
    }
    *section = made;
    return STATUS_SUCCESS;
}

NTSTATUS EmuSectionOpen(EmuProcess* process, uint32_t desiredAccess, const char* name,
                        uint64_t* handle) {
    if (desiredAccess & kOpenRefusedAccess)
        return STATUS_ACCESS_DENIED;
    EmuObject* found = nullptr;
    return OpenNamed(process, name, desiredAccess, kSectionAllAccess, &found, handle);
}

void EmuSectionObjectClose(EmuMachine* machine, EmuObject* object) {
    auto* section = reinterpret_cast<EmuSection*>(object);
    VfsNode* node = section->node;
    if (section->pages.frames) {
        if (section->kind == kSectionFile && EmuProtectionWritable(section->protection) && node &&
            node->content && EmuVmFlushPageArray(&section->pages, node->content))
            node->flags |= kVfsWrittenFlags;
        for (uint32_t i = 0; i < section->pages.count; ++i)
            if (VmFrame* frame = section->pages.frames[i])
                EmuVmDropFrame(&machine->framePool, frame);
        CrtHeapFree(section->pages.frames);
        section->pages = VmPageArray{};
    }
    CrtHeapFree(section->image);
    section->image = nullptr;
    if (!node)
        return;
    UnlinkFromNode(section, node);
    if (!machine->tearingDown)
        EmuObjectDereference(machine, &section->file->header);
    section->file = nullptr;
    section->node = nullptr;
    EmuVfsReleaseNode(node);
}
