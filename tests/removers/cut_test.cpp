// Heals that a kill cuts short, for each shape of heal: a section cut with
// saved bytes put back (Parite), a packed host restored byte for byte
// (Protector), a document's blocks put back (Beast) and a virus cut off the
// end (Slugin). Before every change the run makes in the sample's folder the
// folder is what a kill there leaves: the sample as it was or healed, and at
// most the heal's work copy; a second run from there heals the sample and
// leaves nothing else. Where the file system exchanges names in one step the
// name never stands empty. A change that fails ends the heal as cleanly.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/removers/fixture.h"
#include "tests/support/cut_points.h"
#include "tests/support/fat_image.h"
#include "tests/support/samples.h"

namespace {

using scx_test::Bytes;

struct Shape {
    const char16_t* remover;
    std::string name;
    Bytes infected;
    Bytes clean;
};

class HealCuts : public scx_test::RemoverRun {
protected:
    void Check(const Shape& shape, bool exchanges = true) {
        Put("files/" + shape.name, shape.infected);
        scx_test::ExpectEveryCutOfAHealHeals(
            root_.DriveC() + "/files", u"\\files", shape.name,
            std::string(shape.infected.begin(), shape.infected.end()),
            std::string(shape.clean.begin(), shape.clean.end()),
            [&] { RunRemover(shape.remover, {u"C:\\files"}); }, exchanges);
    }
};

TEST_F(HealCuts, ASectionCutWithSavedBytes) {
    const Bytes host = scx_test::RunningProgram(5);
    const uint32_t code = scx_test::EntryFileOffset(host);
    Check({u"rmparite", "chess.exe", scx_test::PariteProgram(host, code + 0x100, code + 0x180),
           host});
}

// Where renameat2's flags are refused, the file is moved by a link and an
// unlink, and a kill between them leaves it both names.
TEST_F(HealCuts, ASectionCutWithoutRenameFlags) {
    root_.WriteMachineFile("settings", "delay-scale = 0\nrename-flags = refused\n");
    const Bytes host = scx_test::RunningProgram(5);
    const uint32_t code = scx_test::EntryFileOffset(host);
    Check(
        {u"rmparite", "chess.exe", scx_test::PariteProgram(host, code + 0x100, code + 0x180), host},
        false);
}

TEST_F(HealCuts, APackedHostRestored) {
    const Bytes host = scx_test::RunningProgram(6);
    Check({u"rmprtctr", "cards.exe", scx_test::ProtectorProgram(host), host});
}

TEST_F(HealCuts, ADocumentsBlocksPutBack) {
    const Bytes document = scx_test::CleanDocument();
    Check({u"rmbeast", "report.doc", scx_test::BeastDocument(document), document});
}

TEST_F(HealCuts, AVirusCutOffTheEnd) {
    const Bytes host = scx_test::CleanProgram(11);
    Check({u"rmslugin", "host.exe", scx_test::SluginProgram(host), host});
}

// A FAT32 disk through fusefat, mounted naming its image so that it is
// known by its serial number, with an empty folder "files".
class FatHealCuts : public HealCuts {
protected:
    void SetUp() override {
        HealCuts::SetUp();
        if (const std::string missing = scx_test::FatImage::Missing(); !missing.empty()) {
            GTEST_SKIP() << missing;
        }
        ASSERT_NO_FATAL_FAILURE(fat.Make());
        ASSERT_NO_FATAL_FAILURE(fat.Mount("rw+,fsname=" + fat.Image()));
        ASSERT_TRUE(std::filesystem::create_directory(folder));
    }

    // Lets go of the machine set up here, its drives' folders among it, so
    // that a killed run's child, which has them too, can unmount the disk to
    // mount it again; the next call sets it up anew.
    static void LetGo() { EXPECT_EQ(StandInRestart(), 0u) << "handles left open"; }

