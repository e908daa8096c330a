// Mabezat: the loader below the entry point found by emulation, the host's
// saved bytes put back and the file cut; the virus's own files deleted.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "removers/removers.h"
#include "tests/removers/fixture.h"
#include "tests/removers/pe_edit.h"
#include "tests/support/samples.h"
#include "tests/support/standin_root.h"

namespace {

using scx_test::Bytes;
using scx_test::Engine;
using scx_test::FileOffsetOfRva;
using scx_test::ImageBaseOf;
using scx_test::Pefile;
using scx_test::PutBytes;
using scx_test::RemoverRun;

constexpr char kDataBlock[] = "313631303139373600000074617a6562616d612e646c6c000000005c00000046";
constexpr char kOwnEntry[] = "5383EC44B823104000B9000000008A1880C3--881883C00183C10181F937D100";
constexpr char kDllCode[] = "C3558BEC81EC34030000535657E81809000033DBC745E4C8AF0000891DD45600";
constexpr char kAutorun[] =
    "5B4175746F52756E5D0D0A5368656C6C457865637574653D7A50686172616F682E657865";

struct Marks {
    uint32_t loaderRva = 0x1000;
    uint32_t formerSize = 0;  // 0: the host's size
    uint32_t virusLength = 0x8000;
    std::string dataBlock = kDataBlock;
};

// The host with the loader at `loaderRva` (a jump over its data to REP
// MOVSD), MOV EBX, loader; JMP EBX at the entry, and after the host's end the
// virus's body, then the 1768 bytes of the loader's place and the 8 of the
// entry.
Bytes Infect(const Bytes& host, const Marks& marks = {}) {
    const uint32_t base = ImageBaseOf(host);
    const uint32_t entry = scx_test::EntryFileOffset(host);
    const uint32_t loader = FileOffsetOfRva(host, marks.loaderRva);
    Bytes sample = host;
    Bytes code(69, 0x90);
    code[0] = 0xEB;
    code[1] = 62;  // to loader + 64
    scx_test::Put32(code, 19, marks.formerSize != 0 ? marks.formerSize : uint32_t(host.size()));
    scx_test::Put32(code, 23, marks.virusLength);
    PutBytes(code, 32, scx_test::SignatureBytes(marks.dataBlock));
    PutBytes(code, 64, {0x31, 0xC9, 0xF3, 0xA5, 0xC3});
    PutBytes(sample, loader, code);
    Bytes jump = {0xBB, 0, 0, 0, 0, 0xFF, 0xE3, 0x90};
    scx_test::Put32(jump, 1, base + marks.loaderRva);
    PutBytes(sample, entry, jump);
    // The virus's body: filler, no code of it.
    for (uint32_t i = 0; i < 0x8000; ++i) {
        sample.push_back(static_cast<uint8_t>(i * 13 + i / 256));
    }
    sample.insert(sample.end(), host.begin() + loader, host.begin() + loader + 1768);
    sample.insert(sample.end(), host.begin() + entry, host.begin() + entry + 8);
    return sample;
}

// A kit program whose entry lies 0x800 bytes into its code.
Bytes KitHost() {
    Bytes code(0x1000);
    for (size_t i = 0; i < code.size(); ++i) {
        code[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    scx_test::PeImage image = scx_test::Pe32Program(code);
    image.entryPoint = 0x1800;
    return scx_test::BuildPe(image);
}

Bytes OwnProgram() {
    Bytes code = scx_test::SignatureBytes(kOwnEntry, 0x11);
    code.push_back(0xC3);
    return scx_test::BuildPe(scx_test::Pe32Program(code));
}

Bytes Dll(uint64_t at = 4096, size_t size = 0x8000) {
    Bytes dll = scx_test::CleanDll(31);
    dll.resize(size);
    PutBytes(dll, at, scx_test::SignatureBytes(kDllCode));
    return dll;
}

Bytes Autorun(size_t size = 126) {
    Bytes text = scx_test::SignatureBytes(kAutorun);
    text.resize(size, ' ');
    return text;
}

TEST(Mabezat, HealedProgramsEqualTheirHosts) {
    for (const Bytes& host : {scx_test::MingwHost("host.exe"), KitHost()}) {
        Engine engine(u"rmmabez");
        engine.Scan(Infect(host));
        EXPECT_EQ(engine.status(), TaskStatusInfected);
        ASSERT_EQ(engine.action(), uint32_t(RemoverActionHeal));
        EXPECT_EQ(engine.Heal(), kResultSuccess);
        EXPECT_EQ(engine.healed, host);
    }
}

// pefile's reading of an infected program and of what its heal gave.
TEST(Mabezat, PefileReadsTheSampleAndTheResult) {
    constexpr const char* kScript = R"(o = pe.OPTIONAL_HEADER
entry = pe.get_data(o.AddressOfEntryPoint, 8)
print("warnings %d overlay %d entry %s" % (len(pe.get_warnings()), len(pe.get_overlay() or b""),
      entry.hex()))
if entry[0] == 0xBB:
    loader = int.from_bytes(entry[1:5], "little") - o.ImageBase
    data = pe.get_data(loader, 68)
    print("loader %x former %d length %x block %s rep %s" % (loader, int.from_bytes(data[19:23],
          "little"), int.from_bytes(data[23:27], "little"), data[32:44], data[66:68].hex()))
)";
    const Bytes host = scx_test::MingwHost("host.exe");
    const Bytes sample = Infect(host);
    const std::string read = Pefile(sample, kScript);
    EXPECT_EQ(read, "warnings 0 overlay 34544 entry bb00104000ffe390\nloader 1000 former " +
                        std::to_string(host.size()) +
                        " length 8000 block b'16101976\\x00\\x00\\x00t' rep f3a5\n");
    Engine engine(u"rmmabez");
    engine.Scan(sample);
    ASSERT_EQ(engine.Heal(), kResultSuccess);
    EXPECT_EQ(
        Pefile(engine.healed, kScript),
        "warnings 0 overlay 0 entry " +
            Pefile(host, "print(pe.get_data(pe.OPTIONAL_HEADER.AddressOfEntryPoint, 8).hex())\n"));
}

TEST(Mabezat, EdgeCases) {
    const Bytes host = scx_test::MingwHost("host.exe");
    const uint32_t entry = scx_test::EntryFileOffset(host);
    Bytes cutShort = Infect(host);
    cutShort.pop_back();
    std::string spoiledBlock = kDataBlock;
    spoiledBlock[1] = '0';
    const struct {
        const char* name;
        Bytes sample;
        int32_t status;
        uint32_t heal;
    } cases[] = {
        {"the file cut short before the saved bytes", cutShort, TaskStatusInfected,
         kResultNotSupported},
        {"another virus length", Infect(host, {.virusLength = 0x7000}), TaskStatusInfected,
         kResultNotSupported},
        {"the data block one bit off", Infect(host, {.dataBlock = spoiledBlock}), TaskStatusOk, 0},
        // The loader's place has no file offset: its bytes cannot go back.
        {"a loader in the headers", Infect(host, {.loaderRva = 0x300}), TaskStatusInfected,
         kResultRepairDataNotFound},
        {"a former size that ends before the entry's bytes",
         Infect(host, {.formerSize = entry + 4}), TaskStatusInfected, kResultRepairDataNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine(u"rmmabez");
        engine.Scan(c.sample);
        EXPECT_EQ(engine.status(), c.status);
        if (c.status == TaskStatusInfected) {
            ASSERT_EQ(engine.action(), uint32_t(RemoverActionHeal));
            EXPECT_EQ(engine.Heal(), c.heal);
            EXPECT_EQ(engine.healed, c.sample);
        }
    }
}

TEST(Mabezat, CleanFilesAreLeftAlone) {
    for (const Bytes& clean : {scx_test::MingwHost("host.exe"), KitHost(),
                               scx_test::MingwHost("host_dll.dll"), scx_test::CleanDll(32)}) {
        Engine engine(u"rmmabez");
        engine.Scan(clean);
        EXPECT_EQ(engine.status(), TaskStatusOk);
        EXPECT_NE(engine.action(), uint32_t(RemoverActionHeal));
        EXPECT_NE(engine.action(), uint32_t(RemoverActionDelete));
    }
}

TEST_F(RemoverRun, MabezatHealsAndDeletesItsFiles) {
    const Bytes mingw = scx_test::MingwHost("host.exe");
    const Bytes kit = KitHost();
    Put("files/mingw.exe", Infect(mingw));
    Put("files/kit.exe", Infect(kit));
    Put("files/clean.exe", mingw);
    Put("files/clean.dll", scx_test::MingwHost("host_dll.dll"));
    Bytes cut = Infect(mingw);
    cut.resize(cut.size() - 8);
    Put("files/cut.exe", cut);
    Put("files/own.exe", OwnProgram());
    Put("files/x/autorun.inf", Autorun());
    Put("files/y/AUTORUN.INF", Autorun());
    Put("files/z/autorun.inf", Autorun(127));
    Put("files/dll/a.dll", Dll());
    Put("files/dll/b.dll", Dll(4097));
    Put("files/dll/c.dll", Dll(4096, 0x8001));
    const std::string log = RunRemover(u"rmmabez", {u"C:\\files"});
    EXPECT_EQ(log,
              "Log from Scourex (Win32/Mabezat)\n\n"
              "C:\\files\\clean.exe\tOK\n"
              "C:\\files\\cut.exe\tInfected (Can't clean)\n"
              "C:\\files\\dll\\a.dll\tDeleted\n"
              "C:\\files\\kit.exe\tCleaned\n"
              "C:\\files\\mingw.exe\tCleaned\n"
              "C:\\files\\own.exe\tDeleted\n"
              "C:\\files\\x\\autorun.inf\tDeleted\n"
              "\n");
    EXPECT_EQ(Get("files/mingw.exe"), mingw);
    EXPECT_EQ(Get("files/kit.exe"), kit);
    EXPECT_EQ(Get("files/clean.exe"), mingw);
    for (const char* kept : {"files/y/AUTORUN.INF", "files/z/autorun.inf", "files/dll/b.dll",
                             "files/dll/c.dll", "files/clean.dll", "files/cut.exe"}) {
        EXPECT_TRUE(Exists(kept)) << kept;
    }
    for (const char* gone : {"files/own.exe", "files/x/autorun.inf", "files/dll/a.dll"}) {
        EXPECT_FALSE(Exists(gone)) << gone;
    }
}

}  // namespace
