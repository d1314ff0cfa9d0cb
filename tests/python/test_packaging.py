"""The installed distribution's metadata, as package indexes and pip read it."""

import importlib.metadata
import re
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
METADATA = importlib.metadata.metadata("pyvelk")


def test_the_version_is_the_one_in_cmakelists():
    cmake = (REPO / "CMakeLists.txt").read_text(encoding="utf-8")
    (version,) = re.findall(r"project\(pyvelk VERSION ([0-9.]+)", cmake)
    assert importlib.metadata.version("pyvelk") == version


def test_the_licence_is_mit_and_its_file_is_installed():
    # pybind11, compiled into the module, brings its BSD-3-Clause terms.
    assert METADATA["License-Expression"] == "MIT AND BSD-3-Clause"
    assert sorted(METADATA.get_all("License-File")) == ["LICENSE", "LICENSES/pybind11-BSD-3-Clause.txt"]
    (installed,) = [file for file in importlib.metadata.files("pyvelk") if file.name == "LICENSE"]
    text = installed.read_text(encoding="utf-8")
    assert text == (REPO / "LICENSE").read_text(encoding="utf-8")
    assert text.startswith("MIT License\n\nCopyright (c) 2026 the pyvelk developers\n")


def test_pybind11_s_notice_is_installed():
    (installed,) = [file for file in importlib.metadata.files("pyvelk") if file.name == "pybind11-BSD-3-Clause.txt"]
    text = installed.read_text(encoding="utf-8")
    assert text == (REPO / "LICENSES" / "pybind11-BSD-3-Clause.txt").read_text(encoding="utf-8")
    assert text.startswith("Copyright (c) 2016 Wenzel Jakob")
    assert "Redistributions in binary form must reproduce the above copyright notice" in text


@pytest.mark.parametrize("classifier", [
    "Operating System :: POSIX :: Linux",
    "Programming Language :: C++",
    "Programming Language :: Python :: 3.13",
    "Programming Language :: Python :: Implementation :: CPython",
    "Framework :: Pytest",
])
def test_classifiers(classifier):
    assert classifier in METADATA.get_all("Classifier")


def test_the_readme_is_the_long_description():
    assert METADATA["Description-Content-Type"] == "text/markdown"
    assert METADATA.get_payload().strip() == (REPO / "README.md").read_text(encoding="utf-8").strip()


def test_keywords_and_python_version():
    assert {"rs485", "serial", "slip", "emulator"} <= set(METADATA["Keywords"].split(","))
    assert METADATA["Requires-Python"] in ("<3.14,>=3.13", ">=3.13,<3.14")


def test_the_console_commands_are_registered():
    scripts = {entry.name: entry.value for entry in importlib.metadata.entry_points(group="console_scripts")
               if entry.dist is not None and entry.dist.name == "pyvelk"}
    assert scripts["pyvelk-emulator"] == "pyvelk_emulator.cli:main"
    assert scripts["pyvelk"] == "pyvelk_cli.main:main"
