"""Help that matches behaviour.

The help contract (`zmcli help --format=json`) says of every operation
whether this build carries it out ("implemented"). Two promises follow:

- Every example of an implemented operation runs exactly as printed against
  the default simulated analyzer (zmsim without a configuration: 10356 with
  ports 0-1, 10357 with ports 0-3, port 3 LIN) and the files in examples/, and
  exits 0. Where an example needs more than the simulator, the rule is stated
  here, never a list of skipped commands:
    * bus A has a peer (a socketcand client inside the sandbox) that
      acknowledges frames and sends one every 50 ms, as a real bus has other
      nodes: frames nobody acknowledges are errors, and a capture that
      receives nothing fails;
    * the seed/key library an example names (`./seedkey.so`) is the test
      key library (tests/tools/seedkey_plugin.c, the kind the simulated ECU
      accepts) in the examples' working directory;
    * `daemon start` leaves a daemon running by design: the test stops it
      after the example;
    * the other `daemon` examples act on a running daemon: they run with one;
    * an example that answers "... start daemon first", "... start daemon
      and open the channel first", "... daemon not running", "... requires
      daemon mode" or cannot reach a daemon ("daemon PID file not found",
      "Connection refused") when run alone
      runs again with a daemon that holds the example's channels open under a
      local claim, and must then succeed; a LIN-only port is opened as LIN
      slave for `lin response` examples (a slave answers from that table) and
      as LIN master otherwise;
    * on that daemon, an example that acts on an existing entry (a `get`,
      `remove` or `activate` action) first has the example of its group's
      `set` or `add` action run, as a user creates an entry before using it;
    * likewise an example that stops or reads a Modbus poll job (`modbus poll
      stop`, `modbus value ...`) first has the `modbus poll start` example
      run and waits for the job's first sample;
    * an example that uses the daemon's UDS session (`uds config get`, `uds
      present start`) runs on a daemon holding the channel of the `uds config
      set` example, after that example;
    * an `xcp` example runs on a daemon holding the channel of the `xcp
      config set` example, talking to the simulator's XCP slave on bus A
      (0x600/0x601, memory as examples/ecu.a2l describes it, calibration
      locked until unlocked): after the `config set` example (with
      examples/ecu.a2l as the endpoint's database) and the `connect` example;
      a write after the `unlock` example, whose library (`./xcpkey.so`) is the
      test key library; a DAQ example after `daq create` (and `daq start` for
      `daq receive` and `daq stop`);
    * peers outside the analyzer are where the examples say they are: a
      Modbus TCP server on 127.0.0.1:502 answering unit 1 (python3-pymodbus,
      with the project's file-record/FIFO peer behind the same port), release
      servers (`ZMCLI_RELEASE_URL`, `ZMCLI_FIRMWARE_RELEASE_URL`) on loopback
      announcing the running versions, and the gateway example's network
      192.168.1.0/24 on a veth link of the sandbox.
- Every operation that is not implemented answers its example with
  "<id> is not implemented in this build" (exit 1), without a daemon and
  with one running.
"""
from __future__ import annotations

import json
import os
import re
import shlex
import time

import pytest

from conftest import SOURCE_DIR, build_path
from simbench import SimBench

# A node on bus A that acknowledges every classic frame and, every 50 ms,
# sends EngineData of examples/body.dbc like an engine controller, a one-frame
# ISO-TP answer on 0x7E8 (what `isotp recv` waits for) and a TesterPresent
# request on 0x7E0 (what `isotp ecu-sim` answers). python-can's socketcand
# client carries classic frames only.
PEER = """
import can, time
bus = can.Bus(interface="socketcand", channel="A", host="127.0.0.1", port=29536)
frames = [can.Message(arbitration_id=0x100, is_extended_id=False, data=bytes.fromhex("B0045A1401000000")),
          can.Message(arbitration_id=0x7E8, is_extended_id=False, data=bytes.fromhex("037E00AAAAAAAAAA")),
          can.Message(arbitration_id=0x7E0, is_extended_id=False, data=bytes.fromhex("023E00AAAAAAAAAA"))]
print("ready", flush=True)
while True:
    for frame in frames:
        bus.send(frame)
    deadline = time.monotonic() + 0.05
    while time.monotonic() < deadline:
        bus.recv(0.01)
"""


