// The help and About texts.
#include "native/crt.h"
#include "remover/app.h"
#include "remover/path.h"
#include "win32/gui.h"

char16_t* GuiHelpText(const uint8_t* resource, size_t size, const RemoverTableRow* row) {
    // The resource has no terminator: its size bounds it.
    auto* templateText = static_cast<char*>(CrtAlloc(size + 1));
    if (templateText == nullptr) {
        return nullptr;
    }
    CrtMemCpy(templateText, resource, size);
    templateText[size] = 0;
    char* expanded = ExpandBootScript(templateText, nullptr, row->virusName, nullptr, row->shortId);
    CrtFree(templateText);
    if (expanded == nullptr) {
        return nullptr;
    }
    size_t length = 0;
    while (expanded[length] != 0) {
        ++length;
    }
    auto* text = static_cast<char16_t*>(CrtAlloc((length + 1) * sizeof(char16_t)));
    if (text != nullptr) {
        for (size_t i = 0; i <= length; ++i) {
            text[i] = static_cast<uint8_t>(expanded[i]);
        }
    }
    CrtFree(expanded);
    return text;
}

void GuiFormatAbout(char16_t* out, size_t capacity, const char16_t* format,
                    const char16_t* virusName, uint32_t versionMs, uint32_t versionLs) {
    FormatText(out, capacity, format, virusName, versionMs >> 16, versionMs & 0xFFFF,
               versionLs >> 16, versionLs & 0xFFFF);
}
