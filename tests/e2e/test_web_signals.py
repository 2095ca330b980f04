"""Decoded signals over the Web API against a real daemon on a simulated
analyzer: plans on DBC files (the project's example and the public
fixtures), given as a path inside the daemon's directory or registered by
name; the latest sample, history pages and the SSE stream carry the values
canmatrix decodes from the frames sent; the refusals of every route; stream
resumption (Last-Event-ID, from=now), gap events, the shared SSE limit and
`web stop` ending the streams; names and units that JSON must escape.
Frames go from a second simulated port on the same bus (POST
/api/v1/messages); HTTP clients run inside the test's sandbox."""
from __future__ import annotations

import json
import logging
import random
import shutil
import textwrap

import pytest

import web_api
from conftest import FIXTURES, SOURCE_DIR, needs_fixtures
from openapi_check import validate_response
from web_api import error

canmatrix_formats = pytest.importorskip("canmatrix.formats")
DOCUMENT = json.loads((SOURCE_DIR / "daemon" / "services" / "web" / "static" / "openapi.json").read_text())
logging.getLogger("canmatrix").setLevel(logging.CRITICAL)

# Two CAN FD ports on bus A: slot 0 (10356/0) carries the plans, slot 1
# (10356/1) sends.
CONFIG = textwrap.dedent("""\
    devices:
      - {name: a, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: A}]}
    """)

PRELUDE = web_api.PRELUDE + textwrap.dedent(r'''
    def doc(method, path, body=None, headers=None):
        r = request(method, path, None if body is None else (body if isinstance(body, str) else json.dumps(body)),
                    headers, timeout=20)
        return [r["status"], json.loads(r["body"]) if r["body"].startswith("{") else r["body"]]
    def plan(channel, database, message, capacity=None):
        body = {"channel": channel, "database": database, "message": message}
        if capacity is not None:
            body["history_capacity"] = capacity
        return doc("POST", "/api/v1/signals/plans", body)
    def send(frame_id, data, flags=0):
        body = {"channel": "10356/1", "id": frame_id, "data": data}
        if flags:
            body["flags"] = flags
        st, d = doc("POST", "/api/v1/messages", body)
        assert st == 200 and d["result"]["sent"] == 1, (st, d)
    def q(s):
        return urllib.parse.quote(s, safe="")
    def decoded(plan_id, count, timeout=20):
        """Waits until the plan decoded `count` frames."""
        end = time.time() + timeout
        while time.time() < end:
            st, d = doc("GET", "/api/v1/signals")
            p = [x for x in d["plans"] if x["plan_id"] == plan_id]
            if p and p[0]["decoded_frames"] >= count:
                return p[0]
            time.sleep(0.05)
        raise AssertionError(f"plan {plan_id} decoded {p} of {count}")
    def history(plan_id, signal=None, after=0, limit=1000):
        path = f"/api/v1/signals/history?plan={q(plan_id)}&after={after}&limit={limit}"
        if signal:
            path += "&signal=" + q(signal)
        return doc("GET", path)
    def sse_open(path, headers=None):
        s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        h = "".join(f"{k}: {v}\r\n" for k, v in (headers or {}).items())
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n{h}\r\n".encode())
        s.settimeout(0.2)
        return [s, b"", []]
    def sse_read(st, want, timeout=15, kind="signal"):
        """Events of stream st until `want` of `kind` arrived, the stream
        ended or timeout passed; events are dicts (head, id, event, json,
        comment, end)."""
        s, end = st[0], time.time() + timeout
        while time.time() < end and (not want or sum(e.get("event") == kind for e in st[2]) < want):
            try:
                b = s.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                b = b""
            if not b:
                st[2].append({"event": "end"})
                break
            st[1] += b
            if st[1].startswith(b"HTTP/1.1") and b"\r\n\r\n" in st[1]:
                head, st[1] = st[1].split(b"\r\n\r\n", 1)
                st[2].append({"event": "head", "status": int(head.split()[1]), "head": head.decode()})
                if not head.startswith(b"HTTP/1.1 200"):
                    st[2].append({"event": "body", "data": st[1].decode()})
                    st[1] = b""
            while b"\n\n" in st[1]:
                block, st[1] = st[1].split(b"\n\n", 1)
                text = block.decode()
                e = {}
                for line in text.split("\n"):
                    k, _, v = line.partition(": ")
                    if k in ("id", "event", "data"):
                        e[k] = v
                    elif line.startswith(":"):
                        e["comment"] = line
                if e.get("data", "").startswith("{"):
                    e["json"] = json.loads(e["data"])
                st[2].append(e)
        return st[2]
    import urllib.parse
    ''')


