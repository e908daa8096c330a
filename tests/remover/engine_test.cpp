#include <gtest/gtest.h>

#include <cstring>

#include "native/crt.h"
#include "remover/engine.h"
#include "tests/remover/fake_machine.h"
#include "tests/remover/memory_file.h"

namespace {

using scx_test::Bytes;
using scx_test::MemoryFile;

// A remover's record: the engine part and data of its own.
struct TestDescriptor {
    RemoverDescriptor common;
    uint32_t data[6];
};

// An engine that counts NotifyScanning and carries what a test's callbacks need.
class TestEngine : public TRemover {
public:
    void NotifyScanning() override { ++notified; }
    int notified = 0;
    uint32_t seenData = 0;
    uint32_t seenBudget = 0;
    std::vector<uint64_t> offsets;
    std::vector<Bytes> windows;
    uint64_t stopAt = UINT64_MAX;
};

TestEngine* Test(TRemover* engine) {
    return static_cast<TestEngine*>(engine);
}

TestDescriptor* Data(RemoverDescriptor* descriptor) {
    return reinterpret_cast<TestDescriptor*>(descriptor);
}

TestDescriptor MakeDescriptor() {
    TestDescriptor descriptor{};
    descriptor.common.size = sizeof descriptor;
    return descriptor;
}

TEST(EngineDescriptor, InstallKeepsAWholeCopyAndTheDefaultBudget) {
    TestDescriptor descriptor = MakeDescriptor();
    descriptor.common.flags = RemoverFlagScanRar;
    descriptor.data[5] = 0x1234;
    TRemover engine;
    ASSERT_EQ(engine.InstallDescriptor(&descriptor.common), 0u);
    EXPECT_EQ(descriptor.common.stepBudget, kRemoverDefaultStepBudget);
    RemoverDescriptor* copy = engine.Descriptor();
    ASSERT_NE(copy, &descriptor.common);
    EXPECT_EQ(copy->stepBudget, kRemoverDefaultStepBudget);
    EXPECT_EQ(copy->flags, uint32_t(RemoverFlagScanRar));
    EXPECT_EQ(Data(copy)->data[5], 0x1234u);

    TestDescriptor budgeted = MakeDescriptor();
    budgeted.common.stepBudget = 5;
    ASSERT_EQ(engine.InstallDescriptor(&budgeted.common), 0u);
    EXPECT_EQ(engine.Descriptor()->stepBudget, 5u);
}

// The file callback sees the remover's data zeroed and writes into it; it
// also swaps its own slot, which the next stream must find restored.
void ClassifiedOnce(TRemover* engine, RemoverDescriptor* descriptor);
void ClassifiedReplaced(TRemover* engine, RemoverDescriptor* descriptor) {
    Test(engine)->seenData = 0xDEAD;
    descriptor->action = RemoverActionNothing;
}
void ClassifiedOnce(TRemover* engine, RemoverDescriptor* descriptor) {
    TestDescriptor* data = Data(descriptor);
    Test(engine)->seenData = data->data[0] | data->data[5];
    Test(engine)->seenBudget = descriptor->stepBudget;
    data->data[0] = 7;
    data->data[5] = 9;
    descriptor->OnFileClassified = ClassifiedReplaced;
    descriptor->action = data->data[1] == 0 ? RemoverActionHeal : RemoverActionNothing;
    descriptor->stepBudget = 1;
}

TEST(EngineScanStream, ResetsTheRemoverDataAndSlotsButKeepsTheStatus) {
    TestDescriptor descriptor = MakeDescriptor();
    descriptor.common.OnFileClassified = ClassifiedOnce;
    descriptor.data[5] = 0x55;  // zeroed before every stream, the first too
    TestEngine engine;
    ASSERT_EQ(engine.InstallDescriptor(&descriptor.common), 0u);
    auto file = MemoryFile(Bytes(100, 'x'));

    for (int round = 0; round < 2; ++round) {
        engine.Descriptor()->status = TaskStatusOk;
        engine.seenData = 1;
        ASSERT_EQ(engine.ScanStream(file.get()), 0u);
        EXPECT_EQ(engine.seenData, 0u) << "round " << round;
        EXPECT_EQ(engine.Descriptor()->status, TaskStatusInfected);
        EXPECT_EQ(engine.Descriptor()->action, uint32_t(RemoverActionHeal));
        EXPECT_EQ(engine.Descriptor()->stream, file.get());
        EXPECT_EQ(engine.seenBudget, kRemoverDefaultStepBudget);
    }
    EXPECT_EQ(engine.notified, 2);
    // The scanned stream belongs to the caller, who closes it after the scan.
    EXPECT_EQ(engine.stream, nullptr);
}

void DoNothing(TRemover*, RemoverDescriptor*) {}
void Delete(TRemover*, RemoverDescriptor* descriptor) {
    descriptor->action = RemoverActionDelete;
}

TEST(EngineScanStream, StatusAndActionAfterTheScan) {
    struct Case {
        const char* name;
        RemoverOnFileClassified callback;
        int32_t statusBefore;
        int32_t status;
        uint32_t action;
        int notified;
    };
    const Case cases[] = {
        {"nothing found", DoNothing, TaskStatusOk, TaskStatusOk, RemoverActionNothing, 0},
        {"no callback", nullptr, TaskStatusOk, TaskStatusOk, RemoverActionNothing, 0},
        {"delete", Delete, TaskStatusOk, TaskStatusInfected, RemoverActionDelete, 1},
        // A member found infected earlier in the same file is healed.
        {"infected before", DoNothing, TaskStatusInfected, TaskStatusInfected, RemoverActionHeal,
         0},
    };
    for (const Case& c : cases) {
        TestDescriptor descriptor = MakeDescriptor();
        descriptor.common.OnFileClassified = c.callback;
        TestEngine engine;
        ASSERT_EQ(engine.InstallDescriptor(&descriptor.common), 0u);
        engine.Descriptor()->status = c.statusBefore;
        auto file = MemoryFile(Bytes(10, 0));
        EXPECT_EQ(engine.ScanStream(file.get()), 0u) << c.name;
        EXPECT_EQ(engine.Descriptor()->status, c.status) << c.name;
        EXPECT_EQ(engine.Descriptor()->action, c.action) << c.name;
        EXPECT_EQ(engine.notified, c.notified) << c.name;
    }
}

TEST(EngineScanStream, ForgetsTheHeadersAndTheScratchBuffer) {
    TestDescriptor descriptor = MakeDescriptor();
    TRemover engine;
    ASSERT_EQ(engine.InstallDescriptor(&descriptor.common), 0u);
    ASSERT_EQ(engine.SetScratchBuffer(CrtAlloc(16), 16), 0u);
    // A second buffer replaces the first, which the engine frees.
    ASSERT_EQ(engine.SetScratchBuffer(CrtAlloc(32), 32), 0u);
    EXPECT_EQ(engine.GetScratchSize(), 32u);
    engine.directoryExtents[3] = {1, 2};
    engine.tailRegions[0] = {1, 2};
    engine.tailRegionCount = 1;

    auto file = MemoryFile(BuildPe(scx_test::Pe32Program()));
    ASSERT_EQ(engine.ScanStream(file.get()), 0u);
    EXPECT_EQ(engine.fileKind, uint32_t(FileKindPeProgram));
    EXPECT_EQ(engine.GetScratchBuffer(), nullptr);
    EXPECT_EQ(engine.GetScratchSize(), 0u);
    EXPECT_EQ(engine.headers.dos, nullptr);
    EXPECT_EQ(engine.headers.sections, nullptr);
    EXPECT_EQ(engine.directoryExtents[3].end, 0u);
    EXPECT_EQ(engine.tailRegionCount, 0u);
    EXPECT_EQ(engine.tailRegions[0].start, 0u);
    // The engine frees the last buffer at destruction.
    ASSERT_EQ(engine.SetScratchBuffer(CrtAlloc(8), 8), 0u);
}

TEST(EngineSupport, RerunNeedsAMachine) {
    TRemover engine;
    EXPECT_EQ(engine.RequestRerun(), kResultInvalidOperation);
    EXPECT_FALSE(engine.rerunRequested);
    // Any machine will do: the request only needs one to exist.
    alignas(8) char machine[8];
    engine.machine = reinterpret_cast<EmuMachine*>(machine);
    EXPECT_EQ(engine.RequestRerun(), 0u);
    EXPECT_TRUE(engine.rerunRequested);
}

TEST(EngineSupport, TrappedApiId) {
    TRemover engine;
    const uint8_t stub[] = {0xF0, 0xBB, 0x58, 0x00, 0x82, 0xFF};
    std::memcpy(engine.codeSnapshot, stub, sizeof stub);
    EXPECT_EQ(engine.GetTrappedApiId(), 0xFF820058u);
    engine.codeSnapshot[0] = 0x90;
    EXPECT_EQ(engine.GetTrappedApiId(), 0u);
    engine.codeSnapshot[0] = 0xF0;
    engine.codeSnapshot[1] = 0xB8;
    EXPECT_EQ(engine.GetTrappedApiId(), 0u);
}

TEST(EngineSupport, GuestMemoryGoesToTheCurrentProcess) {
    TRemover engine;
    uint8_t buffer[8] = {};
    EXPECT_EQ(engine.ReadGuestMemory(0x1000, buffer, sizeof buffer), 0u);
    EXPECT_EQ(engine.WriteGuestMemory(0x1000, buffer, sizeof buffer), 0u);

    scx_test::FakeProcess process;
    scx_test::PokeGuest(process, 0x1FFC, {1, 2, 3, 4});
    engine.process = process.process();
    // A read running into an unmapped page counts the mapped bytes only.
    EXPECT_EQ(engine.ReadGuestMemory(0x1FFC, buffer, sizeof buffer), 4u);
    EXPECT_EQ(buffer[3], 4);
    EXPECT_EQ(buffer[4], 0);
    const uint8_t data[] = {9, 9};
    EXPECT_EQ(engine.WriteGuestMemory(0x1FFE, data, 2), 2u);
    EXPECT_EQ(scx_test::PeekGuest(process, 0x1FFC, 4), (Bytes{1, 2, 9, 9}));
    process.exiting = true;
    EXPECT_EQ(engine.WriteGuestMemory(0x1FFE, data, 2), 0u);
}

bool Record(TRemover* engine, const uint8_t* bytes, uint64_t offset) {
    TestEngine* test = Test(engine);
    test->offsets.push_back(offset);
    // Each position may look 2048 bytes ahead; keep the farthest byte too.
    test->windows.push_back({bytes[0], bytes[2048]});
    return offset == test->stopAt;
}

TEST(EngineSupport, SearchFileSlidesOverEveryOffset) {
    for (const uint32_t size : {0u, 1u, 2048u, 2049u, 4096u, 5000u, 10000u}) {
        Bytes content(size);
        for (uint32_t i = 0; i < size; ++i) {
            content[i] = static_cast<uint8_t>(i * 7 % 255 + 1);  // never zero
        }
        auto file = MemoryFile(content);
        TestEngine engine;
        engine.stream = file.get();
        engine.fileSize = size;
        EXPECT_FALSE(engine.SearchFile(Record)) << size;
        ASSERT_EQ(engine.offsets.size(), size);
        for (uint32_t i = 0; i < size; ++i) {
            ASSERT_EQ(engine.offsets[i], i) << size;
            ASSERT_EQ(engine.windows[i][0], content[i]) << size << " at " << i;
            const uint8_t ahead = i + 2048 < size ? content[i + 2048] : 0;
            ASSERT_EQ(engine.windows[i][1], ahead) << size << " at " << i;
        }
    }
}

TEST(EngineSupport, SearchFileStopsAtTheFirstHit) {
    auto file = MemoryFile(Bytes(5000, 1));
    TestEngine engine;
    engine.stream = file.get();
    engine.fileSize = 5000;
    engine.stopAt = 4100;
    EXPECT_TRUE(engine.SearchFile(Record));
    EXPECT_EQ(engine.offsets.size(), 4101u);
}

TEST(EngineSupport, SectionArithmetic) {
    scx_test::PeImage image = scx_test::Pe32Program(Bytes(0x300, 0x90));
    image.sections.push_back({".empty", {}, scx_test::PeContent::Bytes, scx_test::kSectionData});
    image.sections.push_back({".data", Bytes(0x10, 1)});
    scx_test::PeLayout layout;
    auto file = MemoryFile(BuildPe(image, &layout));
    TRemover engine;
    engine.stream = file.get();
    ASSERT_EQ(engine.ClassifyFile(), 0u);
    ASSERT_EQ(engine.imageBase, 0x400000u);
    const uint32_t text = 0x400000 + layout.virtualAddress[0];
    const uint32_t empty = 0x400000 + layout.virtualAddress[1];
    const uint32_t data = 0x400000 + layout.virtualAddress[2];
    ASSERT_EQ(layout.virtualSize[1], 0u);

    EXPECT_EQ(engine.SectionIndexOfAddress(text), 0u);
    EXPECT_EQ(engine.SectionIndexOfAddress(text + 0x2FF), 0u);
    EXPECT_EQ(engine.SectionIndexOfAddress(text + 0x300), 0xFFFFFFFFu);
    EXPECT_EQ(engine.SectionIndexOfAddress(empty), 0xFFFFFFFFu);
    EXPECT_EQ(engine.SectionIndexOfAddress(data + 0xF), 2u);
    EXPECT_EQ(engine.SectionIndexOfAddress(0x400000), 0xFFFFFFFFu);

    EXPECT_EQ(engine.AddressToFileOffset(text + 0x10), layout.rawPointer[0] + 0x10);
    EXPECT_EQ(engine.AddressToFileOffset(data + 4), layout.rawPointer[2] + 4);
    EXPECT_EQ(engine.AddressToFileOffset(data + 0x10), 0xFFFFFFFFu);
    EXPECT_EQ(engine.RvaToFileOffset(layout.virtualAddress[0] + 0x2FF), layout.rawPointer[0] + 0x2FF);
    EXPECT_EQ(engine.RvaToFileOffset(layout.virtualAddress[0] + 0x300), 0xFFFFFFFFu);
    EXPECT_EQ(engine.RvaToFileOffset(0), 0xFFFFFFFFu);
}

}  // namespace
