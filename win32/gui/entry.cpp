// The dialog program's entry point: the C run-time's wide argument list is
// the one RemoverMain and the worker see.
#include "win32/gui/window.h"

#include <cstdlib>

#include "remover/main.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    auto** list = reinterpret_cast<char16_t**>(__wargv);
    RemoverStartProgram(list[0]);
    RemoverMain(static_cast<uint32_t>(__argc), list);
    RemoverEndProgram();
    return 0;
}
