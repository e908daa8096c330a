// The handler harness: a real machine in one of three forms with a PE-kit
// program brought to a started process by the machine's own paths (imports
// bound, default heap, kernel32 loaded). No guest code runs unless a test
// asks: Call runs a row's slot directly, Invoke runs the row's trap stub
// through the processor and the real dispatcher. README.md says how to use it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/tables.h"
#include "machine/emu.h"

namespace apitest {

// A 32-bit program on the 32-bit machine, a 64-bit program, and a 32-bit
// program on the 64-bit machine.
enum class Form : uint8_t { X86, X64, X86OnX64 };
inline constexpr Form kForms[] = {Form::X86, Form::X64, Form::X86OnX64};
const char* FormName(Form form);
// For INSTANTIATE_TEST_SUITE_P over kForms.
struct FormNamer {
    template <typename Info>
    std::string operator()(const Info& info) const {
        return FormName(info.param);
    }
};

// Names as the machine compares them: ASCII letters without case.
bool SameAsciiText(std::string_view a, std::string_view b);
// The built-in library of that DLL name, or 0.
uint32_t ModuleNumber(std::string_view dll);

using Args = std::vector<uint64_t>;
using Bytes = std::vector<uint8_t>;

// The mingw-built fixture library STEM (loader_dll, strings_dll) in the
// form's bitness.
std::string LoaderFixture(Form form, const char* stem);
// A host file's bytes; empty when it cannot be read.
Bytes ReadHostFile(const std::string& path);
// pefile's reading of a PE file (support/pe_tree.py), one line per export,
// resource or string; a failing reader fails the test.
std::vector<std::string> PeTree(const std::string& path);

// Scratch pages, 16 pages each, at the same addresses in every form.
constexpr uint64_t kScratch = 0x20000000;     // read-write
constexpr uint64_t kReadOnly = 0x20010000;    // read-only, zero-filled
constexpr uint64_t kUnmapped = 0x20020000;    // never mapped
constexpr uint64_t kScratchSize = 0x10000;

class Harness {
public:
    explicit Harness(Form form);
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    Form form;
    EmuMachine* machine = nullptr;
    EmuProcess* process = nullptr;
    EmuThread* mainThread = nullptr;

    // The process's own bitness: guest pointers and handles are 8 bytes.
    bool Wide() const { return form == Form::X64; }
    EmuThread* Acting() const { return acting_; }
    CpuContext* Cpu() const;

    // The row's id; fails the test (and answers 0) for an unknown name.
    ApiId Id(std::string_view module, std::string_view api) const;
    // Runs the row's slot as the acting thread with the context as the API
    // dispatcher leaves it: RIP past the stub's trap (a rewind lands on it),
    // the caller's frame and return address stored, arguments in the
    // registers and on the stack as the convention puts them. An unbound row
    // fails the test and answers 0xFF. Returns the slot's status.
    ApiStatus Call(std::string_view module, std::string_view api, const Args& args = {});
    // The same call through the row's trap stub, the processor and the
    // dispatcher. Returns the dispatcher's answer for the trap instruction;
    // when that is 0 or 8 the stub runs on to its return before Invoke
    // comes back.
    CpuStatus Invoke(std::string_view module, std::string_view api, const Args& args = {});
    // Where the caller's frame returns to: code of the main image.
    uint64_t ReturnAddress() const;

    // A thread of the process made by the machine's thread creation; started
    // (its start APC taken, as its first slice would) unless asked not to.
    EmuThread* AddThread(bool started = true);
    // A second process (explorer.exe) that the process creates at normal
    // priority, with one thread of the machine's thread creation, suspended
    // `suspendCount` times; the events they queue are cleared. The caller's
    // handle to it goes to `handle` when one is asked for.
    EmuProcess* AddProcess(EmuThread** thread, uint64_t* handle = nullptr,
                           uint8_t suspendCount = 0);
    // Calls and readers act as this thread; it becomes the current one.
    void ActAs(EmuThread* thread);
    // One scheduler pick without guest code; the picked thread becomes the
    // running and acting one. Null when nothing can run.
    EmuThread* Pick();
    // Machine ticks (1,000,000 make one emulated ms).
    void AddTicks(uint64_t ticks);
    // A new handle of the process to the object (with a reference of its own).
    uint64_t Handle(EmuObject* object, uint32_t access);

    // Guest memory without regard to rights.
    void Poke(uint64_t address, const Bytes& bytes);
    Bytes Peek(uint64_t address, size_t size);
    void Poke32(uint64_t address, uint32_t value);
    void Poke64(uint64_t address, uint64_t value);
    // A guest pointer: 4 or 8 bytes by the process's bitness.
    void PokePointer(uint64_t address, uint64_t value);
    uint32_t Peek32(uint64_t address);
    uint64_t Peek64(uint64_t address);
    // Terminated text copied into the read-write scratch pages; the address.
    uint64_t Text(std::string_view text);
    uint64_t WideText(std::u16string_view text);
    // Zeroed room in the scratch pages, 16-byte aligned; the address.
    uint64_t Room(uint32_t size);

    // Readers of the acting thread (or of `thread`).
    uint64_t Rax(const EmuThread* thread = nullptr) const;
    uint32_t LastError(EmuThread* thread = nullptr);
    uint32_t LastStatus(EmuThread* thread = nullptr);
    bool Carry(const EmuThread* thread = nullptr) const;
    uint8_t State(const EmuThread* thread = nullptr) const;
    // Queued events, oldest first; ClearEvents recycles them.
    std::vector<uint8_t> EventCodes() const;
    std::vector<const EmuEvent*> Events() const;
    void ClearEvents();

private:
    struct Frame;
    bool Prepare(std::string_view module, std::string_view api, const Args& args, bool atStub,
                 Frame* frame);
    uint32_t TebField(EmuThread* thread, uint32_t offset32, uint32_t offset64);
    static CpuStatus InvokeEvent(CpuContext* context, CpuStatus status);

    Bytes sample_;
    EmuThread* acting_ = nullptr;
    uint64_t nextRoom_ = kScratch;
    // Invoke's watch points.
    uint64_t trapAt_ = 0;
    uint64_t returnAt_ = 0;
    int trapAnswer_ = -1;
    bool returned_ = false;
};

}  // namespace apitest
