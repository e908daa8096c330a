// Copy, rename and delete the files of the selected rows, and the copy
// dialog that asks where to.
#include "win32/gui/window.h"

#include <commctrl.h>

#include "native/crt.h"
#include "remover/path.h"

namespace {

constexpr int kCopyFolder = 1003;
constexpr int kCopyOverwrite = 1004;
constexpr int kCopyChangeExtension = 1005;
constexpr uint32_t kRowPathUnits = 259;  // 258 characters

INT_PTR CALLBACK CopyDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        SendDlgItemMessageW(dialog, kCopyFolder, EM_LIMITTEXT, kPathUnits, 0);
        CheckDlgButton(dialog, kCopyOverwrite, BST_CHECKED);
        CheckDlgButton(dialog, kCopyChangeExtension, BST_CHECKED);
        return 1;
    }
    if (message != WM_COMMAND) {
        return 0;
    }
    auto* state = reinterpret_cast<MainDialogState*>(GetWindowLongPtrW(dialog, DWLP_USER));
    if (LOWORD(wParam) == IDOK) {
        auto* target = static_cast<char16_t*>(CrtAlloc((kPathUnits + 1) * sizeof(char16_t)));
        if (target != nullptr) {
            GetDlgItemTextW(dialog, kCopyFolder, W(target), kPathUnits + 1);
        }
        state->copyTarget = target;
        state->overwrite = IsDlgButtonChecked(dialog, kCopyOverwrite) == BST_CHECKED;
        state->changeExtension = IsDlgButtonChecked(dialog, kCopyChangeExtension) == BST_CHECKED;
        EndDialog(dialog, target != nullptr ? IDOK : IDCANCEL);
    } else if (LOWORD(wParam) == IDCANCEL) {
        EndDialog(dialog, IDCANCEL);
    }
    return 1;
}

int32_t Ask(MainDialogState* state, const char16_t* text, uint32_t style) {
    return GuiMessageBox(state->dialog, text, u"Scourex", nullptr, nullptr, style);
}

// The row's new status: the old one when the operation failed.
int32_t Operate(MainDialogState* state, int command, const char16_t* path, int32_t status) {
    char16_t target[kPathUnits];
    switch (command) {
    case kCommandCopy:
        if (GuiCopyTarget(state->copyTarget, path, state->changeExtension != 0, target, kPathUnits) &&
            CopyFileW(W(path), W(target), state->overwrite == 0)) {
            return TaskStatusCopied;
        }
        return status;
    case kCommandRename:
        if (GuiRenameTarget(path, target, kPathUnits) && MoveFileW(W(path), W(target))) {
            return TaskStatusRenamed;
        }
        return status;
    case kCommandDelete:
        SetFileAttributesW(W(path), FILE_ATTRIBUTE_NORMAL);
        return DeleteFileW(W(path)) ? TaskStatusDeleted : status;
    default:
        return status;
    }
}

}  // namespace

bool GuiAskCopyTarget(MainDialogState* state) {
    CrtFree(state->copyTarget);
    state->copyTarget = nullptr;
    return DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kDialogCopy), state->dialog,
                           CopyDialogProc, reinterpret_cast<LPARAM>(state)) == IDOK;
}

void GuiOperateOnSelection(MainDialogState* state, int command) {
    const char16_t* question = nullptr;
    switch (command) {
    case kCommandCopy:
        question = u"Selected file(s) will be copied to chosen target directory.\n"
                   u"Do you want to continue ?";
        break;
    case kCommandRename:
        question = u"Selected file(s) will be renamed to non-executable extension.\n"
                   u"Do you want to continue ?";
        break;
    case kCommandDelete:
        question = u"Selected file(s) will be deleted.\nDo you want to continue ?";
        break;
    default:
        return;
    }
    // The last row holds the run's closing line.
    const int last = ListView_GetItemCount(state->list) - 1;
    if (state->worker != nullptr) {
        Ask(state, u"Please, wait until remover finishes scanning.", kGuiStyleInformation);
        return;
    }
    const int first = ListView_GetNextItem(state->list, -1, LVNI_SELECTED);
    if (first < 0 || first == last) {
        Ask(state, u"No file(s) selected.\nPlease, select one or more files and repeat",
            kGuiStyleInformation);
        return;
    }
    if (Ask(state, question, kGuiStyleQuestion) != IDYES) {
        return;
    }
    for (int row = first; row >= 0; row = ListView_GetNextItem(state->list, row, LVNI_SELECTED)) {
        LVITEMW item{};
        item.mask = LVIF_PARAM;
        item.iItem = row;
        if (row >= last || !ListView_GetItem(state->list, &item) ||
            item.lParam == TaskStatusRenamed || item.lParam == TaskStatusDeleted) {
            continue;
        }
        char16_t path[kRowPathUnits] = {};
        ListView_GetItemText(state->list, row, 0, W(path), kRowPathUnits);
        const auto status = static_cast<int32_t>(item.lParam);
        GuiSetRowStatus(state->dialog, Operate(state, command, path, status), row);
    }
}
