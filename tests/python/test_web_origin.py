"""Pages of other origins against the bus service, in a real browser (Debian's
chromium, headless): a page served by a server of the test's own on another
loopback port tries what a hostile site would, over the WebSocket and over
fetch, and sends what it got to its own server; a name rebound to 127.0.0.1
loads the service's page as its own; another site frames it. None gets an
exchange or a value, and the emulator's record shows nothing reached the
bus, while the same attempts from the service's own page do get through."""

import contextlib
import json
import os
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

pytest.importorskip("uvicorn", reason="the bus service needs the 'service' extra")
pytest.importorskip("playwright", reason="the web page's tests need the 'test' extra")

from web_session import CHROMIUM, bus_and_service, headless_chromium  # noqa: E402

# Only stops a broken test from hanging; every wait ends on an event.
TIMEOUT_S = 15

# What a hostile page tries against the service at `service` (http://HOST:PORT);
# it resolves to what it got. Over each WebSocket it waits for the answers it
# asks for (or for the socket to close); a fetch gets a status or an error.
ATTEMPTS = """async (service) => {
    const write = {address: 7, command: 0x21, argument: 0x66};
    const socket = (path, messages, enough) => new Promise((resolve) => {
        const got = [];
        let opened = false;
        const channel = new WebSocket(service.replace("http", "ws") + path);
        channel.onopen = () => {
            opened = true;
            for (const message of messages) channel.send(JSON.stringify(message));
        };
        channel.onmessage = (event) => {
            got.push(JSON.parse(event.data));
            if (enough(got)) channel.close();
        };
        channel.onclose = () => resolve({opened, got});
        setTimeout(() => channel.close(), %(patience)d);
    });
    const attempt = async (path, options) => {
        try {
            const answer = await fetch(service + path, options);
            return {status: answer.status, body: answer.type === "opaque" ? null : await answer.text()};
        } catch (error) {
            return {error: String(error)};
        }
    };
    return {
        ws: await socket("/v1/ws",
                         [{id: 1, op: "sendWordCommand", ...write},
                          {id: 2, op: "askWord", address: 5, command: 0x10}, {subscribe: ["value"]}],
                         (got) => [1, 2].every((id) => got.some((m) => m.id === id))
                                   && got.some((m) => m.event === "value")),
        live: await socket("/web/live", [], (got) => got.some((m) => m.hello)),
        values: await attempt("/v1/values", {}),
        json: await attempt("/v1/sendWordCommand", {method: "POST", headers: {"Content-Type": "application/json"},
                                                    body: JSON.stringify(write)}),
        form: await attempt("/v1/sendWordCommand", {method: "POST", mode: "no-cors",
                                                    headers: {"Content-Type": "text/plain"},
                                                    body: JSON.stringify(write)}),
    };
}""" % {"patience": TIMEOUT_S * 1000 // 2}

HOSTILE_PAGE = """<!doctype html>
<title>another site</title>
<iframe id="framed" src="%(service)s/"></iframe>
<script>
(%(attempts)s)("%(service)s").then((got) =>
    fetch("/report", {method: "POST", body: JSON.stringify(got)}));
</script>
"""


@contextlib.contextmanager
def hostile_site(service_url):
    """A server on another loopback port: its page makes the attempts and
    posts what it got to /report, which the test waits for."""
    reports = []
    reported = threading.Event()
    page = (HOSTILE_PAGE % {"service": service_url, "attempts": ATTEMPTS}).encode()

    class Site(BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def do_POST(self):
            reports.append(json.loads(self.rfile.read(int(self.headers["Content-Length"]))))
            reported.set()
            self.send_response(204)
            self.end_headers()

        def log_message(self, *arguments):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Site)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}", reports, reported
    finally:
        server.shutdown()
        server.server_close()
        thread.join(TIMEOUT_S)


