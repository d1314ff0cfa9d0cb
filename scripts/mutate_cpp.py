#!/usr/bin/env python3
"""One-line mutations of a C++ source, each built and run against the C++ tests.

Every mutant changes one line of the source: a relational operator flipped
or moved across its boundary, && and || swapped, a ! dropped, true and false
swapped, an integer constant one more or one less, + and - swapped, ceil
for floor, break for continue, or a whole statement dropped. Each is built
in a scratch copy of the tree (the checkout itself is never written) and
the C++ tests run on it through CTest, one test at a time, as
scripts/test.sh runs them. A mutant is killed when a test fails or the run
goes past its time bound (a hang), and survives when every test passes. A
mutant that does not compile is counted apart. One whose object code is
byte for byte the original's cannot be told apart by any test: it is
reported as a survivor of that kind without running the tests.

By default the mutations cover the link's per-device record, its fork
handling and its quiet-line wait in exchange/tty.cpp; --region and --lines
choose other parts.

    python3 scripts/mutate_cpp.py                 # the default regions
    python3 scripts/mutate_cpp.py --list          # the mutants only, nothing built
    python3 scripts/mutate_cpp.py --lines 230-290 --jobs 2
"""

from __future__ import annotations

import argparse
import concurrent.futures
import dataclasses
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SOURCE = "exchange/tty.cpp"

# Each region begins at the first line that matches its pattern and ends
# where the braces opened from there close again (or at that line's
# semicolon).
DEFAULT_REGIONS = [
    # the per-device record and the fork handlers
    r"^class DeviceRegistry \{",
    r"^pthread_mutex_t DeviceRegistry::mutex",
    r"^bool DeviceRegistry::forkHandlersInstalled",
    r"^void DeviceRegistry::join\(",
    r"^void DeviceRegistry::leave\(",
    r"^RS485TTYImpl::RS485TTYImpl\(int fd",
    r"^RS485TTYImpl::~RS485TTYImpl\(",
    # the quiet-line wait and what sets it off
    r"^void RS485TTYImpl::noteAnswerMissing\(",
    r"^bool RS485TTYImpl::awaitQuietLine\(",
    r"^\s*if \(answerMissing && !awaitQuietLine",
    r"^\s*struct AnswerWatch \{",
    r"^\s*watch\.answered = true;",
    r"^\s*if \(outcome\.value < 0\)",
]

# What the parts of the tree the C++ tests need are.
TREE_PARTS = ["CMakeLists.txt", "cmake", "exchange", "tests/cpp"]

RELATIONAL = {
    "==": ["!="],
    "!=": ["=="],
    "<": ["<=", ">="],
    "<=": ["<", ">"],
    ">": [">=", "<="],
    ">=": [">", "<"],
}


@dataclasses.dataclass
class Mutant:
    line: int  # 1-based
    kind: str
    original: str
    mutated: str

    def describe(self) -> str:
        return f"line {self.line} [{self.kind}]: {self.original.strip()}  ->  {self.mutated.strip()}"


def code_part(line: str) -> tuple[str, str]:
    """The line split into its code and its trailing // comment."""
    in_string = None
    i = 0
    while i < len(line):
        ch = line[i]
        if in_string:
            if ch == "\\":
                i += 2
                continue
            if ch == in_string:
                in_string = None
        elif ch in "\"'":
            in_string = ch
        elif line.startswith("//", i):
            return line[:i], line[i:]
        i += 1
    return line, ""


def masked(code: str) -> str:
    """The code with string and character literals blanked, same length."""
    return re.sub(r'"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\'', lambda m: "_" * len(m.group()), code)


