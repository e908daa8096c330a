// The differential harness itself: what it refuses to run on this machine's
// processor, whatever a row asks for; a watchdog tick before the instruction
// under test; the rows it leaves out for a feature the processor lacks; and
// the readings of another maker's processor, built by hand and taken from a
// report of one, going through the deviations.
#include <gtest/gtest.h>

#include <Zydis/Zydis.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "cpu/x87/fpu.h"
#include "tests/cpu/difftest/harness.h"
#include "tests/cpu/difftest/host.h"
#include "tests/cpu/difftest/layout.h"
#include "tests/cpu/difftest/native.h"

namespace {

using difftest::Case;
using difftest::Choice;
using difftest::Harness;
using difftest::Outcome;
using difftest::Row;
using difftest::Target;

Case MakeCase(const Row& row, std::initializer_list<uint8_t> bytes) {
    Case c;
    c.row = &row;
    c.mode = difftest::kMode64;
    std::memcpy(c.bytes, bytes.begin(), bytes.size());
    c.length = static_cast<uint8_t>(bytes.size());
    c.in.rip = difftest::kCodeStart;
    c.in.rflags = 0x202;
    c.in.gpr[kCpuRsp] = difftest::kDataBase + 0x800;
    return c;
}

TEST(DifftestHarness, RefusesWhatMustNotRunNatively) {
    Harness harness;
    ASSERT_TRUE(harness.Open());
    harness.SetReportLimit(0);
    Row row{};
    row.name = "by hand";
    uint64_t hostVariable = 0x1234;

    struct Refused {
        const char* name;
        Case c;
    };
    Case add = MakeCase(row, {0x00, 0x00});  // ADD [rax], al
    add.in.gpr[kCpuRax] = reinterpret_cast<uint64_t>(&hostVariable);
    Case stos = MakeCase(row, {0xF3, 0xAA});  // REP STOSB
    stos.in.gpr[kCpuRdi] = difftest::kDataBase;
    stos.in.gpr[kCpuRcx] = 1 << 20;
    Case push = MakeCase(row, {0x50});  // PUSH rax with RSP on the host
    push.in.gpr[kCpuRsp] = reinterpret_cast<uint64_t>(&hostVariable) + 8;
    const Refused refused[] = {
        {"SYSCALL", MakeCase(row, {0x0F, 0x05})},
        {"SYSENTER", MakeCase(row, {0x0F, 0x34})},
        {"INT 0x80", MakeCase(row, {0xCD, 0x80})},
        {"a host address", add},
        {"a long string count", stos},
        {"a host stack", push},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        uint64_t failed = harness.Failed();
        EXPECT_FALSE(harness.Run(r.c));
        EXPECT_EQ(harness.Failed(), failed + 1);
    }
    EXPECT_EQ(hostVariable, 0x1234u);

    // The same shapes inside the region run and match.
    add.in.gpr[kCpuRax] = difftest::kDataBase + 0x40;
    push.in.gpr[kCpuRsp] = difftest::kDataBase + 0x800;
    for (const Case& c : {add, push}) {
        uint64_t passed = harness.Passed();
        harness.Run(c);
        EXPECT_EQ(harness.Passed(), passed + 1) << c.Describe();
    }
}

const Row* RowNamed(const std::string& name) {
    for (const Row& row : difftest::Rows()) {
        if (row.name == name)
            return &row;
    }
    return nullptr;
}

// A watchdog tick that lands on an INT3 under test before it has run is no
// end of the case: the processor goes on to raise #BP there, as the
// emulator does.
TEST(DifftestHarness, ATickBeforeTheInstructionEndsNothing) {
    Harness harness;
    ASSERT_TRUE(harness.Open());
    const Row* row = RowNamed("INT3");
    ASSERT_NE(row, nullptr);
    difftest::NativeCpu::Shared()->TickAtStart();
    EXPECT_TRUE(harness.Run(MakeCase(*row, {0xCC})));
    EXPECT_GE(difftest::NativeCpu::Ticks(), 1) << "the tick was taken";
}

// FISTTP needs SSE3: on a processor without it the rows do not run at all,
// and nothing fails.
TEST(DifftestHarness, LeavesOutRowsTheProcessorCannotRun) {
    const Row* row = RowNamed("FISTTP m16int");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->needs, difftest::kHostSse3);
    Harness harness;
    ASSERT_TRUE(harness.Open());
    harness.SetFilter("FISTTP");
    harness.SetHostFeatures(difftest::HostFeatures() & ~difftest::kHostSse3);
    harness.RunRandom(30, 7);
    harness.RunFixed();
    EXPECT_EQ(harness.Passed() + harness.Failed(), 0u);
    testing::internal::CaptureStdout();
    harness.PrintSummary();
    std::string summary = testing::internal::GetCapturedStdout();
    EXPECT_NE(summary.find("not run: FISTTP m16int, which needs SSE3"), std::string::npos)
        << summary;
    if (difftest::HostFeatures() & difftest::kHostSse3) {
        harness.SetHostFeatures(difftest::HostFeatures());
        harness.RunRandom(30, 7);
        EXPECT_EQ(harness.Passed(), 30u);
        EXPECT_EQ(harness.Failed(), 0u);
    }
}