class Bench(web_api.WebBench):
    type_empty = True  # an empty body still says it is JSON

    def py(self, code: str, timeout=120):
        return web_api.run_script(self, PRELUDE, code, timeout)

    def py_popen(self, code: str):
        """PRELUDE + code in the sandbox, running; it fills and prints `out` itself."""
        return self.sandbox.popen(["/usr/bin/python3", "-c", PRELUDE + textwrap.dedent(code)], env=self.env)


@pytest.fixture
def bench(sandbox, zmcli):
    with web_api.stopping(Bench(sandbox, zmcli, CONFIG)) as b:
        yield b


@pytest.fixture
def web(bench):
    web_api.start(bench, "10356/0", "10356/1")
    shutil.copy(SOURCE_DIR / "examples" / "body.dbc", bench.sandbox.root / "body.dbc")
    return bench


def to_signed(raw, length):
    return raw - (1 << length) if raw >> (length - 1) & 1 else raw


def close(a, b):
    b = float(b)
    return abs(a - b) <= 1e-9 * max(1.0, abs(b))


def expected_samples(frame, payloads):
    """canmatrix's decode of each payload: [{signal: (raw, physical)}]."""
    signed = {s.name: (s.is_signed, s.size) for s in frame.signals}
    out = []
    for data in payloads:
        d = frame.decode(data)
        out.append({k: (v.raw_value, v.phys_value) for k, v in d.items()})
    return out, signed


def assert_sample(sample, want, signed, where):
    is_signed, size = signed[sample["signal"]]
    raw = to_signed(sample["raw"], size) if is_signed else sample["raw"]
    assert raw == want[0], where
    assert close(sample["value"], want[1]), f"{where}: {sample['value']} vs {want[1]}"
    assert sample["quality"] == "good", where


# (where the DBC comes from, file, message, FD/IDE flags of the frames sent,
# multiplexor in byte 0). Motorola and signed signals, multiplexing, an
# extended identifier and a 64-byte CAN FD frame.
DECODE_CASES = [
    pytest.param("examples", "body.dbc", "EngineData", 0, False, id="intel"),
    pytest.param("examples", "body.dbc", "SeatMotorCmd", 0, False, id="motorola-signed"),
    pytest.param("examples", "body.dbc", "DoorStatus", 0, True, id="multiplexed"),
    pytest.param("examples", "body.dbc", "BatteryStatus", 1, False, id="extended"),
    pytest.param("examples", "body.dbc", "ClimateState", 12, False, id="fd-64"),
    pytest.param("fixtures", "toyota_2017_ref_pt.dbc", "STR1S01", 0, False, id="fixture-motorola-signed",
                 marks=needs_fixtures),
    pytest.param("fixtures", "vw_mqb.dbc", "LWI_01", 0, False, id="fixture-intel-signed", marks=needs_fixtures),
]


