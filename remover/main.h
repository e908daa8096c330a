// The top of the program after its entry point: main, which switches the
// resident shield off and picks the remover, and the boot-time run around
// one TRemoverEx.
#pragma once

#include <cstdint>

#include "remover/table.h"

// Every entry point, native or dialog, starts with these around RemoverMain:
// the static initialisers (the removers' tables are not complete before
// them), then the program path; at the end the path is cleared and the exit
// handlers run.
void RemoverStartProgram(const char16_t* programPath);
void RemoverEndProgram();
// The native program's exit status: 0 when the run did its work.
constexpr uint32_t kExitRunFailed = 1;   // the run could not do its work (TRemoverEx::failure)
constexpr uint32_t kExitCannotGoOn = 3;  // main stopped: the resident shield stayed on
// kExitCannotGoOn when the program must not go on, else the run's result
// (natively ConBootTimeRun's).
uint32_t RemoverMain(uint32_t count, char16_t** list);
// Runs once, counts down 30 seconds after a run that returned 0, and always
// ends with "Loading operating system ...". kExitRunFailed when the run could
// not do its work, else 0.
uint32_t ConBootTimeRun(const RemoverTableRow* row, char16_t** list, uint32_t count);
// The row for a program file name (without folder and last extension), else
// for the stamped marker, else the default.
const RemoverTableRow* SelectRemover(const char16_t* programPath);
