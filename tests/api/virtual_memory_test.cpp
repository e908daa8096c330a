// Virtual memory handlers in the harness's three forms: failures by their
// Nt status and kernel32 last error, protection, queries, locks, the
// IsBad*Ptr probes and the system's figures, read at the offsets of
// mingw-w64's headers.
#include <gtest/gtest.h>

#include <string>

#include "machine/heap.h"
#include "machine/vm.h"
#include "tests/api/support/harness.h"
#include "tests/machine/support/cross_compile.h"

namespace {

using namespace apitest;

constexpr uint64_t kCurrent = ~0ull;
constexpr uint32_t kCommitReserve = MEM_COMMIT | MEM_RESERVE;
constexpr uint32_t MEM_RESET = 0x80000;
constexpr uint32_t MEM_FREE = 0x10000;

// Where the published records keep their fields in each bitness; the
// cross compilers' headers check every figure (MatchMingwHeaders).
struct MemoryInformationLayout {
    uint32_t baseAddress, allocationBase, allocationProtect, regionSize, state, protect, type, size;
};
constexpr MemoryInformationLayout kMemoryInformation32{0, 4, 8, 12, 16, 20, 24, 28};
constexpr MemoryInformationLayout kMemoryInformation64{0, 8, 0x10, 0x18, 0x20, 0x24, 0x28, 48};

struct SystemInfoLayout {
    uint32_t processorArchitecture, pageSize, minimumApplicationAddress, maximumApplicationAddress,
        activeProcessorMask, numberOfProcessors, processorType, allocationGranularity,
        processorLevel, processorRevision, size;
};
constexpr SystemInfoLayout kSystemInfo32{0, 4, 8, 12, 16, 20, 24, 28, 32, 34, 36};
constexpr SystemInfoLayout kSystemInfo64{0, 4, 8, 16, 24, 32, 36, 40, 44, 46, 48};

std::string LayoutAssertions(const MemoryInformationLayout& m, const SystemInfoLayout& s) {
    const struct {
        const char* expression;
        uint32_t value;
    } checks[] = {
        {"offsetof(MEMORY_BASIC_INFORMATION, BaseAddress)", m.baseAddress},
        {"offsetof(MEMORY_BASIC_INFORMATION, AllocationBase)", m.allocationBase},
        {"offsetof(MEMORY_BASIC_INFORMATION, AllocationProtect)", m.allocationProtect},
        {"offsetof(MEMORY_BASIC_INFORMATION, RegionSize)", m.regionSize},
        {"offsetof(MEMORY_BASIC_INFORMATION, State)", m.state},
        {"offsetof(MEMORY_BASIC_INFORMATION, Protect)", m.protect},
        {"offsetof(MEMORY_BASIC_INFORMATION, Type)", m.type},
        {"sizeof(MEMORY_BASIC_INFORMATION)", m.size},
        {"offsetof(SYSTEM_INFO, wProcessorArchitecture)", s.processorArchitecture},
        {"offsetof(SYSTEM_INFO, dwPageSize)", s.pageSize},
        {"offsetof(SYSTEM_INFO, lpMinimumApplicationAddress)", s.minimumApplicationAddress},
        {"offsetof(SYSTEM_INFO, lpMaximumApplicationAddress)", s.maximumApplicationAddress},
        {"offsetof(SYSTEM_INFO, dwActiveProcessorMask)", s.activeProcessorMask},
        {"offsetof(SYSTEM_INFO, dwNumberOfProcessors)", s.numberOfProcessors},
        {"offsetof(SYSTEM_INFO, dwProcessorType)", s.processorType},
        {"offsetof(SYSTEM_INFO, dwAllocationGranularity)", s.allocationGranularity},
        {"offsetof(SYSTEM_INFO, wProcessorLevel)", s.processorLevel},
        {"offsetof(SYSTEM_INFO, wProcessorRevision)", s.processorRevision},
        {"sizeof(SYSTEM_INFO)", s.size},
    };
    std::string source = "#include <windows.h>\n#include <stddef.h>\n";
    for (const auto& check : checks)
        source += std::string("_Static_assert(") + check.expression +
                  " == " + std::to_string(check.value) + "u, \"" + check.expression + "\");\n";
    return source;
}

TEST(MemoryLayouts, MatchMingwHeaders) {
    std::string messages;
    EXPECT_TRUE(machinetest::CrossCompiles("i686-w64-mingw32-gcc", "",
                                           LayoutAssertions(kMemoryInformation32, kSystemInfo32),
                                           "memory_layouts", &messages))
        << messages;
    EXPECT_TRUE(machinetest::CrossCompiles("x86_64-w64-mingw32-gcc", "",
                                           LayoutAssertions(kMemoryInformation64, kSystemInfo64),
                                           "memory_layouts", &messages))
        << messages;
    // The figures of one bitness are wrong for the other.
    EXPECT_FALSE(machinetest::CrossCompiles("x86_64-w64-mingw32-gcc", "",
                                            LayoutAssertions(kMemoryInformation32, kSystemInfo32),
                                            "memory_layouts", &messages));
    EXPECT_NE(messages.find("offsetof(MEMORY_BASIC_INFORMATION, AllocationBase)"),
              std::string::npos)
        << messages;
    // The x64 record is written up to the end of Type, short of the padded 48
    // its size is given as.
    EXPECT_EQ(kMemoryInformation64.type + 4, 44u);
}

struct VirtualMemory : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};

    uint64_t Alloc(uint64_t address, uint64_t size, uint32_t type, uint32_t protection) {
        EXPECT_EQ(h.Call("kernel32.dll", "VirtualAlloc", {address, size, type, protection}), 0);
        return h.Rax();
    }

    // A 64 KB reservation whose first four pages are committed read-write.
    uint64_t Reservation() {
        const uint64_t base = Alloc(0, 0x10000, MEM_RESERVE, PAGE_READWRITE);
        EXPECT_NE(base, 0u);
        EXPECT_EQ(Alloc(base, 0x4000, MEM_COMMIT, PAGE_READWRITE), base);
        return base;
    }

    // A kernel32 failure: result 0 and the last error.
    void ExpectError(uint32_t error) {
        EXPECT_EQ(h.Rax(), 0u);
        EXPECT_EQ(h.LastError(), error);
    }

    uint64_t Top() const { return h.process->highestUserAddress & ~kVmPageMask; }

    const MemoryInformationLayout& Mbi() const {
        return h.Wide() ? kMemoryInformation64 : kMemoryInformation32;
    }
    uint64_t PeekPointer(uint64_t address) {
        return h.Wide() ? h.Peek64(address) : h.Peek32(address);
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, VirtualMemory, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(VirtualMemory, Kernel32Failures) {
    const uint64_t base = Reservation();
    struct Case {
        const char* api;
        Args args;
        uint32_t error;
    };
    const Case cases[] = {
        {"VirtualAlloc", {0, 0x1000, kCommitReserve, 0x77}, 87},
        {"VirtualAlloc", {0, 0x1000, MEM_RESET | MEM_COMMIT, PAGE_READWRITE}, 87},
        {"VirtualAlloc", {0, 0x1000, 0x4000, PAGE_READWRITE}, 87},
        {"VirtualAlloc", {0x7FFE0000, 0x1000, kCommitReserve, PAGE_READWRITE}, 487},
        {"VirtualAlloc", {base, 0x1000, kCommitReserve, PAGE_READWRITE}, 487},
        {"VirtualAllocEx", {0x1234, 0, 0x1000, kCommitReserve, PAGE_READWRITE}, 6},
        {"VirtualFree", {base + 0x1000, 0, MEM_RELEASE}, 487},
        {"VirtualFree", {base, 0x1000, MEM_RELEASE | MEM_DECOMMIT}, 87},
        {"VirtualFree", {0x7FFE0000, 0x1000, MEM_DECOMMIT}, 487},
        {"VirtualFree", {base, 0x20000, MEM_DECOMMIT}, 87},
        {"VirtualProtect", {base + 0x4000, 0x1000, PAGE_READONLY, h.Room(4)}, 487},
        {"VirtualProtect", {base, 0x1000, 0x3, h.Room(4)}, 87},
        {"VirtualProtect", {base, 0, PAGE_READONLY, h.Room(4)}, 87},
        {"VirtualProtect", {0x7FFE0000, 0x1000, PAGE_READONLY, h.Room(4)}, 487},
        {"VirtualQuery", {base, h.Room(48), h.Wide() ? 47u : 27u}, 24},
        {"VirtualQuery", {base, kReadOnly, 48}, 0},
        {"VirtualQuery", {base, kUnmapped, 48}, 998},
        {"VirtualQuery", {~0ull, h.Room(48), 48}, 59},
    };
    for (const Case& c : cases) {
        h.Poke32(h.Room(4), 0);
        h.Call("kernel32.dll", c.api, c.args);
        if (c.error)
            ExpectError(c.error);
        else
            EXPECT_NE(h.Rax(), 0u) << c.api;
    }
    // The protection range ends past the highest user address.
    h.Call("kernel32.dll", "VirtualProtect", {Top(), 0x1000, PAGE_READONLY, h.Room(4)});
    ExpectError(87);
}

// A release names a whole reservation by its base: a size, or an address
// inside the reservation (even one 64 KB aligned), frees nothing.
TEST_P(VirtualMemory, ReleaseTakesWholeReservationsOnly) {
    const uint64_t base = Alloc(0, 0x20000, MEM_RESERVE, PAGE_READWRITE);
    ASSERT_EQ(Alloc(base, 0x20000, MEM_COMMIT, PAGE_READWRITE), base);
    const struct {
        uint64_t address;
        uint64_t size;
        uint32_t error;
    } cases[] = {{base, 0x1000, 87}, {base, 0x20000, 87}, {base + 0x10000, 0, 487}};
    for (const auto& c : cases) {
        h.Call("kernel32.dll", "VirtualFree", {c.address, c.size, MEM_RELEASE});
        ExpectError(c.error);
        EXPECT_NE(EmuVmFindRegion(h.process, base), nullptr);
        EXPECT_NE(EmuVmQueryPageFlags(&h.process->pageMap, base) & kVmPageRightsGroup, 0u);
        EXPECT_NE(EmuVmFindRegion(h.process, base + 0x10000), nullptr);
    }
    const uint64_t baseAt = h.Room(8);
    const uint64_t sizeAt = h.Room(8);
    h.PokePointer(baseAt, base + 0x10000);
    h.PokePointer(sizeAt, 0);
    h.Call("ntdll.dll", "NtFreeVirtualMemory", {kCurrent, baseAt, sizeAt, MEM_RELEASE});
    EXPECT_EQ(h.Rax(), 0xC000009Fu);
    h.Call("kernel32.dll", "VirtualFree", {base, 0, MEM_RELEASE});
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(EmuVmFindRegion(h.process, base + 0x10000), nullptr);
}

// A low address fails before the allocation type is looked at: no status
// is stored.
TEST_P(VirtualMemory, LowAddressFailsBeforeTheType) {
    h.Call("kernel32.dll", "SetLastError", {0});
    h.Call("kernel32.dll", "VirtualAlloc", {0x5000, 0x1000, 0xFFFF, PAGE_READWRITE});
    ExpectError(87);
    EXPECT_EQ(h.LastStatus(), 0u);
}

TEST_P(VirtualMemory, NativeStatuses) {
    const uint64_t base = Reservation();
    const uint64_t baseAt = h.Room(8);
    const uint64_t sizeAt = h.Room(8);
    struct Case {
        const char* api;
        uint64_t base;
        uint64_t size;
        Args rest;
        uint32_t status;
    };
    const Case cases[] = {
        {"NtAllocateVirtualMemory", 0, 0x1000, {22, kCommitReserve, PAGE_READWRITE}, 0xC00000F1},
        {"NtAllocateVirtualMemory", 0, 0x1000, {0, MEM_RESET | MEM_COMMIT, 4}, 0xC00000F3},
        {"NtAllocateVirtualMemory", 0, 0x1000, {0, kCommitReserve, 0x300}, 0xC0000045},
        {"NtAllocateVirtualMemory", 0x7FFE0000, 0x1000, {0, kCommitReserve, 4}, 0xC0000018},
        {"NtFreeVirtualMemory", base + 0x1000, 0, {MEM_RELEASE}, 0xC00000A0},
        {"NtFreeVirtualMemory", base, 0, {0}, 0xC00000F2},
        {"NtFreeVirtualMemory", 0x30000000, 0, {MEM_DECOMMIT}, 0xC00000F0},
        {"NtProtectVirtualMemory", base + 0x4000, 0x1000, {PAGE_READONLY, h.Room(4)}, 0xC0000018},
        {"NtProtectVirtualMemory", base, 0, {PAGE_READONLY, h.Room(4)}, 0xC00000F1},
        {"NtProtectVirtualMemory", base, 0x1000, {PAGE_READONLY, kReadOnly}, 0xC0000005},
    };
    for (const Case& c : cases) {
        h.PokePointer(baseAt, c.base);
        h.PokePointer(sizeAt, c.size);
        Args args = {kCurrent, baseAt};
        if (std::string(c.api) == "NtAllocateVirtualMemory")
            args = {kCurrent, baseAt, c.rest[0], sizeAt, c.rest[1], c.rest[2]};
        else
            args.push_back(sizeAt), args.insert(args.end(), c.rest.begin(), c.rest.end());
        EXPECT_EQ(h.Call("ntdll.dll", c.api, args), 0) << c.api;
        EXPECT_EQ(h.Rax(), c.status) << c.api << " " << std::hex << c.base;
    }
    // Pointer arguments that cannot be written are refused first.
    h.Call("ntdll.dll", "NtAllocateVirtualMemory",
           {kCurrent, kReadOnly, 0, sizeAt, kCommitReserve, PAGE_READWRITE});
    EXPECT_EQ(h.Rax(), 0xC0000005u);
    h.Call("ntdll.dll", "NtQueryVirtualMemory", {kCurrent, base, 1, h.Room(48), 48, 0});
    EXPECT_EQ(h.Rax(), 0xC0000004u);
    h.Call("ntdll.dll", "NtQueryVirtualMemory", {kCurrent, base, 3, h.Room(48), 48, 0});
    EXPECT_EQ(h.Rax(), 0xC0000003u);
}

// The whole range from a page to its region's end goes with a zero size;
// the rounded range is written back.
TEST_P(VirtualMemory, NativeAllocateAndFreeWriteTheRangeBack) {
    const uint64_t baseAt = h.Room(8);
    const uint64_t sizeAt = h.Room(8);
    h.PokePointer(baseAt, 0);
    h.PokePointer(sizeAt, 0x1801);
    h.Call("ntdll.dll", "NtAllocateVirtualMemory",
           {kCurrent, baseAt, 0, sizeAt, kCommitReserve, PAGE_READWRITE});
    ASSERT_EQ(h.Rax(), 0u);
    const uint64_t base = h.Wide() ? h.Peek64(baseAt) : h.Peek32(baseAt);
    EXPECT_EQ(base & 0xFFFF, 0u);
    EXPECT_EQ(h.Wide() ? h.Peek64(sizeAt) : h.Peek32(sizeAt), 0x2000u);

    h.PokePointer(baseAt, base + 0x1234);
    h.PokePointer(sizeAt, 0);
    h.Call("ntdll.dll", "NtFreeVirtualMemory", {kCurrent, baseAt, sizeAt, MEM_DECOMMIT});
    ASSERT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.Wide() ? h.Peek64(baseAt) : h.Peek32(baseAt), base + 0x1000);
    EXPECT_EQ(h.Wide() ? h.Peek64(sizeAt) : h.Peek32(sizeAt), 0x1000u);
}

