// A small remover for the run's tests: a file holding "INFECTED-HEAL" is
// healed, one holding "INFECTED-DELETE" deleted. The heal answers "scan
// again" twice, then rewrites the marker to "CLEANED!!!!!!"; a file holding
// "INFECTED-HALF" is half rewritten before the heal fails.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "remover/table.h"

struct TestRemoverLog {
    uint32_t flags = 0;  // RemoverFlags the remover installs with
    bool withHeal = true;
    std::vector<std::string> scanned;  // the first bytes of every stream classified
    std::vector<std::string> members;  // archive members offered to the filter
    int heals = 0;
    bool halfHealBreaksTheDisk = false;  // the half heal leaves the file unchangeable
    // With it the remover has a Drivers32 check, answering each value name
    // with its bits here (0 for the others) and recording "name=data".
    bool withDrivers32 = false;
    std::map<std::string, uint32_t> drivers32Bits;
    std::vector<std::string> drivers32Values;
    // With it the remover has a memory check that gives this answer.
    bool withMemoryCheck = false;
    uint32_t memoryCheckAnswer = 0;
    // Called for every file classified: a test can hold the run there.
    void (*onClassified)() = nullptr;
    // A file the heal deletes beside the file it heals, as a family's
    // companion goes (null: none).
    const char16_t* companion = nullptr;
};
extern TestRemoverLog g_testRemover;
// Set by a half heal that breaks the disk: changes to files then fail.
extern bool g_diskBroken;

// Rows: the test remover, then the all-zero end row.
extern const RemoverTableRow kTestTable[];
