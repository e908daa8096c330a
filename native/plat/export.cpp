// REGEDIT4 export of a registry key and everything below it.
#include "native/crt.h"
#include "native/plat.h"
#include "native/plat/handle_steps.h"
#include "native/plat/internal.h"

namespace {

constexpr size_t kOutputBytes = 4096;
constexpr size_t kFirstBufferBytes = 1024;
constexpr size_t kNameBufferUnits = 1024;
constexpr size_t kSubkeyNameBytes = 1024;
// A line of hex bytes goes on in the next one once it has reached this column.
constexpr size_t kWrapColumn = 77;
constexpr ACCESS_MASK kKeyAccess = KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS;

// Buffered output that counts the columns of the current line and keeps the
// first write failure.
class RegWriter {
public:
    explicit RegWriter(HANDLE file) : file_(file) {}

    void Byte(uint8_t byte) {
        if (used_ == kOutputBytes) {
            Flush();
        }
        buffer_[used_++] = byte;
        column_ = byte == '\n' ? 0 : column_ + 1;
    }
    void Ascii(const char* text) {
        for (; *text != 0; ++text) {
            Byte(static_cast<uint8_t>(*text));
        }
    }
    void LineEnd() { Ascii("\r\n"); }
    void HexByte(uint8_t byte) {
        constexpr char kDigits[] = "0123456789abcdef";
        Byte(static_cast<uint8_t>(kDigits[byte >> 4]));
        Byte(static_cast<uint8_t>(kDigits[byte & 15]));
    }
    // Narrowed text between double quotes, with '"' and '\' escaped and LF
    // written as CR LF.
    void Quoted(const uint8_t* text, size_t count) {
        Byte('"');
        for (size_t i = 0; i < count; ++i) {
            if (text[i] == '\n') {
                LineEnd();
                continue;
            }
            if (text[i] == '"' || text[i] == '\\') {
                Byte('\\');
            }
            Byte(text[i]);
        }
        Byte('"');
    }
    void HexList(const uint8_t* bytes, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            HexByte(bytes[i]);
            if (i + 1 == count) {
                break;
            }
            Byte(',');
            if (column_ >= kWrapColumn) {
                Byte('\\');
                LineEnd();
                Ascii("  ");
            }
        }
    }
    NTSTATUS Flush() {
        if (used_ > 0 && NT_SUCCESS(status_)) {
            IO_STATUS_BLOCK io{};
            LARGE_INTEGER at{};
            at.QuadPart = offset_;
            status_ = NtWriteFile(file_, nullptr, nullptr, nullptr, &io, buffer_,
                                  static_cast<ULONG>(used_), &at, nullptr);
            if (NT_SUCCESS(status_) && io.Information != used_) {
                status_ = STATUS_DISK_FULL;
            }
            offset_ += static_cast<int64_t>(used_);
        }
        used_ = 0;
        return status_;
    }
    NTSTATUS status() const { return status_; }

private:
    HANDLE file_;
    uint8_t buffer_[kOutputBytes];
    size_t used_ = 0;
    size_t column_ = 0;
    int64_t offset_ = 0;
    NTSTATUS status_ = STATUS_SUCCESS;
};

// A heap buffer that grows to what it is asked to hold.
struct Buffer {
    uint8_t* data = nullptr;
    size_t size = 0;

    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { CrtFree(data); }
    bool Reserve(size_t bytes) {
        if (bytes <= size) {
            return true;
        }
        auto* grown = static_cast<uint8_t*>(CrtHeapRealloc(data, bytes));
        if (grown == nullptr) {
            return false;
        }
        data = grown;
        size = bytes;
        return true;
    }
};

// The full name of the key being written, cut back after each subkey.
struct KeyName {
    Buffer units;
    size_t length = 0;

    char16_t* text() { return reinterpret_cast<char16_t*>(units.data); }
    bool Append(const char16_t* part, size_t count) {
        const size_t needed = length + count + 1;
        const size_t capacity = units.size / sizeof(char16_t);
        if (needed > capacity &&
            !units.Reserve(sizeof(char16_t) * (needed > 2 * capacity ? needed : 2 * capacity))) {
            return false;
        }
        CrtMemCpy(text() + length, part, count * sizeof(char16_t));
        length += count;
        text()[length] = 0;
        return true;
    }
};

