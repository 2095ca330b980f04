"""The dashboard in headless Chromium against a real daemon on simulated
analyzers: the shell and its views load clean (no console error, nothing
from outside the origin), the live trace shows what other nodes put on the
bus with the right fields, pause, filters and gaps; the per-ID view's cycle
times and changed bytes; the channel view's bus states through a bit-rate
mismatch and back; the token flow; markup in outside texts stays text.

One sandbox, daemon and browser serve the whole module (starting Chromium
is the slow part); tests that need a differently started Web service stop
and start it themselves and leave it as they found it."""
from __future__ import annotations

import json
import os
import textwrap

import pytest

import web_api
from dashboard_support import Browser, check_screenshot
from sandbox import Sandbox

ORIGIN = "http://127.0.0.1:8080"

# a: CAN FD on A and B; b: CAN FD on A, classic on B, LIN on L; c's serial
# holds markup, a device text the page must show as text.
SERIAL_C = "<b>1</b>&amp;"
CONFIG = textwrap.dedent("""\
    socketcand: {port: 29536}
    devices:
      - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
      - {name: b, pid: 0x0042, serial: "10357", uid: 5A4D00000002, firmware: 3.1.0.0,
         ports: [{bus: A, cap: 6}, {bus: B, cap: 2}, {bus: L, cap: 1}]}
      - {name: c, pid: 0x5021, serial: "<b>1</b>&amp;", uid: 5A4D00000003, firmware: 2.6.0.0, ports: [{bus: C}]}
    """)


class Bench(web_api.WebBench):
    pass


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    from conftest import build_path
    sb = Sandbox(tmp_path_factory.mktemp("dashboard") / "sandbox")
    zmcli = build_path("cli", "zmcli")
    bench = Bench(sb, zmcli, CONFIG)
    browser = None
    try:
        web_api.start(bench, "10356/0", "10357/0")
        browser = Browser(sb, "dashboard")
        browser.open(ORIGIN + "/")
        yield bench, browser
    finally:
        if browser:
            browser.close()
        bench.run("daemon", "stop")
        sb.close()


def js(browser, expr):
    return browser.run(f"out['v'] = js({expr!r})")["v"]


def trace_rows(browser, wait_for=None, timeout=60):
    """The trace's rows in sight as dicts (cell class → text); with
    wait_for (a JS condition on `rows`) until it holds."""
    return browser.run(f"""
        def rows():
            return js('''return [...document.querySelectorAll('#trace-list .trace-row:not([hidden])')]
                .sort((a, b) => a.dataset.seq - b.dataset.seq)
                .map((r) => Object.assign({{cls: r.className, eid: r.dataset.eid}},
                    Object.fromEntries([...r.children].map((c) => [c.className.slice(2), c.textContent]))))''')
        cond = {wait_for!r}
        if cond:
            out["rows"] = wait(lambda: (lambda r: r if js("const rows = arguments[0]; return " + cond, r) else None)(rows()),
                               timeout={timeout}, what=cond)
        else:
            out["rows"] = rows()
    """, timeout=timeout + 30)["rows"]


def set_filter(browser, **fields):
    """Types the trace filters (channel, id, mask as text; dir, bus as option values)."""
    browser.run(f"""
        for k, v in {fields!r}.items():
            el = one('#trace-f-' + k)
            if el.tag_name == 'select':
                Select(el).select_by_value(v)
            else:
                el.clear()
                if v:
                    el.send_keys(v)
        # The list redraws a little later: rows read before it would be the
        # old filter's.
        wait(lambda: js("return !document.getElementById('trace-list').dataset.pending"), what='the redraw')
    """)


def clear_filters(browser):
    set_filter(browser, channel="", id="", mask="", dir="", bus="")


