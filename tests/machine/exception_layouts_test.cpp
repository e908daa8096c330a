// The exception and debugging records against the mingw-w64 cross
// compilers' headers: CONTEXT (AMD64 and i386, also as WOW64_CONTEXT), the
// FXSAVE area, EXCEPTION_RECORD32/64, DEBUG_EVENT with its union members,
// and the exception codes.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "machine/exceptions.h"
#include "machine/exceptions/layouts.h"
#include "tests/machine/support/cross_compile.h"

namespace {

struct LayoutCheck {
    const char* expression;  // C, over the mingw types
    uint64_t value;
};

// The checks as static assertions the cross compiler must accept.
bool CrossCompilerAccepts(const char* compiler, const std::string& name, const std::string& prelude,
                          const std::vector<LayoutCheck>& checks, std::string* messages) {
    std::string source = prelude + "#include <stddef.h>\n";
    int line = 0;
    for (const LayoutCheck& check : checks) {
        source += "_Static_assert(" + std::string(check.expression) + " == " + std::to_string(check.value) +
                  "u, \"check " + std::to_string(line++) + ": " + check.expression + "\");\n";
    }
    return machinetest::CrossCompiles(compiler, "", source, name, messages);
}

const char kPrelude[] =
    "#define WIN32_NO_STATUS\n#include <windows.h>\n#undef WIN32_NO_STATUS\n#include <ntstatus.h>\n";

std::string Field(const char* type, const char* member) {
    return std::string("offsetof(") + type + ", " + member + ")";
}

// The expressions live as long as the list that points at them.
struct Checks {
    std::deque<std::string> texts;
    std::vector<LayoutCheck> list;

