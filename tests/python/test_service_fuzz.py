"""The service's API fuzzed from its own OpenAPI description (schemathesis):
whatever the generated requests, no 5xx and the service keeps serving.

Bounded: a fixed number of examples per operation, so that it runs in CI."""

from pathlib import Path

import httpx
import pytest
import schemathesis
from hypothesis import HealthCheck, given, settings
from schemathesis.checks import not_a_server_error

from emulator_process import start_emulator
from service_process import start_service

EXAMPLE_BUS = Path(__file__).resolve().parents[2] / "examples" / "bus.toml"
EXAMPLES_PER_OPERATION = 25


@pytest.fixture(scope="module")
def running_service(tmp_path_factory):
    directory = tmp_path_factory.mktemp("fuzz")
    link = directory / "bus"
    emulator, _ = start_emulator(EXAMPLE_BUS, "--link", link)
    config = directory / "service.toml"
    config.write_text('[[value]]\nname = "temperature"\naddress = 5\ncommand = 16\nkind = "word"\n'
                      'interval = 0.2\n')
    try:
        service = start_service([link, "--config", config, "--socket", directory / "bus.sock",
                                 "--listen", "127.0.0.1:0"], directory / "service.out")
        try:
            yield service
        finally:
            service.stop()
    finally:
        emulator.terminate()
        emulator.wait(timeout=10)


def test_no_request_gets_a_server_error(running_service):
    [url] = running_service.tcp_urls
    schema = schemathesis.openapi.from_url(f"{url}/v1/openapi.json")
    operations = [result.ok() for result in schema.get_all_operations()]
    assert len(operations) >= 13     # the nine exchanges, the service, values, log, metrics

    for operation in operations:
        @given(case=operation.as_strategy())
        @settings(max_examples=EXAMPLES_PER_OPERATION, deadline=None, database=None,
                  suppress_health_check=list(HealthCheck))
        def no_server_error(case):
            case.call_and_validate(checks=[not_a_server_error])

        no_server_error()
        assert running_service.alive()
    # The generated requests reached the line, not only the validation.
    log = httpx.get(f"{url}/v1/log", params={"limit": 100_000}, timeout=10).json()
    assert sum(entry["client"].startswith("http:") for entry in log) >= 50


def test_the_service_still_serves_after_the_fuzzing(running_service):
    [url] = running_service.tcp_urls
    answer = httpx.post(f"{url}/v1/askWord", json={"address": 5, "command": 16}, timeout=10)
    assert answer.json() == {"operation": "askWord", "result": 215}