// A 64-bit size is whole: 4 GiB and a page is reserved as such, a size no
// address space holds fails, and a range past its region is refused.
TEST_P(VirtualMemory, SizesAreNotCutTo32Bits) {
    if (!h.Wide())
        GTEST_SKIP() << "sizes are 32-bit";
    const uint64_t huge = 0x100001000ull;
    const uint64_t reserved = Alloc(0, huge, MEM_RESERVE, PAGE_READWRITE);
    ASSERT_NE(reserved, 0u);
    const uint64_t info = h.Room(48);
    h.Call("kernel32.dll", "VirtualQuery", {reserved, info, 48});
    EXPECT_EQ(h.Peek64(info + 0x18), huge);
    EXPECT_EQ(Alloc(0, 1ull << 44, MEM_RESERVE, PAGE_READWRITE), 0u);
    EXPECT_EQ(h.LastError(), 8u);
    const uint64_t base = Reservation();
    h.Call("kernel32.dll", "VirtualFree", {base, huge, MEM_DECOMMIT});
    ExpectError(87);
    h.Call("kernel32.dll", "VirtualProtect", {base, huge, PAGE_READONLY, h.Room(4)});
    ExpectError(487);
    h.Call("kernel32.dll", "HeapAlloc", {h.process->defaultHeap->address, 0, huge});
    EXPECT_EQ(h.Rax(), 0u);
}

