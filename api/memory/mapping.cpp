// File mappings and their views: kernel32 CreateFileMapping, OpenFileMapping,
// MapViewOfFile(Ex), UnmapViewOfFile and FlushViewOfFile, and the native
// NtMapViewOfSection and NtUnmapViewOfSection.
#include "api/errors.h"
#include "api/files.h"
#include "api/memory/memory.h"
#include "machine/exceptions.h"
#include "machine/loader.h"
#include "machine/processes.h"
#include "machine/sections.h"
#include "machine/vfs.h"

namespace {

constexpr ApiStatus kEndSlice = 50;  // the call put back on its trap
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kFileMapCopy = 0x1;
constexpr uint32_t kFileMapWrite = 0x2;
constexpr uint32_t kFileMapRead = 0x4;
constexpr uint32_t kFileMapExecute = 0x20;
constexpr uint32_t kLoadDllDebugEvent = 6;

// The protections a mapping may be made with.
bool MappingProtection(uint32_t low) {
    return low == PAGE_READONLY || low == PAGE_READWRITE || low == PAGE_WRITECOPY ||
           low == PAGE_EXECUTE_READ || low == PAGE_EXECUTE_READWRITE;
}

// MapViewOfFile's access as a view protection: only write, read and execute
// count, and FILE_MAP_COPY alone copies on write.
uint32_t ViewProtection(uint32_t access) {
    switch (access & (kFileMapWrite | kFileMapRead | kFileMapExecute)) {
        case 0:
            return access == kFileMapCopy ? PAGE_WRITECOPY : PAGE_NOACCESS;
        case kFileMapRead:
            return PAGE_READONLY;
        case kFileMapWrite:
        case kFileMapWrite | kFileMapRead:
            return PAGE_READWRITE;
        case kFileMapExecute | kFileMapRead:
            return PAGE_EXECUTE_READ;
        case kFileMapExecute | kFileMapWrite:
        case kFileMapExecute | kFileMapWrite | kFileMapRead:
            return PAGE_EXECUTE_READWRITE;
        default:
            return PAGE_NOACCESS;
    }
}

// A whole image mapped: event 65 of our own (base and size only; the image
// has no module record), and LOAD_DLL for a debugger of the target.
void ReportImageMapped(CpuContext* context, EmuProcess* target, EmuThread* debuggee,
                       const EmuViewReport& view) {
    if (!(view.viewFlags & kViewWholeImage))
        return;
    EmuProcess* caller = ApiCallerProcess(context);
    if (EmuEvent* event = EmuQueueEvent(caller->header.machine, kEmuEventModuleLoaded)) {
        event->process = caller;
        event->thread = ApiCallerThread(context);
        event->payload.module.owner = target;
        event->payload.module.imageBase = view.base;
        event->payload.module.imageSize = static_cast<uint32_t>(view.size);
    }
    if (target->debugPort && debuggee)
        EmuDebugQueueEvent(debuggee, kLoadDllDebugEvent, view.base);
}

// The view holding `address`, or null.
EmuView* ViewAt(EmuProcess* process, uint64_t address) {
    for (EmuView* view = process->firstView; view; view = view->next)
        if (address >= view->base && address < view->end)
            return view;
    return nullptr;
}

// Unmaps the view holding `address` in `target`. A whole image's unmapping
// is event 66 with the live module record based at `address` (its run-time
// rows go with it), and every record holding the view lets go of it, so
// neither FreeLibrary nor teardown frees it again.
NTSTATUS UnmapView(CpuContext* context, EmuProcess* target, uint64_t address) {
    const EmuView* held = ViewAt(target, address);
    EmuViewReport report{};
    if (NTSTATUS status = EmuSectionUnmapView(target, address, &report))
        return status;
    EmuModule* based = nullptr;
    if (target->modules) {
        for (EmuModule& module : target->modules->slots) {
            if (module.view == held)
                module.view = nullptr;
            if (!based && module.loadCount && module.imageBase == address)
                based = &module;
        }
    }
    if (!(report.viewFlags & kViewWholeImage))
        return STATUS_SUCCESS;
    EmuQueueModuleEvent(context, target, based, &report, kEmuEventModuleUnloaded);
    if (based) {
        for (uint32_t i = 0; i < based->exportCount; ++i)
            if (based->exports[i].kind & ApiKindRunTime)
                CrtHeapFree(const_cast<char*>(based->exports[i].name));
        CrtHeapFree(based->exports);
        based->exports = nullptr;
        based->exportCount = 0;
        based->exportCapacity = 0;
        based->slots = nullptr;
        based->flags = 0;
    }
    return STATUS_SUCCESS;
}

// hFile, lpFileMappingAttributes, flProtect, dwMaximumSizeHigh,
// dwMaximumSizeLow, lpName.
ApiStatus CreateFileMapping(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    context->gpr[kCpuRax] = 0;
    const uint32_t protection = Low32(args[2]);
    if (!MappingProtection(protection & 0xFF)) {
        ApiStoreLastError(context, kErrorInvalidParameter);
        return 0;
    }
    ApiPathName name = {};
    if (args[5]) {
        bool fits;
        if (CpuStatus status = ApiReadPathName(context, mode, args[5], name, &fits, 0);
            status || !fits)
            return status;
    }
    const uint64_t size = (static_cast<uint64_t>(Low32(args[3])) << 32) | Low32(args[4]);
    EmuSection* section = nullptr;
    uint64_t handle = 0;
    const NTSTATUS status =
        EmuSectionCreate(ApiCallerProcess(context), ApiSignExtended(context, args[0]), protection,
                         size, args[5] ? name : nullptr, &section, &handle);
    ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
    context->gpr[kCpuRax] = NT_SUCCESS(status) ? handle : 0;
    return 0;
}

// dwDesiredAccess, bInheritHandle, lpName.
ApiStatus OpenFileMapping(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    context->gpr[kCpuRax] = 0;
    ApiPathName name = {};
    if (args[2]) {
        bool fits;
        if (CpuStatus status = ApiReadPathName(context, mode, args[2], name, &fits, 0);
            status || !fits)
            return status;
    }
    uint64_t handle = 0;
    if (NTSTATUS status =
            EmuSectionOpen(ApiCallerProcess(context), Low32(args[0]), name, &handle)) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
        return 0;
    }
    context->gpr[kCpuRax] = handle;
    return 0;
}

