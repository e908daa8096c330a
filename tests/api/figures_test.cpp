#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/declared.h"
#include "api/tables.h"

// The figures every emulated library's rows must show, and the rows they name.
namespace {

struct Figures {
    uint32_t module;
    uint32_t rows, exports_x86, exports_x64, code_x86, code_x64;
    uint32_t handler_rows, handlers;
    // Rows per slot outcome: 0 (not emulated), then results 2, 1, 0, -1, 87, argument 1, unchanged.
    uint32_t slot0, result2, result1, result0, result_minus1, result87, result_arg1, unchanged;
    uint32_t aliases_x86, aliases_x64, max_args, cdecl_rows, ordinal_only;
};

// msvcp90's ordinal-only rows stand for the exports that no public name list gives.
// kernel32 has two rows more with result 1 and two fewer with result 0: IsValidCodePage
// answers TRUE, since the C run-time's start-up acts on a FALSE, and IsValidLocale too,
// as GetLocaleInfo answers every locale. Rows that answered a success they did not earn
// fail instead (shell32's three SHFileOperation rows answer 87, version's
// GetFileVersionInfoSize, GetFileVersionInfo and VerQueryValue 0 in both forms), and
// CompareFileTime, RegDeleteKeyExW, IsWow64Process and msvcrt's _errno have handlers of
// their own.
const Figures kFigures[] = {
    {1, 1438, 1321, 1380, 25, 21, 255, 177, 116, 0, 0, 1067, 0, 0, 0, 0, 12, 26, 17, 62, 0},  // ntdll
    {2, 1018, 954, 994, 66, 61, 353, 322, 247, 12, 11, 375, 8, 0, 5, 7, 17, 20, 12, 0, 0},  // kernel32
    {3, 687, 675, 684, 0, 0, 73, 66, 78, 4, 10, 418, 3, 87, 0, 14, 29, 39, 17, 0, 0},  // advapi32
    {4, 744, 732, 738, 18, 18, 106, 67, 92, 20, 37, 455, 27, 0, 0, 7, 13, 13, 12, 4, 0},  // user32
    {5, 610, 609, 610, 0, 0, 11, 10, 158, 50, 7, 343, 26, 0, 0, 15, 15, 20, 14, 0, 0},  // gdi32
    {6, 128, 117, 128, 1, 1, 29, 27, 13, 0, 0, 86, 0, 0, 0, 0, 5, 5, 9, 0, 0},  // ws2_32
    {8, 466, 465, 466, 5, 5, 15, 14, 0, 0, 3, 445, 0, 3, 0, 0, 29, 45, 11, 1, 157},  // shell32
    {9, 1700, 1570, 1447, 53, 53, 125, 114, 1518, 0, 0, 57, 0, 0, 0, 0, 25, 44, 5, 750, 0},  // msvcrt
    {15, 219, 219, 219, 0, 0, 4, 4, 0, 0, 0, 215, 0, 0, 0, 0, 0, 2, 10, 0, 104},  // urlmon
    {16, 247, 247, 247, 0, 0, 17, 11, 0, 0, 0, 230, 0, 0, 0, 0, 24, 33, 11, 0, 18},  // wininet
    {17, 410, 398, 410, 4, 4, 11, 11, 0, 0, 0, 399, 0, 0, 0, 0, 24, 41, 11, 1, 0},  // oleaut32
    {18, 865, 858, 863, 0, 0, 29, 26, 8, 0, 0, 828, 0, 0, 0, 0, 6, 7, 8, 1, 550},  // shlwapi
    {19, 25, 24, 25, 0, 0, 6, 6, 19, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0},  // psapi
    {20, 212, 210, 198, 0, 0, 1, 1, 211, 0, 0, 0, 0, 0, 0, 0, 9, 9, 7, 1, 1},  // winmm
    {21, 408, 339, 390, 0, 0, 8, 8, 0, 0, 0, 400, 0, 0, 0, 0, 25, 59, 13, 1, 0},  // ole32
    {22, 540, 514, 512, 0, 0, 6, 4, 531, 0, 0, 3, 0, 0, 0, 0, 1, 6, 9, 12, 0},  // rpcrt4
    {23, 14, 14, 14, 0, 0, 0, 0, 0, 0, 6, 8, 0, 0, 0, 0, 0, 0, 8, 0, 0},  // version
    {24, 181, 179, 181, 0, 0, 0, 0, 0, 2, 2, 176, 0, 0, 0, 1, 5, 6, 13, 0, 72},  // comctl32
    {25, 27, 27, 27, 0, 0, 0, 0, 25, 0, 0, 2, 0, 0, 0, 0, 0, 0, 4, 0, 1},  // comdlg32
    {26, 341, 338, 340, 0, 0, 1, 1, 340, 0, 0, 0, 0, 0, 0, 0, 18, 18, 15, 1, 0},  // netapi32
    {27, 17, 17, 17, 0, 0, 0, 0, 0, 0, 0, 17, 0, 0, 0, 0, 1, 2, 7, 0, 9},  // sfc
    {29, 173, 155, 157, 0, 0, 1, 1, 172, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0},  // iphlpapi
    {31, 14, 14, 14, 0, 0, 0, 0, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0},  // lz32
    {32, 109, 108, 106, 2, 2, 0, 0, 102, 0, 2, 5, 0, 0, 0, 0, 0, 23, 11, 0, 0},  // imagehlp
    {33, 289, 287, 274, 0, 0, 5, 2, 284, 0, 0, 0, 0, 0, 0, 0, 19, 19, 13, 11, 11},  // crypt32
    {34, 104, 96, 103, 0, 0, 0, 0, 104, 0, 0, 0, 0, 0, 0, 0, 1, 1, 12, 0, 0},  // winsta
    {35, 144, 142, 142, 0, 0, 0, 0, 144, 0, 0, 0, 0, 0, 0, 0, 1, 1, 8, 0, 0},  // rasapi32
    {36, 78, 78, 78, 0, 0, 0, 0, 78, 0, 0, 0, 0, 0, 0, 0, 0, 2, 9, 0, 0},  // mpr
    {37, 31, 31, 0, 0, 0, 0, 0, 27, 0, 0, 4, 0, 0, 0, 0, 0, 0, 7, 0, 0},  // winhttp
    {38, 7755, 4297, 4104, 0, 0, 0, 0, 7755, 0, 0, 0, 0, 0, 0, 0, 1293, 1423, 1, 105, 2035},  // msvcp90
    {43, 635, 635, 0, 0, 0, 4, 4, 624, 0, 0, 7, 0, 0, 0, 0, 4, 0, 10, 172, 0},  // MSVBVM60
    {44, 35, 35, 35, 0, 0, 0, 0, 0, 0, 0, 35, 0, 0, 0, 0, 1, 1, 10, 0, 0},  // wtsapi32
    {45, 84, 84, 84, 0, 0, 0, 0, 83, 0, 1, 0, 0, 0, 0, 0, 25, 25, 8, 0, 0},  // advpack
    {46, 605, 599, 605, 0, 0, 0, 0, 605, 0, 0, 0, 0, 0, 0, 0, 12, 15, 12, 1, 0},  // setupapi
    {47, 186, 160, 168, 0, 0, 0, 0, 186, 0, 0, 0, 0, 0, 0, 0, 1, 5, 12, 1, 0},  // dnsapi
};

const DllDescriptor& Module(uint32_t number) { return *ApiModule(number); }

std::string SlotOf(uint32_t module, uint32_t row) {
    const ApiDeclaredSlot& slot = kApiDeclaredSlots[module][row];
    return slot.handler != nullptr ? slot.handler : std::to_string(slot.outcome);
}

int32_t Find(uint32_t module, const char* name) { return ApiFindRow(Module(module), name); }

TEST(ApiFigures, EveryLibraryColumn) {
    for (const Figures& f : kFigures) {
        const DllDescriptor& m = Module(f.module);
        Figures got{};
        got.module = f.module;
        got.rows = m.row_count;
        std::set<std::string> handlers;
        std::map<int32_t, uint32_t> outcomes;
        for (uint32_t i = 0; i < m.row_count; ++i) {
            const ApiRow& row = m.rows[i];
            got.exports_x86 += row.ordinal_x86 != 0;
            got.exports_x64 += row.ordinal_x64 != 0;
            got.code_x86 += (row.kind & ApiKindCodeX86) != 0;
            got.code_x64 += (row.kind & ApiKindCodeX64) != 0;
            got.cdecl_rows += (row.kind & ApiKindCallMask) == ApiKindCdecl;
            got.ordinal_only += (row.kind & ApiKindOrdinalOnly) != 0;
            if (row.arg_count > got.max_args) got.max_args = row.arg_count;
            const ApiDeclaredSlot& slot = kApiDeclaredSlots[f.module][i];
            if (slot.handler != nullptr) {
                ++got.handler_rows;
                handlers.insert(slot.handler);
            } else {
                ++outcomes[slot.outcome];
            }
        }
        got.handlers = static_cast<uint32_t>(handlers.size());
        got.slot0 = outcomes[0];
        got.result2 = outcomes[-1];
        got.result1 = outcomes[-2];
        got.result0 = outcomes[-3];
        got.result_minus1 = outcomes[-4];
        got.result87 = outcomes[-5];
        got.result_arg1 = outcomes[-6];
        got.unchanged = outcomes[-7];
        // Image aliases: the generator gives an alias its target's stub offset.
        for (int bits = 0; bits < 2; ++bits) {
            std::map<uint32_t, uint32_t> owners;
            for (uint32_t i = 0; i < m.row_count; ++i) {
                const ApiRow& row = m.rows[i];
                const uint32_t rva = bits == 0 ? row.rva_x86 : row.rva_x64;
                if (rva != 0) ++owners[rva];
            }
            uint32_t shared = 0;
            for (const auto& [rva, count] : owners) shared += count - 1;
            (bits == 0 ? got.aliases_x86 : got.aliases_x64) = shared;
        }
        const char* name = m.name;
        EXPECT_EQ(got.rows, f.rows) << name;
        EXPECT_EQ(got.exports_x86, f.exports_x86) << name;
        EXPECT_EQ(got.exports_x64, f.exports_x64) << name;
        EXPECT_EQ(got.code_x86, f.code_x86) << name;
        EXPECT_EQ(got.code_x64, f.code_x64) << name;
        EXPECT_EQ(got.handler_rows, f.handler_rows) << name;
        EXPECT_EQ(got.handlers, f.handlers) << name;
        EXPECT_EQ(got.slot0, f.slot0) << name;
        EXPECT_EQ(got.result2, f.result2) << name;
        EXPECT_EQ(got.result1, f.result1) << name;
        EXPECT_EQ(got.result0, f.result0) << name;
        EXPECT_EQ(got.result_minus1, f.result_minus1) << name;
        EXPECT_EQ(got.result87, f.result87) << name;
        EXPECT_EQ(got.result_arg1, f.result_arg1) << name;
        EXPECT_EQ(got.unchanged, f.unchanged) << name;
        EXPECT_EQ(got.aliases_x86, f.aliases_x86) << name;
        EXPECT_EQ(got.aliases_x64, f.aliases_x64) << name;
        EXPECT_EQ(got.max_args, f.max_args) << name;
        EXPECT_EQ(got.cdecl_rows, f.cdecl_rows) << name;
        EXPECT_EQ(got.ordinal_only, f.ordinal_only) << name;
    }
}

struct Named {
    uint32_t module;
    const char* name;
    uint32_t value;
};

// The first-call verdict marks; every other row carries none.
const Named kMarks[] = {
    {1, "DbgBreakPoint", 0x0100}, {1, "DbgUiRemoteBreakin", 0x0100},
    {1, "LdrDisableThreadCalloutsForDll", 0x0100}, {1, "LdrGetDllHandle", 0x0100},
    {1, "LdrGetProcedureAddress", 0x0100}, {1, "LdrLoadDll", 0x0100}, {1, "LdrUnloadDll", 0x0100},
    {1, "NtAcceptConnectPort", 0x0200}, {1, "NtAccessCheck", 0x0200},
    {1, "NtAccessCheckAndAuditAlarm", 0x0200}, {1, "NtAccessCheckByType", 0x0200},
    {1, "NtAccessCheckByTypeAndAuditAlarm", 0x0200}, {1, "NtAccessCheckByTypeResultList", 0x0200},
    {1, "NtAccessCheckByTypeResultListAndAuditAlarm", 0x0200},
    {1, "NtAccessCheckByTypeResultListAndAuditAlarmByHandle", 0x0200},
    {1, "NtAllocateVirtualMemory", 0x0100}, {1, "NtContinue", 0x0100}, {1, "NtCreateJobSet", 0x1000},
    {1, "NtCurrentTeb", 0x0100}, {1, "NtFreeVirtualMemory", 0x0100}, {1, "NtProtectVirtualMemory", 0x0100},
    {1, "NtSetInformationThread", 0x0100}, {1, "RtlAddVectoredExceptionHandler", 0x0100},
    {1, "RtlAddressInSectionTable", 0x0100}, {1, "RtlAllocateHeap", 0x0100}, {1, "RtlDecodePointer", 0x0100},
    {1, "RtlDecodeSystemPointer", 0x0100}, {1, "RtlEncodePointer", 0x0100},
    {1, "RtlEncodeSystemPointer", 0x0100}, {1, "RtlExitUserThread", 0x0100},
    {1, "RtlGetLastNtStatus", 0x0100}, {1, "RtlGetLastWin32Error", 0x0100},
    {1, "RtlImageDirectoryEntryToData", 0x0100}, {1, "RtlImageNtHeader", 0x0100},
    {1, "RtlRaiseException", 0x0100}, {1, "RtlRemoveVectoredExceptionHandler", 0x0100},
    {1, "RtlUnwind", 0x0100}, {1, "ZwAcceptConnectPort", 0x0200}, {1, "ZwAccessCheck", 0x0200},
    {1, "ZwAccessCheckAndAuditAlarm", 0x0200}, {1, "ZwAccessCheckByType", 0x0200},
    {1, "ZwAccessCheckByTypeAndAuditAlarm", 0x0200}, {1, "ZwAccessCheckByTypeResultList", 0x0200},
    {1, "ZwAccessCheckByTypeResultListAndAuditAlarm", 0x0200},
    {1, "ZwAccessCheckByTypeResultListAndAuditAlarmByHandle", 0x0200}, {1, "ZwCreateJobSet", 0x1000},
    {1, "__chkstk", 0x0100}, {1, "_alloca_probe", 0x0100}, {1, "_chkstk", 0x0100}, {1, "abs", 0x0100},
    {1, "memcpy", 0x0100}, {1, "z0", 0x0100}, {1, "z1", 0x0100}, {1, "z2", 0x0100}, {1, "z3", 0x0100},
    {1, "z4", 0x0100}, {1, "z5", 0x0100}, {2, "DecodePointer", 0x0100}, {2, "DecodeSystemPointer", 0x0100},
    {2, "DeviceIoControl", 0x0400}, {2, "DisableThreadLibraryCalls", 0x0100}, {2, "EncodePointer", 0x0100},
    {2, "EncodeSystemPointer", 0x0100}, {2, "EnumCalendarInfoA", 0x0100}, {2, "EnumCalendarInfoExA", 0x0100},
    {2, "EnumCalendarInfoExW", 0x0100}, {2, "EnumCalendarInfoW", 0x0100}, {2, "EnumDateFormatsA", 0x0100},
    {2, "EnumDateFormatsExA", 0x0100}, {2, "EnumDateFormatsExW", 0x0100}, {2, "EnumDateFormatsW", 0x0100},
    {2, "EnumLanguageGroupLocalesA", 0x0100}, {2, "EnumLanguageGroupLocalesW", 0x0100},
    {2, "EnumResourceLanguagesA", 0x0100}, {2, "EnumResourceLanguagesW", 0x0100},
    {2, "EnumResourceNamesA", 0x0100}, {2, "EnumResourceNamesW", 0x0100}, {2, "EnumResourceTypesA", 0x0100},
    {2, "EnumResourceTypesW", 0x0100}, {2, "EnumSystemCodePagesA", 0x0100},
    {2, "EnumSystemCodePagesW", 0x0100}, {2, "EnumSystemGeoID", 0x0100},
    {2, "EnumSystemLanguageGroupsA", 0x0100}, {2, "EnumSystemLanguageGroupsW", 0x0100},
    {2, "EnumSystemLocalesA", 0x0100}, {2, "EnumSystemLocalesW", 0x0100}, {2, "EnumTimeFormatsA", 0x0100},
    {2, "EnumTimeFormatsW", 0x0100}, {2, "EnumUILanguagesA", 0x0100}, {2, "EnumUILanguagesW", 0x0100},
    {2, "ExitProcess", 0x0100}, {2, "ExitThread", 0x0100}, {2, "FatalAppExitA", 0x0100},
    {2, "FatalAppExitW", 0x0100}, {2, "FatalExit", 0x0100}, {2, "FreeEnvironmentStringsW", 0x0100},
    {2, "FreeLibrary", 0x0100}, {2, "FreeLibraryAndExitThread", 0x0100}, {2, "GetACP", 0x0100},
    {2, "GetCommandLineA", 0x0100}, {2, "GetCommandLineW", 0x0100}, {2, "GetCurrentDirectoryA", 0x0100},
    {2, "GetCurrentDirectoryW", 0x0100}, {2, "GetCurrentProcess", 0x0100},
    {2, "GetCurrentProcessId", 0x0100}, {2, "GetCurrentThread", 0x0100}, {2, "GetCurrentThreadId", 0x0100},
    {2, "GetEnvironmentStrings", 0x0100}, {2, "GetEnvironmentStringsA", 0x0100}, {2, "GetFileSize", 0x0800},
    {2, "GetFileSizeEx", 0x0400}, {2, "GetLastError", 0x0100}, {2, "GetModuleFileNameA", 0x0100},
    {2, "GetModuleFileNameW", 0x0100}, {2, "GetModuleHandleA", 0x0100}, {2, "GetModuleHandleW", 0x0100},
    {2, "GetOEMCP", 0x0100}, {2, "GetProcAddress", 0x0100}, {2, "GetProcessHeap", 0x0100},
    {2, "GetProcessVersion", 0x0100}, {2, "GetStartupInfoA", 0x0100}, {2, "GetStartupInfoW", 0x0100},
    {2, "GetStdHandle", 0x0100}, {2, "GetStringTypeA", 0x0100}, {2, "GetStringTypeExA", 0x0100},
    {2, "GetStringTypeExW", 0x0100}, {2, "GetStringTypeW", 0x0100}, {2, "GetSystemDefaultLCID", 0x0100},
    {2, "GetSystemDefaultLangID", 0x0100}, {2, "GetSystemDefaultUILanguage", 0x0100},
    {2, "GetSystemDirectoryA", 0x0100}, {2, "GetSystemDirectoryW", 0x0100}, {2, "GetSystemInfo", 0x0100},
    {2, "GetSystemTime", 0x0100}, {2, "GetSystemTimeAdjustment", 0x0100},
    {2, "GetSystemTimeAsFileTime", 0x0100}, {2, "GetThreadLocale", 0x0100}, {2, "GetTickCount", 0x0100},
    {2, "GetVersion", 0x0100}, {2, "GetVersionExA", 0x0100}, {2, "GetVersionExW", 0x0100},
    {2, "GetWindowsDirectoryA", 0x0100}, {2, "GetWindowsDirectoryW", 0x0100}, {2, "HeapAlloc", 0x0100},
    {2, "HeapCreate", 0x0100}, {2, "InterlockedCompareExchange", 0x0100},
    {2, "InterlockedDecrement", 0x0100}, {2, "InterlockedExchange", 0x0100},
    {2, "InterlockedExchangeAdd", 0x0100}, {2, "InterlockedIncrement", 0x0100},
    {2, "IsDebuggerPresent", 0x0100}, {2, "LoadLibraryA", 0x0100}, {2, "LoadLibraryExA", 0x0100},
    {2, "LoadLibraryExW", 0x0100}, {2, "LoadLibraryW", 0x0100}, {2, "MapViewOfFile", 0x2000},
    {2, "MapViewOfFileEx", 0x2000}, {2, "MoveFileWithProgressA", 0x0400},
    {2, "MoveFileWithProgressW", 0x0400}, {2, "QueryActCtxW", 0x0400},
    {2, "QueryPerformanceCounter", 0x0100}, {2, "SetConsoleCtrlHandler", 0x0100},
    {2, "SetErrorMode", 0x0100}, {2, "SetUnhandledExceptionFilter", 0x0100}, {2, "UTUnRegister", 0x0400},
    {2, "UnhandledExceptionFilter", 0x0100}, {2, "VirtualAlloc", 0x0100}, {2, "VirtualAllocEx", 0x0100},
    {2, "VirtualFree", 0x0100}, {2, "VirtualFreeEx", 0x0100}, {2, "VirtualProtect", 0x0100},
    {2, "VirtualProtectEx", 0x0100}, {2, "WTSGetActiveConsoleSessionId", 0x0100},
    {2, "ZombifyActCtx", 0x0200}, {2, "z6", 0x0100}, {2, "z7", 0x0100}, {2, "z8", 0x0100}, {2, "z9", 0x0100},
    {2, "z:", 0x0100}, {4, "IsWindow", 0x0400}, {4, "LoadImageA", 0x0400}, {4, "LoadImageW", 0x0400},
    {4, "SendDlgItemMessageA", 0x2000}, {4, "SendDlgItemMessageW", 0x2000}, {4, "SetThreadDesktop", 0x0400},
    {4, "SwitchDesktop", 0x0400}, {9, "__GetMainArgs", 0x0100}, {9, "__dllonexit", 0x0100},
    {9, "__getmainargs", 0x0100}, {9, "__wgetmainargs", 0x0100}, {9, "_lock", 0x0100},
    {17, "SafeArraySetIID", 0x4000}, {17, "SafeArraySetRecordInfo", 0x4000}, {21, "BindMoniker", 0x0200},
    {21, "CLSIDFromOle1Class", 0x4000}, {21, "CoCancelCall", 0x0200}, {21, "StgSetTimes", 0x1000},
    {22, "RpcMgmtStatsVectorFree", 0x4000}, {22, "RpcStringFreeA", 0x4000}, {22, "RpcStringFreeW", 0x4000},
    {33, "CertFreeCRLContext", 0x0200}, {33, "CertFreeCTLContext", 0x0200},
    {33, "CertFreeCertificateChain", 0x0200}, {33, "CertFreeCertificateChainEngine", 0x0200},
    {33, "CertFreeCertificateContext", 0x0200},
};

// The flags below 0x0100 belong to canned outcomes (tables_test.cpp).
constexpr uint16_t kFirstCallMarks = 0xFF00;

TEST(ApiFigures, FirstCallMarksByName) {
    std::map<std::pair<uint32_t, std::string>, uint32_t> want;
    for (const Named& m : kMarks) want[{m.module, m.name}] = m.value;
    uint32_t found = 0;
    for (const Figures& f : kFigures) {
        const DllDescriptor& m = Module(f.module);
        for (uint32_t i = 0; i < m.row_count; ++i) {
            const auto it = want.find({f.module, m.rows[i].name});
            const uint32_t expect = it == want.end() ? 0 : it->second;
            found += it != want.end();
            EXPECT_EQ(m.rows[i].flags & kFirstCallMarks, expect) << m.name << " " << m.rows[i].name;
        }
    }
    EXPECT_EQ(found, want.size());
}

// Rows with registers for arguments (3), named cdecl rows (1) and internal entries (0x08).
const Named kKinds[] = {
    {1, "z0", 3}, {1, "z0", 0x08}, {1, "z1", 0x08}, {1, "z2", 0x08}, {1, "z3", 0x08}, {1, "z4", 0x08},
    {1, "z5", 0x08}, {2, "z6", 0x08}, {2, "z7", 0x08}, {2, "z8", 0x08}, {2, "z9", 0x08}, {2, "z:", 0x08},
    {4, "wsprintfA", 1}, {4, "wsprintfW", 1}, {4, "wvsprintfA", 1}, {4, "wvsprintfW", 1},
    {9, "@_calloc_crt@8", 3}, {9, "@_malloc_crt@4", 3}, {9, "@_realloc_crt@8", 3}, {9, "printf", 1},
    {43, "__vbaFreeObj", 3}, {43, "__vbaFreeStr", 3}, {43, "__vbaI2Abs", 3}, {43, "__vbaI2I4", 3},
    {43, "__vbaI2Sgn", 3}, {43, "__vbaI4Abs", 3}, {43, "__vbaI4Sgn", 3}, {43, "__vbaStrCopy", 3},
    {43, "__vbaStrMove", 3}, {43, "__vbaUI1I2", 3}, {43, "__vbaUI1I4", 3}, {43, "__vbaUI1Sgn", 3},
    {47, "DnsGetDomainName", 3}, {47, "DnsIsAMailboxType", 3}, {47, "DnsIsStatusRcode", 3},
    {47, "DnsMapRcodeToStatus", 3}, {47, "DnsStatusString", 3}, {47, "DnsUnicodeToUtf8", 3},
    {47, "DnsUtf8ToUnicode", 3}, {47, "Dns_ReadPacketName", 3}, {47, "Dns_ReadPacketNameAllocate", 3},
    {47, "Dns_SkipPacketName", 3}, {47, "Dns_WriteDottedNameToPacket", 3},
};

TEST(ApiFigures, CallKindsAndInternalEntries) {
    std::set<std::pair<uint32_t, std::string>> registers, internal;
    for (const Named& k : kKinds) {
        const int32_t row = Find(k.module, k.name);
        ASSERT_GE(row, 0) << k.name;
        const uint8_t kind = Module(k.module).rows[row].kind;
        if (k.value == 0x08) {
            EXPECT_TRUE(kind & ApiKindInternal) << k.name;
            EXPECT_EQ(Module(k.module).rows[row].flags, ApiFlagStartup) << k.name;
            internal.insert({k.module, k.name});
        } else {
            EXPECT_EQ(kind & ApiKindCallMask, k.value) << k.name;
            if (k.value == 3) registers.insert({k.module, k.name});
        }
    }
    for (const Figures& f : kFigures) {
        const DllDescriptor& m = Module(f.module);
        for (uint32_t i = 0; i < m.row_count; ++i) {
            const uint8_t kind = m.rows[i].kind;
            EXPECT_NE(kind & ApiKindCallMask, ApiKindEcx) << m.rows[i].name;
            if ((kind & ApiKindCallMask) == ApiKindEcxEdx) {
                EXPECT_TRUE(registers.count({f.module, m.rows[i].name})) << m.rows[i].name;
            }
            if (kind & ApiKindInternal) {
                EXPECT_TRUE(internal.count({f.module, m.rows[i].name})) << m.rows[i].name;
            }
            if (kind & ApiKindOrdinalOnly) {
                // Named <LIBRARY>_ORD<n>, exported under ordinal n.
                const char* ord = std::strstr(m.rows[i].name, "_ORD");
                ASSERT_NE(ord, nullptr) << m.rows[i].name;
                const uint32_t n = static_cast<uint32_t>(std::stoul(ord + 4));
                EXPECT_TRUE(m.rows[i].ordinal_x86 == n || m.rows[i].ordinal_x86 == 0) << m.rows[i].name;
                EXPECT_TRUE(m.rows[i].ordinal_x64 == n || m.rows[i].ordinal_x64 == 0) << m.rows[i].name;
            }
        }
    }
}

// Rows answered by a named canned outcome (the value is the negated slot).
const Named kCanned[] = {
    {2, "CreateConsoleScreenBuffer", 1}, {2, "CreateIoCompletionPort", 1}, {2, "CreateJobObjectA", 1},
    {2, "CreateJobObjectW", 1}, {2, "CreateMailslotA", 1}, {2, "CreateMailslotW", 1},
    {2, "CreateMemoryResourceNotification", 1}, {2, "CreateNamedPipeA", 1}, {2, "CreateNamedPipeW", 1},
    {2, "CreateTimerQueue", 1}, {2, "CreateWaitableTimerA", 1}, {2, "CreateWaitableTimerW", 1},
    {2, "FlushInstructionCache", 2}, {2, "GlobalUnlock", 2}, {2, "HeapLock", 2}, {2, "HeapUnlock", 2},
    {2, "HeapValidate", 2}, {2, "InitAtomTable", 2}, {2, "IsValidCodePage", 2},
    {2, "IsValidLocale", 2}, {2, "LocalUnlock", 2}, {2, "SetConsoleMaximumWindowSize", 2},
    {2, "SetProcessWorkingSetSize", 2},
    {2, "GetCompressedFileSizeA", 4}, {2, "GetCompressedFileSizeW", 4}, {2, "GetTimeZoneInformation", 4},
    {2, "GetUserGeoID", 4}, {2, "GetWriteWatch", 4}, {2, "ResetWriteWatch", 4},
    {2, "SetThreadIdealProcessor", 4}, {2, "SignalObjectAndWait", 4}, {2, "GlobalHandle", 6},
    {2, "GlobalLock", 6}, {2, "LocalHandle", 6}, {2, "LocalLock", 6}, {2, "SetHandleCount", 6},
    {2, "AddRefActCtx", 7}, {2, "GlobalMemoryStatus", 7}, {2, "InitializeSListHead", 7},
    {2, "ReleaseActCtx", 7}, {2, "SetConsoleCursor", 7}, {2, "SwitchToFiber", 7}, {2, "UTUnRegister", 7},
    {3, "GetSidIdentifierAuthority", 1}, {3, "GetTrusteeFormA", 1}, {3, "GetTrusteeFormW", 1},
    {3, "LockServiceDatabase", 1}, {3, "GetSidSubAuthorityCount", 2}, {3, "InitializeAcl", 2},
    {3, "InitializeSecurityDescriptor", 2}, {3, "IsValidAcl", 2}, {3, "IsValidSecurityDescriptor", 2},
    {3, "IsValidSid", 2}, {3, "IsWellKnownSid", 2}, {3, "SetKernelObjectSecurity", 2},
    {3, "SetSecurityDescriptorDacl", 2}, {3, "UnlockServiceDatabase", 2}, {3, "GetTraceLoggerHandle", 4},
    {3, "OpenTraceA", 4}, {3, "OpenTraceW", 4}, {3, "EnableTrace", 5}, {3, "TraceEvent", 5},
    {3, "ReadEncryptedFileRaw", 5}, {3, "AddUsersToEncryptedFile", 5}, {3, "GetSecurityInfo", 5},
    {3, "SetSecurityInfo", 5}, {3, "RegGetKeySecurity", 5}, {3, "RegSetKeySecurity", 5},
    {3, "RegOverridePredefKey", 5}, {3, "RegDisablePredefinedCache", 5}, {3, "RegOpenUserClassesRoot", 5},
    {3, "RegSetValueA", 5}, {3, "RegSetValueW", 5}, {3, "CloseEncryptedFileRaw", 7}, {3, "CredFree", 7},
    {3, "FreeEncryptionCertificateHashList", 7}, {3, "MapGenericMask", 7}, {4, "CreateWindowStationA", 1},
    {4, "CreateWindowStationW", 1}, {4, "GetDCEx", 1}, {4, "GetWindowDC", 1}, {4, "LoadAcceleratorsA", 1},
    {4, "LoadAcceleratorsW", 1}, {4, "LoadBitmapA", 1}, {4, "LoadBitmapW", 1}, {4, "LoadKeyboardLayoutA", 1},
    {4, "LoadKeyboardLayoutW", 1}, {4, "LoadMenuA", 1}, {4, "LoadMenuW", 1}, {4, "LoadMenuIndirectA", 1},
    {4, "LoadMenuIndirectW", 1}, {4, "LoadKeyboardLayoutEx", 1}, {4, "LoadLocalFonts", 1},
    {4, "LoadRemoteFonts", 1}, {4, "RegisterClipboardFormatA", 1}, {4, "RegisterClipboardFormatW", 1},
    {4, "WindowFromDC", 1}, {4, "BlockInput", 2}, {4, "CloseWindow", 2}, {4, "EnableWindow", 2},
    {4, "EndPaint", 2}, {4, "GetKeyboardState", 2}, {4, "GetWindow", 2}, {4, "IsGUIThread", 2},
    {4, "IsWindowVisible", 2}, {4, "PostMessageA", 2}, {4, "PostMessageW", 2}, {4, "ReleaseDC", 2},
    {4, "SetCursorPos", 2}, {4, "SetUserObjectInformationA", 2}, {4, "SetUserObjectInformationW", 2},
    {4, "SetUserObjectSecurity", 2}, {4, "SetWinEventHook", 2}, {4, "SetWindowContextHelpId", 2},
    {4, "SetWindowLongA", 2}, {4, "SetWindowLongW", 2}, {4, "SetWindowPlacement", 2}, {4, "SetWindowPos", 2},
    {4, "SetWindowRgn", 2}, {4, "SetWindowTextA", 2}, {4, "SetWindowTextW", 2}, {4, "SetWindowWord", 2},
    {4, "ShowCaret", 2}, {4, "ShowOwnedPopups", 2}, {4, "ShowWindow", 2}, {4, "UpdateWindow", 2},
    {4, "CheckMenuItem", 4}, {4, "EnableMenuItem", 4}, {4, "GetMenuDefaultItem", 4},
    {4, "GetMenuItemCount", 4}, {4, "GetMenuItemID", 4}, {4, "GetMenuState", 4}, {4, "MenuItemFromPoint", 4},
    {4, "DefRawInputProc", 4}, {4, "GetMouseMovePointsEx", 4}, {4, "GetPriorityClipboardFormat", 4},
    {4, "ShowCursor", 4}, {4, "DisableProcessWindowsGhosting", 7}, {4, "DrawFrame", 7},
    {4, "NotifyWinEvent", 7}, {4, "PostQuitMessage", 7}, {4, "SwitchToThisWindow", 7}, {4, "keybd_event", 7},
    {4, "mouse_event", 7}, {5, "DeleteColorSpace", 2}, {5, "DeleteDC", 2}, {5, "DeleteEnhMetaFile", 2},
    {5, "DeleteMetaFile", 2}, {5, "GdiFlush", 2}, {5, "GetObjectType", 2}, {5, "GetTextCharset", 2},
    {5, "GetObjectA", 1}, {5, "GetObjectW", 1}, {5, "GetStockObject", 1}, {5, "SelectBrushLocal", 1},
    {5, "SelectClipPath", 1}, {5, "SelectClipRgn", 1}, {5, "SelectFontLocal", 1}, {5, "SelectObject", 1},
    {5, "SelectPalette", 1}, {5, "AbortDoc", 4}, {5, "EndDoc", 4}, {5, "DrawEscape", 4}, {5, "ExtEscape", 4},
    {5, "SetBkColor", 4}, {5, "SetTextAlign", 4}, {5, "GetTextAlign", 4}, {5, "StretchDIBits", 4},
    {5, "RealizePalette", 4}, {5, "EngAcquireSemaphore", 7}, {5, "EngReleaseSemaphore", 7},
    {5, "EngDeleteSemaphore", 7}, {8, "Shell_NotifyIcon", 2}, {8, "Shell_NotifyIconA", 2},
    {8, "Shell_NotifyIconW", 2}, {9, "_CIlog", 3}, {9, "_CIpow", 3}, {9, "_CIsqrt", 3}, {9, "__isascii", 3},
    {9, "__iscsym", 3}, {9, "__iscsymf", 3}, {9, "__toascii", 3}, {9, "_atoi64", 3}, {9, "_ftol", 3},
    {9, "_i64toa", 3}, {9, "_i64tow", 3}, {9, "_itoa", 3}, {9, "_itow", 3}, {9, "_lfind", 3},
    {9, "_ltoa", 3}, {9, "_ltow", 3}, {9, "_memccpy", 3}, {9, "_memicmp", 3}, {9, "_splitpath", 3},
    {9, "_ui64toa", 3}, {9, "_ui64tow", 3}, {9, "_ultoa", 3}, {9, "_ultow", 3}, {9, "_wtoi", 3},
    {9, "_wtoi64", 3}, {9, "_wtol", 3}, {9, "atan", 3}, {9, "atoi", 3}, {9, "atol", 3}, {9, "bsearch", 3},
    {9, "fabs", 3}, {9, "floor", 3}, {9, "isalnum", 3}, {9, "isalpha", 3}, {9, "iscntrl", 3},
    {9, "isdigit", 3}, {9, "isgraph", 3}, {9, "islower", 3}, {9, "isprint", 3}, {9, "ispunct", 3},
    {9, "isspace", 3}, {9, "isupper", 3}, {9, "iswalpha", 3}, {9, "iswctype", 3}, {9, "iswdigit", 3},
    {9, "iswlower", 3}, {9, "iswspace", 3}, {9, "iswxdigit", 3}, {9, "isxdigit", 3}, {9, "log", 3},
    {9, "mbstowcs", 3}, {9, "pow", 3}, {9, "qsort", 3}, {9, "sqrt", 3}, {9, "sscanf", 3}, {9, "towlower", 3},
    {9, "towupper", 3}, {23, "VerLanguageNameA", 3}, {23, "VerLanguageNameW", 3},
    {24, "ImageList_Create", 1}, {24, "ImageList_Read", 1}, {24, "ImageList_Destroy", 2},
    {24, "InitCommonControlsEx", 2}, {24, "InitCommonControls", 7}, {32, "ImageUnload", 2},
    {32, "UnMapAndLoad", 2}, {45, "IsNTAdmin", 2},
};

TEST(ApiFigures, NamedCannedOutcomes) {
    for (const Named& c : kCanned) {
        const int32_t row = Find(c.module, c.name);
        ASSERT_GE(row, 0) << c.name;
        EXPECT_EQ(SlotOf(c.module, row), std::to_string(-static_cast<int32_t>(c.value))) << c.name;
    }
}

struct Alias {
    uint32_t module;
    const char* name;
    const char* target_x86;  // the row whose stub the export carries, or null
    const char* target_x64;
};
const Alias kAliases[] = {
    {1, "memcpy", nullptr, "RtlCopyMemory"}, {1, "memmove", nullptr, "RtlCopyMemory"},
    {1, "RtlMoveMemory", nullptr, "RtlCopyMemory"},
    {2, "FindCloseChangeNotification", nullptr, "CloseHandle"},
    {2, "FindVolumeMountPointClose", nullptr, "CloseHandle"},
    {2, "FreeEnvironmentStringsW", nullptr, "FreeEnvironmentStringsA"},
    {2, "SetHandleCount", "LockResource", nullptr},
    {4, "RegisterWindowMessageA", "RegisterClipboardFormatA", "RegisterClipboardFormatA"},
    {4, "RegisterWindowMessageW", "RegisterClipboardFormatW", "RegisterClipboardFormatW"},
    {8, "SHELL32_ORD175", "SHGetSpecialFolderPathW", "SHGetSpecialFolderPathW"},
    {8, "SHGetPathFromIDListA", "SHGetPathFromIDList", "SHGetPathFromIDList"},
    {9, "_mbscat", "strcat", "strcat"}, {9, "_mbscpy", "strcpy", "strcpy"},
    {9, "_mbsdup", "_strdup", "_strdup"}, {9, "ldiv", "div", "div"}, {9, "putc", "fputc", "fputc"},
    {9, "memmove", nullptr, "memcpy"}, {9, "time", nullptr, "_time64"}, {9, "remove", nullptr, "_unlink"},
};

TEST(ApiFigures, NamedImageAliases) {
    for (const Alias& a : kAliases) {
        const DllDescriptor& m = Module(a.module);
        const ApiRow& row = m.rows[Find(a.module, a.name)];
        for (int bits = 0; bits < 2; ++bits) {
            const char* target = bits == 0 ? a.target_x86 : a.target_x64;
            const uint32_t rva = bits == 0 ? row.rva_x86 : row.rva_x64;
            if (target == nullptr) continue;
            const ApiRow& to = m.rows[Find(a.module, target)];
            EXPECT_EQ(rva, bits == 0 ? to.rva_x86 : to.rva_x64) << a.name;
        }
    }
}

// The two busiest libraries in full: rows with slot 0 that a guest can call, and real code.
const char* const kNtdllSlot0Callable32[] = {
    "PropertyLengthAsVariant", "RtlConvertPropertyToVariant", "RtlConvertVariantToProperty", "labs", "z1",
    "z2",
};
const char* const kNtdllSlot0Callable64[] = {
    "EtwControlTraceA", "EtwControlTraceW", "EtwCreateTraceInstanceId", "EtwEnableTrace",
    "EtwEnumerateTraceGuids", "EtwFlushTraceA", "EtwFlushTraceW", "EtwGetTraceEnableFlags",
    "EtwGetTraceEnableLevel", "EtwGetTraceLoggerHandle", "EtwNotificationRegistrationA",
    "EtwNotificationRegistrationW", "EtwQueryAllTracesA", "EtwQueryAllTracesW", "EtwQueryTraceA",
    "EtwQueryTraceW", "EtwReceiveNotificationsA", "EtwReceiveNotificationsW", "EtwRegisterTraceGuidsA",
    "EtwRegisterTraceGuidsW", "EtwStartTraceA", "EtwStartTraceW", "EtwStopTraceA", "EtwStopTraceW",
    "EtwTraceEvent", "EtwTraceEventInstance", "EtwTraceMessage", "EtwTraceMessageVa",
    "EtwUnregisterTraceGuids", "EtwUpdateTraceA", "EtwUpdateTraceW", "EtwpGetTraceBuffer",
    "EtwpSetHWConfigFunction", "ExpInterlockedPopEntrySListEnd", "ExpInterlockedPopEntrySListFault",
    "ExpInterlockedPopEntrySListResume", "LdrGetKnownDllSectionHandle", "LdrOpenImageFileOptionsKey",
    "LdrProcessInitializationComplete", "LdrQueryImageFileExecutionOptionsEx", "LdrQueryImageFileKeyOption",
    "NtGetTickCount", "PropertyLengthAsVariant", "RtlAcquirePrivilege", "RtlAddFunctionTable",
    "RtlAddVectoredContinueHandler", "RtlAllocateActivationContextStack", "RtlConvertPropertyToVariant",
    "RtlConvertVariantToProperty", "RtlCopyMappedMemory", "RtlCopyMemory", "RtlCopyMemoryNonTemporal",
    "RtlDeleteFunctionTable", "RtlDosPathNameToNtPathName_U_WithStatus",
    "RtlDosPathNameToRelativeNtPathName_U", "RtlDosPathNameToRelativeNtPathName_U_WithStatus",
    "RtlFormatMessageEx", "RtlFreeActivationContextStack", "RtlGetCriticalSectionRecursionCount",
    "RtlGetCurrentProcessorNumber", "RtlGetFullPathName_UstrEx", "RtlGetFunctionTableListHead",
    "RtlGetThreadErrorMode", "RtlImageNtHeaderEx", "RtlInitAnsiStringEx", "RtlInsertElementGenericTableFull",
    "RtlInsertElementGenericTableFullAvl", "RtlInstallFunctionTableCallback", "RtlIsCriticalSectionLocked",
    "RtlIsCriticalSectionLockedByThread", "RtlLookupElementGenericTableFull",
    "RtlLookupElementGenericTableFullAvl", "RtlLookupFunctionEntry", "RtlLookupFunctionTable",
    "RtlMultipleAllocateHeap", "RtlMultipleFreeHeap", "RtlReleasePrivilege", "RtlReleaseRelativeName",
    "RtlRemoveVectoredContinueHandler", "RtlSetEnvironmentStrings", "RtlSetThreadErrorMode",
    "RtlSetUnhandledExceptionFilter", "RtlUnwindEx", "RtlVirtualUnwind", "RtlWow64EnableFsRedirection",
    "RtlWow64EnableFsRedirectionEx", "__C_specific_handler", "__misaligned_access", "_local_unwind",
    "_setjmp", "_setjmpex", "_vscwprintf", "_wcstoui64", "labs", "longjmp", "z1", "z2",
};
const char* const kNtdllCodeBoth[] = {
    "DbgBreakPoint", "RtlAddVectoredExceptionHandler", "RtlAddressInSectionTable", "RtlDecodePointer",
    "RtlDecodeSystemPointer", "RtlEncodePointer", "RtlEncodeSystemPointer", "RtlGetLastNtStatus",
    "RtlGetLastWin32Error", "RtlImageDirectoryEntryToData", "RtlImageNtHeader",
    "RtlRemoveVectoredExceptionHandler", "abs", "z3", "z4", "z5",
};
const char* const kKernel32Slot0Both[] = {
    "BaseCheckAppcompatCache", "BaseCleanupAppcompatCacheSupport", "BaseDumpAppcompatCache",
    "BaseFlushAppcompatCache", "BaseInitAppcompatCacheSupport", "BaseProcessInitPostImport",
    "BaseQueryModuleData", "BaseUpdateAppcompatCache", "BasepCheckWinSaferRestrictions",
    "CloseConsoleHandle", "CloseProfileUserMapping", "CmdBatNotification", "ConsoleMenuControl",
    "CopyLZFile", "CreateNlsSecurityDescriptor", "DelayLoadFailureHook", "DosPathToSessionPathA",
    "DosPathToSessionPathW", "DuplicateConsoleHandle", "ExitVDM", "ExpungeConsoleCommandHistoryA",
    "ExpungeConsoleCommandHistoryW", "FindNLSString", "FindNextFileNameW", "FindStringOrdinal",
    "FlushProcessWriteBuffers", "GetCPFileNameFromRegistry", "GetComPlusPackageInstallStatus",
    "GetConsoleAliasA", "GetConsoleAliasExesA", "GetConsoleAliasExesLengthA", "GetConsoleAliasExesLengthW",
    "GetConsoleAliasExesW", "GetConsoleAliasW", "GetConsoleAliasesA", "GetConsoleAliasesLengthA",
    "GetConsoleAliasesLengthW", "GetConsoleAliasesW", "GetConsoleCharType", "GetConsoleCommandHistoryA",
    "GetConsoleCommandHistoryLengthA", "GetConsoleCommandHistoryLengthW", "GetConsoleCommandHistoryW",
    "GetConsoleCursorMode", "GetConsoleFontInfo", "GetConsoleHardwareState", "GetConsoleInputExeNameA",
    "GetConsoleInputExeNameW", "GetConsoleInputWaitHandle", "GetConsoleKeyboardLayoutNameA",
    "GetConsoleKeyboardLayoutNameW", "GetConsoleNlsMode", "GetDefaultSortkeySize", "GetExpandedNameA",
    "GetExpandedNameW", "GetLinguistLangSize", "GetNextVDMCommand", "GetNlsSectionName",
    "GetNumberOfConsoleFonts", "GetVDMCurrentDirectories", "HeapCreateTagsW", "HeapExtend", "HeapQueryTagW",
    "HeapSummary", "HeapUsage", "InvalidateConsoleDIBits", "IsValidUILanguage", "LZClose", "LZCloseFile",
    "LZCopy", "LZCreateFileW", "LZDone", "LZInit", "LZOpenFileA", "LZOpenFileW", "LZRead", "LZSeek",
    "LZStart", "NlsConvertIntegerToString", "NlsGetCacheUpdateCount", "NlsResetProcessLocale",
    "OpenConsoleW", "OpenDataFile", "OpenProfileUserMapping", "PrivCopyFileExW", "PrivMoveFileIdentityW",
    "ReadConsoleInputExA", "ReadConsoleInputExW", "RegisterConsoleIME", "RegisterConsoleOS2",
    "RegisterConsoleVDM", "RegisterWaitForInputIdle", "RegisterWowBaseHandlers", "RegisterWowExec",
    "SetCPGlobal", "SetClientTimeZoneInformation", "SetComPlusPackageInstallStatus",
    "SetConsoleCommandHistoryMode", "SetConsoleCursorMode", "SetConsoleDisplayMode", "SetConsoleFont",
    "SetConsoleHardwareState", "SetConsoleIcon", "SetConsoleInputExeNameA", "SetConsoleInputExeNameW",
    "SetConsoleKeyShortcuts", "SetConsoleLocalEUDC", "SetConsoleMenuClose", "SetConsoleNlsMode",
    "SetConsoleNumberOfCommandsA", "SetConsoleNumberOfCommandsW", "SetConsoleOS2OemFormat",
    "SetConsolePalette", "SetLastConsoleEventActive", "SetThreadUILanguage", "TermsrvAppInstallMode",
    "VerifyConsoleIoHandle", "WriteConsoleInputVDMA", "WriteConsoleInputVDMW",
};
const char* const kKernel32Slot0Only32[] = {
    "BaseCleanupAppcompatCache", "BaseInitAppcompatCache", "CreateSocketHandle", "CreateVirtualBuffer",
    "EnableThreadProfiling", "ExtendVirtualBuffer", "FreeVirtualBuffer", "GetHandleContext",
    "QueryWin31IniFilesMappedToRegistry",
    "SetHandleContext", "TrimVirtualBuffer", "VirtualBufferExceptionHandler",
};
const char* const kKernel32Slot0Only64[] = {
    "AddVectoredContinueHandler", "BaseCheckRunApp", "BaseIsAppcompatInfrastructureDisabled",
    "BaseProcessStart", "BaseThreadStart", "BasepCheckBadapp", "BasepFreeAppCompatData", "ConsoleIMERoutine",
    "ConvertThreadToFiberEx", "CtrlRoutine", "EnumSystemFirmwareTables", "FindFirstFileNameW",
    "FindFirstStreamW", "FindNextStreamW", "GetAppContainerAce", "GetCurrentProcessorNumber",
    "GetLargePageMinimum", "GetLogicalProcessorInformation",
    "GetNLSVersion", "GetProcessIdOfThread", "GetProcessWorkingSetSizeEx", "GetSystemFileCacheSize",
    "GetSystemFirmwareTable", "GetThreadId", "IsNLSDefinedString", "IsTimeZoneRedirectionEnabled",
    "NeedCurrentDirectoryForExePathA", "NeedCurrentDirectoryForExePathW", "ReOpenFile",
    "RemoveVectoredContinueHandler", "RtlAddFunctionTable", "RtlCopyMemory", "RtlDeleteFunctionTable",
    "RtlInstallFunctionTableCallback", "RtlLookupFunctionEntry", "RtlUnwindEx", "RtlVirtualUnwind",
    "SetEnvironmentStringsA", "SetEnvironmentStringsW", "SetFileCompletionNotificationModes",
    "SetProcessWorkingSetSizeEx", "SetSystemFileCacheSize", "SetThreadStackGuarantee",
    "Wow64DisableWow64FsRedirection", "Wow64EnableWow64FsRedirection", "Wow64RevertWow64FsRedirection",
    "__C_specific_handler", "__chkstk", "__misaligned_access", "_local_unwind", "uaw_lstrcmpW",
    "uaw_lstrcmpiW", "uaw_lstrlenW", "uaw_wcschr", "uaw_wcscpy", "uaw_wcsicmp", "uaw_wcslen", "uaw_wcsrchr",
};
const char* const kKernel32CodeBoth[] = {
    "DecodePointer", "DecodeSystemPointer", "DisableThreadLibraryCalls", "EncodePointer",
    "EncodeSystemPointer", "EnumCalendarInfoA", "EnumCalendarInfoExA", "EnumCalendarInfoExW",
    "EnumCalendarInfoW", "EnumDateFormatsA", "EnumDateFormatsExA", "EnumDateFormatsExW", "EnumDateFormatsW",
    "EnumLanguageGroupLocalesA", "EnumLanguageGroupLocalesW", "EnumSystemCodePagesA", "EnumSystemCodePagesW",
    "EnumSystemGeoID", "EnumSystemLanguageGroupsA", "EnumSystemLanguageGroupsW", "EnumSystemLocalesA",
    "EnumSystemLocalesW", "EnumTimeFormatsA", "EnumTimeFormatsW", "EnumUILanguagesA", "EnumUILanguagesW",
    "ExitProcess", "ExitThread", "FatalAppExitA", "FatalAppExitW", "FatalExit", "FreeEnvironmentStringsW",
    "FreeLibrary", "FreeLibraryAndExitThread", "GetACP", "GetCurrentProcess", "GetCurrentProcessId",
    "GetCurrentThread", "GetCurrentThreadId", "GetEnvironmentStringsW", "GetLastError", "GetOEMCP",
    "GetProcessHeap", "GetThreadLocale", "IsDebuggerPresent", "SetConsoleCtrlHandler",
    "SetUnhandledExceptionFilter", "UnhandledExceptionFilter", "WTSGetActiveConsoleSessionId", "z6", "z7",
    "z8", "z9",
};

std::set<std::string> Callable(uint32_t module, bool x86, bool x64) {
    std::set<std::string> out;
    const DllDescriptor& m = Module(module);
    for (uint32_t i = 0; i < m.row_count; ++i) {
        const ApiRow& row = m.rows[i];
        const bool in32 = row.ordinal_x86 != 0 && !(row.kind & ApiKindCodeX86);
        const bool in64 = row.ordinal_x64 != 0 && !(row.kind & ApiKindCodeX64);
        if (SlotOf(module, i) == "0" && in32 == x86 && in64 == x64) out.insert(row.name);
    }
    return out;
}

template <size_t N>
std::set<std::string> Set(const char* const (&names)[N]) {
    return std::set<std::string>(names, names + N);
}

TEST(ApiFigures, BusiestLibrariesInFull) {
    // ntdll: the 32-bit list is callable from both bitnesses, the rest from 64-bit guests only.
    EXPECT_EQ(Callable(1, true, true), Set(kNtdllSlot0Callable32));
    std::set<std::string> only64 = Set(kNtdllSlot0Callable64);
    for (const char* n : kNtdllSlot0Callable32) only64.erase(n);
    EXPECT_EQ(Callable(1, false, true), only64);
    EXPECT_TRUE(Callable(1, true, false).empty());
    for (const char* n : kNtdllCodeBoth) {
        EXPECT_EQ(Module(1).rows[Find(1, n)].kind & 0xC0, 0xC0) << n;
    }
    EXPECT_EQ(Callable(2, true, true), Set(kKernel32Slot0Both));
    EXPECT_EQ(Callable(2, true, false), Set(kKernel32Slot0Only32));
    EXPECT_EQ(Callable(2, false, true), Set(kKernel32Slot0Only64));
    for (const char* n : kKernel32CodeBoth) {
        EXPECT_EQ(Module(2).rows[Find(2, n)].kind & 0xC0, 0xC0) << n;
    }
    for (const char* n : {"InterlockedCompareExchange", "InterlockedDecrement", "InterlockedExchange",
                          "InterlockedExchangeAdd", "InterlockedIncrement"}) {
        const ApiRow& row = Module(2).rows[Find(2, n)];
        EXPECT_EQ(row.kind & 0xC0, ApiKindCodeX86) << n;
        EXPECT_EQ(row.ordinal_x64, 0) << n;
    }
}

TEST(ApiFigures, LibrariesWithoutX64Exports) {
    for (uint32_t module : {37u, 43u}) {
        const DllDescriptor& m = Module(module);
        for (uint32_t i = 0; i < m.row_count; ++i) EXPECT_EQ(m.rows[i].ordinal_x64, 0) << m.rows[i].name;
    }
    const DllDescriptor& msvcp = Module(38);
    for (uint32_t i = 0; i < msvcp.row_count; ++i) EXPECT_LE(msvcp.rows[i].arg_count, 1) << msvcp.rows[i].name;
}

// A 32-bit caller passes a double in two stack slots, and the dispatcher
// fetches as many slots as the count says; the single forms, exported to
// 64-bit callers only, keep their C declarations.
TEST(ApiFigures, MathsRowsCountStackSlots) {
    const struct {
        uint32_t module;
        const char* name;
        uint8_t count;
    } rows[] = {
        {1, "ceil", 2},   {1, "cos", 2},    {1, "sin", 2},    {1, "tan", 2},    {9, "ceil", 2},
        {9, "cos", 2},    {9, "sin", 2},    {9, "tan", 2},    {9, "cosh", 2},   {9, "sinh", 2},
        {9, "tanh", 2},   {9, "_hypot", 4}, {9, "frexp", 3},  {9, "ldexp", 3},  {9, "modf", 3},
        {9, "div", 2},    {9, "cosf", 1},   {9, "coshf", 1},  {9, "sinf", 1},   {9, "sinhf", 1},
        {9, "tanf", 1},   {9, "modff", 2},
    };
    for (const auto& r : rows) {
        const ApiRow& row = Module(r.module).rows[Find(r.module, r.name)];
        EXPECT_EQ(row.arg_count, r.count) << r.name;
        // cdecl, so the stub pops nothing whatever the count.
        EXPECT_EQ(row.kind & ApiKindCallMask, ApiKindCdecl) << r.name;
    }
}

}  // namespace
