// The dialog program's window logic that needs no window: the private
// messages, the counters' rule, the targets of the file operations, the saved
// list, the help and About texts, the message box's layout and the front end
// over a dialog port. Texts are UTF-16 (the W forms).
#pragma once

#include <cstddef>
#include <cstdint>

#include "native/shared.h"
#include "remover/frontend.h"
#include "remover/table.h"
#include "win32/win32.h"

// Private messages of the main dialog (WM_USER + 0x1000 ...).
constexpr uint32_t kGuiStartWorker = 0x1400;  // posted to itself
constexpr uint32_t kGuiRunFinished = 0x1401;  // posted, wParam = the run's result
constexpr uint32_t kGuiProgress = 0x1402;     // sent, lParam = the text
constexpr uint32_t kGuiNewTask = 0x1403;      // sent, lParam = the TaskRecord
constexpr uint32_t kGuiTaskStatus = 0x1404;   // sent, lParam = the TaskRecord

// A TaskRecord's row while it has none.
constexpr uint32_t kGuiNoRow = 0xFFFFFFFF;

// The summary counters, in the order of their controls.
enum GuiCounter : uint32_t {
    GuiCounterScanned,
    GuiCounterClean,
    GuiCounterInfected,
    GuiCounterCleaned,
    GuiCounterDeleted,
    GuiCounterNotCleaned,
    GuiCounterCount,
};
constexpr int32_t kGuiCounterControls[GuiCounterCount] = {1008, 1009, 1010, 1012, 1014, 1016};

// What a status arriving for a record adds to each counter and the record's
// counted mark afterwards: scanned and clean count only unmarked records;
// "Can't open" and "Corrupt" mark without counting; every infected status
// counts, so a record set to 5 and then 8 is two infected objects.
struct GuiCount {
    uint8_t add[GuiCounterCount];
    uint32_t counted;
};
GuiCount GuiCountStatus(int32_t status, uint32_t counted);

// The copy's target: `folder` with a separator (none when it is shorter than
// two units, so an empty folder is the current one), then the file name of
// `path`; with `changeExtension` the file name's extension becomes ".virus"
// and the old one, cut to ".virus.ex" when the old one (dot included) has four
// units. The extension is looked for in the file name only. False when the
// target does not fit `capacity` units.
bool GuiCopyTarget(const char16_t* folder, const char16_t* path, bool changeExtension,
                   char16_t* out, size_t capacity);
// The rename's target: the file name's extension replaced by "vir" (added
// when it has none). False when it does not fit.
bool GuiRenameTarget(const char16_t* path, char16_t* out, size_t capacity);

// The saved list: a header with the virus name and the local time, then one
// "name; status" line per row, CR LF line ends.
struct GuiDate {
    uint32_t day, month, year, hour, minute;
};
constexpr size_t kGuiSavedNameUnits = 259;    // 258 characters
constexpr size_t kGuiSavedStatusUnits = 31;   // 30 characters
struct GuiListReader {
    void* context;
    uint32_t count;
    // Row `row`'s two columns, NUL-terminated within their buffers.
    void (*read)(void* context, uint32_t row, char16_t* name, char16_t* status);
};
// A heap text (CrtFree), or null when memory ran out.
char16_t* GuiFormatSavedList(const char16_t* virusName, const GuiDate& date,
                             const GuiListReader& rows);

// The help text from its resource bytes (no terminator): %RemoverName% and
// %VirusName% replaced by the row's. A heap text (CrtFree), or null.
char16_t* GuiHelpText(const uint8_t* resource, size_t size, const RemoverTableRow* row);
// The About line: `format` (the control's own text) with the virus name and
// the four version parts of the file version's two words.
constexpr size_t kGuiAboutUnits = 8192;
void GuiFormatAbout(char16_t* out, size_t capacity, const char16_t* format,
                    const char16_t* virusName, uint32_t versionMs, uint32_t versionLs);

// The message box: buttons by the style's low nibble, icon by its low byte.
constexpr int32_t kGuiCheckBoxId = 5000;
constexpr uint32_t kGuiMaxBoxButtons = 3;
enum class GuiBoxIcon { None, Error, Question, Warning, Information };
GuiBoxIcon GuiMessageBoxIcon(uint32_t style);
struct GuiBoxButton {
    int32_t id;
    const char16_t* text;
    W32Rect rect;  // client coordinates
};
struct GuiBoxInput {
    uint32_t style;
    bool wide;  // Windows 6.0 or later
    // The text measured inside the work area (0 x 0 without text), the check
    // box's label measured (none without a check box).
    int32_t textWidth, textHeight;
    bool hasCheck;
    int32_t checkTextWidth, checkTextHeight;
    int32_t iconWidth, iconHeight;  // the system's icon size
    W32Rect workArea;
    int32_t frameX, frameY, caption;  // the dialog frame's sizes and the caption's height
};
struct GuiBoxLayout {
    W32Rect window;  // screen coordinates; the rest in client coordinates
    GuiBoxIcon icon;
    W32Rect iconRect;
    W32Rect text;
    W32Rect check;
    uint32_t buttonCount;
    GuiBoxButton buttons[kGuiMaxBoxButtons];
    int32_t stripTop;  // where the button strip begins
    bool wide;
};
GuiBoxLayout GuiLayoutMessageBox(const GuiBoxInput& input);

// What the front end needs of the main dialog. The Win32 program binds it to
// its window; tests put a fake behind it.
struct GuiDialogPort {
    void* context;
    // Sends a private message with its pointer; nothing without a dialog.
    void (*send)(void* context, uint32_t message, const void* data);
    void (*setCaption)(void* context, const char16_t* text);
    // The program's own message box owned by the dialog (none without one):
    // the id of the button that closed it, 2 for Esc and the close box.
    // `checkState` is read on entry and written on return.
    int32_t (*messageBox)(void* context, const char16_t* text, const char16_t* caption,
                          const char16_t* checkText, uint8_t* checkState, uint32_t style);
    // True when the stop event is signalled or missing.
    bool (*stopped)(void* context);
};
constexpr uint32_t kGuiStyleQuestion = 36;     // Yes and No, question icon
constexpr uint32_t kGuiStyleInformation = 64;  // OK, information icon
constexpr uint32_t kGuiStyleError = 16;        // OK, error icon
constexpr size_t kGuiTitleUnits = 256;
constexpr size_t kGuiMessageUnits = 520;
// The front end whose context is `port` (which must outlive it).
FrontEnd GuiMakeFrontEnd(const GuiDialogPort* port);
