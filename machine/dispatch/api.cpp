// The API dispatcher: an ApiId's row and slot, the allow and override lists,
// the charge, the arguments by calling convention, the handler or canned
// outcome, the process's first-call verdict and the kernel's return of a
// system call.
#include <cstring>

#include "machine/dispatch.h"
#include "machine/dispatch/internal.h"
#include "machine/loader.h"

namespace {

constexpr uint16_t kFailureRules = ApiFlagFailAlways | ApiFlagFailWhenZero |
                                   ApiFlagFailWhenAllOnes | ApiFlagFailWhenNegative32 |
                                   ApiFlagFailWhenCallFailed | ApiFlagFailWhenNonZero;
constexpr uint32_t kStatusAccessViolation = 0xC0000005;

// What one call needs of its row, static or made at run time.
struct CallRow {
    const char* name;
    uint32_t cost;
    uint8_t argCount;
    uint8_t kind;
    uint16_t flags;
    uint32_t constant;
    ApiSlot slot;
};

enum class Entry : uint8_t { TrapStub, Int2e, Sysenter, Syscall };

Entry EntryOf(const CpuContext* context) {
    const uint8_t* bytes = context->instructionBytes;
    if (bytes[0] == 0xCD)
        return Entry::Int2e;
    if (bytes[0] == 0x0F && bytes[1] == 0x34)
        return Entry::Sysenter;
    if (bytes[0] == 0x0F && bytes[1] == 0x05)
        return Entry::Syscall;
    return Entry::TrapStub;
}

CpuStatus Report(CpuContext* context, uint8_t code, const char* module, const char* api, ApiId id,
                 Entry entry) {
    EmuEvent* event = EmuQueueContextEvent(context, code);
    if (event) {
        event->payload.api.module = module;
        event->payload.api.api = api;
        event->payload.api.apiId = id;
        event->payload.api.systemCall = entry != Entry::TrapStub;
    }
    return kCpuAnswerFirstStop;
}

bool Allowed(const EmuMachine* machine, ApiId id) {
    for (uint32_t i = 0; i < machine->allowCount; ++i) {
        if (machine->allowIds[i] == id)
            return true;
    }
    return false;
}

// The module record of a built-in library gets its rows on first use.
EmuModule* ModuleOf(EmuProcess* process, uint32_t number) {
    EmuModuleTable* table = process->modules;
    if (!table || number >= table->count || number >= kModuleSlots)
        return nullptr;
    EmuModule* module = &table->slots[number];
    if (!module->rows && number >= 1 && number <= kApiModuleCount) {
        const DllDescriptor* descriptor = ApiModule(number);
        module->rows = descriptor->rows;
        module->rowCount = descriptor->row_count;
        module->slots = descriptor->slots;
        if (!module->baseName)
            module->baseName = descriptor->name;
    }
    return module;
}

bool FindRow(const EmuModule* module, uint32_t index, bool wide, CallRow* row) {
    if (index < module->rowCount) {
        const ApiRow& r = module->rows[index];
        if ((wide ? r.ordinal_x64 : r.ordinal_x86) == 0)
            return false;
        *row =
            CallRow{r.name, r.cost, r.arg_count, r.kind, r.flags, r.constant, module->slots[index]};
        return true;
    }
    index -= module->rowCount;
    if (index >= module->exportCount || module->exports[index].ordinal == 0)
        return false;
    const ExportRecord& e = module->exports[index];
    *row = CallRow{e.name, e.cost, e.argCount, e.kind, 0, 0, e.slot};
    return true;
}

void ApplyOverride(const EmuMachine* machine, ApiId id, CallRow* row) {
    for (uint32_t i = machine->overrideCount; i-- > 0;) {
        if (machine->overrides[i].id == id) {
            row->slot = machine->overrides[i].replacement;
            row->flags &= static_cast<uint16_t>(~ApiFlagConstantResult);
            return;
        }
    }
}

// The caller's return address for handlers that ask which module called.
void StoreReturnAddress(CpuContext* context, Entry entry) {
    uint64_t address = context->rip;
    if (entry != Entry::Int2e) {
        const uint64_t rsp = context->gpr[kCpuRsp];
        const bool wide = context->stackWidth == 8;
        const uint64_t at = !wide ? rsp + 4 : entry == Entry::Syscall ? rsp : rsp + 0x78;
        address = 0;
        context->systemAccess(context, kCpuKindRead, at, wide ? 8 : 4, &address, nullptr);
    }
    context->userSlots[kEmuSlotApiReturn] = static_cast<uintptr_t>(address);
}

// Fills the zeroed array; no row reads past its 20 slots, and a count below
// the register arguments reads nothing from the stack.
CpuStatus FetchArguments(CpuContext* context, const CallRow& row, uint64_t address,
                         uint64_t* args) {
    const uint32_t count = row.argCount < kApiArgumentSlots ? row.argCount : kApiArgumentSlots;
    if (context->mode == kCpuModeLong) {
        args[0] = context->gpr[kCpuRcx];
        args[1] = context->gpr[kCpuRdx];
        args[2] = context->gpr[8];
        args[3] = context->gpr[9];
        if (count <= 4)
            return 0;
        return context->read(context, address + 32, 8 * (count - 4), args + 4);
    }
    uint32_t registers = 0;
    const uint8_t convention = row.kind & ApiKindCallMask;
    if (convention == ApiKindEcx || convention == ApiKindEcxEdx)
        args[registers++] = static_cast<uint32_t>(context->gpr[kCpuRcx]);
    if (convention == ApiKindEcxEdx)
        args[registers++] = static_cast<uint32_t>(context->gpr[kCpuRdx]);
    if (count <= registers)
        return 0;
    uint32_t values[kApiArgumentSlots] = {};
    const uint32_t stacked = count - registers;
    const CpuStatus status = context->read(context, address, 4 * stacked, values);
    if (status)
        return status;
    for (uint32_t i = 0; i < stacked; ++i)
        args[registers + i] = values[i];
    return 0;
}

bool FailsRule(const CpuContext* context, const EmuThread* thread, uint16_t flags) {
    const uint64_t rax = context->gpr[kCpuRax];
    return (flags & ApiFlagFailAlways) || ((flags & ApiFlagFailWhenZero) && rax == 0) ||
           ((flags & ApiFlagFailWhenAllOnes) && rax == ~0ull) ||
           ((flags & ApiFlagFailWhenNegative32) && static_cast<int32_t>(rax) < 0) ||
           ((flags & ApiFlagFailWhenCallFailed) && thread && thread->callFailed) ||
           ((flags & ApiFlagFailWhenNonZero) && rax != 0);
}

void FailVerdict(CpuContext* context, EmuProcess* process, ApiId id) {
    auto* machine = MachineOf(context);
    machine->behaviourFlags[0] |= kEmuBehaviourFirstCallFailed;
    if (EmuEvent* alert = EmuQueueBehaviourAlert(context))
        alert->payload.alert.apiId = id;
    process->firstCallVerdict = 1;
}

// The first call of a process that is not a start-up API decides once.
void JudgeFirstCall(CpuContext* context, EmuProcess* process, const CallRow& row, ApiId id) {
    if (process->firstCallVerdict)
        return;
    if ((row.flags & kFailureRules) && FailsRule(context, ThreadOf(context), row.flags))
        FailVerdict(context, process, id);
    else if (!(row.flags & ApiFlagStartup))
        process->firstCallVerdict = 1;
}

CpuStatus RunSlot(CpuContext* context, const CallRow& row, const uint64_t* args) {
    if (row.flags & ApiFlagConstantResult) {
        context->gpr[kCpuRax] = row.constant;
        return 0;
    }
    const ApiOriginal slot{row.slot, 0, row.flags};
    return EmuCallApiSlot(&slot, context, args);
}

}  // namespace

