// Prepender: the host found behind the virus, in its resource or in what it
// writes out, moved to the start of the file; its dropped files deleted.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "removers/removers.h"
#include "tests/remover/memory_file.h"
#include "tests/removers/fixture.h"
#include "tests/removers/heal_stream.h"
#include "tests/removers/pe_edit.h"
#include "tests/support/samples.h"
#include "tests/support/standin_root.h"

namespace {

using scx_test::Bytes;
using scx_test::Engine;
using scx_test::PutBytes;
using scx_test::RemoverRun;

struct Fixed {
    uint32_t variant;
    uint32_t address;
    const char* signature;
    uint32_t hostOffset;
};
constexpr Fixed kFixed[] = {
    {65, 4387328, "629A31FDBC131E38157FDB5270379F5AA46C16659D80B364746E14660964007A", 34553},
    {66, 4383232, "3816F57E3177F34A567F46603D5107D6CB6735266587609DCC9FECD4B320173C", 41614},
    {68, 0x42F000, "8E923945DD8846D2D8CE6080F63ECAE0E9705F330292745BE1CFB1F22D7D5D1D", 67003},
    {70, 0x440000, "19214F6D29E4FFD63A389894C5DA94AF5525B09A89A91DCD1DD6EBAA30DAC2E2", 71528},
};
constexpr char kResource67[] = "153C2040008D44246850FF154C2040008B1D3820400068A02040008D4C246C51";
constexpr char kResource69[] = "15502040008D44246850FF15582040008B2D4C20400068A82040008D4C246C51";
constexpr char kStartCode[] =
    "558BEC83C4E053565733C08945E48945E08945EC8945E8B824304100E84B1FFFFF33C055684743410064FF30"
    "64892033C055682243410064FF306489206A03E87420FFFF";

struct Dropped {
    uint32_t size;
    uint32_t offset;
    const char* signature;
};
constexpr Dropped kDropped[] = {
    {0x6000, 18896, "63630000FFFFFFFF07000000D7E9EEC5F8E5E3006B65726E656C33322E646C6C"},
    {15875, 0x3400, "DEE9998E6E70C3F3F99B726B59DD0301F7C6FE266E65A64AC8CB701808161B61"},
    {0x51000, 20480, "83ECFC669D6A0C680000000068FFFFFFFF233C24C14424C2A8884C24F20B3C24"},
    {31576, 2224, "5E2A54B2DC3C5432D62A5027D42A5437DA2850A3542AD477D8285472D63A5472"},
    {0x50800, 20480, "03D0C18C24B0FFFFFFCFC18C24F2FFFFFF5C310424C04424F665D38C24A1FFFF"},
    {30288, 20480, "3541768CEA2B3A55766DC174181E604648A13AEA129907706361B636A813E638"},
};

// Bytes no program runs, varied as real data is.
Bytes Filler(size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 13 + i / 256);
    }
    return bytes;
}

// The virus's program of a fixed-offset variant: its code, uninitialised data
// up to the page of the variant's address, and that page holding its 32
// bytes; the host follows at the variant's offset. Without a host the file
// ends there.
Bytes FixedSample(const Fixed& variant, const Bytes& host) {
    const uint32_t rva = variant.address - 0x400000;
    const uint32_t page = rva & ~0xFFFu;
    scx_test::PeImage image = scx_test::Pe32Program({0xEB, 0xFE});
    image.sections.push_back({".bss",
                              {},
                              scx_test::PeContent::Bytes,
                              scx_test::kSectionData,
                              0x2000,
                              page - 0x2000,
                              0,
                              0});
    Bytes marked(0x400, 0);
    PutBytes(marked, rva - page, scx_test::SignatureBytes(variant.signature));
    image.sections.push_back(
        {".rdata", marked, scx_test::PeContent::Bytes, scx_test::kSectionReadOnly, page});
    image.overlay = Filler(variant.hostOffset - scx_test::BuildPe(image).size());
    image.overlay.insert(image.overlay.end(), host.begin(), host.end());
    return scx_test::BuildPe(image);
}

