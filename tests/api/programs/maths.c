// The C runtime's maths imports called as a compiled program calls them:
// each function against constants, _CIcos on the x87 stack (x86), frexp and
// modf through their pointers, the single forms (x64), div(INT_MIN, -1)
// caught by a vectored handler as a divide error, and rows the runtime
// answers with 0 (pow, and _CIpow and _ftol in x86) leaving the floating
// point in order. Built with -fno-builtin and
// fed from volatile variables, so every call reaches the import.
// Exit code 0 when every check holds, else one bit per failed check.
#include <windows.h>

// The import libraries carry these as data (the toolchain has its own
// versions), so they are declared here and called through their import slots.
#define IMPORT __declspec(dllimport)
IMPORT double __cdecl cos(double);
IMPORT double __cdecl sin(double);
IMPORT double __cdecl tan(double);
IMPORT double __cdecl cosh(double);
IMPORT double __cdecl sinh(double);
IMPORT double __cdecl tanh(double);
IMPORT double __cdecl ceil(double);
IMPORT double __cdecl _hypot(double, double);
IMPORT double __cdecl ldexp(double, int);
IMPORT double __cdecl frexp(double, int*);
IMPORT double __cdecl modf(double, double*);
IMPORT div_t __cdecl div(int, int);

static volatile double in_zero = 0.0, in_half = 0.5, in_one = 1.0, in_25 = 2.5, in_07 = 0.7;
static volatile double in_two = 2.0, in_15 = 1.5, in_three = 3.0, in_four = 4.0, in_eight = 8.0;
static volatile double in_up = 2.000001, in_huge = 1e300, in_neg_half = -0.5, in_neg_25 = -2.5;
static volatile double in_neg_325 = -3.25;
static volatile int in_int_three = 3, in_int_minus_one = -1, in_seven = 7, in_minus_two = -2;
static volatile int in_int_min = -2147483647 - 1;

// Equal, or (on Windows, whose libm is not the host's) within one unit in
// the last place.
typedef union {
    double value;
    LONGLONG bits;
} DoubleBits;

static int Near(double got, double want) {
    const LONGLONG a = ((DoubleBits){.value = got}).bits;
    const LONGLONG b = ((DoubleBits){.value = want}).bits;
#ifdef ON_WINDOWS
    return a - b <= 1 && b - a <= 1;
#else
    return a == b;
#endif
}

// Bit for bit; the emulated machine and Windows agree on these.
static int Same(double got, double want) {
    return ((DoubleBits){.value = got}).bits == ((DoubleBits){.value = want}).bits;
}

static UINT Transcendentals(void) {
    UINT failed = 0;
    if (!Same(cos(in_zero), 1.0) || !Near(cos(in_25), -0.8011436155469337))
        failed |= 1u << 0;
    if (!Near(sin(in_07), 0.644217687237691))
        failed |= 1u << 1;
    if (!Near(tan(in_one), 1.5574077246549023))
        failed |= 1u << 2;
    if (!Same(cosh(in_zero), 1.0) || !Near(cosh(in_two), 3.7621956910836314))
        failed |= 1u << 3;
    if (!Near(sinh(in_15), 2.1292794550948173))
        failed |= 1u << 4;
    if (!Near(tanh(in_one), 0.7615941559557649))
        failed |= 1u << 5;
    return failed;
}

static UINT Rounding(void) {
    UINT failed = 0;
    if (!Same(ceil(in_up), 3.0) || !Same(ceil(in_huge), 1e300) || !Same(ceil(in_neg_25), -2.0))
        failed |= 1u << 6;
    const double up = ceil(in_neg_half);
    if (up != 0.0)
        failed |= 1u << 7;
#ifndef ON_WINDOWS
    // The runtime's ceil gives +0.0 here, not the -0.0 of IEEE.
    if (!Same(up, 0.0))
        failed |= 1u << 7;
#endif
    if (!Same(_hypot(in_three, in_four), 5.0))
        failed |= 1u << 8;
    if (!Same(ldexp(in_15, in_int_three), 12.0) || !Same(ldexp(in_one, in_int_minus_one), 0.5))
        failed |= 1u << 9;
    int exponent = 0;
    if (!Same(frexp(in_eight, &exponent), 0.5) || exponent != 4)
        failed |= 1u << 10;
    double whole = 0;
    if (!Same(modf(in_neg_325, &whole), -0.25) || !Same(whole, -3.0))
        failed |= 1u << 11;
    return failed;
}

// GuardedDiv calls div and answers its quotient; a divide error sends the
// vectored handler to GuardRecover, which unwinds to GuardedDiv's own frame
// (callee-saved registers as they were) and answers kRecovered.
#define RECOVERED 0x7EC0
int GuardedDiv(int n, int d);
void GuardRecover(void);
volatile ULONG_PTR guardStack;
static volatile DWORD caughtCode;

