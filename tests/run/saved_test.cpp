// A disk that does not save a change: each flush of a heal, a deletion and
// the playback of records, failed in turn as a disk that reports an error
// on fsync fails it, stops its step. Nothing that relies on it is done and
// no record that guards it goes; the file is named with why, the run ends
// "Work not complete" with exit status 1, and the next run finishes the
// work. The order of a clean run's events shows each file flushed after its
// last change and before its record goes, and a deletion's folder before
// the log says it is done; each record flushed, and a new one's folder,
// before the run acts elsewhere; and no change left unflushed before the
// step that relies on it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "native/plat.h"
#include "nt/posix/standin.h"
#include "remover/main.h"
#include "tests/run/run_fixture.h"
#include "tests/support/cut_points.h"

namespace {

using scx_test::Narrow;

const std::string kHeal = "MZ INFECTED-HEAL tail";
const std::string kHealed = "MZ CLEANED!!!!!! tail";
const std::string kDelete = "MZ INFECTED-DELETE tail";
const std::string kFile = "D:\\files\\a.exe";

constexpr char kWorkNotComplete[] = "Work not complete: a disk did not save a change.";
constexpr char kNotSaved[] = "its disk did not save the change (error code: 0xC0000185)";
constexpr char kRecordsNotSaved[] =
    "the program's records could not be saved on C: (error code: 0xC0000222)";

// One event of a run the hook saw.
struct Event {
    StandInOp op;
    std::u16string path;
    ULONG detail;
};

// Every flush of a run, in order among the changes, deletions and writes
// around it; the flush `failAt` (from 1) fails as a disk that reports an
// input/output error on fsync fails it. The flush of what the machine's
// store keeps of a file goes with the file's (the stand-in's own tests
// fail it), and is not counted: whether the store holds an entry of an
// inode a file had before is no concern here.
struct Flushes {
    int failAt = 0;
    std::vector<Event> events;
    std::vector<size_t> flushes;  // where each flush is among the events
    static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
        auto* self = static_cast<Flushes*>(context);
        if (event.op != StandInOp::Flush && event.op != StandInOp::SetInformation &&
            event.op != StandInOp::SetSecurity && event.op != StandInOp::Delete &&
            event.op != StandInOp::Deleted && event.op != StandInOp::Write &&
            event.op != StandInOp::Create) {
            return STATUS_SUCCESS;
        }
        if (event.op == StandInOp::Flush && event.path == u"\\metadata") {
            return STATUS_SUCCESS;
        }
        self->events.push_back({event.op, std::u16string(event.path), event.detail});
        if (event.op != StandInOp::Flush) {
            return STATUS_SUCCESS;
        }
        self->flushes.push_back(self->events.size() - 1);
        return static_cast<int>(self->flushes.size()) == self->failAt ? STATUS_IO_DEVICE_ERROR
                                                                      : STATUS_SUCCESS;
    }
    // Where the first event of `op` whose path holds `part` (with `end`,
    // ends with it) is, from `from` on; the count of events where there is
    // none.
    size_t Find(StandInOp op, std::u16string_view part, size_t from = 0, bool end = false) const {
        for (size_t i = from; i < events.size(); ++i) {
            if (events[i].op == op && (end ? events[i].path.ends_with(part)
                                           : events[i].path.find(part) != std::u16string::npos)) {
                return i;
            }
        }
        return events.size();
    }
    std::u16string FlushedPath(int point) const {
        return events[flushes[static_cast<size_t>(point - 1)]].path;
    }
    // The first record made or written that is not flushed, through itself
    // and, when made, through its folder, before the run's next event
    // elsewhere than the records (the log aside); or one of the program's
    // own folders made and not flushed through the folder that holds it
    // before anything is made in it: empty if none. A record guards the
    // step that follows it only once it is on the disk, by its names too.
    std::string UnflushedRecord() const {
        constexpr std::u16string_view kRecords = u"\\ZamtorTemp\\Records";
        const auto elsewhere = [&](const Event& event) {
            return event.path.find(kRecords) == std::u16string::npos &&
                   !event.path.ends_with(u"\\run.log");
        };
        for (size_t i = 0; i < events.size(); ++i) {
            const Event& made = events[i];
            if (made.op == StandInOp::Create &&
                (made.path.ends_with(u"\\ZamtorTemp") || made.path.ends_with(kRecords))) {
                const std::u16string holder = made.path.substr(0, made.path.rfind(u'\\'));
                const size_t inside = Find(StandInOp::Create, made.path + u"\\", i + 1);
                if (Find(StandInOp::Flush, holder, i + 1, true) >= inside) {
                    return "made " + Narrow(made.path);
                }
                continue;
            }
            if ((made.op != StandInOp::Create && made.op != StandInOp::Write) ||
                made.path.find(std::u16string(kRecords) + u"\\") == std::u16string::npos) {
                continue;
            }
            size_t next = i + 1;
            while (next < events.size() && !elsewhere(events[next])) {
                ++next;
            }
            const size_t own = Find(StandInOp::Flush, made.path, i + 1, true);
            const size_t folder = Find(StandInOp::Flush, kRecords, own + 1, true);
            if (own >= next || (made.op == StandInOp::Create && folder >= next)) {
                return (made.op == StandInOp::Create ? "made " : "written ") + Narrow(made.path);
            }
        }
        return "";
    }
    // The first change to a file or a name outside the records that is not
    // flushed before the step that relies on it, empty if none: a file's
    // bytes, attributes or access through itself before a record goes (or
    // the run ends), unless it goes first; a name exchanged through its
    // folder before a file is deleted; a name moved or gone through its
    // folder before a record goes or the log says it.
    std::string UnflushedChange() const {
        const auto record = [](const Event& event) {
            return event.path.find(u"\\ZamtorTemp\\Records") != std::u16string::npos;
        };
        // A record made before event `at` (or by an earlier run) goes: what
        // it guards may include what changed there.
        const auto retires = [&](const Event& event, size_t at) {
            const size_t made = Find(StandInOp::Create, event.path, 0, true);
            return event.op == StandInOp::Delete && record(event) &&
                   (made < at || made == events.size());
        };
        const auto next = [&](size_t from, auto relies) {
            while (from < events.size() && !relies(events[from])) {
                ++from;
            }
            return from;
        };
        for (size_t i = 0; i < events.size(); ++i) {
            const Event& change = events[i];
            if (change.op == StandInOp::Flush || change.op == StandInOp::Create ||
                change.op == StandInOp::Delete || record(change) ||
                change.path.ends_with(u"\\run.log")) {
                continue;
            }
            const std::u16string folder = change.path.substr(0, change.path.rfind(u'\\'));
            const ULONG kind = change.detail;
            size_t before = 0;
            std::u16string through = change.path;
            if (change.op == StandInOp::SetInformation && kind == FileRenameInformationEx) {
                before = next(i + 1, [](const Event& e) { return e.op == StandInOp::Delete; });
                through = folder;
            } else if (change.op == StandInOp::Deleted ||
                       (change.op == StandInOp::SetInformation && kind == FileRenameInformation)) {
                before = next(i + 1, [&](const Event& e) {
                    return retires(e, i) ||
                           (e.op == StandInOp::Write && e.path.ends_with(u"\\run.log"));
                });
                through = folder;
            } else if (change.op != StandInOp::SetInformation ||
                       kind != FileDispositionInformation) {
                before = next(i + 1, [&](const Event& e) {
                    return retires(e, i) || (e.op == StandInOp::Deleted && e.path == change.path);
                });
                if (before < events.size() && events[before].op == StandInOp::Deleted) {
                    continue;
                }
            } else {
                continue;
            }
            if (Find(StandInOp::Flush, through, i + 1, true) >= before) {
                return Narrow(change.path) + " changed (" + std::to_string(kind) + ") at " +
                       std::to_string(i) + ", not flushed through " + Narrow(through);
            }
        }
        return "";
    }
};

