#include "tests/api/support/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "api/errors.h"
#include "machine/dispatch.h"
#include "machine/loader.h"
#include "machine/machine.h"
#include "machine/objects.h"
#include "machine/processes.h"
#include "machine/run.h"
#include "machine/threads.h"
#include "machine/vm.h"
#include "tests/machine/support/test_machine.h"
#include "tests/support/pe_kit.h"

namespace apitest {

namespace {

constexpr uint32_t kTrapLength = 6;
constexpr uint32_t kTrapEnd = kApiTrapMarkerOffset + kTrapLength;
constexpr uint32_t kImportLoadFlags = kModuleReadExports | kModulePinned | kModuleDependency;
constexpr int kHostSlot = 7;
constexpr uint32_t kInvokeBudget = 1000000;
// The caller's frame lies this far below the top of the thread's stack.
constexpr uint64_t kFrameDepth = 0x1000;

// The thread has run its first slice and its start APC: what a started
// thread of a running process looks like to a handler.
void MarkStarted(EmuThread* thread) {
    if (thread->apcCount) {
        thread->apcStart = static_cast<uint8_t>((thread->apcStart + 1) % kEmuApcRingSize);
        --thread->apcCount;
    }
    thread->apcPending = thread->apcCount != 0;
    thread->firstSliceDone = 1;
    thread->startReported = 1;
}

}  // namespace

struct Harness::Frame {
    ApiId id = 0;
    const ApiRow* row = nullptr;
    uint64_t stub = 0;
};

bool SameAsciiText(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

uint32_t ModuleNumber(std::string_view dll) {
    for (uint32_t n = 1; n <= kApiModuleCount; ++n) {
        if (SameAsciiText(ApiModule(n)->name, dll))
            return n;
    }
    return 0;
}

const char* FormName(Form form) {
    switch (form) {
        case Form::X86:
            return "X86";
        case Form::X64:
            return "X64";
        case Form::X86OnX64:
            return "X86OnTheX64Machine";
    }
    return "?";
}

Harness::Harness(Form f) : form(f) {
    scx_test::PeImage image = Wide() ? scx_test::Pe64Program() : scx_test::Pe32Program();
    image.imports = {{"kernel32.dll", {"ExitProcess"}}};
    sample_ = scx_test::BuildPe(image);
    auto config = std::make_unique<RunConfig>();
    EmuInitRunConfig(config.get(), nullptr);
    config->sample.memory = sample_.data();
    config->sample.memoryLength = static_cast<uint32_t>(sample_.size());
    config->machineFlags |= form == Form::X86 ? kMachine32Bit : kMachine64Bit;
    const int32_t created = EmuCreateMachine(&machine, config.get());
    if (created != 0 || !machine || !machine->sampleProcess) {
        ADD_FAILURE() << "the machine was not created: " << created;
        std::abort();
    }
    process = machine->sampleProcess;
    mainThread = process->firstThread;
    // The first slice's work without guest code: the main image bound, which
    // also makes the default heap and loads kernel32.
    EmuModule* main = &process->modules->slots[0];
    if (EmuLdrBindImports(&mainThread->context, main, 0) != 0) {
        ADD_FAILURE() << "the main image was not bound";
        std::abort();
    }
    process->started = 1;
    MarkStarted(mainThread);
    for (const auto& [base, protection] :
         {std::pair{kScratch, PAGE_READWRITE}, std::pair{kReadOnly, PAGE_READONLY}})
        machinetest::Commit(process, base, kScratchSize, protection);
    ClearEvents();
    ActAs(mainThread);
}

Harness::~Harness() { EmuDestroyMachine(machine); }

CpuContext* Harness::Cpu() const { return &acting_->context; }

uint64_t Harness::ReturnAddress() const { return process->imageBase + 0x1000; }

ApiId Harness::Id(std::string_view module, std::string_view api) const {
    if (const uint32_t n = ModuleNumber(module)) {
        const int32_t row = ApiFindRow(*ApiModule(n), std::string(api).c_str());
        if (row >= 0)
            return MakeApiId(n, static_cast<uint32_t>(row));
    }
    ADD_FAILURE() << module << "!" << api << " has no row";
    return 0;
}

bool Harness::Prepare(std::string_view module, std::string_view api, const Args& args,
                      bool atStub, Frame* frame) {
    frame->id = Id(module, api);
    if (!frame->id)
        return false;
    frame->row = ApiRowOf(frame->id);
    const bool wide = Wide();
    if ((wide ? frame->row->ordinal_x64 : frame->row->ordinal_x86) == 0) {
        ADD_FAILURE() << module << "!" << api << " is not exported in this bitness";
        return false;
    }
    CpuContext* cpu = Cpu();
    const uint32_t number = ApiIdModule(frame->id);
    EmuModule* loaded = &process->modules->slots[number];
    if (!loaded->loadCount) {
        const bool quiet = !machine->firstEvent;
        EmuModule* module = nullptr;
        if (EmuLdrLoadDll(cpu, ApiModule(number)->name, kImportLoadFlags, &module, nullptr) != 0) {
            ADD_FAILURE() << module << " did not load";
            return false;
        }
        if (quiet)
            ClearEvents();
    }
    frame->stub = loaded->imageBase + (wide ? frame->row->rva_x64 : frame->row->rva_x86);

    // The caller's frame: its return address, then the arguments the stack
    // carries (x64: after the 32-byte home area).
    const uint64_t top = acting_->stackBase + acting_->stackReserve;
    uint64_t* gpr = cpu->gpr;
    const size_t count = std::max<size_t>(frame->row->arg_count, args.size());
    auto arg = [&](size_t i) { return i < args.size() ? args[i] : 0; };
    uint64_t entry;
    if (wide) {
        entry = ((top - kFrameDepth) & ~0xFull) - 8;
        PokePointer(entry, ReturnAddress());
        for (size_t i = 0; i < count; ++i)
            Poke64(entry + 8 + 8 * i, i < 4 ? 0 : arg(i));
        gpr[kCpuRcx] = arg(0);
        gpr[kCpuRdx] = arg(1);
        gpr[8] = arg(2);
        gpr[9] = arg(3);
    } else {
        entry = (top - kFrameDepth) & ~0xFull;
        PokePointer(entry, ReturnAddress());
        size_t registers = 0;
        const uint8_t convention = frame->row->kind & ApiKindCallMask;
        if (convention == ApiKindEcx || convention == ApiKindEcxEdx)
            gpr[kCpuRcx] = static_cast<uint32_t>(arg(registers++));
        if (convention == ApiKindEcxEdx)
            gpr[kCpuRdx] = static_cast<uint32_t>(arg(registers++));
        for (size_t i = registers; i < count; ++i)
            Poke32(entry + 4 + 4 * (i - registers), static_cast<uint32_t>(arg(i)));
    }
    if (atStub) {
        gpr[kCpuRsp] = entry;
        cpu->rip = frame->stub;
        CpuFlushCodePage(cpu);
        return true;
    }
    // What the stub's prologue did before its trap.
    if (wide) {
        gpr[kCpuRsp] = entry - 0x78;
    } else {
        Poke32(entry - 4, static_cast<uint32_t>(gpr[kCpuRbp]));
        gpr[kCpuRsp] = gpr[kCpuRbp] = entry - 4;
    }
    cpu->rip = frame->stub + kTrapEnd;
    cpu->length = kTrapLength;
    const uint8_t trap[] = {kApiTrapMarker0,
                            kApiTrapMarker1,
                            static_cast<uint8_t>(frame->id),
                            static_cast<uint8_t>(frame->id >> 8),
                            static_cast<uint8_t>(frame->id >> 16),
                            static_cast<uint8_t>(frame->id >> 24)};
    std::memcpy(cpu->instructionBytes, trap, sizeof trap);
    cpu->userSlots[kEmuSlotApiReturn] = static_cast<uintptr_t>(ReturnAddress());
    acting_->callFailed = 0;
    acting_->apiId = frame->id;
    return true;
}

ApiStatus Harness::Call(std::string_view module, std::string_view api, const Args& args) {
    Frame frame;
    if (!Prepare(module, api, args, false, &frame))
        return 0xFF;
    const ApiSlot* slot = ApiSlotOf(frame.id);
    const bool constant = frame.row->flags & ApiFlagConstantResult;
    if (!slot->handler && !slot->outcome && !constant) {
        ADD_FAILURE() << module << "!" << api << " is bound to nothing";
        return 0xFF;
    }
    CpuContext* cpu = Cpu();
    if (constant) {
        cpu->gpr[kCpuRax] = frame.row->constant;
        return 0;
    }
    // The arguments as the dispatcher widens them: x86 values are 32 bits.
    uint64_t values[kApiArgumentSlots] = {};
    for (size_t i = 0; i < args.size() && i < kApiArgumentSlots; ++i)
        values[i] = Wide() ? args[i] : static_cast<uint32_t>(args[i]);
    const ApiOriginal original{*slot, 0, frame.row->flags};
    return EmuCallApiSlot(&original, cpu, values);
}

CpuStatus Harness::InvokeEvent(CpuContext* context, CpuStatus status) {
    auto* self = reinterpret_cast<Harness*>(context->userSlots[kHostSlot]);
    if (self->trapAnswer_ >= 0 && context->rip == self->returnAt_ &&
        status < kCpuStatusException) {
        self->returned_ = true;
        return kCpuAnswerFirstStop;
    }
    const bool entry = self->trapAnswer_ < 0 &&
                       (status == kCpuStatusInvalidOpcode || status == kCpuStatusInt ||
                        status == kCpuStatusSyscall || status == kCpuStatusSysenter);
    const CpuStatus answer = EmuTrapDispatch(context, status);
    if (entry)
        self->trapAnswer_ = answer;
    return answer;
}

CpuStatus Harness::Invoke(std::string_view module, std::string_view api, const Args& args) {
    Frame frame;
    if (!Prepare(module, api, args, true, &frame))
        return 0xFF;
    CpuContext* cpu = Cpu();
    const CpuEventCallback event = cpu->event;
    const uintptr_t hostSlot = cpu->userSlots[kHostSlot];
    cpu->event = InvokeEvent;
    cpu->userSlots[kHostSlot] = reinterpret_cast<uintptr_t>(this);
    returnAt_ = ReturnAddress();
    trapAnswer_ = -1;
    returned_ = false;
    machine->runTicks = 0;
    machine->runBudget = kInvokeBudget;
    acting_->sliceDeadline = static_cast<uint32_t>(machine->totalTicks + machine->settings.timeSlice);
    CpuRun(cpu);
    cpu->event = event;
    cpu->userSlots[kHostSlot] = hostSlot;
    if (trapAnswer_ < 0) {
        ADD_FAILURE() << module << "!" << api << " never reached the dispatcher";
        return 0xFF;
    }
    if (trapAnswer_ < kCpuAnswerFirstStop && !returned_)
        ADD_FAILURE() << module << "!" << api << " did not return to its caller";
    return static_cast<CpuStatus>(trapAnswer_);
}

EmuThread* Harness::AddThread(bool started) {
    ThreadCreateRecord record{};
    record.process = process;
    record.startRoutine = ReturnAddress();
    record.creatorProcess = process;
    record.creatorThread = acting_;
    const bool quiet = !machine->firstEvent;
    EmuThread* thread = nullptr;
    const NTSTATUS status = EmuCreateThread(machine, &record, &thread);
    if (status != 0 || !thread) {
        ADD_FAILURE() << "no thread: " << std::hex << status;
        std::abort();
    }
    if (quiet)
        ClearEvents();
    if (started)
        MarkStarted(thread);
    return thread;
}

EmuProcess* Harness::AddProcess(EmuThread** thread, uint64_t* handle, uint8_t suspendCount) {
    ProcessCreateRecord record{};
    record.imagePath = "C:\\WINDOWS\\explorer.exe";
    record.creator = process;
    record.creatorThread = mainThread;
    record.parentProcessId = process->processId;
    record.priorityClass = 2;
    EmuProcess* other = nullptr;
    if (EmuCreateProcess(machine, &record, &other, handle) != STATUS_SUCCESS) {
        ADD_FAILURE() << "no second process";
        std::abort();
    }
    ThreadCreateRecord first{};
    first.process = other;
    first.suspendCount = suspendCount;
    if (EmuCreateThread(machine, &first, thread) != STATUS_SUCCESS) {
        ADD_FAILURE() << "no thread in the second process";
        std::abort();
    }
    ClearEvents();
    return other;
}

void Harness::ActAs(EmuThread* thread) {
    if (acting_ && acting_ != thread && acting_->state == kEmuThreadRunning)
        acting_->state = kEmuThreadReady;
    acting_ = thread;
    machine->currentThread = thread;
    if (thread->state == kEmuThreadReady)
        thread->state = kEmuThreadRunning;
    thread->sliceDeadline = static_cast<uint32_t>(machine->totalTicks + machine->settings.timeSlice);
    CpuContext* cpu = &thread->context;
    if (cpu->mode == kCpuModeLong) {
        cpu->segments[kCpuSegGs].base = thread->tebAddress;
    } else {
        cpu->segments[kCpuSegFs].base = thread->tebAddress;
        if (process->fsDescriptorTeb != thread->tebAddress)
            EmuWriteTebDescriptor(cpu);
    }
}

EmuThread* Harness::Pick() {
    EmuThread* current = machine->currentThread;
    if (current && current->state == kEmuThreadRunning)
        current->state = kEmuThreadReady;
    if (acting_ && acting_->state >= kEmuThreadEnding)
        acting_ = nullptr;  // the pick may free it
    EmuThread* next = EmuPickNextThread(machine, current);
    if (next) {
        ++next->sliceCount;
        ActAs(next);
    }
    return next;
}

void Harness::AddTicks(uint64_t ticks) { machine->totalTicks += ticks; }

uint64_t Harness::Handle(EmuObject* object, uint32_t access) {
    ++object->pointerCount;
    uint64_t handle = 0;
    if (EmuHandleInsert(process, object, access, 0, 0, &handle) != 0) {
        EmuObjectDereference(machine, object);
        ADD_FAILURE() << "no handle";
    }
    return handle;
}

void Harness::Poke(uint64_t address, const Bytes& bytes) { machinetest::Poke(Cpu(), address, bytes); }

Bytes Harness::Peek(uint64_t address, size_t size) { return machinetest::Peek(Cpu(), address, size); }

void Harness::Poke32(uint64_t address, uint32_t value) {
    Bytes bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    Poke(address, bytes);
}

void Harness::Poke64(uint64_t address, uint64_t value) {
    Bytes bytes(8);
    std::memcpy(bytes.data(), &value, 8);
    Poke(address, bytes);
}

void Harness::PokePointer(uint64_t address, uint64_t value) {
    if (Wide())
        Poke64(address, value);
    else
        Poke32(address, static_cast<uint32_t>(value));
}

uint32_t Harness::Peek32(uint64_t address) { return machinetest::PeekValue<uint32_t>(Cpu(), address); }

uint64_t Harness::Peek64(uint64_t address) { return machinetest::PeekValue<uint64_t>(Cpu(), address); }

uint64_t Harness::Room(uint32_t size) {
    const uint64_t at = (nextRoom_ + 15) & ~15ull;
    if (at + size > kScratch + kScratchSize) {
        ADD_FAILURE() << "the scratch pages are full";
        std::abort();
    }
    nextRoom_ = at + size;
    Poke(at, Bytes(size, 0));
    return at;
}

uint64_t Harness::Text(std::string_view text) {
    const uint64_t at = Room(static_cast<uint32_t>(text.size() + 1));
    Poke(at, Bytes(text.begin(), text.end()));
    return at;
}

uint64_t Harness::WideText(std::u16string_view text) {
    const uint64_t at = Room(static_cast<uint32_t>(2 * text.size() + 2));
    Bytes bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    Poke(at, bytes);
    return at;
}

uint64_t Harness::Rax(const EmuThread* thread) const {
    return (thread ? thread : acting_)->context.gpr[kCpuRax];
}

uint32_t Harness::TebField(EmuThread* thread, uint32_t offset32, uint32_t offset64) {
    EmuThread* t = thread ? thread : acting_;
    const bool wide = t->context.mode == kCpuModeLong;
    return machinetest::PeekValue<uint32_t>(&t->context, t->tebAddress + (wide ? offset64 : offset32));
}

uint32_t Harness::LastError(EmuThread* thread) {
    return TebField(thread, kTebLastErrorValue32, kTebLastErrorValue64);
}

uint32_t Harness::LastStatus(EmuThread* thread) {
    return TebField(thread, kTebLastStatusValue32, kTebLastStatusValue64);
}

bool Harness::Carry(const EmuThread* thread) const {
    return (thread ? thread : acting_)->context.rflags & 1;
}

uint8_t Harness::State(const EmuThread* thread) const { return (thread ? thread : acting_)->state; }

std::vector<uint8_t> Harness::EventCodes() const {
    std::vector<uint8_t> codes;
    for (const EmuEvent* event = machine->firstEvent; event; event = event->link)
        codes.push_back(event->code);
    return codes;
}

std::vector<const EmuEvent*> Harness::Events() const {
    std::vector<const EmuEvent*> events;
    for (const EmuEvent* event = machine->firstEvent; event; event = event->link)
        events.push_back(event);
    return events;
}

void Harness::ClearEvents() { EmuRecycleEvents(machine); }

std::string LoaderFixture(Form form, const char* stem) {
    return std::string(SCOUREX_LOADER_FIXTURES) + "/" + stem +
           (form == Form::X64 ? "-x64.dll" : "-x86.dll");
}

Bytes ReadHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> PeTree(const std::string& path) {
    const std::string command =
        std::string("/usr/bin/python3 ") + SCOUREX_API_SUPPORT_DIR + "/pe_tree.py " + path;
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return lines;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe))
        lines.emplace_back(line);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return lines;
}

}  // namespace apitest