# One Modbus TCP endpoint on port 502 for the examples: requests for file
# records and the FIFO queue (0x14, 0x15, 0x18) go to the project's scripted
# peer, everything else to pymodbus's server.
MODBUS_RELAY = """
import socket, sys, threading
pymodbus_port, file_fifo_port = int(sys.argv[1]), int(sys.argv[2])

def exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data

def frame(conn):
    head = exact(conn, 7)
    return head + exact(conn, int.from_bytes(head[4:6], "big") - 1)

def serve(client):
    backends = {}
    try:
        while True:
            request = frame(client)
            port = file_fifo_port if request[7] in (0x14, 0x15, 0x18) else pymodbus_port
            if port not in backends:
                backends[port] = socket.create_connection(("127.0.0.1", port))
            backends[port].sendall(request)
            client.sendall(frame(backends[port]))
    except (EOFError, OSError):
        pass
    finally:
        client.close()
        for b in backends.values():
            b.close()

listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 502))
listener.listen(8)
print("ready", flush=True)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
"""

MODBUS_PEERS = SOURCE_DIR / "tests" / "modbus" / "peers"

# A static file server on a free loopback port; the port goes to a file.
HTTP_SERVER = """
import functools, http.server, os, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
handler.log_message = lambda *a: None
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
server.serve_forever()
"""


class Bench(SimBench):
    def __init__(self, sandbox, zmcli):
        # Examples name files as examples/...; outputs land in the sandbox.
        work = sandbox.root / "work"
        work.mkdir()
        os.symlink(SOURCE_DIR / "examples", work / "examples")
        os.symlink(build_path("tests", "tools", "libzm_seedkey_both.so"), work / "seedkey.so")
        os.symlink(build_path("tests", "tools", "libzm_seedkey_both.so"), work / "xcpkey.so")
        # The simulator's built-in example devices: no config.
        super().__init__(sandbox, zmcli, cwd=work)
        assert "devices=2" in self.ready, self.ready
        self.work = work

    def start_peer(self):
        p = self.sandbox.popen(["/usr/bin/python3", "-c", PEER], env=self.env)
        assert p.stdout.readline().strip() == "ready", p.stderr.read()
        return p

    def wait_port_file(self, path):
        for _ in range(600):
            if path.exists():
                return int(path.read_text())
            time.sleep(0.05)
        raise AssertionError(f"{path} did not appear")

    def start_outside_peers(self):
        """The Modbus server, the release servers and the gateway's network."""
        ports = []
        for name, argv in (("pymodbus", [MODBUS_PEERS / "pymodbus_server.py", "socket"]),
                           ("file_fifo", [MODBUS_PEERS / "file_fifo_peer.py"])):
            port_file = self.sandbox.root / f"{name}.port"
            self.sandbox.popen(["/usr/bin/python3", *map(str, argv), str(port_file)], env=self.env)
            ports.append(self.wait_port_file(port_file))
        relay = self.sandbox.popen(["/usr/bin/python3", "-c", MODBUS_RELAY, *map(str, ports)], env=self.env)
        assert relay.stdout.readline().strip() == "ready", relay.stderr.read()
        # Release records announcing the versions already running: checks
        # answer "up to date" and nothing is downloaded.
        www = self.sandbox.root / "www"
        version = re.search(r"v(\d+\.\d+\.\d+)", self.run("--version").stdout).group(1)
        www.mkdir()
        (www / "latest.json").write_text(json.dumps({"version": version}))
        for ch in json.loads(self.run("channel", "enumerate", "--format=json").stdout)["devices"]:
            if ch["sn"]:
                cid = www / f"{ch['pid']:04X}"
                cid.mkdir(exist_ok=True)
                (cid / "release.json").write_text(json.dumps({
                    "latest_version": ch["firmware"], "changelist_url": "http://127.0.0.1/changes",
                    "release_notes": "Installed release."}))
        http_port_file = self.sandbox.root / "http.port"
        self.sandbox.popen(["/usr/bin/python3", "-c", HTTP_SERVER, str(www), str(http_port_file)], env=self.env)
        base = f"http://127.0.0.1:{self.wait_port_file(http_port_file)}"
        self.env["ZMCLI_RELEASE_URL"] = base
        self.env["ZMCLI_FIRMWARE_RELEASE_URL"] = base
        self.www = www
        # The gateway serves another host: 192.168.1.1 is this one, on one end
        # of a veth pair, and the example's target 192.168.1.20 lies beyond it.
        for argv in (["ip", "link", "add", "zmnet0", "type", "veth", "peer", "name", "zmnet1"],
                     ["ip", "addr", "add", "192.168.1.1/24", "dev", "zmnet0"],
                     ["ip", "link", "set", "zmnet1", "up"],
                     ["ip", "link", "set", "zmnet0", "up"]):
            r = self.sandbox.run(argv, env=self.env)
            assert r.returncode == 0, (argv, r.stderr)

    def daemon_start(self, *words):
        r = self.run("daemon", "start", *words)
        assert r.returncode == 0, (words, r.stdout, r.stderr)

    def daemon_stop(self):
        self.run("daemon", "stop")
        assert self.run("daemon", "status").returncode == 1, "the daemon did not stop"

    def lin_only(self, selector):
        for ch in json.loads(self.run("channel", "enumerate", "--format=json").stdout)["devices"]:
            if f"{ch['sn']}/{ch['port']}" == selector:
                return ch["cap"] & 0x7 == 0x1
        return False


