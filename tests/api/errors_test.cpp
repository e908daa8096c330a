// The last-error contract: the status-to-error table against its data file
// and against mingw-w64's own ntstatus.h and winerror.h, and the writers and
// status handlers as the guest's TEB shows them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "api/api_ids.h"
#include "api/errors.h"
#include "machine/structures.h"
#include "tests/machine/support/cross_compile.h"
#include "tests/machine/support/test_machine.h"

namespace {

using machinetest::Commit;
using machinetest::PeekValue;
using machinetest::Poke;
using machinetest::TestMachine;

struct DataRow {
    uint32_t status;
    uint32_t error;
    std::string statusName;
    std::string errorName;
};

std::vector<DataRow> ReadDataFile() {
    const char* root = std::getenv("SCOUREX_SOURCE_DIR");
    std::ifstream in(std::string(root ? root : ".") + "/api/errors/status_errors.txt");
    std::vector<DataRow> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string status;
        DataRow row;
        fields >> status >> row.error >> row.statusName >> row.errorName;
        row.status = static_cast<uint32_t>(std::stoul(status, nullptr, 16));
        rows.push_back(row);
    }
    return rows;
}

TEST(StatusErrorTable, IsTheDataFileInOrder) {
    const std::vector<DataRow> rows = ReadDataFile();
    ASSERT_EQ(rows.size(), kStatusErrorRowCount);
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(kStatusErrorRows[i].status, rows[i].status) << rows[i].statusName;
        EXPECT_EQ(kStatusErrorRows[i].error, rows[i].error) << rows[i].statusName;
    }
}

// Every row's two values are what mingw-w64's headers define for its names,
// checked by the cross compiler itself.
TEST(StatusErrorTable, EveryValueIsOneTheMingwHeadersDefine) {
    std::string source =
        "#define WIN32_NO_STATUS\n#include <windows.h>\n#undef WIN32_NO_STATUS\n"
        "#include <ntstatus.h>\n#include <winerror.h>\n";
    int line = 0;
    for (const DataRow& row : ReadDataFile()) {
        ++line;
        // "-": an error winerror.h has no name for.
        const std::string error = row.errorName == "-" ? std::to_string(row.error) + "ul"
                                                       : "(unsigned long)" + row.errorName;
        source += "_Static_assert((unsigned long)" + row.statusName + " == " +
                  std::to_string(row.status) + "ul && " + error + " == " +
                  std::to_string(row.error) + "ul, \"row " + std::to_string(line) + "\");\n";
    }
    std::string messages;
    EXPECT_TRUE(machinetest::CrossCompiles("x86_64-w64-mingw32-gcc", "", source, "status_errors",
                                           &messages))
        << messages;
}

// Every status of mingw-w64's ntstatus.h gives what ntdll's
// RtlNtStatusToDosError gives for it under wine (api/errors/oracle), but the
// pairs the table held from the published mapping, which it keeps, and
// STATUS_TIMEOUT and STATUS_MUTANT_LIMIT_EXCEEDED, which it lacks on purpose.
TEST(StatusErrorTable, EveryHeaderStatusGivesTheOraclesError) {
    const struct {
        uint32_t status;
        uint32_t ours;
        uint32_t wine;
    } kept[] = {
        {0x40000000, 183, 698},   {0xC0000253, 1359, 1236}, {0xC000009D, 21, 1167},
        {0xC000000E, 2, 433},     {0xC000028A, 6000, 5},    {0xC000028B, 6001, 5},
        {0xC000028D, 6003, 5},    {0xC000028E, 6004, 5},    {0xC000028F, 6005, 5},
        {0xC0000290, 6006, 5},    {0x00000102, 317, 1460}, {0xC0000191, 317, 587},
    };
    const char* root = std::getenv("SCOUREX_SOURCE_DIR");
    std::ifstream in(std::string(root ? root : ".") + "/api/errors/oracle/wine_status_errors.txt");
    std::string line;
    size_t statuses = 0;
    size_t differences = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string status;
        uint32_t error = 0;
        fields >> status >> error;
        const auto value = static_cast<uint32_t>(std::stoul(status, nullptr, 16));
        ++statuses;
        uint32_t expected = error;
        for (const auto& k : kept) {
            if (k.status == value) {
                EXPECT_EQ(k.wine, error) << status;
                expected = k.ours;
                ++differences;
            }
        }
        EXPECT_EQ(ApiStatusToError(value), expected) << status;
    }
    EXPECT_EQ(statuses, 1794u);
    EXPECT_EQ(differences, std::size(kept));
}

