#!/usr/bin/env python3
"""One-line mutations of the service's Python, each run against the tests of its module.

Every mutant changes one node of one line: a comparison flipped or moved
across its boundary (``in`` and ``is`` negated), ``and`` and ``or``
swapped, a ``not`` dropped, True and False swapped, an integer constant one
more or one less, + and - swapped (also in += and -=), break for continue,
or a whole statement dropped (a call, an assignment to an attribute or an
item, an augmented assignment, a ``del``, a ``raise``). The mutated module
is written back through ``ast.unparse``, so a mutant whose text is the
original's cannot arise.

The tests run from a directory of their own, outside the checkout, against
the installed module, as scripts/test.sh runs them; the service runs in
processes of its own that the tests start. So each worker holds a copy of
the package pyvelk_service, with the mutant written into it, first on
PYTHONPATH: the test process and every service, line process and client it
starts import that copy. Several mutants run at once, each in its worker's
copy. A mutant is killed when a test fails (pytest stops at the first) or
the run goes past its time bound (a hang), and survives when every test of
its module passes.

    .venv/bin/python scripts/mutate_py.py --list line.py
    .venv/bin/python scripts/mutate_py.py --jobs 6 line.py client.py
    .venv/bin/python scripts/mutate_py.py core.py --lines 200-260
"""

from __future__ import annotations

import argparse
import ast
import concurrent.futures
import dataclasses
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
PACKAGE = ROOT / "service" / "pyvelk_service"
TESTS = ROOT / "tests" / "python"

# The test files that hold each module, the quickest to fail first. The
# service's runtime tests give their services a bare environment (no
# PYTHONPATH), so they would only ever see the installed copy; the page's
# browser tests are left out for their time.
SERVICE_TESTS = ["test_service_queue.py", "test_service_client_calls.py", "test_service_line.py",
                 "test_service_clients.py", "test_service.py", "test_service_limits.py", "test_web_outage.py",
                 "test_service_logging.py"]
API_TESTS = ["test_service_answers.py", "test_service_client_calls.py", "test_service_limits.py", "test_service.py",
             "test_service_guard.py", "test_service_clients.py", "test_service_fuzz.py", "test_service_logging.py",
             "test_web_outage.py"]
TESTS_OF = {
    **{module: SERVICE_TESTS for module in ("core.py", "device.py", "supervision.py", "fair_queue.py", "turns.py",
                                            "polling.py", "exchange_log.py")},
    **{module: API_TESTS for module in ("api.py", "websocket.py", "guards.py", "bodies.py", "bodycheck.py")},
    "line.py": ["test_service_line.py", "test_service_client_calls.py", "test_service.py", "test_web_outage.py"],
    "client.py": ["test_service_client_calls.py", "test_service_clients.py", "test_service.py",
                  "test_service_line.py", "test_service_limits.py", "test_service_guard.py"],
    "mqtt/bridge.py": ["test_mqtt_settings.py", "test_mqtt_sets.py", "test_mqtt_delivery.py", "test_mqtt_crash.py",
                       "test_mqtt.py", "test_mqtt_discovery.py"],
    "mqtt/settings.py": ["test_mqtt_settings.py", "test_mqtt.py", "test_mqtt_sets.py", "test_mqtt_discovery.py",
                         "test_mqtt_delivery.py"],
}

COMPARISONS = {
    ast.Eq: [ast.NotEq], ast.NotEq: [ast.Eq],
    ast.Lt: [ast.LtE, ast.GtE], ast.LtE: [ast.Lt, ast.Gt],
    ast.Gt: [ast.GtE, ast.LtE], ast.GtE: [ast.Gt, ast.Lt],
    ast.In: [ast.NotIn], ast.NotIn: [ast.In], ast.Is: [ast.IsNot], ast.IsNot: [ast.Is],
}


@dataclasses.dataclass
class Mutant:
    module: str
    line: int
    kind: str
    original: str       # the mutated node, before and after, as source
    mutated: str
    source: str         # the whole mutated module

    def describe(self) -> str:
        return f"{self.module}:{self.line} [{self.kind}]: {self.original}  ->  {self.mutated}"


def _shown(node: ast.AST) -> str:
    text = ast.unparse(node).strip().replace("\n", "; ")
    return text if len(text) <= 100 else text[:97] + "..."


def _is_docstring(statement: ast.stmt, parent: ast.AST) -> bool:
    body = getattr(parent, "body", None)
    return (isinstance(statement, ast.Expr) and isinstance(statement.value, ast.Constant)
            and isinstance(statement.value.value, str) and isinstance(body, list) and body[:1] == [statement])


def _droppable(statement: ast.stmt, parent: ast.AST) -> bool:
    if _is_docstring(statement, parent):
        return False
    if isinstance(statement, ast.Assign):
        return all(isinstance(target, (ast.Attribute, ast.Subscript)) for target in statement.targets)
    return isinstance(statement, (ast.Expr, ast.AugAssign, ast.Delete, ast.Raise))