def test_every_view_loads_clean_and_fits(world):
    bench, browser = world
    views = browser.run("out['ids'] = [a.get_attribute('id')[4:] for a in css('#nav a')]")["ids"]
    assert {"trace", "perid", "channels"} <= set(views), views
    for view in views:
        browser.show(view)
        # Time for the view's first answers (local, a few ms each), then two
        # animation frames for them to be drawn before the picture.
        browser.run("""
            time.sleep(0.3)
            d.execute_async_script("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done))")
        """)
        width = js(browser, "return [document.documentElement.scrollWidth, document.body.scrollWidth]")
        assert max(width) <= 1280, (view, width)
        shot = browser.screenshot(f"view-{view}")
        check_screenshot(shot)
        # Every control carries a name a screen reader can say and is in
        # the tab order.
        unnamed = js(browser, """return [...document.querySelectorAll('#view input, #view select, #view button')]
            .filter((e) => !e.hidden && e.offsetParent !== null).filter((e) =>
            e.tabIndex < 0 || !((e.labels && e.labels.length) || e.getAttribute('aria-label') ||
            e.getAttribute('aria-labelledby') || (e.tagName === 'BUTTON' && e.textContent.trim())))
            .map((e) => e.outerHTML.slice(0, 80))""")
        assert unnamed == [], (view, unnamed)
    browser.assert_clean(ORIGIN)
    # The icon is the page's own SVG: no request for /favicon.ico (its 404
    # would be a console error).
    urls = browser.request_urls()
    assert ORIGIN + "/favicon.svg" in urls and ORIGIN + "/favicon.ico" not in urls
    # The page carries no inline script or handler attribute.
    inline = js(browser, """return [document.querySelectorAll('script:not([src])').length,
        [...document.querySelectorAll('*')].filter((e) => [...e.attributes].some((a) => a.name.startsWith('on'))).length]""")
    assert inline == [0, 0]


def test_a_snippet_answering_late_is_not_taken_for_the_next(world):
    """A snippet that outlives its caller's bound answers later; the next
    call must get its own answer, not that one (else every later test reads
    another snippet's results)."""
    bench, browser = world
    with pytest.raises(AssertionError, match="did not answer"):
        browser.run("time.sleep(1.5); out['who'] = 'late'", timeout=0.5)
    assert browser.run("out['who'] = 'next'") == {"who": "next"}


def test_trace_shows_frames_of_other_nodes_with_their_fields(world):
    bench, browser = world
    browser.show("trace")
    # b's port on A sends to a's (slot 0): a classic standard frame, an FD
    # frame with an extended identifier, bit-rate switch and 64 bytes.
    bench.ok("message", "send", "--channel=10357/0", "--id=0x2A1", "--data=11 22 33")
    fd = bytes(range(64)).hex(" ").upper()
    bench.ok("message", "send", "--channel=10357/0", "--id=0x1ABCDE0", "--flags=ide+fdf+brs", f"--data={fd}")
    # python-can on the same bus over the simulator's socketcand.
    r = bench.python_can(textwrap.dedent("""
        import can
        bus = can.Bus(interface="socketcand", channel="A", host="127.0.0.1", port=PORT)
        bus.send(can.Message(arbitration_id=0x3C4, data=[0xDE, 0xAD], is_extended_id=False))
        bus.send(can.Message(arbitration_id=0x18DAF110, data=[1, 2, 3, 4, 5, 6, 7, 8], is_extended_id=True))
        import time; time.sleep(0.3)
        bus.shutdown()
    """))
    assert r.returncode == 0, r.stderr

    set_filter(browser, channel="0", id="2A1")
    rows = trace_rows(browser, "rows.length >= 1")
    assert [(x["ch"], x["dir"], x["bus"], x["id"], x["flags"], x["dlc"], x["data"]) for x in rows] == \
        [("0", "rx", "can", "2A1", "STD", "3", "11 22 33")]
    set_filter(browser, channel="", id="1ABCDE0")
    rows = trace_rows(browser, "rows.length >= 2")
    got = sorted((x["ch"], x["dir"], x["id"], x["flags"], x["dlc"], x["data"]) for x in rows)
    assert got == [("0", "rx", "01ABCDE0", "EXT FD BRS", "15", fd), ("1", "tx", "01ABCDE0", "EXT FD BRS", "15", fd)]
    set_filter(browser, channel="0", id="3C4")
    rows = trace_rows(browser, "rows.length >= 1")
    assert [(x["id"], x["flags"], x["dlc"], x["data"]) for x in rows] == [("3C4", "STD", "2", "DE AD")]
    set_filter(browser, id="18DAF110")
    rows = trace_rows(browser, "rows.length >= 1")
    assert [(x["id"], x["flags"], x["dlc"], x["data"]) for x in rows] == \
        [("18DAF110", "EXT", "8", "01 02 03 04 05 06 07 08")]
    # Absolute times are the event's timestamp in seconds; relative ones
    # count from the first frame and are never above it.
    absolute = float(rows[0]["time"])
    browser.run("Select(one('#trace-time')).select_by_value('relative')")
    rel = trace_rows(browser, "rows.length >= 1")
    assert 0 <= float(rel[0]["time"]) <= absolute
    browser.run("Select(one('#trace-time')).select_by_value('absolute')")
    clear_filters(browser)


