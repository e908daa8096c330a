// The differential harness's command line:
//   cpu_difftest [--fixed] [--random COUNT] [--seed N] [--rows PREFIX]
//                [--reports N] [--expect-failures]
// It prints "N passed, M failed" and exits 0 when nothing failed (with
// --expect-failures: when something did).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/cpu/difftest/harness.h"

int main(int argc, char** argv) {
    bool fixed = false, expectFailures = false;
    uint64_t randomCount = 0, seed = 1, reports = 20;
    std::string rows;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        bool hasValue = i + 1 < argc;
        if (option == "--fixed") {
            fixed = true;
        } else if (option == "--expect-failures") {
            expectFailures = true;
        } else if (option == "--random" && hasValue) {
            randomCount = std::strtoull(argv[++i], nullptr, 0);
        } else if (option == "--seed" && hasValue) {
            seed = std::strtoull(argv[++i], nullptr, 0);
        } else if (option == "--rows" && hasValue) {
            rows = argv[++i];
        } else if (option == "--reports" && hasValue) {
            reports = std::strtoull(argv[++i], nullptr, 0);
        } else {
            std::fprintf(stderr, "cpu_difftest: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    difftest::Harness harness;
    if (!harness.Open())
        return 2;
    harness.SetFilter(rows);
    harness.SetReportLimit(reports);
    if (fixed)
        harness.RunFixed();
    if (randomCount) {
        std::printf("random: %llu cases, seed %llu\n", static_cast<unsigned long long>(randomCount),
                    static_cast<unsigned long long>(seed));
        harness.RunRandom(randomCount, seed);
    }
    harness.PrintSummary();
    if (expectFailures)
        return harness.Failed() ? 0 : 1;
    return harness.Failed() || !harness.Passed() ? 1 : 0;
}