// Every NTSTATUS constant the tree names as mingw-w64's ntstatus.h does
// (STATUS_X, or kStatusX spelled in camel case) holds the header's value,
// checked by the cross compiler itself. A STATUS_ name the header lacks is a
// slip too; a kStatus name without a header twin (kStatusNameCollision, or a
// constant that is no status) is not checked.
TEST(NamedStatuses, HoldTheValuesOfMingwsHeader) {
    namespace fs = std::filesystem;
    const char* root = std::getenv("SCOUREX_SOURCE_DIR");
    const fs::path top(root ? root : ".");
    // A C++ constant (NAME = 0x..., NAME = NtStatus(0x...)) or a C define
    // (#define NAME 0x..., #define NAME ((LONG)0x...)).
    static const std::regex constant(
        R"(\b(STATUS_[A-Z0-9_]+|kStatus[A-Za-z0-9]+)\s*=\s*(?:NtStatus\()?(0x[0-9A-Fa-f]+|[0-9]+)\b)");
    static const std::regex define(
        R"(^\s*#\s*define\s+(STATUS_[A-Z0-9_]+)\s+(?:\(\(\w+\)\s*)?(0x[0-9A-Fa-f]+|[0-9]+)\b)");
    static const std::regex camel("([a-z0-9])([A-Z])|([A-Za-z])([0-9])");
    std::string source =
        "#define WIN32_NO_STATUS\n#include <windows.h>\n#undef WIN32_NO_STATUS\n"
        "#include <ntstatus.h>\n";
    size_t named = 0;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string name = it->path().filename().string();
        if (it->is_directory() && (name == "build" || name.starts_with("."))) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string extension = it->path().extension().string();
        if (extension != ".cpp" && extension != ".h" && extension != ".c")
            continue;
        std::ifstream in(it->path());
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            if (line.find("STATUS_") == std::string::npos &&
                line.find("kStatus") == std::string::npos)
                continue;
            const std::string where =
                fs::relative(it->path(), top).string() + ":" + std::to_string(number);
            std::vector<std::smatch> found;
            for (const std::regex* form : {&constant, &define})
                for (std::sregex_iterator m(line.begin(), line.end(), *form), end; m != end; ++m)
                    found.push_back(*m);
            for (const std::smatch& m : found) {
                std::string header = m[1];
                const bool camelCase = header.starts_with("kStatus");
                if (camelCase)
                    header = "STATUS_" + std::regex_replace(header.substr(7), camel, "$1$3_$2$4");
                for (char& c : header)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                const std::string check = "_Static_assert((unsigned long)" + header +
                                          " == " + m[2].str() + "ul, \"" + where + " " +
                                          m[1].str() + "\");\n";
                source += camelCase ? "#ifdef " + header + "\n" + check + "#endif\n" : check;
                ++named;
            }
        }
    }
    EXPECT_GT(named, 150u);
    std::string messages;
    EXPECT_TRUE(machinetest::CrossCompiles("x86_64-w64-mingw32-gcc", "", source, "named_statuses",
                                           &messages))
        << messages;
}

