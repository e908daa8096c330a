// The service control handlers in the three forms: handle blocks, creation,
// opening of known services, configuration, control, deletion, enumeration
// with resumption, a service process's dispatcher and status reports through
// the real stubs, and the records against mingw-w64's winsvc.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "api/api_ids.h"
#include "api/services/records.h"
#include "machine/dispatch.h"
#include "machine/registry.h"
#include "machine/services.h"
#include "tests/api/support/harness.h"
#include "tests/api/support/scenario.h"
#include "tests/machine/support/cross_compile.h"

namespace {

using namespace apitest;
using namespace apiservices;

constexpr const char* kAdvapi = "advapi32.dll";
constexpr uint64_t kAllAccess = 0xF01FF;
constexpr uint64_t kManagerAll = 0xF003F;
constexpr uint32_t kTag[4] = {0x76AB0150, 0x4767D7B8, 0x23E1D6AE, 0xEEA8C6AA};

struct Services : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};

    uint64_t Manager(uint64_t access = kManagerAll) {
        EXPECT_EQ(h.Call(kAdvapi, "OpenSCManagerA", {0, 0, access}), 0);
        return h.Rax();
    }

    uint64_t Create(const char* name, uint64_t type = 0x10, const char* path = "C:\\svc.exe",
                    uint64_t access = kAllAccess) {
        const uint64_t manager = Manager();
        EXPECT_EQ(
            h.Call(kAdvapi, "CreateServiceA",
                   {manager, h.Text(name), 0, access, type, 3, 1, h.Text(path), 0, 0, 0, 0, 0}),
            0);
        return h.Rax();
    }

    uint64_t Open(const char* name, uint64_t access = kAllAccess) {
        EXPECT_EQ(h.Call(kAdvapi, "OpenServiceA", {0, h.Text(name), access}), 0);
        return h.Rax();
    }

    uint32_t Control(uint64_t service, uint32_t control, uint64_t status) {
        h.Call(kAdvapi, "ControlService", {service, control, status});
        return static_cast<uint32_t>(h.Rax());
    }

    SvcRecord* Record(const char* name) { return EmuSvcFind(h.machine, name); }

    std::vector<std::string> Names() {
        std::vector<std::string> names;
        for (SvcRecord* r = h.machine->services->next; r != h.machine->services; r = r->next)
            names.push_back(r->name);
        return names;
    }

    uint64_t Pointer(uint64_t address) { return h.Wide() ? h.Peek64(address) : h.Peek32(address); }

    std::string Ansi(uint64_t address) {
        std::string text;
        for (uint32_t c; (c = h.Peek(address++, 1)[0]) != 0;)
            text.push_back(static_cast<char>(c));
        return text;
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, Services, ::testing::ValuesIn(kForms), FormNamer());

