#include "remover/engine.h"

#include <cstring>

#include "machine/machine.h"
#include "native/crt.h"
#include "streams/streams.h"

namespace {

// The sliding window of SearchFile: each offset sees 2048 bytes ahead of it.
constexpr uint32_t kSearchWindow = 4096;
constexpr uint32_t kSearchStep = 2048;

// Zero-fills `capacity` bytes of `buffer` and reads up to `length` bytes at
// `position` into it.
bool ReadZeroFilled(ZamtorBasSeekableStream* stream, uint64_t position, uint8_t* buffer,
                    uint32_t capacity, uint64_t length) {
    std::memset(buffer, 0, capacity);
    length = length < capacity ? length : capacity;
    uint32_t count = 0;
    const uint32_t result =
        stream->ReadAt(static_cast<int64_t>(position), buffer, uint32_t(length), &count);
    return result == kResultSuccess || result == kResultShortRead;
}

}  // namespace

TRemover::TRemover() = default;

TRemover::~TRemover() {
    FreeScratch();
    PeFreeHeaders(&headers);
    CrtFree(descriptor_);
}

void TRemover::NotifyScanning() {}

void TRemover::AddScanArea(const char16_t* /*area*/, bool /*atFront*/) {}

uint32_t TRemover::DeleteBesideScanned(const char16_t* /*name*/) {
    return kResultNotSupported;
}

uint32_t TRemover::InstallDescriptor(RemoverDescriptor* descriptor) {
    if (descriptor->stepBudget == 0) {
        descriptor->stepBudget = kRemoverDefaultStepBudget;
    }
    // A size short of the engine part would leave the callbacks outside the copy.
    const size_t size =
        descriptor->size > sizeof(RemoverDescriptor) ? descriptor->size : sizeof(RemoverDescriptor);
    auto* copy = static_cast<RemoverDescriptor*>(CrtAlloc(size));
    if (copy == nullptr) {
        return kResultOutOfMemory;
    }
    std::memcpy(copy, descriptor, size);
    CrtFree(descriptor_);
    descriptor_ = copy;
    descriptorSize_ = size;
    pristine_ = *descriptor;
    return kResultSuccess;
}

uint32_t TRemover::ScanStream(ZamtorBasSeekableStream* scanned) {
    RemoverDescriptor* descriptor = descriptor_;
    if (descriptor == nullptr) {
        return kResultInvalidOperation;
    }
    const int32_t status = descriptor->status;
    FreeScratch();
    std::memset(static_cast<void*>(descriptor), 0, descriptorSize_);
    *descriptor = pristine_;
    descriptor->status = status;

    stream = scanned;
    uint32_t result = ClassifyFile();
    if ((result & 0x80000000u) == 0) {
        descriptor->stream = scanned;
        if (descriptor->OnFileClassified != nullptr) {
            descriptor->OnFileClassified(this, descriptor);
        }
        if (descriptor->action != RemoverActionNothing) {
            NotifyScanning();
        }
        if (descriptor->action == RemoverActionEmulate) {
            result = RunPasses();
        } else if (descriptor->action == RemoverActionHeal ||
                   descriptor->action == RemoverActionDelete) {
            descriptor->status = TaskStatusInfected;
        }
    }

    if (result == kResultNotPeImage || result == kResultWrongFormat) {
        result = kResultSuccess;
    }
    if (descriptor->status == TaskStatusInfected && descriptor->action != RemoverActionDelete) {
        descriptor->action = RemoverActionHeal;
    }
    ForgetFile();
    return result;
}

void TRemover::ForgetFile() {
    std::memset(tailRegions, 0, sizeof tailRegions);
    tailRegionCount = 0;
    std::memset(directoryExtents, 0, sizeof directoryExtents);
    PeFreeHeaders(&headers);
    // The caller closes the stream after the scan; nothing may reach it later.
    stream = nullptr;
}