@pytest.fixture
def bench(sandbox, zmcli):
    return Bench(sandbox, zmcli)


def contract(bench):
    """(operation id, path words, example words after "zmcli", implemented)."""
    root = json.loads(bench.run("help", "--format=json").stdout)
    out = []
    for c in root["commands"]:
        assert isinstance(c.get("implemented"), bool), c["path"]
        if c["kind"] != "operation":
            assert c["implemented"] is False
            continue
        doc = json.loads(bench.run("help", *c["path"].split(), "--format=json").stdout)
        assert doc["implemented"] == c["implemented"]
        words = shlex.split(doc["example"])
        assert words[0] == "zmcli", doc["example"]
        out.append((doc["metadata"]["operation_id"], c["path"].split(), words[1:], c["implemented"]))
    return out


def channels_of(words):
    for w in words:
        if w.startswith("--channel="):
            return w.split("=", 1)[1]
    return None


def prepare_xcp(bench, op, examples):
    """The XCP session an example works in (see the module docstring)."""
    if op == "xcp.config.set":
        return
    steps = [examples["xcp.config.set"] + [f"--database={bench.work / 'examples' / 'ecu.a2l'}"]]
    if op not in ("xcp.config.get", "xcp.connect"):
        steps.append(examples["xcp.connect"])
    if op in ("xcp.memory.write", "xcp.characteristic.write"):
        steps.append(examples["xcp.unlock"])
    if op.startswith("xcp.daq.") and op not in ("xcp.daq.create", "xcp.daq.event-channel"):
        steps.append(examples["xcp.daq.create"])
        if op in ("xcp.daq.receive", "xcp.daq.stop"):
            steps.append(examples["xcp.daq.start"])
    for words in steps:
        made = bench.run(*words)
        assert made.returncode == 0, (op, words, made.stdout, made.stderr)


