// The native run-time layer: heap, memory and byte-text functions, wide
// formatted output, mathematics and the exit-handler table. The native program
// links against the native system library only, so it carries these itself.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <span>

// Heap (the process heap named in the process environment block).
void* CrtAlloc(size_t size);
void CrtFree(void* block);
void* CrtHeapAlloc(size_t size);
void* CrtHeapRealloc(void* block, size_t size);
bool CrtHeapFree(void* block);

// Memory.
void* CrtMemSet(void* dst, int byte, size_t count);
int CrtMemCmp(const void* a, const void* b, size_t count);
void* CrtMemCpy(void* dst, const void* src, size_t count);
void* CrtMemMove(void* dst, const void* src, size_t count);

// Byte texts.
const char* CrtStrChr(const char* text, int byte);
const char* CrtStrRChr(const char* text, int byte);
char* CrtStrNCpy(char* dst, const char* src, size_t n);
int CrtStrICmp(const char* a, const char* b);

// Formats into at most `capacity` units (the last one stored is always a NUL
// when capacity > 0) and returns the length the whole output needs.
size_t CrtFormatWide(char16_t* buffer, size_t capacity, const char16_t* format, va_list args);
// The same, with every unit that a text or character argument gives passed
// through `textUnit` with the unit before it in that argument (0 for its
// first); the format's own units and the padding are not.
using CrtTextUnit = char16_t (*)(char16_t unit, char16_t before);
size_t CrtFormatWideFiltered(char16_t* buffer, size_t capacity, const char16_t* format,
                             va_list args, CrtTextUnit textUnit);

// Mathematics.
double CrtAtan2(double y, double x);
double CrtFmod(double a, double b);
double CrtModf(double x, double* integer);
float CrtModff(float x, float* integer);
double CrtFrexp(double x, int* exponent);
double CrtLdexp(double x, int exponent);
double CrtHypot(double x, double y);
double CrtSinh(double x);
double CrtCosh(double x);
double CrtTanh(double x);
float CrtSinf(float x);
float CrtSinhf(float x);
float CrtCosf(float x);
float CrtCoshf(float x);
float CrtTanf(float x);
int32_t CrtDiv(int32_t a, int32_t b);

// File functions on NT file handles. A descriptor is the low 32 bits of the
// handle; flags and modes follow the numbering of the C library of Windows.
constexpr int kCrtOpenReadOnly = 0x0;
constexpr int kCrtOpenWriteOnly = 0x1;
constexpr int kCrtOpenReadWrite = 0x2;
constexpr int kCrtOpenTemporary = 0x40;  // deleted when closed
constexpr int kCrtOpenCreate = 0x100;
constexpr int kCrtOpenTruncate = 0x200;
constexpr int kCrtOpenExclusive = 0x400;
constexpr int kCrtOpenShortLived = 0x1000;
// Not the C library's: the path's last name is taken as it is (see
// CrtCheckPlainFile), so that a link there is refused, never followed.
constexpr int kCrtOpenPlainFile = 0x1000000;
constexpr int kCrtModeWrite = 0x80;  // without it a created file is read-only

// errno values the file functions set.
constexpr int kCrtEnoent = 2;
constexpr int kCrtEbadf = 9;
constexpr int kCrtEnomem = 12;
constexpr int kCrtEacces = 13;
constexpr int kCrtEexist = 17;
constexpr int kCrtExdev = 18;
constexpr int kCrtEinval = 22;
constexpr int kCrtEloop = 114;

struct CrtStatRecord {
    uint32_t device;
    uint32_t inode;
    uint32_t mode;
    uint32_t links;
    uint32_t owner;
    uint32_t group;
    int64_t size;
    int64_t access_time;  // seconds since 1970-01-01
    int64_t modification_time;
    int64_t creation_time;
};

int CrtOpenW(const char16_t* path, int flags, int mode);
int64_t CrtLseek(int fd, int64_t offset, int origin);
int64_t CrtTell(int fd);
// At most 2^31 - 1 bytes per call; 0 at the end of the file.
int32_t CrtRead(int fd, void* buffer, uint32_t count);
int32_t CrtWrite(int fd, const void* data, uint32_t count);
int CrtFstat(int fd, CrtStatRecord* stat);
// Writes what was written to the file through to its disk (the descriptor
// may write); 0, or -1 with errno where the disk did not take it.
int CrtCommit(int fd);
int CrtClose(int fd);

struct UNICODE_STRING;
// The NT form of a path (a byte text is widened first): "\??\..." and a
// backslash followed by a letter are kept, anything else is converted. The
// result is freed with RtlFreeUnicodeString.
bool CrtMakeNtPath(UNICODE_STRING* out, const void* path, bool path_is_wide);
// Sets errno from an NT status; 0 for success, else -1.
int CrtErrnoFromStatus(int32_t status);
// The files the program writes under fixed names (its log, backups and
// archives) never follow a link at their last name: they are opened with
// FILE_OPEN_REPARSE_POINT and FILE_READ_ATTRIBUTES, and this then refuses what
// the handle opened unless it is a plain file: STATUS_STOPPED_ON_SYMLINK for
// a link (any reparse point; it was opened as itself, so nothing went through
// it), STATUS_FILE_IS_A_DIRECTORY for a folder, or the query's failure.
int32_t CrtCheckPlainFile(void* file);
void CrtSetErrno(int value);
int CrtGetErrno();

// Start-up and exit handlers.
using CrtHandler = void (*)();
constexpr int kCrtMaxExitHandlers = 32;

// Empties the exit-handler table, then calls every non-null initializer in order.
void CrtRunStaticInitializers(std::span<const CrtHandler> initializers);
// 0, or -1 when the handler is null or the table is full.
int CrtRegisterExitHandler(CrtHandler handler);
// Calls the handlers from the last registered to the first and empties the table.
void CrtRunExitHandlers();