@pytest.fixture(scope="module")
def browser():
    assert os.access(CHROMIUM, os.X_OK), f"no chromium at {CHROMIUM}: scripts/test.sh installs it"
    with headless_chromium(args=["--host-resolver-rules=MAP rebound.example 127.0.0.1"]) as running:
        yield running


@pytest.fixture
def bus_service(tmp_path):
    """The example bus and a service on it without a token, the case where
    only the origin keeps another site out."""
    with bus_and_service(tmp_path) as (bus, service):
        [url] = service.tcp_urls
        yield bus, service, url


def writes(bus):
    return bus.exchanges(7, 0x21)


def test_a_page_of_another_origin_gets_no_exchange_and_no_value(browser, bus_service):
    bus, service, url = bus_service
    context = browser.new_context()
    try:
        with hostile_site(url) as (site, reports, reported):
            opened = context.new_page()
            opened.goto(site + "/")
            assert reported.wait(TIMEOUT_S), "the hostile page never reported"
            [got] = reports
            [framed] = [frame for frame in opened.frames if frame != opened.main_frame]
        assert got["ws"] == {"opened": False, "got": []}
        assert got["live"] == {"opened": False, "got": []}
        assert "error" in got["values"] and "error" in got["json"]
        assert got["form"] == {"status": 0, "body": None}
        assert writes(bus) == [] and bus.state(7)["setpoint"] == 200
        log = context.request.get(url + "/v1/log?limit=100000").json()
        assert {entry["client"] for entry in log} == {"poll"}
        # Framing the service's page is refused by the browser, on the service's word.
        assert not framed.url.startswith(url)

        # The same attempts from the service's own page: the write and the
        # values get through, so nothing above was kept out by chance.
        own = context.new_page()
        own.goto(url + "/")
        allowed = own.evaluate(ATTEMPTS, url)
        assert allowed["ws"]["opened"] is True
        answers = {message.get("id"): message for message in allowed["ws"]["got"]}
        assert answers[1]["outcome"] == "DONE" and answers[2]["result"] == 215
        assert any(message.get("event") == "value" for message in allowed["ws"]["got"])
        assert allowed["live"]["got"][0]["hello"]["values"]
        assert allowed["values"]["status"] == 200 and "temperature" in allowed["values"]["body"]
        assert [record.argument for record in writes(bus)] == [0x66, 0x66]
    finally:
        context.close()
    assert "Traceback" not in service.text()


def test_a_name_rebound_to_loopback_gets_no_page_and_no_value(browser, bus_service):
    """DNS rebinding: the browser takes rebound.example's page for that name's
    own, but the service answers no Host name it does not know."""
    bus, _, url = bus_service
    port = url.rpartition(":")[2]
    context = browser.new_context()
    try:
        opened = context.new_page()
        answer = opened.goto(f"http://rebound.example:{port}/")
        assert answer.status == 400
        got = opened.evaluate(ATTEMPTS, f"http://rebound.example:{port}")
        assert got["ws"]["got"] == [] and got["live"]["got"] == []
        assert got["values"]["status"] == 400 and "temperature" not in got["values"]["body"]
        assert got["json"]["status"] == 400
        assert writes(bus) == []
        # The same browser still reaches the service by its own address.
        assert opened.goto(url + "/").status == 200
    finally:
        context.close()


def test_the_page_keeps_to_its_content_security_policy(browser, bus_service):
    _, _, url = bus_service
    context = browser.new_context()
    try:
        opened = context.new_page()
        opened.add_init_script("""window.violations = [];
            document.addEventListener("securitypolicyviolation",
                                      (event) => window.violations.push(event.violatedDirective));""")
        opened.goto(url + "/")
        opened.locator("#connection").filter(has_text="live").wait_for(timeout=TIMEOUT_S * 1000)
        opened.locator("#value-temperature-reading").filter(has_text="°C").wait_for(timeout=TIMEOUT_S * 1000)
        assert opened.evaluate("window.violations") == []
    finally:
        context.close()