@pytest.mark.parametrize("origin,name,message,flags,mux", DECODE_CASES)
def test_latest_history_and_stream_decode_like_canmatrix(web, origin, name, message, flags, mux):
    source = (SOURCE_DIR / "examples" if origin == "examples" else FIXTURES / "dbc") / name
    copy = web.sandbox.root / ("copy-" + name)
    shutil.copy(source, copy)
    # By name: registered with the file where it lies (outside the daemon's
    # directory: names are not confined); by path: the copy inside it.
    web.ok("database", "load", f"--file={source}", "--name=sigdb", "--type=dbc")
    frame = canmatrix_formats.loadp_flat(str(source)).frame_by_name(message)
    rng = random.Random(message)
    payloads = []
    for k in range(12):
        data = bytearray(rng.randrange(256) for _ in range(frame.size))
        if mux:
            data[0] = k % 2
        payloads.append(bytes(data))
    first = frame.signals[0].name
    fid = frame.arbitration_id.id
    out = web.py(f"""
        out["by_name"] = plan("10356/0", "sigdb", {message!r})
        out["by_path"] = plan("10356/0", {copy.name!r}, "{fid:#x}")
        out["list"] = doc("GET", "/api/v1/signals")
        out["again"] = plan("10356/0", {copy.name!r}, {message!r})
        pid = out["by_path"][1]["plan_id"]
        st = sse_open(f"/api/v1/signals/stream?plan={{q(pid)}}&signal={{q({first!r})}}&from=now")
        sse_read(st, 0, timeout=0.5)
        for data in {[p.hex() for p in payloads]!r}:
            send({fid}, data, {flags})
        out["plans"] = [decoded(out["by_name"][1]["plan_id"], 12), decoded(pid, 12)]
        out["history"] = history(pid)
        out["named_history"] = history(out["by_name"][1]["plan_id"])
        out["latest"] = {{s: doc("GET", f"/api/v1/signals/latest?plan={{q(pid)}}&signal={{q(s)}}")
                         for s in {[s.name for s in frame.signals]!r}}}
        out["stream"] = [e for e in sse_read(st, 12) if e.get("event") == "signal"]
        """)
    assert out["by_name"][0] == 201 and out["by_path"][0] == 201, out
    # Every answer has the documented shape.
    for method, pattern, answer in [("POST", "/api/v1/signals/plans", out["by_path"]),
                                    ("POST", "/api/v1/signals/plans", out["again"]),
                                    ("GET", "/api/v1/signals", out["list"]),
                                    ("GET", "/api/v1/signals/history", out["history"]),
                                    *[("GET", "/api/v1/signals/latest", a) for a in out["latest"].values()]]:
        validate_response(DOCUMENT, method, pattern, *answer)
    assert out["again"] == [200, {"status": "ok", "plan_id": out["by_path"][1]["plan_id"], "created": False}]
    assert out["by_name"][1]["plan_id"] != out["by_path"][1]["plan_id"]
    for p in out["plans"]:
        assert (p["message"], p["message_id"], p["channel"]) == (message, fid, 0)
        assert (p["signal_count"], p["decoded_frames"], p["decode_errors"]) == (len(frame.signals), 12, 0)
        assert p["revision"].startswith("fnv1a64:") and len(p["revision"]) == 24
    assert out["plans"][0]["database"] == "sigdb"

    want, signed = expected_samples(frame, payloads)
    for key in ("history", "named_history"):
        status, page = out[key]
        assert status == 200 and page["truncated"] is False, page
        samples = page["samples"]
        assert [s["sequence"] for s in samples] == list(range(1, len(samples) + 1))
        assert (page["oldest_available"], page["newest_available"]) == (1, len(samples))
        # One run of samples per frame, in the frames' order.
        runs = []
        for s in samples:
            if not runs or runs[-1][0]["frame_sequence"] != s["frame_sequence"]:
                runs.append([])
            runs[-1].append(s)
        assert len(runs) == 12, key
        for k, run in enumerate(runs):
            assert {s["signal"] for s in run} == set(want[k]), (key, k)
            for s in run:
                assert_sample(s, want[k][s["signal"]], signed, f"{key} frame {k} {s['signal']}")
        stamps = [r[0]["timestamp_us"] for r in runs]
        assert stamps == sorted(stamps) and stamps[0] > 0
    # The latest sample of each signal is that of the last frame carrying it.
    for sig, (status, d) in out["latest"].items():
        k = max(i for i in range(12) if sig in want[i])
        assert status == 200, (sig, d)
        assert_sample(d["sample"], want[k][sig], signed, f"latest {sig}")
        assert d["sample"]["unit"] == next(s.unit for s in frame.signals if s.name == sig)
    stream = out["stream"]
    # The first signal (a multiplexor where there is one) is in every frame.
    assert len(stream) == 12
    for e, k in zip(stream, range(12)):
        assert_sample(dict(e["json"], signal=first), want[k][first], signed, f"stream frame {k}")
        assert int(e["id"]) == e["json"]["sequence"]


