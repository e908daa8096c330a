// The C runtime's compares, searches, spans, number parsing and case
// changes, each over a bounded prefix of its strings read into host buffers.
#include <cstring>

#include "api/crt/text.h"

namespace {

// strchr reads 256 characters at a time and examines 255 of them.
constexpr uint32_t kChrChunk = 255;
constexpr uint32_t kChrLimit = 0x8000;

template <typename Unit>
Unit UnitAt(const uint8_t* buffer, uint32_t index) {
    Unit unit;
    std::memcpy(&unit, buffer + index * sizeof(Unit), sizeof(Unit));
    return unit;
}

template <typename Unit>
void PutUnit(uint8_t* buffer, uint32_t index, Unit unit) {
    std::memcpy(buffer + index * sizeof(Unit), &unit, sizeof(Unit));
}

template <typename Unit>
constexpr GuestStringMode FullMode() {
    return sizeof(Unit) == 2 ? kGuestString16 : kGuestString8;
}

// Room for a bounded read of either width.
template <uint32_t Limit>
struct Text {
    uint8_t bytes[(Limit + 1) * 2];
    uint32_t count;
};

template <typename Unit, uint32_t Limit>
CpuStatus Read(CpuContext* context, uint64_t address, Text<Limit>* text) {
    return ApiReadText(context, FullMode<Unit>(), address, Limit, text->bytes, &text->count);
}

template <typename Unit>
ApiStatus Compare(CpuContext* context, uint64_t first, uint64_t second, int32_t limit,
                  bool caseSensitive) {
    if (limit == 0) {
        context->gpr[kCpuRax] = 0;
        return 0;
    }
    static_assert(kApiCompareLimit + 1 == 8192);
    ApiHostBuffer buffers(2 * (kApiCompareLimit + 1) * sizeof(Unit));
    if (!buffers)
        return kEmuEventOutOfFrames;
    uint8_t* one = buffers.data();
    uint8_t* two = one + (kApiCompareLimit + 1) * sizeof(Unit);
    uint32_t count;
    if (CpuStatus status =
            ApiReadText(context, FullMode<Unit>(), first, kApiCompareLimit, one, &count))
        return ApiFault(context, status);
    if (CpuStatus status =
            ApiReadText(context, FullMode<Unit>(), second, kApiCompareLimit, two, &count))
        return ApiFault(context, status);
    int32_t difference = 0;
    const uint32_t end = limit < 0 ? kApiCompareLimit + 1 : static_cast<uint32_t>(limit);
    for (uint32_t i = 0; i < end && i <= kApiCompareLimit; ++i) {
        uint32_t a = UnitAt<Unit>(one, i);
        uint32_t b = UnitAt<Unit>(two, i);
        if (a != b && !caseSensitive) {
            a = ApiMapAscii(kApiUpperCase, static_cast<uint16_t>(a));
            b = ApiMapAscii(kApiUpperCase, static_cast<uint16_t>(b));
        }
        if (a != b) {
            difference = static_cast<int32_t>(a) - static_cast<int32_t>(b);
            break;
        }
        if (a == 0)
            break;
    }
    context->gpr[kCpuRax] = ApiSignExtend(difference);
    return 0;
}

// strchr and wcschr: a chunk at a time, the argument compared whole with
// each unsigned character, so the terminator is never found.
template <typename Unit>
ApiStatus FindFirst(CpuContext* context, const uint64_t* args) {
    const auto wanted = static_cast<uint32_t>(sizeof(Unit) == 2 ? args[1] & 0xFFFF : args[1]);
    context->gpr[kCpuRax] = 0;
    Text<kChrChunk> text;
    for (uint32_t done = 0; done < kChrLimit; done += kChrChunk) {
        const uint64_t at = args[0] + static_cast<uint64_t>(done) * sizeof(Unit);
        if (CpuStatus status = Read<Unit>(context, at, &text))
            return ApiFault(context, status);
        const uint32_t examined = text.count < kChrLimit - done ? text.count : kChrLimit - done;
        for (uint32_t i = 0; i < examined; ++i) {
            if (UnitAt<Unit>(text.bytes, i) == wanted) {
                context->gpr[kCpuRax] = at + static_cast<uint64_t>(i) * sizeof(Unit);
                return 0;
            }
        }
        if (text.count < kChrChunk)
            break;
    }
    return 0;
}

template <typename Unit>
ApiStatus FindLast(CpuContext* context, const uint64_t* args) {
    const auto wanted = static_cast<Unit>(args[1]);
    context->gpr[kCpuRax] = 0;
    Text<kApiSearchLimit> text;
    if (CpuStatus status = Read<Unit>(context, args[0], &text))
        return ApiFault(context, status);
    for (uint32_t i = text.count; i-- > 0;) {
        if (UnitAt<Unit>(text.bytes, i) == wanted) {
            context->gpr[kCpuRax] = args[0] + static_cast<uint64_t>(i) * sizeof(Unit);
            break;
        }
    }
    return 0;
}

template <typename Unit>
bool InSet(const Text<kApiSearchLimit>& set, Unit unit) {
    for (uint32_t i = 0; i < set.count; ++i) {
        if (UnitAt<Unit>(set.bytes, i) == unit)
            return true;
    }
    return false;
}

// The length of the leading run of string 1 whose characters are in string
// 2 (inSet) or not; `stopped` tells whether a character ended the run.
template <typename Unit>
ApiStatus Span(CpuContext* context, const uint64_t* args, bool inSet, uint32_t* length,
               bool* stopped) {
    Text<kApiSearchLimit> text;
    Text<kApiSearchLimit> set;
    if (CpuStatus status = Read<Unit>(context, args[0], &text))
        return ApiFault(context, status);
    if (CpuStatus status = Read<Unit>(context, args[1], &set))
        return ApiFault(context, status);
    uint32_t i = 0;
    while (i < text.count && InSet<Unit>(set, UnitAt<Unit>(text.bytes, i)) == inSet) ++i;
    *length = i;
    *stopped = i < text.count;
    return 0;
}

template <typename Unit>
ApiStatus SpanCount(CpuContext* context, const uint64_t* args, bool inSet) {
    uint32_t length;
    bool stopped;
    if (ApiStatus status = Span<Unit>(context, args, inSet, &length, &stopped))
        return status;
    context->gpr[kCpuRax] = length;
    return 0;
}

template <typename Unit>
ApiStatus Pbrk(CpuContext* context, const uint64_t* args) {
    uint32_t length;
    bool stopped;
    if (ApiStatus status = Span<Unit>(context, args, false, &length, &stopped))
        return status;
    context->gpr[kCpuRax] = stopped ? args[0] + static_cast<uint64_t>(length) * sizeof(Unit) : 0;
    return 0;
}

template <typename Unit>
ApiStatus ChangeCase(CpuContext* context, const uint64_t* args,
                     const std::array<uint8_t, 256>& table) {
    Text<kApiSearchLimit> text;
    if (CpuStatus status = Read<Unit>(context, args[0], &text))
        return ApiFault(context, status);
    for (uint32_t i = 0; i < text.count; ++i)
        PutUnit<Unit>(text.bytes, i,
                      static_cast<Unit>(ApiMapAscii(table, UnitAt<Unit>(text.bytes, i))));
    context->gpr[kCpuRax] = args[0];
    if (text.count == 0)
        return 0;
    if (CpuStatus status = context->write(context, args[0], text.count * sizeof(Unit), text.bytes))
        return ApiFault(context, status);
    return 0;
}

struct Parsed {
    uint32_t consumed;  // characters; 0 when no digit was found
    bool negative;
    bool tooLarge;       // beyond 32 bits
    uint64_t magnitude;  // exact while !tooLarge
};

bool IsSpace(uint8_t c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

uint32_t DigitValue(uint8_t c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
        return (c | 0x20) - 'a' + 10;
    return 36;
}

// C's strtoul grammar; base 0 has been made 10 already.
Parsed ParseNumber(const uint8_t* text, uint32_t base) {
    Parsed parsed{};
    uint32_t i = 0;
    while (IsSpace(text[i])) ++i;
    if (text[i] == '+' || text[i] == '-')
        parsed.negative = text[i++] == '-';
    if (base == 16 && text[i] == '0' && (text[i + 1] | 0x20) == 'x' && DigitValue(text[i + 2]) < 16)
        i += 2;
    const uint32_t first = i;
    for (; DigitValue(text[i]) < base; ++i) {
        parsed.magnitude = parsed.magnitude * base + DigitValue(text[i]);
        if (parsed.magnitude > 0xFFFFFFFFull) {
            parsed.tooLarge = true;
            parsed.magnitude = 0x100000000ull;
        }
    }
    parsed.consumed = i == first ? 0 : i;
    return parsed;
}

// Signed: LONG_MAX or LONG_MIN beyond the range. Unsigned: ULONG_MAX beyond
// 32 bits, a negated magnitude modulo 2^32.
uint64_t LongValue(const Parsed& p, bool isSigned) {
    if (isSigned) {
        if (p.negative)
            return ApiSignExtend(p.magnitude > 0x80000000ull
                                     ? INT32_MIN
                                     : static_cast<int32_t>(0u - static_cast<uint32_t>(p.magnitude)));
        return ApiSignExtend(p.magnitude > 0x7FFFFFFF ? INT32_MAX : static_cast<int32_t>(p.magnitude));
    }
    if (p.tooLarge)
        return 0xFFFFFFFF;
    return p.negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(p.magnitude))
                      : static_cast<uint32_t>(p.magnitude);
}

ApiStatus ParseLong(CpuContext* context, const uint64_t* args, GuestStringMode mode,
                    bool isSigned) {
    const uint32_t width = ApiGuestWidth(mode);
    uint32_t base = static_cast<uint32_t>(args[2]);
    context->gpr[kCpuRax] = 0;
    if (base == 1 || base > 36)
        return 0;
    if (base == 0)
        base = 10;  // no prefix detection
    Text<kApiSearchLimit> text;
    if (CpuStatus status = ApiReadText(context, mode, args[0], kApiSearchLimit, text.bytes, &text.count))
        return ApiFault(context, status);
    const Parsed parsed = ParseNumber(text.bytes, base);
    context->gpr[kCpuRax] = LongValue(parsed, isSigned);
    if (args[1]) {
        uint64_t end = args[0] + static_cast<uint64_t>(parsed.consumed) * width;
        if (CpuStatus status = context->write(context, args[1], context->stackWidth, &end))
            return ApiFault(context, status);
    }
    return 0;
}

// wcsstr compares narrowed text.
ApiStatus FindSubstring(CpuContext* context, const uint64_t* args, uint32_t width) {
    const GuestStringMode mode = width == 2 ? kGuestString16To8 : kGuestString8;
    Text<kApiSearchLimit> haystack;
    Text<kApiSearchLimit> needle;
    if (CpuStatus status =
            ApiReadText(context, mode, args[0], kApiSearchLimit, haystack.bytes, &haystack.count))
        return ApiFault(context, status);
    if (CpuStatus status =
            ApiReadText(context, mode, args[1], kApiSearchLimit, needle.bytes, &needle.count))
        return ApiFault(context, status);
    context->gpr[kCpuRax] = 0;
    if (needle.count == 0)
        return 0;
    const char* found = std::strstr(reinterpret_cast<const char*>(haystack.bytes),
                                    reinterpret_cast<const char*>(needle.bytes));
    if (found) {
        const auto position = static_cast<uint64_t>(found - reinterpret_cast<const char*>(haystack.bytes));
        context->gpr[kCpuRax] = args[0] + position * width;
    }
    return 0;
}

}  // namespace

