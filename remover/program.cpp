// The program's start and end around RemoverMain, apart from main so that
// the dialog program, which has a main of its own, takes them alone.
#include "native/crt.h"
#include "native/plat.h"
#include "remover/main.h"

void RemoverStartProgram(const char16_t* programPath) {
    CrtRunStaticInitializers(kRemoverStaticInitializers);
    PlatSetProgramPath(programPath);
}

void RemoverEndProgram() {
    PlatSetProgramPath(nullptr);
    CrtRunExitHandlers();
}