def test_route_refusals(web):
    outside = SOURCE_DIR / "examples" / "body.dbc"  # exists, outside the daemon's directory
    shutil.copy(outside, web.sandbox.root.parent / "body.dbc")
    out = web.py("""
        st, d = plan("10356/0", "body.dbc", "EngineData")
        out["plan"] = d["plan_id"]
        """)
    pid = out["plan"]
    plans = "/api/v1/signals/plans"
    sel = "signal plan requires channel, database, and message strings"
    cap = "history_capacity must be 16..100000"
    need = "plan and signal query parameters are required"
    nosig = "signal plan or signal does not exist"
    # (method, path, body, status, answer)
    cases = [
        ("POST", plans, "", 400, error("invalid_request", sel)),
        ("POST", plans, "channel=10356/0", 400, error("invalid_request", sel)),
        ("POST", plans, '["10356/0"]', 400, error("invalid_request", sel)),
        ("POST", plans, {"database": "body.dbc", "message": "EngineData"}, 400,
         error("invalid_request", sel, field="channel")),
        ("POST", plans, {"channel": 0, "database": "body.dbc", "message": "EngineData"}, 400,
         error("invalid_request", sel, field="channel")),
        ("POST", plans, {"channel": "10356/0", "message": "EngineData"}, 400,
         error("invalid_request", sel, field="database")),
        ("POST", plans, {"channel": "10356/0", "database": "body.dbc", "message": ""}, 400,
         error("invalid_request", sel, field="message")),
        ("POST", plans, {"channel": "10356/0", "database": "body.dbc", "message": "EngineData",
                         "history_capacity": 15}, 400, error("invalid_history_capacity", cap, field="history_capacity")),
        ("POST", plans, {"channel": "10356/0", "database": "body.dbc", "message": "EngineData",
                         "history_capacity": 100001}, 400,
         error("invalid_history_capacity", cap, field="history_capacity")),
        ("POST", plans, {"channel": "10356/0", "database": "body.dbc", "message": "EngineData",
                         "history_capacity": "64"}, 400,
         error("invalid_history_capacity", cap, field="history_capacity")),
        ("POST", plans, {"channel": "10357/0", "database": "body.dbc", "message": "EngineData"}, 404,
         error("channel_not_found", "channel selector is not open in the daemon", field="channel")),
        ("POST", plans, {"channel": "10356/0", "database": str(outside), "message": "EngineData"}, 403,
         error("database_path_forbidden", "database file must remain inside the ZMCLI project working directory",
               field="database")),
        ("POST", plans, {"channel": "10356/0", "database": "../body.dbc", "message": "EngineData"}, 403,
         error("database_path_forbidden", "database file must remain inside the ZMCLI project working directory",
               field="database")),
        ("POST", plans, {"channel": "10356/0", "database": "nosuch.dbc", "message": "EngineData"}, 404,
         error("database_not_found", "database resource or file was not found", field="database")),
        ("POST", plans, {"channel": "10356/0", "database": "body.dbc", "message": "NoSuch"}, 400,
         error("signal_plan_invalid", "DBC message was not found")),
        ("POST", plans, {"channel": "10356/0", "database": "body.dbc", "message": "0x7FF"}, 400,
         error("signal_plan_invalid", "DBC message was not found")),
        ("DELETE", plans + "/nosuch", None, 404, error("signal_plan_not_found", "signal plan does not exist")),
        ("GET", "/api/v1/signals/latest?signal=EngineSpeed", None, 400,
         error("signal_selector_required", need, field="plan")),
        ("GET", f"/api/v1/signals/latest?plan={pid}", None, 400,
         error("signal_selector_required", need, field="signal")),
        ("GET", "/api/v1/signals/latest?plan=nosuch&signal=EngineSpeed", None, 404, error("signal_not_found", nosig)),
        ("GET", f"/api/v1/signals/latest?plan={pid}&signal=NoSuch", None, 404, error("signal_not_found", nosig)),
        ("GET", f"/api/v1/signals/latest?plan={pid}&signal=EngineSpeed", None, 404,
         error("signal_sample_not_found", "plan or latest signal sample is unavailable")),
        ("GET", "/api/v1/signals/history?plan=nosuch", None, 404, error("signal_not_found", nosig)),
        ("GET", f"/api/v1/signals/history?plan={pid}&signal=NoSuch", None, 404, error("signal_not_found", nosig)),
        ("GET", f"/api/v1/signals/history?plan={pid}&after=-1", None, 400,
         error("invalid_cursor", "after must be a decimal sample sequence", field="after")),
        ("GET", f"/api/v1/signals/history?plan={pid}&after=18446744073709551616", None, 400,
         error("invalid_cursor", "after must be a decimal sample sequence", field="after")),
        ("GET", "/api/v1/signals/stream?plan=" + pid, None, 400,
         error("signal_selector_required", need, field="signal")),
        ("GET", "/api/v1/signals/stream?plan=nosuch&signal=EngineSpeed", None, 404, error("signal_not_found", nosig)),
        ("GET", f"/api/v1/signals/stream?plan={pid}&signal=EngineSpeed&from=soon", None, 400,
         error("invalid_cursor", "from must be a decimal sample sequence or now", field="from")),
    ]
    answers = web.calls(*[(m, p, b) for m, p, b, _, _ in cases])
    for (method, path, body, status, want), got in zip(cases, answers):
        assert got == (status, want), (method, path, body)
        pattern = path.split("?")[0].replace("/nosuch", "/{plan_id}")
        validate_response(DOCUMENT, method, pattern, *got)
    # Nothing refused was added; the plan and both bounds of the capacity are.
    out = web.py("""
        out["list"] = doc("GET", "/api/v1/signals")
        out["min"] = plan("10356/0", "body.dbc", "SeatMotorCmd", 16)
        out["del"] = doc("DELETE", "/api/v1/signals/plans/" + out["min"][1]["plan_id"])
        out["gone"] = doc("DELETE", "/api/v1/signals/plans/" + out["min"][1]["plan_id"])
        """)
    assert [p["plan_id"] for p in out["list"][1]["plans"]] == [pid]
    assert out["min"][0] == 201 and out["del"][0] == 200
    assert out["gone"] == [404, error("signal_plan_not_found", "signal plan does not exist")]


