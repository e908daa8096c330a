// The native registry services in the three forms: keys named from the
// namespace root and from handles, names whose units narrow to zero bytes,
// the six information records with their size rules, value data limits and
// faults through the system-call entry, and the records against mingw-w64's
// ddk/wdm.h.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/registry/records.h"
#include "machine/objects.h"
#include "machine/registry.h"
#include "tests/api/support/harness.h"
#include "tests/machine/support/cross_compile.h"

namespace {

using namespace apitest;
using namespace apiregistry;

constexpr const char* kNtdll = "ntdll.dll";
constexpr uint64_t kStatusBufferOverflow = 0x80000005;
constexpr uint64_t kStatusNoMoreEntries = 0x8000001A;
constexpr uint64_t kStatusInvalidInfoClass = 0xC0000003;
constexpr uint64_t kStatusAccessViolation = 0xC0000005;
constexpr uint64_t kStatusAccessDenied = 0xC0000022;
constexpr uint64_t kStatusNameNotFound = 0xC0000034;
constexpr uint64_t kStatusNotEmpty = 0xC0000101;
constexpr uint64_t kStatusInvalidHandle = 0xC0000008;
constexpr uint8_t kGuard = 0xEE;

void Put32(Bytes* bytes, uint32_t offset, uint32_t value) {
    if (bytes->size() < offset + 4)
        bytes->resize(offset + 4);
    std::memcpy(bytes->data() + offset, &value, 4);
}

void PutWide(Bytes* bytes, uint32_t offset, const std::string& text) {
    if (bytes->size() < offset + 2 * text.size())
        bytes->resize(offset + 2 * text.size());
    for (size_t i = 0; i < text.size(); ++i)
        (*bytes)[offset + 2 * i] = static_cast<uint8_t>(text[i]);
}

struct NativeRegistry : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};
    uint64_t handleOut = h.Room(8);

    uint64_t big = 0;

    // 128 KB of committed memory beside the scratch pages, for large data.
    uint64_t Big() {
        if (!big) {
            EXPECT_EQ(h.Call("kernel32.dll", "VirtualAlloc", {0, 0x20000, 0x3000, 4}), 0);
            big = h.Rax();
            EXPECT_NE(big, 0u);
        }
        return big;
    }
    // A UNICODE_STRING over `buffer` with Length and MaximumLength `bytes`.
    uint64_t StringAt(uint64_t buffer, uint32_t bytes) {
        const uint64_t string = h.Room(16);
        h.Poke32(string, (bytes & 0xFFFF) | (bytes & 0xFFFF) << 16);
        h.PokePointer(string + (h.Wide() ? 8 : 4), buffer);
        return string;
    }
    // The text's own length by default.
    uint64_t String(const std::u16string& text, int64_t bytes = -1) {
        return StringAt(h.WideText(text), bytes < 0 ? static_cast<uint32_t>(2 * text.size())
                                                    : static_cast<uint32_t>(bytes));
    }
    uint64_t Attributes(uint64_t root, const std::u16string& name) {
        const uint64_t attributes = h.Room(48);
        h.Poke32(attributes, h.Wide() ? 48 : 24);
        h.PokePointer(attributes + (h.Wide() ? 8 : 4), root);
        h.PokePointer(attributes + (h.Wide() ? 16 : 8), String(name));
        return attributes;
    }
    uint64_t Pointer(uint64_t address) { return h.Wide() ? h.Peek64(address) : h.Peek32(address); }
    // The status; the handle in `handle` (0 unless written).
    uint64_t Create(uint64_t root, const std::u16string& name, uint64_t* handle,
                    uint64_t className = 0, uint64_t disposition = 0, uint64_t access = 0xF003F) {
        h.PokePointer(handleOut, 0);
        EXPECT_EQ(h.Call(kNtdll, "NtCreateKey",
                         {handleOut, access, Attributes(root, name), 0, className, 0, disposition}),
                  0);
        *handle = Pointer(handleOut);
        return h.Rax();
    }
    uint64_t Open(uint64_t root, const std::u16string& name, uint64_t* handle,
                  uint64_t access = 0xF003F) {
        h.PokePointer(handleOut, 0);
        EXPECT_EQ(h.Call(kNtdll, "NtOpenKey", {handleOut, access, Attributes(root, name)}), 0);
        *handle = Pointer(handleOut);
        return h.Rax();
    }
    // A key below \Registry\Machine\SOFTWARE.
    uint64_t Key(const std::u16string& name) {
        uint64_t software;
        EXPECT_EQ(Open(0, u"\\Registry\\Machine\\SOFTWARE", &software), 0u);
        uint64_t key;
        EXPECT_EQ(Create(software, name, &key), 0u);
        return key;
    }
    uint64_t SetValue(uint64_t key, const std::u16string& name, uint32_t type, const Bytes& data) {
        const uint64_t address =
            data.size() > 0x1000 ? Big() : h.Room(static_cast<uint32_t>(data.size()) + 1);
        h.Poke(address, data);
        h.Call(kNtdll, "NtSetValueKey",
               {key, String(name), 0, type, address, static_cast<uint64_t>(data.size())});
        return h.Rax();
    }
    // The stored value of a key handle, or none.
    bool Stored(uint64_t key, const char* name, std::string* data) {
        RegValueInfo info;
        if (EmuRegQueryValue(h.process, key, name, static_cast<uint32_t>(std::strlen(name)),
                             &info) != STATUS_SUCCESS)
            return false;
        data->assign(reinterpret_cast<const char*>(info.data), info.dataLength);
        return true;
    }
    uint64_t LastWrite(uint64_t key) {
        RegKeyInfo info;
        EXPECT_EQ(EmuRegQueryKey(h.process, key, &info), STATUS_SUCCESS);
        return info.lastWrite;
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, NativeRegistry, ::testing::ValuesIn(kForms), FormNamer());

