// The native file handlers in the three forms: the NT path forms, the create
// dispositions, the IO_STATUS_BLOCK of each bitness, reads at and past the
// end, the event and the APC of a completed transfer, unreadable requests,
// and RtlDosPathNameToNtPathName_U.
#include <gtest/gtest.h>

#include <string>

#include "machine/heap.h"
#include "machine/objects.h"
#include "machine/sync.h"
#include "machine/vfs.h"
#include "tests/api/support/harness.h"
#include "tests/support/standin_root.h"

namespace {

using namespace apitest;

constexpr uint64_t kStatusObjectNameNotFound = 0xC0000034;
constexpr uint64_t kStatusObjectPathNotFound = 0xC000003A;
constexpr uint64_t kStatusNameCollision = 0xC0000035;
constexpr uint64_t kStatusInvalidParameter = 0xC000000D;
constexpr uint64_t kStatusBufferOverflow = 0x80000005;
constexpr uint64_t kStatusAccessViolation = 0xC0000005;
constexpr uint64_t kStatusAccessDenied = 0xC0000022;
constexpr uint64_t kStatusEndOfFile = 0xC0000011;
constexpr uint64_t kRead = 0x80000000;
constexpr uint64_t kReadWrite = 0xC0000000;
constexpr uint64_t kShareAll = 7;
constexpr uint64_t kFileOpen = 1;
constexpr uint64_t kFileCreate = 2;
constexpr uint64_t kUntouched = 0xEEEEEEEEEEEEEEEE;

struct NativeFiles : ::testing::TestWithParam<Form> {
    scx_test::TempStandInRoot root;  // stores the guest grows are temporary files in it
    Harness h{GetParam()};
    uint64_t handleOut = h.Room(8);
    uint64_t io = h.Room(32);

