#!/usr/bin/python3
"""The dashboard under load, in headless Chromium inside a sandbox: traffic
generators on four 1 Mbit/s buses (FPS frames/s each, 5000 by default),
the simulator's bus timing on, a message history of 200,000 events.

Reports, from one run:
  keepup   events the page received against a bare python3-websockets
           client connected at the same time (ratio, gaps of each)
  frames   rendered frames per second (requestAnimationFrame), Long Tasks
           (PerformanceObserver "longtask": count, share of frames, p99
           and longest), JS heap (CDP Performance.getMetrics) sampled every
           5 s, and the main thread's busy share (script, all tasks): the last sample against the second
  decode   the worker's ZMF1 decode rate on synthetic frames, as a multiple
           of the 20 k/s the stream carries
  cold     bytes transferred by a cold load of the page (before the
           stream opens) and the time to the first trace row

Usage: perf/web/dashboard_bench.py [SECONDS [FPS]]   (build/ first; 60 s
and 5000 frames/s per bus by default).
"""
from __future__ import annotations

import json
import os
import statistics
import sys
import tempfile
import textwrap
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
os.environ.setdefault("ZM_BUILD_DIR", str(ROOT / "build"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from sandbox import Sandbox  # noqa: E402
from simbench import SimBench  # noqa: E402
from dashboard_support import Browser  # noqa: E402

ZMCLI = ROOT / "build" / "cli" / "zmcli"
BUSES = ["W", "X", "Y", "Z"]
CONFIG = textwrap.dedent("""\
    socketcand: {port: 0}
    devices:
      - {name: a, pid: 0x5021, serial: "30001", uid: 5A4D00000031, firmware: 2.6.0.0, ports: [{bus: W}, {bus: X}]}
      - {name: b, pid: 0x5021, serial: "30002", uid: 5A4D00000032, firmware: 2.6.0.0, ports: [{bus: Y}, {bus: Z}]}
    """)

# The bare client: counts binary frames and gap notices until told to stop
# (a file appears), then prints its counts. It drives python3-websockets'
# own protocol layer over a blocking socket (no event loop per message):
# the asyncio client tops out near 6 k messages a second here, and the
# service drops a reader that slow.
BARE = textwrap.dedent(r'''
    import json, os, socket, sys
    from websockets.client import ClientConnection
    from websockets.datastructures import Headers
    from websockets.frames import Frame, Opcode
    from websockets.http11 import Response
    from websockets.typing import Subprotocol
    from websockets.uri import parse_uri
    stop_file = sys.argv[1]
    conn = ClientConnection(parse_uri("ws://127.0.0.1:8080/api/v1/messages/ws"),
                            subprotocols=[Subprotocol("zmcli.frames.v1")], max_size=2**20)
    sock = socket.create_connection(("127.0.0.1", 8080))
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    conn.send_request(conn.connect())
    sock.sendall(b"".join(conn.data_to_send()))
    sock.settimeout(0.5)
    n = gaps = last = 0
    dropped = False
    connected = False
    while True:
        try:
            data = sock.recv(1 << 20)
        except socket.timeout:
            if os.path.exists(stop_file):
                break
            continue
        if not data:
            dropped = True
            break
        conn.receive_data(data)
        for ev in conn.events_received():
            if isinstance(ev, Response):
                if ev.status_code != 101:
                    raise SystemExit("handshake refused: %d" % ev.status_code)
                connected = True
                print("connected", flush=True)
            elif ev.opcode is Opcode.BINARY:
                n += 1
                last = int.from_bytes(ev.data[16:24], "big")
            elif ev.opcode is Opcode.TEXT:
                gaps += 1
            elif ev.opcode is Opcode.CLOSE:
                dropped = True
        out = conn.data_to_send()
        if out:
            sock.sendall(b"".join(out))
        if dropped:
            break
    if dropped:
        # The service drops a client that reads too slowly (its send
        # timeout): reported, not hidden.
        while not os.path.exists(stop_file):
            import time
            time.sleep(0.2)
    print(json.dumps({"events": n, "gaps": gaps, "last_event_id": last, "dropped": dropped}), flush=True)
''')

OBSERVE = """
window.__bench = {frames: 0, long: [], at: []};
new PerformanceObserver((l) => {
    for (const e of l.getEntries()) { window.__bench.long.push(e.duration); window.__bench.at.push(e.startTime); } })
    .observe({type: 'longtask', buffered: true});
const tick = () => { window.__bench.frames++; requestAnimationFrame(tick); };
requestAnimationFrame(tick);
"""


def self_times(prof):
    """[(function url:line, self ms)] of a CPU profile, largest first."""
    nodes = {n["id"]: n for n in prof["nodes"]}
    dt = prof.get("timeDeltas", [])
    ms = {}
    for sid, d in zip(prof.get("samples", []), dt[1:] + [0]):
        ms[sid] = ms.get(sid, 0) + d / 1000
    out = {}
    for nid, t in ms.items():
        cf = nodes[nid]["callFrame"]
        key = f"{cf['functionName'] or '(anon)'} {cf['url'].rsplit('/', 1)[-1]}:{cf['lineNumber'] + 1}"
        out[key] = out.get(key, 0) + t
    return sorted(((k, round(v)) for k, v in out.items()), key=lambda x: -x[1])


def heap_minutes(heap, metrics):
    """[{"mean": MB, "floor": MB}] per whole minute since the first sample."""
    if not metrics:
        return []
    t0 = metrics[0]["Timestamp"]
    mins = {}
    for h, m in zip(heap, metrics):
        mins.setdefault(int((m["Timestamp"] - t0) // 60), []).append(h / 2**20)
    return [{"mean": round(statistics.mean(v), 2), "floor": round(min(v), 2)} for _, v in sorted(mins.items())]


def minute_ratio(minutes):
    """The last minute's mean against the second's (None under three minutes)."""
    if len(minutes) < 3:
        return None
    return round(minutes[-1]["mean"] / minutes[1]["mean"], 3)


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60
    fps = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    tmp = Path(tempfile.mkdtemp(prefix="dashboard-bench-"))
    sb = Sandbox(tmp / "sandbox")
    bench = SimBench(sb, ZMCLI, CONFIG, args=["--timing"])
    browser = None
    try:
        bench.ctl("logging", "a", "off")
        bench.ctl("logging", "b", "off")
        def ok(*w):
            r = bench.run(*w)
            assert r.returncode == 0, (w, r.stdout, r.stderr)
        ok("web", "start", "--history-capacity=200000")
        for ch in ("30001/0", "30001/1", "30002/0", "30002/1"):
            ok("channel", "open", f"--channel={ch}", "--nbitrate=1000", "--dbitrate=2000")

        # CHROME_TRACE=file: Chromium's own timeline (layout, paint, tasks)
        # of the browser's first TRACE_S seconds (40 by default), for
        # tools/summaries that read Chromium trace files.
        chrome_trace = os.environ.get("CHROME_TRACE")
        if chrome_trace:
            import dashboard_support
            dashboard_support.FLAGS = dashboard_support.FLAGS + [
                "--trace-startup=devtools.timeline,v8.execute", f"--trace-startup-file={chrome_trace}", "--trace-startup-format=json",
                f"--trace-startup-duration={os.environ.get('TRACE_S', '40')}"]
        browser = Browser(sb, "bench")
        # Cold load: a fresh profile, nothing cached; bytes of every response
        # the page loaded until the stream is open (the stream excluded).
        # VIEW=channels: the same run with the trace not on screen (what the
        # stream costs without drawing it).
        view = os.environ.get("VIEW", "trace")
        t_load = browser.run(f"""
            t0 = time.time()
            d.get("http://127.0.0.1:8080/#/{view}")
            wait(lambda: js("return document.body.dataset.ready") == "1")
            wait(lambda: one('#st-conn').text == 'open', timeout=20)
            out['ms'] = (time.time() - t0) * 1000
        """)["ms"]
        _, network = browser.logs()
        cold_bytes = sum(e["encodedDataLength"] or 0 for e in network if e["method"] == "Network.loadingFinished")
        files = len([e for e in network if e["method"] == "Network.responseReceived"])
        browser.run(f"js({OBSERVE!r}); d.execute_cdp_cmd('Performance.enable', {{}})")

        stop_file = os.path.join(sb.dirs["TMPDIR"], "stop-bare")
        bare = sb.popen(["/usr/bin/python3", "-c", BARE, stop_file], env=bench.env)
        line = bare.stdout.readline().strip()
        if line != "connected":
            raise SystemExit("the bare client did not connect: " + line + bare.stderr.read())

        # PROFILE=file: the page's JS CPU profile over the run (a .cpuprofile
        # Chromium's DevTools opens); its self time per function is printed.
        profile = os.environ.get("PROFILE")
        if profile:
            browser.run("d.execute_cdp_cmd('Profiler.enable', {}); "
                        "d.execute_cdp_cmd('Profiler.setSamplingInterval', {'interval': 500}); "
                        "d.execute_cdp_cmd('Profiler.start', {})")
        gens = [bench.ctl("traffic", "add", bus, "1000", str(fps), "classic").strip() for bus in BUSES]
        t0 = time.time()
        first_row = browser.run("""
            wait(lambda: css('#trace-list .trace-row:not([hidden])'), timeout=20, step=0.01)
            out['t'] = time.time()
        """)["t"] - t0 if view == "trace" else 0
        heap, metrics, lag, live = [], [], [], []
        next_gc = t0 + 60
        while time.time() - t0 < seconds:
            if time.time() >= next_gc:
                # Once a minute, the heap that survives a full collection:
                # what the page retains, free of where the collector's saw
                # happened to be when sampled.
                live.append(browser.run("""
                    d.execute_cdp_cmd('HeapProfiler.collectGarbage', {})
                    m = d.execute_cdp_cmd('Performance.getMetrics', {})['metrics']
                    out['h'] = [x['value'] for x in m if x['name'] == 'JSHeapUsedSize'][0]
                """)["h"])
                next_gc += 60
            m = browser.run("out['m'] = d.execute_cdp_cmd('Performance.getMetrics', {})['metrics']")["m"]
            # How far the page's reading is behind the service's newest event.
            lag.append(browser.run("""
                out['l'] = d.execute_async_script(
                    "const done = arguments[0]; import('/app/frames.js').then(async (f) => {"
                    + " const id = f.stats.lastEventId || 0;"
                    + " const r = await fetch('/api/v1/messages/history?limit=1&after=' + id);"
                    + " const j = await r.json();"
                    + " done(Math.max(0, (j.newest_available || (j.error && j.error.details && j.error.details.newest_available) || 0) - id)); })")
            """)["l"])
            metrics.append({x["name"]: x["value"] for x in m})
            heap.append(metrics[-1].get("JSHeapUsedSize", 0))
            time.sleep(min(5, max(0.1, seconds - (time.time() - t0))))
        for g in gens:
            bench.ctl("traffic", "remove", g.split()[-1] if g else "all")
        bench.ctl("traffic", "remove", "all")
        if profile:
            prof = browser.run("out['p'] = d.execute_cdp_cmd('Profiler.stop', {})['profile']", timeout=120)["p"]
            Path(profile).write_text(json.dumps(prof))
            print(json.dumps(self_times(prof)[:25], indent=1), file=sys.stderr)
        sent = sum(json.loads(x).get("sent", 0) for x in bench.ctl("traffic", "list").splitlines() if x.startswith("{"))
        elapsed = time.time() - t0
        time.sleep(3)  # both drain
        open(stop_file, "w").close()
        line = bare.stdout.readline()
        if not line.startswith("{"):
            raise SystemExit("the bare client failed: " + line + bare.stderr.read())
        bare_out = json.loads(line)
        page = browser.run("""
            out['stats'] = d.execute_async_script(
                "const done = arguments[0]; import('/app/frames.js').then((f) => done(Object.assign({}, f.stats)))")
            out['bench'] = js('return window.__bench')
            out['decode'] = d.execute_async_script(
                "const done = arguments[0]; import('/app/frames.js').then((f) => f.benchDecode(500000, 8).then(done))")
        """, timeout=120)
        st, b = page["stats"], page["bench"]
        longs = sorted(b["long"])
        frames = b["frames"]
        report = {
            "seconds": round(elapsed, 1), "fps_per_bus": fps,
            "keepup": {"page_events": st["received"], "bare_events": bare_out["events"],
                       "ratio": round(st["received"] / bare_out["events"], 4) if bare_out["events"] else None,
                       # Events the page was behind the service, sampled every 5 s.
                       "page_lag_events_max": max(lag) if lag else None,
                       "page_lag_events": lag,
                       "page_gaps": st["gaps"], "page_lost": st["lost"], "bare_gaps": bare_out["gaps"],
                       "bare_dropped_by_service": bare_out["dropped"],
                       "event_rate": round(bare_out["events"] / elapsed),
                       # What the stream carried as the page saw it (kept or reported lost).
                       "page_event_rate": round((st["received"] + st["lost"]) / elapsed)},
            "frames": {"rendered_fps": round(frames / elapsed, 1), "long_tasks": len(longs),
                       "long_task_share_of_frames": round(len(longs) / frames, 4) if frames else None,
                       "long_task_p99_ms": round(longs[int(0.99 * (len(longs) - 1))], 1) if longs else 0,
                       "long_task_max_ms": round(longs[-1], 1) if longs else 0,
                       "long_task_start_s": [round(t / 1000, 1) for t in b["at"]][:40],
                       # The main thread's busy share between the first and last
                       # samples: script, and all tasks (layout and paint too).
                       "main_thread_script_share": round(
                           (metrics[-1]["ScriptDuration"] - metrics[0]["ScriptDuration"]) /
                           max(1e-9, metrics[-1]["Timestamp"] - metrics[0]["Timestamp"]), 3) if len(metrics) > 1 else None,
                       "main_thread_task_share": round(
                           (metrics[-1]["TaskDuration"] - metrics[0]["TaskDuration"]) /
                           max(1e-9, metrics[-1]["Timestamp"] - metrics[0]["Timestamp"]), 3) if len(metrics) > 1 else None,
                       **{f"main_thread_{k.replace('Duration', '').lower()}_share": round(
                           (metrics[-1][k] - metrics[0][k]) /
                           max(1e-9, metrics[-1]["Timestamp"] - metrics[0]["Timestamp"]), 3)
                          for k in ("LayoutDuration", "RecalcStyleDuration") if len(metrics) > 1},
                       "heap_mb": [round(h / 2**20, 1) for h in heap],
                       "heap_last_vs_second": round(heap[-1] / heap[1], 3) if len(heap) > 2 else None,
                       # Samples jump with each collection: per minute, the
                       # mean and the floor (what survives collections).
                       "heap_per_minute_mb": heap_minutes(heap, metrics),
                       "heap_last_vs_second_minute": minute_ratio(heap_minutes(heap, metrics)),
                       # Live heap after a forced collection at the end of each minute.
                       "heap_live_per_minute_mb": [round(h / 2**20, 2) for h in live],
                       "heap_live_last_vs_second": round(live[-1] / live[1], 3) if len(live) > 2 else None},
            "decode": {"frames_per_s": round(page["decode"]["rate"]),
                       "multiple_of_20k": round(page["decode"]["rate"] / 20000, 1)},
            "cold": {"transferred_bytes": cold_bytes, "responses": files, "load_to_stream_open_ms": round(t_load),
                     "first_trace_row_after_traffic_start_ms": round(first_row * 1000)},
        }
        print(json.dumps(report, indent=2))
    finally:
        if browser:
            browser.close()
        bench.run("daemon", "stop")
        sb.close()


if __name__ == "__main__":
    main()
