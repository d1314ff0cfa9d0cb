"""docs/behaviour.md against the code: the numbers of the late-answer rule,
the probe the tool sends and the message of a held device."""

import re
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
TEXT = (REPO / "docs" / "behaviour.md").read_text(encoding="utf-8")
# Without code blocks, whitespace joined: a sentence broken across lines
# still matches.
PROSE = re.sub(r"\s+", " ", re.sub(r"^```.*?^```$", "", TEXT, flags=re.S | re.M))


def source(path):
    return (REPO / path).read_text(encoding="utf-8")


def link_setting(pattern, path):
    (value,) = re.findall(pattern, source(path))
    return int(value)


def section(heading):
    start = PROSE.index(f"## {heading} ")
    end = PROSE.find(" ## ", start + 3)
    return PROSE[start:] if end < 0 else PROSE[start:end]


def test_the_late_answer_rule_is_the_link_s():
    wait = link_setting(r"constexpr int replyWaitMs = (\d+);", "exchange/tty.cpp")
    quiet = link_setting(r"std::chrono::milliseconds quietTime\{(\d+)\};", "exchange/exchange.h")
    limit = link_setting(r"std::chrono::milliseconds quietLimit\{(\d+)\};", "exchange/exchange.h")
    text = section("One device, several users")
    assert {int(value) for value in re.findall(r"quiet for (\d+) ms", text)} == {quiet}
    assert int(re.search(r"quiet for \d+ ms within (\d+) ms", text).group(1)) == limit
    assert int(re.search(r"starts up to (\d+) ms later", text).group(1)) == quiet
    assert int(re.search(r"if the program spent those (\d+) ms elsewhere", text).group(1)) == quiet
    after_giving_up, after_request = re.search(
        r"An answer later than (\d+) ms after the link gave up on it, (\d+) ms after its request", text).groups()
    assert (int(after_giving_up), int(after_request)) == (quiet, wait + quiet)
    assert int(re.search(r"within the (\d+) ms wait", text).group(1)) == wait


def test_the_probe_is_the_one_the_tool_sends():
    from pyvelk_cli.scan import probe_request

    (shown,) = re.findall(r"the request `ADDRESS ((?:[0-9a-f]{2} ?)+)`", section("The tool"))
    assert bytes.fromhex(shown) == probe_request(0)[1:]


def test_a_held_device_is_told_as_the_tool_tells_it(monkeypatch):
    from pyvelk_cli import link
    from pyvelk_cli.errors import DeviceError
    from pyvelk_service import devicelock

    (line,) = [line.strip() for line in TEXT.splitlines() if " is in use by " in line]
    device, pid, command = re.fullmatch(r"pyvelk: (\S+) is in use by pid (\d+) \((.*?)\);.*", line).groups()

    def held(path):
        raise devicelock.DeviceInUse(path, devicelock.Holder(int(pid), command))

    monkeypatch.setattr(devicelock, "DeviceLock", held)
    with pytest.raises(DeviceError) as refused:
        link.lock_device(device)
    assert line == f"pyvelk: {refused.value.message}"
