"""The documents that say where things are, against the tree: every link
between them leads to a file and a heading that exist, CONTRIBUTING.md's
table of tests places every test file, and the guide's table of the tool's
subcommands has each one the tool has."""

import re
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
DOCUMENTS = ["README.md", "CONTRIBUTING.md", "bench/README.md", "docs/guide.md", "docs/behaviour.md",
             "docs/testing.md"]


def text(path):
    return (REPO / path).read_text(encoding="utf-8")


def anchors(path):
    """The anchors of a Markdown file's headings, as the forge makes them."""
    outside_code = re.sub(r"^```.*?^```$", "", text(path), flags=re.S | re.M)
    headings = re.findall(r"^#+ (.+)$", outside_code, flags=re.M)
    return {re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-") for heading in headings}


def relative_links(path):
    return [target for target in re.findall(r"\]\(([^)\s]+)\)", text(path))
            if not re.match(r"[a-z]+:", target)]


@pytest.mark.parametrize("document", DOCUMENTS)
def test_every_link_leads_to_a_file_and_heading_that_exist(document):
    links = relative_links(document)
    assert links, f"{document} links to nothing"
    for target in links:
        file, _, anchor = target.partition("#")
        resolved = (REPO / document).parent / file if file else REPO / document
        assert resolved.exists(), f"{document}: {target} leads nowhere"
        if anchor:
            assert anchor in anchors(resolved.relative_to(REPO)), f"{document}: no heading for {target}"


def contributing_section(heading):
    body = text("CONTRIBUTING.md")
    start = body.index(f"## {heading}\n")
    end = body.find("\n## ", start + 1)
    return body[start:] if end < 0 else body[start:end]


def test_the_table_of_tests_places_every_test_file():
    table = contributing_section("Where each kind of test lives")
    patterns = re.findall(r"`((?:tests/python/)?test_[\w*]*\.py)`", table)
    assert patterns
    placed = set()
    for pattern in patterns:
        found = set((REPO / "tests" / "python").glob(pattern.removeprefix("tests/python/")))
        assert found, f"CONTRIBUTING.md names {pattern}, which matches no test file"
        placed |= found
    unplaced = sorted(path.name for path in (REPO / "tests" / "python").glob("test_*.py") if path not in placed)
    assert not unplaced, f"CONTRIBUTING.md says nowhere what these test: {unplaced}"


def test_the_paths_contributing_names_exist():
    named = re.findall(r"`((?:tests|scripts|examples|emulator|cli|fuzz|soak)/[\w./-]*)`", text("CONTRIBUTING.md"))
    assert len(named) >= 10
    missing = [path for path in named if not (REPO / path).exists()]
    assert missing == []


def test_the_emulator_modules_contributing_names_exist():
    layout = contributing_section("Layout")
    named = re.findall(r"`(\w+\.py)`", layout)
    package = REPO / "emulator" / "pyvelk_emulator"
    assert {"bus.py", "bus_process.py", "wire_loop.py"} <= set(named)
    assert [name for name in named if not (package / name).exists()] == []


def test_the_one_test_commands_name_a_test_that_exists():
    section = contributing_section("Running one test")
    (python_test,) = re.findall(r'"\$ROOT/(tests/python/\w+\.py)::', section)
    assert (REPO / python_test).exists()
    (suite,) = set(re.findall(r"-R (\w+) ", section)) | set(re.findall(r"--gtest_filter='(\w+)\.\*'", section))
    (program,) = re.findall(r"build/test/(tests/cpp/\w+) ", section)
    assert re.search(rf"^TEST(?:_F)?\({suite},", text(f"{program}.cpp"), flags=re.M)


def test_the_guide_tables_every_subcommand_of_the_tool():
    from pyvelk_cli.main import build_parser

    subcommands = set(build_parser()._subparsers._group_actions[0].choices)
    guide = text("docs/guide.md")
    table = guide[guide.index("### Subcommands and options"):guide.index("### A session against the emulator")]
    rows = re.findall(r"^\| `(\w+)[ `]", table, flags=re.M)
    assert set(rows) == subcommands
