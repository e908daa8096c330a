// Groups 2, 3 and 4 and MOV with an immediate on memory: what page rights,
// write-copy pages and LOCK do, which the differential harness cannot show.
#include <gtest/gtest.h>

#include "cpu/integer/alu.h"
#include "tests/cpu/support/flat_machine.h"

namespace {

using cputest::FlatMachine;

constexpr uint64_t kCode = 0x1000;
constexpr uint64_t kData = 0x8000;

struct GroupRows : ::testing::Test {
    FlatMachine m{kCpuModeProtected32};
    void SetUp() override {
        m.cpu.gpr[kCpuRax] = kData;
        m.cpu.rflags = 0x202 | kCpuFlagCf;
    }
};

TEST_F(GroupRows, ShiftByZeroStillWritesBack) {
    m.Store<uint8_t>(kData, 0x81);
    m.PageFlags(kData) |= cputest::kPageWriteCopy;
    uint32_t writes = m.writes;
    m.PlaceCode(kCode, {0xC0, 0x20, 0x00});  // SHL byte [eax], 0
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.writes, writes + 1);  // through the callback, which made the page private
    EXPECT_FALSE(m.PageFlags(kData) & cputest::kPageWriteCopy);
    EXPECT_EQ(m.Load<uint8_t>(kData), 0x81);
    EXPECT_EQ(m.cpu.rflags, 0x202 | kCpuFlagCf);

    m.Map(kData, 0x1000, cputest::kPageRead);  // and so faults on a read-only page
    m.PlaceCode(kCode, {0xD3, 0x20});          // SHL dword [eax], cl with CL = 0
    m.cpu.gpr[kCpuRcx] = 0x20;
    EXPECT_EQ(m.Step(), kCpuStatusPageFault);
    EXPECT_EQ(m.cpu.errorCode, 2u);
}

TEST_F(GroupRows, RotateOnAPrivatePageStoresDirectly) {
    m.Store<uint32_t>(kData, 0x80000001);
    uint32_t writes = m.writes;
    m.PlaceCode(kCode, {0xD1, 0x00});  // ROL dword [eax], 1
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.writes, writes);
    EXPECT_EQ(m.Load<uint32_t>(kData), 0x00000003u);
    EXPECT_TRUE(m.cpu.rflags & kCpuFlagCf);
}

TEST_F(GroupRows, NotAndNegOnReadOnlyPagesChangeNothing) {
    m.Store<uint32_t>(kData, 5);
    m.Map(kData, 0x1000, cputest::kPageRead);
    for (uint8_t modrm : {0x10, 0x18}) {  // NOT, NEG dword [eax]
        m.PlaceCode(kCode, {0xF7, modrm});
        EXPECT_EQ(m.Step(), kCpuStatusPageFault);
        EXPECT_EQ(m.cpu.rflags, 0x202 | kCpuFlagCf);
        EXPECT_EQ(m.Load<uint32_t>(kData), 5u);
    }
    m.PlaceCode(kCode, {0xF7, 0x20});  // MUL only reads
    m.cpu.gpr[kCpuRax] = kData;
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], kData * 5);
}

TEST_F(GroupRows, LockedGroup3) {
    m.Store<uint32_t>(kData, 0x0F0F0F0F);
    m.PlaceCode(kCode, {0xF0, 0xF7, 0x10});  // LOCK NOT dword [eax]
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.Load<uint32_t>(kData), 0xF0F0F0F0u);
    m.PlaceCode(kCode, {0xF0, 0xF6, 0x18});  // LOCK NEG byte [eax]
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.Load<uint8_t>(kData), 0x10);
    uint32_t reads = m.reads;
    for (uint8_t modrm : {0x00, 0x20, 0x30}) {  // LOCK TEST, MUL, DIV
        m.PlaceCode(kCode, {0xF0, 0xF6, modrm, 0x01});
        EXPECT_EQ(m.Step(), kCpuStatusInvalidOpcode) << int(modrm);
    }
    EXPECT_EQ(m.reads, reads);
}

TEST_F(GroupRows, NegAndIncOfBytes) {
    struct Case {
        const char* name;
        std::initializer_list<uint8_t> code;
        uint8_t value;
        uint8_t result;
        uint64_t flags;  // of CF, AF, OF
    };
    const Case cases[] = {
        {"NEG 0x80", {0xF6, 0x18}, 0x80, 0x80, kCpuFlagCf | kCpuFlagOf},
        {"NEG 0", {0xF6, 0x18}, 0x00, 0x00, 0},
        {"NEG 1", {0xF6, 0x18}, 0x01, 0xFF, kCpuFlagCf | kCpuFlagAf},
        {"INC 0x7F keeps CF", {0xFE, 0x00}, 0x7F, 0x80, kCpuFlagCf | kCpuFlagAf | kCpuFlagOf},
        {"DEC 0x80 keeps CF", {0xFE, 0x08}, 0x80, 0x7F, kCpuFlagCf | kCpuFlagAf | kCpuFlagOf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m.Store<uint8_t>(kData, c.value);
        m.cpu.rflags = 0x202 | kCpuFlagCf;
        m.PlaceCode(kCode, c.code);
        EXPECT_EQ(m.Step(), kCpuStatusDone);
        EXPECT_EQ(m.Load<uint8_t>(kData), c.result);
        EXPECT_EQ(m.cpu.rflags & (kCpuFlagCf | kCpuFlagAf | kCpuFlagOf), c.flags);
    }
}

TEST_F(GroupRows, UndefinedDigits) {
    const std::initializer_list<uint8_t> codes[] = {
        {0xFE, 0x10},              // group 4 /2
        {0xFE, 0x38},              // group 4 /7
        {0xC6, 0x08, 0x01},        // MOV Eb,Ib /1
        {0xC7, 0x38, 1, 0, 0, 0},  // MOV Ev,Iz /7
    };
    for (const auto& code : codes) {
        m.PlaceCode(kCode, code);
        EXPECT_EQ(m.Step(), kCpuStatusInvalidOpcode);
        EXPECT_EQ(m.cpu.rip, kCode);
    }
}

TEST(CpuMoveImmediate, Widths) {
    FlatMachine m(kCpuModeLong);
    m.cpu.gpr[kCpuRbx] = kData;
    m.PlaceCode(kCode, {0x48, 0xC7, 0x03, 0x00, 0x00, 0x00, 0x80});  // MOV qword [rbx], imm32
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.Load<uint64_t>(kData), 0xFFFFFFFF80000000ull);
    m.cpu.gpr[kCpuRax] = ~0ull;
    m.PlaceCode(kCode, {0xB8, 0x78, 0x56, 0x34, 0x12});  // MOV eax: bits 32-63 cleared
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0x12345678u);
    m.cpu.gpr[kCpuRax] = ~0ull;
    m.PlaceCode(kCode, {0x66, 0xB8, 0x34, 0x12});  // MOV ax: the rest stays
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0xFFFFFFFFFFFF1234ull);
    m.PlaceCode(kCode, {0x49, 0xBC, 1, 2, 3, 4, 5, 6, 7, 8});  // MOV r12, imm64
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[12], 0x0807060504030201ull);
    m.PlaceCode(kCode, {0x40, 0xB6, 0x5A});  // MOV sil (REX): not DH
    m.cpu.gpr[kCpuRsi] = 0;
    m.cpu.gpr[kCpuRdx] = 0;
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRsi], 0x5Au);
    EXPECT_EQ(m.cpu.gpr[kCpuRdx], 0u);
}

}  // namespace
