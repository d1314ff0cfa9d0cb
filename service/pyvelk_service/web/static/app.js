// The bus service's page: health, bus map and scan, live values with their
// charts (Chart.js), the ask and send form, and the exchange log. What
// changes arrives on the WebSocket /web/live; exchanges go through the
// service's API, POST /v1/{operation}.
"use strict";

const LOG_ROWS = 200;
const TOKEN_KEY = "pyvelk-token";
const RECONNECT_MS = 1000;
// The service sends its health at least once a second: a page that hears
// nothing for this long takes the service for gone, even if the socket
// stays open (a frozen process, a network that drops packets).
const SILENCE_MS = 5000;
// How long the page waits for the service's answer before it tries again.
const CHECK_MS = 5000;
// The name the service's exchange log shows for the page's own exchanges.
const CLIENT_NAME = "web page";
// Readings change at once; charts and the log are drawn at most
// this often, which keeps a busy line from keeping the browser busy.
const DRAW_MS = 250;

const page = {
  token: sessionStorage.getItem(TOKEN_KEY) || "",
  signals: { messages: {}, hints: {}, other: {} },
  values: new Map(),        // name -> {spec, latest, failures, points, marks, run, chart, card}
  history: 600,
  log: [],                  // newest last
  logAddress: null,
  scan: null,
  socket: null,
  heardAt: 0,               // Date.now() when the service was last heard, or the socket opened
  lostAt: null,             // the service's time when the page lost it; null while live
  clockOffset: 0,           // this browser's clock minus the service's, in seconds
};

const $ = (id) => document.getElementById(id);

function element(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, value);
  for (const child of children) node.append(child);
  return node;
}

function hex2(number) { return "0x" + number.toString(16).padStart(2, "0"); }

function clock(seconds) {
  return new Date(seconds * 1000).toLocaleTimeString([], { hour12: false });
}

// Now by the service's clock, which every time the page shows is on.
function serviceNow() { return Date.now() / 1000 - page.clockOffset; }

// "4 s", "2 min 5 s", "3 h 12 min".
function duration(seconds) {
  const whole = Math.max(0, Math.floor(seconds));
  if (whole < 60) return `${whole} s`;
  if (whole < 3600) return `${Math.floor(whole / 60)} min ${whole % 60} s`;
  return `${Math.floor(whole / 3600)} h ${Math.floor(whole / 60) % 60} min`;
}

function ago(seconds) { return duration(serviceNow() - seconds) + " ago"; }

function spaced(hex) { return (hex.match(/../g) || []).join(" "); }

function printable(hex) {
  const bytes = (hex.match(/../g) || []).map((pair) => parseInt(pair, 16));
  return bytes.every((b) => b >= 0x20 && b < 0x7f) && bytes.length
    ? ' "' + String.fromCharCode(...bytes) + '"' : "";
}

function signalText(signal) {
  const message = page.signals.messages[signal];
  return message ? `${signal} (${message})` : signal;
}

// A failed poll's outcome with its meaning; the error's own text where the
// outcome alone does not say what happened.
function outcomeText(outcome, error) {
  if (page.signals.messages[outcome]) return signalText(outcome);
  const other = page.signals.other[outcome];
  if (!other) return error || outcome;
  return outcome === "error" && error ? `${outcome} (${error}): ${other}` : `${outcome}: ${other}`;
}

// The log's error text is "ErrSignal: DSC" for a signal.
function logAnswer(entry) {
  if (entry.error === null) {
    const block = entry.operation === "askData" || entry.operation === "askRaw";
    return block ? spaced(entry.answer) || "an empty block" : entry.answer;
  }
  const signal = entry.error.match(/^ErrSignal: (\w+)$/);
  return signal ? signalText(signal[1]) : entry.error;
}

function headers(extra = {}) {
  const named = { ...extra, "X-Pyvelk-Client": CLIENT_NAME };
  return page.token ? { ...named, Authorization: `Bearer ${page.token}` } : named;
}

