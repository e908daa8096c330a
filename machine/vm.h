// Guest memory of the emulated machine: the per-process page map over the
// machine's pool of reference-counted 4 KB frames, the address-space regions
// reserved over it, and the routines through which the processor and the
// machine's own code reach guest memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu/cpu.h"
#include "nt/nt.h"

class ZamtorBasSeekableStream;
struct EmuProcess;
struct EmuSection;
struct EmuView;

constexpr uint64_t kVmPageSize = 4096;
constexpr uint64_t kVmPageMask = kVmPageSize - 1;
// The four table levels reach 48 bits: the lower half of the canonical
// address space (user space) and the upper half (bits 47-63 all ones), where
// the machine keeps system pages such as the 64-bit descriptor tables. Other
// addresses are never mapped.
constexpr uint64_t kVmLowerHalfEnd = 1ull << 47;
constexpr uint64_t kVmUpperHalfStart = 0xFFFF800000000000;

inline bool EmuVmCanonical(uint64_t address) {
    return address < kVmLowerHalfEnd || address >= kVmUpperHalfStart;
}

// VmPageEntry flags.
constexpr uint32_t kVmPageRead = 0x1;
constexpr uint32_t kVmPageWrite = 0x2;
constexpr uint32_t kVmPageExecute = 0x4;
constexpr uint32_t kVmPageRights = 0x7;
constexpr uint32_t kVmPageSystem = 0x8;  // reachable through system access only
constexpr uint32_t kVmPageAccessed = 0x10;
constexpr uint32_t kVmPageDirty = 0x20;
constexpr uint32_t kVmPagePresent = 0x80;
constexpr uint32_t kVmPageZeroFill = 0x10000;
constexpr uint32_t kVmPageImageView = 0x20000;
constexpr uint32_t kVmPageDataView = 0x40000;
constexpr uint32_t kVmPageBacking = 0x70000;
constexpr uint32_t kVmPageWriteCopy = 0x100000;
constexpr uint32_t kVmPageGuard = 0x200000;
constexpr uint32_t kVmPageImageShared = 0x400000;
constexpr uint32_t kVmPageSharedData = 0x800000;
constexpr uint32_t kVmPageLocked = 0x1000000;
constexpr uint32_t kVmPagePrivateCopy = 0x40000000;
// Read, write, execute, write-copy and guard are always set together.
constexpr uint32_t kVmPageRightsGroup = 0x300007;

// VmFrame flags.
constexpr uint32_t kVmFrameDirty = 0x20;

// VmFramePool flags.
constexpr uint32_t kVmPoolExhausted = 0x80000000;

constexpr uint32_t kVmInlineFrames = 256;
constexpr uint32_t kVmFramesPerBlock = 64;
constexpr uint32_t kVmTableEntries = 512;
constexpr uint32_t kVmLeafTableLimit = 1024;  // 2 GB of mapped range per process
constexpr uint32_t kVmLookupSlots = 64;

struct VmFrame {
    VmFrame* next;  // free list
    uint32_t refCount;
    uint32_t flags;
    uint8_t data[kVmPageSize];
};

struct VmFrameBlock {
    VmFrameBlock* next;
    VmFrame frames[kVmFramesPerBlock];
};

struct VmFramePool {
    VmFrame* freeList;
    VmFrameBlock* blocks;
    uint32_t capacity;  // frames owned, inline ones included
    uint32_t limit;
    uint32_t flags;  // kVmPoolExhausted until a dispatcher sees it
    VmFrame inlineFrames[kVmInlineFrames];
};

struct VmPageEntry {
    uint8_t* data;  // the frame's bytes; null when not present
    VmFrame* frame;
    EmuView* view;          // view pages: the mapped view
    const void* imageRow;   // image pages: the row of the view's image record
    uint32_t flags;
};

// A section's frames, one per page, null until the page is first brought in.
struct VmPageArray {
    uint32_t count;
    VmFrame** frames;
};

// Fills a view page for which its section holds no frame yet with the
// section's bytes at `offset`; false fails the page-in.
using VmFillPage = bool (*)(const EmuView* view, const VmPageEntry* entry, uint64_t offset,
                            uint8_t* page);

