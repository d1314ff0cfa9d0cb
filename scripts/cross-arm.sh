#!/usr/bin/env bash
# The exchange library and its GoogleTest suite, pty tests included, built
# for 64-bit ARM (aarch64) and 32-bit ARM with hardware floating point
# (armhf, as on Raspberry Pi OS) and run under qemu-user. zig is the cross
# compiler (scripts/zig.sh), so the cross packages needed are only the
# target's C libraries to run the programs with, which unlike Debian's
# cross compilers do not conflict with the multilib compilers that
# scripts/hardening.sh installs. Build directories are build-cross-*.
# The programs are built against glibc 2.31 (Debian 11, Raspberry Pi OS
# bullseye): the tests' system-call seam needs gettid, new in 2.30.
# Exits non-zero on any failure or when a suite runs no test.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
source "$ROOT/scripts/zig.sh"
cd "$ROOT"

apt_install qemu-user-static libc6-arm64-cross libc6-armhf-cross googletest file

started=$SECONDS
step() {
    echo "== [$((SECONDS - started)) s] $*"
}

step "zig"
ZIG_VENV="$ROOT/build-cross-venv"
zig_venv "$ZIG_VENV"
"$ZIG_VENV/bin/python" -m pip install -q cmake ninja
export PATH="$ZIG_VENV/bin:$PATH"

# arch, zig target, CMake processor, qemu program, target's library root,
# what `file` says of its programs
TARGETS=(
    "aarch64 aarch64-linux-gnu.2.31 aarch64 qemu-aarch64-static /usr/aarch64-linux-gnu ARM_aarch64"
    "armhf arm-linux-gnueabihf.2.31 armv7l qemu-arm-static /usr/arm-linux-gnueabihf 32-bit_LSB.*ARM"
)

for entry in "${TARGETS[@]}"; do
    read -r arch target processor qemu libroot elf <<<"$entry"
    build="$ROOT/build-cross-$arch"
    step "$arch: toolchain ($target)"
    zig_wrappers "$ZIG_VENV" "$build/bin" "$target"
    cat >"$build/toolchain.cmake" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $processor)
set(CMAKE_C_COMPILER "$build/bin/zig-cc")
set(CMAKE_CXX_COMPILER "$build/bin/zig-c++")
set(CMAKE_AR "$build/bin/zig-ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "$build/bin/zig-ranlib" CACHE FILEPATH "")
set(CMAKE_CROSSCOMPILING_EMULATOR "$(command -v "$qemu")" -L "$libroot")
TOOLCHAIN
    # What the target's compiler says of the types that differ from x86-64.
    echo "int main(void){return 0;}" >"$build/probe.c"
    "$build/bin/zig-cc" -dM -E -include time.h "$build/probe.c" \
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
    mapfile -t programs < <(find "$build/pyvelk/tests/cpp" -maxdepth 1 -type f -name 'test_*' -executable)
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

    step "$arch: tests under $qemu"
    ctest --test-dir "$build/pyvelk" --output-on-failure --no-tests=error
done

step "ARM builds and tests passed"
