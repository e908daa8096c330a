// The message box's layout: classic, or wide on Windows 6.0 and later (larger
// margins, buttons at the right under a white message area).
#include "win32/gui.h"

namespace {

struct BoxMetrics {
    int32_t left, top, iconGap, right, textToCheck, checkToStrip, checkExtra, checkMinHeight;
    int32_t buttonWidth, buttonHeight, buttonGap, aboveButtons, belowButtons, rowRight;
};
constexpr BoxMetrics kClassic{11, 11, 18, 9, 8, 6, 20, 14, 75, 23, 6, 3, 11, 12};
constexpr BoxMetrics kWide{25, 30, 8, 39, 16, 14, 25, 21, 88, 30, 10, 12, 13, 9};
constexpr int32_t kIconRow = 32;
constexpr int32_t kCheckMaxHeight = 50;

struct ButtonRow {
    uint32_t count;
    int32_t ids[kGuiMaxBoxButtons];
};
constexpr ButtonRow kButtonRows[] = {
    {1, {1}}, {2, {1, 2}}, {3, {3, 4, 5}}, {3, {6, 7, 2}}, {2, {6, 7}}, {2, {4, 2}},
};
constexpr const char16_t* kButtonTexts[] = {
    u"", u"&OK", u"&Cancel", u"&Abort", u"&Retry", u"&Ignore", u"&Yes", u"&No",
};

int32_t Larger(int32_t a, int32_t b) {
    return a > b ? a : b;
}

W32Rect At(int32_t x, int32_t y, int32_t width, int32_t height) {
    return {x, y, x + width, y + height};
}

}  // namespace

GuiBoxIcon GuiMessageBoxIcon(uint32_t style) {
    switch (style & 0xF0) {
    case 0x10:
        return GuiBoxIcon::Error;
    case 0x20:
        return GuiBoxIcon::Question;
    case 0x30:
        return GuiBoxIcon::Warning;
    case 0x40:
        return GuiBoxIcon::Information;
    default:
        return GuiBoxIcon::None;
    }
}

GuiBoxLayout GuiLayoutMessageBox(const GuiBoxInput& in) {
    const BoxMetrics& m = in.wide ? kWide : kClassic;
    GuiBoxLayout out{};
    out.wide = in.wide;
    out.icon = GuiMessageBoxIcon(in.style);

    int32_t textX = m.left;
    if (out.icon != GuiBoxIcon::None) {
        out.iconRect = At(m.left, m.top, in.iconWidth, in.iconHeight);
        textX += m.iconGap + in.iconWidth;
    }
    int32_t textY = m.top;
    int32_t textWidth = in.textWidth;
    int32_t textHeight = in.textHeight;
    int32_t checkY = textY + textHeight + m.textToCheck;
    if (textHeight < kIconRow) {
        textY = m.top + (kIconRow - textHeight) / 2;
        checkY = m.top + m.textToCheck + kIconRow;
    }
    int32_t checkWidth = 0;
    int32_t checkHeight = 0;
    if (in.hasCheck) {
        checkWidth = in.checkTextWidth + m.checkExtra;
        checkHeight = Larger(in.checkTextHeight, m.checkMinHeight);
        if (checkHeight > kCheckMaxHeight) {
            checkHeight = kCheckMaxHeight;
        }
    }

    const ButtonRow& row = kButtonRows[(in.style & 0xF) < 6 ? in.style & 0xF : 0];
    const int32_t rowWidth =
        static_cast<int32_t>(row.count) * m.buttonWidth + static_cast<int32_t>(row.count - 1) * m.buttonGap;
    const int32_t stripHeight = m.buttonHeight + m.belowButtons + m.aboveButtons;
    int32_t stripTop = checkY + checkHeight + m.checkToStrip;

    int32_t clientWidth = Larger(Larger(textX + textWidth + m.right, textX + checkWidth + m.right),
                                 rowWidth + m.rowRight + 12);
    int32_t clientHeight = stripTop + stripHeight;
    const int32_t workWidth = in.workArea.right - in.workArea.left;
    const int32_t workHeight = in.workArea.bottom - in.workArea.top;
    int32_t windowWidth = clientWidth + 2 * in.frameX;
    int32_t windowHeight = clientHeight + 2 * in.frameY + in.caption;
    if (windowWidth > workWidth) {
        windowWidth = workWidth;
        clientWidth = windowWidth - 2 * in.frameX;
        const int32_t room = Larger(clientWidth - textX - m.right, 0);
        textWidth = textWidth < room ? textWidth : room;
        checkWidth = checkWidth < room ? checkWidth : room;
    }
    if (windowHeight > workHeight) {
        // The strip keeps its place at the bottom; the text gives up height.
        windowHeight = workHeight;
        clientHeight = windowHeight - 2 * in.frameY - in.caption;
        stripTop = clientHeight - stripHeight;
        checkY = stripTop - m.checkToStrip - checkHeight;
        textHeight = Larger(checkY - m.textToCheck - textY, 0);
    }

    out.window = At(in.workArea.left + (workWidth - windowWidth) / 2,
                    in.workArea.top + (workHeight - windowHeight) / 2, windowWidth, windowHeight);
    out.text = At(textX, textY, textWidth, textHeight);
    out.check = At(textX, checkY, checkWidth, checkHeight);
    out.stripTop = stripTop;
    out.buttonCount = row.count;
    int32_t x = in.wide ? clientWidth - m.rowRight - rowWidth : (clientWidth - rowWidth) / 2;
    for (uint32_t i = 0; i < row.count; ++i) {
        out.buttons[i].id = row.ids[i];
        out.buttons[i].text = kButtonTexts[row.ids[i]];
        out.buttons[i].rect = At(x, stripTop + m.aboveButtons, m.buttonWidth, m.buttonHeight);
        x += m.buttonWidth + m.buttonGap;
    }
    return out;
}
