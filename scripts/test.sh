#!/usr/bin/env bash
# Every test: installs what it needs, builds the library and its GoogleTest
# suite, installs the module into .venv, runs the C++ and the Python tests
# (the demo against the emulator among them). Exits non-zero on any failure
# or when a suite runs no test.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"

apt_install g++ googletest libgtest-dev chromium mosquitto mosquitto-clients openssl systemd strace
make_venv

echo "== C++ build and tests"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPYVELK_WERROR=ON \
      -DPython_EXECUTABLE="$VENV/bin/python" \
      -Dpybind11_DIR="$("$VENV/bin/python" -m pybind11 --cmakedir)"
cmake --build build/test
ctest --test-dir build/test --output-on-failure --no-tests=error

echo "== Python tests"
# Run from outside the checkout so that the installed module is the one tested.
(cd /tmp && "$VENV/bin/python" -m pytest -q "$ROOT/tests/python")
