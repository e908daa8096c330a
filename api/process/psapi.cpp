// psapi's process and module listing: EnumProcesses over the shared process
// list, EnumProcessModules and the module names, which read the target's
// module table directly.
#include <cstring>

#include "api/errors.h"
#include "api/guest.h"
#include "api/process.h"
#include "api/tables.h"
#include "machine/loader.h"
#include "machine/objects.h"
#include "machine/processes.h"
#include "machine/seeds.h"

namespace {

constexpr NTSTATUS STATUS_PARTIAL_COPY = NtStatus(0x8000000D);
constexpr uint32_t kQueryAndRead = 0x410;  // PROCESS_QUERY_INFORMATION | PROCESS_VM_READ
constexpr uint32_t kSystemProcessId = 4;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr ApiStatus kEndSlice = 50;

struct Target {
    EmuProcess* process;
    uint32_t processId;  // the caller's own for -1, else the one its handle records
};

// The target checks; `deferred` when the call must run again once the target
// has started. A failure sets the last error and gives false.
bool ResolveTarget(CpuContext* context, uint64_t handle, Target* target, bool* deferred) {
    *deferred = false;
    EmuProcess* caller = ApiCallerProcess(context);
    if (!ApiLongMode(context))
        handle = static_cast<uint64_t>(static_cast<int32_t>(handle));
    NTSTATUS status = STATUS_SUCCESS;
    *target = {caller, caller->processId};
    if (handle != ~0ull) {
        EmuObject* object = nullptr;
        status = EmuHandleResolve(caller, handle, kEmuTypeProcess, kQueryAndRead, &object);
        if (!status) {
            target->process = reinterpret_cast<EmuProcess*>(object);
            target->processId = EmuHandleLookup(caller, handle)->extra;
        }
    }
    if (!status && EmuProcessIsExiting(target->process))
        status = STATUS_PROCESS_IS_TERMINATING;
    else if (!status && (target->processId & ~3u) == kSystemProcessId)
        status = STATUS_PARTIAL_COPY;
    if (status) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
        return false;
    }
    if (!EmuRequireProcessStarted(context, target->process)) {
        *deferred = true;
        return false;
    }
    return true;
}

struct IdWriter {
    CpuContext* context;
    uint64_t address;
    uint32_t room;
    uint32_t written;
    CpuStatus fault;

    bool Write(uint32_t id) {
        if (written >= room)
            return false;
        fault = context->write(context, address + 4ull * written, 4, &id);
        if (fault)
            return false;
        ++written;
        return true;
    }
};

bool WriteLiveId(const ApiListedProcess& entry, void* user) {
    auto* writer = static_cast<IdWriter*>(user);
    // The predefined rows went first, the materialised one among them.
    return entry.row >= 0 || writer->Write(entry.processId);
}

// The name of a module of the target: a predefined process's main image
// takes its row's name.
void ModuleName(const EmuMachine* machine, const Target& target, const EmuModule& module,
                bool mainImage, bool baseName, char* out, size_t capacity) {
    const int32_t row = mainImage ? EmuPredefinedRowOf(machine, target.processId & ~3u) : -1;
    out[0] = 0;
    if (row >= 0) {
        const char* name = kPredefinedProcesses[row].name;
        if (!baseName)
            std::strcpy(out, row == static_cast<int32_t>(kPredefinedExplorerRow)
                                 ? "C:\\WINDOWS\\"
                                 : "C:\\WINDOWS\\system32\\");
        std::strncat(out, name, capacity - 1 - std::strlen(out));
        return;
    }
    std::strncat(out, baseName && module.baseName ? module.baseName : module.path, capacity - 1);
}

