// The keyboard class device \Device\KeyboardClass0 over the process's
// standard input. A terminal is read key by key (non-canonical, no echo, in
// the foreground process group only), with the byte sequences of the cursor
// and function keys; a pipe or a file gives one key press per byte. Every
// key press becomes make and break records.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "nt/device.h"
#include "nt/posix/device.h"
#include "nt/posix/file.h"

namespace standin {
namespace {

constexpr int kInput = 0;
constexpr ULONG kRecordSize = sizeof(KEYBOARD_INPUT_DATA);
// The records the device keeps, as many as a keyboard class device's buffer
// holds by default; what comes while it is full is lost, as there.
constexpr size_t kBufferRecords = 100;
// Three modifiers pressed and let go around the key.
constexpr size_t kMostRecordsPerByte = 8;

// Make codes of the US layout.
constexpr uint8_t kEsc = 0x01;
constexpr uint8_t kBackspace = 0x0E;
constexpr uint8_t kTab = 0x0F;
constexpr uint8_t kEnter = 0x1C;
constexpr uint8_t kCtrl = 0x1D;
constexpr uint8_t kLeftShift = 0x2A;
constexpr uint8_t kAlt = 0x38;
constexpr uint8_t kSpace = 0x39;
constexpr uint8_t kF1 = 0x3B;
constexpr uint8_t kF6 = 0x40;
constexpr uint8_t kF11 = 0x57;
constexpr uint8_t kF12 = 0x58;
constexpr uint8_t kHome = 0x47;
constexpr uint8_t kUp = 0x48;
constexpr uint8_t kPageUp = 0x49;
constexpr uint8_t kLeft = 0x4B;
constexpr uint8_t kRight = 0x4D;
constexpr uint8_t kEnd = 0x4F;
constexpr uint8_t kDown = 0x50;
constexpr uint8_t kPageDown = 0x51;
constexpr uint8_t kInsert = 0x52;
constexpr uint8_t kDelete = 0x53;

constexpr unsigned kShift = 1;
constexpr unsigned kAltDown = 2;
constexpr unsigned kCtrlDown = 4;

// The rows of printable keys, unshifted and shifted, and their first make code.
struct KeyRow {
    std::string_view plain;
    std::string_view shifted;
    uint8_t first;
};
constexpr KeyRow kRows[] = {
    {"1234567890-=", "!@#$%^&*()_+", 0x02},
    {"qwertyuiop[]", "QWERTYUIOP{}", 0x10},
    {"asdfghjkl;'`", "ASDFGHJKL:\"~", 0x1E},
    {"\\zxcvbnm,./", "|ZXCVBNM<>?", 0x2B},
};

// The device's buffer: a ring of records.
class RecordBuffer {
public:
    size_t Size() const { return count_; }
    bool Empty() const { return count_ == 0; }
    size_t Room() const { return kBufferRecords - count_; }
    // Lost when the buffer is full.
    void Push(const KEYBOARD_INPUT_DATA& record) {
        if (count_ < kBufferRecords) {
            records_[(head_ + count_++) % kBufferRecords] = record;
        }
    }
    KEYBOARD_INPUT_DATA Pop() {
        const KEYBOARD_INPUT_DATA record = records_[head_];
        head_ = (head_ + 1) % kBufferRecords;
        --count_;
        return record;
    }

private:
    KEYBOARD_INPUT_DATA records_[kBufferRecords];
    size_t head_ = 0;
    size_t count_ = 0;
};

struct Key {
    uint8_t make;
    unsigned modifiers;
    bool extended;  // a gray key: its records carry KEY_E0
};

std::optional<Key> KeyOfByte(unsigned char c) {
    switch (c) {
        case '\r':
        case '\n':
            return Key{kEnter, 0, false};
        case 0x1B:
            return Key{kEsc, 0, false};
        case 0x08:
        case 0x7F:
            return Key{kBackspace, 0, false};
        case '\t':
            return Key{kTab, 0, false};
        case ' ':
            return Key{kSpace, 0, false};
        default:
            break;
    }
    if (c >= 0x01 && c <= 0x1A) {
        std::optional<Key> letter = KeyOfByte(static_cast<unsigned char>('a' + c - 1));
        letter->modifiers = kCtrlDown;
        return letter;
    }
    for (const KeyRow& row : kRows) {
        if (const size_t at = row.plain.find(static_cast<char>(c)); at != std::string_view::npos) {
            return Key{static_cast<uint8_t>(row.first + at), 0, false};
        }
        if (const size_t at = row.shifted.find(static_cast<char>(c));
            at != std::string_view::npos) {
            return Key{static_cast<uint8_t>(row.first + at), kShift, false};
        }
    }
    return std::nullopt;
}

void Press(RecordBuffer* out, const Key& key) {
    const auto record = [&](uint8_t make, USHORT flags) {
        out->Push(KEYBOARD_INPUT_DATA{0, make, flags, 0, 0});
    };
    const std::pair<unsigned, uint8_t> modifiers[] = {
        {kShift, kLeftShift}, {kCtrlDown, kCtrl}, {kAltDown, kAlt}};
    for (const auto& [bit, make] : modifiers) {
        if ((key.modifiers & bit) != 0) {
            record(make, KEY_MAKE);
        }
    }
    const USHORT e0 = key.extended ? KEY_E0 : 0;
    record(key.make, KEY_MAKE | e0);
    record(key.make, KEY_BREAK | e0);
    for (auto it = std::rbegin(modifiers); it != std::rend(modifiers); ++it) {
        if ((key.modifiers & it->first) != 0) {
            record(it->second, KEY_BREAK);
        }
    }
}

// The key of "ESC [ n ~".
std::optional<Key> KeyOfTilde(unsigned number) {
    switch (number) {
        case 1:
        case 7:
            return Key{kHome, 0, true};
        case 2:
            return Key{kInsert, 0, true};
        case 3:
            return Key{kDelete, 0, true};
        case 4:
        case 8:
            return Key{kEnd, 0, true};
        case 5:
            return Key{kPageUp, 0, true};
        case 6:
            return Key{kPageDown, 0, true};
        case 23:
            return Key{kF11, 0, false};
        case 24:
            return Key{kF12, 0, false};
        default:
            break;
    }
    if (number >= 11 && number <= 15) {
        return Key{static_cast<uint8_t>(kF1 + number - 11), 0, false};
    }
    if (number >= 17 && number <= 21) {
        return Key{static_cast<uint8_t>(kF6 + number - 17), 0, false};
    }
    return std::nullopt;
}

std::optional<Key> KeyOfFinal(char introducer, char final) {
    switch (final) {
        case 'A':
            return Key{kUp, 0, true};
        case 'B':
            return Key{kDown, 0, true};
        case 'C':
            return Key{kRight, 0, true};
        case 'D':
            return Key{kLeft, 0, true};
        case 'H':
            return Key{kHome, 0, true};
        case 'F':
            return Key{kEnd, 0, true};
        default:
            break;
    }
    if (introducer == 'O' && final >= 'P' && final <= 'S') {
        return Key{static_cast<uint8_t>(kF1 + (final - 'P')), 0, false};
    }
    return std::nullopt;
}

// Decodes one escape sequence at `at` (the ESC); the length taken, 0 when
// what is there is not a whole sequence.
size_t DecodeSequence(std::string_view bytes, size_t at, RecordBuffer* out) {
    if (at + 2 >= bytes.size() || (bytes[at + 1] != '[' && bytes[at + 1] != 'O')) {
        return 0;
    }
    const char introducer = bytes[at + 1];
    // The console's F1-F5: ESC [ [ A..E.
    if (introducer == '[' && bytes[at + 2] == '[') {
        if (at + 3 >= bytes.size()) {
            return 0;
        }
        if (bytes[at + 3] >= 'A' && bytes[at + 3] <= 'E') {
            Press(out, Key{static_cast<uint8_t>(kF1 + (bytes[at + 3] - 'A')), 0, false});
        }
        return 4;
    }
    unsigned params[2] = {0, 0};
    size_t count = 0;
    size_t i = at + 2;
    for (; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c >= '0' && c <= '9') {
            params[std::min<size_t>(count, 1)] = std::min(
                params[std::min<size_t>(count, 1)] * 10 + static_cast<unsigned>(c - '0'), 1000u);
        } else if (c == ';') {
            ++count;
        } else {
            break;
        }
    }
    if (i >= bytes.size()) {
        return 0;
    }
    const char final = bytes[i];
    if (final < 0x40 || final > 0x7E) {
        return i + 1 - at;  // not a sequence of keys: dropped
    }
    std::optional<Key> key = final == '~' ? KeyOfTilde(params[0]) : KeyOfFinal(introducer, final);
    if (key) {
        // "1;5A": the second number is 1 + shift 1, alt 2, ctrl 4.
        if (params[1] >= 2) {
            key->modifiers = (params[1] - 1) & (kShift | kAltDown | kCtrlDown);
        }
        Press(out, *key);
    }
    return i + 1 - at;
}

void DecodeBytes(std::string_view bytes, bool terminal, RecordBuffer* out) {
    size_t at = 0;
    while (at < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[at]);
        if (terminal && c == 0x1B) {
            // A sequence arrives whole from the terminal; an ESC that starts
            // none is the Esc key.
            if (const size_t taken = DecodeSequence(bytes, at, out); taken != 0) {
                at += taken;
                continue;
            }
        }
        if (const std::optional<Key> key = KeyOfByte(c); key) {
            Press(out, *key);
        }
        ++at;  // other bytes (beyond ASCII) are no key of this layout
    }
}

