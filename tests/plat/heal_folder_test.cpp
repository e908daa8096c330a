// A heal works in the folder it opened: the folder exchanged for another,
// or for a link to another, while the heal runs, the copy is made, written
// and moved in the folder that was opened, and nothing of it reaches what
// now stands at the folder's path. The next run's put-back of a file left
// moved aside works in the folder it opened and checked in the same way,
// and a folder it cannot reach keeps the records for a run that can. Names
// the heal picks that are taken lead to others, and once the copy has the
// name nothing is opened there again.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "native/crt.h"
#include "nt/posix/standin.h"
#include "tests/plat/fixture.h"
#include "tests/support/cut_points.h"
#include "tests/support/place.h"

namespace plat_test {
namespace {

const std::string kInfected = "MZ infected";
const std::string kHealed = "MZ healed!!";

// What a folder holds on the host: each entry's content, or "/" for a
// folder and "->" and the text for a link.
std::map<std::string, std::string> Entries(const std::string& folder) {
    std::map<std::string, std::string> entries;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        entries[name] = entry.is_symlink() ? "->" + std::filesystem::read_symlink(entry).string()
                        : entry.is_directory() ? "/"
                                               : scx_test::ReadHostFile(entry.path().string());
    }
    return entries;
}

// The folder is exchanged at the heal's first Create, its record's, made
// after the folder and the file were opened and just before the copy; at
// every later step the other folder is looked at, and the first of its
// listings that is not what it held is kept.
struct Exchange {
    std::string files;  // the folder the heal opens
    std::string held;   // where it is moved to
    std::string other;  // the other folder
    bool link = false;  // a link to the other folder at its path, else the folder itself
    std::map<std::string, std::string> before;
    bool done = false;
    int steps = 0;
    std::optional<std::map<std::string, std::string>> strayed;

    std::string OtherNow() const { return done && !link ? files : other; }

    static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
        auto* self = static_cast<Exchange*>(context);
        if (!self->done && event.op == StandInOp::Create) {
            self->done = true;
            std::filesystem::rename(self->files, self->held);
            if (self->link) {
                std::filesystem::create_directory_symlink("other", self->files);
            } else {
                std::filesystem::rename(self->other, self->files);
            }
        }
        if (self->done) {
            ++self->steps;
            auto now = Entries(self->OtherNow());
            if (now != self->before && !self->strayed) {
                self->strayed = std::move(now);
            }
        }
        return STATUS_SUCCESS;
    }
};

class HealFolder : public PlatTest {};

TEST_F(HealFolder, TheCopyStaysInTheFolderTheHealOpened) {
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link to another folder at its path" : "another folder at its path");
        std::filesystem::remove_all(Host(u"C:\\files"));
        std::filesystem::remove_all(Host(u"C:\\held"));
        std::filesystem::remove_all(Host(u"C:\\other"));
        std::filesystem::create_directories(Host(u"C:\\files"));
        std::filesystem::create_directories(Host(u"C:\\other"));
        WriteFile(u"C:\\files\\a.exe", kInfected);
        WriteFile(u"C:\\other\\a.exe", "MZ other");
        const auto other = Entries(Host(u"C:\\other"));
        LONGLONG id = 0;
        ASSERT_EQ(PlatGetFileId(u"C:\\files\\a.exe", &id), STATUS_SUCCESS);

        Exchange exchange{Host(u"C:\\files"), Host(u"C:\\held"), Host(u"C:\\other"), link, other};
        StandInSetFaultHook(Exchange::Hook, &exchange);
        PlatWorkCopy copy{};
        NTSTATUS status =
            PlatCreateWorkCopy(&copy, scx_test::Placed(u"C:\\files\\a.exe"), id, false, nullptr);
        EXPECT_EQ(status, STATUS_SUCCESS);
        if (NT_SUCCESS(status)) {
            IO_STATUS_BLOCK io{};
            LARGE_INTEGER at{};
            EXPECT_EQ(NtWriteFile(copy.work, nullptr, nullptr, nullptr, &io, kHealed.data(),
                                  static_cast<ULONG>(kHealed.size()), &at, nullptr),
                      STATUS_SUCCESS);
            status = PlatReplaceByWorkCopy(&copy);
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(copy.waitsAs, nullptr);
        }
        StandInSetFaultHook(nullptr, nullptr);

        ASSERT_TRUE(exchange.done);
        EXPECT_GT(exchange.steps, 0);
        EXPECT_EQ(exchange.strayed, std::nullopt);
        EXPECT_EQ(Entries(exchange.OtherNow()), other);
        const std::map<std::string, std::string> healed = {{"a.exe", kHealed}};
        EXPECT_EQ(Entries(Host(u"C:\\held")), healed);
    }
}