def test_stream_resumes_gaps_and_edges(web):
    """EngineData carries four signals: each frame makes four samples."""
    out = web.py("""
        st, d = plan("10356/0", "body.dbc", "EngineData", 16)
        pid = out["plan"] = d["plan_id"]
        base = f"/api/v1/signals/stream?plan={q(pid)}&signal=EngineSpeed"
        for k in range(2):
            send(256, f"{k:02X}00000000000000")
        decoded(pid, 2)
        # Resumes after sample 1 (EngineSpeed of frame 1): the next is 5.
        s = sse_open(base, {"Last-Event-ID": "1"})
        out["resume"] = sse_read(s, 1)
        # Last-Event-ID wins over from.
        s = sse_open(base + "&from=0", {"Last-Event-ID": "5"})
        out["resume_over_from"] = sse_read(s, 1, timeout=1.5)
        now = sse_open(base + "&from=now")
        sse_read(now, 0, timeout=0.5)
        send(256, "0700000000000000")
        out["now"] = sse_read(now, 1)
        # Five more frames: 32 samples made, 16 kept (17..32).
        for k in range(5):
            send(256, f"{0x10 + k:02X}00000000000000")
        decoded(pid, 8)
        s = sse_open(base, {"Last-Event-ID": "2"})
        out["gap"] = sse_read(s, 4)
        out["history_gap"] = history(pid, "EngineSpeed", 2)
        # A cursor at or beyond the newest sample gives nothing, never a
        # replay of everything retained.
        out["beyond"] = [history(pid, None, a) for a in (32, 33, 18446744073709551614, 18446744073709551615)]
        s = sse_open(base + "&from=18446744073709551615")
        out["max_from"] = sse_read(s, 1, timeout=1.5)
        s = sse_open(base, {"Last-Event-ID": "18446744073709551615"})
        out["max_id"] = sse_read(s, 1, timeout=1.5)
        """)
    def signals(events):
        return [e for e in events if e.get("event") in ("signal", "gap")]
    head = out["resume"][0]
    assert head["event"] == "head" and head["status"] == 200 and "text/event-stream" in head["head"]
    first = signals(out["resume"])[0]
    assert (first["event"], first["id"], first["json"]["sequence"]) == ("signal", "5", 5)
    assert first["json"]["value"] == 1 * 0.25 and first["json"]["raw"] == 1 and first["json"]["quality"] == "good"
    assert signals(out["resume_over_from"]) == []
    now = signals(out["now"])
    assert [e["json"]["sequence"] for e in now] == [9] and now[0]["json"]["raw"] == 7
    gap = signals(out["gap"])
    assert gap[0] == {"event": "gap", "data": gap[0]["data"],
                      "json": {"oldest_available": 17, "newest_available": 32}}
    assert [int(e["id"]) for e in gap[1:5]] == [17, 21, 25, 29]
    assert [e["json"]["raw"] for e in gap[1:5]] == [0x11, 0x12, 0x13, 0x14]
    status, page = out["history_gap"]
    assert status == 200 and page["truncated"] is True
    assert [s["sequence"] for s in page["samples"]] == [17, 21, 25, 29]
    assert page["next_after"] == 32
    for status, page in out["beyond"]:
        assert status == 200 and page["samples"] == [] and page["truncated"] is False, page
        assert (page["oldest_available"], page["newest_available"]) == (17, 32)
    assert signals(out["max_from"]) == [] and signals(out["max_id"]) == []
    assert out["max_from"][0]["status"] == 200