#ifdef _WIN64
__asm__(".intel_syntax noprefix\n"
        "    .text\n"
        "    .globl GuardedDiv\n"
        "GuardedDiv:\n"
        "    push rbp\n"
        "    push rbx\n"
        "    push rsi\n"
        "    push rdi\n"
        "    push r12\n"
        "    push r13\n"
        "    push r14\n"
        "    push r15\n"
        "    sub rsp, 40\n"
        "    mov qword ptr [rip + guardStack], rsp\n"
        "    call qword ptr [rip + __imp_div]\n"
        "guard_done:\n"
        "    add rsp, 40\n"
        "    pop r15\n"
        "    pop r14\n"
        "    pop r13\n"
        "    pop r12\n"
        "    pop rdi\n"
        "    pop rsi\n"
        "    pop rbx\n"
        "    pop rbp\n"
        "    ret\n"
        "    .globl GuardRecover\n"
        "GuardRecover:\n"
        "    mov rsp, qword ptr [rip + guardStack]\n"
        "    mov eax, 0x7EC0\n"
        "    jmp guard_done\n"
        ".att_syntax\n");
#else
__asm__(".intel_syntax noprefix\n"
        "    .text\n"
        "    .globl _GuardedDiv\n"
        "_GuardedDiv:\n"
        "    push ebp\n"
        "    push ebx\n"
        "    push esi\n"
        "    push edi\n"
        "    mov dword ptr [_guardStack], esp\n"
        "    push dword ptr [esp + 24]\n"
        "    push dword ptr [esp + 24]\n"
        "    call dword ptr [__imp__div]\n"
        "    add esp, 8\n"
        "guard_done:\n"
        "    pop edi\n"
        "    pop esi\n"
        "    pop ebx\n"
        "    pop ebp\n"
        "    ret\n"
        "    .globl _GuardRecover\n"
        "_GuardRecover:\n"
        "    mov esp, dword ptr [_guardStack]\n"
        "    mov eax, 0x7EC0\n"
        "    jmp guard_done\n"
        ".att_syntax\n");
#endif

static LONG WINAPI OnDivideError(EXCEPTION_POINTERS* pointers) {
    const DWORD code = pointers->ExceptionRecord->ExceptionCode;
    if (code != EXCEPTION_INT_DIVIDE_BY_ZERO && code != EXCEPTION_INT_OVERFLOW)
        return EXCEPTION_CONTINUE_SEARCH;
    caughtCode = code;
#ifdef _WIN64
    pointers->ContextRecord->Rip = (DWORD64)GuardRecover;
#else
    pointers->ContextRecord->Eip = (DWORD)GuardRecover;
#endif
    return EXCEPTION_CONTINUE_EXECUTION;
}

static UINT Division(void) {
    UINT failed = 0;
    const div_t result = div(in_seven, in_minus_two);
    if (result.quot != -3 || result.rem != 1)
        failed |= 1u << 12;
    PVOID handler = AddVectoredExceptionHandler(1, OnDivideError);
    if (handler == NULL)
        return failed | 1u << 18;
    const int answer = GuardedDiv(in_int_min, in_int_minus_one);
    RemoveVectoredExceptionHandler(handler);
#ifdef ON_WINDOWS
    // Windows reports the overflowing quotient as an overflow.
    const int expected = caughtCode == EXCEPTION_INT_DIVIDE_BY_ZERO ||
                         caughtCode == EXCEPTION_INT_OVERFLOW;
#else
    const int expected = caughtCode == EXCEPTION_INT_DIVIDE_BY_ZERO;
#endif
    if (answer != RECOVERED || !expected)
        failed |= 1u << 13;
    return failed;
}

#ifdef _WIN64
IMPORT float __cdecl cosf(float);
IMPORT float __cdecl sinf(float);
IMPORT float __cdecl tanf(float);
IMPORT float __cdecl coshf(float);
IMPORT float __cdecl sinhf(float);
IMPORT float __cdecl modff(float, float*);

static volatile float in_f_half = 0.5f, in_f_minus_two = -2.0f, in_f_075 = 0.75f;
static volatile float in_f_125 = 1.25f, in_f_zero = 0.0f, in_f_25 = 2.5f;

typedef union {
    float value;
    LONG bits;
} FloatBits;

static int NearF(float got, float want) {
    const LONG a = ((FloatBits){.value = got}).bits;
    const LONG b = ((FloatBits){.value = want}).bits;
#ifdef ON_WINDOWS
    return a - b <= 1 && b - a <= 1;
#else
    return a == b;
#endif
}

