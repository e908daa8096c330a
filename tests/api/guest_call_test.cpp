// Calls the host pushes onto a running thread's stack, checked by the code
// that receives them: mingw-built callees of one to eight arguments on a
// created machine, stdcall in 32-bit and the x64 convention in 64-bit.
#include <gtest/gtest.h>

#include <string>

#include "machine/host.h"
#include "machine/loader.h"
#include "machine/vfs.h"
#include "tests/api/support/harness.h"
#include "tests/api/support/scenario.h"
#include "tests/support/standin_root.h"

namespace {

using namespace apitest;

constexpr char kDllPath[] = "C:\\guest_call_callees.dll";
constexpr int kHostSlot = 7;
constexpr uint32_t kInstructionBudget = 10000;

// The value the callees expect in argument n, cut to 32 bits by a 32-bit push.
uint64_t Expected(uint32_t n) {
    return 0x0101010101010101ull * n ^ 0xA5A5A5A5C3C3C3C3ull;
}

// Where a run stops: at the return address, at anything but an ordinary
// instruction, or past its budget.
struct Watch {
    uint64_t returnAddress;
    uint32_t firstInstruction;
};

CpuStatus StopAtReturn(CpuContext* context, CpuStatus status) {
    const auto* watch = reinterpret_cast<const Watch*>(context->userSlots[kHostSlot]);
    if (context->rip == watch->returnAddress || status > kCpuStatusRipSet ||
        context->instructionCount - watch->firstInstruction >= kInstructionBudget)
        return kCpuAnswerFirstStop;
    return status;
}

struct GuestCall : ::testing::TestWithParam<Form> {
    // The file's bytes outlive the machine that borrows them.
    const std::string file = scx_test::ReadHostFile(ScenarioPath("guest_call_callees", GetParam()));
    Bytes dll{file.begin(), file.end()};
    Harness h{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Forms, GuestCall, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(GuestCall, EveryArgumentArrivesWhereTheCalleeReadsIt) {
    ASSERT_FALSE(dll.empty());
    ASSERT_EQ(
        EmuVfsAddMemoryFile(h.machine, kDllPath, nullptr, dll.data(), dll.size(), dll.size(), 0),
        STATUS_SUCCESS);
    CpuContext* cpu = h.Cpu();
    EmuModule* module = nullptr;
    uint8_t found = 0;
    ASSERT_EQ(EmuLdrLoadDll(cpu, kDllPath, kModuleReadExports, &module, &found), STATUS_SUCCESS);
    const bool wide = h.Wide();
    const uint64_t top = h.Acting()->stackBase + h.Acting()->stackReserve;
    const uint64_t returnAddress = h.ReturnAddress();
    Watch watch{returnAddress, 0};
    const CpuEventCallback event = cpu->event;
    const uintptr_t hostSlot = cpu->userSlots[kHostSlot];
    cpu->event = StopAtReturn;
    cpu->userSlots[kHostSlot] = reinterpret_cast<uintptr_t>(&watch);
    for (uint32_t count = 1; count <= 8; ++count) {
        SCOPED_TRACE(count);
        uint8_t kind = 0;
        const std::string name = "Check" + std::to_string(count);
        uint64_t record[9] = {EmuLdrGetProcByName(h.process, module, name.c_str(), &kind)};
        ASSERT_NE(record[0], 0u) << name;
        for (uint32_t n = 1; n <= count; ++n)
            record[n] = Expected(n);
        // Inside a function of the caller: x64 RSP 8 mod 16, as after its CALL.
        const uint64_t rsp = ((top - 0x1000) & ~0xFull) - (wide ? 8 : 0);
        cpu->gpr[kCpuRsp] = rsp;
        cpu->rip = returnAddress;
        ASSERT_EQ(EmuPushGuestCall(cpu, record, count, 0), kCpuStatusDone);
        const uint64_t entry = cpu->gpr[kCpuRsp];
        watch.firstInstruction = cpu->instructionCount;
        CpuRun(cpu);
        ASSERT_EQ(cpu->rip, returnAddress)
            << std::hex << cpu->rip << " status " << std::dec << int(cpu->lastStatus);
        EXPECT_EQ(static_cast<uint32_t>(cpu->gpr[kCpuRax]), (1u << count) - 1);
        // The 32-bit callee takes its arguments off the stack; the 64-bit
        // one leaves the block for its caller.
        EXPECT_EQ(cpu->gpr[kCpuRsp], wide ? entry + 8 : rsp);
    }
    cpu->event = event;
    cpu->userSlots[kHostSlot] = hostSlot;
}

}  // namespace
