// Agent: which Drivers32 values it repairs, and how.
#include <gtest/gtest.h>

#include "removers/removers.h"
#include "tests/removers/fixture.h"

namespace {

TEST(Agent, Drivers32Values) {
    const struct {
        const char16_t* name;
        const char16_t* driver;
        uint32_t normal;
        uint32_t postLogon;
    } cases[] = {
        {u"midi", u"evil.drv", 60, 11},
        {u"MIDI1", u"c:\\windows\\system32\\midimap.dll", 60, 11},
        {u"Aux", u"x.dll", 60, 11},
        {u"aux9", u"", 60, 11},
        {u"midi", u"WDMAUD.DRV", 0, 0},
        {u"midi1", u"wdmaud.drv", 0, 0},
        {u"MIDI2", u"MMDRV.dll", 0, 0},
        {u"aux", u"ctvdm.dll", 0, 0},
        {u"midimapper", u"MidiMap.dll", 0, 0},
        {u"midimapper", u"midimap.dll ", 60, 11},
        {u"mixer", u"evil.drv", 0, 0},
        {u"wave", u"evil.drv", 0, 0},
        {u"mid", u"evil.drv", 0, 0},
        {u"au", u"evil.drv", 0, 0},
        {u"", u"evil.drv", 0, 0},
        {u"vidc.mid", u"evil.drv", 0, 0},
    };
    scx_test::Engine engine(u"rmagent");
    TRemoverEx& run = engine.run();
    const RemoverCheckDrivers32Value check = run.Descriptor()->CheckDrivers32Value;
    ASSERT_NE(check, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(scx_test::Narrow(c.name) + " = " + scx_test::Narrow(c.driver));
        run.postLogon = false;
        EXPECT_EQ(check(&run, c.name, c.driver), c.normal);
        run.postLogon = true;
        EXPECT_EQ(check(&run, c.name, c.driver), c.postLogon);
    }
}

}  // namespace
