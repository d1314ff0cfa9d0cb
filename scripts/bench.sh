#!/usr/bin/env bash
# The benchmark: sets up .venv with pyvelk and pyserial, builds the fast peer,
# the floor and the allocation check, then runs bench/run.py, which prints
# every figure. Extra arguments go to bench/run.py (see its --help).
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"

apt_install g++ googletest libgtest-dev valgrind
make_venv
"$VENV/bin/python" -m pip install -q pyserial

echo "== building the benchmark programs"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DPYVELK_BUILD_MODULE=OFF -DPYVELK_BUILD_TESTS=ON -DPYVELK_BUILD_BENCH=ON >/dev/null
cmake --build build/bench --target peer floor direct test_alloc

echo "== benchmark"
# From outside the checkout, so that the installed module is the one measured.
cd /tmp
"$VENV/bin/python" "$ROOT/bench/run.py" --build "$ROOT/build/bench" "$@"