// A handle is a 28-byte block of the default heap with the id, the access as
// asked and the tag; closing fills it with 0xFF.
TEST_P(Services, HandleBlocksAndTheirClose) {
    const uint64_t manager = Manager(0x80000000);
    ASSERT_NE(manager, 0u);
    EXPECT_EQ(h.Peek32(manager), kSvcManagerId);
    EXPECT_EQ(h.Peek32(manager + 4), 0x80000000u);
    EXPECT_EQ(h.Peek32(manager + 8), 0u);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(h.Peek32(manager + 12 + 4 * i), kTag[i]);
    EXPECT_EQ(h.Call(kAdvapi, "CloseServiceHandle", {manager}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Peek(manager, 28), Bytes(28, 0xFF));
    EXPECT_EQ(h.Call(kAdvapi, "CloseServiceHandle", {0}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 6u);
    const uint64_t fake = h.Room(28);
    h.Poke32(fake, kSvcManagerId);
    EXPECT_EQ(h.Call(kAdvapi, "CloseServiceHandle", {fake}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 6u) << "not a heap block";
    EXPECT_NE(h.Call(kAdvapi, "CloseServiceHandle", {kUnmapped}), 0) << "the fault is raised";
}

// Each failure of CreateService, and the trace words of a created service
// kept only under run mode 0x1000.
TEST_P(Services, CreateServiceFailuresAndTrace) {
    ASSERT_FALSE(EmuSvcIsKnownName("QxSvc"));
    const uint64_t manager = Manager();
    const uint64_t noCreate = Manager(0x1);
    const uint64_t service = Create("QxSvc");
    ASSERT_NE(service, 0u);
    struct Case {
        uint64_t manager;
        uint64_t name;
        uint64_t path;
        uint32_t error;
    };
    const uint64_t path = h.Text("C:\\a.exe");
    const Case cases[] = {
        {manager, 0, path, 487},
        {manager, h.Text("Other"), 0, 487},
        {service, h.Text("Other"), path, 6},
        {kUnmapped, h.Text("Other"), path, 6},
        {noCreate, h.Text("Other"), path, 5},
        {manager, h.Text(""), path, 123},
        {manager, h.Text("qxsvc"), path, 1073},
        {manager, h.Text("AVPsomething"), path, 1073},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(h.Call(kAdvapi, "CreateServiceA",
                         {c.manager, c.name, 0, kAllAccess, 0x10, 3, 1, c.path, 0, 0, 0, 0, 0}),
                  0);
        EXPECT_EQ(h.Rax(), 0u);
        EXPECT_EQ(h.LastError(), c.error);
    }
    EXPECT_EQ(h.process->traceCount, 0u);
    h.machine->runMode |= kRunTrace;
    ASSERT_NE(Create("QxTraced", 0x10, "%SystemRoot%\\t.exe"), 0u);
    ASSERT_EQ(h.process->traceCount, 4u);
    EXPECT_EQ(h.process->traceWords[0], kApiTraceAdvapi32_CreateServiceA);
    const SvcRecord* record = Record("QxTraced");
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->imagePath, "C:\\Windows\\t.exe");
    EXPECT_EQ(record->controlsAccepted, 0x11Fu);
    EXPECT_EQ(record->state, kServiceStopped);
}

// A record the registry cannot hold is not made: CreateService and the
// first opening of a known service answer 1450 and leave no record.
TEST_P(Services, ARecordTheRegistryRefusesIsNotMade) {
    const uint64_t manager = Manager();
    EmuRegFreeTree(h.machine);
    ASSERT_TRUE(EmuRegInitTree(h.machine, 10, 0x2000));  // the skeleton's 10 entries, no more
    EXPECT_EQ(h.Call(kAdvapi, "CreateServiceA",
                     {manager, h.Text("QxFull"), 0, kAllAccess, 0x10, 3, 1, h.Text("C:\\svc.exe"),
                      0, 0, 0, 0, 0}),
              0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 1450u);
    EXPECT_EQ(Record("QxFull"), nullptr);
    EXPECT_EQ(Open("AVP"), 0u);
    EXPECT_EQ(h.LastError(), 1450u);
    EXPECT_EQ(Record("AVP"), nullptr);
    EXPECT_EQ(h.machine->registry.entryCount, 10u);
}

// A known security product's service appears on demand, configured as
// one, and its stop is noted once and alerted at the next request.
TEST_P(Services, AKnownServiceIsStoppedOnceAndAlerted) {
    EXPECT_EQ(Open("NoSuchService"), 0u);
    EXPECT_EQ(h.LastError(), 1060u);
    EXPECT_EQ(h.Call(kAdvapi, "OpenServiceA", {0, 0, kAllAccess}), 0);
    EXPECT_EQ(h.LastError(), 998u);
    EXPECT_EQ(h.LastStatus(), 0xC0000005u);
    EXPECT_EQ(Open(""), 0u);
    EXPECT_EQ(h.LastError(), 87u);

    const uint64_t service = Open("AVP");
    ASSERT_NE(service, 0u);
    const uint64_t config = h.Room(200);
    ASSERT_EQ(h.Call(kAdvapi, "QueryServiceConfigA", {service, config, 200, h.Room(4)}), 0);
    ASSERT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Peek32(config), 0x20u);
    EXPECT_EQ(h.Peek32(config + 4), 1u);
    const QueryConfigLayout& layout = h.Wide() ? kQueryConfig64 : kQueryConfig32;
    EXPECT_EQ(Ansi(Pointer(config + layout.binaryPathName)), "AVP");
    EXPECT_EQ(Ansi(Pointer(config + layout.displayName)), "AVP");

    h.machine->behaviourFlags[0] = 0;
    h.machine->behaviourFlags[1] = 0;
    h.ClearEvents();
    const uint64_t status = h.Room(28);
    EXPECT_EQ(h.Call(kAdvapi, "ControlService", {service, 1, status}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Peek32(status), 0x20u);
    EXPECT_EQ(h.Peek32(status + 4), kServiceStopped);
    EXPECT_EQ(h.Peek32(status + 8), 7u);
    EXPECT_EQ(h.machine->behaviourFlags[1], 1ull << 62);
    EXPECT_EQ(h.machine->behaviourFlags[0], 0u);
    EXPECT_TRUE(h.EventCodes().empty());

    EXPECT_EQ(h.Call(kAdvapi, "ControlService", {service, 1, status}), 48);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 1062u);
    EXPECT_EQ(h.machine->behaviourFlags[0], 1ull << 62);
    EXPECT_EQ(h.EventCodes(), std::vector<uint8_t>{69});
}

// ControlService over the control, the state, the handle's access and the
// controls the service accepts.
TEST_P(Services, ControlServiceTable) {
    struct Case {
        uint32_t control;
        uint32_t state;
        uint32_t accepted;
        uint64_t access;
        uint32_t start;
        uint32_t error;  // 0: done
        uint32_t after;
    };
    const Case cases[] = {
        {1, 4, 1, 0x20, 3, 0, 1},
        {1, 4, 1, 0x40, 3, 5, 4},
        {1, 4, 2, 0x20, 3, 1052, 4},
        {1, 1, 1, 0x20, 3, 1062, 1},
        {1, 4, 1, 0x20, 4, 1058, 4},
        {2, 4, 2, 0x40, 3, 0, 7},
        {2, 4, 2, 0x20, 3, 5, 4},
        {2, 4, 1, 0x40, 3, 1052, 4},
        {2, 7, 2, 0x40, 3, 1062, 7},
        {3, 7, 2, 0x40, 3, 0, 4},
        {3, 4, 2, 0x40, 3, 1062, 4},
        {4, 4, 0x11F, kAllAccess, 3, 1052, 4},
        {0x80, 4, 0x11F, kAllAccess, 3, 1052, 4},
    };
    const uint64_t status = h.Room(28);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        const std::string name = "QxControl" + std::to_string(n++);
        ASSERT_NE(Create(name.c_str()), 0u);
        SvcRecord* record = Record(name.c_str());
        record->state = c.state;
        record->controlsAccepted = c.accepted;
        record->start = c.start;
        const uint64_t service = Open(name.c_str(), c.access);
        EXPECT_EQ(Control(service, c.control, status), c.error ? 0u : 1u);
        if (c.error) {
            EXPECT_EQ(h.LastError(), c.error);
        }
        EXPECT_EQ(record->state, c.after);
    }
    EXPECT_EQ(Control(Open("QxControl0"), 1, 0), 0u);
    EXPECT_EQ(h.LastError(), 487u);
    EXPECT_EQ(Control(kUnmapped, 1, status), 0u);
    EXPECT_EQ(h.LastError(), 6u);
    EXPECT_EQ(Control(Manager(), 1, status), 0u);
    EXPECT_EQ(h.LastError(), 1060u);
}