    scx_test::TempHostFolder scratch;
    scx_test::FatImage fat{root_, scratch.path()};
    const std::string folder = fat.Disk() + "/files";
};

// On a FAT32 disk through fusefat, which exchanges no names, and whose
// files have new ids and a file it moved a new write time once the disk is
// mounted again (each run finds it so, as after a pulled cable); the disk
// checks clean after. Mounted naming its image, the disk is known by its
// serial number, so that a record whose file is not found there is done;
// the machine's metadata store holds nothing of its files, which another
// file would take by its number.
TEST_F(FatHealCuts, AVirusCutOffTheEnd) {
    const Bytes host = scx_test::CleanProgram(11);
    const Bytes infected = scx_test::SluginProgram(host);
    scx_test::WriteHostFile(folder + "/host.exe", std::string(infected.begin(), infected.end()));
    scx_test::ExpectEveryCutOfAHealHeals(
        folder, u"\\files", "host.exe", std::string(infected.begin(), infected.end()),
        std::string(host.begin(), host.end()),
        [&] {
            fat.Remount();
            RunRemover(u"rmslugin", {u"D:\\files"});
            output_.Read();
        },
        false, LetGo,
        [&] { EXPECT_TRUE(scx_test::ReadFolderState(root_.path() + "/metadata").empty()); });
    fat.Unmount();
    EXPECT_EQ(fat.Faults(), "");
}

// A heal on a FAT32 disk (mounted naming its image, so known by its serial)
// killed once its copy has the file's name, and the next run killed in
// turn at each change it makes to give up the file moved aside (which it
// first makes writable), leave nothing of the disk's files in the
// machine's metadata store, where fusefat, numbering them anew at every
// mount, would give an entry to another file; the run after heals it.
TEST_F(FatHealCuts, AHealKilledTwiceLeavesNothingInTheStore) {
    const Bytes host = scx_test::CleanProgram(11);
    const Bytes infectedBytes = scx_test::SluginProgram(host);
    const std::string infected(infectedBytes.begin(), infectedBytes.end());
    const std::string healed(host.begin(), host.end());
    const auto heal = [&] {
        fat.Remount();
        RunRemover(u"rmslugin", {u"D:\\files"});
        output_.Read();
    };
    const auto killedOnce = [&](int& at) {
        scx_test::WriteFolderState(folder, {{"host.exe", infected}});
        if (at == 0) {
            const auto states = scx_test::ChangesOf(folder, u"\\files", heal);
            for (size_t cut = 0; cut < states.size() && at == 0; ++cut) {
                const auto name = states[cut].folder.find("host.exe");
                if (states[cut].folder.size() == 2 && name != states[cut].folder.end() &&
                    name->second == healed) {
                    at = static_cast<int>(cut + 1);
                }
            }
            ASSERT_NE(at, 0) << "no change finds the copy at the name";
            scx_test::WriteFolderState(folder, {{"host.exe", infected}});
        }
        LetGo();
        scx_test::RunKilledAt(folder, u"\\files", at, heal);
    };
    int first = 0;
    ASSERT_NO_FATAL_FAILURE(killedOnce(first));
    const size_t points = scx_test::ChangesOf(folder, u"\\files", heal).size();
    EXPECT_GE(points, 2u);
    for (size_t second = 1; second <= points; ++second) {
        SCOPED_TRACE(second);
        std::filesystem::remove_all(root_.path() + "/metadata");
        ASSERT_NO_FATAL_FAILURE(killedOnce(first));
        LetGo();
        scx_test::RunKilledAt(folder, u"\\files", static_cast<int>(second), heal);
        heal();
        EXPECT_EQ(scx_test::ReadFolderState(folder), (scx_test::FolderState{{"host.exe", healed}}));
        EXPECT_TRUE(scx_test::ReadFolderState(root_.path() + "/metadata").empty());
    }
    fat.Unmount();
    EXPECT_EQ(fat.Faults(), "");
}

}  // namespace
