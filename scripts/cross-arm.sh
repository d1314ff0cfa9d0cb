#!/usr/bin/env bash
# The exchange library and its GoogleTest suite, pty tests included, built
# for 64-bit ARM (aarch64) and 32-bit ARM with hardware floating point
# (armhf, as on Raspberry Pi OS) and run under qemu-user. clang is the cross
# compiler, over Debian's cross libraries and binutils: unlike Debian's
# cross gcc packages these do not conflict with the multilib compilers that
# scripts/hardening.sh installs, so both scripts run on one machine in
# either order. Build directories are build-cross-*.
# Exits non-zero on any failure or when a suite runs no test.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"

apt_install clang qemu-user-static googletest file \
    libc6-dev-arm64-cross libstdc++-12-dev-arm64-cross libgcc-12-dev-arm64-cross binutils-aarch64-linux-gnu \
    libc6-dev-armhf-cross libstdc++-12-dev-armhf-cross libgcc-12-dev-armhf-cross binutils-arm-linux-gnueabihf

started=$SECONDS
step() {
    echo "== [$((SECONDS - started)) s] $*"
}

step "build tools"
TOOLS_VENV="$ROOT/build-cross-venv"
if [ ! -x "$TOOLS_VENV/bin/python" ]; then
    "$(find_python313)" -m venv "$TOOLS_VENV"
fi
"$TOOLS_VENV/bin/python" -m pip install -q cmake ninja
export PATH="$TOOLS_VENV/bin:$PATH"

# What qemu-user cannot show, so these run natively only (a GoogleTest
# negative filter):
# - the 921.6 kbit/s rates: qemu's translation of the terminal settings
#   knows no speed above B460800 and reads B921600 back as B0;
# - the two tests whose fake device waits for the link's thread to block in
#   poll: it reads /proc/self/task/N/syscall, which under qemu-user shows
#   qemu's own (x86-64) system call, never the target's poll.
QEMU_SKIP="*RateTable.*/865kbits:*RateTable.*/921kbits:*RateTable.*/979kbits"
QEMU_SKIP+=":Transaction.HangUpWhileWaitingForTheReplyIsUnexpectedEndOfFile"
QEMU_SKIP+=":Transaction.InterruptedWaitIsFatalAndNotRetried"

# arch, target triple, CMake processor, extra compiler flags, qemu program,
# what `file` says of its programs
TARGETS=(
    "aarch64 aarch64-linux-gnu aarch64 - qemu-aarch64-static ARM_aarch64"
    "armhf arm-linux-gnueabihf armv7l -march=armv7-a_-mfpu=vfpv3-d16_-mfloat-abi=hard qemu-arm-static 32-bit_LSB.*ARM"
)

for entry in "${TARGETS[@]}"; do
    read -r arch triple processor flags qemu elf <<<"$entry"
    [ "$flags" = - ] && flags="" || flags="${flags//_/ }"
    build="$ROOT/build-cross-$arch"
    # From scratch: a cached compiler of an earlier toolchain would stay.
    rm -rf "$build"
    mkdir -p "$build"
    step "$arch: toolchain (clang --target=$triple)"
    cat >"$build/toolchain.cmake" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $processor)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET $triple)
set(CMAKE_CXX_COMPILER_TARGET $triple)
# No sysroot: clang finds Debian's cross layout (/usr/$triple and
# /usr/lib/gcc-cross/$triple) by the target triple.
set(CMAKE_C_FLAGS_INIT "$flags")
set(CMAKE_CXX_FLAGS_INIT "$flags")
set(CMAKE_CROSSCOMPILING_EMULATOR "$(command -v "$qemu")" -L /usr/$triple)
TOOLCHAIN
    # What the target's compiler says of the types that differ from x86-64.
    echo "int main(void){return 0;}" >"$build/probe.c"
    # shellcheck disable=SC2086
    clang --target="$triple" $flags -dM -E -include time.h "$build/probe.c" \
        | grep -E '__CHAR_UNSIGNED__|__SIZEOF_LONG__ |__SIZEOF_POINTER__ |__BIGGEST_ALIGNMENT__ |__TIMESIZE ' \
        | sed "s/^#define /  $arch: /" || true

    step "$arch: GoogleTest from /usr/src/googletest"
    cmake -S /usr/src/googletest -B "$build/gtest" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          -DCMAKE_TOOLCHAIN_FILE="$build/toolchain.cmake" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
          -DCMAKE_INSTALL_PREFIX="$build/gtest/install" >/dev/null
    cmake --build "$build/gtest" >/dev/null
    cmake --install "$build/gtest" >/dev/null

    step "$arch: library and tests"
    cmake -S . -B "$build/pyvelk" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          -DCMAKE_TOOLCHAIN_FILE="$build/toolchain.cmake" -DPYVELK_WERROR=ON \
          -DPYVELK_BUILD_MODULE=OFF -DPYVELK_BUILD_BENCH=OFF \
          -DGTest_DIR="$build/gtest/install/lib/cmake/GTest" >/dev/null
    cmake --build "$build/pyvelk"
    mapfile -t programs < <(find "$build/pyvelk/tests/cpp" -maxdepth 1 -type f -name 'test_*' -executable | sort)
    if [ ${#programs[@]} -eq 0 ]; then
        echo "no test programs in $build/pyvelk/tests/cpp" >&2
        exit 1
    fi
    for program in "${programs[@]}"; do
        if ! file -L "$program" | sed 's/ /_/g' | grep -Eq "$elf"; then
            echo "$program is not an $arch program: $(file -L "$program")" >&2
            exit 1
        fi
    done

    # Each program runs whole in one qemu process, not one process per test
    # as CTest would: qemu translates code when it first runs, so a fresh
    # process per test paid that again in every exchange, next to the 10 ms
    # wait for an answer, and took five times as long.
    echo "left out under qemu-user, run in every native build: $QEMU_SKIP"
    failed=()
    for program in "${programs[@]}"; do
        step "$arch: $(basename "$program") under $qemu"
        log="$build/$(basename "$program").log"
        if ! "$qemu" -L "/usr/$triple" "$program" --gtest_brief=1 --gtest_filter="-$QEMU_SKIP" | tee "$log"; then
            failed+=("$(basename "$program")")
        elif ! grep -Eq '^\[==========\] [1-9][0-9]* tests? from .* ran\.' "$log"; then
            echo "$(basename "$program") ran no test" >&2
            failed+=("$(basename "$program")")
        fi
    done
    if [ ${#failed[@]} -gt 0 ]; then
        echo "$arch: failed: ${failed[*]}" >&2
        exit 1
    fi
done

step "ARM builds and tests passed"
