// Registry keys and values: the NT calls over the stand-in's registry tree.
#include "nt/posix/registry.h"

#include <cstdio>
#include <cstring>

#include "nt/posix/names.h"

namespace standin {
namespace {

struct KeyObject : Object {
    KeyObject();
    std::vector<std::u16string> path;  // names below \Registry
    uint64_t serial = 0;
    uint64_t generation = 0;
};

void DestroyKey(Kernel&, Object* object) {
    delete static_cast<KeyObject*>(object);
}

NTSTATUS QueryKeySecurity(Kernel& k, Object* object, Security* security);
NTSTATUS SetKeySecurity(Kernel& k, Object* object, const Security& given,
                        SECURITY_INFORMATION information);

const ObjectType kKeyType = {.name = u"Key",
                             .destroy = DestroyKey,
                             .query_security = QueryKeySecurity,
                             .set_security = SetKeySecurity};
// \Registry in the object namespace: names below it are keys.
const ObjectType kRegistryRootType = {u"KeyRoot", [](Kernel&, Object* object) { delete object; },
                                      nullptr, nullptr};

KeyObject::KeyObject() : Object(&kKeyType) {}

const GenericMapping kKeyMapping = {KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS};

Security MachineDefaultSecurity() {
    Security security;
    security.owner = AdministratorsSid();
    security.group = SystemSid();
    security.dacl_present = true;
    security.dacl = {Ace{ACCESS_ALLOWED_ACE_TYPE, 0, KEY_ALL_ACCESS, AdministratorsSid()},
                     Ace{ACCESS_ALLOWED_ACE_TYPE, 0, KEY_ALL_ACCESS, SystemSid()},
                     Ace{ACCESS_ALLOWED_ACE_TYPE, 0, KEY_READ, EveryoneSid()}};
    return security;
}

// The descriptor a key has: its own, else its nearest ancestor's; a user's
// key below \Registry\User belongs to that user, the rest to Administrators.
Security EffectiveKeySecurity(const std::vector<KeyNode*>& chain) {
    for (size_t i = chain.size(); i-- > 0;) {
        if (chain[i]->security) {
            return *chain[i]->security;
        }
        Sid user;
        if (i == 2 && NamesEqualIgnoringCase(chain[1]->name, u"USER") &&
            ParseSidText(std::string(chain[2]->name.begin(), chain[2]->name.end()), &user)) {
            Security security = MachineDefaultSecurity();
            security.owner = user;
            security.dacl[2] = Ace{ACCESS_ALLOWED_ACE_TYPE, 0, KEY_ALL_ACCESS, user};
            return security;
        }
    }
    return MachineDefaultSecurity();
}

NTSTATUS KeyChainOf(Kernel& k, KeyObject& key, std::vector<KeyNode*>* chain) {
    Registry* registry = nullptr;
    const NTSTATUS status = CurrentRegistry(k, &registry);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    chain->assign(1, registry->root.get());
    for (const std::u16string& name : key.path) {
        KeyNode* child = FindChild(*chain->back(), name);
        if (child == nullptr) {
            return STATUS_KEY_DELETED;
        }
        chain->push_back(child);
    }
    if (key.generation == registry->generation) {
        if (chain->back()->serial != key.serial) {
            return STATUS_KEY_DELETED;  // deleted and made again under the same name
        }
    } else {
        // The store was read again: the key is whatever now has its name.
        key.generation = registry->generation;
        key.serial = chain->back()->serial;
    }
    return STATUS_SUCCESS;
}

// The chain of keys from \Registry to the key a handle stands for.
NTSTATUS KeyChain(Kernel& k, HANDLE handle, ACCESS_MASK needed, std::vector<KeyNode*>* chain) {
    Object* object = nullptr;
    ACCESS_MASK access = 0;
    const NTSTATUS status = LookupHandle(k, handle, &kKeyType, &object, &access);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if ((access & needed) != needed) {
        return STATUS_ACCESS_DENIED;
    }
    return KeyChainOf(k, *static_cast<KeyObject*>(object), chain);
}

// Finds the keys an object name reaches: `chain` the existing ones, `missing`
// the names below them that do not exist (the link followed).
NTSTATUS LocateKey(Kernel& k, const OBJECT_ATTRIBUTES* attributes, std::vector<KeyNode*>* chain,
                   std::vector<std::u16string>* missing) {
    std::u16string_view name;
    NTSTATUS status = ObjectNameOf(attributes, &name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::u16string remainder;
    if (attributes->RootDirectory != nullptr) {
        status = KeyChain(k, attributes->RootDirectory, 0, chain);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (!name.empty() && name.front() == '\\') {
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        }
        remainder = std::u16string(u"\\") + std::u16string(name);
    } else {
        Resolved resolved;
        status = ResolveName(k, name, false, &resolved);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (resolved.object->type != &kRegistryRootType) {
            return STATUS_OBJECT_TYPE_MISMATCH;
        }
        Registry* registry = nullptr;
        status = CurrentRegistry(k, &registry);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        chain->assign(1, registry->root.get());
        remainder = std::move(resolved.remainder);
    }
    // Trailing separators are allowed ("\Registry\Machine\").
    while (!remainder.empty() && remainder.back() == '\\') {
        remainder.pop_back();
    }
    missing->clear();
    size_t at = 0;
    while (at < remainder.size()) {
        const size_t end = std::min(remainder.find('\\', at + 1), remainder.size());
        const std::u16string_view part =
            std::u16string_view(remainder).substr(at + 1, end - at - 1);
        if (part.empty() || part.size() > kMaxKeyNameUnits) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        std::u16string linked = missing->empty() ? LinkedName(*chain, part) : std::u16string(part);
        KeyNode* child = missing->empty() ? FindChild(*chain->back(), linked) : nullptr;
        if (child != nullptr) {
            chain->push_back(child);
        } else {
            missing->push_back(std::move(linked));
        }
        at = end;
    }
    return STATUS_SUCCESS;
}

NTSTATUS InsertKeyHandle(Kernel& k, const std::vector<KeyNode*>& chain, ACCESS_MASK access,
                         HANDLE* handle) {
    auto* key = new KeyObject;
    for (size_t i = 1; i < chain.size(); ++i) {
        key->path.push_back(chain[i]->name);
    }
    key->serial = chain.back()->serial;
    key->generation = k.registry->generation;
    return InsertHandle(k, key, access, handle);
}

// Fills a caller's buffer with a record built whole in `record`; `fixed` is
// the part that must fit for anything to be returned.
NTSTATUS CopyRecord(const std::string& record, size_t fixed, PVOID information, ULONG length,
                    ULONG* result_length) {
    *result_length = static_cast<ULONG>(record.size());
    if (length < fixed) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (information == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    const size_t copied = std::min<size_t>(length, record.size());
    std::memcpy(information, record.data(), copied);
    return copied < record.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

template <typename T>
void Put(std::string* record, size_t offset, T value) {
    std::memcpy(record->data() + offset, &value, sizeof(value));
}

void PutName(std::string* record, std::u16string_view name) {
    record->append(reinterpret_cast<const char*>(name.data()), name.size() * 2);
}

NTSTATUS KeyRecord(const KeyNode& key, KEY_INFORMATION_CLASS information_class, PVOID information,
                   ULONG length, ULONG* result_length) {
    std::string record;
    size_t fixed = 0;
    const ULONG name_bytes = static_cast<ULONG>(key.name.size() * 2);
    switch (information_class) {
        case KeyBasicInformation:
            fixed = offsetof(KEY_BASIC_INFORMATION, Name);
            record.assign(fixed, '\0');
            Put(&record, offsetof(KEY_BASIC_INFORMATION, LastWriteTime), key.last_write);
            Put(&record, offsetof(KEY_BASIC_INFORMATION, NameLength), name_bytes);
            PutName(&record, key.name);
            break;
        case KeyNodeInformation:
            fixed = offsetof(KEY_NODE_INFORMATION, Name);
            record.assign(fixed, '\0');
            Put(&record, offsetof(KEY_NODE_INFORMATION, LastWriteTime), key.last_write);
            Put(&record, offsetof(KEY_NODE_INFORMATION, ClassOffset), ULONG{0xFFFFFFFF});
            Put(&record, offsetof(KEY_NODE_INFORMATION, NameLength), name_bytes);
            PutName(&record, key.name);
            break;
        case KeyFullInformation: {
            fixed = offsetof(KEY_FULL_INFORMATION, Class);
            record.assign(fixed, '\0');
            ULONG max_name = 0;
            for (const auto& child : key.children) {
                max_name = std::max(max_name, static_cast<ULONG>(child->name.size() * 2));
            }
            ULONG max_value_name = 0;
            ULONG max_value_data = 0;
            for (const RegistryValue& value : key.values) {
                max_value_name =
                    std::max(max_value_name, static_cast<ULONG>(value.name.size() * 2));
                max_value_data = std::max(max_value_data, static_cast<ULONG>(value.data.size()));
            }
            Put(&record, offsetof(KEY_FULL_INFORMATION, LastWriteTime), key.last_write);
            Put(&record, offsetof(KEY_FULL_INFORMATION, ClassOffset), ULONG{0xFFFFFFFF});
            Put(&record, offsetof(KEY_FULL_INFORMATION, SubKeys),
                static_cast<ULONG>(key.children.size()));
            Put(&record, offsetof(KEY_FULL_INFORMATION, MaxNameLen), max_name);
            Put(&record, offsetof(KEY_FULL_INFORMATION, Values),
                static_cast<ULONG>(key.values.size()));
            Put(&record, offsetof(KEY_FULL_INFORMATION, MaxValueNameLen), max_value_name);
            Put(&record, offsetof(KEY_FULL_INFORMATION, MaxValueDataLen), max_value_data);
            break;
        }
        default:
            return STATUS_INVALID_INFO_CLASS;
    }
    return CopyRecord(record, fixed, information, length, result_length);
}

NTSTATUS ValueRecord(const RegistryValue& value, KEY_VALUE_INFORMATION_CLASS information_class,
                     PVOID information, ULONG length, ULONG* result_length) {
    std::string record;
    size_t fixed = 0;
    const ULONG name_bytes = static_cast<ULONG>(value.name.size() * 2);
    const ULONG data_bytes = static_cast<ULONG>(value.data.size());
    switch (information_class) {
        case KeyValueBasicInformation:
            fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
            record.assign(fixed, '\0');
            Put(&record, offsetof(KEY_VALUE_BASIC_INFORMATION, NameLength), name_bytes);
            PutName(&record, value.name);
            break;
        case KeyValueFullInformation:
            fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
            record.assign(fixed, '\0');
            Put(&record, offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset),
                static_cast<ULONG>(fixed + name_bytes));
            Put(&record, offsetof(KEY_VALUE_FULL_INFORMATION, DataLength), data_bytes);
            Put(&record, offsetof(KEY_VALUE_FULL_INFORMATION, NameLength), name_bytes);
            PutName(&record, value.name);
            record += value.data;
            break;
        case KeyValuePartialInformation:
            fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
            record.assign(fixed, '\0');
            Put(&record, offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength), data_bytes);
            record += value.data;
            break;
        default:
            return STATUS_INVALID_INFO_CLASS;
    }
    // TitleIndex and Type lead every value record.
    Put(&record, 0, value.title_index);
    Put(&record, 4, value.type);
    return CopyRecord(record, fixed, information, length, result_length);
}

NTSTATUS ValueNameOf(const UNICODE_STRING* name, std::u16string_view* out) {
    if (name == nullptr || name->Buffer == nullptr || name->Length == 0) {
        *out = {};
        return STATUS_SUCCESS;
    }
    if (name->Length % 2 != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    *out = std::u16string_view(name->Buffer, name->Length / 2);
    return out->size() > kMaxValueNameUnits ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

NTSTATUS OpenOrCreate(HANDLE* handle, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                      bool create, ULONG create_options, ULONG* disposition) {
    if (handle == nullptr || attributes == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    *handle = nullptr;
    if (create && (create_options & ~REG_OPTION_BACKUP_RESTORE) != REG_OPTION_NON_VOLATILE) {
        return STATUS_NOT_SUPPORTED;  // volatile keys and links are not kept
    }
    KernelLock lock;
    Kernel& k = lock.k;
    std::vector<KeyNode*> chain;
    std::vector<std::u16string> missing;
    NTSTATUS status = LocateKey(k, attributes, &chain, &missing);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (missing.empty()) {
        ACCESS_MASK granted = 0;
        status =
            AccessCheck(k.token, EffectiveKeySecurity(chain), access, kKeyMapping, 0, &granted);
        if (NT_SUCCESS(status)) {
            status = CheckFault(k, StandInOp::Open, KeyPathText(chain), granted, 0);
        }
        if (NT_SUCCESS(status)) {
            status = InsertKeyHandle(k, chain, granted, handle);
        }
        if (NT_SUCCESS(status) && disposition != nullptr) {
            *disposition = REG_OPENED_EXISTING_KEY;
        }
        return status;
    }
    if (!create || missing.size() > 1) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    ACCESS_MASK unused = 0;
    status = AccessCheck(k.token, EffectiveKeySecurity(chain), KEY_CREATE_SUB_KEY, kKeyMapping, 0,
                         &unused);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The creator gets what it asks for on the new key.
    const ACCESS_MASK mapped = MapGeneric(access & ~MAXIMUM_ALLOWED, kKeyMapping) |
                               ((access & MAXIMUM_ALLOWED) != 0 ? KEY_ALL_ACCESS : 0);
    std::optional<Security> own;
    if (attributes->SecurityDescriptor != nullptr) {
        Security given;
        USHORT control = 0;
        status = ParseDescriptor(attributes->SecurityDescriptor, &given, &control);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        own = EffectiveKeySecurity(chain);
        own->owner = DefaultOwner(k.token);
        SECURITY_INFORMATION parts =
            (control & SE_DACL_PRESENT) != 0 ? DACL_SECURITY_INFORMATION : 0;
        parts |= given.owner ? OWNER_SECURITY_INFORMATION : 0;
        parts |= given.group ? GROUP_SECURITY_INFORMATION : 0;
        status = MergeSecurity(k.token, given, parts, kKeyMapping, &*own);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    const int64_t now = SystemTimeNow();
    std::vector<KeyNode*> made;
    bool created = false;
    status = ModifyRegistry(
        k, StandInOp::Create,
        [&](Registry& registry, bool* changed, std::string* records) {
            // The store may have been read again: find the parent afresh.
            made.clear();
            std::vector<std::u16string> still_missing;
            NTSTATUS found = LocateKey(k, attributes, &made, &still_missing);
            if (!NT_SUCCESS(found)) {
                return found;
            }
            if (still_missing.size() > 1) {
                return STATUS_OBJECT_NAME_NOT_FOUND;
            }
            if (still_missing.size() == 1) {
                made.back()->last_write = now;
                made.push_back(AddChild(registry, *made.back(), std::move(still_missing[0]), now));
                made.back()->security = own;
                created = true;
                *changed = true;
                *records = JournalRecord(JournalKind::Time, {made.begin(), made.end() - 1}) +
                           JournalRecord(JournalKind::Key, made);
            }
            return STATUS_SUCCESS;
        },
        [&]() { return KeyPathText(made); });
    if (NT_SUCCESS(status)) {
        status = InsertKeyHandle(k, made, mapped, handle);
    }
    if (NT_SUCCESS(status) && disposition != nullptr) {
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    return status;
}

// Runs a change on the key of a handle and writes the store: the key's own
// lines go to the journal, or its deletion and its parent's time.
NTSTATUS ChangeKey(HANDLE key, ACCESS_MASK needed, StandInOp op, JournalKind kind,
                   const std::function<NTSTATUS(Registry&, std::vector<KeyNode*>&)>& change) {
    KernelLock lock;
    Kernel& k = lock.k;
    std::vector<KeyNode*> chain;
    NTSTATUS status = KeyChain(k, key, needed, &chain);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::u16string path;
    return ModifyRegistry(
        k, op,
        [&](Registry& registry, bool* changed, std::string* records) {
            // Found again: the store may have been read again meanwhile.
            const NTSTATUS found = KeyChain(k, key, needed, &chain);
            if (!NT_SUCCESS(found)) {
                return found;
            }
            // Before a deletion frees the key.
            path = KeyPathText(chain);
            if (kind == JournalKind::Delete) {
                *records = JournalRecord(kind, chain);
            }
            *changed = true;
            const NTSTATUS status = change(registry, chain);
            if (NT_SUCCESS(status) && kind == JournalKind::Delete) {
                chain.pop_back();
                *records += JournalRecord(JournalKind::Time, chain);
            } else if (NT_SUCCESS(status)) {
                *records = JournalRecord(kind, chain);
            }
            return status;
        },
        [&]() { return path; });
}

NTSTATUS QueryKeySecurity(Kernel& k, Object* object, Security* security) {
    std::vector<KeyNode*> chain;
    const NTSTATUS status = KeyChainOf(k, *static_cast<KeyObject*>(object), &chain);
    if (NT_SUCCESS(status)) {
        *security = EffectiveKeySecurity(chain);
    }
    return status;
}

NTSTATUS SetKeySecurity(Kernel& k, Object* object, const Security& given,
                        SECURITY_INFORMATION information) {
    if ((information & SACL_SECURITY_INFORMATION) != 0) {
        return STATUS_NOT_SUPPORTED;  // keys keep no system ACL
    }
    auto& key = *static_cast<KeyObject*>(object);
    std::u16string path;
    return ModifyRegistry(
        k, StandInOp::SetSecurity,
        [&](Registry&, bool* changed, std::string* records) {
            std::vector<KeyNode*> chain;
            NTSTATUS status = KeyChainOf(k, key, &chain);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            Security security = EffectiveKeySecurity(chain);
            status = MergeSecurity(k.token, given, information, kKeyMapping, &security);
            if (NT_SUCCESS(status)) {
                chain.back()->security = std::move(security);
                path = KeyPathText(chain);
                *changed = true;
                *records = JournalRecord(JournalKind::Key, chain);
            }
            return status;
        },
        [&]() { return path; });
}

// Reads from the key of a handle under the kernel lock.
template <typename Read>
NTSTATUS QueryKey(HANDLE key, ACCESS_MASK needed, const ULONG* result_length, Read read) {
    if (result_length == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    KernelLock lock;
    std::vector<KeyNode*> chain;
    const NTSTATUS status = KeyChain(lock.k, key, needed, &chain);
    return NT_SUCCESS(status) ? read(*chain.back()) : status;
}

}  // namespace

void AddRegistryObject(Kernel& k) {
    auto* root = new Object(&kRegistryRootType);
    root->name = u"\\Registry";
    InsertName(k, root);
}

}  // namespace standin

using namespace standin;

NTSTATUS NTAPI NtOpenKey(HANDLE* key, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes) {
    return OpenOrCreate(key, access, attributes, false, 0, nullptr);
}

NTSTATUS NTAPI NtCreateKey(HANDLE* key, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                           ULONG /*title_index*/, UNICODE_STRING* /*key_class*/,
                           ULONG create_options, ULONG* disposition) {
    return OpenOrCreate(key, access, attributes, true, create_options, disposition);
}

NTSTATUS NTAPI NtQueryKey(HANDLE key, KEY_INFORMATION_CLASS information_class, PVOID information,
                          ULONG length, ULONG* result_length) {
    return QueryKey(key, KEY_QUERY_VALUE, result_length, [&](const KeyNode& node) {
        return KeyRecord(node, information_class, information, length, result_length);
    });
}

NTSTATUS NTAPI NtEnumerateKey(HANDLE key, ULONG index, KEY_INFORMATION_CLASS information_class,
                              PVOID information, ULONG length, ULONG* result_length) {
    return QueryKey(key, KEY_ENUMERATE_SUB_KEYS, result_length, [&](const KeyNode& node) {
        return index >= node.children.size() ? STATUS_NO_MORE_ENTRIES
                                             : KeyRecord(*node.children[index], information_class,
                                                         information, length, result_length);
    });
}

NTSTATUS NTAPI NtQueryValueKey(HANDLE key, UNICODE_STRING* value_name,
                               KEY_VALUE_INFORMATION_CLASS information_class, PVOID information,
                               ULONG length, ULONG* result_length) {
    std::u16string_view name;
    const NTSTATUS status = ValueNameOf(value_name, &name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return QueryKey(key, KEY_QUERY_VALUE, result_length, [&](KeyNode& node) {
        const RegistryValue* value = FindValue(node, name);
        return value == nullptr
                   ? STATUS_OBJECT_NAME_NOT_FOUND
                   : ValueRecord(*value, information_class, information, length, result_length);
    });
}

NTSTATUS NTAPI NtEnumerateValueKey(HANDLE key, ULONG index,
                                   KEY_VALUE_INFORMATION_CLASS information_class, PVOID information,
                                   ULONG length, ULONG* result_length) {
    return QueryKey(key, KEY_QUERY_VALUE, result_length, [&](const KeyNode& node) {
        return index >= node.values.size() ? STATUS_NO_MORE_ENTRIES
                                           : ValueRecord(node.values[index], information_class,
                                                         information, length, result_length);
    });
}

NTSTATUS NTAPI NtSetValueKey(HANDLE key, UNICODE_STRING* value_name, ULONG title_index, ULONG type,
                             const void* data, ULONG data_size) {
    std::u16string_view name;
    NTSTATUS status = ValueNameOf(value_name, &name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (data == nullptr && data_size != 0) {
        return STATUS_ACCESS_VIOLATION;
    }
    if (data_size > kMaxValueData) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const std::string bytes(static_cast<const char*>(data), data_size);
    return ChangeKey(key, KEY_SET_VALUE, StandInOp::Write, JournalKind::Key,
                     [&](Registry&, std::vector<KeyNode*>& chain) {
                         KeyNode& node = *chain.back();
                         RegistryValue* value = FindValue(node, name);
                         if (value == nullptr) {
                             node.values.push_back(RegistryValue{std::u16string(name)});
                             value = &node.values.back();
                         }
                         value->type = type;
                         value->title_index = title_index;
                         value->data = bytes;
                         node.last_write = SystemTimeNow();
                         return STATUS_SUCCESS;
                     });
}

NTSTATUS NTAPI NtDeleteValueKey(HANDLE key, UNICODE_STRING* value_name) {
    std::u16string_view name;
    NTSTATUS status = ValueNameOf(value_name, &name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return ChangeKey(key, KEY_SET_VALUE, StandInOp::Delete, JournalKind::Key,
                     [&](Registry&, std::vector<KeyNode*>& chain) {
                         KeyNode& node = *chain.back();
                         for (auto it = node.values.begin(); it != node.values.end(); ++it) {
                             if (NamesEqualIgnoringCase(it->name, name)) {
                                 node.values.erase(it);
                                 node.last_write = SystemTimeNow();
                                 return STATUS_SUCCESS;
                             }
                         }
                         return STATUS_OBJECT_NAME_NOT_FOUND;
                     });
}

NTSTATUS NTAPI NtDeleteKey(HANDLE key) {
    return ChangeKey(key, DELETE, StandInOp::Delete, JournalKind::Delete,
                     [](Registry&, std::vector<KeyNode*>& chain) {
        // \Registry and its two roots are part of the machine.
        if (chain.size() <= 2 || !chain.back()->children.empty()) {
            return STATUS_CANNOT_DELETE;
        }
        KeyNode& parent = *chain[chain.size() - 2];
        for (auto it = parent.children.begin(); it != parent.children.end(); ++it) {
            if (it->get() == chain.back()) {
                parent.children.erase(it);
                break;
            }
        }
        parent.last_write = SystemTimeNow();
        return STATUS_SUCCESS;
    });
}

NTSTATUS NTAPI NtFlushKey(HANDLE key) {
    // Every change is on disk when its call returns.
    KernelLock lock;
    std::vector<KeyNode*> chain;
    return KeyChain(lock.k, key, 0, &chain);
}

bool StandInRegistryImport(std::string_view text, std::string* error) {
    KernelLock lock;
    Kernel& k = lock.k;
    // Checked whole on a scratch tree first, so a bad line changes nothing.
    Registry scratch;
    const int64_t now = SystemTimeNow();
    if (!ParseRegistryText(text, scratch, now, error)) {
        return false;
    }
    const NTSTATUS status = ModifyRegistry(
        k, StandInOp::Write,
        // The whole store is written: an import is no small change.
        [&](Registry& registry, bool* changed, std::string*) {
            std::string unused;
            ParseRegistryText(text, registry, now, &unused);
            *changed = true;
            return STATUS_SUCCESS;
        },
        []() { return std::u16string(u"\\REGISTRY"); });
    if (!NT_SUCCESS(status)) {
        char code[16];
        std::snprintf(code, sizeof(code), "%08X", static_cast<uint32_t>(status));
        *error = k.registry && k.registry->damaged
                     ? k.registry->error
                     : std::string("the store was not written: ") + code;
        return false;
    }
    return true;
}

bool StandInRegistryExport(std::u16string_view key, std::string* text) {
    KernelLock lock;
    Kernel& k = lock.k;
    std::u16string name = key.empty() ? std::u16string(u"\\Registry") : std::u16string(key);
    UNICODE_STRING string{static_cast<USHORT>(name.size() * 2),
                          static_cast<USHORT>(name.size() * 2), name.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &string, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    std::vector<KeyNode*> chain;
    std::vector<std::u16string> missing;
    if (!NT_SUCCESS(LocateKey(k, &attributes, &chain, &missing)) || !missing.empty()) {
        return false;
    }
    *text = FormatRegistryText(chain);
    return true;
}

std::string StandInRegistryError() {
    KernelLock lock;
    RefreshRegistry(lock.k);
    return lock.k.registry->damaged ? lock.k.registry->error : std::string();
}
