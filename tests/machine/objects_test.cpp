// Kernel objects: creation and pool charges, lookup by name, handle tables,
// duplication and inheritance, access checks, the token, client ids and the
// capture of guest UNICODE_STRINGs.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "machine/objects.h"
#include "tests/machine/support/test_machine.h"

namespace {

using machinetest::Commit;
using machinetest::Poke;
using machinetest::TestMachine;

// A name as the object layer takes it, backed by the test's own text.
struct Name {
    std::u16string text;
    CapturedUnicodeString captured{};
    explicit Name(std::u16string value, uint16_t maximum = 0) : text(std::move(value)) {
        captured.length = static_cast<uint16_t>(text.size() * 2);
        captured.maximumLength = maximum ? maximum : captured.length;
        captured.buffer = text.data();
    }
};

struct Objects : ::testing::Test {
    TestMachine test;
    EmuMachine* machine = test.machine;
    EmuProcess* process = test.NewProcess();
    EmuThread* thread = test.NewThread(process);

    Objects() { machine->currentThread = thread; }

    EmuObject* Make(uint8_t type, const std::u16string& name = u"") {
        Name key(name);
        EmuObject* object = EmuObjectCreate(machine, name.empty() ? nullptr : &key.captured, type,
                                            sizeof(EmuObject));
        EXPECT_NE(object, nullptr);
        return object;
    }
    uint64_t Insert(EmuObject* object, uint32_t access = 0x1F0003, uint32_t attributes = 0,
                    EmuProcess* into = nullptr) {
        uint64_t handle = 0;
        EXPECT_EQ(EmuHandleInsert(into ? into : process, object, access, attributes, 0, &handle),
                  STATUS_SUCCESS);
        return handle;
    }
    NTSTATUS Open(const std::u16string& name, uint8_t type, uint32_t attributes,
                  uint32_t* access, EmuObject** found) {
        Name key(name);
        CapturedObjectAttributes record{};
        record.objectName = key.captured;
        record.attributes = attributes;
        return EmuObjectOpenByName(machine, &record, access, type, found);
    }
};

TEST_F(Objects, CreationChargesTheTypeAndFreeingReturnsIt) {
    const uint32_t before = machine->poolBytesInUse;
    const uint32_t count = machine->objectCount;
    EmuObject* event = Make(kEmuTypeEvent);
    EmuObject* file = EmuObjectCreate(machine, nullptr, kEmuTypeFile, 4096);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(machine->poolBytesInUse, before + 104 + 144);  // the charge, not the size
    EXPECT_EQ(machine->objectCount, count + 2);
    EXPECT_EQ(event->pointerCount, 1u);
    EXPECT_EQ(machine->lastObject, file);
    file->extraCharge = 50;
    machine->poolBytesInUse += 50;
    EXPECT_TRUE(EmuObjectDereference(machine, file));
    EXPECT_TRUE(EmuObjectDereference(machine, event));
    EXPECT_EQ(machine->poolBytesInUse, before);
    EXPECT_EQ(machine->objectCount, count);
    EXPECT_GE(machine->poolBytesPeak, before + 104 + 144);
}

TEST_F(Objects, CreationRefusesUnknownTypesShortSizesAndThePassedQuota) {
    EXPECT_EQ(EmuObjectCreate(machine, nullptr, 0, 64), nullptr);
    EXPECT_EQ(EmuObjectCreate(machine, nullptr, 35, 64), nullptr);
    EXPECT_EQ(EmuObjectCreate(machine, nullptr, kEmuTypeEvent, sizeof(EmuObject) - 1), nullptr);
    machine->settings.poolQuota = machine->poolBytesInUse + 104;
    EmuObject* last = Make(kEmuTypeEvent);
    EXPECT_EQ(EmuObjectCreate(machine, nullptr, kEmuTypeEvent, sizeof(EmuObject)), nullptr);
    EmuObjectDereference(machine, last);
    EXPECT_NE(Make(kEmuTypeEvent), nullptr);
}

TEST_F(Objects, ProcessesLeadTheListNewestFirst) {
    EmuObject* event = Make(kEmuTypeEvent);
    EmuProcess* second = test.NewProcess();
    EXPECT_EQ(machine->firstObject, &second->header);
    EXPECT_EQ(machine->firstObject->next, &process->header);
    EXPECT_EQ(event->next, &second->token->header);  // everything else in creation order
    EXPECT_EQ(machine->lastObject, &second->token->header);
}

TEST_F(Objects, PermanentObjectsAndTeardownKeepTheirMemory) {
    EmuObject* object = Make(kEmuTypeEvent);
    object->flags |= kEmuObjectPermanent;
    EXPECT_FALSE(EmuObjectDereference(machine, object));
    EXPECT_EQ(object->pointerCount, 0u);
    object->flags &= ~kEmuObjectPermanent;
    object->pointerCount = 1;
    machine->tearingDown = 1;
    EXPECT_FALSE(EmuObjectDereference(machine, object));
    EXPECT_EQ(object->pointerCount, 1u);
    machine->tearingDown = 0;
    EXPECT_FALSE(EmuObjectDereference(machine, nullptr));
}

TEST_F(Objects, DestroyCallbackRunsBeforeTheObjectGoes) {
    static int calls;
    calls = 0;
    EmuObject* object = Make(kEmuTypeEvent);
    object->destroy = [](EmuMachine* owner, EmuObject* dying) {
        ++calls;
        EXPECT_EQ(owner->lastObject, dying);  // still linked
    };
    EmuObjectDereference(machine, object);
    EXPECT_EQ(calls, 1);
}

TEST_F(Objects, AnsiNamesKeepTheLastComponentAndCountTheTerminator) {
    EmuObject* object = EmuObjectCreateAnsiName(machine, "\\BaseNamedObjects\\Foo", kEmuTypeEvent,
                                                sizeof(EmuObject));
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->name.length, 8);
    EXPECT_EQ(object->name.maximumLength, 10);
    EXPECT_EQ(std::u16string(object->name.buffer, 4), std::u16string(u"Foo\0", 4));
    for (const char* unnamed : {static_cast<const char*>(nullptr), "", "Global\\"}) {
        EmuObject* plain =
            EmuObjectCreateAnsiName(machine, unnamed, kEmuTypeEvent, sizeof(EmuObject));
        ASSERT_NE(plain, nullptr);
        EXPECT_EQ(plain->name.length, 0);
        EXPECT_EQ(plain->name.buffer, nullptr);
    }
}

