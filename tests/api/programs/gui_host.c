// A GUI host around nothing: registers a class, creates its window with a
// creation parameter, calls its procedure, loads its own strings and lets a
// thread timer end it. Each failed check sets one bit of the exit code; the
// timer procedure exits with 0 when every check before it held.
#include <windows.h>

static HWND created;
static LPVOID createParams;
static UINT_PTR timerId;
static UINT failures;

#define CHECK(bit, condition) \
    do {                      \
        if (!(condition))     \
            failures |= 1u << (bit); \
    } while (0)

static int Same(const char* a, const char* b) {
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CREATE) {
        created = window;
        createParams = ((CREATESTRUCTA*)lParam)->lpCreateParams;
        return 0;
    }
    if (message == WM_USER + 1)
        return (LRESULT)(wParam * 16 + lParam);
    return DefWindowProcA(window, message, wParam, lParam);
}

static VOID CALLBACK TimerProc(HWND window, UINT message, UINT_PTR id, DWORD time) {
    (void)time;
    CHECK(10, window == NULL);
    CHECK(11, message == WM_TIMER);
    CHECK(12, id == timerId);
    CHECK(13, KillTimer(NULL, id));
#ifndef ON_WINDOWS
    CHECK(14, !KillTimer(NULL, id) && GetLastError() == 14007);
#endif
    ExitProcess(failures);
}

void start(void) {
    HINSTANCE instance = GetModuleHandleA(NULL);
    static int parameter;
    WNDCLASSA wc = {0};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = "GuiHostWindow";
    ATOM atom = RegisterClassA(&wc);
    CHECK(0, atom != 0);
#ifndef ON_WINDOWS
    CHECK(0, atom == 0xC2A0);
#endif
    HWND window = CreateWindowExA(0, "GuiHostWindow", "Gui host", WS_OVERLAPPEDWINDOW, 0, 0, 100,
                                  100, NULL, NULL, instance, &parameter);
    CHECK(1, window != NULL && window == created);
    CHECK(2, createParams == &parameter);
#ifndef ON_WINDOWS
    CHECK(1, window == (HWND)0xE060);
    CHECK(3, FindWindowA("Progman", NULL) == (HWND)0x143DA22);
#endif
    CHECK(4, CallWindowProcA(WindowProc, window, WM_USER + 1, 3, 4) == 3 * 16 + 4);
    char text[32];
    CHECK(5, LoadStringA(instance, 1, text, sizeof text) == 15 && Same(text, "Gui host string"));
    CHECK(5, LoadStringA(instance, 17, text, 7) == 6 && Same(text, "second"));
#ifndef ON_WINDOWS
    WCHAR wide[4];
    CHECK(6, LoadStringW(instance, 1, wide, 0) == -1);
#endif
    timerId = SetTimer(NULL, 0, 10, TimerProc);
    CHECK(7, timerId != 0);
    Sleep(200);
    MSG msg;
    CHECK(8, GetMessageA(&msg, NULL, 0, 0) == 1);
    CHECK(9, msg.message == WM_TIMER && msg.wParam == timerId);
#ifndef ON_WINDOWS
    // Windows passes the procedure; wine passes a handle of its own for it.
    CHECK(9, msg.lParam == (LPARAM)TimerProc);
#endif
    DispatchMessageA(&msg);
    // The timer procedure ends the program; reaching here is a failure.
    ExitProcess(failures | 1u << 15);
}