COLUMNS_REUSED = """
    const done = arguments[0];
    Promise.all([import('/app/trace_worker.js'), import('/app/frames.js')]).then(([w, f]) => {
        const frame = (id, data) => {
            const b = new ArrayBuffer(32 + data.length), v = new DataView(b);
            v.setUint32(0, 0x5a4d4631); v.setUint8(4, 1); v.setUint8(5, 1); v.setUint16(8, id & 3);
            v.setUint8(10, data.length); v.setUint32(12, id); v.setUint32(20, id); v.setUint32(28, id * 10);
            new Uint8Array(b, 32).set(data);
            return b;
        };
        const show = (b) => Array.from({length: b.n}, (_, i) => {
            const x = f.frameAt(b, i);
            return [x.id, x.eventId, x.ts, x.channel, Array.from(x.data)];
        });
        const c = new w.Columns();
        const out = [];
        // Batch 1 fills the first columns; handed back, they carry batch 3
        // (batch 2 went into the second set meanwhile).
        for (let i = 1; i <= 3; i++) c.decode(frame(i, new Array(64).fill(i)));
        const a = c.take().b;
        out.push(show(a));
        c.give(a);
        c.decode(frame(4, [4, 4]));
        out.push(show(c.take().b));
        c.decode(frame(5, [5]));
        const again = c.take().b;
        out.push(show(again), again.eid === a.eid && again.data === a.data);
        done(out);
    });"""


def test_batch_columns_handed_back_are_refilled_from_their_start(world):
    """The worker refills the columns the page hands back (no allocation
    per batch); a refilled batch holds only its own frames, whatever the
    earlier one left in them."""
    bench, browser = world
    got = browser.run(f"out['v'] = d.execute_async_script({COLUMNS_REUSED!r})")["v"]
    full = lambda i: [i, i, i * 10, i & 3, [i] * 64]
    assert got[0] == [full(1), full(2), full(3)]
    assert got[1] == [[4, 4, 40, 0, [4, 4]]]
    assert got[2] == [[5, 5, 50, 1, [5]]] and got[3] is True


def test_trace_pause_and_filters(world):
    bench, browser = world
    browser.show("trace")
    clear_filters(browser)
    events = lambda: int(js(browser, "return document.getElementById('st-events').textContent"))
    browser.run("one('#trace-pause').click()")
    before = events()
    bench.ok("message", "send", "--channel=10357/0", "--id=0x5A5", "--data=01")
    browser.run(f"wait(lambda: int(js(\"return document.getElementById('st-events').textContent\")) >= {before + 2})")
    set_filter(browser, id="5A5")
    assert trace_rows(browser) == []          # arrived while paused: not shown
    assert "paused" in js(browser, "return document.getElementById('trace-count').textContent")
    browser.run("one('#trace-pause').click()")
    bench.ok("message", "send", "--channel=10357/0", "--id=0x5A5", "--data=02")
    rows = trace_rows(browser, "rows.length >= 2")
    assert sorted((x["ch"], x["dir"], x["data"]) for x in rows) == [("0", "rx", "02"), ("1", "tx", "02")]

    # Each filter narrows the same rows: direction, channel, bus, and an
    # identifier under a mask (0x5A0/0x7F0 takes 0x5A5 and 0x5AF, not 0x5B5).
    bench.ok("message", "send", "--channel=10357/0", "--id=0x5AF", "--data=03")
    bench.ok("message", "send", "--channel=10357/0", "--id=0x5B5", "--data=04")
    cases = [
        (dict(id="5A5", dir="1"), [("1", "tx", "5A5")]),
        (dict(id="5A5", dir="0"), [("0", "rx", "5A5")]),
        (dict(id="5A5", dir="", channel="1"), [("1", "tx", "5A5")]),
        (dict(id="5A0", mask="7F0", channel="0"), [("0", "rx", "5A5"), ("0", "rx", "5AF")]),
        (dict(id="5A0", mask="7F0", channel="0", bus="2"), []),
        (dict(id="5B5", mask="", channel="0", bus="1"), [("0", "rx", "5B5")]),
    ]
    for fields, want in cases:
        set_filter(browser, **fields)
        rows = trace_rows(browser, f"rows.length >= {len(want)}" if want else None)
        if not want:
            browser.run("time.sleep(0.3)")
            rows = trace_rows(browser)
        assert sorted({(x["ch"], x["dir"], x["id"]) for x in rows}) == want, fields
    # A malformed identifier says so instead of filtering.
    set_filter(browser, id="xyz", mask="", channel="", bus="")
    assert js(browser, "return document.getElementById('trace-filter-msg').textContent") == \
        "identifier and mask are hexadecimal"
    clear_filters(browser)


