// Global and local atom tables on the harness.
#include <gtest/gtest.h>

#include <string>

#include "tests/api/support/harness.h"

namespace {

using namespace apitest;

constexpr char kKernel32[] = "kernel32.dll";

struct Atoms : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};

    uint64_t Run(const std::string& api, const Args& args) {
        EXPECT_EQ(h.Invoke(kKernel32, api, args), 0) << api;
        return h.Rax();
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, Atoms, ::testing::ValuesIn(kForms), FormNamer());

// The same rules in both tables: "Global" names the machine's.
class Table {
public:
    Table(Atoms* test, bool global) : test_(test), prefix_(global ? "Global" : "") {}
    uint64_t Add(uint64_t argument, bool wide = false) { return Call("AddAtom", wide, {argument}); }
    uint64_t Find(uint64_t argument, bool wide = false) {
        return Call("FindAtom", wide, {argument});
    }
    uint64_t Delete(uint64_t atom) { return test_->Run(prefix_ + "DeleteAtom", {atom}); }
    uint64_t Name(uint64_t atom, uint64_t buffer, uint32_t size, bool wide = false) {
        return Call("GetAtomName", wide, {atom, buffer, size});
    }

private:
    uint64_t Call(const std::string& api, bool wide, const Args& args) {
        return test_->Run(prefix_ + api + (wide ? "W" : "A"), args);
    }
    Atoms* test_;
    std::string prefix_;
};

TEST_P(Atoms, EdgeCasesInBothTables) {
    for (const bool global : {true, false}) {
        Harness& h = this->h;
        Table table(this, global);
        EXPECT_EQ(table.Add(h.Text("marker")), 0xC001u);
        EXPECT_EQ(table.Add(h.WideText(u"MARKER"), true), 0xC001u);
        EXPECT_EQ(table.Add(h.Text("#100")), 100u);
        EXPECT_EQ(table.Add(h.Text("#12ab")), 12u);
        EXPECT_EQ(table.Add(h.Text("#12345")), 0xC004u) << "five characters: a string atom";
        EXPECT_EQ(table.Add(0), 0u);
        EXPECT_EQ(table.Add(5), 5u);
        EXPECT_EQ(table.Find(5), 5u);
        EXPECT_EQ(table.Find(7), 7u) << "an integer atom finds itself";
        EXPECT_EQ(table.Find(0), 0u);
        EXPECT_EQ(table.Find(h.Text("Marker")), 0xC001u);
        EXPECT_EQ(table.Find(h.WideText(u"marker"), true), 0xC001u);
        EXPECT_EQ(table.Find(0xC001), 0xC001u);
        EXPECT_EQ(table.Find(0xC0FF), 0u);
        EXPECT_EQ(table.Find(h.Text("missing")), 0u);

        const uint64_t buffer = h.Room(64);
        h.Poke(buffer, Bytes(64, 0xEE));
        EXPECT_EQ(table.Name(100, buffer, 64), 4u);
        EXPECT_EQ(h.Peek(buffer, 6), (Bytes{'#', '1', '0', '0', 0, 0xEE}));
        h.Poke(buffer, Bytes(64, 0xEE));
        EXPECT_EQ(table.Name(0xC001, buffer, 3), 2u) << "cut without a terminator";
        EXPECT_EQ(h.Peek(buffer, 4), (Bytes{'m', 'a', 'r', 0xEE}));
        h.Poke(buffer, Bytes(64, 0xEE));
        const uint64_t three = table.Add(h.Text("abc"));
        EXPECT_EQ(table.Name(three, buffer, 10, true), 3u);
        EXPECT_EQ(h.Peek(buffer, 10), (Bytes{'a', 0, 'b', 0, 'c', 0, 0, 0, 0xEE, 0xEE}));
        EXPECT_EQ(table.Name(three, buffer, 0), 0u);
        EXPECT_EQ(table.Name(three, 0, 10), 0u);
        EXPECT_EQ(table.Name(0, buffer, 10), 0u);
        EXPECT_EQ(table.Name(0xCFFF, buffer, 10), 0u);

        EXPECT_EQ(table.Delete(0xC001), 0u);
        EXPECT_EQ(table.Find(h.Text("marker")), 0xC001u) << "one reference left";
        EXPECT_EQ(table.Delete(0xC001), 0u);
        EXPECT_EQ(table.Find(h.Text("marker")), 0u);
        EXPECT_EQ(table.Delete(0xC001), 0u);
        EXPECT_EQ(table.Delete(0x1234), 0u);
    }
}