def run_example(bench, op, words, examples):
    """Runs one example by the rules of the module docstring; returns a
    description of the failure, or None."""
    if op == "daemon.start":
        r = bench.run(*words)
        bench.daemon_stop()
    elif op.startswith("daemon."):
        bench.daemon_start()
        r = bench.run(*words)
        bench.daemon_stop()
    else:
        r = bench.run(*words)
        said = r.stdout + r.stderr
        if r.returncode != 0 and any(t in said for t in ("start daemon first", "start daemon and open the channel first",
                                                         "daemon not running", "requires daemon mode",
                                                         "daemon PID file not found", "Connection refused")):
            session = op in ("uds.config.get", "uds.present.start")
            if op.startswith("xcp."):
                selector = channels_of(examples["xcp.config.set"])
            else:
                selector = channels_of(examples["uds.config.set"] if session else words)
            extra = [f"--channel={selector}"] if selector else []
            if selector and bench.lin_only(selector):
                extra.append("--mode=slave" if op.startswith("lin.response.") else "--mode=master")
            bench.daemon_start(*extra)
            if selector:
                bench.run("channel", "claim", f"--channel={selector}")
            group, action = op.rsplit(".", 1)
            if action in ("get", "remove", "activate"):
                for maker in ("set", "add"):
                    if f"{group}.{maker}" in examples:
                        made = bench.run(*examples[f"{group}.{maker}"])
                        assert made.returncode == 0, (op, made.stdout, made.stderr)
            if op.startswith("xcp."):
                prepare_xcp(bench, op, examples)
            if op == "uds.present.start":
                made = bench.run(*examples["uds.config.set"])
                assert made.returncode == 0, (op, made.stdout, made.stderr)
            if op in ("modbus.poll.stop", "modbus.value.latest", "modbus.value.history"):
                made = bench.run(*examples["modbus.poll.start"])
                assert made.returncode == 0, (op, made.stdout, made.stderr)
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline:
                    status = bench.run("--format=json", "modbus", "poll", "status")
                    if '"samples":0,' not in status.stdout:
                        break
                    time.sleep(0.05)
            r = bench.run(*words)
            bench.daemon_stop()
    if r.returncode == 0:
        return None
    return f"zmcli {shlex.join(words)} -> exit {r.returncode}\n  stdout: {r.stdout[:300]!r}\n  stderr: {r.stderr[:300]!r}"


def test_every_implemented_example_succeeds(bench):
    ops = [(op, words) for op, _, words, implemented in contract(bench) if implemented]
    # The operations this build has always carries these; the contract
    # cannot shrink to nothing unnoticed.
    assert {"help", "version", "channel.enumerate", "message.send", "message.recv", "dbc.decode",
            "checksum"} <= {op for op, _ in ops}
    peer = bench.start_peer()
    bench.start_outside_peers()
    examples = dict(ops)
    failures = [f for op, words in ops if (f := run_example(bench, op, words, examples)) is not None]
    assert peer.poll() is None, peer.stderr.read()
    assert failures == [], "\n".join(failures)


def absent_answer(result, op):
    """(exit code, the message the user saw, its error code or None)."""
    if result.stdout.startswith("{"):
        doc = json.loads(result.stdout)
        return result.returncode, doc["message"], doc["error"]["code"], result.stderr
    return result.returncode, result.stderr, None, result.stdout


def test_absent_operations_say_so_with_and_without_a_daemon(bench):
    absent = [(op, words) for op, _, words, implemented in contract(bench) if not implemented]
    # With the XCP master every operation may be carried out: what remains
    # absent (possibly nothing) must still say so.
    for daemon in (False, True):
        if daemon:
            bench.daemon_start()
        wrong = []
        for op, words in absent:
            r = bench.run(*words)
            text = f"{op} is not implemented in this build"
            if "--format=json" in words or "--format=jsonl" in words:
                expected = (1, text, "not_implemented", "")
            else:
                expected = (1, f"ERROR: {text}\n", None, "")
            if absent_answer(r, op) != expected:
                wrong.append((op, r.returncode, r.stdout[:200], r.stderr[:200]))
        assert wrong == [], f"daemon running: {daemon}"
        if daemon:
            bench.daemon_stop()
        else:
            # Nothing was started on the way (web start used to start a daemon).
            assert bench.run("daemon", "status").returncode == 1


@pytest.mark.parametrize("words", [
    ("xcp", "config", "get"),
    ("xcp", "status", "--channel=10357/3"),
    ("xcp", "disconnect"),
    ("xcp", "connect"),
])
def test_reported_cases(bench, words):
    # The cases the issue names, in text format: one line, exit 1, daemon or
    # not (without an endpoint the daemon's XCP answers that much).
    action = " ".join(w for w in words[:2] if not w.startswith("-"))
    r = bench.run(*words)
    assert (r.returncode, r.stdout, r.stderr) == \
        (1, "", f"ERROR: {action} requires daemon mode; start daemon and configure an open channel first\n")
    bench.daemon_start("--channel=10356/0")
    r = bench.run(*words)
    bench.daemon_stop()
    assert (r.returncode, r.stdout + r.stderr) == (1, "ERROR: XCP endpoint is not configured\n")
