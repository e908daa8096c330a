// Events, waits, delays, the system time, pending I/O and critical sections.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include "nt/file.h"
#include "nt/posix/file.h"
#include "nt/posix/host.h"
#include "nt/posix/kernel.h"
#include "nt/sync.h"

namespace standin {
namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks again at a request that has no input to poll (a
// keyboard whose process is not in the terminal's foreground).
constexpr auto kRecheck = std::chrono::milliseconds(100);
// Time-outs beyond this are waited for as if for ever.
constexpr double kLongestWait100ns = 1e17;  // some 300 years

struct EventObject : Object {
    EventObject();
    bool synchronization = false;
    bool signalled = false;
};

void SetEventSignal(Kernel& k, Object* object, bool signalled) {
    static_cast<EventObject*>(object)->signalled = signalled;
    if (signalled) {
        SignalChanged(k);
    }
}

bool EventSignalled(Kernel&, Object* object) {
    return static_cast<EventObject*>(object)->signalled;
}

void AcquireEvent(Kernel&, Object* object) {
    auto* event = static_cast<EventObject*>(object);
    if (event->synchronization) {
        event->signalled = false;
    }
}

const ObjectType kEventType = {.name = u"Event",
                               .destroy = [](Kernel&, Object* object) { delete object; },
                               .set_signal = SetEventSignal,
                               .signalled = EventSignalled,
                               .acquire = AcquireEvent};

EventObject::EventObject() : Object(&kEventType) {}

const GenericMapping kEventMapping = {READ_CONTROL | EVENT_QUERY_STATE,
                                      READ_CONTROL | EVENT_MODIFY_STATE, READ_CONTROL | SYNCHRONIZE,
                                      EVENT_ALL_ACCESS};

NTSTATUS LookupEvent(Kernel& k, HANDLE handle, ACCESS_MASK needed, EventObject** event) {
    Object* object = nullptr;
    ACCESS_MASK access = 0;
    const NTSTATUS status = LookupHandle(k, handle, &kEventType, &object, &access);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *event = static_cast<EventObject*>(object);
    return (access & needed) == needed ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

NTSTATUS ChangeEvent(HANDLE handle, LONG* previous, bool signalled) {
    KernelLock lock;
    EventObject* event = nullptr;
    const NTSTATUS status = LookupEvent(lock.k, handle, EVENT_MODIFY_STATE, &event);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (previous != nullptr) {
        *previous = event->signalled ? 1 : 0;
    }
    SetEventSignal(lock.k, event, signalled);
    return STATUS_SUCCESS;
}

// When a time-out ends, scaled by the delay scale; none waits for ever.
std::optional<Clock::time_point> Deadline(const Kernel& k, const LARGE_INTEGER* timeout) {
    if (timeout == nullptr) {
        return std::nullopt;
    }
    const int64_t value = timeout->QuadPart;
    double wait = 0;
    if (value < 0) {
        wait = -static_cast<double>(value);
    } else if (const int64_t now = SystemTimeNow(); value > now) {
        wait = static_cast<double>(value - now);
    }
    wait *= k.delay_scale;
    if (wait > kLongestWait100ns) {
        return std::nullopt;
    }
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double, std::nano>(wait * 100));
}

bool Waits(const PendingIo& request, const std::vector<Object*>& objects) {
    return std::any_of(objects.begin(), objects.end(), [&](const Object* object) {
        return object == request.event || object == request.file;
    });
}

// Lets the pending requests of the waited objects complete from input.
void AdvancePending(Kernel& k, const std::vector<Object*>& objects, std::vector<int>* fds,
                    bool* unpolled) {
    std::vector<PendingIo*> relevant;
    for (const auto& request : k.pending) {
        if (Waits(*request, objects)) {
            relevant.push_back(request.get());
        }
    }
    for (PendingIo* request : relevant) {
        const bool still = std::any_of(k.pending.begin(), k.pending.end(),
                                       [&](const auto& held) { return held.get() == request; });
        if (still) {
            request->Advance(k);
        }
    }
    fds->clear();
    *unpolled = false;
    for (const auto& request : k.pending) {
        if (!Waits(*request, objects)) {
            continue;
        }
        if (request->input_fd < 0) {
            *unpolled = true;
        } else if (std::find(fds->begin(), fds->end(), request->input_fd) == fds->end()) {
            fds->push_back(request->input_fd);
        }
    }
}

// Sleeps until something may have changed: host input, a signal from
// another thread, or the deadline.
void Sleep(KernelLock& lock, const std::vector<int>& fds, bool unpolled,
           const std::optional<Clock::time_point>& deadline) {
    Kernel& k = lock.k;
    std::optional<Clock::time_point> until = deadline;
    if (unpolled && (!until || *until > Clock::now() + kRecheck)) {
        until = Clock::now() + kRecheck;
    }
    if (fds.empty()) {
        if (until) {
            k.changed.wait_until(lock.guard(), *until);
        } else {
            k.changed.wait(lock.guard());
        }
        return;
    }
    if (k.wake_fd < 0) {
        k.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    std::vector<pollfd> polled;
    for (const int fd : fds) {
        polled.push_back({fd, POLLIN, 0});
    }
    if (k.wake_fd >= 0) {
        polled.push_back({k.wake_fd, POLLIN, 0});
    }
    int timeout_ms = -1;
    if (until) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
        timeout_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    }
    lock.guard().unlock();
    poll(polled.data(), polled.size(), timeout_ms);
    lock.guard().lock();
    if (k.wake_fd >= 0) {
        uint64_t drained = 0;
        while (read(k.wake_fd, &drained, sizeof(drained)) > 0) {
        }
    }
}

NTSTATUS Wait(KernelLock& lock, const std::vector<Object*>& objects, bool all,
              const std::optional<Clock::time_point>& deadline) {
    Kernel& k = lock.k;
    for (Object* object : objects) {
        Reference(object);  // kept while the lock is given up
    }
    NTSTATUS result = STATUS_TIMEOUT;
    std::vector<int> fds;
    bool unpolled = false;
    while (true) {
        AdvancePending(k, objects, &fds, &unpolled);
        const auto signalled = [&](Object* object) { return object->type->signalled(k, object); };
        const auto acquire = [&](Object* object) {
            if (object->type->acquire != nullptr) {
                object->type->acquire(k, object);
            }
        };
        if (all && std::all_of(objects.begin(), objects.end(), signalled)) {
            std::for_each(objects.begin(), objects.end(), acquire);
            result = STATUS_WAIT_0;
            break;
        }
        if (!all) {
            const auto found = std::find_if(objects.begin(), objects.end(), signalled);
            if (found != objects.end()) {
                acquire(*found);
                result = STATUS_WAIT_0 + static_cast<NTSTATUS>(found - objects.begin());
                break;
            }
        }
        if (deadline && Clock::now() >= *deadline) {
            break;
        }
        Sleep(lock, fds, unpolled, deadline);
    }
    for (Object* object : objects) {
        Dereference(k, object);
    }
    return result;
}

NTSTATUS WaitForHandles(const HANDLE* handles, ULONG count, bool all,
                        const LARGE_INTEGER* timeout) {
    KernelLock lock;
    Kernel& k = lock.k;
    std::vector<Object*> objects;
    for (ULONG i = 0; i < count; ++i) {
        Object* object = nullptr;
        ACCESS_MASK access = 0;
        const NTSTATUS status = LookupHandle(k, handles[i], nullptr, &object, &access);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (object->type->signalled == nullptr) {
            return STATUS_OBJECT_TYPE_MISMATCH;
        }
        if ((access & SYNCHRONIZE) == 0) {
            return STATUS_ACCESS_DENIED;
        }
        if (all && std::find(objects.begin(), objects.end(), object) != objects.end()) {
            return STATUS_INVALID_PARAMETER;  // waiting for all of one object twice
        }
        objects.push_back(object);
    }
    return WaitForObjects(lock, objects, all, timeout);
}

// The calling thread's id, asked of the host once per thread (and again in a
// forked child): critical sections are entered around every key the console
// reads, and a system call each time would cost more than the key.
thread_local HANDLE t_thread_id = nullptr;

HANDLE CurrentThreadId() {
    if (t_thread_id == nullptr) {
        [[maybe_unused]] static const int forgotten_in_children =
            pthread_atfork(nullptr, nullptr, [] { t_thread_id = nullptr; });
        t_thread_id = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(syscall(SYS_gettid)));
    }
    return t_thread_id;
}

bool SameThreadOwns(const RTL_CRITICAL_SECTION& section) {
    return section.OwningThread == CurrentThreadId();
}

}  // namespace

