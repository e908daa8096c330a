// Image records and image views against an outside reader: PE files built by
// mingw-w64 at test time and PE-kit layouts mapped through the machine equal
// python3-pefile's memory-mapped image and section table; hostile headers
// give their statuses; random header mutations run clean.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "machine/sections.h"
#include "tests/machine/support/test_machine.h"
#include "tests/support/pe_kit.h"
#include "tests/support/standin_root.h"

namespace {

using machinetest::TestMachine;
using scx_test::Bytes;

constexpr char kPefile[] = R"(
import sys, pefile
pe = pefile.PE(sys.argv[1])
o = pe.OPTIONAL_HEADER
print(o.SizeOfImage, o.SizeOfHeaders, len(pe.sections))
for s in pe.sections:
    print(s.VirtualAddress, s.Misc_VirtualSize, s.PointerToRawData, s.SizeOfRawData,
          s.Characteristics)
print(pe.get_memory_mapped_image().hex())
)";

struct PefileSection {
    uint32_t virtualAddress, virtualSize, rawPointer, rawSize, characteristics;
};

struct PefileView {
    uint32_t sizeOfImage = 0;
    uint32_t sizeOfHeaders = 0;
    std::vector<PefileSection> sections;
    Bytes image;
};

PefileView ReadWithPefile(const Bytes& file) {
    std::istringstream out(scx_test::RunHostPython(
        kPefile, {reinterpret_cast<const char*>(file.data()), file.size()}));
    PefileView view;
    size_t count = 0;
    out >> view.sizeOfImage >> view.sizeOfHeaders >> count;
    for (size_t i = 0; i < count; ++i) {
        PefileSection s{};
        out >> s.virtualAddress >> s.virtualSize >> s.rawPointer >> s.rawSize >> s.characteristics;
        view.sections.push_back(s);
    }
    std::string hex;
    out >> hex;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        view.image.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return view;
}

uint64_t PageUp(uint64_t value) {
    return (value + kVmPageMask) & ~kVmPageMask;
}

// A PE program or DLL built by the cross compiler from a small C file with
// code, initialised, read-only and zero-filled data.
Bytes BuildWithMingw(bool x64, bool dll) {
    scx_test::TempHostFolder folder;
    const std::string source = folder.path() + "/image.c";
    const std::string output = folder.path() + (dll ? "/image.dll" : "/image.exe");
    scx_test::WriteHostFile(source,
                            "int counter = 7;\n"
                            "static char scratch[10000];\n"
                            "const char message[] = \"image mapping test\";\n"
                            "__declspec(dllexport) int entry(void) {\n"
                            "    scratch[9999] = message[3];\n"
                            "    return counter + scratch[9999];\n"
                            "}\n");
    const std::string compiler = x64 ? "x86_64-w64-mingw32-gcc" : "i686-w64-mingw32-gcc";
    const std::string entry = x64 ? "entry" : "_entry";
    const std::string command = compiler + " -O1 -nostdlib " + (dll ? "-shared " : "") +
                                "-Wl,--entry=" + entry + " -o " + output + " " + source + " 2>&1";
    std::string log;
    EXPECT_EQ(scx_test::RunHostCommand(command, &log), 0) << command << "\n" << log;
    const std::string bytes = scx_test::ReadHostFile(output);
    return Bytes(bytes.begin(), bytes.end());
}

struct Images : ::testing::Test {
    scx_test::TempStandInRoot root;
    std::deque<Bytes> kept;
    std::unique_ptr<TestMachine> test = std::make_unique<TestMachine>(4096);
    EmuMachine* machine = test->machine;
    EmuProcess* process32 = test->NewProcess();
    EmuProcess* process64 = test->NewProcess(true);
    int files = 0;

    Images() { test->CreateFileSystem(); }