// A case built the harness's way for the row of `name` (the first salt
// that gives one).
Case Built(const char* name, uint16_t variants, Target target) {
    const Row* row = RowNamed(name);
    Case c;
    if (!row) {
        ADD_FAILURE() << "no row " << name;
        return c;
    }
    Choice choice;
    choice.variants = variants;
    choice.memory = row->operands != difftest::Operands::None;
    choice.target = target;
    for (choice.salt = 1; !difftest::BuildCase(*row, difftest::kMode64, choice, &c);
         ++choice.salt) {
    }
    return c;
}

// The end of an x87 case that completed: after its bytes and the FXSAVE
// [abs] (8 bytes) that follows them.
uint64_t X87End(const Case& c) {
    return difftest::kCodeStart + c.length + 8;
}

// Readings of another maker's processor, built by hand, and a near miss of
// each that its deviation must leave alone: the deviation takes the reading
// out and the emulator then agrees, or the case is compared as it stands.
TEST(DifftestHarness, ReadingsOfAnotherMaker) {
    Harness harness;
    ASSERT_TRUE(harness.Open());
    harness.SetReportLimit(0);
    struct Expected {
        const char* what;
        bool matches;
        const char* tag;
        uint64_t skipped, adjusted;
    };
    auto check = [&harness](const Expected& e, const Case& c, const Outcome& reference) {
        SCOPED_TRACE(e.what);
        uint64_t skipped = harness.Skipped(e.tag), adjusted = harness.Adjusted(e.tag);
        EXPECT_EQ(harness.RunAgainst(c, reference), e.matches) << c.Describe();
        EXPECT_EQ(harness.Skipped(e.tag) - skipped, e.skipped);
        EXPECT_EQ(harness.Adjusted(e.tag) - adjusted, e.adjusted);
    };

    // 66 RET: Intel pops eight bytes; a target that is not canonical raises
    // #GP with nothing changed, a canonical one moves RSP eight bytes on.
    Case ret = Built("RET", difftest::kVarOperandSize, Target::Data);
    Outcome eightBytes;
    eightBytes.state = ret.in;
    eightBytes.vector = 13;
    check({"66 RET, #GP", true, "short-near-branch", 1, 0}, ret, eightBytes);
    eightBytes.vector = -1;
    eightBytes.state.rip = 0x00007FFF12345678;
    eightBytes.state.gpr[kCpuRsp] += 8;
    check({"66 RET, eight bytes popped", true, "short-near-branch", 1, 0}, ret, eightBytes);
    // AMD's: the word at RSP, two bytes popped.
    Outcome word;
    word.state = ret.in;
    word.state.rip = ret.value[0] | ret.value[1] << 8;
    word.state.gpr[kCpuRsp] += 2;
    check({"66 RET, a word popped", true, "short-near-branch", 0, 0}, ret, word);
    // Without 66 both makers raise #GP for a target that is not canonical;
    // a RET that ought to pop a word but moved RSP by four is a fault.
    Case plain = Built("RET", 0, Target::Data);
    uint64_t wild = 0x0000800000001234;
    std::memcpy(plain.value, &wild, 8);
    plain.valueBytes = 8;
    Outcome refused;
    refused.state = plain.in;
    refused.vector = 13;
    check({"RET, #GP", true, "short-near-branch", 0, 0}, plain, refused);
    word.state.gpr[kCpuRsp] += 2;
    check({"66 RET, four bytes popped", false, "short-near-branch", 0, 0}, ret, word);

    // An x87 store of +infinity to a read-only page with IM clear: AMD
    // faults on the destination first; Intel completes with IE, ES and B
    // and stores nothing.
    Case store = Built("FISTP m16int", 0, Target::ReadOnly);
    difftest::VectorState& v = store.in.vector;
    v.fcw &= static_cast<uint16_t>(~1u);
    v.fsw &= static_cast<uint16_t>(~0x80FFu);
    unsigned top = v.fsw >> 11 & 7;
    v.tags = static_cast<uint8_t>(v.tags | 1u << top);
    FpuDoubleToExtended(0x7FF0000000000000, v.st[0]);
    auto intelStore = [](const Case& c) {
        Outcome o;
        o.state = c.in;
        o.state.rip = X87End(c);
        o.state.vector.fsw |= 0x8081;
        return o;
    };
    check({"FISTP, IE and no store", true, "x87-unmasked-store-probe", 0, 1}, store,
          intelStore(store));
    // The same on a writable page: both makers store nothing and complete.
    Case writable = Built("FISTP m16int", 0, Target::Data);
    writable.in.vector = store.in.vector;
    check({"FISTP to a writable page", true, "x87-unmasked-store-probe", 0, 0}, writable,
          intelStore(writable));
    // With IM set both makers fault there: a reference that completed is
    // not covered, and the emulator's fault disagrees with it.
    Case masked = store;
    masked.in.vector.fcw |= 1;
    check({"FISTP with IM set", false, "x87-unmasked-store-probe", 0, 0}, masked,
          intelStore(masked));

    // REP MOVS with a 32-bit address size and ECX 0: Intel clears the upper
    // halves of RCX, RSI and RDI; AMD leaves them.
    Case movs = Built("STR REP MOVS", difftest::kVarAddressSize, Target::Data);
    movs.in.gpr[kCpuRcx] = 0x1234567800000000;
    movs.in.gpr[kCpuRsi] |= 0xA5A5000000000000;
    movs.in.gpr[kCpuRdi] |= 0x5A5A000000000000;
    Outcome idle;
    idle.state = movs.in;
    idle.state.rip = difftest::kCodeStart + movs.length;
    check({"REP MOVS, nothing cleared", true, "idle-rep-upper-halves", 0, 0}, movs, idle);
    for (int r : {kCpuRcx, kCpuRsi, kCpuRdi})
        idle.state.gpr[r] &= 0xFFFFFFFF;
    check({"REP MOVS, upper halves cleared", true, "idle-rep-upper-halves", 0, 1}, movs, idle);
    // LODS keeps RSI on both: a reference that cleared it is a fault.
    Case lods = Built("STR REP LODS", difftest::kVarAddressSize, Target::Data);
    lods.in.gpr[kCpuRcx] = 0x1234567800000000;
    lods.in.gpr[kCpuRsi] |= 0xA5A5000000000000;
    idle.state = lods.in;
    idle.state.rip = difftest::kCodeStart + lods.length;
    idle.state.gpr[kCpuRcx] = 0;
    check({"REP LODS, RCX cleared", true, "idle-rep-upper-halves", 0, 1}, lods, idle);
    idle.state.gpr[kCpuRsi] &= 0xFFFFFFFF;
    check({"REP LODS, RSI cleared too", false, "idle-rep-upper-halves", 0, 1}, lods, idle);
    // REP LODSB that loads one byte writes ECX (clearing RCX's upper half)
    // and ESI on both makers.
    Case once = Built("STR REP LODSB", difftest::kVarAddressSize, Target::Data);
    once.in.gpr[kCpuRcx] = 0x1234567800000001;
    once.in.rflags &= ~uint64_t{0x400};
    once.valueAddress = once.in.gpr[kCpuRsi] & 0xFFFFFFFF;
    once.value[0] = 0x5A;
    once.valueBytes = 1;
    Outcome loaded;
    loaded.state = once.in;
    loaded.state.rip = difftest::kCodeStart + once.length;
    loaded.state.gpr[kCpuRax] = (once.in.gpr[kCpuRax] & ~0xFFull) | 0x5A;
    loaded.state.gpr[kCpuRcx] = 0;
    loaded.state.gpr[kCpuRsi] = once.valueAddress + 1;
    check({"REP LODSB, one element", true, "idle-rep-upper-halves", 0, 0}, once, loaded);
}

