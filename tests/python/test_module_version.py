"""The module refuses to load into an interpreter other than the one it was built for."""

import glob
import json
import os
import shutil
import subprocess

import pytest

import pyvelk

OTHER_VERSIONS = ["3.11", "3.12", "3.14"]

# Loads the module by its file name (another interpreter would not find it
# under its suffix) and reports the outcome as JSON.
LOADER = r"""
import importlib.util, json, os, sys
path, binding = sys.argv[1:]
if binding == "lazy":
    sys.setdlopenflags(os.RTLD_LAZY)
spec = importlib.util.spec_from_file_location("pyvelk", path)
try:
    importlib.util.module_from_spec(spec)
except ImportError as error:
    print(json.dumps({"error": str(error), "version": sys.version}))
else:
    print(json.dumps({"error": None, "version": sys.version}))
"""


def runs_as(interpreter, version):
    try:
        completed = subprocess.run(
            [interpreter, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
            capture_output=True, text=True, timeout=60,
        )
    except OSError:
        return False
    return completed.returncode == 0 and completed.stdout.strip() == version


def find_interpreter(version):
    # pyenv's shims are on PATH too but fail for versions not selected, so
    # every candidate is asked for its version.
    pyenv_root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates = sorted(glob.glob(os.path.join(pyenv_root, "versions", f"{version}*", "bin", f"python{version}")))
    candidates.append(shutil.which(f"python{version}"))
    return next((c for c in candidates if c and runs_as(c, version)), None)


INTERPRETERS = [
    pytest.param(path, id=version)
    for version in OTHER_VERSIONS
    if (path := find_interpreter(version)) is not None
] or [pytest.param(None, id="none", marks=pytest.mark.skip(
    reason=f"no Python {', '.join(OTHER_VERSIONS)} interpreter on this machine"))]


def load_in(interpreter, binding):
    completed = subprocess.run(
        [interpreter, "-c", LOADER, pyvelk.__file__, binding],
        capture_output=True, text=True, timeout=60, check=True,
    )
    return json.loads(completed.stdout)


@pytest.mark.parametrize("interpreter", INTERPRETERS)
def test_the_module_reports_the_version_mismatch(interpreter):
    # With lazy binding no symbol that only 3.13 has is looked up before the
    # module's own check runs.
    outcome = load_in(interpreter, "lazy")
    assert outcome["error"] == (
        "Python version mismatch: module was compiled for Python 3.13, "
        f"but the interpreter version is incompatible: {outcome['version']}."
    )


@pytest.mark.parametrize("interpreter", INTERPRETERS)
def test_the_module_does_not_load_with_default_binding(interpreter):
    outcome = load_in(interpreter, "default")
    assert outcome["error"] is not None
    assert "undefined symbol" in outcome["error"] or "Python version mismatch" in outcome["error"]
