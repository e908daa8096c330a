// A data descriptor over a buffer of the program's own, set with
// NtSetLdtEntries and read through ES. Exit code 0 when the descriptor
// works, 0x40 when the system refuses local descriptors (a 64-bit process,
// or a 32-bit one on the 64-bit machine), else one bit per failed check.
#include <windows.h>

#define STATUS_NOT_IMPLEMENTED ((LONG)0xC0000002)
#define STATUS_INVALID_LDT_DESCRIPTOR ((LONG)0xC000011A)

LONG NTAPI NtSetLdtEntries(ULONG selector1, ULONG low1, ULONG high1, ULONG selector2, ULONG low2,
                           ULONG high2);

static DWORD buffer[64];

void start(void) {
    const ULONG base = (ULONG)(ULONG_PTR)buffer;
    const ULONG limit = sizeof buffer - 1;
    // Present, DPL 3, read-write data, byte granular.
    const ULONG low = (limit & 0xFFFF) | (base << 16);
    const ULONG high = ((base >> 16) & 0xFF) | (0xF2 << 8) | (limit & 0xF0000) | (base & 0xFF000000);
    UINT failed = 0;
    LONG status = NtSetLdtEntries(0x0F, low, high, 0, 0, 0);
    if (status == STATUS_NOT_IMPLEMENTED)
        ExitProcess(0x40);
    if (status != 0)
        ExitProcess(0x1);
    // The same descriptor at ring 0 is refused.
    if (NtSetLdtEntries(0x17, low, high & ~0x6000u, 0, 0, 0) != STATUS_INVALID_LDT_DESCRIPTOR)
        failed |= 0x2;
#ifdef __i386__
    buffer[3] = 0x12345678;
    DWORD value = 0;
    __asm__ volatile("push %%es\n\t"
                     "movw %w1, %%es\n\t"
                     "movl %%es:12, %0\n\t"
                     "pop %%es"
                     : "=r"(value)
                     : "r"(0x0F)
                     : "memory");
    if (value != 0x12345678)
        failed |= 0x4;
#endif
    ExitProcess(failed);
}
