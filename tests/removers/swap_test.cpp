// Heals that meet another file put at the name while they run: a clean
// program renamed onto the name at the heal's last steps stays exactly as
// it was (the same file, the same bytes) and the heal ends "Can't clean",
// for a section cut with saved bytes put back (Parite) and a packed host
// restored byte for byte (Protector), on a file system with renameat2's
// flags and on one that refuses them (as ntfs-3g and other FUSE drivers
// do). A link renamed onto the name right after the copy took it is never
// followed: its target keeps its mode, times and attributes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>

#include "tests/removers/fixture.h"
#include "tests/support/cut_points.h"
#include "tests/support/samples.h"

namespace {

using scx_test::Bytes;

bool EndsWith(std::u16string_view text, std::u16string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// When the swap is made: before the first rename (or exchange of names) in
// the folder, before the copy's owner is given, or before the first call
// after the copy's rename.
enum class Moment { FirstRename, OwnerChange, AfterTheCopysRename };

// Renames `from` onto `to` on the host once, at the moment.
struct Swap {
    Moment moment;
    std::string from;
    std::string to;
    bool copyRenamed = false;
    bool done = false;

    static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
        auto* self = static_cast<Swap*>(context);
        if (self->done) {
            return STATUS_SUCCESS;
        }
        const bool rename =
            event.op == StandInOp::SetInformation &&
            (event.detail == FileRenameInformation || event.detail == FileRenameInformationEx) &&
            event.path.find(u"\\files\\") != std::u16string_view::npos;
        bool now = false;
        switch (self->moment) {
            case Moment::FirstRename:
                now = rename;
                break;
            case Moment::OwnerChange:
                now = event.op == StandInOp::SetInformation &&
                      event.detail == FileStatLxInformation && EndsWith(event.path, u".heal");
                break;
            case Moment::AfterTheCopysRename:
                now = self->copyRenamed;
                self->copyRenamed = rename && EndsWith(event.path, u".heal");
                break;
        }
        if (now) {
            self->done = true;
            EXPECT_EQ(std::rename(self->from.c_str(), self->to.c_str()), 0);
        }
        return STATUS_SUCCESS;
    }
};

struct Case {
    const char16_t* remover;
    std::string name;
    Bytes infected;
    Moment moment;
    bool renameFlags;
};

void PrintTo(const Case& test, std::ostream* out) {
    *out << test.name << (test.renameFlags ? "" : " without renameat2's flags");
}

class Swaps : public scx_test::RemoverRun, public ::testing::WithParamInterface<Case> {};

TEST_P(Swaps, LeaveTheFilePutAtTheNameAsItWas) {
    const Case& test = GetParam();
    if (!test.renameFlags) {
        root_.WriteMachineFile("settings", "delay-scale = 0\nrename-flags = refused\n");
    }
    const Bytes clean = scx_test::CleanProgram(21);
    Put("files/" + test.name, test.infected);
    Put("other/dice.exe", clean);
    const std::string at = root_.DriveC() + "/files/" + test.name;
    struct stat stranger {};
    ASSERT_EQ(stat((root_.DriveC() + "/other/dice.exe").c_str(), &stranger), 0);
    Swap swap{test.moment, root_.DriveC() + "/other/dice.exe", at};
    StandInSetFaultHook(Swap::Hook, &swap);
    const std::string log = RunRemover(test.remover, {u"C:\\files"});
    StandInSetFaultHook(nullptr, nullptr);
    ASSERT_TRUE(swap.done);
    struct stat found {};
    ASSERT_EQ(stat(at.c_str(), &found), 0);
    EXPECT_EQ(found.st_ino, stranger.st_ino);
    EXPECT_EQ(Get("files/" + test.name), clean);
    std::string line = "C:\\files\\";
    line.append(test.name.begin(), test.name.end());
    EXPECT_NE(log.find(line + "\tCan't clean\n"), std::string::npos) << log;
    for (const auto& [other, bytes] : scx_test::ReadFolderState(root_.DriveC() + "/files")) {
        EXPECT_FALSE(scx_test::IsWorkCopyName(other)) << other;
        if (other != test.name) {
            // The file itself, moved aside when the name was taken under it.
            EXPECT_TRUE(scx_test::IsAsideName(other)) << other;
            EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), test.infected);
        }
    }
}

std::vector<Case> Cases() {
    const Bytes parite = [] {
        const Bytes host = scx_test::RunningProgram(5);
        const uint32_t code = scx_test::EntryFileOffset(host);
        return scx_test::PariteProgram(host, code + 0x100, code + 0x180);
    }();
    const Bytes protector = scx_test::ProtectorProgram(scx_test::RunningProgram(6));
    std::vector<Case> cases;
    for (const bool flags : {true, false}) {
        for (const Moment moment : {Moment::FirstRename, Moment::OwnerChange}) {
            cases.push_back({u"rmparite", "chess.exe", parite, moment, flags});
            cases.push_back({u"rmprtctr", "cards.exe", protector, moment, flags});
        }
    }
    return cases;
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    const Case& test = info.param;
    std::string name = test.name.substr(0, test.name.find('.'));
    name += test.moment == Moment::FirstRename ? "AtTheReplace" : "AtTheOwnerChange";
    return name + (test.renameFlags ? "" : "WithoutRenameFlags");
}

INSTANTIATE_TEST_SUITE_P(Heals, Swaps, ::testing::ValuesIn(Cases()), CaseName);

class LinkSwap : public scx_test::RemoverRun, public ::testing::WithParamInterface<bool> {};

// The file is read-only, so the heal has its attribute to give back after
// the copy takes the name.
TEST_P(LinkSwap, RightAfterTheReplaceLeavesTheTargetAlone) {
    if (!GetParam()) {
        root_.WriteMachineFile("settings", "delay-scale = 0\nrename-flags = refused\n");
    }
    scx_test::TempHostFolder outside;
    const std::string files = outside.path() + "/files";
    ASSERT_TRUE(std::filesystem::create_directory(files));
    const Bytes host = scx_test::RunningProgram(5);
    const uint32_t code = scx_test::EntryFileOffset(host);
    const Bytes infected = scx_test::PariteProgram(host, code + 0x100, code + 0x180);
    scx_test::WriteHostFile(files + "/chess.exe", std::string(infected.begin(), infected.end()));
    ASSERT_EQ(chmod((files + "/chess.exe").c_str(), 0444), 0);
    const std::string target = outside.path() + "/target";
    scx_test::WriteHostFile(target, "root's own");
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    const scx_test::HostFileState before = scx_test::ReadHostFileState(target);
    const std::string link = outside.path() + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    Swap swap{Moment::AfterTheCopysRename, link, files + "/chess.exe"};
    StandInSetFaultHook(Swap::Hook, &swap);
    std::u16string folder = u"Z:";
    for (const char c : files) {
        folder += c == '/' ? u'\\' : static_cast<char16_t>(c);
    }
    const std::string log = RunRemover(u"rmparite", {folder});
    StandInSetFaultHook(nullptr, nullptr);
    ASSERT_TRUE(swap.done) << log;
    EXPECT_EQ(scx_test::ReadHostFileState(target), before);
    EXPECT_EQ(scx_test::ReadHostFile(target), "root's own");
}

INSTANTIATE_TEST_SUITE_P(Heals, LinkSwap, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithRenameFlags" : "WithoutRenameFlags";
                         });

}  // namespace
