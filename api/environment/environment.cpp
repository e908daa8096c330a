// The environment handlers. The block is guest memory the guest may rewrite
// or free, so every handler works on a host copy of the recorded size and
// never looks for terminators past it: a block stripped of its terminators
// ends at its size.
#include <cstring>
#include <string>
#include <vector>

#include "api/environment/block.h"
#include "api/errors.h"
#include "api/startup/guest.h"
#include "api/tables.h"
#include "machine/heap.h"
#include "machine/vm.h"
#include "nt/nt.h"

using namespace startup;

namespace {

constexpr uint32_t kErrorEnvvarNotFound = 203;
constexpr uint32_t kStatusVariableNotFound = 0xC0000100;
constexpr uint32_t kErrorInvalidHandle = 6;
// Name and value lengths SetEnvironmentVariable keeps, and the names
// GetEnvironmentVariable compares.
constexpr uint32_t kSetTextLimit = 257;
constexpr uint32_t kGetNameLimit = 255;
// ExpandEnvironmentStrings: source bytes read and characters produced.
constexpr uint32_t kExpandSourceBytes = 1086;
constexpr uint32_t kExpandOutputLimit = 1630;
// RTL_USER_PROCESS_PARAMETERS: Environment and the standard handles.
constexpr uint32_t kParamsEnvironment32 = 0x48;
constexpr uint32_t kParamsEnvironment64 = 0x80;
constexpr uint32_t kParamsStdInput32 = 0x18;
constexpr uint32_t kParamsStdInput64 = 0x20;
// STARTUPINFO sizes.
constexpr uint32_t kStartupInfo32 = 68;
constexpr uint32_t kStartupInfo64 = 104;

// Name and value of the A or W form, read as UTF-16 up to the limit.
CpuStatus ReadText16(CpuContext* context, bool wide, uint64_t address, uint32_t limit,
                     std::u16string* text) {
    std::vector<char16_t> buffer(limit + 1);
    uint32_t stored = 0;
    const CpuStatus status =
        EmuReadGuestString(context, wide ? kGuestString16 : kGuestString8To16, address,
                           (limit + 1) * 2, buffer.data(), &stored);
    if (status)
        return ApiFault(context, status);
    text->assign(buffer.data(), stored / 2);
    return 0;
}

// A handle number of GetStdHandle and SetStdHandle: its parameters offset,
// or 0. The argument is a DWORD: its low 32 bits count.
uint32_t StdHandleOffset(const CpuContext* context, uint64_t which) {
    const auto value = static_cast<uint32_t>(which);
    if (value < 0xFFFFFFF4u || value > 0xFFFFFFF6u)
        return 0;
    const uint32_t index = 0xFFFFFFF6u - value;
    return ApiLongMode(context) ? kParamsStdInput64 + 8 * index : kParamsStdInput32 + 4 * index;
}

ApiStatus GetEnvironmentVariableWorker(CpuContext* context, const uint64_t* args, bool wide) {
    context->gpr[kCpuRax] = 0;
    if (args[0] == 0) {
        ApiStoreLastError(context, kErrorEnvvarNotFound);
        return 0;
    }
    char name[kGetNameLimit + 1];
    uint32_t stored = 0;
    if (CpuStatus status = EmuReadGuestString(context, wide ? kGuestString16To8 : kGuestString8,
                                              args[0], sizeof name, name, &stored))
        return ApiFault(context, status);
    EnvironmentBlock block;
    if (CpuStatus status = ReadEnvironmentBlock(context, &block))
        return status;
    std::u16string_view value;
    if (!block.Find(std::string_view(name, stored), &value)) {
        ApiStoreLastError(context, kErrorEnvvarNotFound);
        return 0;
    }
    const auto size = static_cast<uint32_t>(args[2]);
    const uint64_t length = value.size();
    const uint32_t unit = wide ? 2 : 1;
    if (length < size) {
        std::vector<uint8_t> out;
        AppendUnits(&out, value, wide);
        out.resize(out.size() + unit, 0);
        if (CpuStatus status = Write(context, args[1], static_cast<uint32_t>(out.size()), out.data()))
            return status;
        context->gpr[kCpuRax] = length;
        return 0;
    }
    if (size != 0) {
        const uint16_t zero = 0;
        if (CpuStatus status = Write(context, args[1], unit, &zero))
            return status;
    }
    context->gpr[kCpuRax] = length + 1;
    return 0;
}

// Stores the block's address in the process and its parameters.
void MoveEnvironment(CpuContext* context, uint64_t address) {
    EmuProcess* process = ApiCallerProcess(context);
    process->environment = address;
    if (process->processParameters) {
        const uint32_t offset = ApiLongMode(context) ? kParamsEnvironment64 : kParamsEnvironment32;
        EmuSystemAccess(context, 2, process->processParameters + offset, ApiPointerWidth(context),
                        &address, nullptr);
    }
}

ApiStatus SetEnvironmentVariableWorker(CpuContext* context, const uint64_t* args, bool wide) {
    context->gpr[kCpuRax] = 0;
    std::u16string name;
    if (args[0] != 0) {
        if (CpuStatus status = ReadText16(context, wide, args[0], kSetTextLimit, &name))
            return status;
    }
    // "=C:" and the like are names; an "=" later is not.
    if (name.empty() || name.find(u'=', 1) != std::u16string::npos) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(STATUS_INVALID_PARAMETER));
        return 0;
    }
    std::u16string value;
    if (args[1] != 0) {
        if (CpuStatus status = ReadText16(context, wide, args[1], kSetTextLimit, &value))
            return status;
    }
    EnvironmentBlock block;
    if (CpuStatus status = ReadEnvironmentBlock(context, &block))
        return status;
    const bool removed = block.Remove(name);
    if (args[1] == 0 && !removed) {
        ApiSetLastErrorFromStatus(context, kStatusVariableNotFound);
        return 0;
    }
    if (args[1] != 0)
        block.entries.push_back(name + u'=' + value);
    const std::vector<uint8_t> bytes = block.Serialise();

    EmuProcess* process = ApiCallerProcess(context);
    const uint64_t size = bytes.size();
    uint64_t address = process->environment;
    if (!address || EmuVmAllocate(process, &address, 0, size, MEM_PRIVATE, PAGE_READWRITE)) {
        // The old block stays until the new one exists.
        address = 0;
        if (NTSTATUS status =
                EmuVmAllocate(process, &address, size, size, MEM_PRIVATE, PAGE_READWRITE)) {
            ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
            return 0;
        }
        if (process->environment)
            EmuVmFree(process, process->environment, 0, MEM_RELEASE);
        MoveEnvironment(context, address);
    }
    process->environmentSize = size;
    if (CpuStatus status = Write(context, address, static_cast<uint32_t>(size), bytes.data()))
        return status;
    context->gpr[kCpuRax] = 1;
    return 0;
}

