// The remover engine: the descriptor through which a remover plugs in, and
// TRemover, which keeps it, classifies each file, drives the remover's
// callbacks and offers the removers their support operations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "native/shared.h"
#include "remover/frontend.h"
#include "remover/pe.h"

class TRemover;
class ZamtorBasSeekableStream;
struct ApiOriginal;
struct ApiOverride;
struct CpuContext;
struct EmuEvent;
struct EmuMachine;
struct EmuProcess;
struct EmuThread;
struct LiveSystem;

struct RemoverDescriptor;

// Callback slots; an empty slot is skipped.
using RemoverCheckMemory = uint32_t (*)(TRemover* engine);
using RemoverNotify = void (*)(TRemover* engine);
using RemoverOnFileClassified = void (*)(TRemover* engine, RemoverDescriptor* descriptor);
using RemoverFilterArchiveMember = bool (*)(TRemover* engine, const char16_t* name,
                                            int64_t unpackedSize);
using RemoverVerdict = bool (*)(TRemover* engine);
using RemoverOnFault = uint8_t (*)(TRemover* engine);
using RemoverHeal = uint32_t (*)(TRemover* engine, ZamtorBasSeekableStream* stream);
using RemoverGetBootScript = const char* (*)(TRemover* engine);
using RemoverCheckDrivers32Value = uint32_t (*)(TRemover* engine, const char16_t* name,
                                                const char16_t* data);

// The engine's part of a remover's record; the remover's own data follows it
// and `size` covers both.
struct RemoverDescriptor {
    uint32_t size;
    uint32_t flags;  // RemoverFlags
    uint32_t stepsDone;
    uint32_t stepBudget;  // 0 at installation becomes kRemoverDefaultStepBudget
    uint32_t lastEvent;
    ZamtorBasSeekableStream* stream;  // the scanned file; during Heal the writable one
    int32_t status;                   // TaskStatus
    uint32_t action;                  // RemoverAction
    RemoverCheckMemory CheckMemory;
    RemoverNotify OnEntryReached;
    RemoverNotify SetUpEmulator;
    RemoverOnFileClassified OnFileClassified;
    RemoverFilterArchiveMember FilterArchiveMember;
    RemoverVerdict CheckEntryCode;
    RemoverVerdict OnCpuEvent;
    RemoverVerdict OnBreakpoint;
    RemoverOnFault OnFault;
    RemoverVerdict OnGuestStopped;
    RemoverNotify OnEmulationEnd;
    RemoverHeal Heal;
    RemoverGetBootScript GetBootScript;
    RemoverCheckDrivers32Value CheckDrivers32Value;
};
#if UINTPTR_MAX > 0xFFFFFFFFu
static_assert(sizeof(RemoverDescriptor) == 32 + 8 + 14 * 8);
#endif

constexpr uint32_t kRemoverDefaultStepBudget = 0x800000;

// A guest address range [start, end).
struct GuestExtent {
    uint32_t start;
    uint32_t end;
};
constexpr uint32_t kTailRegionLimit = 32;
// Import walks stop after this many descriptors: far more libraries than any
// real image names, and a crafted table cannot make them read a whole file.
constexpr uint32_t kPeImportDescriptorLimit = 1024;

// A resource type or name: a numeric id, or a text compared without case.
struct ResourceName {
    ResourceName(uint16_t number) : id(number) {}   // NOLINT: ids and texts mix freely
    ResourceName(const char* name) : text(name) {}  // NOLINT
    uint16_t id = 0;
    const char* text = nullptr;
};

// Called at every offset of the file in ascending order; `bytes` may be read
// up to 2048 bytes past the offset, zeros beyond the end of the file.
using SearchPredicate = bool (*)(TRemover* engine, const uint8_t* bytes, uint64_t offset);

class TRemover {
public:
    TRemover();
    TRemover(const TRemover&) = delete;
    TRemover& operator=(const TRemover&) = delete;
    virtual ~TRemover();
    // Called when a remover gives a file an action.
    virtual void NotifyScanning();
    virtual void AddScanArea(const char16_t* area, bool atFront);
    // Deletes the file `name` beside the file being healed, in the folder
    // that file was scanned in, held: a file the family drops there. 0 when
    // it is gone; without a run that holds the folder, kResultNotSupported.
    virtual uint32_t DeleteBesideScanned(const char16_t* name);

    // Keeps a heap copy of the whole record and a pristine copy of its engine
    // part. A step budget of 0 becomes the default, in `descriptor` too.
    uint32_t InstallDescriptor(RemoverDescriptor* descriptor);
    RemoverDescriptor* Descriptor() const { return descriptor_; }

    // Scans one stream with the installed remover; the outcome is in the
    // descriptor's status and action.
    uint32_t ScanStream(ZamtorBasSeekableStream* stream);
    // Drives the current machine: up to the main image's entry point, then
    // the remover's own work. 0, or kResultFailed when the pass failed.
    uint32_t RunEmulationLoop();

    // Classification of the current stream.
    uint32_t ClassifyFile();
    uint32_t ParsePeHeaders(const uint8_t* first, uint32_t count);
    bool ImportsKernelImage();

