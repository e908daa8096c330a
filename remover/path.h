// Path texts (UTF-16, NUL-terminated) as the run and the removers take them
// apart: Windows paths with '\' between their parts.
#pragma once

#include <cstddef>

size_t TextLength(const char16_t* text);
// Formats into `capacity` units (CrtFormatWide); `format` is the program's own.
void FormatText(char16_t* buffer, size_t capacity, const char16_t* format, ...);

char16_t AsciiToUpper(char16_t c);
// Compares ignoring the case of ASCII letters; <0, 0 or >0.
int AsciiCompareNoCase(const char16_t* a, const char16_t* b);

// The text after the last backslash; the whole text when there is none.
const char16_t* PathFileName(const char16_t* path);
// The folder part of a path as it was given, before its last '\\' or '/'
// (heap, CrtFree), or null for a name alone or when memory ran out.
char16_t* PathFolder(const char16_t* path);
// The text after the last dot; the whole text when there is none.
const char16_t* PathExtension(const char16_t* path);
// Appends '\' (or '/' to an http:, https: or ftp: address) unless the path
// already ends in either or is shorter than two units. `path` has room for
// `capacity` units; false when the separator does not fit.
bool PathAppendSeparator(char16_t* path, size_t capacity);
// Cuts the path at its last dot (at its end when there is none) and, with an
// extension (one leading dot of it dropped), appends '.' and the extension.
// False, and the path unchanged, when the result does not fit `capacity`.
bool PathReplaceExtension(char16_t* path, size_t capacity, const char16_t* extension);
// Copies `path` into `out` (`capacity` units) without its trailing blanks,
// double quotes and backslashes, never dropping the first unit. False when it
// does not fit.
bool PathTrimTrailing(char16_t* out, size_t capacity, const char16_t* path);
