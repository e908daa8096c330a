#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "native/crt.h"
#include "win32/gui.h"

// Found by argument lookup, so outside the unnamed namespace.
bool operator==(const W32Rect& a, const W32Rect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
std::ostream& operator<<(std::ostream& out, const W32Rect& r) {
    return out << "(" << r.left << "," << r.top << "," << r.right << "," << r.bottom << ")";
}

namespace {

std::u16string Take(char16_t* text) {
    std::u16string copy = text != nullptr ? std::u16string(text) : u"(null)";
    CrtFree(text);
    return copy;
}

TEST(GuiCounters, StatusesCountAsTheListShowsThem) {
    struct Case {
        std::vector<int32_t> statuses;  // one record, in order
        std::vector<int> totals;        // scanned, clean, infected, cleaned, deleted, not cleaned
    } const cases[] = {
        {{2, 1}, {1, 1, 0, 0, 0, 0}},
        {{2, 1, 5}, {1, 1, 1, 0, 0, 1}},
        {{5, 8}, {0, 0, 2, 1, 0, 1}},  // two infected objects, kept as it is
        {{3, 1, 2}, {0, 0, 0, 0, 0, 0}},  // "Can't open" marks the record
        {{4, 2}, {0, 0, 0, 0, 0, 0}},
        {{7, 2, 1}, {0, 0, 1, 0, 0, 1}},
        {{6}, {0, 0, 1, 0, 0, 1}},
        {{13}, {0, 0, 1, 0, 1, 0}},
        {{0, 9, 10, 11, 12, 14, 15, 16, -1}, {0, 0, 0, 0, 0, 0}},
        {{2, 2}, {2, 0, 0, 0, 0, 0}},  // the dialog counts what it is sent
    };
    for (const Case& c : cases) {
        std::vector<int> totals(GuiCounterCount);
        uint32_t counted = 0;
        for (int32_t status : c.statuses) {
            const GuiCount count = GuiCountStatus(status, counted);
            for (uint32_t i = 0; i < GuiCounterCount; ++i) {
                totals[i] += count.add[i];
            }
            counted = count.counted;
        }
        EXPECT_EQ(totals, c.totals) << "first status " << c.statuses[0];
    }
    EXPECT_EQ(GuiCountStatus(1, 0).counted, 0u);
    EXPECT_EQ(GuiCountStatus(8, 0).counted, 1u);
    EXPECT_EQ(GuiCountStatus(12, 1).counted, 1u);
}

TEST(GuiTargets, CopyAndRenameLookInTheFileNameOnly) {
    struct Case {
        const char16_t* folder;
        const char16_t* path;
        bool change;
        const char16_t* copy;
        const char16_t* rename;
    } const cases[] = {
        {u"D:\\q", u"C:\\x\\setup.exe", true, u"D:\\q\\setup.virus.ex", u"C:\\x\\setup.vir"},
        {u"D:\\q\\", u"C:\\x\\a.js", true, u"D:\\q\\a.virus.js", u"C:\\x\\a.vir"},
        {u"D:\\q", u"C:\\x\\page.html", true, u"D:\\q\\page.virus.html", u"C:\\x\\page.vir"},
        {u"D:\\q", u"C:\\x\\setup.exe", false, u"D:\\q\\setup.exe", u"C:\\x\\setup.vir"},
        {u"D:\\q.d", u"C:\\x\\setup", true, u"D:\\q.d\\setup.virus", u"C:\\x\\setup.vir"},
        {u"", u"C:\\x.y\\a", true, u"a.virus", u"C:\\x.y\\a.vir"},
        {u"", u"C:\\x\\a.dll", false, u"a.dll", u"C:\\x\\a.vir"},
        {u"D:", u"C:\\x\\b.tar.gz", true, u"D:\\b.tar.virus.gz", u"C:\\x\\b.tar.vir"},
    };
    for (const Case& c : cases) {
        char16_t out[260];
        ASSERT_TRUE(GuiCopyTarget(c.folder, c.path, c.change, out, 260));
        EXPECT_EQ(std::u16string(out), c.copy);
        ASSERT_TRUE(GuiRenameTarget(c.path, out, 260));
        EXPECT_EQ(std::u16string(out), c.rename);
    }
}

TEST(GuiTargets, ATargetLongerThanItsBufferFails) {
    const std::u16string folder(250, u'f');
    char16_t out[261];
    EXPECT_TRUE(GuiCopyTarget(folder.c_str(), u"C:\\x\\abc.exe", false, out, 260));  // 258 units
    EXPECT_FALSE(GuiCopyTarget(folder.c_str(), u"C:\\x\\abc.exe", true, out, 260));
    const std::u16string path = u"C:\\" + std::u16string(253, u'p') + u".e";
    EXPECT_FALSE(GuiRenameTarget(path.c_str(), out, 260));
    EXPECT_TRUE(GuiRenameTarget(path.c_str(), out, 261));
}

struct Rows {
    std::vector<std::pair<std::u16string, std::u16string>> rows;
};

void ReadRow(void* context, uint32_t row, char16_t* name, char16_t* status) {
    const auto& r = static_cast<Rows*>(context)->rows[row];
    std::u16string n = r.first.substr(0, kGuiSavedNameUnits - 1);
    std::copy(n.begin(), n.end(), name);
    name[n.size()] = 0;
    std::copy(r.second.begin(), r.second.end(), status);
    status[r.second.size()] = 0;
}

TEST(GuiSavedList, ThreeRowsGiveFiveLines) {
    Rows rows{{{u"C:\\a.exe", u"Cleaned"}, {u"C:\\b.dll", u"Deleted"}, {u"Work complete.", u""}}};
    const GuiListReader reader{&rows, 3, ReadRow};
    EXPECT_EQ(Take(GuiFormatSavedList(u"Win32/Slugin", {5, 3, 2026, 9, 7}, reader)),
              u"============ Remover for Win32/Slugin ===============\r\n"
              u"Date: 05.03.2026 09:07\r\n"
              u"C:\\a.exe; Cleaned\r\n"
              u"C:\\b.dll; Deleted\r\n"
              u"Work complete.; \r\n");
    Rows empty;
    EXPECT_EQ(Take(GuiFormatSavedList(u"X", {31, 12, 1999, 23, 59}, {&empty, 0, ReadRow})),
              u"============ Remover for X ===============\r\nDate: 31.12.1999 23:59\r\n");
    Rows longRow{{{std::u16string(300, u'n'), u"Infected (Can't clean)"}}};
    EXPECT_EQ(Take(GuiFormatSavedList(u"X", {1, 1, 2000, 0, 0}, {&longRow, 1, ReadRow})),
              u"============ Remover for X ===============\r\nDate: 01.01.2000 00:00\r\n" +
                  std::u16string(258, u'n') + u"; Infected (Can't clean)\r\n");
}

TEST(GuiTexts, HelpNamesTheRemoverOnEveryLine) {
    const char* source = std::getenv("SCOUREX_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    std::ifstream file(std::string(source) + "/win32/gui/help.txt", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    EXPECT_NE(bytes.back(), '\n');  // no terminator
    const RemoverTableRow* row = FindRemoverById(u"rmvirut");
    ASSERT_NE(row, nullptr);
    const std::u16string help = Take(GuiHelpText(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                 bytes.size(), row));
    std::vector<std::u16string> lines;
    size_t start = 0;
    for (size_t end; (end = help.find(u"\r\n", start)) != std::u16string::npos; start = end + 2) {
        lines.push_back(help.substr(start, end - start));
    }
    lines.push_back(help.substr(start));
    ASSERT_EQ(lines.size(), 24u);
    EXPECT_EQ(lines[2], u"rmvirut is a one-purpose utility for removal of Win32/Virut.");
    EXPECT_EQ(lines[16], u"How to use remover for Win32/Virut");
    EXPECT_EQ(lines[21], u"rmvirut C: D: (scans and cleans the C: and D: drives)");
    EXPECT_EQ(lines[23], u"rmvirut C:\\Windows\\explorer.exe (Scans and eventually cleans this file)");
    EXPECT_EQ(help.find(u'%'), std::u16string::npos);
    EXPECT_EQ(help.find(u"\n\n"), std::u16string::npos);
}

TEST(GuiTexts, AboutShowsTheVersionParts) {
    char16_t out[kGuiAboutUnits];
    GuiFormatAbout(out, kGuiAboutUnits, u"Scourex for %s version %u.%u.%u.%u", u"Win32/Virut",
                   0x00010002, 0x00030004);
    EXPECT_EQ(std::u16string(out), u"Scourex for Win32/Virut version 1.2.3.4");
    GuiFormatAbout(out, kGuiAboutUnits, u"Scourex for %s version %u.%u.%u.%u", u"X", 0, 0);
    EXPECT_EQ(std::u16string(out), u"Scourex for X version 0.0.0.0");
}

GuiBoxInput Box(uint32_t style, bool wide, int32_t textWidth, int32_t textHeight) {
    GuiBoxInput in{};
    in.style = style;
    in.wide = wide;
    in.textWidth = textWidth;
    in.textHeight = textHeight;
    in.iconWidth = 32;
    in.iconHeight = 32;
    in.workArea = {0, 0, 1024, 768};
    in.frameX = 3;
    in.frameY = 3;
    in.caption = 19;
    return in;
}

TEST(GuiMessageBoxLayout, ButtonsAndIconsByStyle) {
    const std::vector<int32_t> rows[] = {{1}, {1, 2}, {3, 4, 5}, {6, 7, 2}, {6, 7}, {4, 2}};
    for (uint32_t nibble = 0; nibble < 16; ++nibble) {
        const GuiBoxLayout layout = GuiLayoutMessageBox(Box(0x40 | nibble, false, 100, 13));
        std::vector<int32_t> ids;
        for (uint32_t i = 0; i < layout.buttonCount; ++i) {
            ids.push_back(layout.buttons[i].id);
        }
        EXPECT_EQ(ids, nibble < 6 ? rows[nibble] : std::vector<int32_t>{1}) << nibble;
    }
    EXPECT_EQ(std::u16string(GuiLayoutMessageBox(Box(3, false, 0, 0)).buttons[2].text), u"&Cancel");
    struct IconCase {
        uint32_t style;
        GuiBoxIcon icon;
    } const icons[] = {
        {0x00, GuiBoxIcon::None},        {0x10, GuiBoxIcon::Error},
        {0x1F, GuiBoxIcon::Error},       {0x24, GuiBoxIcon::Question},
        {0x30, GuiBoxIcon::Warning},     {0x40, GuiBoxIcon::Information},
        {0x4F, GuiBoxIcon::Information}, {0x50, GuiBoxIcon::None},
        {0xF0, GuiBoxIcon::None},        {0x110, GuiBoxIcon::Error},
    };
    for (const IconCase& c : icons) {
        EXPECT_EQ(GuiMessageBoxIcon(c.style), c.icon) << c.style;
    }
    // Without an icon the text starts at the margin.
    EXPECT_EQ(GuiLayoutMessageBox(Box(0, false, 100, 40)).text, (W32Rect{11, 11, 111, 51}));
}

TEST(GuiMessageBoxLayout, OneLineCentredOnTheIconRow) {
    const GuiBoxLayout classic = GuiLayoutMessageBox(Box(36, false, 200, 13));
    EXPECT_FALSE(classic.wide);
    EXPECT_EQ(classic.iconRect, (W32Rect{11, 11, 43, 43}));
    EXPECT_EQ(classic.text, (W32Rect{61, 20, 261, 33}));
    EXPECT_EQ(classic.stripTop, 57);
    EXPECT_EQ(classic.window, (W32Rect{374, 324, 650, 443}));
    EXPECT_EQ(classic.buttons[0].rect, (W32Rect{57, 60, 132, 83}));
    EXPECT_EQ(classic.buttons[1].rect, (W32Rect{138, 60, 213, 83}));

    const GuiBoxLayout wide = GuiLayoutMessageBox(Box(36, true, 200, 13));
    EXPECT_TRUE(wide.wide);
    EXPECT_EQ(wide.iconRect, (W32Rect{25, 30, 57, 62}));
    EXPECT_EQ(wide.text, (W32Rect{65, 39, 265, 52}));
    EXPECT_EQ(wide.stripTop, 92);
    EXPECT_EQ(wide.window, (W32Rect{357, 298, 667, 470}));
    EXPECT_EQ(wide.buttons[0].rect, (W32Rect{109, 104, 197, 134}));  // right-aligned
    EXPECT_EQ(wide.buttons[1].rect, (W32Rect{207, 104, 295, 134}));
}

TEST(GuiMessageBoxLayout, CheckBoxSitsBetweenTextAndStrip) {
    GuiBoxInput in = Box(36, false, 300, 26);
    in.hasCheck = true;
    in.checkTextWidth = 100;
    in.checkTextHeight = 13;
    GuiBoxLayout layout = GuiLayoutMessageBox(in);
    EXPECT_EQ(layout.check, (W32Rect{61, 51, 181, 65}));
    EXPECT_EQ(layout.stripTop, 71);
    in.textHeight = 60;  // below the text, not the icon row
    in.checkTextHeight = 80;
    layout = GuiLayoutMessageBox(in);
    EXPECT_EQ(layout.check, (W32Rect{61, 79, 181, 129}));  // at most 50 high
    in.hasCheck = false;
    layout = GuiLayoutMessageBox(in);
    EXPECT_EQ(layout.check.right - layout.check.left, 0);
    EXPECT_EQ(layout.stripTop, 85);
}

TEST(GuiMessageBoxLayout, CutToTheWorkArea) {
    const GuiBoxLayout tall = GuiLayoutMessageBox(Box(64, false, 400, 2000));
    EXPECT_EQ(tall.window, (W32Rect{274, 0, 750, 768}));
    EXPECT_EQ(tall.stripTop, 706);
    EXPECT_EQ(tall.text, (W32Rect{61, 11, 461, 692}));
    EXPECT_EQ(tall.buttons[0].rect, (W32Rect{197, 709, 272, 732}));  // still on screen
    const GuiBoxLayout wide = GuiLayoutMessageBox(Box(16, true, 2000, 13));
    EXPECT_EQ(wide.window.left, 0);
    EXPECT_EQ(wide.window.right, 1024);
    EXPECT_EQ(wide.text.right, 1018 - 39);
    EXPECT_EQ(wide.buttons[0].rect.right, 1018 - 9);
}

// A dialog that records what it is sent and gives rows as the list does.
struct FakeDialog {
    std::vector<std::string> sent;
    std::u16string caption;
    uint32_t nextRow = 0;
    int32_t answer = 6;
    uint8_t boxSetsCheck = 1;
    std::vector<std::u16string> boxes;  // caption|text|check|style
    bool stop = false;
};

std::string Narrow(const char16_t* text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text) {
        out += static_cast<char>(*text);
    }
    return out;
}

void Send(void* context, uint32_t message, const void* data) {
    auto* dialog = static_cast<FakeDialog*>(context);
    if (message == kGuiProgress) {
        dialog->sent.push_back("progress " + Narrow(static_cast<const char16_t*>(data)));
        return;
    }
    auto* task = static_cast<TaskRecord*>(const_cast<void*>(data));
    if (message == kGuiNewTask) {
        EXPECT_EQ(task->row, kGuiNoRow);
        dialog->sent.push_back("new " + Narrow(task->text));
    } else if (message == kGuiTaskStatus) {
        if (task->row == kGuiNoRow) {
            task->row = dialog->nextRow++;
        }
        dialog->sent.push_back("status " + std::to_string(task->status) + " row " +
                               std::to_string(task->row));
    }
}

void SetCaption(void* context, const char16_t* text) {
    static_cast<FakeDialog*>(context)->caption = text;
}

int32_t MessageBoxOf(void* context, const char16_t* text, const char16_t* caption,
                     const char16_t* checkText, uint8_t* checkState, uint32_t style) {
    auto* dialog = static_cast<FakeDialog*>(context);
    std::u16string record = std::u16string(caption) + u"|" + text + u"|" +
                            (checkText != nullptr ? checkText : u"-") + u"|" +
                            (checkState != nullptr ? (*checkState != 0 ? u"on" : u"off") : u"-") +
                            u"|" + static_cast<char16_t>(u'0' + style / 10) +
                            static_cast<char16_t>(u'0' + style % 10);
    dialog->boxes.push_back(record);
    if (checkState != nullptr) {
        *checkState = dialog->boxSetsCheck;
    }
    return dialog->answer;
}

bool Stopped(void* context) {
    return static_cast<FakeDialog*>(context)->stop;
}

class GuiFrontEndTest : public ::testing::Test {
protected:
    FakeDialog dialog;
    GuiDialogPort port{&dialog, Send, SetCaption, MessageBoxOf, Stopped};
    FrontEnd ui = GuiMakeFrontEnd(&port);
};

TEST_F(GuiFrontEndTest, TasksGetRowsWithTheirFirstStatus) {
    TaskRecord* task = ui.createTask(ui.context, u"C:\\x\\a.exe", nullptr, 2, false);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->row, 0u);
    EXPECT_EQ(task->printed, 0u);
    EXPECT_EQ(ui.setTaskStatus(ui.context, task, 2, false), task);  // same status: nothing sent
    EXPECT_EQ(ui.setTaskStatus(ui.context, task, 1, true), nullptr);
    // Never given a status: shown in the file line only.
    TaskRecord* quiet = ui.createTask(ui.context, u"Scanning %s", u"C:\\y", -1, false);
    ASSERT_NE(quiet, nullptr);
    EXPECT_EQ(quiet->row, kGuiNoRow);
    EXPECT_EQ(ui.setTaskStatus(ui.context, quiet, -1, true), nullptr);
    // Status 0 and final at once: a row with an empty status, freed.
    EXPECT_EQ(ui.createTask(ui.context, u"Scanning memory ...", nullptr, 0, true), nullptr);
    ui.showProgress(ui.context, u"Work complete.");
    EXPECT_EQ(dialog.sent, (std::vector<std::string>{
                               "new C:\\x\\a.exe", "status 2 row 0", "status 1 row 0",
                               "new Scanning C:\\y", "new Scanning memory ...", "status 0 row 1",
                               "progress Work complete."}));
}

TEST_F(GuiFrontEndTest, RecordsWithoutTheMagicAreLeftAlone) {
    TaskRecord foreign{0x12345678, 1, 0, 0, nullptr};
    EXPECT_EQ(ui.setTaskStatus(ui.context, &foreign, 5, true), &foreign);
    EXPECT_EQ(ui.setTaskStatus(ui.context, nullptr, 5, true), nullptr);
    EXPECT_EQ(foreign.status, 1);
    EXPECT_TRUE(dialog.sent.empty());
}

TEST_F(GuiFrontEndTest, QuestionsAndMessages) {
    bool ticked = false;
    EXPECT_TRUE(ui.askQuestion(ui.context, u"Boot?", u"Save log to C:\\rmtest.log", &ticked));
    EXPECT_TRUE(ticked);  // the box's final state comes back
    EXPECT_TRUE(ui.askQuestion(ui.context, u"Boot?", u"Save log", nullptr));  // no pointer: no box
    dialog.answer = 2;  // Esc
    dialog.boxSetsCheck = 0;
    EXPECT_FALSE(ui.askQuestion(ui.context, u"Boot?", u"Save log", &ticked));
    EXPECT_FALSE(ticked);  // written back on No too
    ui.showInformation(ui.context, u"Done");
    ui.showError(ui.context, std::u16string(600, u'e').c_str());
    ASSERT_EQ(dialog.boxes.size(), 5u);
    EXPECT_EQ(dialog.boxes[0], u"Question|Boot?|Save log to C:\\rmtest.log|off|36");
    EXPECT_EQ(dialog.boxes[1], u"Question|Boot?|-|-|36");
    EXPECT_EQ(dialog.boxes[2], u"Question|Boot?|Save log|on|36");
    EXPECT_EQ(dialog.boxes[3], u"Information|Done|-|-|64");
    EXPECT_EQ(dialog.boxes[4], u"Error|" + std::u16string(519, u'e') + u"|-|-|16");
    ui.setTitle(ui.context, std::u16string(300, u't').c_str());
    EXPECT_EQ(dialog.caption, std::u16string(255, u't'));
    EXPECT_FALSE(ui.isUserAbort(ui.context));
    dialog.stop = true;
    EXPECT_TRUE(ui.isUserAbort(ui.context));
}

}  // namespace
