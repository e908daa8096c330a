// The steps of a run that only the dialog program takes for real, through a
// recording front end and stand-in run services: the boot question with its
// check box, the installs after it and after -boot, paging files passed over.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/run/run_fixture.h"

namespace {

using scx_test::Narrow;
using V = std::vector<std::string>;

// What the run showed and asked, and how the user answers.
struct Recorder {
    V shown;
    bool yes = true;
    bool ticked = true;
};

Recorder* Of(void* context) {
    return static_cast<Recorder*>(context);
}

const FrontEnd kRecordingFrontEnd = {
    nullptr,
    [](void* context, const char16_t* text) {
        Of(context)->shown.push_back("title " + Narrow(text));
    },
    [](void* context, const char16_t* text) {
        Of(context)->shown.push_back("progress " + Narrow(text));
    },
    [](void* context, const char16_t* text, const char16_t* argument, int32_t status, bool final) {
        Of(context)->shown.push_back("task " + Narrow(text) +
                                     (argument != nullptr ? " " + Narrow(argument) : "") + " " +
                                     std::to_string(status) + (final ? " final" : ""));
        // The run only hands a live record back to the front end.
        return static_cast<TaskRecord*>(nullptr);
    },
    [](void*, TaskRecord* task, int32_t, bool) { return task; },
    [](void* context, const char16_t* question, const char16_t* second, bool* answer) {
        Recorder* recorder = Of(context);
        recorder->shown.push_back("ask " + Narrow(question) + " | " +
                                  (second != nullptr ? Narrow(second) : "-"));
        *answer = recorder->ticked;
        return recorder->yes;
    },
    [](void* context, const char16_t* text) {
        Of(context)->shown.push_back("information " + Narrow(text));
    },
    [](void* context, const char16_t* text) {
        Of(context)->shown.push_back("error " + Narrow(text));
    },
    [](void*) { return false; },
};

struct Services {
    bool bootFile = true;
    uint32_t installResult = 0;
    V installs;  // "name|script"
    std::set<std::string> pagingFiles;
};

Services* ServicesOf(void* context) {
    return static_cast<Services*>(context);
}

const RunServices kStandInServices = {
    nullptr,
    [](void* context, const char16_t* name, const char* script) {
        ServicesOf(context)->installs.push_back(Narrow(name) + "|" + script);
        return ServicesOf(context)->installResult;
    },
    [](void* context) { return ServicesOf(context)->bootFile; },
    [](void* context, const char16_t* path) {
        return ServicesOf(context)->pagingFiles.count(Narrow(path)) != 0;
    },
};

uint32_t ActiveInMemory(TRemover*) {
    return kRemoverActiveInMemory;
}
uint32_t InstallActive(TRemoverEx* run) {
    RemoverDescriptor descriptor{};
    descriptor.size = sizeof descriptor;
    descriptor.CheckMemory = ActiveInMemory;
    return run->InstallDescriptor(&descriptor);
}
const RemoverTableRow kActive{u"Test/Active", u"rmact", "RemoverActive", InstallActive};

constexpr char kQuestion[] =
    "ask The virus is active in memory and may re-infect files that have been already cleaned.\n"
    "It is necessary to run the remover during next system boot.\n"
    "Do you wish to schedule remover run for the next restart ? | Save log to C:\\rmact.log";
constexpr char kReboot[] =
    "information Scourex will complete its work during next system boot.\n"
    "Please, save your work and reboot your PC as soon as possible.";
constexpr char kScript[] =
    "[ScanFiles]\r\nVirusName=Test/Active\r\nLogFile=%s\r\nC:\\nothing\r\n<all>\r\n\r\n";

std::string ScriptWithLog(const std::string& log) {
    std::string script = kScript;
    script.replace(script.find("%s"), 2, log);
    return script;
}

class RunFrontEnd : public RunFixture {
protected:
    uint32_t Run(std::vector<std::u16string> arguments, const RemoverTableRow* row = &kActive) {
        TRemoverEx run;
        FrontEnd frontEnd = kRecordingFrontEnd;
        frontEnd.context = &recorder_;
        RunServices services = kStandInServices;
        services.context = &services_;
        run.frontEnd = &frontEnd;
        run.services = &services;
        const uint32_t result = RunWith(run, std::move(arguments), row);
        run.frontEnd = &kConsoleFrontEnd;
        return result;
    }
    // What was shown after the memory check's task.
    V AfterCheck() const {
        V after;
        bool seen = false;
        for (const std::string& line : recorder_.shown) {
            if (seen) {
                after.push_back(line);
            }
            seen = seen || line.rfind("task Scanning memory ...", 0) == 0;
        }
        return after;
    }