    // OBJECT_ATTRIBUTES naming `name`, in the caller's layout.
    uint64_t Attributes(const std::string& name) {
        const std::u16string wide(name.begin(), name.end());
        const uint64_t text = h.WideText(wide);
        const uint64_t string = h.Room(16);
        const auto bytes = static_cast<uint32_t>(2 * wide.size());
        h.Poke32(string, bytes | (bytes + 2) << 16);  // Length, MaximumLength
        h.PokePointer(string + (h.Wide() ? 8 : 4), text);
        const uint64_t attributes = h.Room(48);
        h.Poke32(attributes, h.Wide() ? 48 : 24);
        h.PokePointer(attributes + (h.Wide() ? 16 : 8), string);
        return attributes;
    }
    void ResetOutputs() {
        h.Poke64(handleOut, kUntouched);
        for (uint64_t at = io; at < io + 24; at += 8)
            h.Poke64(at, kUntouched);
    }
    uint64_t Create(const std::string& name, uint64_t disposition, uint64_t access = kReadWrite) {
        ResetOutputs();
        h.Call("ntdll.dll", "NtCreateFile",
               {handleOut, access, Attributes(name), io, 0, 0, kShareAll, disposition, 0, 0, 0});
        return h.Rax();
    }
    uint64_t Handle() { return h.Wide() ? h.Peek64(handleOut) : h.Peek32(handleOut); }
    // The block in the process's layout: the status as 32 bits (a 64-bit
    // process's sign-extended, which is checked) and the information.
    std::pair<uint64_t, uint64_t> IoStatus() {
        if (!h.Wide())
            return {h.Peek32(io), h.Peek32(io + 4)};
        const uint64_t status = h.Peek64(io);
        EXPECT_EQ(status, static_cast<uint64_t>(static_cast<int32_t>(status)));
        return {static_cast<uint32_t>(status), h.Peek64(io + 8)};
    }
    bool IoUntouched() { return h.Peek64(io) == kUntouched; }
    uint64_t SizeOf(const char* path) {
        VfsNodeInfo info{};
        return EmuVfsQueryNode(h.process, path, &info) == STATUS_SUCCESS ? info.size : ~0ull;
    }
    void WriteFile(const char* dosPath, const std::string& content) {
        ASSERT_EQ(Create(std::string("\\??\\") + dosPath, 5), 0u);
        const uint64_t handle = Handle();
        h.Call("ntdll.dll", "NtWriteFile",
               {handle, 0, 0, 0, io, h.Text(content), content.size(), 0, 0});
        ASSERT_EQ(h.Rax(), 0u);
        h.Call("ntdll.dll", "NtClose", {handle});
        h.ClearEvents();
    }
    uint64_t Transfer(const char* api, uint64_t handle, uint64_t buffer, uint64_t length,
                      uint64_t byteOffset, uint64_t event = 0, uint64_t apc = 0) {
        h.Call("ntdll.dll", api,
               {handle, event, apc, apc ? apc + 1 : 0, io, buffer, length, byteOffset, 0});
        return h.Rax();
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, NativeFiles, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(NativeFiles, PathFormsReachTheirFiles) {
    const std::string longName = "\\??\\C:\\" + std::string(243, 'n');  // 250 characters
    struct Case {
        std::string name;
        uint64_t disposition;
        uint64_t status;
    };
    const Case cases[] = {
        {"\\??\\C:\\boot.ini", kFileOpen, 0},
        {"\\Device\\HarddiskVolume1\\boot.ini", kFileOpen, 0},
        {"\\Device\\Harddisk0\\Partition1\\BOOT.INI", kFileOpen, 0},
        {"\\SystemRoot\\explorer.exe", kFileOpen, 0},
        {"\\DosDevices\\C:\\boot.ini", kFileOpen, 0},
        {"\\GLOBAL??\\C:\\boot.ini", kFileOpen, 0},
        {"\\??\\PhysicalDrive0", kFileOpen, 0},
        {"\\??\\C:\\no such file", kFileOpen, kStatusObjectNameNotFound},
        {"\\Device\\Floppy0\\a.txt", kFileOpen, kStatusObjectPathNotFound},
        // Too long for the prefix: resolved as the DOS path it holds.
        {longName, kFileCreate, 0},
        {"\\??\\C:\\" + std::string(254, 'n'), kFileCreate, kStatusBufferOverflow},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Create(c.name, c.disposition, kRead), c.status) << c.name;
        if (c.status == 0) {
            EXPECT_EQ(IoStatus().first, 0u) << c.name;
            h.Call("ntdll.dll", "NtClose", {Handle()});
            EXPECT_EQ(h.Rax(), 0u) << c.name;
        } else {
            EXPECT_EQ(h.Peek64(handleOut), kUntouched) << c.name;
            EXPECT_TRUE(IoUntouched()) << c.name;
        }
    }
    EXPECT_EQ(SizeOf(("C:\\" + std::string(243, 'n')).c_str()), 0u);
}

TEST_P(NativeFiles, DispositionsAgainstAnExistingAndAMissingFile) {
    struct Case {
        uint64_t disposition;
        uint64_t statusExisting, informationExisting, sizeAfter;
        uint64_t statusMissing, informationMissing;
    };
    const Case cases[] = {
        {0, 0, 3, 0, 0, 2},
        {1, 0, 1, 5, kStatusObjectNameNotFound, 0},
        {2, kStatusNameCollision, 0, 5, 0, 2},
        {3, 0, 1, 5, 0, 2},
        {4, 0, 3, 0, kStatusObjectNameNotFound, 0},
        {5, 0, 3, 0, 0, 2},
        {6, kStatusInvalidParameter, 0, 5, kStatusInvalidParameter, 0},
    };
    for (const Case& c : cases) {
        const std::string n = std::to_string(c.disposition);
        const std::string existing = "C:\\old" + n + ".txt";
        const std::string missing = "C:\\new" + n + ".txt";
        WriteFile(existing.c_str(), "hello");
        for (bool exists : {true, false}) {
            const std::string& path = exists ? existing : missing;
            const uint64_t status = exists ? c.statusExisting : c.statusMissing;
            const uint64_t information = exists ? c.informationExisting : c.informationMissing;
            EXPECT_EQ(Create("\\??\\" + path, c.disposition), status) << path;
            if (status == 0) {
                EXPECT_EQ(IoStatus(), std::make_pair(uint64_t{0}, information)) << path;
                h.Call("ntdll.dll", "NtClose", {Handle()});
            } else {
                EXPECT_TRUE(IoUntouched()) << path << ": nothing written on failure";
            }
            const uint64_t expected = exists ? c.sizeAfter : (status == 0 ? 0 : ~0ull);
            EXPECT_EQ(SizeOf(path.c_str()), expected) << path;
        }
    }
}

TEST_P(NativeFiles, ReadsAtThePositionAtTheEndAndBeyond) {
    WriteFile("C:\\digits.txt", "0123456789");
    ASSERT_EQ(Create("\\??\\C:\\digits.txt", kFileOpen, kRead), 0u);
    const uint64_t file = Handle();
    const uint64_t buffer = h.Room(16);
    const uint64_t offset = h.Room(8);
    auto read = [&](uint64_t byteOffset, uint64_t expectedStatus, const std::string& expected) {
        h.Poke(buffer, Bytes(16, 0));
        EXPECT_EQ(Transfer("NtReadFile", file, buffer, 4, byteOffset), expectedStatus);
        const auto [status, count] = IoStatus();
        EXPECT_EQ(status, expectedStatus);
        EXPECT_EQ(count, expected.size());
        const Bytes bytes = h.Peek(buffer, expected.size());
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
    };
    read(0, 0, "0123");
    read(0, 0, "4567");       // the position moved
    h.Poke64(offset, ~0ull);  // -1: the file's own position as well
    read(offset, 0, "89");
    h.Poke64(offset, 2);
    read(offset, 0, "2345");
    h.Poke64(offset, 10);
    read(offset, 0, "");
    h.Poke64(offset, 11);
    read(offset, kStatusEndOfFile, "");
    // The block's layout follows the process: the status sign-extended in 64 bits.
    if (h.Wide()) {
        EXPECT_EQ(h.Peek64(io), 0xFFFFFFFFC0000011u);
    } else {
        EXPECT_EQ(h.Peek64(io), kStatusEndOfFile);
        EXPECT_EQ(h.Peek64(io + 8), kUntouched) << "8 bytes only";
    }
    read(kUnmapped, kStatusAccessViolation, "");
}

TEST_P(NativeFiles, ATransferSetsItsEventAndQueuesItsApcEvenWhenItFails) {
    WriteFile("C:\\ro.txt", "abc");
    ASSERT_EQ(Create("\\??\\C:\\ro.txt", kFileOpen, kRead), 0u);
    const uint64_t file = Handle();
    uint64_t event = 0;
    ASSERT_EQ(EmuCreateEvent(h.process, 0, 1, "", nullptr, &event), STATUS_SUCCESS);
    EmuThread* thread = h.Acting();
    const uint8_t before = thread->apcCount;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Transfer("NtWriteFile", file, h.Text("x"), 1, 0, event, 0x1000 + 16 * i),
                  kStatusAccessDenied);
    }
    EXPECT_EQ(IoStatus(), std::make_pair(kStatusAccessDenied, uint64_t{0}));
    EmuObject* object = nullptr;
    ASSERT_EQ(EmuHandleResolve(h.process, event, kEmuTypeEvent, 0, &object), STATUS_SUCCESS);
    EXPECT_EQ(object->signalState, 1);
    ASSERT_EQ(before, 0);
    ASSERT_EQ(thread->apcCount, 4) << "the fifth is dropped";
    EXPECT_EQ(thread->apcPending, 0) << "delivery is the alertable wait's";
    for (uint32_t i = 0; i < 4; ++i) {
        const EmuApc& apc = thread->apcs[(thread->apcStart + i) % kEmuApcRingSize];
        EXPECT_EQ(apc.routine, 0x1000u + 16 * i);
        EXPECT_EQ(apc.arguments[0], 0x1001u + 16 * i);
        EXPECT_EQ(apc.arguments[1], io);
        EXPECT_EQ(apc.arguments[2], 0u);
    }
}