// The terminal mode to put back: process-wide, since a signal handler and
// an exit handler put it back too.
termios g_saved_mode;
volatile sig_atomic_t g_mode_changed = 0;
bool g_hooks_installed = false;

void RestoreTerminal() {
    if (g_mode_changed == 0) {
        return;
    }
    // From the background, changing the mode would stop the process.
    sigset_t block;
    sigset_t old;
    sigemptyset(&block);
    sigaddset(&block, SIGTTOU);
    sigprocmask(SIG_BLOCK, &block, &old);
    tcsetattr(kInput, TCSANOW, &g_saved_mode);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    g_mode_changed = 0;
}

void RestoreAndRaise(int signal_number) {
    RestoreTerminal();
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

void InstallRestoreHooks() {
    if (g_hooks_installed) {
        return;
    }
    g_hooks_installed = true;
    std::atexit(RestoreTerminal);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        // A handler of the program's own is left alone.
        if (sigaction(signal_number, nullptr, &current) == 0 &&
            (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL) {
            struct sigaction restore {};
            restore.sa_handler = RestoreAndRaise;
            sigemptyset(&restore.sa_mask);
            sigaction(signal_number, &restore, nullptr);
        }
    }
}

void EnterKeyMode() {
    if (g_mode_changed != 0) {
        return;
    }
    termios mode{};
    if (tcgetattr(kInput, &mode) != 0) {
        return;
    }
    g_saved_mode = mode;
    // Keys one by one and unechoed; ISIG and output processing stay, so
    // Ctrl-C and line output work as before.
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    InstallRestoreHooks();
    if (tcsetattr(kInput, TCSANOW, &mode) == 0) {
        g_mode_changed = 1;
    }
}

enum class Source : uint8_t { Unknown, Terminal, Stream };

struct KeyboardDevice : Object {
    KeyboardDevice();
    Source source = Source::Unknown;
    RecordBuffer records;
    bool ended = false;
    uint32_t open_files = 0;
};

// Takes in what the input has ready, without waiting, when fewer than
// `wanted` records wait: one read, so that an endless input costs each call
// the same. False when the input cannot be read now (a terminal of another
// process group): nothing to poll.
bool ReadInput(KeyboardDevice& device, size_t wanted) {
    if (device.ended || device.records.Size() >= wanted) {
        return true;
    }
    if (device.source == Source::Unknown) {
        device.source = isatty(kInput) != 0 ? Source::Terminal : Source::Stream;
    }
    const bool terminal = device.source == Source::Terminal;
    if (terminal) {
        if (tcgetpgrp(kInput) != getpgrp()) {
            return false;
        }
        EnterKeyMode();
    }
    // A stream is read only as far as its keys fit, so that none is lost; a
    // terminal whole, so that its sequences stay whole.
    char chunk[4096];
    const size_t most = terminal ? sizeof(chunk) : device.records.Room() / kMostRecordsPerByte;
    pollfd ready{kInput, POLLIN, 0};
    if (most == 0 || poll(&ready, 1, 0) <= 0 ||
        (ready.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        return true;
    }
    const ssize_t got = read(kInput, chunk, most);
    if (got < 0) {
        // A terminal gone to the background or hung up gives nothing now.
        device.ended = !terminal && errno != EINTR && errno != EAGAIN;
    } else if (got == 0) {
        device.ended = true;
    } else {
        DecodeBytes(std::string_view(chunk, static_cast<size_t>(got)), terminal, &device.records);
    }
    return true;
}

// Moves whole records into the caller's buffer; the bytes moved.
ULONG TakeRecords(KeyboardDevice& device, void* buffer, ULONG length) {
    auto* out = static_cast<uint8_t*>(buffer);
    ULONG done = 0;
    while (!device.records.Empty() && done + kRecordSize <= length) {
        const KEYBOARD_INPUT_DATA record = device.records.Pop();
        std::memcpy(out + done, &record, kRecordSize);
        done += kRecordSize;
    }
    return done;
}

struct KeyboardFile : DeviceFile {
    KeyboardFile();
};

struct KeyboardRead : PendingIo {
    void Advance(Kernel& k) override {
        const bool pollable = ReadInput(*device, length / kRecordSize);
        if (!device->records.Empty()) {
            EndPendingIo(k, this, STATUS_SUCCESS, TakeRecords(*device, buffer, length));
        } else if (device->ended) {
            EndPendingIo(k, this, STATUS_END_OF_FILE, 0);
        } else {
            input_fd = pollable ? kInput : -1;
        }
    }
    // Records are taken only as a read completes: a pending one holds none,
    // so nothing has to go back and no key is lost.
    void Cancel(Kernel&) override {}

    KeyboardDevice* device = nullptr;
    void* buffer = nullptr;
    ULONG length = 0;
};

NTSTATUS ReadKeyboard(Kernel& k, Object* object, ACCESS_MASK access, Object* event,
                      IO_STATUS_BLOCK* io, void* buffer, ULONG length) {
    if ((access & FILE_READ_DATA) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    if (length < kRecordSize) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto& device = *static_cast<KeyboardDevice*>(static_cast<KeyboardFile*>(object)->device);
    const bool pollable = ReadInput(device, length / kRecordSize);
    if (!device.records.Empty()) {
        io->Information = TakeRecords(device, buffer, length);
        return STATUS_SUCCESS;
    }
    if (device.ended) {
        return STATUS_END_OF_FILE;  // every time: no more keys will come
    }
    auto request = std::make_unique<KeyboardRead>();
    request->file = object;
    request->event = event;
    if (event != nullptr) {
        Reference(event);
    }
    request->io = io;
    request->input_fd = pollable ? kInput : -1;
    request->device = &device;
    request->buffer = buffer;
    request->length = length;
    k.pending.push_back(std::move(request));
    return STATUS_PENDING;
}

bool KeyboardFileSignalled(Kernel& k, Object* object) {
    for (const auto& request : k.pending) {
        if (request->file == object) {
            return false;
        }
    }
    return true;
}

void DestroyKeyboardFile(Kernel& k, Object* object) {
    auto* file = static_cast<KeyboardFile*>(object);
    DropPendingIo(k, file);
    auto* device = static_cast<KeyboardDevice*>(file->device);
    if (device != nullptr && --device->open_files == 0) {
        RestoreTerminal();
    }
    CloseDeviceFile(k, file);
}

const ObjectType kKeyboardFileType = {.name = u"File",
                                      .destroy = DestroyKeyboardFile,
                                      .signalled = KeyboardFileSignalled,
                                      .read = ReadKeyboard};

KeyboardFile::KeyboardFile() : DeviceFile(&kKeyboardFileType) {}

NTSTATUS OpenKeyboard(Kernel& k, Object* object, std::u16string_view remainder,
                      const CreateRequest& request) {
    const NTSTATUS status = OpenDeviceFile(k, object, new KeyboardFile, remainder, request);
    if (NT_SUCCESS(status)) {
        ++static_cast<KeyboardDevice*>(object)->open_files;
    }
    return status;
}

const ObjectType kKeyboardDeviceType = {.name = u"Device",
                                        .destroy = [](Kernel&, Object* object) { delete object; },
                                        .create = OpenKeyboard};

KeyboardDevice::KeyboardDevice() : Object(&kKeyboardDeviceType) {}

}  // namespace

void AddKeyboardDevices(Kernel& k) {
    // A test facility: a machine without a keyboard.
    if (Setting(k, "keyboard", "on") == "hidden") {
        return;
    }
    auto* keyboard = new KeyboardDevice;
    keyboard->name = u"\\Device\\KeyboardClass0";
    InsertName(k, keyboard);
}

}  // namespace standin
