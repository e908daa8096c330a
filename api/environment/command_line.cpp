// The command line as a program reads it: shell32's CommandLineToArgvW and
// the C runtime's __getmainargs, which also fills the runtime's variables.
#include <cstring>
#include <string>
#include <vector>

#include "api/api_layout.h"
#include "api/environment/block.h"
#include "api/startup.h"
#include "api/startup/guest.h"
#include "api/tables.h"
#include "machine/heap.h"
#include "machine/loader.h"

using namespace startup;

namespace {

constexpr uint32_t kArgvTextLimit = 4096;
constexpr uint32_t kArgvLimit = 32;
// The C runtime modules: msvcrt and the libraries that share its rows.
constexpr uint32_t kRuntimeFirst = 9;
constexpr uint32_t kRuntimeLast = 14;

// Where a runtime variable lies: the export's RVA in the image's bitness.
struct RuntimeVariable {
    uint32_t x86;
    uint32_t x64;
};
#define SCX_RUNTIME_VARIABLE(name) RuntimeVariable{kApiRvaX86Msvcrt_##name, kApiRvaX64Msvcrt_##name}
constexpr RuntimeVariable kOsPlatform = SCX_RUNTIME_VARIABLE(_osplatform);
constexpr RuntimeVariable kWinMajor = SCX_RUNTIME_VARIABLE(_winmajor);
constexpr RuntimeVariable kWinMinor = SCX_RUNTIME_VARIABLE(_winminor);
constexpr RuntimeVariable kWinVer = SCX_RUNTIME_VARIABLE(_winver);
constexpr RuntimeVariable kOsVer = SCX_RUNTIME_VARIABLE(_osver);
constexpr RuntimeVariable kAcmdln = SCX_RUNTIME_VARIABLE(_acmdln);
constexpr RuntimeVariable kWcmdln = SCX_RUNTIME_VARIABLE(_wcmdln);
constexpr RuntimeVariable kEnviron = SCX_RUNTIME_VARIABLE(_environ);
constexpr RuntimeVariable kWenviron = SCX_RUNTIME_VARIABLE(_wenviron);
constexpr RuntimeVariable kPgmptr = SCX_RUNTIME_VARIABLE(_pgmptr);
constexpr RuntimeVariable kWpgmptr = SCX_RUNTIME_VARIABLE(_wpgmptr);
constexpr RuntimeVariable kArgv = SCX_RUNTIME_VARIABLE(__argv);
constexpr RuntimeVariable kWargv = SCX_RUNTIME_VARIABLE(__wargv);
constexpr RuntimeVariable kArgc = SCX_RUNTIME_VARIABLE(__argc);
#undef SCX_RUNTIME_VARIABLE

// The version the runtime's variables show.
constexpr uint32_t kOsPlatformNt = 2;
constexpr uint32_t kWinMajorValue = 5;
constexpr uint32_t kOsBuild = 2600;

// The runtime module whose image holds the calling stub; variables are
// written only when there is one.
struct Runtime {
    uint64_t base = 0;
    bool x64 = false;

