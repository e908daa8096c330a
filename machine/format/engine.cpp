// The guest formatter: readers over guest text in page-bounded pieces, a
// writer that flushes in pieces within the capacity, and the directive
// state machine. Characters go through it as UTF-16 units: 8-bit text is
// read as code page 1252 and written so, a unit it lacks as '?'.
#include "machine/format.h"

#include <cstring>

#include "machine/format/conversion.h"
#include "machine/text.h"

namespace {

constexpr uint32_t kPiece = 256;
constexpr uint32_t kPageSize = 0x1000;
constexpr uint32_t kDirectiveLimit = 31;  // "%" included

struct TextReader {
    uint8_t buffer[kPiece + 2];
    uint16_t host[kFormatConversionLimit + 2];  // a conversion's text
    uint32_t left;                              // bytes, or host units
    uint32_t position;
    uint32_t width;
    uint64_t address;  // of the next unread guest byte
    bool fromGuest;    // false for a converted number
};

struct TextWriter {
    uint8_t buffer[kPiece + 2];
    uint32_t buffered;
    uint32_t width;
    uint32_t capacity;  // bytes left
    uint64_t address;
};

bool IsLongMode(const CpuContext* context) {
    return context->mode == kCpuModeLong;
}

// A 64-bit argument of a 32-bit caller takes two slots.
CpuStatus ReadArgument(CpuContext* context, uint64_t* address, uint64_t* value,
                       uint32_t bits = 32) {
    const uint32_t size = IsLongMode(context) || bits == 64 ? 8 : 4;
    uint64_t slot = 0;
    if (CpuStatus status = context->read(context, *address, size, &slot))
        return status;
    *address += size;
    *value = slot;
    return kCpuStatusDone;
}

void StartGuestText(TextReader* reader, uint64_t address, uint32_t width) {
    reader->left = reader->position = 0;
    reader->width = width;
    reader->address = address;
    reader->fromGuest = true;
}

void StartHostText(TextReader* reader, const char* text, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i)
        reader->host[i] = static_cast<uint8_t>(text[i]);
    reader->host[length] = 0;
    reader->left = length + 1;
    reader->position = 0;
    reader->width = 1;
    reader->fromGuest = false;
}

// A refill never crosses a page, except that a UTF-16 unit straddling one is
// read whole: it needs both pages anyway, and an odd count would leave half
// a unit in the buffer.
CpuStatus ReadCharacter(CpuContext* context, TextReader* reader, uint16_t* character) {
    if (!reader->fromGuest) {
        *character = reader->left ? reader->host[reader->position++] : 0;
        reader->left -= reader->left ? 1 : 0;
        return kCpuStatusDone;
    }
    if (reader->left < reader->width) {
        uint32_t count = kPageSize - static_cast<uint32_t>(reader->address & (kPageSize - 1));
        if (count > kPiece)
            count = kPiece;
        count += count % reader->width;
        std::memset(reader->buffer, 0, sizeof(reader->buffer));
        if (CpuStatus status = context->read(context, reader->address, count, reader->buffer))
            return status;
        reader->address += count;
        reader->left = count;
        reader->position = 0;
    }
    const uint8_t* at = reader->buffer + reader->position;
    *character =
        reader->width == 2 ? static_cast<uint16_t>(at[0] | at[1] << 8) : EmuAnsiToWide(at[0]);
    reader->position += reader->width;
    reader->left -= reader->width;
    return kCpuStatusDone;
}

// Bytes beyond the capacity are dropped.
CpuStatus Flush(CpuContext* context, TextWriter* writer) {
    const uint32_t count =
        writer->buffered < writer->capacity ? writer->buffered : writer->capacity;
    writer->buffered = 0;
    if (count == 0)
        return kCpuStatusDone;
    if (CpuStatus status = context->write(context, writer->address, count, writer->buffer))
        return status;
    writer->capacity -= count;
    writer->address += count;
    return kCpuStatusDone;
}

CpuStatus Put(CpuContext* context, TextWriter* writer, uint16_t character) {
    if (writer->width == 2) {
        writer->buffer[writer->buffered++] = static_cast<uint8_t>(character);
        writer->buffer[writer->buffered++] = static_cast<uint8_t>(character >> 8);
    } else if (!EmuWideToAnsi(character, true, &writer->buffer[writer->buffered++])) {
        writer->buffer[writer->buffered - 1] = '?';
    }
    return writer->buffered >= kPiece ? Flush(context, writer) : kCpuStatusDone;
}

