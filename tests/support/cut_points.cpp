#include "tests/support/cut_points.h"

#include <filesystem>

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

}  // namespace scx_test
