"""The dashboard's signals, plots, send forms and logging/replay views in
headless Chromium against a real daemon on a simulated analyzer: a plan
made in the page shows the values and units canmatrix decodes (latest view
and the plot's table), frames sent from the form reach python-can over the
simulator's socketcand, the API's refusals show at the field, a double
submit sends once, a transmit task added in the page runs and stops when
removed, logging and replay run from the page (python-can reads the log),
a path outside the project shows the 403, and a DBC unit holding markup
stays text. One simulator, daemon and browser serve the whole module."""
from __future__ import annotations

import json
import logging
import random
import shutil
import subprocess
import textwrap
import time

import pytest

import web_api
from conftest import FIXTURES, SOURCE_DIR, needs_fixtures
from dashboard_support import Browser, check_screenshot
from sandbox import Sandbox

can = pytest.importorskip("can")
canmatrix_formats = pytest.importorskip("canmatrix.formats")
logging.getLogger("canmatrix").setLevel(logging.CRITICAL)

ORIGIN = "http://127.0.0.1:8080"

# Slot 0 (10356/0) carries the plans and the form's frames; slot 1
# (10356/1) sends the frames the plans decode and receives what slot 0
# sends; python-can joins bus A over socketcand.
CONFIG = textwrap.dedent("""\
    socketcand: {port: 29536}
    devices:
      - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: A}]}
    """)

# A unit (and a message) the page must show as text, never as markup.
MARKUP_UNIT = '<img src=x id=inj><b>V</b>'
MARKUP_DBC = textwrap.dedent(f"""\
    VERSION ""

    NS_ :

    BS_:

    BU_: ECU

    BO_ 801 MarkupMsg: 2 ECU
     SG_ Level : 0|16@1+ (0.5,0) [0|30000] "{MARKUP_UNIT}" ECU
    """)

# Collects bus A's frames for argv[1] seconds, or until a line on stdin
# and a second more (for frames still on their way): [[seconds since
# start, id, dlc, hex], ...].
PEER = textwrap.dedent("""\
    import can, json, select, sys, time
    bus = can.Bus(interface="socketcand", channel="A", host="127.0.0.1", port=29536)
    print("joined", flush=True)
    got, t0 = [], time.time()
    end, told = t0 + float(sys.argv[1]), False
    while time.time() < end:
        if not told and select.select([sys.stdin], [], [], 0)[0]:
            told, end = True, min(end, time.time() + 1.0)
        m = bus.recv(max(0.01, min(0.1, end - time.time())))
        if m is not None:
            got.append([round(time.time() - t0, 3), m.arbitration_id, m.dlc, bytes(m.data).hex().upper()])
    print(json.dumps(got), flush=True)
    bus.shutdown()
    """)


class Dash(web_api.WebBench):
    def send(self, *frames):
        """POSTs each (id, hex data) from slot 1, in order."""
        res = self.calls(*[["POST", "/api/v1/messages", {"channel": "10356/1", "id": fid, "data": data}]
                           for fid, data in frames])
        assert all(st == 200 for st, _ in res), res

    def peer(self, seconds):
        p = self.sandbox.popen(["/usr/bin/python3", "-c", PEER, str(seconds)], env=self.env, stdin=subprocess.PIPE)
        assert p.stdout.readline().strip() == "joined"
        return p


def peer_frames(p, stop=False):
    """The peer's frames; with stop, it ends a second after being told
    instead of at its time limit (a bound for a loaded machine, not a
    measuring window)."""
    if stop:
        p.stdin.write("stop\n")
        p.stdin.flush()
    out = json.loads(p.stdout.readline())
    p.wait(timeout=30)
    return out


