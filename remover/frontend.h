// What a run shows its user and asks (the FrontEnd: the native console, the
// dialog program's window or a test's recorder), and the platform steps only
// the dialog program takes for real (RunServices). The run reaches both
// through its engine, so the same run serves every program.
#pragma once

#include <cstddef>
#include <cstdint>

#include "native/crt.h"
#include "native/shared.h"

// Formatted titles and messages hold at most this many units.
constexpr size_t kFrontEndFormatUnits = 512;

struct FrontEnd {
    void* context;
    void (*setTitle)(void* context, const char16_t* text);
    // `text` may be a name or a path.
    void (*showProgress)(void* context, const char16_t* text);
    // Without `argument` the task's text is `text` (it may be a name); with
    // one, `text` is the run's own format with one %s for it. The record, or
    // null when it was made final at once or memory ran out.
    TaskRecord* (*createTask)(void* context, const char16_t* text, const char16_t* argument,
                              int32_t status, bool final);
    // The task, or null once it was made final (and freed).
    TaskRecord* (*setTaskStatus)(void* context, TaskRecord* task, int32_t status, bool final);
    // True for Yes. `second` (or null) is a check box's text; its state comes
    // back through `answer`. Both texts are the run's own.
    bool (*askQuestion)(void* context, const char16_t* question, const char16_t* second,
                        bool* answer);
    void (*showInformation)(void* context, const char16_t* text);
    void (*showError)(void* context, const char16_t* text);
    bool (*isUserAbort)(void* context);
    // How the front end shows names and other outside text: the run formats
    // titles and messages with it, each unit of their text arguments passed
    // through it (CrtFormatWideFiltered); null shows them as they are.
    CrtTextUnit nameUnit;
};

struct RunServices {
    void* context;
    // Schedules a boot-time run of the program `name` (the remover's short
    // id) with the script's bytes: 0, or the error code to show.
    uint32_t (*installBootRun)(void* context, const char16_t* name, const char* script);
    // Whether this system's boot program can be installed.
    bool (*isBootFileAvailable)(void* context);
    // Paging files are passed over by the scans.
    bool (*isPagingFile)(void* context, const char16_t* path);
};

// The native program: the boot-screen console, and no installer (it runs at
// boot itself: a boot run asked of it fails with ERROR_NOT_SUPPORTED), no
// boot file and no paging file it could meet.
extern const FrontEnd kConsoleFrontEnd;
extern const RunServices kNativeRunServices;
