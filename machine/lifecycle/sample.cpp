// The sample: its stream, its guest path, its file in the machine and its
// process with the first thread.
#include <cstring>

#include "machine/lifecycle.h"
#include "machine/loader.h"
#include "machine/machine.h"
#include "machine/objects.h"
#include "machine/processes.h"
#include "machine/seeds.h"
#include "machine/vfs.h"
#include "streams/streams.h"

namespace {

constexpr uint32_t kGuestPathLimit = 254;
constexpr uint32_t kHostPathLimit = 251;
constexpr uint32_t kHostPath16Limit = 259;
constexpr uint32_t kParentProcessId = 500;  // the predefined explorer.exe
constexpr uint8_t kPriorityNormal = 2;
constexpr const char* kDefaultSamplePath = "C:\\WINDOWS\\Temp\\mwsmpl.exe";
constexpr uint16_t kSubsystemNative = 1;

constexpr uint32_t kSampleNodeReadOnly = 0x10000000;
constexpr uint32_t kSampleNodeOwned = 0x04000000;
constexpr uint32_t kSampleNodeAlternative = 0x40000000;

bool IsDriver(const SampleRecord* sample) {
    if (sample->flags & kSampleDriver)
        return true;
    if (!sample->peHeader)
        return false;
    ImageFacts facts;
    EmuReadImageFacts(sample->peHeader, &facts);
    return facts.subsystem == kSubsystemNative && !(facts.characteristics & kImageDll);
}

bool IsDll(const SampleRecord* sample) {
    if (!sample->peHeader)
        return false;
    ImageFacts facts;
    EmuReadImageFacts(sample->peHeader, &facts);
    return facts.characteristics & kImageDll;
}

// The extension replaces what follows the last '.' of the file name (a dot
// in a folder name is no extension), or is appended.
bool SetExtension(char* path, size_t capacity, const char* extension) {
    const char* name = std::strrchr(path, '\\');
    name = name ? name + 1 : path;
    char* dot = const_cast<char*>(std::strrchr(name, '.'));
    const size_t stem = dot ? static_cast<size_t>(dot - path) : std::strlen(path);
    if (stem + 1 + std::strlen(extension) >= capacity)
        return false;
    path[stem] = '.';
    std::strcpy(path + stem + 1, extension);
    return true;
}

bool ReadSampleHeaders(ZamtorBasSeekableStream* stream, uint8_t* buffer) {
    std::memset(buffer, 0, 264);
    return EmuImageQuickCheck(stream, buffer) == STATUS_SUCCESS;
}

}  // namespace

void EmuReleaseSampleStream(SampleRecord* sample) {
    if (!(sample->flags & kSampleOwnsStream))
        return;
    EmuDestroyStream(sample->stream);
    sample->stream = nullptr;
    sample->flags &= ~kSampleOwnsStream;
}

