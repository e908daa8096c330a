// Beast: both blocks in an OLE document, their zeroing, and a failed write.
#include <gtest/gtest.h>

#include "removers/removers.h"
#include "tests/remover/memory_file.h"
#include "tests/removers/fixture.h"
#include "tests/removers/heal_stream.h"
#include "tests/support/samples.h"

namespace {

using scx_test::Bytes;
using scx_test::Engine;
using scx_test::RemoverRun;

TEST(Beast, BothBlocksAreNeeded) {
    const Bytes document = scx_test::CleanDocument();
    const struct {
        const char* name;
        Bytes sample;
        uint32_t action;
    } cases[] = {
        {"both blocks", scx_test::BeastDocument(document), RemoverActionHeal},
        {"block 2 first", scx_test::BeastDocument(document, 1536 + 0x9000, 1536 + 0x1000),
         RemoverActionHeal},
        {"only block 1", scx_test::BeastDocument(document, scx_test::kBeastBlock1At, 0),
         RemoverActionNothing},
        {"only block 2", scx_test::BeastDocument(document, 0, scx_test::kBeastBlock2At),
         RemoverActionNothing},
        {"clean", document, RemoverActionNothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine(u"rmbeast");
        engine.Scan(c.sample);
        EXPECT_EQ(engine.action(), c.action);
        EXPECT_EQ(engine.status(),
                  c.action == RemoverActionHeal ? TaskStatusInfected : TaskStatusOk);
    }
    // The blocks mean nothing outside an OLE document.
    Bytes program = scx_test::CleanProgram(1, 0x8000);
    program.resize(0x7000);
    Engine engine(u"rmbeast");
    engine.Scan(scx_test::BeastDocument(program, 0x1000, 0x1100));
    EXPECT_EQ(engine.action(), uint32_t(RemoverActionNothing));
}

TEST(Beast, TheHealedDocumentEqualsTheClean) {
    const Bytes document = scx_test::CleanDocument();
    Engine engine(u"rmbeast");
    engine.Scan(scx_test::BeastDocument(document));
    ASSERT_EQ(engine.action(), uint32_t(RemoverActionHeal));
    EXPECT_EQ(engine.Heal(), kResultSuccess);
    EXPECT_EQ(engine.healed, document);
}

// The second block runs past the end of a cut document: what lies inside is
// zeroed and the file keeps its size.
TEST(Beast, ACutDocumentDoesNotGrow) {
    const Bytes document = scx_test::CleanDocument();
    Bytes sample = scx_test::BeastDocument(document);
    const size_t cut = scx_test::kBeastBlock2At + 0x100;
    ASSERT_LT(cut, sample.size());
    sample.resize(cut);
    Engine engine(u"rmbeast");
    engine.Scan(sample);
    ASSERT_EQ(engine.action(), uint32_t(RemoverActionHeal));
    EXPECT_EQ(engine.Heal(), kResultSuccess);
    ASSERT_EQ(engine.healed.size(), cut);
    Bytes expected = document;
    expected.resize(cut);
    EXPECT_EQ(engine.healed, expected);
}

TEST(Beast, AFailedWriteIsTheHealsResult) {
    const Bytes sample = scx_test::BeastDocument(scx_test::CleanDocument());
    Engine engine(u"rmbeast");
    engine.Scan(sample);
    ASSERT_EQ(engine.action(), uint32_t(RemoverActionHeal));
    // The first write zeroes block 1, the later ones block 2.
    for (const uint32_t failAt : {1u, 2u, 6u}) {
        SCOPED_TRACE(failAt);
        scx_test::HealStream file(sample);
        file.refusedWrite = failAt;
        EXPECT_EQ(engine.run().Descriptor()->Heal(&engine.run(), &file), kResultAccessDenied);
        EXPECT_EQ(file.writes, failAt - 1);
    }
}

TEST_F(RemoverRun, BeastCleansDocuments) {
    const Bytes document = scx_test::CleanDocument();
    Put("docs/letter.doc", scx_test::BeastDocument(document));
    Put("docs/clean.doc", document);
    EXPECT_EQ(RunRemover(u"rmbeast", {u"C:\\docs"}),
              "Log from Scourex (Win95/Beast)\n\n"
              "C:\\docs\\letter.doc\tCleaned\n"
              "\n");
    EXPECT_EQ(Get("docs/letter.doc"), document);
    EXPECT_EQ(Get("docs/clean.doc"), document);
}

}  // namespace
