"""The installed distribution's metadata, as package indexes and pip read it."""

import importlib.metadata
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
METADATA = importlib.metadata.metadata("pyvelk")


def test_the_version_is_the_one_in_cmakelists():
    cmake = (REPO / "CMakeLists.txt").read_text(encoding="utf-8")
    (version,) = re.findall(r"project\(pyvelk VERSION ([0-9.]+)", cmake)
    assert importlib.metadata.version("pyvelk") == version


def test_the_module_reports_the_distributions_version():
    import pyvelk

    assert pyvelk.__version__ == importlib.metadata.version("pyvelk")


def test_the_licence_is_mit_and_its_file_is_installed():
    assert METADATA["License-Expression"] == "MIT"
    assert METADATA.get_all("License-File") == ["LICENSE"]
    (installed,) = [file for file in importlib.metadata.files("pyvelk") if file.name == "LICENSE"]
    text = installed.read_text(encoding="utf-8")
    assert text == (REPO / "LICENSE").read_text(encoding="utf-8")
    assert text.startswith("MIT License\n\nCopyright (c) 2026 the pyvelk developers\n")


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


# The builds below are not what is under test: a sanitizer runtime that the
# test run preloads stays out of them.
BUILD_ENVIRONMENT = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}


def cmake():
    """A cmake program: beside this interpreter or on PATH."""
    beside = Path(sys.executable).parent / "cmake"
    found = str(beside) if beside.exists() else shutil.which("cmake")
    if found is None:
        pytest.skip("no cmake beside this interpreter or on PATH")
    return found


@pytest.mark.parametrize("package", ["pybind11", "Python"])
def test_the_distribution_does_not_build_without_what_the_module_needs(tmp_path, package):
    # Without the module a wheel would still be packed, holding everything
    # but the module, and installed as if it worked. Built as a user builds
    # it, in pip's isolated build environment.
    completed = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-deps", "-w", str(tmp_path / "dist"),
         "-C", f"build-dir={tmp_path / 'build'}", "-C", f"cmake.define.CMAKE_DISABLE_FIND_PACKAGE_{package}=ON",
         str(REPO)],
        capture_output=True, text=True, timeout=900, cwd=tmp_path, env=BUILD_ENVIRONMENT,
    )
    assert completed.returncode != 0
    assert f"find_package for module {package} called with REQUIRED" in completed.stdout + completed.stderr
    assert not (tmp_path / "dist").exists() or not list((tmp_path / "dist").iterdir())


def test_a_plain_cmake_build_without_the_module_needs_neither(tmp_path):
    program = cmake()
    completed = subprocess.run(
        [program, "-S", str(REPO), "-B", str(tmp_path), "-DPYVELK_BUILD_MODULE=OFF", "-DPYVELK_BUILD_TESTS=OFF",
         "-DPYVELK_BUILD_BENCH=OFF", "-DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON",
         "-DCMAKE_DISABLE_FIND_PACKAGE_Python=ON"],
        capture_output=True, text=True, timeout=300, env=BUILD_ENVIRONMENT,
    )
    assert completed.returncode == 0, completed.stdout + completed.stderr
    built = subprocess.run([program, "--build", str(tmp_path), "--target", "exchange"],
                           capture_output=True, text=True, timeout=600, env=BUILD_ENVIRONMENT)
    assert built.returncode == 0, built.stdout + built.stderr
