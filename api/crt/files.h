// The C runtime's FILE record as a guest sees it. No buffering is kept: the
// record carries only the file's handle and the stream flags, and every call
// goes straight to the machine's files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu/cpu.h"

// The published layouts of both bitnesses; the handlers write only _flag
// and _file and zero the rest.
struct GuestFile32 {
    uint32_t ptr;
    int32_t cnt;
    uint32_t base;
    uint32_t flag;
    uint32_t file;
    uint32_t charbuf;
    uint32_t bufsiz;
    uint32_t tmpfname;
};
static_assert(offsetof(GuestFile32, flag) == 12 && offsetof(GuestFile32, file) == 16);
static_assert(offsetof(GuestFile32, tmpfname) == 28 && sizeof(GuestFile32) == 32);

struct GuestFile64 {
    uint64_t ptr;
    int32_t cnt;
    uint64_t base;
    uint32_t flag;
    uint32_t file;
    uint32_t charbuf;
    uint32_t bufsiz;
    uint64_t tmpfname;
};
static_assert(offsetof(GuestFile64, cnt) == 8 && offsetof(GuestFile64, base) == 16);
static_assert(offsetof(GuestFile64, flag) == 24 && offsetof(GuestFile64, file) == 28);
static_assert(offsetof(GuestFile64, tmpfname) == 40 && sizeof(GuestFile64) == 48);

// Stream flags.
constexpr uint32_t kCrtIoRead = 0x01;
constexpr uint32_t kCrtIoWrite = 0x02;
constexpr uint32_t kCrtIoEof = 0x10;
constexpr uint32_t kCrtIoReadWrite = 0x80;

// Writes a record in the layout of the context's mode, all zero but _flag
// and _file; an address of 0 first takes the record from the process's
// default heap. Returns the address, or 0 when the block or the write
// failed (a write fault is kept as the context's last status).
uint64_t ApiWriteGuestFileRecord(CpuContext* context, uint64_t address, uint64_t handle,
                                 uint32_t flags);
