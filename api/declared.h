// The slots exactly as the data files declare them, whether or not the
// handler they name is in the build yet. Linked only into tests and tools.
#pragma once

#include "api/tables.h"

struct ApiDeclaredSlot {
    const char* handler;  // the handler name, or null for a canned outcome
    int32_t outcome;      // ApiOutcome when handler is null
};

// Indexed like kApiDescriptors: one array per module, parallel to its rows.
extern const ApiDeclaredSlot* const kApiDeclaredSlots[kApiModuleCount + 2];