ApiStatus ExpandEnvironmentStringsWorker(CpuContext* context, const uint64_t* args, bool wide) {
    std::u16string source;
    if (CpuStatus status = ReadText16(context, wide, args[0],
                                      wide ? kExpandSourceBytes / 2 : kExpandSourceBytes, &source))
        return status;
    EnvironmentBlock block;
    if (CpuStatus status = ReadEnvironmentBlock(context, &block))
        return status;

    std::u16string out;
    auto append = [&out](std::u16string_view text) {
        out.append(text.substr(0, kExpandOutputLimit - out.size()));
    };
    size_t i = 0;
    while (i < source.size() && out.size() < kExpandOutputLimit) {
        const size_t open = source.find(u'%', i);
        const size_t close = open == std::u16string::npos ? open : source.find(u'%', open + 1);
        if (close == std::u16string::npos) {
            append(std::u16string_view(source).substr(i));
            break;
        }
        append(std::u16string_view(source).substr(i, open - i));
        const std::u16string_view name = std::u16string_view(source).substr(open + 1, close - open - 1);
        std::u16string_view value;
        if (!block.Find(NarrowUnits(name), &value))
            value = std::u16string_view(source).substr(open, close - open + 1);
        append(value);
        i = close + 1;
    }

    const uint64_t n = out.size() + 1;
    const auto size = static_cast<uint32_t>(args[2]);
    std::vector<uint8_t> bytes;
    AppendUnits(&bytes, out, wide);
    bytes.resize(bytes.size() + (wide ? 2 : 1), 0);
    context->gpr[kCpuRax] = n;
    if (!wide) {
        if (size < n) {
            context->gpr[kCpuRax] = n + 1;
            return args[1] ? Write(context, args[1], 1, bytes.data() + bytes.size() - 1) : 0;
        }
        return Write(context, args[1], static_cast<uint32_t>(n), bytes.data());
    }
    const uint64_t units = size < n ? size : n;
    return units ? Write(context, args[1], static_cast<uint32_t>(2 * units), bytes.data()) : 0;
}

}  // namespace

ApiStatus ApiGetCommandLineA(CpuContext* context, const uint64_t* /*args*/) {
    context->gpr[kCpuRax] = ApiCallerProcess(context)->commandLineA;
    return 0;
}