    // The image's section over a seeded copy of the file.
    NTSTATUS MakeSection(EmuProcess* process, const Bytes& file, EmuSection** section,
                         uint64_t* sectionHandle = nullptr) {
        kept.push_back(file);
        const std::string path = "C:\\image" + std::to_string(files++) + ".exe";
        EXPECT_EQ(EmuVfsAddMemoryFile(machine, path.c_str(), nullptr, kept.back().data(),
                                      kept.back().size(), 0, 0),
                  STATUS_SUCCESS);
        uint64_t handle = 0;
        EXPECT_EQ(EmuFileOpen(process, path.c_str(), GENERIC_READ | GENERIC_EXECUTE,
                              FILE_SHARE_READ, kFileOpenExisting, 0x80, &handle, nullptr, 0),
                  STATUS_SUCCESS);
        uint64_t made = 0;
        NTSTATUS status = EmuSectionCreate(process, handle, PAGE_READONLY | SEC_IMAGE, 0, nullptr,
                                           section, &made);
        if (sectionHandle)
            *sectionHandle = made;
        EmuHandleClose(process, handle);
        return status;
    }

    // Maps the file and checks every page against pefile; `skip` says which
    // bytes the Part lays out differently.
    void CheckAgainstPefile(const Bytes& file, bool x64) {
        EmuProcess* process = x64 ? process64 : process32;
        EmuSection* section = nullptr;
        ASSERT_EQ(MakeSection(process, file, &section), STATUS_SUCCESS);
        uint64_t base = 0;
        const NTSTATUS mapped =
            EmuSectionMapView(process, section, 0, 0, 0, PAGE_READONLY, &base, nullptr);
        ASSERT_TRUE(mapped == STATUS_SUCCESS || mapped == STATUS_IMAGE_NOT_AT_BASE) << mapped;
        const ImageRecord* record = section->image;
        const PefileView oracle = ReadWithPefile(file);
        ASSERT_EQ(record->sizeOfImage, oracle.sizeOfImage);
        ASSERT_EQ(record->numberOfSections, oracle.sections.size());
        for (size_t i = 0; i < oracle.sections.size(); ++i) {
            const PefileSection& s = oracle.sections[i];
            const ImageRow& row = record->rows[i + 1];
            SCOPED_TRACE("section " + std::to_string(i));
            EXPECT_EQ(row.virtualAddress, s.virtualAddress);
            EXPECT_EQ(row.mappedSize, s.virtualSize ? s.virtualSize : s.rawSize);
            EXPECT_EQ(row.characteristics, s.characteristics);
            EXPECT_EQ(row.fileOffset, s.rawSize ? s.rawPointer & ~0x1FFu : 0u);
        }
        Bytes expected = oracle.image;
        expected.resize(PageUp(record->sizeOfImage), 0);
        Bytes seen(expected.size());
        CpuContext* context = &process->templateContext;
        EmuPeekGuest(context, base, seen.size(), seen.data(), 0);
        // pefile keeps the file's bytes up to the first section's raw data;
        // the Part maps the headers up to SizeOfHeaders and zeros after them.
        std::vector<std::pair<uint64_t, uint64_t>> skipped;
        if (record->sectionAlignment >= kVmPageSize)
            skipped.push_back({record->sizeOfHeaders, PageUp(record->sizeOfHeaders)});
        for (uint64_t at = 0; at < seen.size(); ++at) {
            bool skip = false;
            for (auto [from, to] : skipped)
                skip |= at >= from && at < to;
            if (!skip && seen[at] != expected[at]) {
                ADD_FAILURE() << "first difference at RVA 0x" << std::hex << at << ": "
                              << int(seen[at]) << " != " << int(expected[at]);
                break;
            }
        }
    }
};

TEST_F(Images, MingwProgramsAndDllsMapAsPefileSeesThem) {
    for (bool x64 : {false, true})
        for (bool dll : {false, true}) {
            SCOPED_TRACE(std::string(x64 ? "x86_64" : "i686") + (dll ? " dll" : " program"));
            const Bytes file = BuildWithMingw(x64, dll);
            ASSERT_GT(file.size(), 512u);
            CheckAgainstPefile(file, x64);
        }
}

