#include "tests/api/support/scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <sys/wait.h>

#include "api/tables.h"
#include "tests/support/standin_root.h"

namespace apitest {

namespace {

// Why an import would stop the run with event 52, or empty when it runs:
// image code of its library, a canned outcome or a bound handler.
std::string Unrunnable(const std::string& dll, const std::string& name, bool wide) {
    const uint32_t number = ModuleNumber(dll);
    if (!number)
        return "is not in a built-in library";
    const DllDescriptor* module = ApiModule(number);
    const int32_t index = ApiFindRow(*module, name.c_str());
    if (index < 0)
        return "has no row";
    const ApiRow& row = module->rows[index];
    const ApiSlot& slot = module->slots[index];
    const bool code = row.kind & (wide ? ApiKindCodeX64 : ApiKindCodeX86);
    if (code || slot.handler || slot.outcome || (row.flags & ApiFlagConstantResult))
        return {};
    return "is not emulated";
}

}  // namespace

std::string ScenarioPath(std::string_view name, Form form) {
    const std::string base = std::string(SCOUREX_SCENARIO_DIR) + "/" + std::string(name) +
                             (form == Form::X64 ? "-x64" : "-x86");
    return scx_test::HostPathExists(base + ".dll") ? base + ".dll" : base + ".exe";
}

ScenarioRun RunScenario(std::string_view name, Form form, const ScenarioOptions& options) {
    ScenarioRun run;
    const std::string program = ScenarioPath(name, form);
    std::string imports;
    const int listed = scx_test::RunHostCommand(
        "/usr/bin/python3 " SCOUREX_API_SUPPORT_DIR "/pe_imports.py " + program + " 2>&1",
        &imports);
    if (listed != 0) {
        ADD_FAILURE() << "the imports of " << program << " were not read:\n" << imports;
        return run;
    }
    std::istringstream lines(imports);
    std::string failures;
    for (std::string dll, api; lines >> dll >> api;) {
        const std::string why = Unrunnable(dll, api, form == Form::X64);
        if (!why.empty() &&
            std::find(options.refused.begin(), options.refused.end(), api) == options.refused.end())
            failures += "\n  " + dll + "!" + api + " " + why;
    }
    if (!failures.empty()) {
        ADD_FAILURE() << program << " imports what would end its run with event 52:" << failures;
        return run;
    }
    scx_test::TempHostFolder root;
    const std::string launcher = options.sealed ? SCOUREX_SEAL_SOCKETS " " : "";
    const std::string command =
        "SCOUREX_ROOT=" + root.path() + " " + launcher + SCOUREX_RUN_PE " --file-bytes " +
        (form == Form::X86OnX64 ? "--x64 " : "") + options.runPe + " " + program + " 2>&1";
    const int raw = scx_test::RunHostCommand(command, &run.output);
    run.status = raw >= 0 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::istringstream out(run.output);
    for (std::string line; std::getline(out, line);) {
        if (run.exitCode < 0 && line.rfind("60 process-ended ", 0) == 0)
            run.exitCode = static_cast<int64_t>(LineValue(line, "exit").value_or(~0ull));
        run.lines.push_back(line);
    }
    return run;
}

std::optional<uint64_t> LineValue(const std::string& line, std::string_view key) {
    const std::string marker = " " + std::string(key) + "=0x";
    const size_t at = line.find(marker);
    if (at == std::string::npos)
        return std::nullopt;
    return std::stoull(line.substr(at + marker.size()), nullptr, 16);
}

std::optional<Bytes> WrittenFile(const ScenarioRun& run, std::string_view guestPath) {
    std::optional<Bytes> found;
    for (const std::string& line : run.lines) {
        const size_t bytes = line.find(" bytes=");
        const size_t name = line.find(" name=");
        if (line.rfind("68 ", 0) != 0 || bytes == std::string::npos || name == std::string::npos ||
            !SameAsciiText(std::string_view(line).substr(name + 6), guestPath))
            continue;
        Bytes content;
        for (size_t i = bytes + 7; i + 1 < name; i += 2)
            content.push_back(static_cast<uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
        found = content;
    }
    return found;
}

}  // namespace apitest
