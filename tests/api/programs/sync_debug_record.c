// A critical section's debug record, read through the toolchain's own
// RTL_CRITICAL_SECTION_DEBUG: it points back at its section, sits in the
// process's list of locks after the records made before it, and a delete
// takes it out of the list and clears DebugInfo. Each failed check sets one
// bit of the exit code.
#include <windows.h>

static CRITICAL_SECTION first;
static CRITICAL_SECTION second;

// The list from `from` reaches `to` within a few hundred links.
static int Reaches(const LIST_ENTRY* from, const LIST_ENTRY* to) {
    const LIST_ENTRY* entry = from->Flink;
    for (int i = 0; i < 400 && entry != from; ++i, entry = entry->Flink) {
        if (entry == to)
            return 1;
    }
    return 0;
}

static int Linked(const LIST_ENTRY* entry) {
    return entry->Flink->Blink == entry && entry->Blink->Flink == entry;
}

void start(void) {
    unsigned failed = 0;
    InitializeCriticalSection(&first);
    if (!InitializeCriticalSectionAndSpinCount(&second, 4000))
        failed |= 1u << 0;
    PRTL_CRITICAL_SECTION_DEBUG a = first.DebugInfo;
    PRTL_CRITICAL_SECTION_DEBUG b = second.DebugInfo;
    if (!a || !b || a == b)
        ExitProcess(failed | 1u << 1);
    if (a->CriticalSection != &first || b->CriticalSection != &second || a->Type != 0 ||
        b->Type != 0 || a->ContentionCount != 0 || b->ContentionCount != 0)
        failed |= 1u << 2;
    if (!Linked(&a->ProcessLocksList) || !Linked(&b->ProcessLocksList))
        failed |= 1u << 3;
#ifndef ON_WINDOWS
    // wine links each record to itself alone; XP keeps one list of them all.
    if (!Reaches(&a->ProcessLocksList, &b->ProcessLocksList))
        failed |= 1u << 8;
#endif

    // The record is the program's to write into, as some libraries do.
    a->Flags = 0;
    EnterCriticalSection(&first);
    LeaveCriticalSection(&first);
    if (first.DebugInfo != a)
        failed |= 1u << 4;

    LIST_ENTRY* const gone = &a->ProcessLocksList;
    DeleteCriticalSection(&first);
    if (first.DebugInfo)
        failed |= 1u << 5;
    if (!Linked(&b->ProcessLocksList) || Reaches(&b->ProcessLocksList, gone))
        failed |= 1u << 6;
    DeleteCriticalSection(&second);
    if (second.DebugInfo)
        failed |= 1u << 7;
    ExitProcess(failed);
}
