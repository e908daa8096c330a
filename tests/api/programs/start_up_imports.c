// Imports that Visual C++ start-ups and message loops call unconditionally:
// each import slot is bound, and IsValidCodePage takes the ANSI code page.
// Exit code: 0, or 1 + the index of the first slot that is not bound, or 20
// when IsValidCodePage(1252) is FALSE.
#include <shlwapi.h>
#include <windows.h>

void start(void) {
    // Read through volatile slots so that no null test is folded away.
    void* volatile slots[] = {
        (void*)IsValidCodePage,  (void*)IsProcessorFeaturePresent,
        (void*)GetConsoleMode,   (void*)TranslateMessage,
        (void*)TextOutA,         (void*)SetBkMode,
        (void*)CreateSolidBrush, (void*)StrStrIW,
    };
    for (UINT i = 0; i < sizeof slots / sizeof slots[0]; ++i) {
        if (slots[i] == NULL)
            ExitProcess(1 + i);
    }
    ExitProcess(IsValidCodePage(1252) ? 0 : 20);
}
