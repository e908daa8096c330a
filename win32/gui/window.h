// What the dialog program's window files share: the main dialog's state, its
// resources' ids and the operations one file offers another. Windows only.
#pragma once

#include <windows.h>

#include "win32/gui.h"

class TAnchors;

// The platform layer's (native/plat.h, which cannot meet windows.h).
int32_t PlatEnablePrivileges();
const char16_t* PlatGetProgramPath();
void PlatSetProgramPath(const char16_t* path);

// Resources.
constexpr int kMenuMain = 101;
constexpr int kDialogMain = 102;
constexpr int kDialogHelp = 103;
constexpr int kIconProgram = 103;
constexpr int kDialogAbout = 104;
constexpr int kDialogCopy = 105;
constexpr int kDialogMessageBox = 106;
constexpr int kHelpText = 10000;

// Controls of the main dialog.
constexpr int kFolderLine = 1001;
constexpr int kFileLine = 1002;
constexpr int kResultList = 1004;
constexpr int kSeparatorLine = 1018;

// Menu commands.
constexpr int kCommandSaveList = 40001;
constexpr int kCommandExit = 40002;
constexpr int kCommandSelectOk = 40003;
constexpr int kCommandSelectCantClean = 40005;
constexpr int kCommandHighlightOk = 40006;
constexpr int kCommandHighlightNone = 40009;
constexpr int kCommandCopy = 40010;
constexpr int kCommandRename = 40011;
constexpr int kCommandDelete = 40012;
constexpr int kCommandAutoScroll = 40013;
constexpr int kCommandHelp = 40014;
constexpr int kCommandAbout = 40015;

constexpr int32_t kHighlightNone = 1234;
constexpr uint32_t kPathUnits = 260;

struct MainDialogStart {
    const RemoverTableRow* row;
    char16_t** argv;
    uint32_t argc;
};

struct MainDialogState {
    const RemoverTableRow* row;
    TAnchors* anchors;
    char16_t** argv;
    int32_t argc;
    char16_t* copyTarget;
    HANDLE stopEvent;
    HANDLE worker;  // only a mark: non-null while the worker runs
    HWND list;
    HWND dialog;
    int32_t highlight;
    uint8_t overwrite;
    uint8_t changeExtension;
    uint8_t autoScroll;
    uint8_t workerStarted;  // one worker per dialog, however often it is shown
};

// The main dialog, null while there is none.
HWND GuiMainDialog();
MainDialogState* GuiStateOf(HWND dialog);

inline const wchar_t* W(const char16_t* text) {
    return reinterpret_cast<const wchar_t*>(text);
}
inline wchar_t* W(char16_t* text) {
    return reinterpret_cast<wchar_t*>(text);
}

INT_PTR CALLBACK GuiMainDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// The dialog program's front end (its port is the main dialog).
extern const FrontEnd kGuiFrontEnd;

// The result list (list.cpp).
INT_PTR GuiOnTaskStatus(MainDialogState* state, TaskRecord* task);
void GuiSetRowStatus(HWND dialog, int32_t status, int row);
void GuiSelectRows(MainDialogState* state, int32_t status);
void GuiHighlightRows(MainDialogState* state, int32_t status);
void GuiToggleAutoScroll(MainDialogState* state);
INT_PTR GuiOnNotify(MainDialogState* state, const NMHDR* header);

// Operations on the selection (operations.cpp).
bool GuiAskCopyTarget(MainDialogState* state);
void GuiOperateOnSelection(MainDialogState* state, int command);

// The saved list, help and About (about.cpp).
void GuiSaveList(MainDialogState* state);
// Writes the text in the ANSI code page ('?' for what it lacks); false when
// any step fails, so a full disk is reported rather than leaving a cut file.
bool GuiWriteSavedList(const wchar_t* path, const char16_t* text);
void GuiShowHelpOrAbout(MainDialogState* state, int dialogTemplate);

// The program's own message box (messagebox.cpp).
// What the layout needs, measured with `font` on the screen (no check box
// without `checkText`).
GuiBoxInput GuiMeasureMessageBox(HFONT font, uint32_t style, bool wide, const char16_t* text,
                                 const char16_t* checkText);
int32_t GuiMessageBox(HWND owner, const char16_t* text, const char16_t* caption,
                      const char16_t* checkText, uint8_t* checkState, uint32_t style);

// Keeps a resizable dialog's controls at their distances to its edges.
class TAnchors {
public:
    ~TAnchors();
    // False (with a debug text) when the control or its parent is no window.
    bool AddAnchor(HWND control, uint32_t flags);
    // Moves every anchored control for the dialog's current size at once.
    bool Resize();
    void AttachDialog(HWND dialog);

private:
    struct Anchor {
        Anchor* next;
        HWND control;
        W32AnchorEdges edges;
    };
    Anchor* first_ = nullptr;
    Anchor* last_ = nullptr;
    HWND dialog_ = nullptr;
    SIZE size_{};
};