// "0x1f" or "31"; null for what is neither.
function parseNumber(text) {
  const trimmed = text.trim().toLowerCase();
  if (/^0x[0-9a-f]+$/.test(trimmed)) return parseInt(trimmed.slice(2), 16);
  if (/^[0-9]+$/.test(trimmed)) return parseInt(trimmed, 10);
  return null;
}

// ---- access and connection -------------------------------------------------

async function start() {
  try {
    const answer = await fetch("/web/signals.json", { signal: AbortSignal.timeout(CHECK_MS) });
    page.signals = await answer.json();
  } catch (error) {
    $("connection").textContent = `the service cannot be reached (${error.message}); trying again…`;
    setTimeout(start, RECONNECT_MS);
    return;
  }
  setUpForms();
  setInterval(watch, 1000);
  await reconnect();
}

async function connectIfAllowed() {
  const answer = await fetch("/v1", { headers: headers(), signal: AbortSignal.timeout(CHECK_MS) });
  if (answer.status === 401) {
    $("access").hidden = false;
    $("connection").textContent = "the service needs its token";
    if (page.token) $("token-result").textContent = "refused: the service did not accept this token";
    $("token").focus();
    return false;
  }
  $("access").hidden = true;
  connect();
  return true;
}

function connect() {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const query = page.token ? "?token=" + encodeURIComponent(page.token) : "";
  const socket = new WebSocket(`${scheme}//${location.host}/web/live${query}`);
  const before = page.socket;
  page.socket = socket;
  before?.close();          // its close is no loss: it is no longer the page's
  page.heardAt = Date.now();
  socket.onmessage = (event) => {
    if (page.socket !== socket) return;
    page.heardAt = Date.now();
    receive(JSON.parse(event.data));
  };
  socket.onclose = () => { if (page.socket === socket) lose(); };
}

// The service is gone: say since when, mark what the page shows as stale,
// and try again until it is back.
function lose(since = serviceNow()) {
  const socket = page.socket;
  page.socket = null;
  socket?.close();
  if (page.lostAt === null) {
    page.lostAt = since;
    showOutage();
  }
  $("connection").textContent = "connection lost; connecting again…";
  setTimeout(reconnect, RECONNECT_MS);
}

async function reconnect() {
  try {
    await connectIfAllowed();
  } catch {
    lose();
  }
}

// Once a second: notice a silent service, and keep the ages of stale readings current.
function watch() {
  if (page.socket && Date.now() - page.heardAt > SILENCE_MS) lose(page.heardAt / 1000 - page.clockOffset);
  if (page.lostAt !== null) showOutage();
}

function receive(message) {
  if (message.hello) {
    const hello = message.hello;
    // Everything afresh: what the page showed before is replaced, not merged.
    page.lostAt = null;
    $("connection").textContent = "live";
    showHealth(hello.health);
    page.history = hello.history;
    setUpValues(hello.values);
    page.log = hello.log.slice(-LOG_ROWS);
    showLog();
    showScan(hello.scan);
  } else if (message.batch) {
    const batch = message.batch;
    for (const update of batch.values) takeValue(update);
    if (batch.log.length) takeLog(batch.log);
    if (batch.health) showHealth(batch.health);
    // The map is small: its readings change with the cards'.
    if (batch.values.length) showMap();
    if (batch.values.length || batch.log.length) drawSoon();
  } else if (message.scan) {
    showScan(message.scan);
  }
}

// ---- health ----------------------------------------------------------------

function showHealth(health) {
  page.clockOffset = Date.now() / 1000 - health.time;
  $("health-device").textContent = `${health.device} at ${health.rate} kbit/s`;
  const state = $("health-state");
  if (health.state.state === "open") {
    state.textContent = "open";
    state.className = "";
  } else {
    state.textContent = `${health.state.state}: ${health.state.reason || "closed"}; retrying every second`;
    state.className = "unavailable";
  }
  $("health-rate").textContent = health.exchanges_per_s.toFixed(1);
  $("health-queue").textContent = String(health.queue);
  $("health-version").textContent = health.version;
}