    uint64_t At(RuntimeVariable variable) const { return base + (x64 ? variable.x64 : variable.x86); }
};

Runtime CallingRuntime(const CpuContext* context) {
    Runtime runtime;
    const EmuModuleTable* modules = ApiCallerProcess(context)->modules;
    if (!modules)
        return runtime;
    for (uint32_t slot = kRuntimeFirst; slot <= kRuntimeLast; ++slot) {
        const EmuModule& module = modules->slots[slot];
        if (module.loadCount && context->rip >= module.imageBase &&
            context->rip - module.imageBase < module.imageSize) {
            runtime.base = module.imageBase;
            runtime.x64 = (module.flags & kModule64Bit) != 0;
            return runtime;
        }
    }
    return runtime;
}

// A block of the process's default heap holding the bytes; 0 when the heap
// has no room.
CpuStatus HeapCopy(CpuContext* context, const std::vector<uint8_t>& bytes, uint64_t* address) {
    EmuProcess* process = ApiCallerProcess(context);
    *address = process->defaultHeap
                   ? EmuHeapAlloc(process, process->defaultHeap, static_cast<uint32_t>(bytes.size()), 0)
                   : 0;
    if (!*address)
        return 0;
    return Write(context, *address, static_cast<uint32_t>(bytes.size()), bytes.data());
}

// A pointer array (the last entry 0) of `slot` bytes an entry, then the
// strings it points to, each terminated.
std::vector<uint8_t> PointerBlock(const std::vector<std::u16string>& texts, bool wide, uint32_t slot,
                                  uint32_t pointerSize, uint64_t base) {
    std::vector<uint8_t> bytes(slot * (texts.size() + 1), 0);
    for (size_t i = 0; i < texts.size(); ++i) {
        const uint64_t address = base + bytes.size();
        std::memcpy(bytes.data() + i * pointerSize, &address, pointerSize);
        AppendUnits(&bytes, texts[i], wide);
        bytes.insert(bytes.end(), wide ? 2 : 1, 0);
    }
    return bytes;
}

// Writes the block into the default heap; 0 when it has no room.
CpuStatus HeapPointerBlock(CpuContext* context, const std::vector<std::u16string>& texts, bool wide,
                           uint32_t slot, uint64_t* address) {
    const std::vector<uint8_t> measure =
        PointerBlock(texts, wide, slot, ApiPointerWidth(context), 0);
    EmuProcess* process = ApiCallerProcess(context);
    *address = process->defaultHeap
                   ? EmuHeapAlloc(process, process->defaultHeap, static_cast<uint32_t>(measure.size()), 0)
                   : 0;
    if (!*address)
        return 0;
    const std::vector<uint8_t> bytes =
        PointerBlock(texts, wide, slot, ApiPointerWidth(context), *address);
    return Write(context, *address, static_cast<uint32_t>(bytes.size()), bytes.data());
}

std::u16string Widen(std::string_view text) {
    std::u16string out(text.size(), u'\0');
    for (size_t i = 0; i < text.size(); ++i)
        out[i] = static_cast<uint8_t>(text[i]);
    return out;
}

// CommandLineToArgvW's own rules: blanks, controls and bytes from 0x80 part
// arguments; a quote runs to the next quote, with no escapes.
std::vector<std::u16string> SplitShellArguments(std::string_view text) {
    auto separates = [](char c) {
        const auto byte = static_cast<uint8_t>(c);
        return byte <= 0x20 || byte >= 0x80;
    };
    std::vector<std::u16string> args;
    size_t i = 0;
    while (args.size() < kArgvLimit) {
        while (i < text.size() && separates(text[i]))
            ++i;
        if (i == text.size())
            break;
        size_t end;
        if (text[i] == '"') {
            ++i;
            end = text.find('"', i);
            if (end == std::string_view::npos)
                end = text.size();
            args.push_back(Widen(text.substr(i, end - i)));
            i = end < text.size() ? end + 1 : end;
            continue;
        }
        for (end = i; end < text.size() && !separates(text[end]);)
            ++end;
        args.push_back(Widen(text.substr(i, end - i)));
        i = end;
    }
    return args;
}

const char* ImagePath(const EmuProcess* process) {
    return process->imagePath ? process->imagePath : "";
}

// Where the calling runtime keeps its environment, program path, argv and
// argc (all 0 without a runtime).
struct RuntimeTargets {
    uint64_t environment = 0;
    uint64_t pgmptr = 0;
    uint64_t argv = 0;
    uint64_t argc = 0;
};

// Writes the version and command-line variables of the calling runtime.
CpuStatus ApiBuildArgv(CpuContext* context, bool wide, RuntimeTargets* targets) {
    const Runtime runtime = CallingRuntime(context);
    if (!runtime.base)
        return 0;
    const EmuProcess* process = ApiCallerProcess(context);
    const uint32_t minor = runtime.x64 ? 2 : 1;
    const struct {
        RuntimeVariable variable;
        uint32_t value;
    } words[] = {
        {kOsPlatform, kOsPlatformNt},
        {kWinMajor, kWinMajorValue},
        {kWinMinor, minor},
        {kWinVer, (kWinMajorValue << 8) | minor},
        {kOsVer, kOsBuild},
    };
    for (const auto& word : words) {
        if (CpuStatus status = Write32(context, runtime.At(word.variable), word.value))
            return status;
    }
    if (CpuStatus status = WritePointer(context, runtime.At(kAcmdln), process->commandLineA))
        return status;
    if (CpuStatus status = WritePointer(context, runtime.At(kWcmdln), process->commandLineW))
        return status;
    targets->environment = runtime.At(wide ? kWenviron : kEnviron);
    targets->pgmptr = runtime.At(wide ? kWpgmptr : kPgmptr);
    targets->argv = runtime.At(wide ? kWargv : kArgv);
    targets->argc = runtime.At(kArgc);
    return 0;
}

// Stores a made block's address in the variable (when there is one) and
// in the caller's out pointer (when given).
CpuStatus Deliver(CpuContext* context, uint64_t variable, uint64_t out, uint64_t address) {
    if (variable) {
        if (CpuStatus status = WritePointer(context, variable, address))
            return status;
    }
    return out ? WritePointer(context, out, address) : 0;
}

ApiStatus ApiGetmainargsWorker(CpuContext* context, const uint64_t* args, bool wide) {
    RuntimeTargets targets;
    if (CpuStatus status = ApiBuildArgv(context, wide, &targets))
        return status;
    EmuProcess* process = ApiCallerProcess(context);
    const uint32_t pointerSize = ApiPointerWidth(context);

    EnvironmentBlock block;
    if (CpuStatus status = ReadEnvironmentBlock(context, &block))
        return status;
    std::vector<std::u16string> environment;
    for (const std::u16string& entry : block.entries) {
        if (entry[0] != u'=')
            environment.push_back(entry);
    }
    if (!block.entries.empty()) {
        uint64_t address;
        if (CpuStatus status = HeapPointerBlock(context, environment, wide, pointerSize, &address))
            return status;
        if (address) {
            if (CpuStatus status = Deliver(context, targets.environment, args[2], address))
                return status;
        }
    }

    const std::u16string path = Widen(ImagePath(process));
    std::vector<uint8_t> pathBytes;
    AppendUnits(&pathBytes, path, wide);
    pathBytes.insert(pathBytes.end(), wide ? 2 : 1, 0);
    uint64_t pathAddress;
    if (CpuStatus status = HeapCopy(context, pathBytes, &pathAddress))
        return status;
    if (pathAddress && targets.pgmptr) {
        if (CpuStatus status = WritePointer(context, targets.pgmptr, pathAddress))
            return status;
    }

    const char* text = process->commandLine && process->commandLine[0] ? process->commandLine : ImagePath(process);
    std::vector<std::u16string> argv;
    for (const std::string& arg : ApiSplitCommandLine(text))
        argv.push_back(Widen(arg));
    uint64_t argvAddress;
    if (CpuStatus status = HeapPointerBlock(context, argv, wide, 8, &argvAddress))
        return status;
    if (argvAddress) {
        if (CpuStatus status = Deliver(context, targets.argv, args[1], argvAddress))
            return status;
    }

    const auto argc = static_cast<uint32_t>(argv.size());
    if (targets.argc) {
        if (CpuStatus status = Write32(context, targets.argc, argc))
            return status;
    }
    context->gpr[kCpuRax] = 0;
    return args[0] ? Write32(context, args[0], argc) : 0;
}

}  // namespace

