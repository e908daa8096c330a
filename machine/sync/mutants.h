// The owned-mutant list of a thread, shared by the signalling side and the
// acquisition rules.
#pragma once

#include "machine/sync.h"

// The thread takes a free mutant: owner, recursion 1, not abandoned, appended
// to its owned list.
void EmuMutantTake(EmuMutant* mutant, EmuThread* thread);
// The mutant leaves its owner's list and becomes free.
void EmuMutantDisown(EmuMutant* mutant);
