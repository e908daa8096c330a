// The registry store's text, as the loader reads it: whatever parses is
// written back, and the written text reads back to the same text; the same
// tree written as journal records replays to the same text too.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "nt/posix/registry.h"

namespace {

constexpr int64_t kNow = 133000000000000000;  // a fixed time keeps runs repeatable

bool Load(std::string_view text, standin::Registry* registry) {
    std::string error;
    if (standin::ParseRegistryText(text, *registry, kNow, &error)) {
        return true;
    }
    // A refusal names the line it stopped at.
    if (error.empty()) {
        std::abort();
    }
    return false;
}

// Journal records of every key below \Registry, parents first.
void Journal(std::vector<standin::KeyNode*>& chain, std::string* out) {
    if (chain.size() > 1) {
        *out += standin::JournalRecord(standin::JournalKind::Key, chain);
    }
    for (const auto& child : chain.back()->children) {
        chain.push_back(child.get());
        Journal(chain, out);
        chain.pop_back();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    standin::Registry first;
    if (!Load(std::string_view(reinterpret_cast<const char*>(data), size), &first)) {
        return 0;
    }
    const std::string written = standin::FormatRegistryText({first.root.get()});
    standin::Registry second;
    if (!Load(written, &second) || standin::FormatRegistryText({second.root.get()}) != written) {
        std::abort();
    }
    std::vector<standin::KeyNode*> chain{first.root.get()};
    std::string journal;
    Journal(chain, &journal);
    standin::Registry replayed;
    standin::EnsureRootKeys(replayed, kNow);
    size_t whole = 0;
    std::string error;
    if (!standin::ReplayJournal(journal, replayed, kNow, &whole, &error) ||
        whole != journal.size() || standin::FormatRegistryText({replayed.root.get()}) != written) {
        std::abort();
    }
    return 0;
}