// Full paths resolve from the namespace root in any case; the native create
// makes the last component only.
TEST_P(NativeRegistry, PathsFromTheRootAndHandles) {
    uint64_t key;
    EXPECT_EQ(Open(0, u"\\REGISTRY\\MACHINE\\software", &key), 0u);
    EXPECT_NE(key, 0u);
    uint64_t other;
    EXPECT_EQ(Open(0, u"", &other), kStatusNameNotFound);
    EXPECT_EQ(Create(0, u"\\Registry\\Machine\\SOFTWARE\\A\\B", &other), kStatusNameNotFound);
    EXPECT_EQ(other, 0u) << "nothing written on failure";
    const uint64_t disposition = h.Room(4);
    EXPECT_EQ(Create(key, u"A", &other, 0, disposition), 0u);
    EXPECT_EQ(h.Peek32(disposition), 1u);
    EXPECT_EQ(Create(0, u"\\Registry\\Machine\\SOFTWARE\\A\\B", &other, 0, disposition), 0u);
    EXPECT_EQ(Create(key, u"a\\b", &other, 0, disposition), 0u);
    EXPECT_EQ(h.Peek32(disposition), 2u);
    // A predefined root is a key argument here too, zero-extended or not.
    const uint64_t buffer = h.Room(64);
    const uint64_t result = h.Room(4);
    for (uint64_t root : {uint64_t{0x80000002}, uint64_t{0xFFFFFFFF80000002}}) {
        h.Call(kNtdll, "NtQueryKey", {root, kKeyBasicInformation, buffer, 64, result});
        EXPECT_EQ(h.Rax(), 0u);
        EXPECT_EQ(h.Peek32(result), 16u + 14u);
        EXPECT_EQ(h.Peek(buffer + 16, 4), (Bytes{'M', 0, 'a', 0}));
    }
}

