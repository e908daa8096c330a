// What the file-object sources share.
#pragma once

#include "machine/files.h"

// Opens asking to read (GENERIC_READ, GENERIC_ALL, FILE_READ_DATA) and to
// write (GENERIC_WRITE, GENERIC_ALL, FILE_WRITE_DATA).
constexpr uint32_t kFileAsksRead = 0x90000001;
constexpr uint32_t kFileAsksWrite = 0x50000002;

inline EmuFile* FileOf(EmuObject* object) {
    return reinterpret_cast<EmuFile*>(object);
}
inline const EmuFile* FileOf(const EmuObject* object) {
    return reinterpret_cast<const EmuFile*>(object);
}

// The node or one of its named streams has a file object open on it.
bool EmuFileOpenAnywhere(const VfsNode* node);
