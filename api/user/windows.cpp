// Window classes and windows: the machine's class table of 16 classes with
// four windows each, the shell's windows that every machine has, the
// pseudo window of each process with a main-window title, and the constant
// answers of desktops and dialogs. Window procedures are guest code, entered
// from the trap and returning into the stub.
#include <cstring>

#include "api/errors.h"
#include "api/guest.h"
#include "api/user/internal.h"
#include "api/user/records.h"
#include "machine/windows.h"
#include "native/crt.h"

namespace {

using namespace apiuser;

constexpr ApiStatus kHostMemoryExhausted = 53;
constexpr uint64_t kLastAtom = 0xFFFF;
constexpr uint16_t kAtomBase = 0xC29C;
constexpr uint64_t kFirstWindow = 0xE060;
constexpr uint64_t kShellWindow = 0x143DA22;
constexpr uint32_t kShellThread = 504;
constexpr uint32_t kShellProcess = 500;
constexpr uint64_t kProcessWindowMask = 0x15A5A52;
constexpr uint64_t kDesktopWindow = 0x10010;
constexpr uint64_t kDialog = 0xD060;
constexpr uint64_t kDesktop = 0xDE5C;
constexpr uint32_t kWmCreate = 1;
constexpr uint32_t kErrorInvalidWindowHandle = 1400;
constexpr uint32_t kAnsiNameBytes = 256;

// Worker kinds: wide names, the Ex form.
constexpr uint32_t kKindWide = 0x1;
constexpr uint32_t kKindEx = 0x2;

struct ShellWindow {
    const char* className;
    const char* title;  // null: none
};
constexpr ShellWindow kShellWindows[] = {
    {"Shell_TrayWnd", nullptr}, {"Progman", "Program Manager"}, {"TrayNotifyWnd", nullptr},
    {"SysFader", "SysFader"},   {"IEFrame", nullptr},
};

// A class or window name as the table keeps it.
struct WndName {
    uint32_t length;  // bytes with the terminating unit
    char16_t text[kEmuWndNameBytes / 2];
};

// A name argument: wide text as it is, ANSI text widened byte by byte.
CpuStatus ReadName(CpuContext* context, uint32_t kind, uint64_t address, WndName* name) {
    *name = WndName{};
    uint32_t units = 0;
    if (kind & kKindWide) {
        if (CpuStatus status = EmuReadGuestString(context, kGuestString16, address,
                                                  kEmuWndNameBytes, name->text, nullptr))
            return status;
        while (units < kEmuWndNameBytes / 2 - 1 && name->text[units])
            ++units;
    } else {
        char ansi[kAnsiNameBytes] = {};
        if (CpuStatus status =
                EmuReadGuestString(context, kGuestString8, address, sizeof ansi, ansi, nullptr))
            return status;
        for (; units < sizeof ansi - 1 && ansi[units]; ++units)
            name->text[units] = static_cast<uint8_t>(ansi[units]);
    }
    name->text[units] = 0;
    name->length = (units + 1) * 2;
    return 0;
}

uint8_t FoldByte(uint8_t byte) {
    return byte >= 'A' && byte <= 'Z' ? static_cast<uint8_t>(byte + 0x20) : byte;
}

bool SameName(uint32_t length, const char16_t* text, const WndName& name) {
    if (length != name.length)
        return false;
    const auto* a = reinterpret_cast<const uint8_t*>(text);
    const auto* b = reinterpret_cast<const uint8_t*>(name.text);
    for (uint32_t i = 0; i < length; ++i)
        if (FoldByte(a[i]) != FoldByte(b[i]))
            return false;
    return true;
}

// The ANSI comparison of the shell's windows and the process titles: the
// name narrowed to its units' low bytes.
bool SameAnsi(const char* text, const WndName& name) {
    uint32_t i = 0;
    for (; name.text[i]; ++i)
        if (!text[i] || FoldByte(static_cast<uint8_t>(text[i])) !=
                            FoldByte(static_cast<uint8_t>(name.text[i] & 0xFF)))
            return false;
    return text[i] == 0;
}

uint64_t WindowHandle(uint32_t slot, uint32_t window) {
    return kFirstWindow + 4 * slot + window;
}

// A class of the table in use, by atom (an argument up to 0xFFFF) or by name.
EmuWndClass* FindClass(EmuWndClassTable* table, uint64_t atom, const WndName* name) {
    for (EmuWndClass& c : table->slots) {
        if (!(c.flags & kEmuWndClassInUse))
            continue;
        if (name ? !(c.flags & kEmuWndClassByAtom) && SameName(c.nameLength, c.name, *name)
                 : c.atom == static_cast<uint16_t>(atom))
            return &c;
    }
    return nullptr;
}

// The class argument of UnregisterClass, CreateWindowEx and FindWindow:
// `byName` false for an atom.
CpuStatus ReadClassArgument(CpuContext* context, uint32_t kind, uint64_t argument, WndName* name,
                            bool* byName) {
    *byName = argument > kLastAtom;
    return *byName ? ReadName(context, kind, argument, name) : 0;
}

ApiStatus RegisterClass(CpuContext* context, const uint64_t* args, uint32_t kind) {
    const bool wide = ApiLongMode(context);
    const WndClassLayout& layout = kind & kKindEx ? (wide ? kWndClassEx64 : kWndClassEx32)
                                                  : (wide ? kWndClass64 : kWndClass32);
    uint8_t record[80] = {};
    if (CpuStatus status = context->read(context, args[0], layout.size, record))
        return ApiFault(context, status);
    const uint32_t width = ApiPointerWidth(context);
    uint64_t procedure = 0;
    uint64_t className = 0;
    std::memcpy(&procedure, record + layout.procedure, width);
    std::memcpy(&className, record + layout.className, width);
    context->gpr[kCpuRax] = 0;
    if (!className)
        return 0;
    const bool byName = className > kLastAtom;
    WndName name;
    if (byName)
        if (CpuStatus status = ReadName(context, kind, className, &name))
            return ApiFault(context, status);
    EmuMachine* machine = ApiCallerMachine(context);
    if (!machine->windowClasses) {
        auto* table = static_cast<EmuWndClassTable*>(CrtHeapAlloc(sizeof(EmuWndClassTable)));
        if (!table)
            return kHostMemoryExhausted;
        std::memset(table, 0, sizeof *table);
        machine->windowClasses = table;
    }
    EmuWndClassTable* table = machine->windowClasses;
    if (EmuWndClass* existing = FindClass(table, className, byName ? &name : nullptr)) {
        context->gpr[kCpuRax] = existing->atom;
        return 0;
    }
    for (uint32_t slot = 0; slot < kEmuWndClassSlots; ++slot) {
        EmuWndClass& c = table->slots[slot];
        if (c.flags & kEmuWndClassInUse)
            continue;
        c = EmuWndClass{};
        c.procedure = procedure;
        if (byName) {
            c.nameLength = name.length;
            std::memcpy(c.name, name.text, name.length);
            c.atom = static_cast<uint16_t>(kAtomBase + 4 * (slot + 1));
            c.flags = kEmuWndClassInUse;
        } else {
            c.atom = static_cast<uint16_t>(className);
            c.flags = kEmuWndClassInUse | kEmuWndClassByAtom;
        }
        context->gpr[kCpuRax] = c.atom;
        return 0;
    }
    return 0;
}

ApiStatus UnregisterClass(CpuContext* context, const uint64_t* args, uint32_t kind) {
    context->gpr[kCpuRax] = 0;
    if (!args[0])
        return 0;
    WndName name;
    bool byName;
    if (CpuStatus status = ReadClassArgument(context, kind, args[0], &name, &byName))
        return ApiFault(context, status);
    EmuWndClassTable* table = ApiCallerMachine(context)->windowClasses;
    EmuWndClass* c = table ? FindClass(table, args[0], byName ? &name : nullptr) : nullptr;
    if (c) {
        c->flags &= static_cast<uint8_t>(~kEmuWndClassInUse);
        context->gpr[kCpuRax] = 1;
    }
    return 0;
}

// The answer the CreateWindowEx stubs pop after the trap: x86 pushes it,
// x64 keeps it at RSP + 0x70.
ApiStatus KeepForStub(CpuContext* context, uint64_t result) {
    context->gpr[kCpuRax] = result;
    if (ApiLongMode(context))
        return context->write(context, context->gpr[kCpuRsp] + 0x70, 8, &result);
    const uint64_t stack = static_cast<uint32_t>(context->gpr[kCpuRsp] - 4);
    if (CpuStatus status = context->write(context, stack, 4, &result))
        return status;
    context->gpr[kCpuRsp] = stack;
    return 0;
}

void PutField(uint8_t* record, uint32_t offset, uint64_t value, uint32_t width) {
    std::memcpy(record + offset, &value, width);
}

// The CREATESTRUCT of the call in the thread's TEB; its address, 0 on a fault.
uint64_t WriteCreateStruct(CpuContext* context, const uint64_t* args) {
    const bool wide = ApiLongMode(context);
    const CreateStructLayout& l = wide ? kCreateStruct64 : kCreateStruct32;
    const uint32_t width = ApiPointerWidth(context);
    uint8_t record[80] = {};
    PutField(record, l.createParams, args[11], width);
    PutField(record, l.instance, args[10], width);
    PutField(record, l.menu, args[9], width);
    PutField(record, l.parent, args[8], width);
    PutField(record, l.cy, args[7], 4);
    PutField(record, l.cx, args[6], 4);
    PutField(record, l.y, args[5], 4);
    PutField(record, l.x, args[4], 4);
    PutField(record, l.style, args[3], 4);
    PutField(record, l.name, args[2], width);
    PutField(record, l.className, args[1], width);
    PutField(record, l.exStyle, args[0], 4);
    const uint64_t address =
        ApiCallerThread(context)->tebAddress + (wide ? kTebCreateStruct64 : kTebCreateStruct32);
    return context->write(context, address, l.size, record) ? 0 : address;
}

ApiStatus CreateWindowEx(CpuContext* context, const uint64_t* args, uint32_t kind) {
    EmuWndClassTable* table = ApiCallerMachine(context)->windowClasses;
    if (!args[1] || !table)
        return KeepForStub(context, 0);
    WndName className;
    bool byName;
    if (CpuStatus status = ReadClassArgument(context, kind, args[1], &className, &byName)) {
        KeepForStub(context, 0);
        return ApiFault(context, status);
    }
    EmuWndClass* c = FindClass(table, args[1], byName ? &className : nullptr);
    uint32_t index = 0;
    while (c && index < kEmuWindowsPerClass && c->windows[index].inUse)
        ++index;
    if (!c || index == kEmuWindowsPerClass)
        return KeepForStub(context, 0);
    WndName title;
    if (args[2]) {
        if (CpuStatus status = ReadName(context, kind, args[2], &title)) {
            KeepForStub(context, 0);
            return ApiFault(context, status);
        }
    } else {
        title = WndName{2, {}};
    }
    EmuWindow& window = c->windows[index];
    window.threadId = ApiCallerThread(context)->threadId;
    window.processId = ApiCallerProcess(context)->processId;
    window.nameLength = title.length;
    std::memcpy(window.name, title.text, title.length);
    window.inUse = 1;
    const uint64_t handle = WindowHandle(static_cast<uint32_t>(c - table->slots), index);
    if (c->procedure) {
        const uint64_t createStruct = WriteCreateStruct(context, args);
        const uint64_t arguments[4] = {handle, kWmCreate, 0, createStruct};
        if (createStruct && ApiEnterProcedure(context, c->procedure, arguments, &handle) == 0) {
            context->gpr[kCpuRax] = handle;
            return 0;
        }
    }
    if (CpuStatus status = KeepForStub(context, handle))
        return ApiFault(context, status);
    return 0;
}

// The thread and process of a window, 0 and 0 for none.
void WindowOwner(CpuContext* context, uint64_t window, uint32_t* thread, uint32_t* process) {
    *thread = 0;
    *process = 0;
    EmuMachine* machine = ApiCallerMachine(context);
    const uint64_t offset = window - kFirstWindow;
    if (window >= kFirstWindow && offset < kEmuWndClassSlots * kEmuWindowsPerClass) {
        if (!machine->windowClasses)
            return;
        const EmuWindow& w =
            machine->windowClasses->slots[offset / 4].windows[offset % kEmuWindowsPerClass];
        if (w.inUse) {
            *thread = w.threadId;
            *process = w.processId;
        }
        return;
    }
    if (window == kShellWindow) {
        *thread = kShellThread;
        *process = kShellProcess;
        return;
    }
    const uint64_t id = window ^ kProcessWindowMask;
    for (EmuProcess* p = machine->firstProcess; p; p = p->nextProcess) {
        if (p->processId == id && !EmuProcessIsExiting(p) && p->windowTitle[0] && p->firstThread) {
            *thread = p->firstThread->threadId;
            *process = p->processId;
            return;
        }
    }
}

// The first window in use of a class whose name is the title, or the first
// in use when no title is asked for.
uint64_t FindInClass(const EmuWndClass& c, uint32_t slot, const WndName* title) {
    for (uint32_t j = 0; j < kEmuWindowsPerClass; ++j) {
        const EmuWindow& w = c.windows[j];
        if (w.inUse && (!title || SameName(w.nameLength, w.name, *title)))
            return WindowHandle(slot, j);
    }
    return 0;
}

uint64_t FindInTable(EmuWndClassTable* table, uint64_t classArgument, const WndName* className,
                     const WndName* title) {
    if (!classArgument) {
        for (uint32_t i = 0; i < kEmuWndClassSlots; ++i)
            if (uint64_t handle = FindInClass(table->slots[i], i, title))
                return handle;
        return 0;
    }
    EmuWndClass* c = FindClass(table, classArgument, className);
    return c ? FindInClass(*c, static_cast<uint32_t>(c - table->slots), title) : 0;
}

bool ShellWindowMatches(const WndName* className, const WndName* title) {
    for (const ShellWindow& row : kShellWindows) {
        if (className && SameAnsi(row.className, *className)) {
            if (!title || (row.title && SameAnsi(row.title, *title)))
                return true;
        } else if (title && row.title && SameAnsi(row.title, *title)) {
            return true;
        }
    }
    return false;
}

ApiStatus FindWindow(CpuContext* context, const uint64_t* args, uint32_t kind) {
    // FindWindowEx's parent and child-after come first and are ignored.
    const uint64_t classArgument = kind & kKindEx ? args[2] : args[0];
    const uint64_t titleArgument = kind & kKindEx ? args[3] : args[1];
    WndName className;
    WndName title;
    bool byName = false;
    if (classArgument)
        if (CpuStatus status = ReadClassArgument(context, kind, classArgument, &className, &byName))
            return ApiFault(context, status);
    if (titleArgument)
        if (CpuStatus status = ReadName(context, kind, titleArgument, &title))
            return ApiFault(context, status);
    const WndName* classText = byName ? &className : nullptr;
    const WndName* titleText = titleArgument ? &title : nullptr;
    EmuMachine* machine = ApiCallerMachine(context);
    uint64_t found = 0;
    if (machine->windowClasses)
        found = FindInTable(machine->windowClasses, classArgument, classText, titleText);
    if (!found && ShellWindowMatches(classText, titleText))
        found = kShellWindow;
    for (EmuProcess* p = machine->firstProcess; !found && titleText && p; p = p->nextProcess)
        if (!EmuProcessIsExiting(p) && p->windowTitle[0] && SameAnsi(p->windowTitle, title))
            found = p->processId ^ kProcessWindowMask;
    context->gpr[kCpuRax] = found;
    return 0;
}

// RAX is the procedure's own answer; a frame that cannot be written calls
// nothing and changes nothing.
ApiStatus CallWindowProc(CpuContext* context, const uint64_t* args) {
    const uint64_t arguments[4] = {args[1], static_cast<uint32_t>(args[2]), args[3], args[4]};
    ApiEnterProcedure(context, args[0], arguments, nullptr);
    return 0;
}

}  // namespace

