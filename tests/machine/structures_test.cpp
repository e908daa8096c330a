// The guest process structures read back from guest memory: the links
// between PEB, TEB, parameters, loader data and heap; the parameters' texts;
// the environment block; the shared pages; the user-mode state through the
// processor; the loader lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "machine/heap.h"
#include "machine/structures.h"
#include "machine/structures/layouts.h"
#include "tests/machine/support/test_machine.h"

namespace {

using machinetest::Commit;
using machinetest::Peek;
using machinetest::PeekValue;
using machinetest::Poke;
using machinetest::TestMachine;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kImageBase = 0x400000;
constexpr uint64_t kCode = 0x401000;


// UTF-16 text of `units` characters at a guest address, narrowed.
std::string Text16(CpuContext* context, uint64_t address, size_t units) {
    Bytes bytes = Peek(context, address, units * 2);
    std::string text;
    for (size_t i = 0; i < units; ++i)
        text += static_cast<char>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return text;
}

// The strings of a UTF-16 environment block, up to its empty string.
std::vector<std::string> EnvironmentStrings(CpuContext* context, uint64_t address, uint64_t size) {
    Bytes bytes = Peek(context, address, size);
    std::vector<std::string> strings;
    std::string current;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        char16_t unit = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
        if (unit == 0) {
            if (current.empty())
                break;
            strings.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(unit);
        }
    }
    return strings;
}

struct Built {
    EmuProcess* process;
    EmuThread* thread;
};

// A process put together from the pieces the way process creation does.
Built BuildProcess(TestMachine& test, bool wide, bool wow64 = false) {
    EmuProcess* process = test.NewProcess(wide, false, wow64);
    process->imageBase = kImageBase;
    process->imageHeapReserve = 0x100000;
    process->imageHeapCommit = 0x1000;
    process->imageSubsystem = 3;
    process->imageKind = 2;
    EXPECT_EQ(EmuWriteSharedUserData(process), STATUS_SUCCESS);
    EXPECT_EQ(EmuWritePeb(process), STATUS_SUCCESS);
    EXPECT_EQ(EmuBuildEnvironmentBlock(process, nullptr, 0, 0, false), STATUS_SUCCESS);
    EXPECT_EQ(EmuWriteProcessParameters(process, "C:\\samples\\sample.exe", nullptr), STATUS_SUCCESS);
    EmuThread* thread = test.NewThread(process);
    Commit(process, 0x100000, 0x40000, PAGE_READWRITE);
    thread->stackBase = 0x100000;
    thread->stackCommit = 0x2000;
    thread->stackLimit = 0x140000 - 0x2000;
    EXPECT_EQ(EmuWriteTeb(process, thread), STATUS_SUCCESS);
    EmuSetUserModeState(process);
    EXPECT_EQ(EmuCreateDefaultHeap(process), STATUS_SUCCESS);
    EXPECT_EQ(EmuBuildLdrData(process), STATUS_SUCCESS);
    EXPECT_EQ(EmuWritePeb(process), STATUS_SUCCESS);
    EXPECT_EQ(EmuWriteSharedData(process), STATUS_SUCCESS);
    return {process, thread};
}

struct Structures : ::testing::TestWithParam<bool> {
    TestMachine test{1024};
    bool wide = GetParam();
    Built built = BuildProcess(test, wide);
    EmuProcess* process = built.process;
    EmuThread* thread = built.thread;
    CpuContext* context = &process->templateContext;

    uint64_t Word(uint64_t address) {
        return wide ? PeekValue<uint64_t>(context, address) : PeekValue<uint32_t>(context, address);
    }
};

INSTANTIATE_TEST_SUITE_P(Bitness, Structures, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "X64" : "X86"; });