def test_trace_resumes_after_a_disconnect_and_shows_the_gap(world):
    bench, browser = world
    bench.ok("web", "stop")
    bench.ok("web", "start", "--history-capacity=128")
    try:
        browser.open(ORIGIN + "/#/trace")
        browser.run("wait(lambda: one('#st-conn').text == 'open', what='stream open')")
        bench.ok("message", "send", "--channel=10357/0", "--id=0x601", "--data=01")
        set_filter(browser, id="601")
        trace_rows(browser, "rows.length >= 2")
        browser.run("one('#trace-stream').click(); wait(lambda: one('#st-conn').text == 'closed')")
        # 100 frames give 200 events (b's transmit events and a's receptions):
        # more than the 128 kept.
        bench.ok("message", "send", "--channel=10357/0", "--id=0x602", "--data=02", "--count=100")
        browser.run("one('#trace-stream').click(); wait(lambda: one('#st-conn').text == 'open')")
        set_filter(browser, id="602")
        # The list shows only the rows in sight: the count says how many
        # there are, the top of the list holds the gap.
        total = browser.run("""
            out['n'] = wait(lambda: (lambda t: int(t.split()[0]) if t and int(t.split()[0]) > 100 else None)(
                one('#trace-count').text), what='the rows after the gap')
            one('#trace-follow').click()
            js("const l = document.getElementById('trace-list'); l.scrollTop = 0;")
            time.sleep(0.3)
        """)["n"]
        rows = trace_rows(browser, "rows.length > 0")
        assert "gap" in rows[0]["cls"] and all("gap" not in r["cls"] for r in rows[1:]), rows[:3]
        lost = int(rows[0]["data"].split()[0])
        # What was lost and what was shown after it add up to the 200 sent:
        # the history kept its 128.
        assert (lost, total - 1) == (72, 128), (lost, total)
        assert browser.run("out['g'] = wait(lambda: one('#st-gaps').text)")["g"] == "1 (72 lost)"
        browser.assert_clean(ORIGIN)
    finally:
        browser.run("if not one('#trace-follow').is_selected(): one('#trace-follow').click()")
        clear_filters(browser)
        bench.ok("web", "stop")
        bench.ok("web", "start")
        browser.open(ORIGIN + "/")


def test_a_restarted_web_service_is_no_gap(world):
    """The page stays open while the Web service restarts: its events are
    counted anew there, so the stream starts again from that history's
    beginning (a marker row) instead of reporting a loss or waiting for ids
    the old service had reached."""
    bench, browser = world
    browser.show("trace")
    clear_filters(browser)
    bench.ok("message", "send", "--channel=10357/0", "--id=0x611", "--data=01")
    set_filter(browser, id="611")
    trace_rows(browser, "rows.length >= 2")
    gaps_before = js(browser, "return document.getElementById('st-gaps').textContent")
    bench.ok("web", "stop")
    bench.ok("web", "start")
    browser.run("wait(lambda: one('#st-conn').text == 'open', timeout=20, what='stream open again')")
    bench.ok("message", "send", "--channel=10357/0", "--id=0x611", "--data=02")
    rows = trace_rows(browser, "rows.filter((r) => r.data === '02').length >= 2")
    kinds = [r["time"] if "gap" in r["cls"] else r["data"] for r in rows]
    assert kinds == ["01", "01", "restart", "02", "02"], kinds
    assert js(browser, "return document.getElementById('st-gaps').textContent") == gaps_before
    clear_filters(browser)


