// Keys read straight from the keyboard class devices with overlapped reads.
#include "native/console.h"
#include "native/console/keys.h"
#include "native/crt.h"
#include "nt/file.h"
#include "nt/sync.h"

namespace {

constexpr uint32_t kMaxKeyboards = 64;
constexpr ULONG kReadBytes = kConReadRecords * sizeof(KEYBOARD_INPUT_DATA);
static_assert(kConQueueRecords >= kMaxKeyboards * kConReadRecords);
constexpr int kFirstKeyboardTries = 20;
constexpr LONGLONG kFirstKeyboardRetry = -5000000;  // 500 ms

struct KeyboardDevice {
    HANDLE handle;
    HANDLE event;
    IO_STATUS_BLOCK io;
    bool pending;
    alignas(8) uint8_t buffer[160];
};

struct ConsoleKeyboards {
    KeyboardDevice devices[kMaxKeyboards];
    uint32_t count;
    ConKeyTranslator keys;
    int openCount;
    RTL_CRITICAL_SECTION lock;
    bool userAbort;  // Esc was pressed: the run winds down and stays stopped
};

// The process's keyboards, like the devices behind them.
ConsoleKeyboards g_keyboards{};

NTSTATUS OpenKeyboard(uint32_t number, HANDLE* handle) {
    char16_t name[32] = u"\\Device\\KeyboardClass";
    size_t length = 0;
    while (name[length] != 0) {
        ++length;
    }
    char16_t digits[10];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char16_t>(u'0' + number % 10);
        number /= 10;
    } while (number != 0);
    while (count > 0) {
        name[length++] = digits[--count];
    }
    name[length] = 0;
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK io{};
    return NtCreateFile(handle, SYNCHRONIZE | GENERIC_READ, &attributes, &io, nullptr, 0, 0,
                        FILE_OPEN, FILE_DIRECTORY_FILE, nullptr, 0);
}

// Ends the reads still pending; a read that completed meanwhile keeps its keys.
void CancelPendingReads(uint32_t issued) {
    for (uint32_t i = 0; i < issued; ++i) {
        KeyboardDevice& device = g_keyboards.devices[i];
        if (device.pending) {
            IO_STATUS_BLOCK cancel{};
            NtCancelIoFile(device.handle, &cancel);
            device.pending = false;
        }
    }
}

}  // namespace

bool ConOpenKeyboards() {
    ConsoleKeyboards& k = g_keyboards;
    if (k.openCount++ > 0) {
        return true;
    }
    k.count = 0;
    k.keys = ConKeyTranslator{};
    k.userAbort = false;
    for (uint32_t number = 0; number < kMaxKeyboards; ++number) {
        KeyboardDevice& device = k.devices[number];
        device = KeyboardDevice{};
        NTSTATUS status = OpenKeyboard(number, &device.handle);
        // The first keyboard may still be starting when the program runs at boot.
        for (int attempt = 1; number == 0 && !NT_SUCCESS(status) && attempt < kFirstKeyboardTries;
             ++attempt) {
            LARGE_INTEGER delay;
            delay.QuadPart = kFirstKeyboardRetry;
            NtDelayExecution(FALSE_B, &delay);
            status = OpenKeyboard(number, &device.handle);
        }
        if (!NT_SUCCESS(status)) {
            break;
        }
        if (!NT_SUCCESS(NtCreateEvent(&device.event, EVENT_ALL_ACCESS, nullptr,
                                      SynchronizationEvent, FALSE_B))) {
            NtClose(device.handle);
            device = KeyboardDevice{};
            break;
        }
        ++k.count;
    }
    RtlInitializeCriticalSection(&k.lock);
    return true;
}

void ConCloseKeyboards() {
    ConsoleKeyboards& k = g_keyboards;
    if (k.openCount == 0 || --k.openCount > 0) {
        return;
    }
    for (uint32_t i = 0; i < k.count; ++i) {
        NtClose(k.devices[i].event);
        NtClose(k.devices[i].handle);
        k.devices[i] = KeyboardDevice{};
    }
    k.count = 0;
    k.keys = ConKeyTranslator{};
    k.userAbort = false;
    RtlDeleteCriticalSection(&k.lock);
}