CpuStatus ApiEnterProcedure(CpuContext* context, uint64_t procedure, const uint64_t (&arguments)[4],
                            const uint64_t* kept) {
    if (ApiLongMode(context)) {
        uint64_t frame[16] = {context->rip, arguments[0], arguments[1], arguments[2]};
        if (kept)
            frame[15] = *kept;
        const uint64_t rsp = context->gpr[kCpuRsp] - 8;
        if (CpuStatus status = context->write(context, rsp, sizeof frame, frame))
            return status;
        context->gpr[kCpuRcx] = arguments[0];
        context->gpr[kCpuRdx] = arguments[1];
        context->gpr[8] = arguments[2];
        context->gpr[9] = arguments[3];
        context->gpr[kCpuRsp] = rsp;
        context->rip = procedure;
        return 0;
    }
    uint32_t frame[6] = {static_cast<uint32_t>(context->rip)};
    for (uint32_t i = 0; i < 4; ++i)
        frame[1 + i] = static_cast<uint32_t>(arguments[i]);
    uint32_t size = 20;
    if (kept) {
        frame[5] = static_cast<uint32_t>(*kept);
        size = 24;
    }
    const uint64_t esp = static_cast<uint32_t>(context->gpr[kCpuRsp] - size);
    if (CpuStatus status = context->write(context, esp, size, frame))
        return status;
    context->gpr[kCpuRsp] = esp;
    context->rip = static_cast<uint32_t>(procedure);
    return 0;
}