    void Add(std::string expression, uint64_t value) {
        texts.push_back(std::move(expression));
        list.push_back({texts.back().c_str(), value});
    }
};

void AddFxsave(Checks& c, const char* type) {
    c.Add(std::string("sizeof(") + type + ")", sizeof(GuestFxsave));
    c.Add(Field(type, "StatusWord"), offsetof(GuestFxsave, statusWord));
    c.Add(Field(type, "TagWord"), offsetof(GuestFxsave, tagWord));
    c.Add(Field(type, "ErrorOpcode"), offsetof(GuestFxsave, errorOpcode));
    c.Add(Field(type, "ErrorOffset"), offsetof(GuestFxsave, errorOffset));
    c.Add(Field(type, "ErrorSelector"), offsetof(GuestFxsave, errorSelector));
    c.Add(Field(type, "DataOffset"), offsetof(GuestFxsave, dataOffset));
    c.Add(Field(type, "DataSelector"), offsetof(GuestFxsave, dataSelector));
    c.Add(Field(type, "MxCsr"), offsetof(GuestFxsave, mxCsr));
    c.Add(Field(type, "MxCsr_Mask"), offsetof(GuestFxsave, mxCsrMask));
    c.Add(Field(type, "FloatRegisters"), offsetof(GuestFxsave, floatRegisters));
    c.Add(Field(type, "XmmRegisters"), offsetof(GuestFxsave, xmmRegisters));
}

void AddContextI386(Checks& c, const char* context, const char* floatSave) {
    using C = GuestContextI386;
    c.Add(std::string("sizeof(") + context + ")", sizeof(C));
    const std::pair<const char*, size_t> fields[] = {
        {"ContextFlags", offsetof(C, contextFlags)}, {"Dr0", offsetof(C, dr0)},
        {"Dr3", offsetof(C, dr3)},                   {"Dr6", offsetof(C, dr6)},
        {"Dr7", offsetof(C, dr7)},                   {"FloatSave", offsetof(C, floatSave)},
        {"SegGs", offsetof(C, segGs)},               {"SegFs", offsetof(C, segFs)},
        {"SegEs", offsetof(C, segEs)},               {"SegDs", offsetof(C, segDs)},
        {"Edi", offsetof(C, edi)},                   {"Esi", offsetof(C, esi)},
        {"Ebx", offsetof(C, ebx)},                   {"Edx", offsetof(C, edx)},
        {"Ecx", offsetof(C, ecx)},                   {"Eax", offsetof(C, eax)},
        {"Ebp", offsetof(C, ebp)},                   {"Eip", offsetof(C, eip)},
        {"SegCs", offsetof(C, segCs)},               {"EFlags", offsetof(C, eFlags)},
        {"Esp", offsetof(C, esp)},                   {"SegSs", offsetof(C, segSs)},
        {"ExtendedRegisters", offsetof(C, extendedRegisters)},
    };
    for (const auto& [name, offset] : fields)
        c.Add(Field(context, name), offset);
    using F = GuestFloatSave;
    c.Add(std::string("sizeof(") + floatSave + ")", sizeof(F));
    c.Add(Field(floatSave, "TagWord"), offsetof(F, tagWord));
    c.Add(Field(floatSave, "ErrorSelector"), offsetof(F, errorSelector));
    c.Add(Field(floatSave, "DataSelector"), offsetof(F, dataSelector));
    c.Add(Field(floatSave, "RegisterArea"), offsetof(F, registerArea));
    c.Add(Field(floatSave, "Cr0NpxState"), offsetof(F, cr0NpxState));
}

void AddContextAmd64(Checks& c) {
    using C = GuestContextAmd64;
    c.Add("sizeof(CONTEXT)", sizeof(C));
    const std::pair<const char*, size_t> fields[] = {
        {"ContextFlags", offsetof(C, contextFlags)}, {"MxCsr", offsetof(C, mxCsr)},
        {"SegCs", offsetof(C, segCs)},               {"SegDs", offsetof(C, segDs)},
        {"SegEs", offsetof(C, segEs)},               {"SegFs", offsetof(C, segFs)},
        {"SegGs", offsetof(C, segGs)},               {"SegSs", offsetof(C, segSs)},
        {"EFlags", offsetof(C, eFlags)},             {"Dr0", offsetof(C, dr0)},
        {"Dr3", offsetof(C, dr3)},                   {"Dr6", offsetof(C, dr6)},
        {"Dr7", offsetof(C, dr7)},                   {"Rip", offsetof(C, rip)},
        {"FltSave", offsetof(C, fltSave)},           {"VectorRegister", offsetof(C, vectorRegister)},
        {"LastExceptionFromRip", offsetof(C, lastExceptionFromRip)},
        {"Xmm0", offsetof(C, fltSave) + offsetof(GuestFxsave, xmmRegisters)},
        {"Xmm15", offsetof(C, fltSave) + offsetof(GuestFxsave, xmmRegisters) + 15 * 16},
    };
    for (const auto& [name, offset] : fields)
        c.Add(Field("CONTEXT", name), offset);
    const char* registers[] = {"Rax", "Rcx", "Rdx", "Rbx", "Rsp", "Rbp", "Rsi", "Rdi",
                               "R8",  "R9",  "R10", "R11", "R12", "R13", "R14", "R15"};
    for (unsigned r = 0; r < 16; ++r)
        c.Add(Field("CONTEXT", registers[r]), offsetof(C, gpr) + 8 * r);
}

template <typename Record>
void AddRecord(Checks& c, const char* type) {
    c.Add(std::string("sizeof(") + type + ")", sizeof(Record));
    c.Add(Field(type, "ExceptionFlags"), offsetof(Record, exceptionFlags));
    c.Add(Field(type, "ExceptionRecord"), offsetof(Record, exceptionRecord));
    c.Add(Field(type, "ExceptionAddress"), offsetof(Record, exceptionAddress));
    c.Add(Field(type, "NumberParameters"), offsetof(Record, numberParameters));
    c.Add(Field(type, "ExceptionInformation"), offsetof(Record, exceptionInformation));
}

template <typename Event>
void AddDebugEvent(Checks& c) {
    c.Add("sizeof(DEBUG_EVENT)", sizeof(Event));
    const std::pair<const char*, size_t> fields[] = {
        {"dwProcessId", offsetof(Event, processId)},
        {"dwThreadId", offsetof(Event, threadId)},
        {"u", offsetof(Event, u)},
        {"u.Exception.dwFirstChance", offsetof(Event, u.exception.firstChance)},
        {"u.CreateThread.hThread", offsetof(Event, u.createThread.thread)},
        {"u.CreateThread.lpThreadLocalBase", offsetof(Event, u.createThread.threadLocalBase)},
        {"u.CreateThread.lpStartAddress", offsetof(Event, u.createThread.startAddress)},
        {"u.CreateProcessInfo.hFile", offsetof(Event, u.createProcess.file)},
        {"u.CreateProcessInfo.hProcess", offsetof(Event, u.createProcess.process)},
        {"u.CreateProcessInfo.hThread", offsetof(Event, u.createProcess.thread)},
        {"u.CreateProcessInfo.lpBaseOfImage", offsetof(Event, u.createProcess.baseOfImage)},
        {"u.CreateProcessInfo.lpThreadLocalBase", offsetof(Event, u.createProcess.threadLocalBase)},
        {"u.CreateProcessInfo.lpStartAddress", offsetof(Event, u.createProcess.startAddress)},
        {"u.CreateProcessInfo.fUnicode", offsetof(Event, u.createProcess.unicode)},
        {"u.ExitThread.dwExitCode", offsetof(Event, u.exitThread.exitCode)},
        {"u.ExitProcess.dwExitCode", offsetof(Event, u.exitProcess.exitCode)},
        {"u.LoadDll.lpBaseOfDll", offsetof(Event, u.loadDll.baseOfDll)},
        {"u.LoadDll.fUnicode", offsetof(Event, u.loadDll.unicode)},
        {"u.UnloadDll.lpBaseOfDll", offsetof(Event, u.unloadDll.baseOfDll)},
    };
    for (const auto& [name, offset] : fields)
        c.Add(Field("DEBUG_EVENT", name), offset);
}

void AddCodes(Checks& c) {
    const std::pair<const char*, NTSTATUS> codes[] = {
        {"EXCEPTION_GUARD_PAGE", STATUS_GUARD_PAGE_VIOLATION},
        {"EXCEPTION_DATATYPE_MISALIGNMENT", STATUS_DATATYPE_MISALIGNMENT},
        {"EXCEPTION_BREAKPOINT", STATUS_BREAKPOINT},
        {"EXCEPTION_SINGLE_STEP", STATUS_SINGLE_STEP},
        {"EXCEPTION_ACCESS_VIOLATION", STATUS_ACCESS_VIOLATION},
        {"EXCEPTION_ILLEGAL_INSTRUCTION", STATUS_ILLEGAL_INSTRUCTION},
        {"STATUS_INVALID_LOCK_SEQUENCE", STATUS_INVALID_LOCK_SEQUENCE},
        {"EXCEPTION_ARRAY_BOUNDS_EXCEEDED", STATUS_ARRAY_BOUNDS_EXCEEDED},
        {"EXCEPTION_FLT_DIVIDE_BY_ZERO", STATUS_FLOAT_DIVIDE_BY_ZERO},
        {"EXCEPTION_FLT_INEXACT_RESULT", STATUS_FLOAT_INEXACT_RESULT},
        {"EXCEPTION_FLT_INVALID_OPERATION", STATUS_FLOAT_INVALID_OPERATION},
        {"EXCEPTION_FLT_OVERFLOW", STATUS_FLOAT_OVERFLOW},
        {"EXCEPTION_FLT_STACK_CHECK", STATUS_FLOAT_STACK_CHECK},
        {"EXCEPTION_FLT_UNDERFLOW", STATUS_FLOAT_UNDERFLOW},
        {"EXCEPTION_INT_DIVIDE_BY_ZERO", STATUS_INTEGER_DIVIDE_BY_ZERO},
        {"EXCEPTION_INT_OVERFLOW", STATUS_INTEGER_OVERFLOW},
        {"EXCEPTION_PRIV_INSTRUCTION", STATUS_PRIVILEGED_INSTRUCTION},
        {"EXCEPTION_STACK_OVERFLOW", STATUS_STACK_OVERFLOW},
        {"STATUS_FLOAT_MULTIPLE_FAULTS", STATUS_FLOAT_MULTIPLE_FAULTS},
        {"STATUS_FLOAT_MULTIPLE_TRAPS", STATUS_FLOAT_MULTIPLE_TRAPS},
    };
    for (const auto& [name, code] : codes)
        c.Add(std::string("(unsigned)") + name, static_cast<uint32_t>(code));
    const std::pair<const char*, uint32_t> values[] = {
        {"(CONTEXT_CONTROL & 0xFF)", CONTEXT_CONTROL},
        {"(CONTEXT_INTEGER & 0xFF)", CONTEXT_INTEGER},
        {"(CONTEXT_SEGMENTS & 0xFF)", CONTEXT_SEGMENTS},
        {"(CONTEXT_FLOATING_POINT & 0xFF)", CONTEXT_FLOATING_POINT},
        {"(CONTEXT_DEBUG_REGISTERS & 0xFF)", CONTEXT_DEBUG_REGISTERS},
        {"EXCEPTION_DEBUG_EVENT", EXCEPTION_DEBUG_EVENT},
        {"CREATE_THREAD_DEBUG_EVENT", CREATE_THREAD_DEBUG_EVENT},
        {"CREATE_PROCESS_DEBUG_EVENT", CREATE_PROCESS_DEBUG_EVENT},
        {"EXIT_THREAD_DEBUG_EVENT", EXIT_THREAD_DEBUG_EVENT},
        {"EXIT_PROCESS_DEBUG_EVENT", EXIT_PROCESS_DEBUG_EVENT},
        {"LOAD_DLL_DEBUG_EVENT", LOAD_DLL_DEBUG_EVENT},
        {"UNLOAD_DLL_DEBUG_EVENT", UNLOAD_DLL_DEBUG_EVENT},
    };
    for (const auto& [name, value] : values)
        c.Add(name, value);
}

TEST(ExceptionLayouts, MatchTheCrossCompilersHeaders) {
    Checks wide;
    AddContextAmd64(wide);
    AddFxsave(wide, "XMM_SAVE_AREA32");
    AddContextI386(wide, "WOW64_CONTEXT", "WOW64_FLOATING_SAVE_AREA");
    AddRecord<GuestExceptionRecord32>(wide, "EXCEPTION_RECORD32");
    AddRecord<GuestExceptionRecord64>(wide, "EXCEPTION_RECORD64");
    AddRecord<GuestExceptionRecord64>(wide, "EXCEPTION_RECORD");
    AddDebugEvent<GuestDebugEvent64>(wide);
    AddCodes(wide);
    wide.Add("CONTEXT_AMD64", CONTEXT_AMD64);
    wide.Add("WOW64_CONTEXT_i386", CONTEXT_i386);
    wide.Add("(WOW64_CONTEXT_EXTENDED_REGISTERS & 0xFF)", CONTEXT_EXTENDED_REGISTERS);
    std::string messages;
    EXPECT_TRUE(CrossCompilerAccepts("x86_64-w64-mingw32-gcc", "exceptions", kPrelude, wide.list, &messages))
        << messages;

    Checks narrow;
    AddContextI386(narrow, "CONTEXT", "FLOATING_SAVE_AREA");
    AddRecord<GuestExceptionRecord32>(narrow, "EXCEPTION_RECORD");
    AddDebugEvent<GuestDebugEvent32>(narrow);
    AddCodes(narrow);
    narrow.Add("CONTEXT_i386", CONTEXT_i386);
    narrow.Add("(CONTEXT_EXTENDED_REGISTERS & 0xFF)", CONTEXT_EXTENDED_REGISTERS);
    messages.clear();
    EXPECT_TRUE(CrossCompilerAccepts("i686-w64-mingw32-gcc", "exceptions", kPrelude, narrow.list, &messages))
        << messages;
}

TEST(ExceptionLayouts, AWrongOffsetFailsTheCheck) {
    std::string messages;
    EXPECT_FALSE(CrossCompilerAccepts("x86_64-w64-mingw32-gcc", "exceptions_wrong", kPrelude,
                                      {{"offsetof(CONTEXT, Rip)", offsetof(GuestContextAmd64, rip) + 8}},
                                      &messages));
    EXPECT_NE(messages.find("offsetof(CONTEXT, Rip)"), std::string::npos) << messages;
}

}  // namespace