// A resource variant: its 32 bytes at 0x401200, the host as "BIN"/103.
// `size`, when set, pads the file to that length.
Bytes ResourceSample(const char* signature, const Bytes& host, size_t size = 0) {
    Bytes code(0x240, 0x90);
    code[0] = 0xEB;
    code[1] = 0xFE;
    PutBytes(code, 0x200, scx_test::SignatureBytes(signature));
    scx_test::PeImage image = scx_test::Pe32Program(code);
    image.resources.push_back({"BIN", 103, 0x409, host});
    if (size != 0) {
        image.overlay.assign(size - scx_test::BuildPe(image).size(), 0);
    }
    return scx_test::BuildPe(image);
}

constexpr uint32_t kStartCodeRva = 0x1000 + 0xE094;

// Variant 71: the start code at the entry; its first call leads to a routine
// that writes `written` bytes of the image it carries in its data with
// WriteFile through its own import, as the virus writes its host out.
Bytes WritingSample(const Bytes& image, uint32_t written) {
    Bytes code = Filler(kStartCodeRva - 0x1000 + 0x80);
    PutBytes(code, kStartCodeRva - 0x1000, scx_test::SignatureBytes(kStartCode));
    scx_test::PeImage pe = scx_test::Pe32Program(code);
    pe.entryPoint = kStartCodeRva;
    pe.imports = {{"kernel32.dll", {"WriteFile", "ExitProcess"}}};
    Bytes data = image;
    data.resize(image.size() + 8, 0);
    pe.sections.push_back({".data", data});
    scx_test::PeLayout layout;
    Bytes sample = scx_test::BuildPe(pe, &layout);
    const uint32_t dataVa = 0x400000 + layout.virtualAddress[1];
    Bytes routine = {0x6A, 0x00, 0x68, 0, 0,    0,    0,    0x68, 0, 0, 0, 0, 0x68,
                     0,    0,    0,    0, 0x6A, 0xFF, 0xFF, 0x15, 0, 0, 0, 0, 0xC3};
    scx_test::Put32(routine, 3, dataVa + uint32_t(image.size()));  // &written
    scx_test::Put32(routine, 8, written);
    scx_test::Put32(routine, 13, dataVa);
    scx_test::Put32(routine, 21, 0x400000 + layout.directories.at(12).rva);  // WriteFile's slot
    PutBytes(sample, layout.rawPointer[0], routine);
    return sample;
}

Bytes DroppedFile(const Dropped& row, size_t size, uint32_t offset, bool flip = false) {
    Bytes file = scx_test::CleanDll(41);
    file.resize(size);
    Bytes code = scx_test::SignatureBytes(row.signature);
    if (flip) {
        code[5] ^= 0x10;
    }
    PutBytes(file, offset, code);
    return file;
}

// pefile's reading of the virus's programs: where each keeps its host.
TEST(Prepender, PefileReadsTheSamples) {
    constexpr const char* kScript = R"(o = pe.OPTIONAL_HEADER
print("warnings %d sections %d entry %x" % (len(pe.get_warnings()), len(pe.sections),
      o.AddressOfEntryPoint))
for kind in getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None) and pe.DIRECTORY_ENTRY_RESOURCE.entries or []:
    for name in kind.directory.entries:
        d = name.directory.entries[0].data.struct
        print("resource %s/%d at %d size %d" % (kind.name, name.id,
              pe.get_offset_from_rva(d.OffsetToData), d.Size))
for s in pe.sections:
    if s.contains_rva(0x2F200):
        print("variant 65 bytes %s" % pe.get_data(0x2F200, 4).hex())
for lib in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
    for f in lib.imports:
        if f.name == b"WriteFile":
            call = pe.get_data(0x1000, 26)
            print("WriteFile slot %x called %x" % (f.address, int.from_bytes(call[21:25], "little")))