@pytest.fixture(scope="module")
def dash(tmp_path_factory, zmcli):
    sandbox = Sandbox(tmp_path_factory.mktemp("dashboard") / "sandbox")
    try:
        bench = Dash(sandbox, zmcli, CONFIG)
        root = sandbox.root
        (root / "dbc").mkdir()
        (root / "logs").mkdir()
        shutil.copy(SOURCE_DIR / "examples" / "body.dbc", root / "dbc" / "body.dbc")
        if FIXTURES.is_dir():
            shutil.copy(FIXTURES / "dbc" / "vw_mqb.dbc", root / "dbc" / "vw_mqb.dbc")
        (root / "dbc" / "markup.dbc").write_text(MARKUP_DBC)
        (root.parent / "outside.blf").write_bytes(b"")
        with web_api.stopping(bench):
            web_api.start(bench, "10356/0", "10356/1")
            browser = Browser(sandbox, "forms")
            try:
                # The page's area exactly 1280x800, whatever the window's frame takes.
                browser.run("d.execute_cdp_cmd('Emulation.setDeviceMetricsOverride', "
                            "{'width': 1280, 'height': 800, 'deviceScaleFactor': 1, 'mobile': False})")
                browser.open(ORIGIN + "/#/signals")
                bench.browser = browser
                yield bench
            finally:
                browser.close()
    finally:
        sandbox.close()


def show(b, view):
    b.show(view)
    if view == "plots":
        b.plots_shown = True


CHANNELS = ("10356/0", "10356/1")


def bus_jobs(dash):
    """What this module's tests may leave behind in the daemon: tasks and
    routes per channel, signal plans, and running logging/replay."""
    res = dash.calls(*[["GET", f"/api/v1/tx-tasks?channel={c}"] for c in CHANNELS],
                     *[["GET", f"/api/v1/routes?channel={c}"] for c in CHANNELS],
                     ["GET", "/api/v1/signals"], ["GET", "/api/v1/logging"], ["GET", "/api/v1/replay"])
    assert all(st == 200 for st, _ in res), res
    tasks = {c: [t["task_id"] for t in d.get("tasks", [])] for c, (_, d) in zip(CHANNELS, res[0:2])}
    routes = {c: [r["route_id"] for r in d.get("routes", [])] for c, (_, d) in zip(CHANNELS, res[2:4])}
    plans = [p["plan_id"] for p in res[4][1].get("plans", [])]
    running = {k: res[i][1].get(k, {}).get("state") == "running" for i, k in ((5, "logging"), (6, "replay"))}
    return tasks, routes, plans, running


def assert_quiet(dash):
    """A test that counts frames starts with no task, route or job of an
    earlier one on the bus."""
    tasks, routes, _, running = bus_jobs(dash)
    assert not any(tasks.values()) and not any(routes.values()) and not any(running.values()), \
        (tasks, routes, running)


@pytest.fixture(autouse=True)
def leaves_nothing_behind(dash):
    """After each test, pass or fail: the page's plot series removed and its
    window back to 10 s, and every task, route, plan and logging/replay job
    removed through the API, so that no test sees another's frames."""
    b = dash.browser
    b.plots_shown = False
    yield
    try:
        # Series are added only in the plots view: a test that never showed
        # it left none (and the view is not mounted just to find that out).
        if b.plots_shown:
            show(b, "plots")
            b.run("""
                Select(one("#plot-window")).select_by_value("10")
                def gone():
                    buttons = css("#plot-series button")
                    if buttons:
                        buttons[0].click()
                    return not css("#plot-series button")
                wait(gone, timeout=60, what="the plot series removed")
            """, timeout=90)
    finally:
        tasks, routes, plans, running = bus_jobs(dash)
        calls = [["DELETE", f"/api/v1/tx-tasks/{t}?channel={c}"] for c, ids in tasks.items() for t in ids]
        calls += [["DELETE", f"/api/v1/routes/{r}?channel={c}"] for c, ids in routes.items() for r in ids]
        calls += [["DELETE", f"/api/v1/signals/plans/{p}"] for p in plans]
        calls += [["DELETE", f"/api/v1/{k}"] for k, on in running.items() if on]
        if calls:
            res = dash.calls(*calls)
            assert all(st == 200 for st, _ in res), (calls, res)
        tasks, routes, plans, running = bus_jobs(dash)
        assert not any(tasks.values()) and not any(routes.values()) and not plans and not any(running.values()), \
            (tasks, routes, plans, running)


