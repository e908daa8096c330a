// The tables of the 48 emulated system libraries: API identifiers, library
// descriptors, export rows, slots, trap-stub layouts and system-service lists.
// The rows, slots and service pairs themselves are generated at build time
// from the data files in api/tables/ (see api/tables/README.md).
#pragma once

#include <cstddef>
#include <cstdint>

struct CpuContext;

// 0xFF000000 | (0x80 + module number) << 16 | row index. Module numbers 1-48
// are the built-in libraries; 49 and up are DLLs loaded at run time.
using ApiId = uint32_t;

constexpr uint32_t kApiModuleCount = 48;
constexpr uint32_t kApiRuntimeModuleFirst = 49;
// Any trap-stub immediate at or above this is an ApiId.
constexpr uint32_t kApiIdMinimum = 0xFF800000;

constexpr ApiId MakeApiId(uint32_t module, uint32_t row) {
    return 0xFF000000u | ((0x80u + module) << 16) | (row & 0xFFFFu);
}
constexpr bool IsApiId(uint32_t immediate) { return immediate >= kApiIdMinimum; }
constexpr uint32_t ApiIdModule(ApiId id) { return ((id >> 16) & 0xFFu) - 0x80u; }
constexpr uint32_t ApiIdRow(ApiId id) { return id & 0xFFFFu; }

// A CpuStatus byte: 0 done, 16-47 a processor fault, 48 stop for the host,
// 50 end the time slice, 52-54 report the call as an event, bit 0x80 added
// when the handler made the registers final.
using ApiStatus = uint8_t;
// Every handler takes the calling context and the call's arguments widened
// to 64 bits (20 slots). A handler is bound to its rows by name: the build
// binds every function defined in api/ as
//     ApiStatus ApiName(CpuContext* context, const uint64_t* args)
// (at the start of a line) to the rows whose slot names it.
using ApiHandler = ApiStatus (*)(CpuContext* context, const uint64_t* args);
constexpr uint32_t kApiArgumentSlots = 20;

enum ApiKind : uint8_t {
    ApiKindStdcall = 0x00,
    ApiKindCdecl = 0x01,       // the caller pops; the x86 stub returns with RET 0
    ApiKindEcx = 0x02,         // x86: argument 1 in ECX
    ApiKindEcxEdx = 0x03,      // x86: arguments 1 and 2 in ECX and EDX
    ApiKindCallMask = 0x03,
    ApiKindForwarder = 0x04,   // run-time export records only
    ApiKindInternal = 0x08,    // never resolved by name or ordinal
    ApiKindOrdinalOnly = 0x10,
    ApiKindRunTime = 0x20,     // run-time export records only
    ApiKindCodeX86 = 0x40,     // real code in the x86 image, no trap
    ApiKindCodeX64 = 0x80,     // real code in the x64 image, no trap
};

enum ApiFlags : uint16_t {
    ApiFlagConstantResult = 0x0001,  // answer with the row's constant
    // A canned outcome of a maths row also answers its double: +0.0 in XMM0
    // for a 64-bit caller, pushed on the x87 stack for a 32-bit one after
    // the x87 operands the row takes (bits 2-3: none, one or two) are popped.
    ApiFlagDoubleResult = 0x0002,
    ApiFlagX87Operand = 0x0004,
    ApiFlagX87Operands = 0x000C,
    ApiFlagStartup = 0x0100,  // skipped by the first-call verdict
    // First-call failure rules.
    ApiFlagFailAlways = 0x0200,
    ApiFlagFailWhenZero = 0x0400,
    ApiFlagFailWhenAllOnes = 0x0800,
    ApiFlagFailWhenNegative32 = 0x1000,
    ApiFlagFailWhenCallFailed = 0x2000,
    ApiFlagFailWhenNonZero = 0x4000,
};

struct ApiRow {
    const char* name;
    uint32_t rva_x86;       // stub RVA in the x86 image (0 when absent)
    uint32_t rva_x64;       // stub RVA in the x64 image (0 when absent)
    uint32_t cost;          // ticks charged per call
    uint32_t second_cost;   // kept for the record; nothing reads it
    uint16_t ordinal_x86;   // 0: no export in the x86 image
    uint16_t ordinal_x64;   // 0: no export in the x64 image
    uint8_t arg_count;
    uint8_t kind;           // ApiKind bits
    uint16_t flags;         // ApiFlags bits
    uint32_t constant;      // result when ApiFlagConstantResult is set
    uint32_t reserved;
};
#if UINTPTR_MAX > 0xFFFFFFFFu
static_assert(sizeof(ApiRow) == 40, "ApiRow is 40 bytes in a 64-bit build");
#endif

