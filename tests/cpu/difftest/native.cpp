#include "tests/cpu/difftest/native.h"

#include <asm/prctl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <ucontext.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "tests/cpu/difftest/layout.h"

// The launch point: the handler of this INT3 swaps the host's registers for
// the guest's, and the handler of the guest's end swaps them back, so the
// function returns as if the INT3 had done nothing.
extern "C" void DifftestLaunch();
asm(R"(
    .text
    .globl DifftestLaunch
    .type DifftestLaunch, @function
DifftestLaunch:
    int3
    ret
    .size DifftestLaunch, .-DifftestLaunch
)");

namespace difftest {
namespace {

constexpr int kSignals[] = {SIGTRAP, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGVTALRM};
// A guest that has not ended after this many ticks of the watchdog (50 ms of
// processor time each) is stopped and reported as a timeout.
constexpr int kWatchdogTicks = 4;
constexpr long kWatchdogMicroseconds = 50000;
constexpr size_t kAltStackSize = 256 * 1024;
constexpr int kTrapBreakpoint = 3;
constexpr int kTrapInvalidOpcode = 6;
constexpr int kTrapPageFault = 14;

constexpr int kGregOf[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP,
                             REG_RSI, REG_RDI, REG_R8,  REG_R9,  REG_R10, REG_R11,
                             REG_R12, REG_R13, REG_R14, REG_R15};

// One guest run at a time; the signal handlers reach it here.
struct Session {
    bool running;
    bool tickAtStart;
    int ticks;
    MachineState in;
    Outcome out;
    gregset_t host;
    _libc_fpstate hostFp;
    sigset_t hostMask;
    bool restoreFsGs;
    uint64_t fsBase;
    uint64_t gsBase;
};
Session gSession;
struct sigaction gPrevious[sizeof kSignals / sizeof kSignals[0]];

// A system call without the C library: the guest may have left FS pointing
// anywhere, and errno lives behind FS.
long RawSyscall(long number, long a, long b) {
    long result;
    asm volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b) : "rcx", "r11", "memory");
    return result;
}

uint64_t ReadBase(int code) {
    uint64_t base = 0;
    RawSyscall(SYS_arch_prctl, code, reinterpret_cast<long>(&base));
    return base;
}

void Handler(int signal, siginfo_t*, void* raw) {
    auto* context = static_cast<ucontext_t*>(raw);
    greg_t* g = context->uc_mcontext.gregs;
    Session& s = gSession;
    if (!s.running) {
        if (signal == SIGVTALRM)
            return;
        auto launch = reinterpret_cast<greg_t>(&DifftestLaunch);
        if (signal != SIGTRAP || g[REG_RIP] != launch + 1) {
            // A fault of the host itself: let it happen again without us.
            struct sigaction fallback = {};
            fallback.sa_handler = SIG_DFL;
            sigaction(signal, &fallback, nullptr);
            return;
        }
        std::memcpy(s.host, g, sizeof s.host);
        if (context->uc_mcontext.fpregs)
            std::memcpy(&s.hostFp, context->uc_mcontext.fpregs, sizeof s.hostFp);
        s.hostMask = context->uc_sigmask;
        for (int i = 0; i < 16; ++i)
            g[kGregOf[i]] = static_cast<greg_t>(s.in.gpr[i]);
        g[REG_RIP] = static_cast<greg_t>(s.in.rip);
        g[REG_EFL] = static_cast<greg_t>(s.in.rflags);
        s.running = true;
        if (s.tickAtStart) {
            // Pending until the return to the guest restores the mask: the
            // guest takes it before its first instruction.
            sigset_t tick;
            sigemptyset(&tick);
            sigaddset(&tick, SIGVTALRM);
            sigprocmask(SIG_BLOCK, &tick, nullptr);
            raise(SIGVTALRM);
        }
        return;
    }
    bool finished = false;
    if (signal == SIGVTALRM) {
        // Stopped just before the INT3 that ends it: done. Returning there
        // could fail anyway, if the instruction left RSP non-canonical. An
        // INT3 at the start has not run yet: it is the instruction under
        // test, and its own trap reports the #BP.
        uint64_t rip = static_cast<uint64_t>(g[REG_RIP]);
        ++s.ticks;
        finished = rip != s.in.rip && rip - kCodePage < kPageSize &&
                   *reinterpret_cast<uint8_t*>(rip) == 0xCC;
        if (!finished && s.ticks < kWatchdogTicks)
            return;
    }
    s.running = false;
    if (s.restoreFsGs) {
        RawSyscall(SYS_arch_prctl, ARCH_SET_FS, static_cast<long>(s.fsBase));
        RawSyscall(SYS_arch_prctl, ARCH_SET_GS, static_cast<long>(s.gsBase));
    }
    Outcome& out = s.out;
    for (int i = 0; i < 16; ++i)
        out.state.gpr[i] = static_cast<uint64_t>(g[kGregOf[i]]);
    out.state.rflags = static_cast<uint64_t>(g[REG_EFL]);
    out.state.rip = static_cast<uint64_t>(g[REG_RIP]);
    int trap = static_cast<int>(g[REG_TRAPNO]);
    // Under virtualisation the INT3 that ends a guest which left RSP
    // non-canonical now and then comes back as #UD at that INT3.
    bool atInt3 =
        out.state.rip - kCodePage < kPageSize && *reinterpret_cast<uint8_t*>(out.state.rip) == 0xCC;
    if (signal == SIGTRAP && trap == kTrapBreakpoint) {
        // The INT3 that follows the instruction, unless the instruction was
        // an INT3 itself: that one is reported as #BP on the instruction.
        out.state.rip -= 1;
        out.vector = out.state.rip == s.in.rip ? kTrapBreakpoint : -1;
    } else if (finished || (signal == SIGILL && trap == kTrapInvalidOpcode && atInt3)) {
        out.vector = -1;
    } else if (signal == SIGVTALRM) {
        out.vector = kNativeTimeout;
    } else {
        out.vector = trap;
        out.faultAddress = static_cast<uint64_t>(g[REG_CR2]);
    }
    std::memcpy(g, s.host, sizeof s.host);
    if (context->uc_mcontext.fpregs)
        std::memcpy(context->uc_mcontext.fpregs, &s.hostFp, sizeof s.hostFp);
    context->uc_sigmask = s.hostMask;
}

