#include "tests/cpu/support/flat_machine.h"

#include <cstdlib>

#include "cpu/core/memory.h"

namespace cputest {

struct FlatCallbacks {
    enum class Kind { Fetch, Read, Write, SystemRead, SystemWrite };

    static FlatMachine* Of(CpuContext* context) {
        return reinterpret_cast<FlatMachine*>(context->userSlots[3]);
    }

    static CpuStatus Fault(CpuContext* context, uint64_t address, uint32_t code) {
        context->errorCode = code;
        context->cr[2] = address;
        return kCpuStatusPageFault;
    }

    // Makes a write-copy page private, as the machine does on the first write;
    // the flat arena keeps the same bytes, but the cached code page goes.
    static void MakePrivate(CpuContext* context, uint64_t page, uint32_t* flags) {
        if (!(*flags & (kPageWriteCopy | kPageImageShared)))
            return;
        *flags = (*flags & ~(kPageWriteCopy | kPageImageShared)) | 0x40000000;
        if (context->codePageBase == page)
            CpuFlushCodePage(context);
    }

    // Walks the range page by page; a refused chunk ends the walk with the
    // chunks before it done.
    static CpuStatus Walk(CpuContext* context, Kind kind, uint64_t linear, uint32_t length,
                          uint8_t* buffer, uint32_t* moved) {
        FlatMachine* machine = Of(context);
        bool noExecute = context->msrs[0].value & (1u << 11);
        if (kind == Kind::Read)
            context->accessFlags &= ~kCpuAccessReadSpansPages;
        uint32_t done = 0;
        while (done < length) {
            uint64_t address = linear + done;
            uint64_t page = address & ~(kPageSize - 1);
            uint32_t chunk = static_cast<uint32_t>(kPageSize - (address - page));
            if (chunk > length - done)
                chunk = length - done;
            // A chunk never crosses a page, and the arena holds whole pages.
            uint64_t offset = address - machine->base_;
            bool inside = address >= machine->base_ && offset < machine->size_;
            uint8_t* host = inside ? machine->memory_.get() + offset : nullptr;
            uint32_t* flags = inside ? &machine->flags_[offset / kPageSize] : nullptr;
            bool mapped = flags && (*flags & kPagePresent);
            switch (kind) {
                case Kind::Fetch: {
                    bool allowed = mapped && ((*flags & kPageExecute) ||
                                              (!noExecute && (*flags & (kPageRead | kPageWrite))));
                    if (!allowed)
                        return Fault(context, address, 1);
                    context->codePageBase = page;
                    context->codePage = host - (address - page);
                    std::memcpy(buffer + done, host, chunk);
                    *flags |= kPageAccessed;
                    break;
                }
                case Kind::Read:
                    if (!mapped || !(*flags & kPageRwx))
                        return Fault(context, address, 1);
                    *flags |= kPageAccessed;
                    if (machine->readsReportWriteCopy) {
                        machine->reportedFlags_ = *flags | kPageWriteCopy;
                        context->lastReadPageFlags = &machine->reportedFlags_;
                    } else {
                        context->lastReadPageFlags = flags;
                    }
                    context->lastReadHost = host;
                    CpuCopyOperand(buffer + done, host, chunk);
                    if (done + chunk < length)
                        context->accessFlags |= kCpuAccessReadSpansPages;
                    break;
                case Kind::Write:
                    if (!mapped)
                        return Fault(context, address, 3);
                    if (!(*flags & kPageWrite))
                        return Fault(context, address, 2);
                    MakePrivate(context, page, flags);
                    *flags |= kPageAccessed | kPageDirty;
                    CpuCopyOperand(host, buffer + done, chunk);
                    break;
                case Kind::SystemRead:
                    if (!mapped)
                        return kCpuStatusPageFault;
                    *flags |= kPageAccessed;
                    std::memcpy(buffer + done, host, chunk);
                    break;
                case Kind::SystemWrite:
                    if (!mapped)
                        return kCpuStatusPageFault;
                    MakePrivate(context, page, flags);
                    *flags |= kPageAccessed | kPageDirty;
                    std::memcpy(host, buffer + done, chunk);
                    break;
            }
            done += chunk;
            if (moved)
                *moved = done;
        }
        return kCpuStatusDone;
    }