TEST_P(Structures, LinksBetweenTebPebLoaderDataParametersAndHeap) {
    uint64_t teb = thread->tebAddress;
    uint64_t peb = process->peb;
    EXPECT_EQ(peb, wide ? kPebAddress64 : kPebAddress32);
    EXPECT_EQ(teb, wide ? kFirstTeb64 : kFirstTeb32);
    EXPECT_EQ(Word(teb + (wide ? 0x30 : 0x18)), teb);
    EXPECT_EQ(Word(teb + (wide ? 0x60 : 0x30)), peb);
    EXPECT_EQ(Word(teb + (wide ? 0x08 : 0x04)), 0x140000u);
    EXPECT_EQ(Word(teb + (wide ? 0x10 : 0x08)), 0x13E000u);
    EXPECT_EQ(Word(teb + (wide ? 0x1478 : 0xE0C)), 0x100000u);
    EXPECT_EQ(Word(teb + (wide ? 0x40 : 0x20)), process->processId);
    EXPECT_EQ(Word(teb + (wide ? 0x48 : 0x24)), thread->threadId);
    EXPECT_EQ(PeekValue<uint32_t>(context, teb + (wide ? 0x20 : 0x10)), 0x1E00u);
    EXPECT_EQ(PeekValue<uint32_t>(context, teb + (wide ? 0x108 : 0xC4)), 0x409u);
    if (!wide) {
        EXPECT_EQ(PeekValue<uint32_t>(context, teb), 0xFFFFFFFFu);
        EXPECT_EQ(PeekValue<uint32_t>(context, teb + 0x6E8), 0xBBC30000u);
    }

    EXPECT_EQ(Word(peb + (wide ? 0x08 : 0x04)), wide ? ~0ull : 0xFFFFFFFFull);
    EXPECT_EQ(Word(peb + (wide ? 0x10 : 0x08)), kImageBase);
    uint64_t ldr = Word(peb + (wide ? 0x18 : 0x0C));
    EXPECT_EQ(ldr, process->ldrData);
    EXPECT_EQ(Word(peb + (wide ? 0x20 : 0x10)), process->processParameters);
    uint64_t heap = Word(peb + (wide ? 0x30 : 0x18));
    EXPECT_EQ(heap, process->defaultHeap->address);
    EXPECT_EQ(EmuHeapFind(process, heap), process->defaultHeap);
    EXPECT_EQ(process->defaultHeap->number, 0u);
    EXPECT_EQ(Word(peb + (wide ? 0xF0 : 0x90)), peb + (wide ? 0x30 : 0x18));
    EXPECT_EQ(PeekValue<uint32_t>(context, peb + (wide ? 0xE8 : 0x88)), 1u);
    EXPECT_EQ(PeekValue<uint32_t>(context, peb + (wide ? 0xEC : 0x8C)), 16u);
    EXPECT_EQ(Word(peb + (wide ? 0xC8 : 0x78)), 0x100000u);
    EXPECT_EQ(Word(peb + (wide ? 0xD0 : 0x7C)), 0x1000u);
    EXPECT_EQ(PeekValue<uint8_t>(context, peb + 0x140), 2);
    EXPECT_EQ(PeekValue<uint8_t>(context, peb + 2), 0);

    // The version the 32-bit or the 64-bit system shows.
    EXPECT_EQ(PeekValue<uint32_t>(context, peb + (wide ? 0x118 : 0xA4)), 5u);
    EXPECT_EQ(PeekValue<uint32_t>(context, peb + (wide ? 0x11C : 0xA8)), wide ? 2u : 1u);
    EXPECT_EQ(PeekValue<uint16_t>(context, peb + (wide ? 0x120 : 0xAC)), wide ? 3790 : 2600);
    EXPECT_EQ(PeekValue<uint16_t>(context, peb + (wide ? 0x122 : 0xAE)), 0x200);
    EXPECT_EQ(PeekValue<uint32_t>(context, peb + (wide ? 0x124 : 0xB0)), 2u);
    EXPECT_EQ(PeekValue<uint32_t>(context, peb + (wide ? 0x128 : 0xB4)), 3u);
    EXPECT_EQ(PeekValue<uint32_t>(context, peb + (wide ? 0x12C : 0xB8)), wide ? 5u : 4u);
    EXPECT_EQ(PeekValue<uint32_t>(context, peb + (wide ? 0x130 : 0xBC)), wide ? 2u : 0u);
    if (!wide) {
        EXPECT_EQ(PeekValue<uint32_t>(context, peb + 0x1C), 0x7C81006Eu);
        EXPECT_EQ(PeekValue<uint32_t>(context, peb + 0x40), 0x7FFDF148u);
        EXPECT_EQ(PeekValue<uint32_t>(context, peb + 0x148), 0x40u);
    }

    // Loader data: its three lists empty, each head pointing at itself.
    EXPECT_EQ(PeekValue<uint32_t>(context, ldr), wide ? 72u : 40u);
    EXPECT_EQ(PeekValue<uint8_t>(context, ldr + 4), 1);
    for (uint64_t list : {wide ? 0x10 : 0x0C, wide ? 0x20 : 0x14, wide ? 0x30 : 0x1C}) {
        EXPECT_EQ(Word(ldr + list), ldr + list);
        EXPECT_EQ(Word(ldr + list + (wide ? 8 : 4)), ldr + list);
    }

    // A second thread's TEB goes below the first.
    EmuThread* second = test.NewThread(process);
    ASSERT_EQ(EmuWriteTeb(process, second), STATUS_SUCCESS);
    EXPECT_EQ(second->tebAddress, thread->tebAddress - (wide ? 0x2000 : 0x1000));
    EXPECT_EQ(Word(second->tebAddress + (wide ? 0x30 : 0x18)), second->tebAddress);
}