int ConCollectKeys(bool wait) {
    ConsoleKeyboards& k = g_keyboards;
    if (k.openCount == 0) {
        return -1;
    }
    RtlEnterCriticalSection(&k.lock);
    HANDLE events[kMaxKeyboards];
    ULONG waiting = 0;
    uint32_t issued = 0;
    uint32_t completed = 0;
    bool failed = false;
    // Keys the queue has no room for stay in the devices.
    if (ConQueueRoom(&k.keys) < kConReadRecords) {
        ConSettleQueue(&k.keys);
    }
    for (; issued < k.count && ConQueueRoom(&k.keys) >= (issued + 1) * kConReadRecords; ++issued) {
        KeyboardDevice& device = k.devices[issued];
        device.io = IO_STATUS_BLOCK{};
        NtResetEvent(device.event, nullptr);
        LARGE_INTEGER offset{};
        const NTSTATUS status = NtReadFile(device.handle, device.event, nullptr, nullptr,
                                           &device.io, device.buffer, kReadBytes, &offset, nullptr);
        if (status == STATUS_PENDING) {
            device.pending = true;
            events[waiting++] = device.event;
        } else if (NT_SUCCESS(status)) {
            device.io.Status = status;
            ++completed;
        } else {
            failed = true;
            break;
        }
    }
    if (!failed && completed == 0 && waiting > 0 && wait) {
        NtWaitForMultipleObjects(waiting, events, WaitAny, TRUE_B, nullptr);
    }
    CancelPendingReads(issued);
    int queued = 0;
    for (uint32_t i = 0; i < issued && !failed; ++i) {
        const KeyboardDevice& device = k.devices[i];
        if (device.io.Status == STATUS_CANCELLED) {
            continue;
        }
        if (!NT_SUCCESS(device.io.Status)) {
            failed = true;  // the end of the input among them
            break;
        }
        const ULONG_PTR bytes =
            device.io.Information < kReadBytes ? device.io.Information : kReadBytes;
        for (ULONG_PTR at = 0; at + sizeof(KEYBOARD_INPUT_DATA) <= bytes;
             at += sizeof(KEYBOARD_INPUT_DATA)) {
            KEYBOARD_INPUT_DATA record;
            CrtMemCpy(&record, device.buffer + at, sizeof record);
            if (ConQueueRecord(&k.keys, record)) {
                ++queued;
            }
        }
    }
    RtlLeaveCriticalSection(&k.lock);
    return failed ? -1 : queued;
}

uint8_t ConTranslateKey(bool consume, bool wait) {
    ConsoleKeyboards& k = g_keyboards;
    if (k.count == 0) {
        return kConNoKey;
    }
    RtlEnterCriticalSection(&k.lock);
    uint8_t character = kConNoKey;
    for (;;) {
        if (k.keys.pushedBack != kConNoKey) {
            character = ConTranslateQueued(&k.keys, consume);
            break;
        }
        const int collected = ConCollectKeys(wait && ConQueueEmpty(&k.keys));
        // Keys queued before the keyboard failed or its input ended are still given.
        character = ConTranslateQueued(&k.keys, consume);
        if (character != kConNoKey || !wait || collected < 0) {
            break;
        }
    }
    RtlLeaveCriticalSection(&k.lock);
    return character;
}

bool ConKeyPending() {
    return g_keyboards.count != 0 && ConTranslateKey(false, false) != kConNoKey;
}

uint8_t ConReadKey() {
    return g_keyboards.count != 0 ? ConTranslateKey(true, true) : kConNoKey;
}

bool ConIsUserAbort() {
    ConsoleKeyboards& k = g_keyboards;
    for (int drained = 0; drained < kConDrainLimit && !k.userAbort; ++drained) {
        const uint8_t key = ConTranslateKey(true, false);
        if (key == kConNoKey) {
            break;
        }
        k.userAbort = key == kConKeyEsc;
    }
    return k.userAbort;
}
