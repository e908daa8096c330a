// Named objects of the object namespace: symbolic links.
#pragma once

#include "nt/nt.h"

extern "C" {

constexpr ACCESS_MASK SYMBOLIC_LINK_QUERY = 0x0001;
constexpr ACCESS_MASK SYMBOLIC_LINK_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | 0x0001;

// A link lives while a handle to it is open unless OBJ_PERMANENT is given.
NTSTATUS NTAPI NtCreateSymbolicLinkObject(HANDLE* link, ACCESS_MASK access,
                                          OBJECT_ATTRIBUTES* attributes, UNICODE_STRING* target);
NTSTATUS NTAPI NtOpenSymbolicLinkObject(HANDLE* link, ACCESS_MASK access,
                                        OBJECT_ATTRIBUTES* attributes);
// Copies the target into `target` (MaximumLength is its capacity in bytes);
// STATUS_BUFFER_TOO_SMALL when it does not fit. `returned_length` gets the
// bytes the target needs.
NTSTATUS NTAPI NtQuerySymbolicLinkObject(HANDLE link, UNICODE_STRING* target,
                                         ULONG* returned_length);

}  // extern "C"