// Before the copy takes the name: ends the process there as a kill would,
// or puts a file of someone else's at the name just freed.
struct AtTheCopysMove {
    bool kill = false;
    std::string name;  // the host path the file leaves
    bool done = false;

    static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
        auto* self = static_cast<AtTheCopysMove*>(context);
        if (self->done || event.op != StandInOp::SetInformation ||
            event.detail != FileRenameInformation ||
            event.path.find(u".heal") == std::u16string_view::npos) {
            return STATUS_SUCCESS;
        }
        self->done = true;
        if (self->kill) {
            _exit(0);
        }
        scx_test::WriteHostFile(self->name, "someone's");
        return STATUS_SUCCESS;
    }
};

class PutBack : public PlatTest {
protected:
    // A heal of the file at `path` (`host` on the host) that leaves it moved
    // aside beside its record: killed before the copy's move (in a child
    // process), or with the name taken the moment the file left it, after
    // which the taker removes its file again.
    void LeaveMovedAside(const std::u16string& path, const std::string& host, bool kill) {
        // Only where names cannot be exchanged is the file moved aside.
        root_.WriteMachineFile("settings", "rename-flags = refused\n");
        LONGLONG id = 0;
        ASSERT_EQ(PlatGetFileId(path.c_str(), &id), STATUS_SUCCESS);
        AtTheCopysMove cut{kill, host};
        const auto heal = [&] {
            StandInSetFaultHook(AtTheCopysMove::Hook, &cut);
            PlatWorkCopy copy{};
            NTSTATUS status =
                PlatCreateWorkCopy(&copy, scx_test::Placed(path.c_str()), id, false, nullptr);
            if (NT_SUCCESS(status)) {
                IO_STATUS_BLOCK io{};
                LARGE_INTEGER at{};
                status = NtWriteFile(copy.work, nullptr, nullptr, nullptr, &io, kHealed.data(),
                                     static_cast<ULONG>(kHealed.size()), &at, nullptr);
            }
            if (NT_SUCCESS(status)) {
                status = PlatReplaceByWorkCopy(&copy);
            }
            CrtFree(copy.waitsAs);
            StandInSetFaultHook(nullptr, nullptr);
            return status;
        };
        if (kill) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                heal();
                _exit(1);  // the kill never came
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        } else {
            EXPECT_FALSE(NT_SUCCESS(heal()));
            ASSERT_TRUE(cut.done);
            ASSERT_EQ(scx_test::ReadHostFile(host), "someone's");
            ASSERT_EQ(unlink(host.c_str()), 0);
        }
        const std::string folder = std::filesystem::path(host).parent_path().string();
        ASSERT_EQ(AsideNames(folder).size(), 1u);
        ASSERT_FALSE(std::filesystem::exists(host));
    }

    static std::vector<std::string> AsideNames(const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& [name, content] : Entries(folder)) {
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".orig") == 0) {
                names.push_back(name);
            }
        }
        return names;
    }

    std::string RecordFolder() const { return root_.DriveC() + "/ZamtorTemp/Records"; }
};

