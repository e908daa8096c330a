// The emulation pass against the scripted machine: the events of both phases,
// the answers and run calls they give, the passes a re-run asks for, and the
// results a scan returns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remover/engine.h"
#include "tests/remover/fake_machine.h"
#include "tests/remover/memory_file.h"

namespace {

using scx_test::Bytes;
using scx_test::FakeEvent;
using scx_test::FakeMachine;
using scx_test::MemoryFile;

constexpr uint32_t kEntry = 0x401000;  // the kit program's entry point
constexpr uint64_t kElsewhere = 0x401010;
constexpr uint8_t kModeEverything = 11;
constexpr uint8_t kModeFaults = 8;

const FakeEvent kCreated{59, 0, false, 0};
const FakeEvent kExited{60, 0, false, 0};
const FakeEvent kAtEntry{63, kEntry, true, 0};
const FakeEvent kTransfer{57, kElsewhere, true, 0};

// A remover that asks for emulation and logs its callbacks, tagged with the
// pass; what the verdicts answer is set per test.
class PassEngine : public TRemover {
public:
    std::vector<std::string> log;
    bool cpuVerdict = true;
    bool breakpointVerdict = true;
    bool checkVerdict = true;
    bool stoppedVerdict = false;
    uint8_t faultAnswer = 57;
    bool rerunOnCpuEvent = false;
    Bytes snapshotAtCheck;
    int32_t statusAtEnd = -1;

    void Note(const char* what) { log.push_back(std::string(what) + std::to_string(passCount)); }
};

PassEngine* Pass(TRemover* engine) {
    return static_cast<PassEngine*>(engine);
}

struct PassDescriptor {
    RemoverDescriptor common;
    uint32_t data[2];
};

PassDescriptor MakeDescriptor(uint32_t flags, uint32_t stepBudget = 0) {
    PassDescriptor d{};
    d.common.size = sizeof d;
    d.common.flags = flags;
    d.common.stepBudget = stepBudget;
    d.common.OnFileClassified = [](TRemover*, RemoverDescriptor* descriptor) {
        descriptor->action = RemoverActionEmulate;
    };
    d.common.OnEntryReached = [](TRemover* e) { Pass(e)->Note("entry"); };
    d.common.SetUpEmulator = [](TRemover* e) { Pass(e)->Note("setup"); };
    d.common.OnCpuEvent = [](TRemover* e) {
        Pass(e)->Note("cpu");
        if (Pass(e)->rerunOnCpuEvent && e->passCount == 0) {
            e->RequestRerun();
        }
        return Pass(e)->cpuVerdict;
    };
    d.common.OnBreakpoint = [](TRemover* e) {
        Pass(e)->Note("breakpoint");
        return Pass(e)->breakpointVerdict;
    };
    d.common.OnFault = [](TRemover* e) {
        Pass(e)->Note("fault");
        return Pass(e)->faultAnswer;
    };
    d.common.OnGuestStopped = [](TRemover* e) {
        Pass(e)->Note("stopped");
        // Only once, so that the machine's repeated stop ends the loop.
        const bool verdict = Pass(e)->stoppedVerdict;
        Pass(e)->stoppedVerdict = false;
        return verdict;
    };
    d.common.OnEmulationEnd = [](TRemover* e) {
        Pass(e)->Note("end");
        if (Pass(e)->statusAtEnd >= 0) {
            e->Descriptor()->status = Pass(e)->statusAtEnd;
        }
    };
    return d;
}

// One scan of the kit's small program with the fake bound; the code at the
// entry point and beside it is mapped so that snapshots read.
struct Scan {
    explicit Scan(uint32_t flags, uint32_t stepBudget = 0,
                  scx_test::PeImage image = scx_test::Pe32Program(Bytes(0x40, 0x90)))
        : descriptor(MakeDescriptor(flags, stepBudget)), file(MemoryFile(BuildPe(image))) {
        scx_test::PokeGuest(fake.process, kEntry, Bytes(0x40, 0x90));
        engine.InstallDescriptor(&descriptor.common);
        engine.Descriptor()->status = TaskStatusOk;
    }
    uint32_t Run() {
        scx_test::FakeMachineScope scope(&fake);
        return engine.ScanStream(file.get());
    }
    // The run calls of phase 2: those after phase 1's mode-11 calls of 100 ticks.
    std::vector<scx_test::FakeRunCall> RemoverRuns(size_t entryCalls) const {
        return {fake.runs.begin() + static_cast<ptrdiff_t>(entryCalls), fake.runs.end()};
    }