// An RBP index makes a non-canonical operand an SS access here (#SS where
// the processor raises #GP); a #GP for another reason, an instruction
// longer than 15 bytes, is the same on both sides.
TEST(DifftestHarness, RbpIndexTakesOnlyAnAddressFault) {
    Harness harness;
    ASSERT_TRUE(harness.Open());
    harness.SetReportLimit(0);
    const Row* row = RowNamed("G3 TEST Ev");
    ASSERT_NE(row, nullptr);
    Case c;
    c.row = row;
    c.mode = difftest::kMode64;
    c.memory = true;
    c.width = 8;
    c.rex = 0x48;
    c.variants = difftest::kVarRexW;
    c.address.index = kCpuRbp;
    c.address.dispSize = 4;
    c.in.rip = difftest::kCodeStart;
    c.in.rflags = 0x202;
    c.in.gpr[kCpuRsp] = difftest::kDataBase + 0x800;
    // TEST qword [rbp*1 + 0], -1
    const uint8_t test[] = {0x48, 0xF7, 0x04, 0x2D, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(c.bytes, test, sizeof test);
    c.length = sizeof test;
    c.in.gpr[kCpuRbp] = 0x0000900000000000;
    c.operandAddress = c.in.gpr[kCpuRbp];
    c.operandBytes = 8;
    c.target = Target::NonCanonical;
    Outcome refused;
    refused.state = c.in;
    refused.vector = 13;
    uint64_t adjusted = harness.Adjusted("rbp-index-ss");
    EXPECT_TRUE(harness.RunAgainst(c, refused));
    EXPECT_EQ(harness.Adjusted("rbp-index-ss"), adjusted + 1);
    // With LOCK, SS, 67 and 66 in front: 16 bytes.
    const uint8_t longer[] = {0xF0, 0x36, 0x67, 0x66, 0x48, 0xF7, 0x04, 0x2D,
                              0x98, 0x75, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(c.bytes, longer, sizeof longer);
    c.length = sizeof longer;
    c.variants |= difftest::kVarLock | difftest::kVarSegment | difftest::kVarAddressSize |
                  difftest::kVarOperandSize;
    c.segmentPrefix = 0x36;
    c.in.gpr[kCpuRbp] = 0x5F2773E93FFFBA67;
    c.operandAddress = 0x40002FFF;
    c.target = Target::DataCrossing;
    refused.state = c.in;
    EXPECT_TRUE(harness.RunAgainst(c, refused));
    EXPECT_EQ(harness.Adjusted("rbp-index-ss"), adjusted + 1);
}

// One failure of the report of an Intel host (family 6, model 167) that
// ran this harness before it knew these readings, as it printed it: the
// case, then each field that differed.
const char* const kIntelReport[] = {
    R"(RET Iw [64] 66 C2 0F 00 | data 0x40006cd4+2 | in flags 0x202
    rax=aa69534e3d00000 rcx=b2114b12a8e33314 rdx=501c898ab8a10000 rbx=d26cc888c927e48b
    rsp=40006cd4 rbp=c0408d0f78af206c rsi=1ffb257f12597192 rdi=b607d4392d3a8c90
    r8=12a75c0c70edd8df r9=82ea933e5e695836 r10=98bd2bec5922799c r11=6931ea3f68b7dd95
    r12=6577a8986864fad r13=213d8b8880deeed8 r14=bac9df487f7112d9 r15=e49654da46b61d1
    memory 0x40006cd4: A8 0B
    vector: emulator -1, reference 13
    rip: emulator 0xba8, reference 0x40000800
    rsp: emulator 0x40006ce5, reference 0x40006cd4)",
    R"(RET [64] 66 C3 | into read-only 0x40001100+2 | in flags 0x202
    rax=97751ea7e2770000 rcx=bbeb47ae8e3e97d9 rdx=7172ad2cd1b02abf rbx=a1febddf124c0000
    rsp=40001100 rbp=4eb02b41e9a4d495 rsi=c4279f27a47a6cb3 rdi=750d0539d626f4d6
    r8=3c7a77ee55944b6d r9=4a5f09a006308364 r10=86d539308793d147 r11=98be94097cadd8c9
    r12=74ff0190845d1f9f r13=542b6b7a8e3aada2 r14=74f8fb987bd0e7b8 r15=60343741af174a2f
    memory 0x40001100: F9 E1
    vector: emulator -1, reference 13
    rip: emulator 0xe1f9, reference 0x40000800
    rsp: emulator 0x40001102, reference 0x40001100)",
    R"(FIST m16int [64] DF 51 B6 | read-only 0x40009c80+2 | in flags 0x202
    rax=e4b1af3393b205e rcx=40009cca rdx=ad6ab3ecd8389693 rbx=f59634b2b05c44fc
    rsp=314fa29caf23 rbp=d8cbc7948b3f7467 rsi=9373e6b3e3ef8a7c rdi=9e7422d52d71ae63
    r8=bdb0bccea1b314d2 r9=2bcf14ed223b4f60 r10=602cc53d3b1339e0 r11=1e2705b2eacf61fa
    r12=8f9a15bfaadf37a3 r13=3155724de771a66d r14=246dd8c2273370cb r15=5a7e03a29954161
    vector: emulator 14, reference -1
    rip: emulator 0x40000800, reference 0x4000080b)",
    R"(FISTTP m32int [64] DB 4D FC | non-canonical 0x80dc0e659bde+4 | in flags 0x202
    rax=a02202d8773194fe rcx=c375adb518d50161 rdx=9e968d73c21281bf rbx=ac362d916cd669d4
    rsp=7deb10c67582 rbp=80dc0e659be2 rsi=17d4164c8ac1ba4d rdi=a7a8d220f09e7ba3
    r8=35fc6a7a4eed45f6 r9=6d199ff73dbb2e15 r10=6c1b787f6276884c r11=cdc1f8e5d7e40830
    r12=2a60be2bd2a2e800 r13=25a7facc5c02d060 r14=770fe42453ccd4c9 r15=e73e387e6a615a68
    vector: emulator 12, reference -1
    rip: emulator 0x40000800, reference 0x4000080b)",
    R"(FST m32real [64] D9 96 01 64 FD 53 | non-canonical 0xffff7fff1867489c+4 | in flags 0xad7
    rax=735f89234ff9e1e7 rcx=f97a830cd120f08 rdx=dd5db0909256d790 rbx=50ffbbaf88f1fa2d
    rsp=5778bb1986be rbp=93ecf389e4ed4616 rsi=ffff7ffec469e49b rdi=9cc427ca1d539d1e
    r8=51d1bbbceecbc92b r9=b43605dc8b7f7c29 r10=fc93dd110703644b r11=d334524510ac1855
    r12=6646bb2e08600707 r13=cf0c85664f553fa1 r14=a66033340fb925a8 r15=fbc6730e1a65de03
    vector: emulator 13, reference -1
    rip: emulator 0x40000800, reference 0x4000080e)",
    R"(FBLD/FBSTP m80bcd [64] DF A5 F6 B1 63 AD DF B5 F6 B1 63 AD | into read-only 0x40008ffc+10 | in flags 0x202
    rax=27a3a9d94dfb29a1 rcx=d5349566bbc622f3 rdx=f9672b8a7344ee11 rbx=da1678a64690c2bf
    rsp=71dd8c365163 rbp=929cde06 rsi=60cafdf19e1bcf27 rdi=12e04caf3c907c00
    r8=b4c2b6e87aca69e7 r9=330ad1eaaae589cd r10=291d17eebadfe37d r11=35a4e4b17b198032
    r12=a5cdfbafea024d21 r13=f241147137398d1f r14=67dd89beb03ed0cd r15=fc57dd53cb676942
    vector: emulator 14, reference -1
    rip: emulator 0x40000806, reference 0x40000814)",
    R"(FSTP m80real [64] DB 3C 68 | read-only 0x400099e7+10 | in flags 0xad7
    rax=400089e9 rcx=dc6f7e1ce1ba6f78 rdx=72b8b98939bc624d rbx=c75e290e5af155ea
    rsp=6d3a0fe18655 rbp=7ff rsi=bbe31199bdf7e294 rdi=308bc4ba58b4c2ab
    r8=a28979a1ec5e1a3b r9=bef16b6c6868e7f4 r10=3eef97f6220b4ebf r11=e0399dd7866bbc6
    r12=2d9da71098c7b53b r13=75ba8a4c044e494d r14=180f36f8be6855a4 r15=62dd6b261bb7b329
    vector: emulator 14, reference -1
    rip: emulator 0x40000800, reference 0x4000080b)",
    R"(STR REPNE MOVSB [64] F2 67 A4 | in flags 0x643
    rax=2626dd31ec7cb9b9 rcx=5bacd1b100000002 rdx=70d1d2fa7d0b4f81 rbx=46a9cc4b843cc136
    rsp=35ca36d6244c rbp=1d90c54c2c3b6d27 rsi=2050bfee4000bfff rdi=cb50874c40003c36
    r8=abaff1a2c49c8c0e r9=154f188964a59201 r10=76c95689f60543c r11=641972683864825c
    r12=42fe0a668606f4 r13=15d7a16bdf6ea457 r14=458281253001722 r15=cf9cd8175b2ec798
    rcx: emulator 0x5bacd1b100000002, reference 0x2
    rsi: emulator 0x2050bfee4000bfff, reference 0x4000bfff
    rdi: emulator 0xcb50874c40003c36, reference 0x40003c36)",
    R"(STR REP STOSB [64] F3 2E 67 AA | in flags 0x293
    rax=dac437416c78bd5a rcx=8c03c0b00000000 rdx=aa45a3ba87aedf5a rbx=8d1018cdc737d2b
    rsp=ffff9dd03e4811b3 rbp=85ddcb27fced89d3 rsi=ce27b279400037b0 rdi=a6f2ce440002277
    r8=794b4cb14f7a9e2d r9=252baf4ef17682b2 r10=9e2eeaf2fca72865 r11=7027e98d6e9b6073
    r12=86263f00824a6ce r13=e38f7521b45fc1fd r14=647fdcefb7173f77 r15=bbd829bff5dea03f
    rcx: emulator 0x8c03c0b00000000, reference 0
    rdi: emulator 0xa6f2ce440002277, reference 0x40002277)",
    R"(STR REPE CMPSB [64] F3 67 A6 | in flags 0x602
    rax=f03d0467b7629b0f rcx=5f552e6b00000000 rdx=17788e274d140fa6 rbx=40d7940f6acaf376
    rsp=703a5e7711eb rbp=224b50391f684875 rsi=2b0c16004000546a rdi=67792b064000548a
    r8=e6825800f20aa8ec r9=ba506ed5cfc82a68 r10=e5d7cb7a8b268111 r11=a30377d50861c0ec
    r12=f0dfbc2948c4bd11 r13=88082c91793e7d2 r14=24908106ccb30858 r15=4d7ff383b7ebb4df
    memory 0x4000544b: 44 28 CC F6 13 2B 4E DE
    rcx: emulator 0x5f552e6b00000000, reference 0)",
    R"(STR REP LODS [64] F3 67 49 AD | in flags 0x643
    rax=fed25d01fc603598 rcx=8b42ea1800000000 rdx=de47c18b7a10e2f2 rbx=b49fa7b745107c47
    rsp=ffff9fb95b89a1b6 rbp=4b5cf6cb258fc5d6 rsi=bcad17d400049c8 rdi=51533fe34000805f
    r8=aaa687e434b5808b r9=4409ad1692c753a9 r10=b3961d3082f7951f r11=1eb738620634b412
    r12=ae60b98e68285687 r13=fed25d01fc603598 r14=2658fc3f52026a4d r15=43a9376014aab549
    rcx: emulator 0x8b42ea1800000000, reference 0)",
};

