// The result list: rows from the run's task records, the summary counters,
// selection, highlighting, auto scrolling and the list's context menu.
#include "win32/gui/window.h"

#include <commctrl.h>

namespace {

constexpr COLORREF kHighlightColour = 0xE9D2BC;

// Adds `amount` to a counter; a text that is no number stays.
void AddToCounter(HWND dialog, int control, uint32_t amount) {
    wchar_t text[32];
    if (GetDlgItemTextW(dialog, control, text, 32) == 0) {
        return;
    }
    uint32_t value = 0;
    for (const wchar_t* at = text; *at != 0; ++at) {
        if (*at < L'0' || *at > L'9') {
            return;
        }
        value = value * 10 + static_cast<uint32_t>(*at - L'0');
    }
    wsprintfW(text, L"%u", value + amount);
    SetDlgItemTextW(dialog, control, text);
}

void SetStatusText(HWND list, int row, int32_t status) {
    ListView_SetItemText(list, row, 1, const_cast<wchar_t*>(W(TaskStatusText(status))));
}

}  // namespace

INT_PTR GuiOnTaskStatus(MainDialogState* state, TaskRecord* task) {
    if (task->row == kGuiNoRow) {
        LVITEMW item{};
        item.mask = LVIF_TEXT | LVIF_PARAM;
        item.iItem = INT_MAX;
        item.pszText = W(task->text);
        item.lParam = task->status;
        const int row = ListView_InsertItem(state->list, &item);
        if (row >= 0) {
            SetStatusText(state->list, row, task->status);
            if (state->autoScroll != 0) {
                ListView_EnsureVisible(state->list, row, FALSE);
            }
            task->row = static_cast<uint32_t>(row);
        }
    } else {
        GuiSetRowStatus(state->dialog, task->status, static_cast<int>(task->row));
    }
    const GuiCount count = GuiCountStatus(task->status, task->printed);
    for (uint32_t i = 0; i < GuiCounterCount; ++i) {
        if (count.add[i] != 0) {
            AddToCounter(state->dialog, kGuiCounterControls[i], count.add[i]);
        }
    }
    task->printed = count.counted;
    return 1;
}

void GuiSetRowStatus(HWND dialog, int32_t status, int row) {
    HWND list = GetDlgItem(dialog, kResultList);
    LVITEMW item{};
    item.mask = LVIF_PARAM;
    item.iItem = row;
    item.lParam = status;
    ListView_SetItem(list, &item);
    SetStatusText(list, row, status);
}

void GuiSelectRows(MainDialogState* state, int32_t status) {
    const int count = ListView_GetItemCount(state->list);
    for (int row = 0; row < count; ++row) {
        LVITEMW item{};
        item.mask = LVIF_PARAM;
        item.iItem = row;
        if (ListView_GetItem(state->list, &item) && item.lParam == status) {
            ListView_SetItemState(state->list, row, LVIS_SELECTED, LVIS_SELECTED);
        }
    }
}

void GuiHighlightRows(MainDialogState* state, int32_t status) {
    state->highlight = status;
    InvalidateRect(state->list, nullptr, TRUE);
}

void GuiToggleAutoScroll(MainDialogState* state) {
    state->autoScroll = state->autoScroll != 0 ? 0 : 1;
    CheckMenuItem(GetSubMenu(GetMenu(state->dialog), 3), kCommandAutoScroll,
                  MF_BYCOMMAND | (state->autoScroll != 0 ? MF_CHECKED : MF_UNCHECKED));
}

INT_PTR GuiOnNotify(MainDialogState* state, const NMHDR* header) {
    if (header->code == NM_CUSTOMDRAW && header->hwndFrom == state->list) {
        auto* draw = reinterpret_cast<NMLVCUSTOMDRAW*>(const_cast<NMHDR*>(header));
        LRESULT answer = CDRF_DODEFAULT;
        if (draw->nmcd.dwDrawStage == CDDS_PREPAINT) {
            answer = CDRF_NOTIFYITEMDRAW;
        } else if (draw->nmcd.dwDrawStage == CDDS_ITEMPREPAINT &&
                   static_cast<int32_t>(draw->nmcd.lItemlParam) == state->highlight) {
            draw->clrTextBk = kHighlightColour;
        }
        SetWindowLongPtrW(state->dialog, DWLP_MSGRESULT, answer);
        return 1;
    }
    if (header->code == static_cast<UINT>(NM_RCLICK) && header->idFrom == kResultList) {
        HMENU menu = LoadMenuW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kMenuMain));
        if (menu != nullptr) {
            POINT cursor{};
            GetCursorPos(&cursor);
            SetForegroundWindow(state->dialog);
            TrackPopupMenu(GetSubMenu(menu, 2), TPM_RIGHTBUTTON, cursor.x, cursor.y, 0,
                           state->dialog, nullptr);
            PostMessageW(state->dialog, WM_NULL, 0, 0);
            DestroyMenu(menu);
        }
        return 0;
    }
    return 0;
}
