// Every file not healed or deleted says why in its run: a disk that fills or
// turns read-only at any change of a heal or a deletion, the program's
// records on C: that cannot be written, a heal that fails inside the
// remover, and a file spoiled when its deletion is refused, which every
// later run names while it stays.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "native/plat.h"
#include "nt/posix/standin.h"
#include "tests/run/run_fixture.h"
#include "tests/support/cut_points.h"
#include "tests/support/fuse_mount.h"

namespace {

const std::string kHeal = "MZ INFECTED-HEAL tail";
const std::string kHealed = "MZ CLEANED!!!!!! tail";
const std::string kDelete = "MZ INFECTED-DELETE tail";
const std::string kSpoiled = std::string(2, '\0') + kDelete.substr(2);

const std::string kFile = "D:\\files\\a.exe";

// Whether a line the run showed names `file` and says `reason`, and the
// error code `code` where one is given.
bool Says(const std::string& shown, const std::string& file, const std::string& reason,
          const std::string& code = "") {
    std::istringstream lines(shown);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(file) != std::string::npos && line.find(reason) != std::string::npos &&
            line.find("(error code: " + code) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A reason as the console says it, and its error code.
struct Reason {
    std::string text;
    std::string code;
};
const Reason kFolderFull = {"its disk is full", "0xC000007F"};
const Reason kRecordsFull = {"the program's records cannot be written on C: (its disk is full)",
                             "0xC0000188"};
const Reason kReadOnly = {"its disk is mounted read-only", "0xC00000A2"};

// The changes a run makes below D:'s folder and the program's records on C:,
// refused as a disk that fills or turns read-only refuses them: change `at`
// alone, wherever it is; every change of the folder from change `from` on
// (the folder's disk stays read-only); or, with `folder` or `records`, every
// creation and write there (that disk is full).
struct Refusals {
    NTSTATUS status = STATUS_SUCCESS;
    int at = 0;
    int from = 0;
    bool folder = false;
    bool records = false;
    std::vector<bool> inRecords;  // each change: below the records' folder

    static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
        auto* self = static_cast<Refusals*>(context);
        const bool change = event.op == StandInOp::Create || event.op == StandInOp::Write ||
                            event.op == StandInOp::SetInformation ||
                            event.op == StandInOp::Delete || event.op == StandInOp::SetSecurity;
        const bool inFolder = event.path.find(u"\\files\\") != std::u16string_view::npos;
        const bool inRecords =
            event.path.find(u"\\ZamtorTemp\\Records\\") != std::u16string_view::npos;
        if (!change || (!inFolder && !inRecords)) {
            return STATUS_SUCCESS;
        }
        self->inRecords.push_back(inRecords);
        const int point = static_cast<int>(self->inRecords.size());
        const bool fills = event.op == StandInOp::Create || event.op == StandInOp::Write;
        const bool refused =
            point == self->at || (self->from != 0 && point >= self->from && inFolder) ||
            (fills && ((self->folder && inFolder) || (self->records && inRecords)));
        return refused ? self->status : STATUS_SUCCESS;
    }
};

class Reasons : public DiskDFixture {
protected:
    // D:\files holding the file `name` alone, read-only with `readOnly` (so
    // that its deletion must open it up), and no record of a run before.
    void PutOne(const std::string& name, const std::string& content, bool readOnly = false) {
        scx_test::WriteFolderState(Files(), {{name, content}});
        std::filesystem::remove_all(scx_test::RecordFolder());
        if (readOnly) {
            const std::u16string path = u"D:\\files\\" + scx_test::Wide(name);
            HANDLE file = nullptr;
            ASSERT_EQ(PlatOpenFile(&file, path.c_str(), FILE_WRITE_ATTRIBUTES,
                                   FILE_SHARE_VALID_FLAGS, FILE_OPEN),
                      STATUS_SUCCESS);
            FILE_BASIC_INFORMATION basic{};
            basic.FileAttributes = FILE_ATTRIBUTE_READONLY;
            IO_STATUS_BLOCK io{};
            ASSERT_EQ(NtSetInformationFile(file, &io, &basic, sizeof basic, FileBasicInformation),
                      STATUS_SUCCESS);
            NtClose(file);
        }
    }
    // One run over `area` with `refusals` (null: none), its log afresh: what
    // it showed.
    std::string Clean(const std::u16string& area, Refusals* refusals = nullptr) {
        std::filesystem::remove(root_.DriveC() + "/run.log");
        output_.Read();
        g_testRemover = TestRemoverLog{};
        g_testRemover.heals = 2;  // the first heal cleans
        if (refusals != nullptr) {
            StandInSetFaultHook(Refusals::Hook, refusals);
        }
        {
            TRemoverEx run;
            RunWith(run, {u"-log", u"C:\\run.log", area});
        }
        StandInSetFaultHook(nullptr, nullptr);
        return output_.Read();
    }
    std::string Log() const { return Get("run.log"); }