function showOutage() {
  const state = $("health-state");
  state.textContent = `service unreachable since ${clock(page.lostAt)}`;
  state.className = "unavailable";
  $("health-rate").textContent = "–";
  $("health-queue").textContent = "–";
  for (const value of page.values.values()) showValue(value);
  showMap();
  noteLog();
  if (page.scan?.running) $("scan-status").textContent = "the service is unreachable: the scan's progress is unknown";
}

// ---- live values -----------------------------------------------------------

function setUpValues(records) {
  for (const value of page.values.values()) value.chart?.destroy();
  page.values.clear();
  const list = $("value-list");
  list.replaceChildren();
  $("values-empty").hidden = records.length > 0;
  for (const record of records) {
    const value = { spec: record, latest: null, failures: { ...record.failures }, points: [], marks: [],
                    run: null, chart: null, card: valueCard(record) };
    page.values.set(record.name, value);
    list.append(value.card.root);
    for (const update of record.history) takePoint(value, update);
    value.latest = record.latest;
    if (record.kind !== "data") value.chart = makeChart(value);
    showValue(value);
  }
  showMap();
}

function valueCard(record) {
  const id = "value-" + record.name.replace(/[^A-Za-z0-9_-]/g, "_");
  const reading = element("p", { class: "reading", id: id + "-reading" }, "–");
  const outcome = element("p", { class: "outcome", id: id + "-outcome" });
  const failures = element("p", { class: "failures", id: id + "-failures" });
  const where = element("p", { class: "where" },
    `${hex2(record.address)} command ${hex2(record.command)}, ${record.kind}, every ${record.interval} s`);
  const root = element("article", { class: "card", id, "aria-labelledby": id + "-name" },
    element("h3", { id: id + "-name" }, record.name), where, reading, outcome, failures);
  let canvas = null;
  if (record.kind !== "data") {
    canvas = element("canvas", { role: "img", id: id + "-chart",
      "aria-label": `${record.name}: its recent history; a cross and a bar under it mark each run of failed polls` });
    root.append(element("div", { class: "chart" }, canvas));
  }
  return { root, reading, outcome, failures, canvas };
}

// Each run of failed polls is three points of the marks' line: its start,
// which carries the cross and what the run holds, its end, and a null that
// breaks the line before the next run. One mark per run, however long, keeps
// an outage from piling crosses into a blot.
const MARK_Y = 0.05;

function takePoint(value, update) {
  const last = value.points[value.points.length - 1];
  if (last && update.time * 1000 <= last.x) return;    // already had it
  const x = update.time * 1000;
  if (update.outcome === "ok") {
    value.points.push({ x, y: typeof update.value === "number" ? update.value : null });
    value.run = null;
  } else {
    // A failed poll breaks the line (spanGaps is off).
    value.points.push({ x, y: null });
    if (value.run === null) {
      value.run = { start: { x, y: MARK_Y, count: 0, kinds: {}, until: x }, end: { x, y: MARK_Y }, gap: { x, y: null } };
      value.marks.push(value.run.start, value.run.end, value.run.gap);
    }
    const { start, end, gap } = value.run;
    start.count += 1;
    start.kinds[update.outcome] = (start.kinds[update.outcome] || 0) + 1;
    start.until = end.x = gap.x = x;
  }
  if (value.points.length > page.history) {
    value.points.splice(0, value.points.length - page.history);
    const first = value.points[0].x;
    while (value.marks.length && value.marks[1].x < first) value.marks.splice(0, 3);
    if (value.marks.length && value.marks[0].x < first) value.marks[0].x = first;
  }
}

function takeValue(update) {
  const value = page.values.get(update.name);
  if (!value) return;
  const last = value.points[value.points.length - 1];
  if (last && update.time * 1000 <= last.x) return;
  takePoint(value, update);
  value.latest = update;
  if (update.outcome !== "ok") value.failures[update.outcome] = (value.failures[update.outcome] || 0) + 1;
  showValue(value);
}

