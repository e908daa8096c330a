#include "remover/app.h"
#include "removers/removers.h"
#include "win32/live.h"

namespace RemoverDownadup {

namespace {

constexpr uint64_t kCodeOffset = 1024;
constexpr uint32_t kCodeLength = 64;
constexpr char kDriverSignature[] =
    "8B44240483EC08568B700468283000108D4C240851FF15082000108D54240452FF150420001085F6740756FF1500"
    "2000105E83C408C20400CCCCCCCCCCCCCCCC";
constexpr const char* kDllSignatures[] = {
    "DB2FFFFF8D4C0124A1000156C883E1FC81F1F8003314088B0D0652EFDEBEFD4C0FAFCEFF351A5B74FF250E5160A1"
    "134821C28ADFFEDD7F1B58D3E289D1160153",
    "B7FF6FFFC1E10403C88D0C89071401C1FF25000154D45903CF0D038BB75FFEFF35000061386A04C1E60321F16800"
    "10D3EA81E2FF06000BDFFFF6DBC2FF1B0157",
};

}  // namespace

uint32_t Install(TRemoverEx* run) {
    RemoverDescriptor descriptor{};
    descriptor.size = sizeof descriptor;
    // The services that load the DLL go before the file does.
    descriptor.flags = RemoverFlagRemoveServiceDll;
    descriptor.stepBudget = 1;
    descriptor.CheckMemory = W32MemoryCheck::Downadup;
    descriptor.OnFileClassified = OnFileClassified;
    descriptor.Heal = Heal;
    return run->InstallDescriptor(&descriptor);
}

void OnFileClassified(TRemover* engine, RemoverDescriptor* descriptor) {
    bool found = false;
    if (engine->fileKind == FileKindNativeDriver) {
        found =
            RemoverShared::MatchAt(descriptor->stream, kCodeOffset, kCodeLength, kDriverSignature);
    } else if (engine->fileKind == FileKindPeDll) {
        for (const char* signature : kDllSignatures) {
            found = found ||
                    RemoverShared::MatchAt(descriptor->stream, kCodeOffset, kCodeLength, signature);
        }
    }
    if (found) {
        descriptor->status = TaskStatusInfected;
        descriptor->action = RemoverActionDelete;
    }
}

uint32_t Heal(TRemover* /*engine*/, ZamtorBasSeekableStream* /*stream*/) {
    return kRemoverDeleteFile;
}

}  // namespace RemoverDownadup
