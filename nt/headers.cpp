// Compiles every declaration header of the NT layer on each target, the
// 32-bit cross build included, where nothing else may include them yet.
#include "nt/device.h"
#include "nt/file.h"
#include "nt/nt.h"
#include "nt/object.h"
#include "nt/registry.h"
#include "nt/security.h"
#include "nt/sync.h"
