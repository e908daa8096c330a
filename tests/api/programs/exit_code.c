// Ends with a code the test knows, through a 64-bit division (libgcc's on
// i686) so the -nostdlib link is exercised.
#include <windows.h>

volatile unsigned long long dividend = 0x2A00000000ull;

void start(void) {
    ExitProcess((UINT)(dividend / 0x100000000ull));
}
