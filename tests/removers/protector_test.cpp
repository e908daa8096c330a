// Protector, the default remover: the host decoded from the packer's last
// section and written over the file; every other program only emulated to
// its entry point.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "removers/removers.h"
#include "tests/removers/fixture.h"
#include "tests/removers/pe_edit.h"
#include "tests/support/samples.h"
#include "tests/support/standin_root.h"

namespace {

using scx_test::Bytes;
using scx_test::Engine;
using scx_test::RemoverRun;

constexpr uint32_t kStoredAt = 0x20;

// The packer's prologue: offset of the stored image in the last section,
// its size and the key byte; 64 bytes in all.
Bytes Prologue(uint32_t offset, uint32_t size, uint8_t key) {
    Bytes code = {0x55, 0x8B, 0xEC, 0x83, 0xC4, 0xE0};
    const uint32_t values[] = {offset, size, 0x12345678, 0x21, key};
    const uint8_t slots[] = {0xFC, 0xF8, 0xF4, 0xF0, 0xEC};
    for (size_t i = 0; i < 5; ++i) {
        code.insert(code.end(), {0xC7, 0x45, slots[i]});
        code.resize(code.size() + 4);
        scx_test::Put32(code, code.size() - 4, values[i]);
    }
    code.insert(code.end(), {0x33, 0xC0, 0xC9, 0xC3});
    code.resize(64, 0x90);
    return code;
}

Bytes Encode(Bytes image, uint8_t key) {
    for (uint8_t& byte : image) {
        if (byte != 0 && byte != key) {
            byte ^= key;
        }
    }
    return image;
}

// A packed program: the prologue at its entry, the host encoded in its last
// section. `size` stands in the prologue in place of the host's size.
Bytes Packed(const Bytes& host, uint8_t key, std::optional<uint32_t> size = std::nullopt,
             Bytes stored = {}) {
    if (stored.empty()) {
        stored = Encode(host, key);
    }
    scx_test::PeImage image =
        scx_test::Pe32Program(Prologue(kStoredAt, size.value_or(uint32_t(host.size())), key));
    image.sections.push_back({".idata", {}, scx_test::PeContent::Imports});
    Bytes last(kStoredAt + stored.size(), 0xCC);
    std::copy(stored.begin(), stored.end(), last.begin() + kStoredAt);
    image.sections.push_back({".packed", last});
    return scx_test::BuildPe(image);
}

// A host that holds the key byte and zeros.
Bytes KitHost() {
    Bytes host = scx_test::CleanProgram(21, 0x800);
    EXPECT_NE(std::find(host.begin(), host.end(), 0x5A), host.end());
    return host;
}

TEST(Protector, DecodedHostsReplaceTheFile) {
    const Bytes hosts[] = {scx_test::MingwHost("host.exe"), KitHost()};
    for (const Bytes& host : hosts) {
        for (const uint8_t key : {0x5A, 0x01}) {
            SCOPED_TRACE(key);
            Engine engine(u"rmprtctr");
            engine.Scan(Packed(host, key));
            EXPECT_EQ(engine.status(), TaskStatusInfected);
            ASSERT_EQ(engine.action(), uint32_t(RemoverActionHeal));
            EXPECT_EQ(engine.Heal(), kResultSuccess);
            EXPECT_EQ(engine.healed, host);
        }
    }
}

// pefile's reading of a packed sample and of what its heal gave.
TEST(Protector, PefileReadsTheSampleAndTheResult) {
    constexpr const char* kScript = R"(o = pe.OPTIONAL_HEADER
last = pe.sections[-1]
print("machine %x sections %d warnings %d" % (pe.FILE_HEADER.Machine, len(pe.sections),
      len(pe.get_warnings())))
if last.Name.rstrip(b"\0") == b".packed":
    code = pe.get_data(o.AddressOfEntryPoint, 64)
    print("prologue %s offset %x size %d key %02x" % (code[:6].hex(), int.from_bytes(code[9:13], "little"),
          int.from_bytes(code[16:20], "little"), code[37]))
)";
    const Bytes host = scx_test::MingwHost("host.exe");
    const Bytes sample = Packed(host, 0x5A);
    EXPECT_EQ(scx_test::Pefile(sample, kScript),
              "machine 14c sections 3 warnings 0\nprologue 558bec83c4e0 offset 20 size " +
                  std::to_string(host.size()) + " key 5a\n");
    Engine engine(u"rmprtctr");
    engine.Scan(sample);
    ASSERT_EQ(engine.Heal(), kResultSuccess);
    EXPECT_EQ(scx_test::Pefile(engine.healed, kScript), "machine 14c sections 9 warnings 0\n");
}

