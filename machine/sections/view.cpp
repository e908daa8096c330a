// Views: mapping a section into a process's address space, the page entries
// of data and image views, how their pages are filled on first touch, and
// unmapping.
#include <cstring>

#include "machine/sections.h"
#include "native/crt.h"

namespace {

constexpr uint64_t kViewAlignment = 0x10000;
constexpr uint64_t kPreferredBaseFloor = 0xFFFF;
constexpr uint32_t kFlatImagePage = 0x520007;
constexpr uint32_t kImagePage = kVmPageImageView | kVmPageImageShared;
constexpr uint32_t kImageWriteRights = kVmPageWrite | kVmPageWriteCopy;

uint64_t PageUp(uint64_t value) {
    return (value + kVmPageMask) & ~kVmPageMask;
}

// A data page: the bytes of the node's current store at the page's section
// offset, zeros past what it holds; page-file sections are all zeros.
bool FillDataPage(const EmuView* view, const VmPageEntry* /*entry*/, uint64_t offset,
                  uint8_t* page) {
    const VfsNode* node = view->section->node;
    uint32_t count = 0;
    if (!node || !node->content ||
        (node->content->ReadAt(static_cast<int64_t>(offset), page, kVmPageSize, &count) &
         0x80000000) ||
        count > kVmPageSize)
        count = 0;
    std::memset(page + count, 0, kVmPageSize - count);
    return true;
}

bool FillImagePage(const EmuView* view, const VmPageEntry* entry, uint64_t offset, uint8_t* page) {
    return EmuImageReadPage(view->section->image, static_cast<const ImageRow*>(entry->imageRow),
                            static_cast<uint32_t>(offset), page) == STATUS_SUCCESS;
}

uint32_t ImageRights(uint32_t characteristics) {
    uint32_t rights = kImagePage;
    if (characteristics & kImageScnExecute)
        rights |= kVmPageExecute;
    if (characteristics & kImageScnRead)
        rights |= kVmPageRead;
    if (characteristics & kImageScnWrite)
        rights |= kImageWriteRights;
    // Shared sections stay shared when written.
    if (characteristics & kImageScnShared)
        rights &= ~(kVmPageImageShared | kVmPageWriteCopy);
    return rights;
}

void SetEntries(VmPageMap* map, EmuView* view, uint64_t first, uint64_t end, uint32_t flags,
                const ImageRow* row) {
    for (uint64_t page = first; page < end; page += kVmPageSize) {
        VmPageEntry* entry = EmuVmWalk(map, page);
        *entry = VmPageEntry{};
        entry->flags = flags;
        entry->view = view;
        entry->imageRow = row;
    }
}

EmuView* ViewCreate(EmuSection* section, uint64_t base, uint64_t size, uint64_t offset,
                    uint32_t protection, uint32_t flags) {
    auto* view = static_cast<EmuView*>(CrtHeapAlloc(sizeof(EmuView)));
    if (!view)
        return nullptr;
    *view = EmuView{};
    view->flags = section->kind | flags;
    view->section = section;
    view->base = base;
    view->size = size;
    view->end = base + size;
    view->sectionOffset = offset;
    view->protection = protection;
    view->pages = &section->pages;
    view->fill = section->kind == kSectionImage ? FillImagePage : FillDataPage;
    return view;
}

void LinkView(EmuProcess* process, EmuView* view) {
    view->prev = process->lastView;
    view->next = nullptr;
    if (process->lastView)
        process->lastView->next = view;
    else
        process->firstView = view;
    process->lastView = view;
    ++view->section->viewCount;
    ++view->section->header.pointerCount;
}

void UnlinkView(EmuProcess* process, EmuView* view) {
    if (view->prev)
        view->prev->next = view->next;
    else
        process->firstView = view->next;
    if (view->next)
        view->next->prev = view->prev;
    else
        process->lastView = view->prev;
    view->prev = view->next = nullptr;
}

void Report(const EmuView* view, EmuViewReport* report) {
    if (!report)
        return;
    report->base = view->base;
    report->size = view->size;
    report->sectionOffset = view->sectionOffset;
    report->sectionSize = view->section->size;
    report->sectionProtection = view->section->protection;
    report->viewProtection = view->protection;
    report->viewFlags = view->flags;
}

// A free 64 KB-aligned place for `length` bytes, or kVmNoRoom.
uint64_t FreePlace(EmuProcess* process, uint64_t length, uint32_t allocationType) {
    return allocationType & MEM_TOP_DOWN ? EmuVmFindFreeTopDown(process, length, kViewAlignment)
                                         : EmuVmFindFreeBottomUp(process, length, kViewAlignment);
}

}  // namespace