// mode bit 0: the base name; bit 1: UTF-16.
ApiStatus ApiGetModuleNamePsapi(CpuContext* context, const uint64_t* args, uint32_t mode) {
    // hProcess, hModule, lpBaseName / lpFilename, nSize.
    context->gpr[kCpuRax] = 0;
    Target target;
    bool deferred = false;
    if (!ResolveTarget(context, args[0], &target, &deferred))
        return deferred ? kEndSlice : 0;
    EmuModuleTable* table = target.process->modules;
    const EmuModule* module = nullptr;
    if (table) {
        if (!args[1]) {
            module = &table->slots[0];
        } else {
            for (uint32_t slot = 0; slot < table->count && !module; ++slot)
                if (table->slots[slot].loadCount && table->slots[slot].imageBase == args[1])
                    module = &table->slots[slot];
        }
    }
    if (!module || !module->loadCount) {
        ApiStoreLastError(context, kErrorInvalidHandle);
        return 0;
    }
    char name[kModulePathLimit + 32];
    ModuleName(ApiCallerMachine(context), target, *module, module == &table->slots[0], mode & 1,
               name, sizeof name);
    const auto size = static_cast<uint32_t>(args[3]);
    const auto length = static_cast<uint32_t>(std::strlen(name));
    const uint32_t count = size < length + 1 ? size : length + 1;
    if (count == 0)
        return 0;
    name[count - 1] = 0;
    const bool wide = mode & 2;
    uint8_t text[2 * sizeof name];
    for (uint32_t i = 0; i < count; ++i) {
        if (wide) {
            text[2 * i] = static_cast<uint8_t>(name[i]);
            text[2 * i + 1] = 0;
        } else {
            text[i] = static_cast<uint8_t>(name[i]);
        }
    }
    if (CpuStatus status = context->write(context, args[2], count * (wide ? 2 : 1), text))
        return ApiFault(context, status);
    context->gpr[kCpuRax] = count - 1;
    return 0;
}

}  // namespace

ApiStatus ApiEnumProcesses(CpuContext* context, const uint64_t* args) {
    // lpidProcess, cb, lpcbNeeded.
    context->gpr[kCpuRax] = 1;
    EmuMachine* machine = ApiCallerMachine(context);
    IdWriter writer = {context, args[0], static_cast<uint32_t>(args[1]) / 4, 0, 0};
    // At most one candidate per id the buffer holds.
    for (uint32_t row = 0; row < kPredefinedProcessCount && row < writer.room; ++row) {
        if (EmuPredefinedRowListed(machine, row) && !writer.Write(kPredefinedProcesses[row].processId))
            break;
    }
    if (!writer.fault)
        ApiWalkProcessList(machine, WriteLiveId, &writer);
    if (writer.fault)
        return ApiFault(context, writer.fault);
    uint32_t bytes = 4 * writer.written;
    if (CpuStatus status = context->write(context, args[2], 4, &bytes))
        return ApiFault(context, status);
    return 0;
}

ApiStatus ApiEnumProcessModules(CpuContext* context, const uint64_t* args) {
    // hProcess, lphModule, cb, lpcbNeeded.
    context->gpr[kCpuRax] = 0;
    Target target;
    bool deferred = false;
    if (!ResolveTarget(context, args[0], &target, &deferred))
        return deferred ? kEndSlice : 0;
    const uint32_t width = ApiPointerWidth(context);
    const uint32_t room = static_cast<uint32_t>(args[2]) / width;
    uint32_t count = 0;
    EmuModuleTable* table = target.process->modules;
    for (uint32_t slot = 0; table && slot < table->count; ++slot) {
        const EmuModule& module = table->slots[slot];
        if (!module.loadCount)
            continue;
        uint64_t base = module.imageBase;
        if (count < room)
            if (CpuStatus status = context->write(context, args[1] + uint64_t{width} * count, width, &base))
                return ApiFault(context, status);
        ++count;
    }
    uint32_t needed = width * count;
    if (CpuStatus status = context->write(context, args[3], 4, &needed))
        return ApiFault(context, status);
    context->gpr[kCpuRax] = 1;
    return 0;
}

ApiStatus ApiGetModuleBaseNameA(CpuContext* context, const uint64_t* args) {
    return ApiGetModuleNamePsapi(context, args, 1);
}

ApiStatus ApiGetModuleBaseNameW(CpuContext* context, const uint64_t* args) {
    return ApiGetModuleNamePsapi(context, args, 3);
}

ApiStatus ApiGetModuleFileNameExA(CpuContext* context, const uint64_t* args) {
    return ApiGetModuleNamePsapi(context, args, 0);
}

ApiStatus ApiGetModuleFileNameExW(CpuContext* context, const uint64_t* args) {
    return ApiGetModuleNamePsapi(context, args, 2);
}
