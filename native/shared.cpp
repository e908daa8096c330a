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