def test_sse_limit_shared_and_web_stop_ends_streams(web):
    p = web.py_popen("""
        st, d = plan("10356/0", "body.dbc", "EngineData")
        pid = d["plan_id"]
        sig = f"/api/v1/signals/stream?plan={q(pid)}&signal=EngineSpeed"
        streams = [sse_open("/api/v1/messages/stream?from=now") for _ in range(4)]
        streams += [sse_open(sig) for _ in range(4)]
        for st in streams:
            sse_read(st, 0, timeout=0.3)
        out["heads"] = [st[2][0]["status"] for st in streams]
        out["ninth"] = []
        for st in (sse_open(sig), sse_open("/api/v1/messages/stream")):
            st[0].settimeout(5)
            out["ninth"].append(read_to_close(st[0]).decode())
        send(256, "0100000000000000")
        out["flow"] = [len([e for e in sse_read(st, 1) if e.get("event") == "signal"]) for st in streams[4:]]
        print(json.dumps(out), flush=True)
        # The test stops the Web service now.
        print(json.dumps([sse_read(st, 10**6, timeout=30)[-1].get("event") for st in streams]), flush=True)
        """)
    out = json.loads(p.stdout.readline() or p.stderr.read())
    assert out["heads"] == [200] * 8
    for text in out["ninth"]:
        assert text.startswith("HTTP/1.1 429 "), text
        body = json.loads(text.split("\r\n\r\n", 1)[1])
        assert body == error("sse_limit", "maximum SSE clients reached", retryable=True)
    assert out["flow"] == [1, 1, 1, 1]
    assert web.ok("web", "stop") == "OK: Web server stopped\n"
    ends, err = p.communicate(timeout=60)
    assert json.loads(ends) == ["end"] * 8, err


HOSTILE_DBC = (
    b'VERSION ""\n\nBU_: ECU\n\n'
    b'BO_ 291 Odd_Message: 8 ECU\n'
    b' SG_ Temp : 0|8@1+ (1,0) [0|255] "\xb0C\\" ECU\n'
    b' SG_ Quote : 8|8@1- (0.5,-1) [0|0] "</script>\t\x01" ECU\n'
)


def test_hostile_units_and_names_stay_json(web):
    (web.sandbox.root / "odd.dbc").write_bytes(HOSTILE_DBC)
    out = web.py("""
        st, d = plan("10356/0", "odd.dbc", "Odd_Message")
        out["plan"] = st, d
        pid = d["plan_id"]
        send(291, "2AFF000000000000")
        decoded(pid, 1)
        out["list"] = request("GET", "/api/v1/signals")["body"]
        out["latest"] = [request("GET", f"/api/v1/signals/latest?plan={q(pid)}&signal={s}")["body"]
                         for s in ("Temp", "Quote")]
        out["history"] = request("GET", f"/api/v1/signals/history?plan={q(pid)}")["body"]
        """)
    assert out["plan"][0] == 201, out["plan"]
    assert json.loads(out["list"])["plans"][0]["message"] == "Odd_Message"
    temp, quote = (json.loads(t)["sample"] for t in out["latest"])
    assert (temp["unit"], temp["raw"], temp["value"]) == ("\u00b0C\\", 42, 42)
    assert (quote["unit"], quote["raw"], quote["value"]) == ("</script>\t\x01", 0xFF, -1.5)
    samples = json.loads(out["history"])["samples"]
    assert [(s["signal"], s["unit"]) for s in samples] == [("Temp", "\u00b0C\\"), ("Quote", "</script>\t\x01")]
