#include "native/plat.h"
#include "remover/app.h"
#include "removers/removers.h"
#include "win32/live.h"

namespace RemoverBDG3SVX {

namespace {

constexpr char kEntrySignature[] =
    "5589E5FF2541B78E2BE80731010084C00F854EFAFFFFE959FEFFFF83F8020F85";
constexpr char16_t kWindowsKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows";

}  // namespace

uint32_t Install(TRemoverEx* run) {
    Record record{};
    record.common.size = sizeof record;
    record.common.flags = RemoverFlagAreaWindir;
    record.common.stepBudget = 1;
    record.common.CheckMemory = W32MemoryCheck::Bdg3Svx;
    record.common.OnFileClassified = OnFileClassified;
    record.common.CheckEntryCode = CheckEntryCode;
    record.common.Heal = Heal;
    record.common.GetBootScript = GetBootScriptW32;
    return run->InstallDescriptor(&record.common);
}

// Only a DLL is loaded, and only as far as its entry point.
void OnFileClassified(TRemover* engine, RemoverDescriptor* descriptor) {
    if (engine->fileKind == FileKindPeDll) {
        descriptor->action = RemoverActionEmulate;
    }
}

bool CheckEntryCode(TRemover* engine) {
    if (MatchHexSignature(engine->codeSnapshot, sizeof engine->codeSnapshot, kEntrySignature)) {
        engine->Descriptor()->status = TaskStatusInfected;
    }
    return false;
}

// AppInit_DLLs would load the backdoor again; whether the value could be
// emptied does not change what happens to the file.
uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* /*stream*/) {
    Data& data = RemoverShared::RecordOf<Record>(engine)->data;
    if (data.appInitEmptied == 0) {
        PlatRegSetString(kPlatHkeyLocalMachine, kWindowsKey, u"AppInit_DLLs", u"");
        data.appInitEmptied = 1;
    }
    return kRemoverDeleteFile;
}

}  // namespace RemoverBDG3SVX
