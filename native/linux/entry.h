// The Linux process around the native entry point: it builds the process
// parameters that PlatNativeEntry reads from argv. Linux only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The program's path as invoked: argv[0], looked up in `path_variable` as a
// shell does when it holds no '/', made absolute against `working_folder`
// without resolving links. False with a reason when it cannot be found.
bool LinuxProgramPath(std::string_view argv0, const char* path_variable,
                      std::string_view working_folder, std::string* program, std::string* error);

// The NT form of the program's host path: "\??\", its folder's DOS path and
// its name; a name without a dot gets ".nt", as the boot-time program is
// named, so that the row is picked and the script found as there.
bool LinuxImagePathName(const std::string& program, std::u16string* image);

// One argument as the run must see it: an option word after '/' stays; any
// other text starting with '/' is a host path, written as its DOS path; in
// other arguments that are not options '/' separates path parts.
std::u16string LinuxRewriteArgument(std::string_view argument);

// argv joined with blanks; arguments holding a blank, a control character or
// nothing are quoted. False with a reason for an argument holding a double
// quote (the command line has no escape for it) or a line too long.
bool LinuxCommandLine(const std::vector<std::u16string>& arguments, std::u16string* line,
                      std::string* error);

// The whole process: parameters, current directory, the entry. The process's
// exit status.
int LinuxMain(int argc, char** argv);