ApiStatus ApiStrCompare(CpuContext* context, uint64_t first, uint64_t second, int32_t limit,
                        bool caseSensitive) {
    return Compare<uint8_t>(context, first, second, limit, caseSensitive);
}

ApiStatus ApiWcsCompare(CpuContext* context, uint64_t first, uint64_t second, int32_t limit,
                        bool caseSensitive) {
    return Compare<uint16_t>(context, first, second, limit, caseSensitive);
}

ApiStatus ApiFindSubstring(CpuContext* context, const uint64_t* args, uint32_t width) {
    return FindSubstring(context, args, width);
}

ApiStatus ApiStrcmp(CpuContext* context, const uint64_t* args) {
    return ApiStrCompare(context, args[0], args[1], -1, true);
}

ApiStatus ApiWcscmp(CpuContext* context, const uint64_t* args) {
    return ApiWcsCompare(context, args[0], args[1], -1, true);
}

ApiStatus ApiStrncmp(CpuContext* context, const uint64_t* args) {
    return ApiStrCompare(context, args[0], args[1], static_cast<int32_t>(ApiCount32(args[2])), true);
}

ApiStatus ApiWcsncmp(CpuContext* context, const uint64_t* args) {
    return ApiWcsCompare(context, args[0], args[1], static_cast<int32_t>(ApiCount32(args[2])), true);
}

