#include "tests/remover/fake_machine.h"

#include <algorithm>
#include <cstring>

#include "machine/emu.h"
#include "machine/loader.h"
#include "machine/machine.h"

namespace {

// The machine a creation hands out; set by FakeMachineScope.
scx_test::FakeMachine* boundMachine = nullptr;

constexpr uint64_t kPage = 4096;

using scx_test::FakeProcess;

FakeProcess* Fake(EmuProcess* process) {
    return reinterpret_cast<FakeProcess*>(process);
}

uint8_t* Byte(FakeProcess* process, uint64_t address) {
    const auto page = process->pages.find(address / kPage);
    return page == process->pages.end() ? nullptr : page->second.data() + address % kPage;
}

// Bounds-checked reads of the file being loaded: zero past its end.
uint32_t FileWord(const scx_test::Bytes& file, uint64_t offset, uint32_t size) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < size; ++i) {
        if (offset + i < file.size()) {
            value |= uint32_t(file[offset + i]) << (8 * i);
        }
    }
    return value;
}

// Visits [address, address + length) page by page: `visit(offset, host or
// null for an unmapped page, count)`. Guest addresses wrap at 4 GB.
template <typename Visit>
void ForEachPage(FakeProcess* process, uint64_t address, uint32_t length, Visit visit) {
    uint32_t done = 0;
    while (done < length) {
        const uint64_t at = (address + done) & 0xFFFFFFFF;
        const uint32_t count =
            static_cast<uint32_t>(std::min<uint64_t>(length - done, kPage - at % kPage));
        visit(done, Byte(process, at), count);
        done += count;
    }
}

scx_test::FakeMachine* Fake(EmuMachine* machine) {
    return reinterpret_cast<scx_test::FakeMachine*>(machine);
}

}  // namespace

bool EmuInitRunConfig(RunConfig* config, ZamtorBasSeekableStream* sampleStream) {
    *config = RunConfig{};
    config->framePoolLimit = 512;
    config->threadLimit = 8;
    config->sample.stream = sampleStream;
    return true;
}

int32_t EmuCreateMachine(EmuMachine** slot, RunConfig* config) {
    scx_test::FakeMachine* fake = boundMachine;
    if (fake == nullptr) {
        return kEmuResultFailed;
    }
    fake->framePoolLimit = config->framePoolLimit;
    fake->threadLimit = config->threadLimit;
    fake->hostData = config->hostData;
    if (fake->createResult != 0) {
        return fake->createResult;
    }
    if (fake->created > 0 && fake->pass + 1 < fake->passes.size()) {
        ++fake->pass;
    }
    ++fake->created;
    fake->next = 0;
    *slot = fake->machine();
    return 0;
}

uint32_t EmuRunUntilEvent(EmuMachine* machine, EmuEvent* event, uint32_t runMode,
                          uint32_t tickBudget) {
    scx_test::FakeMachine* fake = Fake(machine);
    fake->runs.push_back({runMode, tickBudget});
    const std::vector<scx_test::FakeEvent>& script = fake->passes[fake->pass];
    const scx_test::FakeEvent& next =
        fake->next < script.size() ? script[fake->next++] : fake->afterScript;
    *event = EmuEvent{};
    event->code = next.code;
    event->process = fake->process.process();
    if (next.hasThread) {
        event->thread = fake->emuThread();
        fake->thread.rip = next.rip;
    }
    event->payload.fault.status = next.trapKind;
    return 1;
}

bool EmuAnswerEvent(EmuMachine* machine, uint32_t action) {
    Fake(machine)->answers.push_back(action);
    return true;
}

uint32_t EmuSetAllowListMode(EmuMachine* machine, bool on) {
    Fake(machine)->allowList.push_back(on);
    return 0;
}

bool EmuSetAllowedApis(EmuMachine* machine, const uint32_t* ids) {
    for (uint32_t i = 0; ids != nullptr && ids[i] != 0; ++i) {
        Fake(machine)->allowedIds.push_back(ids[i]);
    }
    return true;
}

// Replaced slots are empty: a call passed on answers 0 unless a test puts a
// handler in the slot it kept.
bool EmuSetApiOverrides(EmuMachine* machine, const ApiOverride* overrides, ApiOriginal* originals) {
    for (uint32_t i = 0; overrides != nullptr && overrides[i].id != 0; ++i) {
        Fake(machine)->hookedIds.push_back(overrides[i].id);
        if (originals != nullptr) {
            originals[i] = ApiOriginal{};
        }
    }
    return true;
}

CpuStatus EmuCallApiSlot(const ApiOriginal* slot, CpuContext* context, const uint64_t* args) {
    if (slot->slot.handler != nullptr) {
        return slot->slot.handler(context, args);
    }
    context->gpr[kCpuRax] = slot->constant;
    return 0;
}

void* EmuCpuGetHostData(CpuContext* /*context*/) {
    return boundMachine == nullptr ? nullptr : boundMachine->hostData;
}

void EmuRecycleEvents(EmuMachine* machine) {
    ++Fake(machine)->recycled;
}

void EmuGetThreadInfo(EmuThread* thread, EmuThreadInfo* info) {
    *info = EmuThreadInfo{};
    if (thread == nullptr || boundMachine == nullptr) {
        info->flags = kEmuThreadInfoEnding;
        info->state = 3;
        return;
    }
    info->teb = boundMachine->teb;
}

