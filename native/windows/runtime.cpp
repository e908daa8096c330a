// What the compiler's output needs of a C++ run-time library in a program
// that links ntdll only: the allocation operators over the process heap, the
// handler of a pure virtual call, the library's failure calls (the program
// has no exceptions) and the guards of function-local statics.
#include <cstddef>
#include <cstdint>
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

namespace {

[[noreturn]] void EndProgram() {
    NtTerminateProcess(NtCurrentProcess(), STATUS_UNSUCCESSFUL);
    for (;;) {
    }
}

}  // namespace

// A pure virtual call is a fault in the program: end it rather than run on.
extern "C" void __cxa_pure_virtual() { EndProgram(); }

const std::nothrow_t std::nothrow{};

// A container asked for more than it can hold, or an index past its end:
// without exceptions the library's only way out is to end the program.
namespace std {
void __throw_bad_alloc() { EndProgram(); }
void __throw_bad_array_new_length() { EndProgram(); }
void __throw_length_error(const char*) { EndProgram(); }
void __throw_out_of_range_fmt(const char*, ...) { EndProgram(); }
}  // namespace std

// The native program runs one thread, so a static is initialised the first
// time its function runs without taking a lock; the guard's first byte says
// it is done, as the C++ ABI lays it out.
extern "C" int __cxa_guard_acquire(uint64_t* guard) { return *reinterpret_cast<uint8_t*>(guard) == 0; }
extern "C" void __cxa_guard_release(uint64_t* guard) { *reinterpret_cast<uint8_t*>(guard) = 1; }
extern "C" void __cxa_guard_abort(uint64_t*) {}
