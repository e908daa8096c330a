#include "remover/app.h"
#include "remover/path.h"
#include "removers/removers.h"
#include "win32/live.h"

namespace RemoverAgent {

namespace {

// The name's first characters are what is compared.
constexpr size_t kNameHead = 8;

// The drivers of the system's own MIDI and AUX values.
constexpr const char16_t* kSystemDrivers[] = {u"wdmaud.drv", u"mmdrv.dll", u"ctvdm.dll",
                                              u"midimap.dll"};

bool StartsWith(const char16_t* text, const char16_t* prefix) {
    for (; *prefix != 0; ++text, ++prefix) {
        if (*text != *prefix) {
            return false;
        }
    }
    return true;
}

}  // namespace

uint32_t Install(TRemoverEx* run) {
    RemoverDescriptor descriptor{};
    descriptor.size = sizeof descriptor;
    descriptor.flags = RemoverFlagAreaDrivers32;
    descriptor.CheckMemory = W32MemoryCheck::Agent;
    descriptor.CheckDrivers32Value = CheckDrivers32Value;
    return run->InstallDescriptor(&descriptor);
}

uint32_t CheckDrivers32Value(TRemover* engine, const char16_t* name, const char16_t* data) {
    if (name == nullptr || data == nullptr) {
        return 0;
    }
    char16_t head[kNameHead + 1] = {};
    for (size_t i = 0; i < kNameHead && name[i] != 0; ++i) {
        head[i] = AsciiToUpper(name[i]);
    }
    if (!StartsWith(head, u"MIDI") && !StartsWith(head, u"AUX")) {
        return 0;
    }
    for (const char16_t* driver : kSystemDrivers) {
        if (AsciiCompareNoCase(data, driver) == 0) {
            return 0;
        }
    }
    // After logon, or with the system's functions hooked (the memory check
    // saw it), the driver goes at once.
    if (engine->postLogon || engine->memoryCheckWord != 0) {
        return Drivers32ExportKey | Drivers32ResetValue | Drivers32DeleteDriver;
    }
    return Drivers32QuarantineCopy | Drivers32DeleteDriver | Drivers32DeleteAtReboot |
           Drivers32PostLogonRun;
}

}  // namespace RemoverAgent
