"""Web devices, firmware-check jobs and the bench route in a real daemon on
simulated analyzers: the device list, checks against a release server on
the sandbox's loopback (a generation-3 device succeeds, an older one fails
with the check's own message), the selector and job id refusals, the
16-slot table while a slow release server holds every check, `web stop`
during running checks, and GET /api/v1/bench with and without a bench."""
from __future__ import annotations

import json
import os
import textwrap
import time
from pathlib import Path

import pytest

from simbench import SimBench

RELEASE_PORT = 8123

# g3: generation 3 with two ports; g25: firmware 2.5; two devices that
# share serial 10360 (one selector, two UIDs).
CONFIG = textwrap.dedent("""\
    socketcand: {port: 0}
    devices:
      - {name: g3, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 3.1.0.0, ports: [{bus: A}, {bus: B}]}
      - {name: g25, pid: 0x5021, serial: "10358", uid: 5A4D00000003, firmware: 2.5.0.0, ports: [{bus: C}]}
      - {name: t1, pid: 0x5021, serial: "10360", uid: 5A4D00000004, firmware: 3.0.0.0, ports: [{bus: D}]}
      - {name: t2, pid: 0x5021, serial: "10360", uid: 5A4D00000005, firmware: 3.0.0.0, ports: [{bus: E}]}
    """)

# A release server that answers like a static one, except that while the
# file "hold" exists beside the releases it keeps every request waiting.
SERVER = textwrap.dedent("""\
    import os, sys, time
    from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
    root = sys.argv[2]
    hold = os.path.join(root, "hold")
    class H(SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=root, **kw)
        def do_GET(self):
            end = time.time() + 120
            while os.path.exists(hold) and time.time() < end:
                time.sleep(0.05)
            super().do_GET()
    s = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H)
    s.daemon_threads = True
    print("serving", flush=True)
    s.serve_forever()
    """)

CLIENT = textwrap.dedent(r'''
    import http.client, json, sys
    def req(method, path):
        c = http.client.HTTPConnection("127.0.0.1", 8080, timeout=30)
        c.request(method, path, body=b"" if method != "GET" else None,
                  headers={"Content-Type": "application/json"} if method != "GET" else {})
        r = c.getresponse()
        data = r.read().decode()
        c.close()
        return [r.status, json.loads(data) if data else None]
    print(json.dumps([req(m, p) for m, p in json.loads(sys.argv[1])]))
    ''')


class Rig:
    def __init__(self, sandbox, zmcli):
        self.sandbox = sandbox
        self.www = Path(sandbox.root) / "www"
        (self.www / "5021").mkdir(parents=True)
        self.publish()
        self.bench = SimBench(sandbox, zmcli, CONFIG,
                              env={"ZMCLI_FIRMWARE_RELEASE_URL": f"http://127.0.0.1:{RELEASE_PORT}"})
        for var in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            self.bench.env.pop(var, None)
        self.server = sandbox.popen(["/usr/bin/python3", "-u", "-c", SERVER, str(RELEASE_PORT), str(self.www)],
                                    env=self.bench.env)
        assert self.server.stdout.readline().strip() == "serving"

    def publish(self, latest="3.2.0.0", notes="Fixes \"quoted\".\n"):
        (self.www / "5021" / "release.json").write_text(json.dumps(
            {"latest_version": latest, "changelist_url": "http://x/changes", "release_notes": notes}))

    def hold(self, on: bool):
        p = self.www / "hold"
        p.touch() if on else p.unlink(missing_ok=True)

    def ok(self, *words):
        r = self.bench.run(*words)
        assert r.returncode == 0, (words, r.stdout, r.stderr)
        return r.stdout

    def http(self, *calls):
        """[(method, path), ...] -> [[status, body], ...] from inside the sandbox."""
        r = self.sandbox.run(["/usr/bin/python3", "-c", CLIENT, json.dumps(calls)], env=self.bench.env, timeout=120)
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)

    def one(self, method, path):
        return self.http((method, path))[0]

    def helpers(self):
        """Release helper processes running in the sandbox."""
        found = []
        for pid in self.sandbox._namespace_members():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if b"firmware-release" in f.read():
                        found.append(pid)
            except OSError:
                pass
        return found

    def wait_job(self, job_id, states, limit=60):
        end = time.time() + limit
        while time.time() < end:
            status, body = self.one("GET", f"/api/v1/jobs/{job_id}")
            assert status == 200, body
            if body["job"]["state"] in states:
                return body["job"]
            time.sleep(0.1)
        raise AssertionError(f"job {job_id} never reached {states}: {body}")


