#include "tests/support/cut_points.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <utility>

#include "native/plat.h"
#include "tests/support/standin_root.h"

namespace scx_test {

FolderState ReadFolderState(const std::string& hostFolder) {
    FolderState state;
    for (const auto& entry : std::filesystem::directory_iterator(hostFolder)) {
        if (entry.is_regular_file()) {
            state[entry.path().filename().string()] = ReadHostFile(entry.path().string());
        }
    }
    return state;
}

void WriteFolderState(const std::string& hostFolder, const FolderState& state) {
    for (const auto& entry : std::filesystem::directory_iterator(hostFolder)) {
        if (entry.is_regular_file()) {
            std::filesystem::remove(entry.path());
        }
    }
    for (const auto& [name, bytes] : state) {
        WriteHostFile(hostFolder + "/" + name, bytes);
    }
}

CutPoints::CutPoints(std::string hostFolder, std::u16string deviceFolder)
    : hostFolder_(std::move(hostFolder)), deviceFolder_(std::move(deviceFolder) + u'\\') {
    StandInSetFaultHook(Hook, this);
}

CutPoints::~CutPoints() {
    StandInSetFaultHook(nullptr, nullptr);
}

NTSTATUS CutPoints::Hook(void* context, const StandInFaultEvent& event) {
    auto* self = static_cast<CutPoints*>(context);
    const bool change = event.op == StandInOp::Create || event.op == StandInOp::Write ||
                        event.op == StandInOp::SetInformation || event.op == StandInOp::Delete ||
                        event.op == StandInOp::SetSecurity;
    if (!change || event.path.find(self->deviceFolder_) == std::u16string_view::npos) {
        return STATUS_SUCCESS;
    }
    self->states.push_back(ReadFolderState(self->hostFolder_));
    return static_cast<int>(self->states.size()) == self->failAt ? STATUS_DISK_FULL
                                                                 : STATUS_SUCCESS;
}

void ExpectEveryCutOfAHealHeals(const std::string& hostFolder, const std::u16string& deviceFolder,
                                const std::string& name, const std::string& infected,
                                const std::string& healed, const std::function<void()>& heal) {
    const FolderState alone{{name, infected}};
    const FolderState done{{name, healed}};
    std::vector<FolderState> states;
    {
        CutPoints cuts(hostFolder, deviceFolder);
        heal();
        states = cuts.states;
    }
    // The heal's writes, the copy's own and the rename among them.
    EXPECT_GE(states.size(), 4u);
    EXPECT_EQ(ReadFolderState(hostFolder), done);
    // The work copy's bytes aside, each point is the file as it was, with or
    // without the copy, or the file healed.
    std::set<std::pair<std::string, std::set<std::string>>> seen;
    for (size_t cut = 0; cut < states.size(); ++cut) {
        SCOPED_TRACE(cut);
        const FolderState& state = states[cut];
        std::set<std::string> names;
        for (const auto& [other, bytes] : state) {
            names.insert(other);
            if (other != name) {
                EXPECT_TRUE(PlatIsWorkCopyName(Wide(other).c_str())) << other;
            }
        }
        ASSERT_EQ(state.count(name), 1u);
        const std::string& file = state.at(name);
        EXPECT_TRUE(file == infected || file == healed);
        if (!seen.insert({file, names}).second) {
            continue;
        }
        WriteFolderState(hostFolder, state);
        heal();
        EXPECT_EQ(ReadFolderState(hostFolder), done);
    }
    EXPECT_GE(seen.size(), 3u);
    for (int failAt = 1; failAt <= static_cast<int>(states.size()); ++failAt) {
        SCOPED_TRACE(failAt);
        WriteFolderState(hostFolder, alone);
        {
            CutPoints cuts(hostFolder, deviceFolder);
            cuts.failAt = failAt;
            heal();
        }
        const FolderState state = ReadFolderState(hostFolder);
        ASSERT_EQ(state.size(), 1u);
        ASSERT_EQ(state.count(name), 1u);
        EXPECT_TRUE(state.at(name) == infected || state.at(name) == healed);
        heal();
        EXPECT_EQ(ReadFolderState(hostFolder), done);
    }
}

}  // namespace scx_test
