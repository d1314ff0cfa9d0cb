# Sourced: zig's C/C++ toolchain (from the ziglang package on PyPI) as
# compilers for another glibc or another architecture. zig carries the
# headers and stub libraries of every glibc version and links its own libc++
# statically, so no sysroot is needed to build, and nothing of the build
# machine's libstdc++ ends up in what is built.
# 0.14: later releases carry the termios headers of glibc 2.42, where speed_t
# holds the bit rate itself (B115200 is 115200), but link the older glibc's
# cfgetospeed, which returns the old code (4098): a program built so reads
# back another speed than it set.
ZIGLANG_REQUIREMENT="ziglang==0.14.1"

# zig_venv DIR: a Python 3.13 environment with ziglang in DIR.
zig_venv() {
    if [ ! -x "$1/bin/python" ]; then
        "$(find_python313)" -m venv "$1"
    fi
    "$1/bin/python" -m pip install -q "$ZIGLANG_REQUIREMENT"
    "$1/bin/python" -m ziglang version >/dev/null
}

# zig_wrappers VENV DIR TARGET: zig-cc, zig-c++, zig-ar and zig-ranlib in
# DIR, compiling for TARGET (for example x86_64-linux-gnu.2.17). Build tools
# take a compiler as one program, hence the wrappers.
zig_wrappers() {
    local venv="$1" dir="$2" target="$3" tool
    mkdir -p "$dir"
    for tool in cc c++; do
        printf '#!/bin/sh\nexec "%s" -m ziglang %s -target %s "$@"\n' "$venv/bin/python" "$tool" "$target" \
            >"$dir/zig-$tool"
    done
    for tool in ar ranlib; do
        printf '#!/bin/sh\nexec "%s" -m ziglang %s "$@"\n' "$venv/bin/python" "$tool" >"$dir/zig-$tool"
    done
    chmod +x "$dir"/zig-*
}
