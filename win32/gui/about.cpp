// The saved list, the help text and the About box.
#include "win32/gui/window.h"

#include <commctrl.h>
#include <commdlg.h>

#include "native/crt.h"
#include "remover/path.h"

namespace {

constexpr int kAboutLine = 1002;
constexpr int kHelpEdit = 1005;
constexpr uint32_t kSaveNameUnits = 259;
constexpr int kAboutFormatUnits = 256;

void ReadListRow(void* context, uint32_t row, char16_t* name, char16_t* status) {
    HWND list = static_cast<HWND>(context);
    ListView_GetItemText(list, static_cast<int>(row), 0, W(name), kGuiSavedNameUnits);
    ListView_GetItemText(list, static_cast<int>(row), 1, W(status), kGuiSavedStatusUnits);
}

}  // namespace

bool GuiWriteSavedList(const wchar_t* path, const char16_t* text) {
    const int units = static_cast<int>(TextLength(text));
    const int bytes = units == 0 ? 0
                                 : WideCharToMultiByte(CP_ACP, 0, W(text), units, nullptr, 0, "?",
                                                       nullptr);
    char* ansi = static_cast<char*>(CrtAlloc(static_cast<size_t>(bytes) + 1));
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    bool written = ansi != nullptr && file != INVALID_HANDLE_VALUE;
    if (written && bytes > 0) {
        DWORD done = 0;
        written = WideCharToMultiByte(CP_ACP, 0, W(text), units, ansi, bytes, "?", nullptr) == bytes &&
                  WriteFile(file, ansi, static_cast<DWORD>(bytes), &done, nullptr) &&
                  done == static_cast<DWORD>(bytes);
    }
    if (file != INVALID_HANDLE_VALUE && !CloseHandle(file)) {
        written = false;
    }
    CrtFree(ansi);
    return written;
}

namespace {

void GuiReadFileVersion(uint32_t* ms, uint32_t* ls) {
    *ms = 0;
    *ls = 0;
    const wchar_t* path = W(PlatGetProgramPath());
    DWORD ignored = 0;
    const DWORD size = path != nullptr ? GetFileVersionInfoSizeW(path, &ignored) : 0;
    if (size == 0) {
        return;
    }
    void* block = CrtAlloc(size);
    if (block == nullptr) {
        return;
    }
    CrtMemSet(block, 0, size);
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    if (GetFileVersionInfoW(path, 0, size, block) &&
        VerQueryValueW(block, L"\\", reinterpret_cast<void**>(&info), &length) &&
        info != nullptr && length >= sizeof *info) {
        *ms = info->dwFileVersionMS;
        *ls = info->dwFileVersionLS;
    }
    CrtFree(block);
}

void SetHelpText(HWND dialog, const MainDialogState* state) {
    HMODULE module = GetModuleHandleW(nullptr);
    HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(kHelpText), L"RT_ANSITEXT");
    HGLOBAL loaded = resource != nullptr ? LoadResource(module, resource) : nullptr;
    const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (bytes == nullptr) {
        return;
    }
    char16_t* text = GuiHelpText(static_cast<const uint8_t*>(bytes),
                                 SizeofResource(module, resource), state->row);
    if (text != nullptr) {
        SetDlgItemTextW(dialog, kHelpEdit, W(text));
        CrtFree(text);
    }
}

void SetAboutText(HWND dialog, const MainDialogState* state) {
    char16_t format[kAboutFormatUnits];
    GetDlgItemTextW(dialog, kAboutLine, W(format), kAboutFormatUnits);
    uint32_t ms = 0;
    uint32_t ls = 0;
    GuiReadFileVersion(&ms, &ls);
    auto* text = static_cast<char16_t*>(CrtAlloc(kGuiAboutUnits * sizeof(char16_t)));
    if (text != nullptr) {
        GuiFormatAbout(text, kGuiAboutUnits, format, state->row->virusName, ms, ls);
        SetDlgItemTextW(dialog, kAboutLine, W(text));
        CrtFree(text);
    }
}

INT_PTR CALLBACK HelpOrAboutProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        const auto* state = reinterpret_cast<const MainDialogState*>(lParam);
        if (GetDlgItem(dialog, kAboutLine) != nullptr) {
            SetAboutText(dialog, state);
        }
        if (GetDlgItem(dialog, kHelpEdit) != nullptr) {
            SetHelpText(dialog, state);
        }
        return 0;
    }
    if (message == WM_COMMAND) {
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, IDOK);
        }
        return 1;
    }
    return 0;
}

}  // namespace

void GuiSaveList(MainDialogState* state) {
    wchar_t name[kSaveNameUnits] = L"Scourex.log";
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = state->dialog;
    dialog.lpstrFilter = L"Log Files (*.log)\0*.log\0All Files (*.*)\0*.*\0";
    dialog.lpstrFile = name;
    dialog.nMaxFile = kSaveNameUnits;
    dialog.lpstrTitle = L"Save log file";
    dialog.Flags = OFN_OVERWRITEPROMPT | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST |
                   OFN_NOREADONLYRETURN | OFN_EXPLORER | OFN_ENABLESIZING;
    if (!GetSaveFileNameW(&dialog)) {
        return;
    }
    SYSTEMTIME now{};
    GetLocalTime(&now);
    const GuiDate date{now.wDay, now.wMonth, now.wYear, now.wHour, now.wMinute};
    const GuiListReader rows{state->list, static_cast<uint32_t>(ListView_GetItemCount(state->list)),
                             ReadListRow};
    char16_t* text = GuiFormatSavedList(state->row->virusName, date, rows);
    if (text == nullptr || !GuiWriteSavedList(name, text)) {
        GuiMessageBox(state->dialog, u"Cannot create the log file", u"Error", nullptr, nullptr,
                      kGuiStyleError);
    }
    CrtFree(text);
}

void GuiShowHelpOrAbout(MainDialogState* state, int dialogTemplate) {
    DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(dialogTemplate), state->dialog,
                    HelpOrAboutProc, reinterpret_cast<LPARAM>(state));
}