def fill(b, values, submit=None):
    """Types each {css: text} into its control (cleared first); clicks
    `submit` after."""
    b.run(f"""
        for sel, value in {values!r}.items():
            el = one(sel)
            if el.tag_name == "select":
                wait(lambda: any(o.get_attribute("value") == value for o in el.find_elements(By.TAG_NAME, "option")),
                     what="option " + value + " of " + sel)
                Select(el).select_by_value(value)
            else:
                el.clear()
                if value:
                    el.send_keys(value)
        if {submit!r}:
            one({submit!r}).click()
    """)


def assert_clean(b):
    """No console error, and every request the page made went to its own
    origin (the browser's own chrome:// start page is not the page's)."""
    console, _ = b.logs()
    assert [e for e in console if e["level"] == "SEVERE"] == []
    foreign = [u for u in b.request_urls() if not u.startswith("chrome://") and not u.startswith("data:")
               and not u.startswith(ORIGIN + "/") and not u.startswith("ws://127.0.0.1:8080/")]
    assert foreign == []
    # The views' routes were among them (the check saw the page's traffic).
    assert any(u.startswith(ORIGIN + "/api/v1/signals") for u in b.request_urls())


def no_overflow(b):
    out = b.run("""
        out["doc"] = js("return document.documentElement.scrollWidth")
        out["view"] = js("const v = document.getElementById('view'); return [v.scrollWidth, v.clientWidth]")
    """)
    assert out["doc"] <= 1280, out
    assert out["view"][0] <= out["view"][1], out


def test_every_view_loads_clean_and_fills_the_window(dash):
    b = dash.browser
    for view in ("signals", "plots", "forms", "logging"):
        show(b, view)
        # Each view fetched its lists (channels at least) before the picture.
        b.run("""
            wait(lambda: css("#view select option") or css("#view input[type=checkbox]"), what="the channel lists")
        """)
        check_screenshot(b.screenshot(view))
        no_overflow(b)
    assert_clean(b)


def latest_rows(b):
    return b.run("""
        out["rows"] = js('''return [...document.querySelectorAll("#sig-latest tr[data-signal]")].map((tr) => ({
            signal: tr.dataset.signal, stream: tr.dataset.stream || "",
            value: tr.children[1].dataset.value === undefined ? null : tr.children[1].dataset.value,
            unit: tr.children[2].textContent, unit_elements: tr.children[2].children.length,
            quality: tr.children[3].textContent}))''')
    """)["rows"]


def make_plan(b, path, message):
    show(b, "signals")
    b.run("js(\"document.getElementById('sig-status').textContent = ''\")")
    fill(b, {"#sig-channel": "10356/0", "#sig-path": path, "#sig-message": message}, "#sig-create")
    status = b.run("out['s'] = wait(lambda: one('#sig-status').text, what=\"the plan's answer\")")["s"]
    assert status.startswith("Plan signal-0-"), status


def wait_latest(b, dash, frame, payload, count, timeout=20):
    """Sends payload from slot 1 until the latest table shows canmatrix's
    decode of it for every signal; returns the rows."""
    want = {k: v.phys_value for k, v in frame.decode(payload).items()}
    end = time.time() + timeout
    rows = []
    while time.time() < end:
        rows = latest_rows(b)
        got = {r["signal"]: r for r in rows}
        if len(got) == count and all(
                got[s]["value"] is not None and abs(float(got[s]["value"]) - float(v)) <= 1e-9 * max(1, abs(float(v)))
                for s, v in want.items()):
            return rows
        time.sleep(0.1)
    raise AssertionError(f"latest table {rows} never showed {want}; console {b.logs()[0][-10:]}")


SIGNAL_CASES = [
    pytest.param("dbc/body.dbc", SOURCE_DIR / "examples" / "body.dbc", "EngineData", id="example"),
    pytest.param("dbc/vw_mqb.dbc", FIXTURES / "dbc" / "vw_mqb.dbc", "LWI_01", id="fixture", marks=needs_fixtures),
]


