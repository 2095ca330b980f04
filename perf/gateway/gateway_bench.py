#!/usr/bin/python3
"""The gateway through a veth pair: records/s each way, datagrams/s against
iperf3 sending UDP datagrams of the same size over the same veth, and the
latency of a confirmed remote ZM_Write against the same write made locally.

Namespace A (a test sandbox) runs the simulator (timing off) and the daemon
with the gateway; namespace B (joined by veth, 198.18.0.0/15) runs the
remote side: raw sockets for the floods, our library for the writes.

Usage: perf/gateway/gateway_bench.py [build-dir] [seconds]
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.abspath(os.path.join(here, "..", ".."))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build"))
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 3.0
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
os.environ.setdefault("ZM_BUILD_DIR", build)
from sandbox import PeerNamespace, Sandbox  # noqa: E402

A_IP, B_IP = "198.18.0.1", "198.18.0.2"
zmsim, zmcli = os.path.join(build, "sim", "zmsim"), os.path.join(build, "cli", "zmcli")
CLIENT = os.path.join(root, "tests", "e2e", "gateway_client.py")

sb = Sandbox(Path(tempfile.mkdtemp(prefix="zm-gw-bench-")) / "sb")
peer = PeerNamespace(sb, A_IP, (B_IP,))
tmp = sb.dirs["TMPDIR"]
sock = os.path.join(tmp, "zmsim.sock")
# Analyzers of the interface kind with 12,000-byte OUT batches: with 512-byte
# batches the simulated device path itself tops out near 100,000 records/s,
# below what the gateway is asked to carry.
with open(os.path.join(tmp, "sim.yaml"), "w") as f:
    f.write("""socketcand: {host: 127.0.0.1, port: 29536}
timing: false
devices:
  - {name: a, pid: 0x5023, serial: "10356", uid: 5A4D00000001, firmware: 2.6.0.0, ports: [{bus: A}, {bus: B}]}
  - {name: b, pid: 0x5023, serial: "10357", uid: 5A4D00000002, firmware: 2.6.0.0, ports: [{bus: A}, {bus: C}]}
  - {name: c, pid: 0x5023, serial: "10358", uid: 5A4D00000003, firmware: 2.6.0.0, ports: [{bus: A}, {bus: D}]}
""")
env = sb.env(LD_LIBRARY_PATH=os.path.join(build, "sim", "fakeusb"), ZMSIM_SOCKET=sock)
benv = sb.env(LD_LIBRARY_PATH=os.path.join(build, "sim", "fakeusb"), ZMSIM_SOCKET=os.path.join(tmp, "none"),
              ZM_BUILD_DIR=build)
sim = sb.popen([zmsim, f"--config={tmp}/sim.yaml", f"--socket={sock}"], env=env)
assert sim.stdout.readline().startswith("zmsim ready")


def cli(*words):
    r = sb.run([zmcli, *words], env=env)
    assert r.returncode == 0, (words, r.stdout, r.stderr)
    return r.stdout


def ctl(*words):
    return subprocess.run([zmsim, "ctl", f"--socket={sock}", *map(str, words)], capture_output=True, text=True,
                          check=True).stdout


def status():
    return json.loads(cli("--format=json", "gateway", "status"))


def in_b(script, timeout=120):
    r = peer.run(["/usr/bin/python3", "-c", textwrap.dedent(script)], env=benv, timeout=timeout)
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads(r.stdout.splitlines()[-1])


def on_device_c(body, timeout=120):
    """A library client in this namespace with device c's port 0 (bus A) open as `h`, then `body`."""
    return sb.run(["/usr/bin/python3", CLIENT], timeout=timeout,
                  env=sb.env(LD_LIBRARY_PATH=os.path.join(build, "sim", "fakeusb"), ZMSIM_SOCKET=sock,
                             ZM_BUILD_DIR=build),
                  input=textwrap.dedent("""
        infos = (L.ChannelInfo * 16)()
        count = ctypes.c_int32(16)
        lib.ZM_Enumerate.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int32)]
        lib.ZM_Enumerate(infos, ctypes.byref(count))
        e = [infos[i] for i in range(count.value) if infos[i].sn[:5] == b"10358" and infos[i].port == 0][0]
        st, h = zm.open_entry(e)
    """) + textwrap.dedent(body))