    // Support operations for removers.
    uint32_t RequestRerun();
    // Hands a CrtAlloc block to the engine, which frees it before the next
    // stream and at destruction.
    uint32_t SetScratchBuffer(void* buffer, uint32_t size);
    void* GetScratchBuffer() const { return scratch_; }
    uint32_t GetScratchSize() const { return scratchSize_; }
    uint32_t ReadGuestMemory(uint32_t address, void* buffer, uint32_t length);
    uint32_t WriteGuestMemory(uint32_t address, const void* data, uint32_t length);
    // The current machine's API hooks and allow list; false where this build
    // runs no machine.
    bool SetApiOverrides(const ApiOverride* overrides, ApiOriginal* originals);
    bool SetAllowedApis(const uint32_t* ids);
    // A hook passes its call on to the slot it replaced.
    static uint8_t CallReplacedSlot(const ApiOriginal* slot, CpuContext* context,
                                    const uint64_t* args);
    // A test run of the current thread, which the caller undoes: one run call
    // whose left-over events are dropped. False where this build runs no machine.
    bool RunUndoneSlice(uint32_t runMode, uint32_t tickBudget);
    // The current thread's TEB; 0 where this build runs no machine.
    uint64_t CurrentThreadTeb() const;
    // A processor's host record (user slot 7): null while it holds nothing or
    // the processor's do-nothing hook.
    static void* GetCpuHostRecord(CpuContext* context);
    static void SetCpuHostRecord(CpuContext* context, void* record);
    // Decodes the instruction at the context's RIP without running it; 0 or a
    // fault, which is all a build without the processor gives.
    static uint8_t DecodeInstruction(CpuContext* context);
    bool SearchFile(SearchPredicate predicate);
    uint32_t SectionIndexOfAddress(uint32_t address) const;
    uint32_t RvaToFileOffset(uint32_t rva) const;
    uint32_t AddressToFileOffset(uint32_t address) const;
    uint32_t FindResource(ResourceName type, ResourceName name);
    uint32_t GetTrappedApiId() const;

    // Measurements of the loaded image in guest memory.
    void MeasureDirectories();
    void MeasureImportDirectory();
    uint32_t MeasureResourceDirectory(uint32_t root, uint32_t directory, uint32_t end,
                                      uint32_t depth);
    void FindTailDataRegions();

    // The current file.
    const char16_t* path = u"";
    ZamtorBasSeekableStream* stream = nullptr;
    uint64_t fileSize = 0;
    uint32_t fileKind = FileKindOther;

    // Its headers and what follows from them.
    PeHeaders headers{};
    uint32_t imageBase = 0;
    uint32_t entryVa = 0;
    uint32_t endOfImage = 0;
    uint32_t sizeOfImage = 0;
    uint32_t entryFileOffset = 0;  // 0xFFFFFFFF when outside every section

    // Extents measured in the loaded image.
    GuestExtent directoryExtents[kPeDirectoryCount] = {};
    GuestExtent tailRegions[kTailRegionLimit] = {};
    uint32_t tailRegionCount = 0;

    // Emulation.
    EmuMachine* machine = nullptr;
    EmuProcess* process = nullptr;
    EmuThread* thread = nullptr;
    uint64_t* registers = nullptr;
    CpuContext* cpu = nullptr;
    uint8_t codeSnapshot[32] = {};
    uint32_t passCount = 0;
    bool rerunRequested = false;
    bool entryReached = false;
    bool insideArchive = false;  // cleaning is refused

    // Where the run reports and the platform steps it takes; the run sets them.
    const FrontEnd* frontEnd = nullptr;
    const RunServices* services = nullptr;
    // The running system the removers' memory checks probe; none natively.
    const LiveSystem* liveSystem = nullptr;
    // What a memory check keeps for the rest of the run (a remover's data is
    // zeroed before every file): a flag or a process id.
    uint32_t memoryCheckWord = 0;

    // Options the run sets.
    bool noMemCheck = false;
    bool postLogon = false;
    bool noHeal = false;

private:
    // The first section holding `address` when the image starts at `base`.
    uint32_t SectionIndex(uint32_t address, uint32_t base) const;
    uint32_t FileOffset(uint32_t address, uint32_t base) const;
    uint32_t FindResourceEntry(uint32_t root, uint32_t directory, ResourceName type,
                               ResourceName name, uint32_t level);
    bool ReadGuestExact(uint32_t address, void* buffer, uint32_t length);
    uint32_t RunPasses();
    void TakeEvent(const EmuEvent& event);
    void ClearTlsCallbacks();
    bool ReadCodeSnapshot();
    uint32_t RunToEntry();
    void RunRemoverPhase();
    void FreeScratch();
    void ForgetFile();

    RemoverDescriptor* descriptor_ = nullptr;
    size_t descriptorSize_ = 0;
    RemoverDescriptor pristine_{};
    void* scratch_ = nullptr;
    uint32_t scratchSize_ = 0;
    // Resource directories on the path being measured, to skip loops.
    uint32_t resourcePath_[6] = {};
    uint32_t resourceBudget_ = 0;
};

// Matches a hex signature against the start of `bytes`: "4D" a byte, "--"
// any byte, "5-" / "-5" one nibble, "??C3" C3 here or one byte on. A
// signature that needs more than `length` bytes does not match.
bool MatchHexSignature(const uint8_t* bytes, size_t length, const char* signature);