def test_per_id_cycle_time_and_changed_bytes(world):
    bench, browser = world
    browser.show("perid")
    browser.run("one('#perid-reset').click()")
    bench.ok("txtask", "add", "--channel=10357/0", "--id=0x321", "--cycle=100", "--type=incdata",
             "--inc-startbit=0", "--inc-nbits=8", "--data=00 AA 00 00")
    try:
        row = browser.run("""
            def row():
                return js('''const tr = document.querySelector('#perid-body tr[data-channel="0"][data-id="801"]');
                    if (!tr) return null;
                    const c = [...tr.children].map((td) => td.textContent);
                    return {count: +c[4], last: +c[5], mean: +c[6], min: +c[7], max: +c[8], dlc: c[9],
                            bytes: [...tr.children[10].querySelectorAll('.byte:not([hidden])')].map((s) =>
                                [s.textContent, s.classList.contains('changed')])}''')
            out["row"] = wait(lambda: (lambda r: r if r and r["count"] >= 8 else None)(row()), timeout=20)
        """)["row"]
    finally:
        tasks = json.loads(bench.ok("txtask", "list", "--channel=10357/0", "--format=json"))["tasks"]
        ids = [t["index"] for t in tasks if int(str(t["id"]), 0) == 0x321]
        assert len(ids) == 1, tasks
        bench.ok("txtask", "remove", "--channel=10357/0", f"--taskid={ids[0]}")
    assert 90 <= row["mean"] <= 110 and 90 <= row["last"] <= 110, row
    assert row["min"] <= row["mean"] <= row["max"]
    assert row["dlc"] == "4"
    # The counter byte changed with the last frame; the fixed ones did not.
    assert [b[1] for b in row["bytes"]] == [True, False, False, False], row["bytes"]
    assert row["bytes"][1][0] == "AA"
    shot = browser.screenshot("perid-cycle")
    check_screenshot(shot)


def channel_state(browser, slot):
    return browser.run(f"""
        tr = wait(lambda: css('#channels-body tr[data-slot="{slot}"]'))[0]
        c = [td.text for td in tr.find_elements(By.TAG_NAME, 'td')]
        out['s'] = {{'state': tr.get_attribute('data-state'), 'tec': c[11], 'rec': c[12], 'nominal': c[5]}}
    """)["s"]


def wait_state(browser, slot, state, timeout=60):
    return browser.run(f"""
        def st():
            tr = css('#channels-body tr[data-slot="{slot}"]')
            return tr and tr[0].get_attribute('data-state') == {state!r} and \
                [td.text for td in tr[0].find_elements(By.TAG_NAME, 'td')]
        c = wait(st, timeout={timeout}, what={state!r})
        out['s'] = {{'tec': int(c[11] or -1), 'rec': int(c[12] or -1)}}
    """, timeout=timeout + 60)["s"]


def patch_from_page(browser, slot, group, **fields):
    """Opens the configuration of a slot and applies one group's fields."""
    browser.run(f"""
        tr = wait(lambda: css('#channels-body tr[data-slot="{slot}"]'))[0]
        tr.find_element(By.CSS_SELECTOR, 'button.configure').click()
        f = wait(lambda: css('#config-panel form[data-group="{group}"]'))[0]
        for k, v in {fields!r}.items():
            el = f.find_element(By.NAME, k)
            if el.tag_name == 'select':
                Select(el).select_by_value(v)
            else:
                el.clear(); el.send_keys(v)
        f.find_element(By.CSS_SELECTOR, 'button[type=submit]').click()
    """)


def restore_channels(bench):
    """The two channels of the module (slots 0 and 1, both on bus A) at
    500 kbit/s in normal mode, a's second port closed and recovery back on:
    what the later tests expect, whatever state a failed test left behind."""
    status, doc = bench.call("GET", "/api/v1/channels")
    assert status == 200, doc
    for c in doc["channels"]:
        if c["open"] and c["name"] == "10356/1":
            assert bench.call("DELETE", "/api/v1/channels/10356%2F1")[0] == 200
    for body in ({"nominal_bitrate": "500"}, {"mode": "configuration"}, {"mode": "normal"}):
        for sel in ("10356%2F0", "10357%2F0"):
            st, doc = bench.call("PATCH", f"/api/v1/channels/{sel}", body)
            assert st == 200, (sel, body, doc)
    bench.ok("channel", "auto-recover", "on")