def region_lines(lines: list[str], patterns: list[str]) -> set[int]:
    chosen: set[int] = set()
    for pattern in patterns:
        regex = re.compile(pattern)
        start = next((i for i, text in enumerate(lines) if regex.search(text)), None)
        if start is None:
            raise SystemExit(f"no line of {SOURCE} matches the region {pattern!r}")
        depth = 0
        opened = False
        for i in range(start, len(lines)):
            chosen.add(i + 1)
            code = masked(code_part(lines[i])[0])
            depth += code.count("{") - code.count("}")
            opened = opened or "{" in code
            if (opened and depth <= 0) or (not opened and code.rstrip().endswith(";")):
                break
    return chosen


def parse_ranges(text: str) -> set[int]:
    chosen: set[int] = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        chosen.update(range(int(low), int(high or low) + 1))
    return chosen


def replace_at(code: str, start: int, end: int, new: str) -> str:
    return code[:start] + new + code[end:]


def is_statement(lines: list[str], index: int) -> bool:
    """A whole statement on one line, which can be dropped by itself."""
    code = masked(code_part(lines[index])[0]).strip()
    if not code.endswith(";") or code.count("(") != code.count(")"):
        return False
    if re.match(r"(for|while|if|switch|case|default|using|typedef|static_assert)\b|\}", code):
        return False
    if re.search(r"= (delete|default);$", code):
        return False
    if re.match(r"(const\s+)?[\w:<>,*&\s]+\s+[\w:]+\s*(=|\{|\(|;)", code) and not re.match(
        r"(return|throw|break|continue|delete)\b", code
    ):
        # a declaration: dropping it only fails to compile
        return False
    previous = index - 1
    while previous >= 0 and not masked(code_part(lines[previous])[0]).strip():
        previous -= 1
    before = masked(code_part(lines[previous])[0]).rstrip() if previous >= 0 else ""
    return before.endswith((";", "{", "}", ")", ":")) or before.lstrip().startswith("else")


def mutants_of(lines: list[str], chosen: set[int]) -> list[Mutant]:
    found: list[Mutant] = []
    seen: set[tuple[int, str]] = set()

    def add(index: int, kind: str, new_code: str, comment: str) -> None:
        original = lines[index]
        mutated = new_code + comment
        if mutated == original or (index, mutated) in seen:
            return
        seen.add((index, mutated))
        found.append(Mutant(index + 1, kind, original, mutated))

    for number in sorted(chosen):
        index = number - 1
        if index >= len(lines):
            continue
        code, comment = code_part(lines[index])
        if not code.strip() or code.lstrip().startswith("#"):
            continue
        plain = masked(code)

        # relational operators, written with a blank on either side, so
        # that template brackets, shifts and -> are left alone
        for match in re.finditer(r"(?<= )(==|!=|<=|>=|<|>)(?= )", plain):
            for other in RELATIONAL[match.group(1)]:
                add(index, "relational", replace_at(code, match.start(), match.end(), other), comment)
        for match in re.finditer(r"(?<= )(&&|\|\|)(?= )", plain):
            other = "||" if match.group(1) == "&&" else "&&"
            add(index, "logical", replace_at(code, match.start(), match.end(), other), comment)
        for match in re.finditer(r"!(?!=)", plain):
            add(index, "negation", replace_at(code, match.start(), match.end(), ""), comment)
        for match in re.finditer(r"\b(true|false)\b", plain):
            other = "false" if match.group(1) == "true" else "true"
            add(index, "boolean", replace_at(code, match.start(), match.end(), other), comment)
        for match in re.finditer(r"(?<![\w.])(\d+)(?![\w.])", plain):
            value = int(match.group(1))
            for other in (value + 1, value - 1):
                if other >= 0:
                    add(index, "constant", replace_at(code, match.start(), match.end(), str(other)), comment)
        for match in re.finditer(r"(?<= )(\+|-)(?= )", plain):
            other = "-" if match.group(1) == "+" else "+"
            add(index, "arithmetic", replace_at(code, match.start(), match.end(), other), comment)
        for match in re.finditer(r"\+\+|--", plain):
            other = "--" if match.group() == "++" else "++"
            add(index, "arithmetic", replace_at(code, match.start(), match.end(), other), comment)
        for match in re.finditer(r"\b(ceil|floor)<", plain):
            other = "floor" if match.group(1) == "ceil" else "ceil"
            add(index, "rounding", replace_at(code, match.start(1), match.end(1), other), comment)
        for match in re.finditer(r"\b(break|continue);", plain):
            other = "continue" if match.group(1) == "break" else "break"
            add(index, "jump", replace_at(code, match.start(1), match.end(1), other), comment)
        if is_statement(lines, index):
            indent = code[: len(code) - len(code.lstrip())]
            add(index, "dropped statement", indent + ";", "")
    return found


