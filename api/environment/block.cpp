#include "api/environment/block.h"

#include "api/startup/guest.h"

using namespace startup;

namespace {

char16_t AsciiLower(char16_t unit) {
    const auto low = static_cast<uint8_t>(unit);
    return low >= 'A' && low <= 'Z' ? static_cast<char16_t>(low + 32) : static_cast<char16_t>(low);
}

bool SameName(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i]))
            return false;
    }
    return true;
}

}  // namespace

bool EnvironmentBlock::Find(std::string_view name, std::u16string_view* value) const {
    for (const std::u16string& entry : entries) {
        if (entry.size() <= name.size() || entry[name.size()] != u'=')
            continue;
        bool same = true;
        for (size_t i = 0; i < name.size() && same; ++i)
            same = AsciiLower(entry[i]) == AsciiLower(static_cast<uint8_t>(name[i]));
        if (same) {
            *value = std::u16string_view(entry).substr(name.size() + 1);
            return true;
        }
    }
    return false;
}

bool EnvironmentBlock::Remove(std::u16string_view name) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        const size_t equals = it->find(u'=', 1);
        if (SameName(std::u16string_view(*it).substr(0, equals), name)) {
            entries.erase(it);
            return true;
        }
    }
    return false;
}

std::vector<uint8_t> EnvironmentBlock::Serialise() const {
    std::vector<uint8_t> bytes;
    for (const std::u16string& entry : entries) {
        AppendUnits(&bytes, entry, true);
        bytes.insert(bytes.end(), 2, 0);
    }
    bytes.insert(bytes.end(), 2, 0);
    return bytes;
}

CpuStatus ReadEnvironmentBlock(CpuContext* context, EnvironmentBlock* block) {
    block->entries.clear();
    const EmuProcess* process = ApiCallerProcess(context);
    const uint64_t units = process->environment ? process->environmentSize / 2 : 0;
    std::u16string copy(units, u'\0');
    if (units) {
        if (CpuStatus status = Read(context, process->environment, static_cast<uint32_t>(2 * units), copy.data()))
            return status;
    }
    size_t start = 0;
    while (start < copy.size()) {
        size_t end = copy.find(u'\0', start);
        if (end == std::u16string::npos)
            end = copy.size();
        if (end == start)
            break;
        block->entries.push_back(copy.substr(start, end - start));
        start = end + 1;
    }
    return 0;
}

std::string NarrowUnits(std::u16string_view text) {
    std::string out(text.size(), '\0');
    for (size_t i = 0; i < text.size(); ++i)
        out[i] = static_cast<char>(text[i]);
    return out;
}

void AppendUnits(std::vector<uint8_t>* out, std::u16string_view text, bool wide) {
    for (char16_t unit : text) {
        out->push_back(static_cast<uint8_t>(unit));
        if (wide)
            out->push_back(static_cast<uint8_t>(unit >> 8));
    }
}