struct Export {
    RegWriter* out;
    KeyName name;
    Buffer value;
    Buffer ansi;
    // One subkey record, shared by every level: each level copies the name
    // before it goes deeper, so deep trees cost little stack.
    Buffer subkey;
};

// Names and texts go out in the system's ANSI code page.
bool WriteQuoted(Export* state, const char16_t* text, size_t units) {
    if (!state->ansi.Reserve(units)) {
        return false;
    }
    ULONG count = 0;
    RtlUnicodeToMultiByteN(reinterpret_cast<CHAR*>(state->ansi.data),
                           static_cast<ULONG>(state->ansi.size), &count, text,
                           static_cast<ULONG>(units * sizeof(char16_t)));
    state->out->Quoted(state->ansi.data, count);
    return true;
}

bool WriteValue(Export* state, const KEY_VALUE_FULL_INFORMATION* record) {
    RegWriter* out = state->out;
    const auto* base = reinterpret_cast<const uint8_t*>(record);
    const uint8_t* data = base + record->DataOffset;
    if (record->NameLength == 0) {
        out->Byte('@');
    } else if (!WriteQuoted(state, record->Name, record->NameLength / sizeof(char16_t))) {
        return false;
    }
    out->Byte('=');
    if (record->Type == REG_SZ) {
        const auto* text = reinterpret_cast<const char16_t*>(data);
        size_t units = 0;
        const size_t limit = record->DataLength / sizeof(char16_t);
        while (units < limit && text[units] != 0) {
            ++units;
        }
        if (!WriteQuoted(state, text, units)) {
            return false;
        }
    } else if (record->Type == REG_DWORD && record->DataLength == 4) {
        uint32_t number = 0;
        CrtMemCpy(&number, data, 4);
        out->Ascii("dword:");
        for (int shift = 24; shift >= 0; shift -= 8) {
            out->HexByte(static_cast<uint8_t>(number >> shift));
        }
    } else {
        if (record->Type == REG_BINARY) {
            out->Ascii("hex:");
        } else {
            char16_t type[12];
            plat::FormatText(type, 12, u"%x", record->Type);
            out->Ascii("hex(");
            for (const char16_t* digit = type; *digit != 0; ++digit) {
                out->Byte(static_cast<uint8_t>(*digit));
            }
            out->Ascii("):");
        }
        out->HexList(data, record->DataLength);
    }
    out->LineEnd();
    return true;
}

