#include "remover/table.h"

// The native builds name no remover; tools/stamp-marker writes one in.
const char kRemoverIdentification[kIdentificationFieldSize + 1] =
    "RemoverIdentification:NoIdentification\0"
    "                     ";
static_assert(sizeof "RemoverIdentification:NoIdentification\0"
                         "                     " == kIdentificationFieldSize + 1);
