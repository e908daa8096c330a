// Heals that a kill cuts short, for each shape of heal: a section cut with
// saved bytes put back (Parite), a packed host restored byte for byte
// (Protector), a document's blocks put back (Beast) and a virus cut off the
// end (Slugin). Before every change the run makes in the sample's folder the
// folder is what a kill there leaves: the sample as it was or healed, and at
// most the heal's work copy; a second run from there heals the sample and
// leaves nothing else. A change that fails ends the heal as cleanly.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "native/plat.h"
#include "tests/removers/fixture.h"
#include "tests/support/cut_points.h"
#include "tests/support/samples.h"

namespace {

using scx_test::Bytes;
using scx_test::FolderState;

struct Shape {
    const char* family;
    const char16_t* remover;
    std::string name;
    Bytes infected;
    Bytes clean;
};

class HealCuts : public scx_test::RemoverRun {
protected:
    void Check(const Shape& shape) {
        const std::string folder = root_.DriveC() + "/files";
        const std::string infected(shape.infected.begin(), shape.infected.end());
        const std::string clean(shape.clean.begin(), shape.clean.end());
        Put("files/" + shape.name, shape.infected);
        std::vector<FolderState> states;
        {
            scx_test::CutPoints cuts(folder, u"\\files");
            RunRemover(shape.remover, {u"C:\\files"});
            states = cuts.states;
        }
        // The heal's writes, the copy's own and the rename among them.
        EXPECT_GE(states.size(), 4u);
        EXPECT_EQ(Get("files/" + shape.name), shape.clean);
        // A second run from every different point: the work copy's bytes
        // aside, those are the sample as it was, with or without the copy,
        // and the sample healed.
        std::set<std::pair<std::string, std::set<std::string>>> seen;
        for (const FolderState& state : states) {
            std::set<std::string> names;
            for (const auto& [name, bytes] : state) {
                names.insert(name);
                if (name != shape.name) {
                    EXPECT_TRUE(PlatIsWorkCopyName(scx_test::Wide(name).c_str())) << name;
                }
            }
            ASSERT_EQ(state.count(shape.name), 1u);
            const std::string& file = state.at(shape.name);
            EXPECT_TRUE(file == infected || file == clean);
            if (!seen.insert({file, names}).second) {
                continue;
            }
            scx_test::WriteFolderState(folder, state);
            RunRemover(shape.remover, {u"C:\\files"});
            EXPECT_EQ(scx_test::ReadFolderState(folder), (FolderState{{shape.name, clean}}));
        }
        EXPECT_GE(seen.size(), 3u);
        // A change that fails instead ends the heal with the sample as it
        // was (or, past the rename, healed); the next run heals it.
        for (int failAt = 1; failAt <= static_cast<int>(states.size()); ++failAt) {
            SCOPED_TRACE(failAt);
            scx_test::WriteFolderState(folder, {{shape.name, infected}});
            {
                scx_test::CutPoints cuts(folder, u"\\files");
                cuts.failAt = failAt;
                RunRemover(shape.remover, {u"C:\\files"});
            }
            const FolderState state = scx_test::ReadFolderState(folder);
            ASSERT_EQ(state.size(), 1u);
            EXPECT_TRUE(state.at(shape.name) == infected || state.at(shape.name) == clean);
            RunRemover(shape.remover, {u"C:\\files"});
            EXPECT_EQ(scx_test::ReadFolderState(folder), (FolderState{{shape.name, clean}}));
        }
    }
};

TEST_F(HealCuts, ASectionCutWithSavedBytes) {
    const Bytes host = scx_test::RunningProgram(5);
    const uint32_t code = scx_test::EntryFileOffset(host);
    Check({"Parite", u"rmparite", "chess.exe",
           scx_test::PariteProgram(host, code + 0x100, code + 0x180), host});
}

TEST_F(HealCuts, APackedHostRestored) {
    const Bytes host = scx_test::RunningProgram(6);
    Check({"Protector", u"rmprtctr", "cards.exe", scx_test::ProtectorProgram(host), host});
}

TEST_F(HealCuts, ADocumentsBlocksPutBack) {
    const Bytes document = scx_test::CleanDocument();
    Check({"Beast", u"rmbeast", "report.doc", scx_test::BeastDocument(document), document});
}

TEST_F(HealCuts, AVirusCutOffTheEnd) {
    const Bytes host = scx_test::CleanProgram(11);
    Check({"Slugin", u"rmslugin", "host.exe", scx_test::SluginProgram(host), host});
}

}  // namespace
