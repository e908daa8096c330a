// The process-list walker shared by the APIs that list processes.
#include <cstring>

#include "api/process.h"
#include "machine/emu.h"

namespace {

std::string BaseName(const char* path) {
    if (!path)
        return {};
    const char* slash = std::strrchr(path, '\\');
    return slash ? slash + 1 : path;
}

}  // namespace

void ApiWalkProcessList(EmuMachine* machine, ApiProcessVisitor visit, void* user) {
    for (EmuProcess* process = machine->firstProcess; process; process = process->nextProcess) {
        if (!process->countedLive)
            continue;
        ApiListedProcess entry{};
        entry.process = process;
        entry.name = BaseName(process->imagePath);
        entry.processId = process->processId;
        entry.parentId = process->parentProcessId;
        entry.handleCount = process->handles.inUse;
        entry.basePriority = process->basePriority;
        for (EmuThread* thread = process->firstThread; thread; thread = thread->processNext) {
            if (thread->state < kEmuThreadEnding)
                entry.threads.push_back({thread->threadId, thread->priority, thread->priority});
        }
        if (!visit(entry, user))
            return;
    }
}
