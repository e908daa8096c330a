// The synthetic samples as independent readers see them: the compound files
// through olefile, the PE samples through pefile (Debian's python3 has both).
#include <gtest/gtest.h>

#include <string>

#include "tests/support/samples.h"
#include "tests/support/standin_root.h"

namespace {

using scx_test::Bytes;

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
}

}  // namespace