    static CpuStatus Fetch(CpuContext* context, uint64_t linear, uint32_t length, void* buffer) {
        ++Of(context)->fetches;
        return Walk(context, Kind::Fetch, linear, length, static_cast<uint8_t*>(buffer), nullptr);
    }
    static CpuStatus Read(CpuContext* context, uint64_t linear, uint32_t length, void* buffer) {
        FlatMachine* machine = Of(context);
        ++machine->reads;
        // What the walk does for a read inside one readable page, without it,
        // as the machine's read callback has its own fast path.
        uint64_t offset = linear - machine->base_;
        if (linear >= machine->base_ && offset < machine->size_ &&
            (offset & (kPageSize - 1)) + length <= kPageSize && !machine->readsReportWriteCopy) {
            uint32_t* flags = &machine->flags_[offset / kPageSize];
            if ((*flags & kPagePresent) && (*flags & kPageRwx)) {
                uint8_t* host = machine->memory_.get() + offset;
                context->accessFlags &= ~kCpuAccessReadSpansPages;
                *flags |= kPageAccessed;
                context->lastReadPageFlags = flags;
                context->lastReadHost = host;
                CpuCopyOperand(buffer, host, length);
                return kCpuStatusDone;
            }
        }
        return WalkRead(context, linear, length, buffer);
    }
    // Out of line, so that the read's common case stays short.
    [[gnu::noinline]] static CpuStatus WalkRead(CpuContext* context, uint64_t linear,
                                                uint32_t length, void* buffer) {
        return Walk(context, Kind::Read, linear, length, static_cast<uint8_t*>(buffer), nullptr);
    }
    static CpuStatus Write(CpuContext* context, uint64_t linear, uint32_t length, void* buffer) {
        ++Of(context)->writes;
        return Walk(context, Kind::Write, linear, length, static_cast<uint8_t*>(buffer), nullptr);
    }
    static CpuStatus System(CpuContext* context, uint8_t kind, uint64_t linear, uint32_t length,
                            void* buffer, uint32_t* moved) {
        ++Of(context)->systemAccesses;
        return Walk(context, kind == 2 ? Kind::SystemWrite : Kind::SystemRead, linear, length,
                    static_cast<uint8_t*>(buffer), moved);
    }
    static CpuStatus Port(CpuContext* context, uint8_t kind, uint16_t port, uint8_t size,
                          uint32_t* value) {
        FlatMachine* machine = Of(context);
        if (machine->onPort)
            return machine->onPort(kind, port, size, value);
        context->errorCode = 0;
        return kCpuStatusGeneralProtection;
    }
    // Out of line, so that a run without them keeps the stop callback short.
    [[gnu::noinline]] static void Record(FlatMachine* machine, CpuStatus status) {
        machine->statuses.push_back(status);
    }
    [[gnu::noinline]] static bool AskStopWhen(FlatMachine* machine, CpuStatus status) {
        return machine->stopWhen(status);
    }

