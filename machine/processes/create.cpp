// Process creation: the object with its address space and handles, event 59,
// the main image and ntdll, the environment and user-mode set-up, and the
// bootstrap at the main image's first binding.
#include <cstring>

#include "api/api_ids.h"
#include "api/api_layout.h"
#include "api/tables.h"
#include "machine/dispatch.h"
#include "machine/heap.h"
#include "machine/loader.h"
#include "machine/objects.h"
#include "machine/processes.h"
#include "machine/structures.h"
#include "machine/threads.h"
#include "machine/vfs.h"
#include "native/crt.h"
#include "native/format.h"

namespace {

constexpr uint32_t kMainImageLoadFlags = 0x98;
constexpr uint32_t kNtdllLoadFlags = 2188;
constexpr uint32_t kKernel32LoadFlags = 140;
constexpr uint32_t kHostedDllLoadFlags = 153;
constexpr uint64_t kDllProcessAttach = 1;
constexpr const char* kNtdllPath = "C:\\WINDOWS\\system32\\ntdll.dll";
constexpr const char* kKernel32Path = "C:\\WINDOWS\\system32\\kernel32.dll";
constexpr const char* kTempFolder = "C:\\WINDOWS\\Temp";

constexpr uint64_t kKernel32Base32 = 0x7C800000;
constexpr uint64_t kKernel32Base64 = 0x77D40000;
constexpr uint64_t kKernel32Reserve = 0x23000;
constexpr uint64_t kAllocationGranularity = 0x10000;

constexpr uint64_t kActivationContextReserve = 128 * 1024;

constexpr uint16_t kSubsystemNative = 1;
constexpr uint16_t kSubsystemGui = 2;
constexpr uint16_t kSubsystemConsole = 3;
constexpr uint16_t kSubsystemPosix = 7;

bool StartsWithFolded(const char* text, const char* prefix) {
    for (; *prefix; ++text, ++prefix) {
        auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (!*text || fold(*text) != fold(*prefix))
            return false;
    }
    return true;
}

char* CopyText(const char* text) {
    if (!text)
        return nullptr;
    const size_t length = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(CrtHeapAlloc(length));
    if (copy)
        std::memcpy(copy, text, length);
    return copy;
}

bool Wide(const EmuProcess* process) {
    return process->flags & kEmuProcess64Bit;
}

void InstallCallbacks(EmuMachine* machine, EmuProcess* process) {
    CpuContext* context = &process->templateContext;
    CpuReset(context);
    context->fetch = EmuFetchGuest;
    context->read = EmuReadGuest;
    context->write = EmuWriteGuest;
    context->systemAccess = EmuSystemAccess;
    context->event = EmuTrapDispatch;
    context->portIo = EmuPortIoFault;
    context->userSlots[kEmuSlotPageMap] = reinterpret_cast<uintptr_t>(&process->pageMap);
    context->userSlots[kEmuSlotProcess] = reinterpret_cast<uintptr_t>(process);
    context->userSlots[kEmuSlotMachine] = reinterpret_cast<uintptr_t>(machine);
}

void SetMode(EmuProcess* process) {
    CpuContext* context = &process->templateContext;
    context->mode = Wide(process) ? kCpuModeLong : kCpuModeProtected32;
    context->stackWidth = Wide(process) ? 8 : 4;
}

void QueueProcessCreated(EmuMachine* machine, EmuProcess* process,
                         const ProcessCreateRecord* record) {
    EmuEvent* event = EmuQueueEvent(machine, kEmuEventProcessCreated);
    if (!event)
        return;
    event->process = record->creator ? record->creator : process;
    event->thread = record->creatorThread;
    EmuEventProcessCreated& payload = event->payload.processCreated;
    payload.process = process;
    payload.peb = process->peb;
    payload.pageMap = &process->pageMap;
    payload.processId = process->processId;
    payload.flags = static_cast<uint8_t>((Wide(process) ? kProcessEvent64Bit : 0) |
                                         (record->extraByte ? kProcessEventAsked : 0));
}

void LinkProcess(EmuMachine* machine, EmuProcess* process) {
    process->prevProcess = machine->lastProcess;
    process->nextProcess = nullptr;
    if (machine->lastProcess)
        machine->lastProcess->nextProcess = process;
    else
        machine->firstProcess = process;
    machine->lastProcess = process;
    process->listed = 1;
}

void TakeNtdllRoutines(EmuProcess* process, uint64_t base) {
    process->ntdllBase = base;
    if (Wide(process)) {
        process->exceptionDispatcher = base + kApiRvaX64Ntdll_KiUserExceptionDispatcher;
        process->apcDispatcher = base + kApiRvaX64Ntdll_KiUserApcDispatcher;
        process->userStartRoutine = base + kApiRvaX64Ntdll_UserStartRoutine;
        process->ldrRoutine = base + kApiRvaX64Ntdll_FourthRoutine;
        return;
    }
    process->exceptionDispatcher = base + kApiRvaX86Ntdll_ExceptionDispatcher;
    process->apcDispatcher = base + kApiRvaX86Ntdll_ApcDispatcher;
    process->userStartRoutine = base + kApiRvaX86Ntdll_UserStartRoutine;
    process->ldrRoutine = base + kApiRvaX86Ntdll_FourthRoutine;
    process->fastSystemCall = base + kApiRvaX86Ntdll_FastSystemCall;
    process->fastSystemCallReturn = base + kApiRvaX86Ntdll_FastSystemCallReturn;
}

void TakeKernel32Routines(EmuProcess* process, uint64_t base) {
    process->kernel32Base = base;
    if (Wide(process)) {
        process->processStartRoutine = base + kApiRvaX64Kernel32_ProcessStart;
        process->threadStartRoutine = base + kApiRvaX64Kernel32_ThreadStart;
        process->apcDispatchRoutine = base + kApiRvaX64Kernel32_ApcDispatch;
        process->consoleControlRoutine = base + kApiRvaX64Kernel32_ConsoleControl;
        return;
    }
    process->processStartRoutine = base + kApiRvaX86Kernel32_BaseProcessStart;
    process->threadStartRoutine = base + kApiRvaX86Kernel32_ThreadStart;
    process->apcDispatchRoutine = base + kApiRvaX86Kernel32_ApcDispatch;
    process->consoleControlRoutine = base + kApiRvaX86Kernel32_ConsoleControl;
}

// The image's subsystem decides native and console; anything else, and a DLL
// that is neither hosted as one nor a driver, is no process image.
NTSTATUS CheckSubsystem(const ImageFacts& image, const ProcessCreateRecord* record,
                        uint8_t* processFlags, uint32_t* creationFlags) {
    uint16_t subsystem = image.subsystem;
    if (subsystem == kSubsystemGui &&
        ((record->flags & kCreateConsole) || record->imageKind > 5))
        subsystem = kSubsystemConsole;
    if (subsystem == kSubsystemNative)
        *processFlags |= kEmuProcessNative;
    else if (subsystem == kSubsystemConsole || subsystem == kSubsystemPosix)
        *creationFlags |= kCreateConsole;
    else if (subsystem != kSubsystemGui)
        return STATUS_INVALID_IMAGE_FORMAT;
    if ((image.characteristics & kImageDll) && !(record->flags & (kCreateDll | kCreateDriver)))
        return STATUS_INVALID_IMAGE_FORMAT;
    return STATUS_SUCCESS;
}

// Steps that fill the new object; a failure leaves it for the caller to drop.
NTSTATUS SetUpProcess(EmuMachine* machine, EmuProcess* process, const ImageFacts& image,
                      const ProcessCreateRecord* record, uint32_t creationFlags) {
    const MachineSettings& settings = machine->settings;
    InstallCallbacks(machine, process);
    process->imagePath = CopyText(record->imagePath);
    process->commandLine = CopyText(record->commandLine);
    process->extraText = CopyText(record->extraText);
    if (!process->imagePath || (record->commandLine && !process->commandLine) ||
        (record->extraText && !process->extraText))
        return STATUS_NO_MEMORY;
    process->processId = EmuAllocClientId(machine);
    process->exitStatus = kStillActive;
    process->token = EmuCreateToken(machine);
    if (!process->token)
        return STATUS_INSUFFICIENT_RESOURCES;
    process->environment = record->environment;
    process->environmentSize = record->environmentSize;
    process->priorityClass = record->priorityClass;
    process->basePriority = EmuPriorityClassToBase(record->priorityClass);
    process->affinity = record->affinity ? record->affinity : ~0ull;
    process->inheritHandles = record->inheritHandles;
    process->unicodeEnvironment = record->unicodeEnvironment;
    process->extraByte = record->extraByte;
    process->parentProcessId = record->parentProcessId;
    process->imageKind = record->imageKind;
    process->creationFlags = creationFlags;

    const bool machine64 = settings.machineFlags & kMachine64Bit;
    if (image.machine == kImageMachineAmd64) {
        if (!machine64)
            return STATUS_INVALID_IMAGE_FORMAT;
        process->flags |= kEmuProcess64Bit;
    } else if (machine64) {
        process->flags |= kEmuProcessRedirect;
        process->wow64 = 1;
    }
    if (record->redirect)
        process->flags |= kEmuProcessRedirect;
    SetMode(process);

    EmuHandleTableInit(process, settings.handleTableLimit, settings.handleTableBase);
    if (record->creator && record->inheritHandles)
        if (NTSTATUS status = EmuHandleTableInherit(process, record->creator))
            return status;
    EmuVmPageMapInit(&process->pageMap, &machine->framePool, process);
    EmuVmInitRegions(process, settings.regionLimit);
    process->heapBlockLimit = settings.heapSizeLimit;
    std::strcpy(process->currentDirectory, "C:\\");
    std::strcpy(process->driveDirectories[0], "C:\\");
    std::strcpy(process->driveDirectories[1], "D:\\");
    EmuSetUserSpaceLimits(process, image.characteristics & kImageLargeAddressAware);
    if (!EmuLdrModules(process))
        return STATUS_NO_MEMORY;
    if (NTSTATUS status = EmuWriteSharedUserData(process))
        return status;

    QueueProcessCreated(machine, process, record);

    CpuContext* context = &process->templateContext;
    EmuModule* main = nullptr;
    if (NTSTATUS status = EmuLdrLoadMainImage(context, record->imagePath, kMainImageLoadFlags, &main))
        return status;
    process->imageBase = main->imageBase;
    process->imageSubsystem = image.subsystem;
    EmuModule* ntdll = nullptr;
    if (NTSTATUS status = EmuLdrLoadDll(context, kNtdllPath, kNtdllLoadFlags, &ntdll, nullptr))
        return status;
    TakeNtdllRoutines(process, ntdll->imageBase);
    if (!Wide(process))
        if (NTSTATUS status = EmuWriteSystemCallPointers(process, process->fastSystemCall,
                                                         process->fastSystemCallReturn))
            return status;
    return EmuWritePeb(process);
}

// The image's folder keeps "C:\" for a file in the root; a path without a
// folder searches C:\WINDOWS\Temp.
void SetSearchDirectory(EmuProcess* process, const char* imagePath) {
    const char* slash = std::strrchr(imagePath, '\\');
    if (!slash) {
        CrtFormatNarrow(process->imageDirectory, sizeof process->imageDirectory, "%s\\", kTempFolder);
        return;
    }
    const size_t length = static_cast<size_t>(slash - imagePath) + 1;
    if (length >= sizeof process->imageDirectory) {
        CrtFormatNarrow(process->imageDirectory, sizeof process->imageDirectory, "%s\\", kTempFolder);
        return;
    }
    std::memcpy(process->imageDirectory, imagePath, length);
    process->imageDirectory[length] = 0;
}

NTSTATUS ReserveKernel32(EmuProcess* process) {
    uint64_t base = Wide(process) ? kKernel32Base64 : kKernel32Base32;
    if (EmuVmAllocate(process, &base, kKernel32Reserve, 0, MEM_PRIVATE, PAGE_NOACCESS) != STATUS_SUCCESS) {
        base = EmuVmFindFreeBottomUp(process, kKernel32Reserve, kAllocationGranularity);
        if (base == kVmNoRoom)
            return STATUS_SUCCESS;
        if (EmuVmAllocate(process, &base, kKernel32Reserve, 0, MEM_PRIVATE, PAGE_NOACCESS) !=
            STATUS_SUCCESS)
            return STATUS_SUCCESS;
    }
    process->kernel32Reserved = base;
    TakeKernel32Routines(process, base);
    return STATUS_SUCCESS;
}

NTSTATUS WriteActivationContext(EmuProcess* process) {
    uint64_t base = 0;
    if (NTSTATUS status = EmuVmAllocate(process, &base, kActivationContextReserve, kVmPageSize,
                                        MEM_PRIVATE, PAGE_READWRITE))
        return status;
    process->activationContextData = base;
    const uint32_t header[4] = {0x78744341 /* "Actx" */, 32, 1, 0x249C};
    uint32_t moved = 0;
    if (process->templateContext.systemAccess(&process->templateContext, 2, base, sizeof header,
                                              const_cast<uint32_t*>(header), &moved))
        return STATUS_ACCESS_DENIED;
    return STATUS_SUCCESS;
}

}  // namespace

