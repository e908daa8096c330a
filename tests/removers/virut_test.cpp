// Virut: the iframe test and the page heal, the program heal on set state,
// and whole runs over kit and mingw-built hosts whose stand-in bodies check
// the hooks' answers themselves (a wrong answer keeps them from returning to
// the host, and the file from being cleaned).
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include <Zydis/Zydis.h>

#include "machine/emu.h"
#include "removers/config.h"
#include "removers/removers.h"
#include "tests/remover/memory_file.h"
#include "tests/removers/fixture.h"
#include "tests/removers/virut_samples.h"

namespace {

using scx_test::Bytes;
using scx_test::Engine;
using scx_test::RemoverRun;

RemoverVirut::Data& DataOf(Engine& engine) {
    return reinterpret_cast<RemoverVirut::Record*>(engine.run().Descriptor())->data;
}

Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

TEST(Virut, IframeTag) {
    const std::string url = RemoverVirut::kIframeUrl;
    const std::string open = "<iframe src=\"" + url + "/x\">";
    const std::string close = "</iframe>";
    const std::string at99 = open + std::string(99 - open.size(), ' ') + close;
    const std::string at100 = open + std::string(100 - open.size(), ' ') + close;
    const struct {
        const char* name;
        std::string text;
        bool match;
        uint64_t end;
    } cases[] = {
        {"plain", open + close + "<p>", true, open.size() + 9},
        {"any case", "<IFRAME SRC=\"HTTP://EXAMPLE.ORG/\"></IfRaMe>", true, 43},
        {"colon entity", "<iframe src=\"http&#58;//example.org/\"></iframe>", true, 47},
        {"letter entity", "<iframe src=\"&#104;ttp://example.org/\"></iframe>", true, 48},
        {"70 characters cut at 63",
         "<iframe src=\"" + url + "/" + std::string(51, 'a') + "\"></iframe>", true,
         13 + 70 + 2 + 9},
        {"another address", "<iframe src=\"http://example.com/\"></iframe>", false, 0},
        {"single quotes", "<iframe src='" + url + "/'></iframe>", false, 0},
        {"no quote", "<iframe src=" + url + "/></iframe>", false, 0},
        {"close at 99", at99, true, 108},
        {"close at 100", at100, false, 0},
        {"CR LF swallowed", open + close + "\r\n<p>", true, open.size() + 11},
        {"LF swallowed", open + close + "\n\n", true, open.size() + 10},
        {"CR swallowed", open + close + "\r\r", true, open.size() + 10},
        {"digits past the window", "<iframe src=\"&#" + std::string(2100, '1'), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine(u"rmvirut");
        // Exactly the bytes a search guarantees past the position.
        Bytes bytes = Text(c.text);
        bytes.resize(2049);
        EXPECT_EQ(RemoverVirut::MatchIframeTag(&engine.run(), bytes.data(), 1000), c.match);
        EXPECT_EQ(DataOf(engine).iframeStart, c.match ? 1000u : 0u);
        EXPECT_EQ(DataOf(engine).iframeEnd, c.match ? 1000 + c.end : 0u);
    }
}

TEST(Virut, PageLosesOneIframePerHeal) {
    const std::string before = "<html><body>\r\n";
    const std::string iframe = "<iframe src=\"http://example.org/a\" width=0></iframe>\r\n";
    const std::string after = "<p>text</p></body></html>\r\n";
    Engine engine(u"rmvirut");
    engine.Scan(Text(before + iframe + iframe + after));
    EXPECT_EQ(engine.status(), TaskStatusInfected);
    EXPECT_EQ(engine.action(), uint32_t(RemoverActionHeal));
    EXPECT_EQ(engine.Heal(), kRemoverCleanedScanAgain);
    EXPECT_EQ(engine.healed, Text(before + iframe + after));

    engine.Scan(Text("<html><p>no iframe</p></html>"));
    EXPECT_EQ(engine.status(), TaskStatusOk);
    EXPECT_EQ(engine.action(), uint32_t(RemoverActionNothing));

    // A tail above 16 MB is not moved.
    std::string page = before + iframe;
    page.resize(page.size() + 0x1000001, 'a');
    engine.Scan(Text(page));
    EXPECT_EQ(engine.Heal(), kResultOutOfMemory);
}

// The state a return to the host leaves for the heal of an infected kit host.
// The kit host with its NT headers at 0x10, inside the DOS header.
Bytes LowHeaders() {
    Bytes host = scx_test::VirutKitHost();
    const uint32_t lfanew = scx_test::Get32(host, 0x3C);
    const uint32_t headers =
        24 + scx_test::Get16(host, lfanew + 20) + 40 * uint32_t(scx_test::Get16(host, lfanew + 6));
    Bytes low = host;
    std::copy(host.begin() + lfanew, host.begin() + lfanew + headers, low.begin() + 0x10);
    std::fill(low.begin() + 0x10 + headers, low.begin() + lfanew + headers, 0);
    // e_lfanew is BaseOfCode now.
    scx_test::Put32(low, 0x3C, 0x10);
    return low;
}

struct ProgramHeal {
    explicit ProgramHeal(Bytes kitHost = scx_test::VirutKitHost()) : host(std::move(kitHost)) {
        const scx_test::VirutLayout layout = scx_test::VirutLayoutOf(host);
        RemoverVirut::Data& data = DataOf(engine);
        data.lastSectionStart = layout.bodyAddress - 0x200;
        data.bodyStart = layout.bodyAddress;
        data.bodyEnd = layout.bodyAddress + scx_test::kVirutBodyMinimum + 64;
        data.bodyLow = layout.bodyAddress;
        data.bodyAreaOffset = layout.bodyOffset;
        data.bodyAreaLength = scx_test::kVirutBodyMinimum + 64;
        data.decryptorStart = layout.bodyAddress;
        data.decryptorStartOffset = layout.bodyOffset;
        data.decryptorStartRoom = 0x200;
        data.hostEntry = layout.hostEntry;
        engine.run().fileKind = FileKindPeProgram;
    }
    uint32_t Heal(const Bytes& sample) {
        auto stream = scx_test::MemoryFile(sample);
        const uint32_t result = RemoverVirut::Heal(&engine.run(), stream.get());
        healed = scx_test::StreamBytes(*stream);
        return result;
    }
    RemoverVirut::Data& data() { return DataOf(engine); }

    Engine engine{u"rmvirut"};
    Bytes host;
    Bytes infected = scx_test::VirutInfect(host, Bytes(scx_test::kVirutBodyMinimum, 0x90));
    Bytes healed;
};

TEST(Virut, ProgramHealOnSetState) {
    {
        SCOPED_TRACE("the entry point changed");
        ProgramHeal heal;
        EXPECT_EQ(heal.Heal(heal.infected), kRemoverCleanedScanAgain);
        EXPECT_EQ(heal.healed, heal.host);
    }
    {
        SCOPED_TRACE("no mark");
        ProgramHeal heal;
        Bytes sample = heal.infected;
        scx_test::Put16(sample, 0x20, 0);
        EXPECT_EQ(heal.Heal(sample), kRemoverCleanedScanAgain);
        EXPECT_EQ(heal.healed, heal.host);
    }
    {
        SCOPED_TRACE("headers inside the DOS header");
        ProgramHeal heal(LowHeaders());
        // The words are the file header's there: they stay.
        EXPECT_EQ(heal.Heal(heal.infected), kRemoverCleanedScanAgain);
        Bytes expected = heal.host;
        scx_test::Put16(expected, 0x20, scx_test::kVirutMark);
        EXPECT_EQ(heal.healed, expected);
    }
    {
        SCOPED_TRACE("restored entry bytes");
        ProgramHeal heal;
        const scx_test::VirutLayout layout = scx_test::VirutLayoutOf(heal.host);
        RemoverVirut::Data& data = heal.data();
        data.decryptorStart = data.hostEntry = layout.hostEntry;
        data.decryptorStartOffset = 0x200;  // the kit's .text
        Bytes sample = heal.infected;
        scx_test::Put32(sample, scx_test::Get32(sample, 0x3C) + 24 + 16, 0x1000);
        std::copy(sample.begin() + 0x200, sample.begin() + 0x200 + 384, data.entryBytes);
        std::copy(sample.begin() + 0x200, sample.begin() + 0x200 + 384, data.returnedBytes);
        data.returnedBytes[0] = 0x55;
        data.returnedBytes[5] = 0x66;
        data.returnedCount = 384;
        Bytes expected = heal.host;
        expected[0x200] = 0x55;
        expected[0x205] = 0x66;
        EXPECT_EQ(heal.Heal(sample), kRemoverCleanedScanAgain);
        EXPECT_EQ(heal.healed, expected);
        // Past its section's raw data nothing is written.
        data.decryptorStartRoom = 5;
        EXPECT_EQ(heal.Heal(sample), kResultRepairDataNotFound);
        EXPECT_EQ(heal.healed, sample);
        data.decryptorStartOffset = 0xFFFFFFFF;
        data.decryptorStartRoom = 0x200;
        EXPECT_EQ(heal.Heal(sample), kResultRepairDataNotFound);
        EXPECT_EQ(heal.healed, sample);
    }
    {
        SCOPED_TRACE("decryptor area");
        ProgramHeal heal;
        RemoverVirut::Data& data = heal.data();
        data.entryWindowLow = heal.data().hostEntry + 1;
        data.decryptorAreaOffset = 0x201;
        data.decryptorAreaLength = 2;
        Bytes expected = heal.host;
        expected[0x201] = expected[0x202] = 0;
        EXPECT_EQ(heal.Heal(heal.infected), kRemoverCleanedScanAgain);
        EXPECT_EQ(heal.healed, expected);
        data.decryptorAreaOffset = 0xFFFFFFFF;
        EXPECT_EQ(heal.Heal(heal.infected), kResultRepairDataNotFound);
        EXPECT_EQ(heal.healed, heal.infected);
    }
    {
        SCOPED_TRACE("resource directory clipped at the body");
        const uint32_t directory = scx_test::Get32(ProgramHeal().host, 0x3C) + 24 + 96 + 16;
        for (const uint32_t into : {0x100u, 0x300u}) {
            ProgramHeal heal;
            Bytes sample = heal.infected;
            const uint32_t last = scx_test::VirutLayoutOf(heal.host).lastSection;
            scx_test::Put32(sample, directory, scx_test::Get32(sample, last + 12) + into);
            scx_test::Put32(sample, directory + 4, 0x10000);
            EXPECT_EQ(heal.Heal(sample), kRemoverCleanedScanAgain);
            EXPECT_EQ(scx_test::Get32(heal.healed, directory + 4), into < 0x200 ? 0x200 - into : 0);
        }
    }
    {
        SCOPED_TRACE("refusals");
        ProgramHeal heal;
        heal.data().bodyLow = 0;
        EXPECT_EQ(heal.Heal(heal.infected), kResultRepairDataNotFound);
        heal.data().bodyLow = heal.data().hostEntry;
        EXPECT_EQ(heal.Heal(heal.infected), kResultRepairDataNotFound);
        EXPECT_EQ(heal.healed, heal.infected);
        heal.engine.run().fileKind = FileKindOleCompound;
        EXPECT_EQ(heal.Heal(heal.infected), kResultNotSupported);
    }
}

// Stand-in bodies, assembled by nasm at the body's address of their host.
std::string Assemble(const std::string& source, std::vector<std::string>* keep) {
    const std::string stem =
        (std::filesystem::temp_directory_path() /
         ("virut-" + std::to_string(getpid()) + "-" + std::to_string(keep->size())))
            .string();
    scx_test::WriteHostFile(stem + ".asm", source);
    std::string output;
    EXPECT_EQ(
        scx_test::RunHostCommand("nasm -f bin -o " + stem + ".bin " + stem + ".asm 2>&1", &output),
        0)
        << output;
    keep->push_back(stem);
    return scx_test::ReadHostFile(stem + ".bin");
}

// `code` runs at the body's start; the body is filled to its smallest size.
Bytes Body(const Bytes& host, const std::string& code, std::vector<std::string>* keep) {
    const scx_test::VirutLayout layout = scx_test::VirutLayoutOf(host);
    std::string source = "bits 32\norg " + std::to_string(layout.bodyAddress) + "\n";
    for (const char* api : {"CreateEventA", "CreateMutexA", "GetLastError", "GetTickCount",
                            "OpenEventA", "OpenMutexA", "SetProcessAffinityMask"}) {
        source += "%define " + std::string(api) + " " +
                  std::to_string(scx_test::ImportSlot(host, api)) + "\n";
    }
    source += "%define HOST " + std::to_string(layout.hostEntry) + "\n";
    source += "%define BASE " + std::to_string(layout.imageBase) + "\n";
    source += code;
    source += "\ntimes " + std::to_string(scx_test::kVirutBodyMinimum) + "-($-$$) db 0x90\n";
    const std::string bytes = Assemble(source, keep);
    return Bytes(bytes.begin(), bytes.end());
}

// The signature the family's code carries, run harmlessly: ECX 0, EBX the
// image base. Then the virus's mutex, which the confirmed hook refuses.
const char kConfirmThenMutex[] = R"(
    xor ecx, ecx
    mov ebx, BASE
    db 0xF3, 0xA4, 0x81, 0x7B, 0x4E, 0x54, 0x68, 0x69, 0x73, 0x75, 0x0D, 0x8B, 0x43, 0x3C, 0x8D, 0x04, 0x18
    times 7 nop
    push name
    push 0
    push 0
    mov eax, [CreateMutexA]
    call eax
    test eax, eax
    jnz $
)";
// No mutex was made.
const char kToHost[] = R"(
    push name
    push 0
    push 0x1F0001
    mov eax, [OpenMutexA]
    call eax
    test eax, eax
    jnz $
    jmp HOST
name: db "Vx_5", 0
)";
const char kNeverBack[] = R"(
    jmp $