overlay = pe.get_overlay_data_start_offset()
print("overlay at %s" % overlay)
)";
    const Bytes host = scx_test::MingwHost("host.exe");
    const auto read = [&](const Bytes& sample) { return scx_test::Pefile(sample, kScript); };
    EXPECT_EQ(read(FixedSample(kFixed[0], host)),
              "warnings 0 sections 4 entry 1000\nvariant 65 bytes 629a31fd\noverlay at 3072\n");
    const Bytes resource = ResourceSample(kResource67, host);
    const std::string expected = "warnings 0 sections 3 entry 1000\nresource BIN/103 at ";
    EXPECT_EQ(read(resource).substr(0, expected.size()), expected);
    EXPECT_NE(read(resource).find(" size " + std::to_string(host.size()) + "\n"),
              std::string::npos);
    EXPECT_EQ(read(WritingSample(host, uint32_t(host.size()))),
              "warnings 0 sections 3 entry f094\nWriteFile slot 414034 called 414034\n"
              "overlay at None\n");
}

TEST(Prepender, HostsBehindTheVirusMoveToTheStart) {
    const Bytes hosts[] = {scx_test::MingwHost("host.exe"), scx_test::CleanProgram(42)};
    for (const Fixed& variant : kFixed) {
        for (const Bytes& host : hosts) {
            SCOPED_TRACE(variant.variant);
            Engine engine(u"rmprepnd");
            engine.Scan(FixedSample(variant, host));
            EXPECT_EQ(engine.status(), TaskStatusInfected);
            ASSERT_EQ(engine.action(), uint32_t(RemoverActionHeal));
            EXPECT_EQ(engine.Heal(), kResultSuccess);
            EXPECT_EQ(engine.healed, host);
        }
    }
    for (const char* signature : {kResource67, kResource69}) {
        Engine engine(u"rmprepnd");
        engine.Scan(ResourceSample(signature, hosts[0]));
        EXPECT_EQ(engine.status(), TaskStatusInfected);
        ASSERT_EQ(engine.action(), uint32_t(RemoverActionHeal));
        EXPECT_EQ(engine.Heal(), kResultSuccess);
        EXPECT_EQ(engine.healed, hosts[0]);
    }
}

TEST(Prepender, TheHostTheVirusWritesOutReplacesTheFile) {
    for (const Bytes& host : {scx_test::MingwHost("host.exe"), scx_test::CleanProgram(43)}) {
        Engine engine(u"rmprepnd");
        engine.Scan(WritingSample(host, uint32_t(host.size())));
        EXPECT_EQ(engine.status(), TaskStatusInfected);
        ASSERT_EQ(engine.action(), uint32_t(RemoverActionHeal));
        EXPECT_EQ(engine.run().GetScratchSize(), host.size());
        EXPECT_EQ(engine.Heal(), kResultSuccess);
        EXPECT_EQ(engine.healed, host);
    }
}