TEST(Protector, EdgeCases) {
    const Bytes host = KitHost();
    Bytes noPe = host;
    noPe[scx_test::Get32(host, 0x3C)] = 'Q';
    Bytes wideLfanew = host;
    scx_test::Put32(wideLfanew, 0x3C, uint32_t(host.size()) - 4);
    Bytes amd64 = host;
    scx_test::Put16(amd64, scx_test::Get32(host, 0x3C) + 4, 0x8664);
    const struct {
        const char* name;
        Bytes sample;
        uint32_t action;
        uint32_t heal;
    } cases[] = {
        {"a stored size of 0 deletes", Packed(host, 0x5A, 0u), RemoverActionDelete, 0},
        {"no PE signature", Packed(noPe, 0x5A), RemoverActionHeal, kResultProtectorRefused},
        {"e_lfanew past the image", Packed(wideLfanew, 0x5A), RemoverActionHeal,
         kResultProtectorRefused},
        {"another machine", Packed(amd64, 0x5A), RemoverActionHeal, kResultProtectorRefused},
        {"no MZ", Packed(host, 0x5A, std::nullopt, Bytes(host.size(), 0x11)), RemoverActionHeal,
         kResultProtectorRefused},
        {"a range past the end of the file", Packed(host, 0x5A, 0x7FFFFFF0u), RemoverActionHeal,
         kResultProtectorRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine(u"rmprtctr");
        engine.Scan(c.sample);
        EXPECT_EQ(engine.status(), TaskStatusInfected);
        ASSERT_EQ(engine.action(), c.action);
        if (c.action == RemoverActionHeal) {
            EXPECT_EQ(engine.Heal(), c.heal);
        }
    }
}

TEST(Protector, CleanFilesAreOnlyEmulated) {
    const struct {
        Bytes file;
        uint32_t action;
    } cases[] = {
        {scx_test::MingwHost("host.exe"), RemoverActionEmulate},
        {scx_test::CleanProgram(22), RemoverActionEmulate},
        {scx_test::MingwHost("host_dll.dll"), RemoverActionNothing},
        {scx_test::CleanDll(23), RemoverActionNothing},
    };
    for (const auto& c : cases) {
        Engine engine(u"rmprtctr");
        engine.Scan(c.file);
        EXPECT_EQ(engine.status(), TaskStatusOk);
        EXPECT_EQ(engine.action(), c.action);
    }
}

TEST_F(RemoverRun, ProtectorHealsAndTheDefaultRunChangesNothingElse) {
    const Bytes host = scx_test::MingwHost("host.exe");
    const Bytes clean[] = {scx_test::MingwHost("host.exe"), scx_test::CleanProgram(24),
                           scx_test::MingwHost("host_dll.dll"), scx_test::CleanDll(25)};
    Put("files/a.exe", clean[0]);
    Put("files/b.exe", clean[1]);
    Put("files/c.dll", clean[2]);
    Put("files/d.dll", clean[3]);
    Put("files/packed.exe", Packed(host, 0x5A));
    Put("files/spoiled.exe", Packed(host, 0x5A, std::nullopt, Bytes(host.size(), 0x11)));
    Put("files/empty.exe", Packed(host, 0x5A, 0u));
    const Bytes spoiled = Get("files/spoiled.exe");
    EXPECT_EQ(RunRemover(u"rmprtctr", {u"C:\\files"}),
              "Log from Scourex (Packed.Protector.C)\n\n"
              "C:\\files\\a.exe\tOK\n"
              "C:\\files\\b.exe\tOK\n"
              "C:\\files\\empty.exe\tDeleted\n"
              "C:\\files\\packed.exe\tCleaned\n"
              "C:\\files\\spoiled.exe\tCan't clean\n"
              "\n");
    EXPECT_EQ(Get("files/a.exe"), clean[0]);
    EXPECT_EQ(Get("files/b.exe"), clean[1]);
    EXPECT_EQ(Get("files/c.dll"), clean[2]);
    EXPECT_EQ(Get("files/d.dll"), clean[3]);
    EXPECT_EQ(Get("files/packed.exe"), host);
    EXPECT_EQ(Get("files/spoiled.exe"), spoiled);
    EXPECT_FALSE(Exists("files/empty.exe"));
}

}  // namespace
