// Core records of the emulated Windows machine: its configuration, the machine
// itself, the header every kernel object starts with, and processes and
// threads as far as guest memory needs them.
#pragma once

#include <cstdint>

#include "cpu/cpu.h"
#include "machine/vm.h"

class ZamtorBasSeekableStream;
struct ApiOverride;
struct EmuAtom;
struct EmuDebugRecord;
struct EmuMachine;
struct EmuObject;
struct EmuModuleTable;
struct EmuMutant;
struct EmuThread;
struct EmuThreadMessage;
struct EmuTimer;
struct EmuToken;
struct EmuWndClassTable;
struct GuestCallFrame;
struct HeapRecord;
struct NetHostList;
struct NetSocketList;
struct SvcRecord;
struct VfsDirectory;
struct VfsVolume;

// A handler as the machine keeps it (the owner of a chunked call): the same
// shape as the handlers' own type, so the machine's records need no handler
// header.
using EmuHandlerFn = uint8_t (*)(CpuContext* context, const uint64_t* args);

// MachineFlags.
constexpr uint32_t kMachine32Bit = 0x1;
constexpr uint32_t kMachine64Bit = 0x2;
constexpr uint32_t kMachineCreateOnly = 0x4;
constexpr uint32_t kMachineAllowList = 0x40;
constexpr uint32_t kMachineSystemSecurity = 0x80;  // ACCESS_SYSTEM_SECURITY without the privilege
constexpr uint32_t kMachineLargeUserSpace = 0x100;  // 3 GB for 32-bit processes
constexpr uint32_t kMachineNoRegistry = 0x400;
constexpr uint32_t kMachineNoNetwork = 0x800;
constexpr uint32_t kMachineNoServices = 0x1000;
constexpr uint32_t kMachineNoExecute32 = 0x2000;
constexpr uint32_t kMachinePopulated = 0x10000;

// SampleRecord flags.
constexpr uint32_t kSampleMustBeImage = 0x1;
constexpr uint32_t kSampleForceDriveC = 0x2;
constexpr uint32_t kSampleExtensionExe = 0x4;
constexpr uint32_t kSampleExtensionDll = 0x8;
constexpr uint32_t kSampleExtensionFromHeader = 0x10;
constexpr uint32_t kSampleOwnsStream = 0x100;
constexpr uint32_t kSampleAlternativeNode = 0x200;
constexpr uint32_t kSampleRedirectSystem32 = 0x400;
constexpr uint32_t kSampleDriver = 0x800;

// ProcessStartRecord flags.
constexpr uint32_t kStartFromSample = 0x1;
constexpr uint32_t kStartRefuseDllWithoutEntry = 0x2;
constexpr uint32_t kStartDllAsProcess = 0x4;
constexpr uint32_t kStartSuspended = 0x8;
constexpr uint32_t kStartRedirectSystem32 = 0x10;
constexpr uint32_t kStartDriver = 0x800;

struct SampleRecord {
    const char* guestPath;  // from the host, or null
    char* chosenPath;       // into pathBuffer
    uint8_t* peHeader;      // the NT headers, or null until read
    ZamtorBasSeekableStream* stream;
    const char* hostPath;
    const uint8_t* memory;
    uint32_t memoryLength;
    uint32_t flags;
    uint8_t headerBuffer[264];
    char pathBuffer[264];
};

struct ProcessStartRecord {
    uint8_t* peHeader;
    const char* imagePath;
    const char* dllPath;  // a DLL the new process loads after its start-up libraries
    const char* commandLine;
    const char* currentDirectory;
    uint32_t flags;
};

// The machine-wide values of a RunConfig; the machine keeps its own copy.
struct MachineSettings {
    uint64_t tscBase;
    uint64_t bootFileTime;
    uint64_t fixedFileTime;
    uint64_t volumeSize;
    uint32_t machineFlags;
    uint32_t startUptime;  // emulated ms since boot when the machine starts
    uint32_t timeSlice;    // ticks
    uint32_t poolQuota;    // bytes of object charges
    uint32_t handleTableLimit;
    uint32_t handleTableBase;
    uint32_t framePoolLimit;
    uint32_t threadLimit;
    uint32_t processLimit;
    uint32_t clientIdStartOffset;
    uint32_t clientIdSeed;  // the machine's copy advances with every allocation
    uint32_t regionLimit;   // region nodes per process
    uint32_t heapSizeLimit;
    uint32_t deviceLimit;  // nodes per emulated volume
    uint32_t registryEntryLimit;
    uint32_t registryByteLimit;
    uint32_t socketListCapacity;
    uint32_t hostListLimit;
    const char* computerName;
    void* hostData;
    uint64_t hostWord;
    uint64_t sampleProcessWord;
};