static UINT Singles(void) {
    UINT failed = 0;
    if (!NearF(cosf(in_f_half), 0.8775825500488281f) ||
        !NearF(sinf(in_f_minus_two), -0.9092974066734314f) ||
        !NearF(tanf(in_f_075), 0.9315964579582214f) ||
        !NearF(coshf(in_f_125), 1.8884239196777344f) || sinhf(in_f_zero) != 0.0f)
        failed |= 1u << 16;
    float whole = 0;
    if (modff(in_f_25, &whole) != 0.5f || whole != 2.0f)
        failed |= 1u << 17;
    return failed;
}
#else
IMPORT void __cdecl _CIcos(void);
static void (*volatile ci_cos)(void) = _CIcos;
static volatile double in_five = 5.0;

// _CIcos replaces ST(0) with its cosine: 0.0 over 5.0 becomes 1.0 over 5.0,
// TOP as it was.
static UINT Intrinsic(void) {
    UINT failed = 0;
    unsigned short before = 0, after = 0;
    double top = 0, below = 0;
    __asm__ volatile(
        "fldl %[five]\n\t"
        "fldl %[zero]\n\t"
        "fnstsw %[before]\n\t"
        "call *%[fn]\n\t"
        "fnstsw %[after]\n\t"
        "fstpl %[top]\n\t"
        "fstpl %[below]\n\t"
        : [before] "=m"(before), [after] "=m"(after), [top] "=m"(top), [below] "=m"(below)
        : [five] "m"(in_five), [zero] "m"(in_zero), [fn] "m"(ci_cos)
        : "eax", "ecx", "edx", "memory", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)",
          "st(6)", "st(7)");
    if (!Same(top, 1.0) || !Same(below, 5.0))
        failed |= 1u << 14;
    if (((before >> 11) & 7) != ((after >> 11) & 7))
        failed |= 1u << 15;
    return failed;
}
#endif

// Rows the runtime answers with 0, found through GetProcAddress as samples
// find them: pow's double comes back where the caller takes it, and the x87
// arithmetic after it (long double is x87 arithmetic in both bitnesses) is
// still right.
typedef double(__cdecl* PowFunction)(double, double);
static volatile long double in_l_three = 3.0L, in_l_four = 4.0L;

static UINT CannedPow(HMODULE msvcrt) {
    UINT failed = 0;
    const PowFunction power = (PowFunction)GetProcAddress(msvcrt, "pow");
    if (!power)
        return 1u << 19;
    double powered = 0;
    for (int i = 0; i < 9; ++i)
        powered = power(in_two, in_three);
#ifdef ON_WINDOWS
    if (powered != 8.0)
#else
    // The runtime's pow answers +0.0.
    if (!Same(powered, 0.0))
#endif
        failed |= 1u << 19;
    if (in_l_three * in_l_four + 1.0L != 13.0L)
        failed |= 1u << 20;
    return failed;
}

#ifndef _WIN64
// _CIpow takes x and y from the x87 stack and leaves one result; _ftol takes
// ST(0) and answers in EDX:EAX. Neither may leave the stack out of step: nine
// calls would overflow it.
static UINT CannedIntrinsics(HMODULE msvcrt) {
    void (*volatile ci_pow)(void) = (void (*)(void))GetProcAddress(msvcrt, "_CIpow");
    void (*volatile ftol)(void) = (void (*)(void))GetProcAddress(msvcrt, "_ftol");
    if (!ci_pow || !ftol)
        return 1u << 21;
    UINT failed = 0;
    for (int i = 0; i < 9; ++i) {
        unsigned short before = 0, after = 0;
        double powered = 1;
        __asm__ volatile(
            "fnstsw %[before]\n\t"
            "fldl %[two]\n\t"
            "fldl %[three]\n\t"
            "call *%[power]\n\t"
            "fstpl %[powered]\n\t"
            "fldl %[three]\n\t"
            "call *%[ftol]\n\t"
            "fnstsw %[after]\n\t"
            : [before] "=m"(before), [after] "=m"(after), [powered] "=m"(powered)
            : [two] "m"(in_two), [three] "m"(in_three), [power] "m"(ci_pow), [ftol] "m"(ftol)
            : "eax", "ecx", "edx", "memory", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)",
              "st(6)", "st(7)");
        if (!Same(powered, 0.0))
            failed |= 1u << 21;
        if (((before >> 11) & 7) != ((after >> 11) & 7))
            failed |= 1u << 22;
    }
    if (in_l_three * in_l_four + 1.0L != 13.0L)
        failed |= 1u << 22;
    return failed;
}
#endif

void start(void) {
    UINT failed = Transcendentals() | Rounding() | Division();
    const HMODULE msvcrt = GetModuleHandleA("msvcrt.dll");
    failed |= CannedPow(msvcrt);
#ifdef _WIN64
    failed |= Singles();
#else
    failed |= Intrinsic() | CannedIntrinsics(msvcrt);
#endif
    ExitProcess(failed);
}
