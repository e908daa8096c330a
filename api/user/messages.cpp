// Message loops, thread timers, posted messages and the boxes and dialogs
// that would wait for a person: the last end the run with status 54, and so
// does a message loop that finds its queue empty, since nothing in the
// machine would ever fill it.
#include <cstring>
#include <initializer_list>

#include "api/errors.h"
#include "api/guest.h"
#include "api/user/internal.h"
#include "api/user/records.h"
#include "machine/sync.h"
#include "machine/threads.h"

namespace {

using namespace apiuser;

constexpr ApiStatus kWaitsForUser = kEmuEventWaitsForUser;
constexpr ApiStatus kEndSlice = 50;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorInvalidWindowHandle = 1400;
constexpr uint32_t kErrorInvalidMsgBoxStyle = 1438;
constexpr uint32_t kErrorInvalidThreadId = 1444;
constexpr uint32_t kErrorInvalidTimerId = 14007;
constexpr uint32_t kDmlErrInvalidParameter = 0x4006;
constexpr uint64_t kLastOwner = 0xFFFFFF;
constexpr uint32_t kBoxTextCharacters = 256;
constexpr uint32_t kButtonSetMask = 0xF;
constexpr uint32_t kLastButtonSet = 6;
constexpr uint32_t kButtonsOk = 0;  // MB_OK
constexpr uint64_t kIdOk = 1;
constexpr uint64_t kIdYes = 6;
constexpr uint32_t kPmRemove = 0x1;
constexpr uint32_t kTimerStep = 50;  // ms

// The message of the queue that the filter lets through first, or null.
EmuThreadMessage* FirstQualifying(EmuThread* thread, uint32_t minimum, uint32_t maximum) {
    for (EmuThreadMessage* m = thread->firstMessage; m; m = m->next)
        if ((minimum == 0 && maximum == 0) || (m->message >= minimum && m->message <= maximum))
            return m;
    return nullptr;
}

CpuStatus WriteMsg(CpuContext* context, uint64_t address, const EmuThreadMessage& m) {
    const bool wide = ApiLongMode(context);
    const MsgLayout& l = wide ? kMsg64 : kMsg32;
    const uint32_t width = ApiPointerWidth(context);
    uint8_t record[48] = {};
    std::memcpy(record, &m.window, width);
    std::memcpy(record + l.message, &m.message, 4);
    std::memcpy(record + l.wParam, &m.wParam, width);
    std::memcpy(record + l.lParam, &m.lParam, width);
    std::memcpy(record + l.time, &m.time, 4);
    return context->write(context, address, l.size, record);
}

ApiStatus PeekMessage(CpuContext* context, uint64_t msg, uint32_t minimum, uint32_t maximum,
                      uint32_t remove) {
    EmuFireDueTimers(ApiCallerMachine(context));
    EmuThread* thread = ApiCallerThread(context);
    EmuThreadMessage* m = FirstQualifying(thread, minimum, maximum);
    context->gpr[kCpuRax] = 0;
    if (!m)
        return kWaitsForUser;
    // Written before it leaves the queue, so a bad buffer loses no message.
    if (CpuStatus status = WriteMsg(context, msg, *m))
        return ApiFault(context, status);
    if (remove & kPmRemove)
        EmuRemoveThreadMessage(thread, m);
    context->gpr[kCpuRax] = 1;
    return 0;
}

ApiStatus MessageBox(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    context->gpr[kCpuRax] = 0;
    const uint64_t owner = args[0];
    if (owner != 0 && (owner < 4 || owner > kLastOwner)) {
        ApiStoreLastError(context, kErrorInvalidWindowHandle);
        return 0;
    }
    char text[kBoxTextCharacters];
    for (uint64_t address : {args[1], args[2]})
        if (address)
            if (CpuStatus status =
                    EmuReadGuestString(context, mode, address, sizeof text, text, nullptr))
                return ApiFault(context, status);
    const uint32_t buttons = static_cast<uint32_t>(args[3]) & kButtonSetMask;
    if (buttons > kLastButtonSet) {
        ApiStoreLastError(context, kErrorInvalidMsgBoxStyle);
        return 0;
    }
    // A box with only an OK button can only answer IDOK, however it is
    // closed; one with a choice waits for a person.
    if (buttons == kButtonsOk) {
        context->gpr[kCpuRax] = kIdOk;
        return 0;
    }
    context->gpr[kCpuRax] = kIdYes;
    return kWaitsForUser;
}

// The period the timer list counts in: whole steps of 50 ms, one more than
// the request holds, in ms and within 32 bits.
uint32_t TimerPeriod(uint32_t elapse) {
    const uint64_t period = (uint64_t(elapse) / kTimerStep + 1) * kTimerStep;
    return period > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(period);
}

}  // namespace

ApiStatus ApiMessageBoxA(CpuContext* context, const uint64_t* args) {
    return MessageBox(context, args, kGuestString8);
}
ApiStatus ApiMessageBoxW(CpuContext* context, const uint64_t* args) {
    return MessageBox(context, args, kGuestString16To8);
}

ApiStatus ApiWaitMessage(CpuContext* context, const uint64_t*) {
    context->gpr[kCpuRax] = 1;
    return kWaitsForUser;
}

