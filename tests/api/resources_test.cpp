// The resource handlers on the harness in every form: a DLL whose resources
// windres compiled, mapped as an image and as a data file, against pefile's
// reading of its resource tree; then trees the PE kit breaks on purpose.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "api/api_ids.h"
#include "machine/loader.h"
#include "machine/vfs.h"
#include "tests/api/support/harness.h"
#include "tests/support/pe_kit.h"

namespace {

using namespace apitest;

constexpr uint64_t kRtIcon = 3;
constexpr uint64_t kRtRcdata = 10;
constexpr uint32_t kErrorResourceDataNotFound = 1812;

struct Resource {
    std::string type;  // a decimal identifier or a quoted text
    std::string name;
    uint32_t language;
    uint32_t entryRva;
    uint32_t entryOffset;
    uint32_t offsetToData;
    uint32_t size;
    uint32_t dataOffset;
};

// pefile's resource tree, the first language of each name only (the one a
// lookup finds), in directory order.
std::vector<Resource> Resources(const std::string& path) {
    std::vector<Resource> resources;
    for (const std::string& line : PeTree(path)) {
        std::istringstream in(line);
        std::string kind;
        Resource r;
        in >> kind >> r.type >> r.name >> r.language >> std::hex >> r.entryRva >> r.entryOffset >>
            r.offsetToData >> r.size >> r.dataOffset;
        if (kind == "resource" && (resources.empty() || resources.back().type != r.type ||
                                   resources.back().name != r.name))
            resources.push_back(r);
    }
    return resources;
}

struct ResourceHandlers : ::testing::TestWithParam<Form> {
    Bytes dll = ReadHostFile(LoaderFixture(GetParam(), "loader_dll"));
    Bytes broken;
    Harness h{GetParam()};