// Filled by the host; EmuInitRunConfig gives every default.
struct RunConfig : MachineSettings {
    SampleRecord sample;
    ProcessStartRecord start;
};

// Zeroes the record, sets every default and stores the sample stream.
bool EmuInitRunConfig(RunConfig* config, ZamtorBasSeekableStream* sampleStream);

// Object types: 1-29 follow the Windows kernel's own order.
constexpr uint8_t kEmuTypeType = 1;
constexpr uint8_t kEmuTypeDirectory = 2;
constexpr uint8_t kEmuTypeSymbolicLink = 3;
constexpr uint8_t kEmuTypeToken = 4;
constexpr uint8_t kEmuTypeProcess = 5;
constexpr uint8_t kEmuTypeThread = 6;
constexpr uint8_t kEmuTypeJob = 7;
constexpr uint8_t kEmuTypeDebugObject = 8;
constexpr uint8_t kEmuTypeEvent = 9;
constexpr uint8_t kEmuTypeEventPair = 10;
constexpr uint8_t kEmuTypeMutant = 11;
constexpr uint8_t kEmuTypeCallback = 12;
constexpr uint8_t kEmuTypeSemaphore = 13;
constexpr uint8_t kEmuTypeTimer = 14;
constexpr uint8_t kEmuTypeProfile = 15;
constexpr uint8_t kEmuTypeKeyedEvent = 16;
constexpr uint8_t kEmuTypeWindowStation = 17;
constexpr uint8_t kEmuTypeDesktop = 18;
constexpr uint8_t kEmuTypeSection = 19;
constexpr uint8_t kEmuTypeKey = 20;
constexpr uint8_t kEmuTypePort = 21;
constexpr uint8_t kEmuTypeWaitablePort = 22;
constexpr uint8_t kEmuTypeAdapter = 23;
constexpr uint8_t kEmuTypeController = 24;
constexpr uint8_t kEmuTypeDevice = 25;
constexpr uint8_t kEmuTypeDriver = 26;
constexpr uint8_t kEmuTypeIoCompletion = 27;
constexpr uint8_t kEmuTypeFile = 28;
constexpr uint8_t kEmuTypeWmiGuid = 29;
constexpr uint8_t kEmuTypeFileSearch = 32;
constexpr uint8_t kEmuTypeSocket = 33;
constexpr uint8_t kEmuTypeSnapshot = 34;

// EmuObject flags.
constexpr uint32_t kEmuObjectNotOwned = 0x08;  // destruction does not free the memory
constexpr uint32_t kEmuObjectPermanent = 0x10;

struct CapturedUnicodeString {
    uint16_t length;  // bytes
    uint16_t maximumLength;
    uint64_t guestAddress;  // 0 when the text did not come from the guest
    char16_t* buffer;
};

using EmuObjectDestroy = void (*)(EmuMachine* machine, EmuObject* object);

// The header of every kernel object; the type's fields follow it.
struct EmuObject {
    EmuObject* next;  // the machine's object list
    EmuObject* prev;
    EmuMachine* machine;
    uint32_t size;         // bytes allocated for the whole object
    uint32_t extraCharge;  // pool bytes on top of the type's charge
    uint32_t pointerCount;
    uint32_t handleCount;
    CapturedUnicodeString name;
    uint32_t flags;
    uint8_t type;
    uint8_t signalState;
    EmuObjectDestroy destroy;
};

// HandleEntry attributes.
constexpr uint32_t kHandleProtectFromClose = 0x1;
constexpr uint32_t kHandleInherit = 0x2;

constexpr uint32_t kHandlesPerPage = 64;
constexpr uint32_t kHandlePageLimit = 64;
constexpr uint32_t kHandleNoEntry = 0xFFFFFFFF;

struct HandleEntry {
    EmuObject* object;  // null when free
    uint32_t access;
    uint32_t attributes;
    uint32_t extra;     // the creator's value: a thread's or process's id
    uint32_t nextFree;  // kHandleNoEntry ends the free chain
};

