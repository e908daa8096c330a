// Host names resolve to made-up addresses of the closed network, the same
// name always to the same one.
#include <cstring>

#include "machine/net.h"
#include "native/crt.h"

NTSTATUS EmuNetHostNameToId(EmuMachine* machine, const char* name, uint32_t* address) {
    NetHostList* hosts = machine->hostNames;
    if (!hosts)
        return STATUS_UNSUCCESSFUL;
    for (const NetHostName* entry = hosts->first; entry; entry = entry->next) {
        if (CrtStrICmp(entry->name, name) == 0) {
            *address = entry->address;
            return STATUS_SUCCESS;
        }
    }
    if (hosts->count >= hosts->limit)
        return STATUS_UNSUCCESSFUL;
    const size_t length = std::strlen(name);
    auto* entry = static_cast<NetHostName*>(CrtHeapAlloc(sizeof(NetHostName) + length));
    if (!entry)
        return STATUS_UNSUCCESSFUL;
    std::memcpy(entry->name, name, length + 1);
    entry->address = ++hosts->lastAddress;
    entry->next = hosts->first;
    hosts->first = entry;
    ++hosts->count;
    *address = entry->address;
    return STATUS_SUCCESS;
}
