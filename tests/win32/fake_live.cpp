#include "tests/win32/fake_live.h"

#include <cstring>

#include "native/crt.h"
#include "streams/streams.h"

namespace {

FakeLive* Of(void* context) {
    return static_cast<FakeLive*>(context);
}

const char* RootName(W32Root root) {
    switch (root) {
        case W32Root::CurrentUser:
            return "HKCU";
        case W32Root::LocalMachine:
            return "HKLM";
        default:
            return "HKCR";
    }
}

char16_t* HeapCopy(const std::u16string& text) {
    auto* copy = static_cast<char16_t*>(CrtAlloc((text.size() + 1) * sizeof(char16_t)));
    std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(char16_t));
    return copy;
}

void CopyOut(char16_t* out, size_t units, const std::u16string& text) {
    const size_t count = std::min(text.size(), units - 1);
    std::memcpy(out, text.data(), count * sizeof(char16_t));
    out[count] = 0;
}

}  // namespace

std::string Narrow(const std::u16string& text) {
    std::string narrow;
    for (char16_t unit : text) {
        narrow += static_cast<char>(unit);
    }
    return narrow;
}

size_t ReadRegions(const FakeLive::Memory& memory, uint64_t address, void* buffer, size_t count) {
    auto region = memory.upper_bound(address);
    if (region == memory.begin()) {
        return 0;
    }
    --region;
    const uint64_t offset = address - region->first;
    if (offset >= region->second.size()) {
        return 0;
    }
    const size_t available = std::min<size_t>(count, region->second.size() - offset);
    std::memcpy(buffer, region->second.data() + offset, available);
    return available;
}

std::u16string FakeLive::ValueKey(W32Root root, const char16_t* key, const char16_t* name) {
    std::u16string text;
    for (const char* at = RootName(root); *at != 0; ++at) {
        text += static_cast<char16_t>(*at);
    }
    text += u"|";
    text += key;
    if (name != nullptr) {
        text += u"|";
        text += name;
    }
    return text;
}