// At the first open of the file moved aside its folder is exchanged for a
// link to another folder.
struct LinkAtPutBack {
    std::string files;
    std::string held;
    bool done = false;

    static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
        auto* self = static_cast<LinkAtPutBack*>(context);
        if (!self->done && event.op == StandInOp::Open && event.path.ends_with(u".orig")) {
            self->done = true;
            std::filesystem::rename(self->files, self->held);
            std::filesystem::create_directory_symlink("private", self->files);
        }
        return STATUS_SUCCESS;
    }
};

// The heal of C:\files\a.exe through the platform layer, the copy written
// with kHealed.
NTSTATUS HealA(LONGLONG id, bool openUp) {
    PlatWorkCopy copy{};
    NTSTATUS status =
        PlatCreateWorkCopy(&copy, scx_test::Placed(u"C:\\files\\a.exe"), id, openUp, nullptr);
    if (NT_SUCCESS(status)) {
        IO_STATUS_BLOCK io{};
        LARGE_INTEGER at{};
        status = NtWriteFile(copy.work, nullptr, nullptr, nullptr, &io, kHealed.data(),
                             static_cast<ULONG>(kHealed.size()), &at, nullptr);
        status = NT_SUCCESS(status) ? PlatReplaceByWorkCopy(&copy) : status;
        if (!NT_SUCCESS(status)) {
            PlatDiscardWorkCopy(&copy);
        }
    }
    CrtFree(copy.waitsAs);
    return status;
}

bool EndsWith(std::u16string_view text, std::u16string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Takes each name the heal is about to give its copy (at its creation) or
// the file moved aside (at the file's move, read from the record written
// just before) with a file of its own, once each.
struct Squatter {
    std::string folder;
    std::string records;
    std::map<std::string, std::string> planted;

    // One of each ending.
    void Plant(const std::string& name) {
        for (const auto& [taken, bytes] : planted) {
            if (taken.substr(taken.size() - 5) == name.substr(name.size() - 5)) {
                return;
            }
        }
        planted[name] = "squatter's " + name;
        scx_test::WriteHostFile(folder + "/" + name, planted[name]);
    }

    static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
        auto* self = static_cast<Squatter*>(context);
        const std::string path(event.path.begin(), event.path.end());
        static const std::regex kName("zamtor[0-9A-F]{16}\\.(heal|orig)");
        std::smatch found;
        if (event.op == StandInOp::Create && EndsWith(event.path, u".heal") &&
            std::regex_search(path, found, kName)) {
            self->Plant(found.str());
        }
        if (event.op == StandInOp::SetInformation && event.detail == FileRenameInformation &&
            EndsWith(event.path, u"\\a.exe")) {
            for (const auto& entry : std::filesystem::directory_iterator(self->records)) {
                std::string text;
                for (const char byte : scx_test::ReadHostFile(entry.path().string())) {
                    if (byte != '\0') {
                        text.push_back(byte);
                    }
                }
                for (auto at = text.cbegin(); std::regex_search(at, text.cend(), found, kName);
                     at = found.suffix().first) {
                    if (found[1] == "orig") {
                        self->Plant(found.str());
                    }
                }
            }
        }
        return STATUS_SUCCESS;
    }
};