// The telling pairs, the first-row rule for repeated statuses, and statuses
// the table lacks (no rule by facility).
TEST(StatusErrorTable, Lookups) {
    const struct {
        uint32_t status;
        uint32_t error;
    } cases[] = {
        {0x00000000, 0},   {0x40000000, 183},  {0x80000002, 998},  {0xC0000005, 998},
        {0x00000103, 997}, {0x80000005, 234},  {0x80000006, 18},   {0x8000001A, 259},
        {0xC0000008, 6},   {0xC000000D, 87},   {0xC000000F, 2},    {0xC0000017, 8},
        {0xC0000022, 5},   {0xC0000023, 122},  {0xC0000034, 2},    {0xC0000035, 183},
        {0xC000003A, 3},   {0xC0000135, 126},  {0xC0000139, 127},  {0xC0000253, 1359},
        {0xC0000015, 27},  {0xC0020009, 1708}, {0x80000025, 2402}, {0xC0000203, 59},
        {0x00000102, 317}, {0x80070005, 317},  {0xC0070005, 317},  {0xDEADBEEF, 317},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ApiStatusToError(c.status), c.error) << std::hex << c.status;
    EXPECT_EQ(kStatusErrorRows[0].status, 0u);
    EXPECT_EQ(kStatusErrorRows[1].status, 0u);
}

struct LastError : ::testing::TestWithParam<bool> {
    TestMachine test{64};
    bool wide = GetParam();
    EmuProcess* process = test.NewProcess(wide);
    EmuThread* thread;
    CpuContext* cpu;
    uint64_t teb;

    void SetUp() override {
        EmuSetUserModeState(process);
        thread = test.NewThread(process);
        cpu = &thread->context;
        teb = thread->tebAddress = wide ? kFirstTeb64 : kFirstTeb32;
        Commit(process, teb, 0x2000, PAGE_READWRITE);
        cpu->gpr[kCpuRax] = 0x1234567800000000ull;
    }
    uint32_t LastErrorValue() {
        return PeekValue<uint32_t>(cpu, teb + (wide ? kTebLastErrorValue64 : kTebLastErrorValue32));
    }
    uint32_t LastStatusValue() {
        return PeekValue<uint32_t>(cpu,
                                   teb + (wide ? kTebLastStatusValue64 : kTebLastStatusValue32));
    }
    // Through the slot the tables bind, as the dispatcher calls it.
    ApiStatus Call(ApiId id, const uint64_t* args) {
        const ApiSlot* slot = ApiSlotOf(id);
        EXPECT_TRUE(slot && slot->handler) << std::hex << id;
        return slot && slot->handler ? slot->handler(cpu, args) : 0xFF;
    }
    void Seed(uint32_t error, uint32_t status) {
        ApiStoreLastError(cpu, error);
        uint64_t args[kApiArgumentSlots] = {status};
        Call(kApiNtdll_RtlNtStatusToDosError, args);
        cpu->rflags &= ~1ull;
    }
};

INSTANTIATE_TEST_SUITE_P(Bitness, LastError, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "X64" : "X86"; });

TEST_P(LastError, WritersStoreTheTebFieldsAndSetCarryOnlyForAnError) {
    EXPECT_EQ(ApiSetLastErrorFromStatus(cpu, 0xC0000022), 5u);
    EXPECT_EQ(LastStatusValue(), 0xC0000022u);
    EXPECT_EQ(LastErrorValue(), 5u);
    EXPECT_TRUE(cpu->rflags & 1);
    EXPECT_EQ(cpu->gpr[kCpuRax], 0x1234567800000000ull);

    cpu->rflags &= ~1ull;
    EXPECT_EQ(ApiSetLastErrorFromStatus(cpu, 0), 0u);
    EXPECT_FALSE(cpu->rflags & 1);

    uint64_t zero[kApiArgumentSlots] = {0};
    uint64_t five[kApiArgumentSlots] = {5};
    cpu->rflags |= 1;
    EXPECT_EQ(Call(kApiKernel32_SetLastError, zero), 0);
    EXPECT_TRUE(cpu->rflags & 1) << "SetLastError(0) leaves the carry flag as it was";
    EXPECT_EQ(LastErrorValue(), 0u);
    cpu->rflags &= ~1ull;
    EXPECT_EQ(Call(kApiNtdll_RtlSetLastWin32Error, five), 0);
    EXPECT_TRUE(cpu->rflags & 1);
    EXPECT_EQ(LastErrorValue(), 5u);
    EXPECT_EQ(cpu->gpr[kCpuRax], 0u);
    EXPECT_EQ(LastStatusValue(), 0u) << "ApiStoreLastError leaves LastStatusValue alone";
}