    // Refuses each change of a heal and of a deletion in turn, as `refuse`
    // sets it up for that change: each time the file is healed or deleted,
    // or "Can't clean" and a line names it and says `reason`, or `records`
    // where the change refused was one of the program's records on C:
    // (empty: those are never refused). Each reason is said at some change.
    void ExpectEveryRefusalSaid(const std::function<void(Refusals*, int)>& refuse,
                                const Reason& reason, const Reason& records) {
        const struct {
            const char* what;
            const std::string& content;
            bool readOnly;
            const char* settings;
            const char* done;
        } kinds[] = {
            {"a heal", kHeal, false, "", "Cleaned"},
            // As FUSE drivers refuse renameat2's flags: the file moves aside.
            {"a heal where names cannot be exchanged", kHeal, false, "rename-flags = refused\n",
             "Cleaned"},
            {"a deletion that opens the file up", kDelete, true, "", "Deleted"},
        };
        for (const auto& kind : kinds) {
            SCOPED_TRACE(kind.what);
            root_.WriteMachineFile("settings", std::string("delay-scale = 0\n") + kind.settings);
            ASSERT_NO_FATAL_FAILURE(PutOne("a.exe", kind.content, kind.readOnly));
            Refusals dry;
            Clean(u"D:\\files", &dry);
            const int points = static_cast<int>(dry.inRecords.size());
            ASSERT_GT(points, 4);
            int saidOfRecords = 0;
            int saidOfFolder = 0;
            for (int point = 1; point <= points; ++point) {
                SCOPED_TRACE(point);
                ASSERT_NO_FATAL_FAILURE(PutOne("a.exe", kind.content, kind.readOnly));
                Refusals refusals;
                refuse(&refusals, point);
                const std::string shown = Clean(u"D:\\files", &refusals);
                const std::string log = Log();
                if (log.find(kFile + "\t" + kind.done + "\r\n") != std::string::npos) {
                    continue;
                }
                ASSERT_NE(log.find(kFile + "\tCan't clean\r\n"), std::string::npos) << log;
                const bool ofRecords =
                    !records.text.empty() && dry.inRecords[static_cast<size_t>(point - 1)];
                const Reason& why = ofRecords ? records : reason;
                EXPECT_TRUE(Says(shown, kFile, why.text, why.code)) << shown;
                EXPECT_EQ(shown.find("lies on a disk mounted read-only"), std::string::npos);
                (ofRecords ? saidOfRecords : saidOfFolder) += 1;
            }
            EXPECT_TRUE(records.text.empty() || saidOfRecords > 0);
            EXPECT_GT(saidOfFolder, 0);
        }
    }

};

// Refuses the first look at the file's attributes alone once it was read
// for its scan, as another program that took it unshared meanwhile would.
struct HeldAfterTheScan {
    bool read = false;
    int refused = 0;
    static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
        auto* self = static_cast<HeldAfterTheScan*>(context);
        if (event.op != StandInOp::Open || !event.path.ends_with(u"\\files\\a.exe")) {
            return STATUS_SUCCESS;
        }
        if ((event.access & FILE_READ_DATA) != 0) {
            self->read = true;
        } else if (self->read && self->refused == 0 &&
                   (event.access & ~SYNCHRONIZE) == FILE_READ_ATTRIBUTES) {
            ++self->refused;
            return STATUS_SHARING_VIOLATION;
        }
        return STATUS_SUCCESS;
    }
};