bool EmuRedirectSystemPath(const char* path, char* out, size_t capacity) {
    static constexpr char kSystem[] = "C:\\WINDOWS\\system32\\";
    static constexpr char kEtc[] = "drivers\\etc\\";
    constexpr size_t kSystemLength = sizeof kSystem - 1;
    if (!StartsWithFolded(path, kSystem) || StartsWithFolded(path + kSystemLength, kEtc))
        return false;
    const size_t written = CrtFormatNarrow(out, capacity, "C:\\WINDOWS\\SysWOW64\\%s", path + kSystemLength);
    return written < capacity;
}

NTSTATUS EmuCreateProcessObject(EmuMachine* machine, ZamtorBasSeekableStream* image,
                                const ProcessCreateRecord* record, uint32_t nodeFlags,
                                EmuProcess** out, uint64_t* handle) {
    *out = nullptr;
    if (handle)
        *handle = 0;
    EmuProcess* creator = record->creator;
    if (creator && creator->handles.inUse >= creator->handles.limit)
        return STATUS_INSUFFICIENT_RESOURCES;
    uint8_t headers[264];
    const uint8_t* nt = record->peHeader;
    if (!nt) {
        if (NTSTATUS status = EmuImageQuickCheck(image, headers))
            return status;
        nt = headers;
    }
    ImageFacts facts;
    EmuReadImageFacts(nt, &facts);
    uint8_t processFlags = (record->flags & kCreateDriver) ? kEmuProcessDriver | kEmuProcessNative : 0;
    uint32_t creationFlags = record->flags;
    if (NTSTATUS status = CheckSubsystem(facts, record, &processFlags, &creationFlags))
        return status;
    auto* process = reinterpret_cast<EmuProcess*>(
        EmuObjectCreate(machine, nullptr, kEmuTypeProcess, sizeof(EmuProcess)));
    if (!process)
        return STATUS_INSUFFICIENT_RESOURCES;
    process->header.destroy = EmuProcessDestroy;
    process->flags = processFlags;
    ProcessCreateRecord own = *record;
    if (!own.imageKind)
        own.imageKind = static_cast<uint8_t>((nodeFlags & kVfsProgramKindMask) >> 16);
    if (NTSTATUS status = SetUpProcess(machine, process, facts, &own, creationFlags)) {
        EmuObjectDereference(machine, &process->header);
        return status;
    }
    if (creator) {
        ++process->header.pointerCount;
        if (NTSTATUS status = EmuHandleInsert(creator, &process->header, kProcessAllAccess, 0,
                                              creator->processId, handle)) {
            process->header.pointerCount -= 1;
            EmuObjectDereference(machine, &process->header);
            return status;
        }
    }
    LinkProcess(machine, process);
    *out = process;
    return STATUS_SUCCESS;
}