// hFileMappingObject, dwDesiredAccess, dwFileOffsetHigh, dwFileOffsetLow,
// dwNumberOfBytesToMap, lpBaseAddress.
ApiStatus MapViewOfFile(CpuContext* context, const uint64_t* args, uint64_t base) {
    context->gpr[kCpuRax] = 0;
    const uint32_t access = Low32(args[1]);
    if (!access)
        ApiCallerThread(context)->callFailed = 1;
    EmuProcess* process = ApiCallerProcess(context);
    EmuObject* object;
    NTSTATUS status =
        EmuHandleResolve(process, ApiSignExtended(context, args[0]), kEmuTypeSection, 0, &object);
    EmuViewReport view{};
    if (status == STATUS_SUCCESS) {
        const uint64_t offset = (static_cast<uint64_t>(Low32(args[2])) << 32) | Low32(args[3]);
        status = EmuSectionMapView(process, reinterpret_cast<EmuSection*>(object), offset, args[4],
                                   0, ViewProtection(access), &base, &view);
    }
    if (!NT_SUCCESS(status)) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
        return 0;
    }
    ReportImageMapped(context, process, ApiCallerThread(context), view);
    context->gpr[kCpuRax] = view.base;
    return 0;
}

// The first thread of a process that has not ended.
EmuThread* LiveThread(EmuProcess* process) {
    for (EmuThread* thread = process->firstThread; thread; thread = thread->processNext)
        if (thread->state != kEmuThreadEnded)
            return thread;
    return nullptr;
}

// The status of a call that was put back on its trap is no answer.
ApiStatus NativeAnswer(CpuContext* context, NTSTATUS status) {
    if (status == kTargetNotStarted)
        return kEndSlice;
    context->gpr[kCpuRax] = static_cast<uint32_t>(status);
    return 0;
}

}  // namespace

ApiStatus ApiCreateFileMappingA(CpuContext* context, const uint64_t* args) {
    return CreateFileMapping(context, args, kGuestString8);
}

ApiStatus ApiCreateFileMappingW(CpuContext* context, const uint64_t* args) {
    return CreateFileMapping(context, args, kGuestString16To8);
}

ApiStatus ApiOpenFileMappingA(CpuContext* context, const uint64_t* args) {
    return OpenFileMapping(context, args, kGuestString8);
}

ApiStatus ApiOpenFileMappingW(CpuContext* context, const uint64_t* args) {
    return OpenFileMapping(context, args, kGuestString16To8);
}