LiveSystem FakeLive::Bind() {
    LiveSystem live{};
    live.context = this;
    live.objectExists = [](void* context, W32Object kind, const char16_t* name) {
        const auto& set = kind == W32Object::Mutex ? Of(context)->mutexes : Of(context)->events;
        return set.count(name) != 0;
    };
    live.readOwn = [](void* context, uint64_t address, void* buffer, size_t count) {
        return ReadRegions(Of(context)->own, address, buffer, count);
    };
    live.exportAddress = [](void* context, const char16_t* module, const char* name) {
        const auto found = Of(context)->exports.find(Narrow(module) + "!" + name);
        return found != Of(context)->exports.end() ? found->second : uint64_t{0};
    };
    live.readLibraryExport = [](void* context, const char16_t* path, const char* name, void* buffer,
                                size_t count) {
        const auto found = Of(context)->libraryExports.find(Narrow(path) + "!" + name);
        if (found == Of(context)->libraryExports.end()) {
            return size_t{0};
        }
        const size_t available = std::min(count, found->second.size());
        std::memcpy(buffer, found->second.data(), available);
        return available;
    };
    live.walkProcesses = [](void* context, W32ProcessVisit visit, void* data) {
        if (!Of(context)->canWalk) {
            return uint32_t{50};
        }
        for (const Process& process : Of(context)->processes) {
            if (visit(data, {process.id, process.image.c_str(), process.base})) {
                break;
            }
        }
        return uint32_t{0};
    };
    live.openProcess = [](void* context, uint32_t id, W32ProcessReader* reader) {
        for (Process& process : Of(context)->processes) {
            if (process.id == id && process.opens) {
                *reader = {&process.memory,
                           [](void* memory, uint64_t address, void* buffer, size_t count) {
                               return ReadRegions(*static_cast<Memory*>(memory), address, buffer,
                                                  count);
                           }};
                return true;
            }
        }
        return false;
    };
    live.closeProcess = [](void*, W32ProcessReader* reader) { *reader = {}; };
    live.terminateProcess = [](void* context, uint32_t id, uint32_t code) {
        for (const Process& process : Of(context)->processes) {
            if (process.id == id) {
                Of(context)->effects.push_back("terminate " + std::to_string(id) + " " +
                                               std::to_string(code));
                return process.terminateError;
            }
        }
        return uint32_t{87};
    };
    live.windowProcess = [](void* context, const char16_t* windowClass, const char16_t* title) {
        const auto found = Of(context)->windows.find(std::u16string(windowClass) + u"|" + title);
        return found != Of(context)->windows.end() ? found->second : uint32_t{0};
    };
    live.openFile = [](void* context, const char16_t* path) -> ZamtorBasSeekableStream* {
        const auto found = Of(context)->files.find(path);
        if (found == Of(context)->files.end()) {
            return nullptr;
        }
        auto* stream = new ZamtorBasMemoryStream;
        stream->WriteAt(0, found->second.data(), static_cast<uint32_t>(found->second.size()),
                        nullptr);
        return stream;
    };
    live.closeFile = [](void*, ZamtorBasSeekableStream* file) { delete file; };
    live.deleteFile = [](void* context, const char16_t* path) {
        FakeLive* fake = Of(context);
        if (const auto failing = fake->deleteErrors.find(path);
            failing != fake->deleteErrors.end()) {
            fake->effects.push_back("delete failed " + Narrow(path));
            return failing->second;
        }
        if (fake->files.erase(path) == 0) {
            return uint32_t{2};
        }
        fake->effects.push_back("delete " + Narrow(path));
        return uint32_t{0};
    };
    live.deleteAtRestart = [](void* context, const char16_t* path) {
        Of(context)->effects.push_back("delete at restart " + Narrow(path));
        return uint32_t{0};
    };
    live.queryString = [](void* context, W32Root root, const char16_t* key, const char16_t* name,
                          bool remove) -> char16_t* {
        FakeLive* fake = Of(context);
        const auto found = fake->values.find(ValueKey(root, key, name));
        if (found == fake->values.end()) {
            return nullptr;
        }
        char16_t* text = HeapCopy(found->second);
        if (remove) {
            fake->effects.push_back("remove value " + Narrow(found->first));
            fake->values.erase(found);
        }
        return text;
    };
    live.setString = [](void* context, W32Root root, const char16_t* key, const char16_t* name,
                        const char16_t* text) {
        const std::u16string where = ValueKey(root, key, name);
        Of(context)->values[where] = text;
        Of(context)->effects.push_back("set " + Narrow(where) + "=" + Narrow(text));
        return uint32_t{0};
    };
    live.deleteValue = [](void* context, W32Root root, const char16_t* key, const char16_t* name) {
        const std::u16string where = ValueKey(root, key, name);
        Of(context)->effects.push_back("remove value " + Narrow(where));
        return Of(context)->values.erase(where) != 0 ? uint32_t{0} : uint32_t{2};
    };
    live.keyExists = [](void* context, W32Root root, const char16_t* key) {
        return Of(context)->keys.count(ValueKey(root, key, nullptr)) != 0;
    };
    live.enumValue = [](void* context, W32Root root, const char16_t* key, uint32_t index,
                        char16_t* name, char16_t* data) {
        const std::u16string prefix = ValueKey(root, key, nullptr) + u"|";
        uint32_t at = 0;
        for (const auto& [where, text] : Of(context)->values) {
            if (where.compare(0, prefix.size(), prefix) == 0 && at++ == index) {
                CopyOut(name, kW32ValueNameUnits, where.substr(prefix.size()));
                CopyOut(data, kW32ValueDataUnits, text);
                return true;
            }
        }
        return false;
    };
    live.removeService = [](void* context, const char16_t* name) {
        Of(context)->effects.push_back("remove service " + Narrow(name));
        return uint32_t{0};
    };
    live.delay = [](void* context, uint32_t milliseconds) {
        Of(context)->effects.push_back("delay " + std::to_string(milliseconds));
    };
    live.windowsDir = [](void*) { return u"C:\\WINDOWS"; };
    live.systemDir = [](void*) { return u"C:\\WINDOWS\\system32"; };
    return live;
}