NTSTATUS EmuBuildEnvironment(EmuProcess* process, const ProcessCreateRecord* record) {
    CpuContext* creator = nullptr;
    if (record->creator && record->environment)
        creator = record->creatorThread ? &record->creatorThread->context
                                        : &record->creator->templateContext;
    if (NTSTATUS status = EmuBuildEnvironmentBlock(process, creator, record->environment,
                                                   record->environmentSize,
                                                   record->unicodeEnvironment))
        return status;
    if (NTSTATUS status = EmuWriteProcessParameters(process, process->imagePath, process->commandLine))
        return status;
    if (NTSTATUS status = EmuCreateThreadStack(process, nullptr, 0, 0))
        return status;
    if (NTSTATUS status = WriteActivationContext(process))
        return status;
    if (!(process->flags & kEmuProcessNative))
        if (NTSTATUS status = ReserveKernel32(process))
            return status;
    EmuSetUserModeState(process);
    return STATUS_SUCCESS;
}

NTSTATUS EmuCreateProcess(EmuMachine* machine, const ProcessCreateRecord* record,
                          EmuProcess** out, uint64_t* handle) {
    *out = nullptr;
    if (handle)
        *handle = 0;
    if (machine->liveProcesses >= machine->settings.processLimit) {
        machine->limitReached = kEmuLimitProcesses;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!record->imagePath)
        return STATUS_INVALID_PARAMETER;
    ProcessCreateRecord own = *record;
    char redirected[kVfsPathCapacity];  // the path the new process loads
    ZamtorBasSeekableStream* stream = nullptr;
    uint32_t nodeFlags = 0;
    if (record->creator) {
        // Relative paths are the creator's; the new process loads the full one.
        VfsNodeInfo info;
        if (EmuVfsNormalizePath(record->creator, record->imagePath, 0, redirected, sizeof redirected) ||
            EmuVfsQueryNode(record->creator, redirected, &info))
            return STATUS_UNSUCCESSFUL;
        own.imagePath = redirected;
        stream = info.content;
        nodeFlags = info.flags;
    } else {
        if (record->redirect && EmuRedirectSystemPath(record->imagePath, redirected, sizeof redirected))
            own.imagePath = redirected;
        VfsDirectory* directory = nullptr;
        VfsNode* node = nullptr;
        const char* streamName = nullptr;
        if (!EmuVfsLookup(machine, own.imagePath, &directory, &node, &streamName) || !node ||
            node->type != kVfsFile)
            return STATUS_UNSUCCESSFUL;
        stream = node->content;
        nodeFlags = node->flags;
    }
    if (!stream)
        return STATUS_INVALID_IMAGE_NOT_MZ;
    EmuProcess* process = nullptr;
    uint64_t created = 0;
    if (NTSTATUS status = EmuCreateProcessObject(machine, stream, &own, nodeFlags, &process, &created))
        return status;
    NTSTATUS status = STATUS_SUCCESS;
    if (process->flags & kEmuProcessDriver) {
        status = EmuPrepareDriverContext(process);
    } else {
        process->dllPath = CopyText(own.dllPath);
        SetSearchDirectory(process, own.imagePath);
        const char* directory = own.currentDirectory ? own.currentDirectory : process->imageDirectory;
        if (own.dllPath && !process->dllPath)
            status = STATUS_NO_MEMORY;
        if (!status)
            EmuVfsSetCurrentDirectory(process, directory);
        if (!status)
            status = EmuBuildEnvironment(process, &own);
    }
    if (status) {
        if (created)
            EmuHandleClose(record->creator, created);
        EmuObjectDereference(machine, &process->header);
        return status;
    }
    *out = process;
    if (handle)
        *handle = created;
    return STATUS_SUCCESS;
}

