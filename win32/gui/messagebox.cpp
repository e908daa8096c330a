// The program's own message box: dialog 106 filled at run time, sized to its
// text, with an optional check box and the look of the running Windows.
#include "win32/gui/window.h"

#include "native/crt.h"
#include "remover/path.h"

namespace {

struct MessageBoxRecord {
    HWND owner;
    const char16_t* caption;
    const char16_t* text;
    const char16_t* checkText;
    uint8_t* checkState;
    uint32_t style;
    uint8_t wide;
    int32_t stripTop;
    HFONT font;  // made for this box, deleted when it ends; null for the stock one
};

constexpr UINT kMeasureFlags = DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX |
                               DT_EDITCONTROL;

// The LOGFONTW of the system's message font, a heap copy or null.
LOGFONTW* GuiReadMessageFont() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop\\WindowMetrics", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return nullptr;
    }
    auto* font = static_cast<LOGFONTW*>(CrtAlloc(sizeof(LOGFONTW)));
    DWORD size = sizeof(LOGFONTW);
    DWORD type = 0;
    if (font != nullptr &&
        (RegQueryValueExW(key, L"MessageFont", nullptr, &type, reinterpret_cast<BYTE*>(font),
                          &size) != ERROR_SUCCESS ||
         type != REG_BINARY || size != sizeof(LOGFONTW))) {
        CrtFree(font);
        font = nullptr;
    }
    RegCloseKey(key);
    if (font != nullptr) {
        font->lfFaceName[LF_FACESIZE - 1] = 0;
    }
    return font;
}

SIZE Measure(HDC context, const char16_t* text, LONG width) {
    RECT rect{0, 0, width, 0};
    DrawTextExW(context, const_cast<wchar_t*>(W(text)), -1, &rect, kMeasureFlags, nullptr);
    return {rect.right - rect.left, rect.bottom - rect.top};
}

HICON IconFor(GuiBoxIcon icon) {
    switch (icon) {
    case GuiBoxIcon::Error:
        return LoadIconW(nullptr, IDI_HAND);
    case GuiBoxIcon::Question:
        return LoadIconW(nullptr, IDI_QUESTION);
    case GuiBoxIcon::Warning:
        return LoadIconW(nullptr, IDI_EXCLAMATION);
    case GuiBoxIcon::Information:
        return LoadIconW(nullptr, IDI_ASTERISK);
    default:
        return nullptr;
    }
}

HWND Child(HWND dialog, const wchar_t* kind, const char16_t* text, DWORD style, const W32Rect& r,
           int id, HFONT font) {
    HWND child = CreateWindowExW(WS_EX_NOPARENTNOTIFY, kind, text != nullptr ? W(text) : L"",
                                 WS_CHILD | WS_VISIBLE | style, r.left, r.top, r.right - r.left,
                                 r.bottom - r.top, dialog, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                 GetModuleHandleW(nullptr), nullptr);
    if (child != nullptr) {
        SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    }
    return child;
}