NTSTATUS WaitForObjects(KernelLock& lock, const std::vector<Object*>& objects, bool all,
                        const LARGE_INTEGER* timeout) {
    return Wait(lock, objects, all, Deadline(lock.k, timeout));
}

int64_t SystemTimeNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return NtTimeFromHost(now.tv_sec, static_cast<uint32_t>(now.tv_nsec));
}

void SignalChanged(Kernel& k) {
    k.changed.notify_all();
    if (k.wake_fd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(k.wake_fd, &one, sizeof(one));
    }
}

void EndPendingIo(Kernel& k, PendingIo* request, NTSTATUS status, ULONG_PTR information) {
    const auto found = std::find_if(k.pending.begin(), k.pending.end(),
                                    [&](const auto& held) { return held.get() == request; });
    if (found == k.pending.end()) {
        return;
    }
    std::unique_ptr<PendingIo> ended = std::move(*found);
    k.pending.erase(found);
    ended->io->Status = status;
    ended->io->Information = information;
    if (ended->event != nullptr) {
        CompleteEvent(k, ended->event);
        Dereference(k, ended->event);
    }
    SignalChanged(k);
}

void DropPendingIo(Kernel& k, Object* file) {
    std::vector<std::unique_ptr<PendingIo>> dropped;
    for (auto it = k.pending.begin(); it != k.pending.end();) {
        if (file == nullptr || (*it)->file == file) {
            dropped.push_back(std::move(*it));
            it = k.pending.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& request : dropped) {
        if (request->event != nullptr) {
            Dereference(k, request->event);
        }
    }
}

}  // namespace standin

