// The resource-directory walk of images in guest memory, shared by the
// FindResource handlers and LoadString. Every count, offset and name is the
// sample's own: nothing is trusted beyond what guest memory gives.
#pragma once

#include <cstdint>

#include "cpu/cpu.h"

// Where a resource tree lies. Offsets inside the tree count from its root.
struct ApiResourceTree {
    uint64_t imageBase;  // without bit 0
    uint32_t rootRva;
    bool dataFile;  // laid out as the file: RVAs go through the section table
};

// A type or name: an identifier (text null) or an 8-bit text compared with
// named entries ignoring ASCII case.
struct ApiResourceName {
    const char* text;
    uint16_t id;
};

// The tree of a module handle (bit 0: a library mapped as a data file, laid
// out as its file); `present` false when the image has no resource
// directory. A fault of the header reads is returned.
CpuStatus ApiOpenResourceTree(CpuContext* context, uint64_t module, ApiResourceTree* tree,
                              bool* present);

// The guest address of an offset from the tree's root, 0 when a data file's
// section table places it nowhere.
uint64_t ApiResourceAddress(CpuContext* context, const ApiResourceTree& tree, uint32_t offset);

// Looks `name` up in the directory at `directory` (null: the directory's
// first entry, whatever it names): named entries for a text, identifier
// entries for an identifier, in directory order. `offsetToData` is the
// matching entry's (bit 31 marks a subdirectory), 0 with `found` false when
// none matches. A guest fault is returned and kept as the last status.
CpuStatus ApiResourceLookup(CpuContext* context, const ApiResourceTree& tree, uint32_t directory,
                            const ApiResourceName* name, uint32_t* offsetToData, bool* found);

// Walks the levels below the type level from the directory at `directory`
// at `level` (1 names, `name` must match; 2 languages, the first entry
// matches; 3 or deeper finds nothing, so a directory pointing back at the
// root ends there). `entry` is the guest address of the data entry found, or
// 0. A guest fault is returned and kept as the last status, `entry` 0.
CpuStatus ApiFindResourceEntry(CpuContext* context, const ApiResourceTree& tree, uint32_t directory,
                               uint32_t level, const ApiResourceName& name, uint64_t* entry);