// Handles are base + 4 x index; index = page x 64 + slot.
struct HandleTable {
    uint32_t inUse;
    uint32_t limit;  // bounds the growth beyond the pages that exist
    uint32_t base;
    uint32_t pageCount;
    uint32_t firstFree;
    uint32_t lastFree;
    HandleEntry* pages[kHandlePageLimit];
    HandleEntry firstPage[kHandlesPerPage];
};

// Paths of the emulated file system, terminator included.
constexpr uint32_t kVfsPathCapacity = 260;

// EmuProcess flags.
constexpr uint8_t kEmuProcess64Bit = 0x1;
constexpr uint8_t kEmuProcessNative = 0x2;
constexpr uint8_t kEmuProcessDriver = 0x4;
constexpr uint8_t kEmuProcessRedirect = 0x8;  // system32 reads as SysWOW64
constexpr uint8_t kEmuProcessTraceSent = 0x10;  // event 70 went out

// The behaviour trace: API codes, argument values and string hashes.
constexpr uint32_t kEmuTraceCapacity = 4096;

constexpr uint32_t kEmuHeapLimit = 16;  // heaps per process

// A FIFO queue of threads waiting on one object alone.
struct EmuWaiterQueue {
    EmuThread* head;
    EmuThread* tail;
};

struct EmuProcess {
    EmuObject header;
    EmuWaiterQueue waiters;  // threads waiting for the process to end
    uint8_t flags;
    uint8_t reapState;  // 0 alive, 1 dead, 2 reaped
    uint8_t wow64;      // a 32-bit process on the 64-bit machine
    uint8_t firstCallVerdict;  // taken once; never judged again
    uint8_t started;           // its first thread has run
    uint32_t processId;
    EmuToken* token;
    HandleTable handles;
    // Each ends with a backslash; empty means the root of C:.
    char currentDirectory[kVfsPathCapacity];
    char driveDirectories[2][kVfsPathCapacity];  // C: and D:
    char imageDirectory[kVfsPathCapacity];       // empty when it has none
    EmuThread* firstThread;
    EmuThread* lastThread;
    uint32_t threadCount;
    uint64_t highestUserAddress;
    uint64_t userSpaceTop;
    VmPageMap pageMap;
    VmRegionList regions;
    EmuView* firstView;  // mapped section views, oldest first
    EmuView* lastView;
    EmuModuleTable* modules;  // machine/loader.h; made on first use
    // Threads start from a copy of it.
    CpuContext templateContext;

    // Guest heaps; a heap's number is its index.
    uint32_t heapCount;
    uint32_t heapBlockLimit;  // busy and free blocks per heap
    HeapRecord* heaps[kEmuHeapLimit];
    HeapRecord* defaultHeap;
    // The process's list of critical-section debug records: a LIST_ENTRY on
    // the default heap (XP keeps it in ntdll's data); 0 until the first.
    uint64_t criticalSectionList;
    // What the PEB says of the main image.
    uint64_t imageBase;
    uint64_t imageHeapReserve;
    uint64_t imageHeapCommit;
    uint16_t imageSubsystem;
    uint8_t imageKind;  // the creation record's image-kind byte
    uint8_t beingDebugged;
    // Guest addresses of the process's structures; 0 until written.
    uint64_t peb;
    uint64_t ldrData;
    uint64_t processParameters;
    uint64_t processParametersSize;
    uint64_t environment;
    uint64_t environmentSize;  // bytes
    uint64_t commandLineA;     // inside the parameters block
    uint64_t commandLineW;
    uint64_t readOnlySharedBase;
    uint64_t staticServerData;
    uint64_t fsDescriptorTeb;  // 32-bit: the TEB the descriptor table's FS entry holds
    char consoleTitle[kVfsPathCapacity];
    uint64_t exceptionDispatcher;  // ntdll's user-mode exception dispatcher
    EmuThread* debugPort;          // the debugger thread, or null
    uint8_t debugChildren;         // the debugger also debugs the processes it creates
    uint32_t hardErrorMode;        // SEM_* flags; LdrShutdownProcess reads 0x2
    uint8_t debugCreateSent;       // the create-process debug event went out
    uint32_t exitStatus;           // 259 while running
    uint32_t statusFlags;          // kEmuProcessContextSet, kEmuProcessWrittenByOther
    uint8_t endReason;

