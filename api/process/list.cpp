// The process-list walker shared by the APIs that list processes: the
// predefined processes first, then the guest's own.
#include <cstring>

#include "api/process.h"
#include "machine/emu.h"
#include "machine/processes.h"
#include "machine/seeds.h"

namespace {

// What a predefined process no one opened shows.
constexpr uint8_t kPredefinedPriority = 8;
constexpr uint32_t kPredefinedHandleCount = 32;

std::string BaseName(const char* path) {
    if (!path)
        return {};
    const char* slash = std::strrchr(path, '\\');
    return slash ? slash + 1 : path;
}

void AddLiveThreads(const EmuProcess* process, ApiListedProcess* entry) {
    for (EmuThread* thread = process->firstThread; thread; thread = thread->processNext) {
        if (thread->state < kEmuThreadEnding)
            entry->threads.push_back({thread->threadId, thread->priority, thread->priority});
    }
}

ApiListedProcess FromProcess(const EmuProcess* process) {
    ApiListedProcess entry{};
    entry.process = process;
    entry.name = BaseName(process->imagePath);
    entry.processId = process->processId;
    entry.parentId = process->parentProcessId;
    entry.handleCount = process->handles.inUse;
    entry.basePriority = process->basePriority;
    entry.row = -1;
    AddLiveThreads(process, &entry);
    return entry;
}

ApiListedProcess FromRow(const EmuMachine* machine, uint32_t row) {
    const PredefinedProcessRow& predefined = kPredefinedProcesses[row];
    const EmuProcess* made = machine->phantomProcess;
    ApiListedProcess entry{};
    if (made && machine->phantomRow == static_cast<int32_t>(row)) {
        entry = FromProcess(made);
        if (!entry.threads.empty())
            entry.threads[0].threadId = predefined.threadId;
    } else {
        entry.handleCount = kPredefinedHandleCount;
        entry.basePriority = kPredefinedPriority;
        entry.threads.push_back({predefined.threadId, kPredefinedPriority, 0});
    }
    entry.name = predefined.name;
    entry.processId = predefined.processId;
    entry.parentId = predefined.parentId;
    entry.row = static_cast<int32_t>(row);
    return entry;
}

}  // namespace

void ApiWalkProcessList(EmuMachine* machine, ApiProcessVisitor visit, void* user) {
    for (uint32_t row = 1; row < kPredefinedProcessCount; ++row) {
        if (EmuPredefinedRowListed(machine, row) && !visit(FromRow(machine, row), user))
            return;
    }
    for (EmuProcess* process = machine->firstProcess; process; process = process->nextProcess) {
        if (!process->countedLive || process == machine->phantomProcess)
            continue;
        ApiListedProcess entry = FromProcess(process);
        const int32_t row = EmuPredefinedRowOf(machine, process->processId);
        if (row >= 0)
            entry.name = kPredefinedProcesses[row].name;
        if (!visit(entry, user))
            return;
    }
}