TEST_F(Objects, NameWithAMaximumBelowItsLengthIsCopiedWhole) {
    // A guest can claim a maximum smaller than the text; the copy must hold it all.
    Name key(u"ALongerNameThanItsMaximum", 4);
    EmuObject* object = EmuObjectCreate(machine, &key.captured, kEmuTypeEvent, sizeof(EmuObject));
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->name.length, key.captured.length);
    EXPECT_GE(object->name.maximumLength, object->name.length);
    EXPECT_EQ(std::u16string(object->name.buffer), key.text);
}

TEST_F(Objects, LookupMatchesTypeAndName) {
    EmuObject* event = Make(kEmuTypeEvent, u"Shared");
    EmuObject* mutant = Make(kEmuTypeMutant, u"Shared");
    EmuObject* found = nullptr;
    uint32_t access = kAccessMaximumAllowed;
    ASSERT_EQ(Open(u"Shared", kEmuTypeMutant, 0, &access, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, mutant);
    EXPECT_EQ(access, 0x1F0001u);
    EXPECT_EQ(mutant->pointerCount, 2u);
    access = kAccessMaximumAllowed;
    EXPECT_EQ(Open(u"Shared", kEmuTypeSemaphore, 0, &access, &found),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(found, nullptr);
    access = kAccessMaximumAllowed;
    ASSERT_EQ(Open(u"Shared", kEmuTypeEvent, 0, &access, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, event);
    // An empty name would otherwise find any unnamed object of the type.
    Make(kEmuTypeEvent);
    access = kAccessMaximumAllowed;
    EXPECT_EQ(Open(u"", kEmuTypeEvent, 0, &access, &found), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(Objects, LookupFoldsOnlyAsciiLettersAndOnlyWhenAsked) {
    Make(kEmuTypeEvent, u"MixedCase");
    Make(kEmuTypeEvent, u"\u00C9t\u00E9[x]");
    struct Case {
        std::u16string name;
        uint32_t attributes;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {u"MixedCase", 0, STATUS_SUCCESS},
        {u"mixedcase", 0, STATUS_OBJECT_NAME_NOT_FOUND},
        {u"mixedcase", kObjCaseInsensitive, STATUS_SUCCESS},
        {u"MIXEDCASE", kObjCaseInsensitive, STATUS_SUCCESS},
        {u"MixedCas", kObjCaseInsensitive, STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\u00C9T\u00E9[X]", kObjCaseInsensitive, STATUS_SUCCESS},
        {u"\u00E9t\u00E9[x]", kObjCaseInsensitive, STATUS_OBJECT_NAME_NOT_FOUND},  // not ASCII
        {u"\u00C9t\u00E9{x}", kObjCaseInsensitive, STATUS_OBJECT_NAME_NOT_FOUND},  // 0x20 apart
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        EmuObject* found = nullptr;
        uint32_t access = kAccessGenericRead;
        EXPECT_EQ(Open(c.name, kEmuTypeEvent, c.attributes, &access, &found), c.expected);
    }
}

TEST_F(Objects, LookupRefusesTheTypesAttributesAndUncheckedAccess) {
    Make(kEmuTypeEvent, u"E");
    EmuObject* found = nullptr;
    uint32_t access = kAccessGenericRead;
    EXPECT_EQ(Open(u"E", kEmuTypeEvent, 0x100, &access, &found), STATUS_INVALID_PARAMETER);
    access = 0x00100000 | 0x4;
    EXPECT_EQ(Open(u"E", kEmuTypeEvent, 0, &access, &found), STATUS_ACCESS_DENIED);
    access = kAccessGenericRead | kAccessGenericWrite;
    ASSERT_EQ(Open(u"E", kEmuTypeEvent, 0, &access, &found), STATUS_SUCCESS);
    EXPECT_EQ(access, 0x20003u);
}

TEST_F(Objects, HandlesCountFromTheBaseInStepsOfFour) {
    std::vector<EmuObject*> objects;
    std::vector<uint64_t> handles;
    for (int i = 0; i < 64; ++i) {
        objects.push_back(Make(kEmuTypeEvent));
        handles.push_back(Insert(objects.back()));
    }
    EXPECT_EQ(handles[0], 196u);
    EXPECT_EQ(handles[1], 200u);
    EXPECT_EQ(handles[63], 196u + 4 * 63);
    EXPECT_EQ(process->handles.inUse, 64u);
    EmuObject* extra = Make(kEmuTypeEvent);
    uint64_t handle = 0;
    EXPECT_EQ(EmuHandleInsert(process, extra, 0, 0, 0, &handle), STATUS_INSUFFICIENT_RESOURCES);
    // Freed entries come back oldest-freed first, each value exactly.
    const uint32_t count = machine->objectCount;
    for (int i : {10, 3, 40})
        ASSERT_EQ(EmuHandleClose(process, handles[i]), STATUS_SUCCESS);
    EXPECT_EQ(machine->objectCount, count - 3);  // each went with its only handle
    for (int i : {10, 3, 40})
        EXPECT_EQ(Insert(Make(kEmuTypeEvent)), handles[i]);
    EmuObjectDereference(machine, extra);
}

TEST_F(Objects, TheLimitBoundsOnlyGrowthBeyondExistingPages) {
    process->handles.limit = 100;
    std::vector<uint64_t> handles;
    for (int i = 0; i < 100; ++i)
        handles.push_back(Insert(Make(kEmuTypeEvent)));
    EXPECT_EQ(handles[64], 196u + 4 * 64);  // the second page
    EXPECT_EQ(process->handles.pageCount, 2u);
    uint64_t handle = 0;
    // The second page still has free entries beyond the limit.
    EXPECT_EQ(EmuHandleInsert(process, Make(kEmuTypeEvent), 0, 0, 0, &handle), STATUS_SUCCESS);
    EXPECT_EQ(handle, 196u + 4 * 100);
}

TEST_F(Objects, HandleZeroIsNeverIssued) {
    EmuHandleTableInit(process, 64, 0);
    uint64_t handle = 99;
    EmuObject* object = Make(kEmuTypeEvent);
    EXPECT_EQ(EmuHandleInsert(process, object, 0, 0, 0, &handle), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(process->handles.inUse, 0u);
    EXPECT_EQ(Insert(object), 4u);
    EXPECT_EQ(EmuHandleLookup(process, 0), nullptr);
}

TEST_F(Objects, ResolutionChecksHandleTypeAndAccess) {
    EmuObject* event = Make(kEmuTypeEvent);
    const uint64_t handle = Insert(event, 0x1);
    EmuObject* found = nullptr;
    struct Case {
        uint64_t handle;
        uint8_t type;
        uint32_t access;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {handle, kEmuTypeEvent, 0x1, STATUS_SUCCESS},
        {handle | 3, kEmuTypeEvent, 0x1, STATUS_SUCCESS},  // the low two bits are ignored
        {handle + 0xFFFFFFFF00000000ull, 0, 0, STATUS_SUCCESS},
        {handle, kEmuTypeMutant, 0x1, STATUS_OBJECT_TYPE_MISMATCH},
        {handle, kEmuTypeEvent, 0x3, STATUS_ACCESS_DENIED},
        {handle + 4, kEmuTypeEvent, 0, STATUS_INVALID_HANDLE},
        {0, 0, 0, STATUS_INVALID_HANDLE},
        {192, 0, 0, STATUS_INVALID_HANDLE},
        {196 + 4 * 64, 0, 0, STATUS_INVALID_HANDLE},  // a page that does not exist
        {0x7FFFFFF0, 0, 0, STATUS_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handle);
        EXPECT_EQ(EmuHandleResolve(process, c.handle, c.type, c.access, &found), c.expected);
        EXPECT_EQ(found, c.expected == STATUS_SUCCESS ? event : nullptr);
    }
}

TEST_F(Objects, ClosingTwiceAndProtectedHandles) {
    EmuObject* event = Make(kEmuTypeEvent);
    ++event->pointerCount;  // a second reference for the second handle
    const uint64_t open = Insert(event);
    const uint64_t kept = Insert(event, 0x1F0003, kHandleProtectFromClose);
    EXPECT_EQ(event->handleCount, 2u);
    EXPECT_EQ(EmuHandleClose(process, open), STATUS_SUCCESS);
    EXPECT_EQ(EmuCloseHandle(process, open), STATUS_INVALID_HANDLE);
    EXPECT_EQ(EmuHandleClose(process, kept), STATUS_HANDLE_NOT_CLOSABLE);
    EmuObject* found = nullptr;
    EXPECT_EQ(EmuHandleResolve(process, kept, kEmuTypeEvent, 0x2, &found), STATUS_SUCCESS);
    EXPECT_EQ(event->handleCount, 1u);
    EXPECT_EQ(event->pointerCount, 1u);
}

TEST_F(Objects, DuplicationMasksAccessAndCombinesAttributes) {
    EmuProcess* other = test.NewProcess();
    EmuObject* event = Make(kEmuTypeEvent);
    const uint64_t source = Insert(event, 0x1F0003, kHandleInherit);
    uint64_t copy = 0;
    ASSERT_EQ(EmuDuplicateHandle(process, source, other, &copy, kAccessGenericAll, 0, 0),
              STATUS_SUCCESS);
    HandleEntry* entry = EmuHandleLookup(other, copy);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->access, 0u);  // generic rights are not mapped here
    EXPECT_EQ(entry->attributes, kHandleInherit);
    EXPECT_EQ(other->firstCallVerdict, 1);
    ASSERT_EQ(EmuDuplicateHandle(process, source, other, &copy, 0x1, kHandleProtectFromClose,
                                 kDuplicateSameAccess | kDuplicateCloseSource),
              STATUS_SUCCESS);
    entry = EmuHandleLookup(other, copy);
    EXPECT_EQ(entry->access, 0x1F0003u);
    EXPECT_EQ(entry->attributes, kHandleInherit | kHandleProtectFromClose);
    EXPECT_EQ(EmuHandleLookup(process, source), nullptr);
    EXPECT_EQ(event->handleCount, 2u);
    EXPECT_EQ(event->pointerCount, 2u);
    EXPECT_EQ(EmuDuplicateHandle(process, source, other, &copy, 0, 0, 0), STATUS_INVALID_HANDLE);
}

// Closing a protected source is refused as a close of it would be; nothing is
// duplicated and the source stays open.
TEST_F(Objects, DuplicationRefusesToCloseAProtectedSource) {
    EmuProcess* other = test.NewProcess();
    EmuObject* event = Make(kEmuTypeEvent);
    const uint64_t source = Insert(event, 0x1F0003, kHandleProtectFromClose);
    uint64_t copy = 0;
    EXPECT_EQ(EmuDuplicateHandle(process, source, other, &copy, 0, 0,
                                 kDuplicateSameAccess | kDuplicateCloseSource),
              STATUS_HANDLE_NOT_CLOSABLE);
    EXPECT_EQ(other->handles.inUse, 0u);
    EXPECT_NE(EmuHandleLookup(process, source), nullptr);
    EXPECT_EQ(event->handleCount, 1u);
    EXPECT_EQ(event->pointerCount, 1u);
    // Without the close it is duplicated as any other.
    EXPECT_EQ(EmuDuplicateHandle(process, source, other, &copy, 0, 0, kDuplicateSameAccess),
              STATUS_SUCCESS);
    EXPECT_EQ(event->handleCount, 2u);
}

TEST_F(Objects, DuplicatingPseudoHandles) {
    uint64_t copy = 0;
    const uint32_t before = process->header.pointerCount;
    ASSERT_EQ(EmuDuplicateHandle(process, ~0ull, process, &copy, 0, 0,
                                 kDuplicateSameAccess | kDuplicateCloseSource),
              STATUS_SUCCESS);
    HandleEntry* entry = EmuHandleLookup(process, copy);
    EXPECT_EQ(entry->object, &process->header);
    EXPECT_EQ(entry->access, 0x1F0FFFu);
    EXPECT_EQ(process->header.pointerCount, before + 1);
    ASSERT_EQ(EmuDuplicateHandle(process, 0xFFFFFFFE, process, &copy, 0x40, 0, 0),
              STATUS_SUCCESS);
    entry = EmuHandleLookup(process, copy);
    EXPECT_EQ(entry->object, &thread->header);
    EXPECT_EQ(entry->access, 0x40u);
}

TEST_F(Objects, InheritanceCopiesMarkedHandlesToTheSameValues) {
    std::vector<EmuObject*> objects;
    std::vector<uint64_t> handles;
    process->handles.limit = 200;
    for (int i = 0; i < 70; ++i) {
        objects.push_back(Make(kEmuTypeEvent));
        handles.push_back(Insert(objects.back(), 0x1F0003, i % 3 == 0 ? kHandleInherit : 0));
    }
    EmuProcess* child = test.NewProcess();
    ASSERT_EQ(EmuHandleTableInherit(child, process), STATUS_SUCCESS);
    EXPECT_EQ(child->handles.pageCount, 2u);
    EXPECT_EQ(child->handles.inUse, 24u);
    EXPECT_EQ(child->firstCallVerdict, 1);
    for (int i = 0; i < 70; ++i) {
        HandleEntry* entry = EmuHandleLookup(child, handles[i]);
        EXPECT_EQ(entry != nullptr, i % 3 == 0) << i;
        EXPECT_EQ(objects[i]->pointerCount, i % 3 == 0 ? 2u : 1u);
    }
    // Free entries of the child are chained in index order.
    EXPECT_EQ(Insert(Make(kEmuTypeEvent), 0, 0, child), handles[1]);
    EXPECT_EQ(Insert(Make(kEmuTypeEvent), 0, 0, child), handles[2]);
    EXPECT_EQ(Insert(Make(kEmuTypeEvent), 0, 0, child), handles[4]);
}

TEST_F(Objects, InheritanceNeverOverwritesTheChildsOwnHandles) {
    EmuObject* parentEvent = Make(kEmuTypeEvent);
    Insert(parentEvent, 0x1F0003, kHandleInherit);
    EmuProcess* child = test.NewProcess();
    EmuObject* childEvent = Make(kEmuTypeEvent);
    const uint64_t own = Insert(childEvent, 0x1F0003, 0, child);
    ASSERT_EQ(EmuHandleTableInherit(child, process), STATUS_SUCCESS);
    EXPECT_EQ(EmuHandleLookup(child, own)->object, childEvent);
    EXPECT_EQ(parentEvent->pointerCount, 1u);
}

TEST_F(Objects, InheritingFromAnEmptyTableChangesNothing) {
    EmuProcess* child = test.NewProcess();
    ASSERT_EQ(EmuHandleTableInherit(child, process), STATUS_SUCCESS);
    EXPECT_EQ(child->firstCallVerdict, 0);
    EXPECT_EQ(Insert(Make(kEmuTypeEvent), 0, 0, child), 196u);
}

TEST_F(Objects, CloseAllDropsEveryHandlesReference) {
    process->handles.limit = 200;
    const uint32_t count = machine->objectCount;
    for (int i = 0; i < 80; ++i)
        Insert(Make(kEmuTypeEvent));
    EmuObject* shared = Make(kEmuTypeEvent);
    ++shared->pointerCount;
    Insert(shared);
    EmuHandleTableCloseAll(process);
    EXPECT_EQ(process->handles.inUse, 0u);
    EXPECT_EQ(machine->objectCount, count + 1);
    EXPECT_EQ(shared->pointerCount, 1u);
    EXPECT_EQ(shared->handleCount, 0u);
}

TEST_F(Objects, GenericRightsMapThroughTheTypesRow) {
    EmuObject* event = Make(kEmuTypeEvent);
    EmuObject* file = Make(kEmuTypeFile);
    EXPECT_EQ(EmuMapGenericAccess(event, kAccessGenericRead), 0x20001u);
    EXPECT_EQ(EmuMapGenericAccess(event, kAccessGenericAll | 0x100000), 0x1F0003u);
    EXPECT_EQ(EmuMapGenericAccess(file, kAccessGenericRead | kAccessGenericExecute), 0x1200A9u);
    EXPECT_EQ(EmuMapGenericAccess(event, kAccessMaximumAllowed | 0x40000000),
              kAccessMaximumAllowed | 0x20002u);
    EXPECT_EQ(EmuMapGenericAccess(nullptr, kAccessGenericRead), 0u);
}

TEST_F(Objects, AccessChecksOnAnEvent) {
    EmuObject* event = Make(kEmuTypeEvent);
    struct Case {
        uint32_t requested;
        NTSTATUS expected;
        uint32_t granted;
    };
    const Case cases[] = {
        {kAccessMaximumAllowed, STATUS_SUCCESS, 0x1F0003},
        {kAccessMaximumAllowed | 0x1, STATUS_SUCCESS, 0x1F0003},
        {0x100000 | 0x4, STATUS_ACCESS_DENIED, 0},
        {0, STATUS_ACCESS_DENIED, 0},
        {0x2, STATUS_SUCCESS, 0x2},
        {kAccessSystemSecurity, STATUS_PRIVILEGE_NOT_HELD, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        uint32_t access = c.requested;
        EXPECT_EQ(EmuCheckAccess(thread, event, &access), c.expected);
        if (c.expected == STATUS_SUCCESS) {
            EXPECT_EQ(access, c.granted);
        }
    }
}

TEST_F(Objects, SystemSecurityNeedsTheEnabledPrivilegeOrTheMachineFlag) {
    EmuObject* event = Make(kEmuTypeEvent);
    uint32_t access = kAccessSystemSecurity | 0x1;
    machine->settings.machineFlags |= kMachineSystemSecurity;
    EXPECT_EQ(EmuCheckAccess(thread, event, &access), STATUS_SUCCESS);
    EXPECT_EQ(access, kAccessSystemSecurity | 0x1);
    machine->settings.machineFlags &= ~kMachineSystemSecurity;
    // An impersonation token with the privilege enabled is the one that counts.
    thread->token = EmuCreateToken(machine);
    thread->token->privileges[kSeSecurityPrivilege] = kPrivilegePresent | kPrivilegeEnabled;
    EXPECT_EQ(EmuCheckAccess(thread, event, &access), STATUS_SUCCESS);
    process->token->privileges[kSeSecurityPrivilege] = 3;
    thread->token->privileges[kSeSecurityPrivilege] = 1;
    EXPECT_EQ(EmuCheckAccess(thread, event, &access), STATUS_PRIVILEGE_NOT_HELD);
}

TEST_F(Objects, TheProcessTokenHoldsTwentyPrivileges) {
    EmuToken* token = process->token;
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->header.type, kEmuTypeToken);
    const std::set<uint32_t> enabled = {10, 23, 29, 30};
    const std::set<uint32_t> present = {5,  8,  9,  11, 12, 13, 14, 15,
                                        17, 18, 19, 20, 22, 24, 25, 28};
    for (uint32_t luid = 0; luid < kTokenPrivilegeCount; ++luid) {
        const uint8_t expected = enabled.count(luid) ? 3 : present.count(luid) ? 1 : 0;
        EXPECT_EQ(token->privileges[luid], expected) << luid;
    }
    CpuContext* cpu = &thread->context;
    EXPECT_TRUE(EmuTokenHasPrivilege(cpu, 20, kPrivilegePresent));
    EXPECT_FALSE(EmuTokenHasPrivilege(cpu, 20, kPrivilegeEnabled));
    EXPECT_TRUE(EmuTokenHasPrivilege(cpu, 23, kPrivilegePresent | kPrivilegeEnabled));
    EXPECT_FALSE(EmuTokenHasPrivilege(cpu, 2, kPrivilegePresent));
    EXPECT_FALSE(EmuTokenHasPrivilege(cpu, 200, 0));
    thread->token = EmuCreateToken(machine);
    thread->token->privileges[20] = 3;
    EXPECT_TRUE(EmuTokenHasPrivilege(cpu, 20, kPrivilegeEnabled));
    thread->token = nullptr;
    process->token = nullptr;
    EXPECT_TRUE(EmuTokenHasPrivilege(cpu, 20, kPrivilegeEnabled));
}

TEST_F(Objects, TokenCreationStaysWithinTheQuota) {
    machine->settings.poolQuota = machine->poolBytesInUse + 135;
    EXPECT_EQ(EmuCreateToken(machine), nullptr);
    machine->settings.poolQuota += 1;
    EXPECT_NE(EmuCreateToken(machine), nullptr);
}

TEST(ClientIds, BitmapIdsLieAbove512AndTheCounterFollows1024) {
    TestMachine test;
    EmuMachine* machine = test.machine;
    std::set<uint32_t> seen;
    uint32_t next = 1024;
    for (int i = 0; i < 300; ++i) {
        const uint32_t id = EmuAllocClientId(machine);
        EXPECT_TRUE(seen.insert(id).second) << id;
        if (id < 1024) {
            EXPECT_GE(id, 516u);
            EXPECT_EQ(id % 4, 0u);
        } else {
            EXPECT_EQ(id, next);
            next += 4;
        }
        machine->totalTicks += 977 * (i % 3);  // both ways of picking the start
    }
    // Once bits 129-255 are all used, every id comes from the counter.
    for (uint32_t bit = 129; bit < 256; ++bit)
        machine->clientIdBitmap[bit / 32] |= 1u << (bit % 32);
    EXPECT_EQ(EmuAllocClientId(machine), next);
    EXPECT_EQ(EmuAllocClientId(machine), next + 4);
}

TEST(ClientIds, TheStartBitComesFromTheSeed) {
    TestMachine test;
    EmuMachine* machine = test.machine;
    const uint32_t seed = 0x3A575201u * 3;
    EXPECT_EQ(EmuAllocClientId(machine), 4 * ((231 + seed) & 0xFF));
    EXPECT_EQ(machine->settings.clientIdSeed, seed);
    // With the clock running, the start is the low byte of ticks + seed.
    machine->totalTicks = 0x1200 + ((200 - seed * 3) & 0xFF);
    EXPECT_EQ(EmuAllocClientId(machine), 4 * 200u);
}

TEST(ClientIds, TheSearchStepsPastUsedBitsAndWraps) {
    struct Case {
        uint32_t start;
        uint32_t firstUsed;  // bits from here to 255 are taken
        uint32_t expected;
    };
    const Case cases[] = {
        {250, 256, 4 * 250},   // free at once
        {200, 200, 4 * 256},   // wraps into the reserved half: the counter answers
        {129, 130, 4 * 129},
        {130, 129, 4 * 256},
        {5, 256, 4 * 256},     // a start inside the reserved half
        {140, 141, 4 * 140},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        TestMachine test;
        EmuMachine* machine = test.machine;
        machine->settings.clientIdSeed = 0;
        machine->settings.clientIdStartOffset = c.start;
        for (uint32_t bit = c.firstUsed; bit < 256; ++bit)
            machine->clientIdBitmap[bit / 32] |= 1u << (bit % 32);
        EXPECT_EQ(EmuAllocClientId(machine), c.expected);
    }
}

struct Capture : ::testing::Test {
    TestMachine test;
    static constexpr uint64_t kPage = 0x10000;

    NTSTATUS Run(EmuProcess* process, const std::vector<uint8_t>& record, uint64_t at,
                 CapturedUnicodeString* captured) {
        CpuContext* cpu = &test.NewThread(process)->context;
        Poke(cpu, at, record);
        return EmuCaptureUnicodeString(cpu, at, captured);
    }
};

std::vector<uint8_t> Record(uint16_t length, uint16_t maximum, uint64_t buffer, bool wide) {
    std::vector<uint8_t> bytes(wide ? 16 : 8, 0xCC);
    std::memcpy(&bytes[0], &length, 2);
    std::memcpy(&bytes[2], &maximum, 2);
    if (wide)
        std::memcpy(&bytes[8], &buffer, 8);
    else
        std::memcpy(&bytes[4], &buffer, 4);
    return bytes;
}

TEST_F(Capture, ReadsBothLayouts) {
    for (bool wide : {false, true}) {
        SCOPED_TRACE(wide);
        EmuProcess* process = test.NewProcess(wide);
        Commit(process, kPage, 0x2000, PAGE_READWRITE);
        const std::u16string text = u"Name";
        std::vector<uint8_t> bytes(8);
        std::memcpy(bytes.data(), text.data(), 8);
        Poke(&process->templateContext, kPage + 0xFFC, bytes);  // across the page end
        CapturedUnicodeString captured{};
        ASSERT_EQ(Run(process, Record(8, 10, kPage + 0xFFC, wide), kPage, &captured),
                  STATUS_SUCCESS);
        EXPECT_EQ(captured.length, 8);
        EXPECT_EQ(captured.maximumLength, 10);
        EXPECT_EQ(captured.guestAddress, kPage + 0xFFC);
        EXPECT_EQ(std::u16string(captured.buffer), text);  // terminated behind the text
        EmuFreeCapturedString(&captured);
        EXPECT_EQ(captured.buffer, nullptr);
    }
}

TEST_F(Capture, FaultsAndBadRecords) {
    EmuProcess* process = test.NewProcess();
    Commit(process, kPage, 0x1000, PAGE_READWRITE);
    CapturedUnicodeString captured{};
    EXPECT_EQ(Run(process, Record(0, 0, 0, false), kPage, &captured), STATUS_SUCCESS);
    EXPECT_EQ(captured.buffer, nullptr);
    EXPECT_EQ(Run(process, Record(2, 2, 0, false), kPage, &captured), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(captured.buffer, nullptr);
    // The text runs past the committed page.
    EXPECT_EQ(Run(process, Record(8, 8, kPage + 0xFFC, false), kPage + 0x100, &captured),
              STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(captured.buffer, nullptr);
    // The record itself straddles into nothing; the fault stays in the context.
    CpuContext* cpu = &test.NewThread(process)->context;
    EXPECT_EQ(EmuCaptureUnicodeString(cpu, kPage + 0xFFC, &captured), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(cpu->cr[2], kPage + 0x1000);
}

}  // namespace
