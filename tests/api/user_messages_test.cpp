// Message, timer and dialog handlers on the harness in every form: message
// boxes, thread timers, the queue's filters and MSG bytes, DispatchMessage's
// timer calls, posted messages between threads, and every call that would
// wait for a person.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "api/user/records.h"
#include "machine/processes.h"
#include "machine/sync.h"
#include "tests/api/support/harness.h"

namespace {

using namespace apitest;
using namespace apiuser;

constexpr ApiStatus kWaits = 54;
constexpr uint32_t kWmTimerMessage = 275;

struct MessageHandlers : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};

    uint64_t Call(const char* api, const Args& args) {
        EXPECT_EQ(h.Call("user32.dll", api, args), 0) << api;
        return h.Rax();
    }
    const MsgLayout& Layout() const { return h.Wide() ? kMsg64 : kMsg32; }
    uint64_t Msg(uint64_t window, uint32_t message, uint64_t wParam, uint64_t lParam) {
        const uint64_t at = h.Room(Layout().size);
        h.PokePointer(at, window);
        h.Poke32(at + Layout().message, message);
        h.PokePointer(at + Layout().wParam, wParam);
        h.PokePointer(at + Layout().lParam, lParam);
        return at;
    }
    uint32_t MessageOf(uint64_t msg) { return h.Peek32(msg + Layout().message); }
    uint64_t Pointer(uint64_t at) { return h.Wide() ? h.Peek64(at) : h.Peek32(at); }
};

