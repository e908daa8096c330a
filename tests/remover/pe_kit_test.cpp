#include <gtest/gtest.h>

#include <sstream>

#include "remover/engine.h"
#include "tests/support/pe_kit.h"
#include "tests/support/standin_root.h"

namespace {

using scx_test::Bytes;
using scx_test::BuildPe;
using scx_test::PeImage;
using scx_test::PeLayout;

// Prints what pefile reads from a file, one fact a line, and every warning.
constexpr const char* kDumpScript = R"(import sys, pefile
pe = pefile.PE(sys.argv[1])
o = pe.OPTIONAL_HEADER
print("machine %x magic %x base %x entry %x image %x headers %x subsystem %d" % (
    pe.FILE_HEADER.Machine, o.Magic, o.ImageBase, o.AddressOfEntryPoint, o.SizeOfImage,
    o.SizeOfHeaders, o.Subsystem))
print("dll %d driver %d" % (pe.is_dll(), pe.is_driver()))
for s in pe.sections:
    print("section %s %x %x %x %x" % (s.Name.rstrip(b"\0").decode(), s.VirtualAddress,
          s.Misc_VirtualSize, s.SizeOfRawData, s.PointerToRawData))
for d in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
    print("import %s %s" % (d.dll.decode(), ",".join(i.name.decode() for i in d.imports)))
def key(e):
    return str(e.name) if e.name is not None else "#%d" % e.id
for t in getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None).entries if hasattr(pe, "DIRECTORY_ENTRY_RESOURCE") else []:
    for n in t.directory.entries:
        for l in n.directory.entries:
            data = pe.get_data(l.data.struct.OffsetToData, l.data.struct.Size)
            print("resource %s %s %d %s" % (key(t), key(n), l.id, data.hex()))
for b in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []):
    print("relocations %x %d" % (b.struct.VirtualAddress, len(b.entries)))
for w in pe.get_warnings():
    # A content guess, not a fault of the layout: small samples are mostly padding.
    if not w.startswith("Byte 0x00 makes up"):
        print("warning " + w)
)";

std::string RunPefile(const Bytes& image) {
    return scx_test::RunHostPython(kDumpScript, std::string(image.begin(), image.end()));
}

std::string Hex(uint64_t value) {
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

std::string SectionLine(const std::string& name, const PeLayout& layout, size_t i) {
    return "section " + name + " " + Hex(layout.virtualAddress[i]) + " " +
           Hex(layout.virtualSize[i]) + " " + Hex(layout.rawSize[i]) + " " +
           Hex(layout.rawPointer[i]) + "\n";
}

TEST(PeKit, ImagesAreValidForAnIndependentParser) {
    PeImage program = scx_test::Pe32Program({0x55, 0x8B, 0xEC, 0xC3});
    program.imports.push_back({"user32.dll", {"MessageBoxA", "wsprintfA"}});
    program.resources = {{"BIN", 103, 0x409, {1, 2, 3}},
                         {10, "Config", 0, {0xAA}},
                         {10, 7, 0x407, {4, 5, 6, 7, 8}}};
    program.overlay = {9, 9, 9};
    PeLayout layout;
    const std::string dump = RunPefile(BuildPe(program, &layout));
    const std::string expected =
        "machine 14c magic 10b base 400000 entry 1000 image " + Hex(layout.sizeOfImage) +
        " headers 200 subsystem 2\n"
        "dll 0 driver 0\n" +
        SectionLine(".text", layout, 0) + SectionLine(".idata", layout, 1) +
        SectionLine(".rsrc", layout, 2) +
        "import kernel32.dll ExitProcess\n"
        "import user32.dll MessageBoxA,wsprintfA\n"
        "resource BIN #103 1033 010203\n"
        "resource #10 Config 0 aa\n"
        "resource #10 #7 1031 0405060708\n";
    EXPECT_EQ(dump, expected);
}

TEST(PeKit, OtherShapesAreValidToo) {
    struct Case {
        const char* name;
        PeImage image;
        std::string facts;
    };
    PeImage wide = scx_test::Pe64Program();
    wide.resources = {{3, 1, 0x409, {7}}};
    const Case cases[] = {
        {"dll", scx_test::Pe32Dll(), "machine 14c magic 10b base 10000000 entry 1000"},
        {"driver", scx_test::Pe32Driver(), "machine 14c magic 10b base 10000 entry 1000"},
        {"x64", wide, "machine 8664 magic 20b base 140000000 entry 1000"},
    };
    for (const Case& c : cases) {
        const std::string dump = RunPefile(BuildPe(c.image));
        EXPECT_EQ(dump.rfind(c.facts, 0), 0u) << c.name << "\n" << dump;
        EXPECT_EQ(dump.find("warning"), std::string::npos) << c.name << "\n" << dump;
    }
    const std::string driver = RunPefile(BuildPe(scx_test::Pe32Driver()));
    EXPECT_NE(driver.find("subsystem 1\ndll 0 driver 1\n"), std::string::npos) << driver;
    EXPECT_NE(driver.find("import ntoskrnl.exe DbgPrint\nrelocations 1000 2\n"), std::string::npos)
        << driver;
    EXPECT_NE(RunPefile(BuildPe(wide)).find("import kernel32.dll ExitProcess\nresource #3 #1 1033 07\n"),
              std::string::npos);
    EXPECT_NE(RunPefile(BuildPe(scx_test::Pe32Dll())).find("dll 1"), std::string::npos);
}

TEST(PeKit, ExactRawLayout) {
    PeImage image;
    image.sections.push_back({".a", Bytes(0x10, 1)});
    image.sections.push_back({".b", Bytes(0x10, 2)});
    image.sections[1].rawSize = 0x30;
    image.sections[1].virtualSize = 0x2000;
    PeLayout layout;
    const Bytes file = BuildPe(image, &layout);
    EXPECT_EQ(layout.rawPointer[0], 0x200u);
    EXPECT_EQ(layout.rawSize[0], 0x200u);
    EXPECT_EQ(layout.rawPointer[1], 0x400u);
    EXPECT_EQ(file.size(), 0x430u);
    EXPECT_EQ(file[0x20F], 1);
    EXPECT_EQ(file[0x210], 0);  // padding to the file alignment is zeros
    EXPECT_EQ(file[0x42F], 0);
    EXPECT_EQ(layout.sizeOfImage, 0x4000u);
}

TEST(PeKit, SignatureBytesMatchTheirSignature) {
    EXPECT_EQ(scx_test::SignatureBytes("E8----0000", 0xAB), (Bytes{0xE8, 0xAB, 0xAB, 0, 0}));
    EXPECT_EQ(scx_test::SignatureBytes("5--5", 0xAB), (Bytes{0x5B, 0xA5}));
    EXPECT_EQ(scx_test::SignatureBytes("??C390"), (Bytes{0xC3, 0x90}));
    EXPECT_EQ(scx_test::SignatureBytes("??C390", 0x11, true), (Bytes{0x11, 0xC3, 0x90}));
    for (const char* signature : {"60E8000000005D--ED", "??e8-0-f??90", "8B--5-C3"}) {
        for (const bool slip : {false, true}) {
            const Bytes bytes = scx_test::SignatureBytes(signature, 0x66, slip);
            EXPECT_TRUE(MatchHexSignature(bytes.data(), bytes.size(), signature)) << signature;
        }
    }
}

}  // namespace