TEST_P(NativeFiles, UnreadableRequestsComeBackAsAccessViolations) {
    const uint32_t inUse = h.process->handles.inUse;
    h.Call("ntdll.dll", "NtCreateFile",
           {handleOut, kRead, kUnmapped, io, 0, 0, kShareAll, kFileOpen, 0, 0, 0});
    EXPECT_EQ(h.Rax(), kStatusAccessViolation);
    h.Call("ntdll.dll", "NtOpenFile",
           {kReadOnly, kRead, Attributes("\\??\\C:\\boot.ini"), io, kShareAll, 0});
    EXPECT_EQ(h.Rax(), kStatusAccessViolation) << "the handle variable cannot be written";
    // A name whose text lies nowhere.
    const uint64_t attributes = Attributes("\\??\\C:\\boot.ini");
    const uint64_t string = h.Wide() ? h.Peek64(attributes + 16) : h.Peek32(attributes + 8);
    h.PokePointer(string + (h.Wide() ? 8 : 4), kUnmapped);
    h.Call("ntdll.dll", "NtOpenFile", {handleOut, kRead, attributes, io, kShareAll, 0});
    EXPECT_EQ(h.Rax(), kStatusAccessViolation);
    EXPECT_EQ(h.process->handles.inUse, inUse);

    ResetOutputs();
    h.Call("ntdll.dll", "NtOpenFile",
           {handleOut, kRead, Attributes("\\??\\C:\\boot.ini"), io, kShareAll, 0});
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(IoStatus(), std::make_pair(uint64_t{0}, uint64_t{1}));
}

