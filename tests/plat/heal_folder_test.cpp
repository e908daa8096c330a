// A heal works in the folder it opened: the folder exchanged for another,
// or for a link to another, while the heal runs, the copy is made, written
// and moved in the folder that was opened, and nothing of it reaches what
// now stands at the folder's path.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "nt/posix/standin.h"
#include "tests/plat/fixture.h"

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
        NTSTATUS status = PlatCreateWorkCopy(&copy, u"C:\\files\\a.exe", id, false, nullptr);
        EXPECT_EQ(status, STATUS_SUCCESS);
        if (NT_SUCCESS(status)) {
            IO_STATUS_BLOCK io{};
            LARGE_INTEGER at{};
            EXPECT_EQ(NtWriteFile(copy.work, nullptr, nullptr, nullptr, &io, kHealed.data(),
                                  static_cast<ULONG>(kHealed.size()), &at, nullptr),
                      STATUS_SUCCESS);
            status = PlatReplaceByWorkCopy(&copy);
            EXPECT_EQ(status, STATUS_SUCCESS);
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

}  // namespace
}  // namespace plat_test
