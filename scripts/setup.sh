# Shared set-up, sourced by the other scripts: system packages, a Python 3.13
# virtual environment in .venv with pyvelk installed from this checkout.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"

find_python313() {
    local candidate
    for candidate in "$(command -v python3.13 || true)" \
                     "$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")"/versions/3.13*/bin/python3.13; do
        if [ -n "$candidate" ] && [ -x "$candidate" ] && "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
            echo "$candidate"
            return 0
        fi
    done
    echo "no Python 3.13 interpreter found (tried python3.13 on PATH and pyenv versions)" >&2
    return 1
}

# apt_install PACKAGE...: installs whatever of them is missing.
apt_install() {
    local missing=()
    local package
    for package in "$@"; do
        dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "== apt-get install ${missing[*]}"
        if [ "$(id -u)" -eq 0 ]; then SUDO=(); else SUDO=(sudo); fi
        "${SUDO[@]}" apt-get update -qq
        DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}

# make_venv: .venv from Python 3.13, with pyvelk installed from the checkout.
make_venv() {
    if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
        rm -rf "$VENV"
        "$(find_python313)" -m venv "$VENV"
    fi
    "$VENV/bin/python" -m pip install -q --upgrade pip
    "$VENV/bin/python" -m pip install -q cmake ninja "pybind11>=2.13,<3"
    "$VENV/bin/python" -m pip install -q "$ROOT[test]"
    export PATH="$VENV/bin:$PATH"
}
