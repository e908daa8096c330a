#include "tests/machine/support/dispatch_rig.h"

#include <cstdlib>

#include "machine/dispatch.h"
#include "machine/structures.h"

namespace machinetest {

Rig::Rig(bool is64Bit) : wide(is64Bit), process(test.NewProcess(is64Bit)) {
    EmuSetUserModeState(process);
    process->exceptionDispatcher = kDispatcher;
    process->fastSystemCall = kFastSystemCall;
    process->fastSystemCallReturn = kFastSystemCallReturn;
    EmuLdrModules(process);
    thread = test.NewThread(process);
    cpu = &thread->context;
    thread->tebAddress = wide ? kFirstTeb64 : kFirstTeb32;
    Commit(process, thread->tebAddress, 0x2000, PAGE_READWRITE);
    Commit(process, kCode, 0x1000, PAGE_EXECUTE_READWRITE);
    Commit(process, kStack, 0x10000, PAGE_READWRITE);
    cpu->event = [](CpuContext* context, CpuStatus status) -> CpuStatus {
        context->userSlots[kAnswerSlot] = EmuTrapDispatch(context, status);
        return kCpuAnswerFirstStop;
    };
    cpu->portIo = EmuPortIoFault;
    cpu->gpr[kCpuRsp] = kStackTop;
    machine->runBudget = 1000000;
    machine->liveThreads = 1;
    thread->sliceDeadline = 0x7FFFFFFF;
}

CpuStatus Rig::Step(const Bytes& bytes, uint64_t at) {
    Poke(cpu, at, bytes);
    cpu->rip = at;
    CpuFlushCodePage(cpu);
    CpuRun(cpu);
    return static_cast<CpuStatus>(cpu->userSlots[kAnswerSlot]);
}

std::vector<uint8_t> Rig::Events() const {
    std::vector<uint8_t> codes;
    for (EmuEvent* event = machine->firstEvent; event; event = event->link)
        codes.push_back(event->code);
    return codes;
}

void Rig::Override(ApiId id, ApiSlot slot) {
    const ApiOverride list[] = {{slot, id}, {ApiSlot{}, 0}};
    if (!EmuSetApiOverrides(machine, list, nullptr))
        std::abort();
}

}  // namespace machinetest
