// A file's place for a test step: its folder opened by the path, as the
// program opens a path the operator names, and closed with the step.
#pragma once

#include "native/plat.h"

namespace scx_test {

class Placed {
public:
    explicit Placed(const char16_t* path) : status_(PlatOpenPlace(&place_, path)) {}
    ~Placed() { PlatClosePlace(&place_); }
    Placed(const Placed&) = delete;
    Placed& operator=(const Placed&) = delete;

    NTSTATUS status() const { return status_; }
    operator const PlatPlace&() const { return place_; }

private:
    PlatPlace place_{};
    NTSTATUS status_;
};

}  // namespace scx_test
