#include "native/entry.h"

#include "native/console.h"
#include "native/crt.h"
#include "native/plat.h"
#include "remover/main.h"

namespace {

bool StartsWithDevicePrefix(const char16_t* text) {
    return text[0] == u'\\' && text[1] == u'?' && text[2] == u'?' && text[3] == u'\\';
}

// The end of a token: the next `stop` unit, overwritten by a NUL, or the
// end of the text.
char16_t* EndToken(char16_t* at, char16_t stop) {
    while (*at != 0 && *at != stop) {
        ++at;
    }
    if (*at != 0) {
        *at++ = 0;
    }
    return at;
}

char16_t* SkipSeparators(char16_t* at) {
    while (*at != 0 && *at <= u' ') {
        ++at;
    }
    return at;
}

}  // namespace

uint32_t SplitCommandLine(char16_t* image, char16_t* line, char16_t** list) {
    char16_t* at = SkipSeparators(line);
    at = *at == u'"' ? EndToken(at + 1, u'"') : EndToken(at, u' ');
    uint32_t count = 0;
    list[count++] = image;
    while (count < kMostArguments) {
        at = SkipSeparators(at);
        if (*at == 0) {
            break;
        }
        char16_t* token = at;
        if (*at == u'"') {
            token = at + 1;
            at = EndToken(token, u'"');
        } else {
            // A tab does not end an unquoted token.
            at = EndToken(at, u' ');
        }
        list[count++] = StartsWithDevicePrefix(token) ? token + 4 : token;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (StartsWithDevicePrefix(list[i])) {
            list[i] += 4;
        }
    }
    return count;
}

uint32_t PlatNativeEntry(PEB* peb) {
    const RTL_USER_PROCESS_PARAMETERS* parameters = peb->ProcessParameters;
    const UNICODE_STRING& imageName = parameters->ImagePathName;
    const UNICODE_STRING& commandLine = parameters->CommandLine;
    // An empty counted text has no buffer to copy up to a NUL.
    char16_t* image = PlatCopyCountedText(imageName.Length > 1 ? imageName.Buffer : u"",
                                          imageName.Length > 1 ? imageName.Length : 0);
    char16_t* line = PlatCopyCountedText(commandLine.Length > 1 ? commandLine.Buffer : u"",
                                         commandLine.Length > 1 ? commandLine.Length : 0);
    uint32_t result = kExitRunFailed;  // without memory for its command line nothing runs
    if (image != nullptr && line != nullptr) {
        char16_t* list[kMostArguments];
        const uint32_t count = SplitCommandLine(image, line, list);
        RemoverStartProgram(list[0]);
        ConOpenKeyboards();
        result = RemoverMain(count, list);
        PlatRemoveBootExecuteEntry(list[0]);
        ConCloseKeyboards();
        RemoverEndProgram();
    }
    CrtFree(line);
    CrtFree(image);
    return result;
}
