// A message box with only an OK button answers IDOK and the program goes on:
// exit code 0, or the answer when it is another. Under Windows a second
// thread presses the box's one button.
#include <windows.h>

#define CAPTION "scourex ok box"

#ifdef ON_WINDOWS
static DWORD WINAPI PressOk(void* unused) {
    (void)unused;
    for (int i = 0; i < 3000; ++i) {
        const HWND box = FindWindowA(NULL, CAPTION);
        if (box) {
            PostMessageA(box, WM_COMMAND, IDOK, 0);
            return 0;
        }
        Sleep(10);
    }
    return 1;
}
#endif

void start(void) {
#ifdef ON_WINDOWS
    if (!CreateThread(NULL, 0, PressOk, NULL, 0, NULL))
        ExitProcess(100);
#endif
    const int answer = MessageBoxA(NULL, "text", CAPTION, MB_OK);
    ExitProcess(answer == IDOK ? 0 : answer);
}
