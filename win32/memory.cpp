// The removers' memory checks in the dialog program: each probes the running
// system for its family (named objects, processes and their code, patched
// system functions, dropped files, planted values, services) and removes what
// it can at once. kRemoverActiveInMemory asks the run for a boot-time run.
#include "native/crt.h"
#include "remover/engine.h"
#include "remover/path.h"
#include "removers/removers.h"
#include "streams/streams.h"
#include "win32/live.h"

namespace {

constexpr uint32_t kFileNotFound = 2;  // ERROR_FILE_NOT_FOUND
constexpr uint32_t kPathNotFound = 3;  // ERROR_PATH_NOT_FOUND
constexpr size_t kPathUnits = 520;
constexpr char16_t kRunKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

using FileTest = bool (*)(ZamtorBasSeekableStream* stream);

uint32_t Le32(const uint8_t* bytes) {
    return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

bool Exists(const LiveSystem& live, W32Object kind, const char16_t* name) {
    return live.objectExists(live.context, kind, name);
}

// A reader of the program's own memory.
W32ProcessReader OwnMemory(const LiveSystem& live) {
    return {const_cast<LiveSystem*>(&live),
            [](void* context, uint64_t address, void* buffer, size_t count) {
                const auto* live = static_cast<const LiveSystem*>(context);
                return live->readOwn(live->context, address, buffer, count);
            }};
}

// A system function of the program's own process whose first instruction
// calls or jumps to code matching the signature.
bool PatchedEntry(const LiveSystem& live, const char16_t* module, const char* function,
                  const char* signature) {
    const uint64_t address = live.exportAddress(live.context, module, function);
    return address != 0 && W32MatchCallTarget(OwnMemory(live), address, signature);
}

// "folder\name" formatted into `path`.
const char16_t* InFolder(char16_t* path, const char16_t* folder, const char16_t* name) {
    FormatText(path, kPathUnits, u"%s\\%s", folder, name);
    return path;
}

// The file opens and passes the test; it is closed again either way.
bool FileMatches(const LiveSystem& live, const char16_t* path, FileTest test) {
    ZamtorBasSeekableStream* file = live.openFile(live.context, path);
    if (file == nullptr) {
        return false;
    }
    const bool matches = test(file);
    live.closeFile(live.context, file);
    return matches;
}

// Deletes the file when it passes the test; true when such a file is still
// there because it could not be deleted.
bool StaysAfterDelete(const LiveSystem& live, const char16_t* path, FileTest test) {
    return FileMatches(live, path, test) && live.deleteFile(live.context, path) != kResultSuccess;
}

// Values that start the program at logon are emptied when they name it.
void RepairLoadValues(const LiveSystem& live, const char16_t* path) {
    ZamtorBasSeekableStream* file = live.openFile(live.context, path);
    if (file == nullptr) {
        return;
    }
    live.closeFile(live.context, file);
    constexpr char16_t kWindowsKey[] = u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows";
    const struct {
        W32Root root;
        const char16_t* key;
        const char16_t* name;
    } values[] = {
        {W32Root::CurrentUser, kWindowsKey, u"Load"},
        {W32Root::LocalMachine, kWindowsKey, u"Load"},
        {W32Root::LocalMachine, kRunKey, u"load"},
    };
    for (const auto& value : values) {
        char16_t* text = live.queryString(live.context, value.root, value.key, value.name, false);
        if (text != nullptr && AsciiCompareNoCase(text, path) == 0) {
            live.setString(live.context, value.root, value.key, value.name, u"");
        }
        CrtFree(text);
    }
}

uint32_t ActiveWhen(bool active) {
    return active ? kRemoverActiveInMemory : kResultSuccess;
}

// rmpatchx's programs: the PE header at offset 12 and the entry point at 0x154.
bool HasPatchXMarker(ZamtorBasSeekableStream* file) {
    uint8_t dos[64];
    uint8_t pe[248];
    return file->ReadAt(0, dos, sizeof dos, nullptr) == kResultSuccess && dos[0] == 'M' &&
           dos[1] == 'Z' && Le32(dos + 0x3C) == 12 &&
           file->ReadAt(12, pe, sizeof pe, nullptr) == kResultSuccess && Le32(pe + 0x28) == 0x154;
}

// rmvampir's Run value names its program: a quoted text the path inside its
// quotes, an unquoted one the whole text. Cut in place.
const char16_t* VampiroFile(char16_t* text) {
    if (text[0] != u'"') {
        return text;
    }
    char16_t* end = text + 1;
    while (*end != 0 && *end != u'"') {
        ++end;
    }
    *end = 0;
    return text + 1;
}

}  // namespace

namespace W32MemoryCheck {

uint32_t Agent(TRemover* engine) {
    const LiveSystem* live = engine->liveSystem;
    if (live != nullptr &&
        (PatchedEntry(*live, u"kernel32.dll", "CreateProcessW",
                      "558BEC81C404F0FFFF5083C4E8535657E8CBE4FFFF8BF88D85EBEFFFFF33C9BA00100000") ||
         PatchedEntry(*live, u"ntdll.dll", "NtOpenKey",
                      "558BEC81C404F0FFFF5083C4FC53568B7510BB--------8B46080FB708"))) {
        engine->memoryCheckWord = 1;
    }
    return kResultSuccess;
}

uint32_t Alman(TRemover* engine) {
    const LiveSystem* live = engine->liveSystem;
    if (live == nullptr) {
        return kResultSuccess;
    }
    bool active = Exists(*live, W32Object::Mutex, u"ACPI#PNP0D0D#1#Amd_DL5") ||
                  Exists(*live, W32Object::Mutex, u"PNP#DMUTEX#1#DL5");
    char16_t path[kPathUnits];
    for (const char16_t* driver : {u"RioDrvs", u"IsDrv118", u"nvmini"}) {
        FormatText(path, kPathUnits, u"%s\\drivers\\%s.sys", live->systemDir(live->context),
                   driver);
        if (FileMatches(*live, path, RemoverAlman::IsInfectedDriver)) {
            live->removeService(live->context, driver);
            live->deleteFile(live->context, path);
            active = true;
        }
    }
    if (StaysAfterDelete(*live, InFolder(path, live->windowsDir(live->context), u"linkinfo.dll"),
                         RemoverAlman::IsInfectedLinkinfo)) {
        return kRemoverActiveInMemory;
    }
    return ActiveWhen(active);
}

uint32_t Downadup(TRemover* engine) {
    const LiveSystem* live = engine->liveSystem;
    if (live == nullptr) {
        return kResultSuccess;
    }
    const uint64_t address =
        live->exportAddress(live->context, u"ntdll.dll", "NtQueryInformationProcess");
    uint32_t found = 0;
    if (address != 0) {
        W32FindProcessByCallTarget(*live, address, "558BECA1--------85C0743D56FF751883C004FF7514",
                                   &found);
    }
    return ActiveWhen(found != 0);
}

uint32_t Dundun(TRemover* engine) {
    const LiveSystem* live = engine->liveSystem;
    const uint32_t shell =
        live != nullptr ? live->windowProcess(live->context, u"Progman", u"Program Manager") : 0;
    W32ProcessReader reader{};
    if (shell == 0 || !live->openProcess(live->context, shell, &reader)) {
        return kResultSuccess;
    }
    uint8_t byte = 0;
    const bool patched = reader.read(reader.context, 0x10000, &byte, 1) == 1 && byte == 0xEA;
    live->closeProcess(live->context, &reader);
    return ActiveWhen(patched);
}

uint32_t Expiro(TRemover* engine) {
    const LiveSystem* live = engine->liveSystem;
    char16_t name[32];
    for (uint32_t number = 0; live != nullptr && number < 99; ++number) {
        FormatText(name, 32, u"kkq-vx_mtx%u", number);
        if (Exists(*live, W32Object::Mutex, name)) {
            return kRemoverActiveInMemory;
        }
    }
    return kResultSuccess;
}

uint32_t Gaelicum(TRemover* engine) {
    const LiveSystem* live = engine->liveSystem;
    return ActiveWhen(live != nullptr && Exists(*live, W32Object::Mutex, u"gaelicum"));
}

uint32_t Hezhi(TRemover* engine) {
    const LiveSystem* live = engine->liveSystem;
    return ActiveWhen(live != nullptr && Exists(*live, W32Object::Event, u"DELPHI"));
}

uint32_t Kriz(TRemover* engine) {
    const LiveSystem* live = engine->liveSystem;
    if (live == nullptr) {
        return kResultSuccess;
    }
    char16_t path[kPathUnits];
    // Gone unless it is in use.
    live->deleteFile(live->context, InFolder(path, live->systemDir(live->context), u"KRIZED6.DLL"));
    uint8_t code[16];
    const size_t read = live->readLibraryExport(
        live->context, InFolder(path, live->systemDir(live->context), u"Kernel32.dll"), "CopyFileA",
        code, sizeof code);
    if (!MatchHexSignature(code, read, "B000EB3AB001EB36B002EB32B003EB2E")) {
        return kResultSuccess;
    }
    if (engine->frontEnd != nullptr) {
        engine->frontEnd->showError(
            engine->frontEnd->context,
            u"The system library Kernel32.dll is infected.\n"
            u"You have to replace this file from original installation media,\n"
            u"reboot the PC and start Scourex again");
    }
    return kRemoverActiveInMemory;
}

uint32_t Luder(TRemover* engine) {
    const LiveSystem* live = engine->liveSystem;
    if (live == nullptr) {
        return kResultSuccess;
    }
    uint32_t found = 0;
    W32FindProcessByEntryCode(
        *live, "FF15----400033D28AD48915----41008BC881E1FF000000890D----4100C1E1", &found);
    engine->memoryCheckWord = found;
    return ActiveWhen(found != 0 &&
                      live->terminateProcess(live->context, found, kW32TerminatedExitCode) != 0);
}

uint32_t Mabezat(TRemover* engine) {
    const LiveSystem* live = engine->liveSystem;
    if (live == nullptr) {
        return kResultSuccess;
    }
    if (W32TerminateProcessByName(*live, u"tazebama.dl_") != kResultSuccess) {
        return kRemoverActiveInMemory;
    }
    return ActiveWhen(StaysAfterDelete(*live, u"C:\\Documents and Settings\\tazebama.dll",
                                       RemoverMabezat::IsDroppedDll));
}

uint32_t Parite(TRemover* engine) {
    const LiveSystem* live = engine->liveSystem;
    char16_t* value =
        live != nullptr
            ? live->queryString(live->context, W32Root::CurrentUser,
                                u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer", u"PINF",
                                true)
            : nullptr;
    // The path starts at the value's third character; a shorter value names
    // no file.
    const bool stays = value != nullptr && TextLength(value) > 2 &&
                       live->deleteFile(live->context, value + 2) != kResultSuccess;
    CrtFree(value);
    return ActiveWhen(stays);
}

uint32_t PePatchX(TRemover* engine) {
    const LiveSystem* live = engine->liveSystem;
    if (live == nullptr || !live->keyExists(live->context, W32Root::LocalMachine, kRunKey)) {
        return kResultSuccess;
    }
    uint32_t result = kResultSuccess;
    char16_t name[kW32ValueNameUnits];
    char16_t data[kW32ValueDataUnits];
    for (uint32_t index = 0;
         live->enumValue(live->context, W32Root::LocalMachine, kRunKey, index, name, data);) {
        if (!FileMatches(*live, data, HasPatchXMarker)) {
            ++index;
            continue;
        }
        live->deleteAtRestart(live->context, data);
        result = kRemoverActiveInMemory;
        // A deleted value's successor takes its index.
        if (live->deleteValue(live->context, W32Root::LocalMachine, kRunKey, name) !=
            kResultSuccess) {
            ++index;
        }
    }
    return result;
}

uint32_t Prepender(TRemover* engine) {
    const LiveSystem* live = engine->liveSystem;
    if (live == nullptr) {
        return kResultSuccess;
    }
    const char16_t* windows = live->windowsDir(live->context);
    const char16_t* system = live->systemDir(live->context);
    char16_t path[kPathUnits];
    RepairLoadValues(*live, InFolder(path, windows, u"rundl132.exe"));
    const struct {
        const char16_t* folder;
        const char16_t* program;
        const char16_t* dropped;
    } steps[] = {
        {windows, nullptr, u"dll.dll"},
        {system, u"pmnlm.exe", u"pmnlm.dll"},
        {windows, u"Logo1_.exe", u"RichDll.dll"},
        {system, u"jkkjk.exe", u"jkkjk.dll"},
    };
    for (const auto& step : steps) {
        if (step.program != nullptr) {
            RepairLoadValues(*live, InFolder(path, step.folder, step.program));
        }
        if (StaysAfterDelete(*live, InFolder(path, step.folder, step.dropped),
                             RemoverPrepender::IsDroppedFile)) {
            return kRemoverActiveInMemory;
        }
    }
    RepairLoadValues(*live, InFolder(path, windows, u"uninstall\\Rundl132.exe"));
    return ActiveWhen(live->keyExists(live->context, W32Root::ClassesRoot, u"xcdeb"));
}

uint32_t Bdg3Svx(TRemover* engine) {
    const LiveSystem* live = engine->liveSystem;
    constexpr uint64_t kBase = 0x2B8D0000;
    uint8_t dos[64];
    uint8_t entry[4];
    uint8_t code[32];
    // Every read is guarded: what cannot be read is no match.
    if (live != nullptr && live->readOwn(live->context, kBase, dos, sizeof dos) == sizeof dos &&
        live->readOwn(live->context, kBase + Le32(dos + 0x3C) + 0x28, entry, sizeof entry) ==
            sizeof entry &&
        live->readOwn(live->context, kBase + Le32(entry), code, sizeof code) == sizeof code &&
        MatchHexSignature(code, sizeof code,
                          "5589E5FF2541B78E2BE80731010084C00F854EFAFFFFE959FEFFFF83F8020F85")) {
        engine->memoryCheckWord = 1;
    }
    return ActiveWhen(engine->memoryCheckWord != 0);
}

uint32_t Sality(TRemover* engine) {
    const LiveSystem* live = engine->liveSystem;
    if (live == nullptr) {
        return kResultSuccess;
    }
    live->removeService(live->context, u"MCIDRV_2600_6_0");
    char16_t path[kPathUnits];
    if (StaysAfterDelete(*live, InFolder(path, live->systemDir(live->context), u"olemdb32.dll"),
                         RemoverSality::IsDroppedDll)) {
        return kRemoverActiveInMemory;
    }
    return ActiveWhen(Exists(*live, W32Object::Mutex, u"_kkiuynbvnbrev406") ||
                      Exists(*live, W32Object::Mutex, u"Op1mutx9"));
}

uint32_t Slugin(TRemover* engine) {
    const LiveSystem* live = engine->liveSystem;
    char16_t path[kPathUnits];
    for (const char16_t* name : {u"explorer.exe.local", u"ws2help.dll"}) {
        if (live == nullptr) {
            break;
        }
        const uint32_t deleted =
            live->deleteFile(live->context, InFolder(path, live->windowsDir(live->context), name));
        if (deleted != kResultSuccess && deleted != kFileNotFound) {
            return kRemoverActiveInMemory;
        }
    }
    return kResultSuccess;
}

uint32_t Vampiro(TRemover* engine) {
    const LiveSystem* live = engine->liveSystem;
    char16_t* value = live != nullptr ? live->queryString(live->context, W32Root::LocalMachine,
                                                          kRunKey, u"Vampiro", true)
                                      : nullptr;
    if (value == nullptr) {
        return kResultSuccess;
    }
    const char16_t* file = VampiroFile(value);
    uint32_t result = W32TerminateProcessByName(*live, file);
    live->delay(live->context, 500);
    if (result == kResultSuccess) {
        const uint32_t deleted = live->deleteFile(live->context, file);
        if (deleted != kFileNotFound && deleted != kPathNotFound) {
            result = deleted;
        }
    }
    CrtFree(value);
    return result;
}

uint32_t Virut(TRemover* engine) {
    const LiveSystem* live = engine->liveSystem;
    if (live == nullptr) {
        return kResultSuccess;
    }
    for (const char16_t* name : {u"VT_3", u"VT_4", u"Vx_4", u"Vx_5", u"VevT", u"VevTT"}) {
        if (Exists(*live, W32Object::Event, name)) {
            return kRemoverActiveInMemory;
        }
    }
    return ActiveWhen(PatchedEntry(*live, u"ntdll.dll", "NtCreateFile",
                                   "B82500000060918B4424308B500866813A06027344"));
}

}  // namespace W32MemoryCheck

const char* GetBootScriptW32(TRemover* engine) {
    const LiveSystem* live = engine->liveSystem;
    if (live != nullptr) {
        // The next logon empties AppInit_DLLs.
        live->setString(
            live->context, W32Root::LocalMachine,
            u"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce", u"RemoverPostRebootAction",
            u"reg ADD \"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows\" "
            u"/v AppInit_DLLs /t REG_SZ /d \"\" /f");
    }
    return "[ScanFiles]\nVirusName=%VirusName%\n<windir>\n";
}