@pytest.mark.parametrize("path,source,message", SIGNAL_CASES)
def test_plan_made_in_the_page_shows_canmatrix_values_in_latest_and_plot(dash, path, source, message):
    b = dash.browser
    frame = canmatrix_formats.loadp_flat(str(source)).frame_by_name(message)
    fid = frame.arbitration_id.id
    rng = random.Random(message)
    payloads = [bytes(rng.randrange(256) for _ in range(frame.size)) for _ in range(8)]
    make_plan(b, path, message)
    # The first frames name the signals; the rows then follow their streams.
    dash.send((fid, payloads[0].hex()))
    count = len(frame.signals)
    b.run(f"""
        wait(lambda: len(css("#sig-latest tr[data-signal]")) == {count}, what="a row per signal")
        wait(lambda: sum(tr.get_attribute("data-stream") == "open" for tr in css("#sig-latest tr[data-signal]"))
             == min({count}, 3), what="the streams")
    """)
    dash.send((fid, payloads[1].hex()))
    rows = wait_latest(b, dash, frame, payloads[1], count)
    units = {s.name: s.unit or "" for s in frame.signals}
    assert {r["signal"]: r["unit"] for r in rows} == units
    assert all(r["quality"] == "good" for r in rows), rows
    check_screenshot(b.screenshot("signals-" + message))
    no_overflow(b)

    # The plot: two of the signals; their samples in the table are
    # canmatrix's values of the frames sent after they were added, in order.
    chosen = [frame.signals[0].name, frame.signals[-1].name] if count > 1 else [frame.signals[0].name]
    show(b, "plots")
    plan_id = b.run(f"""
        out["p"] = wait(lambda: [o.get_attribute("value") for o in css("#plot-plan option")
                                 if o.get_attribute("value").startswith("signal-0-{fid:08x}")], what="the plan")[0]
    """)["p"]
    for name in chosen:
        fill(b, {"#plot-plan": plan_id, "#plot-signal": name}, "#plot-add-signal")
    b.run(f"wait(lambda: len(css('#plot-series li')) >= {len(chosen)}, what='the series')")
    time.sleep(0.5)  # the streams are subscribed (from now)
    later = payloads[2:]
    for p in later:
        dash.send((fid, p.hex()))
        time.sleep(0.05)
    expect = {f"{message}.{n}": [float(frame.decode(p)[n].phys_value) for p in later] for n in chosen}
    got = {}
    end = time.time() + 20
    while time.time() < end:
        rows = b.run("""
            out["r"] = js('''return [...document.querySelectorAll("#plot-rows tr")].map((tr) =>
                [tr.dataset.series, Number(tr.dataset.value), Number(tr.dataset.t), tr.children[3].textContent])''')
        """)["r"]
        got = {}
        for series, value, t, unit in sorted(rows, key=lambda r: r[2]):
            got.setdefault(series, []).append((value, unit))
        if all([x for x, _ in got.get(k, [])[-len(v):]] == pytest.approx(v, rel=1e-9) for k, v in expect.items()):
            break
        time.sleep(0.1)
    for key, values in expect.items():
        tail = got.get(key, [])[-len(values):]
        assert [v for v, _ in tail] == pytest.approx(values, rel=1e-9), (key, got.get(key))
        assert {u for _, u in tail} == {units[key.split(".", 1)[1]]}, (key, tail)
    # Each series' colour is drawn inside the canvas.
    b.run("js(\"document.getElementById('plot-h').scrollIntoView()\"); time.sleep(0.3)")
    info = b.run("""
        out["rect"] = js("const r = document.querySelector('.plot-canvas').getBoundingClientRect(); "
                         "return [r.left, r.top, r.right, r.bottom]")
        out["colours"] = [li.get_attribute("data-colour") for li in css("#plot-series li")]
    """)
    png = b.screenshot("plots-" + message)
    check_screenshot(png)
    from PIL import Image
    img = Image.open(png).convert("RGB")
    left, top, right, bottom = (int(round(x)) for x in info["rect"])
    inside = img.crop((max(0, left), max(0, top), min(1280, right), min(800, bottom)))
    counts = inside.getcolors(1 << 20) or []
    for colour in info["colours"]:
        rgb = tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5))
        n = sum(k for k, c in counts if all(abs(c[i] - rgb[i]) <= 10 for i in range(3)))
        assert n >= 10, f"series colour {colour} not drawn inside the canvas ({n} pixels)"
    no_overflow(b)
    # Clean up for the next case: remove the series.
    b.run("""
        while css("#plot-series button"):
            css("#plot-series button")[0].click()
            time.sleep(0.1)
    """)


