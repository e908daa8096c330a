// The guest structure layouts against an outside reference: the headers of
// Debian's mingw-w64 cross compilers for i686 and x86_64. Our offsets become
// static assertions in a C file that each compiler checks; a deliberately
// wrong offset shows the check can fail.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "machine/structures/layouts.h"
#include "tests/machine/support/cross_compile.h"

namespace {

struct Check {
    const char* expression;  // C, over the mingw types
    size_t value;
};

bool IsKernelCheck(const Check& check) {
    return std::string(check.expression).find("KUSER_SHARED_DATA") != std::string::npos;
}

#define OFFSET(type, member) offsetof(type, member)

// The user-mode and the driver headers cannot meet in one file: checks of
// KUSER_SHARED_DATA go to a file of their own.
std::string Source(const std::vector<Check>& checks, bool kernel) {
    std::ostringstream source;
    source << (kernel ? "#include <ntddk.h>\n" : "#include <windows.h>\n#include <winternl.h>\n")
           << "#include <stddef.h>\n";
    int line = 0;
    for (const Check& check : checks) {
        if (IsKernelCheck(check) != kernel)
            continue;
        source << "_Static_assert(" << check.expression << " == " << check.value << "u, \"check "
               << line++ << ": " << check.expression << "\");\n";
    }
    return source.str();
}

// Compiles the checks with the cross compiler; the compiler's messages on failure.
bool Compiles(const char* compiler, const std::vector<Check>& checks, std::string* messages) {
    messages->clear();
    bool compiled = true;
    for (bool kernel : {false, true}) {
        bool any = false;
        for (const Check& check : checks)
            any |= IsKernelCheck(check) == kernel;
        if (!any)
            continue;
        std::string log;
        compiled = machinetest::CrossCompiles(compiler, "-I/usr/share/mingw-w64/include/ddk",
                                              Source(checks, kernel),
                                              kernel ? "layouts_kernel" : "layouts_user", &log) &&
                   compiled;
        *messages += log;
    }
    return compiled;
}

template <typename Peb, typename Teb, typename Parameters, typename Ldr, typename String>
std::vector<Check> Checks() {
    return {
        {"offsetof(PEB, BeingDebugged)", offsetof(Peb, beingDebugged)},
        {"offsetof(PEB, Ldr)", offsetof(Peb, ldr)},
        {"offsetof(PEB, ProcessParameters)", offsetof(Peb, processParameters)},
        {"offsetof(NT_TIB, ExceptionList)", offsetof(Teb, exceptionList)},
        {"offsetof(NT_TIB, StackBase)", offsetof(Teb, stackBase)},
        {"offsetof(NT_TIB, StackLimit)", offsetof(Teb, stackLimit)},
        {"offsetof(NT_TIB, SubSystemTib)", offsetof(Teb, subSystemTib)},
        {"offsetof(NT_TIB, ArbitraryUserPointer)", offsetof(Teb, arbitraryUserPointer)},
        {"offsetof(NT_TIB, Self)", offsetof(Teb, self)},
        {"offsetof(TEB, ProcessEnvironmentBlock)", offsetof(Teb, processEnvironmentBlock)},
        {"offsetof(RTL_USER_PROCESS_PARAMETERS, ImagePathName)", offsetof(Parameters, imagePathName)},
        {"offsetof(RTL_USER_PROCESS_PARAMETERS, CommandLine)", offsetof(Parameters, commandLine)},
        {"offsetof(PEB_LDR_DATA, InMemoryOrderModuleList)", offsetof(Ldr, inMemoryOrderModuleList)},
        {"sizeof(LIST_ENTRY)", sizeof(Ldr::inLoadOrderModuleList)},
        {"sizeof(UNICODE_STRING)", sizeof(String)},
        {"offsetof(UNICODE_STRING, MaximumLength)", offsetof(String, maximumLength)},
        {"offsetof(UNICODE_STRING, Buffer)", offsetof(String, buffer)},
        {"offsetof(KUSER_SHARED_DATA, TickCountMultiplier)", offsetof(GuestSharedUserData, tickCountMultiplier)},
        {"offsetof(KUSER_SHARED_DATA, InterruptTime)", offsetof(GuestSharedUserData, interruptTime)},
        {"offsetof(KUSER_SHARED_DATA, SystemTime)", offsetof(GuestSharedUserData, systemTime)},
        {"offsetof(KUSER_SHARED_DATA, TimeZoneBias)", offsetof(GuestSharedUserData, timeZoneBias)},
        {"offsetof(KUSER_SHARED_DATA, ImageNumberLow)", offsetof(GuestSharedUserData, imageNumberLow)},
        {"offsetof(KUSER_SHARED_DATA, ImageNumberHigh)", offsetof(GuestSharedUserData, imageNumberHigh)},
        {"offsetof(KUSER_SHARED_DATA, NtSystemRoot)", offsetof(GuestSharedUserData, ntSystemRoot)},
        {"offsetof(KUSER_SHARED_DATA, TimeZoneId)", offsetof(GuestSharedUserData, timeZoneId)},
        {"offsetof(KUSER_SHARED_DATA, NtProductType)", offsetof(GuestSharedUserData, ntProductType)},
        {"offsetof(KUSER_SHARED_DATA, ProductTypeIsValid)", offsetof(GuestSharedUserData, productTypeIsValid)},
        {"offsetof(KUSER_SHARED_DATA, NtMajorVersion)", offsetof(GuestSharedUserData, ntMajorVersion)},
        {"offsetof(KUSER_SHARED_DATA, NtMinorVersion)", offsetof(GuestSharedUserData, ntMinorVersion)},
        {"offsetof(KUSER_SHARED_DATA, ProcessorFeatures)", offsetof(GuestSharedUserData, processorFeatures)},
        {"offsetof(KUSER_SHARED_DATA, SystemExpirationDate)",
         offsetof(GuestSharedUserData, systemExpirationDate)},
        {"offsetof(KUSER_SHARED_DATA, SuiteMask)", offsetof(GuestSharedUserData, suiteMask)},
        {"offsetof(KUSER_SHARED_DATA, NumberOfPhysicalPages)",
         offsetof(GuestSharedUserData, numberOfPhysicalPages)},
        {"offsetof(KUSER_SHARED_DATA, TestRetInstruction)", offsetof(GuestSharedUserData, testRetInstruction)},
        {"offsetof(KUSER_SHARED_DATA, SystemCall)", offsetof(GuestSharedUserData, systemCall)},
        {"offsetof(KUSER_SHARED_DATA, SystemCallReturn)", offsetof(GuestSharedUserData, systemCallReturn)},
        {"offsetof(KUSER_SHARED_DATA, TickCount)", offsetof(GuestSharedUserData, tickCount)},
        {"offsetof(KUSER_SHARED_DATA, Cookie)", offsetof(GuestSharedUserData, cookie)},
    };
}

TEST(Layouts, MatchTheCrossCompilersHeaders) {
    std::string messages;
    EXPECT_TRUE(Compiles("i686-w64-mingw32-gcc",
                         Checks<GuestPeb32, GuestTeb32, GuestProcessParameters32, GuestLdrData32,
                                GuestUnicodeString32>(),
                         &messages))
        << messages;
    EXPECT_TRUE(Compiles("x86_64-w64-mingw32-gcc",
                         Checks<GuestPeb64, GuestTeb64, GuestProcessParameters64, GuestLdrData64,
                                GuestUnicodeString64>(),
                         &messages))
        << messages;
}

TEST(Layouts, AWrongOffsetFailsTheCheck) {
    std::string messages;
    EXPECT_FALSE(Compiles("x86_64-w64-mingw32-gcc", {{"offsetof(PEB, Ldr)", offsetof(GuestPeb64, ldr) + 4}},
                          &messages));
    EXPECT_NE(messages.find("offsetof(PEB, Ldr)"), std::string::npos) << messages;
}

}  // namespace