int32_t EmuVmMapView(EmuProcess* process, EmuView* view, uint32_t rights) {
    VmPageMap* map = &process->pageMap;
    if (EmuVmReserveTables(map, view->base, view->size / kVmPageSize) != 0)
        return -1;
    SetEntries(map, view, view->base, view->end, rights | kVmPageDataView, nullptr);
    return 0;
}

int32_t EmuVmMapImage(EmuProcess* process, EmuView* view) {
    VmPageMap* map = &process->pageMap;
    if (EmuVmReserveTables(map, view->base, view->size / kVmPageSize) != 0)
        return -1;
    const ImageRecord* image = view->section->image;
    if (image->sectionAlignment < kVmPageSize) {
        SetEntries(map, view, view->base, view->end, kFlatImagePage, &image->rows[0]);
        return 0;
    }
    // Rows are laid out by RVA; the view shows [offset, offset + size) of them.
    const uint64_t first = view->sectionOffset;
    const uint64_t last = view->sectionOffset + view->size;
    for (uint32_t i = 0; i < image->rowCount; ++i) {
        const ImageRow& row = image->rows[i];
        uint64_t start = row.virtualAddress & ~kVmPageMask;
        uint64_t end = PageUp(uint64_t{row.virtualAddress} + row.mappedSize);
        if (start < first)
            start = first;
        if (end > last)
            end = last;
        if (start < end)
            SetEntries(map, view, view->base + (start - first), view->base + (end - first),
                       ImageRights(row.characteristics), &row);
    }
    return 0;
}

NTSTATUS EmuSectionMapView(EmuProcess* process, EmuSection* section, uint64_t sectionOffset,
                           uint64_t viewSize, uint32_t allocationType, uint32_t protection,
                           uint64_t* base, EmuViewReport* report) {
    const uint64_t wanted = *base;
    *base = 0;
    if (EmuProcessIsExiting(process))
        return STATUS_PROCESS_IS_TERMINATING;
    if (!section)
        return STATUS_INVALID_PARAMETER;
    const int32_t rights = EmuVmProtectToRights(protection);
    if (rights < 0)
        return STATUS_INVALID_PAGE_PROTECTION;
    if ((EmuProtectionWritable(protection) && !EmuProtectionWritable(section->protection)) ||
        ((protection & 0xFF) >= PAGE_EXECUTE && (section->protection & 0xFF) < PAGE_EXECUTE))
        return STATUS_ACCESS_DENIED;
    const uint64_t offsetUnit = section->kind & kSectionSmallOffsets ? kVmPageSize : kViewAlignment;
    if (wanted % kViewAlignment || sectionOffset % offsetUnit)
        return STATUS_MAPPED_ALIGNMENT;
    if (sectionOffset >= section->size || viewSize > section->size - sectionOffset)
        return STATUS_INVALID_VIEW_SIZE;
    const uint64_t length = PageUp(viewSize ? viewSize : section->size - sectionOffset);
    const bool image = (section->kind & kSectionKindMask) == kSectionImage;
    const bool whole = image && sectionOffset == 0 && length == PageUp(section->size);
    uint64_t at = wanted;
    VmRegion* region = nullptr;
    const uint32_t regionType = image ? MEM_IMAGE : MEM_MAPPED;
    const uint32_t regionProtection = image ? PAGE_EXECUTE_WRITECOPY : protection;
    if (!at && image && whole && section->image->imageBase > kPreferredBaseFloor) {
        at = section->image->imageBase & ~(kViewAlignment - 1);
        region = EmuVmInsertRegion(process, at, length, regionType, regionProtection);
    }
    if (!region) {
        if (!wanted && (at = FreePlace(process, length, allocationType)) == kVmNoRoom)
            return STATUS_NO_MEMORY;
        region = EmuVmInsertRegion(process, at, length, regionType, regionProtection);
        if (!region)
            return STATUS_CONFLICTING_ADDRESSES;
    }
    uint32_t flags = 0;
    if (whole)
        flags |= kViewWholeImage;
    if (!image && EmuProtectionWritable(protection) && section->node)
        flags |= kViewWritableFile;
    EmuView* view = ViewCreate(section, at, length, sectionOffset, protection, flags);
    const int32_t mapped = !view   ? -1
                           : image ? EmuVmMapImage(process, view)
                                   : EmuVmMapView(process, view, uint32_t(rights));
    if (mapped != 0) {
        if (view)
            EmuVmUnmapPages(&process->pageMap, at, length / kVmPageSize);
        CrtHeapFree(view);
        EmuVmRemoveRegion(process, region);
        return STATUS_NO_MEMORY;
    }
    LinkView(process, view);
    Report(view, report);
    *base = at;
    return image && at != section->image->imageBase ? STATUS_IMAGE_NOT_AT_BASE : STATUS_SUCCESS;
}

