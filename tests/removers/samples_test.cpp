// The synthetic samples as independent readers see them: the compound files
// through olefile, the PE samples through pefile (Debian's python3 has both).
#include <gtest/gtest.h>

#include <string>

#include "tests/removers/fixture.h"
#include "tests/support/samples.h"
#include "tests/support/standin_root.h"

namespace {

using scx_test::Bytes;
using scx_test::RemoverRun;

constexpr const char* kReadScript = R"(import sys, olefile, pefile
path = sys.argv[1]
if olefile.isOleFile(path):
    ole = olefile.OleFileIO(path, raise_defects=olefile.DEFECT_INCORRECT)
    for entry in ole.listdir():
        data = ole.openstream(entry).read()
        print("stream %s %d %s" % ("/".join(entry), len(data), data[:37].decode()))
    print("bytes 0x2006 %s" % ole.openstream("WordDocument").read()[0x2006:0x200A].hex())
else:
    pe = pefile.PE(path)
    o = pe.OPTIONAL_HEADER
    print("dll %d driver %d entry %x overlay %d" % (pe.is_dll(), pe.is_driver(),
          o.AddressOfEntryPoint, len(pe.get_overlay() or b"")))
    print("entry bytes %s" % pe.get_data(o.AddressOfEntryPoint, 6).hex())
    for w in pe.get_warnings():
        print("warning " + w)
)";

std::string Read(const Bytes& sample) {
    return scx_test::RunHostPython(kReadScript, std::string(sample.begin(), sample.end()));
}

TEST(Samples, DocumentsAreCompoundFiles) {
    EXPECT_EQ(Read(scx_test::CleanDocument()),
              "stream WordDocument 49152 A clean document of the Scourex demo.\n"
              "bytes 0x2006 00000000\n");
    // Beast's second block lies in the stream, where the document had zeros.
    EXPECT_EQ(Read(scx_test::BeastDocument(scx_test::CleanDocument())),
              "stream WordDocument 49152 A clean document of the Scourex demo.\n"
              "bytes 0x2006 a84d4000\n");
}

TEST(Samples, InfectedProgramsKeepTheirHostsHeaders) {
    EXPECT_EQ(Read(scx_test::SluginProgram(scx_test::CleanProgram(1))),
              "dll 0 driver 0 entry 1000 overlay 94691\nentry bytes 60e800000000\n");
    EXPECT_EQ(Read(scx_test::SluginInfectedDll(scx_test::CleanDll(2))),
              "dll 1 driver 0 entry 1000 overlay 12288\nentry bytes 60e800000000\n");
    EXPECT_EQ(Read(scx_test::SluginDroppedDll()).substr(0, 25), "dll 1 driver 0 entry 1000");
    EXPECT_EQ(Read(scx_test::DownadupDriver()).substr(0, 14), "dll 0 driver 1");
    EXPECT_EQ(Read(scx_test::DownadupDll(1)).substr(0, 14), "dll 1 driver 0");
    const Bytes sality = scx_test::SalityDriver();
    EXPECT_EQ(Read(sality).substr(0, 14), "dll 0 driver 1");
    EXPECT_EQ(sality.size(), 5941u);
}

TEST(Samples, TheEmulatedSamplesAreProgramsStartingWhereTheirFamiliesDo) {
    const Bytes host = scx_test::RunningProgram(5);
    const uint32_t code = scx_test::EntryFileOffset(host);
    // The host's three calls go through these slots.
    EXPECT_EQ(scx_test::RunHostPython(R"(import sys, pefile
pe = pefile.PE(sys.argv[1])
for entry in pe.DIRECTORY_ENTRY_IMPORT:
    for symbol in entry.imports:
        print("%s %s %x" % (entry.dll.decode(), symbol.name.decode(), symbol.address))
print(pe.get_data(pe.OPTIONAL_HEADER.AddressOfEntryPoint, 20).hex())
)",
                                      std::string(host.begin(), host.end())),
              "kernel32.dll GetVersion 402038\n"
              "kernel32.dll GetTickCount 40203c\n"
              "kernel32.dll ExitProcess 402040\n"
              "ff1538204000ff153c2040006a00ff1540204000\n");
    EXPECT_EQ(Read(scx_test::PariteProgram(host, code + 0x100, code + 0x180)),
              "dll 0 driver 0 entry 3000 overlay 0\nentry bytes be11304000b9\n"
              "warning Suspicious flags set for section 2. Both IMAGE_SCN_MEM_WRITE and "
              "IMAGE_SCN_MEM_EXECUTE are set. This might indicate a packed executable.\n");
    // The packed host keeps its zeros.
    EXPECT_EQ(Read(scx_test::ProtectorProgram(host)),
              "dll 0 driver 0 entry 1000 overlay 0\nentry bytes 558bec83c4e0\n"
              "warning Byte 0x00 makes up 60.0694% of the file's contents. This may indicate "
              "truncation / malformation.\n");
}

// The demo's samples of the emulating families: each remover follows its
// sample in the emulated machine and gives the host back byte for byte; the
// clean program, which runs to its end there, is emulated and left alone.
TEST_F(RemoverRun, TheDemosEmulatedSamplesHealToTheirHosts) {
    const Bytes chess = scx_test::RunningProgram(5);
    const Bytes cards = scx_test::RunningProgram(6);
    const Bytes dice = scx_test::RunningProgram(7);
    const uint32_t code = scx_test::EntryFileOffset(chess);
    Put("games/chess.exe", scx_test::PariteProgram(chess, code + 0x100, code + 0x180));
    Put("games/cards.exe", scx_test::ProtectorProgram(cards));
    Put("games/dice.exe", dice);
    EXPECT_EQ(RunRemover(u"rmparite", {u"C:\\games"}),
              "Log from Scourex (Win32/Parite)\n\n"
              "C:\\games\\cards.exe\tOK\n"
              "C:\\games\\chess.exe\tCleaned\n"
              "C:\\games\\dice.exe\tOK\n"
              "\n");
    EXPECT_EQ(Get("games/chess.exe"), chess);
    EXPECT_NE(Get("games/cards.exe"), cards);
    const std::string before = RunRemover(u"rmprtctr", {u"C:\\games"});
    EXPECT_EQ(before.substr(before.find("Log from Scourex (Packed")),
              "Log from Scourex (Packed.Protector.C)\n\n"
              "C:\\games\\cards.exe\tCleaned\n"
              "C:\\games\\chess.exe\tOK\n"
              "C:\\games\\dice.exe\tOK\n"
              "\n");
    EXPECT_EQ(Get("games/chess.exe"), chess);
    EXPECT_EQ(Get("games/cards.exe"), cards);
    EXPECT_EQ(Get("games/dice.exe"), dice);
}

}  // namespace
