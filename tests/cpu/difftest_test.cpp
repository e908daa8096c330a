// The differential harness itself: what it refuses to run on this machine's
// processor, whatever a row asks for.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

#include "tests/cpu/difftest/harness.h"
#include "tests/cpu/difftest/layout.h"

namespace {

using difftest::Case;
using difftest::Harness;
using difftest::Row;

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

}  // namespace