TEST_F(Images, KitLayoutsMapAsPefileSeesThem) {
    scx_test::PeImage flat = scx_test::Pe32Program({0x90, 0xC3});
    flat.sectionAlignment = flat.fileAlignment = 0x200;
    flat.sections.push_back({".data", Bytes(0x280, 0x61)});
    CheckAgainstPefile(scx_test::BuildPe(flat), false);

    scx_test::PeImage noVirtualSize = scx_test::Pe64Program({0xC3});
    noVirtualSize.sections.push_back({".data", Bytes(0x300, 0x62)});
    noVirtualSize.sections.back().virtualSize = 0;
    CheckAgainstPefile(scx_test::BuildPe(noVirtualSize), true);

    scx_test::PeImage odd = scx_test::Pe32Program({0xC3});
    odd.sections.push_back({".big", Bytes(0x2345, 0x63)});
    odd.sections.push_back(
        {".bss", {}, scx_test::PeContent::Bytes, scx_test::kSectionData, std::nullopt, 0x5000});
    CheckAgainstPefile(scx_test::BuildPe(odd), false);
}

TEST_F(Images, RawDataCutShortByTheFilesEndReadsAsZeros) {
    scx_test::PeImage image = scx_test::Pe32Program({0xC3});
    image.imports.clear();
    image.sections.push_back({".data", Bytes(0x1800, 0x64)});
    scx_test::PeLayout layout;
    Bytes file = scx_test::BuildPe(image, &layout);
    file.resize(layout.rawPointer[1] + 0x900);
    EmuSection* section = nullptr;
    ASSERT_EQ(MakeSection(process32, file, &section), STATUS_SUCCESS);
    EXPECT_EQ(section->image->rows[2].rawEnd, file.size());
    uint64_t base = 0;
    ASSERT_EQ(EmuSectionMapView(process32, section, 0, 0, 0, PAGE_READONLY, &base, nullptr),
              STATUS_SUCCESS);
    Bytes seen(0x2000);
    EmuPeekGuest(&process32->templateContext, base + layout.virtualAddress[1], seen.size(),
                 seen.data(), 0xEE);
    Bytes expected(0x2000, 0);
    std::fill(expected.begin(), expected.begin() + 0x900, 0x64);
    EXPECT_EQ(seen, expected);
}

// A valid image with three sections to break.
Bytes ValidImage(scx_test::PeLayout* layout) {
    scx_test::PeImage image = scx_test::Pe32Program({0x55, 0x8B, 0xEC, 0xC3});
    image.imports.clear();
    image.sections.push_back({".data", Bytes(0x800, 0x11)});
    image.sections.push_back(
        {".rdata", Bytes(0x1200, 0x22), scx_test::PeContent::Bytes, scx_test::kSectionReadOnly});
    return scx_test::BuildPe(image, layout);
}

NTSTATUS Judge(const Bytes& file) {
    ZamtorBasMemoryStream stream;
    stream.Attach(const_cast<uint8_t*>(file.data()), file.size(), file.size());
    ImageRecord* record = nullptr;
    NTSTATUS status = EmuImageBuildRecord(&stream, file.size(), &record);
    if (status == STATUS_SUCCESS) {
        status = EmuImageCheckLayout(record);
        CrtHeapFree(record);
    } else {
        EXPECT_EQ(record, nullptr);
    }
    return status;
}

