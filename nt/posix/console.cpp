// The boot-screen console: NtDisplayString writes straight to descriptor 1.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

#include "nt/device.h"
#include "nt/posix/device.h"
#include "nt/posix/names.h"

namespace standin {
namespace {

constexpr int kOutput = 1;

// A lone low surrogate is how a host name carries a byte that is not UTF-8
// (names.h). One of a control byte shows as '?': written as the byte, an
// 8-bit terminal would take 0x9B as CSI. Any other shows as U+FFFD.
char32_t LoneSurrogatePoint(char16_t unit) {
    const char16_t byte = static_cast<char16_t>(unit - 0xDC00);
    const bool control = IsLowSurrogate(unit) && (byte < 0x20 || (byte >= 0x7F && byte <= 0x9F));
    return control ? U'?' : 0xFFFD;
}

std::string Utf8Of(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            AppendUtf8(
                0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00),
                &out);
            ++i;
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
            AppendUtf8(LoneSurrogatePoint(unit), &out);
        } else {
            AppendUtf8(unit, &out);
        }
    }
    return out;
}

// Writes all of `bytes`; a reader gone away is an error, not a SIGPIPE that
// would end the process in the middle of its work.
bool WriteAll(const std::string& bytes) {
    sigset_t pipe_signal;
    sigset_t old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    size_t done = 0;
    bool broken = false;
    while (done < bytes.size()) {
        const ssize_t put = write(kOutput, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            broken = put < 0 && errno == EPIPE;
            break;
        }
        done += static_cast<size_t>(put);
    }
    if (broken && !sigismember(&old, SIGPIPE)) {
        const timespec now{0, 0};
        sigtimedwait(&pipe_signal, nullptr, &now);  // the one this write raised
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return done == bytes.size();
}

}  // namespace

void ReserveStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // Opens take the lowest free descriptor, which is this one.
            const int reserved = open("/dev/null", O_RDWR);
            if (reserved != fd && reserved >= 0) {
                close(reserved);
            }
        }
    }
}

}  // namespace standin

using namespace standin;

NTSTATUS NTAPI NtDisplayString(UNICODE_STRING* text) {
    if (text == nullptr || text->Length % 2 != 0 ||
        (text->Length != 0 && text->Buffer == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    {
        KernelLock lock;  // the machine is set up (descriptors reserved)
    }
    const std::string bytes = Utf8Of(std::u16string_view(text->Buffer, text->Length / 2));
    // Whole texts stay whole when threads display at once; the kernel lock
    // is not held, as a full pipe may block the write.
    static std::mutex display;
    std::lock_guard<std::mutex> guard(display);
    return WriteAll(bytes) ? STATUS_SUCCESS : STATUS_IO_DEVICE_ERROR;
}
