// A heal's copy watched through the run: what the folder's other files
// (the copy) were before each change the stand-in was asked for, and the
// check that the copy was the program's alone until it was handed over.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "nt/posix/standin.h"
#include "tests/support/standin_root.h"

template <typename State>
struct CopyWatch {
    std::string folder;
    std::string file;                                  // the healed file's name, not watched
    std::optional<State> (*read)(const std::string&);  // what is watched of a file
    struct Seen {
        StandInOp op;
        bool onCopy;
        State state;
    };
    std::vector<Seen> seen;

    static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
        auto* self = static_cast<CopyWatch*>(context);
        if (event.path.find(u"\\files\\") == std::u16string_view::npos) {
            return STATUS_SUCCESS;
        }
        for (const auto& entry : std::filesystem::directory_iterator(self->folder)) {
            const std::string name = entry.path().filename().string();
            if (name == self->file) {
                continue;
            }
            if (std::optional<State> state = self->read(entry.path().string())) {
                self->seen.push_back(
                    {event.op, event.path.ends_with(scx_test::Wide(name)), *state});
            }
        }
        return STATUS_SUCCESS;
    }

    // `alone` at every write to the copy and before, `original` from the
    // moment it was handed over, and never private again.
    void ExpectAloneUntilHandedOver(const State& alone, const State& original) const {
        ASSERT_FALSE(seen.empty());
        size_t writes = 0;
        bool handedOver = false;
        for (const Seen& step : seen) {
            SCOPED_TRACE(static_cast<int>(step.op));
            if (step.state == original) {
                handedOver = true;
            } else {
                EXPECT_EQ(step.state, alone);
                EXPECT_FALSE(handedOver) << "private again after it was handed over";
            }
            if (step.onCopy && step.op == StandInOp::Write) {
                ++writes;
                EXPECT_EQ(step.state, alone);
            }
        }
        EXPECT_GT(writes, 0u);
        EXPECT_TRUE(handedOver);
    }
};