def test_channels_bus_states_through_a_bit_rate_mismatch(world):
    bench, browser = world
    try:
        bus_states_through_a_bit_rate_mismatch(bench, browser)
    finally:
        restore_channels(bench)


def bus_states_through_a_bit_rate_mismatch(bench, browser):
    browser.show("channels")
    bench.ok("channel", "auto-recover", "off")   # the daemon would end the bus-off itself
    assert wait_state(browser, 0, "active")["tec"] == 0
    # The receiver moves to 250 kbit/s from the page: every frame of the
    # sender (slot 0) is destroyed, its TEC climbs 8 a frame.
    patch_from_page(browser, 1, "bitrate", nominal_bitrate="250")
    browser.run("wait(lambda: css('#channels-body tr[data-slot=\"1\"] td')[5].text == '250 k')")
    # Each attempt adds 8: 12 reach warning (96), 16 passive (128), 32
    # bus-off (256). A send that got no transmit event may end early, so
    # the sender's count is read from the simulator between sends.
    tecs = {}
    for target, state in ((96, "warning"), (128, "passive"), (256, "bus-off")):
        for _ in range(40):
            st = json.loads(bench.ctl("status", "a", "0").splitlines()[-1])
            if st["tec"] >= target or st["busoff"]:
                break
            bench.run("message", "send", "--channel=10356/0", "--id=0x124", "--data=aa")
        try:
            tecs[state] = wait_state(browser, 0, state)["tec"]
        except AssertionError as e:
            raise AssertionError(f"{e}\nsim: {st}\nstats: "
                                 f"{bench.call('GET', '/api/v1/channels/10356%2F0/stats')}") from None
        shot = browser.screenshot(f"channels-{state}")
    assert (tecs["warning"], tecs["passive"]) == (96, 128), tecs
    assert tecs["bus-off"] >= 128, tecs
    # The bus-off badge in its colour, in the badge's own rectangle.
    rect = browser.run("""
        b = one('#channels-body tr[data-slot="0"] .badge.state')
        r = b.rect
        out['r'] = [r['x'], r['y'], r['x'] + r['width'], r['y'] + r['height']]
        out['colour'] = js('return getComputedStyle(arguments[0]).backgroundColor', b)
    """)
    assert rect["colour"] == "rgb(192, 24, 43)"
    check_screenshot(shot, badge=((192, 24, 43), tuple(int(v) for v in rect["r"])))
    # Recovery: the receiver back at 500 kbit/s, the sender's controller off
    # and on again (the configuration mode) from the page.
    patch_from_page(browser, 1, "bitrate", nominal_bitrate="500")
    patch_from_page(browser, 0, "mode", mode="configuration")
    patch_from_page(browser, 0, "mode", mode="normal")
    st = wait_state(browser, 0, "active")
    assert st["tec"] < 96
    bench.ok("message", "send", "--channel=10356/0", "--id=0x125", "--data=bb")
    browser.assert_clean(ORIGIN)


def test_open_and_close_a_channel_from_the_page(world):
    bench, browser = world
    try:
        open_and_close_a_channel_from_the_page(bench, browser)
    finally:
        restore_channels(bench)