bool IsDigit(uint16_t c) {
    return c >= '0' && c <= '9';
}

bool IsOneOf(uint16_t c, const char* set) {
    return c != 0 && c < 0x80 && std::strchr(set, static_cast<char>(c)) != nullptr;
}

enum State { kText, kFlags, kWidth, kPrecision, kBraces, kSize, kArgument };

// What a size prefix (h, l, ll, w, I, I32, I64) says: the bits of an integer
// argument and, for s, the width of its text (0: the conversion's own).
struct Size {
    uint32_t bits;
    uint32_t textWidth;
};

class Engine {
public:
    Engine(CpuContext* context, uint8_t wide, uint64_t output, uint32_t capacity, uint64_t format,
           uint64_t arguments)
        : context_(context), arguments_(arguments) {
        StartGuestText(&format_, format, wide ? 2 : 1);
        writer_.width = wide ? 2 : 1;
        writer_.capacity = capacity;
        writer_.address = output;
    }

    CpuStatus Run(uint32_t* produced) {
        for (;;) {
            uint16_t c = 0;
            if (CpuStatus status =
                    ReadCharacter(context_, state_ == kArgument ? &argument_ : &format_, &c))
                return status;
            if (c == 0) {
                if (state_ != kArgument)
                    break;
                state_ = kText;
                continue;
            }
            if (CpuStatus status = Step(c))
                return status;
        }
        // The terminator is written when it fits and counted in no result.
        if (CpuStatus status = Put(context_, &writer_, 0))
            return status;
        if (CpuStatus status = Flush(context_, &writer_))
            return status;
        *produced = count_;
        return kCpuStatusDone;
    }

private:
    CpuStatus Write(uint16_t c) {
        ++count_;
        return Put(context_, &writer_, c);
    }

    // False when the directive would grow too long: it is abandoned.
    bool Append(uint16_t c) {
        if (length_ >= kDirectiveLimit) {
            state_ = kText;
            return false;
        }
        directive_[length_++] = static_cast<char>(c);
        return true;
    }

    CpuStatus Step(uint16_t c) {
        switch (state_) {
            case kText:
                if (c != '%')
                    return Write(c);
                directive_[0] = '%';
                length_ = 1;
                state_ = kFlags;
                return kCpuStatusDone;
            case kFlags:
                if (IsOneOf(c, " +-0")) {
                    Append(c);
                    return kCpuStatusDone;
                }
                if (c == '%' && length_ == 1) {
                    state_ = kText;
                    return Write('%');
                }
                if (c == '#') {
                    state_ = kWidth;
                    if (CpuStatus status = Write('0'))
                        return status;
                    return Write('x');
                }
                return Width(c);
            case kWidth:
                return Width(c);
            case kPrecision:
                if (IsDigit(c)) {
                    Append(c);
                    return kCpuStatusDone;
                }
                return Other(c);
            case kBraces:
                if (c == '}')
                    return Conversion(c);
                Append(c);
                return kCpuStatusDone;
            case kSize:
                return SizedConversion(c);
            case kArgument:
                return Write(c);
        }
        return kCpuStatusDone;
    }

    CpuStatus Width(uint16_t c) {
        if (IsDigit(c)) {
            Append(c);
        } else if (c == '.') {
            if (Append(c))
                state_ = kPrecision;
        } else {
            return Other(c);
        }
        return kCpuStatusDone;
    }

    CpuStatus Other(uint16_t c) {
        if (c != '{')
            return Conversion(c);
        if (Append(c))
            state_ = kBraces;
        return kCpuStatusDone;
    }

    CpuStatus Conversion(uint16_t c) {
        size_ = {32, 0};
        if (IsOneOf(c, "hlwI"))
            return SizePrefix(c);
        if (IsOneOf(c, "AXacdioux"))
            return Number(c);
        if (c == 's' || c == 'S')
            return String(StringWidth(c));
        if (c == 'p')
            return Pointer();
        state_ = kText;
        return Write(c);
    }

