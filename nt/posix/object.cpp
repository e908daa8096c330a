// Symbolic link objects of the namespace.
#include <cstring>

#include "nt/object.h"
#include "nt/posix/kernel.h"

namespace standin {
namespace {

void DestroyLink(Kernel&, Object* object) {
    delete static_cast<SymbolicLink*>(object);
}

ACCESS_MASK MapGenericLinkAccess(ACCESS_MASK access) {
    if ((access & (GENERIC_ALL | MAXIMUM_ALLOWED)) != 0) {
        access |= SYMBOLIC_LINK_ALL_ACCESS;
    }
    if ((access & (GENERIC_READ | GENERIC_EXECUTE)) != 0) {
        access |= SYMBOLIC_LINK_QUERY | READ_CONTROL;
    }
    if ((access & GENERIC_WRITE) != 0) {
        access |= READ_CONTROL;
    }
    return access &
           ~(GENERIC_ALL | GENERIC_EXECUTE | GENERIC_WRITE | GENERIC_READ | MAXIMUM_ALLOWED);
}

}  // namespace

const ObjectType kSymbolicLinkType = {u"SymbolicLink", DestroyLink, nullptr, nullptr};

}  // namespace standin

using namespace standin;

NTSTATUS NTAPI NtCreateSymbolicLinkObject(HANDLE* link, ACCESS_MASK access,
                                          OBJECT_ATTRIBUTES* attributes, UNICODE_STRING* target) {
    if (link == nullptr || attributes == nullptr || target == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    *link = nullptr;
    std::u16string_view name;
    NTSTATUS status = ObjectNameOf(attributes, &name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (target->Length % 2 != 0 || (target->Length != 0 && target->Buffer == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (attributes->RootDirectory != nullptr || name.empty() || name.front() != '\\') {
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    KernelLock lock;
    Kernel& k = lock.k;
    auto* object = new SymbolicLink;
    object->name = CanonicalName(name);
    object->target.assign(target->Buffer, target->Length / 2);
    status = InsertName(k, object);
    if (!NT_SUCCESS(status)) {
        delete object;
        return status;
    }
    if ((attributes->Attributes & OBJ_PERMANENT) != 0) {
        Reference(object);  // kept by the namespace until the machine is restarted
    }
    return InsertHandle(k, object, MapGenericLinkAccess(access), link);
}

NTSTATUS NTAPI NtOpenSymbolicLinkObject(HANDLE* link, ACCESS_MASK access,
                                        OBJECT_ATTRIBUTES* attributes) {
    if (link == nullptr || attributes == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    *link = nullptr;
    std::u16string_view name;
    NTSTATUS status = ObjectNameOf(attributes, &name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    KernelLock lock;
    Resolved resolved;
    status = ResolveName(lock.k, name, true, &resolved);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!resolved.remainder.empty() || resolved.object->unlisted) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (resolved.object->type != &kSymbolicLinkType) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    Reference(resolved.object);
    return InsertHandle(lock.k, resolved.object, MapGenericLinkAccess(access), link);
}

NTSTATUS NTAPI NtQuerySymbolicLinkObject(HANDLE link, UNICODE_STRING* target,
                                         ULONG* returned_length) {
    if (target == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    KernelLock lock;
    Object* object = nullptr;
    ACCESS_MASK access = 0;
    const NTSTATUS status = LookupHandle(lock.k, link, &kSymbolicLinkType, &object, &access);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if ((access & SYMBOLIC_LINK_QUERY) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    const std::u16string& text = static_cast<SymbolicLink*>(object)->target;
    const size_t bytes = text.size() * 2;
    // The NUL is copied when there is room for it, as Windows does.
    if (returned_length != nullptr) {
        *returned_length = static_cast<ULONG>(bytes + 2);
    }
    if (target->MaximumLength < bytes || (bytes != 0 && target->Buffer == nullptr)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(target->Buffer, text.data(), bytes);
    if (target->MaximumLength >= bytes + 2) {
        target->Buffer[text.size()] = 0;
    }
    target->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}
