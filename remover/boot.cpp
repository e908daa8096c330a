// The memory check and the boot-script template.
#include <cstring>

#include "native/crt.h"
#include "remover/app.h"

const char16_t kBootQuestionActive[] =
    u"The virus is active in memory and may re-infect files that have been already cleaned.\n"
    u"It is necessary to run the remover during next system boot.\n"
    u"Do you wish to schedule remover run for the next restart ?";
const char16_t kBootQuestionNeeded[] =
    u"Scourex needs to perform scanning and cleaning during system boot.\n"
    u"Do you wish to schedule remover run for the next restart ?";
const char kDefaultBootScript[] =
    "[ScanFiles]\nVirusName=%VirusName%\nLogFile=%LogFile%\n%ScanAreas%\n";

uint32_t TRemoverEx::CheckMemory() {
    const RemoverDescriptor* descriptor = Descriptor();
    if (descriptor == nullptr || descriptor->CheckMemory == nullptr || noHeal) {
        return kResultSuccess;
    }
    CreateTask(u"Scanning memory ...", nullptr, TaskStatusEmpty, true);
    const uint32_t code = descriptor->CheckMemory(this);
    if (code == kResultSuccess) {
        return code;
    }
    if (code == kRemoverActiveInMemory || code == kRemoverBootScanNeeded) {
        AddScanArea(u"<all>", false);
        bootQuestion = code == kRemoverActiveInMemory ? kBootQuestionActive : kBootQuestionNeeded;
        bootRunNeeded = true;
        return code;
    }
    ShowError(
        u"An error occured during memory scanning (error code: 0x%08X).\n"
        u"Scourex can't tell if the virus is active or not,\nand thus can't continue.",
        code);
    NoteFailure(code);
    return code;
}

namespace {

struct Placeholder {
    const char* name;
    size_t length;
};
constexpr Placeholder kVirusName{"%VirusName%", 11};
constexpr Placeholder kRemoverName{"%RemoverName%", 13};
constexpr Placeholder kLogFile{"%LogFile%", 9};
constexpr Placeholder kScanAreas{"%ScanAreas%", 11};

bool At(const char* text, const Placeholder& placeholder) {
    return std::strncmp(text, placeholder.name, placeholder.length) == 0;
}

size_t WideLength(const char16_t* text) {
    size_t length = 0;
    while (text != nullptr && text[length] != 0) {
        ++length;
    }
    return length;
}

// Measures (out null) or writes the expansion; the bytes it takes.
size_t Expand(char* out, const char* text, const ScanAreaNode* areas, const char16_t* virusName,
              const char16_t* logFile, const char16_t* removerName) {
    size_t size = 0;
    auto put = [&](char byte) {
        if (out != nullptr) {
            out[size] = byte;
        }
        ++size;
    };
    auto narrow = [&](const char16_t* wide) {
        for (size_t i = 0, n = WideLength(wide); i < n; ++i) {
            put(static_cast<char>(wide[i] & 0xFF));
        }
    };
    while (*text != 0) {
        if (*text == '\r' || *text == '\n') {
            text += text[0] == '\r' && text[1] == '\n' ? 2 : 1;
            put('\r');
            put('\n');
        } else if (At(text, kVirusName)) {
            narrow(virusName);
            text += kVirusName.length;
        } else if (At(text, kRemoverName)) {
            narrow(removerName);
            text += kRemoverName.length;
        } else if (At(text, kLogFile)) {
            narrow(logFile);
            text += kLogFile.length;
        } else if (At(text, kScanAreas)) {
            for (const ScanAreaNode* area = areas; area != nullptr; area = area->next) {
                narrow(area->text);
                put('\r');
                put('\n');
            }
            text += kScanAreas.length;
        } else {
            put(*text++);
        }
    }
    return size;
}

}  // namespace

char* ExpandBootScript(const char* templateText, const ScanAreaNode* areas,
                       const char16_t* virusName, const char16_t* logFile,
                       const char16_t* removerName) {
    const size_t size = Expand(nullptr, templateText, areas, virusName, logFile, removerName);
    auto* script = static_cast<char*>(CrtAlloc(size + 1));
    if (script == nullptr) {
        return nullptr;
    }
    Expand(script, templateText, areas, virusName, logFile, removerName);
    script[size] = 0;
    return script;
}
