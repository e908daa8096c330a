#include "native/crt.h"
#include "nt/nt.h"

void* CrtAlloc(size_t size) { return RtlAllocateHeap(NtCurrentPeb()->ProcessHeap, 0, size); }

void CrtFree(void* block) {
    if (block != nullptr) {
        RtlFreeHeap(NtCurrentPeb()->ProcessHeap, 0, block);
    }
}

void* CrtHeapAlloc(size_t size) { return CrtAlloc(size); }

void* CrtHeapRealloc(void* block, size_t size) {
    if (block == nullptr) {
        return CrtAlloc(size);
    }
    return RtlReAllocateHeap(NtCurrentPeb()->ProcessHeap, 0, block, size);
}

bool CrtHeapFree(void* block) {
    if (block == nullptr) {
        return true;
    }
    return RtlFreeHeap(NtCurrentPeb()->ProcessHeap, 0, block) != 0;
}