    // Creation and teardown (machine/processes.h).
    EmuProcess* nextProcess;  // the machine's process list
    EmuProcess* prevProcess;
    char* imagePath;  // copies of the creation record's texts; null when absent
    char* dllPath;    // a DLL the process hosts
    char* commandLine;
    char* extraText;
    uint32_t creationFlags;
    uint32_t parentProcessId;
    uint64_t affinity;
    uint8_t priorityClass;
    uint8_t basePriority;
    uint8_t dllHost;
    uint8_t inheritHandles;
    uint8_t unicodeEnvironment;
    uint8_t extraByte;  // the creation record's: flag 4 of event 59
    uint8_t listed;     // in the machine's process list
    uint8_t teardownDone;
    uint8_t countedLive;
    uint32_t apiCallCount;
    uint32_t winsockStartups;  // WSAStartup less WSACleanup calls
    uint32_t serviceCallCount;
    uint32_t traceCount;
    uint16_t traceWords[kEmuTraceCapacity];
    // The stack prepared for the first thread, which takes it.
    uint64_t firstStackBase;
    uint64_t firstStackLimit;
    uint64_t firstStackReserve;
    uint64_t firstStackCommit;
    uint64_t activationContextData;
    // Routines of the process's ntdll and kernel32 images.
    uint64_t ntdllBase;
    uint64_t apcDispatcher;
    uint64_t userStartRoutine;
    uint64_t ldrRoutine;  // ntdll's fourth start-up routine
    uint64_t fastSystemCall;
    uint64_t fastSystemCallReturn;
    uint64_t kernel32Base;  // where kernel32 is planned, and its range reserved until it loads
    uint64_t kernel32Reserved;
    uint64_t processStartRoutine;
    uint64_t threadStartRoutine;
    uint64_t apcDispatchRoutine;
    uint64_t consoleControlRoutine;
    uint16_t ldtSelector;  // 0 until NtSetLdtEntries made the table
    EmuAtom* firstAtom;    // the local atom table, in the order added
    EmuAtom* lastAtom;
    // The creator's STARTUPINFO in its layout (68 or 104 bytes); size 0: none.
    uint32_t startupInfoSize;
    uint8_t startupInfo[104];
    uint32_t serviceId;  // the service StartService started it for
    // What FindWindow finds of the process: empty while it has no main window.
    char windowTitle[256];
};

// EmuProcess statusFlags: another thread has set one of its threads' context;
// another process has written its memory (one copy with its count told).
constexpr uint32_t kEmuProcessContextSet = 0x2;
constexpr uint32_t kEmuProcessWrittenByOther = 0x4;

// EmuProcess end reasons.
constexpr uint8_t kEmuEndTerminateThread = 1;
constexpr uint8_t kEmuEndTerminateProcess = 2;
constexpr uint8_t kEmuEndShutdownThread = 3;
constexpr uint8_t kEmuEndShutdownProcess = 4;
constexpr uint8_t kEmuEndUnhandledException = 5;
constexpr uint8_t kEmuEndNothingToRun = 6;

// EmuProcess reap states.
constexpr uint8_t kEmuProcessDead = 1;
constexpr uint8_t kEmuProcessReaped = 2;

inline bool EmuProcessIsExiting(const EmuProcess* process) {
    return process->reapState != 0;
}

// EmuThread flags.
constexpr uint8_t kEmuThread64Bit = 0x1;
constexpr uint8_t kEmuThreadNative = 0x2;
constexpr uint8_t kEmuThreadDriver = 0x4;
constexpr uint8_t kEmuThreadPhantom = 0x8;  // the materialised predefined process's
constexpr uint8_t kEmuThreadLastThread = 0x10;  // ThreadAmILastThread answered yes
constexpr uint8_t kEmuThreadTerminating = 0x20;  // NtTerminateThread reached it

constexpr uint32_t kEmuApcRingSize = 4;

struct EmuApc {
    uint64_t routine;
    uint64_t arguments[3];
};

// EmuThread lifeFlags.
constexpr uint8_t kEmuThreadListed = 0x01;  // in the machine's run list, counted live
constexpr uint8_t kEmuThreadTornDown = 0x04;
constexpr uint8_t kEmuThreadReleased = 0x08;  // the run list's reference is gone

