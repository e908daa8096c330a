// The heap handlers other handler families call.
#pragma once

#include <cstdint>

#include "api/tables.h"

ApiStatus ApiRtlFreeHeap(CpuContext* context, const uint64_t* args);