def test_send_form_reaches_python_can_refuses_at_the_field_and_sends_once(dash):
    b = dash.browser
    show(b, "forms")
    peer = dash.peer(120)
    fill(b, {"#send-channel": "10356/0", "#send-id": "0x123", "#send-data": "11 22 33"}, "#send-submit")
    b.run("wait(lambda: one('#send-status').text.startswith('Sent 1'), what='the answer')")
    # The API's message at the field it names.
    for typed, message in [("0x12G", "id string must be one complete integer"),
                           ("536870912", "message requires channel, uint32 id, and optional bytes")]:
        fill(b, {"#send-id": typed}, "#send-submit")
        shown = b.run("""
            out["e"] = wait(lambda: one("#send-id-error").text, what="the field's error")
            out["invalid"] = one("#send-id").get_attribute("aria-invalid")
        """)
        assert shown == {"e": message, "invalid": "true"}, typed
    # A double click and two submits in one go: one submission, one frame.
    fill(b, {"#send-id": "0x124", "#send-data": "AA"})
    b.run("""
        from selenium.webdriver.common.action_chains import ActionChains
        ActionChains(d).double_click(one("#send-submit")).perform()
        wait(lambda: one('#send-status').text.startswith('Sent 1'), what='the answer')
    """)
    fill(b, {"#send-id": "0x125"})
    b.run("""
        js("const f = document.getElementById('send-form'); f.requestSubmit(); f.requestSubmit();")
        wait(lambda: one('#send-status').text.startswith('Sent 1'), what='the answer')
    """)
    got = peer_frames(peer, stop=True)
    assert [f[1:] for f in got] == [[0x123, 3, "112233"], [0x124, 1, "AA"], [0x125, 1, "AA"]], got
    # Five submissions (three sent, two refused), five requests, each with
    # its own key.
    _, network = b.logs()
    keys = [{k.lower(): v for k, v in e["headers"].items()}.get("idempotency-key") for e in network
            if e["method"] == "Network.requestWillBeSent" and e["url"] == ORIGIN + "/api/v1/messages"]
    assert len(keys) == 5 and None not in keys and len(set(keys)) == 5, keys


def test_fd_frame_from_the_form_keeps_its_flags_and_length(dash):
    b = dash.browser
    show(b, "forms")
    fill(b, {"#send-channel": "10356/0", "#send-id": "0x1ABCDE", "#send-data": "00 11 22 33 44 55 66 77 88 99 AA BB",
             "#send-count": "2"})
    b.run("""
        for flag in ("ide", "brs", "fdf"):
            if not one("#send-flag-" + flag).is_selected():
                one("#send-flag-" + flag).click()
        one("#send-submit").click()
        wait(lambda: one('#send-status').text.startswith('Sent 2'), what='the answer')
        for flag in ("ide", "brs", "fdf"):
            one("#send-flag-" + flag).click()
    """)
    st, page = dash.call("GET", "/api/v1/messages/history?channel=10356/1&limit=1000")
    assert st == 200
    fd = [(e["id"], e["flags"], e["dlc"], e["data"]) for e in page["events"] if e["id"] == 0x1ABCDE]
    # IDE 1, BRS 4, FDF 8; 12 bytes are DLC 9.
    assert fd == [(0x1ABCDE, 13, 9, "00112233445566778899AABB")] * 2, fd