// EmuThread states.
constexpr uint8_t kEmuThreadRunning = 0;
constexpr uint8_t kEmuThreadReady = 1;
constexpr uint8_t kEmuThreadWaiting = 2;
constexpr uint8_t kEmuThreadEnding = 3;
constexpr uint8_t kEmuThreadEnded = 4;

constexpr uint32_t kEmuMaxWaitObjects = 64;
constexpr uint32_t kEmuNever = 0xFFFFFFFF;  // wake tick and wake time of an endless wait

// The progress of a handler that splits a large guest-memory operation over
// several dispatches of the same trap (machine/chunks.h). It names its owner,
// because the thread can be moved elsewhere between chunks: only the owning
// handler, trapping at the same address, resumes it.
struct EmuChunk {
    uint64_t second;     // the second operand's next bytes
    uint64_t first;      // the first operand's next bytes
    uint64_t remaining;  // bytes still to do; 0 when no chunked call is pending
    uint64_t done;
    // A cross-process copy's two address spaces; the other process is held
    // by a reference until the continuation clears.
    CpuContext* sourceContext;
    CpuContext* destinationContext;
    EmuProcess* heldProcess;
    uint64_t heap;  // guest handle of the heap of a block being moved
    EmuHandlerFn owner;
    uint64_t trap;  // address of the trapping instruction
};

// Threads waiting on one object, linked through their own waiter links.
struct EmuThread {
    EmuObject header;
    EmuProcess* process;
    EmuThread* processNext;  // the process's thread list
    EmuThread* processPrev;
    uint64_t stackBase;   // allocation base of the stack reservation
    uint64_t stackLimit;  // lowest committed stack address
    uint64_t stackReserve;
    uint64_t stackCommit;
    uint64_t tebAddress;
    uint32_t threadId;
    EmuToken* token;  // impersonation; the process's when null
    uint8_t flags;
    // Waits, owned mutants and the message queue (machine/sync.h).
    EmuWaiterQueue waiters;  // threads waiting for this one to end
    EmuObject* waitObjects[kEmuMaxWaitObjects];
    EmuObject* waitingOn;  // the object whose queue holds the thread, or null
    EmuThread* prevWaiter;
    EmuThread* nextWaiter;
    EmuMutant* firstOwnedMutant;
    EmuMutant* lastOwnedMutant;
    uint32_t ownedMutantCount;
    uint32_t wakeTick;   // machine ticks
    uint32_t wakeTime;   // emulated ms
    uint32_t waitCount;  // 0 none or a pure delay, 1 one object, 2-64 several
    uint8_t waitAll;
    uint8_t alertable;
    uint8_t state;
    // The suspend word: the scheduler skips the thread while either is non-zero.
    uint8_t suspendCount;
    uint8_t freezeCount;  // debugger freezes
    EmuThreadMessage* firstMessage;
    EmuThreadMessage* lastMessage;
    uint32_t messageCount;
    // The machine's run list (machine/threads.h).
    EmuThread* machineNext;
    EmuThread* machinePrev;
    uint8_t lifeFlags;
    uint8_t idleWait;  // set by the idle-wait handler
    uint32_t exitStatus;
    uint64_t winsockBlock;  // on the default heap, made on first use
    EmuChunk chunk;  // the continuation of a chunked API call
    // Queued guest calls, oldest first; the current one runs.
    GuestCallFrame* firstCall;
    GuestCallFrame* lastCall;
    GuestCallFrame* currentCall;
    // The run loop's, the dispatchers' and NtContinue's (machine/run.h).
    uint32_t sliceCount;
    uint32_t sliceDeadline;  // machine ticks
    uint64_t firstApcContext;  // the CONTEXT of its first delivered APC
    uint8_t callFailed;
    uint8_t alerted;
    uint8_t startReported;    // event 63 sub-kind 2 sent
    uint8_t debugCreateSent;  // the create-thread debug event went out
    // The ApiId of the call in progress: rows that share a handler tell
    // their forms apart by it.
    uint32_t apiId;
    // Debug events waiting for this thread as a debugger (machine/exceptions.h).
    EmuDebugRecord* firstDebugEvent;
    EmuDebugRecord* lastDebugEvent;
    uint32_t debugEventCount;
    // The exception event taken and not yet continued, which a continue that
    // does not handle it delivers.
    EmuDebugRecord* heldDebugException;
    uint8_t debuggeeCount;
    uint8_t debugWaitPending;  // a wait for an event that a time-out may end
    // Creation (machine/processes.h).
    uint64_t startRoutine;
    uint64_t startParameter;
    uint64_t affinity;
    uint32_t serviceCallCount;
    int8_t relativePriority;
    uint8_t priority;
    uint8_t endReason;
    uint8_t firstSliceDone;
    uint8_t apcPending;
    uint8_t apcCount;
    uint8_t apcStart;
    EmuApc apcs[kEmuApcRingSize];
    uint64_t tlsMap;  // bit n: TLS index n is allocated
    uint32_t randSeed;  // the C runtime's rand
    CpuContext context;
};