// What a slot holds when it names no handler.
enum ApiOutcome : int32_t {
    ApiOutcomeNotEmulated = 0,  // event 52, the machine stops
    ApiOutcomeResult2 = -1,
    ApiOutcomeResult1 = -2,
    ApiOutcomeResult0 = -3,
    ApiOutcomeResultMinus1 = -4,  // RAX = all ones
    ApiOutcomeResult87 = -5,      // ERROR_INVALID_PARAMETER
    ApiOutcomeResultArg1 = -6,
    ApiOutcomeUnchanged = -7,     // RAX left as it was
};

// One per row: a handler, or (handler null) a canned outcome.
struct ApiSlot {
    ApiHandler handler;
    int32_t outcome;  // ApiOutcome; 0 with a null handler: not emulated
};

struct DllDescriptor {
    const char* name;
    const ApiRow* rows;
    uint32_t row_count;
    uint32_t zero;
    const ApiSlot* slots;
};

struct SyscallPair {
    uint32_t service;
    ApiId id;
};

struct SyscallTable {
    uint32_t service_limit;
    uint32_t pair_count;
    const SyscallPair* pairs;  // in ApiId order, searched linearly
};

// The 48 descriptors, with an all-zero row before (index 0) and after
// (index 49): kApiDescriptors[n] is module n.
extern const DllDescriptor kApiDescriptors[kApiModuleCount + 2];
// Service lists: the x86 list has 4 tables, the x64 list 2.
extern const SyscallTable kSyscallTablesX86[4];
extern const SyscallTable kSyscallTablesX64[2];

// The descriptor of a module number, or null outside 1-48.
const DllDescriptor* ApiModule(uint32_t module);
// The row and slot of an id, or null for an unknown module or a row out of range.
const ApiRow* ApiRowOf(ApiId id);
const ApiSlot* ApiSlotOf(ApiId id);
// Binary search of a module's rows by exact name (byte order); -1 when absent.
int32_t ApiFindRow(const DllDescriptor& module, const char* name);
// The ApiId that a service number reaches, 0 when the list has no pair for it.
ApiId ApiSyscallLookup(const SyscallTable* tables, uint32_t table_count, uint32_t table,
                       uint32_t service);

// Guest-visible trap-stub bytes.
constexpr uint32_t kApiStubSizeX86 = 24;
constexpr uint32_t kApiStubSizeX64 = 32;
constexpr uint32_t kApiSyscallStubSizeX86 = 15;
constexpr uint32_t kApiSyscallStubSizeX64 = 11;
// The second and third bytes of the marker: F0 BB imm32 is LOCK MOV EBX, imm32,
// an invalid opcode on a real processor.
constexpr uint8_t kApiTrapMarker0 = 0xF0;
constexpr uint8_t kApiTrapMarker1 = 0xBB;
// Offset of the F0 BB marker inside both trap stubs.
constexpr uint32_t kApiTrapMarkerOffset = 6;
// The shared-data word the x86 system-call stubs call through.
constexpr uint32_t kApiSharedSystemCall = 0x7FFE0300;

// Writes the x86 trap stub of an id into out (kApiStubSizeX86 bytes):
// 8B FF 55 8B EC 90 F0 BB id [58] 5D C2 iw 90...; pop_eax adds the 58 that
// CreateWindowExA/W carry, stack_bytes is iw.
void ApiWriteTrapStubX86(uint8_t* out, ApiId id, uint16_t stack_bytes, bool pop_eax);
// x64: 48 83 EC 78 48 90 F0 BB id [48 8B 44 24 70] 48 83 C4 78 C3 90...
// (kApiStubSizeX64 bytes); restore_rax adds the `mov rax, [rsp + 0x70]` of
// the rows whose handler calls guest code and keeps their answer there.
void ApiWriteTrapStubX64(uint8_t* out, ApiId id, bool restore_rax);
// B8 service BA 00 03 FE 7F FF 12 C2 iw (kApiSyscallStubSizeX86 bytes).
void ApiWriteSyscallStubX86(uint8_t* out, uint32_t service, uint16_t stack_bytes);
// 4C 8B D1 B8 service 0F 05 C3 (kApiSyscallStubSizeX64 bytes).
void ApiWriteSyscallStubX64(uint8_t* out, uint32_t service);
// The iw of a row's x86 stub: 4 x arguments on the stack for stdcall (register
// arguments not counted), 0 for cdecl.
uint16_t ApiStackBytesX86(const ApiRow& row);