ApiStatus ApiCommandLineToArgvW(CpuContext* context, const uint64_t* args) {
    char text[kArgvTextLimit + 1];
    uint32_t stored = 0;
    if (CpuStatus status = EmuReadGuestString(context, kGuestString16To8, args[0], sizeof text, text, &stored))
        return ApiFault(context, status);
    const EmuProcess* process = ApiCallerProcess(context);
    const std::string_view line = stored ? std::string_view(text, stored) : std::string_view(ImagePath(process));
    const std::vector<std::u16string> argv = SplitShellArguments(line);
    const uint32_t pointerSize = ApiPointerWidth(context);
    // The size Windows asks for: room for every pointer and the whole text.
    const uint64_t size = pointerSize * (argv.size() + 1) + 2 * line.size() + 2;
    std::vector<uint8_t> bytes = PointerBlock(argv, true, pointerSize, pointerSize, 0);
    if (bytes.size() > size)
        return 0;
    EmuProcess* owner = ApiCallerProcess(context);
    const uint64_t address =
        owner->defaultHeap ? EmuHeapAlloc(owner, owner->defaultHeap, static_cast<uint32_t>(size), 0) : 0;
    if (!address)
        return 0;
    bytes = PointerBlock(argv, true, pointerSize, pointerSize, address);
    if (CpuStatus status = Write(context, address, static_cast<uint32_t>(bytes.size()), bytes.data()))
        return status;
    if (CpuStatus status = Write32(context, args[1], static_cast<uint32_t>(argv.size())))
        return status;
    context->gpr[kCpuRax] = address;
    return 0;
}

ApiStatus ApiGetmainargs(CpuContext* context, const uint64_t* args) {
    return ApiGetmainargsWorker(context, args, false);
}

ApiStatus ApiWgetmainargs(CpuContext* context, const uint64_t* args) {
    return ApiGetmainargsWorker(context, args, true);
}