TEST_P(VirtualMemory, ProtectReplacesRightsAndReturnsTheFirstPagesOld) {
    const uint64_t base = Reservation();
    const uint64_t oldAt = h.Room(4);
    h.Call("kernel32.dll", "VirtualProtect", {base + 0x1000, 0x1000, PAGE_EXECUTE_READ, oldAt});
    ASSERT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Peek32(oldAt), PAGE_READWRITE);
    h.Call("kernel32.dll", "VirtualProtect",
           {base + 0x800, 0x1000, PAGE_READONLY | PAGE_GUARD, oldAt});
    ASSERT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Peek32(oldAt), PAGE_READWRITE);
    h.Call("kernel32.dll", "VirtualProtect", {base + 0x1000, 1, PAGE_NOACCESS, oldAt});
    EXPECT_EQ(h.Peek32(oldAt), PAGE_READONLY | PAGE_GUARD);
    EXPECT_EQ(EmuVmQueryPageFlags(&h.process->pageMap, base + 0x1000) & kVmPageRightsGroup, 0u);
}

// Queries: a free gap, a reservation whose committed run a protection
// change split, and the address past the top.
TEST_P(VirtualMemory, QueriesWalkRuns) {
    const uint64_t base = Reservation();
    h.Call("kernel32.dll", "VirtualProtect", {base + 0x2000, 0x1000, PAGE_READONLY, h.Room(4)});
    const bool wide = h.Wide();
    const uint64_t info = h.Room(48);
    auto query = [&](uint64_t address) {
        h.Poke(info, Bytes(48, 0xEE));
        EXPECT_EQ(h.Call("kernel32.dll", "VirtualQuery", {address, info, 48}), 0);
        EXPECT_EQ(h.Rax(), wide ? 48u : 28u);
    };
    struct Field {
        uint64_t base, allocationBase, regionSize;
        uint32_t allocationProtect, state, protect, type;
    };
    auto read = [&]() {
        const MemoryInformationLayout& m = Mbi();
        return Field{PeekPointer(info + m.baseAddress),
                     PeekPointer(info + m.allocationBase),
                     PeekPointer(info + m.regionSize),
                     h.Peek32(info + m.allocationProtect),
                     h.Peek32(info + m.state),
                     h.Peek32(info + m.protect),
                     h.Peek32(info + m.type)};
    };
    struct Case {
        uint64_t address;
        Field expected;
    };
    const Case cases[] = {
        {base + 0x10,
         {base, base, 0x2000, PAGE_READWRITE, MEM_COMMIT, PAGE_READWRITE, MEM_PRIVATE}},
        {base + 0x2FFF,
         {base + 0x2000, base, 0x1000, PAGE_READWRITE, MEM_COMMIT, PAGE_READONLY, MEM_PRIVATE}},
        {base + 0x3000,
         {base + 0x3000, base, 0x1000, PAGE_READWRITE, MEM_COMMIT, PAGE_READWRITE, MEM_PRIVATE}},
        {base + 0x4000, {base + 0x4000, base, 0xC000, PAGE_READWRITE, MEM_RESERVE, 0, MEM_PRIVATE}},
    };
    for (const Case& c : cases) {
        query(c.address);
        const Field f = read();
        EXPECT_EQ(f.base, c.expected.base) << std::hex << c.address;
        EXPECT_EQ(f.allocationBase, c.expected.allocationBase);
        EXPECT_EQ(f.regionSize, c.expected.regionSize) << std::hex << c.address;
        EXPECT_EQ(f.allocationProtect, c.expected.allocationProtect);
        EXPECT_EQ(f.state, c.expected.state);
        EXPECT_EQ(f.protect, c.expected.protect);
        EXPECT_EQ(f.type, c.expected.type);
    }
    if (wide) {
        // The padding after AllocationProtect and the last four bytes stay.
        EXPECT_EQ(h.Peek32(info + kMemoryInformation64.allocationProtect + 4), 0xEEEEEEEEu);
        EXPECT_EQ(h.Peek32(info + kMemoryInformation64.type + 4), 0xEEEEEEEEu);
    }

    // The middle of the free gap after the scratch pages: to the next region.
    const uint64_t gap = kUnmapped + 0x8123;
    query(gap);
    const Field f = read();
    EXPECT_EQ(f.base, kUnmapped + 0x8000);
    EXPECT_EQ(f.state, MEM_FREE);
    EXPECT_EQ(f.protect, PAGE_NOACCESS);
    EXPECT_EQ(f.allocationBase, 0u);
    uint64_t next = h.process->regions.top;
    for (const VmRegion* r = h.process->regions.first; r; r = r->next) {
        if (r->base > gap) {
            next = r->base;
            break;
        }
    }
    EXPECT_EQ(f.regionSize, next - (kUnmapped + 0x8000));

    h.Call("kernel32.dll", "VirtualQuery", {h.process->regions.top, info, 48});
    ExpectError(59);
}

