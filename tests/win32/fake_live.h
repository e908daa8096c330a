// An in-memory running system behind the LiveSystem record: named objects,
// memory regions, processes, windows, files, registry values and services,
// with every change a check makes recorded in order.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "win32/live.h"

struct FakeLive {
    using Memory = std::map<uint64_t, std::string>;  // regions by start address
    struct Process {
        uint32_t id;
        std::u16string image;
        uint64_t base;
        Memory memory;
        bool opens = true;
        uint32_t terminateError = 0;
    };

    std::set<std::u16string> mutexes;
    std::set<std::u16string> events;
    Memory own;
    std::map<std::string, uint64_t> exports;            // "module!name"
    std::map<std::string, std::string> libraryExports;  // "path!name" -> first bytes
    std::vector<Process> processes;
    bool canWalk = true;
    std::map<std::u16string, uint32_t> windows;  // "class|title" -> process id
    std::map<std::u16string, std::string> files;
    std::map<std::u16string, uint32_t> deleteErrors;  // a delete that fails
    std::map<std::u16string, std::u16string> values;  // "root|key|name" -> text
    std::set<std::u16string> keys;                    // "root|key"
    std::vector<std::string> effects;

    // The record over this fake; the folders are C:\WINDOWS and its system32.
    LiveSystem Bind();
    static std::u16string ValueKey(W32Root root, const char16_t* key, const char16_t* name);
};

// Reads `count` bytes at `address` from the regions: the count inside one.
size_t ReadRegions(const FakeLive::Memory& memory, uint64_t address, void* buffer, size_t count);
std::string Narrow(const std::u16string& text);
