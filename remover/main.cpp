#include "remover/main.h"

#include "native/console.h"
#include "native/crt.h"
#include "native/plat.h"
#include "nt/sync.h"
#include "remover/app.h"

namespace {

constexpr uint32_t kCountdownSeconds = 30;
constexpr int kKeyPollsPerSecond = 5;
constexpr LONGLONG kKeyPoll = -2000000;  // 200 ms

}  // namespace

uint32_t RemoverMain(uint32_t count, char16_t** list) {
    PlatEnablePrivileges();
    uint32_t shield = 0;
    if (!PlatControlShield(&shield, true)) {
        ConShowMessage(u"Cannot disable the resident shield.\nScourex cannot continue");
        return kExitCannotGoOn;
    }
    // The default row always exists, so a remover is always selected.
    const uint32_t result = ConBootTimeRun(SelectRemover(list[0]), list, count);
    PlatControlShield(&shield, false);
    return result;
}

uint32_t ConBootTimeRun(const RemoverTableRow* row, char16_t** list, uint32_t count) {
    TRemoverEx run;
    uint32_t shield = 0;
    PlatControlShield(&shield, true);
    const uint32_t result = run.Run(row, list, count);
    PlatControlShield(&shield, false);
    if (result == 0) {
        bool pressed = false;
        for (uint32_t seconds = kCountdownSeconds; seconds > 0 && !pressed; --seconds) {
            ConPrintf(u"Press any key to continue the OS boot ... (%u seconds) \r", seconds);
            for (int poll = 0; poll < kKeyPollsPerSecond && !pressed; ++poll) {
                LARGE_INTEGER delay;
                delay.QuadPart = kKeyPoll;
                NtDelayExecution(FALSE_B, &delay);
                if (ConKeyPending()) {
                    ConReadKey();
                    pressed = true;
                }
            }
        }
    }
    ConPrintf(u"Loading operating system ...\n");
    return run.failure != kResultSuccess ? kExitRunFailed : 0;
}