function readingText(spec, update) {
  if (!update) return "–";
  if (update.value === null) return "no value";
  if (spec.kind === "data") return spaced(update.value) + printable(update.value);
  // The service rounds a scaled value to its scale's decimals: shown as it comes.
  return spec.unit ? `${update.value} ${spec.unit}` : String(update.value);
}

// A failure kind's count with what the kind means.
function countText(kind, count) {
  const meaning = page.signals.messages[kind] || page.signals.other[kind];
  return meaning ? `${kind} ${count} (${meaning})` : `${kind} ${count}`;
}

function showValue(value) {
  const { card, latest, spec } = value;
  const stale = page.lostAt !== null;
  card.root.classList.toggle("stale", stale);
  card.reading.textContent = readingText(spec, latest);
  const failed = latest && latest.outcome !== "ok";
  if (!latest) {
    card.outcome.textContent = stale ? "stale: not read yet, and the service is unreachable" : "not read yet";
  } else if (stale) {
    card.outcome.textContent = failed
      ? `stale: the last poll failed ${ago(latest.time)}, at ${clock(latest.time)}: ${outcomeText(latest.outcome, latest.error)}`
      : `stale: last read ${ago(latest.time)}, at ${clock(latest.time)}`;
  } else if (!failed) {
    card.outcome.textContent = `read at ${clock(latest.time)}`;
  } else {
    card.outcome.textContent = `poll failed at ${clock(latest.time)}: ${outcomeText(latest.outcome, latest.error)}`;
  }
  card.outcome.className = failed ? "outcome failed" : "outcome";
  const counts = Object.entries(value.failures);
  card.failures.textContent = counts.length
    ? "Failures: " + counts.map(([kind, count]) => countText(kind, count)).join("; ")
    : "Failures: none";
}

function makeChart(value) {
  const unit = value.spec.unit || "";
  return new Chart(value.card.canvas, {
    type: "line",
    data: { datasets: [
      { label: value.spec.name + (unit ? ` (${unit})` : ""), data: value.points, parsing: false,
        spanGaps: false, borderColor: "#1f5fa8", backgroundColor: "#1f5fa8", borderWidth: 2,
        pointRadius: 0, pointHitRadius: 6 },
      { label: "failed polls", data: value.marks, parsing: false, yAxisID: "marks", spanGaps: false,
        pointStyle: "crossRot", borderWidth: 3, borderColor: "#000", backgroundColor: "#000",
        pointRadius: (context) => (context.raw?.count ? 6 : 0),
        pointHitRadius: (context) => (context.raw?.count ? 8 : 0) },
    ] },
    options: {
      animation: false, responsive: true, maintainAspectRatio: false,
      scales: {
        // To the data's own ends: rounded out to whole ticks the axis ran well past the newest poll.
        x: { type: "linear", bounds: "data",
             ticks: { maxTicksLimit: 5, maxRotation: 0, callback: (ms) => clock(ms / 1000) } },
        y: { title: { display: Boolean(unit), text: unit }, grace: "5%" },
        marks: { type: "linear", axis: "y", display: false, min: 0, max: 1 },
      },
      plugins: {
        legend: { labels: { usePointStyle: true, boxHeight: 6 } },
        tooltip: { filter: (item) => item.datasetIndex === 0 || Boolean(item.raw.count),
                   callbacks: { title: (items) => clock(items[0].parsed.x / 1000), label: chartLabel } },
      },
    },
  });
}

function chartLabel(item) {
  if (item.datasetIndex === 0) return `${item.dataset.label}: ${item.formattedValue}`;
  const run = item.raw;
  const kinds = Object.entries(run.kinds).map(([kind, count]) => `${count} × ${kind}`).join(", ");
  return run.count === 1 ? `a failed poll: ${kinds}`
    : `${run.count} failed polls until ${clock(run.until / 1000)}: ${kinds}`;
}