    // The prefix letters gather in the directive; "I" waits for "32" or
    // "64" and means the caller's pointer size without them.
    CpuStatus SizePrefix(uint16_t c) {
        if (!Append(c))
            return kCpuStatusDone;
        state_ = kSize;
        switch (c) {
            case 'h':
                size_ = {16, 1};
                break;
            case 'l':
            case 'w':
                size_ = {32, 2};
                break;
            default:
                size_ = {IsLongMode(context_) ? 64u : 32u, 0};
                break;
        }
        return kCpuStatusDone;
    }

    CpuStatus SizedConversion(uint16_t c) {
        const char last = directive_[length_ - 1];
        if (c == 'l' && last == 'l' && directive_[length_ - 2] != 'l') {
            const CpuStatus status = SizePrefix(c);
            size_ = {64, 0};  // "ll"
            return status;
        }
        if ((last == 'I' && (c == '3' || c == '6')) || (last == '3' && c == '2') ||
            (last == '6' && c == '4')) {
            if (c == '2' || c == '4')
                size_.bits = c == '2' ? 32 : 64;
            Append(c);
            return kCpuStatusDone;
        }
        if (last != '3' && last != '6') {
            if (IsOneOf(c, "AXacdioux"))
                return Number(c);
            if (c == 's' || c == 'S')
                return String(size_.textWidth ? size_.textWidth : StringWidth(c));
        }
        state_ = kText;
        return Write(c);
    }

    // %s is text of the format's width, %S of the other one.
    uint32_t StringWidth(uint16_t c) const { return c == 's' ? format_.width : 3 - format_.width; }

    CpuStatus Number(uint16_t c) {
        if (!Append(c))
            return kCpuStatusDone;
        uint64_t value = 0;
        if (CpuStatus status = ReadArgument(context_, &arguments_, &value, size_.bits))
            return status;
        char text[kFormatConversionLimit + 1];
        const uint32_t length = FormatConversion(directive_, length_, value, size_.bits, text);
        StartHostText(&argument_, text, length);
        // %c's character is a unit of the format's width, or of its prefix's,
        // beside its padding.
        if (c == 'c' && length) {
            const uint32_t width = size_.textWidth ? size_.textWidth : format_.width;
            const uint32_t at = std::memchr(directive_, '-', length_) ? 0 : length - 1;
            argument_.host[at] = width == 2 ? static_cast<uint16_t>(value)
                                            : EmuAnsiToWide(static_cast<uint8_t>(value));
        }
        state_ = kArgument;
        return kCpuStatusDone;
    }

    CpuStatus String(uint32_t width) {
        uint64_t address = 0;
        if (CpuStatus status = ReadArgument(context_, &arguments_, &address))
            return status;
        // The C run-time prints a null string as "(null)" rather than faulting.
        if (address == 0)
            StartHostText(&argument_, "(null)", 6);
        else
            StartGuestText(&argument_, address, width);
        state_ = kArgument;
        return kCpuStatusDone;
    }

    // "%016I64X" for a 64-bit caller, "%08lX" otherwise, whatever the directive.
    CpuStatus Pointer() {
        uint64_t value = 0;
        if (CpuStatus status = ReadArgument(context_, &arguments_, &value))
            return status;
        const uint32_t digits = IsLongMode(context_) ? 16 : 8;
        char text[16];
        for (uint32_t i = 0; i < digits; ++i)
            text[i] = "0123456789ABCDEF"[(value >> (4 * (digits - 1 - i))) & 0xF];
        StartHostText(&argument_, text, digits);
        state_ = kArgument;
        return kCpuStatusDone;
    }

    CpuContext* context_;
    uint64_t arguments_;
    TextReader format_{};
    TextReader argument_{};
    TextWriter writer_{};
    char directive_[kDirectiveLimit + 1] = {};
    uint32_t length_ = 0;
    Size size_ = {32, 0};
    uint32_t count_ = 0;
    State state_ = kText;
};

}  // namespace

uint32_t EmuGuestFormat(CpuContext* context, uint8_t wide, uint64_t output, uint32_t capacity,
                        uint64_t format, uint64_t arguments) {
    Engine engine(context, wide, output, capacity, format, arguments);
    uint32_t produced = 0;
    if (CpuStatus status = engine.Run(&produced)) {
        context->lastStatus = status;
        return 0;
    }
    return produced;
}

uint64_t EmuGuestNextArg(CpuContext* context, uint64_t* address) {
    uint64_t value = 0;
    if (CpuStatus status = ReadArgument(context, address, &value)) {
        context->lastStatus = status;
        return 0;
    }
    return value;
}