// User slots of every processor context the machine runs.
constexpr int kEmuSlotPageMap = 0;
constexpr int kEmuSlotThread = 1;
constexpr int kEmuSlotProcess = 2;
constexpr int kEmuSlotMachine = 3;

// Events the host sees (EmuEvent codes).
constexpr uint8_t kEmuEventStop = 48;
constexpr uint8_t kEmuEventBudget = 49;
constexpr uint8_t kEmuEventApiRefused = 52;
constexpr uint8_t kEmuEventOutOfFrames = 53;
constexpr uint8_t kEmuEventWaitsForUser = 54;
constexpr uint8_t kEmuEventProcessorStop = 56;
constexpr uint8_t kEmuEventTransfer = 57;
constexpr uint8_t kEmuEventFault = 58;
constexpr uint8_t kEmuEventProcessCreated = 59;
constexpr uint8_t kEmuEventProcessEnded = 60;
constexpr uint8_t kEmuEventThreadCreated = 61;
constexpr uint8_t kEmuEventThreadEnded = 62;
constexpr uint8_t kEmuEventEntry = 63;
constexpr uint8_t kEmuEventCallReturned = 64;
constexpr uint8_t kEmuEventModuleLoaded = 65;
constexpr uint8_t kEmuEventModuleUnloaded = 66;
constexpr uint8_t kEmuEventProcLookup = 67;
constexpr uint8_t kEmuEventFileWritten = 68;
constexpr uint8_t kEmuEventAlert = 69;
constexpr uint8_t kEmuEventTraceFull = 70;

// Behaviour-flag bits (the machine's two words).
constexpr uint64_t kEmuBehaviourVmProbe = 1ull << 33;
constexpr uint64_t kEmuBehaviourFileTime = 1ull << 60;  // a file time set to the fixed time
constexpr uint64_t kEmuBehaviourFirstCallFailed = 1ull << 61;
constexpr uint64_t kEmuBehaviourEndedEarly = 1ull << 63;

struct EmuEventStop {
    uint64_t totalTicks;
    uint32_t liveThreads;
    uint32_t serviceCalls;
};

// What stopped a call with event 53: the guest's memory frames or the
// host's memory (none), or one of the machine's configured limits.
constexpr uint8_t kEmuLimitNone = 0;
constexpr uint8_t kEmuLimitProcesses = 1;  // live processes
constexpr uint8_t kEmuLimitThreads = 2;    // live threads, or threads ever made

struct EmuEventApi {
    const char* module;  // base name, or null
    const char* api;     // or null
    uint32_t apiId;
    uint8_t systemCall;  // 1 through a system-call instruction, 0 through a trap stub
    uint8_t limit;       // event 53: a kEmuLimit value
};

struct EmuEventAccess {
    uint64_t readAddress;
    uint64_t writeAddress;
    uint32_t readLength;
    uint32_t writeLength;
    uint64_t lastBranchSource;
    uint16_t portNumber;
    uint8_t portSize;
    uint8_t accessKinds;
    uint8_t branchMarker;
};

struct EmuEventFault {
    uint64_t address;
    uint64_t cr2;
    uint8_t status;  // the fault's CpuStatus
};

struct EmuEventEntry {
    uint32_t subKind;
    union {
        uint64_t apcArguments[3];  // sub-kind 1
        struct {
            uint64_t rax;  // at the return (event 64); 0 for event 63
            uint64_t target;
        } call;
    };
};

struct EmuEventAlert {
    uint64_t behaviour;  // the two behaviour words OR-ed
    uint32_t apiId;      // alerts of the first-call verdict
};

struct EmuEventProcessCreated {
    EmuProcess* process;
    EmuThread* thread;
    uint64_t peb;
    uint64_t teb;
    VmPageMap* pageMap;
    uint32_t processId;
    uint32_t threadId;
    uint8_t flags;  // 2 a 64-bit process, 4 asked for by the start record
};

