"""LDF schedules activated through a running daemon onto a simulated LIN
master: the headers a listening node hears, a table write failing part way
through, and deactivation."""
from __future__ import annotations

import json
import textwrap
import threading
import time

import pytest

from simbench import SimBench

# b: the LIN master port on bus L; c: a slave port on L that logs every frame it
# hears; e: another master on L whose task table holds only 3 records.
CONFIG = textwrap.dedent("""\
    devices:
      - {name: b, pid: 0x0042, serial: "10357", uid: 5A4D00000002, firmware: 3.1.0.0, ports: [{bus: L, cap: 1}]}
      - {name: c, pid: 0x0022, serial: "10358", uid: 5A4D00000003, firmware: 3.1.0.0, ports: [{bus: L, cap: 1}]}
      - {name: e, pid: 0x0042, serial: "10359", uid: 5A4D00000004, firmware: 3.1.0.0, ports: [{bus: L, cap: 1}],
         properties: {66: 3}}
    """)
MASTER = "--channel=10357/0"
SLAVE = "--channel=10358/0"
TASK_WRITE = 0xC9

# Offsets 0, 10 and 30 ms (19.2 ms runs as 20), period 60 ms. Command is
# master-written with its initial values; Status and MasterReq are headers
# the slave (or nobody) answers.
LDF = textwrap.dedent("""\
    LIN_description_file;
    LIN_protocol_version = "2.1";
    LIN_language_version = "2.1";
    LIN_speed = 19.2 kbps;
    Nodes { Master: M, 5 ms, 0.1 ms; Slaves: S; }
    Signals {
      Lamp: 8, 0x5A, M, S;
      Mode: 4, 3, M, S;
      Temp: 16, 0, S, M;
    }
    Frames {
      Command: 0x10, M, 2 { Lamp, 0; Mode, 8; }
      Status: 0x21, S, 2 { Temp, 0; }
    }
    Schedule_tables {
      Run { Command delay 10 ms; Status delay 19.2 ms; MasterReq delay 30 ms; }
    }
    """)


def long_ldf(entries: int) -> str:
    """One master-written frame scheduled `entries` times, 2 ms apart."""
    table = " ".join("Command delay 2 ms;" for _ in range(entries))
    return LDF.replace("Run { Command delay 10 ms; Status delay 19.2 ms; MasterReq delay 30 ms; }",
                       f"Run {{ Command delay 10 ms; Status delay 19.2 ms; MasterReq delay 30 ms; }}\n"
                       f"  Long {{ {table} }}")


class Bench(SimBench):
    def ok(self, *words):
        r = self.run(*words)
        assert r.returncode == 0, (words, r.stdout, r.stderr)
        return r.stdout

    def lin_heard(self):
        """(µs, identifier, data) of every LIN frame the slave port received."""
        out = []
        for e in self.log("c", "in"):
            rec = bytes.fromhex(e["data"]["record"])
            out.append((e["t"], rec[8], rec[16:16 + min(rec[12] & 0x0F, 8)]))
        return out

    def active(self):
        doc = json.loads(self.ok("lin", "schedule", "list", MASTER, "--format=json"))
        return doc["schedules"][0]["active"]

    def quiet(self):
        """True when no header reaches the slave for 300 ms."""
        time.sleep(0.1)
        self.ctl("log-clear", "c")
        time.sleep(0.3)
        return self.lin_heard() == []


@pytest.fixture
def bench(sandbox, zmcli):
    b = Bench(sandbox, zmcli, CONFIG)
    b.ok("daemon", "start")
    b.ok("channel", "open", MASTER, "--mode=master")
    b.ok("channel", "open", SLAVE, "--mode=slave")
    path = sandbox.root / "cluster.ldf"
    path.write_text(long_ldf(64))
    b.ldf = str(path)
    yield b
    b.run("daemon", "stop")


