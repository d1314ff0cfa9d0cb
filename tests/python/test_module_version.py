"""The module refuses to load into an interpreter other than the one it was built for."""

import glob
import json
import os
import shutil
import subprocess
import sys
import sysconfig

import pytest

import pyvelk

# Every older interpreter back to 3.6 loads the file before the module's
# check runs: symbols it lacks must not stop the loader first.
OTHER_VERSIONS = ["3.6", "3.7", "3.8", "3.9", "3.10", "3.11", "3.12", "3.14"]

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


def mismatch(version):
    return (
        "Python version mismatch: module was compiled for Python 3.13, "
        f"but the interpreter version is incompatible: {version}."
    )


@pytest.mark.parametrize("binding", ["default", "lazy"])
@pytest.mark.parametrize("interpreter", INTERPRETERS)
def test_the_module_reports_the_version_mismatch(interpreter, binding):
    # With either binding the file loads, and the module's own check is
    # what refuses it: no symbol that only 3.13 has stops the loader first.
    outcome = load_in(interpreter, binding)
    assert outcome["error"] == mismatch(outcome["version"])


SHIM_SOURCE = os.path.join(os.path.dirname(__file__), "interpreter_shim.cpp")


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    """The interpreter shim, built for this interpreter."""
    with open("/proc/self/maps") as maps:
        if "/libpython3.13.so" not in maps.read():
            # Debian's python3.13 links the interpreter into its executable,
            # whose functions come before a preloaded library's.
            pytest.skip("this interpreter's C API is in its executable, where LD_PRELOAD cannot stand in for it")
    compiler = shutil.which("c++") or shutil.which("g++")
    assert compiler, "a C++ compiler is needed to build the interpreter shim (scripts/test.sh installs g++)"
    library = tmp_path_factory.mktemp("shim") / "interpreter_shim.so"
    subprocess.run(
        [compiler, "-shared", "-fPIC", "-O1", f"-I{sysconfig.get_paths()['include']}",
         "-o", str(library), SHIM_SOURCE, "-ldl"],
        check=True, timeout=120,
    )
    return str(library)


# Imports the installed module and reports the outcome as JSON.
IMPORTER = r"""
import json, sys
try:
    import pyvelk
except ImportError as error:
    cause = error.__cause__
    print(json.dumps({
        "error": str(error),
        "cause": None if cause is None else [type(cause).__name__, str(cause)],
        "context": None if error.__context__ is None else type(error.__context__).__name__,
        "loaded": "pyvelk" in sys.modules,
    }))
else:
    print(json.dumps({"error": None, "classes": [n for n in vars(pyvelk) if not n.startswith("__")]}))
"""


def import_with(shim, **settings):
    environment = dict(os.environ)
    environment["LD_PRELOAD"] = ":".join(filter(None, [environment.get("LD_PRELOAD"), shim]))
    environment.update(settings)
    completed = subprocess.run(
        [sys.executable, "-c", IMPORTER], env=environment, cwd="/",
        capture_output=True, text=True, timeout=60,
    )
    assert completed.returncode == 0, completed.stderr
    return json.loads(completed.stdout)


@pytest.mark.parametrize(
    "version",
    ["3.13.1 (main, Jan  1 2026, 00:00:00) [GCC 12.2.0]", "3.13.0rc1", "3.13", "3.13+"],
)
def test_a_3_13_version_string_loads(shim, version):
    outcome = import_with(shim, SHIM_VERSION=version)
    assert outcome == {"error": None, "classes": ["ErrFatal", "ErrDriver", "ErrSignal", "RS485"]}


@pytest.mark.parametrize(
    "version",
    ["3.130", "3.139.0 (main)", "3.12.4 (main, Jun  6 2024, 18:26:44) [GCC 12.2.0]",
     "3.1", "3.14.0", "2.13.1", " 3.13.1", "3,13.1"],
)
def test_any_other_version_string_is_refused(shim, version):
    outcome = import_with(shim, SHIM_VERSION=version)
    assert outcome == {"error": mismatch(version), "cause": None, "context": None, "loaded": False}


@pytest.mark.parametrize("attribute", ["ErrFatal", "RS485", "DONE", "NONE"])
def test_a_python_error_during_initialisation_is_chained_to_import_error(shim, attribute):
    outcome = import_with(shim, SHIM_FAIL_SETATTR=attribute)
    assert outcome == {
        "error": "initialization failed",
        "cause": ["RuntimeError", "attribute refused by the shim"],
        "context": "RuntimeError",
        "loaded": False,
    }


def test_another_failure_during_initialisation_gives_its_text_to_import_error(shim):
    outcome = import_with(shim, SHIM_FAIL_TYPE_READY="pyvelk.RS485")
    assert outcome == {
        "error": "RS485: PyType_Ready failed: RuntimeError: type refused by the shim",
        "cause": None,
        "context": None,
        "loaded": False,
    }


# A failed first import, then one that succeeds, in the same process: the
# failed one must leave nothing behind that the second trips over, and the
# errors of the module's calls must arrive as the module's own classes.
RETRY = r"""
import json, os, sys
sys.path.insert(0, sys.argv[1])
try:
    import pyvelk
    first = None
except ImportError as error:
    first = str(error)
del os.environ["SHIM_FAIL_SETATTR"]
import pyvelk
from scripted_peer import ScriptedPeer

def raised_by(call):
    try:
        call()
    except (pyvelk.ErrSignal, pyvelk.ErrFatal) as error:
        return type(error).__name__
    except Exception as error:
        return "escaped: " + repr(error)
    return None

peer = ScriptedPeer()
link = pyvelk.RS485(peer.slave_path, 115)
print(json.dumps({
    "first": first,
    "classes": [n for n in vars(pyvelk) if not n.startswith("__")],
    "signal": raised_by(lambda: link.askByte(7, 8)),  # the peer stays silent: DSC
    "fatal": raised_by(lambda: pyvelk.RS485("/nonexistent/tty", 115)),
}))
del link
peer.close()
"""


@pytest.mark.parametrize("attribute", ["ErrFatal", "ErrSignal", "RS485", "NONE"])
def test_an_import_after_a_failed_one_gets_the_whole_module(shim, attribute):
    environment = dict(os.environ)
    environment["LD_PRELOAD"] = ":".join(filter(None, [environment.get("LD_PRELOAD"), shim]))
    environment["SHIM_FAIL_SETATTR"] = attribute
    completed = subprocess.run(
        [sys.executable, "-c", RETRY, os.path.dirname(__file__)], env=environment, cwd="/",
        capture_output=True, text=True, timeout=60,
    )
    assert completed.returncode == 0, completed.stderr
    assert json.loads(completed.stdout) == {
        "first": "initialization failed",
        "classes": ["ErrFatal", "ErrDriver", "ErrSignal", "RS485"],
        "signal": "ErrSignal",
        "fatal": "ErrFatal",
    }