ApiStatus ApiMapViewOfFile(CpuContext* context, const uint64_t* args) {
    return MapViewOfFile(context, args, 0);
}

ApiStatus ApiMapViewOfFileEx(CpuContext* context, const uint64_t* args) {
    return MapViewOfFile(context, args, args[5]);
}

// lpBaseAddress: any address inside the view.
ApiStatus ApiUnmapViewOfFile(CpuContext* context, const uint64_t* args) {
    EmuProcess* process = ApiCallerProcess(context);
    NTSTATUS status = STATUS_PROCESS_IS_TERMINATING;
    if (!EmuProcessIsExiting(process))
        status = UnmapView(context, process, args[0]);
    context->gpr[kCpuRax] = status == STATUS_SUCCESS;
    if (status != STATUS_SUCCESS)
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
    return 0;
}

// lpBaseAddress, dwNumberOfBytesToFlush (0: to the view's end). The range
// must end inside the view; its pages go back to the file at their own
// place in the section.
ApiStatus ApiFlushViewOfFile(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] = 0;
    EmuProcess* process = ApiCallerProcess(context);
    if (EmuProcessIsExiting(process)) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(STATUS_PROCESS_IS_TERMINATING));
        return 0;
    }
    const uint64_t address = args[0];
    const EmuView* view = ViewAt(process, address);
    const uint64_t length = args[1] ? args[1] : (view ? view->end - address : 0);
    const uint64_t end = address + length;
    if (!view || end < address || end > view->end) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(STATUS_NOT_MAPPED_VIEW));
        return 0;
    }
    const EmuSection* section = view->section;
    VfsNode* node = section->node;
    if (section->kind != kSectionImage && (view->flags & kViewWritableFile) && node &&
        node->content) {
        const uint64_t page = address & ~kVmPageMask;
        const auto position = static_cast<int64_t>(view->sectionOffset + (page - view->base));
        if (EmuVmFlushView(process, page, end - page, position, node->content))
            node->flags |= kVfsWrittenFlags;
    }
    context->gpr[kCpuRax] = 1;
    return 0;
}

// SectionHandle, ProcessHandle, BaseAddress, ZeroBits, CommitSize,
// SectionOffset, ViewSize, InheritDisposition, AllocationType, Win32Protect.
ApiStatus ApiNtMapViewOfSection(CpuContext* context, const uint64_t* args) {
    const uint32_t width = ApiPointerWidth(context);
    if (!CallerCanReadWrite(context, args[2], width) ||
        !CallerCanReadWrite(context, args[6], width) ||
        (args[5] && !CallerCanReadWrite(context, args[5], 8)))
        return NativeAnswer(context, STATUS_ACCESS_VIOLATION);
    uint64_t base = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    ApiReadPointer(context, args[2], &base);
    ApiReadPointer(context, args[6], &size);
    if (args[5])
        context->read(context, args[5], 8, &offset);
    EmuProcess* target;
    if (NTSTATUS status = MemoryTarget(context, args[1], kProcessVmOperation, false, &target))
        return NativeAnswer(context, status);
    EmuObject* object;
    if (NTSTATUS status =
            EmuHandleResolve(ApiCallerProcess(context), ApiSignExtended(context, args[0]),
                             kEmuTypeSection, 0, &object))
        return NativeAnswer(context, status);
    EmuViewReport view{};
    const NTSTATUS status = EmuSectionMapView(target, reinterpret_cast<EmuSection*>(object), offset,
                                              size, Low32(args[8]), Low32(args[9]), &base, &view);
    if (NT_SUCCESS(status)) {
        EmuThread* debuggee =
            target == ApiCallerProcess(context) ? ApiCallerThread(context) : LiveThread(target);
        ReportImageMapped(context, target, debuggee, view);
        ApiWritePointer(context, args[2], view.base);
        ApiWritePointer(context, args[6], view.size);
    }
    return NativeAnswer(context, status);
}

// ProcessHandle, BaseAddress.
ApiStatus ApiNtUnmapViewOfSection(CpuContext* context, const uint64_t* args) {
    EmuProcess* target;
    NTSTATUS status = MemoryTarget(context, args[0], kProcessVmOperation, false, &target);
    if (status == STATUS_SUCCESS)
        status = UnmapView(context, target, args[1]);
    return NativeAnswer(context, status);
}