TEST_P(Structures, DebuggedProcessShowsItInPebAndHeaps) {
    process->beingDebugged = 1;
    ASSERT_EQ(EmuWritePeb(process), STATUS_SUCCESS);
    EXPECT_EQ(PeekValue<uint8_t>(context, process->peb + 2), 1);
}

TEST_P(Structures, SharedMemoryAndSharedUserData) {
    uint64_t base = process->readOnlySharedBase;
    EXPECT_EQ(base, wide ? 0x7EFE0000u : 0x7F6F0000u);
    EXPECT_EQ(Word(process->peb + (wide ? 0x88 : 0x4C)), base);
    EXPECT_EQ(Word(process->peb + (wide ? 0x90 : 0x50)), base);
    EXPECT_EQ(Word(process->peb + (wide ? 0x98 : 0x54)), process->staticServerData);
    EXPECT_EQ(process->staticServerData, base + (wide ? 0xCD0 : 0x688));
    uint64_t server = Word(process->staticServerData + (wide ? 8 : 4));
    EXPECT_EQ(server, base + (wide ? 0xD00 : 0x6A0));
    const char* texts[] = {"C:\\WINDOWS", "C:\\WINDOWS\\system32", "\\BaseNamedObjects"};
    for (int i = 0; i < 3; ++i) {
        uint64_t string = server + i * (wide ? 16 : 8);
        uint16_t length = PeekValue<uint16_t>(context, string);
        EXPECT_EQ(length, 2 * std::strlen(texts[i]));
        EXPECT_EQ(PeekValue<uint16_t>(context, string + 2), length + 2);
        EXPECT_EQ(Text16(context, Word(string + (wide ? 8 : 4)), length / 2), texts[i]);
    }
    EXPECT_EQ(Text16(context, base + (wide ? 0xD3A : 0x6C2), 14), "Service Pack 2");
    EXPECT_EQ(EmuVmQueryPageFlags(&process->pageMap, base) & kVmPageRights, 0x5u);

    uint64_t shared = kSharedUserDataAddress;
    uint32_t flags = EmuVmQueryPageFlags(&process->pageMap, shared);
    EXPECT_EQ(flags & kVmPageRights, 0x1u);
    EXPECT_TRUE(flags & kVmPageSharedData);
    EXPECT_EQ(PeekValue<uint32_t>(context, shared + 0x04), 0x0FA00000u);
    EXPECT_EQ(PeekValue<uint64_t>(context, shared + 0x14), 0x01C6C04C87061C51u);
    EXPECT_EQ(PeekValue<int64_t>(context, shared + 0x20), -72000000000ll);
    EXPECT_EQ(PeekValue<uint16_t>(context, shared + 0x2C), 0x14C);
    EXPECT_EQ(Text16(context, shared + 0x30, 11), std::string("C:\\WINDOWS") + '\0');
    EXPECT_EQ(PeekValue<uint32_t>(context, shared + 0x240), 2u);
    EXPECT_EQ(PeekValue<uint32_t>(context, shared + 0x264), 1u);
    EXPECT_EQ(PeekValue<uint32_t>(context, shared + 0x26C), 5u);
    EXPECT_EQ(PeekValue<uint32_t>(context, shared + 0x270), wide ? 2u : 1u);
    Bytes features = Peek(context, shared + 0x274, 12);
    EXPECT_EQ(features, (Bytes{0, 0, 1, 1, 0, 0, 1, 0, 1, 0, 1, 0}));
    EXPECT_EQ(PeekValue<uint32_t>(context, shared + 0x2D0), 0x110u);
    EXPECT_EQ(PeekValue<uint8_t>(context, shared + 0x2F8), 0xC3);
    EXPECT_NE(PeekValue<uint32_t>(context, shared + 0x330), 0u);
    ASSERT_EQ(EmuWriteSystemCallPointers(process, 0x7C90E4F0, 0x7C90E4F4), STATUS_SUCCESS);
    EXPECT_EQ(PeekValue<uint32_t>(context, shared + 0x300), 0x7C90E4F0u);
    EXPECT_EQ(PeekValue<uint32_t>(context, shared + 0x304), 0x7C90E4F4u);
    // The guest cannot write the page.
    uint32_t value = 1;
    EXPECT_EQ(EmuWriteGuest(context, shared + 0x300, 4, &value), kCpuStatusPageFault);
}