def mutants_of(module: str, lines: set[int] | None) -> list[Mutant]:
    """Every mutant of the module (within the given lines), each as the whole mutated source."""
    text = (PACKAGE / module).read_text()
    tree = ast.parse(text)
    original = ast.unparse(tree)
    found: list[Mutant] = []
    seen: set[str] = set()

    def add(line: int, kind: str, shown: ast.AST, change, undo, shown_after: ast.AST | None = None) -> None:
        if lines is not None and line not in lines:
            return
        before = _shown(shown)
        change()
        try:
            source = ast.unparse(tree)
            after = _shown(shown_after or shown)
        finally:
            undo()
        if source != original and source not in seen:
            seen.add(source)
            found.append(Mutant(module, line, kind, before, after, source))

    def statement_of(node: ast.AST, parents: dict) -> ast.AST:
        while not isinstance(node, ast.stmt) and node in parents:
            node = parents[node]
        return node

    parents = {child: node for node in ast.walk(tree) for child in ast.iter_child_nodes(node)}

    def replace_child(parent: ast.AST, old: ast.AST, new: ast.AST):
        """A change and its undo that put new where old is among parent's fields."""
        for field, value in ast.iter_fields(parent):
            if value is old:
                return (lambda: setattr(parent, field, new)), (lambda: setattr(parent, field, old))
            if isinstance(value, list) and any(item is old for item in value):
                index = next(i for i, item in enumerate(value) if item is old)
                return ((lambda: value.__setitem__(index, new)), (lambda: value.__setitem__(index, old)))
        raise AssertionError("not a child")

    for node in ast.walk(tree):
        line = getattr(node, "lineno", None)
        if line is None:
            continue
        if isinstance(node, ast.Compare):
            for index, op in enumerate(node.ops):
                for other in COMPARISONS.get(type(op), []):
                    def change(node=node, index=index, other=other):
                        node.ops[index] = other()
                    def undo(node=node, index=index, op=op):
                        node.ops[index] = op
                    add(line, "comparison", node, change, undo)
        elif isinstance(node, ast.BoolOp):
            op = node.op
            other = ast.Or() if isinstance(op, ast.And) else ast.And()
            add(line, "logical", node, lambda node=node, other=other: setattr(node, "op", other),
                lambda node=node, op=op: setattr(node, "op", op))
        elif isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.Not) and node in parents:
            change, undo = replace_child(parents[node], node, node.operand)
            add(line, "negation", statement_of(node, parents), change, undo)
        elif isinstance(node, ast.Constant) and isinstance(node.value, bool):
            value = node.value
            add(line, "boolean", node, lambda node=node, value=value: setattr(node, "value", not value),
                lambda node=node, value=value: setattr(node, "value", value))
        elif isinstance(node, ast.Constant) and type(node.value) is int:
            value = node.value
            for other in (value + 1, value - 1):
                if other >= 0:
                    add(line, "constant", node, lambda node=node, other=other: setattr(node, "value", other),
                        lambda node=node, value=value: setattr(node, "value", value))
        elif isinstance(node, (ast.BinOp, ast.AugAssign)) and isinstance(node.op, (ast.Add, ast.Sub)):
            op = node.op
            other = ast.Sub() if isinstance(op, ast.Add) else ast.Add()
            # "+" joining strings only fails to run
            if not (isinstance(node, ast.BinOp) and any(isinstance(side, ast.JoinedStr) or (
                    isinstance(side, ast.Constant) and isinstance(side.value, (str, bytes)))
                    for side in (node.left, node.right))):
                add(line, "arithmetic", node, lambda node=node, other=other: setattr(node, "op", other),
                    lambda node=node, op=op: setattr(node, "op", op))
        elif isinstance(node, (ast.Break, ast.Continue)) and node in parents:
            other = ast.Continue() if isinstance(node, ast.Break) else ast.Break()
            ast.copy_location(other, node)
            change, undo = replace_child(parents[node], node, other)
            add(line, "jump", node, change, undo, other)
        if isinstance(node, ast.stmt) and node in parents and _droppable(node, parents[node]):
            placeholder = ast.copy_location(ast.Pass(), node)
            change, undo = replace_child(parents[node], node, placeholder)
            before = _shown(node)
            if lines is None or line in lines:
                change()
                try:
                    source = ast.unparse(tree)
                finally:
                    undo()
                if source not in seen:
                    seen.add(source)
                    found.append(Mutant(module, line, "dropped statement", before, "pass", source))
    found.sort(key=lambda mutant: mutant.line)
    return found


def parse_ranges(text: str) -> set[int]:
    chosen: set[int] = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        chosen.update(range(int(low), int(high or low) + 1))
    return chosen