ApiStatus ApiRegisterClassA(CpuContext* context, const uint64_t* args) {
    return RegisterClass(context, args, 0);
}
ApiStatus ApiRegisterClassW(CpuContext* context, const uint64_t* args) {
    return RegisterClass(context, args, kKindWide);
}
ApiStatus ApiRegisterClassExA(CpuContext* context, const uint64_t* args) {
    return RegisterClass(context, args, kKindEx);
}
ApiStatus ApiRegisterClassExW(CpuContext* context, const uint64_t* args) {
    return RegisterClass(context, args, kKindEx | kKindWide);
}

ApiStatus ApiUnregisterClassA(CpuContext* context, const uint64_t* args) {
    return UnregisterClass(context, args, 0);
}
ApiStatus ApiUnregisterClassW(CpuContext* context, const uint64_t* args) {
    return UnregisterClass(context, args, kKindWide);
}

ApiStatus ApiCreateWindowExA(CpuContext* context, const uint64_t* args) {
    return CreateWindowEx(context, args, 0);
}
ApiStatus ApiCreateWindowExW(CpuContext* context, const uint64_t* args) {
    return CreateWindowEx(context, args, kKindWide);
}

ApiStatus ApiCreateMDIWindow(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] = 0;
    if (args[7] == 0 || args[7] == 0xFFFFFFFF)
        ApiStoreLastError(context, kErrorInvalidWindowHandle);
    return 0;
}