NTSTATUS EmuForceDriveC(char* out, size_t capacity, const char* path) {
    const char* prefix = "C:\\";
    if (((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':') {
        prefix = "C";
        ++path;
    } else {
        if (path[0] == '.')
            path += path[1] == '.' ? 2 : 1;
        if (path[0] == '/' || path[0] == '\\')
            ++path;
    }
    const size_t prefixLength = std::strlen(prefix);
    const size_t pathLength = std::strlen(path);
    if (prefixLength + pathLength >= capacity)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(out, prefix, prefixLength);
    std::memcpy(out + prefixLength, path, pathLength + 1);
    return STATUS_SUCCESS;
}

NTSTATUS EmuPickSamplePath(SampleRecord* sample) {
    char* path = sample->pathBuffer;
    const size_t capacity = kVfsPathCapacity;
    path[0] = 0;
    if (sample->guestPath) {
        if (std::strlen(sample->guestPath) > kGuestPathLimit)
            return STATUS_INSUFFICIENT_RESOURCES;
        std::strcpy(path, sample->guestPath);
    } else if ((sample->flags & kSampleForceDriveC) && sample->hostPath) {
        if (std::strlen(sample->hostPath) > kHostPathLimit)
            return STATUS_INSUFFICIENT_RESOURCES;
        if (NTSTATUS status = EmuForceDriveC(path, capacity, sample->hostPath))
            return status;
    }
    sample->chosenPath = path;
    if (!path[0]) {
        std::strcpy(path, kDefaultSamplePath);
        if (IsDriver(sample))
            SetExtension(path, capacity, "sys");
        else if (IsDll(sample))
            SetExtension(path, capacity, "dll");
        return STATUS_SUCCESS;
    }
    for (char* c = path; *c; ++c)
        if (*c == '/')
            *c = '\\';
    const char* extension = nullptr;
    if (sample->flags & kSampleExtensionFromHeader)
        extension = IsDriver(sample) ? "sys" : IsDll(sample) ? "dll" : "exe";
    else if (sample->flags & kSampleExtensionDll)
        extension = "dll";
    else if (sample->flags & kSampleExtensionExe)
        extension = "exe";
    if (extension && !SetExtension(path, capacity, extension))
        return STATUS_INSUFFICIENT_RESOURCES;
    return STATUS_SUCCESS;
}

NTSTATUS EmuOpenSampleStream(SampleRecord* sample) {
    if (sample->memory && sample->memoryLength) {
        auto* stream = EmuNewStream<ZamtorBasMemoryStream>();
        if (!stream)
            return STATUS_INSUFFICIENT_RESOURCES;
        stream->Attach(const_cast<uint8_t*>(sample->memory), sample->memoryLength, sample->memoryLength);
        sample->stream = stream;
        sample->flags |= kSampleOwnsStream;
        return STATUS_SUCCESS;
    }
    if (!sample->hostPath)
        return STATUS_NO_SUCH_FILE;
    char16_t path[kHostPath16Limit + 1];
    size_t length = 0;
    for (; sample->hostPath[length] && length < kHostPath16Limit; ++length)
        path[length] = static_cast<unsigned char>(sample->hostPath[length]);
    if (sample->hostPath[length])
        return STATUS_NO_SUCH_FILE;
    path[length] = 0;
    auto* file = EmuNewStream<ZamtorBasFile>();
    if (!file)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (file->Open(path, StreamOpenExisting, StreamAccessRead, StreamShareRead, 0) != kResultSuccess) {
        EmuDestroyStream(file);
        return STATUS_NO_SUCH_FILE;
    }
    sample->stream = file;
    sample->flags |= kSampleOwnsStream;
    return STATUS_SUCCESS;
}

int32_t EmuPlaceSample(EmuMachine* machine, SampleRecord* sample) {
    if (!sample->stream && sample->chosenPath) {
        char path[kVfsPathCapacity];
        if (std::strlen(sample->chosenPath) >= sizeof path)
            return kEmuResultFailed;
        std::strcpy(path, sample->chosenPath);
        if ((machine->settings.machineFlags & kMachine64Bit) && (sample->flags & kSampleRedirectSystem32))
            EmuRedirectSystemPath(sample->chosenPath, path, sizeof path);
        std::strcpy(sample->pathBuffer, path);
        sample->chosenPath = sample->pathBuffer;
        VfsDirectory* directory = nullptr;
        VfsNode* node = nullptr;
        const char* stream = nullptr;
        if (!EmuVfsLookup(machine, path, &directory, &node, &stream) || !node || !node->content)
            return kEmuResultNotFound;
        sample->stream = node->content;
        return 0;
    }
    if (!sample->stream && EmuOpenSampleStream(sample))
        return kEmuResultNotFound;
    int32_t result = 0;
    if (!sample->peHeader && (sample->flags & (kSampleMustBeImage | kSampleExtensionFromHeader))) {
        if (ReadSampleHeaders(sample->stream, sample->headerBuffer))
            sample->peHeader = sample->headerBuffer;
        else if (sample->flags & kSampleMustBeImage)
            result = kEmuResultNotImage;
    }
    if (!result && EmuPickSamplePath(sample))
        result = kEmuResultFailed;
    if (!result) {
        const uint32_t machineFlags = machine->settings.machineFlags;
        machine->settings.machineFlags |= kMachinePopulated;
        const bool handOver = sample->flags & kSampleOwnsStream;
        uint32_t nodeFlags = (sample->flags & kSampleAlternativeNode) ? kSampleNodeAlternative
                                                                      : kSampleNodeReadOnly;
        if (handOver)
            nodeFlags |= kSampleNodeOwned;
        const NTSTATUS status = EmuVfsAddStreamFile(machine, sample->chosenPath, sample->stream, nodeFlags);
        machine->settings.machineFlags = machineFlags;
        if (status == STATUS_SUCCESS) {
            if (handOver) {
                sample->flags &= ~kSampleOwnsStream;
                sample->stream = nullptr;
            }
        } else {
            result = kEmuResultFailed;
        }
    }
    EmuReleaseSampleStream(sample);
    return result;
}

int32_t EmuStartSample(EmuMachine* machine, ProcessStartRecord* start, EmuProcess** process,
                       EmuThread** thread) {
    *process = nullptr;
    *thread = nullptr;
    if (!start->dllPath && !start->imagePath)
        return kEmuResultNoImagePath;
    uint8_t headers[264];
    const uint8_t* nt = start->peHeader;
    if (!nt) {
        VfsDirectory* directory = nullptr;
        VfsNode* node = nullptr;
        const char* stream = nullptr;
        const char* path = start->imagePath ? start->imagePath : start->dllPath;
        if (!EmuVfsLookup(machine, path, &directory, &node, &stream) || !node || !node->content)
            return kEmuResultNotFound;
        if (!ReadSampleHeaders(node->content, headers))
            return kEmuResultNotImage;
        nt = headers;
    }
    ImageFacts image;
    EmuReadImageFacts(nt, &image);
    ProcessCreateRecord record{};
    record.flags = start->flags & ~(kStartFromSample | kStartRefuseDllWithoutEntry |
                                    kStartDllAsProcess | kStartSuspended | kStartRedirectSystem32);
    uint32_t bitness;
    if (image.machine == kImageMachineI386) {
        bitness = kMachine32Bit;
        record.flags |= kCreateX86;
    } else if (image.machine == kImageMachineAmd64) {
        bitness = kMachine64Bit;
        record.flags |= kCreateX64;
    } else {
        return kEmuResultNotImage;
    }
    const bool dll = image.characteristics & kImageDll;
    if (dll && !image.entryRva && (start->flags & kStartRefuseDllWithoutEntry) &&
        !(start->flags & kStartDllAsProcess))
        return kEmuResultNotImage;
    uint32_t& machineFlags = machine->settings.machineFlags;
    if (!(machineFlags & kMachinePopulated)) {
        if (!(machineFlags & (kMachine32Bit | kMachine64Bit)))
            machineFlags |= bitness;
        EmuSetupFiles(machine);
    }
    const bool machine64 = machineFlags & kMachine64Bit;
    if (bitness == kMachine64Bit && !machine64)
        return kEmuResultNotImage;
    const char* imagePath = start->imagePath;
    const char* dllPath = start->dllPath;
    const uint8_t* header = nt;
    if (start->flags & kStartDriver) {
        record.flags |= kCreateNative | kCreateDriver;
    } else if (dll) {
        record.flags |= kCreateDll;
        if (!(start->flags & kStartDllAsProcess) && !dllPath) {
            dllPath = imagePath;
            imagePath = nullptr;
        }
        header = nullptr;
    }
    if (!imagePath) {
        if ((bitness == kMachine64Bit) == machine64)
            imagePath = "C:\\WINDOWS\\explorer.exe";
        else if (machine64)
            imagePath = "C:\\WINDOWS\\SysWOW64\\cmd.exe";
        else
            imagePath = "C:\\WINDOWS\\System32\\cmd.exe";
        header = nullptr;
    }
    if (machine64 && (start->flags & kStartRedirectSystem32))
        record.redirect = 1;
    record.imagePath = imagePath;
    record.dllPath = dllPath;
    record.commandLine = start->commandLine;
    record.currentDirectory = start->currentDirectory;
    record.peHeader = header;
    record.parentProcessId = kParentProcessId;
    record.priorityClass = kPriorityNormal;
    record.extraByte = 1;
    EmuProcess* created = nullptr;
    if (NTSTATUS status = EmuCreateProcess(machine, &record, &created, nullptr))
        return status == STATUS_INVALID_IMAGE_FORMAT ? kEmuResultNotImage : kEmuResultFailed;
    if (dllPath)
        created->dllHost = 1;
    ThreadCreateRecord threadRecord{};
    threadRecord.process = created;
    threadRecord.startRoutine = created->modules->slots[0].entryPoint;
    threadRecord.suspendCount = (start->flags & kStartSuspended) ? 1 : 0;
    EmuThread* first = nullptr;
    if (EmuCreateThread(machine, &threadRecord, &first)) {
        if (!machine->tearingDown)
            EmuObjectDereference(machine, &created->header);
        return kEmuResultFailed;
    }
    *process = created;
    *thread = first;
    return 0;
}
