// crypt32's releases: nothing is freed, the caller only looks at the answer.
#include "api/guest.h"

// The context pointer: TRUE for one, FALSE for none.
ApiStatus ApiCertFreeContext(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] = args[0] != 0;
    return 0;
}

// Chains and chain engines: no result, RAX as the caller left it.
ApiStatus ApiCertFreeChain(CpuContext* /*context*/, const uint64_t* /*args*/) {
    return 0;
}