// The folder on the name's path exchanged for a link to another folder
// while the next run puts the file back: the file goes back to its name in
// the folder it was in, and the link's folder is left as it was.
TEST_F(PutBack, ALinkInPlaceOfTheFolderLeadsThePutBackNowhere) {
    for (const bool kill : {true, false}) {
        SCOPED_TRACE(kill ? "killed before the copy's move" : "the name taken at the move aside");
        for (const char16_t* folder : {u"C:\\files", u"C:\\held", u"C:\\private"}) {
            std::filesystem::remove_all(Host(folder));
        }
        std::filesystem::create_directories(Host(u"C:\\files"));
        std::filesystem::create_directories(Host(u"C:\\private"));
        WriteFile(u"C:\\private\\root.txt", "root's alone");
        const auto privateBefore = Entries(Host(u"C:\\private"));
        WriteFile(u"C:\\files\\a.exe", kInfected);
        LeaveMovedAside(u"C:\\files\\a.exe", Host(u"C:\\files\\a.exe"), kill);

        LinkAtPutBack link{Host(u"C:\\files"), Host(u"C:\\held")};
        StandInSetFaultHook(LinkAtPutBack::Hook, &link);
        PlatRemoveRecordedFiles(nullptr, nullptr);
        StandInSetFaultHook(nullptr, nullptr);

        ASSERT_TRUE(link.done);
        EXPECT_EQ(Entries(Host(u"C:\\private")), privateBefore);
        EXPECT_EQ(Entries(Host(u"C:\\held")).count("a.exe") != 0
                      ? Entries(Host(u"C:\\held")).at("a.exe")
                      : "(missing)",
                  kInfected);
        EXPECT_TRUE(AsideNames(Host(u"C:\\held")).empty());
    }
}

struct Waiting {
    std::vector<std::u16string> told;
    std::vector<PlatWaitReason> reasons;
    static void Tell(void* context, const PlatWait& wait) {
        auto* waiting = static_cast<Waiting*>(context);
        waiting->told.push_back(std::u16string(wait.file) + u" <- " +
                                (wait.aside != nullptr           ? wait.aside
                                 : wait.kind == kPlatRecordAside ? u"(aside)"
                                                                 : u"(made)"));
        waiting->reasons.push_back(wait.reason);
    }
};

// A run that cannot reach a record's folder keeps the records and says which
// file waits, but not where, which it cannot see: its drive not mapped, or
// an empty folder where the disk's was (a file system not mounted). The
// next run that reaches the folder puts the file back.
TEST_F(PutBack, RecordsOutOfReachWaitForARunThatReachesThem) {
    for (const bool unmapped : {true, false}) {
        SCOPED_TRACE(unmapped ? "its drive not mapped" : "another folder at its path");
        scx_test::TempHostFolder disk;
        const std::string files = disk.path() + "/files";
        std::filesystem::create_directories(files);
        scx_test::WriteHostFile(files + "/a.exe", kInfected);
        const std::string mapping = "D: " + disk.path() + "\n";
        root_.WriteMachineFile("drives", mapping);
        LeaveMovedAside(u"D:\\files\\a.exe", files + "/a.exe", true);
        ASSERT_EQ(AsideNames(files).size(), 1u);
        const size_t records = Entries(RecordFolder()).size();
        ASSERT_EQ(records, 2u);  // the copy's and the file's

        const std::string away = disk.path() + "/away";
        if (unmapped) {
            root_.WriteMachineFile("drives", "");
        } else {
            std::filesystem::rename(files, away);
            std::filesystem::create_directory(files);
        }
        Waiting waiting;
        PlatRemoveRecordedFiles(Waiting::Tell, &waiting);
        EXPECT_EQ(Entries(RecordFolder()).size(), records);
        std::sort(waiting.told.begin(), waiting.told.end());
        ASSERT_EQ(waiting.told.size(), 2u);
        EXPECT_EQ(waiting.told[0], u"D:\\files\\a.exe <- (aside)");
        EXPECT_EQ(waiting.told[1].substr(0, 15), u"D:\\files\\zamtor");
        EXPECT_TRUE(waiting.told[1].ends_with(u".heal <- (made)"));

        if (unmapped) {
            root_.WriteMachineFile("drives", mapping);
        } else {
            std::filesystem::remove(files);
            std::filesystem::rename(away, files);
        }
        PlatRemoveRecordedFiles(nullptr, nullptr);
        EXPECT_EQ(Entries(files), (std::map<std::string, std::string>{{"a.exe", kInfected}}));
        EXPECT_TRUE(Entries(RecordFolder()).empty());
    }
}