name: db "Vx_5", 0
)";
const char kNeverConfirms[] = R"(
    nop
    jmp HOST
)";
// The timing check: the named event (to the host at once when refused, and
// then there is no such event), the affinity, 257 tick counts (256 the same,
// then one more), then RDTSC. Before the virus is known the event is made as
// without the hook: a new object, last error 0.
const char kTiming[] = R"(
    push name
    push 0
    push 0
    push 0
    mov eax, [CreateEventA]
    call eax
    test eax, eax
    jz refused
    mov eax, [GetLastError]
    call eax
    test eax, eax
    jnz $
    push name
    push 0
    push 0x1F0003
    mov eax, [OpenEventA]
    call eax
    test eax, eax
    jz $
    push 1
    push -1
    mov eax, [SetProcessAffinityMask]
    call eax
    mov esi, 256
ticks:
    mov eax, [GetTickCount]
    call eax
    cmp eax, 44278
    jne $
    dec esi
    jnz ticks
    mov eax, [GetTickCount]
    call eax
    cmp eax, 44279
    jne $
    rdtsc
    jmp $
refused:
    push name
    push 0
    push 0x1F0003
    mov eax, [OpenEventA]
    call eax
    test eax, eax
    jnz $
    jmp HOST
name: db "VevT", 0
)";
// The time-stamp the arming signature fakes, and HLT stepped over.
const char kArmedTimeStamp[] = R"(
    xor ecx, ecx
    db 0xF3, 0xA4, 0x90, 0x0F, 0x31, 0x90, 0x8B, 0xC8, 0x90, 0x0F, 0x31, 0x90, 0x2B, 0xC1, 0x90
    db 0x83, 0xF8, 0x20, 0x90, 0x0F, 0x86
    dd hang - ($ + 4)
    cmp eax, 48
    jne hang
    cmp ecx, 0x4DA2ECF7
    jne hang
    rdtsc
    cmp eax, 0x4DA2ECF7 + 96
    jne hang
    hlt
    push name
    push 0
    push 0
    mov eax, [CreateMutexA]
    call eax
    test eax, eax
    jnz hang
    jmp HOST
