// Text on the boot screen: titles, progress and status lines, task records,
// messages and questions.
#include "native/console.h"
#include "native/crt.h"
#include "nt/device.h"

namespace {

size_t TextLength(const char16_t* text) {
    size_t length = 0;
    while (text[length] != 0) {
        ++length;
    }
    return length;
}

void Display(const char16_t* text, size_t length) {
    // A counted text holds at most 32767 units.
    constexpr size_t kMostUnits = 0x7FFF;
    while (length > 0) {
        const size_t part = length < kMostUnits ? length : kMostUnits;
        UNICODE_STRING counted{static_cast<USHORT>(part * 2), static_cast<USHORT>(part * 2),
                               const_cast<char16_t*>(text)};
        NtDisplayString(&counted);
        text += part;
        length -= part;
    }
}

// One console line: `text` cut to fit, `status` ending at the last column.
void PrintLine(const char16_t* text, const char16_t* status, bool keep) {
    char16_t line[kConLineColumns + 1];
    const size_t statusLength = status != nullptr ? TextLength(status) : 0;
    size_t room = kConLineColumns;
    if (statusLength > 0) {
        room = statusLength + 1 < kConLineColumns ? kConLineColumns - statusLength - 1 : 0;
    }
    size_t at = 0;
    for (; at < room && text[at] != 0; ++at) {
        line[at] = ConNameUnit(text[at], at > 0 ? text[at - 1] : 0);
    }
    const size_t statusAt =
        kConLineColumns - (statusLength < kConLineColumns ? statusLength : kConLineColumns);
    for (; at < statusAt; ++at) {
        line[at] = u' ';
    }
    for (size_t i = 0; at < kConLineColumns; ++i, ++at) {
        line[at] = status[i];
    }
    line[kConLineColumns] = keep ? u'\n' : u'\r';
    Display(line, kConLineColumns + 1);
}

size_t FormatInto(char16_t* buffer, size_t capacity, const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    const size_t length = CrtFormatWide(buffer, capacity, format, args);
    va_end(args);
    return length;
}

bool PrintedOnlyOnce(int32_t status) {
    return (status >= TaskStatusCantOpen && status <= TaskStatusCleaned) ||
           status == TaskStatusDeleted;
}

}  // namespace

char16_t ConNameUnit(char16_t unit, char16_t before) {
    const bool control = unit < 0x20 || (unit >= 0x7F && unit <= 0x9F);
    const bool reorders = unit == 0x061C || unit == 0x200E || unit == 0x200F ||
                          (unit >= 0x2028 && unit <= 0x202E) || (unit >= 0x2066 && unit <= 0x2069);
    // A low surrogate after a high one is half of a character, not a byte.
    const bool lone = unit >= 0xDC00 && unit <= 0xDFFF && !(before >= 0xD800 && before <= 0xDBFF);
    const char16_t byte = static_cast<char16_t>(unit - 0xDC00);
    const bool controlByte = lone && (byte < 0x20 || (byte >= 0x7F && byte <= 0x9F));
    return control || reorders || controlByte ? u'?' : unit;
}

size_t ConFormatText(char16_t* buffer, const char16_t* format, va_list args) {
    return CrtFormatWideFiltered(buffer, kConFormatUnits, format, args, ConNameUnit);
}

void ConDisplay(const char16_t* text) {
    Display(text, TextLength(text));
}

void ConPrintf(const char16_t* format, ...) {
    char16_t text[kConPrintfUnits];
    va_list args;
    va_start(args, format);
    CrtFormatWideFiltered(text, kConPrintfUnits, format, args, ConNameUnit);
    va_end(args);
    ConDisplay(text);
}

void ConSetTitle(const char16_t* format, ...) {
    char16_t title[kConFormatUnits];
    va_list args;
    va_start(args, format);
    ConFormatText(title, format, args);
    va_end(args);
    const size_t length = TextLength(title);
    char16_t underline[kConFormatUnits + 2];
    for (size_t i = 0; i < length; ++i) {
        underline[i] = u'=';
    }
    underline[length] = u'\n';
    underline[length + 1] = u'\n';
    Display(title, length);
    Display(u"\n", 1);
    Display(underline, length + 2);
}

void ConShowProgress(const char16_t* text) {
    PrintLine(text, nullptr, false);
}

void ConPrintStatusLine(const char16_t* text, const char16_t* statusText, bool final) {
    PrintLine(text, statusText, final);
}

void ConShowMessage(const char16_t* format, ...) {
    char16_t text[kConFormatUnits];
    va_list args;
    va_start(args, format);
    ConFormatText(text, format, args);
    va_end(args);
    ConDisplay(text);
    Display(u"\n", 1);
}

TaskRecord* ConCreateTask(const char16_t* text, const char16_t* argument, int32_t status,
                          bool final) {
    char16_t formatted[kConFormatUnits];
    if (argument != nullptr) {
        FormatInto(formatted, kConFormatUnits, text, argument);
        text = formatted;
    }
    const size_t length = TextLength(text);
    auto* task =
        static_cast<TaskRecord*>(CrtAlloc(sizeof(TaskRecord) + (length + 1) * sizeof(char16_t)));
    if (task == nullptr) {
        return nullptr;
    }
    task->magic = kTaskRecordMagic;
    task->status = TaskStatusEmpty;
    task->row = 0;
    task->printed = 0;
    task->text = reinterpret_cast<char16_t*>(task + 1);
    CrtMemCpy(task->text, text, (length + 1) * sizeof(char16_t));
    ConShowProgress(task->text);
    return ConSetTaskStatus(task, status, final);
}

TaskRecord* ConSetTaskStatus(TaskRecord* task, int32_t status, bool final) {
    if (task == nullptr || task->magic != kTaskRecordMagic) {
        return task;
    }
    if (status != task->status) {
        task->status = status;
        if (status == TaskStatusOk || status == TaskStatusScanning) {
            if (task->printed == 0) {
                ConPrintStatusLine(task->text, TaskStatusText(status), final);
            }
        } else if (PrintedOnlyOnce(status)) {
            ConPrintStatusLine(task->text, TaskStatusText(status), final);
            task->printed = 1;
        }
    }
    if (final) {
        task->magic = 0;
        CrtFree(task);
        return nullptr;
    }
    return task;
}

bool ConAskQuestion(const char16_t* question, const char16_t* /*second*/, bool* /*answer*/) {
    for (int drained = 0; drained < kConDrainLimit && ConKeyPending(); ++drained) {
        ConReadKey();
    }
    ConDisplay(question);
    ConDisplay(u"\n(Y)es, (N)o:");
    for (;;) {
        const uint8_t key = ConReadKey();
        if (key == 'y' || key == 'Y') {
            ConDisplay(u"Yes\n");
            return true;
        }
        // No keyboard, or its input has ended: nobody can say yes.
        if (key == 'n' || key == 'N' || key == kConNoKey) {
            ConDisplay(u"No\n");
            return false;
        }
        ConDisplay(u"Please, press Y (yes) or N (no)\n\n");
    }
}
