#include "native/linux/entry.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "native/entry.h"
#include "nt/posix/names.h"
#include "nt/posix/standin.h"

namespace {

// A counted text holds at most 32767 units.
constexpr size_t kMostUnits = 0x7FFF;

constexpr std::string_view kOptionWords[] = {"nomemcheck", "postlogon", "noheal", "silent",
                                             "boot",       "log",       "script", "bootscript"};

bool IsOptionWord(std::string_view word) {
    for (const std::string_view option : kOptionWords) {
        if (word.size() == option.size()) {
            bool same = true;
            for (size_t i = 0; i < word.size() && same; ++i) {
                const char c =
                    word[i] >= 'A' && word[i] <= 'Z' ? char(word[i] - 'A' + 'a') : word[i];
                same = c == option[i];
            }
            if (same) {
                return true;
            }
        }
    }
    return false;
}

// Path parts joined with '\', each mapped as the stand-in maps host names.
std::u16string MapParts(std::string_view text, bool backslash_separates) {
    std::u16string out;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '/' || (backslash_separates && text[i] == '\\')) {
            out += standin::HostNameToNt(text.substr(start, i - start));
            if (i < text.size()) {
                out += u'\\';
            }
            start = i + 1;
        }
    }
    return out;
}

bool IsDrivePath(std::string_view text) {
    return text.size() >= 2 && text[1] == ':' &&
           ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'));
}

}  // namespace

bool LinuxProgramPath(std::string_view argv0, const char* path_variable,
                      std::string_view working_folder, std::string* program, std::string* error) {
    std::string found(argv0);
    if (argv0.find('/') == std::string_view::npos) {
        found.clear();
        const std::string_view folders = path_variable != nullptr ? path_variable : "";
        size_t at = 0;
        while (found.empty() && at <= folders.size()) {
            const size_t end = std::min(folders.find(':', at), folders.size());
            std::string folder(folders.substr(at, end - at));
            // An empty entry is the working folder, as for the shell.
            const std::string candidate =
                (folder.empty() ? "." : folder) + "/" + std::string(argv0);
            if (access(candidate.c_str(), X_OK) == 0) {
                found = candidate;
            }
            at = end + 1;
        }
        if (found.empty()) {
            *error = "cannot find the program " + std::string(argv0) + " in PATH";
            return false;
        }
    }
    *program = StandInHostPathByText(
        found.front() == '/' ? found : std::string(working_folder) + "/" + found);
    return true;
}

bool LinuxImagePathName(const std::string& program, std::u16string* image) {
    const size_t slash = program.rfind('/');
    std::u16string folder;
    if (!StandInHostPathToDos(slash == 0 ? "/" : program.substr(0, slash), &folder)) {
        return false;
    }
    std::u16string name = standin::HostNameToNt(program.substr(slash + 1));
    if (name.find(u'.') == std::u16string::npos) {
        name += u".nt";
    }
    if (folder.back() != u'\\') {
        folder += u'\\';
    }
    *image = u"\\??\\" + folder + name;
    return true;
}

std::u16string LinuxRewriteArgument(std::string_view argument) {
    if (!argument.empty() && argument.front() == '/') {
        if (IsOptionWord(argument.substr(1))) {
            return standin::HostNameToNt(argument);
        }
        std::u16string dos;
        StandInHostPathToDos(argument, &dos);
        // The stand-in keeps no trailing separator; a folder named like an
        // option word is written with one, and keeps it.
        if (argument.back() == '/' && !dos.empty() && dos.back() != u'\\') {
            dos += u'\\';
        }
        return dos;
    }
    if (!argument.empty() && argument.front() == '-') {
        return standin::HostNameToNt(argument);
    }
    return MapParts(argument, IsDrivePath(argument));
}

bool LinuxCommandLine(const std::vector<std::u16string>& arguments, std::u16string* line,
                      std::string* error) {
    line->clear();
    for (const std::u16string& argument : arguments) {
        if (argument.find(u'"') != std::u16string::npos) {
            *error = "an argument holds a double quote, which the command line cannot carry";
            return false;
        }
        bool quote = argument.empty();
        for (const char16_t unit : argument) {
            quote = quote || unit <= u' ';
        }
        if (!line->empty()) {
            *line += u' ';
        }
        *line += quote ? u"\"" + argument + u"\"" : argument;
    }
    if (line->size() > kMostUnits) {
        *error = "the command line is too long";
        return false;
    }
    return true;
}

int LinuxMain(int argc, char** argv) {
    // Without the host's mount table, another account's mount could not be
    // told from the rest, and its daemon could hold the run for ever.
    if (const std::string refusal = StandInMountTableRefusal(); !refusal.empty()) {
        std::fprintf(stderr,
                     "ScourexNative64: the host's mount table cannot be read, so no folder is "
                     "walked: %s\n",
                     refusal.c_str());
        StandInRestart();
        return 1;
    }
    // Nothing is read from a machine folder another account could have made
    // or may change: its registry and drives would aim the run.
    if (const std::string refusal = StandInMachineFolderRefusal(); !refusal.empty()) {
        std::fprintf(stderr, "ScourexNative64: the machine folder cannot be used: %s\n",
                     refusal.c_str());
        StandInRestart();
        return 1;
    }
    const char* name = argc > 0 ? argv[0] : "ScourexNative64";
    char folder[4096];
    std::string program;
    std::string error;
    std::u16string image;
    if (getcwd(folder, sizeof folder) == nullptr) {
        error = "cannot read the working folder";
    } else if (LinuxProgramPath(name, std::getenv("PATH"), folder, &program, &error) &&
               !LinuxImagePathName(program, &image)) {
        error = "cannot name the program's folder";
    }
    std::vector<std::u16string> arguments;
    if (error.empty()) {
        arguments.push_back(image.substr(4));
        for (int i = 1; i < argc; ++i) {
            arguments.push_back(LinuxRewriteArgument(argv[i]));
        }
    }
    std::u16string line;
    if (error.empty() && image.size() > kMostUnits) {
        error = "the program's path is too long";
    }
    if (!error.empty() || !LinuxCommandLine(arguments, &line, &error)) {
        std::fprintf(stderr, "%s: %s\n", name, error.c_str());
        StandInRestart();
        return 2;
    }
    RTL_USER_PROCESS_PARAMETERS* parameters = NtCurrentPeb()->ProcessParameters;
    parameters->ImagePathName = {static_cast<USHORT>(image.size() * 2),
                                 static_cast<USHORT>(image.size() * 2), image.data()};
    parameters->CommandLine = {static_cast<USHORT>(line.size() * 2),
                               static_cast<USHORT>(line.size() * 2), line.data()};
    StandInSetCurrentDirectoryFromHost();
    const uint32_t status = PlatNativeEntry(NtCurrentPeb());
    // The machine's objects go with the process; taking them down first
    // keeps leak checks meaningful.
    StandInRestart();
    return static_cast<int>(status);
}