hang:
    jmp $
name: db "VT_4", 0
)";

const char kPefile[] = R"(import sys, pefile
pe = pefile.PE(sys.argv[1])
print(hex(pe.OPTIONAL_HEADER.AddressOfEntryPoint), len(pe.sections))
)";

TEST_F(RemoverRun, VirutCleansPagesAndPrograms) {
    std::vector<std::string> keep;
    const Bytes kit = scx_test::VirutKitHost();
    const Bytes mingw = scx_test::MingwHost("host.exe");
    const auto infect = [&](const Bytes& host, const std::string& code) {
        return scx_test::VirutInfect(host, Body(host, code, &keep));
    };
    const Bytes neverBack = infect(kit, std::string(kConfirmThenMutex) + kNeverBack);
    const Bytes neverConfirms = infect(kit, kNeverConfirms);
    const std::string page = "<html><body>\r\n";
    const std::string tail = "<p>text</p>\r\nend</body></html>\r\n";
    Put("files/a_kit.exe", infect(kit, std::string(kConfirmThenMutex) + kToHost));
    Put("files/b_timing.exe", infect(kit, kTiming));
    Put("files/c_back.exe", neverBack);
    Put("files/d_never.exe", neverConfirms);
    Put("files/e_clean.exe", kit);
    Put("files/f_mingw.exe", infect(mingw, kArmedTimeStamp));
    Put("files/g_page.htm",
        Text(page + "<iframe src=\"http://example.org/a\" width=0 height=0></iframe>\r\n" +
             "<IFRAME SRC=\"HTTP&#58;//EXAMPLE.ORG/b\"></IFRAME>\n" + tail));
    for (const std::string& stem : keep) {
        std::filesystem::remove(stem + ".asm");
        std::filesystem::remove(stem + ".bin");
    }

    EXPECT_EQ(RunRemover(u"rmvirut", {u"C:\\files"}),
              "Log from Scourex (Win32/Virut)\n\n"
              "C:\\files\\a_kit.exe\tCleaned\n"
              "C:\\files\\b_timing.exe\tCleaned\n"
              "C:\\files\\c_back.exe\tCan't clean\n"
              "C:\\files\\d_never.exe\tOK\n"
              "C:\\files\\e_clean.exe\tOK\n"
              "C:\\files\\f_mingw.exe\tCleaned\n"
              "C:\\files\\g_page.htm\tCleaned\n"
              "\n");
    EXPECT_EQ(Get("files/a_kit.exe"), kit);
    EXPECT_EQ(Get("files/b_timing.exe"), kit);
    EXPECT_EQ(Get("files/c_back.exe"), neverBack);
    EXPECT_EQ(Get("files/d_never.exe"), neverConfirms);
    EXPECT_EQ(Get("files/e_clean.exe"), kit);
    EXPECT_EQ(Get("files/g_page.htm"), Text(page + tail));

    // The mingw host comes back but for its last section's virtual size,
    // which the heal sets to its raw size, and the rights the virus added.
    Bytes expected = mingw;
    const uint32_t last = scx_test::VirutLayoutOf(mingw).lastSection;
    scx_test::Put32(expected, last + 8, scx_test::Get32(mingw, last + 16));
    scx_test::Put32(expected, last + 36, scx_test::Get32(mingw, last + 36) | 0xE0000000u);
    const Bytes healed = Get("files/f_mingw.exe");
    EXPECT_EQ(healed, expected);
    for (const Bytes& file : {healed, Get("files/a_kit.exe")}) {
        EXPECT_EQ(
            scx_test::RunHostPython(kPefile, std::string(file.begin(), file.end())).find("Error"),
            std::string::npos);
    }
    EXPECT_EQ(scx_test::RunHostPython(kPefile, std::string(healed.begin(), healed.end())),
              "0x14b0 9\n");
}

