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

// Start-up and exit handlers.
using CrtHandler = void (*)();
constexpr int kCrtMaxExitHandlers = 32;

// Empties the exit-handler table, then calls every non-null initializer in order.
void CrtRunStaticInitializers(std::span<const CrtHandler> initializers);
// 0, or -1 when the handler is null or the table is full.
int CrtRegisterExitHandler(CrtHandler handler);
// Calls the handlers from the last registered to the first and empties the table.
void CrtRunExitHandlers();
