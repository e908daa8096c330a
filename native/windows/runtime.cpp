// What the compiler's output needs of a C++ run-time library in a program
// that links ntdll only: the allocation operators over the process heap and
// the handler of a pure virtual call.
#include <cstddef>
#include <new>

#include "native/crt.h"
#include "nt/nt.h"
#include "nt/security.h"

void* operator new(size_t size) { return CrtHeapAlloc(size); }
void* operator new[](size_t size) { return CrtHeapAlloc(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return CrtHeapAlloc(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return CrtHeapAlloc(size); }
void operator delete(void* block) noexcept { CrtHeapFree(block); }
void operator delete[](void* block) noexcept { CrtHeapFree(block); }
void operator delete(void* block, size_t) noexcept { CrtHeapFree(block); }
void operator delete[](void* block, size_t) noexcept { CrtHeapFree(block); }

// A pure virtual call is a fault in the program: end it rather than run on.
extern "C" void __cxa_pure_virtual() {
    NtTerminateProcess(NtCurrentProcess(), STATUS_UNSUCCESSFUL);
    for (;;) {
    }
}
