// The instruction decoder shared by the run loop and the decode-only pass.
#pragma once

#include "cpu/cpu.h"

// Decodes the instruction at CS:RIP into the decode fields and `savedRow`.
// `forRun` adds the run loop's checks: the REP stop (status 15) and LOCK
// legality. Returns 0, 15 or the fault that ended decoding.
CpuStatus CpuDecode(CpuContext* context, bool forRun);