// A link at the path of a record's folder, or of a folder on its way, is
// never followed, even to the recorded folder itself: the records wait,
// said so, and nothing changes behind the link; the folder back at its
// path, the next run puts the file back.
TEST_F(PutBack, ALinkAtTheRecordsFolderIsNotFollowed) {
    for (const char16_t* linked : {u"C:\\outer\\files", u"C:\\outer"}) {
        SCOPED_TRACE(scx_test::Narrow(linked));
        std::filesystem::remove_all(Host(u"C:\\outer"));
        std::filesystem::remove_all(Host(u"C:\\moved"));
        std::filesystem::remove_all(RecordFolder());
        const std::string files = Host(u"C:\\outer\\files");
        std::filesystem::create_directories(files);
        WriteFile(u"C:\\outer\\files\\a.exe", kInfected);
        LeaveMovedAside(u"C:\\outer\\files\\a.exe", files + "/a.exe", true);
        const size_t records = Entries(RecordFolder()).size();
        ASSERT_EQ(records, 2u);

        const std::string link = Host(linked);
        ASSERT_EQ(rename(link.c_str(), Host(u"C:\\moved").c_str()), 0);
        std::filesystem::create_directory_symlink(Host(u"C:\\moved"), link);
        const auto before = Entries(Host(u"C:\\moved"));
        Waiting waiting;
        PlatRemoveRecordedFiles(Waiting::Tell, &waiting);
        EXPECT_EQ(Entries(RecordFolder()).size(), records);
        EXPECT_EQ(waiting.reasons,
                  (std::vector<PlatWaitReason>{kPlatWaitOtherFolder, kPlatWaitOtherFolder}));
        EXPECT_EQ(Entries(Host(u"C:\\moved")), before);

        std::filesystem::remove(link);
        ASSERT_EQ(rename(Host(u"C:\\moved").c_str(), link.c_str()), 0);
        PlatRemoveRecordedFiles(nullptr, nullptr);
        EXPECT_EQ(Entries(files), (std::map<std::string, std::string>{{"a.exe", kInfected}}));
        EXPECT_TRUE(Entries(RecordFolder()).empty());
    }
}

// Fails with an I/O error each query of one kind about a file whose name
// ends with `name`.
struct FailedQuery {
    StandInOp op;
    ULONG detail;
    std::u16string name;
    int failed = 0;

    static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
        auto* self = static_cast<FailedQuery*>(context);
        if (event.op != self->op || event.detail != self->detail ||
            !EndsWith(event.path, self->name)) {
            return STATUS_SUCCESS;
        }
        ++self->failed;
        return STATUS_IO_DEVICE_ERROR;
    }
};