TEST(Prepender, EdgeCases) {
    const Bytes host = scx_test::MingwHost("host.exe");
    Bytes noMz = host;
    noMz[0] = 'N';
    // The resource's size in its data entry, made to run past the file's end.
    Bytes pastEnd = ResourceSample(kResource67, host);
    {
        const Bytes size = {uint8_t(host.size()), uint8_t(host.size() >> 8), 0, 0};
        auto at = std::search(pastEnd.begin(), pastEnd.end(), size.begin(), size.end());
        ASSERT_NE(at, pastEnd.end());
        scx_test::Put32(pastEnd, size_t(at - pastEnd.begin()), uint32_t(host.size()) + 0x1000);
    }
    const struct {
        const char* name;
        Bytes sample;
        int32_t status;
        uint32_t action;
        uint32_t heal;
    } cases[] = {
        {"a file of exactly the host offset", FixedSample(kFixed[0], {}), TaskStatusInfected,
         RemoverActionDelete, 0},
        {"variant 67 alone", ResourceSample(kResource67, host, 335360), TaskStatusInfected,
         RemoverActionDelete, 0},
        {"variant 69 alone", ResourceSample(kResource69, host, 0x51600), TaskStatusInfected,
         RemoverActionDelete, 0},
        {"no MZ at the host offset", FixedSample(kFixed[1], noMz), TaskStatusCantClean,
         RemoverActionEmulate, 0},
        {"a resource past the end of the file", pastEnd, TaskStatusCantClean, RemoverActionEmulate,
         0},
        {"an empty resource", ResourceSample(kResource69, {}), TaskStatusCantClean,
         RemoverActionEmulate, 0},
        {"variant 71 writing no MZ image", WritingSample(noMz, uint32_t(host.size())),
         TaskStatusInfected, RemoverActionHeal, kResultRepairDataNotFound},
        {"variant 71 writing nothing", WritingSample(host, 0), TaskStatusInfected,
         RemoverActionHeal, kResultRepairDataNotFound},
        {"variant 71 writing more than it has", WritingSample(host, 0x200000), TaskStatusInfected,
         RemoverActionHeal, kResultRepairDataNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine(u"rmprepnd");
        engine.Scan(c.sample);
        EXPECT_EQ(engine.status(), c.status);
        ASSERT_EQ(engine.action(), c.action);
        if (c.action == RemoverActionHeal) {
            EXPECT_EQ(engine.Heal(), c.heal);
            EXPECT_EQ(engine.healed, c.sample);
        }
    }
}

TEST(Prepender, AFailedReadEndsTheHeal) {
    const Bytes sample = FixedSample(kFixed[0], scx_test::MingwHost("host.exe"));
    Engine engine(u"rmprepnd");
    engine.Scan(sample);
    ASSERT_EQ(engine.action(), uint32_t(RemoverActionHeal));
    scx_test::HealStream file(sample);
    file.readableTo = kFixed[0].hostOffset + 0x2000;
    EXPECT_EQ(engine.run().Descriptor()->Heal(&engine.run(), &file), kResultAccessDenied);
}

TEST(Prepender, TheCompanionsPath) {
    const struct {
        const char16_t* path;
        const char16_t* companion;
    } cases[] = {
        {u"C:\\dir\\prog.exe", u"C:\\dir\\prog .exe"},
        {u"C:\\x.exe.old\\prog.exe", u"C:\\x.exe.old\\prog .exe"},
        {u"C:\\dir\\prog.exe.bak", u"C:\\dir\\prog .exe"},
        {u"prog.exe", u"prog .exe"},
        {u"C:\\dir\\PROG.EXE", nullptr},
        {u"C:\\dir.exe\\prog", nullptr},
    };
    for (const auto& c : cases) {
        char16_t out[64] = {};
        ASSERT_EQ(RemoverPrepender::CompanionPath(c.path, out, 64), c.companion != nullptr);
        if (c.companion != nullptr) {
            EXPECT_EQ(std::u16string(out), std::u16string(c.companion));
        }
    }
    char16_t small[10] = {};
    EXPECT_FALSE(RemoverPrepender::CompanionPath(u"C:\\dir\\prog.exe", small, 10));
}

TEST(Prepender, DroppedFilesAndTheirNearMisses) {
    struct Case {
        std::string name;
        Bytes file;
        uint32_t action;
    };
    std::vector<Case> cases;
    for (const Dropped& row : kDropped) {
        const std::string size = std::to_string(row.size);
        cases.push_back({size, DroppedFile(row, row.size, row.offset), RemoverActionDelete});
        cases.push_back(
            {size + " and one", DroppedFile(row, row.size + 1, row.offset), RemoverActionNothing});
        cases.push_back({size + " a bit off", DroppedFile(row, row.size, row.offset, true),
                         RemoverActionNothing});
    }
    cases.push_back({"the first row's code in a 15875-byte file",
                     DroppedFile(kDropped[0], 15875, 0x3400), RemoverActionNothing});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine(u"rmprepnd");
        engine.Scan(c.file);
        EXPECT_EQ(engine.action(), c.action);
        EXPECT_TRUE(RemoverPrepender::IsDroppedFile(scx_test::MemoryFile(c.file).get()) ==
                    (c.action == RemoverActionDelete));
    }
}

