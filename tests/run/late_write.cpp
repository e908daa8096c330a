#include "tests/run/late_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "nt/file.h"
#include "nt/posix/standin.h"
#include "tests/support/cut_points.h"
#include "tests/support/standin_root.h"

namespace late_write {
namespace {

// The step of the heal before which the write comes.
enum class Moment {
    kUnderTheScan,        // the scan's first read once it has measured the file
    kWhileCopied,         // the heal's first read of the file for its copy
    kAsTheCopyIsFlushed,  // the copy written through, the last step before the check
    kAtTheFilesMove,      // the first move of a name: the file's, or the exchange
    kAtTheCopysMove,      // the copy's move to the name, or the exchange
    kRightAfter,          // the first step after the copy's move
};

bool EndsWith(std::u16string_view text, std::u16string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The other program: its descriptor of the file, and what it writes there
// once the heal reaches the moment.
struct Writer {
    Moment moment;
    std::u16string folder;  // "\files\"
    std::u16string name;    // "\a.exe"
    int fd = -1;
    std::string bytes;
    bool cut = false;
    bool measured = false;  // the scan has asked the file's size
    bool copying = false;   // the copy is made
    bool copyMoved = false;
    bool done = false;

    void Write() {
        done = true;
        EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        if (cut) {
            EXPECT_EQ(ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
        }
    }

    static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
        auto* self = static_cast<Writer*>(context);
        if (self->done || event.path.find(self->folder) == std::u16string_view::npos) {
            return STATUS_SUCCESS;
        }
        const bool file = EndsWith(event.path, self->name);
        const bool copy = EndsWith(event.path, u".heal");
        const bool move =
            event.op == StandInOp::SetInformation &&
            (event.detail == FileRenameInformation || event.detail == FileRenameInformationEx);
        bool now = false;
        switch (self->moment) {
            case Moment::kUnderTheScan:
                now = self->measured && file && event.op == StandInOp::Read;
                self->measured =
                    self->measured || (file && event.op == StandInOp::QueryInformation &&
                                       event.detail == FileStandardInformation);
                break;
            case Moment::kWhileCopied:
                now = self->copying && file && event.op == StandInOp::Read;
                self->copying = self->copying || (copy && event.op == StandInOp::Create);
                break;
            case Moment::kAsTheCopyIsFlushed:
                now = copy && event.op == StandInOp::Flush;
                break;
            case Moment::kAtTheFilesMove:
                now = move;
                break;
            case Moment::kAtTheCopysMove:
                now = move && copy;
                break;
            case Moment::kRightAfter:
                now = self->copyMoved;
                self->copyMoved = move && copy;
                break;
        }
        if (now) {
            self->Write();
        }
        return STATUS_SUCCESS;
    }
};

const char* NameOf(Moment moment) {
    switch (moment) {
        case Moment::kUnderTheScan:
            return "under the scan";
        case Moment::kWhileCopied:
            return "while its bytes are copied";
        case Moment::kAsTheCopyIsFlushed:
            return "as the copy is written through";
        case Moment::kAtTheFilesMove:
            return "as the file leaves its name";
        case Moment::kAtTheCopysMove:
            return "as the copy takes the name";
        case Moment::kRightAfter:
            return "right after the copy took the name";
    }
    return "";
}

}  // namespace

void ExpectEveryLateWriteWins(const std::string& host, const std::u16string& deviceFolder,
                              const std::string& dos, const std::string& infected,
                              const std::function<Said()>& heal) {
    const std::filesystem::path path(host);
    const std::string folder = path.parent_path().string();
    const std::string name = path.filename().string();
    ASSERT_GT(infected.size(), 16u);
    const std::string changed = dos + " changed while it was healed; it is left as it is now.";
    const std::string logged =
        dos + "\tCan't clean: it changed while it was healed; it is left as it is now\r\n";
    for (const Moment moment :
         {Moment::kUnderTheScan, Moment::kWhileCopied, Moment::kAsTheCopyIsFlushed,
          Moment::kAtTheFilesMove, Moment::kAtTheCopysMove, Moment::kRightAfter}) {
        for (const bool cut : {false, true}) {
            if (moment == Moment::kUnderTheScan && !cut) {
                continue;
            }
            SCOPED_TRACE(std::string(NameOf(moment)) + (cut ? ", cut" : ", rewritten"));
            scx_test::WriteFolderState(folder, {{name, infected}});
            ASSERT_TRUE(scx_test::ReadFolderState(scx_test::RecordFolder()).empty());
            Writer writer{moment, deviceFolder + u"\\",
                          u"\\" + std::u16string(name.begin(), name.end())};
            writer.cut = cut;
            writer.bytes = cut ? infected.substr(0, 16)
                               : infected.substr(0, 16) + std::string(infected.size() - 16, 'u');
            writer.fd = open(host.c_str(), O_RDWR);
            ASSERT_GE(writer.fd, 0);
            // A write time long past, so that any write moves it.
            const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
            ASSERT_EQ(futimens(writer.fd, past), 0);
            struct stat before {};
            ASSERT_EQ(fstat(writer.fd, &before), 0);

            StandInSetFaultHook(Writer::Hook, &writer);
            const Said said = heal();
            StandInSetFaultHook(nullptr, nullptr);
            close(writer.fd);

            ASSERT_TRUE(writer.done);
            EXPECT_EQ(scx_test::ReadFolderState(folder),
                      (scx_test::FolderState{{name, writer.bytes}}));
            struct stat after {};
            EXPECT_EQ(stat(host.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_TRUE(scx_test::ReadFolderState(scx_test::RecordFolder()).empty());
            EXPECT_NE(said.shown.find(changed), std::string::npos) << said.shown;
            EXPECT_NE(said.log.find(logged), std::string::npos) << said.log;
            EXPECT_NE(said.log.find(dos + "\tCan't clean\r\n"), std::string::npos) << said.log;
        }
    }
}

}  // namespace late_write