void SetUp(HWND dialog, MessageBoxRecord* box) {
    SetWindowLongPtrW(dialog, DWLP_USER, reinterpret_cast<LONG_PTR>(box));
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    GetVersionExW(&version);
    if (box->caption != nullptr) {
        SetWindowTextW(dialog, W(box->caption));
    }
    if (version.dwMajorVersion > 4) {
        if (LOGFONTW* data = GuiReadMessageFont()) {
            box->font = CreateFontIndirectW(data);
            CrtFree(data);
        }
    }
    HFONT font = box->font != nullptr ? box->font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    const bool withCheck = box->checkText != nullptr && box->checkState != nullptr;

    const GuiBoxInput in = GuiMeasureMessageBox(font, box->style, version.dwMajorVersion >= 6,
                                                box->text, withCheck ? box->checkText : nullptr);
    const GuiBoxLayout layout = GuiLayoutMessageBox(in);
    box->wide = layout.wide ? 1 : 0;
    box->stripTop = layout.stripTop;

    if (layout.icon != GuiBoxIcon::None) {
        HWND icon = Child(dialog, L"Static", nullptr, SS_ICON | WS_GROUP, layout.iconRect, -1, font);
        SendMessageW(icon, STM_SETICON, reinterpret_cast<WPARAM>(IconFor(layout.icon)), 0);
    }
    if (box->text != nullptr) {
        Child(dialog, L"Static", box->text, SS_NOPREFIX | WS_GROUP, layout.text, -1, font);
    }
    if (withCheck) {
        HWND check = Child(dialog, L"Button", box->checkText, BS_AUTOCHECKBOX | WS_GROUP | WS_TABSTOP,
                           layout.check, kGuiCheckBoxId, font);
        SendMessageW(check, BM_SETCHECK, *box->checkState != 0 ? BST_CHECKED : BST_UNCHECKED, 0);
    }
    for (uint32_t i = 0; i < layout.buttonCount; ++i) {
        const GuiBoxButton& b = layout.buttons[i];
        const DWORD style = i == 0 ? BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP : WS_TABSTOP;
        HWND button = Child(dialog, L"Button", b.text, style, b.rect, b.id, font);
        if (i == 0) {
            SendMessageW(dialog, DM_SETDEFID, static_cast<WPARAM>(b.id), 0);
            SetFocus(button);
        }
    }
    if ((box->style & 0xF) == MB_YESNO) {
        EnableMenuItem(GetSystemMenu(dialog, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
    }
    const W32Rect& w = layout.window;
    MoveWindow(dialog, w.left, w.top, w.right - w.left, w.bottom - w.top, FALSE);
}

INT_PTR CALLBACK MessageBoxProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* box = reinterpret_cast<MessageBoxRecord*>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
    case WM_INITDIALOG:
        SetUp(dialog, reinterpret_cast<MessageBoxRecord*>(lParam));
        return 0;  // the focus is set
    case WM_COMMAND:
        if (HIWORD(wParam) == 0 && LOWORD(wParam) != kGuiCheckBoxId && box != nullptr) {
            if (box->checkState != nullptr) {
                *box->checkState = IsDlgButtonChecked(dialog, kGuiCheckBoxId) == BST_CHECKED;
            }
            EndDialog(dialog, LOWORD(wParam));
        }
        return 0;
    case WM_PAINT:
        if (box != nullptr && box->wide != 0) {
            PAINTSTRUCT paint;
            HDC context = BeginPaint(dialog, &paint);
            RECT client{};
            GetClientRect(dialog, &client);
            client.bottom = box->stripTop;
            FillRect(context, &client, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
            EndPaint(dialog, &paint);
            return 1;
        }
        return 0;
    case WM_CTLCOLORSTATIC:
        if (box != nullptr && box->wide != 0) {
            SetBkColor(reinterpret_cast<HDC>(wParam), RGB(255, 255, 255));
            return reinterpret_cast<INT_PTR>(GetStockObject(WHITE_BRUSH));
        }
        return 0;
    default:
        return 0;
    }
}

}  // namespace

GuiBoxInput GuiMeasureMessageBox(HFONT font, uint32_t style, bool wide, const char16_t* text,
                                 const char16_t* checkText) {
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    GuiBoxInput in{};
    in.style = style;
    in.wide = wide;
    HDC screen = GetDC(nullptr);
    HGDIOBJ previous = SelectObject(screen, font);
    if (text != nullptr) {
        const SIZE size = Measure(screen, text, work.right - work.left);
        in.textWidth = size.cx;
        in.textHeight = size.cy;
    }
    if (checkText != nullptr) {
        const SIZE size = Measure(screen, checkText, work.right - work.left);
        in.hasCheck = true;
        in.checkTextWidth = size.cx;
        in.checkTextHeight = size.cy;
    }
    SelectObject(screen, previous);
    ReleaseDC(nullptr, screen);
    in.iconWidth = GetSystemMetrics(SM_CXICON);
    in.iconHeight = GetSystemMetrics(SM_CYICON);
    in.workArea = {work.left, work.top, work.right, work.bottom};
    in.frameX = GetSystemMetrics(SM_CXDLGFRAME);
    in.frameY = GetSystemMetrics(SM_CYDLGFRAME);
    in.caption = GetSystemMetrics(SM_CYCAPTION);
    return in;
}

int32_t GuiMessageBox(HWND owner, const char16_t* text, const char16_t* caption,
                      const char16_t* checkText, uint8_t* checkState, uint32_t style) {
    MessageBoxRecord box{owner, caption, text, checkText, checkState, style, 0, 0, nullptr};
    const INT_PTR result =
        DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kDialogMessageBox), owner,
                        MessageBoxProc, reinterpret_cast<LPARAM>(&box));
    if (box.font != nullptr) {
        DeleteObject(box.font);
    }
    return static_cast<int32_t>(result);
}
