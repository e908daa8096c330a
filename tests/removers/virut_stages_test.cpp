// Virut on scripted events of the fake machine: where the body lies, which
// entries are followed, the behaviour check call by call, the code
// signatures, and the second pass the timing check asks for.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "removers/removers.h"
#include "tests/remover/fake_machine.h"
#include "tests/remover/memory_file.h"
#include "tests/removers/virut_samples.h"

namespace {

using scx_test::Bytes;
using scx_test::FakeEvent;

constexpr uint32_t kStubs = 0x7C810000;
constexpr uint32_t kStack = 0x130000;
constexpr uint32_t kAttributes = 0x131000;
constexpr uint32_t kDescriptor = 0x131100;
constexpr uint32_t kForeignName = 0x131200;
constexpr uint32_t kNameInBody = 0x100;
constexpr uint32_t kRdtscInBody = 0x200;
constexpr uint32_t kSignatureInBody = 0x300;
constexpr uint32_t kOtherLibrary = 0xFF810001;
constexpr uint32_t kExitProcess = 0xFF8200B9;

const uint32_t kApis[] = {
    0xFF820054,  // CreateEventA
    0xFF820065,  // CreateMutexA
    0xFF820071,  // CreateSemaphoreA
    0xFF8201EB,  // GetTickCount
    0xFF820358,  // SetProcessAffinityMask
    0xFF820363,  // SetThreadAffinityMask
    0xFF82010D,  // FreeResource
    0xFF820273,  // LockResource
    0xFF820280,  // MulDiv
    0xFF82038D,  // TlsGetValue
    kExitProcess, kOtherLibrary,
};

// Where the event for a call of `id` stands: at its stub's trap marker.
uint64_t Api(uint32_t id) {
    for (uint32_t i = 0; i < std::size(kApis); ++i) {
        if (kApis[i] == id) {
            return kStubs + 16 * i + 6;
        }
    }
    ADD_FAILURE() << std::hex << id;
    return 0;
}

Bytes MakeBody() {
    Bytes body(scx_test::kVirutBodyMinimum, 0x90);
    const char name[] = "VevT";
    std::copy(name, name + sizeof name, body.begin() + kNameInBody);
    body[kRdtscInBody] = 0x0F;
    body[kRdtscInBody + 1] = 0x31;
    return body;
}

// One scan of a sample with the Virut record installed in a bare engine and
// the fake bound: the image in guest memory, the stubs, a stack whose
// arguments the test sets, and a script after the entry event.
struct Stage {
    explicit Stage(Bytes sample = scx_test::VirutInfect(scx_test::VirutKitHost(), MakeBody()))
        : file(std::move(sample)), layout(scx_test::VirutLayoutOf(scx_test::VirutKitHost())) {
        RemoverDescriptor& common = record.common;
        common.size = sizeof record;
        common.flags = 0x7;
        common.stepBudget = RemoverVirut::kStepBudget;
        common.SetUpEmulator = RemoverVirut::SetUpEmulator;
        common.OnFileClassified = RemoverVirut::OnFileClassified;
        common.CheckEntryCode = RemoverVirut::CheckEntryCode;
        common.OnGuestStopped = RemoverVirut::OnGuestStopped;
        common.Heal = RemoverVirut::Heal;
        engine.InstallDescriptor(&common);
        engine.Descriptor()->status = TaskStatusOk;
        EXPECT_TRUE(scx_test::LoadGuestImage(fake.process, file));
        for (uint32_t i = 0; i < std::size(kApis); ++i) {
            Bytes stub = {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x90, 0xF0, 0xBB, 0, 0, 0, 0, 0x5D, 0xC3};
            scx_test::Put32(stub, 8, kApis[i]);
            scx_test::PokeGuest(fake.process, kStubs + 16 * i, stub);
        }
        scx_test::MapGuest(fake.process, kStubs, 0x1000);
        scx_test::MapGuest(fake.process, kStack, 0x2000);
        Bytes attributes(12);
        scx_test::Put32(attributes, 0, 12);
        scx_test::Put32(attributes, 4, kDescriptor);
        scx_test::PokeGuest(fake.process, kAttributes, attributes);
        scx_test::PokeGuest(fake.process, kDescriptor, Bytes{1, 0, 4, 0});
        scx_test::PokeGuest(fake.process, kForeignName, Bytes{'V', 'e', 'v', 'T', 0});
        fake.thread.gpr[kCpuRsp] = kStack;
    }
    void Arguments(std::vector<uint32_t> arguments) {
        Bytes stack(8 + 4 * arguments.size());
        for (size_t i = 0; i < arguments.size(); ++i) {
            scx_test::Put32(stack, 8 + 4 * i, arguments[i]);
        }
        scx_test::PokeGuest(fake.process, kStack, stack);
    }
    uint64_t Body(uint32_t offset) const { return layout.bodyAddress + offset; }
    // Runs the scan; each pass's script starts at the created process and the
    // entry point.
    void Run(std::vector<uint64_t> rips) {
        const uint32_t lfanew = scx_test::Get32(file, 0x3C);
        const uint64_t at = layout.imageBase + scx_test::Get32(file, lfanew + 24 + 16);
        scx_test::MapGuest(fake.process, at, 32);
        const std::vector<FakeEvent> entry = {{59, 0, false, 0}, {63, at, true, 0}};
        std::vector<FakeEvent> first = entry;
        for (const uint64_t rip : rips) {
            first.push_back({56, rip, true, 0});
        }
        fake.passes = {first, entry};
        stream = scx_test::MemoryFile(file);
        scx_test::FakeMachineScope scope(&fake);
        EXPECT_EQ(engine.ScanStream(stream.get()), kResultSuccess);
    }
    RemoverVirut::Data& data() {
        return reinterpret_cast<RemoverVirut::Record*>(engine.Descriptor())->data;
    }
    // The script's events of the first pass the engine took.
    size_t Taken() const { return fake.pass == 0 ? fake.next - 2 : SIZE_MAX; }