TEST(Prepender, CleanFilesAreLeftAlone) {
    for (const Bytes& clean : {scx_test::MingwHost("host.exe"), scx_test::CleanProgram(44),
                               scx_test::MingwHost("host_dll.dll"), scx_test::CleanDll(45)}) {
        Engine engine(u"rmprepnd");
        engine.Scan(clean);
        EXPECT_EQ(engine.status(), TaskStatusOk);
        EXPECT_NE(engine.action(), uint32_t(RemoverActionHeal));
        EXPECT_NE(engine.action(), uint32_t(RemoverActionDelete));
    }
}

TEST_F(RemoverRun, PrependerHealsDeletesAndTakesTheCompanion) {
    const Bytes mingw = scx_test::MingwHost("host.exe");
    const Bytes kit = scx_test::CleanProgram(46);
    const Bytes other(300, 0x20);
    Put("files/a65.exe", FixedSample(kFixed[0], mingw));
    Put("files/a70.exe", FixedSample(kFixed[3], kit));
    Put("files/b.exe.old/r67.exe", ResourceSample(kResource67, mingw));
    Put("files/b.exe.old/r67 .exe", other);
    Put("files/b .exe", other);
    Put("files/c/R69.EXE", ResourceSample(kResource69, kit));
    Put("files/c/R69 .exe", other);
    Put("files/w71.exe", WritingSample(mingw, uint32_t(mingw.size())));
    Put("files/clean.exe", mingw);
    Put("files/d/_desktop.ini", Bytes(10, 'x'));
    Put("files/e/_desktop.ini", Bytes(11, 'x'));
    Put("files/f/drop.dll", DroppedFile(kDropped[3], kDropped[3].size, kDropped[3].offset));
    EXPECT_EQ(RunRemover(u"rmprepnd", {u"C:\\files"}),
              "Log from Scourex (Win32/Prepender)\n\n"
              "C:\\files\\a65.exe\tCleaned\n"
              "C:\\files\\a70.exe\tCleaned\n"
              "C:\\files\\b.exe.old\\r67.exe\tCleaned\n"
              "C:\\files\\c\\R69.EXE\tCleaned\n"
              "C:\\files\\clean.exe\tOK\n"
              "C:\\files\\d\\_desktop.ini\tDeleted\n"
              "C:\\files\\f\\drop.dll\tDeleted\n"
              "C:\\files\\w71.exe\tCleaned\n"
              "\n");
    EXPECT_EQ(Get("files/a65.exe"), mingw);
    EXPECT_EQ(Get("files/a70.exe"), kit);
    EXPECT_EQ(Get("files/b.exe.old/r67.exe"), mingw);
    EXPECT_EQ(Get("files/c/R69.EXE"), kit);
    EXPECT_EQ(Get("files/w71.exe"), mingw);
    EXPECT_FALSE(Exists("files/b.exe.old/r67 .exe"));
    // The folder's ".exe" is no part of the companion's name; without a
    // lower-case ".exe" in its own name a program has no companion.
    EXPECT_TRUE(Exists("files/b .exe"));
    EXPECT_TRUE(Exists("files/c/R69 .exe"));
    EXPECT_FALSE(Exists("files/d/_desktop.ini"));
    EXPECT_TRUE(Exists("files/e/_desktop.ini"));
    EXPECT_FALSE(Exists("files/f/drop.dll"));
}

}  // namespace