// A mapped view of a section, in its process's view list. Page-in reaches
// the section only through `pages` and `fill`.
struct EmuView {
    EmuView* prev;
    EmuView* next;
    uint32_t flags;  // the section's kind, 0x1 writable view of a file, 0x2 whole image
    EmuSection* section;
    uint64_t base;
    uint64_t size;
    uint64_t end;
    uint64_t sectionOffset;
    uint32_t protection;
    VmPageArray* pages;  // the section's
    VmFillPage fill;
};

struct VmLeafTable {
    VmPageEntry entries[kVmTableEntries];
};

struct VmDirectory {
    void* next[kVmTableEntries];  // VmDirectory* above the leaves, else VmLeafTable*
};

// A direct-mapped cache of page -> entry. Leaf tables live as long as the
// map, so a cached entry pointer never dangles and never needs invalidating.
struct VmLookupSlot {
    uint64_t page;  // address >> 12; ~0 when empty
    VmPageEntry* entry;
};

struct VmPageMap {
    VmFramePool* pool;
    EmuProcess* owner;  // whose processor contexts cache this map's pages; may be null
    VmDirectory* top[kVmTableEntries];
    uint32_t leafCount;
    VmLookupSlot lookup[kVmLookupSlots];
};

// Address-space regions: one per reservation, view or image, in address order.
constexpr uint32_t kVmInlineRegionNodes = 32;
constexpr uint32_t kVmRegionNodesPerBlock = 32;

struct VmRegion {
    VmRegion* prev;
    VmRegion* next;
    uint64_t base;
    uint64_t size;
    uint64_t end;
    uint32_t type;        // MEM_PRIVATE, MEM_MAPPED or MEM_IMAGE plus the caller's bits
    uint32_t protection;  // PAGE_* given at reservation
};

struct VmRegionBlock;

struct VmRegionList {
    VmRegion* first;
    VmRegion* last;
    VmRegion* freeNodes;
    VmRegionBlock* blocks;
    uint32_t count;
    uint32_t capacity;
    uint32_t limit;
    uint64_t lowest;
    uint64_t top;  // exclusive end of user space
    VmRegion inlineNodes[kVmInlineRegionNodes];
};

// Frame pool.
void EmuVmFramePoolInit(VmFramePool* pool, uint32_t frameLimit);
void EmuVmFramePoolFree(VmFramePool* pool);

// Page map. The owner's template and thread contexts lose their cached code
// page whenever a page of this map changes its frame or its rights.
void EmuVmPageMapInit(VmPageMap* map, VmFramePool* pool, EmuProcess* owner);
void EmuVmPageMapDestroy(VmPageMap* map);
bool EmuVmEnsureTables(VmPageMap* map, uint64_t address);
int32_t EmuVmReserveTables(VmPageMap* map, uint64_t address, uint64_t pageCount);
// Returns the last page's new flags; pages without tables are left alone.
uint32_t EmuVmSetPageFlags(VmPageMap* map, uint64_t address, uint64_t pageCount, uint32_t clear,
                           uint32_t set);
uint32_t EmuVmQueryPageFlags(VmPageMap* map, uint64_t address);
void EmuVmUnmapPages(VmPageMap* map, uint64_t address, uint64_t pageCount);
uint8_t* EmuVmAttachFrame(VmPageMap* map, VmPageEntry* entry);
void EmuVmReleaseFrame(VmPageMap* map, VmPageEntry* entry);
// Drops one reference to a frame held outside any page map.
void EmuVmDropFrame(VmFramePool* pool, VmFrame* frame);
uint8_t* EmuVmCopyOnWrite(VmPageMap* map, VmPageEntry* entry);

// The entry of the page that holds `address`, or null when its tables do not
// exist (the page is not mapped).
VmPageEntry* EmuVmWalk(VmPageMap* map, uint64_t address);

inline VmPageEntry* EmuVmLookup(VmPageMap* map, uint64_t address) {
    uint64_t page = address >> 12;
    VmLookupSlot& slot = map->lookup[page % kVmLookupSlots];
    if (slot.page == page)
        return slot.entry;
    VmPageEntry* entry = EmuVmWalk(map, address);
    if (entry) {
        slot.page = page;
        slot.entry = entry;
    }
    return entry;
}