int ProtectionOf(PageRights rights) {
    switch (rights) {
        case PageRights::None:
            return PROT_NONE;
        case PageRights::Read:
            return PROT_READ;
        case PageRights::ReadWrite:
            return PROT_READ | PROT_WRITE;
        case PageRights::ReadWriteExecute:
            return PROT_READ | PROT_WRITE | PROT_EXEC;
    }
    return PROT_NONE;
}

}  // namespace

NativeCpu* NativeCpu::Shared() {
    static NativeCpu cpu;
    static bool open = cpu.Open();
    return open ? &cpu : nullptr;
}

bool NativeCpu::Open() {
    void* region = mmap(reinterpret_cast<void*>(kRegionBase), kRegionSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (region != reinterpret_cast<void*>(kRegionBase)) {
        std::fprintf(stderr, "difftest: cannot map the guest region at %#llx\n",
                     static_cast<unsigned long long>(kRegionBase));
        if (region != MAP_FAILED)
            munmap(region, kRegionSize);
        return false;
    }
    for (uint64_t page = kRegionBase; page < kRegionBase + kRegionSize; page += kPageSize)
        mprotect(reinterpret_cast<void*>(page), kPageSize, ProtectionOf(RightsOf(page)));
    for (uint64_t band : {kRegionBase - kGuardBand, kRegionBase + kRegionSize}) {
        void* guard =
            mmap(reinterpret_cast<void*>(band), kGuardBand, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
        if (guard != reinterpret_cast<void*>(band)) {
            std::fprintf(stderr, "difftest: cannot map a guard band at %#llx\n",
                         static_cast<unsigned long long>(band));
            return false;
        }
    }

    altStack_ =
        mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    stack_t stack = {};
    stack.ss_sp = altStack_;
    stack.ss_size = kAltStackSize;
    sigaltstack(&stack, nullptr);

    struct sigaction action = {};
    action.sa_sigaction = Handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        sigaction(kSignals[i], &action, &gPrevious[i]);
    itimerval watchdog = {};
    watchdog.it_interval.tv_usec = kWatchdogMicroseconds;
    watchdog.it_value.tv_usec = kWatchdogMicroseconds;
    setitimer(ITIMER_VIRTUAL, &watchdog, nullptr);
    open_ = true;
    return true;
}

NativeCpu::~NativeCpu() {
    if (!open_)
        return;
    itimerval off = {};
    setitimer(ITIMER_VIRTUAL, &off, nullptr);
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        sigaction(kSignals[i], &gPrevious[i], nullptr);
    stack_t disable = {};
    disable.ss_flags = SS_DISABLE;
    sigaltstack(&disable, nullptr);
    munmap(altStack_, kAltStackSize);
    munmap(reinterpret_cast<void*>(kRegionBase - kGuardBand), kRegionSize + 2 * kGuardBand);
}

void NativeCpu::LoadImage(const uint8_t* image) {
    mprotect(reinterpret_cast<void*>(kRegionBase), kRegionSize, PROT_READ | PROT_WRITE);
    std::memcpy(Memory(kRegionBase), image, kRegionSize);
    for (uint64_t page = kRegionBase; page < kRegionBase + kRegionSize; page += kPageSize)
        mprotect(reinterpret_cast<void*>(page), kPageSize, ProtectionOf(RightsOf(page)));
}

Outcome NativeCpu::Execute(const uint8_t* bytes, size_t length, MachineState state) {
    std::memset(Memory(kCodeStart), 0xCC, 32);
    std::memcpy(Memory(kCodeStart), bytes, length);
    state.rip = kCodeStart;
    return Run(state, false);
}

int NativeCpu::Ticks() {
    return gSession.ticks;
}

uint64_t NativeCpu::GsBase() {
    return ReadBase(ARCH_GET_GS);
}

void NativeCpu::Selectors(uint16_t selectors[6]) {
    asm("mov %%es, %0" : "=r"(selectors[0]));
    asm("mov %%cs, %0" : "=r"(selectors[1]));
    asm("mov %%ss, %0" : "=r"(selectors[2]));
    asm("mov %%ds, %0" : "=r"(selectors[3]));
    asm("mov %%fs, %0" : "=r"(selectors[4]));
    asm("mov %%gs, %0" : "=r"(selectors[5]));
}

Outcome NativeCpu::Run(const MachineState& state, bool restoreFsGs) {
    Session& s = gSession;
    s.in = state;
    s.out = Outcome{};
    s.running = false;
    s.tickAtStart = tickAtStart_;
    tickAtStart_ = false;
    s.ticks = 0;
    s.restoreFsGs = restoreFsGs;
    if (restoreFsGs) {
        s.fsBase = ReadBase(ARCH_GET_FS);
        s.gsBase = ReadBase(ARCH_GET_GS);
    }
    DifftestLaunch();
    Outcome out = s.out;
    if (out.vector == kTrapPageFault && out.state.rip != state.rip &&
        out.faultAddress == out.state.rip) {
        out.vector = -1;
        out.faultAddress = 0;
    }
    return out;
}

}  // namespace difftest