NTSTATUS EmuBootstrapProcess(CpuContext* context) {
    auto* process = reinterpret_cast<EmuProcess*>(context->userSlots[kEmuSlotProcess]);
    if (!process->defaultHeap)
        if (NTSTATUS status = EmuCreateDefaultHeap(process))
            return status;
    if (!process->ldrData)
        if (NTSTATUS status = EmuBuildLdrData(process))
            return status;
    EmuModuleTable* table = EmuLdrModules(process);
    if (!table)
        return STATUS_INSUFFICIENT_RESOURCES;
    for (EmuModule* module : {&table->slots[0], &table->slots[kApiModuleNtdll]})
        if (module->loadCount && !module->ldrEntry)
            if (NTSTATUS status = EmuLdrWriteLdrEntry(context, module, 0))
                return status;
    if (NTSTATUS status = EmuWritePeb(process))
        return status;
    if (!(process->flags & (kEmuProcessNative | kEmuProcessDriver))) {
        // The reservation only kept kernel32's range free until now.
        const uint64_t planned = process->kernel32Base;
        if (process->kernel32Reserved) {
            EmuVmFree(process, process->kernel32Reserved, 0, MEM_RELEASE);
            process->kernel32Reserved = 0;
        }
        EmuModule* kernel32 = nullptr;
        if (NTSTATUS status = EmuLdrLoadDll(context, kKernel32Path, kKernel32LoadFlags, &kernel32, nullptr))
            return status;
        if (kernel32->imageBase != planned)
            TakeKernel32Routines(process, kernel32->imageBase);
    }
    if (process->dllPath) {
        EmuModule* hosted = nullptr;
        if (NTSTATUS status = EmuLdrLoadDll(context, process->dllPath, kHostedDllLoadFlags, &hosted, nullptr))
            return status;
        // Loaded before the process started, so the load called no entry. As
        // the system's loader calls the entries of a program's DLLs before
        // its start, the first thread calls it from an APC queued behind its
        // start APC; the APC's context keeps the registers of its start.
        auto* thread = reinterpret_cast<EmuThread*>(context->userSlots[kEmuSlotThread]);
        if (thread && hosted->entryPoint)
            if (NTSTATUS status = EmuQueueThreadApc(thread, hosted->entryPoint, hosted->imageBase,
                                                    kDllProcessAttach, 0))
                return status;
    }
    return EmuWriteSharedData(process) ? STATUS_DLL_INIT_FAILED : STATUS_SUCCESS;
}