// What a run asks of a file moved aside by a killed heal to know it again
// (its id, its creation time) failing with an I/O error: nothing shows the
// file gone, so its record waits, said with why, and the file stays where it
// waits; the next run, which can ask, puts it back.
TEST_F(PutBack, AFileThatCannotBeKnownAgainWaitsUntilItCan) {
    const struct {
        const char* what;
        StandInOp op;
        ULONG detail;
    } queries[] = {
        {"its id", StandInOp::QueryInformation, FileInternalInformation},
        {"its creation time", StandInOp::QueryInformation, FileBasicInformation},
    };
    const std::string files = Host(u"C:\\files");
    for (const auto& query : queries) {
        SCOPED_TRACE(query.what);
        std::filesystem::remove_all(files);
        std::filesystem::remove_all(RecordFolder());
        std::filesystem::create_directories(files);
        WriteFile(u"C:\\files\\a.exe", kInfected);
        LeaveMovedAside(u"C:\\files\\a.exe", Host(u"C:\\files\\a.exe"), true);
        const std::vector<std::string> aside = AsideNames(files);
        ASSERT_EQ(aside.size(), 1u);

        FailedQuery failing{query.op, query.detail, u"\\" + scx_test::Wide(aside[0])};
        std::vector<PlatWait> told;
        StandInSetFaultHook(FailedQuery::Hook, &failing);
        PlatRemoveRecordedFiles(
            [](void* context, const PlatWait& wait) {
                static_cast<std::vector<PlatWait>*>(context)->push_back(wait);
            },
            &told);
        StandInSetFaultHook(nullptr, nullptr);
        EXPECT_GT(failing.failed, 0);
        EXPECT_EQ(Entries(files), (std::map<std::string, std::string>{{aside[0], kInfected}}));
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].kind, kPlatRecordAside);
        EXPECT_FALSE(told[0].ended);
        EXPECT_EQ(told[0].status, STATUS_IO_DEVICE_ERROR);
        EXPECT_NE(told[0].aside, nullptr);
        EXPECT_EQ(Entries(RecordFolder()).size(), 1u);

        PlatRemoveRecordedFiles(nullptr, nullptr);
        EXPECT_EQ(Entries(files), (std::map<std::string, std::string>{{"a.exe", kInfected}}));
        EXPECT_TRUE(Entries(RecordFolder()).empty());
    }
}

TEST_F(HealFolder, ATakenNameForTheCopyOrTheFileMovedAsideLeadsToAnother) {
    for (const bool exchange : {true, false}) {
        SCOPED_TRACE(exchange ? "names exchanged" : "renameat2's flags refused");
        root_.WriteMachineFile("settings", exchange ? "" : "rename-flags = refused\n");
        ASSERT_EQ(PlatEnablePrivileges(), STATUS_SUCCESS);
        std::filesystem::remove_all(Host(u"C:\\files"));
        std::filesystem::create_directories(Host(u"C:\\files"));
        WriteFile(u"C:\\files\\a.exe", kInfected);
        LONGLONG id = 0;
        ASSERT_EQ(PlatGetFileId(u"C:\\files\\a.exe", &id), STATUS_SUCCESS);

        Squatter squatter{Host(u"C:\\files"), scx_test::RecordFolder(), {}};
        StandInSetFaultHook(Squatter::Hook, &squatter);
        EXPECT_EQ(HealA(id, false), STATUS_SUCCESS);
        StandInSetFaultHook(nullptr, nullptr);

        EXPECT_EQ(squatter.planted.size(), exchange ? 1u : 2u);
        auto expected = squatter.planted;
        expected["a.exe"] = kHealed;
        EXPECT_EQ(Entries(Host(u"C:\\files")), expected);
    }
}

// Once the copy has taken the name, a file of someone else's renamed onto
// the name is only ever looked at (its id and creation time, which tell it
// is not the copy), never opened to be read or changed: read-only goes to
// the copy through its own handle. (A file given the copy's freed inode
// number would pass a check of the id alone.)
struct Intruder {
    std::string folder;
    std::string file;  // the intruder's, outside the folder
    bool copyMoved = false;
    bool swapped = false;
    int changesAfter = 0;

    static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
        auto* self = static_cast<Intruder*>(context);
        const bool named = EndsWith(event.path, u"\\files\\a.exe");
        // Opened by the name for more than a look (its id and times).
        const bool changes = event.op == StandInOp::Create ||
                             (event.op == StandInOp::Open &&
                              (event.access & ~(FILE_READ_ATTRIBUTES | SYNCHRONIZE)) != 0);
        if (self->swapped && named && changes) {
            ++self->changesAfter;
        }
        if (self->copyMoved && !self->swapped) {
            self->swapped = true;
            std::filesystem::rename(self->file, self->folder + "/a.exe");
        }
        if (event.op == StandInOp::SetInformation && EndsWith(event.path, u".heal") &&
            (event.detail == FileRenameInformation || event.detail == FileRenameInformationEx)) {
            self->copyMoved = true;
        }
        return STATUS_SUCCESS;
    }
};

