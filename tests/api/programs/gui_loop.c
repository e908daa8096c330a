// A message loop with nothing to wait for: MB_OK goes on with IDOK, a box
// with a choice would wait for a person, and so would an empty queue. Run
// with a failing check it ends at once with its bit; otherwise the machine
// stops it at MessageBoxA's MB_YESNO (or at GetMessageA when the argument
// says so).
#include <windows.h>

void start(void) {
    if (MessageBoxA(NULL, "text", "caption", MB_OK) != IDOK)
        ExitProcess(1);
    const char* line = GetCommandLineA();
    int empty = 0;
    for (; *line; ++line)
        empty |= *line == '!';
    if (empty) {
        MSG msg;
        GetMessageA(&msg, NULL, 0, 0);
        ExitProcess(2);
    }
    MessageBoxA(NULL, "text", "caption", MB_YESNO);
    ExitProcess(3);
}
