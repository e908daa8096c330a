// The stand-in's registry: a tree of keys held in memory and kept in two text
// files: $SCOUREX_ROOT/registry/store, the whole tree, and beside it the
// journal, the changes made since, one flushed record each. When the journal
// outgrows the store, the store is rewritten whole (new file, flush, rename)
// and the journal emptied, so that a crash or a full disk leaves the old or
// the new state. The files are read again whenever another process changed
// them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nt/posix/access.h"
#include "nt/posix/kernel.h"
#include "nt/registry.h"

namespace standin {

struct RegistryValue {
    std::u16string name;  // empty for the default value
    ULONG type = REG_NONE;
    ULONG title_index = 0;
    std::string data;
};

struct KeyNode {
    std::u16string name;
    int64_t last_write = 0;
    // Own descriptor; a key without one has its parent's.
    std::optional<Security> security;
    std::vector<std::unique_ptr<KeyNode>> children;  // by upcased name
    std::vector<RegistryValue> values;               // in the order first set
    uint64_t serial = 0;                             // tells a re-created key apart
};

// Registry limits: names as Windows bounds them, data as the store bounds it.
constexpr size_t kMaxKeyNameUnits = 255;
constexpr size_t kMaxValueNameUnits = 16383;
constexpr size_t kMaxValueData = 4u << 20;

// A file as last seen: absent, or its identity.
struct FileIdentity {
    bool present = false;
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t mtime_ns = 0;
    uint64_t size = 0;
};

struct Registry {
    std::unique_ptr<KeyNode> root;  // \Registry
    uint64_t generation = 0;        // bumped whenever the tree is read again
    uint64_t next_serial = 1;
    bool damaged = false;
    std::string error;  // why the store was refused
    // The store file and the journal as last read or written.
    FileIdentity store;
    FileIdentity journal;
    size_t journal_whole = 0;  // bytes of whole records: a cut record after them is dropped
};

// Reads the store again when it changed on disk (or was never read).
void RefreshRegistry(Kernel& k);
// The registry, refreshed; STATUS_REGISTRY_CORRUPT while the store is damaged.
NTSTATUS CurrentRegistry(Kernel& k, Registry** registry);

// Runs `change` on the current tree under the store's lock and, when it
// says it changed something, appends the journal records it left in
// `records`, or writes the whole store when it left none. When `change`
// fails the tree must be as it was; when the fault hook (op, path) or the
// write fails, the tree is read back from disk. `fault_path` is called after
// `change`.
using RegistryChange = std::function<NTSTATUS(Registry&, bool* changed, std::string* records)>;
NTSTATUS ModifyRegistry(Kernel& k, StandInOp op, const RegistryChange& change,
                        const std::function<std::u16string()>& fault_path);

// Puts \Registry into the object namespace.
void AddRegistryObject(Kernel& k);

// Keys: children are found by name ignoring case; the link CurrentControlSet
// below \Registry\Machine\SYSTEM stands for the control set SYSTEM\Select
// names (ControlSet001 by default).
KeyNode* FindChild(KeyNode& parent, std::u16string_view name);
KeyNode* AddChild(Registry& registry, KeyNode& parent, std::u16string name, int64_t now);
// The name a path component stands for below `parent` (the link followed).
std::u16string LinkedName(const std::vector<KeyNode*>& chain, std::u16string_view name);
RegistryValue* FindValue(KeyNode& key, std::u16string_view name);

// "\REGISTRY\MACHINE\..." for a chain of keys from the root.
std::u16string KeyPathText(const std::vector<KeyNode*>& chain);

// The text form: "SCOUREX REGISTRY 1", then per key a "[HKEY_LOCAL_MACHINE\..]"
// or "[HKEY_USERS\..]" line, "!time=", security lines and value lines.
// Parsing adds keys and values into the tree below `root` (created keys get
// `now` unless the text gives a time). False with a message naming the line.
bool ParseRegistryText(std::string_view text, Registry& registry, int64_t now, std::string* error);
// The keys below and including `chain.back()`, after the header line.
std::string FormatRegistryText(const std::vector<KeyNode*>& chain);

// A journal record of the key at the end of `chain` (below \Registry): its
// own lines (they replace its values and security when replayed), its time,
// or its deletion.
enum class JournalKind { Key, Time, Delete };
std::string JournalRecord(JournalKind kind, const std::vector<KeyNode*>& chain);
// Replays the journal's records onto the tree; `whole` is the length of the
// whole records, as a record cut short at the end is left out. False with a
// message naming the line of a damaged record.
bool ReplayJournal(std::string_view text, Registry& registry, int64_t now, size_t* whole,
                   std::string* error);

// Makes sure \Registry, \Registry\Machine and \Registry\User exist.
void EnsureRootKeys(Registry& registry, int64_t now);

}  // namespace standin