TEST_P(LastError, StatusHandlersStoreWhatEachStores) {
    uint64_t args[kApiArgumentSlots] = {0xC0000015};

    Seed(7, 0x11);
    EXPECT_EQ(Call(kApiNtdll_RtlNtStatusToDosError, args), 0);
    EXPECT_EQ(cpu->gpr[kCpuRax], 27u);
    EXPECT_EQ(LastStatusValue(), 0xC0000015u);
    EXPECT_EQ(LastErrorValue(), 7u);
    EXPECT_FALSE(cpu->rflags & 1);

    Seed(7, 0x11);
    EXPECT_EQ(Call(kApiNtdll_RtlNtStatusToDosErrorNoTeb, args), 0);
    EXPECT_EQ(cpu->gpr[kCpuRax], 27u);
    EXPECT_EQ(LastStatusValue(), 0x11u);
    EXPECT_EQ(LastErrorValue(), 7u);

    Seed(7, 0x11);
    EXPECT_EQ(Call(kApiNtdll_RtlSetLastWin32ErrorAndNtStatusFromNtStatus, args), 0);
    EXPECT_EQ(cpu->gpr[kCpuRax], 27u);
    EXPECT_EQ(LastStatusValue(), 0xC0000015u);
    EXPECT_EQ(LastErrorValue(), 27u);
    EXPECT_FALSE(cpu->rflags & 1);

    args[0] = 0x00000102;
    EXPECT_EQ(Call(kApiNtdll_RtlNtStatusToDosError, args), 0);
    EXPECT_EQ(cpu->gpr[kCpuRax], 317u);
}

TEST_P(LastError, PebReadsAndTheCsrssId) {
    const uint64_t peb = wide ? kPebAddress64 : kPebAddress32;
    if (wide)  // the x86 TEB's two committed pages reach the PEB
        Commit(process, peb, 0x1000, PAGE_READWRITE);
    if (wide) {
        Poke(cpu, teb + 0x60, {0x00, 0xF0, 0xFD, 0xFF, 0xFF, 0x07, 0, 0});
        Poke(cpu, peb + 0xBC, {0x70, 0, 0, 0});
    } else {
        Poke(cpu, teb + 0x30, {0x00, 0xF0, 0xFD, 0x7F});
        Poke(cpu, peb + 0x68, {0x70, 0, 0, 0});
    }
    uint64_t args[kApiArgumentSlots] = {};
    EXPECT_EQ(Call(kApiNtdll_RtlGetCurrentPeb, args), 0);
    EXPECT_EQ(cpu->gpr[kCpuRax], wide ? peb : 0x1234567800000000ull | peb);
    cpu->gpr[kCpuRax] = ~0ull;
    EXPECT_EQ(Call(kApiNtdll_RtlGetNtGlobalFlags, args), 0);
    EXPECT_EQ(cpu->gpr[kCpuRax], 0x70u);
    EXPECT_EQ(Call(kApiNtdll_CsrGetProcessId, args), 0);
    EXPECT_EQ(cpu->gpr[kCpuRax], 20u);
}

// TEB writes that fault are ignored; a PEB read that faults is the handler's
// result and the context's last status.
TEST_P(LastError, FaultsOfTheTebAreIgnoredAndPebFaultsReported) {
    thread->tebAddress = 0x10000;
    EXPECT_EQ(ApiSetLastErrorFromStatus(cpu, 0xC0000008), 6u);
    EXPECT_TRUE(cpu->rflags & 1);
    uint64_t args[kApiArgumentSlots] = {};
    EXPECT_EQ(Call(kApiNtdll_RtlGetCurrentPeb, args), kCpuStatusPageFault);
    EXPECT_EQ(cpu->lastStatus, kCpuStatusPageFault);
}

}  // namespace
