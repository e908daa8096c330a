// Machine creation: EmuCreateMachine's results and who owns the sample's
// stream, the sample's guest path, and a machine created empty (flag 0x4)
// that a second call starts the sample in. LeakSanitizer checks that no
// result leaves a machine or a stream behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/images.h"
#include "machine/lifecycle.h"
#include "machine/machine.h"
#include "machine/processes.h"
#include "machine/vfs.h"
#include "streams/streams.h"
#include "tests/support/pe_kit.h"
#include "tests/support/standin_root.h"

namespace {

using scx_test::Bytes;

Bytes Pe32() {
    return scx_test::BuildPe(scx_test::Pe32Program({0xC3}));
}

Bytes Pe64() {
    return scx_test::BuildPe(scx_test::Pe64Program({0xC3}));
}

struct Config {
    explicit Config(const Bytes& sample, uint32_t machineFlags = 0) : bytes(sample) {
        EmuInitRunConfig(&config, nullptr);
        config.machineFlags = machineFlags;
        config.sample.memory = bytes.data();
        config.sample.memoryLength = static_cast<uint32_t>(bytes.size());
    }
    Bytes bytes;
    RunConfig config;
};

// The sample's own stream, as a host passes it; the machine must not free it.
struct HostStream {
    explicit HostStream(const Bytes& bytes) : content(bytes) {
        stream.Attach(content.data(), content.size(), content.size());
    }
    Bytes content;
    ZamtorBasMemoryStream stream;
};

TEST(MachineCreation, RefusedSamplesLeaveNothing) {
    const Bytes text = {'n', 'o', 't', ' ', 'a', ' ', 'P', 'E'};
    const struct {
        const char* name;
        Bytes sample;
        uint32_t machineFlags;
        int32_t result;
    } rows[] = {
        {"not a PE", text, 0, kEmuResultNotImage},
        {"not a PE on a 32-bit machine", text, kMachine32Bit, kEmuResultNotImage},
        {"PE32+ on a 32-bit machine", Pe64(), kMachine32Bit, kEmuResultNotImage},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Config c(row.sample, row.machineFlags);
        EmuMachine* machine = nullptr;
        EXPECT_EQ(EmuCreateMachine(&machine, &c.config), row.result);
        EXPECT_EQ(machine, nullptr);
        EXPECT_EQ(c.config.sample.stream, nullptr);
    }
}

// Without a bitness the sample's machine field decides it, read from the
// host's stream before the machine is made or from the placed file later.
TEST(MachineCreation, TheSampleChoosesTheBitness) {
    for (const auto& [sample, flag] : {std::pair{Pe32(), kMachine32Bit}, std::pair{Pe64(), kMachine64Bit}}) {
        SCOPED_TRACE(flag);
        HostStream host(sample);
        RunConfig config;
        EmuInitRunConfig(&config, &host.stream);
        EmuMachine* machine = nullptr;
        ASSERT_EQ(EmuCreateMachine(&machine, &config), 0);
        EXPECT_EQ(machine->settings.machineFlags & (kMachine32Bit | kMachine64Bit), flag);
        EXPECT_NE(machine->settings.machineFlags & kMachinePopulated, 0u);
        ASSERT_NE(machine->sampleProcess, nullptr);
        EXPECT_EQ(machine->liveThreads, 1u);
        EmuDestroyMachine(machine);

        Config memory(sample);
        machine = nullptr;
        ASSERT_EQ(EmuCreateMachine(&machine, &memory.config), 0);
        EXPECT_EQ(machine->settings.machineFlags & (kMachine32Bit | kMachine64Bit), flag);
        ASSERT_NE(machine->sampleProcess, nullptr);
        EXPECT_EQ(std::string(machine->sampleProcess->imagePath), "C:\\WINDOWS\\Temp\\mwsmpl.exe");
        EmuDestroyMachine(machine);
    }
}

// The host's stream stays the host's whatever the result; a stream the
// record opened goes with the call, or to the machine's file system.
TEST(MachineCreation, TheHostKeepsItsStream) {
    HostStream host({'M', 'Z'});
    RunConfig config;
    EmuInitRunConfig(&config, &host.stream);
    EmuMachine* machine = nullptr;
    EXPECT_EQ(EmuCreateMachine(&machine, &config), kEmuResultNotImage);
    uint64_t size = 0;
    EXPECT_EQ(host.stream.GetSize(&size), kResultSuccess);
    EXPECT_EQ(size, 2u);

    // A host file the record opens itself, missing or there.
    scx_test::TempStandInRoot root;
    RunConfig missing;
    EmuInitRunConfig(&missing, nullptr);
    missing.sample.hostPath = "C:\\nonexistent\\sample.exe";
    EXPECT_EQ(EmuCreateMachine(&machine, &missing), kEmuResultNotFound);
    EXPECT_EQ(machine, nullptr);

    const Bytes program = Pe32();
    scx_test::WriteHostFile(root.DriveC() + "/sample.bin",
                            std::string(program.begin(), program.end()));
    Config empty({}, kMachineCreateOnly | kMachine32Bit);
    ASSERT_EQ(EmuCreateMachine(&machine, &empty.config), 0);
    RunConfig file;
    EmuInitRunConfig(&file, nullptr);
    file.sample.hostPath = "C:\\sample.bin";
    file.sample.flags = kSampleForceDriveC | kSampleExtensionFromHeader;
    ASSERT_EQ(EmuCreateMachine(&machine, &file), 0);
    EXPECT_EQ(std::string(machine->sampleProcess->imagePath), "C:\\sample.exe");
    EXPECT_EQ(file.sample.stream, nullptr);
    EmuDestroyMachine(machine);
}

TEST(MachineCreation, NoImagePathStartsNothing) {
    RunConfig config;
    EmuInitRunConfig(&config, nullptr);
    config.machineFlags = kMachineCreateOnly | kMachine32Bit;
    EmuMachine* machine = nullptr;
    ASSERT_EQ(EmuCreateMachine(&machine, &config), 0);
    ProcessStartRecord start{};
    EmuProcess* process = nullptr;
    EmuThread* thread = nullptr;
    EXPECT_EQ(EmuStartSample(machine, &start, &process, &thread), kEmuResultNoImagePath);
    start.imagePath = "C:\\nowhere.exe";
    EXPECT_EQ(EmuStartSample(machine, &start, &process, &thread), kEmuResultNotFound);
    EXPECT_EQ(process, nullptr);
    EmuDestroyMachine(machine);
}

// Flag 0x4 gives a machine without a process; a second call with the same
// slot places and starts the sample in it. Flag 0x400 leaves no registry.
TEST(MachineCreation, CreateOnlyThenStartInTheSameSlot) {
    Config empty({}, kMachineCreateOnly | kMachine32Bit | kMachineNoRegistry);
    EmuMachine* machine = nullptr;
    ASSERT_EQ(EmuCreateMachine(&machine, &empty.config), 0);
    ASSERT_NE(machine, nullptr);
    EXPECT_EQ(machine->firstProcess, nullptr);
    EXPECT_EQ(machine->firstObject, nullptr);
    EXPECT_EQ(machine->registry.namespaceRoot, nullptr);
    EXPECT_NE(machine->driveC, nullptr);
    EXPECT_NE(machine->hostNames, nullptr);

    Config sample(Pe32());
    sample.config.sample.guestPath = "C:\\samples\\first.exe";
    EmuMachine* slot = machine;
    ASSERT_EQ(EmuCreateMachine(&slot, &sample.config), 0);
    EXPECT_EQ(slot, machine);
    ASSERT_NE(machine->sampleProcess, nullptr);
    EXPECT_EQ(std::string(machine->sampleProcess->imagePath), "C:\\samples\\first.exe");
    EXPECT_EQ(machine->liveThreads, 1u);
    EmuDestroyMachine(machine);
}

std::string Pick(const char* guestPath, uint32_t flags, const Bytes& image = {},
                 const char* hostPath = nullptr, NTSTATUS expected = STATUS_SUCCESS) {
    SampleRecord sample{};
    sample.guestPath = guestPath;
    sample.hostPath = hostPath;
    sample.flags = flags;
    if (!image.empty()) {
        std::memcpy(sample.headerBuffer, image.data() + scx_test::Get32(image, 0x3C), 264);
        sample.peHeader = sample.headerBuffer;
    }
    EXPECT_EQ(EmuPickSamplePath(&sample), expected) << (guestPath ? guestPath : hostPath);
    return expected == STATUS_SUCCESS ? sample.chosenPath : "";
}

TEST(MachineCreation, SamplePaths) {
    const Bytes dll = scx_test::BuildPe(scx_test::Pe32Dll());
    const Bytes driver = scx_test::BuildPe(scx_test::Pe32Driver());
    EXPECT_EQ(Pick(nullptr, 0), "C:\\WINDOWS\\Temp\\mwsmpl.exe");
    EXPECT_EQ(Pick(nullptr, 0, Pe32()), "C:\\WINDOWS\\Temp\\mwsmpl.exe");
    EXPECT_EQ(Pick(nullptr, 0, dll), "C:\\WINDOWS\\Temp\\mwsmpl.dll");
    EXPECT_EQ(Pick(nullptr, kSampleDriver), "C:\\WINDOWS\\Temp\\mwsmpl.sys");
    EXPECT_EQ(Pick(nullptr, kSampleExtensionFromHeader, driver), "C:\\WINDOWS\\Temp\\mwsmpl.sys");

    EXPECT_EQ(Pick("C:/samples/x.bin", 0), "C:\\samples\\x.bin");
    EXPECT_EQ(Pick("C:\\samples\\x.bin", kSampleExtensionExe), "C:\\samples\\x.exe");
    EXPECT_EQ(Pick("C:\\samples\\x", kSampleExtensionDll), "C:\\samples\\x.dll");
    EXPECT_EQ(Pick("C:\\samples\\x.bin", kSampleExtensionFromHeader, dll), "C:\\samples\\x.dll");
    EXPECT_EQ(Pick("C:\\samples\\x.bin", kSampleExtensionFromHeader, Pe32()), "C:\\samples\\x.exe");
    // A dot in a folder name is no extension.
    EXPECT_EQ(Pick("C:\\v1.2\\sample", kSampleExtensionExe), "C:\\v1.2\\sample.exe");
    EXPECT_EQ(Pick("C:\\v1.2\\sample.scr", kSampleExtensionExe), "C:\\v1.2\\sample.exe");

    const std::string longest = "C:\\" + std::string(251, 'a');
    EXPECT_EQ(Pick(longest.c_str(), 0), longest);
    const std::string tooLong = longest + "a";
    Pick(tooLong.c_str(), 0, {}, nullptr, STATUS_INSUFFICIENT_RESOURCES);

    // The host's own path on drive C:.
    const struct {
        const char* host;
        const char* guest;
    } forced[] = {{"D:\\dir\\x.exe", "C:\\dir\\x.exe"}, {"/home/me/x.exe", "C:\\home\\me\\x.exe"},
                  {"./x.exe", "C:\\x.exe"},            {"../up/x.exe", "C:\\up\\x.exe"},
                  {"rel\\x.exe", "C:\\rel\\x.exe"},    {"z:/x.exe", "C:\\x.exe"}};
    for (const auto& row : forced)
        EXPECT_EQ(Pick(nullptr, kSampleForceDriveC, {}, row.host), row.guest);
    const std::string longHost(252, 'h');
    Pick(nullptr, kSampleForceDriveC, {}, longHost.c_str(), STATUS_INSUFFICIENT_RESOURCES);
}

}  // namespace