TEST_F(HealFolder, AfterTheReplaceWhatIsAtTheNameIsOnlyLookedAt) {
    for (const bool exchange : {true, false}) {
        SCOPED_TRACE(exchange ? "names exchanged" : "renameat2's flags refused");
        root_.WriteMachineFile("settings", exchange ? "" : "rename-flags = refused\n");
        ASSERT_EQ(PlatEnablePrivileges(), STATUS_SUCCESS);
        std::filesystem::remove_all(Host(u"C:\\files"));
        std::filesystem::remove_all(Host(u"C:\\mine"));
        std::filesystem::create_directories(Host(u"C:\\files"));
        std::filesystem::create_directories(Host(u"C:\\mine"));
        WriteFile(u"C:\\files\\a.exe", kInfected);
        ASSERT_EQ(chmod(Host(u"C:\\files\\a.exe").c_str(), 0444), 0);
        WriteFile(u"C:\\mine\\a.exe", "someone's own");
        ASSERT_EQ(chmod(Host(u"C:\\mine\\a.exe").c_str(), 0644), 0);
        LONGLONG id = 0;
        ASSERT_EQ(PlatGetFileId(u"C:\\files\\a.exe", &id), STATUS_SUCCESS);

        Intruder intruder{Host(u"C:\\files"), Host(u"C:\\mine\\a.exe")};
        StandInSetFaultHook(Intruder::Hook, &intruder);
        HealA(id, true);
        StandInSetFaultHook(nullptr, nullptr);

        ASSERT_TRUE(intruder.swapped);
        EXPECT_EQ(intruder.changesAfter, 0);
        struct stat st {};
        ASSERT_EQ(stat(Host(u"C:\\files\\a.exe").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(ReadFile(u"C:\\files\\a.exe"), "someone's own");
    }
}

// A read-only file's copy is read-only once it has the name, and the file
// is never changed before it has left it: a heal that fails at any step
// leaves it read-only.
TEST_F(HealFolder, AReadOnlyFileStaysReadOnlyWhateverStepFails) {
    for (int failAt = 0; failAt < 64; ++failAt) {
        SCOPED_TRACE(failAt);
        std::filesystem::remove_all(Host(u"C:\\files"));
        std::filesystem::create_directories(Host(u"C:\\files"));
        WriteFile(u"C:\\files\\a.exe", kInfected);
        ASSERT_EQ(chmod(Host(u"C:\\files\\a.exe").c_str(), 0444), 0);
        LONGLONG id = 0;
        ASSERT_EQ(PlatGetFileId(u"C:\\files\\a.exe", &id), STATUS_SUCCESS);
        struct Counter {
            int failAt;
            int changes = 0;
            static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
                auto* self = static_cast<Counter*>(context);
                const bool change = event.op == StandInOp::Create || event.op == StandInOp::Write ||
                                    event.op == StandInOp::SetInformation ||
                                    event.op == StandInOp::Delete ||
                                    event.op == StandInOp::SetSecurity;
                if (change && event.path.find(u"\\files\\") != std::u16string_view::npos) {
                    ++self->changes;
                    if (self->changes == self->failAt) {
                        return STATUS_DISK_FULL;
                    }
                }
                return STATUS_SUCCESS;
            }
        } counter{failAt};
        StandInSetFaultHook(Counter::Hook, &counter);
        const NTSTATUS status = HealA(id, true);
        StandInSetFaultHook(nullptr, nullptr);
        struct stat st {};
        ASSERT_EQ(stat(Host(u"C:\\files\\a.exe").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0444u) << ReadFile(u"C:\\files\\a.exe");
        if (failAt > counter.changes) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(ReadFile(u"C:\\files\\a.exe"), kHealed);
            break;
        }
    }
}

}  // namespace
}  // namespace plat_test