class Worker:
    """A copy of the package, first on PYTHONPATH, and a directory to run the tests from."""

    def __init__(self, base: Path, name: str):
        self.path = base / name
        self.package = self.path / "site" / "pyvelk_service"
        shutil.copytree(PACKAGE, self.package, ignore=shutil.ignore_patterns("__pycache__"))
        self.run_directory = self.path / "run"
        self.run_directory.mkdir()
        self.environment = {**os.environ, "PYTHONPATH": str(self.path / "site"),
                            "PYTHONDONTWRITEBYTECODE": "1"}

    def write(self, module: str, source: str) -> None:
        (self.package / module).write_text(source)

    def restore(self, module: str) -> None:
        shutil.copy2(PACKAGE / module, self.package / module)

    def test(self, files: list[str], timeout: float) -> tuple[str, str]:
        """'passed', 'failed' or 'hung', with the first test that failed."""
        command = [sys.executable, "-m", "pytest", "-x", "-q", "-p", "no:cacheprovider",
                   *(str(TESTS / name) for name in files)]
        with subprocess.Popen(command, cwd=self.run_directory, env=self.environment, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, start_new_session=True) as process:
            try:
                output, _ = process.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.communicate()
                return "hung", "the run went past its time bound"
            finally:
                # whatever the run left (a service whose test was cut short)
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        if process.returncode == 0:
            return "passed", ""
        failed = re.search(r"^(?:FAILED|ERROR) (\S+)", output, re.MULTILINE)
        last = output.strip().splitlines()[-1] if output.strip() else ""
        return "failed", failed.group(1).rpartition("/")[2] if failed else last

    def imported_copy(self) -> str:
        """Where the tests' processes find pyvelk_service."""
        return subprocess.run([sys.executable, "-c", "import pyvelk_service; print(pyvelk_service.__file__)"],
                              cwd=self.run_directory, env=self.environment, capture_output=True, text=True,
                              check=True).stdout.strip()


@dataclasses.dataclass
class Outcome:
    mutant: Mutant
    verdict: str        # killed or survived
    detail: str = ""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("modules", nargs="+", choices=sorted(TESTS_OF), help="modules of pyvelk_service")
    parser.add_argument("--lines", help="only these lines (of the one module given), as 10-20,31")
    parser.add_argument("--tests", help="comma-separated test files instead of the module's own")
    parser.add_argument("--list", action="store_true", help="print the mutants and stop")
    parser.add_argument("--jobs", type=int, default=4, help="mutants run at once (default 4)")
    parser.add_argument("--timeout", type=float, default=600, help="seconds for one mutant's run (default 600)")
    parser.add_argument("--keep", action="store_true", help="keep the workers' copies")
    args = parser.parse_args()
    if args.lines and len(args.modules) != 1:
        parser.error("--lines needs exactly one module")

    lines = parse_ranges(args.lines) if args.lines else None
    mutants = [mutant for module in args.modules for mutant in mutants_of(module, lines)]
    for module in args.modules:
        print(f"{sum(m.module == module for m in mutants)} mutants of {module}")
    if args.list:
        for mutant in mutants:
            print("  " + mutant.describe())
        return 0

    def files_of(module: str) -> list[str]:
        return args.tests.split(",") if args.tests else TESTS_OF[module]

    base = Path(tempfile.mkdtemp(prefix="pyvelk-mutate-py-"))
    started = time.monotonic()
    outcomes: list[Outcome] = []
    try:
        jobs = max(1, args.jobs)
        workers = [Worker(base, f"job{i}") for i in range(jobs)]
        where = workers[0].imported_copy()
        if not where.startswith(str(workers[0].package)):
            raise SystemExit(f"the tests would import pyvelk_service from {where}, not from the worker's copy")
        for module in args.modules:
            verdict, detail = workers[0].test(files_of(module), args.timeout)
            if verdict != "passed":
                raise SystemExit(f"the tests of {module} fail on the unchanged source ({verdict}: {detail})")
        print(f"unchanged source: tests pass ({time.monotonic() - started:.0f} s)", flush=True)

        free = list(workers)

        def attempt(mutant: Mutant) -> Outcome:
            worker = free.pop()
            try:
                worker.write(mutant.module, mutant.source)
                verdict, detail = worker.test(files_of(mutant.module), args.timeout)
                if verdict == "passed":
                    return Outcome(mutant, "survived")
                return Outcome(mutant, "killed", f"{verdict}: {detail}")
            finally:
                worker.restore(mutant.module)
                free.append(worker)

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
            print(f"workers' copies kept in {base}")
        else:
            shutil.rmtree(base, ignore_errors=True)

    print()
    for module in args.modules:
        made = [o for o in outcomes if o.mutant.module == module]
        killed = [o for o in made if o.verdict == "killed"]
        print(f"{module}: made {len(made)}, killed {len(killed)}, survived {len(made) - len(killed)}")
    print(f"({time.monotonic() - started:.0f} s)")
    for outcome in outcomes:
        if outcome.verdict == "survived":
            print(f"  survived: {outcome.mutant.describe()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
