// The C runtime's command-line splitting, as __getmainargs hands it to main.
#include "api/startup.h"

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

std::vector<std::string> ApiSplitCommandLine(std::string_view text) {
    std::vector<std::string> args;
    size_t i = 0;
    // The program name: quotes toggle and go, backslashes are plain.
    std::string name;
    bool quoted = false;
    for (; i < text.size() && (quoted || !IsBlank(text[i])); ++i) {
        if (text[i] == '"')
            quoted = !quoted;
        else
            name += text[i];
    }
    args.push_back(std::move(name));

    for (;;) {
        while (i < text.size() && IsBlank(text[i]))
            ++i;
        if (i == text.size())
            return args;
        std::string arg;
        quoted = false;
        while (i < text.size() && (quoted || !IsBlank(text[i]))) {
            size_t backslashes = 0;
            while (i < text.size() && text[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i == text.size() || text[i] != '"') {
                arg.append(backslashes, '\\');
                if (i < text.size() && (quoted || !IsBlank(text[i])))
                    arg += text[i++];
                continue;
            }
            arg.append(backslashes / 2, '\\');
            if (backslashes % 2) {
                arg += '"';
            } else if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
                arg += '"';
                ++i;
            } else {
                quoted = !quoted;
            }
            ++i;
        }
        args.push_back(std::move(arg));
    }
}
