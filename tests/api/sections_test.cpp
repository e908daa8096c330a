// NtCreateSection and NtOpenSection on the harness: ordinary names, the
// known-library names and the physical-memory section.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "machine/objects.h"
#include "machine/sections.h"
#include "machine/vfs.h"
#include "streams/streams.h"
#include "tests/api/support/harness.h"
#include "tests/support/standin_root.h"

namespace {

using namespace apitest;

constexpr char kNtdll[] = "ntdll.dll";
constexpr uint64_t kNameExists = 0x40000000;
constexpr uint64_t kAccessViolation = 0xC0000005;
constexpr uint64_t kNameNotFound = 0xC0000034;

struct Sections : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};

    uint32_t Width() const { return h.Wide() ? 8 : 4; }
    uint64_t Pointer(uint64_t address) { return h.Wide() ? h.Peek64(address) : h.Peek32(address); }
    // An OBJECT_ATTRIBUTES naming `name`, case-insensitive.
    uint64_t Attributes(const std::string& name) {
        const std::u16string wide(name.begin(), name.end());
        const uint64_t text = h.WideText(wide);
        const uint64_t unicode = h.Room(16);
        const auto bytes = static_cast<uint16_t>(2 * wide.size());
        h.Poke(unicode, {static_cast<uint8_t>(bytes), static_cast<uint8_t>(bytes >> 8),
                         static_cast<uint8_t>(bytes + 2), static_cast<uint8_t>((bytes + 2) >> 8)});
        h.PokePointer(unicode + Width(), text);
        const uint64_t record = h.Room(48);
        h.Poke32(record, h.Wide() ? 48 : 24);
        h.PokePointer(record + 2 * Width(), unicode);
        h.Poke32(record + 3 * Width(), 0x40);
        return record;
    }
    // The status, and the handle's object in `object`.
    uint64_t Open(const std::string& name, EmuObject** object = nullptr, uint32_t access = 0x4) {
        const uint64_t out = h.Room(8);
        EXPECT_EQ(h.Invoke(kNtdll, "NtOpenSection", {out, access, Attributes(name)}), 0);
        if (object) {
            const HandleEntry* entry = EmuHandleLookup(h.process, Pointer(out));
            *object = entry ? entry->object : nullptr;
        }
        return h.Rax();
    }
    uint64_t Create(uint64_t attributes, uint64_t size, EmuObject** object = nullptr,
                    uint64_t out = 0) {
        if (!out)
            out = h.Room(8);
        const uint64_t sizeAt = size ? h.Room(8) : 0;
        if (size)
            h.Poke64(sizeAt, size);
        EXPECT_EQ(h.Invoke(kNtdll, "NtCreateSection",
                           {out, 0xF001F, attributes, sizeAt, 4, 0x8000000, 0}),
                  0);
        if (object) {
            const HandleEntry* entry = EmuHandleLookup(h.process, Pointer(out));
            *object = entry ? entry->object : nullptr;
        }
        return h.Rax();
    }
    std::string Name(const EmuObject* object) {
        std::string name;
        for (uint32_t i = 0; object->name.buffer && object->name.buffer[i]; ++i)
            name += static_cast<char>(object->name.buffer[i]);
        return name;
    }
    uint32_t FramesInUse() {
        uint32_t free = 0;
        for (const VmFrame* frame = h.machine->framePool.freeList; frame; frame = frame->next)
            ++free;
        return h.machine->framePool.capacity - free;
    }
    uint64_t NodeId(const char* path) {
        VfsNodeInfo info{};
        EXPECT_EQ(EmuVfsQueryNode(h.process, path, &info), 0) << path;
        return info.id;
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, Sections, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(Sections, KnownKernel32IsTheLoadersImageSection) {
    EmuObject* object = nullptr;
    EXPECT_EQ(Open("\\KnownDlls\\KERNEL32.dll", &object), 0u);
    ASSERT_NE(object, nullptr);
    char expected[16];
    std::snprintf(expected, sizeof expected, "Image%08X",
                  static_cast<uint32_t>(NodeId("C:\\WINDOWS\\system32\\kernel32.dll")));
    EXPECT_EQ(Name(object), expected);
    const auto* section = reinterpret_cast<const EmuSection*>(object);
    EXPECT_EQ(section->kind & kSectionKindMask, kSectionImage);
    EXPECT_GT(object->pointerCount, 1u) << "the loader's section, shared";
    EmuObject* created = nullptr;
    EXPECT_EQ(Create(Attributes("\\knowndlls\\kernel32.dll"), 0, &created), kNameExists);
    EXPECT_EQ(created, object);
}

// pefile lays the same file out as a view of the known section shows it.
TEST_P(Sections, KnownKernel32ViewEqualsPefilesMappedImage) {
    EmuObject* object = nullptr;
    ASSERT_EQ(Open("\\KnownDlls\\kernel32.dll", &object), 0u);
    auto* section = reinterpret_cast<EmuSection*>(object);
    VfsNodeInfo info{};
    ASSERT_EQ(EmuVfsQueryNode(h.process, "C:\\WINDOWS\\system32\\kernel32.dll", &info), 0);
    // A seeded library's stream may hold less than its listed size.
    std::string file;
    char chunk[4096];
    uint32_t count = 0;
    while (info.content->ReadAt(static_cast<int64_t>(file.size()), chunk, sizeof chunk, &count) ==
               0 &&
           count)
        file.append(chunk, count);
    ASSERT_GE(file.size(), 0x1000u);
    const std::string hex = scx_test::RunHostPython(
        "import sys, pefile\npe = pefile.PE(sys.argv[1])\n"
        "print(pe.get_memory_mapped_image().hex())\n",
        file);
    Bytes expected;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        expected.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    ASSERT_GE(expected.size(), 0x1000u);
    uint64_t base = 0;
    const NTSTATUS mapped = EmuSectionMapView(h.process, section, 0, 0, 0, 0x10, &base, nullptr);
    ASSERT_TRUE(mapped == 0 || mapped == 0x40000003) << std::hex << mapped;
    Bytes seen(expected.size());
    EmuPeekGuest(h.Cpu(), base, seen.size(), seen.data(), 0);
    // Past SizeOfHeaders the map's first page is zero, where pefile keeps the file.
    const uint32_t headers = section->image->sizeOfHeaders;
    EXPECT_TRUE(std::equal(seen.begin(), seen.begin() + headers, expected.begin()));
    for (size_t at = 0x1000; at < expected.size(); ++at) {
        if (seen[at] != expected[at]) {
            ADD_FAILURE() << "first difference at RVA 0x" << std::hex << at;
            break;
        }
    }
}

TEST_P(Sections, KnownDlls32OpensTheThirtyTwoBitViewOnlyFromSixtyFourBits) {
    EmuObject* object = nullptr;
    const uint64_t status = Open("\\KnownDlls32\\kernel32.dll", &object);
    if (GetParam() != Form::X64) {
        EXPECT_EQ(status, kNameNotFound) << "an ordinary name";
        return;
    }
    ASSERT_EQ(status, 0u);
    char expected[16];
    std::snprintf(expected, sizeof expected, "Image%08X",
                  static_cast<uint32_t>(NodeId("C:\\WINDOWS\\SysWOW64\\kernel32.dll")));
    EXPECT_EQ(Name(object), expected);
    EXPECT_EQ(reinterpret_cast<const EmuSection*>(object)->image->machine, 0x14C);
}

TEST_P(Sections, UnmarkedFileUnderKnownDllsIsAnOrdinaryName) {
    uint64_t file = 0;
    ASSERT_EQ(EmuFileOpen(h.process, "C:\\WINDOWS\\system32\\plain.dll", GENERIC_WRITE, 0, 2, 0,
                          &file, nullptr, 0),
              0);
    EmuHandleClose(h.process, file);
    EXPECT_EQ(Open("\\KnownDlls\\plain.dll"), kNameNotFound);
    EXPECT_EQ(Open("\\KnownDlls\\missing.dll"), kNameNotFound);
    // Created under such a name, it is an ordinary section named by its last part.
    EmuObject* object = nullptr;
    EXPECT_EQ(Create(Attributes("\\KnownDlls\\plain.dll"), 0x1000, &object), 0u);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(Name(object), "plain.dll");
    EXPECT_EQ(Open("\\KnownDlls\\plain.dll"), 0u);
}

TEST_P(Sections, PhysicalMemoryIsOneObjectForTheMachine) {
    const uint32_t before = h.machine->poolBytesInUse;
    EmuObject* first = nullptr;
    EXPECT_EQ(Open("\\Device\\PhysicalMemory", &first), 0u);
    ASSERT_NE(first, nullptr);
    const auto* section = reinterpret_cast<const EmuSection*>(first);
    EXPECT_EQ(section->size, 0x40000000u);
    EXPECT_EQ(section->kind, kSectionPageFile);
    EXPECT_EQ(section->pages.count, 4096u);
    EXPECT_EQ(h.machine->poolBytesInUse - before, 184u + 8u * 4096u);
    EmuObject* again = nullptr;
    EXPECT_EQ(Create(Attributes("\\device\\physicalmemory"), 0, &again), kNameExists);
    EXPECT_EQ(again, first);
    EXPECT_EQ(section->kind, kSectionPageFile | kSectionSmallOffsets);
    EXPECT_EQ(Open("\\Device\\PhysicalMemory", &again), 0u);
    EXPECT_EQ(again, first);

    // Another process finds the same object.
    EmuThread* thread = nullptr;
    EmuProcess* other = h.AddProcess(&thread);
    EmuObject* found = nullptr;
    uint32_t access = kAccessMaximumAllowed;
    ASSERT_EQ(
        EmuObjectOpenByAnsiName(h.machine, "PhysicalMemory", &access, kEmuTypeSection, &found), 0);
    EXPECT_EQ(found, first);
    EmuObjectDereference(h.machine, found);
    (void)other;

    // A view of it takes a frame only for the page touched.
    const uint32_t frames = FramesInUse();
    uint64_t base = 0;
    ASSERT_EQ(EmuSectionMapView(h.process, reinterpret_cast<EmuSection*>(first), 0, 0x100000, 0, 4,
                                &base, nullptr),
              0);
    EXPECT_EQ(FramesInUse(), frames);
    uint8_t byte = 1;
    ASSERT_EQ(h.Cpu()->write(h.Cpu(), base + 0x5000, 1, &byte), 0);
    EXPECT_EQ(FramesInUse(), frames + 1);
}

TEST_P(Sections, UnreadableRecordsAndOutPointers) {
    const uint32_t objects = h.machine->objectCount;
    EXPECT_EQ(Create(Attributes("\\BaseNamedObjects\\x"), 0x1000, nullptr, kReadOnly),
              kAccessViolation);
    EXPECT_EQ(h.machine->objectCount, objects) << "nothing was created";
    EXPECT_EQ(Create(Attributes("\\BaseNamedObjects\\x"), 0x1000, nullptr, kUnmapped),
              kAccessViolation);
    // An unreadable MaximumSize.
    const uint64_t out = h.Room(8);
    ASSERT_EQ(h.Invoke(kNtdll, "NtCreateSection", {out, 0xF001F, 0, kUnmapped, 4, 0x8000000, 0}),
              0);
    EXPECT_EQ(h.Rax(), kAccessViolation);
    EXPECT_EQ(h.machine->objectCount, objects);
    // An unreadable OBJECT_ATTRIBUTES leaves the section unnamed, and a name
    // of 260 characters or more is no name.
    EmuObject* object = nullptr;
    EXPECT_EQ(Create(kUnmapped, 0x1000, &object), 0u);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->name.buffer, nullptr);
    const std::string directory = "\\BaseNamedObjects\\";
    for (const size_t length : {size_t{260}, size_t{300}}) {
        EXPECT_EQ(Create(Attributes(directory + std::string(length - directory.size(), 'n')),
                         0x1000, &object),
                  0u);
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object->name.buffer, nullptr) << length;
    }
    EXPECT_EQ(
        Create(Attributes(directory + std::string(259 - directory.size(), 'l')), 0x1000, &object),
        0u);
    EXPECT_EQ(Name(object), std::string(259 - directory.size(), 'l'));
    EXPECT_EQ(Create(Attributes("\\BaseNamedObjects\\" + std::string(200, 'n')), 0x1000, &object),
              0u);
    EXPECT_EQ(Name(object), std::string(200, 'n'));

    ASSERT_EQ(h.Invoke(kNtdll, "NtOpenSection", {out, 4, kUnmapped}), 0);
    EXPECT_EQ(h.Rax(), kAccessViolation);
    ASSERT_EQ(
        h.Invoke(kNtdll, "NtOpenSection", {kReadOnly, 4, Attributes("\\Device\\PhysicalMemory")}),
        0);
    EXPECT_EQ(h.Rax(), kAccessViolation);
    EXPECT_EQ(Open("\\BaseNamedObjects\\" + std::string(200, 'n')), 0u);
}

}  // namespace