CpuStatus EmuDispatchApi(CpuContext* context, ApiId id, uint64_t arguments) {
    EmuMachine* machine = MachineOf(context);
    EmuProcess* process = ProcessOf(context);
    const Entry entry = EntryOf(context);
    if ((machine->settings.machineFlags & kMachineAllowList) && !Allowed(machine, id))
        return Report(context, kEmuEventApiRefused, nullptr, nullptr, id, entry);
    EmuModule* module = ModuleOf(process, ((id >> 16) & 0xFFFF) - 0xFF80);
    if (!module)
        return Report(context, kEmuEventApiRefused, nullptr, nullptr, id, entry);
    const bool wide = context->mode == kCpuModeLong;
    CallRow row;
    if (!FindRow(module, ApiIdRow(id), wide, &row))
        return Report(context, kEmuEventApiRefused, module->baseName, nullptr, id, entry);
    ApplyOverride(machine, id, &row);

    context->cycles += 1000;
    machine->totalTicks += row.cost;
    machine->runTicks += row.cost;
    ++process->apiCallCount;

    const bool emulated =
        row.slot.handler || row.slot.outcome || (row.flags & ApiFlagConstantResult);
    const uint64_t callRip = context->rip;
    if (emulated)
        context->rip += context->length;
    if (EmuThread* thread = ThreadOf(context)) {
        thread->callFailed = 0;
        thread->apiId = id;
    }
    StoreReturnAddress(context, entry);

    uint64_t args[kApiArgumentSlots] = {};
    CpuStatus status = FetchArguments(context, row, arguments, args);
    if (status && entry == Entry::TrapStub) {
        // A fault of the stub instruction itself.
        context->rip = callRip;
        return status;
    }
    if (status) {
        context->gpr[kCpuRax] = kStatusAccessViolation;
    } else if (!emulated) {
        if (!process->firstCallVerdict && (row.flags & ApiFlagFailAlways))
            FailVerdict(context, process, id);
        return Report(context, kEmuEventApiRefused, module->baseName, row.name, id, entry);
    } else {
        machine->limitReached = kEmuLimitNone;
        status = RunSlot(context, row, args);
        JudgeFirstCall(context, process, row, id);
    }

    if (status & 0x80) {
        status &= 0x7F;
    } else if (entry != Entry::TrapStub && status != kCpuStatusRipSet && status != 50) {
        if (wide) {
            context->gpr[kCpuRcx] = context->rip;
        } else {
            context->gpr[kCpuRcx] = context->gpr[kCpuRsp];
            context->gpr[kCpuRdx] =
                entry == Entry::Sysenter ? process->fastSystemCallReturn : context->rip;
        }
        if (status >= kCpuStatusException && status < kCpuAnswerFirstStop)
            status = 0;
    }

    if (machine->firstEvent)
        return kCpuAnswerFirstStop;
    if (machine->framePool.flags & kVmPoolExhausted) {
        machine->framePool.flags &= ~kVmPoolExhausted;
        machine->limitReached = kEmuLimitNone;
        status = kEmuEventOutOfFrames;
    }
    if (status >= kEmuEventApiRefused && status <= kEmuEventWaitsForUser) {
        const CpuStatus reported = Report(context, status, module->baseName, row.name, id, entry);
        if (status == kEmuEventOutOfFrames && machine->lastEvent &&
            machine->lastEvent->code == kEmuEventOutOfFrames)
            machine->lastEvent->payload.api.limit = machine->limitReached;
        machine->limitReached = kEmuLimitNone;
        return reported;
    }
    return status;
}