uint32_t TRemover::RequestRerun() {
    if (machine == nullptr) {
        return kResultInvalidOperation;
    }
    rerunRequested = true;
    return kResultSuccess;
}

void TRemover::FreeScratch() {
    CrtFree(scratch_);
    scratch_ = nullptr;
    scratchSize_ = 0;
}

uint32_t TRemover::SetScratchBuffer(void* buffer, uint32_t size) {
    // The engine owns what it was handed: a second buffer replaces the first.
    if (buffer != scratch_) {
        CrtFree(scratch_);
    }
    scratch_ = buffer;
    scratchSize_ = size;
    return kResultSuccess;
}

uint32_t TRemover::ReadGuestMemory(uint32_t address, void* buffer, uint32_t length) {
    uint32_t count = 0;
    if (process != nullptr) {
        EmuHostReadGuest(process, address, buffer, length, &count, 0);
    }
    return count;
}

uint32_t TRemover::WriteGuestMemory(uint32_t address, const void* data, uint32_t length) {
    uint32_t count = 0;
    if (process != nullptr) {
        EmuHostWriteGuest(process, address, data, length, &count);
    }
    return count;
}

bool TRemover::ReadGuestExact(uint32_t address, void* buffer, uint32_t length) {
    return ReadGuestMemory(address, buffer, length) == length;
}

bool TRemover::SearchFile(SearchPredicate predicate) {
    if (stream == nullptr) {
        return false;
    }
    uint8_t window[kSearchWindow];
    uint64_t left = fileSize;
    uint64_t base = 0;
    if (left == 0 || !ReadZeroFilled(stream, 0, window, kSearchWindow, left)) {
        return false;
    }
    while (true) {
        const uint32_t count = left < kSearchStep ? uint32_t(left) : kSearchStep;
        for (uint32_t i = 0; i < count; ++i) {
            if (predicate(this, window + i, base + i)) {
                return true;
            }
        }
        if (left <= kSearchStep) {
            return false;
        }
        std::memcpy(window, window + kSearchStep, kSearchStep);
        base += kSearchStep;
        left -= kSearchStep;
        if (left > kSearchStep) {
            if (!ReadZeroFilled(stream, base + kSearchStep, window + kSearchStep, kSearchStep,
                                left - kSearchStep)) {
                return false;
            }
        } else {
            std::memset(window + left, 0, kSearchWindow - static_cast<uint32_t>(left));
        }
    }
}

uint32_t TRemover::SectionIndex(uint32_t address, uint32_t base) const {
    const uint32_t count = headers.sections != nullptr ? headers.file->NumberOfSections : 0;
    for (uint32_t i = 0; i < count; ++i) {
        const PeSectionHeader& section = headers.sections[i];
        const uint32_t start = base + section.VirtualAddress;
        if (start <= address && address < start + section.VirtualSize) {
            return i;
        }
    }
    return 0xFFFFFFFF;
}

uint32_t TRemover::SectionIndexOfAddress(uint32_t address) const {
    return SectionIndex(address, imageBase);
}

uint32_t TRemover::FileOffset(uint32_t address, uint32_t base) const {
    const uint32_t index = SectionIndex(address, base);
    if (index == 0xFFFFFFFF) {
        return index;
    }
    const PeSectionHeader& section = headers.sections[index];
    return section.PointerToRawData + address - (base + section.VirtualAddress);
}

uint32_t TRemover::RvaToFileOffset(uint32_t rva) const {
    return FileOffset(rva, 0);
}

uint32_t TRemover::AddressToFileOffset(uint32_t address) const {
    return FileOffset(address, imageBase);
}

uint32_t TRemover::GetTrappedApiId() const {
    // The trap stub is LOCK MOV EBX, imm32: F0 BB and the id.
    if (codeSnapshot[0] != 0xF0 || codeSnapshot[1] != 0xBB) {
        return 0;
    }
    uint32_t id = 0;
    std::memcpy(&id, codeSnapshot + 2, sizeof id);
    return id;
}
