#include "native/shared.h"

namespace {
const char16_t* const kTaskStatusTexts[kTaskStatusCount] = {
    u"",       u"OK",      u"Scanning",  u"Can't open", u"Corrupt",   u"Infected",
    u"Infected (Can't clean)", u"Can't clean", u"Cleaned",    u"Repeating", u"Succeeded",
    u"Failed", u"Renamed", u"Deleted",   u"Copied",     u"Not Found", u"Incorrect",
};
}  // namespace

const char16_t* TaskStatusText(int32_t status) {
    if (status < 0 || status >= kTaskStatusCount) {
        return nullptr;
    }
    return kTaskStatusTexts[status];
}

namespace {
char16_t LowerAscii(char16_t unit) {
    return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
}
bool IsHexDigit(char16_t unit) {
    const char16_t lower = LowerAscii(unit);
    return (unit >= u'0' && unit <= u'9') || (lower >= u'a' && lower <= u'f');
}
}  // namespace

bool IsScratchName(const char16_t* name, uint32_t units, const char16_t* extension) {
    constexpr char16_t kStem[] = u"zamtor";
    constexpr uint32_t kStemUnits = 6;
    constexpr uint32_t kDigits = 4;
    uint32_t extensionUnits = 0;
    while (extension[extensionUnits] != 0) {
        ++extensionUnits;
    }
    if (units != kStemUnits + kDigits + extensionUnits) {
        return false;
    }
    for (uint32_t i = 0; i < kStemUnits; ++i) {
        if (LowerAscii(name[i]) != kStem[i]) {
            return false;
        }
    }
    for (uint32_t i = kStemUnits; i < kStemUnits + kDigits; ++i) {
        if (!IsHexDigit(name[i])) {
            return false;
        }
    }
    for (uint32_t i = 0; i < extensionUnits; ++i) {
        if (LowerAscii(name[kStemUnits + kDigits + i]) != LowerAscii(extension[i])) {
            return false;
        }
    }
    return true;
}