TEST_P(Atoms, LocalAtomsStayInTheirProcess) {
    Table global(this, true);
    Table local(this, false);
    EXPECT_EQ(local.Add(h.Text("mine")), 0xC001u);
    EXPECT_EQ(global.Find(h.Text("mine")), 0u);
    EXPECT_EQ(global.Add(h.Text("shared")), 0xC001u);
    EXPECT_EQ(local.Find(h.Text("shared")), 0u);
    EmuThread* thread = nullptr;
    EmuProcess* other = h.AddProcess(&thread);
    h.ActAs(thread);
    ASSERT_EQ(h.Call(kKernel32, "FindAtomA", {0xC001}), 0);
    EXPECT_EQ(h.Rax(), 0u) << "the other process's table is its own";
    EXPECT_EQ(other->firstAtom, nullptr);
    ASSERT_EQ(h.Call(kKernel32, "GlobalFindAtomA", {0xC001}), 0);
    EXPECT_EQ(h.Rax(), 0xC001u);
}

// A value is never issued twice while its atom lives.
TEST_P(Atoms, DeletedValueIsNotIssuedAgainWhileAnotherLives) {
    Table table(this, true);
    const uint64_t a = table.Add(h.Text("A"));
    const uint64_t b = table.Add(h.Text("B"));
    EXPECT_EQ(a, 0xC001u);
    EXPECT_EQ(b, 0xC002u);
    table.Delete(a);
    const uint64_t c = table.Add(h.Text("C"));
    EXPECT_NE(c, b);
    EXPECT_EQ(c, 0xC003u);
    const uint64_t buffer = h.Room(8);
    EXPECT_EQ(table.Name(b, buffer, 8), 1u);
    EXPECT_EQ(h.Peek(buffer, 2), (Bytes{'B', 0}));
    EXPECT_EQ(table.Name(c, buffer, 8), 1u);
    EXPECT_EQ(h.Peek(buffer, 2), (Bytes{'C', 0}));
    table.Delete(c);
    EXPECT_EQ(table.Find(h.Text("B")), b) << "deleting C leaves B";
    // An integer atom holding the next value is stepped over as well.
    EXPECT_EQ(table.Add(0xC003), 0xC003u);
    EXPECT_EQ(table.Add(h.Text("D")), 0xC004u);
}

TEST_P(Atoms, NamesAreCutAt127Characters) {
    Table table(this, false);
    const std::string name127(127, 'n');
    const std::string name128 = name127 + "x";
    const uint64_t first = table.Add(h.Text(name127));
    EXPECT_EQ(table.Add(h.Text(name128)), first) << "the 128th character is not read";
    const uint64_t buffer = h.Room(300);
    EXPECT_EQ(table.Name(first, buffer, 300), 127u);
    EXPECT_EQ(table.Name(first, buffer, 300, true), 127u);
    EXPECT_EQ(h.Peek(buffer + 252, 4), (Bytes{'n', 0, 0, 0}));
}

TEST_P(Atoms, TheValueRangeFills) {
    if (GetParam() != Form::X86)
        GTEST_SKIP() << "the table's numbering does not depend on the form";
    EmuMachine* machine = h.machine;
    Table table(this, true);
    const uint64_t text = h.Room(16);
    // Straight into the handler: 16,383 trap round trips would only slow it.
    auto add = [&](uint32_t i) {
        const std::string name = "a" + std::to_string(i);
        Bytes bytes(name.begin(), name.end());
        bytes.push_back(0);
        h.Poke(text, bytes);
        EXPECT_EQ(h.Call(kKernel32, "GlobalAddAtomA", {text}), 0);
        return h.Rax();
    };
    constexpr uint32_t kValues = 0x10000 - 0xC001;
    for (uint32_t i = 0; i < kValues; ++i)
        ASSERT_EQ(add(i), 0xC001u + i) << i;
    EXPECT_EQ(add(kValues), 0u);
    EXPECT_EQ(h.LastError(), 8u);
    table.Delete(0xC010);
    EXPECT_EQ(add(kValues + 1), 0xC010u) << "the one free value";
    EXPECT_NE(machine->firstAtom, nullptr);
}

}  // namespace