function drawCharts() {
  for (const value of page.values.values()) value.chart?.update("none");
}

let drawing = null;

function drawSoon() {
  if (drawing !== null) return;
  drawing = setTimeout(() => {
    drawing = null;
    drawCharts();
    drawLog();
  }, DRAW_MS);
}

// ---- bus map and scan ------------------------------------------------------

// The probe is a request no module knows: any answer, a signal too, means a module is there.
function scanAnswer(found) {
  if (found.signal) return "a module answered " + signalText(found.signal);
  if (found.error) return "something answered, but unreadably: " + found.error;
  return "a module answered data " + spaced(found.answer);
}

function showMap() {
  const rows = new Map();
  for (const found of page.scan?.found || []) rows.set(found.address, { found, values: [] });
  for (const value of page.values.values()) {
    const address = value.spec.address;
    if (!rows.has(address)) rows.set(address, { found: null, values: [] });
    rows.get(address).values.push(value);
  }
  const body = $("map-table").tBodies[0];
  body.replaceChildren();
  const scanned = page.scan && page.scan.started !== null;
  for (const address of [...rows.keys()].sort((a, b) => a - b)) {
    const { found, values } = rows.get(address);
    const answer = found ? scanAnswer(found) : (scanned ? "no answer to the last scan" : "not scanned yet");
    const stale = page.lostAt === null ? "" : " (stale)";
    const polled = values.map((value) => `${value.spec.name} = ${readingText(value.spec, value.latest)}${stale}`)
      .join("; ") || "–";
    body.append(element("tr", { "data-address": String(address) },
      element("td", {}, `${hex2(address)} (${address})`), element("td", {}, answer),
      element("td", { class: stale ? "stale" : "" }, polled)));
  }
}

function showScan(scan) {
  page.scan = scan;
  const progress = $("scan-progress");
  const status = $("scan-status");
  $("scan-start").disabled = scan.running;
  $("scan-cancel").disabled = !scan.running;
  if (scan.started === null) {
    status.textContent = "no scan yet";
  } else {
    progress.max = scan.total;
    progress.value = scan.scanned;
    const span = `${hex2(scan.first)} to ${hex2(scan.last)}`;
    const found = scan.found.length === 1 ? "1 module found" : `${scan.found.length} modules found`;
    if (scan.running) {
      status.textContent = `scanning ${span}: ${scan.scanned} of ${scan.total} addresses, ${found}`;
    } else if (scan.error) {
      status.textContent = `scan stopped after ${scan.scanned} of ${scan.total} addresses: ${scan.error}`;
    } else if (scan.cancelled) {
      status.textContent = `scan cancelled after ${scan.scanned} of ${scan.total} addresses, ${found}`;
    } else {
      status.textContent = `scan done: ${found} in ${scan.total} addresses (${span}) at ${clock(scan.finished)}`;
    }
  }
  showMap();
}

async function startScan(event) {
  event.preventDefault();
  const first = parseNumber($("scan-first").value);
  const last = parseNumber($("scan-last").value);
  if (first === null || last === null || first > 255 || last > 255) {
    $("scan-status").textContent = "give the addresses as numbers 0 to 255 (0x00 to 0xff)";
    return;
  }
  const answer = await fetch("/web/scan", { method: "POST", headers: headers({ "Content-Type": "application/json" }),
                                            body: JSON.stringify({ first, last }) });
  if (answer.status === 202) showScan(await answer.json());
  else $("scan-status").textContent = "scan refused: " + await refusal(answer);
}

async function cancelScan() {
  const answer = await fetch("/web/scan/cancel", { method: "POST", headers: headers() });
  if (!answer.ok) $("scan-status").textContent = "cancel refused: " + await refusal(answer);
}

async function refusal(answer) {
  let detail = `HTTP ${answer.status}`;
  try {
    const body = await answer.json();
    if (typeof body.detail === "string") detail = body.detail;
    else if (Array.isArray(body.detail)) detail = body.detail.map((item) => item.msg).join("; ");
    else if (body.error) detail = body.error.message;
  } catch { /* not JSON: the status says it */ }
  return `${detail} (${answer.status})`;
}