def test_activated_schedule_runs_at_the_ldf_offsets_and_deactivate_stops_it(bench):
    out = bench.ok("--format=json", "ldf", "schedule", "activate", "Run", MASTER, f"--ldf={bench.ldf}")
    assert json.loads(out) == {"status": "ok", "database": "cluster", "source_schedule": "Run",
                               "runtime_schedule": "system", "channel": "10357/0", "entries": 3, "active": True}
    show = json.loads(bench.ok("lin", "schedule", "show", MASTER, "--format=json"))
    assert show["active"] is True
    assert [(e["id"], e["type"], e["delay_ms"], e["dlc"], e["data"]) for e in show["entries"]] == [
        ("0x10", "master-write", 10, 2, "5A03"),
        ("0x21", "master-read", 20, 2, ""),
        ("0x3C", "master-write", 30, 8, "0000000000000000")]

    bench.ctl("log-clear", "c")
    time.sleep(0.8)
    heard = bench.lin_heard()
    by_id = {i: [t for t, x, _ in heard if x == i] for i in (0x10, 0x21, 0x3C)}
    assert all(len(v) >= 5 for v in by_id.values()), heard
    for ts in by_id.values():
        gaps = [b - a for a, b in zip(ts, ts[1:])]
        assert all(abs(g - 60000) < 1500 for g in gaps), gaps
    first = by_id[0x10][0]
    nxt = lambda i: min(t for t in by_id[i] if t > first)
    assert abs(nxt(0x21) - first - 10000) < 1500 and abs(nxt(0x3C) - first - 30000) < 1500
    # The master's own response carries the LDF's initial values.
    assert {bytes(d) for _, x, d in heard if x == 0x10} == {b"\x5A\x03"}

    assert bench.ok("ldf", "schedule", "deactivate", MASTER) == "Deactivated runtime system schedule on 10357/0\n"
    assert bench.active() is False
    assert bench.quiet()


def activate_while_stalling(bench, after_writes=3):
    """Activates the 64-entry schedule and stalls the task write once the
    running schedule has been reloaded `after_writes` times. None when the
    activation won the race."""
    p = bench.popen("ldf", "schedule", "activate", "Long", MASTER, f"--ldf={bench.ldf}")
    done = threading.Event()

    def stall():
        while not done.is_set():
            if len({d["value"] for d in bench.ctrl_requests("b", TASK_WRITE, "out") if d["value"] > 0}) >= after_writes:
                bench.ctl("stall", "b", hex(TASK_WRITE), "on")
                return

    t = threading.Thread(target=stall)
    t.start()
    out, err = p.communicate(timeout=60)
    done.set()
    t.join()
    if p.returncode == 0:
        bench.ctl("stall", "b", hex(TASK_WRITE), "off")
        bench.ok("lin", "schedule", "clear", MASTER)
        return None
    assert out == "", out
    return err


def test_a_failure_past_the_clear_deactivates_the_partial_table(bench):
    # e's table holds 3 records: the fourth add is refused by the device
    # limit the LDF cannot know, after the first three started the schedule.
    m = "--channel=10359/0"
    bench.ok("channel", "open", m, "--mode=master")
    r = bench.run("ldf", "schedule", "activate", "Long", m, f"--ldf={bench.ldf}")
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.startswith("ERROR: failed to materialize schedule entry 3 (Command): "), r.stderr
    doc = json.loads(bench.ok("lin", "schedule", "show", m, "--format=json"))
    assert (doc["active"], len(doc["entries"])) == (False, 3)
    assert bench.quiet()


def test_a_task_write_stalled_mid_activation(bench):
    for _ in range(3):
        bench.ctl("log-clear", "b")
        err = activate_while_stalling(bench)
        if err is not None:
            break
    else:
        pytest.skip("the activation always finished before the stall could be injected")
    assert err.startswith("ERROR: failed to materialize schedule entry "), err
    entry = int(err.split("entry ")[1].split(" ")[0])
    assert 3 <= entry < 64, err
    # The stall also refuses the deactivate that follows: the partial table
    # may still run, and the error has to say so.
    assert "; the partial schedule could not be stopped: deactivate system schedule failed: " in err, err
    bench.ctl("stall", "b", hex(TASK_WRITE), "off")
    assert bench.ok("ldf", "schedule", "deactivate", MASTER) == "Deactivated runtime system schedule on 10357/0\n"
    assert bench.active() is False
    assert bench.quiet()

    # A later activation replaces the leftovers and runs.
    bench.ok("ldf", "schedule", "activate", "Run", MASTER, f"--ldf={bench.ldf}")
    assert len(json.loads(bench.ok("lin", "schedule", "show", MASTER, "--format=json"))["entries"]) == 3
    assert not bench.quiet()
