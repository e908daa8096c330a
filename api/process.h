// The machine's process list as the guest's listing APIs see it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct EmuMachine;
struct EmuProcess;

struct ApiListedThread {
    uint32_t threadId;
    uint8_t priority;
    uint8_t basePriority;
};

struct ApiListedProcess {
    const EmuProcess* process;
    std::string name;  // the image's base name, empty without one
    uint32_t processId;
    uint32_t parentId;
    uint32_t handleCount;
    uint8_t basePriority;
    std::vector<ApiListedThread> threads;  // those that have not ended
};

// Calls `visit` for every live process of the machine in its process order
// until it answers false.
using ApiProcessVisitor = bool (*)(const ApiListedProcess& entry, void* user);
void ApiWalkProcessList(EmuMachine* machine, ApiProcessVisitor visit, void* user);