    static CpuStatus Stop(CpuContext* context, CpuStatus status) {
        FlatMachine* machine = Of(context);
        machine->stopCalls_ += CpuTakeQuietSteps(context) + 1;
        if (machine->plainStop_) {
            bool stop = machine->stopCalls_ >= machine->limit_ || status > kCpuStatusRepPause;
            if (stop)
                return kCpuAnswerFirstStop;
            // Plain instructions can only end the run at the limit.
            CpuGrantQuietSteps(context, machine->limit_ - machine->stopCalls_ - 1);
            return kCpuStatusDone;
        }
        if (machine->recordStatuses)
            Record(machine, status);
        bool stop =
            machine->stopCalls_ >= machine->limit_ ||
            (machine->stopWhen ? AskStopWhen(machine, status) : status > kCpuStatusRepPause);
        if (machine->emptyCaches)
            EmptyCaches(machine);
        return stop ? kCpuAnswerFirstStop : kCpuStatusDone;
    }
    static void EmptyCaches(FlatMachine* machine) {
        CpuClearDecodeCache(machine->decodeCache_.get());
        CpuFlushCodePage(&machine->cpu);
    }
};

namespace {

void SetFlatSegments(CpuContext* cpu, uint8_t mode) {
    bool protectedMode = mode >= kCpuModeProtected16;
    // Code segments read as not writable; data segments and every real-mode
    // segment as writable.
    uint8_t codeAccess = protectedMode ? 0xFA : 0x93;
    uint8_t dataAccess = protectedMode ? 0xF3 : 0x93;
    uint64_t limit = mode >= kCpuModeProtected32 ? 0xFFFFFFFF : 0xFFFF;
    uint8_t flags = mode == kCpuModeLong ? 0xAF : mode == kCpuModeProtected32 ? 0xCF : 0;
    for (int i = 0; i < 6; ++i) {
        bool code = i == kCpuSegCs;
        cpu->segments[i] = CpuSegment{0, limit, code ? codeAccess : dataAccess,
                                      static_cast<uint8_t>(code ? flags : flags & ~0x20),
                                      static_cast<uint16_t>(!protectedMode ? 0
                                                            : code         ? 0x1B
                                                                           : 0x23)};
    }
    if (mode == kCpuModeLong)
        cpu->segments[kCpuSegCs].selector = 0x33;
}

}  // namespace

FlatMachine::FlatMachine(uint8_t mode, uint64_t base, uint64_t size)
    : base_(base),
      size_(size),
      memory_(static_cast<uint8_t*>(std::calloc(size, 1))),
      flags_(size / kPageSize, kPagePresent | kPageRwx),
      decodeCache_(std::make_unique<CpuDecodeCache>()) {
    if (!memory_ || base % kPageSize || size % kPageSize)
        std::abort();
    CpuReset(&cpu);
    cpu.fetch = FlatCallbacks::Fetch;
    cpu.read = FlatCallbacks::Read;
    cpu.write = FlatCallbacks::Write;
    cpu.systemAccess = FlatCallbacks::System;
    cpu.event = FlatCallbacks::Stop;
    cpu.portIo = FlatCallbacks::Port;
    cpu.userSlots[3] = reinterpret_cast<uintptr_t>(this);
    cpu.mode = mode;
    cpu.rip = 0;
    SetFlatSegments(&cpu, mode);
    if (mode >= kCpuModeProtected16) {
        cpu.runFlags = kCpuRunCodeCache;
        cpu.cr[0] |= 1;  // PE
        cpu.stackWidth = mode == kCpuModeLong ? 8 : mode == kCpuModeProtected32 ? 4 : 2;
    }
    if (mode == kCpuModeLong) {
        cpu.cr[0] |= 1ull << 31;    // PG
        cpu.msrs[0].value = 0x500;  // EFER: LME and LMA
    }
}

void FlatMachine::FreeMemory::operator()(uint8_t* memory) const {
    std::free(memory);
}

void FlatMachine::SetFlags(uint64_t address, uint64_t size, uint32_t flags) {
    uint64_t first = address & ~(kPageSize - 1);
    for (uint64_t page = first; page < address + size; page += kPageSize) {
        if (!Host(page, kPageSize))
            std::abort();
        PageFlags(page) = flags;
    }
}

void FlatMachine::Map(uint64_t address, uint64_t size, uint32_t rights) {
    SetFlags(address, size, kPagePresent | rights);
}

uint32_t& FlatMachine::PageFlags(uint64_t address) {
    if (!Host(address))
        std::abort();
    return flags_[(address - base_) / kPageSize];
}

uint8_t* FlatMachine::Host(uint64_t address, uint64_t size) {
    if (address < base_)
        return nullptr;
    uint64_t offset = address - base_;
    if (offset > size_ || size > size_ - offset)
        return nullptr;
    return memory_.get() + offset;
}

void FlatMachine::Poke(uint64_t address, const void* bytes, size_t size) {
    uint8_t* host = Host(address, size);
    if (!host)
        std::abort();
    std::memcpy(host, bytes, size);
}

void FlatMachine::Poke(uint64_t address, std::initializer_list<uint8_t> bytes) {
    Poke(address, bytes.begin(), bytes.size());
}

void FlatMachine::PlaceCode(uint64_t address, std::initializer_list<uint8_t> bytes) {
    Poke(address, bytes);
    cpu.rip = address - cpu.segments[kCpuSegCs].base;
}

CpuStatus FlatMachine::Run(uint32_t limit) {
    statuses.clear();
    stopCalls_ = 0;
    limit_ = limit;
    plainStop_ = !recordStatuses && !stopWhen && !emptyCaches;
    if (emptyCaches)
        FlatCallbacks::EmptyCaches(this);
    CpuRunCached(&cpu, decodeCache_.get());
    // The run loop stores each status before it calls the stop callback.
    return stopCalls_ ? cpu.lastStatus : kCpuStatusDone;
}

}  // namespace cputest