struct Difference {
    std::string field;
    uint64_t emulator, reference;
};

uint64_t Hex(const std::string& text) {
    return std::strtoull(text.c_str(), nullptr, 16);
}

// The case of a failure as the report printed it, rebuilt: its row, bytes,
// operand, flags, registers and placed memory, the prefixes and the memory
// operand's registers read back from the bytes, the x87 state from the
// row's own preparation (drawn from the registers and the operand's
// address); and the fields that differed.
bool Rebuild(const char* text, Case* c, std::vector<Difference>* differences) {
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    size_t mode = line.find(" [64] ");
    const Row* row = RowNamed(line.substr(0, mode));
    if (mode == std::string::npos || !row)
        return false;
    *c = Case{};
    c->row = row;
    c->mode = difftest::kMode64;
    c->in.rip = difftest::kCodeStart;
    std::istringstream words(line.substr(mode + 6));
    std::string word;
    while (words >> word && word != "|")
        c->bytes[c->length++] = static_cast<uint8_t>(Hex(word));
    std::string rest = line.substr(line.find('|') + 2);
    if (rest.rfind("in flags", 0) != 0) {
        size_t at = rest.find(" 0x");
        std::string target = rest.substr(0, at);
        for (int t = 0; t < static_cast<int>(Target::Count); ++t) {
            if (target == difftest::TargetName(static_cast<Target>(t)))
                c->target = static_cast<Target>(t);
        }
        c->operandAddress = Hex(rest.substr(at + 3));
        c->operandBytes = static_cast<uint32_t>(std::atoi(rest.c_str() + rest.find('+') + 1));
    }
    c->in.rflags = Hex(line.substr(line.find("in flags 0x") + 11));
    static const char* const kNames[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                           "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first == "memory") {
            std::string address;
            fields >> address;
            c->valueAddress = Hex(address);
            while (fields >> word)
                c->value[c->valueBytes++] = static_cast<uint8_t>(Hex(word));
        } else if (first.back() == ':') {
            Difference d;
            d.field = first.substr(0, first.size() - 1);
            std::string label, emulator, reference;
            fields >> label >> emulator >> label >> reference;
            d.emulator = std::strtoull(emulator.c_str(), nullptr, 0);
            d.reference = std::strtoull(reference.c_str(), nullptr, 0);
            differences->push_back(d);
        } else {
            for (std::string pair = first; !pair.empty(); pair.clear(), fields >> pair) {
                size_t equals = pair.find('=');
                for (int i = 0; i < 16; ++i) {
                    if (pair.compare(0, equals, kNames[i]) == 0)
                        c->in.gpr[i] = Hex(pair.substr(equals + 1));
                }
            }
        }
    }
    // Prefixes up to the row's opcode.
    for (unsigned i = 0; i < c->length && c->bytes[i] != row->opcode[0]; ++i) {
        uint8_t byte = c->bytes[i];
        if (byte == 0x66)
            c->variants |= difftest::kVarOperandSize;
        else if (byte == 0x67)
            c->variants |= difftest::kVarAddressSize;
        else if ((byte & 0xE7) == 0x26 || byte == 0x64 || byte == 0x65)
            c->variants |= difftest::kVarSegment, c->segmentPrefix = byte;
        else if ((byte & 0xF0) == 0x40)
            c->variants |= byte & 8 ? difftest::kVarRexW : difftest::kVarRex, c->rex = byte;
    }
    c->width = difftest::OperandWidth(*row, c->mode, c->variants);
    if (row->immediate == difftest::Immediate::Word)
        c->immediate = c->bytes[c->length - 2] | c->bytes[c->length - 1] << 8;
    if (!(row->options & difftest::kVectorState))
        return true;
    // An x87 row: the memory operand's registers, then the state (a pair
    // writes its second instruction itself).
    bool pair = row->name.find('/') != std::string::npos;
    unsigned length = pair ? c->length / 2u : c->length;
    ZydisDecoder decoder;
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    ZydisDecodedInstruction instruction;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    if (ZYAN_FAILED(ZydisDecoderDecodeFull(&decoder, c->bytes, length, &instruction, operands)))
        return false;
    c->memory = true;
    for (unsigned i = 0; i < instruction.operand_count; ++i) {
        if (operands[i].type == ZYDIS_OPERAND_TYPE_MEMORY) {
            c->address.base = ZydisRegisterGetId(operands[i].mem.base);
            c->address.index = ZydisRegisterGetId(operands[i].mem.index);
        }
    }
    uint8_t printed[sizeof c->bytes];
    std::memcpy(printed, c->bytes, sizeof printed);
    unsigned printedLength = c->length;
    c->length = static_cast<uint8_t>(length);
    row->prepare(*c);
    return c->length == printedLength && std::memcmp(c->bytes, printed, printedLength) == 0;
}