// The name is Length / 2 units narrowed to their low bytes: a unit such as
// U+0100 stays in it as a zero byte, which the wide Win32 reading ends at.
TEST_P(NativeRegistry, UnitsNarrowingToZeroStayInTheName) {
    const uint64_t parent = Key(u"Narrow");
    uint64_t key;
    ASSERT_EQ(Create(parent, std::u16string(u"K\u0100x"), &key), 0u);
    EmuObject* object;
    ASSERT_EQ(EmuHandleResolve(h.process, key, kEmuTypeKey, 0, &object), STATUS_SUCCESS);
    const RegNode* link = reinterpret_cast<EmuKeyObject*>(object)->key->link;
    ASSERT_EQ(link->nameLength, 3u);
    EXPECT_EQ(std::string(link->name, 3), std::string("K\0x", 3));
    const uint64_t opened = h.Room(8);
    h.Call("advapi32.dll", "RegOpenKeyExW", {parent, h.WideText(u"K\u0100x"), 0, 0x20019, opened});
    EXPECT_EQ(h.Rax(), 2u) << "the wide form reads K alone";
    uint64_t again;
    EXPECT_EQ(Open(parent, std::u16string(u"k\u0000X", 3), &again), 0u);
    // An odd Length drops its last byte; Length 1 is the empty name.
    EXPECT_EQ(SetValue(key, std::u16string(u"v"), kRegValueBinary, {7}), 0u);
    const uint64_t buffer = h.Room(64);
    const uint64_t result = h.Room(4);
    h.Call(kNtdll, "NtQueryValueKey",
           {key, String(u"vw", 3), kKeyValuePartialInformation, buffer, 64, result});
    EXPECT_EQ(h.Rax(), 0u);
    h.Call(kNtdll, "NtQueryValueKey",
           {key, String(u"v", 1), kKeyValuePartialInformation, buffer, 64, result});
    EXPECT_EQ(h.Rax(), kStatusNameNotFound);
}