void EmuCpuSetUserSlot(CpuContext* context, uint32_t index, void* pointer) {
    if (index < 8) {
        context->userSlots[index] = reinterpret_cast<uintptr_t>(pointer);
    }
}

void* EmuCpuGetUserSlot(CpuContext* context, uint32_t index) {
    return index < 8 ? reinterpret_cast<void*>(context->userSlots[index]) : nullptr;
}

void EmuDestroyMachine(EmuMachine* machine) {
    ++Fake(machine)->destroyed;
}

CpuContext* EmuThreadGetCpu(EmuThread* thread) {
    return reinterpret_cast<CpuContext*>(thread);
}

uint64_t* EmuThreadGetRegisters(EmuThread* thread) {
    return thread == nullptr ? nullptr : reinterpret_cast<CpuContext*>(thread)->gpr;
}

bool EmuHostReadGuest(EmuProcess* guest, uint64_t address, void* buffer, uint32_t length,
                      uint32_t* count, uint8_t /*mode*/) {
    FakeProcess* process = Fake(guest);
    ++process->reads;
    auto* out = static_cast<uint8_t*>(buffer);
    *count = 0;
    ForEachPage(process, address, length, [&](uint32_t offset, uint8_t* host, uint32_t n) {
        if (host != nullptr) {
            std::memcpy(out + offset, host, n);
            *count += n;
        } else {
            std::memset(out + offset, 0, n);
        }
    });
    return true;
}

bool EmuHostWriteGuest(EmuProcess* guest, uint64_t address, const void* data, uint32_t length,
                       uint32_t* count) {
    FakeProcess* process = Fake(guest);
    *count = 0;
    if (process->exiting) {
        return false;
    }
    const auto* in = static_cast<const uint8_t*>(data);
    bool whole = true;
    ForEachPage(process, address, length, [&](uint32_t offset, uint8_t* host, uint32_t n) {
        whole = whole && host != nullptr;
        if (whole) {
            std::memcpy(host, in + offset, n);
            *count += n;
        }
    });
    return whole;
}

// Maps zero-filled pages at the address asked for; pages already there stay.
uint64_t EmuHostAllocGuestMemory(EmuProcess* guest, uint64_t address, uint64_t size,
                                 uint32_t /*flags*/, uint32_t /*protection*/) {
    if (address == 0 || size == 0) {
        return 0;
    }
    const uint64_t base = address & ~(kPage - 1);
    for (uint64_t page = base; page < address + size; page += kPage) {
        Fake(guest)->pages.try_emplace(page / kPage, std::vector<uint8_t>(kPage));
    }
    return base;
}

namespace scx_test {

FakeMachineScope::FakeMachineScope(FakeMachine* machine) {
    boundMachine = machine;
}

FakeMachineScope::~FakeMachineScope() {
    boundMachine = nullptr;
}

void MapGuest(FakeProcess& process, uint64_t address, uint64_t length) {
    for (uint64_t page = address / kPage; page * kPage < address + length; ++page) {
        process.pages.try_emplace(page, kPage, 0);
    }
}

void PokeGuest(FakeProcess& process, uint64_t address, const Bytes& bytes) {
    MapGuest(process, address, bytes.size());
    ForEachPage(&process, address, static_cast<uint32_t>(bytes.size()),
                [&](uint32_t offset, uint8_t* host, uint32_t n) {
                    std::memcpy(host, bytes.data() + offset, n);
                });
}

Bytes PeekGuest(FakeProcess& process, uint64_t address, uint32_t length) {
    Bytes out(length);
    uint32_t count = 0;
    EmuHostReadGuest(process.process(), address, out.data(), length, &count, 0);
    return out;
}

bool LoadGuestImage(FakeProcess& process, const Bytes& file, uint32_t limit) {
    const uint32_t lfanew = FileWord(file, 0x3C, 4);
    const uint64_t fileHeader = uint64_t(lfanew) + 4;
    const uint64_t optional = uint64_t(lfanew) + 24;
    if (optional + 64 > file.size()) {
        return false;
    }
    const uint32_t sections = FileWord(file, fileHeader + 2, 2);
    const uint64_t table = optional + FileWord(file, fileHeader + 16, 2);
    const uint32_t base = FileWord(file, optional + 28, 4);
    const uint32_t size = FileWord(file, optional + 56, 4);
    if (size == 0 || size > limit || uint64_t(base) + size > 0x100000000) {
        return false;
    }
    MapGuest(process, base, size);
    const auto copy = [&](uint64_t from, uint32_t to, uint64_t length) {
        length = std::min<uint64_t>(length, size - std::min(size, to));
        length = std::min<uint64_t>(length, file.size() - std::min<uint64_t>(file.size(), from));
        ForEachPage(&process, uint64_t(base) + to, static_cast<uint32_t>(length),
                    [&](uint32_t offset, uint8_t* host, uint32_t n) {
                        std::memcpy(host, file.data() + from + offset, n);
                    });
    };
    copy(0, 0, FileWord(file, optional + 60, 4));
    for (uint32_t i = 0; i < sections; ++i) {
        const uint64_t header = table + 40 * uint64_t(i);
        const uint32_t virtualSize = FileWord(file, header + 8, 4);
        const uint32_t address = FileWord(file, header + 12, 4);
        const uint32_t rawSize = FileWord(file, header + 16, 4);
        copy(FileWord(file, header + 20, 4), address,
             virtualSize == 0 ? rawSize : std::min(rawSize, virtualSize));
    }
    return true;
}

}  // namespace scx_test