// Hosts whose entry code is the given bytes, padded with zeros to `size`,
// in a code section with the given rights; the kit's imports and last section.
Bytes CodeHost(const Bytes& code, uint32_t size, uint32_t rights) {
    scx_test::PeImage image;
    Bytes text = code;
    text.resize(size, 0);
    Bytes last(0x200, 0x11);
    std::fill(last.end() - 32, last.end(), 0);
    image.sections = {
        {".text", text, scx_test::PeContent::Bytes, rights},
        {".idata", {}, scx_test::PeContent::Imports, scx_test::kSectionData},
        {".vdata", last, scx_test::PeContent::Bytes, scx_test::kVirutWritableCode},
    };
    image.imports = {
        {"kernel32.dll",
         {"CreateEventA", "CreateMutexA", "CreateSemaphoreA", "GetLastError", "GetTickCount",
          "OpenEventA", "OpenMutexA", "SetProcessAffinityMask", "ExitProcess"}}};
    return scx_test::BuildPe(image);
}

constexpr uint32_t kCodeAddress = 0x401000;
constexpr uint32_t kWritableCode = 0xE0000020;

// The file offset of a guest address in the first section.
uint32_t CodeOffset(const Bytes& file, uint32_t address) {
    const uint32_t lfanew = scx_test::Get32(file, 0x3C);
    const uint32_t header = lfanew + 24 + scx_test::Get16(file, lfanew + 20);
    const uint32_t base = scx_test::Get32(file, lfanew + 24 + 28);
    return address - base - scx_test::Get32(file, header + 12) + scx_test::Get32(file, header + 20);
}

// A body whose bytes [from, to) are stored XORed with a key they never hold
// in plain, so that the stored body has no runs of zeros. `code` sees KEY.
Bytes EncryptedBody(const Bytes& host, const std::string& code, uint32_t from, uint32_t to,
                    uint8_t* key, std::vector<std::string>* keep) {
    const Bytes plain = Body(host, "%define KEY 0\n" + code, keep);
    if (plain.size() < to) {
        ADD_FAILURE() << "the body does not assemble";
        return plain;
    }
    uint8_t chosen = 1;
    while (std::find(plain.begin() + from, plain.begin() + to, chosen) != plain.begin() + to) {
        ++chosen;
    }
    Bytes body = Body(host, "%define KEY " + std::to_string(chosen) + "\n" + code, keep);
    for (uint32_t i = from; i < to; ++i) {
        body[i] ^= chosen;
    }
    *key = chosen;
    return body;
}

// The decryptor of a wholly encrypted body, assembled at `address`.
Bytes Decryptor(const Bytes& host, uint32_t address, uint8_t key, const std::string& end) {
    const scx_test::VirutLayout layout = scx_test::VirutLayoutOf(host);
    const std::string source = "bits 32\norg " + std::to_string(address) + "\n" + "%define BODY " +
                               std::to_string(layout.bodyAddress) + "\n" +
                               R"(
    pushad
    call here
here:
    pop ebp
    mov esi, BODY
    mov ecx, )" + std::to_string(scx_test::kVirutBodyMinimum) +
                               "\ndecrypt:\n    xor byte [esi], " + std::to_string(key) + R"(
    inc esi
    dec ecx
    jnz decrypt
    popad
)" + end;
    return scx_test::Assemble(source);
}

std::string Db(const Bytes& bytes) {
    std::string text = "db ";
    for (size_t i = 0; i < bytes.size(); ++i) {
        text += (i != 0 ? ", " : "") + std::to_string(bytes[i]);
    }
    return text + "\n";
}

// The body puts back the bytes its CALL replaced and returns to the CALL
// (the mingw host has no OpenMutexA: the refused mutex is all it checks).
std::string ToCaller(const Bytes& replaced) {
    return R"(
    pop edi
    sub edi, 5
    push edi
    mov esi, saved
    mov ecx, 5
    rep movsb
    ret
name: db "Vx_5", 0
saved: )" + Db(replaced);
}

// The body puts back the host's entry code the decryptor overwrote.
std::string ToRestoredHost(const Bytes& replaced) {
    return R"(
    mov esi, saved
    mov edi, HOST
    mov ecx, )" +
           std::to_string(replaced.size()) + R"(
    rep movsb
    jmp HOST
name: db "Vx_5", 0
saved: )" + Db(replaced);
}