// Each of the six records at its exact size, one byte short and with
// Length 0, with ResultLength unwritable, and an unknown class.
TEST_P(NativeRegistry, RecordsAndTheirSizeRules) {
    const uint64_t key = Key(u"Records");
    uint64_t child;
    const uint64_t className = String(u"Cls");
    uint64_t node;
    ASSERT_EQ(Create(key, u"Key1", &node, className), 0u);
    ASSERT_EQ(Create(node, u"Sub", &child, String(u"AB")), 0u);
    ASSERT_EQ(SetValue(node, u"v1", kRegValueBinary, {1, 2, 3, 4, 5}), 0u);
    ASSERT_EQ(SetValue(node, u"abc", kRegValueSz, {'a', 0, 'b', 0, 'c', 0, 0, 0}), 0u);
    const uint64_t written = LastWrite(node);
    Bytes time(8);
    std::memcpy(time.data(), &written, 8);
    const uint32_t dataOffset = h.Wide() ? 32 : 28;

    Bytes basic = time;
    Put32(&basic, kKeyBasicNameLength, 8);
    PutWide(&basic, kKeyBasicName, "Key1");
    Bytes nodeRecord = time;
    Put32(&nodeRecord, kKeyNodeClassOffset, 32);
    Put32(&nodeRecord, kKeyNodeClassLength, 6);
    Put32(&nodeRecord, kKeyNodeNameLength, 8);
    PutWide(&nodeRecord, kKeyNodeName, "Key1");
    PutWide(&nodeRecord, 32, "Cls");
    Bytes full = time;
    Put32(&full, kKeyFullClassOffset, 44);
    Put32(&full, kKeyFullClassLength, 6);
    Put32(&full, kKeyFullSubKeys, 1);
    Put32(&full, kKeyFullMaxNameLen, 6);
    Put32(&full, kKeyFullMaxClassLen, 4);
    Put32(&full, kKeyFullValues, 2);
    Put32(&full, kKeyFullMaxValueNameLen, 6);
    // The string's 8 bytes as the value records give it: the binary value
    // keeps more bytes (5 against 4) but gives fewer.
    Put32(&full, kKeyFullMaxValueDataLen, 8);
    PutWide(&full, kKeyFullClass, "Cls");
    Bytes valueBasic;
    Put32(&valueBasic, kValueBasicType, kRegValueSz);
    Put32(&valueBasic, kValueBasicNameLength, 6);
    PutWide(&valueBasic, kValueBasicName, "abc");
    Bytes valueFull;
    Put32(&valueFull, kValueFullType, kRegValueSz);
    Put32(&valueFull, kValueFullDataOffset, dataOffset);
    Put32(&valueFull, kValueFullDataLength, 8);
    Put32(&valueFull, kValueFullNameLength, 6);
    PutWide(&valueFull, kValueFullName, "abc");
    valueFull.resize(dataOffset + 8);
    PutWide(&valueFull, dataOffset, std::string("abc\0", 4));
    Bytes partial;
    Put32(&partial, kValuePartialType, kRegValueSz);
    Put32(&partial, kValuePartialDataLength, 8);
    PutWide(&partial, kValuePartialData, std::string("abc\0", 4));
    ASSERT_EQ(partial.size(), 20u);

    struct Case {
        const char* api;
        uint32_t infoClass;
        Bytes record;
    };
    const Case cases[] = {
        {"NtQueryKey", kKeyBasicInformation, basic},
        {"NtQueryKey", kKeyNodeInformation, nodeRecord},
        {"NtQueryKey", kKeyFullInformation, full},
        {"NtQueryValueKey", kKeyValueBasicInformation, valueBasic},
        {"NtQueryValueKey", kKeyValueFullInformation, valueFull},
        {"NtQueryValueKey", kKeyValuePartialInformation, partial},
        {"NtQueryKey", 3, {}},
        {"NtQueryValueKey", 3, {}},
    };
    const uint64_t valueName = String(u"abc");
    const uint64_t buffer = h.Room(128);
    const uint64_t result = h.Room(4);
    for (const Case& c : cases) {
        const auto size = static_cast<uint32_t>(c.record.size());
        auto query = [&](uint32_t length, uint64_t resultAt) {
            h.Poke(buffer, Bytes(128, kGuard));
            h.Poke32(result, 0xEEEEEEEE);
            if (std::strcmp(c.api, "NtQueryKey") == 0)
                h.Call(kNtdll, c.api, {node, c.infoClass, buffer, length, resultAt});
            else
                h.Call(kNtdll, c.api, {node, valueName, c.infoClass, buffer, length, resultAt});
            return h.Rax();
        };
        SCOPED_TRACE(std::string(c.api) + " class " + std::to_string(c.infoClass));
        if (c.record.empty()) {
            EXPECT_EQ(query(128, result), kStatusInvalidInfoClass);
            EXPECT_EQ(h.Peek32(result), 0xEEEEEEEEu) << "nothing written";
            EXPECT_EQ(h.Peek(buffer, 128), Bytes(128, kGuard));
            continue;
        }
        EXPECT_EQ(query(size, result), 0u);
        EXPECT_EQ(h.Peek32(result), size);
        Bytes expected = c.record;
        expected.push_back(kGuard);
        Bytes got = h.Peek(buffer, size + 1);
        if (c.infoClass == kKeyValueFullInformation && std::strcmp(c.api, "NtQueryValueKey") == 0)
            std::fill(got.begin() + 26, got.begin() + dataOffset, 0);  // padding is not significant
        EXPECT_EQ(got, expected);
        for (uint32_t length : {size - 1, 0u}) {
            EXPECT_EQ(query(length, result), kStatusBufferOverflow);
            EXPECT_EQ(h.Peek32(result), size);
            EXPECT_EQ(h.Peek(buffer, 128), Bytes(128, kGuard));
        }
        EXPECT_EQ(query(size, kReadOnly), kStatusAccessViolation);
        EXPECT_EQ(h.Peek(buffer, 128), Bytes(128, kGuard));
    }
    // A string value of 32,768 stored bytes: a full record above 64 KB.
    Big();
    ASSERT_EQ(EmuRegSetValue(h.process, node, "big", 3, 0, kRegValueSz,
                             std::string(32768, 'q').data(), 32768),
              STATUS_SUCCESS);
    h.Call(kNtdll, "NtQueryValueKey",
           {node, String(u"big"), kKeyValueFullInformation, big, 0x20000, result});
    ASSERT_EQ(h.Rax(), 0u);
    const uint32_t offset = h.Wide() ? 32 : 28;  // 20 + 6, rounded up
    EXPECT_EQ(h.Peek32(result), offset + 65536);
    EXPECT_EQ(h.Peek32(big + kValueFullDataLength), 65536u);
    EXPECT_EQ(h.Peek(big + offset + 65534, 4), (Bytes{'q', 0, 0, 0}));
}

