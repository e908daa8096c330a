#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/api_image_labels.h"
#include "api/api_layout.h"
#include "api/declared.h"
#include "api/images.h"
#include "api/tables.h"
#include "tests/support/standin_root.h"

namespace {

struct Bits {
    bool x64;
    const char* name;
};
constexpr Bits kBoth[] = {{false, "x86"}, {true, "x64"}};

uint32_t U32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint16_t U16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// The file bytes behind an RVA of one of our images, or null.
const uint8_t* AtRva(const ApiImage& image, uint32_t rva, uint32_t size) {
    const uint8_t* pe = image.bytes + U32(image.bytes + 0x3C);
    const uint32_t sections = U16(pe + 6);
    const uint8_t* table = pe + 24 + U16(pe + 20);
    for (uint32_t i = 0; i < sections; ++i) {
        const uint8_t* s = table + 40 * i;
        const uint32_t va = U32(s + 12);
        const uint32_t raw_size = U32(s + 16);
        if (rva >= va && rva + size <= va + raw_size) return image.bytes + U32(s + 20) + (rva - va);
    }
    return nullptr;
}

bool IsOwner(uint32_t module) {
    const DllDescriptor* d = ApiModule(module);
    for (uint32_t m = 1; m < module; ++m) {
        if (ApiModule(m)->rows == d->rows) return false;
    }
    return true;
}

// A checking script of this folder.
std::string Script(const char* name) {
    std::ifstream file(std::string(getenv("SCOUREX_SOURCE_DIR")) + "/tests/api/" + name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string Hex(uint32_t v) {
    std::ostringstream out;
    out << "0x" << std::hex << v;
    return out.str();
}

TEST(ApiImages, HoldOneImagePerFamilyAndBitnessAndAliasesShareIt) {
    int families = 0;
    for (const Bits& b : kBoth) {
        for (uint32_t m = 1; m <= kApiModuleCount; ++m) {
            const ApiImage* image = ApiLibraryImage(m, b.x64);
            if (IsOwner(m) && image != nullptr) ++families;
            for (uint32_t owner = 1; owner < m; ++owner) {
                if (ApiModule(owner)->rows == ApiModule(m)->rows) {
                    EXPECT_EQ(image->bytes, ApiLibraryImage(owner, b.x64)->bytes) << m;
                }
            }
        }
    }
    EXPECT_EQ(families, 35 + 33);
    EXPECT_EQ(ApiLibraryImage(37, true), nullptr);  // winhttp
    EXPECT_EQ(ApiLibraryImage(43, true), nullptr);  // MSVBVM60
    EXPECT_EQ(ApiLibraryImage(0, false), nullptr);
    EXPECT_EQ(ApiLibraryImage(49, false), nullptr);
    EXPECT_EQ(ApiLibraryImage(2, false)->image_base, 0x7C800000u);
    EXPECT_EQ(ApiLibraryImage(2, true)->image_base, 0x77D40000u);
    EXPECT_EQ(kApiUniversalImageX86.size, 2560u);
    EXPECT_EQ(kApiUniversalImageX64.size, 2048u);
    EXPECT_EQ(kApiStubProgramX86.size, 2560u);
    EXPECT_EQ(kApiDriverStubX64.size, 3584u);
}

// Every image read back by an outside parser: headers, exports against the
// rows (ordinal, name, RVA, aliases), the catalogue's facts.
TEST(ApiImages, ReadBackWithPefile) {
    scx_test::TempHostFolder folder;
    std::ostringstream manifest;
    int n = 0;
    auto save = [&](const ApiImage& image) {
        const std::string path = folder.path() + "/" + std::to_string(n++);
        scx_test::WriteHostFile(path, std::string_view(reinterpret_cast<const char*>(image.bytes),
                                                       image.size));
        return path;
    };
    for (const Bits& b : kBoth) {
        for (uint32_t m = 1; m <= kApiModuleCount; ++m) {
            const ApiImage* image = ApiLibraryImage(m, b.x64);
            if (!IsOwner(m) || image == nullptr) continue;
            const DllDescriptor& d = *ApiModule(m);
            manifest << "image " << save(*image) << " " << b.name << " " << d.name << " "
                     << Hex(image->image_base) << "\n";
            for (uint32_t i = 0; i < d.row_count; ++i) {
                const ApiRow& r = d.rows[i];
                const uint16_t ordinal = b.x64 ? r.ordinal_x64 : r.ordinal_x86;
                if (ordinal == 0) continue;
                const bool hidden = (r.kind & (ApiKindInternal | ApiKindOrdinalOnly)) != 0;
                manifest << "export " << ordinal << " " << Hex(b.x64 ? r.rva_x64 : r.rva_x86)
                         << " " << (hidden ? "-" : r.name) << "\n";
            }
        }
    }
    manifest << "universal " << save(kApiUniversalImageX86) << " x86\n"
             << "universal " << save(kApiUniversalImageX64) << " x64\n"
             << "program " << save(kApiStubProgramX86) << " x86\n"
             << "program " << save(kApiStubProgramX64) << " x64\n"
             << "driver " << save(kApiDriverStubX86) << " x86\n"
             << "driver " << save(kApiDriverStubX64) << " x64\n";
    EXPECT_EQ(scx_test::RunHostPython(Script("images_check.py"), manifest.str()), "ok\n");
}

// A program built by both mingw-w64 compilers (-nostdlib) that imports from
// kernel32, ntdll, user32 and msvcrt finds every name in the images.
TEST(ApiImages, MingwProgramImportsResolveByName) {
    scx_test::TempHostFolder folder;
    std::ostringstream manifest;
    const struct {
        uint32_t module;
        const char* dll;
    } libraries[] = {{2, "kernel32.dll"}, {1, "ntdll.dll"}, {4, "user32.dll"}, {9, "msvcrt.dll"}};
    for (const Bits& b : kBoth) {
        for (const auto& l : libraries) {
            const ApiImage& image = *ApiLibraryImage(l.module, b.x64);
            const std::string path = folder.path() + "/" + b.name + "-" + l.dll;
            scx_test::WriteHostFile(
                path, std::string_view(reinterpret_cast<const char*>(image.bytes), image.size));
            manifest << b.name << " " << l.dll << " " << path << "\n";
        }
    }
    EXPECT_EQ(scx_test::RunHostPython(Script("mingw_imports_check.py"), manifest.str()), "ok\n");
}

// Every name that real programs import (real_imports.txt, read from their import
// tables once) and that the XP or Server 2003 image of that bitness exported
// resolves by name in our image of that bitness.
TEST(ApiImages, RealProgramsImportsResolveByName) {
    scx_test::TempHostFolder folder;
    std::ostringstream manifest;
    manifest << "oracle " << getenv("SCOUREX_SOURCE_DIR") << "/tests/api/real_imports.txt\n";
    for (const Bits& b : kBoth) {
        for (uint32_t m = 1; m <= kApiModuleCount; ++m) {
            const ApiImage* image = ApiLibraryImage(m, b.x64);
            if (image == nullptr) continue;
            const std::string path = folder.path() + "/" + b.name + "-" + std::to_string(m);
            scx_test::WriteHostFile(
                path, std::string_view(reinterpret_cast<const char*>(image->bytes), image->size));
            manifest << b.name << " " << ApiModule(m)->name << " " << path << "\n";
        }
    }
    EXPECT_EQ(scx_test::RunHostPython(Script("real_imports_check.py"), manifest.str()), "ok\n");
}

// Handlers that only move RIP into image code get stubs that push no frame.
bool Frameless(const char* handler, bool x64) {
    static const char* const kNames[] = {
        "ApiRtlUnwind",         "ApiAddVectoredExceptionHandler", "ApiRemoveVectoredExceptionHandler",
        "ApiDebugBreak",        "ApiExceptHandler3",              "ApiLdrShutdownThread",
        "ApiLdrShutdownProcess", "ApiExit",                        "ApiLdrUnloadDll",
        "ApiLdrDisableThreadCalloutsForDll"};
    if (handler == nullptr) return false;
    for (const char* name : kNames) {
        if (std::strcmp(handler, name) == 0) return true;
    }
    return !x64 && std::strcmp(handler, "ApiRaiseException") == 0;
}

// Rows that carry code instead of their stub.
bool Mended(uint32_t module, const char* name, bool x64) {
    static const char* const kNames[] = {
        "LdrUnloadDll",      "LdrDisableThreadCalloutsForDll", "z1", "z2", "RtlExitUserThread",
        "DbgUiRemoteBreakin"};
    if (module != 1) return false;
    for (const char* n : kNames) {
        if (std::strcmp(name, n) == 0) return true;
    }
    return !x64 && std::strcmp(name, "RtlUnwind") == 0;
}

// Real-code rows that stay trap stubs.
bool StubAnyway(uint32_t module, const char* name) {
    return (module == 2 && std::strcmp(name, "z:") == 0) ||
           (module == 9 && std::strcmp(name, "_wsetlocale") == 0);
}

// Rows whose handler calls guest code and leaves its answer for the stub's
// tail to take back, in both images.
bool RestoresRax(uint32_t module, const char* name) {
    return (module == 3 && (std::strcmp(name, "SetServiceStatus") == 0 ||
                            std::strncmp(name, "StartServiceCtrlDispatcher", 26) == 0)) ||
           (module == 4 && std::strncmp(name, "CreateWindowEx", 14) == 0);
}

// Bytes at every trapping RVA equal what the stub writers write; every
// system-call stub's number leads back to its row.
TEST(ApiImages, StubsAreTheWritersBytes) {
    int trap = 0;
    int syscall = 0;
    for (const Bits& b : kBoth) {
        const SyscallTable* tables = b.x64 ? kSyscallTablesX64 : kSyscallTablesX86;
        const uint32_t table_count = b.x64 ? 2 : 4;
        for (uint32_t m = 1; m <= kApiModuleCount; ++m) {
            const ApiImage* image = ApiLibraryImage(m, b.x64);
            if (!IsOwner(m) || image == nullptr) continue;
            const DllDescriptor& d = *ApiModule(m);
            for (uint32_t i = 0; i < d.row_count; ++i) {
                const ApiRow& r = d.rows[i];
                const uint32_t rva = b.x64 ? r.rva_x64 : r.rva_x86;
                const uint8_t code_bit = b.x64 ? ApiKindCodeX64 : ApiKindCodeX86;
                if ((b.x64 ? r.ordinal_x64 : r.ordinal_x86) == 0 || Mended(m, r.name, b.x64))
                    continue;
                if ((r.kind & code_bit) != 0 && !StubAnyway(m, r.name)) continue;
                const uint8_t* at = AtRva(*image, rva, 32);
                ASSERT_NE(at, nullptr) << r.name;
                const ApiId id = MakeApiId(m, i);
                uint8_t expected[32] = {};
                uint32_t size = b.x64 ? kApiStubSizeX64 : kApiStubSizeX86;
                if (m == 1 && at[0] != 0x8B && at[0] != 0x48 && at[0] != 0x90) {
                    const uint32_t service = U32(at + (b.x64 ? 4 : 1));
                    if (b.x64) {
                        ApiWriteSyscallStubX64(expected, service);
                        size = kApiSyscallStubSizeX64;
                    } else {
                        ApiWriteSyscallStubX86(expected, service, ApiStackBytesX86(r));
                        size = kApiSyscallStubSizeX86;
                    }
                    const ApiId served = ApiSyscallLookup(tables, table_count, 0, service);
                    if (served != id) {
                        // An alias (ZwX of NtX) carries its target's stub.
                        const ApiRow* target = ApiRowOf(served);
                        ASSERT_NE(target, nullptr) << r.name;
                        EXPECT_EQ(b.x64 ? target->rva_x64 : target->rva_x86, rva) << r.name;
                        continue;
                    }
                    ++syscall;
                } else {
                    const char* handler = kApiDeclaredSlots[m][i].handler;
                    const bool restore = RestoresRax(m, r.name);
                    const ApiId carried = U32(at + kApiTrapMarkerOffset + 2);
                    if (carried != id) {
                        // The stub of the row this one is an alias of.
                        const ApiRow* target = ApiRowOf(carried);
                        ASSERT_NE(target, nullptr) << r.name;
                        EXPECT_EQ(b.x64 ? target->rva_x64 : target->rva_x86, rva) << r.name;
                        continue;
                    }
                    if (b.x64) {
                        ApiWriteTrapStubX64(expected, id, restore);
                    } else {
                        ApiWriteTrapStubX86(expected, id, ApiStackBytesX86(r), restore);
                    }
                    if (Frameless(handler, b.x64)) {
                        std::memset(expected, 0x90, kApiTrapMarkerOffset - (b.x64 ? 2 : 0));
                        std::memset(expected + 12, 0x90, b.x64 ? 4 : 1);
                    }
                    ++trap;
                }
                EXPECT_EQ(std::memcmp(at, expected, size), 0) << d.name << " " << b.name << " "
                                                               << r.name;
            }
        }
    }
    EXPECT_GT(trap, 15000);
    EXPECT_EQ(syscall, 284 + 296);
}

// The fixed places hold code, and the label the trap dispatcher compares RIP
// with is the SYSENTER itself.
TEST(ApiImages, FixedPlacesHoldCode) {
    const ApiImage& ntdll86 = *ApiLibraryImage(1, false);
    const ApiImage& ntdll64 = *ApiLibraryImage(1, true);
    const ApiImage& kernel86 = *ApiLibraryImage(2, false);
    const ApiImage& kernel64 = *ApiLibraryImage(2, true);
    const uint8_t* sysenter = AtRva(ntdll86, kApiRvaX86Ntdll_FastSystemCallSysenter, 2);
    ASSERT_NE(sysenter, nullptr);
    EXPECT_EQ(sysenter[0], 0x0F);
    EXPECT_EQ(sysenter[1], 0x34);
    EXPECT_EQ(*AtRva(ntdll86, kApiRvaX86Ntdll_FastSystemCallReturn, 1), 0xC3);
    struct Place {
        const ApiImage* image;
        uint32_t rva;
    };
    const Place places[] = {
        {&ntdll86, kApiRvaX86Ntdll_FastSystemCall},   {&ntdll86, kApiRvaX86Ntdll_ApcDispatcher},
        {&ntdll86, kApiRvaX86Ntdll_ExceptionDispatcher},
        {&ntdll86, kApiRvaX86Ntdll_UserStartRoutine}, {&ntdll86, kApiRvaX86Ntdll_FourthRoutine},
        {&ntdll64, kApiRvaX64Ntdll_KiUserApcDispatcher},
        {&ntdll64, kApiRvaX64Ntdll_KiUserExceptionDispatcher},
        {&ntdll64, kApiRvaX64Ntdll_UserStartRoutine}, {&ntdll64, kApiRvaX64Ntdll_FourthRoutine},
        {&ntdll86, 0x793D}, {&ntdll86, 0x7201}, {&ntdll86, 0x766F}, {&ntdll86, 0x7768},
        {&ntdll86, 0x109A}, {&ntdll64, 0x8E10}, {&ntdll64, 0x85BC}, {&ntdll64, 0x8AE0},
        {&ntdll64, 0x8C0C}, {&ntdll64, 0x106A},
        {&kernel86, kApiRvaX86Kernel32_BaseProcessStart}, {&kernel86, kApiRvaX86Kernel32_ThreadStart},
        {&kernel86, kApiRvaX86Kernel32_ApcDispatch}, {&kernel86, kApiRvaX86Kernel32_ConsoleControl},
        {&kernel86, kApiRvaX86Kernel32_ExitProcess}, {&kernel86, kApiRvaX86Kernel32_FatalExitWindow},
        {&kernel86, kApiRvaX86Kernel32_UnhandledExceptionWindow},
        {&kernel64, kApiRvaX64Kernel32_ProcessStart}, {&kernel64, kApiRvaX64Kernel32_ThreadStart},
        {&kernel64, kApiRvaX64Kernel32_ApcDispatch}, {&kernel64, kApiRvaX64Kernel32_ConsoleControl},
        {&kernel64, kApiRvaX64Kernel32_ExitProcess},
    };
    for (const Place& p : places) {
        const uint8_t* at = AtRva(*p.image, p.rva, 8);
        ASSERT_NE(at, nullptr) << std::hex << p.rva;
        EXPECT_NE(at[0], 0xCC) << std::hex << p.rva;
        EXPECT_NE(at[kApiTrapMarkerOffset], kApiTrapMarker0) << std::hex << p.rva;
    }
}

}  // namespace
