// The registry tree and its store file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "nt/posix/host.h"
#include "nt/posix/names.h"
#include "nt/posix/registry.h"

namespace standin {
namespace {

// The registry's files, opened relative to their folder and never through a
// link (see OpenMachineFolder).
constexpr char kFolder[] = "registry";
constexpr char kStore[] = "store";
constexpr char kJournal[] = "journal";
constexpr char kNextStore[] = "store.new";
constexpr char kLock[] = "lock";

// A file of the registry as a message names it: escaped as every host
// text said on stderr is.
std::string PathOf(const Kernel& k, const char* name) {
    return ShownHostText(k.root + "/" + kFolder + "/" + name);
}

// The journal is folded into the store once it is larger than the store and
// than this.
constexpr uint64_t kJournalMinimum = 1u << 20;

// A link in the registry's place is said, as nothing writes through it.
NTSTATUS WriteFailure(const Kernel& k, const char* name, int error) {
    if (error == ELOOP) {
        std::fprintf(stderr, "scourex: the registry is not written: %s: %s\n",
                     PathOf(k, name).c_str(), HostErrorText(error).c_str());
    }
    const NTSTATUS status = StatusFromErrno(error);
    return status == STATUS_DISK_FULL ? status : STATUS_REGISTRY_IO_FAILED;
}

bool ReadWhole(int fd, std::string* text) {
    text->clear();
    char chunk[65536];
    while (true) {
        const ssize_t got = read(fd, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        text->append(chunk, static_cast<size_t>(got));
    }
}

void Remember(FileIdentity& file, const struct stat& st) {
    file.present = true;
    file.dev = st.st_dev;
    file.ino = st.st_ino;
    file.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    file.size = static_cast<uint64_t>(st.st_size);
}

// Whether the registry folder's file `name` is still the one last seen (or
// still absent).
bool Unchanged(const UniqueFd& folder, const FileIdentity& file, const char* name) {
    struct stat st {};
    if (!folder.valid() || fstatat(folder.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return !file.present;
    }
    return file.present && file.dev == st.st_dev && file.ino == st.st_ino &&
           file.mtime_ns ==
               static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec &&
           file.size == static_cast<uint64_t>(st.st_size);
}

// Reads a whole file of the registry's folder; false with the reason when it
// exists and cannot be read. An absent file is empty.
bool ReadFile(const Kernel& k, const char* name, FileIdentity* identity, std::string* text,
              std::string* error) {
    *identity = FileIdentity{};
    text->clear();
    const UniqueFd folder = OpenMachineFolder(k, kFolder, false);
    UniqueFd fd(folder.valid() ? openat(folder.get(), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                               : -1);
    struct stat st {};
    if (!fd.valid()) {
        if (errno == ENOENT) {
            return true;
        }
        *error = HostErrorText(errno);
        if (folder.valid() && fstatat(folder.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            Remember(*identity, st);  // reported once, not at every call
        }
        return false;
    }
    if (fstat(fd.get(), &st) != 0 || !ReadWhole(fd.get(), text)) {
        *error = std::strerror(errno);
        return false;
    }
    Remember(*identity, st);
    return true;
}

// HKEY_CURRENT_USER of the stand-in user always exists, as a loaded hive does.
void EnsureUserKey(const Kernel& k, Registry& registry, int64_t now) {
    KeyNode* users = FindChild(*registry.root, u"USER");
    const std::string sid = SidText(k.token.user);
    const std::u16string name(sid.begin(), sid.end());
    if (FindChild(*users, name) == nullptr) {
        AddChild(registry, *users, name, now);
    }
}

// Reads the store and replays the journal into a fresh tree. A file that
// cannot be read or parsed is reported once and left as it is; registry
// calls fail until it is mended.
void Load(Kernel& k, Registry& registry) {
    registry.root.reset();
    registry.store = registry.journal = FileIdentity{};
    registry.journal_whole = 0;
    registry.damaged = false;
    registry.error.clear();
    ++registry.generation;
    // A machine folder that is not used has no registry to read.
    if (k.root.empty()) {
        registry.damaged = true;
        registry.error =
            "the registry is not read: the machine folder is not used: " + k.root_refusal +
            "; registry calls fail until it is mended";
        std::fprintf(stderr, "scourex: %s\n", registry.error.c_str());
        return;
    }
    const int64_t now = SystemTimeNow();
    std::string path = PathOf(k, kStore);
    std::string text;
    std::string error;
    bool loaded = ReadFile(k, kStore, &registry.store, &text, &error);
    if (loaded && registry.store.present) {
        loaded = ParseRegistryText(text, registry, now, &error);
    } else if (loaded) {
        EnsureRootKeys(registry, now);
    }
    if (loaded) {
        path = PathOf(k, kJournal);
        loaded = ReadFile(k, kJournal, &registry.journal, &text, &error) &&
                 ReplayJournal(text, registry, now, &registry.journal_whole, &error);
    }
    if (loaded) {
        EnsureUserKey(k, registry, now);
        return;
    }
    registry.root.reset();
    registry.damaged = true;
    registry.error = "the registry store " + path + " cannot be used (" + ShownHostText(error) +
                     "); it is left as it is and registry calls fail until it is mended";
    std::fprintf(stderr, "scourex: %s\n", registry.error.c_str());
}

NTSTATUS WriteStore(Kernel& k, int folder, Registry& registry) {
    const std::string text = FormatRegistryText({registry.root.get()});
    UniqueFd fd(
        openat(folder, kNextStore, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        return WriteFailure(k, kNextStore, errno);
    }
    if (!WriteWhole(fd.get(), text)) {
        const int error = errno;
        unlinkat(folder, kNextStore, 0);
        return WriteFailure(k, kNextStore, error);
    }
    struct stat st {};
    if (fsync(fd.get()) != 0 || fstat(fd.get(), &st) != 0) {
        const int error = errno;
        unlinkat(folder, kNextStore, 0);
        return WriteFailure(k, kNextStore, error);
    }
    fd.reset();
    if (renameat(folder, kNextStore, folder, kStore) != 0) {
        const int error = errno;
        unlinkat(folder, kNextStore, 0);
        return WriteFailure(k, kStore, error);
    }
    Remember(registry.store, st);
    // The rename itself must reach the disk before the change counts as made.
    if (fsync(folder) != 0) {
        return WriteFailure(k, kStore, errno);
    }
    // Everything the journal held is in the store now. Should the journal
    // outlive a crash here, its records only make again the changes the
    // store already has.
    if (registry.journal.present && unlinkat(folder, kJournal, 0) == 0) {
        registry.journal = FileIdentity{};
        registry.journal_whole = 0;
        fsync(folder);
    }
    return STATUS_SUCCESS;
}

// Appends the records and flushes them; a failed append is cut off again.
NTSTATUS AppendJournal(Kernel& k, int folder, Registry& registry, const std::string& records) {
    UniqueFd fd(openat(folder, kJournal, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        return WriteFailure(k, kJournal, errno);
    }
    // A record cut short by a crash goes before the next is written.
    const off_t start = static_cast<off_t>(registry.journal_whole);
    int error = ftruncate(fd.get(), start) == 0 ? 0 : errno;
    size_t done = 0;
    while (error == 0 && done < records.size()) {
        const ssize_t put = pwrite(fd.get(), records.data() + done, records.size() - done,
                                   start + static_cast<off_t>(done));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            error = put < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<size_t>(put);
    }
    struct stat st {};
    if (error == 0 && (fsync(fd.get()) != 0 || fstat(fd.get(), &st) != 0)) {
        error = errno;
    }
    if (error != 0) {
        if (ftruncate(fd.get(), start) == 0 && fstat(fd.get(), &st) == 0) {
            Remember(registry.journal, st);
        }
        return WriteFailure(k, kJournal, error);
    }
    if (!registry.journal.present && fsync(folder) != 0) {
        // A new journal's name must reach the disk too: its records are cut
        // off again, as any that did not.
        error = errno;
        if (ftruncate(fd.get(), start) == 0 && fstat(fd.get(), &st) == 0) {
            Remember(registry.journal, st);
        }
        return WriteFailure(k, kJournal, error);
    }
    Remember(registry.journal, st);
    registry.journal_whole = static_cast<size_t>(start) + records.size();
    return STATUS_SUCCESS;
}

}  // namespace

void RefreshRegistry(Kernel& k) {
    if (!k.registry) {
        k.registry = std::make_unique<Registry>();
    }
    Registry& registry = *k.registry;
    const UniqueFd folder = OpenMachineFolder(k, kFolder, false);
    const bool unchanged = k.root.empty() || (Unchanged(folder, registry.store, kStore) &&
                                              Unchanged(folder, registry.journal, kJournal));
    if ((registry.root || registry.damaged) && unchanged) {
        return;
    }
    Load(k, registry);
}

NTSTATUS CurrentRegistry(Kernel& k, Registry** registry) {
    RefreshRegistry(k);
    *registry = k.registry.get();
    return k.registry->damaged ? STATUS_REGISTRY_CORRUPT : STATUS_SUCCESS;
}

NTSTATUS ModifyRegistry(Kernel& k, StandInOp op, const RegistryChange& change,
                        const std::function<std::u16string()>& fault_path) {
    if (k.root.empty()) {
        return STATUS_REGISTRY_IO_FAILED;
    }
    const UniqueFd folder = OpenMachineFolder(k, kFolder, true);
    if (!folder.valid()) {
        return WriteFailure(k, "", errno);
    }
    // Serialises writers of every process using this machine.
    UniqueFd lock(openat(folder.get(), kLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock.valid()) {
        return WriteFailure(k, kLock, errno);
    }
    while (flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            return WriteFailure(k, kLock, errno);
        }
    }
    Registry* registry = nullptr;
    NTSTATUS status = CurrentRegistry(k, &registry);
    if (NT_SUCCESS(status)) {
        bool changed = false;
        std::string records;
        status = change(*registry, &changed, &records);
        if (!NT_SUCCESS(status) || !changed) {
            return status;
        }
        status = CheckFault(k, op, fault_path(), 0, 0);
        if (NT_SUCCESS(status)) {
            const uint64_t journal = registry->journal_whole + records.size();
            const bool append =
                !records.empty() && (journal <= kJournalMinimum || journal <= registry->store.size);
            status = append ? AppendJournal(k, folder.get(), *registry, records)
                            : WriteStore(k, folder.get(), *registry);
        }
        if (!NT_SUCCESS(status)) {
            Load(k, *registry);  // back to what the disk holds
        }
    }
    return status;
}

KeyNode* FindChild(KeyNode& parent, std::u16string_view name) {
    const auto found =
        std::lower_bound(parent.children.begin(), parent.children.end(), name,
                         [](const std::unique_ptr<KeyNode>& child, std::u16string_view wanted) {
                             return CompareNamesIgnoringCase(child->name, wanted) < 0;
                         });
    if (found == parent.children.end() || !NamesEqualIgnoringCase((*found)->name, name)) {
        return nullptr;
    }
    return found->get();
}

KeyNode* AddChild(Registry& registry, KeyNode& parent, std::u16string name, int64_t now) {
    auto child = std::make_unique<KeyNode>();
    child->name = std::move(name);
    child->last_write = now;
    child->serial = registry.next_serial++;
    const auto at = std::lower_bound(
        parent.children.begin(), parent.children.end(), child->name,
        [](const std::unique_ptr<KeyNode>& existing, const std::u16string& wanted) {
            return CompareNamesIgnoringCase(existing->name, wanted) < 0;
        });
    return parent.children.insert(at, std::move(child))->get();
}

std::u16string LinkedName(const std::vector<KeyNode*>& chain, std::u16string_view name) {
    if (chain.size() != 3 || !NamesEqualIgnoringCase(chain[1]->name, u"MACHINE") ||
        !NamesEqualIgnoringCase(chain[2]->name, u"SYSTEM") ||
        !NamesEqualIgnoringCase(name, u"CurrentControlSet")) {
        return std::u16string(name);
    }
    uint32_t current = 1;
    if (KeyNode* select = FindChild(*chain[2], u"Select"); select != nullptr) {
        const RegistryValue* value = FindValue(*select, u"Current");
        uint32_t chosen = 0;
        if (value != nullptr && value->type == REG_DWORD && value->data.size() == 4) {
            std::memcpy(&chosen, value->data.data(), 4);
        }
        if (chosen >= 1 && chosen <= 999) {
            current = chosen;
        }
    }
    char text[24];
    std::snprintf(text, sizeof(text), "ControlSet%03u", current);
    std::u16string linked;
    for (const char* c = text; *c != '\0'; ++c) {
        linked.push_back(static_cast<char16_t>(*c));
    }
    return linked;
}

RegistryValue* FindValue(KeyNode& key, std::u16string_view name) {
    for (RegistryValue& value : key.values) {
        if (NamesEqualIgnoringCase(value.name, name)) {
            return &value;
        }
    }
    return nullptr;
}

std::u16string KeyPathText(const std::vector<KeyNode*>& chain) {
    std::u16string path;
    for (const KeyNode* node : chain) {
        path += u'\\';
        path += node->name;
    }
    return path;
}

void EnsureRootKeys(Registry& registry, int64_t now) {
    if (!registry.root) {
        registry.root = std::make_unique<KeyNode>();
        registry.root->name = u"REGISTRY";
        registry.root->last_write = now;
        registry.root->serial = registry.next_serial++;
    }
    for (const std::u16string_view name :
         {std::u16string_view(u"MACHINE"), std::u16string_view(u"USER")}) {
        if (FindChild(*registry.root, name) == nullptr) {
            AddChild(registry, *registry.root, std::u16string(name), now);
        }
    }
}

}  // namespace standin