// Enumeration in insertion order, each kind alone, and past the end.
TEST_P(NativeRegistry, EnumerationByKind) {
    const uint64_t key = Key(u"Enum");
    uint64_t child;
    ASSERT_EQ(SetValue(key, u"x", kRegValueDword, {1, 0, 0, 0}), 0u);
    ASSERT_EQ(Create(key, u"First", &child), 0u);
    ASSERT_EQ(SetValue(key, u"y", kRegValueDword, {2, 0, 0, 0}), 0u);
    ASSERT_EQ(SetValue(key, u"x", kRegValueDword, {3, 0, 0, 0}), 0u);
    ASSERT_EQ(Create(key, u"Second", &child), 0u);
    const uint64_t buffer = h.Room(64);
    const uint64_t result = h.Room(4);
    const char* values[] = {"x", "y"};
    for (uint32_t i = 0; i < 3; ++i) {
        h.Call(kNtdll, "NtEnumerateValueKey",
               {key, i, kKeyValueBasicInformation, buffer, 64, result});
        if (i == 2) {
            EXPECT_EQ(h.Rax(), kStatusNoMoreEntries);
            break;
        }
        EXPECT_EQ(h.Rax(), 0u);
        EXPECT_EQ(h.Peek(buffer + kValueBasicName, 1)[0], values[i][0]);
    }
    const char* keys[] = {"First", "Second"};
    for (uint32_t i = 0; i < 3; ++i) {
        h.Call(kNtdll, "NtEnumerateKey", {key, i, kKeyBasicInformation, buffer, 64, result});
        if (i == 2) {
            EXPECT_EQ(h.Rax(), kStatusNoMoreEntries);
            break;
        }
        EXPECT_EQ(h.Rax(), 0u);
        EXPECT_EQ(h.Peek32(buffer + kKeyBasicNameLength), 2 * std::strlen(keys[i]));
    }
    h.Call(kNtdll, "NtEnumerateValueKey",
           {0x80000002, 0, kKeyValueBasicInformation, buffer, 64, result});
    EXPECT_EQ(h.Rax(), kStatusInvalidHandle) << "a predefined root is no handle here";
}

// NtCreateKey: KeyHandle probed first, Class up to 513 bytes, Disposition optional.
TEST_P(NativeRegistry, CreateArguments) {
    const uint64_t parent = Key(u"Create");
    const uint32_t entries = h.machine->registry.entryCount;
    h.Call(kNtdll, "NtCreateKey", {kReadOnly, 0xF003F, Attributes(parent, u"New"), 0, 0, 0, 0});
    EXPECT_EQ(h.Rax(), kStatusAccessViolation);
    EXPECT_EQ(h.machine->registry.entryCount, entries) << "nothing created";
    struct Case {
        uint32_t bytes;
        uint64_t status;
        uint32_t stored;
    };
    const std::u16string text(257, u'c');
    const Case cases[] = {{512, 0, 256}, {513, 0, 256}, {514, kStatusBufferOverflow, 0}};
    uint32_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        uint64_t key;
        const std::u16string name = u"C" + std::u16string(1, static_cast<char16_t>(u'0' + n++));
        EXPECT_EQ(Create(parent, name, &key, String(text, c.bytes)), c.status);
        if (c.status)
            continue;
        RegKeyInfo info;
        ASSERT_EQ(EmuRegQueryKey(h.process, key, &info), STATUS_SUCCESS);
        EXPECT_EQ(info.classLength, c.stored);
    }
    uint64_t key;
    EXPECT_EQ(Create(parent, u"NoDisposition", &key, 0, 0), 0u);
    EXPECT_NE(key, 0u);
}

