// EXCEPTION_RECORDs of real processor stops: each case runs one instruction
// with CpuRun over the machine's memory, moves RIP as the trap dispatcher's
// fault path does, and builds the record of the process's bitness.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "machine/exceptions.h"
#include "machine/exceptions/layouts.h"
#include "machine/structures.h"
#include "tests/machine/support/test_machine.h"

namespace {

using machinetest::Commit;
using machinetest::Poke;
using machinetest::TestMachine;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kCode = 0x401000;
constexpr uint64_t kGuarded = 0x300000;
constexpr uint64_t kStackBase = 0x500000;
constexpr uint64_t kTeb = 0x600000;

enum Kind { kX86, kX64, kWow64 };

CpuStatus PortsFault(CpuContext* context, uint8_t, uint16_t, uint8_t, uint32_t*) {
    context->errorCode = 0;
    return kCpuStatusGeneralProtection;
}

struct Record {
    NTSTATUS code = 0;
    uint64_t address = 0;
    std::vector<uint64_t> parameters;
    uint32_t length = 0;
};

// One instruction in a process of the given kind.
struct Stopped {
    TestMachine test{512};
    EmuProcess* process;
    EmuThread* thread;
    CpuContext* cpu;

    explicit Stopped(Kind kind) {
        process = test.NewProcess(kind == kX64, false, kind == kWow64);
        EmuSetUserModeState(process);
        thread = test.NewThread(process);
        cpu = &thread->context;
        cpu->event = [](CpuContext*, CpuStatus) -> CpuStatus { return kCpuAnswerFirstStop; };
        cpu->portIo = PortsFault;
        Commit(process, kCode, 0x1000, PAGE_EXECUTE_READWRITE);
        Commit(process, kGuarded, 0x1000, PAGE_READWRITE | PAGE_GUARD);
        // A stack whose guard page is the last one the reservation allows.
        Commit(process, kStackBase, 0x4000, PAGE_READWRITE);
        EmuVmSetPageFlags(&process->pageMap, kStackBase + 0x2000, 1, 0, kVmPageGuard);
        thread->stackBase = kStackBase;
        thread->stackLimit = kStackBase + 0x3000;
        Commit(process, kTeb, 0x1000, PAGE_READWRITE);
        Poke(cpu, kTeb, Bytes(16, 0));  // present, as a written TEB is
        thread->tebAddress = kTeb;
        // A read-only page below the usual lowest address.
        EmuVmEnsureTables(&process->pageMap, 0x1000);
        EmuVmSetPageFlags(&process->pageMap, 0x1000, 1, kVmPageRightsGroup, kVmPageZeroFill | kVmPageRead);
        cpu->gpr[kCpuRsp] = 0x520000;
        cpu->cr[0] &= ~0x8ull;  // the x87 and SSE state is this thread's
        Commit(process, 0x510000, 0x10000, PAGE_READWRITE);
    }

    // Runs the bytes at kCode; the status as the trap dispatcher sees it.
    CpuStatus Step(const Bytes& code) {
        Poke(cpu, kCode, code);
        cpu->rip = kCode;
        CpuFlushCodePage(cpu);
        CpuRun(cpu);
        CpuStatus status = cpu->lastStatus;
        if (status == kCpuStatusInt && (cpu->immediate == 3 || cpu->immediate == 0x2D))
            status = kCpuStatusBreakpoint;
        if (status == kCpuStatusBreakpoint)
            cpu->rip += cpu->length + (cpu->immediate != 3);
        if (status == kCpuStatusOverflow)
            cpu->rip += cpu->length;
        return status;
    }