// Windows page protections and allocation types, as the guest passes them.
constexpr uint32_t PAGE_NOACCESS = 0x01;
constexpr uint32_t PAGE_READONLY = 0x02;
constexpr uint32_t PAGE_READWRITE = 0x04;
constexpr uint32_t PAGE_WRITECOPY = 0x08;
constexpr uint32_t PAGE_EXECUTE = 0x10;
constexpr uint32_t PAGE_EXECUTE_READ = 0x20;
constexpr uint32_t PAGE_EXECUTE_READWRITE = 0x40;
constexpr uint32_t PAGE_EXECUTE_WRITECOPY = 0x80;
constexpr uint32_t PAGE_GUARD = 0x100;
constexpr uint32_t MEM_COMMIT = 0x1000;
constexpr uint32_t MEM_RESERVE = 0x2000;
constexpr uint32_t MEM_DECOMMIT = 0x4000;
constexpr uint32_t MEM_RELEASE = 0x8000;
constexpr uint32_t MEM_PRIVATE = 0x20000;
constexpr uint32_t MEM_MAPPED = 0x40000;
constexpr uint32_t MEM_TOP_DOWN = 0x100000;
constexpr uint32_t MEM_IMAGE = 0x1000000;
// An internal caller's allocation bit: 4 KB granularity instead of 64 KB.
constexpr uint32_t kVmPageGranularity = 0x1;
// A region over machine pages that lie inside user space (the 32-bit
// descriptor tables under a 3 GB layout): it keeps allocations away and
// cannot be freed or committed by the guest.
constexpr uint32_t kVmRegionSystem = 0x08000000;

constexpr uint64_t kVmNoRoom = ~0ull;

// Regions.
void EmuVmInitRegions(EmuProcess* process, uint32_t nodeLimit);
// Frees the node blocks; the list is empty afterwards.
void EmuVmFreeRegions(EmuProcess* process);
VmRegion* EmuVmRegionNodeAlloc(VmRegionList* list, uint64_t base, uint64_t size, uint32_t type,
                               uint32_t protection);
// Null for an empty or wrapping range, an overlap, an end beyond the top or
// no node left.
VmRegion* EmuVmInsertRegion(EmuProcess* process, uint64_t base, uint64_t size, uint32_t type,
                            uint32_t protection);
void EmuVmRemoveRegion(EmuProcess* process, VmRegion* region);
void EmuVmRemoveRegionAt(EmuProcess* process, uint64_t base);
bool EmuVmTrimRegion(EmuProcess* process, VmRegion* region, uint64_t address, uint64_t size);
// The region that holds the address, or null.
VmRegion* EmuVmFindRegion(EmuProcess* process, uint64_t address);
// Lowest or highest fitting base, or kVmNoRoom.
uint64_t EmuVmFindFreeBottomUp(EmuProcess* process, uint64_t size, uint64_t alignment);
uint64_t EmuVmFindFreeTopDown(EmuProcess* process, uint64_t size, uint64_t alignment);

// PAGE_* value to page rights, or -1; and back (0 for rights without one).
int32_t EmuVmProtectToRights(uint32_t protection);
uint32_t EmuVmRightsToProtect(uint32_t rights);

// Commits the pages of [address, address + size) as zero-fill pages with the
// rights; contents of pages already present stay. 0, or -1 without tables.
int32_t EmuVmCommit(EmuProcess* process, uint64_t address, uint64_t size, uint32_t rights);
// Reserves and/or commits; `base` in and out.
NTSTATUS EmuVmAllocate(EmuProcess* process, uint64_t* base, uint64_t reserveSize,
                       uint64_t commitSize, uint32_t type, uint32_t protection);
// MEM_RELEASE or MEM_DECOMMIT; any other type does nothing.
NTSTATUS EmuVmFree(EmuProcess* process, uint64_t address, uint64_t size, uint32_t freeType);

// Sets the process's user-space bounds once, at its creation.
void EmuSetUserSpaceLimits(EmuProcess* process, bool largeAddressAware);

// Guest memory access. Every routine walks the page map of the context's
// process page by page (user slot 0 the page map, 1 the thread, 2 the
// process, 3 the machine) and brings committed pages in on first touch. A
// refused access stores the error code in `errorCode` and the address in
// CR2 and returns 30; the chunks before it stay done.
constexpr uint32_t kEmuFaultSpecialPage = 0;  // guard page, stack overflow, TEB page absent
constexpr uint32_t kEmuFaultRead = 1;         // read or fetch refused
constexpr uint32_t kEmuFaultWriteRefused = 2;  // no write right, or no private copy
constexpr uint32_t kEmuFaultWriteAbsent = 3;   // not mapped, or the page-in failed