// ---- ask and send ----------------------------------------------------------

const FIELDS = {
  askByte: ["address", "command"], askWord: ["address", "command"], askLong: ["address", "command"],
  askData: ["address", "command"], askRaw: ["data"], sendSimpleCommand: ["address", "command"],
  sendByteCommand: ["address", "command", "argument"], sendWordCommand: ["address", "command", "argument"],
  sendData: ["address", "data"],
};

function showFields() {
  const wanted = FIELDS[$("ask-operation").value];
  for (const node of document.querySelectorAll("#ask-form [data-for]")) {
    const shown = wanted.includes(node.dataset.for);
    node.hidden = !shown;
    if (node.tagName === "INPUT") node.required = shown;
  }
}

function askBody(operation) {
  const body = {};
  for (const field of FIELDS[operation]) {
    const text = $("ask-" + field).value;
    if (field === "data") {
      const hex = text.replace(/[\s:]/g, "").replace(/^0x/i, "");
      if (!/^([0-9a-fA-F]{2})*$/.test(hex)) throw new Error("give the bytes in hex, two digits each: 05 10");
      body.data = hex.toLowerCase();
    } else {
      const number = parseNumber(text);
      if (number === null) throw new Error(`${field}: give a number, 0x10 or 16`);
      body[field] = number;
    }
  }
  return body;
}

function showAnswer(parts, failed) {
  const result = $("ask-result");
  result.replaceChildren(...parts);
  result.className = failed ? "answer failed" : "answer";
}

function answerParts(status, answer) {
  const verdict = (text) => element("p", { class: "verdict", id: "ask-verdict" }, text);
  if (answer.error) {
    const error = answer.error;
    if (error.type === "ErrSignal") {
      const hint = page.signals.hints[error.message];
      return [verdict(signalText(error.message)), element("p", {}, hint || "the module answered with a signal")];
    }
    const why = status === 503 ? "the device is unavailable" : status === 422 ? "not sent" : error.type;
    return [verdict(why), element("p", {}, error.message)];
  }
  if (answer.data !== undefined && answer.data !== null) {
    const text = answer.data.length ? spaced(answer.data) + printable(answer.data) : "an empty block";
    return [verdict(text), element("p", {}, `${answer.data.length / 2} bytes`)];
  }
  if (answer.outcome) {
    const meaning = answer.outcome === "DONE" ? "the module carried it out"
      : answer.outcome === "BUSY" ? "the module is busy (ACW): not carried out; try again later"
      : `result code ${answer.result}`;
    return [verdict(answer.outcome), element("p", {}, meaning)];
  }
  return [verdict(String(answer.result)), element("p", { class: "hex" }, "0x" + answer.result.toString(16))];
}

async function ask(event) {
  event.preventDefault();
  const operation = $("ask-operation").value;
  let body;
  try {
    body = askBody(operation);
  } catch (error) {
    showAnswer([element("p", { class: "verdict", id: "ask-verdict" }, "not sent"), element("p", {}, error.message)], true);
    return;
  }
  $("ask-submit").disabled = true;
  try {
    const answer = await fetch("/v1/" + operation, {
      method: "POST", headers: headers({ "Content-Type": "application/json" }), body: JSON.stringify(body) });
    if (answer.status === 401) {
      showAnswer([element("p", { class: "verdict", id: "ask-verdict" }, "refused (401)"),
                  element("p", {}, "the service did not accept the token; give it above")], true);
      $("access").hidden = false;
    } else if (answer.status === 200 || answer.status === 503 || (await peekError(answer))) {
      const reply = await answer.json();
      showAnswer(answerParts(answer.status, reply), Boolean(reply.error));
    } else {
      showAnswer([element("p", { class: "verdict", id: "ask-verdict" }, "not sent"),
                  element("p", {}, await refusal(answer))], true);
    }
  } catch (error) {
    showAnswer([element("p", { class: "verdict", id: "ask-verdict" }, "no answer from the service"),
                element("p", {}, String(error))], true);
  } finally {
    $("ask-submit").disabled = false;
  }
}