    // A type or name argument: an identifier, or the text in lower case (the
    // tree holds it in upper case), 8-bit or wide.
    uint64_t Key(const std::string& key, bool wide) {
        if (key[0] != '"')
            return std::stoul(key);
        std::string text = key.substr(1, key.size() - 2);
        for (char& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return wide ? h.WideText(std::u16string(text.begin(), text.end())) : h.Text(text);
    }
    uint64_t Place(const Bytes& bytes, const char* path) {
        EXPECT_EQ(EmuVfsMakeDirectories(h.machine, "C:\\test", false), STATUS_SUCCESS);
        EXPECT_EQ(EmuVfsAddMemoryFile(h.machine, path, nullptr, bytes.data(), bytes.size(),
                                      bytes.size(), 0),
                  STATUS_SUCCESS);
        EXPECT_EQ(h.Call("kernel32.dll", "LoadLibraryA", {h.Text(path)}), 0);
        return h.Rax();
    }
    uint64_t Find(uint64_t module, uint64_t name, uint64_t type) {
        EXPECT_EQ(h.Call("kernel32.dll", "FindResourceA", {module, name, type}), 0);
        return h.Rax();
    }
    uint64_t Call(const char* api, const Args& args) {
        EXPECT_EQ(h.Call("kernel32.dll", api, args), 0) << api;
        return h.Rax();
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, ResourceHandlers, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(ResourceHandlers, EveryResourceOfAMappedImageAndADataFileAsPefileReadsIt) {
    const uint64_t base = Place(dll, "C:\\test\\loader_dll.dll");
    ASSERT_NE(base, 0u);
    ASSERT_EQ(h.Call("kernel32.dll", "LoadLibraryExA", {h.Text("C:\\test\\loader_dll.dll"), 0, 2}),
              0);
    const uint64_t data = h.Rax();
    ASSERT_EQ(data & 1, 1u);
    const auto resources = Resources(LoaderFixture(GetParam(), "loader_dll"));
    ASSERT_EQ(resources.size(), 6u);
    for (const Resource& r : resources) {
        SCOPED_TRACE(r.type + " " + r.name);
        const bool wide = r.size & 1;  // both string forms, across the table
        const char* find = wide ? "FindResourceW" : "FindResourceA";
        const uint64_t inImage = Call(find, {base, Key(r.name, wide), Key(r.type, wide)});
        EXPECT_EQ(inImage, base + r.entryRva);
        EXPECT_EQ(Call("SizeofResource", {base, inImage}), r.size);
        EXPECT_EQ(Call("LoadResource", {base, inImage}), base + r.offsetToData);
        const uint64_t inFile = Call(find, {data, Key(r.name, wide), Key(r.type, wide)});
        EXPECT_EQ(inFile, (data & ~1ull) + r.entryOffset);
        EXPECT_EQ(Call("SizeofResource", {data, inFile}), r.size);
        EXPECT_EQ(Call("LoadResource", {data, inFile}), (data & ~1ull) + r.dataOffset);
        // The Ex forms take the type second and the name third.
        const char* findEx = wide ? "FindResourceExW" : "FindResourceExA";
        EXPECT_EQ(Call(findEx, {base, Key(r.type, wide), Key(r.name, wide), 0x409}), inImage);
    }
    const uint64_t x = Call("FindResourceA", {base, h.Text("X"), kRtRcdata});
    const Bytes payload = h.Peek(Call("LoadResource", {base, x}), 12);
    EXPECT_EQ(std::string(payload.begin(), payload.end()), "payload of X");
    EXPECT_EQ(Call("FindResourceA", {base, h.Text("#10"), h.Text("#10")}),
              Call("FindResourceA", {base, 10, kRtRcdata}));
    EXPECT_EQ(Call("LockResource", {0x12345678}), 0x12345678u);
    EXPECT_EQ(Call("SizeofResource", {base, 0}), 0u);
    EXPECT_EQ(Call("LoadResource", {base, 0}), 0u);
}

TEST_P(ResourceHandlers, ANullModuleIsTheImagePebNames) {
    ASSERT_EQ(Call("FindResourceA", {0, 1, kRtIcon}), 0u) << "the harness's program has none";
    EXPECT_EQ(h.LastError(), kErrorResourceDataNotFound);
    const uint64_t base = Place(dll, "C:\\test\\loader_dll.dll");
    h.PokePointer(h.process->peb + (h.Wide() ? 0x10 : 0x08), base);
    const uint64_t icon = Call("FindResourceA", {0, 1, kRtIcon});
    EXPECT_EQ(icon, Call("FindResourceA", {base, 1, kRtIcon}));
    EXPECT_NE(icon, 0u);
    EXPECT_EQ(Call("LoadResource", {0, icon}), Call("LoadResource", {base, icon}));
    EXPECT_EQ(Call("FindResourceA", {base, h.Text("missing"), kRtRcdata}), 0u);
    EXPECT_EQ(h.LastError(), kErrorResourceDataNotFound);
    EXPECT_EQ(Call("FindResourceA", {base, 11, kRtRcdata}), 0u);
    EXPECT_EQ(h.LastError(), kErrorResourceDataNotFound);
}

// Trees the sample writes: the section ".rsrc" holds `tree` as given at RVA
// 0x2000, the resource directory entry points at it.
constexpr uint32_t kTreeRva = 0x2000;

void Put16(Bytes& b, size_t at, uint16_t v) { scx_test::Put16(b, at, v); }
void Put32(Bytes& b, size_t at, uint32_t v) { scx_test::Put32(b, at, v); }

// A directory at `at` with its counts; entries follow.
void Directory(Bytes& tree, size_t at, uint16_t named, uint16_t ids) {
    Put16(tree, at + 12, named);
    Put16(tree, at + 14, ids);
}
void Entry(Bytes& tree, size_t directory, uint32_t index, uint32_t name, uint32_t offset) {
    Put32(tree, directory + 16 + 8 * index, name);
    Put32(tree, directory + 20 + 8 * index, offset);
}
// A data entry at `at` over 4 bytes at RVA `data`.
void Data(Bytes& tree, size_t at, uint32_t data) {
    Put32(tree, at, data);
    Put32(tree, at + 4, 4);
}

// type 10 -> name 7 -> language -> data: the shape every broken tree starts from.
Bytes GoodTree() {
    Bytes tree(0x100, 0);
    Directory(tree, 0x00, 0, 1);
    Entry(tree, 0x00, 0, 10, 0x80000018);
    Directory(tree, 0x18, 0, 1);
    Entry(tree, 0x18, 0, 7, 0x80000030);
    Directory(tree, 0x30, 0, 1);
    Entry(tree, 0x30, 0, 0x409, 0x48);
    Data(tree, 0x48, kTreeRva + 0xF0);
    return tree;
}

// 0xFFFF named entries, all "AB", then identifiers 0 to 0xFFFE, the last
// one's data entry at the end.
constexpr uint32_t kManyNames = 16 + 8 * 0x1FFFEu;
void ManyEntries(scx_test::PeImage&, Bytes& tree) {
    tree.assign(kManyNames + 0x20, 0);
    Directory(tree, 0, 0xFFFF, 0xFFFF);
    Put16(tree, kManyNames, 2);
    Put16(tree, kManyNames + 2, 'A');
    Put16(tree, kManyNames + 4, 'B');
    for (uint32_t i = 0; i < 0xFFFF; ++i) {
        Entry(tree, 0, i, 0x80000000 | kManyNames, 0x7FFFFF00);
        Entry(tree, 0, 0xFFFF + i, i, i == 0xFFFE ? kManyNames + 8 : 0);
    }
    Data(tree, kManyNames + 8, kTreeRva);
}

struct BrokenTree {
    const char* name;
    std::function<void(scx_test::PeImage&, Bytes&)> shape;
    uint64_t type;  // an identifier, or a text when `typeText` is set
    const char* typeText;
    uint64_t resource;  // the name looked up
    uint32_t entry;     // offset of the data entry found, or 0
    CpuStatus status;   // a delivered fault
};

const BrokenTree kBroken[] = {
    {"Sound", [](scx_test::PeImage&, Bytes&) {}, 10, nullptr, 7, 0x48, 0},
    {"NoResourceDirectory", [](scx_test::PeImage& image, Bytes&) { image.directories[2] = {0, 0}; },
     10, nullptr, 7, 0, 0},
    {"TwoDataDirectories", [](scx_test::PeImage& image, Bytes&) { image.numberOfRvaAndSizes = 2; },
     10, nullptr, 7, 0, 0},
    {"SubdirectoryOutsideTheImage",
     [](scx_test::PeImage&, Bytes& tree) { Entry(tree, 0x00, 0, 10, 0xBFFFFF00); }, 10, nullptr,
     7, 0, kCpuStatusPageFault},
    // Type 10, name 10, its first language: each the root again; the walk
    // ends at the depth cap.
    {"SubdirectoryPointingAtTheRoot",
     [](scx_test::PeImage&, Bytes& tree) { Entry(tree, 0x00, 0, 10, 0x80000000); }, 10, nullptr,
     10, 0, 0},
    {"NameOfLength0xFFFF",
     [](scx_test::PeImage&, Bytes& tree) {
         Directory(tree, 0x00, 1, 1);
         Entry(tree, 0x00, 0, 0x800000FC, 0x80000018);
         Entry(tree, 0x00, 1, 10, 0x80000018);
         Put16(tree, 0xFC, 0xFFFF);  // its text would run far past the section
     },
     0, "X", 7, 0, 0},
    {"CountsOf0xFFFFEach", ManyEntries, 0xFFFE, nullptr, 7, kManyNames + 8, 0},
    {"CountsOf0xFFFFEachByText", ManyEntries, 0, "AC", 7, 0, 0},
};

struct BrokenTrees : ::testing::TestWithParam<std::tuple<Form, BrokenTree>> {};

TEST_P(BrokenTrees, FindResourceGives1812OrAFaultAndNothingElse) {
    const auto& [form, c] = GetParam();
    Bytes tree = GoodTree();
    scx_test::PeImage image = form == Form::X64 ? scx_test::Pe64Program() : scx_test::Pe32Dll();
    image.characteristics |= 0x2000;  // a DLL
    c.shape(image, tree);
    scx_test::PeSection section{".rsrc", tree};
    section.virtualAddress = kTreeRva;
    image.sections.push_back(section);
    if (!image.directories.count(2))
        image.directories[2] = {kTreeRva, static_cast<uint32_t>(tree.size())};
    const Bytes bytes = scx_test::BuildPe(image);
    Harness h{form};
    ASSERT_EQ(EmuVfsMakeDirectories(h.machine, "C:\\test", false), STATUS_SUCCESS);
    ASSERT_EQ(EmuVfsAddMemoryFile(h.machine, "C:\\test\\tree.dll", nullptr, bytes.data(),
                                  bytes.size(), bytes.size(), 0),
              STATUS_SUCCESS);
    ASSERT_EQ(h.Call("kernel32.dll", "LoadLibraryA", {h.Text("C:\\test\\tree.dll")}), 0);
    const uint64_t base = h.Rax();
    ASSERT_NE(base, 0u);
    const uint64_t type = c.typeText ? h.Text(c.typeText) : c.type;
    const CpuStatus status = h.Call("kernel32.dll", "FindResourceA", {base, c.resource, type});
    EXPECT_EQ(status, c.status);
    if (status)
        return;
    EXPECT_EQ(h.Rax(), c.entry ? base + kTreeRva + c.entry : 0);
    if (!c.entry) {
        EXPECT_EQ(h.LastError(), kErrorResourceDataNotFound);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Trees, BrokenTrees,
    ::testing::Combine(::testing::Values(Form::X86, Form::X64), ::testing::ValuesIn(kBroken)),
    [](const auto& info) {
        return std::string(FormName(std::get<0>(info.param))) + std::get<1>(info.param).name;
    });

}  // namespace