@pytest.fixture
def rig(sandbox, zmcli):
    r = Rig(sandbox, zmcli)
    r.ok("web", "start")
    yield r
    r.hold(False)
    r.bench.run("daemon", "stop")


def test_device_list_and_firmware_checks(rig):
    status, body = rig.one("GET", "/api/v1/devices")
    assert status == 200 and body["status"] == "ok"
    devices = {(d["serial"], d["uid"]): d for d in body["devices"]}
    assert len(body["devices"]) == 4 == len(devices)
    for d in body["devices"]:
        assert isinstance(d.pop("name"), str)
    assert devices[("10356", "5A4D00000001")] == {"serial": "10356", "uid": "5A4D00000001", "firmware": "3.1.0.0",
                                                  "cid": "5021", "generation": 3, "channel_count": 2}
    assert devices[("10358", "5A4D00000003")]["generation"] == 2
    assert devices[("10358", "5A4D00000003")]["firmware"] == "2.5.0.0"
    assert {d["uid"] for d in body["devices"] if d["serial"] == "10360"} == {"5A4D00000004", "5A4D00000005"}

    status, body = rig.one("POST", "/api/v1/devices/10356/firmware-check")
    assert (status, body) == (202, {"status": "ok", "accepted": True, "job_id": 1, "poll": "/api/v1/jobs/1"})
    job = rig.wait_job(1, ("succeeded", "failed"))
    assert job.pop("created_ms") <= job.pop("started_ms") <= job.pop("completed_ms")
    assert job == {"job_id": 1, "operation_id": "device.update.check", "state": "succeeded", "selector": "10356",
                   "cancel_supported": False,
                   "result": {"device": "10356", "uid": "5A4D00000001", "cid": "5021", "current_version": "3.1.0.0",
                              "latest_version": "3.2.0.0", "state": "update_available", "update_available": True,
                              "changelist_url": "http://x/changes", "release_notes": "Fixes \"quoted\".\n"}}

    # A generation-2.5 device is present, so the job is accepted; the check
    # itself refuses it.
    status, body = rig.one("POST", "/api/v1/devices/10358/firmware-check")
    assert status == 202 and body["job_id"] == 2
    job = rig.wait_job(2, ("succeeded", "failed"))
    assert job["state"] == "failed" and "result" not in job
    assert job["error"] == {"code": "firmware_check_failed",
                            "message": "device was not found or is not a local generation-3 device"}

    # Up to date, by UID with a port.
    rig.publish(latest="3.1.0.0", notes="")
    status, body = rig.one("POST", "/api/v1/devices/5a4d00000001%2F1/firmware-check")
    assert status == 202
    result = rig.wait_job(body["job_id"], ("succeeded", "failed"))["result"]
    assert (result["state"], result["update_available"], result["device"]) == \
        ("up_to_date", False, "5a4d00000001/1")

    status, body = rig.one("GET", "/api/v1/jobs")
    assert status == 200 and body["count"] == 3
    assert [j["job_id"] for j in body["jobs"]] == [1, 2, 3]
    assert [j["state"] for j in body["jobs"]] == ["succeeded", "failed", "succeeded"]


REFUSALS = [
    ("POST", "/api/v1/devices/123/firmware-check", 400, "invalid_device_selector",
     "use a serial, UID, or either followed by /port"),
    ("POST", "/api/v1/devices/10356%2F8/firmware-check", 400, "invalid_device_selector", None),
    ("POST", "/api/v1/devices/" + "A" * 128 + "/firmware-check", 400, "invalid_device_selector", None),
    ("POST", "/api/v1/devices/99999/firmware-check", 404, "device_not_found",
     "device selector is not currently present"),
    ("POST", "/api/v1/devices/10356%2F5/firmware-check", 404, "device_not_found", None),
    ("POST", "/api/v1/devices/10360/firmware-check", 409, "device_selector_ambiguous",
     "device selector matches more than one UID"),
    ("GET", "/api/v1/jobs/0", 400, "invalid_job_id", "job id must be a positive integer"),
    ("GET", "/api/v1/jobs/abc", 400, "invalid_job_id", None),
    ("GET", "/api/v1/jobs/99999999999999999999999", 400, "invalid_job_id", None),
    ("GET", "/api/v1/jobs/2", 404, "job_not_found", "job id does not exist or was evicted"),
    ("DELETE", "/api/v1/jobs/1", 409, "job_not_cancelable",
     "firmware version checks are bounded and do not support cancellation"),
    ("DELETE", "/api/v1/jobs/2", 404, "job_not_found", None),
    ("DELETE", "/api/v1/jobs/x", 400, "invalid_job_id", None),
]


