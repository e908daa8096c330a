// RemoverMain of the dialog program: the start-up steps, then the main dialog
// in place of the boot-time run.
#include "win32/gui/window.h"

#include <commctrl.h>

#include "remover/main.h"
#include "win32/system.h"

uint32_t RemoverMain(uint32_t count, char16_t** list) {
    PlatEnablePrivileges();
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    // No dialog yet: the boxes have no owner.
    if (!W32IsAdministrator() &&
        !kGuiFrontEnd.askQuestion(kGuiFrontEnd.context,
                                  u"This tool requires administrator rights to work properly.\n"
                                  u"Do you want to continue ?",
                                  nullptr, nullptr)) {
        return kExitCannotGoOn;
    }
    uint32_t shield = 0;
    if (!PlatControlShield(&shield, true)) {
        kGuiFrontEnd.showError(kGuiFrontEnd.context,
                               u"Cannot disable the resident shield.\nScourex cannot continue");
        return kExitCannotGoOn;
    }
    MainDialogStart start{SelectRemover(list[0]), list, count};
    const INT_PTR result =
        DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kDialogMain), nullptr,
                        GuiMainDialogProc, reinterpret_cast<LPARAM>(&start));
    PlatControlShield(&shield, false);
    return static_cast<uint32_t>(result);
}
