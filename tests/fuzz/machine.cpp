// The machine's memory, handle and path libraries driven by an operation
// stream: each operation is a byte choosing it and the bytes after it as its
// arguments, all on one process of a hand-built machine.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "machine/objects.h"
#include "machine/vfs.h"
#include "machine/vm.h"
#include "tests/machine/support/test_machine.h"

namespace {

// Lengths stay small enough that one input runs in milliseconds.
constexpr uint64_t kMostLength = 0x20000;
constexpr uint32_t kMostText = 300;

class Operations {
public:
    Operations(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool More() const { return at_ < size_; }
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t Word() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value |= uint32_t(Byte()) << (8 * i);
        }
        return value;
    }
    // Mostly addresses near the low allocations, so that operations meet.
    uint64_t Address() {
        const uint32_t word = Word();
        return (word & 1) ? word : 0x10000 + (word & 0x3FFFFE);
    }
    uint64_t Length() { return Word() % kMostLength; }
    // A text up to a NUL or kMostText bytes.
    std::string Text() {
        std::string text;
        while (More() && text.size() < kMostText) {
            const char c = static_cast<char>(Byte());
            if (c == 0) {
                break;
            }
            text.push_back(c);
        }
        return text;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

constexpr uint32_t kProtections[] = {PAGE_NOACCESS, PAGE_READONLY, PAGE_READWRITE,
                                     PAGE_EXECUTE_READWRITE, PAGE_READWRITE | PAGE_GUARD,
                                     PAGE_EXECUTE_WRITECOPY, 0x3};
constexpr uint32_t kAllocations[] = {MEM_RESERVE, MEM_COMMIT, MEM_RESERVE | MEM_COMMIT,
                                     MEM_RESERVE | MEM_TOP_DOWN, MEM_COMMIT | MEM_DECOMMIT};
constexpr uint8_t kTypes[] = {kEmuTypeEvent, kEmuTypeMutant, kEmuTypeSemaphore, kEmuTypeKey,
                              kEmuTypeSection, 0, 200};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    machinetest::TestMachine test(256);
    test.CreateFileSystem();
    EmuProcess* process = test.NewProcess();
    EmuProcess* other = test.NewProcess();
    CpuContext* cpu = &test.NewThread(process)->context;
    std::strcpy(process->currentDirectory, "C:\\WINDOWS\\");
    std::vector<uint64_t> handles;
    Operations op(data, size);
    char path[kVfsPathCapacity];
    while (op.More()) {
        switch (op.Byte() % 14) {
            case 0: {
                uint64_t base = op.Address();
                const uint64_t reserve = op.Length();
                const uint64_t commit = op.Length();
                const uint32_t type = kAllocations[op.Byte() % std::size(kAllocations)];
                EmuVmAllocate(process, &base, reserve, commit, type,
                              kProtections[op.Byte() % std::size(kProtections)]);
                break;
            }
            case 1: {
                const uint64_t address = op.Address();
                const uint64_t length = op.Length();
                EmuVmFree(process, address, length, (op.Byte() & 1) ? MEM_RELEASE : MEM_DECOMMIT);
                break;
            }
            case 2: {
                const uint64_t address = op.Address();
                const uint64_t length = op.Length();
                EmuGuestMemset(cpu, address, length, op.Byte());
                break;
            }
            case 3: {
                const uint64_t to = op.Address();
                const uint64_t from = op.Address();
                const uint64_t length = op.Length();
                if (op.Byte() & 1) {
                    EmuGuestCopy(cpu, to, from, length);
                } else {
                    EmuGuestMove(cpu, to, from, length);
                }
                break;
            }
            case 4: {
                const uint64_t first = op.Address();
                const uint64_t second = op.Address();
                int32_t sign = 0;
                EmuGuestCompare(cpu, first, second, op.Length(), &sign);
                break;
            }
            case 5: {
                char text[512];
                uint32_t stored = 0;
                const GuestStringMode modes[] = {kGuestString8To16, kGuestString8, kGuestString16,
                                                 kGuestString16To8};
                const uint64_t address = op.Address();
                EmuReadGuestString(cpu, modes[op.Byte() % 4], address, op.Byte() * 2u, text,
                                   &stored);
                break;
            }
            case 6: {
                const uint64_t address = op.Address();
                const uint64_t length = op.Length();
                uint64_t match = 0;
                EmuGuestMemchr(cpu, address, length, op.Byte(), &match);
                break;
            }
            case 7: {
                EmuObject* object = EmuObjectCreate(test.machine, nullptr,
                                                    kTypes[op.Byte() % std::size(kTypes)], 64);
                uint64_t handle = 0;
                if (object != nullptr) {
                    if (EmuHandleInsert(process, object, op.Word(), op.Byte() & 0x3, 0, &handle) ==
                        STATUS_SUCCESS) {
                        handles.push_back(handle);
                    } else {
                        EmuObjectDereference(test.machine, object);
                    }
                }
                break;
            }
            case 8: {
                const uint64_t handle = handles.empty() || (op.Byte() & 1)
                                            ? op.Word()
                                            : handles[op.Byte() % handles.size()];
                EmuHandleClose(process, handle);
                break;
            }
            case 9: {
                const uint64_t handle = handles.empty() || (op.Byte() & 1)
                                            ? op.Word()
                                            : handles[op.Byte() % handles.size()];
                uint64_t copy = 0;
                EmuProcess* target = (op.Byte() & 1) ? other : process;
                if (EmuDuplicateHandle(process, handle, target, &copy, op.Word(), op.Byte() & 0x3,
                                       op.Byte() & 0x7) == STATUS_SUCCESS &&
                    target == process) {
                    handles.push_back(copy);
                }
                break;
            }
            case 10: {
                const uint32_t flags = op.Word() & 0x7FF;
                EmuVfsNormalizePath(process, op.Text().c_str(), flags, path, sizeof path);
                break;
            }
            case 11:
                EmuVfsCreateDirectory(process, op.Text().c_str());
                break;
            case 12:
                EmuVfsRemoveDirectory(process, op.Text().c_str());
                break;
            default: {
                VfsNodeInfo info;
                EmuVfsQueryNode(process, op.Text().c_str(), &info);
                break;
            }
        }
    }
    return 0;
}
