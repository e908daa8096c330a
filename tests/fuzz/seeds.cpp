// Writes the fuzz targets' seed corpora, one folder per target, from the
// sample kit, the mingw-built scenario programs and small hand-made inputs:
//
//   fuzz-seeds FOLDER
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "native/plat/record_format.h"
#include "tests/support/rar_kit.h"
#include "tests/support/samples.h"

namespace {

using scx_test::Bytes;

Bytes FromText(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

bool WriteAll(const std::filesystem::path& folder, const std::vector<Bytes>& seeds) {
    std::filesystem::create_directories(folder);
    for (size_t i = 0; i < seeds.size(); ++i) {
        std::ofstream out(folder / ("seed-" + std::to_string(i)), std::ios::binary);
        out.write(reinterpret_cast<const char*>(seeds[i].data()),
                  static_cast<std::streamsize>(seeds[i].size()));
        if (!out.good()) {
            return false;
        }
    }
    return true;
}

std::vector<Bytes> PeSeeds() {
    scx_test::PeImage resources = scx_test::Pe32Program({0x55, 0x8B, 0xEC, 0xC3});
    resources.resources = {{"BIN", 103, 0x409, {1, 2, 3}}, {10, "Config", 0, Bytes(40, 0xAA)}};
    resources.directories[6] = {0x1000, 28};
    resources.directories[9] = {0x1010, 24};
    const Bytes host = scx_test::CleanProgram(1);
    return {scx_test::BuildPe(resources),
            scx_test::BuildPe(scx_test::Pe32Driver()),
            scx_test::BuildPe(scx_test::Pe64Program()),
            host,
            scx_test::CleanDll(2),
            scx_test::SluginProgram(host),
            scx_test::SluginInfectedDll(scx_test::CleanDll(2)),
            scx_test::DownadupDriver(),
            scx_test::DownadupDll(1),
            scx_test::CleanDocument()};
}

std::vector<Bytes> RarSeeds() {
    using scx_test::kRarEnd;
    using scx_test::kRarStart;
    using scx_test::RarFile;
    return {FromText(kRarStart + RarFile("a.exe", "MZ member") + kRarEnd),
            FromText(kRarStart + RarFile("locked.exe", "x", 0x30, 0x8004) +
                     RarFile("packed.exe", "y", 0x33) + RarFile("folder", "", 0x30, 0x80E0) +
                     RarFile("plain.txt", "clean member") + kRarEnd),
            FromText(kRarStart + RarFile("no-end.bin", std::string(300, 'z')))};
}

std::vector<Bytes> ScriptSeeds() {
    return {FromText("[ScanFiles]\r\nVirusName=Win32/Slugin\r\nLogFile=C:\\scan.log\r\n"
                     "C:\\files\r\n<windir>\r\n"),
            FromText("; repairs\r\n[CopyFile]\r\nSourceName=C:\\files\\host.exe\r\n"
                     "TargetName=C:\\files\\copy.exe\r\n[FullAccess]\r\n"
                     "FileName=C:\\files\\letter.doc\r\n[DeleteFile]\r\n"
                     "FileName=C:\\files\\copy.exe\r\n"),
            FromText("[DeleteService]\nServiceName=netupd\n[RegSetValue]\nHiveName=MACHINE\n"
                     "KeyName=SOFTWARE\\Test\nValueName=Name\nValue=text\n"),
            FromText("[ScanFiles]\nVirusName=Win95/Beast\nC:\\files\\letter.doc\n")};
}

std::vector<Bytes> RegistrySeeds() {
    return {FromText("SCOUREX REGISTRY 1\n"
                     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Example]\n"
                     "!time=2024-01-02T03:04:05.0000000Z\n"
                     "!owner=S-1-5-32-544\n!dacl\n!allow=S-1-5-32-544 000F003F\n"
                     "!deny=S-1-1-0 00000002 02\n"
                     "@=\"default value\"\n"
                     "\"Path\"=expand:\"%SystemRoot%\\\\x.dll\"\n"
                     "\"List\"=multi:\"a\",\"b\"\n"
                     "\"Count\":7=dword:00000001\n"
                     "\"Blob\"=hex:01,02,03,\\\n  04,05\n"
                     "\"Other\"=hex(b):00,00,00,00,00,00,00,00\n"
                     "[HKEY_USERS\\S-1-5-21-1\\Software\\%0025name]\n"
                     "\"Text\"=\"\\u00e9\\t\\\"q\\\"\"\n"),
            FromText("SCOUREX REGISTRY 1\n"
                     "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\netupd\\Parameters]\n"
                     "\"ServiceDll\"=expand:\"C:\\\\WINDOWS\\\\system32\\\\netupd.dll\"\n")};
}

std::vector<Bytes> CpuSeeds() {
    // A control byte (mode in the low two bits), eight registers, then code.
    const auto input = [](uint8_t control, const Bytes& code) {
        Bytes bytes(1 + 64, 0);
        bytes[0] = control;
        for (size_t i = 1; i < bytes.size(); ++i) {
            bytes[i] = static_cast<uint8_t>(i % 8 == 2 ? 0x20 : 0);  // addresses near 0x200000
        }
        bytes.insert(bytes.end(), code.begin(), code.end());
        return bytes;
    };
    const Bytes loop = {0x31, 0xC0, 0x40, 0x3D, 0x10, 0x00, 0x00, 0x00, 0x75, 0xF8,
                        0x01, 0x03, 0xF7, 0x23, 0x0F, 0xAF, 0xC3, 0xA4, 0xF3, 0xAB,
                        0x50, 0x58, 0xE8, 0x00, 0x00, 0x00, 0x00, 0xC3, 0xF4};
    return {input(0, {0xB8, 0x34, 0x12, 0x01, 0xD8, 0xCD, 0x21}), input(1, loop), input(2, loop),
            input(3, loop), input(3 | 0x4, {0x48, 0x0F, 0x01, 0xF8, 0x0F, 0x05, 0x0F, 0x0B})};
}

std::vector<Bytes> MachineSeeds() {
    // Reserve and commit, fill, copy, an event handle closed and duplicated,
    // paths normalised and made.
    Bytes ops = {0, 0, 0,    0,    0,    0, 0,    1, 0, 0,    0,    1, 0, 2, 2,  // allocate
                 2, 0, 0,    0,    0,    0, 0x10, 0, 0, 0x41,                    // memset
                 3, 0, 0x08, 0,    0,    0, 0,    0, 0, 0,    0x08, 0, 0, 1,     // copy
                 7, 0, 0xFF, 0xFF, 0x1F, 0, 0,                                   // event handle
                 9, 0, 0,    0,    0,    0, 0,    0, 0, 0,    2,                 // duplicate it
                 8, 0, 0};                                                       // close it
    for (const std::string path : {"C:\\a\\..\\b\\.\\c.txt ", "newdir", "\\\\?\\C:\\x::$DATA"}) {
        for (const uint8_t op : {10, 11, 13}) {
            ops.push_back(op);
            if (op == 10) {
                ops.insert(ops.end(), {1, 1, 0, 0});
            }
            ops.insert(ops.end(), path.begin(), path.end());
            ops.push_back(0);
        }
    }
    return {ops};
}

// Kit-built programs and mingw-built ones with their own entry, x86 and x64.
std::vector<Bytes> ProgramSeeds() {
    const Bytes host = scx_test::CleanProgram(1);
    std::vector<Bytes> seeds = {scx_test::BuildPe(scx_test::Pe32Program({0x55, 0x8B, 0xEC, 0xC3})),
                                scx_test::BuildPe(scx_test::Pe64Program()), host,
                                scx_test::CleanDll(2), scx_test::SluginProgram(host)};
    const std::string names = SCOUREX_SEED_PROGRAM_NAMES;
    for (size_t at = 0; at <= names.size();) {
        const size_t end = std::min(names.find(',', at), names.size());
        for (const char* build : {"-x86.exe", "-x64.exe"}) {
            std::ifstream in(
                std::string(SCOUREX_SEED_PROGRAMS) + "/" + names.substr(at, end - at) + build,
                std::ios::binary);
            Bytes program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (program.empty()) {
                std::fprintf(stderr, "fuzz-seeds: no %s%s\n", names.substr(at, end - at).c_str(),
                             build);
                std::exit(1);
            }
            seeds.push_back(std::move(program));
        }
        at = end + 1;
    }
    return seeds;
}

// A record of each kind in the current format, and the earlier formats a
// kill under an earlier release may have left.
std::vector<Bytes> RecordSeeds() {
    const std::u16string path = u"\\??\\D:\\files\\a.exe";
    const std::u16string aside = u"\\??\\D:\\files\\zamtor0123456789ABCDEF.orig";
    const std::u16string copy = u"\\??\\D:\\files\\zamtor0123456789ABCDE0.heal";
    const std::u16string temporary = u"\\SystemRoot\\Temp\\zamtor00FF.tmp";
    const auto bytes = [](const std::u16string& text) {
        return static_cast<uint32_t>(text.size() * 2);
    };
    plat::record::Made made{{0x1234, 0x5678}, 0x42, {0xCAFEF00D, true}, false, {}, {}};
    Bytes madeBytes(plat::record::MadeLength(bytes(copy)));
    plat::record::EncodeMade(made, copy.data(), bytes(copy), madeBytes.data());
    // A copy whose bytes were final, where ids do not last.
    plat::record::Made known = made;
    known.contentsKnown = true;
    known.contents.size = 6016;
    for (size_t i = 0; i < sizeof known.contents.digest; ++i) {
        known.contents.digest[i] = static_cast<uint8_t>(0xA5 ^ i);
    }
    Bytes knownBytes(plat::record::MadeLength(bytes(copy)));
    plat::record::EncodeMade(known, copy.data(), bytes(copy), knownBytes.data());
    Bytes temporaryBytes(plat::record::MadeLength(bytes(temporary)));
    plat::record::EncodeMade(made, temporary.data(), bytes(temporary), temporaryBytes.data());
    plat::record::Aside moved{};
    moved.file = {0x1234, 0x5678};
    moved.copy = {0x1235, 0x5678};
    moved.attributes = 0x21;
    moved.contentsKnown = true;
    moved.folder = 0x42;
    moved.contents.size = 8;
    moved.shortName[0] = u'A';
    moved.volume = {0xCAFEF00D, true};
    Bytes asideBytes(plat::record::AsideLength(bytes(aside), bytes(path)));
    plat::record::EncodeAside(moved, aside.data(), bytes(aside), path.data(), bytes(path),
                              asideBytes.data());
    // Owner Everyone, a DACL of one entry letting Everyone read.
    const Bytes descriptor = {1, 0, 4,  0x80, 20, 0, 0, 0,    0, 0, 0, 0, 0, 0, 0,  0, 32, 0, 0, 0,
                              1, 1, 0,  0,    0,  0, 0, 1,    0, 0, 0, 0, 2, 0, 28, 0, 1,  0, 0, 0,
                              0, 0, 20, 0,    0,  0, 0, 0x80, 1, 1, 0, 0, 0, 0, 0,  1, 0,  0, 0, 0};
    plat::record::Grant grant{};
    grant.file = {0x1234, 0x5678};
    grant.size = 100;
    grant.attributesKnown = true;
    grant.attributes = 1;
    Bytes grantBytes(
        plat::record::GrantLength(static_cast<uint32_t>(descriptor.size()), bytes(path)));
    plat::record::EncodeGrant(grant, descriptor.data(), static_cast<uint32_t>(descriptor.size()),
                              path.data(), bytes(path), grantBytes.data());
    plat::record::Spoiled spoiled{{0x1234, 0x5678}, 0x42, {0xCAFEF00D, true}, {}};
    Bytes spoiledBytes(plat::record::SpoiledLength(bytes(path)));
    plat::record::EncodeSpoiled(spoiled, path.data(), bytes(path), spoiledBytes.data());
    // The earlier made format: mark, identity, path.
    Bytes made2 = FromText("ScxMade2");
    made2.resize(24);
    const auto* units = reinterpret_cast<const uint8_t*>(copy.data());
    made2.insert(made2.end(), units, units + bytes(copy));
    // The formats before the length and checksum: the fields as they are,
    // under the earlier marks.
    const auto unsealed = [](const Bytes& sealed, const char* magic) {
        Bytes earlier = FromText(magic);
        earlier.insert(earlier.end(), sealed.begin() + 16, sealed.end());
        return earlier;
    };
    // The made format before the contents: its fields but those, sealed.
    Bytes made5 = FromText("ScxMade5");
    made5.resize(16);
    made5.insert(made5.end(), madeBytes.begin() + 16, madeBytes.begin() + 48);
    made5.insert(made5.end(), madeBytes.begin() + 88, madeBytes.end());
    const auto length = static_cast<uint32_t>(made5.size());
    std::copy_n(reinterpret_cast<const uint8_t*>(&length), 4, made5.begin() + 8);
    const uint32_t checksum = plat::record::Crc32c(made5.data(), made5.size());
    std::copy_n(reinterpret_cast<const uint8_t*>(&checksum), 4, made5.begin() + 12);
    // A record of a file moved aside cut within the NUL between its paths:
    // half a unit at its end.
    const Bytes cutAside(asideBytes.begin(), asideBytes.end() - bytes(path) - 1);
    return {madeBytes,
            knownBytes,
            temporaryBytes,
            asideBytes,
            grantBytes,
            spoiledBytes,
            made2,
            made5,
            unsealed(made5, "ScxMade4"),
            unsealed(asideBytes, "ScxAsid5"),
            unsealed(grantBytes, "ScxGrnt2"),
            Bytes{},
            FromText("ScxAsid"),
            cutAside};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz-seeds FOLDER\n");
        return 2;
    }
    const std::filesystem::path folder(argv[1]);
    const struct {
        const char* target;
        std::vector<Bytes> seeds;
    } corpora[] = {{"pe", PeSeeds()},           {"rar", RarSeeds()},
                   {"script", ScriptSeeds()},   {"registry", RegistrySeeds()},
                   {"cpu", CpuSeeds()},         {"machine", MachineSeeds()},
                   {"program", ProgramSeeds()}, {"records", RecordSeeds()}};
    for (const auto& corpus : corpora) {
        if (!WriteAll(folder / corpus.target, corpus.seeds)) {
            std::fprintf(stderr, "fuzz-seeds: cannot write %s\n", corpus.target);
            return 1;
        }
    }
    return 0;
}