def test_selector_and_job_id_refusals(rig):
    status, body = rig.one("POST", "/api/v1/devices/10356/firmware-check")
    assert status == 202 and body["job_id"] == 1
    rig.wait_job(1, ("succeeded",))
    answers = rig.http(*[(m, p) for m, p, *_ in REFUSALS])
    for (method, path, status, code, message), (got, body) in zip(REFUSALS, answers):
        assert got == status, (method, path, body)
        assert body["status"] == "error" and body["error"]["code"] == code, (path, body)
        if message:
            assert body["error"]["message"] == message, (path, body)
    # Refusals take no job slot.
    assert rig.one("GET", "/api/v1/jobs")[1]["count"] == 1


def test_sixteen_running_checks_then_web_stop(rig):
    rig.hold(True)
    answers = rig.http(*[("POST", "/api/v1/devices/10356/firmware-check")] * 16)
    assert [a[0] for a in answers] == [202] * 16
    assert sorted(a[1]["job_id"] for a in answers) == list(range(1, 17))
    status, body = rig.one("POST", "/api/v1/devices/10356/firmware-check")
    assert status == 503 and body["error"]["code"] == "job_capacity_exhausted"
    assert body["error"]["message"] == "no firmware-check job slot is available"
    for job_id in range(1, 17):
        assert rig.wait_job(job_id, ("running",))["started_ms"] > 0
    end = time.time() + 30
    while len(rig.helpers()) < 16 and time.time() < end:
        time.sleep(0.1)
    assert len(rig.helpers()) == 16

    # Every check waits for the release server (its helper would give up only
    # after 30 s); stop ends them.
    t0 = time.monotonic()
    assert rig.ok("web", "stop") == "OK: Web server stopped\n"
    assert time.monotonic() - t0 < 15
    assert rig.helpers() == []

    # The daemon goes on: its commands answer and a new Web instance starts
    # with an empty table.
    rig.ok("daemon", "status")
    rig.ok("channel", "open", "--channel=10356/0")
    rig.hold(False)
    rig.ok("web", "start")
    status, body = rig.one("GET", "/api/v1/jobs")
    assert (status, body) == (200, {"status": "ok", "jobs": [], "count": 0})
    status, body = rig.one("POST", "/api/v1/devices/10356/firmware-check")
    assert status == 202 and body["job_id"] == 1
    assert rig.wait_job(1, ("succeeded", "failed"))["state"] == "succeeded"


def test_bench_route(rig):
    status, body = rig.one("GET", "/api/v1/bench")
    assert status == 404 and body["error"] == {
        "code": "bench_not_found", "message": "no project or global bench configuration is available",
        "details": {}, "retryable": False}

    rig.ok("bench", "init", "--global", "--target=rig", "--network=body", "--default-network=body",
           "--nbitrate=500", "--channel=10356/0")
    status, body = rig.one("GET", "/api/v1/bench")
    assert status == 200 and body["status"] == "ok", body
    shown = json.loads(rig.ok("bench", "show", "--global", "--format=json"))
    assert body["bench"] == shown
    assert body["bench"]["target"]["name"] == "rig" and body["bench"]["source"] == "global"
    assert body["bench"]["connections"]["body"]["channel"] == "10356/0"

    target = Path(shown["config_dir"]) / "target.json"
    assert target.exists(), shown
    target.write_text("{")
    status, body = rig.one("GET", "/api/v1/bench")
    assert status == 400 and body["error"]["code"] == "invalid_bench_json"
    assert body["error"]["message"] == "bench configuration contains invalid JSON"