def run(command: list[str], cwd: Path, timeout: float, log: Path | None = None) -> tuple[int | None, str]:
    """Exit status (None on a time-out, after killing the whole group) and output."""
    with subprocess.Popen(
        command,
        cwd=cwd,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        start_new_session=True,
    ) as process:
        try:
            output, _ = process.communicate(timeout=timeout)
            status: int | None = process.returncode
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            output, _ = process.communicate()
            status = None
    if log is not None:
        log.write_text(output)
    return status, output


class Scratch:
    """A copy of the parts of the tree the tests need, with its build."""

    def __init__(self, base: Path, name: str, cmake_args: list[str]):
        self.tree = base / name / "src"
        self.build = base / name / "build"
        for part in TREE_PARTS:
            source = ROOT / part
            target = self.tree / part
            target.parent.mkdir(parents=True, exist_ok=True)
            if source.is_dir():
                shutil.copytree(source, target, ignore=shutil.ignore_patterns("__pycache__"))
            else:
                shutil.copy2(source, target)
        status, output = run(
            ["cmake", "-S", str(self.tree), "-B", str(self.build), "-G", "Ninja",
             "-DCMAKE_BUILD_TYPE=Release", "-DPYVELK_BUILD_MODULE=OFF",
             "-DPYVELK_BUILD_BENCH=OFF", "-DPYVELK_BUILD_TESTS=ON", *cmake_args],
            self.tree, 600,
        )
        if status != 0:
            raise SystemExit(f"cmake failed in {self.tree}:\n{output}")

    def write_source(self, lines: list[str]) -> None:
        path = self.tree / SOURCE
        path.write_text("".join(lines))
        # Ninja goes by modification times: a mutant written within the
        # same tick as the one before must still count as changed.
        now = time.time()
        os.utime(path, (now, now + 1))

    def compile(self, timeout: float) -> tuple[bool, str]:
        status, output = run(["cmake", "--build", str(self.build)], self.tree, timeout)
        return status == 0, output

    def object_digest(self) -> str:
        objects = list(self.build.glob("CMakeFiles/exchange.dir/exchange/tty.cpp.o"))
        if len(objects) != 1:
            return ""
        return hashlib.sha256(objects[0].read_bytes()).hexdigest()

    def test(self, per_test: float, whole: float) -> tuple[str, str]:
        """'passed', 'failed' or 'hung', with the first test that failed."""
        status, output = run(
            ["ctest", "--test-dir", str(self.build), "--stop-on-failure", "--no-tests=error",
             "--timeout", str(per_test)],
            self.tree, whole,
        )
        if status is None:
            return "hung", "the whole run went past its time bound"
        if status == 0:
            return "passed", ""
        failed = re.search(r"Test\s+#\d+: (\S+) \.+\s*\**(Failed|Timeout|Exception[^\n]*|Subprocess[^\n]*)", output)
        if failed:
            return ("hung" if failed.group(2) == "Timeout" else "failed"), failed.group(1)
        return "failed", output.strip().splitlines()[-1] if output.strip() else ""