TEST_P(VirtualMemory, NativeQueryWritesTheSizeAndTheStructure) {
    const uint64_t base = Reservation();
    const uint64_t info = h.Room(48);
    const uint64_t lengthAt = h.Room(8);
    h.Call("ntdll.dll", "NtQueryVirtualMemory", {kCurrent, base + 0x5000, 0, info, 48, lengthAt});
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.Wide() ? h.Peek64(lengthAt) : h.Peek32(lengthAt), h.Wide() ? 48u : 28u);
    EXPECT_EQ(h.Peek32(info + Mbi().state), MEM_RESERVE);
    h.Call("ntdll.dll", "NtQueryVirtualMemory", {kCurrent, base, 0, info, h.Wide() ? 47u : 27u, 0});
    EXPECT_EQ(h.Rax(), 0xC0000004u);
    h.Call("ntdll.dll", "NtQueryVirtualMemory", {kCurrent, base, 0, info, 48, kReadOnly});
    EXPECT_EQ(h.Rax(), 0xC0000005u);
}

TEST_P(VirtualMemory, LockAndUnlock) {
    const uint64_t base = Reservation();
    struct Case {
        const char* api;
        uint64_t address;
        uint64_t size;
        uint64_t result;
        uint32_t error;
    };
    const Case cases[] = {
        {"VirtualUnlock", base, 0x1000, 0, 158},
        {"VirtualLock", base, 0, 0, 998},
        {"VirtualLock", base + 0x3000, 0x1001, 0, 998},
        {"VirtualLock", base + 0xFFF, 0x1002, 1, 0},  // pages 0-2
        {"VirtualUnlock", base + 0x2000, 0x1001, 0, 158},
        {"VirtualUnlock", base, 0x3000, 1, 0},
        {"VirtualUnlock", base, 0x1000, 0, 158},
    };
    for (const Case& c : cases) {
        h.Call("kernel32.dll", "SetLastError", {0});
        h.Call("kernel32.dll", c.api, {c.address, c.size});
        EXPECT_EQ(h.Rax(), c.result) << c.api << " " << std::hex << c.address;
        EXPECT_EQ(h.LastError(), c.error) << c.api;
    }
}

