// The process heap over the host allocator, so the sanitizers see every block.
#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "nt/nt.h"

PVOID NTAPI RtlAllocateHeap(HANDLE heap, ULONG flags, SIZE_T size) {
    if (heap == nullptr) {
        return nullptr;
    }
    // The NT heap hands out a distinct block for size 0.
    const size_t bytes = size != 0 ? size : 1;
    return (flags & HEAP_ZERO_MEMORY) != 0 ? std::calloc(1, bytes) : std::malloc(bytes);
}

PVOID NTAPI RtlReAllocateHeap(HANDLE heap, ULONG flags, PVOID block, SIZE_T size) {
    if (heap == nullptr || block == nullptr) {
        return nullptr;
    }
    const size_t old_size = malloc_usable_size(block);
    const size_t bytes = size != 0 ? size : 1;
    void* moved = std::realloc(block, bytes);
    if (moved != nullptr && (flags & HEAP_ZERO_MEMORY) != 0 && bytes > old_size) {
        std::memset(static_cast<char*>(moved) + old_size, 0, bytes - old_size);
    }
    return moved;
}

BOOLEAN NTAPI RtlFreeHeap(HANDLE heap, ULONG /*flags*/, PVOID block) {
    if (heap == nullptr) {
        return FALSE_B;
    }
    std::free(block);
    return TRUE_B;
}

void NTAPI RtlFreeUnicodeString(UNICODE_STRING* text) {
    if (text == nullptr) {
        return;
    }
    RtlFreeHeap(NtCurrentPeb()->ProcessHeap, 0, text->Buffer);
    text->Buffer = nullptr;
    text->Length = 0;
    text->MaximumLength = 0;
}