def test_route_added_in_the_page_is_listed_and_removed(dash):
    b = dash.browser
    show(b, "forms")
    fill(b, {"#route-source": "10356/0", "#route-target": "10356/1", "#route-id": "0x77"}, "#route-add")
    row = b.run("""
        out["r"] = wait(lambda: [[td.text for td in tr.find_elements(By.TAG_NAME, "td")]
                                 for tr in css("#route-rows tr[data-route]")], what="the route row")[0]
        out["s"] = one("#route-status").text
    """)
    st, listed = dash.call("GET", "/api/v1/routes?channel=10356/0")
    assert st == 200 and [(r["source_slot"], r["target_slot"], r["id_value"]) for r in listed["routes"]] == \
        [(0, 1, 0x77)], listed
    r = listed["routes"][0]
    assert row["r"][:5] == [str(r["route_id"]), "0", "1", f"0x{r['id_mask']:X}", "0x77"], row
    assert row["s"] == f"Route {listed['routes'][0]['route_id']} added."
    b.run("""
        css("#route-rows tr[data-route] button")[0].click()
        wait(lambda: not css("#route-rows tr[data-route]"), what="the row to go")
    """)
    st, listed = dash.call("GET", "/api/v1/routes?channel=10356/0")
    assert st == 200 and listed["routes"] == [], listed


def test_task_added_in_the_page_sends_periodically_and_stops_when_removed(dash):
    b = dash.browser
    assert_quiet(dash)
    show(b, "forms")
    fill(b, {"#task-channel": "10356/0", "#task-id": "0x321", "#task-data": "0102", "#task-cycle": "50"},
         "#task-add")
    task = b.run("""
        out["id"] = wait(lambda: css("#task-rows tr[data-task]") and css("#task-rows tr[data-task]")[0]
                         .get_attribute("data-task"), what="the task row")
        out["cells"] = [td.text for td in css("#task-rows tr[data-task]")[0].find_elements(By.TAG_NAME, "td")]
    """)
    assert task["cells"][1:4] == ["0x321", "0", "50"], task
    running = peer_frames(dash.peer(1.0))
    times = [f[0] for f in running if f[1] == 0x321]
    assert len(times) >= 8, running
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert 0.02 < sum(gaps) / len(gaps) < 0.2, gaps
    # The task's frames in the plot: the cycle time and a data byte as slot 1
    # receives them; pause freezes the window, resume moves on, zoom narrows.
    show(b, "plots")
    fill(b, {"#plot-channel": "1", "#plot-frame-id": "0x321", "#plot-what": "cycle"}, "#plot-add-frame")
    fill(b, {"#plot-what": "0"}, "#plot-add-frame")
    rows_js = """js('''return [...document.querySelectorAll("#plot-rows tr")].map((tr) =>
        [tr.dataset.series, Number(tr.dataset.value), Number(tr.children[0].textContent), tr.children[3].textContent])''')"""
    plotted = b.run(f"""
        out["r"] = wait(lambda: (lambda r: len([x for x in r if x[0] == "ch1 0x321 cycle"]) >= 5
                                     and len([x for x in r if x[0] == "ch1 0x321 byte 0"]) >= 5 and r)({rows_js}),
                        timeout=60, what="plotted cycles and bytes")
    """, timeout=120)["r"]
    cycles = [v for s, v, _, u in plotted if s == "ch1 0x321 cycle" and u == "ms"]
    assert len(cycles) >= 5 and 30 < sum(cycles) / len(cycles) < 100, plotted
    assert {v for s, v, _, _ in plotted if s == "ch1 0x321 byte 0"} == {1}, plotted
    frozen = b.run(f"""
        one("#plot-pause").click()
        time.sleep(0.3)
        out["a"] = {rows_js}
        time.sleep(1.0)
        out["b"] = {rows_js}
        out["pressed"] = one("#plot-pause").get_attribute("aria-pressed")
        one("#plot-pause").click()
        out["c"] = wait(lambda: (lambda r: r != out["b"] and r)({rows_js}), timeout=60, what="the table to move on")
    """, timeout=120)
    assert frozen["a"] == frozen["b"] and frozen["pressed"] == "true"
    assert frozen["c"] != frozen["b"]
    # The table follows the window at its next rebuild: every row within
    # the last second then (were the zoom ignored, older rows would stay).
    zoomed = b.run(f"""
        Select(one("#plot-window")).select_by_value("1")
        out["r"] = wait(lambda: (lambda r: r if r and all(-1.0 <= x[2] <= 0 for x in r) else None)({rows_js}),
                        timeout=20, step=0.05, what="the table within the zoomed window")
    """, timeout=60)["r"]
    assert zoomed and all(-1.0 <= t <= 0 for _, _, t, _ in zoomed), zoomed
    b.run("""
        Select(one("#plot-window")).select_by_value("10")
        while css("#plot-series button"):
            css("#plot-series button")[0].click()
            time.sleep(0.1)
    """)
    show(b, "forms")
    b.run("""
        wait(lambda: css("#task-rows tr[data-task] button"), what="the task row").pop(0).click()
        wait(lambda: not css("#task-rows tr[data-task]"), timeout=60, what="the row to go")
    """, timeout=120)
    tasks, _, _, _ = bus_jobs(dash)
    assert not any(tasks.values()), tasks
    time.sleep(0.3)  # frames already on their way when it was removed
    after = peer_frames(dash.peer(1.0))
    assert [f for f in after if f[1] == 0x321] == []