// Whether a line the run showed holds both texts.
bool Says(const std::string& shown, const std::string& first, const std::string& second) {
    std::istringstream lines(shown);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(first) != std::string::npos && line.find(second) != std::string::npos) {
            return true;
        }
    }
    return false;
}

class Saving : public DiskDFixture {
protected:
    scx_test::FolderState Records() const {
        return scx_test::ReadFolderState(scx_test::RecordFolder());
    }
    // D:\files holding the file `name` alone, read-only with `readOnly`,
    // shutting everyone out of reading it with `denied`, and no record.
    void PutOne(const std::string& name, const std::string& content, bool readOnly, bool denied) {
        scx_test::WriteFolderState(Files(), {{name, content}});
        // The program's own folders go too: each run makes them, as the
        // first run on a machine does, and flushes them the same way.
        std::filesystem::remove_all(std::filesystem::path(scx_test::RecordFolder()).parent_path());
        const std::u16string path = u"D:\\files\\" + scx_test::Wide(name);
        HANDLE file = nullptr;
        ASSERT_EQ(PlatOpenFile(&file, path.c_str(), FILE_WRITE_ATTRIBUTES | WRITE_DAC,
                               FILE_SHARE_VALID_FLAGS, FILE_OPEN),
                  STATUS_SUCCESS);
        if (denied) {
            ASSERT_EQ(PlatSetEveryoneDacl(file, FILE_WRITE_DATA | READ_CONTROL | SYNCHRONIZE),
                      STATUS_SUCCESS);
        }
        if (readOnly) {
            FILE_BASIC_INFORMATION basic{};
            basic.FileAttributes = FILE_ATTRIBUTE_READONLY;
            IO_STATUS_BLOCK io{};
            ASSERT_EQ(NtSetInformationFile(file, &io, &basic, sizeof basic, FileBasicInformation),
                      STATUS_SUCCESS);
        }
        NtClose(file);
    }
    // One run of the program over `areas` with its log, `flushes` (null:
    // none) seeing it: its exit status, and what it showed.
    uint32_t Run(std::vector<std::u16string> areas, Flushes* flushes, std::string* shown) {
        std::filesystem::remove(root_.DriveC() + "/run.log");
        output_.Read();
        areas.insert(areas.begin(), {u"-log", u"C:\\run.log"});
        const uint32_t status = ExitStatusWithHook(flushes != nullptr ? Flushes::Hook : nullptr,
                                                   flushes, std::move(areas));
        *shown = output_.Read();
        return status;
    }
    // What a run whose flush failed at `path` says of it: of the log, the
    // program's records, or the file itself.
    void ExpectNamed(const std::string& shown, const std::u16string& path) {
        if (path.ends_with(u"\\run.log")) {
            EXPECT_NE(shown.find("The log file C:\\run.log could not be saved: its disk did not "
                                 "save the change"),
                      std::string::npos)
                << shown;
        } else if (path.ends_with(u"\\ZamtorTemp") || path.ends_with(u"Volume1")) {
            // The folder that holds one of the program's own, made this run.
            const std::string folder = path.ends_with(u"Volume1") ? "C:\\ZamtorTemp"
                                                                 : "C:\\ZamtorTemp\\Records";
            EXPECT_NE(shown.find("Healing is off for this run: the folder " + folder +
                                 " was made, but its disk did not save it (error code: "
                                 "0xC0000185)."),
                      std::string::npos)
                << shown;
        } else if (path.find(u"\\ZamtorTemp\\Records") != std::u16string::npos) {
            EXPECT_TRUE(Says(shown, kFile, kRecordsNotSaved)) << shown;
        } else {
            EXPECT_TRUE(Says(shown, kFile, kNotSaved)) << shown;
        }
        EXPECT_NE(shown.find(kWorkNotComplete), std::string::npos) << shown;
        EXPECT_EQ(shown.find("Work complete."), std::string::npos) << shown;
    }

};

