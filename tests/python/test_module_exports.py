"""The installed shared object as the dynamic loader sees it: it exports its
init function and nothing else, is bound at load time and has its
relocations made read-only (readelf from binutils, which comes with g++)."""

import importlib.util
import re
import shutil
import subprocess

MODULE = importlib.util.find_spec("pyvelk").origin


def readelf(*options):
    tool = shutil.which("readelf")
    assert tool is not None, "readelf (binutils) is needed to inspect the module"
    return subprocess.run([tool, "-W", *options, MODULE], check=True, capture_output=True, text=True).stdout


def defined_dynamic_symbols():
    names = set()
    for line in readelf("--dyn-syms").splitlines():
        fields = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(fields) >= 8 and fields[0].endswith(":") and fields[6] != "UND" and fields[4] in ("GLOBAL", "WEAK"):
            names.add(re.sub(r"@.*", "", fields[7]))
    return names


def test_only_the_init_function_is_exported():
    assert defined_dynamic_symbols() == {"PyInit_pyvelk"}


def test_bound_at_load_time_with_read_only_relocations():
    dynamic = readelf("--dynamic")
    assert re.search(r"\(FLAGS\)\s+BIND_NOW", dynamic) or re.search(r"\(FLAGS_1\)\s+Flags:.*\bNOW\b", dynamic)
    assert "GNU_RELRO" in readelf("--program-headers")