TEST(ImageHeaders, HostileHeadersGiveTheirStatus) {
    scx_test::PeLayout layout;
    const Bytes valid = ValidImage(&layout);
    ASSERT_EQ(Judge(valid), STATUS_SUCCESS);
    const size_t fileHeader = layout.fileHeader;
    const size_t optional = layout.optionalHeader;
    const size_t table = layout.sectionTable;
    using scx_test::Put16;
    using scx_test::Put32;
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"no MZ", [](Bytes& b) { b[1] = 'X'; }, STATUS_INVALID_IMAGE_NOT_MZ},
        {"too short for MZ", [](Bytes& b) { b.resize(1); }, STATUS_INVALID_IMAGE_NOT_MZ},
        {"e_lfanew past the file", [](Bytes& b) { Put32(b, 0x3C, uint32_t(b.size() + 64)); },
         STATUS_INVALID_IMAGE_FORMAT},
        {"e_lfanew huge", [](Bytes& b) { Put32(b, 0x3C, 0xFFFFFFF8); },
         STATUS_INVALID_IMAGE_FORMAT},
        {"no PE signature", [&](Bytes& b) { b[fileHeader - 4] = 'N'; },
         STATUS_INVALID_IMAGE_FORMAT},
        {"97 sections", [&](Bytes& b) { Put16(b, fileHeader + 2, 97); },
         STATUS_INVALID_IMAGE_FORMAT},
        {"i386 with the PE32+ magic", [&](Bytes& b) { Put16(b, optional, 0x20B); },
         STATUS_INVALID_IMAGE_FORMAT},
        {"another machine", [&](Bytes& b) { Put16(b, fileHeader, 0x1C0); },
         STATUS_INVALID_IMAGE_FORMAT},
        {"SizeOfImage 0", [&](Bytes& b) { Put32(b, optional + 56, 0); },
         STATUS_INVALID_IMAGE_FORMAT},
        {"SizeOfHeaders 0", [&](Bytes& b) { Put32(b, optional + 60, 0); },
         STATUS_INVALID_IMAGE_FORMAT},
        {"SizeOfHeaders above SizeOfImage", [&](Bytes& b) { Put32(b, optional + 60, 0x100000); },
         STATUS_INVALID_IMAGE_FORMAT},
        {"SectionAlignment not a power of two", [&](Bytes& b) { Put32(b, optional + 32, 0x1800); },
         STATUS_INVALID_IMAGE_FORMAT},
        {"FileAlignment not a power of two", [&](Bytes& b) { Put32(b, optional + 36, 0x300); },
         STATUS_INVALID_IMAGE_FORMAT},
        {"FileAlignment above SectionAlignment", [&](Bytes& b) { Put32(b, optional + 36, 0x2000); },
         STATUS_INVALID_IMAGE_FORMAT},
        {"FileAlignment below 512 and apart", [&](Bytes& b) { Put32(b, optional + 36, 0x100); },
         STATUS_INVALID_IMAGE_FORMAT},
        {"SizeOfOptionalHeader pushing the table out of the file",
         [&](Bytes& b) { Put16(b, fileHeader + 16, 0xFFF0); }, STATUS_INVALID_IMAGE_FORMAT},
        {"rows overlapping", [&](Bytes& b) { Put32(b, table + 40 + 12, layout.virtualAddress[0]); },
         STATUS_INVALID_IMAGE_FORMAT},
        {"a row past SizeOfImage",
         [&](Bytes& b) { Put32(b, optional + 56, layout.virtualAddress[2] + 0x100); },
         STATUS_INVALID_IMAGE_FORMAT},
        {"a row wrapping", [&](Bytes& b) { Put32(b, table + 80 + 8, 0xFFFFF000); },
         STATUS_INVALID_IMAGE_FORMAT},
        {"raw data wrapping past 4 GB", [&](Bytes& b) { Put32(b, table + 40 + 20, 0xFFFFFE00); },
         STATUS_SUCCESS},
        {"a table read again at an unaligned offset",
         [&](Bytes& b) { Put16(b, fileHeader + 16, uint16_t(optional - fileHeader - 20 + 2)); },
         STATUS_INVALID_IMAGE_FORMAT},
    };
    for (const Case& c : cases) {
        Bytes file = valid;
        c.change(file);
        EXPECT_EQ(Judge(file), c.status) << c.what;
    }
}

