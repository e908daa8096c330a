// The one code page and locale of the machine: conversions, CompareString,
// LCMapString, GetStringTypeW, GetCPInfo and GetLocaleInfo. The ANSI code
// page converts through 1252; any other code page widens a byte to its own
// code and narrows a unit to its low byte.
#include <cstring>

#include "api/crt/text.h"
#include "api/errors.h"
#include "api/locale/char_types.h"
#include "api/locale/collation.h"
#include "machine/text.h"

namespace {

constexpr uint32_t kConvertLimit = 0x8000;  // characters per conversion, compare or classification
constexpr uint32_t kMapLimit = 0x10000;     // LCMapString
constexpr uint32_t NORM_IGNORECASE = 0x1;
constexpr uint32_t LCMAP_LOWERCASE = 0x100;
constexpr uint32_t LCMAP_UPPERCASE = 0x200;
constexpr uint32_t LOCALE_RETURN_NUMBER = 0x20000000;
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t ERROR_INVALID_FLAGS = 1004;
constexpr int CSTR_EQUAL = 2;
constexpr char kLocaleText[] = "English";  // every LCType of every locale
constexpr uint32_t kLocaleNumber = 9;

// CPINFO: MaxCharSize, DefaultChar "?", LeadByte all zero.
constexpr uint32_t kCpInfoSize = 18;

struct CharTypeTables {
    uint16_t values[3][256];
};

constexpr CharTypeTables BuildCharTypes() {
    CharTypeTables tables{};
    for (const CharTypeRun& run : kCharTypeRuns) {
        const int index = run.type == 4 ? 2 : run.type - 1;
        for (uint32_t c = run.first; c <= run.last; ++c) tables.values[index][c] = run.value;
    }
    return tables;
}

constexpr CharTypeTables kCharTypes = BuildCharTypes();

// A negative count is the measured length + 1; a fault while measuring is
// not reported and leaves the given count + 1. Counts below 1 give 0.
uint32_t CountWithTerminator(CpuContext* context, GuestStringMode mode, uint64_t address,
                             int32_t given, uint32_t limit) {
    int64_t count = given;
    if (given < 0) {
        uint32_t length;
        count = EmuGuestStringLength(context, mode, address, limit, &length) ? given + 1
                                                                              : int64_t{length} + 1;
    }
    return count > 0 ? static_cast<uint32_t>(count) : 0;
}

// Reads `count` characters and gives them as 16-bit units (8-bit text widened).
CpuStatus ReadUnits(CpuContext* context, uint64_t address, uint32_t count, uint32_t width,
                    uint16_t* units) {
    auto* bytes = reinterpret_cast<uint8_t*>(units);
    const uint32_t size = count * width;
    if (CpuStatus status = context->read(context, address, size, bytes + (width == 1 ? size : 0)))
        return status;
    if (width == 1) {
        for (uint32_t i = 0; i < count; ++i) units[i] = bytes[size + i];
    }
    return kCpuStatusDone;
}

// Writes units as characters of `width` in place of the units.
CpuStatus WriteUnits(CpuContext* context, uint64_t address, uint32_t count, uint32_t width,
                     uint16_t* units) {
    auto* bytes = reinterpret_cast<uint8_t*>(units);
    if (width == 1) {
        for (uint32_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(units[i]);
    }
    return context->write(context, address, count * width, bytes);
}

ApiStatus Fail(CpuContext* context, uint32_t error) {
    context->gpr[kCpuRax] = 0;
    ApiStoreLastError(context, error);
    return 0;
}

constexpr uint32_t CP_ACP = 0;
constexpr uint32_t CP_THREAD_ACP = 3;
constexpr uint32_t kAnsiCodePage = 1252;
constexpr uint32_t WC_NO_BEST_FIT_CHARS = 0x400;

bool IsAnsi(uint32_t codePage) {
    return codePage == CP_ACP || codePage == CP_THREAD_ACP || codePage == kAnsiCodePage;
}

// What WideCharToMultiByte needs beyond the text: the default character and
// whether it was used.
struct Narrowing {
    bool bestFit;
    uint8_t defaultChar;
    bool usedDefault;
};

// The ANSI code page maps through 1252; any other keeps a unit's low byte.
void MapUnits(uint16_t* text, uint32_t count, bool ansi, uint32_t toWidth, Narrowing* narrowing) {
    for (uint32_t i = 0; i < count; ++i) {
        if (!ansi) {
            text[i] &= 0xFF;
        } else if (toWidth == 2) {
            text[i] = EmuAnsiToWide(static_cast<uint8_t>(text[i]));
        } else {
            uint8_t byte = 0;
            if (!EmuWideToAnsi(text[i], narrowing->bestFit, &byte)) {
                byte = narrowing->defaultChar;
                narrowing->usedDefault = true;
            }
            text[i] = byte;
        }
    }
}

// MultiByteToWideChar and WideCharToMultiByte. A destination too small for
// the whole text takes what fits and the call answers 0 with
// ERROR_INSUFFICIENT_BUFFER, as Windows does.
ApiStatus Convert(CpuContext* context, const uint64_t* args, uint32_t fromWidth) {
    const uint32_t toWidth = 3 - fromWidth;
    const GuestStringMode mode = fromWidth == 1 ? kGuestString8 : kGuestString16;
    uint64_t& rax = context->gpr[kCpuRax];
    uint32_t count = CountWithTerminator(context, mode, args[2], ApiInt32(args[3]), kConvertLimit);
    rax = 0;
    if (count == 0)
        return 0;
    if (count > kConvertLimit)
        count = kConvertLimit;
    const bool ansi = IsAnsi(static_cast<uint32_t>(args[0]));
    Narrowing narrowing{!(static_cast<uint32_t>(args[1]) & WC_NO_BEST_FIT_CHARS), '?', false};
    const bool narrowingOut = toWidth == 1 && ansi;
    if (narrowingOut && args[6]) {
        if (CpuStatus status = context->read(context, args[6], 1, &narrowing.defaultChar))
            return ApiFault(context, status);
    }
    ApiHostBuffer units(2ull * count);
    if (!units)
        return kEmuEventOutOfFrames;
    auto* text = reinterpret_cast<uint16_t*>(units.data());
    if (CpuStatus status = ReadUnits(context, args[2], count, fromWidth, text))
        return ApiFault(context, status);
    MapUnits(text, count, ansi, toWidth, &narrowing);
    if (narrowingOut && args[7]) {
        uint32_t used = narrowing.usedDefault;
        if (CpuStatus status = context->write(context, args[7], 4, &used))
            return ApiFault(context, status);
    }
    const uint32_t room = static_cast<uint32_t>(args[5]);
    if (room == 0) {
        rax = count;
        return 0;
    }
    const uint32_t written = count < room ? count : room;
    if (CpuStatus status = WriteUnits(context, args[4], written, toWidth, text))
        return ApiFault(context, status);
    if (written < count)
        return Fail(context, ERROR_INSUFFICIENT_BUFFER);
    rax = written;
    return 0;
}

}  // namespace

ApiStatus ApiWordCompare(CpuContext* context, GuestStringMode mode, const uint64_t strings[2],
                         const int32_t given[2], bool ignoreCase, int* order) {
    const uint32_t width = ApiGuestWidth(mode);
    uint32_t lengths[2];
    for (int i = 0; i < 2; ++i) {
        lengths[i] = static_cast<uint32_t>(given[i]);
        if (given[i] < 0) {
            if (CpuStatus status =
                    EmuGuestStringLength(context, mode, strings[i], kApiMeasureLimit, &lengths[i]))
                return ApiFault(context, status);
        }
        lengths[i] = lengths[i] < kConvertLimit ? lengths[i] : kConvertLimit;
    }
    ApiHostBuffer buffer(2ull * (lengths[0] + lengths[1]));
    if (!buffer)
        return kEmuEventOutOfFrames;
    uint16_t* text[2] = {reinterpret_cast<uint16_t*>(buffer.data()),
                         reinterpret_cast<uint16_t*>(buffer.data()) + lengths[0]};
    for (int i = 0; i < 2; ++i) {
        if (CpuStatus status = ReadUnits(context, strings[i], lengths[i], width, text[i]))
            return ApiFault(context, status);
        if (width == 1)
            MapUnits(text[i], lengths[i], true, 2, nullptr);
    }
    *order = ApiCollate(text[0], lengths[0], text[1], lengths[1], ignoreCase);
    return 0;
}

ApiStatus ApiCompareString(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    const uint64_t strings[2] = {args[2], args[4]};
    const int32_t given[2] = {ApiInt32(args[3]), ApiInt32(args[5])};
    if (!strings[0] || !strings[1])
        return Fail(context, ERROR_INVALID_PARAMETER);
    if (given[1] == 0)
        return Fail(context, ERROR_FILE_NOT_FOUND);
    int order = 0;
    if (ApiStatus status = ApiWordCompare(context, mode, strings, given,
                                          static_cast<uint32_t>(args[1]) & NORM_IGNORECASE, &order))
        return status;
    context->gpr[kCpuRax] = static_cast<uint64_t>(CSTR_EQUAL + order);
    return 0;
}

ApiStatus ApiCompareStringA(CpuContext* context, const uint64_t* args) {
    return ApiCompareString(context, args, kGuestString8);
}

ApiStatus ApiCompareStringW(CpuContext* context, const uint64_t* args) {
    return ApiCompareString(context, args, kGuestString16To8);
}

// The destination is written only when the whole mapped text fits in it.
ApiStatus ApiLCMapString(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    const uint32_t width = ApiGuestWidth(mode);
    const uint32_t flags = static_cast<uint32_t>(args[1]);
    const int32_t given = ApiInt32(args[3]);
    context->gpr[kCpuRax] = 0;
    if (given == 0)
        return Fail(context, ERROR_INVALID_PARAMETER);
    if (!(flags & (LCMAP_LOWERCASE | LCMAP_UPPERCASE)))
        return Fail(context, ERROR_INVALID_FLAGS);
    const uint32_t count = CountWithTerminator(context, mode, args[2], given, kConvertLimit);
    const int32_t room = ApiInt32(args[5]);
    if (room == 0) {
        context->gpr[kCpuRax] = count;
        return 0;
    }
    if (count > kMapLimit || count == 0)
        return 0;
    if (room < 0 || count > static_cast<uint32_t>(room))
        return Fail(context, ERROR_INSUFFICIENT_BUFFER);
    ApiHostBuffer buffer(2ull * count);
    if (!buffer)
        return kEmuEventOutOfFrames;
    auto* text = reinterpret_cast<uint16_t*>(buffer.data());
    if (CpuStatus status = ReadUnits(context, args[2], count, width, text))
        return ApiFault(context, status);
    const auto& table = flags & LCMAP_LOWERCASE ? kApiLowerCase : kApiUpperCase;
    for (uint32_t i = 0; i < count; ++i) text[i] = ApiMapAscii(table, text[i]);
    if (CpuStatus status = WriteUnits(context, args[4], count, width, text))
        return ApiFault(context, status);
    context->gpr[kCpuRax] = count;
    return 0;
}

ApiStatus ApiLCMapStringA(CpuContext* context, const uint64_t* args) {
    return ApiLCMapString(context, args, kGuestString8);
}

ApiStatus ApiLCMapStringW(CpuContext* context, const uint64_t* args) {
    return ApiLCMapString(context, args, kGuestString16);
}

ApiStatus ApiMultiByteToWideChar(CpuContext* context, const uint64_t* args) {
    return Convert(context, args, 1);
}

ApiStatus ApiWideCharToMultiByte(CpuContext* context, const uint64_t* args) {
    return Convert(context, args, 2);
}

ApiStatus ApiGetStringTypeW(CpuContext* context, const uint64_t* args) {
    const uint32_t type = static_cast<uint32_t>(args[0]);
    const int32_t given = ApiInt32(args[2]);
    context->gpr[kCpuRax] = 0;
    if (!args[1] || !args[3] || given == 0)
        return Fail(context, ERROR_INVALID_PARAMETER);
    if (type != 1 && type != 2 && type != 4)
        return Fail(context, ERROR_INVALID_FLAGS);
    uint32_t count = CountWithTerminator(context, kGuestString16, args[1], given, kConvertLimit);
    if (count > kConvertLimit)
        count = kConvertLimit;
    ApiHostBuffer buffer(2ull * count);
    if (!buffer)
        return 0;
    auto* units = reinterpret_cast<uint16_t*>(buffer.data());
    if (CpuStatus status = ReadUnits(context, args[1], count, 2, units))
        return ApiFault(context, status);
    const uint16_t* table = kCharTypes.values[type == 4 ? 2 : type - 1];
    for (uint32_t i = 0; i < count; ++i) units[i] = units[i] < 0x100 ? table[units[i]] : 0;
    if (CpuStatus status = WriteUnits(context, args[3], count, 2, units))
        return ApiFault(context, status);
    context->gpr[kCpuRax] = 1;
    return 0;
}

ApiStatus ApiGetCPInfo(CpuContext* context, const uint64_t* args) {
    uint8_t info[kCpInfoSize] = {1, 0, 0, 0, '?'};
    if (CpuStatus status = context->write(context, args[1], kCpInfoSize, info))
        return ApiFault(context, status);
    context->gpr[kCpuRax] = 1;
    return 0;
}

// Write faults are ignored and no last error is written.
ApiStatus ApiGetLocaleInfo(CpuContext* context, const uint64_t* args, uint32_t width) {
    const uint32_t type = static_cast<uint32_t>(args[1]);
    const uint64_t data = args[2];
    const int32_t size = ApiInt32(args[3]);
    uint64_t& rax = context->gpr[kCpuRax];
    rax = 0;
    if (size < 0)
        return 0;
    if (type & LOCALE_RETURN_NUMBER) {
        const int32_t needed = static_cast<int32_t>(4 / width);
        if (size == 0) {
            rax = needed;
        } else if (size >= needed) {
            uint32_t number = kLocaleNumber;
            context->write(context, data, 4, &number);
            rax = needed;
        }
        return 0;
    }
    constexpr uint32_t kTextUnits = sizeof kLocaleText;
    if (size == 0) {
        rax = kTextUnits;
        return 0;
    }
    const uint32_t kept = static_cast<uint32_t>(size) < kTextUnits ? size - 1 : kTextUnits - 1;
    uint16_t units[kTextUnits] = {};
    for (uint32_t i = 0; i < kept; ++i) units[i] = static_cast<uint8_t>(kLocaleText[i]);
    WriteUnits(context, data, kept + 1, width, units);
    rax = kept + 1;
    return 0;
}

ApiStatus ApiGetLocaleInfoA(CpuContext* context, const uint64_t* args) {
    return ApiGetLocaleInfo(context, args, 1);
}

ApiStatus ApiGetLocaleInfoW(CpuContext* context, const uint64_t* args) {
    return ApiGetLocaleInfo(context, args, 2);
}
