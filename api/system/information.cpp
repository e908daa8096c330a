// NtQuerySystemInformation: the process list (classes 5 and 53), an empty
// module list (class 11) and nothing for the other classes up to 71.
#include <new>
#include <cstring>

#include "api/process.h"
#include "api/startup/guest.h"
#include "api/tables.h"
#include "nt/nt.h"

using namespace startup;

namespace {

constexpr uint32_t kClassProcesses = 5;
constexpr uint32_t kClassModules = 11;
constexpr uint32_t kClassProcessesToo = 53;
constexpr uint32_t kClassLast = 71;
// Rows of the predefined process table besides the idle row.
constexpr uint64_t kPredefinedRows = 63;
constexpr uint32_t kNameArea = 512;
constexpr uint32_t kNameLimit = 256;  // characters, terminator not counted
constexpr ApiStatus kStatusOutOfMemory = 53;

// SYSTEM_PROCESS_INFORMATION and SYSTEM_THREAD_INFORMATION in both layouts.
struct ListLayout {
    uint32_t fixed;
    uint32_t thread;
    uint32_t basePriority;
    uint32_t processId;
    uint32_t parentId;
    uint32_t handleCount;
    uint32_t threadProcessId;
    uint32_t threadId;
    uint32_t threadPriority;
    uint32_t threadBasePriority;
    uint32_t pointer;
};
constexpr uint32_t kNextEntry = 0;
constexpr uint32_t kThreadCount = 4;
constexpr uint32_t kImageName = 56;
constexpr ListLayout kLayout32{184, 64, 64, 68, 72, 76, 32, 36, 40, 44, 4};
// The published x64 entry is 256 bytes: its thread records start there.
constexpr ListLayout kLayout64{256, 80, 72, 80, 88, 96, 40, 48, 56, 60, 8};

struct ListBuilder {
    const ListLayout* layout;
    uint8_t* buffer;
    uint64_t capacity;
    uint64_t used;
    uint64_t lastEntry;
    uint64_t guestBase;

    void Put(uint64_t at, uint64_t value, uint32_t width) { std::memcpy(buffer + at, &value, width); }
};

bool AppendProcess(const ApiListedProcess& process, void* user) {
    auto* list = static_cast<ListBuilder*>(user);
    const ListLayout& l = *list->layout;
    const uint64_t size = l.fixed + uint64_t{l.thread} * process.threads.size() + kNameArea;
    if (size > list->capacity - list->used)
        return false;
    const uint64_t at = list->used;
    list->Put(list->lastEntry + kNextEntry, at - list->lastEntry, 4);
    list->lastEntry = at;
    list->used += size;

    const size_t length = process.name.size() < kNameLimit ? process.name.size() : kNameLimit;
    const uint64_t nameAt = at + l.fixed + uint64_t{l.thread} * process.threads.size();
    list->Put(at + kThreadCount, process.threads.size(), 4);
    list->Put(at + kImageName, 2 * length, 2);
    list->Put(at + kImageName + 2, 2 * length + 2, 2);
    list->Put(at + kImageName + l.pointer, list->guestBase + nameAt, l.pointer);
    list->Put(at + l.basePriority, process.basePriority, 4);
    list->Put(at + l.processId, process.processId, l.pointer);
    list->Put(at + l.parentId, process.parentId, l.pointer);
    list->Put(at + l.handleCount, process.handleCount, 4);
    uint64_t record = at + l.fixed;
    for (const ApiListedThread& thread : process.threads) {
        list->Put(record + l.threadProcessId, process.processId, l.pointer);
        list->Put(record + l.threadId, thread.threadId, l.pointer);
        list->Put(record + l.threadPriority, thread.priority, 4);
        list->Put(record + l.threadBasePriority, thread.basePriority, 4);
        record += l.thread;
    }
    for (size_t i = 0; i < length; ++i)
        list->Put(nameAt + 2 * i, static_cast<uint8_t>(process.name[i]), 2);
    return true;
}

// The bound the guest is told before anything is collected.
uint64_t ProcessListBound(const EmuMachine* machine, const ListLayout& l) {
    const uint64_t entries = machine->liveProcesses + kPredefinedRows + (machine->phantomProcess ? 0 : 1);
    // A live process whose threads have all ended would make this negative.
    const uint64_t extraThreads =
        machine->liveThreads > machine->liveProcesses ? machine->liveThreads - machine->liveProcesses : 0;
    return entries * (l.fixed + l.thread) + (entries - 1) * kNameArea + extraThreads * l.thread;
}

// The list in a zeroed host buffer of the bound, written to the guest.
ApiStatus QueryProcesses(CpuContext* context, uint64_t bufferAddress, uint64_t bound, const ListLayout& l) {
    ListBuilder list{&l, new (std::nothrow) uint8_t[bound](), bound, 0, 0, bufferAddress};
    if (!list.buffer) {
        context->gpr[kCpuRax] = static_cast<uint32_t>(STATUS_INSUFFICIENT_RESOURCES);
        return kStatusOutOfMemory;
    }
    // The idle process: one thread, no name.
    list.Put(kThreadCount, 1, 4);
    list.used = l.fixed + l.thread;
    ApiWalkProcessList(ApiCallerMachine(context), AppendProcess, &list);
    list.Put(list.lastEntry + kNextEntry, 0, 4);
    const bool faulted = context->write(context, bufferAddress, static_cast<uint32_t>(list.used), list.buffer) != 0;
    delete[] list.buffer;
    context->gpr[kCpuRax] = faulted ? static_cast<uint32_t>(STATUS_ACCESS_VIOLATION) : 0;
    return 0;
}

}  // namespace

ApiStatus ApiNtQuerySystemInformation(CpuContext* context, const uint64_t* args) {
    const auto infoClass = static_cast<uint32_t>(args[0]);
    const uint64_t buffer = args[1];
    const auto length = static_cast<uint32_t>(args[2]);
    uint64_t& rax = context->gpr[kCpuRax];
    if (infoClass > kClassLast) {
        rax = static_cast<uint32_t>(STATUS_INVALID_INFO_CLASS);
        return 0;
    }
    uint32_t needed = 0;
    rax = 0;
    if (infoClass == kClassProcesses || infoClass == kClassProcessesToo) {
        const ListLayout& layout = ApiLongMode(context) ? kLayout64 : kLayout32;
        const uint64_t bound = ProcessListBound(ApiCallerMachine(context), layout);
        needed = static_cast<uint32_t>(bound);
        if (length < bound) {
            rax = static_cast<uint32_t>(STATUS_INFO_LENGTH_MISMATCH);
        } else if (ApiStatus status = QueryProcesses(context, buffer, bound, layout)) {
            return status;
        }
    } else if (infoClass == kClassModules) {
        needed = 4;
        uint32_t none = 0;
        if (length < 4)
            rax = static_cast<uint32_t>(STATUS_INFO_LENGTH_MISMATCH);
        else if (context->write(context, buffer, 4, &none))
            rax = static_cast<uint32_t>(STATUS_ACCESS_VIOLATION);
    }
    if (args[3] && context->write(context, args[3], 4, &needed))
        rax = static_cast<uint32_t>(STATUS_ACCESS_VIOLATION);
    return 0;
}