@dataclasses.dataclass
class Outcome:
    mutant: Mutant
    verdict: str  # killed, survived, same code, unbuildable
    detail: str = ""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--region", action="append", help="a pattern for the first line of a region (repeatable); "
                        "replaces the default regions")
    parser.add_argument("--lines", help="line ranges instead of regions, as 10-20,31")
    parser.add_argument("--list", action="store_true", help="print the mutants and stop")
    parser.add_argument("--jobs", type=int, default=1, help="mutants built and tested at once (default 1: "
                        "the fake devices answer within 10 ms, best on an idle machine)")
    parser.add_argument("--test-timeout", type=float, default=60, help="seconds for one test (default 60)")
    parser.add_argument("--run-timeout", type=float, default=300, help="seconds for one mutant's whole run "
                        "(default 300)")
    parser.add_argument("--keep", action="store_true", help="keep the scratch trees")
    parser.add_argument("cmake_args", nargs="*", help="extra arguments for cmake, after --")
    args = parser.parse_args()

    lines = (ROOT / SOURCE).read_text().splitlines(keepends=True)
    chosen = parse_ranges(args.lines) if args.lines else region_lines(lines, args.region or DEFAULT_REGIONS)
    mutants = mutants_of(lines, chosen)
    print(f"{len(mutants)} mutants of {SOURCE} over {len(chosen)} lines")
    if args.list:
        for mutant in mutants:
            print("  " + mutant.describe())
        return 0
    if shutil.which("ninja") is None or shutil.which("cmake") is None:
        raise SystemExit("cmake and ninja are needed")

    base = Path(tempfile.mkdtemp(prefix="pyvelk-mutate-"))
    started = time.monotonic()
    try:
        jobs = max(1, args.jobs)
        scratches = [Scratch(base, f"job{i}", args.cmake_args) for i in range(jobs)]
        original_digest = ""
        for scratch in scratches:
            built, output = scratch.compile(1200)
            if not built:
                raise SystemExit(f"the unchanged tree does not build:\n{output}")
            original_digest = scratch.object_digest()
        verdict, detail = scratches[0].test(args.test_timeout, args.run_timeout)
        if verdict != "passed":
            raise SystemExit(f"the tests fail on the unchanged source ({verdict}: {detail})")
        print(f"unchanged source: tests pass ({time.monotonic() - started:.0f} s to set up)")

        free = list(scratches)

        def attempt(mutant: Mutant) -> Outcome:
            scratch = free.pop()
            try:
                changed = list(lines)
                changed[mutant.line - 1] = mutant.mutated
                scratch.write_source(changed)
                built, _ = scratch.compile(600)
                if not built:
                    return Outcome(mutant, "unbuildable")
                if original_digest and scratch.object_digest() == original_digest:
                    return Outcome(mutant, "same code", "the compiled object is the original's")
                verdict, detail = scratch.test(args.test_timeout, args.run_timeout)
                if verdict == "passed":
                    return Outcome(mutant, "survived")
                return Outcome(mutant, "killed", f"{verdict}: {detail}")
            finally:
                free.append(scratch)

        outcomes: list[Outcome] = []
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=jobs)
        try:
            for number, outcome in enumerate(pool.map(attempt, mutants), 1):
                outcomes.append(outcome)
                detail = f" ({outcome.detail})" if outcome.detail else ""
                print(f"[{number}/{len(mutants)}] {outcome.verdict}: {outcome.mutant.describe()}{detail}",
                      flush=True)
        finally:
            # On Ctrl-C only the mutants under way are finished.
            pool.shutdown(wait=True, cancel_futures=True)
    finally:
        if args.keep:
            print(f"scratch trees kept in {base}")
        else:
            shutil.rmtree(base, ignore_errors=True)

    made = [o for o in outcomes if o.verdict != "unbuildable"]
    killed = [o for o in made if o.verdict == "killed"]
    survived = [o for o in made if o.verdict in ("survived", "same code")]
    print()
    print(f"made {len(made)}, killed {len(killed)}, survived {len(survived)} "
          f"({len(outcomes) - len(made)} more did not compile; {time.monotonic() - started:.0f} s)")
    for outcome in survived:
        note = " (same object code)" if outcome.verdict == "same code" else ""
        print(f"  survived{note}: {outcome.mutant.describe()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