// A plain head that decrypts the rest of the body, which starts at 0x40.
const char kPlainHead[] = R"(
    call here
here:
    pop ebp
    mov esi, rest
    mov ecx, 6400 - 0x40
decrypt:
    xor byte [esi], KEY
    inc esi
    dec ecx
    jnz decrypt
    times 0x40 - ($ - $$) nop
rest:
)";
// A CALL past the test run's reach to a PUSHAD that decrypts what the CALL
// skipped.
const char kPushadHead[] = R"(
    call beyond
rest:
)";
const char kPushadTail[] = R"(
    times 0x200 - ($ - $$) nop
beyond:
    pushad
    mov esi, rest
    mov ecx, 0x200 - 5
decrypt:
    xor byte [esi], KEY
    inc esi
    dec ecx
    jnz decrypt
    popad
    add esp, 4
    jmp rest
)";

struct Sample {
    Bytes host;
    Bytes infected;
    Bytes expected;
};

// The host's CALL at `call` into the body, which a plain head decrypts
// (`pushad` false) or a CALL/PUSHAD head.
Sample CallIntoBody(const Bytes& host, uint32_t call, bool pushad, std::vector<std::string>* keep) {
    const scx_test::VirutLayout layout = scx_test::VirutLayoutOf(host);
    const uint32_t at = CodeOffset(host, call);
    const Bytes replaced(host.begin() + at, host.begin() + at + 5);
    uint8_t key = 0;
    const std::string rest = std::string(kConfirmThenMutex) + ToCaller(replaced);
    const Bytes body =
        pushad
            ? EncryptedBody(host, kPushadHead + rest + kPushadTail, 5, 0x200, &key, keep)
            : EncryptedBody(host, kPlainHead + rest, 0x40, scx_test::kVirutBodyMinimum, &key, keep);
    Sample sample{host, scx_test::VirutInfect(host, body), host};
    const uint32_t lfanew = scx_test::Get32(host, 0x3C);
    scx_test::Put32(sample.infected, lfanew + 24 + 16, layout.hostEntry - layout.imageBase);
    sample.infected[at] = 0xE8;
    scx_test::Put32(sample.infected, at + 1, layout.bodyAddress - call - 5);
    return sample;
}

TEST_F(RemoverRun, VirutFindsTheDecryptor) {
    std::vector<std::string> keep;
    std::vector<std::pair<std::string, Sample>> samples;
    const Bytes hostCode = {0x90, 0x90, 0xB8, 0x01, 0x00, 0x00, 0x00, 0x33, 0xC0, 0xC3};

    {
        // (a) The decryptor in the slack of the code section, the entry point
        // moved to it.
        const Bytes host = CodeHost(hostCode, 0x200, scx_test::kSectionCode);
        uint8_t key = 0;
        const Bytes body = EncryptedBody(host, std::string(kConfirmThenMutex) + kToHost, 0,
                                         scx_test::kVirutBodyMinimum, &key, &keep);
        const uint32_t address = kCodeAddress + 0x100;
        const Bytes decryptor = Decryptor(host, address, key, "jmp BODY\n");
        Sample sample{host, scx_test::VirutInfect(host, body), host};
        const uint32_t at = CodeOffset(host, address);
        std::copy(decryptor.begin(), decryptor.end(), sample.infected.begin() + at);
        scx_test::Put32(sample.infected, scx_test::Get32(host, 0x3C) + 24 + 16, 0x1100);
        // The closing JMP stays.
        std::copy(decryptor.end() - 5, decryptor.end(),
                  sample.expected.begin() + at + decryptor.size() - 5);
        samples.push_back({"a_slack", sample});
    }
    for (const uint32_t size : {0x200u, 0x1200u}) {
        // (b) The decryptor over the host's entry code, which the body puts
        // back.
        Bytes code(0x40, 0x90);
        std::copy(hostCode.begin(), hostCode.end(), code.end() - hostCode.size());
        const Bytes host = CodeHost(code, size, kWritableCode);
        const Bytes probe = Decryptor(host, kCodeAddress, 1, "jmp BODY\n");
        const Bytes replaced(code.begin(), code.begin() + probe.size());
        uint8_t key = 0;
        const Bytes body =
            EncryptedBody(host, std::string(kConfirmThenMutex) + ToRestoredHost(replaced), 0,
                          scx_test::kVirutBodyMinimum, &key, &keep);
        const Bytes decryptor = Decryptor(host, kCodeAddress, key, "jmp BODY\n");
        Sample sample{host, scx_test::VirutInfect(host, body), host};
        std::copy(decryptor.begin(), decryptor.end(),
                  sample.infected.begin() + CodeOffset(host, kCodeAddress));
        scx_test::Put32(sample.infected, scx_test::Get32(host, 0x3C) + 24 + 16, 0x1000);
        samples.push_back(
            {std::string(size < 0x1000 ? "b_over_entry" : "b_over_long_entry"), sample});
    }
    for (const uint32_t size : {0x200u, 0x1200u}) {
        // (c) A CALL at the entry point + 2 into a body with a plain head.
        const Bytes host = CodeHost(hostCode, size, kWritableCode);
        samples.push_back({std::string(size < 0x1000 ? "c_call" : "c_call_long"),
                           CallIntoBody(host, kCodeAddress + 2, false, &keep)});
    }
    {
        // (d) The same into a CALL/PUSHAD head, which only the static tracer
        // recognises.
        const Bytes host = CodeHost(hostCode, 0x200, kWritableCode);
        samples.push_back({"d_pushad", CallIntoBody(host, kCodeAddress + 2, true, &keep)});
    }
    {
        // (e) A CALL into a decryptor in the code section; the entry code
        // before it writes where a test run may not.
        Bytes code = {0xA3, 0x00, 0x21, 0x40, 0x00, 0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3};
        const Bytes host = CodeHost(code, 0x200, kWritableCode);
        const uint32_t call = kCodeAddress + 5;
        const uint32_t address = kCodeAddress + 0x100;
        uint8_t key = 0;
        const Bytes body = EncryptedBody(
            host,
            std::string(kConfirmThenMutex) + ToCaller(Bytes(code.begin() + 5, code.begin() + 10)),
            0, scx_test::kVirutBodyMinimum, &key, &keep);
        const Bytes decryptor = Decryptor(host, address, key, "jmp BODY\n");
        Sample sample{host, scx_test::VirutInfect(host, body), host};
        const uint32_t at = CodeOffset(host, address);
        std::copy(decryptor.begin(), decryptor.end(), sample.infected.begin() + at);
        scx_test::Put32(sample.infected, scx_test::Get32(host, 0x3C) + 24 + 16, 0x1000);
        const uint32_t callAt = CodeOffset(host, call);
        sample.infected[callAt] = 0xE8;
        scx_test::Put32(sample.infected, callAt + 1, address - call - 5);
        // The CALL's bytes come back; the run began at the CALL, the lowest
        // address it saw in the entry window, which is the host's: nothing
        // there is wiped and the decryptor stays in the file.
        std::copy(decryptor.begin(), decryptor.end(), sample.expected.begin() + at);
        samples.push_back({"e_window", sample});
    }
    {
        // (c) on a mingw program whose code section the virus made writable.
        Bytes host = scx_test::MingwHost("host.exe");
        const uint32_t lfanew = scx_test::Get32(host, 0x3C);
        const uint32_t text = lfanew + 24 + scx_test::Get16(host, lfanew + 20);
        scx_test::Put32(host, text + 36, scx_test::Get32(host, text + 36) | 0xE0000000u);
        const scx_test::VirutLayout layout = scx_test::VirutLayoutOf(host);
        Sample sample = CallIntoBody(host, layout.hostEntry, false, &keep);
        const uint32_t last = layout.lastSection;
        scx_test::Put32(sample.expected, last + 8, scx_test::Get32(host, last + 16));
        scx_test::Put32(sample.expected, last + 36, scx_test::Get32(host, last + 36) | 0xE0000000u);
        samples.push_back({"f_mingw", sample});
    }
    for (const std::string& stem : keep) {
        std::filesystem::remove(stem + ".asm");
        std::filesystem::remove(stem + ".bin");
    }
    std::string log = "Log from Scourex (Win32/Virut)\n\n";
    for (const auto& [name, sample] : samples) {
        Put("files/" + name + ".exe", sample.infected);
        log += "C:\\files\\" + name + ".exe\tCleaned\n";
    }
    EXPECT_EQ(RunRemover(u"rmvirut", {u"C:\\files"}), log + "\n");
    for (const auto& [name, sample] : samples) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Get("files/" + name + ".exe"), sample.expected);
    }
}

