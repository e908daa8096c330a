// Power cuts under a real remover's run. Slugin heals an infected program
// that carries what its owner gave it (read-only, a mode, another owner, an
// extended attribute, times) and deletes the virus's DLL beside it, on a
// disk mapped as D:, while the machine folder (C:, the records, the log)
// lies on a disk of its own; both are loop images of one of the kernel's
// file systems. The run is ended before its changes in turn, the disks'
// journals are committed as their timers would commit them a few seconds
// later (every name and size on the disk, bytes not flushed not), and both
// disks are copied as they were at that instant; mounted again, the copies
// are what a power cut there leaves, and the next runs go on from them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "remover/app.h"
#include "remover/table.h"
#include "tests/support/cut_points.h"
#include "tests/support/power_cut.h"
#include "tests/support/samples.h"
#include "tests/support/standin_root.h"

namespace scx_test {

// Tests named by their file system.
void PrintTo(FileSystem fs, std::ostream* out) {
    *out << NameOf(fs);
}

}  // namespace scx_test

namespace {

using scx_test::Change;
using scx_test::FileSystem;
using scx_test::PowerCutMachine;

// Numbers no account of the host needs to have.
constexpr uid_t kOwner = 4321;
constexpr gid_t kGroup = 4322;
constexpr mode_t kMode = 0554;  // no write bit: read-only
constexpr char kAttribute[] = "user.origin";
constexpr char kOrigin[] = "the team's share";

// What a file carries that its heal keeps, but its last access, which the
// scan's reading changes.
struct Carried {
    bool present = false;
    std::string bytes;
    uint32_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    int64_t writeNs = 0;
    std::map<std::string, std::string> attributes;
    bool operator==(const Carried&) const = default;
};

Carried CarriedBy(const std::string& path) {
    Carried carried;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return carried;
    }
    const scx_test::HostFileState state = scx_test::ReadHostFileState(path);
    carried.present = true;
    carried.bytes = scx_test::ReadHostFile(path);
    carried.mode = state.mode;
    carried.uid = st.st_uid;
    carried.gid = st.st_gid;
    carried.writeNs = state.write_ns;
    carried.attributes = state.attributes;
    return carried;
}

std::string Shown(const Carried& carried) {
    if (!carried.present) {
        return "no file";
    }
    char text[96];
    std::snprintf(text, sizeof text, "%zu bytes, mode %o, %u:%u, written %lld",
                  carried.bytes.size(), static_cast<unsigned>(carried.mode),
                  static_cast<unsigned>(carried.uid), static_cast<unsigned>(carried.gid),
                  static_cast<long long>(carried.writeNs));
    std::string shown = text;
    if (std::all_of(carried.bytes.begin(), carried.bytes.end(), [](char c) { return c == 0; })) {
        shown += ", all zeros";
    }
    for (const auto& [name, value] : carried.attributes) {
        shown += ", " + name + "=" + value;
    }
    return shown;
}

