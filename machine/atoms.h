// Atom tables: the machine's global list and each process's local one, kept
// in the order their entries were added and freed with their owner.
#pragma once

#include <cstdint>

#include "machine/emu.h"

struct EmuAtom {
    EmuAtom* next;
    EmuAtom* prev;
    uint16_t value;
    uint16_t references;
    char name[1];  // allocated to the name's length and its terminator
};

// Links `atom` at the list's tail.
void EmuAtomAppend(EmuAtom** first, EmuAtom** last, EmuAtom* atom);
// Unlinks and frees one entry.
void EmuAtomRemove(EmuAtom** first, EmuAtom** last, EmuAtom* atom);
// Frees every entry of the list.
void EmuAtomFreeAll(EmuAtom** first, EmuAtom** last);