    Record Build(CpuStatus status) {
        Record record;
        if (cpu->mode == kCpuModeLong) {
            GuestExceptionRecord64 image{};
            record.length = EmuBuildExceptionRecord64(cpu, status, &image);
            record.code = static_cast<NTSTATUS>(image.exceptionCode);
            record.address = image.exceptionAddress;
            record.parameters.assign(image.exceptionInformation,
                                     image.exceptionInformation + image.numberParameters);
            EXPECT_EQ(record.length, record.length ? 32 + 8 * image.numberParameters : 0);
        } else {
            GuestExceptionRecord32 image{};
            record.length = EmuBuildExceptionRecord32(cpu, status, &image);
            record.code = static_cast<NTSTATUS>(image.exceptionCode);
            record.address = image.exceptionAddress;
            record.parameters.assign(image.exceptionInformation,
                                     image.exceptionInformation + image.numberParameters);
            EXPECT_EQ(record.length, record.length ? 20 + 4 * image.numberParameters : 0);
        }
        return record;
    }
};

struct Case {
    const char* name;
    Kind kind;
    Bytes code;
    std::function<void(Stopped&)> setup;
    CpuStatus status;
    NTSTATUS exception;  // 0: no exception
    uint64_t address;
    std::vector<uint64_t> parameters;
};

void Nothing(Stopped&) {}

const std::vector<Case>& Cases() {
    auto registers = [](Stopped& r) {
        r.cpu->gpr[kCpuRax] = 0x11111111;
        r.cpu->gpr[kCpuRcx] = 0x22222222;
        r.cpu->gpr[kCpuRdx] = 0x33333333;
    };
    auto overflowingDivide = [](Stopped& r) {
        r.cpu->gpr[kCpuRdx] = 1;
        r.cpu->gpr[kCpuRax] = 0;
        r.cpu->gpr[kCpuRcx] = 1;
    };
    auto iopl = [](uint64_t level) {
        return [level](Stopped& r) { r.cpu->rflags = (r.cpu->rflags & ~0x3000ull) | level << 12; };
    };
    auto stackSegment = [](uint16_t selector) {
        return [selector](Stopped& r) {
            r.cpu->segments[kCpuSegSs].limit = 0xFFF;
            r.cpu->segments[kCpuSegSs].selector = selector;
            r.cpu->gpr[kCpuRsp] = 0x2000;
        };
    };
    static const std::vector<Case> cases = {
        {"Int3", kX86, {0xCC}, registers, kCpuStatusBreakpoint, STATUS_BREAKPOINT, kCode,
         {0x11111111, 0x22222222, 0x33333333}},
        {"Int3Wide", kX64, {0xCC}, registers, kCpuStatusBreakpoint, STATUS_BREAKPOINT, kCode, {0}},
        {"IntWith3", kX86, {0xCD, 0x03}, Nothing, kCpuStatusBreakpoint, STATUS_BREAKPOINT, kCode + 1,
         {0, 0, 0}},
        {"Into", kX86, {0xCE}, [](Stopped& r) { r.cpu->rflags |= 0x800; }, kCpuStatusOverflow,
         STATUS_INTEGER_OVERFLOW, kCode, {}},
        {"Hlt", kX86, {0xF4}, Nothing, kCpuStatusGeneralProtection, STATUS_PRIVILEGED_INSTRUCTION, kCode, {}},
        {"OutIopl0", kX86, {0xE6, 0x80}, iopl(0), kCpuStatusGeneralProtection,
         STATUS_PRIVILEGED_INSTRUCTION, kCode, {}},
        {"OutIopl3", kX86, {0xE6, 0x80}, iopl(3), kCpuStatusGeneralProtection, STATUS_ACCESS_VIOLATION,
         kCode, {0, 0xFFFFFFFF}},
        {"WriteReadOnly", kX86, {0xA3, 0x34, 0x12, 0, 0}, Nothing, kCpuStatusPageFault,
         STATUS_ACCESS_VIOLATION, kCode, {1, 0x1234}},
        {"ReadUnmapped", kX64, {0x8B, 0x04, 0x25, 0, 0, 0x70, 0}, Nothing, kCpuStatusPageFault,
         STATUS_ACCESS_VIOLATION, kCode, {0, 0x700000}},
        {"NonCanonical", kX64, {0x48, 0x8B, 0x03},
         [](Stopped& r) { r.cpu->gpr[kCpuRbx] = 0x8000000000000000; }, kCpuStatusGeneralProtection,
         STATUS_ACCESS_VIOLATION, kCode, {0, ~0ull}},
        {"GuardPage", kX86, {0xA1, 0x10, 0, 0x30, 0}, Nothing, kCpuStatusGuardPage,
         STATUS_GUARD_PAGE_VIOLATION, kCode, {0, kGuarded}},
        {"StackGuard", kX86, {0x50}, [](Stopped& r) { r.cpu->gpr[kCpuRsp] = kStackBase + 0x3000; },
         kCpuStatusStackGuard, STATUS_STACK_OVERFLOW, kCode, {0, kStackBase + 0x2FFC}},
        {"LockNop", kX86, {0xF0, 0x90}, Nothing, kCpuStatusInvalidOpcode, STATUS_INVALID_LOCK_SEQUENCE,
         kCode, {}},
        {"LockNopWide", kX64, {0xF0, 0x90}, Nothing, kCpuStatusInvalidOpcode, STATUS_ILLEGAL_INSTRUCTION,
         kCode, {}},
        {"Ud2", kX86, {0x0F, 0x0B}, Nothing, kCpuStatusInvalidOpcode, STATUS_ILLEGAL_INSTRUCTION, kCode, {}},
        {"DivideByZero", kX86, {0xF7, 0xF1}, [](Stopped& r) { r.cpu->gpr[kCpuRcx] = 0; },
         kCpuStatusDivideError, STATUS_INTEGER_DIVIDE_BY_ZERO, kCode, {}},
        {"QuotientOverflow", kX86, {0xF7, 0xF1}, overflowingDivide, kCpuStatusDivideError,
         STATUS_INTEGER_OVERFLOW, kCode, {}},
        {"QuotientOverflow67", kX86, {0x67, 0xF7, 0xF1}, overflowingDivide, kCpuStatusDivideError,
         STATUS_INTEGER_DIVIDE_BY_ZERO, kCode, {}},
        {"QuotientOverflow67Wow64", kWow64, {0x67, 0xF7, 0xF1}, overflowingDivide, kCpuStatusDivideError,
         STATUS_INTEGER_OVERFLOW, kCode, {}},
        {"QuotientOverflow67Wide", kX64, {0x67, 0xF7, 0xF1}, overflowingDivide, kCpuStatusDivideError,
         STATUS_INTEGER_OVERFLOW, kCode, {}},
        {"MathFault", kX86, {0x9B},
         [](Stopped& r) {
             r.cpu->fpuControl = 0x37E;  // invalid operation unmasked
             r.cpu->fpuStatus = 0x81;
             r.cpu->fpuIp = 0x401234;
         },
         kCpuStatusMathFault, STATUS_FLOAT_INVALID_OPERATION, 0x401234, {0}},
        {"StackSegment23", kX86, {0x50}, stackSegment(0x23), kCpuStatusStackFault, STATUS_ACCESS_VIOLATION,
         kCode, {16, 0x2000}},
        {"StackSegmentOther", kX86, {0x50}, stackSegment(0x2B), kCpuStatusStackFault, 0, 0, {}},
        {"StackSegmentWide", kX64, {0x50}, [](Stopped& r) { r.cpu->gpr[kCpuRsp] = 0x8000000000001000; },
         kCpuStatusStackFault, STATUS_ACCESS_VIOLATION, kCode, {3, 0}},
    };
    return cases;
}

struct ProcessorStops : ::testing::TestWithParam<Case> {};

TEST_P(ProcessorStops, BuildTheirRecords) {
    const Case& c = GetParam();
    Stopped run(c.kind);
    c.setup(run);
    ASSERT_EQ(run.Step(c.code), c.status);
    Record record = run.Build(c.status);
    if (!c.exception) {
        EXPECT_EQ(record.length, 0u);
        return;
    }
    EXPECT_EQ(record.code, c.exception);
    EXPECT_EQ(record.address, c.address);
    EXPECT_EQ(record.parameters, c.parameters);
}

INSTANTIATE_TEST_SUITE_P(Table, ProcessorStops, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The units' status bits decide the code, whatever instruction raised the fault.
TEST(ExceptionRecords, FloatingPointCodesFollowTheStatusBits) {
    struct Bits {
        uint16_t fsw;
        NTSTATUS code;
        uint32_t count;
    };
    const Bits x87[] = {
        {0x41, STATUS_FLOAT_STACK_CHECK, 2}, {0x05, STATUS_FLOAT_INVALID_OPERATION, 1},
        {0x06, STATUS_FLOAT_DIVIDE_BY_ZERO, 1}, {0x02, STATUS_FLOAT_INVALID_OPERATION, 1},
        {0x38, STATUS_FLOAT_OVERFLOW, 1},       {0x30, STATUS_FLOAT_UNDERFLOW, 1},
        {0x20, STATUS_FLOAT_INEXACT_RESULT, 1}, {0x80, 0, 0},
    };
    Stopped run(kX86);
    run.cpu->fpuIp = 0x401100;
    run.cpu->fpuDp = 0x402200;
    for (const Bits& b : x87) {
        run.cpu->fpuStatus = b.fsw;
        Record record = run.Build(kCpuStatusMathFault);
        EXPECT_EQ(record.code, b.code) << b.fsw;
        if (!b.code)
            continue;
        EXPECT_EQ(record.address, 0x401100u);
        std::vector<uint64_t> expected(b.count, 0);
        if (b.count == 2)
            expected[1] = 0x402200;
        EXPECT_EQ(record.parameters, expected);
    }
    const std::pair<uint32_t, NTSTATUS> simd[] = {
        {0x1F81, STATUS_FLOAT_MULTIPLE_TRAPS}, {0x1F84, STATUS_FLOAT_MULTIPLE_TRAPS},
        {0x1F88, STATUS_FLOAT_MULTIPLE_FAULTS}, {0x1FA0, STATUS_FLOAT_MULTIPLE_FAULTS},
        {0x1F80, 0},
    };
    for (const auto& [mxcsr, code] : simd) {
        run.cpu->mxcsr = mxcsr;
        EXPECT_EQ(run.Build(kCpuStatusSimdFault).code, code) << mxcsr;
    }
}

TEST(ExceptionRecords, StopsWithoutAnExceptionBuildNothing) {
    Stopped run(kX64);
    for (CpuStatus status : {kCpuStatusDone, kCpuStatusInt, kCpuStatusNoMathUnit, kCpuStatusSpecialPage, kCpuAnswerFirstStop}) {
        GuestExceptionRecord64 image{};
        image.exceptionCode = 0xDEADBEEF;
        EXPECT_EQ(EmuBuildExceptionRecord64(run.cpu, status, &image), 0u) << int(status);
        EXPECT_EQ(image.exceptionCode, 0xDEADBEEF);
    }
}

}  // namespace