// Each flush of a heal fails in turn. Up to the flush of the folder that
// holds the copy at the file's name, the file is never deleted; from there
// on, whatever is left, a record guards it. The run names the file (or the
// log) with why, ends not complete with exit status 1, and the next run
// finishes the heal and leaves nothing. In a clean heal of a read-only file
// the copy is flushed through itself after its last change (read-only),
// then its folder, before the file it replaces goes and before any record
// does.
TEST_F(Saving, EveryFlushOfAHealThatFailsStopsItAndTheNextRunEndsIt) {
    const struct {
        const char* what;
        bool readOnly;
        bool denied;
    } cases[] = {
        {"a heal", false, false},
        {"a heal of a read-only file", true, false},
        {"a heal of a file that shuts everyone out of reading it", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(PutOne("a.exe", kHeal, c.readOnly, c.denied));
        Flushes dry;
        std::string shown;
        ASSERT_EQ(Run({u"D:\\files"}, &dry, &shown), 0u) << shown;
        ASSERT_EQ(scx_test::ReadFolderState(Files()), (scx_test::FolderState{{"a.exe", kHealed}}));
        EXPECT_EQ(dry.UnflushedRecord(), "");
        EXPECT_EQ(dry.UnflushedChange(), "");
        const int points = static_cast<int>(dry.flushes.size());
        ASSERT_GT(points, 6);
        // The file that was healed goes at its first deletion below the folder.
        const size_t deleted = dry.Find(StandInOp::Delete, u"\\files\\");
        ASSERT_LT(deleted, dry.events.size());
        if (c.readOnly) {
            size_t lastChange = dry.events.size();
            for (size_t i = 0; i < deleted; ++i) {
                if (dry.events[i].op == StandInOp::SetInformation &&
                    dry.events[i].path.ends_with(u"\\files\\a.exe")) {
                    lastChange = i;
                }
            }
            ASSERT_LT(lastChange, deleted);
            const size_t ownFlush = dry.Find(StandInOp::Flush, u"\\files\\a.exe", lastChange);
            const size_t folderFlush = dry.Find(StandInOp::Flush, u"\\files", ownFlush + 1, true);
            EXPECT_LT(ownFlush, folderFlush);
            EXPECT_LT(folderFlush, deleted);
            EXPECT_LT(ownFlush, dry.Find(StandInOp::Delete, u"\\ZamtorTemp\\Records\\"));
        }
        for (int point = 1; point <= points; ++point) {
            const std::u16string path = dry.FlushedPath(point);
            SCOPED_TRACE(std::to_string(point) + ": " + Narrow(path));
            ASSERT_NO_FATAL_FAILURE(PutOne("a.exe", kHeal, c.readOnly, c.denied));
            Flushes failing;
            failing.failAt = point;
            EXPECT_EQ(Run({u"D:\\files"}, &failing, &shown), kExitRunFailed) << shown;
            ExpectNamed(shown, path);
            const scx_test::FolderState left = scx_test::ReadFolderState(Files());
            const bool infectedLeft =
                std::any_of(left.begin(), left.end(), [](const auto& file) {
                    return file.second == kHeal;
                });
            if (dry.flushes[static_cast<size_t>(point - 1)] < deleted) {
                EXPECT_TRUE(infectedLeft);
            }
            if (!infectedLeft && !path.ends_with(u"\\run.log")) {
                EXPECT_FALSE(Records().empty());
            }
            EXPECT_EQ(Run({u"D:\\files"}, nullptr, &shown), 0u) << shown;
            EXPECT_EQ(scx_test::ReadFolderState(Files()),
                      (scx_test::FolderState{{"a.exe", kHealed}}));
            EXPECT_TRUE(Records().empty());
        }
    }
}

// Each flush of a deletion fails in turn: the file is said not deleted,
// with why, the run ends not complete with exit status 1, and the next run
// deletes it and leaves no record. In a clean deletion the folder is
// flushed once the name has gone, before the log says it is deleted.
TEST_F(Saving, EveryFlushOfADeletionThatFailsIsSaidAndTheNextRunEndsIt) {
    const struct {
        const char* what;
        bool readOnly;
    } cases[] = {{"a deletion", false}, {"a deletion that opens the file up", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(PutOne("a.exe", kDelete, c.readOnly, false));
        Flushes dry;
        std::string shown;
        ASSERT_EQ(Run({u"D:\\files"}, &dry, &shown), 0u) << shown;
        ASSERT_TRUE(scx_test::ReadFolderState(Files()).empty());
        EXPECT_EQ(dry.UnflushedRecord(), "");
        EXPECT_EQ(dry.UnflushedChange(), "");
        const size_t gone = dry.Find(StandInOp::Deleted, u"\\files\\a.exe");
        const size_t flushed = dry.Find(StandInOp::Flush, u"\\files", gone, true);
        EXPECT_LT(flushed, dry.Find(StandInOp::Write, u"\\run.log", gone));
        const int points = static_cast<int>(dry.flushes.size());
        for (int point = 1; point <= points; ++point) {
            const std::u16string path = dry.FlushedPath(point);
            SCOPED_TRACE(std::to_string(point) + ": " + Narrow(path));
            ASSERT_NO_FATAL_FAILURE(PutOne("a.exe", kDelete, c.readOnly, false));
            Flushes failing;
            failing.failAt = point;
            EXPECT_EQ(Run({u"D:\\files"}, &failing, &shown), kExitRunFailed) << shown;
            if (path.ends_with(u"\\run.log") || path.ends_with(u"\\ZamtorTemp") ||
                path.ends_with(u"Volume1")) {
                ExpectNamed(shown, path);
            } else {
                EXPECT_TRUE(Says(shown, kFile + " could not be deleted",
                                 path.find(u"\\Records") != std::u16string::npos
                                     ? kRecordsNotSaved
                                     : kNotSaved))
                    << shown;
                EXPECT_NE(shown.find(kWorkNotComplete), std::string::npos) << shown;
            }
            EXPECT_EQ(Run({u"D:\\files"}, nullptr, &shown), 0u) << shown;
            EXPECT_TRUE(scx_test::ReadFolderState(Files()).empty());
            EXPECT_TRUE(Records().empty());
        }
    }
}

// What a run cut short left, played back by the next run with each of its
// flushes failing in turn: the record waits, said with why, the run ends
// not complete with exit status 1, and the run after that ends the work
// and the record. In a clean playback the folder is flushed after the file
// the record names went, before the record does, and a file moved aside
// that keeps a name elsewhere has what it gets back flushed through itself
// before its aside name goes.
TEST_F(Saving, EveryFlushOfAPlaybackThatFailsKeepsItsRecord) {
    const std::string copy = "zamtor0123456789ABCDEF.heal";
    const struct {
        const char* what;
        std::function<void()> leave;
        scx_test::FolderState after;
        // The file moved aside keeps a name elsewhere: what it gets back is
        // flushed through it before its aside name goes.
        bool keepsAName = false;
    } cases[] = {
        {"a work copy a heal left",
         [&] {
             scx_test::WriteFolderState(Files(), {});
             const std::u16string path = u"D:\\files\\" + scx_test::Wide(copy);
             PlatRecord* record = nullptr;
             HANDLE file = nullptr;
             ASSERT_EQ(PlatRecordPath(&record, path.c_str()), STATUS_SUCCESS);
             ASSERT_EQ(PlatOpenFile(&file, path.c_str(), GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE,
                                    0, FILE_CREATE),
                       STATUS_SUCCESS);
             ASSERT_EQ(PlatRecordFileId(record, file), STATUS_SUCCESS);
             NtClose(file);
             PlatKeepRecord(&record);
         },
         {}},
        {"a file moved aside whose copy has its name",
         [&] {
             scx_test::WriteFolderState(Files(),
                                        {{scx_test::kAsideName, kHeal}, {"a.exe", kHealed}});
             scx_test::KeepAsideRecord(u"D:\\files", u"D:\\files\\a.exe", FILE_ATTRIBUTE_ARCHIVE,
                                       nullptr);
         },
         {{"a.exe", kHealed}}},
        {"a file moved aside whose copy has its name, keeping a name elsewhere",
         [&] {
             scx_test::WriteFolderState(Files(),
                                        {{scx_test::kAsideName, kHeal}, {"a.exe", kHealed}});
             const std::string elsewhere = Files() + "/../kept.exe";
             std::filesystem::remove(elsewhere);
             ASSERT_EQ(link((Files() + "/" + scx_test::kAsideName).c_str(), elsewhere.c_str()),
                       0);
             scx_test::KeepAsideRecord(u"D:\\files", u"D:\\files\\a.exe",
                                       FILE_ATTRIBUTE_READONLY, nullptr);
         },
         {{"a.exe", kHealed}},
         true},
        {"a file moved aside whose name is free, read-only again at it",
         [&] {
             scx_test::WriteFolderState(Files(), {{scx_test::kAsideName, kHeal}, {copy, kHealed}});
             scx_test::KeepAsideRecord(u"D:\\files", u"D:\\files\\" + scx_test::Wide(copy),
                                       FILE_ATTRIBUTE_READONLY, nullptr);
         },
         // The copy is no record's here: a heal's own record of it is not.
         {{"a.exe", kHeal}, {copy, kHealed}}},
        {"a file a run left opened up",
         [&] {
             scx_test::WriteFolderState(Files(), {{"a.exe", kHealed}});
             const pid_t child = fork();
             ASSERT_GE(child, 0);
             if (child == 0) {
                 PlatFileGrant grant{};
                 PlatPlace place{};
                 _exit(NT_SUCCESS(PlatOpenPlace(&place, u"D:\\files\\a.exe")) &&
                               NT_SUCCESS(PlatGrantFileAccess(&grant, place, nullptr,
                                                              GENERIC_READ))
                           ? 0
                           : 1);
             }
             int status = 0;
             ASSERT_EQ(waitpid(child, &status, 0), child);
             ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
         },
         {{"a.exe", kHealed}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(scx_test::RecordFolder());
        ASSERT_NO_FATAL_FAILURE(c.leave());
        ASSERT_EQ(Records().size(), 1u);
        Flushes dry;
        std::string shown;
        ASSERT_EQ(Run({u"C:\\elsewhere"}, &dry, &shown), 0u) << shown;
        ASSERT_EQ(scx_test::ReadFolderState(Files()), c.after);
        ASSERT_TRUE(Records().empty());
        EXPECT_EQ(dry.UnflushedChange(), "");
        if (c.keepsAName) {
            const std::u16string aside = scx_test::Wide(scx_test::kAsideName);
            const size_t gone = dry.Find(StandInOp::Deleted, aside);
            size_t given = 0;
            for (size_t i = 0; i < gone; ++i) {
                const Event& event = dry.events[i];
                given = event.op == StandInOp::SetInformation &&
                                event.detail == FileBasicInformation &&
                                event.path.ends_with(aside)
                            ? i
                            : given;
            }
            EXPECT_LT(dry.Find(StandInOp::Flush, aside, given, true), gone);
        }
        const size_t retired = dry.Find(StandInOp::Delete, u"\\ZamtorTemp\\Records\\");
        EXPECT_LT(dry.Find(StandInOp::Flush, u"\\files", 0, true), retired);
        const int points = static_cast<int>(dry.flushes.size());
        for (int point = 1; point <= points; ++point) {
            const std::u16string path = dry.FlushedPath(point);
            if (path.ends_with(u"\\run.log")) {
                continue;  // the log's, said as the heal's test says it
            }
            SCOPED_TRACE(std::to_string(point) + ": " + Narrow(path));
            std::filesystem::remove_all(scx_test::RecordFolder());
            ASSERT_NO_FATAL_FAILURE(c.leave());
            Flushes failing;
            failing.failAt = point;
            EXPECT_EQ(Run({u"C:\\elsewhere"}, &failing, &shown), kExitRunFailed) << shown;
            EXPECT_TRUE(Says(shown, "for a later run", kNotSaved)) << shown;
            EXPECT_NE(shown.find(kWorkNotComplete), std::string::npos) << shown;
            EXPECT_EQ(Records().size(), 1u);
            EXPECT_EQ(Run({u"C:\\elsewhere"}, nullptr, &shown), 0u) << shown;
            EXPECT_EQ(scx_test::ReadFolderState(Files()), c.after);
            EXPECT_TRUE(Records().empty());
        }
    }
}

// The log's disk refuses a line of it, full or failing: the console says so
// once, with why, the log is written no more, and the run, whose file is
// still healed, ends as not complete with exit status 1.
TEST_F(Saving, ALogItsDiskRefusesIsSaidOnceAndTheRunIsNotComplete) {
    struct Refusal {
        NTSTATUS status;
        int lines = 0;  // the log's lines written before the refusal
        static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
            auto* self = static_cast<Refusal*>(context);
            if (event.op != StandInOp::Write || !event.path.ends_with(u"\\run.log")) {
                return STATUS_SUCCESS;
            }
            return self->lines-- > 0 ? STATUS_SUCCESS : self->status;
        }
    };
    const std::string title = "Log from Scourex (Test/Marker)\r\n\r\n";
    const struct {
        NTSTATUS status;
        int lines;
        const char* why;
        std::string log;  // as the run leaves it
    } cases[] = {
        {STATUS_DISK_FULL, 0, "its disk is full", ""},
        {STATUS_IO_DEVICE_ERROR, 1, "its disk reports an input/output error", title},
        // Its last, empty line.
        {STATUS_DISK_FULL, 2, "its disk is full", title + kFile + "\tCleaned\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why + std::string(" after ") + std::to_string(c.lines));
        PutOne("a.exe", kHeal, false, false);
        std::filesystem::remove(root_.DriveC() + "/run.log");
        output_.Read();
        Refusal refusal{c.status, c.lines};
        const uint32_t status =
            ExitStatusWithHook(Refusal::Hook, &refusal, {u"-log", u"C:\\run.log", u"D:\\files"});
        const std::string shown = output_.Read();
        const std::string said =
            "The log file C:\\run.log could not be written: " + std::string(c.why) +
            " (error code: ";
        EXPECT_EQ(shown.find(said), shown.rfind(said)) << shown;
        EXPECT_NE(shown.find(said), std::string::npos) << shown;
        EXPECT_NE(shown.find(kWorkNotComplete), std::string::npos) << shown;
        EXPECT_EQ(status, kExitRunFailed);
        EXPECT_EQ(scx_test::ReadHostFile(Files() + "/a.exe"), kHealed);
        // What was written before the refusal, and nothing after it.
        EXPECT_EQ(Get("run.log"), c.log);
    }
}

}  // namespace