// Every value of the key, in enumeration order.
NTSTATUS WriteValues(Export* state, HANDLE key) {
    for (ULONG index = 0;; ++index) {
        ULONG needed = 0;
        NTSTATUS status = STATUS_SUCCESS;
        // A value that grows between the calls is read again at its new size.
        for (int attempt = 0; attempt < 4; ++attempt) {
            status = NtEnumerateValueKey(key, index, KeyValueFullInformation, state->value.data,
                                         static_cast<ULONG>(state->value.size), &needed);
            if (status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL) {
                break;
            }
            if (!state->value.Reserve(needed)) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
        }
        if (status == STATUS_NO_MORE_ENTRIES) {
            return STATUS_SUCCESS;
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        const auto* record = reinterpret_cast<const KEY_VALUE_FULL_INFORMATION*>(state->value.data);
        const size_t size = needed < state->value.size ? needed : state->value.size;
        const size_t name_end = offsetof(KEY_VALUE_FULL_INFORMATION, Name) + record->NameLength;
        if (name_end > size || record->DataOffset > size ||
            record->DataLength > size - record->DataOffset) {
            return STATUS_REGISTRY_CORRUPT;
        }
        if (!WriteValue(state, record)) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
}

NTSTATUS ExportKey(Export* state, HANDLE root, const char16_t* path, size_t units);

// Every subkey, depth first; one that refuses access is left out.
NTSTATUS WriteSubkeys(Export* state, HANDLE key) {
    for (ULONG index = 0;; ++index) {
        ULONG written = 0;
        const NTSTATUS status = NtEnumerateKey(key, index, KeyBasicInformation, state->subkey.data,
                                               static_cast<ULONG>(state->subkey.size), &written);
        if (status == STATUS_NO_MORE_ENTRIES) {
            return STATUS_SUCCESS;
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        const auto* record = reinterpret_cast<const KEY_BASIC_INFORMATION*>(state->subkey.data);
        if (record->NameLength > kSubkeyNameBytes) {
            return STATUS_REGISTRY_CORRUPT;
        }
        const size_t kept = state->name.length;
        const NTSTATUS sub =
            ExportKey(state, key, record->Name, record->NameLength / sizeof(char16_t));
        state->name.length = kept;
        state->name.text()[kept] = 0;
        if (!NT_SUCCESS(sub) && sub != STATUS_ACCESS_DENIED) {
            return sub;
        }
    }
}

NTSTATUS ExportKey(Export* state, HANDLE root, const char16_t* path, size_t units) {
    char16_t* relative = plat::CopyText(path, units);
    if (relative == nullptr || !state->name.Append(u"\\", 1) || !state->name.Append(path, units)) {
        CrtFree(relative);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    HANDLE key = nullptr;
    NTSTATUS status = PlatRegOpenKey(root, relative, kKeyAccess, &key);
    CrtFree(relative);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    RegWriter* out = state->out;
    out->Byte('[');
    for (size_t i = 0; i < state->name.length; ++i) {
        out->Byte(static_cast<uint8_t>(state->name.text()[i]));
    }
    out->Byte(']');
    out->LineEnd();
    status = WriteValues(state, key);
    out->LineEnd();
    if (NT_SUCCESS(status)) {
        status = WriteSubkeys(state, key);
    }
    NtClose(key);
    return status;
}

}  // namespace

NTSTATUS PlatRegExportKey(HANDLE root, const char16_t* key_path, const char16_t* file_path) {
    if (file_path == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Made in its folder, held, whose entries are flushed with it: the
    // file's name is on the disk before the caller changes what it backs.
    PlatPlace place{};
    NTSTATUS status = PlatOpenPlace(&place, file_path, nullptr, true);
    HANDLE file = nullptr;
    if (NT_SUCCESS(status)) {
        status = PlatCreatePlainFileAt(&file, place, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                       FILE_OVERWRITE_IF);
    }
    if (!NT_SUCCESS(status)) {
        PlatClosePlace(&place);
        return status;
    }
    RegWriter out(file);
    Export state{&out, {}, {}, {}, {}};
    if (!state.name.units.Reserve(kNameBufferUnits * sizeof(char16_t)) ||
        !state.value.Reserve(kFirstBufferBytes) || !state.ansi.Reserve(kFirstBufferBytes) ||
        !state.subkey.Reserve(offsetof(KEY_BASIC_INFORMATION, Name) + kSubkeyNameBytes)) {
        NtClose(file);
        PlatClosePlace(&place);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const char16_t* root_name = root == kPlatHkeyLocalMachine  ? u"HKEY_LOCAL_MACHINE"
                                : root == kPlatHkeyCurrentUser ? u"HKEY_CURRENT_USER"
                                                               : u"";
    state.name.Append(root_name, plat::TextLength(root_name));
    const char16_t* path = key_path != nullptr ? key_path : u"";
    while (*path == '\\') {
        ++path;
    }
    out.Ascii("REGEDIT4");
    out.LineEnd();
    out.LineEnd();
    status = ExportKey(&state, root, path, plat::TextLength(path));
    NTSTATUS written = out.Flush();
    if (NT_SUCCESS(written)) {
        // A backup is one only once it is on the disk, its name too: the
        // repair it is taken for may reach the disk first.
        written = plat::FlushThrough(file);
    }
    if (NT_SUCCESS(written)) {
        written = plat::FlushFolder(place.folder);
    }
    if (NT_SUCCESS(status)) {
        status = written;
    }
    NtClose(file);
    PlatClosePlace(&place);
    return status;
}