INSTANTIATE_TEST_SUITE_P(Forms, MessageHandlers, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(MessageHandlers, MessageBoxOwnersAndStyles) {
    struct Case {
        uint64_t owner;
        uint32_t style;
        ApiStatus status;
        uint64_t rax;
        uint32_t error;
    };
    // Only an OK button (style 0, whatever the other bits) answers IDOK and
    // goes on; a choice (MB_YESNO 4) waits for a person.
    const Case cases[] = {
        {0, 0, 0, 1, 0},
        {0, 0x40, 0, 1, 0},
        {0, 4, kWaits, 6, 0},
        {0, 7, 0, 0, 1438},
        {3, 0, 0, 0, 1400},
        {3, 4, 0, 0, 1400},
        {3, 7, 0, 0, 1400},
        {4, 0, 0, 1, 0},
        {4, 4, kWaits, 6, 0},
        {4, 7, 0, 0, 1438},
        {0xFFFFFF, 0, 0, 1, 0},
        {0xFFFFFF, 4, kWaits, 6, 0},
        {0xFFFFFF, 7, 0, 0, 1438},
        {0x1000000, 0, 0, 0, 1400},
        {0x1000000, 4, 0, 0, 1400},
        {0x1000000, 7, 0, 0, 1400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.owner << " " << c.style);
        for (const char* api : {"MessageBoxA", "MessageBoxW"}) {
            h.Call("kernel32.dll", "SetLastError", {0});
            const uint64_t text = api[10] == 'W' ? h.WideText(u"text") : h.Text("text");
            EXPECT_EQ(h.Call("user32.dll", api, {c.owner, text, 0, c.style}), c.status);
            EXPECT_EQ(h.Rax(), c.rax);
            EXPECT_EQ(h.LastError(), c.error);
        }
    }
    EXPECT_EQ(h.Call("user32.dll", "MessageBoxExA", {0, h.Text("t"), h.Text("c"), 0, 0x409}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Call("user32.dll", "MessageBoxExW", {0, h.WideText(u"t"), 0, 1, 0x409}), kWaits);
    EXPECT_EQ(h.Rax(), 6u);
    EXPECT_EQ(h.Call("user32.dll", "MessageBoxA", {0, kUnmapped, 0, 0}), 30);
}

TEST_P(MessageHandlers, TimersOfTheMachine) {
    EXPECT_EQ(Call("SetTimer", {0xE060, 0, 100, 0}), 0u);
    EXPECT_EQ(h.LastError(), 87u);
    const uint64_t first = Call("SetTimer", {0, 7, 1000, 0x401000});
    const uint64_t second = Call("SetTimer", {0, 0, 0xFFFFFFFF, 0});
    EXPECT_EQ(second, first + 2);
    EXPECT_EQ(first, h.machine->uptimeBase + 2u);
    ASSERT_NE(h.machine->firstTimer, nullptr);
    EXPECT_EQ(h.machine->firstTimer->period, 1050u);
    EXPECT_EQ(h.machine->firstTimer->idEvent, 7u);
    EXPECT_EQ(h.machine->lastTimer->period, 0xFFFFFFFFu) << "saturated";
    for (int i = 2; i < 100; ++i)
        EXPECT_NE(Call("SetTimer", {0, 0, 10, 0}), 0u);
    EXPECT_EQ(Call("SetTimer", {0, 0, 10, 0}), 0u) << "the 101st";
    EXPECT_EQ(h.LastError(), 8u);
    EXPECT_EQ(Call("KillTimer", {1, first}), 0u);
    EXPECT_EQ(h.LastError(), 87u);
    EXPECT_EQ(Call("KillTimer", {0, first}), 1u);
    EXPECT_EQ(Call("KillTimer", {0, first}), 0u);
    EXPECT_EQ(h.LastError(), 14007u);
    EXPECT_NE(Call("SetTimer", {0, 0, 10, 0}), 0u) << "room again";
}

TEST_P(MessageHandlers, AnEndedThreadsTimerIsGone) {
    EmuThread* other = h.AddThread();
    h.ActAs(other);
    const uint64_t id = Call("SetTimer", {0, 0, 10, 0});
    ASSERT_NE(id, 0u);
    h.ActAs(h.mainThread);
    EmuTerminateThread(other, 0, 0);
    h.ClearEvents();
    EXPECT_EQ(Call("KillTimer", {0, id}), 0u);
    EXPECT_EQ(h.LastError(), 14007u);
}

TEST_P(MessageHandlers, DueTimersFillTheQueue) {
    const uint64_t id = Call("SetTimer", {0, 0, 120, 0x401000});
    h.AddTicks(160ull * 1000000);  // one period of 150 ms has passed
    const uint64_t msg = h.Room(48);
    EXPECT_EQ(Call("PeekMessageA", {msg, 0, 0, 0, 1}), 1u);
    EXPECT_EQ(MessageOf(msg), kWmTimerMessage);
    EXPECT_EQ(Pointer(msg + Layout().wParam), id);
    EXPECT_EQ(Pointer(msg + Layout().lParam), 0x401000u);
    EXPECT_EQ(h.Call("user32.dll", "PeekMessageA", {msg, 0, 0, 0, 1}), kWaits);
    EXPECT_EQ(h.Rax(), 0u);
}

TEST_P(MessageHandlers, FiltersAndTheMsgBytes) {
    EmuThread* self = h.mainThread;
    const uint64_t high = h.Wide() ? 0xABCD000000000000ull : 0;
    ASSERT_EQ(EmuPostThreadMessage(self, high | 5, 0x400, high | 1, high | 2), 0);
    ASSERT_EQ(EmuPostThreadMessage(self, 0, 0x10, 3, 4), 0);
    ASSERT_EQ(EmuPostThreadMessage(self, 0, 0x200, 5, 6), 0);
    const uint64_t msg = h.Room(64);
    h.Poke(msg, Bytes(64, 0xEE));
    // 0..0 takes the oldest of any number; PM_NOREMOVE leaves it.
    EXPECT_EQ(Call("PeekMessageW", {msg, 0, 0, 0, 0}), 1u);
    const MsgLayout& l = Layout();
    EXPECT_EQ(Pointer(msg), high | 5);
    EXPECT_EQ(MessageOf(msg), 0x400u);
    EXPECT_EQ(Pointer(msg + l.wParam), high | 1);
    EXPECT_EQ(Pointer(msg + l.lParam), high | 2);
    EXPECT_EQ(h.Peek32(msg + l.time), EmuUptimeMs(h.machine));
    EXPECT_EQ(h.Peek64(msg + l.pt), 0u);
    if (h.Wide()) {
        EXPECT_EQ(h.Peek32(msg + 12), 0u) << "padding";
    }
    EXPECT_EQ(h.Peek32(msg + l.size), 0xEEEEEEEEu) << "nothing past the record";
    EXPECT_EQ(self->messageCount, 3u);
    // A minimum without a maximum lets nothing through.
    EXPECT_EQ(h.Call("user32.dll", "PeekMessageA", {msg, 0, 0x100, 0, 1}), kWaits);
    EXPECT_EQ(Call("PeekMessageA", {msg, 0xE060, 0x100, 0x300, 1}), 1u);
    EXPECT_EQ(MessageOf(msg), 0x200u);
    EXPECT_EQ(Call("GetMessageA", {msg, 0, 0, 0}), 1u);
    EXPECT_EQ(MessageOf(msg), 0x400u);
    EXPECT_EQ(h.Call("user32.dll", "GetMessageW", {kReadOnly, 0, 0, 0}), 30);
    EXPECT_EQ(self->messageCount, 1u) << "a bad buffer loses nothing";
    EXPECT_EQ(Call("GetMessageW", {msg, 0, 0, 0}), 1u);
    EXPECT_EQ(MessageOf(msg), 0x10u);
    EXPECT_EQ(h.Call("user32.dll", "GetMessageA", {msg, 0, 0, 0}), kWaits);
    EXPECT_EQ(h.Rax(), 0u);
}

TEST_P(MessageHandlers, DispatchCallsOnlyTheTimersOwnProcedure) {
    CpuContext* cpu = h.Cpu();
    const uint64_t id = Call("SetTimer", {0, 0, 10, 0x401000});
    const uint64_t bare = Call("SetTimer", {0, 0, 10, 0});
    // Not a timer, another procedure, a timer without one, another id.
    const uint64_t quiet[] = {Msg(0, 0x400, id, 0x401000), Msg(0, kWmTimerMessage, id, 0x402000),
                              Msg(0, kWmTimerMessage, bare, 0),
                              Msg(0, kWmTimerMessage, 99, 0x401000)};
    for (uint64_t msg : quiet) {
        cpu->gpr[kCpuRax] = 0x1234;
        ASSERT_EQ(h.Call("user32.dll", "DispatchMessageA", {msg}), 0);
        EXPECT_EQ(h.Rax(), 0u);
        EXPECT_NE(cpu->rip, 0x401000u);
        EXPECT_NE(cpu->rip, 0u);
    }
    ASSERT_EQ(
        h.Call("user32.dll", "DispatchMessageW", {Msg(0xE061, kWmTimerMessage, id, 0x401000)}), 0);
    EXPECT_EQ(cpu->rip, 0x401000u);
    const uint64_t rsp = cpu->gpr[kCpuRsp];
    if (h.Wide()) {
        EXPECT_EQ(cpu->gpr[kCpuRcx], 0xE061u);
        EXPECT_EQ(cpu->gpr[kCpuRdx], kWmTimerMessage);
        EXPECT_EQ(cpu->gpr[8], id);
        EXPECT_EQ(cpu->gpr[9], EmuUptimeMs(h.machine));
        EXPECT_EQ(h.Peek64(rsp + 8), 0xE061u);
        EXPECT_EQ(h.Peek64(rsp + 24), id);
    } else {
        EXPECT_EQ(h.Peek32(rsp + 4), 0xE061u);
        EXPECT_EQ(h.Peek32(rsp + 8), kWmTimerMessage);
        EXPECT_EQ(h.Peek32(rsp + 12), id);
        EXPECT_EQ(h.Peek32(rsp + 16), EmuUptimeMs(h.machine));
    }
    // Another thread's timer is not the caller's.
    EmuThread* other = h.AddThread();
    h.ActAs(other);
    ASSERT_EQ(h.Call("user32.dll", "DispatchMessageA", {Msg(0, kWmTimerMessage, id, 0x401000)}), 0);
    EXPECT_NE(h.Cpu()->rip, 0x401000u);
    EXPECT_EQ(h.Call("user32.dll", "DispatchMessageA", {kUnmapped}), 30);
}

TEST_P(MessageHandlers, PostThreadMessageBetweenThreads) {
    EmuThread* self = h.mainThread;
    EmuThread* other = h.AddThread();
    EmuThread* ended = h.AddThread();
    EmuTerminateThread(ended, 0, 0);
    h.ClearEvents();
    h.ActAs(self);
    for (uint64_t id : {uint64_t(self->threadId + 1), uint64_t(ended->threadId), uint64_t(0)}) {
        EXPECT_EQ(Call("PostThreadMessageA", {id, 0x400, 1, 2}), 0u);
        EXPECT_EQ(h.LastError(), 1444u);
    }
    EXPECT_EQ(Call("PostThreadMessageW", {self->threadId, 0x401, 1, 2}), 1u);
    EXPECT_EQ(self->messageCount, 1u);
    // A full queue drops the message and still reports it posted.
    while (self->messageCount < 100)
        ASSERT_EQ(EmuPostThreadMessage(self, 0, 0x10, 0, 0), 0);
    EXPECT_EQ(Call("PostThreadMessageA", {self->threadId, 0x403, 1, 2}), 1u);
    EXPECT_EQ(self->messageCount, 100u);
    EXPECT_EQ(self->lastMessage->message, 0x10u);
    // Another thread runs next to take its message.
    EXPECT_EQ(h.Call("user32.dll", "PostThreadMessageA", {other->threadId, 0x402, 3, 4}), 50);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(other->messageCount, 1u);
    EXPECT_EQ(self->machineNext, other);
    EXPECT_EQ(other->firstMessage->message, 0x402u);
    EXPECT_EQ(other->firstMessage->window, 0u);
    EXPECT_EQ(h.Pick(), other);
}

TEST_P(MessageHandlers, CallsThatWaitForAPerson) {
    EXPECT_EQ(h.Call("user32.dll", "WaitMessage", {}), kWaits);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Call("user32.dll", "DialogBoxParamA", {0, 1, 0, 0, 0}), kWaits);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.Call("user32.dll", "GetMessageA", {h.Room(48), 0, 0, 0}), kWaits);
    // Through the dispatcher the wait is an event naming the call.
    h.ClearEvents();
    EXPECT_EQ(h.Invoke("user32.dll", "GetMessageA", {h.Room(48), 0, 0, 0}), 48);
    const auto events = h.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()->code, 54);
    EXPECT_STREQ(events.back()->payload.api.api, "GetMessageA");
}

