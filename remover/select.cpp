// The remover a copy of the program runs: by its file name, else by the
// stamped marker, else the default. Apart from main, so that the dialog
// program, which has a main of its own, takes it alone.
#include "native/crt.h"
#include "remover/main.h"
#include "remover/path.h"

namespace {

// The marker as the program file holds it: it is stamped after the build, so
// it is read from memory, never taken for the text it was compiled with.
void ReadMarker(char* out) {
    const volatile char* marker = kRemoverIdentification;
    for (uint32_t i = 0; i <= kIdentificationFieldSize; ++i) {
        out[i] = marker[i];
    }
    out[kIdentificationFieldSize] = 0;
}

}  // namespace

const RemoverTableRow* SelectRemover(const char16_t* programPath) {
    const char16_t* fileName = PathFileName(programPath);
    const size_t length = TextLength(fileName);
    auto* name = static_cast<char16_t*>(CrtAlloc((length + 1) * sizeof(char16_t)));
    const RemoverTableRow* row = nullptr;
    if (name != nullptr) {
        CrtMemCpy(name, fileName, (length + 1) * sizeof(char16_t));
        PathReplaceExtension(name, length + 1, nullptr);
        row = FindRemoverById(name);
        CrtFree(name);
    }
    if (row == nullptr) {
        char marker[kIdentificationFieldSize + 1];
        ReadMarker(marker);
        const char* colon = CrtStrChr(marker, ':');
        row = FindRemoverByClassName(colon != nullptr ? colon + 1 : nullptr);
    }
    return row != nullptr ? row : GetDefaultRemover();
}