// NtDeleteKey needs DELETE and no subkey; the key stays reachable until the
// last handle goes. NtFlushKey only checks its handle.
TEST_P(NativeRegistry, DeleteAndFlush) {
    const uint64_t parent = Key(u"Delete");
    uint64_t key;
    uint64_t child;
    ASSERT_EQ(Create(parent, u"K", &key), 0u);
    ASSERT_EQ(Create(key, u"Child", &child), 0u);
    h.Call(kNtdll, "NtDeleteKey", {key});
    EXPECT_EQ(h.Rax(), kStatusNotEmpty);
    uint64_t readOnly;
    ASSERT_EQ(Open(parent, u"K\\Child", &readOnly, 0x20019), 0u);
    h.Call(kNtdll, "NtDeleteKey", {readOnly});
    EXPECT_EQ(h.Rax(), kStatusAccessDenied);
    h.Call(kNtdll, "NtFlushKey", {readOnly});
    EXPECT_EQ(h.Rax(), 0u);
    h.Call(kNtdll, "NtDeleteKey", {child});
    EXPECT_EQ(h.Rax(), 0u);
    uint64_t again;
    EXPECT_EQ(Open(parent, u"K\\Child", &again), 0u);
    for (uint64_t handle : {child, readOnly, again})
        ASSERT_EQ(EmuHandleClose(h.process, handle), STATUS_SUCCESS);
    EXPECT_EQ(Open(parent, u"K\\Child", &again), kStatusNameNotFound);
    h.Call(kNtdll, "NtDeleteKey", {0x80000002});
    EXPECT_EQ(h.Rax(), kStatusInvalidHandle);
    const uint64_t thread = h.Handle(&h.mainThread->header, 0x1F03FF);
    h.Call(kNtdll, "NtFlushKey", {thread});
    EXPECT_EQ(h.Rax(), 0xC0000024u);
    ASSERT_EQ(Open(parent, u"K", &again, 0x2), 0u);
    h.Call(kNtdll, "NtFlushKey", {again});
    EXPECT_EQ(h.Rax(), kStatusAccessDenied);
}

