// The list of the system's paging files, which the scan skips.
#include "nt/nt.h"
#include "win32/win32.h"

namespace {

// Appends one entry when it fits with the closing empty entry; `used` counts
// the units of the entries so far.
void AddEntry(W32PagingList* list, size_t* used, const char16_t* entry, size_t length) {
    if (length == 0 || *used + length + 2 > kW32PagingListUnits) {
        return;
    }
    for (size_t i = 0; i < length; ++i) {
        list->text[*used + i] = entry[i];
    }
    *used += length;
    list->text[(*used)++] = 0;
    list->text[*used] = 0;
}

size_t EntryLength(const char16_t* value, size_t units, size_t at) {
    size_t length = 0;
    while (at + length < units && value[at + length] != 0) {
        ++length;
    }
    return length;
}

}  // namespace

bool W32PagingListFromExisting(W32PagingList* list, const char16_t* value, size_t units) {
    list->text[0] = 0;
    size_t used = 0;
    for (size_t at = 0; at < units && value[at] != 0;) {
        const size_t length = EntryLength(value, units, at);
        // "\??\C:\pagefile.sys": the NT prefix goes; a shorter text loses
        // only what it has.
        const size_t skip = length >= 2 && value[at] == u'\\' && value[at + 1] == u'?'
                                ? (length < 4 ? length : 4)
                                : 0;
        AddEntry(list, &used, value + at + skip, length - skip);
        at += length + 1;
    }
    return used != 0;
}

bool W32PagingListFromPagingFiles(W32PagingList* list, const char16_t* value, size_t units) {
    list->text[0] = 0;
    size_t length = 0;
    while (length < units && value[length] != 0 && value[length] != u' ') {
        ++length;
    }
    size_t used = 0;
    AddEntry(list, &used, value, length);
    return used != 0;
}

bool W32PagingListHas(const W32PagingList& list, const char16_t* path) {
    for (size_t at = 0; at < kW32PagingListUnits && list.text[at] != 0;) {
        size_t i = 0;
        while (list.text[at + i] != 0 && path[i] != 0 &&
               RtlUpcaseUnicodeChar(list.text[at + i]) == RtlUpcaseUnicodeChar(path[i])) {
            ++i;
        }
        if (list.text[at + i] == 0 && path[i] == 0) {
            return true;
        }
        while (list.text[at] != 0) {
            ++at;
        }
        ++at;
    }
    return false;
}