// A file that cannot be looked at again to be cleaned says why.
TEST_F(Reasons, AFileThatCannotBeLookedAtAgainSaysWhy) {
    ASSERT_NO_FATAL_FAILURE(PutOne("a.exe", kHeal));
    g_testRemover = TestRemoverLog{};
    g_testRemover.heals = 2;
    HeldAfterTheScan held;
    StandInSetFaultHook(HeldAfterTheScan::Hook, &held);
    {
        TRemoverEx run;
        RunWith(run, {u"-log", u"C:\\run.log", u"D:\\files"});
    }
    StandInSetFaultHook(nullptr, nullptr);
    const std::string shown = output_.Read();
    EXPECT_EQ(held.refused, 1);
    EXPECT_NE(Log().find(kFile + "\tCan't clean\r\n"), std::string::npos) << Log();
    EXPECT_TRUE(Says(shown, kFile, "another program holds it open", "0xC0000043")) << shown;
    EXPECT_EQ(scx_test::ReadHostFile(Files() + "/a.exe"), kHeal);
}

// A disk that fills at any one change of a heal or of a deletion (the
// file's own, D:, or C:, where the program's records are written before
// each step) leaves the file healed or deleted, or "Can't clean" with the
// disk that is full named: the file's, or C: of the program's records.
TEST_F(Reasons, EveryChangeRefusedAsADiskFillsIsSaid) {
    ExpectEveryRefusalSaid(
        [](Refusals* refusals, int point) {
            refusals->status = STATUS_DISK_FULL;
            refusals->at = point;
        },
        kFolderFull, kRecordsFull);
}

// The file's disk turned read-only at any change of a heal or of a
// deletion, and so from then on: the file is "Can't clean", or healed or
// deleted where the change allows it, and a line names it and says its
// disk is mounted read-only, the area having begun on a writable disk.
TEST_F(Reasons, EveryChangeRefusedAsADiskTurnsReadOnlyIsSaid) {
    ExpectEveryRefusalSaid(
        [](Refusals* refusals, int point) {
            refusals->status = STATUS_MEDIA_WRITE_PROTECTED;
            refusals->from = point;
        },
        kReadOnly, Reason{});
}

