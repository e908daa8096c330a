// The main dialog: set-up, sizing, commands, the private messages and the
// worker thread that runs the remover; and RemoverMain around it.
#include "win32/gui/window.h"

#include <commctrl.h>
#include <new>

#include "native/crt.h"
#include "remover/app.h"
#include "remover/main.h"
#include "remover/path.h"
#include "win32/system.h"

namespace {

// The one main dialog of the process: set at its set-up, cleared when it goes.
HWND g_mainDialog = nullptr;

constexpr int kStatusColumnWidth = 80;
constexpr LONG kMinimumWidth = 600;
constexpr LONG kMinimumHeight = 400;

// The dialog end of the front end's port.
void PortSend(void*, uint32_t message, const void* data) {
    if (HWND dialog = g_mainDialog) {
        SendMessageW(dialog, message, 0, reinterpret_cast<LPARAM>(data));
    }
}
void PortCaption(void*, const char16_t* text) {
    if (HWND dialog = g_mainDialog) {
        SetWindowTextW(dialog, W(text));
    }
}
int32_t PortMessageBox(void*, const char16_t* text, const char16_t* caption,
                       const char16_t* checkText, uint8_t* checkState, uint32_t style) {
    return GuiMessageBox(g_mainDialog, text, caption, checkText, checkState, style);
}
// A missing dialog or stop event counts as a stop.
bool PortStopped(void*) {
    const MainDialogState* state = GuiStateOf(g_mainDialog);
    return state == nullptr || state->stopEvent == nullptr ||
           WaitForSingleObject(state->stopEvent, 0) != WAIT_TIMEOUT;
}
const GuiDialogPort kPort{nullptr, PortSend, PortCaption, PortMessageBox, PortStopped};

DWORD WINAPI GuiWorkerThread(void* parameter) {
    auto* state = static_cast<MainDialogState*>(parameter);
    TRemoverEx run;
    run.frontEnd = &kGuiFrontEnd;
    run.services = &kW32RunServices;
    run.liveSystem = &kW32LiveSystem;
    uint32_t shield = 0;
    PlatControlShield(&shield, true);
    const uint32_t result =
        run.Run(state->row, state->argv, static_cast<uint32_t>(state->argc));
    PlatControlShield(&shield, false);
    // Exit may free the state once the mark is clear: keep the window first.
    HWND dialog = state->dialog;
    state->worker = nullptr;
    PostMessageW(dialog, kGuiRunFinished, result, 0);
    return 0;
}

void SetUp(HWND dialog, const MainDialogStart* start) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    auto icon = [&](int size) {
        return reinterpret_cast<LPARAM>(LoadImageW(instance, MAKEINTRESOURCEW(kIconProgram),
                                                   IMAGE_ICON, size, size, 0));
    };
    SendMessageW(dialog, WM_SETICON, ICON_BIG, icon(GetSystemMetrics(SM_CXICON)));
    SendMessageW(dialog, WM_SETICON, ICON_SMALL, icon(16));
    g_mainDialog = dialog;

    auto* state = static_cast<MainDialogState*>(CrtAlloc(sizeof(MainDialogState)));
    if (state == nullptr) {
        return;
    }
    CrtMemSet(state, 0, sizeof *state);
    state->row = start->row;
    state->argv = start->argv;
    state->argc = static_cast<int32_t>(start->argc);
    state->anchors = new (std::nothrow) TAnchors;
    state->list = GetDlgItem(dialog, kResultList);
    state->stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    state->dialog = dialog;
    state->highlight = TaskStatusCantClean;
    state->autoScroll = 1;
    SetWindowLongPtrW(dialog, DWLP_USER, reinterpret_cast<LONG_PTR>(state));

    RECT client{};
    GetClientRect(dialog, &client);
    SetWindowPos(GetDlgItem(dialog, kSeparatorLine), nullptr, 0, 0, client.right, 2,
                 SWP_NOZORDER | SWP_NOACTIVATE);

    ListView_SetExtendedListViewStyle(state->list, LVS_EX_FULLROWSELECT);
    RECT listClient{};
    GetClientRect(state->list, &listClient);
    LVCOLUMNW column{};
    column.mask = LVCF_FMT | LVCF_TEXT | LVCF_WIDTH;
    column.fmt = LVCFMT_LEFT;
    column.pszText = const_cast<wchar_t*>(L"File name");
    column.cx = listClient.right - GetSystemMetrics(SM_CXVSCROLL) - kStatusColumnWidth;
    ListView_InsertColumn(state->list, 0, &column);
    column.pszText = const_cast<wchar_t*>(L"Status");
    column.cx = kStatusColumnWidth;
    ListView_InsertColumn(state->list, 1, &column);

    if (state->anchors != nullptr) {
        const struct {
            int first, last;
            uint32_t flags;
        } anchors[] = {
            {kSeparatorLine, kSeparatorLine, kAnchorLeft | kAnchorTop | kAnchorRight},
            {kFolderLine, kFileLine, kAnchorLeft | kAnchorTop | kAnchorRight},
            {kResultList, kResultList, kAnchorLeft | kAnchorTop | kAnchorRight | kAnchorBottom},
            {1017, 1017, kAnchorLeft | kAnchorRight | kAnchorBottom},
            {1005, 1016, kAnchorLeft | kAnchorBottom},
        };
        for (const auto& range : anchors) {
            for (int id = range.first; id <= range.last; ++id) {
                if (HWND control = GetDlgItem(dialog, id)) {
                    state->anchors->AddAnchor(control, range.flags);
                }
            }
        }
    }
    CheckMenuItem(GetSubMenu(GetMenu(dialog), 3), kCommandAutoScroll,
                  MF_BYCOMMAND | (state->autoScroll != 0 ? MF_CHECKED : MF_UNCHECKED));
}

