// The table of removers: one row per malware family, the lookups that pick
// the row a run uses, and the start-up work the removers need.
#pragma once

#include <cstdint>
#include <span>

#include "native/crt.h"

class TRemoverEx;

// Fills the remover's descriptor and installs it in the run's engine; 0 when
// installed.
using RemoverEntry = uint32_t (*)(TRemoverEx* run);

struct RemoverTableRow {
    const char16_t* virusName;  // "Win32/Virut": titles, logs, scripts' VirusName
    const char16_t* shortId;    // "rmvirut": the program file name that selects the row
    const char* className;      // "RemoverVirut": the name a stamped marker selects
    RemoverEntry entry;
};

// 23 rows, then an all-zero row. The order matters to FindRemoverByVirusName.
extern const RemoverTableRow kRemoverTable[];

// The first row of `table` whose virus name starts `text` (case ignored);
// null when none.
const RemoverTableRow* FindRemoverByVirusName(const char16_t* text,
                                              const RemoverTableRow* table = kRemoverTable);
// The row with this short id (case ignored); null when none.
const RemoverTableRow* FindRemoverById(const char16_t* id);
// The row with this class-like name (ASCII case ignored); null when none.
const RemoverTableRow* FindRemoverByClassName(const char* name);
// "rmprtctr", the last row.
const RemoverTableRow* GetDefaultRemover();

// What the removers set up before the run, in this order.
extern const std::span<const CrtHandler> kRemoverStaticInitializers;

// The identification marker stamped into the program after the build
// (tools/stamp-marker): "RemoverIdentification:" and a class-like name, a
// NUL, blanks up to 60 bytes, and a NUL.
constexpr uint32_t kIdentificationFieldSize = 60;
extern const char kRemoverIdentification[kIdentificationFieldSize + 1];
