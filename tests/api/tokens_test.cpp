// The token, privilege and SID handlers in the three forms, and the
// privilege table against mingw-w64's winnt.h names and ddk/wdm.h values.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "api/security/privileges.h"
#include "machine/objects.h"
#include "tests/api/support/harness.h"
#include "tests/api/support/scenario.h"

namespace {

using namespace apitest;

constexpr const char* kAdvapi = "advapi32.dll";
constexpr const char* kNtdll = "ntdll.dll";
constexpr uint64_t kAdjustQuery = 0x28;
constexpr uint32_t kDebug = 20;

struct Tokens : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};

    uint64_t Self() const { return h.Wide() ? ~0ull : 0xFFFFFFFFull; }

    uint64_t OpenToken(uint64_t access = kAdjustQuery) {
        const uint64_t out = h.Room(8);
        EXPECT_EQ(h.Call(kAdvapi, "OpenProcessToken", {Self(), access, out}), 0);
        EXPECT_EQ(h.Rax(), 1u);
        return h.Wide() ? h.Peek64(out) : h.Peek32(out);
    }

    // TOKEN_PRIVILEGES with {luid, attributes} entries.
    uint64_t NewState(std::initializer_list<std::pair<uint32_t, uint32_t>> entries) {
        const uint64_t state = h.Room(4 + 12 * static_cast<uint32_t>(entries.size()));
        h.Poke32(state, static_cast<uint32_t>(entries.size()));
        uint64_t at = state + 4;
        for (const auto& [luid, attributes] : entries) {
            h.Poke32(at, luid);
            h.Poke32(at + 8, attributes);
            at += 12;
        }
        return state;
    }

    uint8_t Privilege(uint32_t luid) const { return h.process->token->privileges[luid]; }
};

INSTANTIATE_TEST_SUITE_P(Forms, Tokens, ::testing::ValuesIn(kForms), FormNamer());

