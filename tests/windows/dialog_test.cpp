// The dialog program's windows under wine: each test shows a dialog on its
// own thread and drives it from a second one by sending and posting its
// messages, reading back texts, rows, item data, menu marks and rectangles.
// Every wait has a time-out; a driver that gives up still ends its dialog.
#include "win32/gui/window.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "remover/main.h"
#include "tests/run/test_remover.h"

namespace {

constexpr int kWaitMs = 20000;

bool WaitUntil(const std::function<bool()>& done, int ms = kWaitMs) {
    for (int waited = 0; waited < ms; waited += 10) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

std::wstring TextOf(HWND window) {
    wchar_t text[1024] = {};
    SendMessageW(window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text));
    return text;
}

std::wstring ItemText(HWND dialog, int id) {
    return TextOf(GetDlgItem(dialog, id));
}

// A dialog of this process with `caption`, other than `except`.
HWND FindDialog(const wchar_t* caption, HWND except = nullptr) {
    struct Search {
        const wchar_t* caption;
        HWND except;
        HWND found;
    } search{caption, except, nullptr};
    EnumWindows(
        [](HWND window, LPARAM parameter) -> BOOL {
            auto* s = reinterpret_cast<Search*>(parameter);
            DWORD process = 0;
            GetWindowThreadProcessId(window, &process);
            wchar_t kind[16] = {};
            GetClassNameW(window, kind, 16);
            if (process == GetCurrentProcessId() && window != s->except &&
                std::wstring(kind) == L"#32770" && IsWindowVisible(window) &&
                TextOf(window) == s->caption) {
                s->found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND WaitForDialog(const wchar_t* caption, HWND except = nullptr) {
    HWND found = nullptr;
    if (!WaitUntil([&] { return (found = FindDialog(caption, except)) != nullptr; })) {
        ADD_FAILURE() << "no dialog \"" << std::string(caption, caption + wcslen(caption))
                      << "\" in 20 s";
    }
    return found;
}

struct Row {
    std::wstring name;
    std::wstring status;
    LPARAM data;
};

std::vector<Row> RowsOf(HWND dialog) {
    HWND list = GetDlgItem(dialog, kResultList);
    std::vector<Row> rows;
    const int count = ListView_GetItemCount(list);
    for (int i = 0; i < count; ++i) {
        wchar_t name[300] = {};
        wchar_t status[40] = {};
        ListView_GetItemText(list, i, 0, name, 300);
        ListView_GetItemText(list, i, 1, status, 40);
        LVITEMW item{};
        item.mask = LVIF_PARAM;
        item.iItem = i;
        ListView_GetItem(list, &item);
        rows.push_back({name, status, item.lParam});
    }
    return rows;
}

// The run has sent its closing line and the worker is gone.
bool RunOver(HWND dialog) {
    return WaitUntil([&] {
        const MainDialogState* state = GuiStateOf(dialog);
        if (state == nullptr || state->worker != nullptr) {
            return false;
        }
        const std::vector<Row> rows = RowsOf(dialog);
        return !rows.empty() &&
               (rows.back().name == L"Work complete." || rows.back().name == L"User stopped." ||
                rows.back().name == L"Work will be complete after reboot.");
    });
}

RECT ClientRectOf(HWND child) {
    RECT rect{};
    GetWindowRect(child, &rect);
    MapWindowPoints(nullptr, GetParent(child), reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

// Writes the window as it looks into a BMP file of the screenshot folder.
// PrintWindow paints only the background under wine, so the bits are copied
// from the window's own surface.
void Screenshot(HWND window, const char* name) {
    const char* folder = std::getenv("SCOUREX_SCREENSHOTS");
    if (folder == nullptr) {
        return;
    }
    RECT rect{};
    GetWindowRect(window, &rect);
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, height, 1, 24, BI_RGB};
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ previous = SelectObject(memory, bitmap);
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    HDC own = GetWindowDC(window);
    BitBlt(memory, 0, 0, width, height, own, 0, 0, SRCCOPY);
    ReleaseDC(window, own);
    GdiFlush();
    const DWORD stride = ((static_cast<DWORD>(width) * 3 + 3) / 4) * 4;
    const DWORD size = stride * static_cast<DWORD>(height);
    BITMAPFILEHEADER file{
        0x4D42, static_cast<DWORD>(sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER) + size), 0,
        0, sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER)};
    std::ofstream out(std::string(folder) + "/" + name + ".bmp", std::ios::binary);
    out.write(reinterpret_cast<const char*>(&file), sizeof file);
    out.write(reinterpret_cast<const char*>(&info.bmiHeader), sizeof info.bmiHeader);
    out.write(static_cast<const char*>(bits), size);
    SelectObject(memory, previous);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
}

void Command(HWND window, int command) {
    PostMessageW(window, WM_COMMAND, static_cast<WPARAM>(command), 0);
}

// Shows the main dialog for `row` on this thread while `drive` works it from
// another; the dialog's result, -1 when it never ended on its own.
INT_PTR RunDialog(const RemoverTableRow* row, std::vector<std::u16string> args,
                  const std::function<void(HWND)>& drive) {
    std::vector<char16_t*> argv;
    for (std::u16string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::thread driver([&] {
        HWND dialog = nullptr;
        if (!WaitUntil([&] { return (dialog = GuiMainDialog()) != nullptr; })) {
            ADD_FAILURE() << "no main dialog";
            return;
        }
        drive(dialog);
        // Whatever happened, the dialog ends: stop the run, then close.
        for (int waited = 0; GuiMainDialog() == dialog; waited += 50) {
            if (waited > kWaitMs) {
                ADD_FAILURE() << "the main dialog did not close in 20 s";
                EndDialog(dialog, 0);
                break;
            }
            Command(dialog, IDCANCEL);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const MainDialogStart start{row, argv.data(), static_cast<uint32_t>(args.size())};
    const INT_PTR result =
        DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kDialogMain), nullptr,
                        GuiMainDialogProc, reinterpret_cast<LPARAM>(&start));
    driver.join();
    return result;
}

bool WriteFileBytes(const std::wstring& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    const bool done =
        file != INVALID_HANDLE_VALUE &&
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
        written == bytes.size();
    CloseHandle(file);
    return done;
}

std::string ReadFileBytes(const std::wstring& path) {
    std::string bytes;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return bytes;
    }
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) {
        bytes.append(buffer, read);
    }
    CloseHandle(file);
    return bytes;
}

bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The test remover's files in C:\scripted: one clean, one to delete, one to heal.
class ScriptedRun : public ::testing::Test {
protected:
    void SetUp() override {
        g_testRemover = TestRemoverLog{};
        CreateDirectoryW(L"C:\\scripted", nullptr);
        ASSERT_TRUE(WriteFileBytes(L"C:\\scripted\\clean.txt", "nothing here"));
        ASSERT_TRUE(WriteFileBytes(L"C:\\scripted\\worm.exe", "INFECTED-DELETE"));
        ASSERT_TRUE(WriteFileBytes(L"C:\\scripted\\host.exe", "xxINFECTED-HEALxx"));
        s_hold = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        s_held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    void TearDown() override {
        g_testRemover.onClassified = nullptr;
        SetEvent(s_hold);
        CloseHandle(s_hold);
        CloseHandle(s_held);
    }
    // Holds the run at its first file until the test lets it go.
    static void HoldFirst() {
        SetEvent(s_held);
        WaitForSingleObject(s_hold, kWaitMs);
    }
    static HANDLE s_hold;
    static HANDLE s_held;
};
HANDLE ScriptedRun::s_hold = nullptr;
HANDLE ScriptedRun::s_held = nullptr;

TEST_F(ScriptedRun, ExitWhileHeldStopsTheRunAndASecondExitCloses) {
    g_testRemover.onClassified = HoldFirst;
    const INT_PTR result = RunDialog(kTestTable, {u"rmtest", u"C:\\scripted"}, [](HWND dialog) {
        ASSERT_EQ(WaitForSingleObject(s_held, kWaitMs), WAIT_OBJECT_0);
        EXPECT_EQ(TextOf(dialog), L"Scourex for Test/Marker");
        EXPECT_NE(ItemText(dialog, kFolderLine), L"Preparing ...");
        EXPECT_NE(ItemText(dialog, kFileLine), L"Preparing ...");
        // Shown again, the dialog starts no second worker.
        SendMessageW(dialog, WM_SHOWWINDOW, 1, 0);
        SendMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
        EXPECT_TRUE(IsWindow(dialog));  // still running: a stop, not a close
        SetEvent(s_hold);
        ASSERT_TRUE(RunOver(dialog));
        const std::vector<Row> rows = RowsOf(dialog);
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back().name, L"User stopped.");
        EXPECT_EQ(rows.back().status, L"");
        EXPECT_EQ(ItemText(dialog, kFolderLine), L"User stopped.");
        EXPECT_TRUE(IsWindow(dialog));
        SendMessageW(dialog, WM_COMMAND, kCommandExit, 0);
        EXPECT_TRUE(WaitUntil([&] { return !IsWindow(dialog); }));
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(g_testRemover.scanned.size(), 1u);  // one worker, stopped after its first file
    EXPECT_TRUE(Exists(L"C:\\scripted\\worm.exe"));
}

TEST_F(ScriptedRun, CountersRowsAndCommands) {
    const INT_PTR result = RunDialog(kTestTable, {u"rmtest", u"C:\\scripted"}, [](HWND dialog) {
        ASSERT_TRUE(RunOver(dialog));
        // The text file is no program: scanned without a row of its own.
        const std::vector<Row> rows = RowsOf(dialog);
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[0].name, L"C:\\scripted\\host.exe");
        EXPECT_EQ(rows[0].status, L"Cleaned");
        EXPECT_EQ(rows[0].data, TaskStatusCleaned);
        EXPECT_EQ(rows[1].status, L"Deleted");
        EXPECT_EQ(rows[1].data, TaskStatusDeleted);
        EXPECT_EQ(rows[2].name, L"Work complete.");
        const wchar_t* counters[] = {L"2", L"0", L"2", L"1", L"1", L"0"};
        for (uint32_t i = 0; i < GuiCounterCount; ++i) {
            EXPECT_EQ(ItemText(dialog, kGuiCounterControls[i]), counters[i]) << i;
        }

        // Selecting adds to the selection.
        HWND list = GetDlgItem(dialog, kResultList);
        GuiSetRowStatus(dialog, TaskStatusInfected, 1);
        EXPECT_EQ(RowsOf(dialog)[1].status, L"Infected");
        SendMessageW(dialog, WM_COMMAND, kCommandSelectOk + 1, 0);
        EXPECT_EQ(ListView_GetSelectedCount(list), 1u);
        EXPECT_EQ(ListView_GetNextItem(list, -1, LVNI_SELECTED), 1);
        SendMessageW(dialog, WM_COMMAND, kCommandSelectCantClean, 0);
        EXPECT_EQ(ListView_GetSelectedCount(list), 1u);  // added to, never cleared
        const MainDialogState* state = GuiStateOf(dialog);
        EXPECT_EQ(state->highlight, TaskStatusCantClean);
        SendMessageW(dialog, WM_COMMAND, kCommandHighlightOk + 1, 0);
        EXPECT_EQ(state->highlight, TaskStatusInfected);
        SendMessageW(dialog, WM_COMMAND, kCommandHighlightNone, 0);
        EXPECT_EQ(state->highlight, kHighlightNone);
        HMENU options = GetSubMenu(GetMenu(dialog), 3);
        EXPECT_TRUE(GetMenuState(options, kCommandAutoScroll, MF_BYCOMMAND) & MF_CHECKED);
        SendMessageW(dialog, WM_COMMAND, kCommandAutoScroll, 0);
        EXPECT_FALSE(GetMenuState(options, kCommandAutoScroll, MF_BYCOMMAND) & MF_CHECKED);
        EXPECT_EQ(state->autoScroll, 0);

        // Resizing: the minimum, the list and line growing, the summary at the bottom.
        MINMAXINFO limits{};
        SendMessageW(dialog, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
        EXPECT_EQ(limits.ptMinTrackSize.x, 600);
        EXPECT_EQ(limits.ptMinTrackSize.y, 400);
        RECT before{};
        GetWindowRect(dialog, &before);
        RECT client{};
        GetClientRect(dialog, &client);
        const RECT listBefore = ClientRectOf(list);
        const RECT summaryBefore = ClientRectOf(GetDlgItem(dialog, 1017));
        SendMessageW(dialog, WM_USER + 1, 0, 0);  // nothing: the dialog ignores it
        SetWindowPos(dialog, nullptr, 0, 0, before.right - before.left + 100,
                     before.bottom - before.top + 60, SWP_NOMOVE | SWP_NOZORDER);
        RECT grown{};
        GetClientRect(dialog, &grown);
        const int dx = grown.right - client.right;
        const int dy = grown.bottom - client.bottom;
        EXPECT_EQ(dx, 100);
        const RECT listAfter = ClientRectOf(list);
        EXPECT_EQ(listAfter.right - listBefore.right, dx);
        EXPECT_EQ(listAfter.bottom - listBefore.bottom, dy);
        EXPECT_EQ(listAfter.top, listBefore.top);
        const RECT summaryAfter = ClientRectOf(GetDlgItem(dialog, 1017));
        EXPECT_EQ(grown.bottom - summaryAfter.bottom, client.bottom - summaryBefore.bottom);
        EXPECT_EQ(summaryAfter.top - summaryBefore.top, dy);
        EXPECT_EQ(ClientRectOf(GetDlgItem(dialog, kSeparatorLine)).right, grown.right);
        RECT listClient{};
        GetClientRect(list, &listClient);
        const bool scrolls = (GetWindowLongPtrW(list, GWL_STYLE) & WS_VSCROLL) != 0;
        EXPECT_EQ(ListView_GetColumnWidth(list, 0),
                  listClient.right - 80 - (scrolls ? 0 : GetSystemMetrics(SM_CXVSCROLL)));
        EXPECT_EQ(ListView_GetColumnWidth(list, 1), 80);
    });
    EXPECT_EQ(result, 1);
    EXPECT_FALSE(Exists(L"C:\\scripted\\worm.exe"));
    EXPECT_EQ(ReadFileBytes(L"C:\\scripted\\host.exe"), "xxCLEANED!!!!!!xx");
}

std::wstring SystemFile(const wchar_t* name) {
    wchar_t folder[MAX_PATH] = {};
    GetSystemDirectoryW(folder, MAX_PATH);
    return std::wstring(folder) + L"\\" + name;
}

TEST_F(ScriptedRun, ActiveInMemoryAsksForABootRunThatSavesTheLog) {
    g_testRemover.withMemoryCheck = true;
    g_testRemover.memoryCheckAnswer = kRemoverActiveInMemory;
    DeleteFileW(SystemFile(L"rmtest.lst").c_str());
    const INT_PTR result = RunDialog(kTestTable, {u"rmtest", u"C:\\scripted"}, [](HWND dialog) {
        HWND question = WaitForDialog(L"Question", dialog);
        ASSERT_NE(question, nullptr);
        HWND check = GetDlgItem(question, kGuiCheckBoxId);
        ASSERT_NE(check, nullptr);
        EXPECT_EQ(TextOf(check), L"Save log to C:\\rmtest.log");
        SendMessageW(check, BM_SETCHECK, BST_CHECKED, 0);
        Command(question, IDYES);
        HWND done = WaitForDialog(L"Information", dialog);
        ASSERT_NE(done, nullptr);
        Command(done, IDOK);
        ASSERT_TRUE(RunOver(dialog));
        EXPECT_EQ(RowsOf(dialog).back().name, L"Work will be complete after reboot.");
    });
    EXPECT_EQ(result, 1);
    const std::string script = ReadFileBytes(SystemFile(L"rmtest.lst"));
    EXPECT_NE(script.find("LogFile=C:\\rmtest.log\r\n"), std::string::npos) << script;
    EXPECT_GT(ReadFileBytes(SystemFile(L"rmtest.nt")).size(), 256u);
}

TEST_F(ScriptedRun, ABootRunOnTheCommandLineClosesTheDialog) {
    const INT_PTR result =
        RunDialog(kTestTable, {u"rmtest", u"-boot", u"C:\\scripted"}, [](HWND dialog) {
            HWND done = WaitForDialog(L"Information", dialog);
            ASSERT_NE(done, nullptr);
            Command(done, IDOK);
            EXPECT_TRUE(WaitUntil([&] { return !IsWindow(dialog); }));
        });
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(g_testRemover.scanned.empty());
}

// The message boxes, shown on this thread and answered from another.
int32_t ShowBox(const char16_t* text, const char16_t* checkText, uint8_t* state, uint32_t style,
                const std::function<void(HWND)>& drive) {
    std::thread driver([&] {
        HWND box = WaitForDialog(L"Box");
        if (box == nullptr) {
            ADD_FAILURE() << "no box";
            return;
        }
        drive(box);
        while (IsWindow(box)) {
            Command(box, IDCANCEL);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const int32_t result = GuiMessageBox(nullptr, text, u"Box", checkText, state, style);
    driver.join();
    return result;
}

// Every child where the layout puts it, for the box's own font.
void ExpectLayout(HWND box, const char16_t* text, const char16_t* checkText, uint32_t style) {
    HWND button =
        GetDlgItem(box, IDYES) != nullptr ? GetDlgItem(box, IDYES) : GetDlgItem(box, IDOK);
    auto font = reinterpret_cast<HFONT>(SendMessageW(button, WM_GETFONT, 0, 0));
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    GetVersionExW(&version);
    const GuiBoxLayout layout = GuiLayoutMessageBox(
        GuiMeasureMessageBox(font, style, version.dwMajorVersion >= 6, text, checkText));
    RECT window{};
    GetWindowRect(box, &window);
    EXPECT_EQ(window.right - window.left, layout.window.right - layout.window.left);
    EXPECT_EQ(window.bottom - window.top, layout.window.bottom - layout.window.top);
    for (uint32_t i = 0; i < layout.buttonCount; ++i) {
        const RECT r = ClientRectOf(GetDlgItem(box, layout.buttons[i].id));
        EXPECT_EQ(r.left, layout.buttons[i].rect.left) << i;
        EXPECT_EQ(r.top, layout.buttons[i].rect.top) << i;
        EXPECT_EQ(r.right, layout.buttons[i].rect.right) << i;
        EXPECT_EQ(TextOf(GetDlgItem(box, layout.buttons[i].id)),
                  reinterpret_cast<const wchar_t*>(layout.buttons[i].text));
    }
    if (checkText != nullptr) {
        const RECT r = ClientRectOf(GetDlgItem(box, kGuiCheckBoxId));
        EXPECT_EQ(r.top, layout.check.top);
        EXPECT_EQ(r.right - r.left, layout.check.right - layout.check.left);
    }
}

const char* LayoutName(const char* name) {
    static std::string named;
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    GetVersionExW(&version);
    named = std::string(name) + (version.dwMajorVersion >= 6 ? "-wide" : "-classic");
    return named.c_str();
}

TEST(OwnMessageBox, QuestionDefaultsToYesAndEscAnswersNo) {
    const char16_t* text = u"Selected file(s) will be deleted.\nDo you want to continue ?";
    uint8_t ticked = 1;
    const int32_t answer = ShowBox(text, u"Save log to C:\\rmtest.log", &ticked, 36, [&](HWND box) {
        HWND yes = GetDlgItem(box, IDYES);
        ASSERT_NE(yes, nullptr);
        EXPECT_EQ(TextOf(yes), L"&Yes");
        EXPECT_EQ(SendMessageW(box, DM_GETDEFID, 0, 0), MAKELRESULT(IDYES, DC_HASDEFID));
        EXPECT_TRUE(GetMenuState(GetSystemMenu(box, FALSE), SC_CLOSE, MF_BYCOMMAND) & MF_GRAYED);
        EXPECT_EQ(SendDlgItemMessageW(box, kGuiCheckBoxId, BM_GETCHECK, 0, 0), BST_CHECKED);
        ExpectLayout(box, text, u"Save log to C:\\rmtest.log", 36);
        Screenshot(box, LayoutName("question"));
        SendDlgItemMessageW(box, kGuiCheckBoxId, BM_SETCHECK, BST_UNCHECKED, 0);
        PostMessageW(yes, WM_KEYDOWN, VK_ESCAPE, 0);
    });
    EXPECT_EQ(answer, IDCANCEL);
    EXPECT_EQ(ticked, 0);  // written back on No too
}

TEST(OwnMessageBox, ErrorAndInformationShowOneOk) {
    for (const uint32_t style : {16u, 64u}) {
        const char16_t* text = style == 16 ? u"Cannot create the log file"
                                           : u"Please, wait until remover finishes scanning.";
        const int32_t answer = ShowBox(text, nullptr, nullptr, style, [&](HWND box) {
            EXPECT_EQ(TextOf(GetDlgItem(box, IDOK)), L"&OK");
            EXPECT_EQ(GetDlgItem(box, IDCANCEL), nullptr);
            EXPECT_EQ(GetDlgItem(box, kGuiCheckBoxId), nullptr);
            ExpectLayout(box, text, nullptr, style);
            Screenshot(box, LayoutName(style == 16 ? "error" : "information"));
            Command(box, IDOK);
        });
        EXPECT_EQ(answer, IDOK);
    }
}

TEST(SavedList, WrittenInTheAnsiCodePageAndAFullDiskFails) {
    const std::wstring path = L"C:\\dialog-ansi.log";
    ASSERT_TRUE(GuiWriteSavedList(path.c_str(), u"C:\\caf\u00e9\u4e00.exe; Deleted\r\n"));
    EXPECT_EQ(ReadFileBytes(path), "C:\\caf\xe9?.exe; Deleted\r\n");
    const char* full = std::getenv("SCOUREX_FULL_FOLDER");
    if (full == nullptr) {
        GTEST_SKIP() << "SCOUREX_FULL_FOLDER names no folder on a full disk";
    }
    std::wstring onFullDisk = L"Z:";
    for (const char* c = full; *c != 0; ++c) {
        onFullDisk += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
    }
    onFullDisk += L"\\full.lst";
    EXPECT_FALSE(GuiWriteSavedList(onFullDisk.c_str(), u"Work complete.; \r\n"));
}

// The real remover over make-samples' tree, then the operations on its rows.
TEST(RealRun, SluginCleansAndTheOperationsActOnTheRows) {
    const char* samples = std::getenv("SCOUREX_DIALOG_SAMPLES");
    if (samples == nullptr) {
        GTEST_SKIP() << "SCOUREX_DIALOG_SAMPLES names no sample folder";
    }
    std::u16string folder;
    for (const char* c = samples; *c != 0; ++c) {
        folder += static_cast<char16_t>(*c);
    }
    // The About box reads the version of the program's own file.
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    RemoverStartProgram(reinterpret_cast<const char16_t*>(self));
    const std::wstring saved = L"C:\\dialog-saved.log";
    DeleteFileW(saved.c_str());
    CreateDirectoryW(L"C:\\dialog-copies", nullptr);
    std::vector<Row> finalRows;
    const INT_PTR result =
        RunDialog(FindRemoverById(u"rmslugin"), {u"rmslugin", folder}, [&](HWND dialog) {
            ASSERT_TRUE(RunOver(dialog));
            std::vector<Row> rows = RowsOf(dialog);
            int cleaned = -1;
            int deleted = -1;
            for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
                if (rows[i].status == L"Cleaned" && cleaned < 0) {
                    cleaned = i;
                }
                if (rows[i].status == L"Deleted" && deleted < 0) {
                    deleted = i;
                }
            }
            ASSERT_GE(cleaned, 0);
            ASSERT_GE(deleted, 0);
            EXPECT_NE(ItemText(dialog, 1012), L"0");
            EXPECT_NE(ItemText(dialog, 1014), L"0");
            Screenshot(dialog, "main-after-run");
            HWND list = GetDlgItem(dialog, kResultList);

            // Copy the cleaned file with the extension change.
            ListView_SetItemState(list, -1, 0, LVIS_SELECTED);
            ListView_SetItemState(list, cleaned, LVIS_SELECTED, LVIS_SELECTED);
            Command(dialog, kCommandCopy);
            HWND copy = WaitForDialog(L"Copy selected files to ...", dialog);
            ASSERT_NE(copy, nullptr);
            EXPECT_EQ(IsDlgButtonChecked(copy, 1004), BST_CHECKED);
            EXPECT_EQ(IsDlgButtonChecked(copy, 1005), BST_CHECKED);
            SetDlgItemTextW(copy, 1003, L"C:\\dialog-copies");
            Screenshot(copy, "copy");
            Command(copy, IDOK);
            HWND sure = WaitForDialog(L"Scourex", dialog);
            ASSERT_NE(sure, nullptr);
            Command(sure, IDYES);
            ASSERT_TRUE(WaitUntil([&] { return RowsOf(dialog)[cleaned].status == L"Copied"; }));
            EXPECT_EQ(RowsOf(dialog)[cleaned].data, TaskStatusCopied);

            // Rename it, then a second rename skips it.
            Command(dialog, kCommandRename);
            sure = WaitForDialog(L"Scourex", dialog);
            ASSERT_NE(sure, nullptr);
            Command(sure, IDYES);
            ASSERT_TRUE(WaitUntil([&] { return RowsOf(dialog)[cleaned].status == L"Renamed"; }));
            const std::wstring path = rows[cleaned].name;
            const std::wstring name = path.substr(path.rfind(L'\\') + 1);
            const std::wstring stem = name.substr(0, name.rfind(L'.'));
            EXPECT_FALSE(Exists(path));
            EXPECT_TRUE(Exists(path.substr(0, path.rfind(L'.')) + L".vir"));
            EXPECT_TRUE(Exists(L"C:\\dialog-copies\\" + stem + L".virus.ex") ||
                        Exists(L"C:\\dialog-copies\\" + stem + L".virus.dl"));

            // Delete the other cleaned file, made read-only, with the renamed
            // row selected too: that one is skipped.
            int other = -1;
            for (int i = cleaned + 1; i < static_cast<int>(rows.size()); ++i) {
                if (rows[i].status == L"Cleaned") {
                    other = i;
                    break;
                }
            }
            ASSERT_GE(other, 0);
            ASSERT_TRUE(SetFileAttributesW(rows[other].name.c_str(), FILE_ATTRIBUTE_READONLY));
            ListView_SetItemState(list, other, LVIS_SELECTED, LVIS_SELECTED);
            Command(dialog, kCommandDelete);
            sure = WaitForDialog(L"Scourex", dialog);
            ASSERT_NE(sure, nullptr);
            Command(sure, IDYES);
            ASSERT_TRUE(WaitUntil([&] { return RowsOf(dialog)[other].status == L"Deleted"; }));
            EXPECT_EQ(RowsOf(dialog)[other].data, TaskStatusDeleted);
            EXPECT_EQ(RowsOf(dialog)[cleaned].status, L"Renamed");
            EXPECT_FALSE(Exists(rows[other].name));

            // Nothing selected but the closing line: the message.
            ListView_SetItemState(list, -1, 0, LVIS_SELECTED);
            ListView_SetItemState(list, static_cast<int>(rows.size()) - 1, LVIS_SELECTED,
                                  LVIS_SELECTED);
            Command(dialog, kCommandDelete);
            HWND none = WaitForDialog(L"Scourex", dialog);
            ASSERT_NE(none, nullptr);
            EXPECT_EQ(ItemText(none, IDOK), L"&OK");
            EXPECT_EQ(GetDlgItem(none, IDYES), nullptr);
            Command(none, IDOK);
            ASSERT_TRUE(WaitUntil([&] { return !IsWindow(none); }));

            // Help and About.
            Command(dialog, kCommandHelp);
            HWND help = WaitForDialog(L"How to use the remover", dialog);
            ASSERT_NE(help, nullptr);
            const std::wstring helpText = ItemText(help, 1005);
            EXPECT_NE(helpText.find(L"rmslugin C: D: (scans and cleans the C: and D: drives)"),
                      std::wstring::npos);
            Screenshot(help, "help");
            Command(help, IDOK);
            ASSERT_TRUE(WaitUntil([&] { return !IsWindow(help); }));
            Command(dialog, kCommandAbout);
            HWND about = WaitForDialog(L"About Scourex", dialog);
            ASSERT_NE(about, nullptr);
            EXPECT_EQ(ItemText(about, 1002), L"Scourex for Win32/Slugin version " SCOUREX_VERSION);
            Screenshot(about, "about");
            Command(about, IDCANCEL);
            ASSERT_TRUE(WaitUntil([&] { return !IsWindow(about); }));

            // The saved list, through the save dialog.
            Command(dialog, kCommandSaveList);
            HWND save = WaitForDialog(L"Save log file", dialog);
            ASSERT_NE(save, nullptr);
            SetDlgItemTextW(save, 0x47C, saved.c_str());  // the file name box
            Command(save, IDOK);
            ASSERT_TRUE(WaitUntil([&] { return Exists(saved) && !IsWindow(save); }));
            finalRows = RowsOf(dialog);
        });
    RemoverEndProgram();
    EXPECT_EQ(result, 1);
    // Header, date, one line per row.
    const std::string bytes = ReadFileBytes(saved);
    EXPECT_EQ(bytes.rfind("============ Remover for Win32/Slugin ===============\r\nDate: ", 0),
              0u);
    size_t lines = 0;
    for (size_t at = 0; (at = bytes.find("\r\n", at)) != std::string::npos; at += 2) {
        ++lines;
    }
    EXPECT_EQ(lines, finalRows.size() + 2);
    EXPECT_NE(bytes.find("; Renamed\r\n"), std::string::npos);
    EXPECT_NE(bytes.find("; Deleted\r\n"), std::string::npos);
    EXPECT_EQ(bytes.size() >= 18 ? bytes.substr(bytes.size() - 18) : "", "Work complete.; \r\n");
}

// Removers that follow programs in the emulated machine, started as the
// dialog program starts: Parite heals its sample back to the host, and
// Sality deletes the driver whose row of its table the static initialisers
// fill, so an emulating remover's tables are complete here as in the native
// program.
TEST(RealRun, EmulatingRemoversHealAndDelete) {
    const char* samples = std::getenv("SCOUREX_DIALOG_SAMPLES");
    const char* hosts = std::getenv("SCOUREX_DIALOG_HOSTS");
    if (samples == nullptr || hosts == nullptr) {
        GTEST_SKIP() << "SCOUREX_DIALOG_SAMPLES and SCOUREX_DIALOG_HOSTS name no sample folders";
    }
    const std::wstring folder(samples, samples + std::strlen(samples));
    const std::wstring hostFolder(hosts, hosts + std::strlen(hosts));
    const struct {
        const char16_t* remover;
        const wchar_t* file;
        const wchar_t* status;
        const char* screenshot;
    } runs[] = {
        {u"rmparite", L"\\Program Files\\Games\\chess.exe", L"Cleaned", "main-after-emulating-run"},
        {u"rmslt", L"\\WINDOWS\\system32\\drivers\\ipfltdrv.sys", L"Deleted", nullptr},
    };
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    for (const auto& run : runs) {
        SCOPED_TRACE(testing::Message() << run.file);
        const std::wstring path = folder + run.file;
        ASSERT_TRUE(Exists(path));
        RemoverStartProgram(reinterpret_cast<const char16_t*>(self));
        RunDialog(FindRemoverById(run.remover),
                  {run.remover, std::u16string(folder.begin(), folder.end())}, [&](HWND dialog) {
                      ASSERT_TRUE(RunOver(dialog));
                      bool shown = false;
                      for (const Row& row : RowsOf(dialog)) {
                          if (row.name == path) {
                              EXPECT_EQ(row.status, run.status);
                              shown = true;
                          }
                      }
                      EXPECT_TRUE(shown);
                      if (run.screenshot != nullptr) {
                          Screenshot(dialog, run.screenshot);
                      }
                  });
        RemoverEndProgram();
        if (std::wstring(run.status) == L"Cleaned") {
            EXPECT_EQ(ReadFileBytes(path), ReadFileBytes(hostFolder + run.file));
        } else {
            EXPECT_FALSE(Exists(path));
        }
    }
}

}  // namespace
