// Where the operations on selected files put a file. The extension is looked
// for in the file name only, so a dot in a folder's name never moves a file
// out of its folder.
#include "native/crt.h"
#include "remover/path.h"
#include "win32/gui.h"

namespace {

// The file name's extension with its dot, or the end of the text.
char16_t* ExtensionOf(char16_t* path) {
    char16_t* name = const_cast<char16_t*>(PathFileName(path));
    char16_t* dot = nullptr;
    for (char16_t* at = name; *at != 0; ++at) {
        if (*at == u'.') {
            dot = at;
        }
    }
    return dot != nullptr ? dot : name + TextLength(name);
}

bool Append(char16_t* out, size_t capacity, const char16_t* text) {
    const size_t used = TextLength(out);
    const size_t length = TextLength(text);
    if (used + length + 1 > capacity) {
        return false;
    }
    CrtMemCpy(out + used, text, (length + 1) * sizeof(char16_t));
    return true;
}

}  // namespace

bool GuiCopyTarget(const char16_t* folder, const char16_t* path, bool changeExtension,
                   char16_t* out, size_t capacity) {
    if (capacity == 0) {
        return false;
    }
    out[0] = 0;
    if (!Append(out, capacity, folder) || !PathAppendSeparator(out, capacity) ||
        !Append(out, capacity, PathFileName(path))) {
        return false;
    }
    if (!changeExtension) {
        return true;
    }
    char16_t* extension = ExtensionOf(out);
    constexpr size_t kVirusUnits = 6;  // ".virus"
    const size_t oldLength = TextLength(extension);
    char16_t changed[kVirusUnits + 1 + 260] = u".virus";
    if (oldLength >= sizeof changed / sizeof changed[0] - kVirusUnits) {
        return false;
    }
    CrtMemCpy(changed + kVirusUnits, extension, (oldLength + 1) * sizeof(char16_t));
    if (oldLength == 4) {
        changed[9] = 0;  // .exe becomes .virus.ex
    }
    *extension = 0;
    return Append(out, capacity, changed);
}

bool GuiRenameTarget(const char16_t* path, char16_t* out, size_t capacity) {
    if (capacity == 0) {
        return false;
    }
    out[0] = 0;
    if (!Append(out, capacity, path)) {
        return false;
    }
    *ExtensionOf(out) = 0;
    if (Append(out, capacity, u".vir")) {
        return true;
    }
    out[0] = 0;
    return false;
}