ApiStatus ApiDialogBox(CpuContext* context, const uint64_t*) {
    context->gpr[kCpuRax] = 0;
    return kWaitsForUser;
}

ApiStatus ApiDdeInitialize(CpuContext* context, const uint64_t* args) {
    uint32_t instance = 0;
    if (CpuStatus status = context->read(context, args[0], 4, &instance))
        return ApiFault(context, status);
    context->gpr[kCpuRax] = instance ? kDmlErrInvalidParameter : 0;
    return 0;
}

ApiStatus ApiSetTimer(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] = 0;
    if (args[0]) {
        ApiStoreLastError(context, kErrorInvalidParameter);
        return 0;
    }
    EmuMachine* machine = ApiCallerMachine(context);
    const uint64_t id = uint64_t(machine->uptimeBase) + machine->timerIdCounter + 2;
    if (!EmuAddTimer(ApiCallerThread(context), 0, id, args[3], args[1],
                     TimerPeriod(static_cast<uint32_t>(args[2])))) {
        ApiStoreLastError(context, kErrorNotEnoughMemory);
        return 0;
    }
    machine->timerIdCounter += 2;
    context->gpr[kCpuRax] = id;
    return 0;
}

ApiStatus ApiKillTimer(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] = 0;
    if (args[0]) {
        ApiStoreLastError(context, kErrorInvalidParameter);
        return 0;
    }
    EmuMachine* machine = ApiCallerMachine(context);
    for (EmuTimer* timer = machine->firstTimer; timer; timer = timer->next) {
        if (timer->timerId == args[1]) {
            EmuRemoveTimer(machine, timer);
            context->gpr[kCpuRax] = 1;
            return 0;
        }
    }
    ApiStoreLastError(context, kErrorInvalidTimerId);
    return 0;
}

ApiStatus ApiPeekMessage(CpuContext* context, const uint64_t* args) {
    return PeekMessage(context, args[0], static_cast<uint32_t>(args[2]),
                       static_cast<uint32_t>(args[3]), static_cast<uint32_t>(args[4]));
}

ApiStatus ApiGetMessage(CpuContext* context, const uint64_t* args) {
    return PeekMessage(context, args[0], static_cast<uint32_t>(args[2]),
                       static_cast<uint32_t>(args[3]), kPmRemove);
}

// Only WM_TIMER reaches guest code: the procedure of the caller's timer of
// that id, when the message names it. A timer without procedure calls
// nothing.
ApiStatus ApiDispatchMessage(CpuContext* context, const uint64_t* args) {
    const bool wide = ApiLongMode(context);
    const MsgLayout& l = wide ? kMsg64 : kMsg32;
    const uint32_t width = ApiPointerWidth(context);
    uint8_t record[48] = {};
    if (CpuStatus status = context->read(context, args[0], l.size, record))
        return ApiFault(context, status);
    uint64_t window = 0;
    uint32_t message = 0;
    uint64_t wParam = 0;
    uint64_t lParam = 0;
    std::memcpy(&window, record, width);
    std::memcpy(&message, record + l.message, 4);
    std::memcpy(&wParam, record + l.wParam, width);
    std::memcpy(&lParam, record + l.lParam, width);
    context->gpr[kCpuRax] = 0;
    if (message != kWmTimer)
        return 0;
    EmuMachine* machine = ApiCallerMachine(context);
    EmuThread* thread = ApiCallerThread(context);
    for (EmuTimer* timer = machine->firstTimer; timer; timer = timer->next) {
        if (timer->owner != thread || timer->timerId != wParam)
            continue;
        if (timer->procedure && timer->procedure == lParam) {
            const uint64_t arguments[4] = {window, kWmTimer, timer->timerId, EmuUptimeMs(machine)};
            ApiEnterProcedure(context, timer->procedure, arguments, nullptr);
        }
        return 0;
    }
    return 0;
}

ApiStatus ApiPostThreadMessage(CpuContext* context, const uint64_t* args) {
    const auto id = static_cast<uint32_t>(args[0]);
    EmuMachine* machine = ApiCallerMachine(context);
    EmuThread* target = nullptr;
    if (id % 4 == 0)
        for (EmuThread* t = machine->firstThread; t && !target; t = t->machineNext)
            if (t->threadId == id && t->state < kEmuThreadEnding)
                target = t;
    context->gpr[kCpuRax] = 0;
    if (!target) {
        ApiStoreLastError(context, kErrorInvalidThreadId);
        return 0;
    }
    EmuPostThreadMessage(target, 0, static_cast<uint32_t>(args[1]), args[2], args[3]);
    context->gpr[kCpuRax] = 1;
    EmuThread* caller = ApiCallerThread(context);
    if (target == caller)
        return 0;
    EmuThreadListMoveAfter(machine, target, caller);
    return kEndSlice;
}

ApiStatus ApiSendDlgItemMessage(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] = 0;
    const uint64_t dialog = args[0];
    if (dialog == 0 || dialog == 0xFFFF || (ApiLongMode(context) && dialog == 0x7FFFFFFFFFFFFFFF)) {
        ApiStoreLastError(context, kErrorInvalidWindowHandle);
        ApiCallerThread(context)->callFailed = 1;
    }
    return 0;
}
