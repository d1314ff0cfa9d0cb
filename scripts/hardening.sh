#!/usr/bin/env bash
# Hardening checks, run by CI after scripts/test.sh; each step fails the run:
#   1. the libFuzzer targets, each for FUZZ_SECONDS (default 60) from its
#      committed seed corpus, copied so that the run leaves the tree alone;
#   2. the C++ tests built with AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. the C++ tests under valgrind memcheck: no invalid access, no definite leak;
#   4. exchange/ and its C++ tests as a 32-bit x86 build (-m32);
#   5. the Python tests and a short fault soak against a module built with
#      ASan and UBSan;
#   6. the fault soak against the bus emulator, with the plain module.
# Build directories are build-hard-*; the two virtual environments go to
# $HARDENING_VENV and $HARDENING_VENV-asan (default build-hard-venv).
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"

FUZZ_SECONDS="${FUZZ_SECONDS:-60}"
HARDENING_VENV="${HARDENING_VENV:-$ROOT/build-hard-venv}"
PLAIN_VENV="$HARDENING_VENV"
ASAN_VENV="$HARDENING_VENV-asan"
SANITIZE="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
# Leaks are checked in the C++ tests; UBSan stops at the first report.
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

started=$SECONDS
step() {
    echo "== [$((SECONDS - started)) s] $*"
}

apt_install g++ clang libclang-rt-14-dev valgrind gcc-multilib g++-multilib googletest libgtest-dev file

# hard_venv DIR: a Python 3.13 environment with the build tools, so that the
# module can be built without build isolation and with the flags given, and
# with what the command-line tool and its tests import (the module itself is
# installed with --no-deps).
hard_venv() {
    if [ ! -x "$1/bin/python" ]; then
        "$(find_python313)" -m venv "$1"
    fi
    "$1/bin/python" -m pip install -q --upgrade pip
    "$1/bin/python" -m pip install -q cmake ninja "pybind11>=2.13,<3" "scikit-build-core>=0.11" pytest \
        "pyserial>=3.5" "rich>=13" "matplotlib>=3.5" "argcomplete>=3"
}

step "virtual environments"
hard_venv "$PLAIN_VENV"
hard_venv "$ASAN_VENV"
export PATH="$PLAIN_VENV/bin:$PATH"

# Only the parts each build needs: no module, no benchmarks.
CORE=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPYVELK_BUILD_MODULE=OFF -DPYVELK_BUILD_BENCH=OFF)

step "fuzz targets (clang, ${FUZZ_SECONDS} s each)"
cmake -S . -B build-hard-fuzz "${CORE[@]}" -DCMAKE_CXX_COMPILER=clang++ -DPYVELK_WERROR=ON \
      -DPYVELK_BUILD_TESTS=OFF -DPYVELK_BUILD_FUZZERS=ON