// NtSetValueKey: data up to 32,768 bytes, strings narrowed by halves, names
// and the value name bound of the query; a fault on the data raised through
// a stub and an error in RAX through the system-call entry.
TEST_P(NativeRegistry, SetValueLimitsAndFaults) {
    const uint64_t key = Key(u"Values");
    std::string stored;
    ASSERT_EQ(SetValue(key, u"v", kRegValueBinary, {9}), 0u);
    EXPECT_EQ(SetValue(key, u"v", kRegValueBinary, Bytes(32769, 1)), kStatusBufferOverflow);
    ASSERT_TRUE(Stored(key, "v", &stored));
    EXPECT_EQ(stored, "\x09");
    EXPECT_EQ(SetValue(key, u"v", kRegValueBinary, Bytes(32768, 1)), 0u);
    ASSERT_TRUE(Stored(key, "v", &stored));
    EXPECT_EQ(stored.size(), 32768u);
    EXPECT_EQ(SetValue(key, u"s", kRegValueSz, {'a', 0, 'b', 0, 'c'}), 0u);
    ASSERT_TRUE(Stored(key, "s", &stored));
    EXPECT_EQ(stored, "ab") << "an odd size keeps whole units";
    ASSERT_EQ(SetValue(key, u"v", kRegValueBinary, {9}), 0u);

    EXPECT_EQ(
        h.Invoke(kNtdll, "NtSetValueKey", {key, String(u"v"), 0, kRegValueBinary, kUnmapped, 4}),
        0);
    EXPECT_EQ(h.Rax(), kStatusAccessViolation) << "not the service number";
    EXPECT_EQ(
        h.Call(kNtdll, "NtSetValueKey", {key, String(u"v"), 0, kRegValueBinary, kUnmapped, 4}), 30);
    EXPECT_EQ(h.Rax(), kStatusAccessViolation);
    ASSERT_TRUE(Stored(key, "v", &stored));
    EXPECT_EQ(stored, "\x09");

    const uint64_t longText = h.WideText(std::u16string(8193, u'n'));
    const uint64_t longName = StringAt(longText, 16386);
    const uint64_t buffer = h.Room(64);
    const uint64_t result = h.Room(4);
    h.Call(kNtdll, "NtQueryValueKey",
           {key, longName, kKeyValuePartialInformation, buffer, 64, result});
    EXPECT_EQ(h.Rax(), kStatusBufferOverflow) << "the name's Length is bounded";
    h.Call(kNtdll, "NtQueryValueKey",
           {key, StringAt(longText, 16384), kKeyValuePartialInformation, buffer, 64, result});
    EXPECT_EQ(h.Rax(), kStatusNameNotFound);
    h.Call(kNtdll, "NtSetValueKey", {key, longName, 0, kRegValueBinary, buffer, 1});
    EXPECT_EQ(h.Rax(), kStatusBufferOverflow);
    h.Call(kNtdll, "NtDeleteValueKey", {key, longName});
    EXPECT_EQ(h.Rax(), kStatusBufferOverflow);
    h.Call(kNtdll, "NtDeleteValueKey", {key, String(u"V")});
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_FALSE(Stored(key, "v", &stored));
    h.Call(kNtdll, "NtSetValueKey", {key, kUnmapped, 0, kRegValueBinary, buffer, 1});
    EXPECT_EQ(h.Rax(), kStatusAccessViolation);
}

// The records as mingw-w64's ddk/wdm.h lays them out, both compilers.
struct Check {
    std::string expression;
    uint32_t value;
};