TEST_P(MessageHandlers, DdeInitializeAndDialogItems) {
    const uint64_t instance = h.Room(4);
    EXPECT_EQ(Call("DdeInitializeA", {instance, 0, 0, 0}), 0u);
    h.Poke32(instance, 5);
    EXPECT_EQ(Call("DdeInitializeW", {instance, 0, 0, 0}), 0x4006u);
    EXPECT_EQ(h.Peek32(instance), 5u);
    EXPECT_EQ(h.Call("user32.dll", "DdeInitializeA", {kUnmapped, 0, 0, 0}), 30);
    std::vector<uint64_t> invalid = {0, 0xFFFF};
    if (h.Wide())
        invalid.push_back(0x7FFFFFFFFFFFFFFF);
    for (uint64_t dialog : invalid) {
        h.Acting()->callFailed = 0;
        EXPECT_EQ(Call("SendDlgItemMessageW", {dialog, 1, 2, 3, 4}), 0u);
        EXPECT_EQ(h.LastError(), 1400u);
        EXPECT_EQ(h.Acting()->callFailed, 1u);
    }
    h.Call("kernel32.dll", "SetLastError", {0});
    h.Acting()->callFailed = 0;
    EXPECT_EQ(Call("SendDlgItemMessageA", {0xD060, 1, 2, 3, 4}), 0u);
    EXPECT_EQ(h.LastError(), 0u);
    EXPECT_EQ(h.Acting()->callFailed, 0u);
}

TEST_P(MessageHandlers, AFailedDialogItemAsFirstSignificantCallAlerts) {
    h.ClearEvents();
    EXPECT_EQ(h.Invoke("user32.dll", "SendDlgItemMessageA", {0, 1, 2, 3, 4}), 48);
    const auto codes = h.EventCodes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), kEmuEventAlert), 1);
    EXPECT_TRUE(h.machine->behaviourFlags[0] & kEmuBehaviourFirstCallFailed);
}

}  // namespace