    scx_test::FakeMachine fake;
    RemoverVirut::Record record{};
    TRemover engine;
    Bytes file;
    scx_test::VirutLayout layout;
    std::unique_ptr<ZamtorBasMemoryStream> stream;
};

TEST(VirutStages, BodyInTheTailRegions) {
    constexpr uint32_t kBase = 0x405000;
    const struct {
        const char* name;
        std::vector<GuestExtent> regions;
        bool located;
        uint32_t start, end;
    } cases[] = {
        {"none", {}, false, 0, 0},
        {"6399 bytes", {{kBase, kBase + 6399}}, false, 0, 0},
        {"6400 bytes", {{kBase, kBase + 6400}}, true, kBase, kBase + 6400 + 64},
        {"small regions skipped",
         {{kBase, kBase + 6400}, {kBase + 7000, kBase + 7016}, {kBase + 8000, kBase + 8010}},
         true,
         kBase,
         kBase + 6464},
        {"joined 20479",
         {{kBase, kBase + 100}, {kBase + 20379, kBase + 20479}},
         true,
         kBase,
         kBase + 20479 + 64},
        {"joined 20480", {{kBase, kBase + 100}, {kBase + 20380, kBase + 20480}}, false, 0, 0},
        {"joined three",
         {{kBase, kBase + 3000}, {kBase + 3100, kBase + 6000}, {kBase + 6100, kBase + 6500}},
         true,
         kBase,
         kBase + 6564},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stage stage;
        stage.engine.tailRegionCount = static_cast<uint32_t>(c.regions.size());
        std::copy(c.regions.begin(), c.regions.end(), stage.engine.tailRegions);
        EXPECT_EQ(RemoverVirut::LocateBodyInTail(&stage.engine), c.located);
        EXPECT_EQ(stage.data().bodyLocated, c.located ? 1 : 0);
        EXPECT_EQ(stage.data().bodyStart, c.start);
        EXPECT_EQ(stage.data().bodyEnd, c.end);
    }
}

TEST(VirutStages, EntryCodeFollowsAnEntryInASection) {
    const Bytes infected = scx_test::VirutInfect(scx_test::VirutKitHost(), MakeBody());
    const scx_test::VirutLayout layout = scx_test::VirutLayoutOf(scx_test::VirutKitHost());
    const uint32_t lfanew = scx_test::Get32(infected, 0x3C);
    const uint32_t first = lfanew + 24 + 224;
    const uint32_t last = layout.lastSection;
    const auto changed = [&](std::vector<std::pair<uint32_t, uint32_t>> fields) {
        Bytes bytes = infected;
        for (const auto& [offset, value] : fields) {
            scx_test::Put32(bytes, offset, value);
        }
        return bytes;
    };
    const struct {
        const char* name;
        Bytes sample;
        bool followed;
    } cases[] = {
        {"infected", infected, true},
        {"last section 6399 bytes virtually", changed({{last + 8, 6399}}), false},
        {"last section 6399 bytes in the file", changed({{last + 16, 6399}}), false},
        {"last section not writable", changed({{last + 36, 0x60000060}}), false},
        {"empty first section", changed({{first + 8, 0}, {first + 16, 0}}), false},
        {"entry in no section", changed({{lfanew + 24 + 16, 0x80000}}), false},
        // Nothing there leads to the body: the run goes on from the entry.
        {"entry outside the body", changed({{lfanew + 24 + 16, 0x1000}}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stage stage(c.sample);
        stage.Run({});
        EXPECT_EQ(stage.engine.Descriptor()->OnCpuEvent,
                  c.followed ? &RemoverVirut::OnCpuEvent : nullptr);
        // Phase 2 runs only for a followed entry; the fake machine has no
        // TEB, so no test run is made.
        EXPECT_EQ(stage.fake.runs.size(), c.followed ? 3u : 2u);
    }
    Stage stage;
    stage.Run({});
    EXPECT_EQ(stage.data().bodyStart, layout.bodyAddress);
    EXPECT_EQ(stage.data().bodyEnd, layout.bodyAddress + 6400 + 64);
    EXPECT_EQ(stage.data().decryptorStart, layout.bodyAddress);
    EXPECT_EQ(stage.data().secondPassStart, layout.bodyAddress);
    EXPECT_EQ(stage.data().bodyLow, layout.bodyAddress);
    EXPECT_EQ(Bytes(stage.data().entryBytes, stage.data().entryBytes + 4), Bytes(4, 0x90));
    EXPECT_EQ(stage.fake.hookedIds,
              (std::vector<uint32_t>{0xFF820054, 0xFF820065, 0xFF820071, 0xFF8201EB}));
}

TEST(VirutStages, BehaviourCheckCallByCall) {
    const uint64_t event = Api(0xFF820054);
    const uint64_t mutex = Api(0xFF820065);
    const uint64_t semaphore = Api(0xFF820071);
    const uint64_t ticks = Api(0xFF8201EB);
    const uint64_t process = Api(0xFF820358);
    const uint64_t thread = Api(0xFF820363);
    const uint64_t other = Api(kExitProcess);
    const uint64_t library = Api(kOtherLibrary);
    const uint32_t name =
        scx_test::VirutLayoutOf(scx_test::VirutKitHost()).bodyAddress + kNameInBody;
    const std::vector<uint32_t> named = {0xFFFFFFFF, 1, 0, name};
    const struct {
        const char* name;
        std::vector<uint32_t> arguments;
        std::vector<uint64_t> calls;
        uint8_t state;
        bool unexpected;  // and the pass ended at the last call
    } cases[] = {
        {"event named in the body", named, {event}, 1, false},
        {"semaphore named in the body", named, {semaphore}, 1, false},
        {"mutex with null-DACL attributes", {kAttributes, 0, kForeignName}, {mutex}, 1, false},
        {"mutex with a descriptor at the attributes",
         {kDescriptor, 0, kForeignName},
         {mutex},
         1,
         false},
        {"event with a name outside the body", {0, 0, 0, kForeignName}, {event}, 0, false},
        {"one other call in state 0", named, {other, event}, 1, false},
        {"two other calls in state 0", named, {other, ticks}, 0, true},
        {"one other call in state 1", named, {other, event, other, process}, 2, false},
        {"two other calls in state 1", named, {event, other, ticks}, 1, true},
        {"current process, mask 1", named, {event, process}, 2, false},
        {"current thread, mask 3", {0xFFFFFFFE, 3, 0, name}, {event, thread}, 2, false},
        {"mask 4", {0xFFFFFFFE, 4, 0, name}, {event, thread}, 1, false},
        {"another handle", {0xFFFFFFFD, 1, 0, name}, {event, thread}, 1, false},
        {"expected in state 2",
         named,
         {event, process, ticks, Api(0xFF82010D), Api(0xFF820273), Api(0xFF820280),
          Api(0xFF82038D)},
         2,
         false},
        {"another call in state 2", named, {event, process, ticks, other}, 2, true},
        {"other library in state 0", named, {library}, 0, true},
        {"other library in state 1", named, {event, library}, 1, true},
        {"other library in state 2", named, {event, process, library}, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stage stage;
        stage.Arguments(c.arguments);
        std::vector<uint64_t> rips = c.calls;
        rips.push_back(stage.Body(0x10));
        stage.Run(rips);
        EXPECT_EQ(stage.data().behaviourState, c.state);
        EXPECT_EQ(stage.data().unexpectedCall, c.unexpected ? 1 : 0);
        EXPECT_EQ(stage.Taken(), c.unexpected ? c.calls.size() : rips.size());
        EXPECT_EQ(stage.data().behaviourConfirmed, 0);
        EXPECT_EQ(stage.engine.Descriptor()->status, TaskStatusOk);
    }
}

TEST(VirutStages, TimingCheckAsksForASecondPass) {
    for (const uint32_t calls : {128u, 129u}) {
        SCOPED_TRACE(calls);
        Stage stage;
        const uint32_t name =
            scx_test::VirutLayoutOf(scx_test::VirutKitHost()).bodyAddress + kNameInBody;
        stage.Arguments({0xFFFFFFFF, 1, 0, name});
        std::vector<uint64_t> rips = {Api(0xFF820054), Api(0xFF820358)};
        rips.insert(rips.end(), calls, Api(0xFF8201EB));
        rips.push_back(stage.Body(kRdtscInBody));
        stage.Run(rips);
        const bool timed = calls > 128;
        EXPECT_EQ(stage.data().tickCountCalls, calls);
        EXPECT_EQ(stage.data().behaviourConfirmed, timed ? 1 : 0);
        EXPECT_EQ(stage.engine.Descriptor()->status, timed ? TaskStatusCantClean : TaskStatusOk);
        EXPECT_EQ(stage.fake.created, timed ? 2 : 1);
        if (timed) {
            // The second pass resumes where the first began, CPU events off.
            RemoverDescriptor* descriptor = stage.engine.Descriptor();
            EXPECT_EQ(descriptor->flags & 0x1, 0u);
            EXPECT_EQ(descriptor->OnCpuEvent, (&StubReturnTrue<bool, TRemover*>));
            EXPECT_EQ(stage.fake.runs.back().runMode, 8u);
            EXPECT_EQ(stage.fake.hookedIds.size(), 8u);
        }
    }
}

TEST(VirutStages, EachSignatureConfirms) {
    const char* const signatures[] = {
        "85C07513CD2EC1E01F792483C8FFCD2EC1E01F781AEB05C1EB0974130F31",
        "85C07508CD2C85C079E9EB0F500F014C24FE588B4006C1E01079D855E8DCFFFF",
        "85C07508CD2C85C079EDEB0E668CCAC1E30A78E373E138FE74DDE8D5FFFFFF91",
        "558B6C2404816C2404--------E8EBFFFFFF",
        "F3A40F00C185C9750583C8FFCD2E81E300F0",
        "F3A4E8B20000008BC8E8AB0000002BC17479",
        "F3A4E8B10000008BC8E8AA0000002BC17479",
        "F3A4E84E0000008BC8E8470000002BC17417",
        "F3A4E84C0000008BC8E8450000002BC17415",
        "F3A4900F31908BC8900F31902BC19083F820900f86",
        "F3A4900F31908BC8900F31902BC19083F82090",
        "F3A40F318BC80F312BC1??83F820??0F87--000000",
        "F3A4817B4E54686973750D8B433C8D0418",
        "F4F3A4F40F31F48BC8F40F31F42BC1F483F820F4",
    };
    for (const char* signature : signatures) {
        SCOPED_TRACE(signature);
        Stage stage;
        const Bytes code = scx_test::SignatureBytes(signature, 0x11);
        scx_test::PokeGuest(stage.fake.process, stage.Body(kSignatureInBody), code);
        stage.Run({stage.Body(kSignatureInBody)});
        EXPECT_EQ(stage.data().behaviourConfirmed, 1);
        const bool arming = std::string(signature).find("900f86") != std::string::npos;
        EXPECT_EQ(stage.data().fakeTimeStamp, arming ? RemoverVirut::kFakeTimeStamp : 0u);
    }
    // One byte off confirms nothing.
    Stage stage;
    Bytes code = scx_test::SignatureBytes("F3A4817B4E54686973750D8B433C8D0418");
    code[5] = 'X';
    scx_test::PokeGuest(stage.fake.process, stage.Body(kSignatureInBody), code);
    stage.Run({stage.Body(kSignatureInBody)});
    EXPECT_EQ(stage.data().behaviourConfirmed, 0);
}

TEST(VirutStages, HaltSteppedOverAndTimeStampFaked) {
    const struct {
        const char* name;
        uint32_t fakeTimeStamp;
        Bytes code;
        uint64_t rip;
        uint64_t rax;
    } cases[] = {
        {"HLT", 0, {0xF4, 0x90}, 1, 0x1234567800000000ull},
        {"RDTSC faked", 0x4DA2ECF7, {0x0F, 0x31}, 2, 0x123456784DA2ECF7ull},
        {"RDTSC not armed", 0, {0x0F, 0x31}, 0, 0x1234567800000000ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stage stage;
        scx_test::PokeGuest(stage.fake.process, stage.Body(0x400), c.code);
        stage.fake.thread.gpr[kCpuRax] = 0x1234567800000000ull;
        // The time-stamp is armed by a signature's event before.
        const Bytes armer = scx_test::SignatureBytes("F3A4900F31908BC8900F31902BC19083F820900f86");
        scx_test::PokeGuest(stage.fake.process, stage.Body(kSignatureInBody), armer);
        std::vector<uint64_t> rips = {stage.Body(0x400)};
        if (c.fakeTimeStamp != 0) {
            rips.insert(rips.begin(), stage.Body(kSignatureInBody));
        }
        stage.Run(rips);
        EXPECT_EQ(stage.fake.thread.rip, stage.Body(0x400) + c.rip);
        EXPECT_EQ(stage.fake.thread.gpr[kCpuRax], c.rax);
        EXPECT_EQ(stage.data().fakeTimeStamp, c.fakeTimeStamp == 0 ? 0 : c.fakeTimeStamp + 48);
    }
}

TEST(VirutStages, HooksPassOnUntilConfirmed) {
    Stage stage;
    stage.fake.hostData = &stage.engine;
    scx_test::FakeMachineScope scope(&stage.fake);
    RemoverDescriptor* descriptor = stage.engine.Descriptor();
    RemoverVirut::Data& data = stage.data();
    CpuContext& context = stage.fake.thread;
    const uint64_t args[20] = {};
    using Hook = ApiStatus (*)(CpuContext*, const uint64_t*);
    const Hook hooks[] = {RemoverVirut::HookCreateEventA, RemoverVirut::HookCreateMutexA,
                          RemoverVirut::HookCreateSemaphoreA};
    for (uint32_t i = 0; i < std::size(hooks); ++i) {
        SCOPED_TRACE(i);
        // Unconfirmed: the call goes to the slot the hook replaced.
        data.behaviourConfirmed = 0;
        descriptor->flags = 0x6;
        descriptor->status = TaskStatusOk;
        descriptor->stepsDone = 77;
        descriptor->OnCpuEvent = RemoverVirut::OnCpuEvent;
        for (uint32_t k = 0; k < 3; ++k) {
            data.replaced[k] = ApiOriginal{{nullptr, 0}, 0x100 + k};
        }
        EXPECT_EQ(hooks[i](&context, args), 0);
        EXPECT_EQ(context.gpr[kCpuRax], 0x100u + i);
        EXPECT_EQ(descriptor->status, TaskStatusOk);
        EXPECT_EQ(descriptor->OnCpuEvent, &RemoverVirut::OnCpuEvent);
        // Confirmed: no object, and the run stops to wait for the host.
        data.behaviourConfirmed = 1;
        EXPECT_EQ(hooks[i](&context, args), 48);
        EXPECT_EQ(context.gpr[kCpuRax], 0u);
        EXPECT_EQ(descriptor->flags, 0x7u);
        EXPECT_EQ(descriptor->OnCpuEvent, &RemoverVirut::CatchHostReturn);
        EXPECT_EQ(descriptor->stepsDone, 0u);
        EXPECT_EQ(descriptor->status, TaskStatusCantClean);
    }
    for (uint32_t call = 1; call <= 513; ++call) {
        context.gpr[kCpuRax] = 0;
        EXPECT_EQ(RemoverVirut::HookGetTickCount(&context, args), 0);
        EXPECT_EQ(context.gpr[kCpuRax], call <= 256 ? 44278u : call <= 512 ? 44279u : 44280u);
    }
}

TEST(VirutStages, ReturnToTheHostKeepsCheckedFileRanges) {
    Stage stage;
    auto stream = scx_test::MemoryFile(stage.file);
    TRemover& engine = stage.engine;
    engine.stream = stream.get();
    ASSERT_EQ(engine.ClassifyFile(), kResultSuccess);
    engine.process = stage.fake.process.process();
    engine.cpu = &stage.fake.thread;
    engine.registers = stage.fake.thread.gpr;
    const scx_test::VirutLayout& layout = stage.layout;
    const uint32_t text = layout.imageBase + 0x1000;
    const uint32_t textRaw = scx_test::Get32(stage.file, layout.lastSection - 80 + 16);
    const uint32_t textOffset = scx_test::Get32(stage.file, layout.lastSection - 80 + 20);
    const struct {
        const char* name;
        uint32_t low, high, decryptorStart;
        uint32_t areaOffset, startOffset, room;
    } cases[] = {
        {"inside the raw data", text + 1, text + 3, text, textOffset + 1, textOffset, textRaw},
        {"past the raw data", text + 1, text + textRaw + 1, text + 2, 0xFFFFFFFF, textOffset + 2,
         textRaw - 2},
        {"outside every section", 0, 0, layout.imageBase + 0x80000, 0, 0xFFFFFFFF, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoverVirut::Data& data = stage.data();
        data = RemoverVirut::Data{};
        data.bodyStart = layout.bodyAddress;
        data.bodyEnd = layout.bodyAddress + 6400 + 64;
        data.bodyLocated = 1;
        data.entryWindowLow = c.low;
        data.entryWindowHigh = c.high;
        data.decryptorStart = c.decryptorStart;
        stage.fake.thread.rip = layout.hostEntry;
        EXPECT_FALSE(RemoverVirut::CatchHostReturn(&engine));
        EXPECT_EQ(engine.Descriptor()->status, TaskStatusInfected);
        EXPECT_EQ(data.hostEntry, layout.hostEntry);
        EXPECT_EQ(data.bodyLow, layout.bodyAddress);
        EXPECT_EQ(data.bodyAreaOffset, layout.bodyOffset);
        EXPECT_EQ(data.bodyAreaLength, 6400u + 64);
        EXPECT_EQ(data.decryptorAreaOffset, c.areaOffset);
        EXPECT_EQ(data.decryptorAreaLength, c.high - c.low);
        EXPECT_EQ(data.decryptorStartOffset, c.startOffset);
        EXPECT_EQ(data.decryptorStartRoom, c.room);
        EXPECT_EQ(data.returnedCount, 384u);
    }
    // Within the body the virus has 128 steps to come back.
    stage.fake.thread.rip = layout.bodyAddress + 0x10;
    engine.Descriptor()->status = TaskStatusCantClean;
    engine.Descriptor()->stepsDone = 128;
    EXPECT_TRUE(RemoverVirut::CatchHostReturn(&engine));
    engine.Descriptor()->stepsDone = 129;
    EXPECT_FALSE(RemoverVirut::CatchHostReturn(&engine));
    EXPECT_EQ(engine.Descriptor()->status, TaskStatusCantClean);
    engine.stream = nullptr;
}

}  // namespace

namespace {
namespace trace {

constexpr uint32_t kCode = 0x401000;
constexpr uint32_t kStackPage = 0x12F000;
constexpr uint32_t kTeb = 0x7FFDF000;
constexpr uint32_t kBody = 0x405000;

// What the saved callbacks of a test run saw and answer.
std::vector<std::pair<uint64_t, uint32_t>> performed;
CpuStatus eventAnswer = 0;
std::vector<uint8_t> memory;  // guest bytes from address 0 up

CpuStatus SavedWrite(CpuContext* /*context*/, uint64_t linear, uint32_t length, void* /*data*/) {
    performed.emplace_back(linear, length);
    return 0;
}

CpuStatus SavedRead(CpuContext* /*context*/, uint64_t linear, uint32_t length, void* buffer) {
    if (linear + length > memory.size()) {
        return 30;
    }
    std::memcpy(buffer, memory.data() + linear, length);
    return 0;
}

CpuStatus SavedEvent(CpuContext* /*context*/, CpuStatus /*status*/) {
    return eventAnswer;
}

struct Run {
    Run() {
        record.savedWrite = SavedWrite;
        record.savedRead = SavedRead;
        record.savedEvent = SavedEvent;
        record.codeStart = kCode;
        record.codeEnd = kCode + 0x100;
        record.stackStart = kStackPage;
        record.stackEnd = kStackPage + 4096;
        record.exceptionListSlot = kTeb;
        record.exceptionListEnd = kTeb + 4;
        record.bodyStart = kBody;
        record.bodyEnd = kBody + 6464;
        TRemover::SetCpuHostRecord(&context, &record);
        performed.clear();
    }
    CpuStatus Write(uint32_t rip, uint64_t address, uint32_t length) {
        context.rip = rip;
        uint8_t data[8] = {};
        return RemoverVirut::TraceOnWrite(&context, address, length, data);
    }
    CpuContext context{};
    RemoverVirut::VirutDecryptorTrace record{};
};

}  // namespace trace
}  // namespace

TEST(VirutStages, TestRunWriteRules) {
    struct Write {
        uint32_t rip;
        uint32_t address;
        uint32_t length;
        CpuStatus answer;
        bool performed;
    };
    const uint32_t a = trace::kCode + 0x10;
    const uint32_t b = trace::kCode + 0x20;
    const uint32_t c = trace::kCode + 0x30;
    const uint32_t body = trace::kBody + 0x100;
    const struct {
        const char* name;
        std::vector<Write> writes;
        uint8_t result;
    } cases[] = {
        {"stack page's last byte", {{a, trace::kStackPage + 4095, 1, 0, true}}, 0},
        {"stack page's last dword", {{a, trace::kStackPage + 4092, 4, 0, true}}, 0},
        // Its last byte would be in the next page, which nothing puts back.
        {"one past the stack page", {{a, trace::kStackPage + 4093, 4, 48, false}}, 0},
        {"below the stack page", {{a, trace::kStackPage - 1, 2, 48, false}}, 0},
        {"4 bytes at the TEB", {{a, trace::kTeb, 4, 0, true}}, 0},
        {"2 bytes at the TEB", {{a, trace::kTeb, 2, 48, false}}, 0},
        {"one code write, not two",
         {{a, trace::kCode + 0x80, 4, 0, true}, {a, trace::kCode + 0x84, 4, 48, false}},
         0},
        {"2 bytes of code", {{a, trace::kCode + 0x80, 2, 48, false}}, 0},
        {"one writer twice", {{a, body, 1, 0, false}, {a, body + 1, 1, 48, false}}, 1},
        {"the second writer again",
         {{a, body, 1, 0, false}, {b, body + 1, 1, 0, false}, {b, body + 2, 1, 48, false}},
         1},
        {"a third writer",
         {{a, body, 1, 0, false}, {b, body + 1, 1, 0, false}, {c, body + 2, 1, 48, false}},
         0},
        {"the body's last byte", {{a, trace::kBody + 6464, 1, 0, false}}, 0},
        {"past the body", {{a, trace::kBody + 6464, 2, 48, false}}, 0},
        {"anywhere else", {{a, 0x402000, 4, 48, false}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        trace::Run run;
        std::vector<std::pair<uint64_t, uint32_t>> expected;
        for (const Write& write : c.writes) {
            EXPECT_EQ(run.Write(write.rip, write.address, write.length), write.answer);
            if (write.performed) {
                expected.emplace_back(write.address, write.length);
            }
        }
        EXPECT_EQ(trace::performed, expected);
        EXPECT_EQ(run.record.result, c.result);
    }
    // No record: slot 7 empty or holding the processor's do-nothing hook.
    trace::Run run;
    TRemover::SetCpuHostRecord(&run.context, nullptr);
    EXPECT_EQ(run.Write(trace::kCode, trace::kStackPage, 4), 29);
    TRemover::SetCpuHostRecord(&run.context, reinterpret_cast<void*>(&CpuNullHook));
    EXPECT_EQ(run.Write(trace::kCode, trace::kStackPage, 4), 29);
    EXPECT_TRUE(trace::performed.empty());
}

TEST(VirutStages, TestRunEvents) {
    constexpr uint32_t kStackTop = 0x1000;
    const struct {
        const char* name;
        uint32_t rip;
        Bytes code;
        std::vector<uint32_t> stack;
        CpuStatus saved;
        CpuStatus answer;
        uint32_t ripAfter;
    } cases[] = {
        {"inside", trace::kCode, {0x90}, {}, 0, 0, trace::kCode},
        {"saved answer above 10", trace::kCode, {0x90}, {}, 11, 48, trace::kCode},
        {"saved answer 10", trace::kCode, {0x90}, {}, 10, 10, trace::kCode},
        {"RIP past the code", trace::kCode + 0x100, {0x90}, {}, 0, 48, trace::kCode + 0x100},
        {"RIP before the code", trace::kCode - 1, {0x90}, {}, 0, 48, trace::kCode - 1},
        {"call over small values",
         trace::kCode,
         {0xFF, 0x15},
         {0, 1, 2, 4, 0x80000000u, 0, 0x100, 8},
         0,
         0,
         trace::kCode + 6},
        {"call over a large value",
         trace::kCode,
         {0xFF, 0x15},
         {0, 1, 2, 3, 0, 0, 0, 0},
         0,
         0,
         trace::kCode},
        {"another call", trace::kCode, {0xFF, 0x10}, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, trace::kCode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        trace::Run run;
        trace::memory.assign(trace::kCode + 0x200, 0);
        std::copy(c.code.begin(), c.code.end(), trace::memory.begin() + trace::kCode);
        for (size_t i = 0; i < c.stack.size(); ++i) {
            std::memcpy(trace::memory.data() + kStackTop + 4 * i, &c.stack[i], 4);
        }
        run.context.rip = c.rip;
        run.context.gpr[kCpuRsp] = kStackTop;
        trace::eventAnswer = c.saved;
        EXPECT_EQ(RemoverVirut::TraceOnCpuEvent(&run.context, 0), c.answer);
        EXPECT_EQ(run.context.rip, c.ripAfter);
    }
}