ApiStatus ApiCallWindowProcA(CpuContext* context, const uint64_t* args) {
    return CallWindowProc(context, args);
}
ApiStatus ApiCallWindowProcW(CpuContext* context, const uint64_t* args) {
    return CallWindowProc(context, args);
}

ApiStatus ApiFindWindowA(CpuContext* context, const uint64_t* args) {
    return FindWindow(context, args, 0);
}
ApiStatus ApiFindWindowW(CpuContext* context, const uint64_t* args) {
    return FindWindow(context, args, kKindWide);
}
ApiStatus ApiFindWindowExA(CpuContext* context, const uint64_t* args) {
    return FindWindow(context, args, kKindEx);
}
ApiStatus ApiFindWindowExW(CpuContext* context, const uint64_t* args) {
    return FindWindow(context, args, kKindEx | kKindWide);
}

ApiStatus ApiGetWindowThreadProcessId(CpuContext* context, const uint64_t* args) {
    uint32_t thread;
    uint32_t process;
    WindowOwner(context, args[0], &thread, &process);
    context->gpr[kCpuRax] = thread;
    if (args[1])
        context->write(context, args[1], 4, &process);
    return 0;
}

ApiStatus ApiIsWindow(CpuContext* context, const uint64_t* args) {
    uint32_t thread;
    uint32_t process;
    WindowOwner(context, args[0], &thread, &process);
    context->gpr[kCpuRax] = thread != 0;
    return 0;
}

// Window records stay in use whatever is destroyed.
ApiStatus ApiDestroyWindow(CpuContext* context, const uint64_t* args) {
    const uint64_t offset = args[0] - kFirstWindow;
    context->gpr[kCpuRax] = 0;
    if (args[0] >= kFirstWindow && offset < kEmuWndClassSlots * kEmuWindowsPerClass)
        context->gpr[kCpuRax] = 1;
    else
        ApiStoreLastError(context, kErrorInvalidWindowHandle);
    return 0;
}

ApiStatus ApiGetDesktopWindow(CpuContext* context, const uint64_t*) {
    context->gpr[kCpuRax] = kDesktopWindow;
    return 0;
}

ApiStatus ApiCreateDialog(CpuContext* context, const uint64_t*) {
    context->gpr[kCpuRax] = kDialog;
    return 0;
}

ApiStatus ApiOpenDesktop(CpuContext* context, const uint64_t*) {
    context->gpr[kCpuRax] = kDesktop;
    return 0;
}

ApiStatus ApiCloseDesktop(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] = args[0] == kDesktop;
    return 0;
}
