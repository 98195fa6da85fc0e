#!/usr/bin/env python3
"""Writes the input of every tree-sitter corpus test as one seed file.

usage: make_seed_corpus.py OUT_DIR CORPUS_FILE...
"""
import pathlib
import re
import sys

HEADER = re.compile(rb"^(={3,})[^\n]*\n(.*?)\n\1[^\n]*\n(.*?)\n-{3,}[^\n]*\n", re.S | re.M)


def main() -> int:
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    count = 0
    for corpus in sys.argv[2:]:
        data = pathlib.Path(corpus).read_bytes()
        for index, match in enumerate(HEADER.finditer(data)):
            source = match.group(3)
            if source and not source.endswith(b"\n"):
                source += b"\n"
            (out / f"{pathlib.Path(corpus).stem}-{index:03d}.kv").write_bytes(source)
            count += 1
    print(f"{count} seed inputs in {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
