/* Prints, for every status of status_list.h, the Win32 error that ntdll's
   RtlNtStatusToDosError gives: "0xSSSSSSSS error NAME" a line. Built by
   tools/status_oracle.py and run under wine64. */
#include <stdio.h>
#include <windows.h>

ULONG WINAPI RtlNtStatusToDosError(LONG status);

struct Status {
    unsigned long value;
    const char* name;
};

static const struct Status kStatuses[] = {
#include "status_list.h"
};

int main(void) {
    for (size_t i = 0; i < sizeof kStatuses / sizeof kStatuses[0]; ++i) {
        printf("0x%08lX %lu %s\n", kStatuses[i].value,
               (unsigned long)RtlNtStatusToDosError((LONG)kStatuses[i].value), kStatuses[i].name);
    }
    return 0;
}