struct EmuEventThreadCreated {
    EmuProcess* process;
    EmuThread* thread;
    uint64_t teb;
    uint32_t processId;
    uint32_t threadId;
};

// Events 60 and 62.
struct EmuEventEnded {
    EmuProcess* process;
    EmuThread* thread;
    uint32_t apiCalls;
    uint32_t serviceCalls;
    uint32_t exitCode;
    uint8_t endReason;
    uint8_t started;  // the process's started byte, or the thread's first-slice-done byte
};

// Events 65 and 66.
struct EmuEventModule {
    uint64_t imageBase;
    uint64_t entryPoint;
    uint64_t firstSection;
    EmuProcess* owner;
    const char* path;  // event 65
    uint32_t imageSize;
    uint32_t slot;
    uint8_t relocatable;
    uint8_t marked;
    uint8_t guestWritten;
    uint8_t universal;
    uint32_t viewFlags;  // an unmapped view without a module
};

// Event 68: the name and the store stay readable until the machine is destroyed.
struct EmuEventFile {
    const char* name;
    uint64_t nameLength;
    uint64_t size;
    ZamtorBasSeekableStream* content;
    uint32_t flags;  // the node's, with 0x800 for a root or device entry
};

struct EmuEventTrace {
    const uint16_t* words;
    uint64_t reserved;
    uint32_t count;
};

// Records come from the host heap and go back to the machine's free list;
// the host gets a copy from the code onward.
struct EmuEvent {
    EmuEvent* link;
    uint8_t code;
    EmuProcess* process;
    EmuThread* thread;
    union {
        EmuEventStop stop;
        EmuEventApi api;
        EmuEventAccess access;
        EmuEventFault fault;
        EmuEventEntry entry;
        EmuEventAlert alert;
        EmuEventProcessCreated processCreated;
        EmuEventThreadCreated threadCreated;
        EmuEventEnded ended;
        EmuEventModule module;
        EmuEventFile file;
        EmuEventTrace trace;
    } payload;
};

struct EmuWrittenFile;
struct RegKey;

// The machine's registry: its fixed keys, counters and limits.
struct RegRoot {
    RegKey* namespaceRoot;  // null on a machine without registry
    RegKey* registry;
    RegKey* machine;      // HKEY_LOCAL_MACHINE
    RegKey* user;         // HKEY_USERS
    RegKey* classes;      // HKEY_CLASSES_ROOT
    RegKey* currentUser;  // HKEY_CURRENT_USER
    RegKey* currentConfig;
    RegKey* software;
    RegKey* currentControlSet;
    uint32_t keyCount;
    uint32_t entryCount;
    uint32_t bytesUsed;
    uint32_t entryLimit;
    uint32_t byteLimit;
};

// Judges a just-queued event 56 or 57: true keeps it.
using EmuEventFilter = bool (*)(CpuContext* context, EmuEvent* event, uint32_t* runMode);

// What the loader calls in the layers above it: set where the machine is made,
// so the loader includes neither processes nor debugging. Either may be null
// on a machine that has no such layer.
struct EmuMachineHooks {
    // Maps the start-up libraries before the main image's imports bind.
    NTSTATUS (*bootstrapProcess)(CpuContext* context);
    // Hands a module load or unload to the process's debugger.
    NTSTATUS (*moduleDebugEvent)(EmuMachine* machine, EmuProcess* process, uint8_t eventCode,
                                 uint64_t imageBase);
};