TEST_P(Structures, ProcessParametersPointInsideTheirBlock) {
    uint64_t block = process->processParameters;
    uint64_t size = PeekValue<uint32_t>(context, block);
    EXPECT_EQ(size, 4096u);
    EXPECT_EQ(PeekValue<uint32_t>(context, block + 8), 1u);
    EXPECT_EQ(Word(block + 0x10), wide ? 0x1E40004u : 0x380002u);
    EXPECT_EQ(Word(block + (wide ? 0x20 : 0x18)), 3u);
    EXPECT_EQ(Word(block + (wide ? 0x28 : 0x1C)), 7u);
    EXPECT_EQ(Word(block + (wide ? 0x30 : 0x20)), 11u);
    EXPECT_EQ(Word(block + (wide ? 0x80 : 0x48)), process->environment);
    struct Field {
        uint32_t offset32;
        uint32_t offset64;
        const char* text;
    };
    const Field fields[] = {
        {0x24, 0x38, "C:\\"},
        {0x30, 0x50, "C:\\WINDOWS\\system32;C:\\WINDOWS\\system;C:\\WINDOWS;."},
        {0x38, 0x60, "C:\\samples\\sample.exe"},
        {0x40, 0x70, "\"C:\\samples\\sample.exe\" "},
        {0x70, 0xB0, "C:\\samples\\sample.exe"},
        {0x78, 0xC0, "WinSta0\\Default"},
        {0x80, 0xD0, ""},
    };
    uint64_t next = block + (wide ? 680 : 656);
    for (const Field& field : fields) {
        uint64_t string = block + (wide ? field.offset64 : field.offset32);
        uint16_t length = PeekValue<uint16_t>(context, string);
        EXPECT_EQ(length, 2 * std::strlen(field.text)) << field.text;
        EXPECT_EQ(PeekValue<uint16_t>(context, string + 2), length + 2);
        uint64_t buffer = Word(string + (wide ? 8 : 4));
        EXPECT_EQ(buffer, next) << field.text;
        EXPECT_EQ(Text16(context, buffer, length / 2 + 1), std::string(field.text) + '\0');
        next = buffer + length + 2;
    }
    EXPECT_EQ(process->commandLineW, Word(block + (wide ? 0x78 : 0x44)));
    EXPECT_EQ(process->commandLineA, next);
    Bytes narrow = Peek(context, next, 25);
    EXPECT_EQ(std::string(narrow.begin(), narrow.end()), std::string("\"C:\\samples\\sample.exe\" ") + '\0');
    EXPECT_EQ(PeekValue<uint32_t>(context, block + 4), next + 25 - block);
    EXPECT_STREQ(process->consoleTitle, "C:\\samples\\sample.exe");
}

