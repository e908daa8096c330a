// Sections and views: data sections shared between processes, copy-on-write
// views, the write-back at the section's end and through flushes, names,
// image views at their base and elsewhere, the frame array's cap, the
// failures of create and map, and pages read once per section.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "machine/sections.h"
#include "tests/machine/support/test_machine.h"
#include "tests/support/pe_kit.h"
#include "tests/support/standin_root.h"

namespace {

using machinetest::TestMachine;
using scx_test::Bytes;

constexpr uint32_t kReadWrite = GENERIC_READ | GENERIC_WRITE;

// A read-only store over bytes that counts the reads of each page.
class CountingStore final : public ZamtorBasSeekableStream {
public:
    void Watch(const Bytes* bytes, std::map<int64_t, int>* reads) {
        bytes_ = bytes;
        reads_ = reads;
    }
    uint32_t ReadAt(int64_t position, void* buffer, uint32_t length, uint32_t* count) override {
        ++(*reads_)[position];
        uint64_t size = bytes_->size();
        uint64_t at = static_cast<uint64_t>(position);
        uint32_t n = at >= size ? 0 : static_cast<uint32_t>(std::min<uint64_t>(length, size - at));
        if (n)
            std::memcpy(buffer, bytes_->data() + at, n);
        *count = n;
        return kResultSuccess;
    }
    uint32_t WriteAt(int64_t, const void*, uint32_t, uint32_t*) override { return 0xC0070005; }
    uint32_t GetSize(uint64_t* size) override {
        *size = bytes_->size();
        return kResultSuccess;
    }
    uint32_t SetSize(uint64_t) override { return 0xC0070005; }

private:
    const Bytes* bytes_ = nullptr;
    std::map<int64_t, int>* reads_ = nullptr;
};

struct Sections : ::testing::Test {
    scx_test::TempStandInRoot root;
    std::deque<Bytes> kept;  // the bytes seeded files show; they outlive the machine
    std::map<int64_t, int> reads;
    std::unique_ptr<TestMachine> test = std::make_unique<TestMachine>(2048);
    EmuMachine* machine = test->machine;
    EmuProcess* first = test->NewProcess();
    EmuProcess* second = test->NewProcess();
    CpuContext* one = &test->NewThread(first)->context;
    CpuContext* two = &test->NewThread(second)->context;

    Sections() { test->CreateFileSystem(); }