ApiStatus ApiStricmp(CpuContext* context, const uint64_t* args) {
    return ApiStrCompare(context, args[0], args[1], -1, false);
}

ApiStatus ApiWcsicmp(CpuContext* context, const uint64_t* args) {
    return ApiWcsCompare(context, args[0], args[1], -1, false);
}

ApiStatus ApiStrnicmp(CpuContext* context, const uint64_t* args) {
    return ApiStrCompare(context, args[0], args[1], static_cast<int32_t>(ApiCount32(args[2])), false);
}

ApiStatus ApiWcsnicmp(CpuContext* context, const uint64_t* args) {
    return ApiWcsCompare(context, args[0], args[1], static_cast<int32_t>(ApiCount32(args[2])), false);
}

ApiStatus ApiStrchr(CpuContext* context, const uint64_t* args) {
    return FindFirst<uint8_t>(context, args);
}

ApiStatus ApiWcschr(CpuContext* context, const uint64_t* args) {
    return FindFirst<uint16_t>(context, args);
}

ApiStatus ApiStrrchr(CpuContext* context, const uint64_t* args) {
    return FindLast<uint8_t>(context, args);
}

ApiStatus ApiWcsrchr(CpuContext* context, const uint64_t* args) {
    return FindLast<uint16_t>(context, args);
}