    FakeMachine fake;
    PassDescriptor descriptor;
    PassEngine engine;
    std::unique_ptr<ZamtorBasMemoryStream> file;
};

using Log = std::vector<std::string>;

TEST(EmulationPass, ExitBeforeTheEntryEndsThePassQuietly) {
    Scan scan(0);
    scan.fake.passes = {{kCreated, {61}, {65}, kTransfer, kExited}};
    EXPECT_EQ(scan.Run(), 0u);
    EXPECT_EQ(scan.engine.log, Log{});
    EXPECT_EQ(scan.fake.created, 1);
    EXPECT_EQ(scan.fake.destroyed, 1);
    EXPECT_EQ(scan.fake.framePoolLimit, 8192u);
    EXPECT_EQ(scan.fake.threadLimit, 80u);
    EXPECT_EQ(scan.fake.hostData, static_cast<TRemover*>(&scan.engine));
    ASSERT_EQ(scan.fake.runs.size(), 5u);
    for (const auto& run : scan.fake.runs) {
        EXPECT_EQ(run.runMode, kModeEverything);
        EXPECT_EQ(run.tickBudget, 100u);
    }
    // Nothing of the machine outlives the pass.
    EXPECT_EQ(scan.engine.machine, nullptr);
    EXPECT_EQ(scan.engine.process, nullptr);
    EXPECT_EQ(scan.engine.thread, nullptr);
    EXPECT_EQ(scan.engine.cpu, nullptr);
    EXPECT_EQ(scan.engine.registers, nullptr);
    EXPECT_EQ(scan.engine.passCount, 1u);
}

TEST(EmulationPass, PhaseOneFailures) {
    struct Case {
        const char* name;
        std::vector<FakeEvent> script;
        uint32_t result;
    };
    std::vector<FakeEvent> allowed{kCreated};
    allowed.insert(allowed.end(), 8193, kTransfer);
    allowed.push_back(FakeEvent{56, kElsewhere, false, 0});  // no thread: counted too
    std::vector<FakeEvent> tooMany = allowed;
    allowed.pop_back();
    allowed.push_back(kAtEntry);
    tooMany.push_back(kAtEntry);
    const Case cases[] = {
        {"8193 unrelated events", allowed, 0},
        {"8194 unrelated events", tooMany, kResultFailed},
        {"a second process", {kCreated, kCreated, kAtEntry}, kResultFailed},
        {"ticks spent", {kCreated, {49, 0, false, 0}, kAtEntry}, kResultFailed},
        {"a fault", {kCreated, {58, kElsewhere, true, 30}, kAtEntry}, kResultFailed},
    };
    for (const Case& c : cases) {
        Scan scan(0);
        scan.fake.passes = {c.script};
        EXPECT_EQ(scan.Run(), c.result) << c.name;
        EXPECT_EQ(scan.fake.destroyed, 1) << c.name;
        EXPECT_EQ(scan.engine.Descriptor()->status, TaskStatusOk) << c.name;
        const Log reached{"entry0", "setup0", "stopped0", "end0"};
        EXPECT_EQ(scan.engine.log, c.result == 0 ? reached : Log{}) << c.name;
    }
}

TEST(EmulationPass, NothingToEmulateOrNoMachine) {
    scx_test::PeImage noSize = scx_test::Pe32Program();
    noSize.sizeOfImage = 0;
    Scan sizeless(0, 0, noSize);
    EXPECT_EQ(sizeless.Run(), kResultNothingToEmulate);
    EXPECT_EQ(sizeless.fake.created, 0);

    // The entry VA wraps to 0: the machine is made and destroyed unrun.
    scx_test::PeImage noEntry = scx_test::Pe32Program();
    noEntry.entryPoint = 0xFFC00000;
    Scan entryless(0, 0, noEntry);
    EXPECT_EQ(entryless.Run(), kResultNothingToEmulate);
    EXPECT_EQ(entryless.fake.created, 1);
    EXPECT_EQ(entryless.fake.destroyed, 1);
    EXPECT_TRUE(entryless.fake.runs.empty());

    Scan refused(0);
    refused.fake.createResult = static_cast<int32_t>(0xC0000017);
    EXPECT_EQ(refused.Run(), 0xC0000017u);
    EXPECT_EQ(refused.fake.destroyed, 0);
    EXPECT_EQ(refused.engine.log, Log{});
}

// Step budget 5 with every event keeping the loop going: six run calls, the
// sixth past the budget and unseen, then the end.
TEST(EmulationPass, TheStepBudgetCountsRunCalls) {
    Scan scan(RemoverFlagReportCpuEvents | RemoverFlagNoAllowList, 5);
    scan.fake.passes = {{kCreated, kAtEntry}};
    scan.fake.afterScript = kTransfer;
    EXPECT_EQ(scan.Run(), 0u);
    EXPECT_EQ(scan.engine.log,
              (Log{"entry0", "setup0", "cpu0", "cpu0", "cpu0", "cpu0", "cpu0", "end0"}));
    const auto runs = scan.RemoverRuns(2);
    ASSERT_EQ(runs.size(), 6u);
    for (const auto& run : runs) {
        EXPECT_EQ(run.runMode, kModeEverything);
        EXPECT_EQ(run.tickBudget, 5u);
    }
    EXPECT_EQ(scan.engine.Descriptor()->stepsDone, 6u);
    EXPECT_TRUE(scan.fake.allowList.empty());
}

TEST(EmulationPass, RunModeAndAllowListByFlags) {
    struct Case {
        uint32_t flags;
        uint32_t mode;
        std::vector<bool> allowList;
    };
    const Case cases[] = {
        {0, kModeFaults, {true}},
        {RemoverFlagReportCpuEvents, kModeEverything, {true}},
        {RemoverFlagNoAllowList, kModeFaults, {}},
    };
    for (const Case& c : cases) {
        Scan scan(c.flags);
        scan.fake.passes = {{kCreated, kAtEntry, {48, 0, false, 0}}};
        EXPECT_EQ(scan.Run(), 0u);
        ASSERT_EQ(scan.RemoverRuns(2).size(), 1u) << c.flags;
        EXPECT_EQ(scan.RemoverRuns(2)[0].runMode, c.mode) << c.flags;
        EXPECT_EQ(scan.RemoverRuns(2)[0].tickBudget, kRemoverDefaultStepBudget);
        EXPECT_EQ(scan.fake.allowList, c.allowList) << c.flags;
        EXPECT_EQ(scan.engine.Descriptor()->lastEvent, 48u);
    }
}

// A callback that clears flag 0x1 switches the next run call to faults only,
// and one that sets it switches CPU events back on.
TEST(EmulationPass, TheRunModeFollowsFlag1BeforeEveryRunCall) {
    Scan scan(RemoverFlagReportCpuEvents | RemoverFlagNoAllowList);
    scan.descriptor.common.OnCpuEvent = [](TRemover* e) {
        e->Descriptor()->flags &= ~uint32_t{RemoverFlagReportCpuEvents};
        return true;
    };
    scan.descriptor.common.OnGuestStopped = [](TRemover* e) {
        e->Descriptor()->flags |= RemoverFlagReportCpuEvents;
        return e->Descriptor()->stepsDone < 3;
    };
    scan.engine.InstallDescriptor(&scan.descriptor.common);
    scan.engine.Descriptor()->status = TaskStatusOk;
    scan.fake.passes = {{kCreated, kAtEntry, kTransfer, {48, 0, false, 0}, {48, 0, false, 0}}};
    EXPECT_EQ(scan.Run(), 0u);
    std::vector<uint32_t> modes;
    for (const auto& run : scan.RemoverRuns(2)) {
        modes.push_back(run.runMode);
    }
    EXPECT_EQ(modes, (std::vector<uint32_t>{kModeEverything, kModeFaults, kModeEverything}));
}

TEST(EmulationPass, ARerunEndsThePassAndStartsAFreshMachine) {
    Scan scan(RemoverFlagReportCpuEvents);
    scan.engine.cpuVerdict = false;
    scan.engine.rerunOnCpuEvent = true;
    scan.fake.passes = {{kCreated, kAtEntry, kTransfer}};
    EXPECT_EQ(scan.Run(), 0u);
    EXPECT_EQ(scan.engine.log,
              (Log{"entry0", "setup0", "cpu0", "end0", "entry1", "setup1", "cpu1", "end1"}));
    EXPECT_EQ(scan.fake.created, 2);
    EXPECT_EQ(scan.fake.destroyed, 2);
    EXPECT_EQ(scan.engine.passCount, 2u);
}

// Phase 2's events: what each leaves of the loop and what the machine is answered.
TEST(EmulationPass, RemoverPhaseEvents) {
    struct Case {
        const char* name;
        FakeEvent event;
        uint32_t flags;
        bool verdict;  // of the callback the event calls
        Log log;       // after entry and set-up
        std::vector<uint32_t> answers;
    };
    const FakeEvent go{65, 0, false, 0};  // information events leave the loop running
    const Case cases[] = {
        {"breakpoint kept", {58, kElsewhere, true, 19}, 0, true, {"breakpoint0", "stopped0"}, {72}},
        {"breakpoint ends", {58, kElsewhere, true, 19}, 0, false, {"breakpoint0"}, {}},
        {"page fault", {58, kElsewhere, true, 30}, 0, false, {"fault0", "stopped0"}, {57}},
        {"general protection", {58, kElsewhere, true, 29}, 0, false, {"fault0", "stopped0"}, {57}},
        {"overflow", {58, kElsewhere, true, 20}, 0, false, {"fault0", "stopped0"}, {57}},
        {"divide error", {58, kElsewhere, true, 16}, 0, false, {}, {}},
        {"thread created", {61, 0, true, 0}, 0, false, {}, {}},
        {"thread created, kept",
         {61, 0, true, 0},
         RemoverFlagKeepOnEntryEvents,
         false,
         {"stopped0"},
         {}},
        {"guest entry, kept",
         {63, kElsewhere, true, 0},
         RemoverFlagKeepOnEntryEvents,
         false,
         {"stopped0"},
         {}},
        {"process ended", kExited, 0, false, {}, {}},
        {"ticks spent", {49, 0, false, 0}, 0, false, {}, {}},
        {"transfer kept", kTransfer, RemoverFlagReportCpuEvents, true, {"cpu0", "stopped0"}, {}},
        {"transfer to unmapped code",
         {57, 0x10000000, true, 0},
         RemoverFlagReportCpuEvents,
         true,
         {},
         {}},
        {"stopped, kept", {48, 0, false, 0}, 0, true, {"stopped0", "stopped0"}, {}},
    };
    for (const Case& c : cases) {
        Scan scan(c.flags);
        scan.engine.breakpointVerdict = c.verdict;
        scan.engine.cpuVerdict = c.verdict;
        scan.engine.stoppedVerdict = c.verdict && c.event.code == 48;
        scan.fake.passes = {{kCreated, kAtEntry, go, c.event, {48, 0, false, 0}}};
        EXPECT_EQ(scan.Run(), 0u) << c.name;
        Log expected{"entry0", "setup0"};
        expected.insert(expected.end(), c.log.begin(), c.log.end());
        expected.push_back("end0");
        EXPECT_EQ(scan.engine.log, expected) << c.name;
        EXPECT_EQ(scan.fake.answers, c.answers) << c.name;
    }
}

TEST(EmulationPass, EntryCodeCheck) {
    for (const bool verdict : {true, false}) {
        Scan scan(0);
        scan.engine.checkVerdict = verdict;
        scan.descriptor.common.CheckEntryCode = [](TRemover* e) {
            Pass(e)->Note("check");
            Pass(e)->snapshotAtCheck.assign(e->codeSnapshot, e->codeSnapshot + 32);
            return Pass(e)->checkVerdict;
        };
        scan.engine.InstallDescriptor(&scan.descriptor.common);
        Bytes code(0x40);
        for (size_t i = 0; i < code.size(); ++i) {
            code[i] = static_cast<uint8_t>(i + 1);
        }
        scx_test::PokeGuest(scan.fake.process, kEntry, code);
        scan.fake.passes = {{kCreated, kAtEntry}};
        EXPECT_EQ(scan.Run(), 0u);
        EXPECT_EQ(scan.engine.snapshotAtCheck, Bytes(code.begin(), code.begin() + 32));
        EXPECT_EQ(scan.engine.log, verdict ? (Log{"entry0", "setup0", "check0", "stopped0", "end0"})
                                           : (Log{"entry0", "setup0", "check0", "end0"}));
    }

    // An entry point whose bytes cannot be read fails the pass.
    Scan unreadable(0);
    unreadable.descriptor.common.CheckEntryCode = [](TRemover*) { return true; };
    unreadable.engine.InstallDescriptor(&unreadable.descriptor.common);
    unreadable.fake.process.pages.clear();
    unreadable.fake.passes = {{kCreated, kAtEntry}};
    EXPECT_EQ(unreadable.Run(), kResultFailed);
    EXPECT_EQ(unreadable.engine.log, (Log{"entry0", "setup0"}));
}

// An emulating remover that finds the file infected has it healed, as
// classification's verdicts are.
TEST(EmulationPass, AnInfectedVerdictAsksForAHeal) {
    Scan scan(0);
    scan.engine.statusAtEnd = TaskStatusInfected;
    scan.fake.passes = {{kCreated, kAtEntry}};
    EXPECT_EQ(scan.Run(), 0u);
    EXPECT_EQ(scan.engine.Descriptor()->status, TaskStatusInfected);
    EXPECT_EQ(scan.engine.Descriptor()->action, uint32_t(RemoverActionHeal));
}

}  // namespace
