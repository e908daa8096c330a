#!/usr/bin/env python3
"""Writes a copy of a source file with one piece of text replaced.

The differential harness's own test links such a copy of a primitive ahead of
the processor library, to show that the harness reports a wrong flag. The
text must occur exactly once, so that a change to the source breaks the
build here instead of quietly testing nothing.
"""

import argparse
import sys
from pathlib import Path


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--in", dest="source", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--find", required=True)
    parser.add_argument("--replace", required=True)
    args = parser.parse_args(argv)
    text = Path(args.source).read_text()
    count = text.count(args.find)
    if count != 1:
        print(f"mutate: '{args.find}' occurs {count} times in {args.source}", file=sys.stderr)
        return 1
    Path(args.out).write_text(text.replace(args.find, args.replace))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