def test_logging_and_replay_run_from_the_page_and_a_path_outside_is_refused(dash):
    b = dash.browser
    assert_quiet(dash)
    show(b, "logging")
    b.run("""
        wait(lambda: css("#log-channels input[value='10356/1']"), what="the channel boxes")
        box = one("#log-channels input[value='10356/1']")
        if not box.is_selected():
            box.click()
    """)
    fill(b, {"#log-path": "logs/page.blf", "#log-format": "blf"}, "#log-start")
    b.run("wait(lambda: one('#log-state tr[data-key=state] td').text == 'running', what='logging running')")
    sent = [(0x2A0 + k, f"{k:02X}" * (k + 1)) for k in range(4)]
    # From slot 0: slot 1 (the logged one) receives them.
    res = dash.calls(*[["POST", "/api/v1/messages", {"channel": "10356/0", "id": fid, "data": data}]
                       for fid, data in sent])
    assert all(st == 200 for st, _ in res), res
    b.run("wait(lambda: int(one('#log-state tr[data-key=message_count] td').text) >= 4, what='the counter')")
    b.run("""
        one("#log-stop").click()
        wait(lambda: one('#log-state tr[data-key=state] td').text == 'stopped', what='logging stopped')
    """)
    with can.BLFReader(str(dash.sandbox.root / "logs" / "page.blf")) as reader:
        logged = [(m.arbitration_id, bytes(m.data).hex().upper()) for m in reader]
    assert logged == [(fid, data) for fid, data in sent], logged

    # Replay of that log from slot 0 reaches python-can.
    peer = dash.peer(120)
    fill(b, {"#replay-channel": "10356/0", "#replay-path": "logs/page.blf", "#replay-speed": "10"}, "#replay-start")
    b.run("wait(lambda: one('#replay-status').text.startswith('Replaying'), what='replay started')")
    b.run("wait(lambda: int(one('#replay-state tr[data-key=sent] td').text) >= 4, what='the replayed count')")
    b.run("""
        one("#replay-stop").click()
        wait(lambda: one('#replay-state tr[data-key=state] td').text == 'stopped', what='replay stopped')
    """)
    got = peer_frames(peer, stop=True)
    assert [(f[1], f[3]) for f in got] == [(fid, data) for fid, data in sent], got

    # Outside the project: the API's 403, as it words it.
    for path_sel, start, status, path, message in [
            ("#log-path", "#log-start", "#log-status", "../outside.asc",
             "403 logging_path_forbidden: logging output must remain inside the ZMCLI project working directory"),
            ("#replay-path", "#replay-start", "#replay-status", "../outside.blf",
             "403 replay_path_forbidden: replay input must remain inside the ZMCLI project working directory")]:
        fill(b, {path_sel: path}, start)
        shown = b.run(f"out['s'] = wait(lambda: one({status!r}).text.startswith('403') and one({status!r}).text,"
                      f" what='the refusal')")["s"]
        assert shown == message
    check_screenshot(b.screenshot("logging"))
    no_overflow(b)


