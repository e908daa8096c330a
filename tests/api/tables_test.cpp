#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "api/api_ids.h"
#include "api/api_layout.h"
#include "api/declared.h"
#include "api/tables.h"

namespace {

const ApiRow& RowOf(ApiId id) {
    const ApiRow* row = ApiRowOf(id);
    EXPECT_NE(row, nullptr);
    static const ApiRow kEmpty{};
    return row != nullptr ? *row : kEmpty;
}

std::string DeclaredSlot(ApiId id) {
    const ApiDeclaredSlot& slot = kApiDeclaredSlots[ApiIdModule(id)][ApiIdRow(id)];
    return slot.handler != nullptr ? slot.handler : std::to_string(slot.outcome);
}

TEST(ApiId, PacksModuleAndRow) {
    EXPECT_EQ(MakeApiId(2, 0x58), 0xFF820058u);
    EXPECT_EQ(ApiIdModule(0xFFAB00AFu), 43u);
    EXPECT_EQ(ApiIdRow(0xFFAB00AFu), 0xAFu);
    EXPECT_TRUE(IsApiId(0xFF800000u));
    EXPECT_FALSE(IsApiId(0xFF7FFFFFu));
    EXPECT_EQ(ApiRowOf(0xFF820000u | 0xFFFFu), nullptr);
    EXPECT_EQ(ApiRowOf(MakeApiId(49, 0)), nullptr);
    EXPECT_EQ(ApiRowOf(0x00820058u), nullptr);
    EXPECT_EQ(ApiModule(0), nullptr);
    EXPECT_EQ(ApiModule(49), nullptr);
}

TEST(ApiDescriptors, HaveZeroRowsAroundThem) {
    for (int i : {0, 49}) {
        EXPECT_EQ(kApiDescriptors[i].name, nullptr);
        EXPECT_EQ(kApiDescriptors[i].rows, nullptr);
        EXPECT_EQ(kApiDescriptors[i].row_count, 0u);
    }
    EXPECT_STREQ(ApiModule(1)->name, "ntdll.dll");
    EXPECT_STREQ(ApiModule(43)->name, "MSVBVM60.dll");
    EXPECT_STREQ(ApiModule(48)->name, "shfolder.dll");
}

TEST(ApiDescriptors, AliasModulesShareArrays) {
    struct Alias {
        uint32_t module;
        uint32_t of;
    };
    const Alias aliases[] = {{7, 6},   {10, 9},  {11, 9},  {12, 9},  {13, 9},  {14, 9}, {28, 27},
                             {30, 29}, {39, 38}, {40, 38}, {41, 38}, {42, 38}, {48, 8}};
    int shared = 0;
    for (const Alias& a : aliases) {
        EXPECT_EQ(ApiModule(a.module)->rows, ApiModule(a.of)->rows) << a.module;
        EXPECT_EQ(ApiModule(a.module)->slots, ApiModule(a.of)->slots) << a.module;
        EXPECT_EQ(ApiModule(a.module)->row_count, ApiModule(a.of)->row_count) << a.module;
        ++shared;
    }
    EXPECT_EQ(shared, 13);
    std::vector<const ApiRow*> distinct;
    for (uint32_t m = 1; m <= kApiModuleCount; ++m) {
        const ApiRow* rows = ApiModule(m)->rows;
        if (std::find(distinct.begin(), distinct.end(), rows) == distinct.end()) {
            distinct.push_back(rows);
        }
    }
    EXPECT_EQ(distinct.size(), 35u);
}

TEST(ApiRows, AreStrictlySortedAndFoundByName) {
    for (uint32_t m = 1; m <= kApiModuleCount; ++m) {
        const DllDescriptor& module = *ApiModule(m);
        ASSERT_GT(module.row_count, 0u) << module.name;
        for (uint32_t i = 1; i < module.row_count; ++i) {
            ASSERT_LT(std::strcmp(module.rows[i - 1].name, module.rows[i].name), 0)
                << module.name << " " << module.rows[i].name;
        }
        for (uint32_t i = 0; i < module.row_count; i += 97) {
            EXPECT_EQ(ApiFindRow(module, module.rows[i].name), static_cast<int32_t>(i));
        }
        EXPECT_EQ(ApiFindRow(module, ""), -1);
        EXPECT_EQ(ApiFindRow(module, "\x7F"), -1);
    }
}

TEST(ApiRows, CostsAndCannedSlots) {
    for (uint32_t m = 1; m <= kApiModuleCount; ++m) {
        const DllDescriptor& module = *ApiModule(m);
        for (uint32_t i = 0; i < module.row_count; ++i) {
            const ApiRow& row = module.rows[i];
            ASSERT_EQ(row.cost, 500u) << row.name;
            ASSERT_EQ(row.second_cost, m == 22 ? 500u : 10000u) << row.name;
            ASSERT_EQ(row.flags & ApiFlagConstantResult, 0) << row.name;
            const ApiSlot& slot = module.slots[i];
            ASSERT_TRUE(slot.outcome <= 0 && slot.outcome >= -7) << row.name;
        }
    }
}

// The canned maths rows, and no other, answer their double where the caller
// takes one, popping the x87 operands a 32-bit caller passes first.
TEST(ApiRows, CannedMathsRowsCarryTheirDouble) {
    const struct {
        ApiId id;
        uint16_t flags;
    } marked[] = {
        {kApiMsvcrt_pow, 0x0002},    {kApiMsvcrt_log, 0x0002},    {kApiMsvcrt_sqrt, 0x0002},
        {kApiMsvcrt_floor, 0x0002},  {kApiMsvcrt_fabs, 0x0002},   {kApiMsvcrt_atan, 0x0002},
        {kApiMsvcrt__CIpow, 0x000A}, {kApiMsvcrt__CIlog, 0x0006}, {kApiMsvcrt__CIsqrt, 0x0006},
        {kApiMsvcrt__ftol, 0x0004},  {kApiNtdll__CIpow, 0x000A},  {kApiNtdll__CIlog, 0x0006},
        {kApiNtdll__CIsqrt, 0x0006},
    };
    constexpr uint16_t kFloat = ApiFlagDoubleResult | ApiFlagX87Operands;
    uint32_t found = 0;
    for (uint32_t m = 1; m <= kApiModuleCount; ++m) {
        const DllDescriptor& module = *ApiModule(m);
        bool shared = false;  // the rows of an earlier module (msvcrt's for crtdll)
        for (uint32_t earlier = 1; earlier < m; ++earlier)
            shared |= ApiModule(earlier)->rows == module.rows;
        for (uint32_t i = 0; i < module.row_count && !shared; ++i) {
            const uint16_t flags = module.rows[i].flags & kFloat;
            if (!flags)
                continue;
            ++found;
            const ApiId id = MakeApiId(m, i);
            const auto* mark = std::find_if(std::begin(marked), std::end(marked),
                                            [&](const auto& k) { return k.id == id; });
            ASSERT_NE(mark, std::end(marked)) << module.rows[i].name;
            EXPECT_EQ(flags, mark->flags) << module.rows[i].name;
            EXPECT_EQ(DeclaredSlot(id), "-3") << module.rows[i].name;
        }
    }
    EXPECT_EQ(found, std::size(marked));
}

// The rows the tables fix by id, ordinals, arguments, kind, flags and slot.
TEST(ApiRows, TellingRows) {
    struct Telling {
        ApiId id;
        const char* name;
        uint32_t rva_x86, rva_x64;
        uint16_t ord_x86, ord_x64;
        uint8_t args, kind;
        uint16_t flags;
        uint32_t constant;
        const char* slot;
    };
    const Telling rows[] = {
        {0xFF810077, "NtAcceptConnectPort", 0x6904, 0x23F0, 86, 120, 6, 0, 0x0200, 0,
         "ApiNtAcceptConnectPort"},
        {0xFF810099, "NtContinue", 0x6FB0, 0x2410, 118, 154, 2, 0, 0x0100, 0, "ApiNtContinue"},
        {0xFF820058, "CreateFileA", 0x5CD4, 0x7C18, 80, 87, 7, 0, 0, 0, "ApiCreateFileA"},
        {0xFF8200C1, "ExitProcess", 0x6C72, 0x1012, 183, 189, 1, 0xC0, 0x0100, 0, "0"},
        {0xFF820161, "GetEnvironmentStringsW", 0x1144, 0x11D8, 336, 347, 0, 0xC0, 0, 256, "0"},
        {0xFF82016D, "GetFileSize", 0x4834, 0x6138, 348, 359, 2, 0, 0x0800, 0, "ApiGetFileSize"},
        {0xFF8201AC, "GetProcAddress", 0x42C4, 0x5A58, 408, 419, 2, 0, 0x0100, 0,
         "ApiGetProcAddress"},
        {0xFF82036F, "Sleep", 0x1C6C, 0x2798, 831, 862, 1, 0, 0, 0, "ApiSleep"},
        {0xFF840060, "CreateWindowExA", 0x4AF8, 0x5F60, 97, 97, 12, 0, 0, 0,
         "ApiCreateWindowExA"},
        {0xFF880094, "SHELL32_ORD12", 0x1E40, 0x2320, 12, 12, 0, 0x10, 0, 0, "-3"},
        {0xFFAB00AF, "__vbaFreeStr", 0x3B08, 0, 130, 0, 1, 3, 0, 0, "0"},
        {0xFF89061F, "printf", 0x5D6C, 0x77A0, 742, 681, 1, 1, 0, 0, "ApiPrintf"},
    };
    for (const Telling& t : rows) {
        const ApiRow& row = RowOf(t.id);
        EXPECT_STREQ(row.name, t.name);
        EXPECT_EQ(row.rva_x86, t.rva_x86) << t.name;
        EXPECT_EQ(row.rva_x64, t.rva_x64) << t.name;
        EXPECT_EQ(row.ordinal_x86, t.ord_x86) << t.name;
        EXPECT_EQ(row.ordinal_x64, t.ord_x64) << t.name;
        EXPECT_EQ(row.arg_count, t.args) << t.name;
        EXPECT_EQ(row.kind, t.kind) << t.name;
        EXPECT_EQ(row.flags, t.flags) << t.name;
        EXPECT_EQ(row.constant, t.constant) << t.name;
        EXPECT_EQ(row.cost, 500u);
        EXPECT_EQ(row.second_cost, 10000u);
        EXPECT_EQ(DeclaredSlot(t.id), t.slot) << t.name;
    }
}

// The kernel32 ids that the removers' hook tables and allow lists name.
TEST(ApiRows, PinnedKernel32Ids) {
    struct Pinned {
        ApiId id;
        const char* name;
    };
    const Pinned pinned[] = {
        {0xFF82039B, "VirtualAlloc"},       {0xFF820058, "CreateFileA"},
        {0xFF82025D, "LoadLibraryA"},       {0xFF820289, "OpenEventA"},
        {0xFF8203C8, "WriteProcessMemory"}, {0xFF8203BF, "WriteFile"},
        {0xFF820187, "GetModuleFileNameA"}, {0xFF820065, "CreateMutexA"},
        {0xFF820054, "CreateEventA"},       {0xFF820071, "CreateSemaphoreA"},
        {0xFF8201EB, "GetTickCount"},       {0xFF8201AC, "GetProcAddress"},
        {0xFF8201FF, "GetWindowsDirectoryA"}, {0xFF8203DB, "lstrcat"},
        {0xFF8203DC, "lstrcatA"},           {0xFF820168, "GetFileAttributesA"},
    };
    for (const Pinned& p : pinned) EXPECT_STREQ(RowOf(p.id).name, p.name) << std::hex << p.id;
    EXPECT_EQ(kApiKernel32_CreateFileA, 0xFF820058u);
    EXPECT_EQ(kApiNtdll_NtContinue, 0xFF810099u);
}

// A traced API's code is its module number x 2048 + its position among the
// named exports of the x86 image, which follow the x86 ordinals.
uint32_t TraceCode(uint32_t module, const char* name) {
    const DllDescriptor& m = *ApiModule(module);
    const int32_t index = ApiFindRow(m, name);
    if (index < 0) return 0;
    const ApiRow& target = m.rows[index];
    uint32_t position = 0;
    for (uint32_t i = 0; i < m.row_count; ++i) {
        const ApiRow& row = m.rows[i];
        if (row.ordinal_x86 != 0 && row.ordinal_x86 < target.ordinal_x86 &&
            (row.kind & (ApiKindInternal | ApiKindOrdinalOnly)) == 0) {
            ++position;
        }
    }
    return module * 2048 + position;
}

TEST(ApiRows, TraceCodes) {
    struct Code {
        uint32_t module;
        const char* name;
        uint32_t code;
    };
    const Code codes[] = {
        {2, "CreateFileA", 4175},      {2, "OpenFile", 4717},        {2, "ReadFile", 4771},
        {2, "WriteFile", 5003},        {2, "CopyFileA", 4159},       {2, "MoveFileA", 4702},
        {2, "DeleteFileA", 4225},      {2, "CreateEventA", 0x104B},  {2, "OpenEventA", 0x126B},
        {2, "CreateMutexA", 0x105C},   {2, "OpenMutexA", 0x1272},    {2, "LoadLibraryA", 0x1241},
        {2, "CreateProcessA", 0x1062}, {2, "LoadModule", 0x1245},    {2, "WinExec", 0x137F},
        {9, "fopen", 19102},           {9, "_open", 18869},          {9, "fread", 19108},
        {9, "fwrite", 19117},          {9, "_read", 18888},          {9, "_write", 19035},
        {3, "RegCreateKeyA", 6606},    {3, "RegOpenKeyA", 6627},     {3, "RegSetValueExA", 6650},
        {3, "CreateServiceA", 6244},   {3, "StartServiceA", 0x1A3F}, {8, "ShellExecuteA", 0x4107},
        {15, "URLDownloadToFileA", 0x7865},
    };
    for (const Code& c : codes) EXPECT_EQ(TraceCode(c.module, c.name), c.code) << c.name;
    // The generated constants the tracing handlers use.
    EXPECT_EQ(kApiTraceKernel32_CreateFileA, 4175);
    EXPECT_EQ(kApiTraceKernel32_WinExec, 0x137F);
    EXPECT_EQ(kApiTraceMsvcrt_fopen, 19102);
    EXPECT_EQ(kApiTraceAdvapi32_StartServiceA, 0x1A3F);
    EXPECT_EQ(kApiTraceShell32_ShellExecuteA, 0x4107);
    EXPECT_EQ(kApiTraceUrlmon_URLDownloadToFileA, 0x7865);
}

TEST(ApiSyscalls, ListsAndPinnedNumbers) {
    EXPECT_EQ(kSyscallTablesX86[0].service_limit, 284u);
    EXPECT_EQ(kSyscallTablesX86[0].pair_count, 284u);
    EXPECT_EQ(kSyscallTablesX86[1].service_limit, 667u);
    EXPECT_EQ(kSyscallTablesX86[1].pair_count, 0u);
    EXPECT_EQ(kSyscallTablesX86[2].service_limit, 0u);
    EXPECT_EQ(kSyscallTablesX64[0].service_limit, 296u);
    EXPECT_EQ(kSyscallTablesX64[0].pair_count, 296u);
    EXPECT_EQ(kSyscallTablesX64[1].service_limit, 667u);
    struct Service {
        const char* name;
        uint32_t x86, x64;
    };
    const Service services[] = {{"NtAcceptConnectPort", 0, 0x60},
                                {"NtClose", 0x19, 0x0C},
                                {"NtCreateFile", 0x25, 0x52},
                                {"NtContinue", 0x20, 0x40},
                                {"NtYieldExecution", 0x116, 0x43},
                                {"NtQueryPortInformationProcess", 0x11B, 0xD9}};
    for (const Service& s : services) {
        const ApiId id = MakeApiId(1, ApiFindRow(*ApiModule(1), s.name));
        EXPECT_EQ(ApiSyscallLookup(kSyscallTablesX86, 4, 0, s.x86), id) << s.name;
        EXPECT_EQ(ApiSyscallLookup(kSyscallTablesX64, 2, 0, s.x64), id) << s.name;
    }
    EXPECT_EQ(ApiSyscallLookup(kSyscallTablesX86, 4, 0, 284), 0u);
    EXPECT_EQ(ApiSyscallLookup(kSyscallTablesX86, 4, 1, 5), 0u);
    EXPECT_EQ(ApiSyscallLookup(kSyscallTablesX86, 4, 4, 0), 0u);
    for (const SyscallTable& list : {kSyscallTablesX86[0], kSyscallTablesX64[0]}) {
        for (uint32_t i = 1; i < list.pair_count; ++i) {
            EXPECT_LT(list.pairs[i - 1].id, list.pairs[i].id);
        }
    }
}

TEST(ApiStubs, TrapStubBytes) {
    uint8_t x86[kApiStubSizeX86];
    const ApiRow& sleep = RowOf(0xFF82036F);
    ApiWriteTrapStubX86(x86, 0xFF82036F, ApiStackBytesX86(sleep), false);
    const uint8_t expect_x86[] = {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x90, 0xF0, 0xBB,
                                  0x6F, 0x03, 0x82, 0xFF, 0x5D, 0xC2, 0x04, 0x00,
                                  0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
    EXPECT_EQ(std::memcmp(x86, expect_x86, sizeof(x86)), 0);

    ApiWriteTrapStubX86(x86, 0xFF840060, ApiStackBytesX86(RowOf(0xFF840060)), true);
    const uint8_t expect_window[] = {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x90, 0xF0, 0xBB,
                                     0x60, 0x00, 0x84, 0xFF, 0x58, 0x5D, 0xC2, 0x30,
                                     0x00, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
    EXPECT_EQ(std::memcmp(x86, expect_window, sizeof(x86)), 0);

    uint8_t x64[kApiStubSizeX64];
    ApiWriteTrapStubX64(x64, 0xFF820058, false);
    const uint8_t expect_x64[] = {0x48, 0x83, 0xEC, 0x78, 0x48, 0x90, 0xF0, 0xBB,
                                  0x58, 0x00, 0x82, 0xFF, 0x48, 0x83, 0xC4, 0x78, 0xC3};
    EXPECT_EQ(std::memcmp(x64, expect_x64, sizeof(expect_x64)), 0);
    for (uint32_t i = sizeof(expect_x64); i < kApiStubSizeX64; ++i) EXPECT_EQ(x64[i], 0x90);
    EXPECT_EQ(x64[kApiTrapMarkerOffset], kApiTrapMarker0);
    EXPECT_EQ(x64[kApiTrapMarkerOffset + 1], kApiTrapMarker1);
}

TEST(ApiStubs, StackBytesFollowTheCallKind) {
    ApiRow row{};
    row.arg_count = 3;
    EXPECT_EQ(ApiStackBytesX86(row), 12);
    row.kind = ApiKindCdecl;
    EXPECT_EQ(ApiStackBytesX86(row), 0);
    row.kind = ApiKindEcx;
    EXPECT_EQ(ApiStackBytesX86(row), 8);
    row.kind = ApiKindEcxEdx;
    EXPECT_EQ(ApiStackBytesX86(row), 4);
    row.arg_count = 1;
    EXPECT_EQ(ApiStackBytesX86(row), 0);
}

TEST(ApiStubs, SyscallStubBytes) {
    uint8_t x86[kApiSyscallStubSizeX86];
    ApiWriteSyscallStubX86(x86, 0x20, 8);
    const uint8_t expect_x86[] = {0xB8, 0x20, 0x00, 0x00, 0x00, 0xBA, 0x00, 0x03,
                                  0xFE, 0x7F, 0xFF, 0x12, 0xC2, 0x08, 0x00};
    EXPECT_EQ(std::memcmp(x86, expect_x86, sizeof(x86)), 0);
    uint8_t x64[kApiSyscallStubSizeX64];
    ApiWriteSyscallStubX64(x64, 0x40);
    const uint8_t expect_x64[] = {0x4C, 0x8B, 0xD1, 0xB8, 0x40, 0x00, 0x00, 0x00, 0x0F, 0x05, 0xC3};
    EXPECT_EQ(std::memcmp(x64, expect_x64, sizeof(x64)), 0);
}

// The offsets that process set-up takes from the images.
TEST(ApiLayout, FixedRoutines) {
    EXPECT_EQ(kApiRvaX86Ntdll_FastSystemCall, 4112u);
    EXPECT_EQ(kApiRvaX86Ntdll_FastSystemCallReturn, 4121u);
    EXPECT_EQ(kApiRvaX86Ntdll_ApcDispatcher, 4145u);
    EXPECT_EQ(kApiRvaX86Ntdll_ExceptionDispatcher, 4160u);
    EXPECT_EQ(kApiRvaX86Ntdll_UserStartRoutine, 4200u);
    EXPECT_EQ(kApiRvaX86Ntdll_FourthRoutine, 30796u);
    EXPECT_EQ(kApiRvaX64Ntdll_KiUserApcDispatcher, 4096u);
    EXPECT_EQ(kApiRvaX64Ntdll_KiUserExceptionDispatcher, 4127u);
    EXPECT_EQ(kApiRvaX64Ntdll_UserStartRoutine, 4192u);
    EXPECT_EQ(kApiRvaX64Ntdll_FourthRoutine, 36132u);
    EXPECT_EQ(kApiRvaX86Kernel32_BaseProcessStart, 0x10041u);
    EXPECT_EQ(kApiRvaX86Kernel32_ThreadStart, 0x6B31u);
    EXPECT_EQ(kApiRvaX86Kernel32_ApcDispatch, 0x6AC1u);
    EXPECT_EQ(kApiRvaX86Kernel32_ConsoleControl, 0x69EAu);
    EXPECT_EQ(kApiRvaX86Kernel32_FatalExitWindow, 0x6B72u);
    EXPECT_EQ(kApiRvaX86Kernel32_UnhandledExceptionWindow, 0x100C1u);
    EXPECT_EQ(kApiRvaX64Kernel32_ProcessStart, 0x9590u);
    EXPECT_EQ(kApiRvaX64Kernel32_ThreadStart, 0x9610u);
    EXPECT_EQ(kApiRvaX64Kernel32_ApcDispatch, 0x9430u);
    EXPECT_EQ(kApiRvaX64Kernel32_ConsoleControl, 0x9220u);
    const DllDescriptor& ntdll = *ApiModule(1);
    EXPECT_EQ(ntdll.rows[ApiFindRow(ntdll, "LdrUnloadDll")].rva_x86, 0x793Du);
    EXPECT_EQ(ntdll.rows[ApiFindRow(ntdll, "LdrUnloadDll")].rva_x64, 0x8E10u);
    EXPECT_EQ(ntdll.rows[ApiFindRow(ntdll, "z1")].rva_x86, 0x7768u);
    EXPECT_EQ(ntdll.rows[ApiFindRow(ntdll, "z2")].rva_x64, 0x8AE0u);
    // Where a thread that leaves the MSVBVM60 entry point ends.
    EXPECT_EQ(ntdll.rows[ApiFindRow(ntdll, "RtlExitUserThread")].rva_x86, 0x109Au);
    EXPECT_EQ(ntdll.rows[ApiFindRow(ntdll, "RtlExitUserThread")].rva_x64, 0x106Au);
}

// No two stubs or code blocks of one image overlap, and every exported row has
// a place in the image of its bitness.
TEST(ApiLayout, StubsDoNotOverlap) {
    for (uint32_t m = 1; m <= kApiModuleCount; ++m) {
        const DllDescriptor& module = *ApiModule(m);
        if (m > 1 && module.rows == ApiModule(m - 1)->rows) continue;
        for (int bits = 0; bits < 2; ++bits) {
            std::vector<std::pair<uint32_t, uint32_t>> spans;
            for (uint32_t i = 0; i < module.row_count; ++i) {
                const ApiRow& row = module.rows[i];
                const uint16_t ordinal = bits == 0 ? row.ordinal_x86 : row.ordinal_x64;
                const uint32_t rva = bits == 0 ? row.rva_x86 : row.rva_x64;
                if (ordinal == 0) {
                    EXPECT_EQ(rva, 0u) << row.name;
                    continue;
                }
                EXPECT_GE(rva, kApiImageCodeStart) << row.name;
                spans.emplace_back(rva, i);
            }
            std::sort(spans.begin(), spans.end());
            for (size_t i = 1; i < spans.size(); ++i) {
                const uint32_t gap = spans[i].first - spans[i - 1].first;
                // Equal offsets are image aliases sharing one stub.
                if (gap == 0) continue;
                const ApiRow& prev = module.rows[spans[i - 1].second];
                const bool code = (prev.kind & (bits == 0 ? ApiKindCodeX86 : ApiKindCodeX64)) != 0;
                if (!code) {
                    EXPECT_GE(gap, bits == 0 ? kApiStubSizeX86 : kApiStubSizeX64) << prev.name;
                }
            }
        }
    }
}

}  // namespace