// With C: full, where the program writes its records before each step, a
// heal, a deletion that must open its file up and a scan that must grant
// itself reading say that the records cannot be written on C:; with the
// file's own disk full, that its disk is full. Neither blames the other.
TEST_F(Reasons, AFullCIsToldFromTheFilesDiskBeingFull) {
    const std::string cFull = kRecordsFull.text + " (error code: " + kRecordsFull.code + ")";
    const std::string dFull = kFolderFull.text + " (error code: " + kFolderFull.code + ")";
    const struct {
        const char* what;
        bool records;
        const char* healed;
        const char* deleted;
        const char* scanned;
    } cases[] = {
        {"C: full", true,
         "cannot be healed: ", "could not be deleted: ", "cannot be opened to be scanned: "},
        {"D: full", false, "cannot be healed: ", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string said = c.records ? cFull : dFull;
        const std::string other = c.records ? dFull : cFull;
        ASSERT_NO_FATAL_FAILURE(PutOne("b.exe", kDelete, true));
        scx_test::WriteHostFile(Files() + "/a.exe", kHeal);
        scx_test::WriteHostFile(Files() + "/c.exe", kHeal);
        // c.exe lets everyone in but not to read: its scan needs a grant.
        HANDLE file = nullptr;
        ASSERT_EQ(
            PlatOpenFile(&file, u"D:\\files\\c.exe", WRITE_DAC, FILE_SHARE_VALID_FLAGS, FILE_OPEN),
            STATUS_SUCCESS);
        ASSERT_EQ(PlatSetEveryoneDacl(file, FILE_WRITE_DATA | SYNCHRONIZE), STATUS_SUCCESS);
        NtClose(file);
        Refusals refusals;
        refusals.status = STATUS_DISK_FULL;
        refusals.records = c.records;
        refusals.folder = !c.records;
        const std::string shown = Clean(u"D:\\files", &refusals);
        const std::string log = Log();
        EXPECT_NE(log.find("D:\\files\\a.exe\tCan't clean\r\n"), std::string::npos) << log;
        EXPECT_TRUE(Says(shown, "D:\\files\\a.exe " + std::string(c.healed), said)) << shown;
        if (c.deleted != nullptr) {
            EXPECT_NE(log.find("D:\\files\\b.exe\tCan't clean\r\n"), std::string::npos) << log;
            EXPECT_TRUE(Says(shown, "D:\\files\\b.exe " + std::string(c.deleted), said)) << shown;
        } else {
            EXPECT_NE(log.find("D:\\files\\b.exe\tDeleted\r\n"), std::string::npos) << log;
        }
        if (c.scanned != nullptr) {
            EXPECT_NE(log.find("D:\\files\\c.exe\tCan't open\r\n"), std::string::npos) << log;
            EXPECT_TRUE(Says(shown, "D:\\files\\c.exe " + std::string(c.scanned), said)) << shown;
        }
        EXPECT_EQ(shown.find(other), std::string::npos) << shown;
        EXPECT_EQ(scx_test::ReadHostFile(Files() + "/a.exe"), kHeal);
    }
}

// Refuses the remover's own write to the work copy (the copy's second: the
// first is the file's bytes) as a disk that fills meanwhile.
NTSTATUS FillAsTheRemoverWrites(void* context, const StandInFaultEvent& event) {
    auto* writes = static_cast<int*>(context);
    return event.op == StandInOp::Write && event.path.ends_with(u".heal") && ++*writes == 2
               ? STATUS_DISK_FULL
               : STATUS_SUCCESS;
}

std::string g_replaced;

// Another program puts a file of its own in the place of the file the walk
// has just classified.
void ReplaceTheFile() {
    std::filesystem::remove(g_replaced);
    scx_test::WriteHostFile(g_replaced, "MZ put in its place");
}

// A heal that cannot be done leaves the file as it was, "Can't clean", and
// says why: the copy's disk filling as the remover writes it (a remover
// that goes on regardless is not taken for one that healed), the remover
// finding nothing to rebuild the file from, the file still infected after
// every heal the remover asked for, or another file in its place since its
// scan, which is left alone.
TEST_F(Reasons, AHealThatCannotBeDoneSaysWhy) {
    const struct {
        const char* what;
        std::string content;
        int heals;  // as the test remover counts them
        bool fill;
        bool replace;
        const char* said;
        std::string left;
    } cases[] = {
        {"the copy's disk fills", kHeal, 2, true, false,
         "cannot be healed: its disk is full (error code: 0xC000007F).", kHeal},
        {"nothing to rebuild from", "MZ INFECTED-HALF and more", 2, false, false,
         "cannot be healed: the remover could not rebuild it (error code: 0xE0018F12).",
         "MZ INFECTED-HALF and more"},
        {"still infected", kHeal, -100, false, false,
         "cannot be healed: it was still infected after 17 heals.", kHeal},
        {"another file in its place", kHeal, 2, false, true,
         "cannot be cleaned: it is no longer the file that was scanned.", "MZ put in its place"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(PutOne("a.exe", c.content));
        int writes = 0;
        if (c.fill) {
            StandInSetFaultHook(FillAsTheRemoverWrites, &writes);
        }
        output_.Read();
        g_testRemover = TestRemoverLog{};
        g_testRemover.heals = c.heals;
        g_replaced = Files() + "/a.exe";
        g_testRemover.onClassified = c.replace ? ReplaceTheFile : nullptr;
        {
            TRemoverEx run;
            RunWith(run, {u"-log", u"C:\\run.log", u"D:\\files"});
        }
        StandInSetFaultHook(nullptr, nullptr);
        const std::string shown = output_.Read();
        EXPECT_NE(Log().find(kFile + "\tCan't clean\r\n"), std::string::npos) << Log();
        EXPECT_NE(shown.find(kFile + " " + c.said), std::string::npos) << shown;
        EXPECT_EQ(scx_test::ReadFolderState(Files()), (scx_test::FolderState{{"a.exe", c.left}}));
        EXPECT_TRUE(scx_test::ReadFolderState(scx_test::RecordFolder()).empty());
        std::filesystem::remove(root_.DriveC() + "/run.log");
    }
}

// Refuses every deletion of a file of the name `*context` ends with, as a
// disk turned read-only does.
NTSTATUS RefuseDeletionOf(void* context, const StandInFaultEvent& event) {
    return event.op == StandInOp::Delete &&
                   event.path.ends_with(*static_cast<const std::u16string*>(context))
               ? STATUS_MEDIA_WRITE_PROTECTED
               : STATUS_SUCCESS;
}

// Each deletion that leaves its file says so with why: a companion a
// remover deletes beside the file it heals, a Drivers32 driver, a script's
// file and a script's service's file.
TEST_F(Reasons, EveryDeletionThatLeavesItsFileSaysWhy) {
    root_.ImportRegistry(
        "SCOUREX REGISTRY 1\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32]\n"
        "\"midi1\"=\"evil.dll\"\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\evil]\n"
        "\"ImagePath\"=\"C:\\\\evil.sys\"\n");
    const struct {
        const char* what;
        const char* file;  // below C:
        std::u16string refused;
        const char* script;  // null: a scan of C:\files
        std::vector<std::u16string> areas;
        const char* shown;
    } cases[] = {
        {"a companion beside a heal",
         "files/evil.dll",
         u"\\evil.dll",
         nullptr,
         {u"C:\\files"},
         "C:\\files\\evil.dll"},
        {"a Drivers32 driver",
         "WINDOWS/system32/evil.dll",
         u"\\evil.dll",
         nullptr,
         {u"<reg-drivers32>"},
         "\\SystemRoot\\System32\\evil.dll"},
        {"a script's file",
         "gone.txt",
         u"\\gone.txt",
         "[DeleteFile]\nFileName=C:\\gone.txt\n",
         {},
         "C:\\gone.txt"},
        {"a script's service's file",
         "evil.sys",
         u"\\evil.sys",
         "[DeleteService]\nServiceName=evil\n",
         {},
         "C:\\evil.sys"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Put(c.file, "to delete");
        Put("files/a.exe", kHeal);
        if (c.script != nullptr) {
            Put("rmtest.lst", c.script);
        }
        output_.Read();
        g_testRemover = TestRemoverLog{};
        g_testRemover.heals = 2;
        g_testRemover.companion = u"evil.dll";
        g_testRemover.withDrivers32 = true;
        g_testRemover.drivers32Bits = {{"midi1", 0x8}};
        std::u16string refused = c.refused;
        StandInSetFaultHook(RefuseDeletionOf, &refused);
        {
            TRemoverEx run;
            RunWith(run, c.areas);
        }
        StandInSetFaultHook(nullptr, nullptr);
        const std::string shown = output_.Read();
        EXPECT_EQ(Get(c.file), "to delete");
        EXPECT_NE(shown.find(std::string(c.shown) +
                             " could not be deleted: its disk is mounted read-only (error code: "
                             "0xC00000A2)."),
                  std::string::npos)
            << shown;
        std::filesystem::remove(root_.DriveC() + "/rmtest.lst");
        std::filesystem::remove(root_.DriveC() + "/" + c.file);
    }
}

// Refuses every deletion below D:'s folder as a full disk served by
// ntfs-3g may.
NTSTATUS RefuseDeletions(void*, const StandInFaultEvent& event) {
    return event.op == StandInOp::Delete &&
                   event.path.find(u"\\files\\") != std::u16string_view::npos
               ? STATUS_DISK_FULL
               : STATUS_SUCCESS;
}

// Malware whose deletion is refused at every try is spoiled and said so,
// its record written first; each later run tries its deletion again and,
// refused again, names it on the console and in the log, never spoiling it
// twice; once the refusal stops, the next run deletes it and its record
// goes. A file put in its place is never touched, and the record ends,
// said; a file gone from its name ends it, silently.
TEST_F(Reasons, ASpoiledFileIsNamedByEveryRunWhileItStays) {
    const std::string evil = "D:\\files\\evil.exe";
    const std::string spoiling =
        evil +
        " could not be deleted: its disk is full; its first bytes were spoiled so that it "
        "cannot run (error code: 0xC000007F).";
    const std::string logged = evil +
                               "\tSpoiled, not deleted: its disk is full (error code: "
                               "0xC000007F)\r\n";
    const auto spoil = [&] {
        ASSERT_NO_FATAL_FAILURE(PutOne("evil.exe", kDelete));
        StandInSetFaultHook(RefuseDeletions, nullptr);
        output_.Read();
        {
            TRemoverEx run;
            RunWith(run, {u"-log", u"C:\\run.log", u"D:\\files"});
        }
        StandInSetFaultHook(nullptr, nullptr);
        const std::string shown = output_.Read();
        EXPECT_NE(shown.find(spoiling), std::string::npos) << shown;
        EXPECT_NE(Log().find(logged), std::string::npos) << Log();
        EXPECT_NE(Log().find(evil + "\tCan't clean\r\n"), std::string::npos) << Log();
        EXPECT_EQ(scx_test::ReadHostFile(Files() + "/evil.exe"), kSpoiled);
        EXPECT_EQ(scx_test::ReadFolderState(scx_test::RecordFolder()).size(), 1u);
    };
    const auto elsewhere = [&](bool refused) {
        std::filesystem::remove(root_.DriveC() + "/run.log");
        output_.Read();
        if (refused) {
            StandInSetFaultHook(RefuseDeletions, nullptr);
        }
        {
            TRemoverEx run;
            RunWith(run, {u"-log", u"C:\\run.log", u"C:\\elsewhere"});
        }
        StandInSetFaultHook(nullptr, nullptr);
        return output_.Read();
    };
    ASSERT_NO_FATAL_FAILURE(spoil());
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const std::string shown = elsewhere(true);
        EXPECT_NE(shown.find(evil + " was spoiled by an earlier run and could not be deleted: its "
                                    "disk is full (error code: 0xC000007F)."),
                  std::string::npos)
            << shown;
        EXPECT_NE(Log().find(logged), std::string::npos) << Log();
        EXPECT_EQ(scx_test::ReadHostFile(Files() + "/evil.exe"), kSpoiled);
        EXPECT_EQ(scx_test::ReadFolderState(scx_test::RecordFolder()).size(), 1u);
    }
    EXPECT_EQ(elsewhere(false).find("spoiled"), std::string::npos);
    EXPECT_TRUE(scx_test::ReadFolderState(Files()).empty());
    EXPECT_TRUE(scx_test::ReadFolderState(scx_test::RecordFolder()).empty());

    // Another file in its place: left as it is, and the record ends, said.
    ASSERT_NO_FATAL_FAILURE(spoil());
    std::filesystem::remove(Files() + "/evil.exe");
    scx_test::WriteHostFile(Files() + "/evil.exe", "MZ the user's own");
    std::string shown = elsewhere(false);
    EXPECT_NE(shown.find(evil + ", spoiled by an earlier run, could not be deleted: it is no "
                                "longer where the run left it, and its name holds another file. "
                                "Its record is removed."),
              std::string::npos)
        << shown;
    EXPECT_EQ(scx_test::ReadHostFile(Files() + "/evil.exe"), "MZ the user's own");
    EXPECT_TRUE(scx_test::ReadFolderState(scx_test::RecordFolder()).empty());

    // Gone from its name: its work is done.
    ASSERT_NO_FATAL_FAILURE(spoil());
    std::filesystem::remove(Files() + "/evil.exe");
    shown = elsewhere(false);
    EXPECT_EQ(shown.find("evil.exe"), std::string::npos) << shown;
    EXPECT_TRUE(scx_test::ReadFolderState(scx_test::RecordFolder()).empty());
}

// Each record a run's pass passes over is said on the console and in the
// log, on every run while it stays: one another account owns (with its
// owner, and that it is not acted on), one renamed and one whose mark is
// damaged (as any damaged record), one of another release's format; a
// record left empty is said as it goes.
TEST_F(Reasons, EveryRecordThePassPassesOverIsSaid) {
    const char16_t* wrong = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    ASSERT_EQ(PlatPrepareOwnFolders(&wrong, &status), kPlatFolderOk);
    const std::string records = scx_test::RecordFolder();
    const std::string made = "ScxMade2" + std::string(16, '\0') + "\\\0?\0?\0\\\0";
    const struct {
        const char* name;
        std::string content;
        uid_t owner;  // 0: the program's
        std::string shown;
        std::string logged;
    } cases[] = {
        {"0123456789ABCDE0.rec", made, 4321,
         " belongs to another account (uid 4321) and is not acted on; it stays until it is "
         "removed.",
         "\tNot acted on: it belongs to another account (uid 4321)\r\n"},
        {"notes.rec", made, 0,
         " is damaged (cut short, grown, changed or renamed) and is not acted on; it stays until "
         "it is removed.",
         "\tDamaged: not acted on\r\n"},
        {"0123456789ABCDE1.rec", "XcxMade2" + made.substr(8), 0,
         " is damaged (cut short, grown, changed or renamed) and is not acted on; it stays until "
         "it is removed.",
         "\tDamaged: not acted on\r\n"},
        {"0123456789ABCDE2.rec", "ScxMade9" + made.substr(8), 0,
         " is of a format this release of Scourex does not read and is not acted on; it stays "
         "until a release that reads it runs, or until it is removed.",
         "\tNot acted on: another release's format\r\n"},
        {"0123456789ABCDE3.rec", "", 0,
         " was left empty by a run cut short before its first write; it names nothing and is "
         "removed.",
         "\tRemoved: left empty\r\n"},
    };
    for (const auto& c : cases) {
        const std::string host = records + "/" + c.name;
        scx_test::WriteHostFile(host, c.content);
        ASSERT_EQ(chmod(host.c_str(), 0600), 0);
        ASSERT_EQ(chown(host.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    }
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const std::string shown = Clean(u"C:\\elsewhere");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string record = "C:\\ZamtorTemp\\Records\\" + std::string(c.name);
            const bool emptied = c.content.empty();
            EXPECT_EQ(shown.find("The record " + record + c.shown) != std::string::npos,
                      run == 0 || !emptied)
                << shown;
            EXPECT_EQ(Log().find(record + c.logged) != std::string::npos, run == 0 || !emptied)
                << Log();
            EXPECT_EQ(scx_test::HostPathExists(records + "/" + c.name), !emptied);
        }
    }
}

// An ext4 image mounted from a loop device, its mount point mapped as D:,
// remounted read-only by `Remount`; let go of however the test ends.
class Ext4Disk {
public:
    explicit Ext4Disk(const std::string& scratch) : image_(scratch + "/ext4.img"), dir_(scratch) {
        dir_ += "/mount";
        std::filesystem::create_directories(dir_);
        std::string output;
        // The loop device goes with the mount (autoclear).
        mounted_ = scx_test::OwnMounts().empty() &&
                   scx_test::RunShell("truncate -s 32M " + scx_test::ShellQuoted(image_) +
                                          " && mkfs.ext4 -q -F " + scx_test::ShellQuoted(image_) +
                                          " && mount -o loop " + scx_test::ShellQuoted(image_) +
                                          " " + scx_test::ShellQuoted(dir_),
                                      &output) == 0;
    }
    ~Ext4Disk() {
        if (mounted_) {
            std::string output;
            scx_test::RunShell("umount " + scx_test::ShellQuoted(dir_) + " || umount -l " +
                                   scx_test::ShellQuoted(dir_),
                               &output);
        }
    }
    Ext4Disk(const Ext4Disk&) = delete;
    Ext4Disk& operator=(const Ext4Disk&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& dir() const { return dir_; }
    static int Remount(const std::string& dir, const char* mode) {
        std::string output;
        return scx_test::RunShell(
            "mount -o remount," + std::string(mode) + " " + scx_test::ShellQuoted(dir), &output);
    }

private:
    std::string image_;
    std::string dir_;
    bool mounted_ = false;
};

std::string g_remountAt;
int g_remounted = -1;

// The disk turns read-only once the walk classified the first file.
void RemountReadOnly() {
    if (g_remounted < 0) {
        g_remounted = Ext4Disk::Remount(g_remountAt, "ro");
    }
}

// A loop-mounted ext4 disk remounted read-only as the walk meets its first
// infected file: each file that can no longer be healed or deleted is
// named, with its disk mounted read-only, the area having begun writable.
TEST_F(Reasons, ADiskRemountedReadOnlyMidRunNamesEachFile) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount";
    }
    scx_test::TempHostFolder scratch;
    Ext4Disk ext4(scratch.path());
    if (!ext4.mounted()) {
        GTEST_SKIP() << "no loop-mounted ext4 here";
    }
    root_.WriteMachineFile("drives", "D: " + ext4.dir() + "\n");
    std::filesystem::create_directories(ext4.dir() + "/files");
    scx_test::WriteHostFile(ext4.dir() + "/files/a.exe", kHeal);
    scx_test::WriteHostFile(ext4.dir() + "/files/b.exe", kDelete);
    scx_test::WriteHostFile(ext4.dir() + "/files/c.exe", kHeal);
    g_remountAt = ext4.dir();
    g_remounted = -1;
    output_.Read();
    g_testRemover = TestRemoverLog{};
    g_testRemover.heals = 2;
    g_testRemover.onClassified = RemountReadOnly;
    {
        TRemoverEx run;
        RunWith(run, {u"-log", u"C:\\run.log", u"D:\\files"});
    }
    const std::string shown = output_.Read();
    ASSERT_EQ(g_remounted, 0);
    EXPECT_EQ(Ext4Disk::Remount(ext4.dir(), "rw"), 0);
    EXPECT_EQ(shown.find("lies on a disk mounted read-only"), std::string::npos) << shown;
    for (const char* name : {"a.exe", "b.exe", "c.exe"}) {
        SCOPED_TRACE(name);
        const std::string file = "D:\\files\\" + std::string(name);
        EXPECT_NE(Log().find(file + "\tCan't clean\r\n"), std::string::npos) << Log();
        EXPECT_TRUE(Says(shown, file, kReadOnly.text, kReadOnly.code)) << shown;
    }
    EXPECT_TRUE(scx_test::ReadFolderState(scx_test::RecordFolder()).empty());
    // The machine lets go of the disk before it is unmounted.
    root_.WriteMachineFile("drives", "");
}

}  // namespace