// A 422 of the module's own (a block too long) carries the exchange's error object.
async function peekError(answer) {
  if (answer.status !== 422) return false;
  const body = await answer.clone().json().catch(() => ({}));
  return Boolean(body.error);
}

// ---- exchange log ----------------------------------------------------------

function takeLog(entries) {
  page.log.push(...entries);
  if (page.log.length > LOG_ROWS) page.log.splice(0, page.log.length - LOG_ROWS);
}

function logShown(entry) {
  return page.logAddress === null || entry.address === page.logAddress;
}

function logRow(entry) {
  return element("tr", {},
    element("td", {}, clock(entry.time)), element("td", {}, entry.client), element("td", {}, entry.operation),
    element("td", { class: "hex" }, spaced(entry.request)), element("td", {}, logAnswer(entry)),
    element("td", {}, (entry.duration * 1000).toFixed(2) + " ms"));
}

let logNewest = -1;      // the sequence of the newest entry drawn

function showLog() {
  const rows = page.log.filter(logShown).slice(-LOG_ROWS).reverse().map(logRow);
  $("log-table").tBodies[0].replaceChildren(...rows);
  logNewest = page.log.length ? page.log[page.log.length - 1].sequence : -1;
  noteLog();
}

// Only the new rows: a busy line would otherwise rebuild the table each turn.
function drawLog() {
  const fresh = page.log.filter((entry) => entry.sequence > logNewest && logShown(entry));
  if (page.log.length) logNewest = page.log[page.log.length - 1].sequence;
  if (!fresh.length) return;
  const body = $("log-table").tBodies[0];
  body.prepend(...fresh.slice(-LOG_ROWS).reverse().map(logRow));
  while (body.rows.length > LOG_ROWS) body.lastChild.remove();
  noteLog();
}

function noteLog() {
  const shown = $("log-table").tBodies[0].rows.length;
  const which = page.logAddress === null ? "" : ` with ${hex2(page.logAddress)}`;
  const until = page.lostAt === null ? "" : ` before the service became unreachable at ${clock(page.lostAt)}`;
  $("log-note").textContent = `the last ${shown} exchanges${which}${until}, newest first`;
}

async function filterLog(event) {
  event.preventDefault();
  const text = $("log-address").value.trim();
  if (text === "") return clearLog();
  const address = parseNumber(text);
  if (address === null || address > 255) {
    $("log-note").textContent = "give the address as a number 0 to 255 (0x00 to 0xff)";
    return;
  }
  page.logAddress = address;
  // The service keeps more than the page: take that address's last exchanges from it.
  const answer = await fetch(`/v1/log?address=${address}&limit=${LOG_ROWS}`, { headers: headers() });
  if (answer.ok) {
    const older = await answer.json();
    const newest = older.length ? older[older.length - 1].sequence : -1;
    page.log = older.concat(page.log.filter((entry) => entry.sequence > newest)).slice(-LOG_ROWS * 2);
  }
  showLog();
}

function clearLog() {
  page.logAddress = null;
  $("log-address").value = "";
  showLog();
}

// ---- forms -----------------------------------------------------------------

function setUpForms() {
  $("token-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    page.token = $("token").value.trim();
    sessionStorage.setItem(TOKEN_KEY, page.token);
    $("token-result").textContent = "";
    await reconnect();
  });
  $("scan-form").addEventListener("submit", startScan);
  $("scan-cancel").addEventListener("click", cancelScan);
  $("ask-operation").addEventListener("change", showFields);
  $("ask-form").addEventListener("submit", ask);
  $("log-form").addEventListener("submit", filterLog);
  $("log-clear").addEventListener("click", clearLog);
  showFields();
}

start();
