// The dialog program's front end: every operation reaches the main dialog
// through its port, so the worker thread only sends and waits.
#include "native/crt.h"
#include "remover/path.h"
#include "win32/gui.h"

namespace {

const GuiDialogPort* PortOf(void* context) {
    return static_cast<const GuiDialogPort*>(context);
}

// Copies `text` into `buffer`, cut to its `capacity` units.
void Cut(char16_t* buffer, size_t capacity, const char16_t* text) {
    size_t i = 0;
    for (; i + 1 < capacity && text[i] != 0; ++i) {
        buffer[i] = text[i];
    }
    buffer[i] = 0;
}

void GuiSetTitle(void* context, const char16_t* text) {
    char16_t title[kGuiTitleUnits];
    Cut(title, kGuiTitleUnits, text);
    PortOf(context)->setCaption(PortOf(context)->context, title);
}

void GuiShowProgress(void* context, const char16_t* text) {
    PortOf(context)->send(PortOf(context)->context, kGuiProgress, text);
}

TaskRecord* GuiSetTaskStatus(void* context, TaskRecord* task, int32_t status, bool final) {
    if (task == nullptr || task->magic != kTaskRecordMagic) {
        return task;
    }
    if (status != task->status) {
        task->status = status;
        PortOf(context)->send(PortOf(context)->context, kGuiTaskStatus, task);
    }
    if (final) {
        task->magic = 0;
        CrtFree(task);
        return nullptr;
    }
    return task;
}

TaskRecord* GuiCreateTask(void* context, const char16_t* text, const char16_t* argument,
                          int32_t status, bool final) {
    // The format's "%s" gives way to the argument, so this always holds it.
    const size_t units = TextLength(text) + (argument != nullptr ? TextLength(argument) : 0) + 1;
    auto* task = static_cast<TaskRecord*>(CrtAlloc(sizeof(TaskRecord) + units * sizeof(char16_t)));
    if (task == nullptr) {
        return nullptr;
    }
    task->magic = kTaskRecordMagic;
    task->status = TaskStatusNone;
    task->row = kGuiNoRow;
    task->printed = 0;
    task->text = reinterpret_cast<char16_t*>(task + 1);
    if (argument != nullptr) {
        FormatText(task->text, units, text, argument);
    } else {
        CrtMemCpy(task->text, text, units * sizeof(char16_t));
    }
    PortOf(context)->send(PortOf(context)->context, kGuiNewTask, task);
    if (status != TaskStatusNone) {
        task->status = status;
        PortOf(context)->send(PortOf(context)->context, kGuiTaskStatus, task);
    }
    if (final) {
        task->magic = 0;
        CrtFree(task);
        return nullptr;
    }
    return task;
}

bool GuiAskQuestion(void* context, const char16_t* question, const char16_t* second,
                    bool* answer) {
    const bool withCheck = second != nullptr && answer != nullptr;
    uint8_t state = withCheck && *answer ? 1 : 0;
    const int32_t button = PortOf(context)->messageBox(
        PortOf(context)->context, question, u"Question", withCheck ? second : nullptr,
        withCheck ? &state : nullptr, kGuiStyleQuestion);
    if (withCheck) {
        *answer = state != 0;
    }
    return button == 6;  // IDYES
}

void Message(void* context, const char16_t* text, const char16_t* caption, uint32_t style) {
    char16_t message[kGuiMessageUnits];
    Cut(message, kGuiMessageUnits, text);
    PortOf(context)->messageBox(PortOf(context)->context, message, caption, nullptr, nullptr,
                                style);
}

void GuiShowInformation(void* context, const char16_t* text) {
    Message(context, text, u"Information", kGuiStyleInformation);
}

void GuiShowError(void* context, const char16_t* text) {
    Message(context, text, u"Error", kGuiStyleError);
}

bool GuiIsUserAbort(void* context) {
    return PortOf(context)->stopped(PortOf(context)->context);
}

}  // namespace

FrontEnd GuiMakeFrontEnd(const GuiDialogPort* port) {
    return {const_cast<GuiDialogPort*>(port), GuiSetTitle,        GuiShowProgress,
            GuiCreateTask,                    GuiSetTaskStatus,   GuiAskQuestion,
            GuiShowInformation,               GuiShowError,       GuiIsUserAbort};
}