def open_and_close_a_channel_from_the_page(bench, browser):
    browser.show("channels")
    got = browser.run("""
        one('#open-channel').send_keys('10356/1')
        one('#open-nominal').send_keys('250')
        one('#open-submit').click()
        # The note is cleared a few seconds later: read it as it shows,
        # before waiting for the row (which a loaded machine can delay).
        out['note'] = wait(lambda: one('#st-note').text, what='the note')
        def row():
            for tr in css('#channels-body tr'):
                td = [c.text for c in tr.find_elements(By.TAG_NAME, 'td')]
                if td[1] == '10356/1':
                    return tr, td
        tr, td = wait(row, what='the opened channel')
        out['opened'] = [td[5], td[7]]
        tr.find_element(By.CSS_SELECTOR, 'button.close').click()
        wait(lambda: not row(), what='the channel gone')
        out['msg'] = one('#channels-msg').text
    """)
    assert got["opened"] == ["250 k", "normal"] and got["note"].startswith("opened as slot "), got
    assert got["msg"] == ""
    # The daemon agrees: the channel is closed again.
    status, doc = bench.call("GET", "/api/v1/channels")
    assert status == 200 and "10356/0" in [c["name"] for c in doc["channels"] if c["open"]]
    assert "10356/1" not in [c["name"] for c in doc["channels"] if c["open"]]
    # A selector that names nothing shows the API's refusal at the form.
    msg = browser.run("""
        one('#open-channel').clear(); one('#open-nominal').clear()
        one('#open-channel').send_keys('99999/0')
        one('#open-submit').click()
        out['m'] = wait(lambda: one('#channels-msg').text)
    """)["m"]
    assert msg == "400 invalid_channel: a stable channel selector is required"
    browser.mark()   # that refusal's 400 is in the console log


def test_markup_in_a_device_serial_renders_as_text(world):
    bench, browser = world
    bench.ok("channel", "open", "--channel=5A4D00000003/0")
    try:
        browser.show("channels")
        got = browser.run("""
            def cell():
                for tr in css('#channels-body tr'):
                    td = tr.find_elements(By.TAG_NAME, 'td')
                    if '</b>' in js('return arguments[0].textContent', td[2]):
                        return td[2]
            td = wait(cell, what='the channel of c')
            out['text'] = js('return arguments[0].textContent', td)
            out['children'] = js('return arguments[0].querySelectorAll("*").length', td)
            out['images'] = js('return document.images.length')
        """)
        assert got == {"text": SERIAL_C, "children": 0, "images": 0}
        browser.assert_clean(ORIGIN)
    finally:
        bench.run("channel", "close", "--channel=5A4D00000003/0")


SSE_FROM_PAGE = """
    const done = arguments[arguments.length - 1];
    import('/app/api.js').then((api) => {
        const seen = [];
        const s = api.sse('/api/v1/messages/stream?from=now', {onEvent: (e) => {
            seen.push(e.event);
            if (e.event === 'control') { s.close(); done(seen); }
        }, onError: (st, m) => done(['error', st, m])});
    });"""


def test_token_prompt_then_fetch_sse_and_websocket(world):
    bench, browser = world
    secret = "Tk-4f9.Zq_dash"
    path = os.path.join(bench.sandbox.dirs["HOME"], "web-token")
    with open(path, "w") as f:
        f.write(secret + "\n")
    os.chmod(path, 0o600)
    bench.ok("web", "stop")
    bench.ok("web", "start", f"--token-file={path}")
    try:
        browser.open(ORIGIN + "/#/channels", ready=False)
        # The first refused request asks; a wrong token is refused with the
        # API's own message and asked again.
        first = browser.run("""
            wait(lambda: one('#token-dialog').get_attribute('open') is not None, what='the token prompt')
            out['message'] = one('#token-message').text
            one('#token-input').send_keys('wrong-token')
            one('#token-ok').click()
            out['again'] = wait(lambda: (lambda m: m if m.startswith('401') else None)(one('#token-message').text),
                                what='the 401')
            out['open'] = one('#token-dialog').get_attribute('open') is not None
        """)
        assert first == {"message": "This Web service requires a token.",
                         "again": "401: a valid bearer token is required", "open": True}
        got = browser.run(f"""
            one('#token-input').send_keys({secret!r})
            one('#token-ok').click()
            wait(lambda: one('#token-dialog').get_attribute('open') is None, what='the prompt closed')
            wait(lambda: css('#channels-body tr[data-slot="0"]'), what='the channel rows')
            wait(lambda: one('#st-conn').text == 'open', timeout=20, what='the WebSocket')
            out['web'] = wait(lambda: (lambda t: t if t.startswith('requests') else None)(one('#st-web').text))
            out['sse'] = d.execute_async_script({SSE_FROM_PAGE!r})
            out['stored'] = js("return [sessionStorage.getItem('zmcli.token'), localStorage.length]")
        """)
        assert got["web"].startswith("requests ") and got["sse"] == ["control"], got
        assert got["stored"] == [secret, 0]
        bench.ok("message", "send", "--channel=10357/0", "--id=0x7A1", "--data=01")
        browser.show("trace")
        set_filter(browser, id="7A1")
        assert len(trace_rows(browser, "rows.length >= 2")) == 2
        # The token went as a header and a subprotocol, never in a URL.
        console, network = browser.logs()
        urls = [e["url"] for e in network if e["url"]]
        assert urls and not [u for u in urls if secret in u]
        # The WebSocket is the worker's (its requests are not in the page's
        # log): the stream it opened above passed the token check; what it
        # was given to connect with holds the token only as a subprotocol.
        target = browser.run("""out['t'] = d.execute_async_script(
            "const done = arguments[0]; import('/app/api.js').then((api) => "
            "done(api.websocketTarget('/api/v1/messages/ws')))")""")["t"]
        assert target == {"url": "ws://127.0.0.1:8080/api/v1/messages/ws",
                          "protocols": ["zmcli.frames.v1", f"zmcli.token.{secret}"]}
        assert not [e for e in console if secret in e["message"]]
        clear_filters(browser)
    finally:
        bench.ok("web", "stop")
        bench.ok("web", "start")
        browser.run("js('sessionStorage.clear()')")
        browser.open(ORIGIN + "/")
        browser.mark()