    // A file the guest wrote, with `size` bytes of `fill`.
    void MakeFile(const char* path, uint64_t size, char fill) {
        uint64_t handle = OpenFile(path, kReadWrite, kFileCreateAlways);
        std::string bytes(size, fill);
        uint32_t count = 0;
        ASSERT_EQ(
            EmuFileWrite(one, handle, 0, bytes.data(), 0, static_cast<uint32_t>(size), &count),
            STATUS_SUCCESS);
        EmuHandleClose(first, handle);
    }
    void SeedFile(const char* path, Bytes bytes) {
        kept.push_back(std::move(bytes));
        ASSERT_EQ(EmuVfsAddMemoryFile(machine, path, nullptr, kept.back().data(),
                                      kept.back().size(), 0, 0),
                  STATUS_SUCCESS);
    }
    uint64_t OpenFile(const char* path, uint32_t access = kReadWrite,
                      uint32_t disposition = kFileOpenExisting) {
        uint64_t handle = 0;
        EXPECT_EQ(EmuFileOpen(first, path, access, FILE_SHARE_VALID_FLAGS, disposition, 0x80,
                              &handle, nullptr, 0),
                  STATUS_SUCCESS)
            << path;
        return handle;
    }
    EmuSection* Create(uint64_t file, uint32_t protection, uint64_t size = 0,
                       const char* name = nullptr, uint64_t* handle = nullptr) {
        EmuSection* section = nullptr;
        uint64_t made = 0;
        EXPECT_EQ(EmuSectionCreate(first, file, protection, size, name, &section, &made),
                  STATUS_SUCCESS);
        if (handle)
            *handle = made;
        return section;
    }
    uint64_t Map(EmuProcess* process, EmuSection* section, uint32_t protection,
                 NTSTATUS expected = STATUS_SUCCESS, uint64_t offset = 0, uint64_t size = 0) {
        uint64_t base = 0;
        EXPECT_EQ(EmuSectionMapView(process, section, offset, size, 0, protection, &base, nullptr),
                  expected);
        return base;
    }
    VfsNode* Node(const char* path) {
        VfsDirectory* directory = nullptr;
        VfsNode* node = nullptr;
        const char* stream = nullptr;
        return EmuVfsLookup(machine, path, &directory, &node, &stream) ? node : nullptr;
    }
    static std::string Store(const VfsNode* node, uint64_t at, uint32_t length) {
        std::string bytes(length, '?');
        uint32_t count = 0;
        node->content->ReadAt(static_cast<int64_t>(at), bytes.data(), length, &count);
        bytes.resize(count);
        return bytes;
    }
    static std::string GuestText(CpuContext* context, uint64_t address, size_t length) {
        std::string text(length, 0);
        EXPECT_EQ(EmuReadGuest(context, address, static_cast<uint32_t>(length), text.data()),
                  kCpuStatusDone);
        return text;
    }
    static void Put(CpuContext* context, uint64_t address, std::string text) {
        ASSERT_EQ(EmuWriteGuest(context, address, static_cast<uint32_t>(text.size()), text.data()),
                  kCpuStatusDone);
    }
};

TEST_F(Sections, TwoProcessesShareADataSectionsPages) {
    MakeFile("C:\\shared.bin", 8192, 'a');
    EmuSection* section = Create(OpenFile("C:\\shared.bin"), PAGE_READWRITE);
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(section->kind, kSectionFile);
    EXPECT_EQ(section->header.extraCharge, 16u);
    const uint64_t a = Map(first, section, PAGE_READWRITE);
    const uint64_t b = Map(second, section, PAGE_READONLY);
    EXPECT_EQ(a % 0x10000, 0u);
    EXPECT_EQ(GuestText(two, b + 4095, 2), "aa");
    Put(one, a + 4096, "written");
    EXPECT_EQ(GuestText(two, b + 4096, 7), "written");
    // A read-only view refuses writes.
    char byte = 'x';
    EXPECT_EQ(EmuWriteGuest(two, b, 1, &byte), kCpuStatusPageFault);
    EXPECT_EQ(section->viewCount, 2u);
    EXPECT_EQ(Node("C:\\shared.bin")->sectionCount, 1u);
}

TEST_F(Sections, AWriteCopyViewKeepsItsWritesToItself) {
    MakeFile("C:\\wc.bin", 4096, 'o');
    uint64_t handle = 0;
    EmuSection* section =
        Create(OpenFile("C:\\wc.bin", GENERIC_READ), PAGE_WRITECOPY, 0, nullptr, &handle);
    const uint64_t a = Map(first, section, PAGE_WRITECOPY);
    const uint64_t b = Map(second, section, PAGE_READONLY);
    Put(one, a, "mine");
    EXPECT_EQ(GuestText(one, a, 4), "mine");
    EXPECT_EQ(GuestText(two, b, 4), "oooo");
    EXPECT_EQ(EmuSectionUnmapView(first, a + 100, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(EmuSectionUnmapView(second, b, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(EmuHandleClose(first, handle), STATUS_SUCCESS);
    EXPECT_EQ(Store(Node("C:\\wc.bin"), 0, 4), "oooo");
}

TEST_F(Sections, AShortFileGetsItsWholeWrittenPageBackWhenTheSectionDies) {
    MakeFile("C:\\short.bin", 100, 's');
    EmuRecycleEvents(machine);
    const uint64_t file = OpenFile("C:\\short.bin");
    uint64_t handle = 0;
    EmuSection* section = Create(file, PAGE_READWRITE, 0, nullptr, &handle);
    const uint64_t base = Map(first, section, PAGE_READWRITE);
    Put(one, base + 50, "view");
    Put(one, base + 200, "tail");
    VfsNode* node = Node("C:\\short.bin");
    node->flags &= ~(kVfsWrittenSinceClose | kVfsGuestWritten | kVfsWritten);
    EmuViewReport report{};
    ASSERT_EQ(EmuSectionUnmapView(first, base + 3000, &report), STATUS_SUCCESS);
    EXPECT_EQ(report.base, base);
    EXPECT_EQ(report.size, 4096u);
    EXPECT_EQ(report.sectionSize, 100u);
    EXPECT_EQ(report.viewFlags, kSectionFile | kViewWritableFile);
    EXPECT_EQ(EmuHandleClose(first, handle), STATUS_SUCCESS);
    uint64_t stored = 0;
    ASSERT_EQ(node->content->GetSize(&stored), kResultSuccess);
    EXPECT_EQ(stored, 4096u);
    EXPECT_EQ(Store(node, 48, 6), "ssview");
    EXPECT_EQ(Store(node, 200, 4), "tail");
    EXPECT_EQ(node->size, 100u);
    EXPECT_EQ(node->flags & 0x200108u, 0x200108u);
    EXPECT_EQ(node->sectionCount, 0u);
    // The file's last close reports it, cut to the size the guest sees.
    EmuHandleClose(first, file);
    ASSERT_NE(machine->firstEvent, nullptr);
    EXPECT_EQ(machine->firstEvent->payload.file.size, 100u);
}

TEST_F(Sections, ANamedSectionIsOpenedWhenItExists) {
    uint64_t handle = 0;
    EmuSection* section = Create(0, PAGE_READWRITE, 0x3000, "\\BaseNamedObjects\\Mapping", &handle);
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(section->kind, kSectionPageFile);
    EXPECT_EQ(section->size, 0x3000u);
    EmuSection* again = nullptr;
    uint64_t other = 0;
    EXPECT_EQ(EmuSectionCreate(first, 0, PAGE_READONLY, 0x1000, "MAPPING", &again, &other),
              STATUS_OBJECT_NAME_EXISTS);
    EXPECT_EQ(again, section);
    EXPECT_NE(other, handle);
    uint64_t opened = 0;
    EXPECT_EQ(EmuSectionOpen(first, 0x4, "Local\\mapping", &opened), STATUS_SUCCESS);
    EXPECT_EQ(EmuHandleLookup(first, opened)->access, 0x4u);
    EXPECT_EQ(EmuSectionOpen(first, 0x20, "mapping", &opened), STATUS_ACCESS_DENIED);
    EXPECT_EQ(EmuSectionOpen(first, 0x4, "other", &opened), STATUS_OBJECT_NAME_NOT_FOUND);
    // A page-file view starts as zeros and is shared.
    const uint64_t a = Map(first, section, PAGE_READWRITE);
    const uint64_t b = Map(second, section, PAGE_READWRITE);
    EXPECT_EQ(GuestText(one, a + 0x1000, 4), std::string(4, '\0'));
    Put(two, b + 0x1000, "page");
    EXPECT_EQ(GuestText(one, a + 0x1000, 4), "page");
}

TEST_F(Sections, CreateRefusesWhatItCannotBack) {
    MakeFile("C:\\data.bin", 5000, 'd');
    MakeFile("C:\\empty.bin", 0, 'e');
    const uint64_t reader = OpenFile("C:\\data.bin", GENERIC_READ);
    const uint64_t writer = OpenFile("C:\\data.bin", kReadWrite);
    const uint64_t attributes = OpenFile("C:\\data.bin", FILE_READ_ATTRIBUTES);
    const uint64_t empty = OpenFile("C:\\empty.bin", kReadWrite);
    uint64_t notAFile = 0;
    Create(0, PAGE_READONLY, 0x1000, nullptr, &notAFile);
    struct Case {
        const char* what;
        uint64_t file;
        uint32_t protection;
        uint64_t size;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"no protection bit", reader, 0, 0, STATUS_INVALID_PAGE_PROTECTION},
        {"two protection bits", reader, PAGE_READONLY | PAGE_READWRITE, 0,
         STATUS_INVALID_PAGE_PROTECTION},
        {"bad handle", 0x7770, PAGE_READONLY, 0, STATUS_INVALID_HANDLE},
        {"a section handle", notAFile, PAGE_READONLY, 0, STATUS_OBJECT_TYPE_MISMATCH},
        {"read-write on a read handle", reader, PAGE_READWRITE, 0, STATUS_ACCESS_DENIED},
        {"execute without execute access", writer, PAGE_EXECUTE_READ, 0, STATUS_ACCESS_DENIED},
        {"read without read access", attributes, PAGE_READONLY, 0, STATUS_ACCESS_DENIED},
        {"an image without read access", attributes, PAGE_READONLY | SEC_IMAGE, 0,
         STATUS_ACCESS_DENIED},
        {"an image that is no PE file", reader, PAGE_READONLY | SEC_IMAGE, 0,
         STATUS_INVALID_IMAGE_NOT_MZ},
        {"an empty file", empty, PAGE_READWRITE, 0, STATUS_MAPPED_FILE_SIZE_ZERO},
        {"growing without read-write", writer, PAGE_READONLY, 6000, STATUS_SECTION_TOO_BIG},
        {"an image without a file", 0, PAGE_READONLY | SEC_IMAGE, 0x1000,
         STATUS_INVALID_FILE_FOR_SECTION},
        {"no size without a file", ~0ull, PAGE_READWRITE, 0, STATUS_INVALID_PARAMETER},
        {"over 1 GB without a file", 0, PAGE_READWRITE, 0x40000001, STATUS_SECTION_TOO_BIG},
    };
    for (const Case& c : cases) {
        EmuSection* section = nullptr;
        uint64_t handle = 0;
        EXPECT_EQ(EmuSectionCreate(first, c.file, c.protection, c.size, nullptr, &section, &handle),
                  c.status)
            << c.what;
        EXPECT_EQ(section, nullptr) << c.what;
    }
    // A read-write section beyond the file's end grows the file.
    EmuSection* grown = Create(writer, PAGE_READWRITE, 9000);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(Node("C:\\data.bin")->size, 9000u);
    EXPECT_EQ(grown->size, 9000u);
    // The handle table's limit.
    first->handles.limit = first->handles.inUse;
    EmuSection* none = nullptr;
    uint64_t handle = 0;
    EXPECT_EQ(EmuSectionCreate(first, reader, PAGE_READONLY, 0, nullptr, &none, &handle),
              STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(Sections, MapRefusesBadPlacesAndRights) {
    MakeFile("C:\\m.bin", 0x30000, 'm');
    EmuSection* readOnly = Create(OpenFile("C:\\m.bin", GENERIC_READ), PAGE_READONLY);
    struct Case {
        const char* what;
        uint64_t base;
        uint64_t offset;
        uint64_t size;
        uint32_t protection;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"a write view of a read-only section", 0, 0, 0, PAGE_READWRITE, STATUS_ACCESS_DENIED},
        {"an executable view", 0, 0, 0, PAGE_EXECUTE_READ, STATUS_ACCESS_DENIED},
        {"no such protection", 0, 0, 0, 0x3, STATUS_INVALID_PAGE_PROTECTION},
        {"a base off 64 KB", 0x501000, 0, 0, PAGE_READONLY, STATUS_MAPPED_ALIGNMENT},
        {"an offset off 64 KB", 0, 0x1000, 0, PAGE_READONLY, STATUS_MAPPED_ALIGNMENT},
        {"an offset at the end", 0, 0x30000, 0, PAGE_READONLY, STATUS_INVALID_VIEW_SIZE},
        {"a size past the end", 0, 0x10000, 0x20001, PAGE_READONLY, STATUS_INVALID_VIEW_SIZE},
    };
    for (const Case& c : cases) {
        uint64_t base = c.base;
        EXPECT_EQ(
            EmuSectionMapView(first, readOnly, c.offset, c.size, 0, c.protection, &base, nullptr),
            c.status)
            << c.what;
        EXPECT_EQ(base, 0u) << c.what;
    }
    const uint64_t at = Map(first, readOnly, PAGE_READONLY, STATUS_SUCCESS, 0x10000, 0x1000);
    EXPECT_EQ(GuestText(one, at, 1), "m");
    uint64_t taken = at;
    EXPECT_EQ(EmuSectionMapView(first, readOnly, 0, 0, 0, PAGE_READONLY, &taken, nullptr),
              STATUS_CONFLICTING_ADDRESSES);
    EXPECT_EQ(EmuSectionMapView(first, nullptr, 0, 0, 0, PAGE_READONLY, &taken, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(EmuSectionUnmapView(first, at + 0x1000, nullptr), STATUS_NOT_MAPPED_VIEW);
    first->reapState = 1;
    EXPECT_EQ(EmuSectionUnmapView(first, at, nullptr), STATUS_PROCESS_IS_TERMINATING);
    EXPECT_EQ(EmuSectionMapView(first, readOnly, 0, 0, 0, PAGE_READONLY, &taken, nullptr),
              STATUS_PROCESS_IS_TERMINATING);
    first->reapState = 0;
}

TEST_F(Sections, FlushesWriteEveryTouchedPageAndTheCapKeepsFarPagesToTheirView) {
    // 4097 pages: the last lies beyond the frame array.
    constexpr uint64_t kPages = kSectionPageLimit + 1;
    const uint64_t far = (kPages - 1) * kVmPageSize;
    const uint64_t file = OpenFile("C:\\big.bin", kReadWrite, kFileCreateNew);
    uint32_t count = 0;
    ASSERT_EQ(EmuFileWrite(one, file, kPages * kVmPageSize - 1, "z", 0, 1, &count), STATUS_SUCCESS);
    uint64_t handle = 0;
    EmuSection* section = Create(file, PAGE_READWRITE, 0, nullptr, &handle);
    EXPECT_EQ(section->pages.count, kSectionPageLimit);
    const uint64_t a = Map(first, section, PAGE_READWRITE);
    const uint64_t b = Map(second, section, PAGE_READWRITE);
    Put(one, a + 10, "near");
    Put(one, a + far, "far");
    EXPECT_EQ(GuestText(two, b + 10, 4), "near");
    EXPECT_EQ(GuestText(two, b + far, 3), std::string(3, '\0'));
    // A range not on page boundaries flushes the pages it touches.
    VfsNode* node = Node("C:\\big.bin");
    EXPECT_EQ(EmuVmFlushView(first, a + 4000, 200, 4000, node->content), 1u);
    EXPECT_EQ(Store(node, 10, 4), "near");
    EXPECT_EQ(EmuVmFlushView(first, a, 4096, 0, node->content), 0u);  // clean now
    Put(one, a + far + 8, "flushed");
    EXPECT_EQ(EmuSectionUnmapView(first, a, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(EmuSectionUnmapView(second, b, nullptr), STATUS_SUCCESS);
    EmuHandleClose(first, handle);
    EXPECT_EQ(Store(node, far, 3), std::string(3, '\0'));
    // Only an explicit flush writes a page beyond the cap.
    section = Create(file, PAGE_READWRITE, 0, nullptr, &handle);
    const uint64_t c = Map(first, section, PAGE_READWRITE);
    Put(one, c + far, "far");
    EXPECT_EQ(EmuVmFlushView(first, c + far, 3, static_cast<int64_t>(far), node->content), 1u);
    EXPECT_EQ(Store(node, far, 3), "far");
    EmuHandleClose(first, file);
}

TEST_F(Sections, EachPageIsReadOncePerSectionWhateverMapsIt) {
    Bytes bytes(3 * kVmPageSize);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i / kVmPageSize + 1);
    kept.push_back(bytes);
    auto* store = EmuNewStream<CountingStore>();
    store->Watch(&kept.back(), &reads);
    ASSERT_EQ(EmuVfsAddStreamFile(machine, "C:\\counted.bin", store, kVfsOwnsContent),
              STATUS_SUCCESS);
    EmuSection* section = Create(OpenFile("C:\\counted.bin", GENERIC_READ), PAGE_READONLY);
    const uint64_t a = Map(first, section, PAGE_READONLY);
    const uint64_t b = Map(second, section, PAGE_READONLY);
    const uint64_t c = Map(second, section, PAGE_READONLY);
    for (int round = 0; round < 2; ++round)
        for (uint64_t page = 0; page < 3; ++page) {
            const uint64_t at = page * kVmPageSize + 7;
            EXPECT_EQ(GuestText(one, a + at, 1)[0], char(page + 1));
            EXPECT_EQ(GuestText(two, b + at, 1)[0], char(page + 1));
            EXPECT_EQ(GuestText(two, c + at, 1)[0], char(page + 1));
        }
    EXPECT_EQ(reads, (std::map<int64_t, int>{{0, 1}, {4096, 1}, {8192, 1}}));
    // An unmapped view gives its frames back; the section keeps them.
    EXPECT_EQ(EmuSectionUnmapView(first, a, nullptr), STATUS_SUCCESS);
    const uint64_t d = Map(first, section, PAGE_READONLY);
    EXPECT_EQ(GuestText(one, d + 8192, 1)[0], 3);
    EXPECT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[8192], 1);
}

TEST_F(Sections, AnImageMapsAtItsBaseOnceAndElsewhereAfter) {
    scx_test::PeImage image = scx_test::Pe32Program({0x90, 0xC3});
    image.imageBase = 0x10000000;
    image.imports.clear();
    image.sections.push_back({".data", Bytes(100, 0x44)});
    SeedFile("C:\\prog.exe", scx_test::BuildPe(image));
    EmuSection* section =
        Create(OpenFile("C:\\prog.exe", GENERIC_READ | GENERIC_EXECUTE), PAGE_READONLY | SEC_IMAGE);
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(section->kind, kSectionImage);
    EXPECT_EQ(section->header.extraCharge, 8 * section->pages.count + 208 + 24 * 2);
    EXPECT_EQ(Map(first, section, PAGE_READONLY), 0x10000000u);
    const uint64_t other = Map(first, section, PAGE_READONLY, STATUS_IMAGE_NOT_AT_BASE);
    EXPECT_NE(other, 0u);
    EXPECT_EQ(other % 0x10000, 0u);
    EXPECT_EQ(first->firstView->flags, kSectionImage | kViewWholeImage);
    // Code pages are read and execute; data pages copy on write.
    EXPECT_EQ(EmuVmQueryPageFlags(&first->pageMap, 0x10001000) & 0x5F0007u, 0x420005u);
    EXPECT_EQ(EmuVmQueryPageFlags(&first->pageMap, 0x10002000) & 0x5F0007u, 0x520003u);
    Put(one, 0x10002000, "mine");
    EXPECT_EQ(GuestText(one, other + 0x2000, 4), std::string(4, 0x44));
    // The file cannot be written while the image is mapped.
    uint64_t handle = 0;
    EXPECT_EQ(EmuFileOpen(first, "C:\\prog.exe", GENERIC_WRITE, FILE_SHARE_VALID_FLAGS,
                          kFileOpenExisting, 0x80, &handle, nullptr, 0),
              STATUS_SHARING_VIOLATION);
}

TEST_F(Sections, AnImageWithSmallAlignmentMapsFlat) {
    scx_test::PeImage image = scx_test::Pe32Program({0xC3});
    image.sectionAlignment = 0x200;
    image.fileAlignment = 0x200;
    image.imports.clear();
    image.sections.push_back({".data", Bytes(0x300, 0x55)});
    SeedFile("C:\\flat.exe", scx_test::BuildPe(image));
    EmuSection* section = Create(OpenFile("C:\\flat.exe", GENERIC_READ), PAGE_READONLY | SEC_IMAGE);
    ASSERT_NE(section, nullptr);
    const uint64_t base = Map(first, section, PAGE_READONLY);
    for (uint64_t page = 0; page < section->size; page += kVmPageSize)
        EXPECT_EQ(EmuVmQueryPageFlags(&first->pageMap, base + page), 0x520007u) << page;
    const Bytes& file = kept.back();
    const std::string mapped = GuestText(one, base, file.size());
    EXPECT_EQ(mapped, std::string(file.begin(), file.end()));
}

}  // namespace
