// The lists behind the atom handlers.
#include "machine/atoms.h"

#include "native/crt.h"

void EmuAtomAppend(EmuAtom** first, EmuAtom** last, EmuAtom* atom) {
    atom->next = nullptr;
    atom->prev = *last;
    if (*last)
        (*last)->next = atom;
    else
        *first = atom;
    *last = atom;
}

void EmuAtomRemove(EmuAtom** first, EmuAtom** last, EmuAtom* atom) {
    if (atom->prev)
        atom->prev->next = atom->next;
    else
        *first = atom->next;
    if (atom->next)
        atom->next->prev = atom->prev;
    else
        *last = atom->prev;
    CrtHeapFree(atom);
}

void EmuAtomFreeAll(EmuAtom** first, EmuAtom** last) {
    while (*first)
        EmuAtomRemove(first, last, *first);
}