TEST(ImageHeaders, NtHeadersOutsideTheFirstBlockAreReadAgain) {
    for (uint32_t lfanew : {0x84u, 0xF00u, 0x1200u}) {
        scx_test::PeImage image = scx_test::Pe32Program({0xC3});
        image.imports.clear();
        image.lfanew = lfanew;
        EXPECT_EQ(Judge(scx_test::BuildPe(image)), STATUS_SUCCESS) << lfanew;
    }
}

TEST_F(Images, WrappingRawDataAndHugeImagesAreSafe) {
    scx_test::PeLayout layout;
    Bytes file = ValidImage(&layout);
    scx_test::Put32(file, layout.sectionTable + 40 + 20, 0xFFFFFE00);
    EmuSection* section = nullptr;
    ASSERT_EQ(MakeSection(process32, file, &section), STATUS_SUCCESS);
    uint64_t base = 0;
    ASSERT_EQ(EmuSectionMapView(process32, section, 0, 0, 0, PAGE_READONLY, &base, nullptr),
              STATUS_SUCCESS);
    Bytes page(kVmPageSize, 0xEE);
    EmuPeekGuest(&process32->templateContext, base + layout.virtualAddress[1], page.size(),
                 page.data(), 0xEE);
    EXPECT_EQ(page, Bytes(kVmPageSize, 0));

    // A SizeOfImage beyond what a page map can reach.
    Bytes huge = ValidImage(&layout);
    scx_test::Put32(huge, layout.optionalHeader + 56, 0xFFFFF000);
    for (EmuProcess* process : {process32, process64}) {
        const EmuView* last = process->lastView;
        ASSERT_EQ(MakeSection(process, huge, &section), STATUS_SUCCESS);
        EXPECT_EQ(section->pages.count, kSectionPageLimit);
        base = 0;
        EXPECT_EQ(EmuSectionMapView(process, section, 0, 0, 0, PAGE_READONLY, &base, nullptr),
                  STATUS_NO_MEMORY);
        EXPECT_EQ(process->lastView, last);
    }
}

TEST_F(Images, RandomHeaderMutationsRunClean) {
    scx_test::PeLayout layout;
    const Bytes valid = ValidImage(&layout);
    std::mt19937 random(24);
    const size_t headerEnd = layout.sectionTable + 3 * 40;
    int accepted = 0;
    for (int round = 0; round < 1500; ++round) {
        Bytes file = valid;
        const int changes = 1 + static_cast<int>(random() % 6);
        for (int i = 0; i < changes; ++i) {
            const size_t at = random() % headerEnd;
            if (random() % 2)
                file[at] = static_cast<uint8_t>(random());
            else
                scx_test::Put32(file, at & ~size_t{3}, static_cast<uint32_t>(random()));
        }
        if (random() % 8 == 0)
            file.resize(random() % file.size());
        if (Judge(file) != STATUS_SUCCESS)
            continue;
        ++accepted;
        EmuSection* section = nullptr;
        uint64_t handle = 0;
        if (MakeSection(process32, file, &section, &handle) != STATUS_SUCCESS)
            continue;
        uint64_t base = 0;
        const NTSTATUS status =
            EmuSectionMapView(process32, section, 0, 0, 0, PAGE_READONLY, &base, nullptr);
        if (status == STATUS_SUCCESS || status == STATUS_IMAGE_NOT_AT_BASE) {
            Bytes seen(16 * kVmPageSize);
            EmuPeekGuest(&process32->templateContext, base, seen.size(), seen.data(), 0);
            EXPECT_EQ(EmuSectionUnmapView(process32, base, nullptr), STATUS_SUCCESS);
        }
        EXPECT_EQ(EmuHandleClose(process32, handle), STATUS_SUCCESS);
    }
    EXPECT_GT(accepted, 10);
}

}  // namespace
