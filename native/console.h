// The native program's console: status lines, task records, questions and
// messages on the boot screen (NtDisplayString), and keys read straight from
// the keyboard class devices. One thread uses it; the keyboard state is the
// process's own, like the devices it reads.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "native/shared.h"

// Formatting buffers, in UTF-16 units.
constexpr size_t kConFormatUnits = 512;
constexpr size_t kConPrintfUnits = 256;
// A console line: 69 columns of text, then CR (overwritten next) or LF (kept).
constexpr size_t kConLineColumns = 69;

// Characters ConReadKey gives beside the keys' own.
constexpr uint8_t kConNoKey = 0xFF;
constexpr uint8_t kConKeyEsc = 0x1B;

// How the console shows a unit of a name, a path or any other text from
// outside, as the log does: '?' for a control character (below U+0020,
// U+007F to U+009F), a character that starts a line or reorders it (U+061C,
// U+200E, U+200F, U+2028 to U+202E, U+2066 to U+2069) and a lone surrogate that
// carries a control byte of a host name (U+DC00 plus the byte, on the Linux
// stand-in), so that no name starts a line, moves the cursor or sends the
// terminal a sequence. `before` is the unit before it in its text (0 at its
// start). The program's formats and its own line ends are not names.
char16_t ConNameUnit(char16_t unit, char16_t before);

// Formats into kConFormatUnits units, its text arguments shown by
// ConNameUnit; the length the whole text needs.
size_t ConFormatText(char16_t* buffer, const char16_t* format, va_list args);
// Formats into kConPrintfUnits units as ConFormatText does and shows the text.
void ConPrintf(const char16_t* format, ...);
// Shows a text of the program's as it is, never as a format.
void ConDisplay(const char16_t* text);

// The title, a line of '=' as long as it and an empty line.
void ConSetTitle(const char16_t* format, ...);
// A console line ending in CR. `text` may be a name; a line's text is always
// shown by ConNameUnit, so that its own end is its only line end.
void ConShowProgress(const char16_t* text);
// The text at the left, the status text right-aligned to column 68 with a
// blank before it; LF when final, else CR.
void ConPrintStatusLine(const char16_t* text, const char16_t* statusText, bool final);
// The formatted text and a line end; serves information and errors alike.
void ConShowMessage(const char16_t* format, ...);

// Without `argument` the task's text is `text`; with one, `text` is the
// program's own format with one %s for it. Shows the text as a progress line
// and the initial status as a change to it. Returns the record, or null when
// it was made final at once or memory ran out.
TaskRecord* ConCreateTask(const char16_t* text, const char16_t* argument, int32_t status,
                          bool final);
// Returns the task, or null once it was made final (and freed).
TaskRecord* ConSetTaskStatus(TaskRecord* task, int32_t status, bool final);

// Asks a Yes/No question on the keyboard. `second` and `answer` belong to
// the dialog program's check box and are not used here. With no keyboard to
// read, or at the end of its input, the answer is No.
bool ConAskQuestion(const char16_t* question, const char16_t* second, bool* answer);
// True once Esc was pressed; other pending keys are dropped, at most
// kConDrainLimit a call.
bool ConIsUserAbort();
// Drains of pending keys stop after this many, so that a stuck or repeating
// key (or an endless input stream) cannot hold the run.
constexpr int kConDrainLimit = 64;

// The keyboards: opened once (counted), closed at the last close.
bool ConOpenKeyboards();
void ConCloseKeyboards();
// Issues a read on every device the key queue has room for, waiting for keys
// when asked, and queues the records that came; their number, or -1 when a
// read failed.
int ConCollectKeys(bool wait);
// The next character of the queued keys (kConNoKey when none). Extended keys
// give two characters: their prefix (0x00 or 0xE0), then their code. With
// `wait`, waits for a key unless the keyboard fails or its input has ended.
uint8_t ConTranslateKey(bool consume, bool wait);
bool ConKeyPending();
uint8_t ConReadKey();
