// The machine's window classes: one table shared by every process and thread,
// made zeroed by the first RegisterClass and freed with the machine. Window
// records are never freed before that.
#pragma once

#include <cstdint>

constexpr uint32_t kEmuWndClassSlots = 16;
constexpr uint32_t kEmuWindowsPerClass = 4;
constexpr uint32_t kEmuWndNameBytes = 512;  // UTF-16, terminator included

// EmuWndClass flags.
constexpr uint8_t kEmuWndClassInUse = 0x1;
constexpr uint8_t kEmuWndClassByAtom = 0x2;

struct EmuWindow {
    uint32_t threadId;
    uint32_t processId;
    uint32_t nameLength;  // bytes with the terminating unit
    char16_t name[kEmuWndNameBytes / 2];
    uint8_t inUse;
};

struct EmuWndClass {
    uint64_t procedure;   // guest address, 0 for none
    uint32_t nameLength;  // bytes with the terminating unit; 0 for a class by atom
    char16_t name[kEmuWndNameBytes / 2];
    uint16_t atom;
    uint8_t flags;
    EmuWindow windows[kEmuWindowsPerClass];
};

struct EmuWndClassTable {
    EmuWndClass slots[kEmuWndClassSlots];
};
