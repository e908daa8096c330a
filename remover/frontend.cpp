// The native program's front end is its console; its run services are the
// fixed answers of a program that runs at boot itself.
#include "remover/frontend.h"

#include "native/console.h"

namespace {

void ConsoleTitle(void*, const char16_t* text) {
    ConSetTitle(u"%s", text);
}
void ConsoleProgress(void*, const char16_t* text) {
    ConShowProgress(text);
}
TaskRecord* ConsoleCreateTask(void*, const char16_t* text, const char16_t* argument, int32_t status,
                              bool final) {
    return ConCreateTask(text, argument, status, final);
}
TaskRecord* ConsoleSetTaskStatus(void*, TaskRecord* task, int32_t status, bool final) {
    return ConSetTaskStatus(task, status, final);
}
bool ConsoleAsk(void*, const char16_t* question, const char16_t* second, bool* answer) {
    return ConAskQuestion(question, second, answer);
}
// Information and errors look alike on the boot screen. The run formatted
// the text, its names shown by ConNameUnit, and its own line ends stay.
void ConsoleMessage(void*, const char16_t* text) {
    ConDisplay(text);
    ConDisplay(u"\n");
}
bool ConsoleUserAbort(void*) {
    return ConIsUserAbort();
}
// The native program is the boot-time program itself: nothing installs
// another run of it, so a boot run asked of it fails as the installer does
// where it cannot serve, rather than be said scheduled.
uint32_t NoBootInstaller(void*, const char16_t*, const char*) {
    return kResultBootRunNotSupported;
}

}  // namespace

const FrontEnd kConsoleFrontEnd = {
    nullptr,    ConsoleTitle,   ConsoleProgress, ConsoleCreateTask, ConsoleSetTaskStatus,
    ConsoleAsk, ConsoleMessage, ConsoleMessage,  ConsoleUserAbort,  ConNameUnit,
};

const RunServices kNativeRunServices = {
    nullptr,
    NoBootInstaller,
    StubReturnFalse<bool, void*>,
    StubReturnFalse<bool, void*, const char16_t*>,
};