def test_dbc_registered_from_the_page_makes_a_plan_and_an_outside_file_is_refused(dash):
    b = dash.browser
    show(b, "signals")
    fill(b, {"#sig-path": "dbc/body.dbc", "#sig-reg-name": "bodydb"}, "#sig-load")
    status = b.run("out['s'] = wait(lambda: one('#sig-status').text.startswith('Registered') and "
                   "one('#sig-status').text, what='the registration')")["s"]
    assert status == "Registered bodydb (5 messages)."
    fill(b, {"#sig-channel": "10356/0", "#sig-path": "", "#sig-database": "bodydb", "#sig-message": "0x250"},
         "#sig-create")
    plan = b.run("out['s'] = wait(lambda: one('#sig-status').text.startswith('Plan') and one('#sig-status').text, "
                 "what='the plan')")["s"]
    assert plan.startswith("Plan signal-0-00000250-")
    row = b.run("""
        out["r"] = wait(lambda: [[td.text for td in tr.find_elements(By.TAG_NAME, "td")]
                                 for tr in css("#sig-plans tr") if "SeatMotorCmd" in tr.text], what="the plan row")[0]
    """)["r"]
    assert row[1:6] == ["bodydb", "SeatMotorCmd", "0x250", "0", "4"], row
    fill(b, {"#sig-path": "../outside.blf", "#sig-reg-name": ""}, "#sig-load")
    refused = b.run("out['s'] = wait(lambda: one('#sig-status').text.startswith('403') and one('#sig-status').text, "
                    "what='the refusal')")["s"]
    assert refused == "403: database file must remain inside the ZMCLI project working directory"


def test_dbc_unit_holding_markup_renders_as_text(dash):
    b = dash.browser
    make_plan(b, "dbc/markup.dbc", "MarkupMsg")
    dash.send((801, "1027"))
    b.run("wait(lambda: css('#sig-latest tr[data-signal=Level]'), what='the row')")
    rows = wait_latest(b, dash, canmatrix_formats.loadp_flat(str(dash.sandbox.root / "dbc" / "markup.dbc"))
                       .frame_by_name("MarkupMsg"), bytes.fromhex("1027"), 1)
    assert rows[0]["unit"] == MARKUP_UNIT and rows[0]["unit_elements"] == 0, rows
    # Nowhere in the page, the plot's legend and table included.
    show(b, "plots")
    plan = b.run("""
        wait(lambda: [o for o in css("#plot-plan option") if "MarkupMsg" in o.text], what="the plan")
        out["p"] = [o.get_attribute("value") for o in css("#plot-plan option") if "MarkupMsg" in o.text][0]
    """)["p"]
    fill(b, {"#plot-plan": plan})
    b.run("wait(lambda: css('#plot-signal option[value=Level]'), what='the signal')")
    fill(b, {"#plot-signal": "Level"}, "#plot-add-signal")
    dash.send((801, "2040"))
    out = b.run("""
        # The table is rebuilt every half second: read in one script, not row by row.
        wait(lambda: js("return [...document.querySelectorAll('#plot-rows tr')]"
                        ".some((tr) => tr.dataset.series.includes('MarkupMsg'))"), timeout=60, what="a plotted sample")
        out["injected"] = js("return document.querySelectorAll('#inj, #view b, #view img').length")
        out["legend"] = [li.text for li in css(".plot-legend li")]
    """, timeout=120)
    assert out["injected"] == 0, out
    assert any(MARKUP_UNIT in t for t in out["legend"]), out