@pytest.fixture
def held(sandbox, zmcli):
    """A daemon whose slot 0 a remote gateway client holds (our library in
    a second namespace), the Web service, and a browser of its own."""
    import test_gateway as gw
    from conftest import build_path
    from sandbox import PeerNamespace
    peer = PeerNamespace(sandbox, gw.A_IP, (gw.B_IP, gw.B_OTHER))
    bench = gw.Bench(sandbox, zmcli, gw.CONFIG)
    env = sandbox.env(LD_LIBRARY_PATH=str(build_path("sim", "fakeusb")),
                      ZMSIM_SOCKET=os.path.join(sandbox.dirs["TMPDIR"], "none.sock"),
                      ZM_BUILD_DIR=str(build_path()))
    remote = gw.Remote(peer, env)
    browser = client = None
    try:
        bench.ok("daemon", "start", f"--channel={gw.ALL}")
        bench.ok("web", "start")
        bench.ok("gateway", "start", f"--target={gw.B_IP}")
        client = remote.popen(f"""
            st, s, info = zm.claim("{gw.A_IP}", lease=3000)
            st, entries = zm.enumerate_remote("{gw.A_IP}")
            st0, h0 = zm.open_entry(entries[0])
            out(claim=st, open=st0)
            time.sleep(60)
        """)
        assert json.loads(client.stdout.readline()) == {"claim": 0, "open": 0}
        browser = Browser(sandbox, "held")
        yield bench, browser
    finally:
        if browser:
            browser.close()
        if client:
            client.kill()
            client.wait()
        bench.run("daemon", "stop")
        peer.close()


def test_a_channel_held_by_a_gateway_client_shows_busy(held):
    """The API's 409 is shown as busy with its message; the channel stays."""
    bench, browser = held
    browser.open(ORIGIN + "/#/channels")
    owner = browser.run("""
        out['o'] = wait(lambda: (lambda t: t if t == 'remote' else None)(
            css('#channels-body tr[data-slot="0"] td')[8].text), what='the remote owner')
    """)["o"]
    assert owner == "remote"
    busy = "busy: channel 0 control is busy (owner=remote, phase="
    got = browser.run("""
        tr = one('#channels-body tr[data-slot="0"]')
        tr.find_element(By.CSS_SELECTOR, 'button.close').click()
        out['close'] = wait(lambda: one('#channels-msg').text)
        js("document.getElementById('channels-msg').textContent = ''")
    """)
    patch_from_page(browser, 0, "mode", mode="listen-only")
    got.update(browser.run("""
        out['patch'] = wait(lambda: one('#channels-msg').text)
        time.sleep(1.2)   # a refresh later the channel is still listed
        out['rows'] = len(css('#channels-body tr[data-slot="0"]'))
    """))
    assert got["close"].startswith(busy) and got["patch"].startswith(busy), got
    assert got["rows"] == 1