// A scan whose entry check, once the real one has set the remover's data,
// hands the engine in its machine at the entry point to `probe`, and ends.
using Probe = void (*)(TRemover* engine);
Probe probe = nullptr;
int probed = 0;

bool ProbeEntry(TRemover* engine) {
    RemoverVirut::CheckEntryCode(engine);
    probe(engine);
    ++probed;
    return false;
}

void ScanWithProbe(Probe scanProbe) {
    // Writable code of 0x2000 bytes, zeros but for a RET at its entry point,
    // and a body of NOPs.
    const Bytes host = CodeHost({0x33, 0xC0, 0xC3}, 0x2000, kWritableCode);
    Bytes sample = scx_test::VirutInfect(host, Bytes(scx_test::kVirutBodyMinimum, 0x90));
    scx_test::Put32(sample, scx_test::Get32(host, 0x3C) + 24 + 16, 0x1000);
    Engine engine(u"rmvirut");
    RemoverVirut::Record record =
        *reinterpret_cast<RemoverVirut::Record*>(engine.run().Descriptor());
    record.common.CheckEntryCode = ProbeEntry;
    engine.run().InstallDescriptor(&record.common);
    probe = scanProbe;
    probed = 0;
    engine.Scan(sample);
    EXPECT_EQ(probed, 1);
    probe = nullptr;
}

Bytes Peek(TRemover* engine, uint32_t address, uint32_t length) {
    Bytes bytes(length);
    engine->ReadGuestMemory(address, bytes.data(), length);
    return bytes;
}

void Poke(TRemover* engine, uint32_t address, const Bytes& bytes) {
    EXPECT_EQ(engine->WriteGuestMemory(address, bytes.data(), uint32_t(bytes.size())),
              bytes.size());
}

Bytes Code(TRemover* engine, uint32_t address, const std::string& code) {
    const RemoverVirut::Data& data =
        reinterpret_cast<RemoverVirut::Record*>(engine->Descriptor())->data;
    return scx_test::Assemble("bits 32\norg " + std::to_string(address) + "\n%define BODY " +
                              std::to_string(data.bodyStart) + "\n" + code);
}

constexpr uint32_t kWriter = kCodeAddress + 0x100;
// Every guest change a test run may make, then the decrypting loop: one
// read-modify-write instruction into the body, over and over.
const char kLoopWriter[] = R"(
    push 0x12345678
    mov dword [fs:0], esp
    mov dword [scratch], 0xAABBCCDD
    mov esi, BODY
    mov ecx, 3
decrypt:
    xor byte [esi], 0x55
    inc esi
    dec ecx
    jnz decrypt
    jmp $
scratch: dd 0
)";

