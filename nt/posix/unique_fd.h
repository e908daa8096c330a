// A host descriptor owned by one object, closed with it.
#pragma once

#include <unistd.h>

#include <memory>
#include <utility>

namespace standin {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A host descriptor that several objects may hold, closed with the last of
// them. A file object opened below a folder's handle holds that folder's
// own descriptor as the folder it lies in, so that a walk that holds every
// folder down a deep tree costs one descriptor a folder, not two.
class SharedFd {
public:
    SharedFd() = default;
    SharedFd(UniqueFd&& fd)  // NOLINT(google-explicit-constructor): owned from here on
        : held_(fd.valid() ? std::make_shared<UniqueFd>(std::move(fd)) : nullptr) {}
    SharedFd& operator=(UniqueFd&& fd) {
        *this = SharedFd(std::move(fd));
        return *this;
    }

    int get() const { return held_ != nullptr ? held_->get() : -1; }
    bool valid() const { return get() >= 0; }
    // Whether another object holds the descriptor too.
    bool shared() const { return held_ != nullptr && held_.use_count() > 1; }
    // Lets go of the descriptor held (closed once no one else holds it) and
    // holds `fd` alone.
    void reset(int fd = -1) { *this = SharedFd(UniqueFd(fd)); }

private:
    std::shared_ptr<UniqueFd> held_;
};

}  // namespace standin
