// Guest layouts of the exception and debugging records: EXCEPTION_RECORD,
// the FXSAVE area, the AMD64 and i386 CONTEXT and DEBUG_EVENT, each in the
// form Windows gives it. Host images only: fields are read and written with
// memcpy-safe plain types, never through guest pointers.
#pragma once

#include <cstddef>
#include <cstdint>

struct GuestExceptionRecord32 {
    uint32_t exceptionCode;
    uint32_t exceptionFlags;
    uint32_t exceptionRecord;
    uint32_t exceptionAddress;
    uint32_t numberParameters;
    uint32_t exceptionInformation[15];
};
static_assert(sizeof(GuestExceptionRecord32) == 80);

struct GuestExceptionRecord64 {
    uint32_t exceptionCode;
    uint32_t exceptionFlags;
    uint64_t exceptionRecord;
    uint64_t exceptionAddress;
    uint32_t numberParameters;
    uint32_t alignment;
    uint64_t exceptionInformation[15];
};
static_assert(sizeof(GuestExceptionRecord64) == 152);

// The 512-byte FXSAVE image. In its 64-bit form the instruction and data
// pointers are 64 bits wide at 8 and 16, over the selectors.
struct GuestFxsave {
    uint16_t controlWord;
    uint16_t statusWord;
    uint8_t tagWord;  // abridged: a bit per physical register in use
    uint8_t reserved1;
    uint16_t errorOpcode;
    uint32_t errorOffset;
    uint16_t errorSelector;
    uint16_t reserved2;
    uint32_t dataOffset;
    uint16_t dataSelector;
    uint16_t reserved3;
    uint32_t mxCsr;
    uint32_t mxCsrMask;
    uint8_t floatRegisters[8][16];  // ST(0)-ST(7), 10 bytes used
    uint8_t xmmRegisters[16][16];   // 8 in the 32-bit form
    uint8_t reserved4[96];
};
static_assert(sizeof(GuestFxsave) == 512);
static_assert(offsetof(GuestFxsave, mxCsr) == 24 && offsetof(GuestFxsave, xmmRegisters) == 160);

struct GuestContextAmd64 {
    uint64_t homes[6];
    uint32_t contextFlags;
    uint32_t mxCsr;
    uint16_t segCs;
    uint16_t segDs;
    uint16_t segEs;
    uint16_t segFs;
    uint16_t segGs;
    uint16_t segSs;
    uint32_t eFlags;
    uint64_t dr0;
    uint64_t dr1;
    uint64_t dr2;
    uint64_t dr3;
    uint64_t dr6;
    uint64_t dr7;
    uint64_t gpr[16];  // Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi, R8-R15
    uint64_t rip;
    GuestFxsave fltSave;
    uint8_t vectorRegister[26][16];
    uint64_t vectorControl;
    uint64_t debugControl;
    uint64_t lastBranchToRip;
    uint64_t lastBranchFromRip;
    uint64_t lastExceptionToRip;
    uint64_t lastExceptionFromRip;
};
static_assert(sizeof(GuestContextAmd64) == 1232);
static_assert(offsetof(GuestContextAmd64, contextFlags) == 0x30);
static_assert(offsetof(GuestContextAmd64, eFlags) == 0x44);
static_assert(offsetof(GuestContextAmd64, dr7) == 0x70);
static_assert(offsetof(GuestContextAmd64, gpr) == 0x78);
static_assert(offsetof(GuestContextAmd64, rip) == 0xF8);
static_assert(offsetof(GuestContextAmd64, fltSave) == 0x100);

struct GuestFloatSave {
    uint32_t controlWord;
    uint32_t statusWord;
    uint32_t tagWord;
    uint32_t errorOffset;
    uint32_t errorSelector;
    uint32_t dataOffset;
    uint32_t dataSelector;
    uint8_t registerArea[80];  // ST(0)-ST(7), 10 bytes each
    uint32_t cr0NpxState;
};
static_assert(sizeof(GuestFloatSave) == 112);

struct GuestContextI386 {
    uint32_t contextFlags;
    uint32_t dr0;
    uint32_t dr1;
    uint32_t dr2;
    uint32_t dr3;
    uint32_t dr6;
    uint32_t dr7;
    GuestFloatSave floatSave;
    uint32_t segGs;
    uint32_t segFs;
    uint32_t segEs;
    uint32_t segDs;
    uint32_t edi;
    uint32_t esi;
    uint32_t ebx;
    uint32_t edx;
    uint32_t ecx;
    uint32_t eax;
    uint32_t ebp;
    uint32_t eip;
    uint32_t segCs;
    uint32_t eFlags;
    uint32_t esp;
    uint32_t segSs;
    GuestFxsave extendedRegisters;
};
static_assert(sizeof(GuestContextI386) == 716);
static_assert(offsetof(GuestContextI386, floatSave) == 28);
static_assert(offsetof(GuestContextI386, segGs) == 140);
static_assert(offsetof(GuestContextI386, segSs) == 200);
static_assert(offsetof(GuestContextI386, extendedRegisters) == 204);

// The union members of DEBUG_EVENT over a debugger's pointer width.
template <typename Pointer, typename Record>
struct GuestDebugEvent {
    uint32_t debugEventCode;
    uint32_t processId;
    uint32_t threadId;
    union {
        struct {
            Record exceptionRecord;
            uint32_t firstChance;
        } exception;
        struct {
            Pointer thread;
            Pointer threadLocalBase;
            Pointer startAddress;
        } createThread;
        struct {
            Pointer file;
            Pointer process;
            Pointer thread;
            Pointer baseOfImage;
            uint32_t debugInfoFileOffset;
            uint32_t debugInfoSize;
            Pointer threadLocalBase;
            Pointer startAddress;
            Pointer imageName;
            uint16_t unicode;
        } createProcess;
        struct {
            uint32_t exitCode;
        } exitThread, exitProcess;
        struct {
            Pointer file;
            Pointer baseOfDll;
            uint32_t debugInfoFileOffset;
            uint32_t debugInfoSize;
            Pointer imageName;
            uint16_t unicode;
        } loadDll;
        struct {
            Pointer baseOfDll;
        } unloadDll;
    } u;
};
using GuestDebugEvent32 = GuestDebugEvent<uint32_t, GuestExceptionRecord32>;
using GuestDebugEvent64 = GuestDebugEvent<uint64_t, GuestExceptionRecord64>;
static_assert(sizeof(GuestDebugEvent32) == 96 && offsetof(GuestDebugEvent32, u) == 12);
static_assert(sizeof(GuestDebugEvent64) == 176 && offsetof(GuestDebugEvent64, u) == 16);