TEST_P(Structures, LongTextsInTheParameters) {
    // A 300-character image path: the default command line quotes 256 of them.
    std::string path = "C:\\" + std::string(296, 'p') + ".exe";
    ASSERT_EQ(EmuWriteProcessParameters(process, path.c_str(), nullptr), STATUS_SUCCESS);
    uint64_t command = process->commandLineW;
    uint16_t length = PeekValue<uint16_t>(context, process->processParameters + (wide ? 0x70 : 0x40));
    EXPECT_EQ(length, 2 * (256 + 3));
    EXPECT_EQ(Text16(context, command, 259), "\"" + path.substr(0, 256) + "\" ");

    // A 20,000-character command line arrives whole in a larger block.
    std::string line(20000, 'c');
    ASSERT_EQ(EmuWriteProcessParameters(process, "C:\\a.exe", line.c_str()), STATUS_SUCCESS);
    uint64_t block = process->processParameters;
    uint32_t maximum = PeekValue<uint32_t>(context, block);
    EXPECT_GT(maximum, 4096u);
    EXPECT_EQ(maximum % 4096, 0u);
    EXPECT_EQ(process->processParametersSize, maximum);
    EXPECT_LE(PeekValue<uint32_t>(context, block + 4), maximum);
    EXPECT_EQ(PeekValue<uint16_t>(context, block + (wide ? 0x70 : 0x40)), 40000);
    EXPECT_EQ(Text16(context, process->commandLineW, 20000), line);
    Bytes narrow = Peek(context, process->commandLineA, 20001);
    EXPECT_EQ(std::string(narrow.begin(), narrow.end() - 1), line);
    EXPECT_EQ(narrow.back(), 0);

    // Beyond 32,766 characters the text is cut so its lengths fit 16 bits.
    std::string huge(40000, 'h');
    ASSERT_EQ(EmuWriteProcessParameters(process, "C:\\a.exe", huge.c_str()), STATUS_SUCCESS);
    EXPECT_EQ(PeekValue<uint16_t>(context, process->processParameters + (wide ? 0x70 : 0x40)), 65532);
    EXPECT_EQ(PeekValue<uint16_t>(context, process->processParameters + (wide ? 0x72 : 0x42)), 65534);
}

TEST_P(Structures, DefaultEnvironment) {
    EXPECT_EQ(process->environmentSize, 1744u);
    auto strings = EnvironmentStrings(context, process->environment, process->environmentSize);
    ASSERT_EQ(strings.size(), 28u);
    EXPECT_EQ(strings.front(), "ALLUSERSPROFILE=C:\\Documents and Settings\\All Users");
    EXPECT_EQ(strings[4], "COMPUTERNAME=KORVA");
    EXPECT_EQ(strings[9], "LOGONSERVER=\\\\KORVA");
    EXPECT_EQ(strings[24], "USERDOMAIN=KORVA");
    EXPECT_EQ(strings.back(), "windir=C:\\WINDOWS");

    test.machine->settings.computerName = "WORKSTATION7";
    EmuProcess* other = test.NewProcess(wide);
    ASSERT_EQ(EmuBuildEnvironmentBlock(other, nullptr, 0, 0, false), STATUS_SUCCESS);
    EXPECT_EQ(other->environmentSize, 1744u + 3 * 2 * 7);
    strings = EnvironmentStrings(&other->templateContext, other->environment, other->environmentSize);
    EXPECT_EQ(strings[4], "COMPUTERNAME=WORKSTATION7");
}