TEST_P(NativeFiles, DosPathsBecomeNtPathsInABlockOfTheDefaultHeap) {
    struct Case {
        std::u16string dos;
        uint64_t result;
        std::u16string nt;
        uint16_t maximum;
    };
    const Case cases[] = {
        {u"C:\\a.txt", 1, u"\\??\\C:\\a.txt", 538},
        {u"\\\\?\\C:\\a.txt", 1, u"\\??\\C:\\a.txt", 522},
        {u"a.txt", 0, u"", 0},
        {u"\\\\server\\share\\a", 0, u"", 0},
        {u"C", 0, u"", 0},
    };
    for (const Case& c : cases) {
        const uint64_t out = h.Room(16);
        h.Poke64(out, kUntouched);
        EXPECT_EQ(h.Call("ntdll.dll", "RtlDosPathNameToNtPathName_U",
                         {h.WideText(c.dos), out, h.Room(8), h.Room(16)}),
                  0);
        ASSERT_EQ(h.Rax(), c.result);
        if (!c.result) {
            EXPECT_EQ(h.Peek64(out), kUntouched);
            continue;
        }
        const uint16_t length = static_cast<uint16_t>(h.Peek32(out));
        EXPECT_EQ(length, 2 * c.nt.size());
        EXPECT_EQ(h.Peek32(out) >> 16, c.maximum);
        const uint64_t buffer = h.Wide() ? h.Peek64(out + 8) : h.Peek32(out + 4);
        const Bytes text = h.Peek(buffer, length + 2u);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(text.data()), length / 2 + 1),
                  c.nt + u'\0');
        EXPECT_TRUE(EmuHeapFree(h.process, h.process->defaultHeap, buffer));
    }
    // Faults end the call as faults.
    EXPECT_EQ(h.Call("ntdll.dll", "RtlDosPathNameToNtPathName_U", {kUnmapped, h.Room(16), 0, 0}),
              30);
    EXPECT_EQ(h.Call("ntdll.dll", "RtlDosPathNameToNtPathName_U",
                     {h.WideText(u"C:\\a"), kReadOnly, 0, 0}),
              30);
    EXPECT_EQ(h.Rax(), 0u);
}

}  // namespace