ApiStatus ApiGetCommandLineW(CpuContext* context, const uint64_t* /*args*/) {
    context->gpr[kCpuRax] = ApiCallerProcess(context)->commandLineW;
    return 0;
}

ApiStatus ApiGetEnvironmentStrings(CpuContext* context, const uint64_t* /*args*/) {
    EnvironmentBlock block;
    if (CpuStatus status = ReadEnvironmentBlock(context, &block))
        return status;
    std::vector<uint8_t> bytes = block.Serialise();
    std::vector<uint8_t> narrow;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        narrow.push_back(bytes[i]);
    EmuProcess* process = ApiCallerProcess(context);
    const uint64_t address = process->defaultHeap
                                 ? EmuHeapAlloc(process, process->defaultHeap,
                                                static_cast<uint32_t>(narrow.size()), 0)
                                 : 0;
    context->gpr[kCpuRax] = address;
    if (!address)
        return 0;
    return Write(context, address, static_cast<uint32_t>(narrow.size()), narrow.data());
}

ApiStatus ApiFreeEnvironmentStringsA(CpuContext* context, const uint64_t* args) {
    EmuProcess* process = ApiCallerProcess(context);
    context->gpr[kCpuRax] = 0;
    if (args[0] == process->environment) {
        context->gpr[kCpuRax] = 1;
        return 0;
    }
    HeapBlock* block = nullptr;
    HeapLargeBlock* large = nullptr;
    if (!process->defaultHeap || !EmuHeapFindBusy(process->defaultHeap, args[0], &block, &large))
        return 0;
    if (block)
        EmuHeapFreeBlock(block);
    else
        EmuHeapFreeLargeBlock(process, large);
    context->gpr[kCpuRax] = 1;
    return 0;
}

ApiStatus ApiGetEnvironmentVariableA(CpuContext* context, const uint64_t* args) {
    return GetEnvironmentVariableWorker(context, args, false);
}

ApiStatus ApiGetEnvironmentVariableW(CpuContext* context, const uint64_t* args) {
    return GetEnvironmentVariableWorker(context, args, true);
}

ApiStatus ApiSetEnvironmentVariableA(CpuContext* context, const uint64_t* args) {
    return SetEnvironmentVariableWorker(context, args, false);
}

ApiStatus ApiSetEnvironmentVariableW(CpuContext* context, const uint64_t* args) {
    return SetEnvironmentVariableWorker(context, args, true);
}

ApiStatus ApiExpandEnvironmentStringsA(CpuContext* context, const uint64_t* args) {
    return ExpandEnvironmentStringsWorker(context, args, false);
}

ApiStatus ApiExpandEnvironmentStringsW(CpuContext* context, const uint64_t* args) {
    return ExpandEnvironmentStringsWorker(context, args, true);
}

ApiStatus ApiGetStartupInfo(CpuContext* context, const uint64_t* args) {
    // The creator's record when it was of this layout, else an empty one.
    const EmuProcess* process = ApiCallerProcess(context);
    uint8_t record[kStartupInfo64] = {};
    const uint32_t size = ApiLongMode(context) ? kStartupInfo64 : kStartupInfo32;
    if (process->startupInfoSize == size)
        std::memcpy(record, process->startupInfo, size);
    else
        record[0] = static_cast<uint8_t>(size);
    return Write(context, args[0], size, record);
}

ApiStatus ApiGetStdHandle(CpuContext* context, const uint64_t* args) {
    uint64_t& rax = context->gpr[kCpuRax];
    rax &= 0xFFFFFFFFull;
    const uint32_t offset = StdHandleOffset(context, args[0]);
    if (!offset) {
        rax = ~0ull;
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(STATUS_INVALID_HANDLE));
        return 0;
    }
    uint64_t handle = 0;
    if (!context->read(context, ApiCallerProcess(context)->processParameters + offset,
                       ApiPointerWidth(context), &handle))
        rax = handle;
    return 0;
}

ApiStatus ApiSetStdHandle(CpuContext* context, const uint64_t* args) {
    const uint32_t offset = StdHandleOffset(context, args[0]);
    if (!offset) {
        context->gpr[kCpuRax] = 0;
        ApiStoreLastError(context, kErrorInvalidHandle);
        return 0;
    }
    context->gpr[kCpuRax] = 1;
    uint64_t handle = args[1];
    context->write(context, ApiCallerProcess(context)->processParameters + offset,
                   ApiPointerWidth(context), &handle);
    return 0;
}