std::string Bytes(const scx_test::Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The build's Slugin remover run with these arguments; what it shows is
// added to `shown`.
void RunRemover(std::vector<std::u16string> arguments, std::string* shown) {
    scx_test::StdioPipe output(1);
    arguments.insert(arguments.begin(), u"C:\\rmtest.nt");
    std::vector<char16_t*> list;
    for (std::u16string& argument : arguments) {
        list.push_back(argument.data());
    }
    {
        TRemoverEx run;
        run.Run(FindRemoverById(u"rmslugin"), list.data(), static_cast<uint32_t>(list.size()));
    }
    *shown += output.Read();
}

// Where the survey cuts a run of these changes: every `stride`th change from
// the first (each one where SCOUREX_POWERCUT_EVERY is set: the full survey),
// the change after each one that let a name go or moved one (where bytes
// not yet on the disk would be seen lost), and the end.
std::vector<int> PointsOf(const std::vector<Change>& changes, int stride) {
    if (std::getenv("SCOUREX_POWERCUT_EVERY") != nullptr) {
        stride = 1;
    }
    std::set<int> points{PowerCutMachine::kAtEnd};
    for (int point = 1; point <= static_cast<int>(changes.size()); point += stride) {
        points.insert(point);
    }
    for (size_t at = 0; at < changes.size(); ++at) {
        const bool moved = changes[at].op == StandInOp::SetInformation &&
                           (changes[at].detail == FileRenameInformation ||
                            changes[at].detail == FileRenameInformationEx);
        if (changes[at].op == StandInOp::Deleted || moved) {
            points.insert(at + 1 < changes.size() ? static_cast<int>(at + 2)
                                                  : PowerCutMachine::kAtEnd);
        }
    }
    return {points.begin(), points.end()};
}

// What is wrong after a cut: once a run over another folder has played the
// records back, and once a run has healed D:\files.
struct Outcome {
    std::vector<std::string> playedBack;
    std::vector<std::string> healed;
    std::string shown;  // what the runs showed
    bool Clean() const { return playedBack.empty() && healed.empty(); }
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    for (const auto& [when, faults] :
         {std::pair{"played back", &outcome.playedBack}, std::pair{"healed", &outcome.healed}}) {
        for (const std::string& fault : *faults) {
            out << "\n  " << when << ": " << fault;
        }
    }
    return out << "\n  the runs showed: " << outcome.shown;
}

// A change as every run makes it: what the program draws at random, and
// what the stand-in names by a disk's number, left out.
std::string Shape(const std::string& described) {
    static const std::regex kDrawn("[0-9A-Fa-f]{2,}");
    return std::regex_replace(described, kDrawn, "#");
}

class PowerCutRun : public ::testing::Test {
protected:
    void Start(FileSystem fs) {
        if (const std::string missing = PowerCutMachine::Missing(fs); !missing.empty()) {
            GTEST_SKIP() << missing;
        }
        machine_ = std::make_unique<PowerCutMachine>(fs);
        const scx_test::Bytes host = scx_test::CleanProgram(11);
        const std::string skip = machine_->Make("delay-scale = 0\n", [&] { Fill(host); });
        if (!skip.empty()) {
            GTEST_SKIP() << skip;
        }
        ASSERT_FALSE(HasFailure());
        healed_ = infected_;
        healed_.bytes = Bytes(host);
    }

    void Fill(const scx_test::Bytes& host) {
        const std::string files = machine_->DriveD() + "/files";
        ASSERT_EQ(mkdir(files.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((machine_->DriveC() + "/other").c_str(), 0755), 0);
        const std::string program = files + "/host.exe";
        scx_test::WriteHostFile(program, Bytes(scx_test::SluginProgram(host)));
        ASSERT_EQ(chown(program.c_str(), kOwner, kGroup), 0);
        ASSERT_EQ(chmod(program.c_str(), kMode), 0);
        ASSERT_EQ(setxattr(program.c_str(), kAttribute, kOrigin, sizeof kOrigin - 1, 0), 0);
        // In whole 100 ns, as NT times keep them.
        const timespec times[2] = {{1300000000, 111111100}, {1200000000, 222222200}};
        ASSERT_EQ(utimensat(AT_FDCWD, program.c_str(), times, 0), 0);
        scx_test::WriteHostFile(files + "/webhelp.dll", Bytes(scx_test::SluginDroppedDll()));
        infected_ = CarriedBy(program);
        dll_ = CarriedBy(files + "/webhelp.dll");
    }

    // The run that heals D:\files, with a log on C:.
    void Heal() { RunRemover({u"-log", u"C:\\scan.log", u"D:\\files"}, &shown_); }
    // A run over another folder: only what the records say is done.
    void Playback() { RunRemover({u"C:\\other"}, &shown_); }
    const std::function<void()> heal_ = [this] { Heal(); };
    const std::function<void()> playback_ = [this] { Playback(); };

    // What is wrong with the disks as mounted: a file neither as it was nor
    // done (with `done`, not done) with all it carries, a file of the
    // program's left, and with `records` a record left.
    std::vector<std::string> Faults(bool done, bool records = true) const {
        std::vector<std::string> faults;
        const std::string files = machine_->DriveD() + "/files";
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(files, error)) {
            const std::string name = entry.path().filename().string();
            if (name != "host.exe" && name != "webhelp.dll") {
                faults.push_back(name + " is left");
            }
        }
        const Carried program = CarriedBy(files + "/host.exe");
        if (!(program == healed_ || (!done && program == infected_))) {
            faults.push_back("host.exe is " + Shown(program) + "; healed it is " + Shown(healed_) +
                             (done ? "" : ", infected " + Shown(infected_)));
        }
        const Carried dll = CarriedBy(files + "/webhelp.dll");
        if (dll.present && (done || !(dll == dll_))) {
            faults.push_back("webhelp.dll is " + Shown(dll));
        }
        for (const auto& [record, bytes] : scx_test::ReadFolderState(scx_test::RecordFolder())) {
            if (records) {
                faults.push_back("the record " + record + " is left");
            }
        }
        return faults;
    }

    // What a run that ended has said and the disks as mounted do not hold:
    // the program not healed or the DLL not gone, or the log not saying so.
    std::vector<std::string> Unsaid() const {
        std::vector<std::string> faults = Faults(true, false);
        const std::string log = scx_test::ReadHostFile(machine_->DriveC() + "/scan.log");
        for (const char* line :
             {"D:\\files\\host.exe\tCleaned\r\n", "D:\\files\\webhelp.dll\tDeleted\r\n"}) {
            if (log.find(line) == std::string::npos) {
                faults.push_back("the log does not say " + std::string(line) + ": " + log);
            }
        }
        return faults;
    }

    // The set `cut` mounted, the records played back by a run over another
    // folder, then D:\files healed.
    Outcome RunOn(const std::string& cut) {
        Outcome outcome;
        machine_->Mount(cut);
        shown_.clear();
        Playback();
        outcome.playedBack = Faults(false);
        Heal();
        outcome.healed = Faults(true);
        outcome.shown = shown_;
        machine_->Unmount();
        return outcome;
    }

    // The heal cut before `point` (one of `changes`, or kAtEnd): the set "cut".
    void CutHealAt(int point, const std::vector<Change>& changes) {
        const std::string at = machine_->CutAt("start", point, heal_, "cut");
        if (point != PowerCutMachine::kAtEnd) {
            const std::string listed = scx_test::Describe(changes[point - 1]);
            EXPECT_EQ(Shape(at), Shape(listed)) << "another run: " << at << " for " << listed;
        }
    }

    // The heal cut at each point of the survey (stride `stride`), and what
    // each cut leaves, by the change it came before.
    std::map<std::string, Outcome> Survey(int stride) {
        const std::vector<Change> changes = machine_->ChangesOf("start", heal_);
        // The records, the copy's writes and flush, the exchange, the log.
        EXPECT_GE(changes.size(), 30u);
        std::map<std::string, Outcome> outcomes;
        for (const int point : PointsOf(changes, stride)) {
            CutHealAt(point, changes);
            outcomes[point == PowerCutMachine::kAtEnd
                         ? "the end"
                         : std::to_string(point) + ": " + scx_test::Describe(changes[point - 1])] =
                RunOn("cut");
        }
        return outcomes;
    }

    std::unique_ptr<PowerCutMachine> machine_;
    std::string shown_;  // what the runs in this process showed
    Carried infected_;
    Carried healed_;
    Carried dll_;
};

class PowerCuts : public PowerCutRun, public ::testing::WithParamInterface<FileSystem> {
protected:
    void SetUp() override { Start(GetParam()); }
};

// Cut anywhere, the heal leaves the program infected or healed with all it
// carries once the next run has played its records back, and the DLL there
// or gone; no work file or record outlasts that playback, and a run from
// there heals the program.
TEST_P(PowerCuts, AHealAndADeletionCutAnywhereAreUndoneOrDone) {
    for (const auto& [at, outcome] : Survey(3)) {
        EXPECT_TRUE(outcome.Clean()) << "cut before " << at << outcome;
    }
}

// What the run has said is done is on the disks: cut once its log has said
// the DLL is deleted (and the console too), the DLL is gone and the program
// healed; cut once it has said "Work complete.", the log says both as well.
// Records may be left, for the next run's playback.
TEST_P(PowerCuts, WhatTheRunSaidIsOnTheDisks) {
    const std::vector<Change> changes = machine_->ChangesOf("start", heal_);
    bool deleted = false;
    std::optional<int> said;
    for (size_t at = 0; at < changes.size() && !said; ++at) {
        if (changes[at].op == StandInOp::Deleted && changes[at].path.ends_with("webhelp.dll")) {
            deleted = true;
        } else if (deleted && changes[at].op == StandInOp::Write &&
                   changes[at].path.ends_with("\\scan.log")) {
            said = at + 1 < changes.size() ? static_cast<int>(at + 2) : PowerCutMachine::kAtEnd;
        }
    }
    ASSERT_TRUE(said) << "the log never says the DLL is deleted";
    for (const int point : {*said, PowerCutMachine::kAtEnd}) {
        SCOPED_TRACE(point == PowerCutMachine::kAtEnd ? "at the end" : "after the DLL was said");
        CutHealAt(point, changes);
        machine_->Mount("cut");
        for (const std::string& fault :
             point == PowerCutMachine::kAtEnd ? Unsaid() : Faults(true, false)) {
            ADD_FAILURE() << fault;
        }
        machine_->Unmount();
    }
}

// The heal cut where the copy has the program's name and the program, now
// at the copy's, is about to go, and the next run's playback cut in turn
// before each of its own changes: the run after that leaves the program
// healed with all it carries, and nothing else.
TEST_P(PowerCuts, APlaybackCutAnywhereIsPlayedBackAgain) {
    const std::vector<Change> changes = machine_->ChangesOf("start", heal_);
    int point = 0;
    for (size_t at = 0; at < changes.size() && point == 0; ++at) {
        if (changes[at].op == StandInOp::Delete && changes[at].path.ends_with(".heal")) {
            point = static_cast<int>(at + 1);
        }
    }
    ASSERT_NE(point, 0) << "the program never goes from the copy's name";
    machine_->CutAt("start", point, heal_, "cut");
    const std::vector<Change> playback = machine_->ChangesOf("cut", playback_);
    EXPECT_GE(playback.size(), 3u);
    for (const int again : PointsOf(playback, 3)) {
        const std::string at = machine_->CutAt("cut", again, playback_, "again");
        const Outcome outcome = RunOn("again");
        EXPECT_TRUE(outcome.playedBack.empty() && outcome.healed.empty())
            << "the playback cut before " << again << ": " << at << outcome;
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, PowerCuts,
                         ::testing::Values(FileSystem::kExt4, FileSystem::kBtrfs, FileSystem::kXfs),
                         [](const auto& info) {
                             return std::string(scx_test::NameOf(info.param));
                         });

class PowerCutControl : public PowerCutRun, public ::testing::WithParamInterface<FileSystem> {
protected:
    void SetUp() override { Start(GetParam()); }
};

using Committed = PowerCutMachine::Committed;

// The `nth` change (from 1) of `op` whose path ends with `ending`, of any
// detail or of `detail`.
constexpr ULONG kAnyDetail = ~0u;
struct Nth {
    StandInOp op;
    const char* ending;
    int nth = 1;
    ULONG detail = kAnyDetail;
};

// Where that change is among `changes`, counted from 1; 0: nowhere.
int PointOf(const std::vector<Change>& changes, const Nth& which) {
    int seen = 0;
    for (size_t at = 0; at < changes.size(); ++at) {
        const Change& change = changes[at];
        if (change.op == which.op && change.path.ends_with(which.ending) &&
            (which.detail == kAnyDetail || change.detail == which.detail) && ++seen == which.nth) {
            return static_cast<int>(at + 1);
        }
    }
    return 0;
}

// That flush of a run lost, and no other.
std::function<bool(const StandInFaultEvent&)> Loses(const Nth& flush) {
    return [flush, seen = 0](const StandInFaultEvent& event) mutable {
        return scx_test::Narrow(event.path).ends_with(flush.ending) && ++seen == flush.nth;
    };
}

// A flush a step relies on, and a cut that shows it lost on a file system:
// after the step, before a later flush or commit saves what it would have,
// with the journals of `committed` as their timers had committed them. A
// flush of the heal, or of the playback of a heal cut just after its
// exchange. Where a later flush of the same disk always covers a loss (a
// folder's after its new file's on these three, a file's attributes before
// its folder's on ext4 and xfs), the order the Saving tests check guards
// the flush.
struct LostFlush {
    const char* what;
    FileSystem fs;
    bool playback;
    Nth flush;
    Nth after;  // nth 0: the run's end
    Committed committed;
};

constexpr Nth kTheEnd{StandInOp::Flush, "", 0};
constexpr Nth kExchange{StandInOp::SetInformation, ".heal", 1, FileRenameInformationEx};

// clang-format off
const LostFlush kLostFlushes[] = {
    {"a record's bytes, before the copy it names is made", FileSystem::kExt4, false,
     {StandInOp::Flush, ".rec", 1}, {StandInOp::Create, ".heal", 1}, Committed::kBoth},
    {"a record given the copy's identity, before the copy's bytes", FileSystem::kExt4, false,
     {StandInOp::Flush, ".rec", 2}, {StandInOp::Flush, ".heal", 1}, Committed::kBoth},
    {"the copy's bytes, before the exchange", FileSystem::kExt4, false,
     {StandInOp::Flush, ".heal", 1}, kExchange, Committed::kBoth},
    {"the record of the original moved aside, before the exchange", FileSystem::kExt4, false,
     {StandInOp::Flush, ".rec", 3}, kExchange, Committed::kDisk},
    {"the folder of the original's deletion, before the records go", FileSystem::kExt4, false,
     {StandInOp::Flush, "\\files", 2}, {StandInOp::Deleted, ".rec", 2}, Committed::kMachine},
    {"the folder of the DLL's deletion, before the log says it", FileSystem::kExt4, false,
     {StandInOp::Flush, "\\files", 3}, kTheEnd, Committed::kMachine},
    {"the log, before the run ends", FileSystem::kExt4, false,
     {StandInOp::Flush, "\\scan.log", 1}, kTheEnd, Committed::kBoth},
    {"what the copy was given since its bytes, before the log says it healed",
     FileSystem::kBtrfs, false,
     {StandInOp::Flush, "\\host.exe", 1}, kTheEnd, Committed::kMachine},
    {"what the playback gives back, before its records go", FileSystem::kBtrfs, true,
     {StandInOp::Flush, "\\host.exe", 1}, kTheEnd, Committed::kMachine},
    {"the playback's folder, before its records go", FileSystem::kBtrfs, true,
     {StandInOp::Flush, "\\files", 1}, kTheEnd, Committed::kMachine},
};
// clang-format on

// The harness sees a loss where there is one: each flush a heal or its
// playback relies on, lost as a disk that drops its cache loses it, leaves
// something wrong after a cut that follows the step, once the journals
// are committed as at a real cut a few seconds later; with the flush kept,
// the same cut leaves nothing wrong.
TEST_P(PowerCutControl, EachFlushLostIsSeenLost) {
    const std::vector<Change> heal = machine_->ChangesOf("start", heal_);
    const int exchange = PointOf(heal, kExchange);
    ASSERT_NE(exchange, 0);
    machine_->CutAt("start", exchange + 1, heal_, "exchanged");
    const std::vector<Change> playback = machine_->ChangesOf("exchanged", playback_);
    for (const LostFlush& lost : kLostFlushes) {
        if (lost.fs != GetParam()) {
            continue;
        }
        SCOPED_TRACE(lost.what);
        const std::vector<Change>& changes = lost.playback ? playback : heal;
        ASSERT_NE(PointOf(changes, lost.flush), 0);
        int point = PowerCutMachine::kAtEnd;
        if (lost.after.nth != 0) {
            const int after = PointOf(changes, lost.after);
            ASSERT_NE(after, 0);
            point = after < static_cast<int>(changes.size()) ? after + 1 : point;
        }
        machine_->committed = lost.committed;
        for (const bool loses : {true, false}) {
            machine_->losesFlush = loses ? Loses(lost.flush) : nullptr;
            std::vector<std::string> wrong;
            if (lost.playback) {
                machine_->CutAt("exchanged", point, playback_, "cut");
            } else {
                CutHealAt(point, changes);
                if (point == PowerCutMachine::kAtEnd) {
                    machine_->Mount("cut");
                    wrong = Unsaid();
                    machine_->Unmount();
                }
            }
            const Outcome outcome = RunOn("cut");
            for (const auto* faults : {&outcome.playedBack, &outcome.healed}) {
                wrong.insert(wrong.end(), faults->begin(), faults->end());
            }
            if (loses) {
                EXPECT_FALSE(wrong.empty()) << "lost, and nothing seen wrong" << outcome;
            } else {
                EXPECT_TRUE(wrong.empty()) << "kept, and still" << outcome;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, PowerCutControl,
                         ::testing::Values(FileSystem::kExt4, FileSystem::kBtrfs),
                         [](const auto& info) {
                             return std::string(scx_test::NameOf(info.param));
                         });

}  // namespace
