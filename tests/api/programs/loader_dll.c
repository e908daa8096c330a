// A DLL for the loader handlers: DllMain counts its attaches in an exported
// variable (it is the entry: no C start-up runs), each function reports its
// own address, one export is a forwarder, and the resources come from
// resources.rc.
#include <windows.h>

volatile LONG attaches;

void* first_export(void) { return (void*)first_export; }
void* second_export(void) { return (void*)second_export; }
void* hidden_export(void) { return (void*)hidden_export; }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH)
        ++attaches;
    return TRUE;
}