cmake --build build-hard-fuzz
for corpus in fuzz/corpus/*/; do
    target="$(basename "$corpus")"
    work="$(mktemp -d)"
    cp -r "$corpus" "$work/corpus"
    mkdir "$work/artifacts"
    step "fuzz $target"
    # libFuzzer looks for a hung input from a timer signal, every half
    # timeout. The signal interrupts whatever system call is under way, so
    # in the pty target an input would end in EINTR instead of its own
    # outcome. With the first signal due after the run, a hang is still caught.
    if ! build-hard-fuzz/fuzz/"$target" -max_total_time="$FUZZ_SECONDS" \
            -timeout="$((FUZZ_SECONDS * 2 + 120))" \
            -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus"; then
        mkdir -p build-hard-fuzz/artifacts
        cp "$work/artifacts/"* build-hard-fuzz/artifacts/ 2>/dev/null || true
        echo "fuzz target $target failed; its input is in build-hard-fuzz/artifacts/" >&2
        exit 1
    fi
    rm -rf "$work"
done

step "C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer"
# Not -Werror: GCC's flow analysis warns falsely inside libstdc++ when
# instrumented.
cmake -S . -B build-hard-asan "${CORE[@]}" -DCMAKE_CXX_FLAGS="$SANITIZE" \
      -DCMAKE_EXE_LINKER_FLAGS="$SANITIZE"
cmake --build build-hard-asan
# One test at a time: the fake devices must answer within the 10 ms wait.
ctest --test-dir build-hard-asan --output-on-failure --no-tests=error

step "C++ tests under valgrind memcheck"
cmake -S . -B build-hard-plain "${CORE[@]}" -DPYVELK_WERROR=ON
cmake --build build-hard-plain
mapfile -t test_programs < <(find build-hard-plain/tests/cpp -maxdepth 1 -type f -name 'test_*' -executable | sort)
if [ ${#test_programs[@]} -eq 0 ]; then
    echo "no C++ test programs in build-hard-plain/tests/cpp" >&2
    exit 1
fi
# Left out under valgrind only: in these the fake device has to see the
# link inside its 10 ms poll before it hangs up or sends a signal, which a
# thread slowed down by memcheck cannot be sure to do. They run in every
# other build.
VALGRIND_SKIP="-Transaction.HangUpWhileWaitingForTheReplyIsUnexpectedEndOfFile"
VALGRIND_SKIP+=":Transaction.InterruptedWaitIsFatalAndNotRetried"
for program in "${test_programs[@]}"; do
    step "valgrind $(basename "$program")"
    # nouserintercepts: a test replaces operator new with its own counting
    # one over malloc; memcheck then watches malloc under it instead of
    # replacing it, which would bypass the count and pair frees wrongly.
    valgrind -q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
             --show-leak-kinds=definite --soname-synonyms=somalloc=nouserintercepts \
             --fair-sched=yes "$program" --gtest_brief=1 --gtest_filter="$VALGRIND_SKIP"
done

step "32-bit x86 build and C++ tests"
# Debian ships GoogleTest as 64-bit libraries only; build it for -m32 from
# its sources, into a prefix of its own.
cmake -S /usr/src/googletest -B build-hard-i686-gtest -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/i686.cmake" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
      -DCMAKE_INSTALL_PREFIX="$ROOT/build-hard-i686-gtest/install"
cmake --build build-hard-i686-gtest
cmake --install build-hard-i686-gtest >/dev/null
cmake -S . -B build-hard-i686 "${CORE[@]}" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/i686.cmake" \
      -DPYVELK_WERROR=ON -DGTest_DIR="$ROOT/build-hard-i686-gtest/install/lib/cmake/GTest"
cmake --build build-hard-i686
mapfile -t test_programs < <(find build-hard-i686/tests/cpp -maxdepth 1 -type f -name 'test_*' -executable)
for program in "${test_programs[@]}"; do
    if ! file -L "$program" | grep -q 'ELF 32-bit'; then
        echo "$program is not a 32-bit program" >&2
        exit 1
    fi
done
ctest --test-dir build-hard-i686 --output-on-failure --no-tests=error

step "Python tests against the module built with ASan and UBSan"
"$ASAN_VENV/bin/python" -m pip install -q --no-build-isolation --force-reinstall --no-deps "$ROOT" \
    -C cmake.build-type=RelWithDebInfo -C build-dir="$ROOT/build-hard-pyasan" \
    -C "cmake.define.CMAKE_CXX_FLAGS=$SANITIZE" -C "cmake.define.CMAKE_SHARED_LINKER_FLAGS=$SANITIZE" \
    -C cmake.define.PYVELK_BUILD_BENCH=OFF
module="$("$ASAN_VENV/bin/python" -c 'import importlib.util as u; print(u.find_spec("pyvelk").origin)')"
if ! ldd "$module" | grep -q libasan; then
    echo "$module is not linked with the AddressSanitizer runtime" >&2
    exit 1
fi
# The interpreter is not instrumented: the runtime has to be loaded first,
# and libstdc++ with it, so that ASan finds the C++ exception functions it
# intercepts. PYTHONMALLOC=malloc routes Python's allocations through the
# checked malloc. CPython deliberately leaves memory allocated at exit, so
# leak detection is off here (the C++ tests above run with it on).
# --capture=sys leaves descriptor 2 alone, so a sanitizer report reaches the
# log even when it ends the process.
sanitized_python=(env LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libstdc++.so)"
                  PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 "$ASAN_VENV/bin/python")
(cd /tmp && "${sanitized_python[@]}" -m pytest -q -p no:cacheprovider --capture=sys "$ROOT/tests/python")

step "fault soak against the emulator, module built with ASan and UBSan"
# A shorter run; memory is not held flat here, since the sanitizer's
# quarantine keeps freed blocks by design.
(cd /tmp && "${sanitized_python[@]}" "$ROOT/soak/soak.py" --exchanges 3000 --constructions 3000 --no-rss)

step "fault soak against the emulator, plain module"
"$PLAIN_VENV/bin/python" -m pip install -q --no-build-isolation --force-reinstall --no-deps "$ROOT" \
    -C build-dir="$ROOT/build-hard-pyplain" -C cmake.define.PYVELK_BUILD_BENCH=OFF
(cd /tmp && "$PLAIN_VENV/bin/python" "$ROOT/soak/soak.py")

step "hardening passed"