ApiStatus ApiStrstr(CpuContext* context, const uint64_t* args) {
    return ApiFindSubstring(context, args, 1);
}

ApiStatus ApiWcsstr(CpuContext* context, const uint64_t* args) {
    return ApiFindSubstring(context, args, 2);
}

ApiStatus ApiStrpbrk(CpuContext* context, const uint64_t* args) {
    return Pbrk<uint8_t>(context, args);
}

ApiStatus ApiWcspbrk(CpuContext* context, const uint64_t* args) {
    return Pbrk<uint16_t>(context, args);
}

ApiStatus ApiStrcspn(CpuContext* context, const uint64_t* args) {
    return SpanCount<uint8_t>(context, args, false);
}

ApiStatus ApiWcscspn(CpuContext* context, const uint64_t* args) {
    return SpanCount<uint16_t>(context, args, false);
}

ApiStatus ApiStrspn(CpuContext* context, const uint64_t* args) {
    return SpanCount<uint8_t>(context, args, true);
}

ApiStatus ApiWcsspn(CpuContext* context, const uint64_t* args) {
    return SpanCount<uint16_t>(context, args, true);
}

ApiStatus ApiStrtol(CpuContext* context, const uint64_t* args) {
    return ParseLong(context, args, kGuestString8, true);
}

ApiStatus ApiWcstol(CpuContext* context, const uint64_t* args) {
    return ParseLong(context, args, kGuestString16To8, true);
}

ApiStatus ApiStrtoul(CpuContext* context, const uint64_t* args) {
    return ParseLong(context, args, kGuestString8, false);
}

ApiStatus ApiWcstoul(CpuContext* context, const uint64_t* args) {
    return ParseLong(context, args, kGuestString16To8, false);
}

ApiStatus ApiWcstombs(CpuContext* context, const uint64_t* args) {
    constexpr uint64_t kFailed = ~0ull;
    const uint64_t destination = args[0];
    const uint64_t size = args[2];
    context->gpr[kCpuRax] = kFailed;
    if (!args[1] || size > 0x7FFFFFFF)
        return 0;
    Text<kApiSearchLimit> text;
    if (CpuStatus status =
            ApiReadText(context, kGuestString16To8, args[1], kApiSearchLimit, text.bytes, &text.count))
        return ApiFault(context, status);
    if (destination) {
        if (text.count >= size)
            return 0;
        if (CpuStatus status = context->write(context, destination, text.count + 1, text.bytes))
            return ApiFault(context, status);
    }
    context->gpr[kCpuRax] = text.count;
    return 0;
}

ApiStatus ApiStrlwr(CpuContext* context, const uint64_t* args) {
    return ChangeCase<uint8_t>(context, args, kApiLowerCase);
}

ApiStatus ApiWcslwr(CpuContext* context, const uint64_t* args) {
    return ChangeCase<uint16_t>(context, args, kApiLowerCase);
}

ApiStatus ApiStrupr(CpuContext* context, const uint64_t* args) {
    return ChangeCase<uint8_t>(context, args, kApiUpperCase);
}

ApiStatus ApiWcsupr(CpuContext* context, const uint64_t* args) {
    return ChangeCase<uint16_t>(context, args, kApiUpperCase);
}

ApiStatus ApiTolower(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] = kApiLowerCase[args[0] & 0xFF];
    return 0;
}

ApiStatus ApiToupper(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] = kApiUpperCase[args[0] & 0xFF];
    return 0;
}
