#include "tests/support/cut_points.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <tuple>
#include <utility>

#include "native/plat.h"
#include "tests/support/standin_root.h"

namespace scx_test {

FolderState ReadFolderState(const std::string& hostFolder) {
    FolderState state;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(hostFolder, error)) {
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

std::string RecordFolder() {
    return StandInRootPath() + "/drive_c/ZamtorTemp/Records";
}

void KeepAsideRecord(const std::u16string& folder, const std::u16string& copyPath, ULONG attributes,
                     const char16_t* shortName) {
    const std::u16string aside = folder + u"\\" + Wide(kAsideName);
    HANDLE held = nullptr;
    HANDLE file = nullptr;
    HANDLE copy = nullptr;
    ASSERT_EQ(PlatOpenFile(&held, folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_VALID_FLAGS,
                           FILE_OPEN | kPlatOpenDirectory),
              STATUS_SUCCESS);
    for (auto [handle, path] : {std::pair{&file, &aside}, std::pair{&copy, &copyPath}}) {
        ASSERT_EQ(PlatOpenFile(handle, path->c_str(), FILE_READ_DATA | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_VALID_FLAGS, FILE_OPEN),
                  STATUS_SUCCESS);
    }
    FILE_FS_ATTRIBUTE_INFORMATION volume{};
    IO_STATUS_BLOCK io{};
    ASSERT_EQ(
        NtQueryVolumeInformationFile(held, &io, &volume, sizeof volume, FileFsAttributeInformation),
        STATUS_SUCCESS);
    PlatRecord* record = nullptr;
    ASSERT_EQ(PlatRecordAside(&record, held, aside.c_str(), (folder + u"\\a.exe").c_str(), file,
                              copy, attributes, shortName,
                              (volume.FileSystemAttributes & FILE_SUPPORTS_OPEN_BY_FILE_ID) != 0),
              STATUS_SUCCESS);
    NtClose(held);
    NtClose(file);
    NtClose(copy);
    PlatKeepRecord(&record);
}

bool IsWorkCopyName(const std::string& name) {
    static const std::regex kCopy("zamtor[0-9A-F]{16}\\.heal");
    return std::regex_match(name, kCopy);
}

bool IsAsideName(const std::string& name) {
    static const std::regex kAside("zamtor[0-9A-F]{16}\\.orig");
    return std::regex_match(name, kAside);
}

CutPoints::CutPoints(std::string hostFolder, std::u16string deviceFolder)
    : hostFolder_(std::move(hostFolder)),
      deviceFolder_(std::move(deviceFolder) + u'\\'),
      recordFolder_(RecordFolder()) {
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
    const bool inFolder = event.path.find(self->deviceFolder_) != std::u16string_view::npos;
    const bool watched =
        inFolder || event.path.find(u"\\ZamtorTemp\\Records\\") != std::u16string_view::npos;
    if (event.op == StandInOp::Open && inFolder && self->refuseAt != 0 && !self->refused &&
        static_cast<int>(self->states.size()) + 1 >= self->refuseAt) {
        self->refused = true;
        return STATUS_ACCESS_DENIED;
    }
    if (!change || !watched) {
        return STATUS_SUCCESS;
    }
    if (static_cast<int>(self->states.size()) + 1 == self->takeAt &&
        !HostPathExists(self->hostFolder_ + "/" + self->takeName)) {
        WriteHostFile(self->hostFolder_ + "/" + self->takeName, self->takeBytes);
        self->taken = true;
    }
    self->states.push_back(
        {ReadFolderState(self->hostFolder_), ReadFolderState(self->recordFolder_)});
    const int point = static_cast<int>(self->states.size());
    if (point == self->killAt) {
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    return point == self->failAt ? STATUS_DISK_FULL : STATUS_SUCCESS;
}

namespace {

// The file, at most one work copy and at most the file moved aside, each
// named by a record; while the file is aside its name is free, unless
// `nameHeld` (the names are exchanged in one step).
void ExpectFileAndAtMostItsCopy(const CutPoints::State& state, const std::string& name,
                                const std::string& infected, const std::string& healed,
                                bool nameHeld) {
    size_t copies = 0;
    size_t asides = 0;
    for (const auto& [other, bytes] : state.folder) {
        if (other == name) {
            continue;
        }
        if (IsAsideName(other)) {
            EXPECT_TRUE(bytes == infected) << other;
            ++asides;
        } else {
            EXPECT_TRUE(IsWorkCopyName(other)) << other;
            ++copies;
        }
    }
    EXPECT_LE(copies, 1u);
    EXPECT_LE(asides, 1u);
    EXPECT_LE(state.records.size(), 2u);
    EXPECT_LE(copies + asides, state.records.size()) << "a file that no record names";
    if (state.folder.count(name) == 0) {
        EXPECT_FALSE(nameHeld) << "the name is free";
        EXPECT_EQ(asides, 1u) << "the name is free and the file is not aside";
        return;
    }
    const std::string& file = state.folder.at(name);
    EXPECT_TRUE(file == infected || file == healed);
}

// The folder's names, each with what it holds: shorter than the bytes in a
// failure's message.
std::string Described(const FolderState& state, const std::string& infected,
                      const std::string& healed) {
    std::string text;
    for (const auto& [name, bytes] : state) {
        text += name + (bytes == infected ? " (infected)"
                        : bytes == healed ? " (healed)"
                                          : " (" + std::to_string(bytes.size()) + " other bytes)");
        text += "; ";
    }
    return text;
}

// What decides what the next run finds, random names aside: the file,
// each other file's kind and whether it is empty, and for each record
// whether it names its file's id yet (bytes 8 to 15 of a record).
using PointKey = std::tuple<std::string, std::vector<std::pair<bool, bool>>, std::vector<bool>>;

PointKey KeyOf(const CutPoints::State& state, const std::string& name) {
    std::vector<std::pair<bool, bool>> others;
    for (const auto& [other, bytes] : state.folder) {
        if (other != name) {
            others.emplace_back(IsAsideName(other), bytes.empty());
        }
    }
    std::sort(others.begin(), others.end());
    std::vector<bool> ids;
    for (const auto& [record, bytes] : state.records) {
        ids.push_back(bytes.size() >= 16 && bytes.substr(8, 8) != std::string(8, '\0'));
    }
    std::sort(ids.begin(), ids.end());
    const auto file = state.folder.find(name);
    return {file != state.folder.end() ? file->second : "", others, ids};
}

}  // namespace

std::vector<CutPoints::State> ChangesOf(const std::string& hostFolder,
                                        const std::u16string& deviceFolder,
                                        const std::function<void()>& run) {
    CutPoints cuts(hostFolder, deviceFolder);
    run();
    return cuts.states;
}

void RunKilledAt(const std::string& hostFolder, const std::u16string& deviceFolder, int point,
                 const std::function<void()>& run) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // What the run shows would only fill a pipe that no one reads.
        const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(quiet, 1);
        {
            CutPoints cuts(hostFolder, deviceFolder);
            cuts.killAt = point;
            run();
        }
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The child's own failures were its alone; its status carries them here.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a check failed in the run killed at " << point;
}

void ExpectEveryCutOfAHealHeals(const std::string& hostFolder, const std::u16string& deviceFolder,
                                const std::string& name, const std::string& infected,
                                const std::string& healed, const std::function<void()>& plainHeal,
                                bool nameHeld, const std::function<void()>& prepare,
                                const std::function<void()>& after) {
    const auto heal = [&] {
        plainHeal();
        if (after) {
            after();
        }
    };
    const auto put = [&] {
        WriteFolderState(hostFolder, {{name, infected}});
        if (prepare) {
            prepare();
        }
    };
    put();
    const FolderState done{{name, healed}};
    const std::string records = RecordFolder();
    const std::vector<CutPoints::State> states = ChangesOf(hostFolder, deviceFolder, heal);
    // The records, the copy's own writes, the heal's and the rename among them.
    EXPECT_GE(states.size(), 6u);
    EXPECT_EQ(Described(ReadFolderState(hostFolder), infected, healed),
              Described(done, infected, healed));
    EXPECT_TRUE(ReadFolderState(records).empty());
    std::set<PointKey> seen;
    for (size_t cut = 0; cut < states.size(); ++cut) {
        SCOPED_TRACE(cut + 1);
        ExpectFileAndAtMostItsCopy(states[cut], name, infected, healed, nameHeld);
        if (!seen.insert(KeyOf(states[cut], name)).second) {
            continue;
        }
        put();
        RunKilledAt(hostFolder, deviceFolder, static_cast<int>(cut + 1), plainHeal);
        const CutPoints::State left{ReadFolderState(hostFolder), ReadFolderState(records)};
        ExpectFileAndAtMostItsCopy(left, name, infected, healed, nameHeld);
        EXPECT_EQ(KeyOf(left, name), KeyOf(states[cut], name));
        heal();
        EXPECT_EQ(Described(ReadFolderState(hostFolder), infected, healed),
                  Described(done, infected, healed));
        EXPECT_TRUE(ReadFolderState(records).empty());
    }
    EXPECT_GE(seen.size(), 4u);
    for (int failAt = 1; failAt <= static_cast<int>(states.size()); ++failAt) {
        SCOPED_TRACE(failAt);
        put();
        {
            CutPoints cuts(hostFolder, deviceFolder);
            cuts.failAt = failAt;
            heal();
        }
        // Only a failed removal of the file moved aside (or exchanged to the
        // copy's name) leaves it, recorded.
        const FolderState state = ReadFolderState(hostFolder);
        ASSERT_EQ(state.count(name), 1u);
        EXPECT_TRUE(state.at(name) == infected || state.at(name) == healed);
        for (const auto& [other, bytes] : state) {
            if (other != name) {
                EXPECT_TRUE(IsAsideName(other) || (nameHeld && IsWorkCopyName(other))) << other;
                EXPECT_TRUE(bytes == infected) << other;
                EXPECT_EQ(state.at(name), healed);
                EXPECT_FALSE(ReadFolderState(records).empty());
            }
        }
        heal();
        EXPECT_EQ(Described(ReadFolderState(hostFolder), infected, healed),
                  Described(done, infected, healed));
        EXPECT_TRUE(ReadFolderState(records).empty());
    }
    const std::string taker = "MZ the name's taker";
    int takings = 0;
    for (int takeAt = 1; takeAt <= static_cast<int>(states.size()); ++takeAt) {
        SCOPED_TRACE("name taken before " + std::to_string(takeAt));
        put();
        bool taken = false;
        {
            CutPoints cuts(hostFolder, deviceFolder);
            cuts.takeAt = takeAt;
            cuts.takeName = name;
            cuts.takeBytes = taker;
            heal();
            taken = cuts.taken;
        }
        const FolderState state = ReadFolderState(hostFolder);
        ASSERT_EQ(state.count(name), 1u);
        if (taken) {
            ++takings;
            // The taker keeps the name; the file waits aside, recorded.
            EXPECT_EQ(state.at(name), taker);
            size_t asides = 0;
            for (const auto& [other, bytes] : state) {
                if (IsAsideName(other)) {
                    EXPECT_EQ(bytes, infected) << other;
                    ++asides;
                } else if (other != name) {
                    ADD_FAILURE() << other << " is left";
                }
            }
            EXPECT_EQ(asides, 1u);
            EXPECT_FALSE(ReadFolderState(records).empty());
            std::filesystem::remove(hostFolder + "/" + name);
        } else {
            EXPECT_TRUE(state.at(name) == infected || state.at(name) == healed);
        }
        heal();
        EXPECT_EQ(Described(ReadFolderState(hostFolder), infected, healed),
                  Described(done, infected, healed));
        EXPECT_TRUE(ReadFolderState(records).empty());
    }
    // Where names are moved one at a time, the name is free at some point.
    EXPECT_TRUE(nameHeld || takings > 0);
    int refusals = 0;
    for (int refuseAt = 1; refuseAt <= static_cast<int>(states.size()); ++refuseAt) {
        SCOPED_TRACE("an open refused after " + std::to_string(refuseAt));
        put();
        {
            CutPoints cuts(hostFolder, deviceFolder);
            cuts.refuseAt = refuseAt;
            heal();
            refusals += cuts.refused ? 1 : 0;
        }
        const CutPoints::State left{ReadFolderState(hostFolder), ReadFolderState(records)};
        ASSERT_EQ(left.folder.count(name), 1u);
        ExpectFileAndAtMostItsCopy(left, name, infected, healed, nameHeld);
        heal();
        EXPECT_EQ(Described(ReadFolderState(hostFolder), infected, healed),
                  Described(done, infected, healed));
        EXPECT_TRUE(ReadFolderState(records).empty());
    }
    EXPECT_GT(refusals, 0);
}

LiveHeal::LiveHeal(const std::u16string& copy) {
    int ready[2];
    int done[2];
    if (pipe(ready) != 0 || pipe(done) != 0) {
        ADD_FAILURE() << "no pipe";
        return;
    }
    child_ = fork();
    if (child_ == 0) {
        close(ready[0]);
        close(done[1]);
        PlatRecord* record = nullptr;
        HANDLE file = nullptr;
        const bool made =
            NT_SUCCESS(PlatRecordPath(&record, copy.c_str())) &&
            NT_SUCCESS(PlatOpenFile(&file, copy.c_str(), GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE,
                                    0, FILE_CREATE)) &&
            NT_SUCCESS(PlatRecordFileId(record, file));
        const char said = made ? 'y' : 'n';
        char unused = 0;
        if (write(ready[1], &said, 1) != 1 || read(done[0], &unused, 1) < 0) {
            _exit(2);
        }
        _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    ready_ = ready[0];
    done_ = done[1];
    char said = 0;
    made_ = child_ > 0 && read(ready_, &said, 1) == 1 && said == 'y';
}

LiveHeal::~LiveHeal() {
    End();
}

void LiveHeal::End() {
    if (done_ >= 0) {
        close(done_);
        done_ = -1;
    }
    if (child_ > 0) {
        int status = 0;
        EXPECT_EQ(waitpid(child_, &status, 0), child_);
        child_ = -1;
    }
    if (ready_ >= 0) {
        close(ready_);
        ready_ = -1;
    }
}

}  // namespace scx_test