    Recorder recorder_;
    Services services_;
};

TEST_F(RunFrontEnd, TheBootQuestionAndItsInstall) {
    struct Case {
        const char* name;
        bool yes;
        bool ticked;
        bool silent;
        uint32_t installResult;
        V installs;
        V shown;
    };
    const std::string withLog = "rmact|" + ScriptWithLog("C:\\rmact.log");
    const std::string withoutLog = "rmact|" + ScriptWithLog("");
    const Case cases[] = {
        {"ticked",
         true,
         true,
         false,
         0,
         {withLog},
         {kQuestion, kReboot, "progress Work will be complete after reboot.",
          "task Work will be complete after reboot. 0 final"}},
        {"not ticked",
         true,
         false,
         false,
         0,
         {withoutLog},
         {kQuestion, kReboot, "progress Work will be complete after reboot.",
          "task Work will be complete after reboot. 0 final"}},
        {"silent",
         true,
         true,
         true,
         0,
         {withLog},
         {kQuestion, "progress Work will be complete after reboot.",
          "task Work will be complete after reboot. 0 final"}},
        // No and a failed install end the run without its closing status.
        {"no", false, true, false, 0, {}, {kQuestion}},
        {"failing install",
         true,
         true,
         false,
         5,
         {withLog},
         {kQuestion, "error Failed to setup boot run of the Scourex (Error code 0x00000005)."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder_ = Recorder{};
        recorder_.yes = c.yes;
        recorder_.ticked = c.ticked;
        services_ = Services{};
        services_.installResult = c.installResult;
        std::vector<std::u16string> arguments = {u"C:\\nothing"};
        if (c.silent) {
            arguments.push_back(u"-silent");
        }
        EXPECT_EQ(Run(arguments), 0u);
        EXPECT_EQ(services_.installs, c.installs);
        EXPECT_EQ(AfterCheck(), c.shown);
    }
}

TEST_F(RunFrontEnd, NoBootFileIsAnInternalError) {
    services_.bootFile = false;
    EXPECT_EQ(Run({u"C:\\nothing"}), 0u);
    EXPECT_TRUE(services_.installs.empty());
    EXPECT_EQ(AfterCheck(), (V{"error Internal error: Boot file is not available.\n"
                               "Scourex cannot prepare boot run."}));
}

TEST_F(RunFrontEnd, BootInstallsAtOnce) {
    EXPECT_EQ(Run({u"-boot", u"-log", u"C:\\b.log", u"C:\\files"}, kTestTable), 1u);
    EXPECT_EQ(services_.installs,
              (V{"rmtest|[ScanFiles]\r\nVirusName=Test/Marker\r\nLogFile=C:\\b.log\r\n"
                 "C:\\files\r\n\r\n"}));
    EXPECT_EQ(recorder_.shown.back(), kReboot);
    services_.installResult = 0xE001003C;
    EXPECT_EQ(Run({u"-boot"}, kTestTable), 1u);
    EXPECT_EQ(recorder_.shown.back(),
              "error Failed to setup boot run of the Scourex (Error code 0xE001003C).");
}

TEST_F(RunFrontEnd, PagingFilesArePassedOver) {
    Put("files/a.exe", "INFECTED-HEAL");
    Put("files/pagefile.sys", "INFECTED-HEAL");
    services_.pagingFiles = {"C:\\files\\pagefile.sys"};
    EXPECT_EQ(Run({u"C:\\files", u"-nomemcheck"}, kTestTable), 0u);
    EXPECT_EQ(Get("files/pagefile.sys"), "INFECTED-HEAL");
    EXPECT_NE(Get("files/a.exe"), "INFECTED-HEAL");
    for (const std::string& line : recorder_.shown) {
        EXPECT_EQ(line.find("pagefile"), std::string::npos) << line;
    }
    EXPECT_NE(std::find(recorder_.shown.begin(), recorder_.shown.end(), "task C:\\files\\a.exe -1"),
              recorder_.shown.end());
}

}  // namespace