NTSTATUS EmuSectionUnmapView(EmuProcess* process, uint64_t address, EmuViewReport* report) {
    if (EmuProcessIsExiting(process))
        return STATUS_PROCESS_IS_TERMINATING;
    for (EmuView* view = process->firstView; view; view = view->next) {
        if (address < view->base || address >= view->end)
            continue;
        Report(view, report);
        EmuSectionFreeView(process, view);
        return STATUS_SUCCESS;
    }
    return STATUS_NOT_MAPPED_VIEW;
}

void EmuSectionFreeView(EmuProcess* process, EmuView* view) {
    // Dirty marks go into the frames, so the section's write-back still sees them.
    EmuVmUnmapPages(&process->pageMap, view->base, view->size / kVmPageSize);
    EmuVmRemoveRegionAt(process, view->base);
    UnlinkView(process, view);
    EmuSection* section = view->section;
    --section->viewCount;
    CrtHeapFree(view);
    EmuMachine* machine = process->header.machine;
    if (!machine->tearingDown)
        EmuObjectDereference(machine, &section->header);
}

void EmuSectionUnmapAll(EmuProcess* process) {
    while (process->firstView)
        EmuSectionFreeView(process, process->firstView);
}

int32_t EmuVmPageArrayInit(VmPageArray* pages, uint64_t size) {
    uint64_t count = PageUp(size) / kVmPageSize;
    if (count > kSectionPageLimit)
        count = kSectionPageLimit;
    pages->count = static_cast<uint32_t>(count);
    pages->frames = static_cast<VmFrame**>(CrtHeapAlloc(count * sizeof(VmFrame*)));
    if (!pages->frames) {
        pages->count = 0;
        return -1;
    }
    std::memset(pages->frames, 0, count * sizeof(VmFrame*));
    return 0;
}

uint32_t EmuVmFlushPageArray(VmPageArray* pages, ZamtorBasSeekableStream* stream) {
    uint32_t written = 0;
    for (uint32_t i = 0; i < pages->count; ++i) {
        VmFrame* frame = pages->frames[i];
        if (!frame || !(frame->flags & kVmFrameDirty))
            continue;
        uint32_t count = 0;
        const uint32_t result = stream->WriteAt(static_cast<int64_t>(i) * int64_t{kVmPageSize},
                                                frame->data, kVmPageSize, &count);
        if (!(result & 0x80000000) && count == kVmPageSize) {
            frame->flags &= ~kVmFrameDirty;
            ++written;
        }
    }
    return written;
}

uint32_t EmuVmFlushView(EmuProcess* process, uint64_t address, uint64_t length, int64_t position,
                        ZamtorBasSeekableStream* stream) {
    if (length == 0 || address + (length - 1) < address)
        return 0;
    const uint64_t firstPage = address & ~kVmPageMask;
    const uint64_t lastPage = (address + (length - 1)) & ~kVmPageMask;
    // The stream position of the first page: a range that starts inside a
    // page flushes that page whole.
    const int64_t firstPosition = position - static_cast<int64_t>(address - firstPage);
    uint32_t written = 0;
    for (uint64_t page = firstPage;; page += kVmPageSize) {
        VmPageEntry* entry = EmuVmWalk(&process->pageMap, page);
        const int64_t at = firstPosition + static_cast<int64_t>(page - firstPage);
        if (entry && entry->data && at >= 0 && (entry->flags & kVmPageDirty) &&
            !(entry->flags & kVmPagePrivateCopy)) {
            uint32_t count = 0;
            const uint32_t result = stream->WriteAt(at, entry->data, kVmPageSize, &count);
            if (!(result & 0x80000000) && count == kVmPageSize) {
                entry->flags &= ~kVmPageDirty;
                if (entry->frame)
                    entry->frame->flags &= ~kVmFrameDirty;
                ++written;
            }
        }
        if (page == lastPage)
            return written;
    }
}