// The report's failures, rebuilt: the emulator still gives what it gave
// there, and the reference (the emulator's outcome with the fields that
// differed set to what the processor gave; an x87 store that completed
// with IE, ES and B set) now matches, through the deviation of its kind.
TEST(DifftestHarness, ReplaysAnIntelReport) {
    Harness harness;
    ASSERT_TRUE(harness.Open());
    harness.SetReportLimit(10);
    static const char* const kGprNames[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp",
                                              "rsi", "rdi", "r8",  "r9",  "r10", "r11",
                                              "r12", "r13", "r14", "r15"};
    for (const char* text : kIntelReport) {
        SCOPED_TRACE(text);
        Case c;
        std::vector<Difference> differences;
        ASSERT_TRUE(Rebuild(text, &c, &differences));
        Outcome emulated = harness.Emulate(c);
        Outcome reference = emulated;
        for (const Difference& d : differences) {
            uint64_t* emulatorField = nullptr;
            uint64_t* referenceField = nullptr;
            if (d.field == "rip") {
                emulatorField = &emulated.state.rip;
                referenceField = &reference.state.rip;
            }
            for (int i = 0; i < 16; ++i) {
                if (d.field == kGprNames[i]) {
                    emulatorField = &emulated.state.gpr[i];
                    referenceField = &reference.state.gpr[i];
                }
            }
            if (d.field == "vector") {
                EXPECT_EQ(emulated.vector, static_cast<int>(d.emulator));
                reference.vector = static_cast<int>(d.reference);
                continue;
            }
            ASSERT_NE(emulatorField, nullptr) << d.field;
            EXPECT_EQ(*emulatorField, d.emulator) << d.field;
            *referenceField = d.reference;
        }
        bool x87 = c.row->options & difftest::kVectorState;
        if (x87 && reference.vector < 0 && emulated.vector >= 0) {
            reference.state.vector = c.in.vector;
            reference.state.vector.fsw |= 0x8081;
        }
        const char* tag = x87                                ? "x87-unmasked-store-probe"
                          : c.row->name.rfind("STR", 0) == 0 ? "idle-rep-upper-halves"
                                                             : "short-near-branch";
        uint64_t taken = harness.Skipped(tag) + harness.Adjusted(tag);
        EXPECT_TRUE(harness.RunAgainst(c, reference));
        EXPECT_EQ(harness.Skipped(tag) + harness.Adjusted(tag), taken + 1) << tag;
    }
}

}  // namespace