using namespace standin;

NTSTATUS NTAPI NtCreateEvent(HANDLE* event, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                             EVENT_TYPE type, BOOLEAN initial_state) {
    if (event == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    *event = nullptr;
    if (type != NotificationEvent && type != SynchronizationEvent) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string_view name;
    if (attributes != nullptr && attributes->ObjectName != nullptr) {
        const NTSTATUS status = ObjectNameOf(attributes, &name);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (!name.empty() && (attributes->RootDirectory != nullptr || name.front() != '\\')) {
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        }
    }
    KernelLock lock;
    Kernel& k = lock.k;
    const ACCESS_MASK mapped = MapGeneric(access & ~MAXIMUM_ALLOWED, kEventMapping) |
                               ((access & MAXIMUM_ALLOWED) != 0 ? EVENT_ALL_ACCESS : 0);
    auto* created = new EventObject;
    created->synchronization = type == SynchronizationEvent;
    created->signalled = initial_state != 0;
    if (!name.empty()) {
        created->name = CanonicalName(name);
        if (const NTSTATUS status = InsertName(k, created); !NT_SUCCESS(status)) {
            delete created;
            Resolved existing;
            const bool open_if = (attributes->Attributes & OBJ_OPENIF) != 0;
            if (!open_if || !NT_SUCCESS(ResolveName(k, name, true, &existing)) ||
                !existing.remainder.empty() || existing.object->type != &kEventType) {
                return status;
            }
            Reference(existing.object);
            const NTSTATUS opened = InsertHandle(k, existing.object, mapped, event);
            return NT_SUCCESS(opened) ? STATUS_OBJECT_NAME_EXISTS : opened;
        }
    }
    return InsertHandle(k, created, mapped, event);
}

NTSTATUS NTAPI NtSetEvent(HANDLE event, LONG* previous_state) {
    return ChangeEvent(event, previous_state, true);
}

NTSTATUS NTAPI NtResetEvent(HANDLE event, LONG* previous_state) {
    return ChangeEvent(event, previous_state, false);
}

NTSTATUS NTAPI NtClearEvent(HANDLE event) {
    return ChangeEvent(event, nullptr, false);
}

NTSTATUS NTAPI NtWaitForSingleObject(HANDLE object, BOOLEAN /*alertable*/, LARGE_INTEGER* timeout) {
    return WaitForHandles(&object, 1, false, timeout);
}

NTSTATUS NTAPI NtWaitForMultipleObjects(ULONG count, const HANDLE* handles, WAIT_TYPE wait_type,
                                        BOOLEAN /*alertable*/, LARGE_INTEGER* timeout) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) {
        return STATUS_INVALID_PARAMETER_1;
    }
    if (handles == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    if (wait_type != WaitAll && wait_type != WaitAny) {
        return STATUS_INVALID_PARAMETER_3;
    }
    return WaitForHandles(handles, count, wait_type == WaitAll, timeout);
}