// GuestStringMode: guest characters and what the host buffer receives.
using GuestStringMode = uint8_t;
constexpr GuestStringMode kGuestString8To16 = 0x10;  // each byte widened
constexpr GuestStringMode kGuestString8 = 0x40;
constexpr GuestStringMode kGuestString16 = 0x80;
constexpr GuestStringMode kGuestString16To8 = 0xC0;  // the low byte of each unit
// Each unit as UTF-8 (machine/text.h): how names and string data are kept.
// The capacity holds whole sequences; a cut string reports the capacity.
constexpr GuestStringMode kGuestString16ToUtf8 = 0xA0;

// The processor's callbacks. Reads record the last page read for the
// direct write-back; fetches make the page the cached code page.
CpuStatus EmuFetchGuest(CpuContext* context, uint64_t address, uint32_t length, void* buffer);
CpuStatus EmuReadGuest(CpuContext* context, uint64_t address, uint32_t length, void* buffer);
CpuStatus EmuWriteGuest(CpuContext* context, uint64_t address, uint32_t length, void* buffer);
// Kind 1 read, 2 write, 4 fetch, without rights; 0 or 30 with no fault stored.
CpuStatus EmuSystemAccess(CpuContext* context, uint8_t kind, uint64_t address, uint32_t length,
                          void* buffer, uint32_t* moved);

// Reads a terminated guest string into `capacity` bytes, always terminated
// when anything fits; `stored` counts the bytes before the terminator.
CpuStatus EmuReadGuestString(CpuContext* context, GuestStringMode mode, uint64_t address,
                             uint32_t capacity, void* buffer, uint32_t* stored);
CpuStatus EmuGuestStringLength(CpuContext* context, GuestStringMode mode, uint64_t address,
                               uint32_t limit, uint32_t* length);
// `match` is the guest address of the first `byte`, 0 when none.
CpuStatus EmuGuestMemchr(CpuContext* context, uint64_t address, uint64_t length, uint8_t byte,
                         uint64_t* match);
CpuStatus EmuGuestMemset(CpuContext* context, uint64_t address, uint64_t length, uint8_t byte);
CpuStatus EmuGuestCopy(CpuContext* context, uint64_t destination, uint64_t source, uint64_t length);
CpuStatus EmuGuestMove(CpuContext* context, uint64_t destination, uint64_t source, uint64_t length);
// `sign` is -1, 0 or 1 as the first differing byte (unsigned) decides.
CpuStatus EmuGuestCompare(CpuContext* context, uint64_t first, uint64_t second, uint64_t length,
                          int32_t* sign);

constexpr uint8_t kGuestToStream = 1;
constexpr uint8_t kStreamToGuest = 2;
// Moves bytes between guest memory and a stream from `position` on; a
// refused page gives STATUS_ACCESS_VIOLATION with the fault stored.
NTSTATUS EmuGuestStreamIo(CpuContext* context, uint8_t direction, uint64_t address,
                          uint64_t length, ZamtorBasSeekableStream* stream, int64_t position);
// Copies between two address spaces; `copied` grows with every step.
// Returns 0 or 30, storing no fault.
CpuStatus EmuCopyGuestToGuest(CpuContext* destinationContext, CpuContext* sourceContext,
                              uint64_t destination, uint64_t source, uint64_t length,
                              uint64_t* copied);
// Copies whatever can be read whatever its rights; the rest of the buffer
// gets `fill`. Returns the bytes taken from guest pages.
uint64_t EmuPeekGuest(CpuContext* context, uint64_t address, uint64_t length, void* buffer,
                      uint8_t fill);

constexpr uint32_t kVmProbeRefused = 0x80000001;
constexpr uint32_t kVmProbePageInFailed = 0xFFFFFFFF;
// Every page of the range mapped with all `bits` (pages brought in).
uint32_t EmuVmProbeRange(EmuProcess* process, uint64_t address, uint64_t length, uint32_t bits);
// Every page of the range mapped with one of `bits` (nothing brought in).
uint32_t EmuVmCheckAccess(EmuProcess* process, uint64_t address, uint64_t length, uint32_t bits);
// The page's host bytes, bringing a committed page in; null when it has none.
uint8_t* EmuVmPageIn(EmuProcess* process, VmPageEntry* entry, uint64_t pageAddress);
// Guard pages and the shared user data page: 0 (go on), 25, 30 or 31.
CpuStatus EmuVmSpecialPage(CpuContext* context, VmPageEntry* entry, uint64_t pageAddress);
