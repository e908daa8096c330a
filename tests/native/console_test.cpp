// The boot console: line layout, task printing, titles and messages as they
// reach NtDisplayString, key translation from scripted records, and the
// keyboard over a piped standard input.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "native/console.h"
#include "native/console/keys.h"
#include "tests/support/standin_root.h"

namespace {

using scx_test::StdioPipe;

class Console : public ::testing::Test {
protected:
    void SetUp() override { root_.WriteMachineFile("settings", "delay-scale = 0\n"); }
    scx_test::TempStandInRoot root_;
};

std::string Line(const std::string& text, const std::string& status, char end) {
    std::string line = text.substr(0, 69);
    if (!status.empty()) {
        line = text.substr(0, 68 - status.size());
        line.resize(69 - status.size(), ' ');
        line += status;
    }
    line.resize(69, ' ');
    return line + end;
}

TEST_F(Console, StatusLinesAreSeventyColumnsWithTheStatusRightAligned) {
    StdioPipe output(1);
    const std::string path(100, 'p');
    ConPrintStatusLine(scx_test::Wide(path).c_str(), u"Infected", true);
    ConPrintStatusLine(u"C:\\x.exe", u"Cleaned", false);
    ConShowProgress(scx_test::Wide(path).c_str());
    const std::string shown = output.Read();
    EXPECT_EQ(shown, std::string(60, 'p') + " Infected\n" + Line("C:\\x.exe", "Cleaned", '\r') +
                         std::string(69, 'p') + "\r");
    EXPECT_EQ(shown.size(), 3u * 70);
}

TEST_F(Console, TasksPrintStatusesByTheRules) {
    StdioPipe output(1);
    TaskRecord* task = ConCreateTask(u"C:\\a.exe", nullptr, TaskStatusNone, false);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(output.Read(), Line("C:\\a.exe", "", '\r'));
    EXPECT_EQ(ConSetTaskStatus(task, TaskStatusScanning, false), task);
    EXPECT_EQ(output.Read(), Line("C:\\a.exe", "Scanning", '\r'));
    ConSetTaskStatus(task, TaskStatusInfected, false);
    EXPECT_EQ(output.Read(), Line("C:\\a.exe", "Infected", '\r'));
    // Once a final-looking status was shown, OK and Scanning are not.
    ConSetTaskStatus(task, TaskStatusOk, false);
    EXPECT_EQ(output.Read(), "");
    ConSetTaskStatus(task, TaskStatusRepeating, false);
    EXPECT_EQ(output.Read(), "");
    EXPECT_EQ(ConSetTaskStatus(task, TaskStatusCleaned, true), nullptr);
    EXPECT_EQ(output.Read(), Line("C:\\a.exe", "Cleaned", '\n'));

    // Made final at once: the progress line, then the status line kept.
    EXPECT_EQ(ConCreateTask(u"Fixing value of \"%s\" ...", u"midi1", TaskStatusOk, true), nullptr);
    EXPECT_EQ(output.Read(), Line("Fixing value of \"midi1\" ...", "", '\r') +
                                 Line("Fixing value of \"midi1\" ...", "OK", '\n'));
    // A task that ends with no status prints nothing more.
    task = ConCreateTask(u"C:\\b.exe", nullptr, TaskStatusNone, false);
    EXPECT_EQ(ConSetTaskStatus(task, TaskStatusNone, true), nullptr);
    EXPECT_EQ(output.Read(), Line("C:\\b.exe", "", '\r'));
    // A record without the magic is left alone.
    TaskRecord stranger{};
    EXPECT_EQ(ConSetTaskStatus(&stranger, TaskStatusInfected, true), &stranger);
    EXPECT_EQ(output.Read(), "");
}

TEST_F(Console, NamesAreShownAsTheyAreNeverAsFormats) {
    StdioPipe output(1);
    const char16_t name[] = u"C:\\%s%n%x%%.exe";
    ConShowProgress(name);
    TaskRecord* task = ConCreateTask(name, nullptr, TaskStatusNone, false);
    ConSetTaskStatus(task, TaskStatusCantOpen, true);
    ConCreateTask(u"Saving \"%s\" ...", name, TaskStatusOk, true);
    const std::string shown = output.Read();
    EXPECT_EQ(shown, Line("C:\\%s%n%x%%.exe", "", '\r') + Line("C:\\%s%n%x%%.exe", "", '\r') +
                         Line("C:\\%s%n%x%%.exe", "Can't open", '\n') +
                         Line("Saving \"C:\\%s%n%x%%.exe\" ...", "", '\r') +
                         Line("Saving \"C:\\%s%n%x%%.exe\" ...", "OK", '\n'));
}

TEST(ConsoleNames, AUnitOfANameIsShownAsTheLogWritesIt) {
    const struct {
        char16_t unit;
        char16_t before;
        bool kept;
    } cases[] = {
        // Control characters, C0 and DEL to C1, and what borders them.
        {0x00, 0, false},
        {0x09, 0, false},
        {0x0A, 0, false},
        {0x0D, 0, false},
        {0x1B, 0, false},
        {0x1F, 0, false},
        {0x20, 0, true},
        {0x7E, 0, true},
        {0x7F, 0, false},
        {0x85, 0, false},
        {0x9B, 0, false},
        {0x9F, 0, false},
        {0xA0, 0, true},
        // Characters that start a line or reorder it, and their neighbours.
        {0x061B, 0, true},
        {0x061C, 0, false},
        {0x061D, 0, true},
        {0x200D, 0, true},
        {0x200E, 0, false},
        {0x200F, 0, false},
        {0x2010, 0, true},
        {0x2027, 0, true},
        {0x2028, 0, false},
        {0x2029, 0, false},
        {0x202A, 0, false},
        {0x202E, 0, false},
        {0x202F, 0, true},
        {0x2065, 0, true},
        {0x2066, 0, false},
        {0x2069, 0, false},
        {0x206A, 0, true},
        // Letters beyond ASCII: Latin, Cyrillic, Hebrew, Chinese.
        {0xE9, 0, true},
        {0x0416, 0, true},
        {0x05D0, 0, true},
        {0x4E2D, 0, true},
        // The stand-in's lone surrogates of host bytes: a control byte's.
        {0xDC00, 0, false},
        {0xDC1B, u'a', false},
        {0xDC1F, 0, false},
        {0xDC20, 0, true},
        {0xDC5C, 0, true},  // the byte '\'
        {0xDC7E, 0, true},
        {0xDC7F, 0, false},
        {0xDC9B, 0, false},
        {0xDC9F, 0, false},
        {0xDCA0, 0, true},
        {0xDCE9, 0, true},
        {0xDC9B, 0xDC00, false},  // after another lone one
        // Halves of characters beyond U+FFFF: U+1F49B, U+20000, U+10FC1B.
        {0xD83D, 0, true},
        {0xDC9B, 0xD83D, true},
        {0xDC00, 0xD840, true},
        {0xDC1B, 0xDBFF, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConNameUnit(c.unit, c.before), c.kept ? c.unit : u'?')
            << std::hex << static_cast<int>(c.unit) << " after " << static_cast<int>(c.before);
    }
}

// Every console line shows its names by the rule; messages, titles and
// formatted text their text arguments, while their formats keep their own
// line ends.
TEST_F(Console, NamesInLinesAndMessagesAreShownByTheRule) {
    StdioPipe output(1);
    const char16_t name[] = u"C:\\a\rWork complete.\x1b[2K\u202E\xDC9B";
    const std::string shown = "C:\\a?Work complete.?[2K??";
    ConShowProgress(name);
    TaskRecord* task = ConCreateTask(name, nullptr, TaskStatusNone, false);
    ConSetTaskStatus(task, TaskStatusCantOpen, true);
    ConCreateTask(u"Scanning value \"%s\" ...", u"v\n\x85", TaskStatusOk, true);
    EXPECT_EQ(output.Read(), Line(shown, "", '\r') + Line(shown, "", '\r') +
                                 Line(shown, "Can't open", '\n') +
                                 Line("Scanning value \"v??\" ...", "", '\r') +
                                 Line("Scanning value \"v??\" ...", "OK", '\n'));
    ConSetTitle(u"Scourex for %s", u"x\ty");
    ConShowMessage(u"%s cannot be healed:\n%s.", name, u"\23331m \U0001F49B");
    ConPrintf(u"%s\r", u"\033c");
    EXPECT_EQ(output.Read(), "Scourex for x?y\n===============\n\n" + shown +
                                 " cannot be healed:\n?31m \xF0\x9F\x92\x9B.\n?c\r");
}

TEST_F(Console, TitlesMessagesAndFormattedText) {
    StdioPipe output(1);
    ConSetTitle(u"Scourex for %s", u"Win32/Virut");
    ConShowMessage(u"Failed to setup boot run of the Scourex (Error code %u).", 0xE0010001u);
    ConPrintf(u"Press any key to continue the OS boot ... (%u seconds) \r", 30u);
    EXPECT_EQ(output.Read(),
              "Scourex for Win32/Virut\n=======================\n\n"
              "Failed to setup boot run of the Scourex (Error code 3758161921).\n"
              "Press any key to continue the OS boot ... (30 seconds) \r");
}

// Translation of scripted records.
struct Press {
    USHORT make;
    USHORT flags;
};

ConKeyTranslator Queue(std::initializer_list<Press> presses) {
    ConKeyTranslator keys;
    for (const Press& press : presses) {
        KEYBOARD_INPUT_DATA record{};
        record.MakeCode = press.make;
        record.Flags = press.flags;
        EXPECT_TRUE(ConQueueRecord(&keys, record));
    }
    return keys;
}

std::vector<int> ReadAll(ConKeyTranslator* keys) {
    std::vector<int> characters;
    for (uint8_t c = ConTranslateQueued(keys, true); c != kConNoKey;
         c = ConTranslateQueued(keys, true)) {
        characters.push_back(c);
    }
    return characters;
}

constexpr USHORT M = KEY_MAKE;
constexpr USHORT B = KEY_BREAK;
constexpr USHORT E0 = KEY_E0;
constexpr USHORT E1 = KEY_E1;

TEST(ConsoleKeys, TranslationOfScriptedRecords) {
    const struct {
        const char* what;
        std::initializer_list<Press> presses;
        std::vector<int> characters;
    } cases[] = {
        {"F1 gives its prefix, then its code", {{0x3B, M}, {0x3B, B}}, {0x00, 0x3B}},
        {"Up gives E0, then its code", {{0x48, M | E0}, {0x48, B | E0}}, {0xE0, 0x48}},
        {"F11 with shift", {{0x2A, M}, {0x57, M}, {0x57, B}, {0x2A, B}}, {0xE0, 0x87}},
        {"Del with ctrl", {{0x1D, M}, {0x53, M | E0}, {0x1D, B}}, {0xE0, 0x93}},
        {"Up with alt", {{0x38, M}, {0x48, M | E0}, {0x38, B}}, {0xE0, 0x98}},
        {"F1 with ctrl and alt",
         {{0x1D, M}, {0x3B, M}, {0x1D, B}, {0x38, M}, {0x3B, M}},
         {0x00, 0x5E, 0x00, 0x68}},
        {"shift wins over ctrl", {{0x2A, M}, {0x1D, M}, {0x1E, M}}, {'A'}},
        {"right shift", {{0x36, M}, {0x02, M}, {0x36, B}, {0x02, M}}, {'!', '1'}},
        {"ctrl and a letter", {{0x1D, M | E0}, {0x15, M}, {0x31, M}}, {0x19, 0x0E}},
        {"alt and 1; alt and a letter give nothing", {{0x38, M}, {0x02, M}, {0x15, M}}, {0x78}},
        {"a break clears its modifier", {{0x2A, M}, {0x2A, B}, {0x31, M}}, {'n'}},
        {"Esc, Backspace, Enter", {{0x01, M}, {0x0E, M}, {0x1C, M}}, {0x1B, 0x08, 0x0D}},
        {"ctrl Backspace and Enter", {{0x1D, M}, {0x0E, M}, {0x1C, M}}, {0x7F, 0x0A}},
        {"alt Backspace, Esc and Enter", {{0x38, M}, {0x0E, M}, {0x01, M}, {0x1C, M}}, {0x08}},
        {"breaks and unknown codes give nothing", {{0x15, B}, {0x5E, M}, {0x7F, M}}, {}},
        {"Pause drops its first two records", {{0x1D, M | E1}, {0x45, M}, {0x15, M}}, {'y'}},
        {"a fake shift drops the record after it",
         {{0x2A, M | E0}, {0x37, M | E0}, {0x31, M}},
         {'n'}},
    };
    for (const auto& c : cases) {
        ConKeyTranslator keys = Queue(c.presses);
        EXPECT_EQ(ReadAll(&keys), c.characters) << c.what;
    }
}

TEST(ConsoleKeys, LookingAheadTakesNothing) {
    ConKeyTranslator keys = Queue({{0x2A, M}, {0x3B, M}, {0x2A, B}, {0x31, M}});
    EXPECT_EQ(ConTranslateQueued(&keys, false), 0x54);
    EXPECT_EQ(ConTranslateQueued(&keys, false), 0x54);
    EXPECT_EQ(keys.modifiers, 0);
    EXPECT_EQ(ReadAll(&keys), (std::vector<int>{0x00, 0x54, 'n'}));
    EXPECT_TRUE(ConQueueEmpty(&keys));
}

// Settling takes the records before the first character, and what is read
// afterwards is what would have been read.
TEST(ConsoleKeys, SettlingKeepsTheCharacters) {
    const struct {
        const char* what;
        std::initializer_list<Press> presses;
        uint32_t left;  // records still queued
    } cases[] = {
        {"nothing queued", {}, 0},
        {"a character first", {{0x1E, M}, {0x1E, B}}, 2},
        {"a held shift before a key", {{0x2A, M}, {0x2A, M}, {0x2A, M}, {0x1E, M}}, 1},
        {"breaks and unknown codes", {{0x1E, B}, {0x5E, M}, {0x2A, M}, {0x2A, B}, {0x31, M}}, 1},
        {"ctrl and a key without a ctrl character",
         {{0x1D, M}, {0x02, M}, {0x1D, B}, {0x02, M}},
         1},
        {"a fake shift with the record it drops", {{0x2A, M | E0}, {0x37, M | E0}, {0x31, M}}, 1},
        {"a fake shift still waiting for its record", {{0x2A, M}, {0x2A, M | E0}}, 1},
        {"only records without characters", {{0x38, M}, {0x1E, M}, {0x38, B}}, 0},
    };
    for (const auto& c : cases) {
        ConKeyTranslator settled = Queue(c.presses);
        ConSettleQueue(&settled);
        EXPECT_EQ(settled.count, c.left) << c.what;
        ConKeyTranslator kept = Queue(c.presses);
        // A record after them: the one a fake shift drops may still come.
        for (ConKeyTranslator* keys : {&settled, &kept}) {
            EXPECT_TRUE(ConQueueRecord(keys, KEYBOARD_INPUT_DATA{0, 0x15, M, 0, 0}));
        }
        EXPECT_EQ(ReadAll(&settled), ReadAll(&kept)) << c.what;
    }
}

// The queue has a fixed size; a queue full of records that give no
// character (a held shift) settles to make room for the key behind them.
TEST(ConsoleKeys, AFullQueueTakesNoMoreAndSettlesForTheNextKey) {
    ConKeyTranslator keys;
    while (ConQueueRecord(&keys, KEYBOARD_INPUT_DATA{0, 0x2A, M, 0, 0})) {
    }
    EXPECT_EQ(keys.count, kConQueueRecords);
    EXPECT_EQ(ConQueueRoom(&keys), 0u);
    EXPECT_EQ(ConTranslateQueued(&keys, false), kConNoKey);
    ConSettleQueue(&keys);
    EXPECT_EQ(ConQueueRoom(&keys), kConQueueRecords);
    EXPECT_TRUE(ConQueueRecord(&keys, KEYBOARD_INPUT_DATA{0, 0x1E, M, 0, 0}));
    EXPECT_EQ(ConTranslateQueued(&keys, false), 'A');
}

TEST_F(Console, KeysFromThePipedKeyboard) {
    StdioPipe input(0);
    ASSERT_TRUE(ConOpenKeyboards());
    EXPECT_FALSE(ConKeyPending());
    input.Write("yN");
    EXPECT_TRUE(ConKeyPending());
    EXPECT_EQ(ConReadKey(), 'y');
    input.CloseTestEnd();
    // Keys that came before the end of input are still read; then nothing,
    // at once.
    EXPECT_EQ(ConReadKey(), 'N');
    EXPECT_EQ(ConReadKey(), kConNoKey);
    EXPECT_FALSE(ConKeyPending());
    ConCloseKeyboards();
    EXPECT_EQ(ConReadKey(), kConNoKey);
}

// Types `keys` once the question's prompt is shown, as a user would; gives
// everything shown until then.
std::thread AnswerWhenAsked(StdioPipe& input, StdioPipe& output, std::string keys,
                            std::string* shown) {
    return std::thread([&input, &output, keys, shown] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (shown->find("(Y)es, (N)o:") == std::string::npos &&
               std::chrono::steady_clock::now() < give_up) {
            *shown += output.Read();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (shown->find("(Y)es, (N)o:") == std::string::npos) {
            ADD_FAILURE() << "no question shown in 20 s";
        }
        input.Write(keys);
    });
}

TEST_F(Console, QuestionsTakeYesOrNo) {
    StdioPipe input(0);
    StdioPipe output(1);
    ASSERT_TRUE(ConOpenKeyboards());
    // Keys pressed before the question are dropped; a wrong one asks again.
    input.Write("y");
    std::string shown;
    std::thread user = AnswerWhenAsked(input, output, "qY", &shown);
    EXPECT_TRUE(ConAskQuestion(u"Go on ?", u"Save log to %s", nullptr));
    user.join();
    EXPECT_EQ(shown + output.Read(),
              "Go on ?\n(Y)es, (N)o:Please, press Y (yes) or N (no)\n\nYes\n");
    shown.clear();
    user = AnswerWhenAsked(input, output, "n", &shown);
    EXPECT_FALSE(ConAskQuestion(u"Again ?", nullptr, nullptr));
    user.join();
    input.CloseTestEnd();
    EXPECT_FALSE(ConAskQuestion(u"Still ?", nullptr, nullptr));
    EXPECT_EQ(shown + output.Read(), "Again ?\n(Y)es, (N)o:No\nStill ?\n(Y)es, (N)o:No\n");
    ConCloseKeyboards();
}

TEST_F(Console, EscStopsTheRunForGood) {
    StdioPipe input(0);
    ASSERT_TRUE(ConOpenKeyboards());
    input.Write("ab");
    EXPECT_FALSE(ConIsUserAbort());
    EXPECT_FALSE(ConKeyPending());  // the keys were dropped
    input.Write("c\x1b");
    EXPECT_TRUE(ConIsUserAbort());
    EXPECT_TRUE(ConIsUserAbort());
    ConCloseKeyboards();
}

// An endless key stream (`yes x`) must not hold the run: each check drops a
// bounded number of keys, and an Esc behind them is still seen.
TEST_F(Console, ADrainTakesBoundedKeys) {
    StdioPipe input(0);
    ASSERT_TRUE(ConOpenKeyboards());
    input.Write(std::string(4 * kConDrainLimit, 'x') + "\x1b");
    EXPECT_FALSE(ConIsUserAbort());
    EXPECT_TRUE(ConKeyPending());
    int checks = 1;
    for (bool stopped = false; !stopped && checks < 10; ++checks) {
        stopped = ConIsUserAbort();
    }
    EXPECT_EQ(checks, 5);
    ConCloseKeyboards();
}

// Keys that come faster than the run reads them stay in the keyboard once
// the queue is full, and an Esc behind them still stops the run.
TEST_F(Console, TheQueueTakesNoMoreThanItsRoom) {
    StdioPipe input(0);
    ASSERT_TRUE(ConOpenKeyboards());
    constexpr int kKeys = 1000;  // 2,000 records, more than the queue and the device hold
    input.Write(std::string(kKeys, 'x') + "\x1b");
    uint32_t queued = 0;
    for (int collected = ConCollectKeys(false); collected > 0; collected = ConCollectKeys(false)) {
        queued += static_cast<uint32_t>(collected);
    }
    EXPECT_EQ(queued, kConQueueRecords);
    EXPECT_TRUE(ConKeyPending());
    EXPECT_EQ(ConCollectKeys(false), 0);
    int checks = 1;
    while (!ConIsUserAbort() && checks <= kKeys) {
        ++checks;
    }
    EXPECT_EQ(checks, kKeys / kConDrainLimit + 1);
    ConCloseKeyboards();
}

TEST_F(Console, WithoutAKeyboardNothingWaits) {
    root_.WriteMachineFile("settings", "delay-scale = 0\nkeyboard = hidden\n");
    StdioPipe input(0);
    StdioPipe output(1);
    input.Write("y");
    ASSERT_TRUE(ConOpenKeyboards());
    EXPECT_FALSE(ConKeyPending());
    EXPECT_EQ(ConReadKey(), kConNoKey);
    EXPECT_FALSE(ConAskQuestion(u"Go on ?", nullptr, nullptr));
    EXPECT_FALSE(ConIsUserAbort());
    EXPECT_EQ(ConCollectKeys(false), 0);
    ConCloseKeyboards();
    EXPECT_EQ(output.Read(), "Go on ?\n(Y)es, (N)o:No\n");
}

}  // namespace