NTSTATUS NTAPI NtDelayExecution(BOOLEAN /*alertable*/, LARGE_INTEGER* interval) {
    if (interval == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    KernelLock lock;
    const std::optional<Clock::time_point> until = Deadline(lock.k, interval);
    lock.guard().unlock();
    if (until) {
        std::this_thread::sleep_until(*until);
    } else {
        while (true) {
            std::this_thread::sleep_for(std::chrono::hours(24));
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI NtQuerySystemTime(LARGE_INTEGER* time) {
    if (time == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    time->QuadPart = SystemTimeNow();
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI NtQueryPerformanceCounter(LARGE_INTEGER* counter, LARGE_INTEGER* frequency) {
    if (counter == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    counter->QuadPart = static_cast<LONGLONG>(now.tv_sec) * 1000000000 + now.tv_nsec;
    if (frequency != nullptr) {
        frequency->QuadPart = 1000000000;
    }
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI NtCancelIoFile(HANDLE file, IO_STATUS_BLOCK* io) {
    if (io == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    KernelLock lock;
    Kernel& k = lock.k;
    Object* object = nullptr;
    const NTSTATUS status = LookupHandle(k, file, nullptr, &object, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!IsFileObject(object)) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    std::vector<PendingIo*> cancelled;
    for (const auto& request : k.pending) {
        if (request->file == object) {
            cancelled.push_back(request.get());
        }
    }
    for (PendingIo* request : cancelled) {
        request->Cancel(k);
        EndPendingIo(k, request, STATUS_CANCELLED, 0);
    }
    io->Status = STATUS_SUCCESS;
    io->Information = 0;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlInitializeCriticalSection(RTL_CRITICAL_SECTION* section) {
    if (section == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    *section = RTL_CRITICAL_SECTION{new std::recursive_mutex, -1, 0, nullptr, nullptr, 0};
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlEnterCriticalSection(RTL_CRITICAL_SECTION* section) {
    if (section == nullptr || section->DebugInfo == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<std::recursive_mutex*>(section->DebugInfo)->lock();
    section->OwningThread = CurrentThreadId();
    ++section->RecursionCount;
    ++section->LockCount;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlLeaveCriticalSection(RTL_CRITICAL_SECTION* section) {
    // Leaving a section this thread does not hold would unlock another's.
    if (section == nullptr || section->DebugInfo == nullptr || !SameThreadOwns(*section) ||
        section->RecursionCount <= 0) {
        return STATUS_INVALID_PARAMETER;
    }
    --section->LockCount;
    if (--section->RecursionCount == 0) {
        section->OwningThread = nullptr;
    }
    static_cast<std::recursive_mutex*>(section->DebugInfo)->unlock();
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlDeleteCriticalSection(RTL_CRITICAL_SECTION* section) {
    if (section == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    delete static_cast<std::recursive_mutex*>(section->DebugInfo);
    *section = RTL_CRITICAL_SECTION{};
    return STATUS_SUCCESS;
}