TEST_P(VirtualMemory, IsBadPointersNeverFault) {
    const uint64_t text = h.Text("abc");
    const uint64_t wide = h.WideText(u"abc");
    // Text that runs off the read-only pages into the hole, and text that
    // ends just before it.
    const uint64_t edge = kReadOnly + kScratchSize - 4;
    h.Poke(edge, {'x', 'y', 'z', 'w'});
    h.Poke(kScratch + kScratchSize - 4, {'x', 'y', 'z', 0});
    struct Case {
        const char* api;
        uint64_t address;
        uint64_t size;
        uint64_t bad;
    };
    const Case cases[] = {
        {"IsBadReadPtr", kReadOnly, 0x10, 0},
        {"IsBadReadPtr", kReadOnly + kScratchSize - 8, 0x10, 1},
        {"IsBadReadPtr", kUnmapped, 0, 0},
        {"IsBadReadPtr", kScratch, 0x80000000, 1},
        {"IsBadHugeReadPtr", kScratch, 0x20, 0},
        {"IsBadWritePtr", kReadOnly, 1, 1},
        {"IsBadWritePtr", kScratch + 0xFFF, 2, 0},
        {"IsBadHugeWritePtr", kUnmapped, 1, 1},
        {"IsBadStringPtrA", text, 100, 0},
        {"IsBadStringPtrA", kUnmapped, 1, 1},
        {"IsBadStringPtrA", kUnmapped, 0, 0},
        {"IsBadStringPtrA", edge, 100, 1},
        {"IsBadStringPtrA", kScratch + kScratchSize - 4, 100, 0},
        {"IsBadStringPtrW", wide, 5, 0},
        {"IsBadStringPtrW", kUnmapped, 5, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(h.Call("kernel32.dll", c.api, {c.address, c.size}), 0) << c.api;
        EXPECT_EQ(h.Rax(), c.bad) << c.api << " " << std::hex << c.address;
    }
    EXPECT_EQ(h.Call("kernel32.dll", "IsBadCodePtr", {kUnmapped}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Call("kernel32.dll", "IsBadCodePtr", {kReadOnly}), 0);
    EXPECT_EQ(h.Rax(), 0u);
}

TEST_P(VirtualMemory, SystemInfo) {
    const uint64_t info = h.Room(48);
    h.Cpu()->gpr[kCpuRax] = 0x1234;
    EXPECT_EQ(h.Call("kernel32.dll", "GetSystemInfo", {info}), 0);
    EXPECT_EQ(h.Rax(), 0x1234u);
    const bool wide = h.Wide();
    const SystemInfoLayout& s = wide ? kSystemInfo64 : kSystemInfo32;
    EXPECT_EQ(h.Peek32(info + s.processorArchitecture), wide ? 9u : 0u);  // wReserved too
    EXPECT_EQ(h.Peek32(info + s.pageSize), 0x1000u);
    EXPECT_EQ(PeekPointer(info + s.minimumApplicationAddress), 0x10000u);
    EXPECT_EQ(PeekPointer(info + s.maximumApplicationAddress),
              wide ? 0x7FFFFFEFFFFull : 0x7FFEFFFFull);
    EXPECT_EQ(PeekPointer(info + s.activeProcessorMask), 1u);
    EXPECT_EQ(h.Peek32(info + s.numberOfProcessors), 1u);
    EXPECT_EQ(h.Peek32(info + s.processorType), wide ? 8664u : 586u);
    EXPECT_EQ(h.Peek32(info + s.allocationGranularity), 0x10000u);
    EXPECT_EQ(h.Peek(info + s.processorLevel, 2), (Bytes{15, 0}));
    EXPECT_EQ(h.Peek(info + s.processorRevision, 2), (Bytes{0x08, 0x03}));
    EXPECT_EQ(h.Call("kernel32.dll", "GetNativeSystemInfo", {kReadOnly}), kCpuStatusPageFault);
}

}  // namespace