struct EmuMachine {
    uint32_t totalTicks;  // the emulated clock
    uint32_t runTicks;
    uint32_t runBudget;
    uint32_t runMode;  // RunModeFlags of the current run call
    uint32_t serviceCallCount;
    EmuEventFilter filters[2];  // for events 56 and 57
    CpuDecodeCache* decodeCache;  // shared by every slice; made on the first
    EmuObject* firstObject;  // processes at the start, other objects at the end
    EmuObject* lastObject;
    MachineSettings settings;
    uint32_t uptimeBase;  // ms; starts at the start uptime, the scheduler moves it
    // Client ids: the first 128 bits are used from the start.
    uint32_t clientIdBitmap[8];
    uint32_t nextClientId;
    uint32_t objectCount;
    uint32_t poolBytesInUse;
    uint32_t poolBytesPeak;
    EmuThread* currentThread;
    // The run list: every live thread.
    EmuThread* firstThread;
    EmuThread* lastThread;
    uint32_t liveThreads;
    uint32_t threadsCreated;  // ever, ended ones too: the creation handlers' limit
    // The process list, oldest first; live processes have a thread that has not ended.
    EmuProcess* firstProcess;
    EmuProcess* lastProcess;
    uint32_t liveProcesses;
    EmuProcess* sampleProcess;  // the first process started
    // The predefined process made real when the guest opened it, its thread
    // and its row of the table; null while there is none.
    EmuProcess* phantomProcess;
    EmuThread* phantomThread;
    int32_t phantomRow;
    uint8_t reapPending;        // a dead process waits for its teardown
    uint8_t limitReached;       // the kEmuLimit the current API call was refused by
    // The file system: the device directory, the volumes C: and D: and C:\WINDOWS.
    VfsDirectory* deviceDirectory;
    VfsVolume* driveC;
    VfsVolume* driveD;
    VfsDirectory* windowsDirectory;
    uint64_t lastNodeId;
    uint8_t* deviceImages;  // the boot record and boot sector the device entries show
    uint8_t stopped;
    uint8_t tearingDown;  // dereferences free nothing
    // The event queue, its free list and the behaviour words alerts report.
    EmuEvent* firstEvent;
    EmuEvent* lastEvent;
    EmuEvent* freeEvents;
    uint64_t behaviourFlags[2];
    EmuWrittenFile* writtenFiles;  // what events 68 refer to, kept until teardown
    // Thread timers (machine/sync.h).
    EmuTimer* firstTimer;
    EmuTimer* lastTimer;
    uint32_t timerCount;      // at most 100
    uint32_t timerIdCounter;  // SetTimer adds 2 for each timer
    // user32 and gdi32 (machine/windows.h): the class table, made by the first
    // RegisterClass, and the drawing state, zero at start.
    EmuWndClassTable* windowClasses;
    uint32_t pixelX;
    uint32_t pixelY;
    uint32_t pixelColour;
    uint32_t textColour;
    RegRoot registry;
    // The network (machine/net.h); null on a machine without network.
    NetSocketList* localSockets;
    NetSocketList* networkSockets;
    NetHostList* hostNames;
    // The service list (machine/services.h): circular, the manager's record first.
    SvcRecord* services;
    uint32_t lastServiceId;
    // The API allow list (read under kMachineAllowList) and the overrides,
    // newest last (machine/loader.h).
    uint32_t allowCount;
    uint32_t* allowIds;
    uint32_t overrideCount;
    ApiOverride* overrides;
    // Its flags word carries the exhausted bit the dispatchers look for.
    VmFramePool framePool;
    EmuMachineHooks hooks;
    EmuAtom* firstAtom;  // the global atom table, in the order added
    EmuAtom* lastAtom;
};

// The new record at the queue's tail: code set, link, process, thread and
// payload cleared for the caller to fill; null when no memory.
EmuEvent* EmuQueueEvent(EmuMachine* machine, uint8_t code);
// Every queued record goes to the free list.
void EmuRecycleEvents(EmuMachine* machine);
// Event 69 for the context's process and thread, carrying both behaviour
// words; the record (null without memory) for an alert that names its API.
EmuEvent* EmuQueueBehaviourAlert(CpuContext* context);
// Teardown: frees the queued and free records.
void EmuFreeEvents(EmuMachine* machine);

// The clock and the run's count catch up with the plain instructions the
// context ran since its stop callback last let them pass unreported.
inline void EmuCatchUpTicks(EmuMachine* machine, CpuContext* context) {
    const uint32_t ran = CpuTakeQuietSteps(context);
    machine->totalTicks += ran;
    machine->runTicks += ran;
}

// Emulated milliseconds since boot.
inline uint32_t EmuUptimeMs(const EmuMachine* machine) {
    return machine->uptimeBase + machine->totalTicks / 1000000;
}

// The FILETIME every time stamp takes: fixed until the machine is populated,
// then the emulated clock.
inline uint64_t EmuCurrentFileTime(const EmuMachine* machine) {
    if (!(machine->settings.machineFlags & kMachinePopulated))
        return machine->settings.fixedFileTime;
    return machine->settings.bootFileTime + 10000ull * EmuUptimeMs(machine);
}