// QueryServiceConfigW: one byte short gives the size; enough room gives
// UTF-16 strings after the fixed part and leaves pcbBytesNeeded alone.
TEST_P(Services, QueryServiceConfigSizesAndStrings) {
    const uint64_t service = Create("QxQuery", 0x10, "C:\\q.exe");
    const uint32_t fixed = h.Wide() ? 64 : 36;
    const uint32_t size = fixed + 2 * (9 + 8);
    const uint64_t needed = h.Room(4);
    const uint64_t config = h.Room(size);
    ASSERT_EQ(h.Call(kAdvapi, "QueryServiceConfigW", {service, config, size - 1, needed}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 122u);
    EXPECT_EQ(h.Peek32(needed), size);
    h.Poke32(needed, 0x5A5A);
    ASSERT_EQ(h.Call(kAdvapi, "QueryServiceConfigW", {service, config, size, needed}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Peek32(needed), 0x5A5Au);
    const QueryConfigLayout& layout = h.Wide() ? kQueryConfig64 : kQueryConfig32;
    EXPECT_EQ(Pointer(config + layout.binaryPathName), config + fixed);
    EXPECT_EQ(Pointer(config + layout.displayName), config + fixed + 18);
    EXPECT_EQ(h.Peek(config + fixed, 6), (Bytes{'C', 0, ':', 0, '\\', 0}));
    EXPECT_EQ(h.Peek(config + fixed + 18, 4), (Bytes{'Q', 0, 'x', 0}));
    EXPECT_EQ(h.Peek32(config + kQueryConfigErrorControl), 0u);
    EXPECT_EQ(h.Call(kAdvapi, "QueryServiceConfigA", {Manager(), config, size, needed}), 0);
    EXPECT_EQ(h.LastError(), 1060u);
}

// A new path keeps the record's place, id and open handles; the numbers
// change unless SERVICE_NO_CHANGE; ChangeServiceConfig2 takes two levels.
TEST_P(Services, ChangeServiceConfigKeepsHandlesAndOrder) {
    const uint64_t first = Create("QxChangeA");
    ASSERT_NE(Create("QxChangeB"), 0u);
    const uint64_t second = Open("QxChangeA");
    const std::vector<std::string> before = Names();
    const uint32_t id = Record("QxChangeA")->id;
    ASSERT_EQ(h.Call(kAdvapi, "ChangeServiceConfigA",
                     {first, 0xFFFFFFFF, 2, 0xFFFFFFFF, h.Text("C:\\new.exe"), 0, 0, 0, 0, 0,
                      h.Text("Shown")}),
              0);
    EXPECT_EQ(h.Rax(), 1u);
    const SvcRecord* record = Record("QxChangeA");
    EXPECT_EQ(record->id, id);
    EXPECT_STREQ(record->imagePath, "C:\\new.exe");
    EXPECT_STREQ(record->displayName, "Shown");
    EXPECT_EQ(record->type, 0x10u);
    EXPECT_EQ(record->start, 2u);
    EXPECT_EQ(record->openCount, 2u);
    EXPECT_EQ(Names(), before);
    EXPECT_EQ(h.Call(kAdvapi, "ChangeServiceConfig2A", {first, 1, 0}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Call(kAdvapi, "ChangeServiceConfig2A", {first, 3, 0}), 0);
    EXPECT_EQ(h.LastError(), 124u);
    const uint64_t readOnly = Open("QxChangeA", 0x1);
    EXPECT_EQ(h.Call(kAdvapi, "ChangeServiceConfigA",
                     {readOnly, 0x20, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0, 0, 0, 0, 0}),
              0);
    EXPECT_EQ(h.LastError(), 5u);
    EXPECT_EQ(h.Call(kAdvapi, "ChangeServiceConfig2A", {readOnly, 1, 0}), 0);
    EXPECT_EQ(h.LastError(), 5u);
    for (uint64_t handle : {first, second, readOnly}) {
        EXPECT_EQ(h.Call(kAdvapi, "CloseServiceHandle", {handle}), 0);
        EXPECT_EQ(h.Rax(), 1u);
    }
}

// DeleteService of a stopped service frees it at its last close; a running
// one becomes STOP_PENDING.
TEST_P(Services, DeleteServiceAndTheLastClose) {
    const uint64_t service = Create("QxDelete");
    ASSERT_EQ(h.Call(kAdvapi, "DeleteService", {service}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_NE(Record("QxDelete"), nullptr);
    ASSERT_EQ(h.Call(kAdvapi, "CloseServiceHandle", {service}), 0);
    EXPECT_EQ(Record("QxDelete"), nullptr);
    EXPECT_EQ(Open("QxDelete"), 0u);
    EXPECT_EQ(h.LastError(), 1060u);
    const uint64_t running = Open("AVP");
    ASSERT_EQ(h.Call(kAdvapi, "DeleteService", {running}), 0);
    EXPECT_EQ(Record("AVP")->state, kServiceStopPending);
    EXPECT_EQ(h.Call(kAdvapi, "DeleteService", {0}), 0);
    EXPECT_EQ(h.LastError(), 6u);
}

struct Listed {
    uint32_t returned;
    uint32_t needed;
    uint32_t resume;
    std::vector<std::string> names;
};

// EnumServicesStatus: kinds and state masks, a later smaller record taken,
// and a filtered enumeration resumed to its end with none lost.
TEST_P(Services, EnumServicesStatus) {
    const uint64_t manager = Manager();
    // Only our own services: driver type 0x2 and its states.
    for (SvcRecord* r = h.machine->services->next; r != h.machine->services; r = r->next)
        r->type = 0x100;
    ASSERT_NE(Create("QxE1", 0x2), 0u);
    ASSERT_NE(Create("QxE2", 0x2, "C:\\path.exe"), 0u);
    ASSERT_NE(Create("QxE3_with_a_long_name_that_fills_much_more_room", 0x2), 0u);
    ASSERT_NE(Create("QxE4", 0x2), 0u);
    ASSERT_NE(Create("QxE5", 0x1), 0u);
    Record("QxE2")->state = kServiceRunning;
    const uint32_t unit = 1;
    const uint32_t entry = h.Wide() ? kSvcEnumEntry64 : kSvcEnumEntry32;
    auto sizeOf = [&](const std::string& name) {
        return entry + unit * static_cast<uint32_t>(2 * name.size() + 2);
    };
    const uint64_t buffer = h.Room(0x1000);
    const uint64_t needed = h.Room(4);
    const uint64_t returned = h.Room(4);
    const uint64_t resume = h.Room(4);
    auto list = [&](uint32_t type, uint32_t state, uint32_t size, bool resumed) {
        h.Poke32(returned, 0xEEEE);
        h.Poke32(needed, 0xEEEE);
        h.Call(kAdvapi, "EnumServicesStatusA",
               {manager, type, state, buffer, size, needed, returned, resumed ? resume : 0});
        Listed l{h.Peek32(returned), h.Peek32(needed), h.Peek32(resume), {}};
        for (uint32_t i = 0; i < l.returned && l.returned != 0xEEEE; ++i)
            l.names.push_back(Ansi(Pointer(buffer + i * entry)));
        return l;
    };
    const std::string third = "QxE3_with_a_long_name_that_fills_much_more_room";
    const uint32_t all = sizeOf("QxE1") + sizeOf("QxE2") + sizeOf(third) + sizeOf("QxE4");

    Listed l = list(0x2, 3, 0, false);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 234u);
    EXPECT_EQ(l.needed, all);
    EXPECT_EQ(l.returned, 0u);

    l = list(0x2, 3, 0x1000, false);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(l.names, (std::vector<std::string>{"QxE1", "QxE2", third, "QxE4"}));
    // The status words of a running entry.
    const uint32_t at = 2 * (h.Wide() ? 8 : 4);
    EXPECT_EQ(h.Peek32(buffer + entry + at), 0x2u);
    EXPECT_EQ(h.Peek32(buffer + entry + at + 4), kServiceRunning);
    EXPECT_EQ(h.Peek32(buffer + entry + at + 8), 0x11Fu);
    // SERVICE_ACTIVE lists stopped ones too; SERVICE_INACTIVE the odd states.
    EXPECT_EQ(list(0x2, 1, 0x1000, false).names.size(), 4u);
    EXPECT_EQ(list(0x2, 2, 0x1000, false).names, (std::vector<std::string>{"QxE1", third, "QxE4"}));
    EXPECT_EQ(list(0x3, 3, 0x1000, false).names.size(), 5u);
    h.Call(kAdvapi, "EnumServicesStatusA", {manager, 0x2, 4, buffer, 0x1000, needed, returned, 0});
    EXPECT_EQ(h.LastError(), 87u);
    h.Call(kAdvapi, "EnumServicesStatusA",
           {manager, 0x400, 3, buffer, 0x1000, needed, returned, 0});
    EXPECT_EQ(h.LastError(), 87u);
    h.Call(kAdvapi, "EnumServicesStatusExA",
           {manager, 1, 0x2, 3, buffer, 0x1000, needed, returned, 0, 0});
    EXPECT_EQ(h.LastError(), 124u);

    // Room for the first two only: the long third is skipped, the fourth
    // taken; the resume index names the third, which comes next with the
    // fourth again, and nothing is lost.
    const uint32_t room = sizeOf("QxE1") + sizeOf("QxE2") + sizeOf("QxE4");
    h.Poke32(resume, 0);
    l = list(0x2, 3, room, true);
    EXPECT_EQ(h.LastError(), 234u);
    EXPECT_EQ(l.names, (std::vector<std::string>{"QxE1", "QxE2", "QxE4"}));
    EXPECT_EQ(l.needed, sizeOf(third));
    std::vector<std::string> seen = l.names;
    for (int round = 0; round < 4 && h.Rax() == 0; ++round) {
        l = list(0x2, 3, sizeOf(third), true);
        seen.insert(seen.end(), l.names.begin(), l.names.end());
    }
    EXPECT_EQ(h.Rax(), 1u);
    for (const std::string& name :
         {std::string("QxE1"), std::string("QxE2"), third, std::string("QxE4")})
        EXPECT_NE(std::find(seen.begin(), seen.end(), name), seen.end()) << name;

    // A resume index past the end answers TRUE with nothing.
    h.Poke32(resume, 100);
    l = list(0x2, 3, 0x1000, true);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(l.returned, 0u);
    EXPECT_EQ(l.needed, 0u);

    // The process form: larger entries, dwProcessId and dwServiceFlags 0.
    const uint32_t processEntry = h.Wide() ? kSvcEnumProcessEntry64 : kSvcEnumProcessEntry32;
    h.Call(kAdvapi, "EnumServicesStatusExW",
           {manager, 0, 0x1, 3, buffer, 0x1000, needed, returned, 0, 0});
    EXPECT_EQ(h.Rax(), 1u);
    ASSERT_EQ(h.Peek32(returned), 1u);
    EXPECT_EQ(Pointer(buffer), buffer + processEntry);
    EXPECT_EQ(h.Peek(buffer + processEntry, 4), (Bytes{'Q', 0, 'x', 0}));
}

// A service process: the dispatcher diverts into ServiceMain and the status
// reports into the handler, both through the real stubs, the caller getting
// TRUE back with its stack as it was.
TEST_P(Services, DivertedCallsReturnTrueToTheCaller) {
    EXPECT_EQ(h.Call(kAdvapi, "StartServiceCtrlDispatcherA", {h.Room(16)}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 1063u);
    ASSERT_NE(Create("QxOwn"), 0u);
    SvcRecord* record = Record("QxOwn");
    h.process->serviceId = record->id;

    // Guest code: ServiceMain returns; the handler keeps its arguments.
    ASSERT_EQ(h.Call("kernel32.dll", "VirtualAlloc", {0, 0x1000, 0x3000, 0x40}), 0);
    const uint64_t code = h.Rax();
    ASSERT_NE(code, 0u);
    const uint64_t seen = h.Room(16);
    Bytes main;
    Bytes handler;
    if (h.Wide()) {
        main = {0x31, 0xC0, 0xC3};  // xor eax, eax; ret
        handler = {0x48,
                   0xB8};  // mov rax, seen; mov [rax], ecx; mov [rax+8], r9; xor eax, eax; ret
        for (int i = 0; i < 8; ++i)
            handler.push_back(static_cast<uint8_t>(seen >> (8 * i)));
        handler.insert(handler.end(), {0x89, 0x08, 0x4C, 0x89, 0x48, 0x08, 0x31, 0xC0, 0xC3});
    } else {
        main = {0x31, 0xC0, 0xC2, 0x08, 0x00};  // xor eax, eax; ret 8
        // mov eax, [esp+4]; mov [seen], eax; mov eax, [esp+16]; mov [seen+8], eax;
        // xor eax, eax; ret 16
        handler = {0x8B, 0x44, 0x24, 0x04, 0xA3};
        for (int i = 0; i < 4; ++i)
            handler.push_back(static_cast<uint8_t>(seen >> (8 * i)));
        handler.insert(handler.end(), {0x8B, 0x44, 0x24, 0x10, 0xA3});
        for (int i = 0; i < 4; ++i)
            handler.push_back(static_cast<uint8_t>((seen + 8) >> (8 * i)));
        handler.insert(handler.end(), {0x31, 0xC0, 0xC2, 0x10, 0x00});
    }
    h.Poke(code, main);
    h.Poke(code + 0x100, handler);
    const uint64_t table = h.Room(32);
    h.PokePointer(table, h.Text("QxOwn"));
    h.PokePointer(table + (h.Wide() ? 8 : 4), code);

    // The stack pointer a call that diverts nothing leaves: the reference.
    ASSERT_EQ(h.Invoke(kAdvapi, "SetServiceStatus", {record->id, h.Room(28)}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 13u) << "no handler yet";
    const uint64_t rsp = h.Cpu()->gpr[kCpuRsp];

    // The dispatcher diverts once; its second call diverts nothing.
    ASSERT_EQ(h.Invoke(kAdvapi, "StartServiceCtrlDispatcherA", {table}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    const uint64_t diverted = h.Cpu()->gpr[kCpuRsp];
    EXPECT_TRUE(record->dispatcherStarted);
    ASSERT_EQ(h.Invoke(kAdvapi, "StartServiceCtrlDispatcherA", {table}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Cpu()->gpr[kCpuRsp], diverted);

    ASSERT_EQ(h.Call(kAdvapi, "RegisterServiceCtrlHandlerExA", {0, code + 0x100, 0xC0DE}), 0);
    EXPECT_EQ(h.Rax(), record->id);
    const uint64_t status = h.Room(28);
    for (const uint32_t state : {2u, 4u, 4u}) {
        SCOPED_TRACE(state);
        h.Poke32(seen, 0);
        h.Poke32(status + 4, state);
        h.Poke32(status + 8, 1);
        ASSERT_EQ(h.Invoke(kAdvapi, "SetServiceStatus", {record->id, status}), 0);
        EXPECT_EQ(h.Rax(), 1u);
        EXPECT_EQ(h.Cpu()->gpr[kCpuRsp], rsp);
        EXPECT_EQ(record->state, state);
        EXPECT_EQ(record->controlsAccepted, 1u);
        if (state == 2) {
            EXPECT_EQ(h.Peek32(seen), 2u);
            EXPECT_EQ(h.Peek32(seen + 8), 0xC0DEu);
        }
    }
    EXPECT_EQ(h.Peek32(seen), 0u) << "the same state calls nothing";
    h.Poke32(status + 4, 8);
    ASSERT_EQ(h.Invoke(kAdvapi, "SetServiceStatus", {record->id, status}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 13u);
    EXPECT_EQ(h.Cpu()->gpr[kCpuRsp], rsp);
    ASSERT_EQ(h.Invoke(kAdvapi, "SetServiceStatus", {record->id + 1, status}), 0);
    EXPECT_EQ(h.LastError(), 6u);
    EXPECT_EQ(h.Cpu()->gpr[kCpuRsp], rsp);
}

struct Check {
    std::string expression;
    uint32_t value;
};

std::vector<Check> Checks(bool wide) {
    const QueryConfigLayout& q = wide ? kQueryConfig64 : kQueryConfig32;
    return {
        {"sizeof(QUERY_SERVICE_CONFIGA)", q.size},
        {"sizeof(QUERY_SERVICE_CONFIGW)", q.size},
        {"offsetof(QUERY_SERVICE_CONFIGA, dwServiceType)", kQueryConfigServiceType},
        {"offsetof(QUERY_SERVICE_CONFIGA, dwStartType)", kQueryConfigStartType},
        {"offsetof(QUERY_SERVICE_CONFIGA, dwErrorControl)", kQueryConfigErrorControl},
        {"offsetof(QUERY_SERVICE_CONFIGA, lpBinaryPathName)", q.binaryPathName},
        {"offsetof(QUERY_SERVICE_CONFIGA, lpLoadOrderGroup)", q.loadOrderGroup},
        {"offsetof(QUERY_SERVICE_CONFIGA, dwTagId)", q.tagId},
        {"offsetof(QUERY_SERVICE_CONFIGA, lpDependencies)", q.dependencies},
        {"offsetof(QUERY_SERVICE_CONFIGA, lpServiceStartName)", q.serviceStartName},
        {"offsetof(QUERY_SERVICE_CONFIGA, lpDisplayName)", q.displayName},
        {"offsetof(QUERY_SERVICE_CONFIGW, lpDisplayName)", q.displayName},
        {"sizeof(SERVICE_STATUS)", kServiceStatusSize},
        {"offsetof(SERVICE_STATUS, dwCurrentState)", kServiceStatusCurrentState},
        {"offsetof(SERVICE_STATUS, dwControlsAccepted)", kServiceStatusControlsAccepted},
        {"sizeof(SERVICE_TABLE_ENTRYA)", wide ? kTableEntrySize64 : kTableEntrySize32},
        {"offsetof(SERVICE_TABLE_ENTRYA, lpServiceProc)",
         (wide ? kTableEntrySize64 : kTableEntrySize32) / 2},
        {"sizeof(ENUM_SERVICE_STATUSA)", wide ? kSvcEnumEntry64 : kSvcEnumEntry32},
        {"sizeof(ENUM_SERVICE_STATUS_PROCESSA)",
         wide ? kSvcEnumProcessEntry64 : kSvcEnumProcessEntry32},
    };
}

bool Compiles(const char* compiler, const std::vector<Check>& checks, std::string* messages) {
    std::string source = "#include <windows.h>\n#include <winsvc.h>\n#include <stddef.h>\n";
    int line = 0;
    for (const Check& check : checks)
        source += "_Static_assert(" + check.expression + " == " + std::to_string(check.value) +
                  "u, \"check " + std::to_string(line++) + ": " + check.expression + "\");\n";
    return machinetest::CrossCompiles(compiler, "", source, "service_layouts", messages);
}

TEST(ServiceRecordLayouts, MatchTheCrossCompilersHeaders) {
    std::string messages;
    EXPECT_TRUE(Compiles("i686-w64-mingw32-gcc", Checks(false), &messages)) << messages;
    EXPECT_TRUE(Compiles("x86_64-w64-mingw32-gcc", Checks(true), &messages)) << messages;
    EXPECT_FALSE(
        Compiles("x86_64-w64-mingw32-gcc",
                 {{"offsetof(QUERY_SERVICE_CONFIGA, lpDisplayName)", kQueryConfig32.displayName}},
                 &messages));
}

}  // namespace

namespace {

struct ServiceScenarios : ::testing::TestWithParam<apitest::Form> {};

INSTANTIATE_TEST_SUITE_P(Forms, ServiceScenarios, ::testing::ValuesIn(apitest::kForms),
                         apitest::FormNamer());

// A mingw-built program stops a known security service twice: one alert.
TEST_P(ServiceScenarios, AKnownServiceIsStoppedTwice) {
    const apitest::ScenarioRun run = apitest::RunScenario("service_stop", GetParam());
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const auto alerts =
        std::count_if(run.lines.begin(), run.lines.end(),
                      [](const std::string& line) { return line.rfind("69 ", 0) == 0; });
    EXPECT_EQ(alerts, 1) << run.output;
}

// A mingw-built program installs and starts itself as a service; the
// service reports through its HandlerEx and the registry, the installer
// stops and deletes it. Both processes end with 0.
TEST_P(ServiceScenarios, AProgramRunsItselfAsAService) {
    const apitest::ScenarioRun run = apitest::RunScenario("service_self", GetParam());
    std::vector<uint64_t> exits;
    for (const std::string& line : run.lines)
        if (line.rfind("60 process-ended ", 0) == 0)
            exits.push_back(apitest::LineValue(line, "exit").value_or(~0ull));
    EXPECT_EQ(exits, (std::vector<uint64_t>{0, 0})) << run.output;
}

}  // namespace