TEST(Virut, TestRunLeavesNoTrace) {
    ScanWithProbe([](TRemover* engine) {
        const RemoverVirut::Data& data =
            reinterpret_cast<RemoverVirut::Record*>(engine->Descriptor())->data;
        Poke(engine, kWriter, Code(engine, kWriter, kLoopWriter));
        const uint32_t stack = static_cast<uint32_t>(engine->cpu->gpr[kCpuRsp]) & ~0xFFFu;
        const uint32_t teb = static_cast<uint32_t>(engine->CurrentThreadTeb());
        ASSERT_NE(teb, 0u);
        const Bytes body = Peek(engine, data.bodyStart, 64);
        const Bytes stackPage = Peek(engine, stack, 4096);
        const Bytes code = Peek(engine, kCodeAddress, 0x200);
        const Bytes exceptionList = Peek(engine, teb, 4);
        const CpuContext context = *engine->cpu;
        ASSERT_EQ(engine->machine->firstEvent, nullptr);

        EXPECT_TRUE(RemoverVirut::TraceDecryptor(
            engine, kWriter, kCodeAddress, kCodeAddress + 0x200, data.bodyStart, data.bodyEnd));
        EXPECT_EQ(Peek(engine, data.bodyStart, 64), body);
        EXPECT_EQ(Peek(engine, stack, 4096), stackPage);
        EXPECT_EQ(Peek(engine, kCodeAddress, 0x200), code);
        EXPECT_EQ(Peek(engine, teb, 4), exceptionList);
        EXPECT_EQ(std::memcmp(engine->cpu, &context, sizeof context), 0);
        EXPECT_EQ(engine->machine->firstEvent, nullptr);
    });
}

TEST(Virut, TestRunOutcomes) {
    ScanWithProbe([](TRemover* engine) {
        const RemoverVirut::Data& data =
            reinterpret_cast<RemoverVirut::Record*>(engine->Descriptor())->data;
        const uint32_t slot = 0x402000 + 0x10;  // any dword the call reads
        const struct {
            const char* name;
            std::string code;
            uint32_t codeLength;
            bool found;
        } cases[] = {
            {"the loop", kLoopWriter, 0x100, true},
            {"the loop leaving the code", kLoopWriter, 8, false},
            {"2048 ticks of nothing", "jmp $\n", 0x100, false},
            {"three writers",
             "mov byte [BODY], 1\nmov byte [BODY + 1], 1\nmov byte [BODY + 2], 1\njmp $\n", 0x100,
             false},
            {"another write", "mov dword [0x402100], eax\n" + std::string(kLoopWriter), 0x100,
             false},
            {"a call over small values stepped over",
             "push 0\npush 1\npush 2\npush 4\npush 0x80000000\npush 0\npush 0x100\npush 8\n"
             "call [" +
                 std::to_string(slot) + "]\n" + kLoopWriter,
             0x100, true},
            {"a call over another value made",
             "push 0\npush 1\npush 2\npush 3\npush 0\npush 0\npush 0\npush 0\n"
             "call [" +
                 std::to_string(slot) + "]\n" + kLoopWriter,
             0x100, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Poke(engine, kWriter, Code(engine, kWriter, c.code));
            EXPECT_EQ(RemoverVirut::TraceDecryptor(engine, kWriter, kWriter, kWriter + c.codeLength,
                                                   data.bodyStart, data.bodyEnd),
                      c.found);
            Poke(engine, kWriter, Bytes(0x100, 0));
        }
    });
}

TEST(Virut, CallSearch) {
    ScanWithProbe([](TRemover* engine) {
        const RemoverVirut::Data& data =
            reinterpret_cast<RemoverVirut::Record*>(engine->Descriptor())->data;
        ASSERT_EQ(data.entryWindowStart, kCodeAddress + 0x1000);
        const uint32_t windowDecryptor = kCodeAddress + 0x1100;
        const uint32_t bodyDecryptor = data.bodyStart + 0x100;
        const uint32_t pushadHead = data.bodyStart + 0x400;
        const auto call = [](uint32_t from, uint32_t to, uint8_t opcode = 0xE8) {
            Bytes bytes = {opcode, 0, 0, 0, 0};
            scx_test::Put32(bytes, 1, to - from - 5);
            return bytes;
        };
        const struct {
            const char* name;
            uint32_t at;
            Bytes bytes;
            uint32_t found;
            uint32_t kind;
        } cases[] = {
            {"into the entry window", kCodeAddress + 0x10,
             call(kCodeAddress + 0x10, windowDecryptor), kCodeAddress + 0x10, 1},
            {"a JMP into the body", kCodeAddress + 0x10,
             call(kCodeAddress + 0x10, bodyDecryptor, 0xE9), kCodeAddress + 0x10, 0},
            {"into a CALL/PUSHAD head", kCodeAddress + 0x10, call(kCodeAddress + 0x10, pushadHead),
             kCodeAddress + 0x10, 0},
            {"backward", kCodeAddress + 0x1800, call(kCodeAddress + 0x1800, windowDecryptor), 0, 0},
            {"zero", windowDecryptor - 5, {0xE8, 0, 0, 0, 0}, 0, 0},
            {"across two chunks", kCodeAddress + 4094, call(kCodeAddress + 4094, bodyDecryptor),
             kCodeAddress + 4094, 0},
        };
        Poke(engine, windowDecryptor, Code(engine, windowDecryptor, kLoopWriter));
        Poke(engine, bodyDecryptor, Code(engine, bodyDecryptor, kLoopWriter));
        Poke(
            engine, pushadHead,
            Code(engine, pushadHead, "call beyond\ntimes 0x200 db 0x90\nbeyond:\npushad\njmp $\n"));
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Poke(engine, c.at, c.bytes);
            uint32_t kind = 7;
            EXPECT_EQ(RemoverVirut::FindDecryptorCall(engine, kCodeAddress, &kind), c.found);
            if (c.found != 0) {
                EXPECT_EQ(kind, c.kind);
            }
            Poke(engine, c.at, Bytes(c.bytes.size(), 0));
        }
    });
}

// The length and the branch target Zydis decodes from the same bytes;
// target 0 for an instruction that is no relative branch.
std::pair<uint32_t, uint32_t> ReferenceDecode(const Bytes& bytes, uint32_t address) {
    ZydisDecoder decoder;
    EXPECT_EQ(ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32),
              ZYAN_STATUS_SUCCESS);
    ZydisDecodedInstruction instruction;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    if (!ZYAN_SUCCESS(
            ZydisDecoderDecodeFull(&decoder, bytes.data(), bytes.size(), &instruction, operands))) {
        ADD_FAILURE() << "Zydis refuses the bytes";
        return {0, 0};
    }
    ZyanU64 target = 0;
    if ((instruction.attributes & ZYDIS_ATTRIB_IS_RELATIVE) != 0 &&
        operands[0].type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
        EXPECT_EQ(ZydisCalcAbsoluteAddress(&instruction, &operands[0], address, &target),
                  ZYAN_STATUS_SUCCESS);
    }
    return {instruction.length, static_cast<uint32_t>(target)};
}

