#!/usr/bin/env python3
"""Checks that every test of a build folder ends by a timeout of its own,
shorter than CI's limit, rather than by CI's: `timeouts_check.py CTEST
BUILD_FOLDER LIMIT_SECONDS`."""

import json
import subprocess
import sys


def main():
    ctest, folder, limit = sys.argv[1], sys.argv[2], float(sys.argv[3])
    listing = subprocess.run([ctest, "--test-dir", folder, "--show-only=json-v1"],
                             check=True, capture_output=True, text=True)
    tests = json.loads(listing.stdout)["tests"]
    wrong = []
    for test in tests:
        timeout = next((p["value"] for p in test.get("properties", [])
                        if p["name"] == "TIMEOUT"), None)
        if timeout is None or not 0 < float(timeout) < limit:
            wrong.append(f"{test['name']}: {timeout}")
    for line in wrong:
        print(f"no timeout of its own under {limit:.0f} s: {line}")
    print(f"{len(tests) - len(wrong)} of {len(tests)} tests end by a timeout of their own")
    return 1 if wrong or not tests else 0


if __name__ == "__main__":
    sys.exit(main())