try:
    ctl("logging", "a", "off")
    ctl("logging", "b", "off")
    ctl("logging", "c", "off")
    # Two ports on bus A: each acknowledges the other's frames.
    cli("daemon", "start", "--channel=10356/0,10357/0")
    cli("gateway", "start", f"--target={B_IP}")

    # ---- local -> remote: a generator floods bus A, B counts what arrives.
    receiver = peer.popen(["/usr/bin/python3", "-c", textwrap.dedent(f"""
        import json, socket, struct, time
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        s.bind(("{B_IP}", 2502)); s.settimeout(1.5)
        print("ready", flush=True)
        recs = dgrams = 0; first = last = None
        while True:
            try:
                d = s.recv(65536)
            except socket.timeout:
                if first is not None:
                    break
                continue
            now = time.monotonic()
            first = first or now; last = now
            dgrams += 1
            off = 0
            while off + 8 <= len(d):
                off += 8 + struct.unpack_from("<H", d, off + 2)[0]; recs += 1
        print(json.dumps(dict(records=recs, datagrams=dgrams, span=(last - first) if first else 0)), flush=True)
    """)], env=benv)
    assert receiver.stdout.readline().strip() == "ready"
    before = status()
    gen = ctl("traffic", "add", "A", "500", "150000", "classic").strip()
    time.sleep(seconds)
    ctl("traffic", "remove", "all")
    got = json.loads(receiver.communicate(timeout=60)[0].splitlines()[-1])
    after = status()
    l2r_rate = got["records"] / got["span"]
    l2r_dgram_rate = got["datagrams"] / got["span"]
    l2r_dropped = after["dropped"] - before["dropped"]
    per_dgram = got["records"] / max(got["datagrams"], 1)
    size = int(per_dgram * 20)  # classic records: 8 + 12 bytes

    # ---- iperf3: UDP datagrams of the same size over the same veth, B -> A.
    server = sb.popen(["iperf3", "-s", "-B", A_IP, "-1"])
    time.sleep(0.5)
    ip = peer.run(["iperf3", "-u", "-c", A_IP, "-l", str(size), "-b", "0", "-t", str(int(seconds)), "-J"],
                  timeout=60)
    server.wait(timeout=30)
    doc = json.loads(ip.stdout)
    iperf_dgram_rate = doc["end"]["sum"]["packets"] / doc["end"]["sum"]["seconds"]
    iperf_lost = doc["end"]["sum"].get("lost_percent", 0.0)

    # ---- latency: confirmed writes, remote (B through the gateway) and local
    # (the library in A on a third port of bus A that the daemon does not hold).
    # Paced at 50 per second: a confirmed write takes one of the channel's 64
    # gateway tags, reused only a second after its echo.
    n = 200
    remote = peer.run(["/usr/bin/python3", CLIENT], env=benv, timeout=120, input=textwrap.dedent(f"""
        st, entries = zm.enumerate_remote("{A_IP}")
        st, h = zm.open_entry(entries[0])
        lat = []
        for i in range(int({n})):
            t0 = time.perf_counter()
            st, ts = zm.write(h, zm.can_record(0x200, [i & 0xFF]), timeout=1000)
            lat.append((time.perf_counter() - t0) * 1e6)
            assert st == 0, (i, st)
            time.sleep(0.02)
        out(lat=lat)
    """))
    assert remote.returncode == 0, remote.stderr
    rlat = json.loads(remote.stdout.splitlines()[-1])["lat"]
    local = on_device_c(f"""
        lat = []
        for i in range(int({n})):
            t0 = time.perf_counter()
            st, ts = zm.write(h, zm.can_record(0x200, [i & 0xFF]), timeout=1000)
            lat.append((time.perf_counter() - t0) * 1e6)
            assert st == 0, st
            time.sleep(0.02)
        out(lat=lat)
    """)
    assert local.returncode == 0, local.stdout + local.stderr
    llat = json.loads(local.stdout.splitlines()[-1])["lat"]

    # ---- frame to client: a socketcand peer in A puts frames on bus A, B
    # notes when each arrives (both namespaces share the monotonic clock).
    frames = 500
    catcher = peer.popen(["/usr/bin/python3", "-c", textwrap.dedent(f"""
        import json, socket, struct, time
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("{B_IP}", 2502)); s.settimeout(3)
        print("ready", flush=True)
        seen = {{}}
        try:
            while len(seen) < {frames}:
                d = s.recv(65536); now = time.monotonic()
                off = 0
                while off + 8 <= len(d):
                    n = struct.unpack_from("<H", d, off + 2)[0]
                    rid = struct.unpack_from("<I", d, off + 8)[0] & 0x7FF
                    if rid == 0x700 and not (d[off] & 8):
                        seen.setdefault(struct.unpack_from("<H", d, off + 16)[0], now)
                    off += 8 + n
        except socket.timeout:
            pass
        print(json.dumps(seen), flush=True)
    """)], env=benv)
    assert catcher.stdout.readline().strip() == "ready"
    sender = sb.run(["/usr/bin/python3", "-c", textwrap.dedent(f"""
        import json, socket, time
        c = socket.create_connection(("127.0.0.1", 29536))
        def expect():
            buf = b""
            while not buf.endswith(b">"):
                buf += c.recv(1)
        expect(); c.sendall(b"< open A >"); expect(); c.sendall(b"< rawmode >"); expect()
        sent = {{}}
        for i in range({frames}):
            sent[i] = time.monotonic()
            c.sendall(f"< send 700 2 {{i & 0xFF:02X}} {{i >> 8:02X}} >".encode())
            time.sleep(0.002)
        time.sleep(0.5)
        print(json.dumps(sent))
    """)], timeout=120)
    assert sender.returncode == 0, sender.stderr
    sent_at = json.loads(sender.stdout.splitlines()[-1])
    seen_at = json.loads(catcher.communicate(timeout=60)[0].splitlines()[-1])
    # The first frames wait for the peer's join to settle: 50 frames warm up.
    f2c = [(seen_at[k] - sent_at[k]) * 1e6 for k in sent_at if k in seen_at and int(k) >= 50]
    if os.environ.get("ZM_BENCH_DEBUG"):
        print(sorted(((round(seen_at[k] - sent_at[k], 4), k) for k in sent_at if k in seen_at))[-15:])

    # ---- remote -> local: B sends datagrams of 64 classic records for
    # logical 0, paced at a target rate; frames nobody waits for (tag 0)
    # take no transmit tags. Kernel drops at the gateway's socket count too.
    def udp_rcvbuf_errors():
        rows = [line.split() for line in sb.run(["cat", "/proc/net/snmp"]).stdout.splitlines()
                if line.startswith("Udp:")]
        return int(dict(zip(rows[0][1:], rows[1][1:]))["RcvbufErrors"])

    rate = float(os.environ.get("ZM_BENCH_R2L_RATE", "150000"))
    before = status()
    kernel_before = udp_rcvbuf_errors()
    sent = in_b(f"""
        import json, socket, struct, time
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("{B_IP}", 0))
        rec = struct.pack("<BBHI", 0x02, 0xF0, 12, 0) + struct.pack("<II", 0x123, 4) + bytes(4)
        d = rec * 64
        n = 0
        t0 = time.monotonic()
        end = t0 + {seconds}
        while time.monotonic() < end:
            s.sendto(d, ("{A_IP}", 2502)); n += 64
            ahead = n / {rate} - (time.monotonic() - t0)
            if ahead > 0.001: time.sleep(ahead)
        print(json.dumps(dict(records=n, span=time.monotonic() - t0)))
    """)
    # Settled when everything sent is written or refused, or nothing moves.
    last = None
    for _ in range(50):
        time.sleep(0.2)
        after = status()
        done = after["remote_to_local"] + after["errors"] - before["remote_to_local"] - before["errors"]
        if done >= sent["records"] or done == last:
            break
        last = done
    kernel_dropped = udp_rcvbuf_errors() - kernel_before
    r2l = after["remote_to_local"] - before["remote_to_local"]
    r2l_dropped = after["dropped"] - before["dropped"]
    r2l_errors = after["errors"] - before["errors"]

    # ---- the peer for remote -> local: the library in A writing the same
    # records straight to a third port on bus A (device c), as fast as its
    # transmit queue drains (a full queue is retried): what the simulated
    # device path itself carries in this run.
    local_flood = on_device_c(f"""
        rec = zm.can_record(0x123, [0, 0, 0, 0])
        write, ref = lib.ZM_Write, ctypes.byref(rec)
        n = 0
        t0 = time.monotonic()
        end = t0 + {seconds}
        while time.monotonic() < end:
            for _ in range(256):
                while write(h, ref, 0, None) == 0x80:
                    pass
            n += 256
        out(records=n, span=time.monotonic() - t0)
    """)
    assert local_flood.returncode == 0, local_flood.stdout + local_flood.stderr
    peer_flood = json.loads(local_flood.stdout.splitlines()[-1])
    peer_rate = peer_flood["records"] / peer_flood["span"]

    def pct(v, p):
        v = sorted(v)
        return v[min(len(v) - 1, int(p * len(v)))]

    print(f"local->remote: {got['records']} records in {got['span']:.2f} s = {l2r_rate:,.0f} records/s, "
          f"{l2r_dgram_rate:,.0f} datagrams/s ({per_dgram:.1f} records, {size} bytes each), "
          f"gateway dropped {l2r_dropped}")
    print(f"iperf3 UDP {size}-byte datagrams B->A: {iperf_dgram_rate:,.0f} datagrams/s (lost {iperf_lost:.2f}%); "
          f"gateway/iperf3 = {l2r_dgram_rate / iperf_dgram_rate:.2f}")
    print(f"remote->local: sent {sent['records']} records in {sent['span']:.2f} s "
          f"({sent['records'] / sent['span']:,.0f}/s), written {r2l} ({r2l / sent['span']:,.0f}/s), "
          f"refused {r2l_errors}, kernel receive-buffer drops {kernel_dropped}, "
          f"lost {sent['records'] - r2l}; meanwhile records to the client lost on broker gaps {r2l_dropped}")
    print(f"local writes to a third port on bus A (peer): {peer_rate:,.0f} records/s; "
          f"gateway written/peer = {r2l / sent['span'] / peer_rate:.2f}")
    print(f"confirmed write, remote: p50 {statistics.median(rlat):.0f} us, p99 {pct(rlat, 0.99):.0f} us; "
          f"local: p50 {statistics.median(llat):.0f} us, p99 {pct(llat, 0.99):.0f} us; "
          f"ratio p50 {statistics.median(rlat) / statistics.median(llat):.2f}, "
          f"p99 {pct(rlat, 0.99) / pct(llat, 0.99):.2f}")
    print(f"frame to client (socketcand peer in A -> B): {len(f2c)}/{frames - 50} frames after warm-up, "
          f"p50 {statistics.median(f2c):.0f} us, p99 {pct(f2c, 0.99):.0f} us")
finally:
    sb.run([zmcli, "daemon", "stop"], env=env)
    peer.close()
    sb.close()