TEST(Virut, StaticTracer) {
    ScanWithProbe([](TRemover* engine) {
        const RemoverVirut::Data& data =
            reinterpret_cast<RemoverVirut::Record*>(engine->Descriptor())->data;
        const uint32_t x = data.bodyStart + 0x800;
        constexpr uint32_t kNone = RemoverVirut::kNoValue;
        const Bytes pushes(33, 0x50);
        const struct {
            const char* name;
            Bytes bytes;
            uint32_t limit;
            uint32_t steps;  // that succeed, following `next`
            bool fails;      // the step after them
            uint32_t next, branch;
            std::vector<uint32_t> values;
            uint32_t eax, ebx;
        } cases[] = {
            {"push and pop through registers, JMP EBX",
             {0xE8, 0, 0, 0, 0, 0x58, 0x50, 0x5B, 0xFF, 0xE3},
             64,
             5,
             false,
             x + 5,
             x + 5,
             {},
             x + 5,
             kNone},
            {"JMP EAX without a value", {0xFF, 0xE0}, 64, 0, true, 0, 0, {}, kNone, kNone},
            {"CALL and RET",
             {0xE8, 1, 0, 0, 0, 0xCC, 0xC3},
             64,
             2,
             false,
             x + 5,
             x + 5,
             {},
             kNone,
             kNone},
            {"CALL kept on the value stack",
             {0xE8, 1, 0, 0, 0},
             64,
             1,
             false,
             x + 6,
             x + 6,
             {x + 5},
             kNone,
             kNone},
            {"RET on an empty stack", {0xC3}, 64, 0, true, 0, 0, {}, kNone, kNone},
            {"POP on an empty stack", {0x58}, 64, 0, true, 0, 0, {}, kNone, kNone},
            {"Jcc short forward", {0x74, 0x10}, 64, 1, false, x + 2, x + 0x12, {}, kNone, kNone},
            {"Jcc short backward", {0x75, 0xF0}, 64, 1, false, x + 2, x + 2 - 16, {}, kNone, kNone},
            {"Jcc near forward",
             {0x0F, 0x85, 0, 1, 0, 0},
             64,
             1,
             false,
             x + 6,
             x + 0x106,
             {},
             kNone,
             kNone},
            {"Jcc near backward",
             {0x0F, 0x84, 0xF0, 0xFF, 0xFF, 0xFF},
             64,
             1,
             false,
             x + 6,
             x + 6 - 16,
             {},
             kNone,
             kNone},
            {"JMP short", {0xEB, 0x10}, 64, 1, false, x + 0x12, x + 0x12, {}, kNone, kNone},
            {"JMP near backward",
             {0xE9, 0xF0, 0xFF, 0xFF, 0xFF},
             64,
             1,
             false,
             x + 5 - 16,
             x + 5 - 16,
             {},
             kNone,
             kNone},
            {"a 33rd push", pushes, 64, 32, true, 0, 0, std::vector<uint32_t>(32, kNone), kNone,
             kNone},
            {"the visited limit", Bytes(8, 0x90), 3, 3, true, 0, 0, {}, kNone, kNone},
        };
        auto* state = new RemoverVirut::VirutTraceState{};
        const uint64_t rip = engine->cpu->rip;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Poke(engine, x, c.bytes);
            RemoverVirut::InitCodeTracer(state, data.rangeStart, data.rangeEnd, data.bodyStart,
                                         data.bodyEnd, x, c.limit);
            uint32_t at = x;
            for (uint32_t i = 0; i < c.steps; ++i) {
                ASSERT_TRUE(RemoverVirut::TraceStep(state, engine->cpu, at)) << i;
                const auto [length, target] = ReferenceDecode(Peek(engine, at, 16), at);
                EXPECT_EQ(state->length, length);
                if (target != 0) {
                    EXPECT_EQ(state->branchTarget, target);
                }
                at = state->next;
            }
            if (c.fails) {
                EXPECT_FALSE(RemoverVirut::TraceStep(state, engine->cpu, at));
            } else {
                EXPECT_EQ(state->next, c.next);
                EXPECT_EQ(state->branchTarget, c.branch);
                EXPECT_EQ(state->registers[0], c.eax);
                EXPECT_EQ(state->registers[3], c.ebx);
            }
            EXPECT_EQ(std::vector<uint32_t>(state->values, state->values + state->depth), c.values);
            EXPECT_EQ(engine->cpu->rip, rip);
            Poke(engine, x, Bytes(c.bytes.size(), 0x90));
        }
        RemoverVirut::InitCodeTracer(state, 0, 0, 0, 0, x, 5000);
        EXPECT_EQ(state->limit, 4096u);
        delete state;

        const uint32_t y = data.bodyStart + 0x900;
        const auto callTo = [y](uint32_t target) {
            Bytes bytes = {0xE8, 0, 0, 0, 0};
            scx_test::Put32(bytes, 1, target - y - 5);
            return bytes;
        };
        Poke(engine, kCodeAddress + 0x10, {0x60});
        const struct {
            const char* name;
            Bytes bytes;
            bool found;
        } heads[] = {
            {"CALL then PUSHAD", {0xE8, 0, 0, 0, 0, 0x60}, true},
            {"PUSHAD before any CALL", {0x60, 0x90, 0xEB, 0xFE}, false},
            {"a conditional jump", {0xE8, 0, 0, 0, 0, 0x74, 0x02, 0x60}, false},
            {"a target outside the body", callTo(kCodeAddress + 0x10), false},
        };
        for (const auto& c : heads) {
            SCOPED_TRACE(c.name);
            Poke(engine, y, c.bytes);
            EXPECT_EQ(RemoverVirut::TraceToPushad(engine, y), c.found);
            Poke(engine, y, Bytes(c.bytes.size(), 0x90));
        }
    });
}

}  // namespace