TEST_P(Structures, CreatorEnvironmentIsCopiedWithinTheLimits) {
    // An ANSI block in the creator, widened in the copy.
    const char ansi[] = "A=1\0BB=22\0\0";
    Commit(process, 0x300000, 0x10000, PAGE_READWRITE);
    Poke(context, 0x300000, Bytes(ansi, ansi + sizeof ansi));
    EmuProcess* child = test.NewProcess(wide);
    CpuContext* childContext = &child->templateContext;
    ASSERT_EQ(EmuBuildEnvironmentBlock(child, context, 0x300000, 0, false), STATUS_SUCCESS);
    EXPECT_EQ(child->environmentSize, 2u * 11);
    EXPECT_EQ(EnvironmentStrings(childContext, child->environment, child->environmentSize),
              (std::vector<std::string>{"A=1", "BB=22"}));

    // 300 strings, one of 3000 characters: 256 strings kept, the long one
    // cut, every string and the block terminated.
    std::u16string wideBlock;
    for (int i = 0; i < 300; ++i) {
        std::string text = i == 1 ? "L=" + std::string(2998, 'x') : "V" + std::to_string(i) + "=x";
        wideBlock.append(text.begin(), text.end());
        wideBlock.push_back(0);
    }
    wideBlock.push_back(0);
    Bytes bytes(wideBlock.size() * 2);
    std::memcpy(bytes.data(), wideBlock.data(), bytes.size());
    Poke(context, 0x300000, bytes);
    EmuProcess* second = test.NewProcess(wide);
    ASSERT_EQ(EmuBuildEnvironmentBlock(second, context, 0x300000, 0, true), STATUS_SUCCESS);
    auto strings = EnvironmentStrings(&second->templateContext, second->environment, second->environmentSize);
    ASSERT_EQ(strings.size(), 256u);
    EXPECT_EQ(strings[1].size(), 2049u);
    EXPECT_EQ(strings[255], "V255=x");
    Bytes end = Peek(&second->templateContext, second->environment + second->environmentSize - 4, 4);
    EXPECT_EQ(end, (Bytes{0, 0, 0, 0}));

    // A given size (8 characters) ends the copy; the cut string is still terminated.
    EmuProcess* third = test.NewProcess(wide);
    ASSERT_EQ(EmuBuildEnvironmentBlock(third, context, 0x300000, 2 * 6 + 4, true), STATUS_SUCCESS);
    EXPECT_EQ(EnvironmentStrings(&third->templateContext, third->environment, third->environmentSize),
              (std::vector<std::string>{"V0=x", "L=x"}));

    // A creator block that cannot be read gives no environment.
    EmuProcess* fourth = test.NewProcess(wide);
    EXPECT_EQ(EmuBuildEnvironmentBlock(fourth, context, 0x7000000, 0, true), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(fourth->environmentSize, 0u);
}

TEST_P(Structures, LoaderListsAppendAtTheTail) {
    uint64_t ldr = process->ldrData;
    uint64_t head = ldr + (wide ? 0x10 : 0x0C);
    uint64_t word = wide ? 8 : 4;
    auto relink = wide ? EmuRelinkListEntry64 : EmuRelinkListEntry32;
    uint64_t entries[3];
    for (uint64_t& entry : entries) {
        entry = EmuHeapAlloc(process, process->defaultHeap, 64, 0);
        // Old links are never read.
        Poke(context, entry, Bytes(2 * word, 0xCC));
        relink(context, head, entry);
        EXPECT_EQ(context->lastStatus, kCpuStatusDone);
    }
    std::vector<uint64_t> forward;
    for (uint64_t at = Word(head); at != head && forward.size() < 5; at = Word(at))
        forward.push_back(at);
    std::vector<uint64_t> backward;
    for (uint64_t at = Word(head + word); at != head && backward.size() < 5; at = Word(at + word))
        backward.insert(backward.begin(), at);
    EXPECT_EQ(forward, (std::vector<uint64_t>{entries[0], entries[1], entries[2]}));
    EXPECT_EQ(backward, forward);

    relink(context, 0x6000000, entries[0]);
    EXPECT_EQ(context->lastStatus, kCpuStatusPageFault);
    EXPECT_EQ(context->cr[2], 0x6000000 + word);
    EXPECT_EQ(Word(head), entries[0]);
}

CpuStatus NoPorts(CpuContext*, uint8_t, uint16_t, uint8_t, uint32_t*) {
    return kCpuStatusGeneralProtection;
}

// A thread's context as the run loop starts it: the template, its TEB as the
// FS (32-bit) or GS (64-bit) base, code at kCode.
CpuContext ThreadContext(EmuProcess* process, EmuThread* thread) {
    CpuContext context = process->templateContext;
    context.userSlots[kEmuSlotThread] = reinterpret_cast<uintptr_t>(thread);
    // One instruction at a time: the stop callback ends every run.
    context.event = [](CpuContext*, CpuStatus) -> CpuStatus { return kCpuAnswerFirstStop; };
    context.portIo = NoPorts;
    if (process->flags & kEmuProcess64Bit)
        context.segments[kCpuSegGs].base = thread->tebAddress;
    else
        context.segments[kCpuSegFs].base = thread->tebAddress;
    context.rip = kCode;
    return context;
}

CpuStatus RunOne(EmuProcess* process, CpuContext* context, const Bytes& code) {
    Poke(&process->templateContext, kCode, code);
    context->rip = kCode;
    CpuFlushCodePage(context);
    CpuRun(context);
    return context->lastStatus;
}

struct UserMode : ::testing::TestWithParam<int> {
    // 0: 32-bit, 1: 64-bit, 2: 32-bit on the 64-bit machine.
    TestMachine test{1024};
    bool wide = GetParam() == 1;
    Built built = BuildProcess(test, wide, GetParam() == 2);
    EmuProcess* process = built.process;
    CpuContext context = ThreadContext(process, built.thread);

    void SetUp() override { Commit(process, kCode & ~0xFFFull, 0x1000, PAGE_EXECUTE_READWRITE); }
};

std::string ProcessKind(const ::testing::TestParamInfo<int>& info) {
    const char* names[] = {"X86", "X64", "Wow64"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Process, UserMode, ::testing::Values(0, 1, 2), ProcessKind);

TEST_P(UserMode, TemplateState) {
    const CpuContext& t = process->templateContext;
    EXPECT_EQ(t.segments[kCpuSegCs].selector, wide ? 0x33 : 0x1B);
    EXPECT_EQ(t.segments[kCpuSegSs].selector, wide ? 0x2B : 0x23);
    EXPECT_EQ(t.segments[kCpuSegFs].selector, wide ? 0x53 : 0x3B);
    EXPECT_EQ(t.cr[0], wide ? 0x80050033u : 0x8001003Bu);
    EXPECT_EQ(t.cr[4], wide ? 0x6F8u : 0x6D9u);
    EXPECT_EQ(t.gdtr.base, wide ? kGdtBase64 : kGdtBase32);
    EXPECT_EQ(t.gdtr.limit, wide ? 0x6Fu : 0x3FFu);
    EXPECT_EQ(t.idtr.base, wide ? 0xFFFFFADFC8A73B70u : 0x8003F400u);
    EXPECT_EQ(t.tr.selector, wide ? 0x40 : 0x28);
    EXPECT_EQ(t.fpuControl, 0x27F);
    EXPECT_EQ(t.fpuTag, 0xFFFF);
    EXPECT_EQ(t.runFlags & (kCpuRunPrivileged | kCpuRunRepPause), kCpuRunRepPause);
    EXPECT_EQ(t.trapMarker[0], 0xF0);
    EXPECT_EQ(t.trapMarker[1], 0xBB);
    EXPECT_EQ(t.cycles, test.machine->settings.tscBase);
    EXPECT_EQ(t.msrs[0].value, wide ? 0x4D01u : 0u);
    // The descriptor-table pages are system pages.
    uint32_t flags = EmuVmQueryPageFlags(&process->pageMap, t.gdtr.base);
    EXPECT_EQ(flags & (kVmPageSystem | kVmPageRights), kVmPageSystem);
    if (!wide) {
        EXPECT_EQ(process->fsDescriptorTeb, kFirstTeb32);
    }
}

TEST_P(UserMode, TebThroughTheSegment) {
    Bytes code = wide ? Bytes{0x65, 0x48, 0x8B, 0x04, 0x25, 0x30, 0, 0, 0}  // mov rax, gs:[0x30]
                      : Bytes{0x64, 0xA1, 0x18, 0, 0, 0};                     // mov eax, fs:[0x18]
    ASSERT_EQ(RunOne(process, &context, code), kCpuStatusDone);
    EXPECT_EQ(context.gpr[kCpuRax], built.thread->tebAddress);
    EXPECT_EQ(context.rip, kCode + code.size());
}

TEST_P(UserMode, SelectorsReloadFromTheBuiltInTable) {
    struct Case {
        uint16_t selector;
        uint8_t segment;  // the register loaded
        uint64_t base;
        uint64_t limit;
        uint8_t access;
    };
    std::vector<Case> cases;
    if (wide) {
        // Long mode ignores data-segment bases and limits.
        cases = {{0x2B, kCpuSegDs, 0, ~0ull, 0xF3}, {0x2B, kCpuSegEs, 0, ~0ull, 0xF3},
                 {0x53, kCpuSegDs, 0, ~0ull, 0xF3}, {0x23, kCpuSegEs, 0, ~0ull, 0xFA}};
    } else {
        cases = {{0x23, kCpuSegDs, 0, 0xFFFFFFFF, 0xF3},
                 {0x1B, kCpuSegEs, 0, 0xFFFFFFFF, 0xFA},  // code: readable, not writable
                 {0x3B, kCpuSegFs, 0x7FFDE000, 0xFFF, 0xF3},
                 {0x43, kCpuSegGs, 0x4000, 0xFFFF, 0xF3}};
    }
    for (const Case& c : cases) {
        context.gpr[kCpuRax] = c.selector;
        uint8_t modrm = static_cast<uint8_t>(0xC0 | (c.segment << 3));  // mov sreg, ax
        ASSERT_EQ(RunOne(process, &context, Bytes{0x8E, modrm}), kCpuStatusDone) << c.selector;
        const CpuSegment& loaded = context.segments[c.segment];
        EXPECT_EQ(loaded.selector, c.selector);
        EXPECT_EQ(loaded.base, c.base) << c.selector;
        EXPECT_EQ(loaded.limit, c.limit) << c.selector;
        EXPECT_EQ(loaded.access, c.access) << c.selector;
    }
    // Kernel selectors are out of a user program's reach.
    context.gpr[kCpuRax] = wide ? 0x18 : 0x10;
    EXPECT_EQ(RunOne(process, &context, Bytes{0x8E, 0xD8}), kCpuStatusGeneralProtection);
}

TEST(UserModeLayout, DescriptorPageStaysOutOfGuestReachUnderThreeGigabytes) {
    for (bool largeAddressAware : {false, true}) {
        TestMachine test(1024, kMachineLargeUserSpace);
        EmuProcess* process = test.NewProcess(false, largeAddressAware);
        EmuSetUserModeState(process);
        VmRegion* region = EmuVmFindRegion(process, kGdtBase32);
        ASSERT_NE(region, nullptr);
        EXPECT_EQ(region->base, kGdtBase32);
        EXPECT_EQ(region->size, 0x1000u);
        EXPECT_EQ(EmuVmFree(process, kGdtBase32, 0, MEM_RELEASE), STATUS_INVALID_ADDRESS);
        uint64_t at = kGdtBase32;
        EXPECT_NE(EmuVmAllocate(process, &at, 0, 0x1000, MEM_COMMIT, PAGE_READWRITE), STATUS_SUCCESS);
        at = 0x80030000;
        EXPECT_EQ(EmuVmAllocate(process, &at, 0x10000, 0x10000, MEM_PRIVATE, PAGE_READWRITE),
                  STATUS_CONFLICTING_ADDRESSES);
        // The tables survive whatever the guest frees around them.
        if (!largeAddressAware) {
            EXPECT_EQ(EmuVmFree(process, 0x80000000, 0, MEM_RELEASE), STATUS_SUCCESS);
        }
        Bytes gdt = Peek(&process->templateContext, kGdtBase32 + 0x18, 8);
        EXPECT_EQ(gdt[5], 0xFB);
    }
}

}  // namespace