void OnSize(MainDialogState* state) {
    if (state == nullptr) {
        return;
    }
    if (state->anchors != nullptr) {
        state->anchors->Resize();
    }
    RECT listClient{};
    GetClientRect(state->list, &listClient);
    int width = listClient.right - kStatusColumnWidth;
    if ((GetWindowLongPtrW(state->list, GWL_STYLE) & WS_VSCROLL) == 0) {
        width -= GetSystemMetrics(SM_CXVSCROLL);
    }
    ListView_SetColumnWidth(state->list, 0, width);
}

void StartWorker(MainDialogState* state) {
    if (state == nullptr || state->worker != nullptr) {
        return;
    }
    state->workerStarted = 1;
    HANDLE worker = CreateThread(nullptr, 0, GuiWorkerThread, state, 0, nullptr);
    state->worker = worker;
    if (worker != nullptr) {
        CloseHandle(worker);
    }
}

void TearDown(HWND dialog) {
    g_mainDialog = nullptr;
    MainDialogState* state = GuiStateOf(dialog);
    if (state == nullptr) {
        return;
    }
    SetWindowLongPtrW(dialog, DWLP_USER, 0);
    delete state->anchors;
    if (state->stopEvent != nullptr) {
        CloseHandle(state->stopEvent);
    }
    CrtFree(state->copyTarget);
    CrtFree(state);
}

INT_PTR OnCommand(HWND dialog, MainDialogState* state, int command) {
    if (state == nullptr) {
        if (command == IDOK || command == IDCANCEL || command == kCommandExit) {
            EndDialog(dialog, 1);
        }
        return 0;
    }
    switch (command) {
    case IDOK:
    case IDCANCEL:
    case kCommandExit:
        if (state->worker != nullptr) {
            if (state->stopEvent != nullptr) {
                SetEvent(state->stopEvent);
            }
        } else {
            EndDialog(dialog, 1);
        }
        return 1;
    case kCommandSaveList:
        GuiSaveList(state);
        return 1;
    case kCommandSelectOk:
    case kCommandSelectOk + 1:
    case kCommandSelectCantClean: {
        const int32_t statuses[] = {TaskStatusOk, TaskStatusInfected, TaskStatusCantClean};
        GuiSelectRows(state, statuses[command - kCommandSelectOk]);
        return 1;
    }
    case kCommandHighlightOk:
    case kCommandHighlightOk + 1:
    case kCommandHighlightOk + 2:
    case kCommandHighlightNone: {
        const int32_t statuses[] = {TaskStatusOk, TaskStatusInfected, TaskStatusCantClean,
                                    kHighlightNone};
        GuiHighlightRows(state, statuses[command - kCommandHighlightOk]);
        return 1;
    }
    case kCommandCopy:
        if (GuiAskCopyTarget(state)) {
            GuiOperateOnSelection(state, command);
        }
        return 0;
    case kCommandRename:
    case kCommandDelete:
        GuiOperateOnSelection(state, command);
        return 0;
    case kCommandAutoScroll:
        GuiToggleAutoScroll(state);
        return 1;
    case kCommandHelp:
        GuiShowHelpOrAbout(state, kDialogHelp);
        return 1;
    case kCommandAbout:
        GuiShowHelpOrAbout(state, kDialogAbout);
        return 1;
    default:
        return 0;
    }
}

}  // namespace

const FrontEnd kGuiFrontEnd = GuiMakeFrontEnd(&kPort);

HWND GuiMainDialog() {
    return g_mainDialog;
}

MainDialogState* GuiStateOf(HWND dialog) {
    return dialog != nullptr ? reinterpret_cast<MainDialogState*>(GetWindowLongPtrW(dialog, DWLP_USER))
                             : nullptr;
}

INT_PTR CALLBACK GuiMainDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    MainDialogState* state = message == WM_INITDIALOG ? nullptr : GuiStateOf(dialog);
    switch (message) {
    case WM_INITDIALOG:
        SetUp(dialog, reinterpret_cast<const MainDialogStart*>(lParam));
        return 1;
    case WM_SHOWWINDOW:
        // Shown again (restored, say) it starts no second worker.
        if (wParam != 0 && state != nullptr && state->workerStarted == 0) {
            state->workerStarted = 1;
            PostMessageW(dialog, kGuiStartWorker, 0, 0);
        }
        return 0;
    case kGuiStartWorker:
        StartWorker(state);
        return 1;
    case kGuiRunFinished:
        if (wParam == 1) {
            EndDialog(dialog, 1);
        }
        return 1;
    case kGuiProgress:
        SetDlgItemTextW(dialog, kFolderLine, reinterpret_cast<const wchar_t*>(lParam));
        SetDlgItemTextW(dialog, kFileLine, L"");
        return 0;
    case kGuiNewTask: {
        auto* task = reinterpret_cast<TaskRecord*>(lParam);
        SetDlgItemTextW(dialog, kFileLine, W(PathFileName(task->text)));
        task->row = kGuiNoRow;
        return 1;
    }
    case kGuiTaskStatus:
        return state != nullptr ? GuiOnTaskStatus(state, reinterpret_cast<TaskRecord*>(lParam)) : 1;
    case WM_SIZE:
        OnSize(state);
        return 0;
    case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
        info->ptMinTrackSize = {kMinimumWidth, kMinimumHeight};
        return 1;
    }
    case WM_NOTIFY:
        return state != nullptr ? GuiOnNotify(state, reinterpret_cast<const NMHDR*>(lParam)) : 0;
    case WM_COMMAND:
        return OnCommand(dialog, state, LOWORD(wParam));
    case WM_DESTROY:
        TearDown(dialog);
        return 0;
    default:
        return 0;
    }
}
