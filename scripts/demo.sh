#!/usr/bin/env bash
# The main job, no hardware needed: sets up .venv with pyvelk, starts the bus
# emulator on examples/bus.toml, runs examples/demo.py against it and stops
# the emulator. Exits non-zero if any step or the demo fails.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"

apt_install g++
make_venv

WORK="$(mktemp -d)"
EMULATOR_PID=""
stop_emulator() {
    if [ -n "$EMULATOR_PID" ]; then
        kill -TERM "$EMULATOR_PID" 2>/dev/null || true
        wait "$EMULATOR_PID" 2>/dev/null || true
        EMULATOR_PID=""
    fi
}
# On success the work directory goes; when a step failed, the emulator's log
# stays for a look and its tail is printed.
cleanup() {
    local status=$?
    stop_emulator
    if [ "$status" -eq 0 ]; then
        rm -rf "$WORK"
    else
        if [ -s "$WORK/emulator.out" ]; then
            echo "== the emulator's log, last 40 lines (all of it in $WORK/emulator.out)" >&2
            tail -n 40 "$WORK/emulator.out" >&2
        fi
        echo "a step failed (exit $status); kept $WORK" >&2
    fi
    exit "$status"
}
trap cleanup EXIT

echo "== starting the emulator on examples/bus.toml"
pyvelk-emulator examples/bus.toml --link "$WORK/bus" -v >"$WORK/emulator.out" 2>&1 &
EMULATOR_PID=$!
for _ in $(seq 100); do
    if grep -qx ready "$WORK/emulator.out"; then
        break
    fi
    if ! kill -0 "$EMULATOR_PID" 2>/dev/null; then
        cat "$WORK/emulator.out" >&2
        echo "the emulator stopped before it was ready" >&2
        exit 1
    fi
    sleep 0.1
done
if ! grep -qx ready "$WORK/emulator.out"; then
    echo "the emulator was not ready within 10 s" >&2
    exit 1
fi
cat "$WORK/emulator.out"

echo "== running examples/demo.py on $WORK/bus"
python examples/demo.py "$WORK/bus"

stop_emulator
echo "== what the emulator saw"
grep '^#' "$WORK/emulator.out"
