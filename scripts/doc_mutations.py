"""Doc-mutation pass: changes each number and hex value of docs/protocol.md
and docs/guide.md in turn and runs the doc tests against each changed copy.
A change the tests still pass is a value that nothing checks.

    .venv/bin/python scripts/doc_mutations.py [--jobs N] [--only protocol|guide]

Prints caught/total per document and the changes that were not caught. Each
mutant runs in a copy of tests/, docs/, examples/ and the sources the tests
read, so the checkout stays as it is.
"""

import argparse
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
DOCS = {"protocol": ROOT / "docs" / "protocol.md", "guide": ROOT / "docs" / "guide.md"}
TESTS = ["tests/python/test_docs_protocol.py", "tests/python/test_docs_guide.py"]
COPIED = ["tests/python", "docs", "examples", "exchange", "emulator", "cli", "scripts", "pyproject.toml",
          "CMakeLists.txt"]

# A value: 0x-hex, a hex byte in a code span of hex bytes (`c0` or `db dc`),
# or a decimal number (with the typographic minus; a version as one value).
VALUE = re.compile(r"0x[0-9A-Fa-f]+\b|(?<![\w.−])(?:[0-9a-f]{2}(?![\w.])|−?\d+(?:\.\d+)*)(?![\w])")


def mutations(text):
    """(start, end, replacement) for each value: the value one larger (its
    last part, for a dotted one)."""
    for match in VALUE.finditer(text):
        value = match.group(0)
        start, end = match.span()
        # The number of an ordered list item is Markdown's, not the text's.
        if re.fullmatch(r"\d+", value) and re.match(r"\s*\.\s", text[end:end + 2]) and \
                text[text.rfind("\n", 0, start) + 1:start].strip() == "":
            continue
        hex_byte = re.fullmatch(r"[0-9a-f]{2}", value) and _in_hex_span(text, start)
        if value.startswith("0x"):
            width = len(value) - 2
            digits = "X" if value[2:].isupper() else "x"
            replacement = "0x" + format((int(value, 16) + 1) % 16 ** width, f"0{width}{digits}")
        elif hex_byte:
            replacement = format((int(value, 16) + 1) % 256, "02x")
        elif not re.fullmatch(r"−?\d+(?:\.\d+)*", value):
            continue
        else:
            head, _, last = value.rpartition(".")
            number = int(last.replace("−", "-")) + 1
            replacement = (head + "." if head else "") + str(number).replace("-", "−")
        yield start, end, replacement


def _in_hex_span(text, start):
    """True when the two characters at start belong to a code span of hex bytes."""
    if text.count("`", 0, start) % 2 == 0:
        return False
    opening = text.rfind("`", 0, start)
    closing = text.find("`", start)
    return re.fullmatch(r"[0-9a-f]{2}( [0-9a-f]{2})*", text[opening + 1:closing]) is not None


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def run_mutant(python, name, text, mutation, workdir):
    start, end, replacement = mutation
    tree = Path(workdir)
    (tree / "docs" / DOCS[name].name).write_text(text[:start] + replacement + text[end:], encoding="utf-8")
    result = subprocess.run([python, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider", *(str(tree / test) for test in TESTS)],
                            cwd=tempfile.gettempdir(), capture_output=True, text=True)
    return result.returncode != 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--only", choices=sorted(DOCS))
    options = parser.parse_args()
    python = sys.executable
    names = [options.only] if options.only else list(DOCS)

    with tempfile.TemporaryDirectory() as scratch:
        trees = []
        for job in range(options.jobs):
            tree = Path(scratch) / f"tree{job}"
            for part in COPIED:
                if (ROOT / part).is_dir():
                    shutil.copytree(ROOT / part, tree / part, ignore=shutil.ignore_patterns("__pycache__"))
                else:
                    shutil.copy2(ROOT / part, tree / part)
            trees.append(tree)
        baseline = subprocess.run([python, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                                   *(str(trees[0] / test) for test in TESTS)],
                                  cwd=tempfile.gettempdir(), capture_output=True, text=True)
        if baseline.returncode != 0:
            sys.exit("the doc tests fail on the unchanged documents:\n" + baseline.stdout[-2000:])

        summary = []
        for name in names:
            text = DOCS[name].read_text(encoding="utf-8")
            found = list(mutations(text))
            free = list(trees)
            results = {}

            def run(index):
                tree = free.pop()
                try:
                    # A failure is run again: the doc tests exchange with fake
                    # devices against a 10 ms wait, and on a loaded machine a
                    # failure that does not repeat is no catch.
                    results[index] = (run_mutant(python, name, text, found[index], tree)
                                      and run_mutant(python, name, text, found[index], tree))
                finally:
                    (tree / "docs" / DOCS[name].name).write_text(text, encoding="utf-8")
                    free.append(tree)

            with ThreadPoolExecutor(max_workers=options.jobs) as pool:
                list(pool.map(run, range(len(found))))
            missed = [found[index] for index in range(len(found)) if not results[index]]
            summary.append(f"{DOCS[name].relative_to(ROOT)}: caught {len(found) - len(missed)}/{len(found)}")
            for start, end, replacement in missed:
                line = text.splitlines()[line_of(text, start) - 1]
                print(f"not caught: {DOCS[name].name}:{line_of(text, start)}: {text[start:end]} -> "
                      f"{replacement}   | {line.strip()[:100]}")
        print("\n".join(summary))


if __name__ == "__main__":
    main()