// The administrator's path to SeDebugPrivilege: every call TRUE, and
// AdjustTokenPrivileges sets the last error to 0 as it succeeds.
TEST_P(Tokens, EnableSeDebugPrivilege) {
    const uint64_t token = OpenToken();
    ASSERT_NE(token, 0u);
    const uint64_t luid = h.Room(8);
    h.Poke64(luid, ~0ull);
    ASSERT_EQ(h.Call(kAdvapi, "LookupPrivilegeValueA", {0, h.Text("sedebugprivilege"), luid}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Peek64(luid), kDebug);
    EXPECT_EQ(Privilege(kDebug), kPrivilegePresent);
    h.Call("kernel32.dll", "SetLastError", {1234});
    ASSERT_EQ(
        h.Call(kAdvapi, "AdjustTokenPrivileges", {token, 0, NewState({{kDebug, 2}}), 0, 0, 0}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.LastError(), 0u);
    EXPECT_EQ(Privilege(kDebug), kPrivilegePresent | kPrivilegeEnabled);
}

// A successful AdjustTokenPrivileges tells whether it assigned every
// privilege asked for: 0, or ERROR_NOT_ALL_ASSIGNED (1300) for one the token
// lacks, while the others are still adjusted; through the stub alike.
TEST_P(Tokens, AdjustTokenPrivilegesSetsTheLastError) {
    const uint64_t token = OpenToken();
    const struct {
        std::vector<std::pair<uint32_t, uint32_t>> entries;
        uint32_t error;
    } cases[] = {
        {{{kDebug, 2}}, 0},
        {{{kDebug, 2}, {2, 2}}, 1300},  // SeCreateTokenPrivilege: not held
        {{{36, 2}}, 1300},              // no such privilege
        {{{kDebug, 0}}, 0},
    };
    for (const bool stub : {false, true}) {
        for (const auto& c : cases) {
            const uint64_t state = h.Room(4 + 12 * static_cast<uint32_t>(c.entries.size()));
            h.Poke32(state, static_cast<uint32_t>(c.entries.size()));
            for (size_t i = 0; i < c.entries.size(); ++i) {
                h.Poke32(state + 4 + 12 * i, c.entries[i].first);
                h.Poke32(state + 12 + 12 * i, c.entries[i].second);
            }
            h.Call("kernel32.dll", "SetLastError", {1234});
            const Args args = {token, 0, state, 0, 0, 0};
            ASSERT_EQ(stub ? h.Invoke(kAdvapi, "AdjustTokenPrivileges", args)
                           : h.Call(kAdvapi, "AdjustTokenPrivileges", args),
                      0);
            EXPECT_EQ(h.Rax(), 1u);
            EXPECT_EQ(h.LastError(), c.error);
            EXPECT_EQ(Privilege(kDebug) & kPrivilegeEnabled,
                      c.entries[0].second ? kPrivilegeEnabled : 0);
        }
    }
    h.Call("kernel32.dll", "SetLastError", {1234});
    ASSERT_EQ(h.Call(kAdvapi, "AdjustTokenPrivileges", {token, 1, 0, 0, 0, 0}), 0);
    EXPECT_EQ(h.LastError(), 0u) << "every privilege disabled";
}

// DisableAllPrivileges and the other BOOLEANs are their low 8 bits; removal,
// privileges the token lacks and LUID 36 change nothing else.
TEST_P(Tokens, AdjustPrivilegesEntries) {
    const uint64_t token = OpenToken();
    // Garbage above the low byte: not a disable-all, so NewState is read.
    ASSERT_EQ(
        h.Call(kNtdll, "NtAdjustPrivilegesToken",
               {token, 0x100, NewState({{kDebug, 2}, {2, 2}, {36, 2}, {23, 4}, {10, 0}}), 0, 0, 0}),
        0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(Privilege(kDebug), kPrivilegePresent | kPrivilegeEnabled);
    EXPECT_EQ(Privilege(2), 0u) << "not held";
    EXPECT_EQ(Privilege(36), 0u);
    EXPECT_EQ(Privilege(23), 0u) << "removed";
    EXPECT_EQ(Privilege(10), kPrivilegePresent) << "attributes 0 disable";
    ASSERT_EQ(h.Call(kNtdll, "NtAdjustPrivilegesToken", {token, 0x301, h.Room(4), 0, 0, 0}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    for (uint32_t luid = 0; luid < kTokenPrivilegeCount; ++luid)
        EXPECT_EQ(Privilege(luid) & kPrivilegeEnabled, 0u) << luid;
    EXPECT_EQ(Privilege(kDebug), kPrivilegePresent);

    // PreviousState asks for TOKEN_QUERY too; a handle keeps the mask asked.
    const uint64_t adjustOnly = OpenToken(0x20);
    ASSERT_EQ(h.Call(kNtdll, "NtAdjustPrivilegesToken", {adjustOnly, 1, 0, 0, h.Room(16), 0}), 0);
    EXPECT_EQ(h.Rax(), 0xC0000022u);
    for (const uint64_t access : {0x10000000ull, 0x02000000ull}) {
        const uint64_t generic = OpenToken(access);
        ASSERT_EQ(h.Call(kAdvapi, "AdjustTokenPrivileges", {generic, 1, 0, 0, 0, 0}), 0);
        EXPECT_EQ(h.Rax(), 0u);
        EXPECT_EQ(h.LastError(), 5u);
    }
    ASSERT_EQ(h.Call(kAdvapi, "AdjustTokenPrivileges",
                     {h.Handle(&h.process->header, 0x400), 1, 0, 0, 0, 0}),
              0);
    EXPECT_EQ(h.LastError(), 6u) << "not a token: STATUS_OBJECT_TYPE_MISMATCH";
}

// An unreadable NewState: the system call answers STATUS_ACCESS_VIOLATION
// in RAX through its own entry, advapi32 passes the fault on to be raised.
TEST_P(Tokens, UnreadableNewState) {
    const uint64_t token = OpenToken();
    EXPECT_EQ(h.Invoke(kNtdll, "NtAdjustPrivilegesToken", {token, 0, kUnmapped, 0, 0, 0}), 0);
    EXPECT_EQ(h.Rax(), 0xC0000005u);
    // The slot's fault status is what the dispatcher raises.
    const ApiStatus status =
        h.Call(kAdvapi, "AdjustTokenPrivileges", {token, 0, kUnmapped, 0, 0, 0});
    EXPECT_GE(status, kCpuStatusException);
    EXPECT_LT(status, kCpuAnswerFirstStop);
}

TEST_P(Tokens, RtlAdjustPrivilege) {
    const uint64_t old = h.Room(1);
    h.Poke(old, {0xEE});
    ASSERT_EQ(h.Call(kNtdll, "RtlAdjustPrivilege", {kDebug, 0xFF01, 0xFF00, old}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.Peek(old, 1)[0], 0u);
    ASSERT_EQ(h.Call(kNtdll, "RtlAdjustPrivilege", {kDebug, 0x100, 0, old}), 0);
    EXPECT_EQ(h.Peek(old, 1)[0], 1u);
    EXPECT_EQ(Privilege(kDebug), kPrivilegePresent) << "Enable 0x100 is FALSE";
    ASSERT_EQ(h.Call(kNtdll, "RtlAdjustPrivilege", {2, 1, 0, old}), 0);
    EXPECT_EQ(h.Rax(), 0xC0000061u);
    ASSERT_EQ(h.Call(kNtdll, "RtlAdjustPrivilege", {36, 1, 0, old}), 0);
    EXPECT_EQ(h.Rax(), 0xC0000061u);
    ASSERT_EQ(h.Call(kNtdll, "RtlAdjustPrivilege", {kDebug, 1, 1, old}), 0);
    EXPECT_EQ(h.Rax(), 0xC000007Cu) << "no impersonation token";
}

TEST_P(Tokens, QueryPrivileges) {
    const uint64_t token = OpenToken();
    const uint64_t length = h.Room(4);
    // No buffer is a buffer too small, as the size-then-read loop expects;
    // the native call answers success.
    ASSERT_EQ(h.Call(kAdvapi, "GetTokenInformation", {token, 3, 0, 0, length}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 122u);
    EXPECT_EQ(h.Peek32(length), 244u);
    h.Poke32(length, 0);
    ASSERT_EQ(h.Call(kNtdll, "NtQueryInformationToken", {token, 3, 0, 0, length}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.Peek32(length), 244u);
    const uint64_t buffer = h.Room(244);
    ASSERT_EQ(h.Call(kAdvapi, "GetTokenInformation", {token, 3, buffer, 10, length}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 122u);
    EXPECT_EQ(h.Peek32(length), 244u);
    ASSERT_EQ(h.Call(kAdvapi, "GetTokenInformation", {token, 3, buffer, 244, length}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Peek32(buffer), 20u);
    EXPECT_EQ(h.Peek32(buffer + 4), 5u);        // SeIncreaseQuotaPrivilege
    EXPECT_EQ(h.Peek32(buffer + 4 + 8), 0u);    // disabled
    EXPECT_EQ(h.Peek32(buffer + 4 + 36), 10u);  // SeLoadDriverPrivilege, the fourth
    EXPECT_EQ(h.Peek32(buffer + 4 + 44), 2u);   // enabled
    ASSERT_EQ(h.Call(kAdvapi, "GetTokenInformation", {token, 1, buffer, 244, length}), 0);
    EXPECT_EQ(h.LastError(), 87u);
    ASSERT_EQ(h.Call(kNtdll, "NtQueryInformationToken", {token, 18, buffer, 244, length}), 0);
    EXPECT_EQ(h.Rax(), 0xC0000003u);
    ASSERT_EQ(h.Call(kNtdll, "NtQueryInformationToken", {token, 3, kReadOnly, 244, length}), 0);
    EXPECT_EQ(h.Rax(), 0xC0000005u);
    ASSERT_EQ(h.Call(kNtdll, "NtQueryInformationToken", {OpenToken(0x20), 3, 0, 0, length}), 0);
    EXPECT_EQ(h.Rax(), 0xC0000022u);
    ASSERT_EQ(h.Call(kNtdll, "NtQueryInformationToken", {OpenToken(0x8), 7, 0, 0, length}), 0);
    EXPECT_EQ(h.Rax(), 0xC0000022u) << "TokenSource asks for TOKEN_QUERY_SOURCE";
}

TEST_P(Tokens, ThreadTokensAndSetThreadToken) {
    const uint64_t out = h.Room(8);
    const uint64_t self = h.Wide() ? ~1ull : 0xFFFFFFFEull;
    ASSERT_EQ(h.Call(kNtdll, "NtOpenThreadToken", {self, 8, 0, out}), 0);
    EXPECT_EQ(h.Rax(), 0xC000007Cu);
    // Through the stub as a program calls it, OpenAsSelf either way: FALSE
    // with ERROR_NO_TOKEN, back at the caller with its stack as it was.
    for (const uint64_t openAsSelf : {0ull, 1ull}) {
        for (const bool stub : {false, true}) {
            h.PokePointer(out, 0x5555);
            const Args args = {self, 8, openAsSelf, out};
            ASSERT_EQ(stub ? h.Invoke(kAdvapi, "OpenThreadToken", args)
                           : h.Call(kAdvapi, "OpenThreadToken", args),
                      0);
            EXPECT_EQ(h.Rax(), 0u);
            EXPECT_EQ(h.LastError(), 1008u);
            EXPECT_EQ(h.Peek32(out), 0x5555u) << "nothing written";
        }
    }
    ASSERT_EQ(h.Call(kNtdll, "NtOpenProcessToken", {h.Handle(&h.process->header, 0x10), 8, out}),
              0);
    EXPECT_EQ(h.Rax(), 0xC0000022u);
    ASSERT_EQ(h.Call(kNtdll, "NtOpenProcessToken", {Self(), 8, kReadOnly}), 0);
    EXPECT_EQ(h.Rax(), 0xC0000005u);

    const uint64_t token = OpenToken(0x4);
    ASSERT_EQ(h.Call(kAdvapi, "SetThreadToken", {0, token}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Acting()->token, nullptr);
    ASSERT_EQ(h.Call(kAdvapi, "SetThreadToken", {0, OpenToken(0x8)}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 5u);
    const uint64_t thread = h.Room(8);
    h.PokePointer(thread, h.Handle(&h.Acting()->header, 0x40));
    ASSERT_EQ(h.Call(kAdvapi, "SetThreadToken", {thread, 0}), 0);
    EXPECT_EQ(h.LastError(), 5u);
}

TEST_P(Tokens, SidsAndMembership) {
    const uint64_t authority = h.Room(6);
    h.Poke(authority, {0, 0, 0, 0, 0, 5});
    const uint64_t sid = h.Room(8);
    ASSERT_EQ(
        h.Call(kAdvapi, "AllocateAndInitializeSid", {authority, 9, 1, 2, 3, 4, 5, 6, 7, 8, sid}),
        0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 1337u);
    ASSERT_EQ(h.Call(kAdvapi, "AllocateAndInitializeSid",
                     {authority, 0x102, 32, 544, 0, 0, 0, 0, 0, 0, sid}),
              0);
    EXPECT_EQ(h.Rax(), 1u);
    const uint64_t address = h.Wide() ? h.Peek64(sid) : h.Peek32(sid);
    EXPECT_EQ(h.Peek(address, 16), (Bytes{1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0}));
    ASSERT_EQ(h.Call(kNtdll, "RtlLengthRequiredSid", {2}), 0);
    EXPECT_EQ(h.Rax(), 16u);
    ASSERT_EQ(h.Call(kNtdll, "RtlLengthRequiredSid", {300}), 0);
    EXPECT_EQ(h.Rax(), 1208u);
    const uint64_t member = h.Room(4);
    ASSERT_EQ(h.Call(kAdvapi, "CheckTokenMembership", {0, address, member}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Peek32(member), 1u);
    ASSERT_EQ(h.Call(kAdvapi, "FreeSid", {address}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    ASSERT_EQ(h.Call(kAdvapi, "FreeSid", {address}), 0);
    EXPECT_EQ(h.Rax(), address) << "no longer a heap block";
    EXPECT_NE(
        h.Call(kAdvapi, "AllocateAndInitializeSid", {kUnmapped, 1, 1, 0, 0, 0, 0, 0, 0, 0, sid}), 0)
        << "a fault passes on";
}

TEST_P(Tokens, AccessChecksValidateOnly) {
    const uint64_t granted = h.Room(16);
    const uint64_t status = h.Room(16);
    const uint64_t setLength = h.Room(4);
    const uint64_t mapping = h.Room(16);
    h.Poke32(setLength, 20);
    const uint64_t set = h.Room(20);
    struct Case {
        const char* api;
        uint64_t access;
        uint64_t entries;
        uint64_t mapping;
        uint32_t status;
    };
    const Case cases[] = {
        {"NtAccessCheckByType", 1, 0, mapping, 0},
        {"NtAccessCheckByType", 0x10000000, 0, mapping, 0xC00000E6},
        {"NtAccessCheckByType", 1, 0, kUnmapped, 0xC0000005},
        {"NtAccessCheckByTypeResultList", 1, 0, mapping, 0xC000000D},
        {"NtAccessCheckByTypeResultList", 1, 4, mapping, 0},
        {"NtAccessCheckByTypeResultList", 1, 5, mapping, 0xC0000005},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.api);
        h.Poke32(status, 0x77);
        ASSERT_EQ(h.Call(kNtdll, c.api,
                         {0, 0, 0, c.access, 0, c.entries, c.mapping, set, setLength, granted,
                          c.entries == 5 ? kReadOnly : status}),
                  0);
        EXPECT_EQ(h.Rax(), c.status);
        EXPECT_EQ(h.Peek32(status), 0x77u);
    }
}

// Every row by its name in both forms and any case; an unknown name writes
// LUID 0; an ANSI "X" ending a page is read as ANSI.
TEST_P(Tokens, LookupPrivilegeValue) {
    const uint64_t luid = h.Room(8);
    for (const PrivilegeRow& row : kPrivilegeRows) {
        std::string lower = row.name;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::u16string wide(row.name, row.name + std::strlen(row.name));
        for (const auto& [api, name] : {std::pair{"LookupPrivilegeValueA", h.Text(lower)},
                                        std::pair{"LookupPrivilegeValueW", h.WideText(wide)}}) {
            h.Poke64(luid, ~0ull);
            ASSERT_EQ(h.Call(kAdvapi, api, {0, name, luid}), 0);
            EXPECT_EQ(h.Rax(), 1u) << row.name;
            EXPECT_EQ(h.Peek64(luid), row.luid) << row.name;
        }
    }
    h.Poke64(luid, ~0ull);
    ASSERT_EQ(h.Call(kAdvapi, "LookupPrivilegeValueW", {0, h.Text("SeDebugPrivilege"), luid}), 0);
    EXPECT_EQ(h.Rax(), 0u) << "ANSI text read as UTF-16";
    EXPECT_EQ(h.Peek64(luid), 0u);
    // The last bytes before an unmapped page.
    const uint64_t edge = kReadOnly + kScratchSize - 2;
    h.Poke(edge, {'X', 0});
    h.Poke64(luid, ~0ull);
    ASSERT_EQ(h.Call(kAdvapi, "LookupPrivilegeValueA", {0, edge, luid}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.Peek64(luid), 0u);
}

// The table holds exactly the pairs of mingw-w64's SE_<X>_NAME (winnt.h) and
// SE_<X>_PRIVILEGE (ddk/wdm.h) macros, matched by <X>.
TEST(PrivilegeRows, MatchTheMingwHeaders) {
    auto read = [](const char* path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string names = read("/usr/share/mingw-w64/include/winnt.h");
    const std::string values = read("/usr/share/mingw-w64/include/ddk/wdm.h");
    ASSERT_FALSE(names.empty());
    ASSERT_FALSE(values.empty());
    std::map<std::string, std::string> byMacro;
    const std::regex nameRe(R"re(#define SE_(\w+)_NAME\s+TEXT\("(\w+)"\))re");
    for (std::sregex_iterator i(names.begin(), names.end(), nameRe), end; i != end; ++i)
        byMacro[(*i)[1]] = (*i)[2];
    std::map<uint32_t, std::string> expected;
    const std::regex valueRe(R"re(#define SE_(\w+)_PRIVILEGE\s+(\d+)L?\s)re");
    for (std::sregex_iterator i(values.begin(), values.end(), valueRe), end; i != end; ++i)
        if (byMacro.count((*i)[1]))
            expected[static_cast<uint32_t>(std::stoul((*i)[2]))] = byMacro[(*i)[1]];
    ASSERT_EQ(expected.size(), kPrivilegeRowCount);
    for (const PrivilegeRow& row : kPrivilegeRows)
        EXPECT_EQ(expected[row.luid], row.name) << row.luid;
}

}  // namespace

namespace {

struct TokenScenarios : ::testing::TestWithParam<apitest::Form> {};

INSTANTIATE_TEST_SUITE_P(Forms, TokenScenarios, ::testing::ValuesIn(apitest::kForms),
                         apitest::FormNamer());

// A mingw-built program enables SeDebugPrivilege before it opens the system
// process, reads its token back and checks the administrators' SID.
TEST_P(TokenScenarios, SeDebugPrivilegeOpensTheSystemProcess) {
    const apitest::ScenarioRun run = apitest::RunScenario("token_debug", GetParam());
    EXPECT_EQ(run.exitCode, 0) << run.output;
}

}  // namespace