std::vector<Check> Checks(bool wide) {
    return {
        {"offsetof(KEY_BASIC_INFORMATION, LastWriteTime)", kKeyBasicLastWriteTime},
        {"offsetof(KEY_BASIC_INFORMATION, TitleIndex)", kKeyBasicTitleIndex},
        {"offsetof(KEY_BASIC_INFORMATION, NameLength)", kKeyBasicNameLength},
        {"offsetof(KEY_BASIC_INFORMATION, Name)", kKeyBasicName},
        {"offsetof(KEY_NODE_INFORMATION, LastWriteTime)", kKeyNodeLastWriteTime},
        {"offsetof(KEY_NODE_INFORMATION, TitleIndex)", kKeyNodeTitleIndex},
        {"offsetof(KEY_NODE_INFORMATION, ClassOffset)", kKeyNodeClassOffset},
        {"offsetof(KEY_NODE_INFORMATION, ClassLength)", kKeyNodeClassLength},
        {"offsetof(KEY_NODE_INFORMATION, NameLength)", kKeyNodeNameLength},
        {"offsetof(KEY_NODE_INFORMATION, Name)", kKeyNodeName},
        {"offsetof(KEY_FULL_INFORMATION, LastWriteTime)", kKeyFullLastWriteTime},
        {"offsetof(KEY_FULL_INFORMATION, TitleIndex)", kKeyFullTitleIndex},
        {"offsetof(KEY_FULL_INFORMATION, ClassOffset)", kKeyFullClassOffset},
        {"offsetof(KEY_FULL_INFORMATION, ClassLength)", kKeyFullClassLength},
        {"offsetof(KEY_FULL_INFORMATION, SubKeys)", kKeyFullSubKeys},
        {"offsetof(KEY_FULL_INFORMATION, MaxNameLen)", kKeyFullMaxNameLen},
        {"offsetof(KEY_FULL_INFORMATION, MaxClassLen)", kKeyFullMaxClassLen},
        {"offsetof(KEY_FULL_INFORMATION, Values)", kKeyFullValues},
        {"offsetof(KEY_FULL_INFORMATION, MaxValueNameLen)", kKeyFullMaxValueNameLen},
        {"offsetof(KEY_FULL_INFORMATION, MaxValueDataLen)", kKeyFullMaxValueDataLen},
        {"offsetof(KEY_FULL_INFORMATION, Class)", kKeyFullClass},
        {"offsetof(KEY_VALUE_BASIC_INFORMATION, TitleIndex)", kValueBasicTitleIndex},
        {"offsetof(KEY_VALUE_BASIC_INFORMATION, Type)", kValueBasicType},
        {"offsetof(KEY_VALUE_BASIC_INFORMATION, NameLength)", kValueBasicNameLength},
        {"offsetof(KEY_VALUE_BASIC_INFORMATION, Name)", kValueBasicName},
        {"offsetof(KEY_VALUE_FULL_INFORMATION, TitleIndex)", kValueFullTitleIndex},
        {"offsetof(KEY_VALUE_FULL_INFORMATION, Type)", kValueFullType},
        {"offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset)", kValueFullDataOffset},
        {"offsetof(KEY_VALUE_FULL_INFORMATION, DataLength)", kValueFullDataLength},
        {"offsetof(KEY_VALUE_FULL_INFORMATION, NameLength)", kValueFullNameLength},
        {"offsetof(KEY_VALUE_FULL_INFORMATION, Name)", kValueFullName},
        {"sizeof(ULONG_PTR)", wide ? kValueFullDataAlign64 : kValueFullDataAlign32},
        {"offsetof(KEY_VALUE_PARTIAL_INFORMATION, TitleIndex)", kValuePartialTitleIndex},
        {"offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type)", kValuePartialType},
        {"offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength)", kValuePartialDataLength},
        {"offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data)", kValuePartialData},
        {"KeyBasicInformation", kKeyBasicInformation},
        {"KeyNodeInformation", kKeyNodeInformation},
        {"KeyFullInformation", kKeyFullInformation},
        {"KeyValueBasicInformation", kKeyValueBasicInformation},
        {"KeyValueFullInformation", kKeyValueFullInformation},
        {"KeyValuePartialInformation", kKeyValuePartialInformation},
    };
}

bool Compiles(const char* compiler, const std::vector<Check>& checks, std::string* messages) {
    std::string source = "#include <ddk/wdm.h>\n#include <stddef.h>\n";
    int line = 0;
    for (const Check& check : checks)
        source += "_Static_assert(" + check.expression + " == " + std::to_string(check.value) +
                  "u, \"check " + std::to_string(line++) + ": " + check.expression + "\");\n";
    return machinetest::CrossCompiles(compiler, "", source, "registry_records", messages);
}

TEST(RegistryRecordLayouts, MatchTheCrossCompilersHeaders) {
    std::string messages;
    EXPECT_TRUE(Compiles("i686-w64-mingw32-gcc", Checks(false), &messages)) << messages;
    EXPECT_TRUE(Compiles("x86_64-w64-mingw32-gcc", Checks(true), &messages)) << messages;
}

TEST(RegistryRecordLayouts, AWrongOffsetFailsTheCheck) {
    std::string messages;
    EXPECT_FALSE(Compiles("x86_64-w64-mingw32-gcc",
                          {{"offsetof(KEY_VALUE_FULL_INFORMATION, Name)", kValueFullName + 4}},
                          &messages));
    EXPECT_NE(messages.find("KEY_VALUE_FULL_INFORMATION"), std::string::npos) << messages;
}

}  // namespace
