"""What the ISO-TP end-to-end tests share: the scapy peer process
(isotp_peer.py, driven by JSON lines) and the simulator's CAN log records."""
from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

PEER = Path(__file__).with_name("isotp_peer.py")
DLC_LENGTHS = [0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64]


def payload(n: int, seed: int = 0) -> bytes:
    return bytes((seed + i * 7) & 0xFF for i in range(n))


class Frame:
    """One CAN record of the simulator's log."""

    def __init__(self, t: int, kind: str, record: bytes):
        self.t, self.kind = t, kind
        ident = int.from_bytes(record[8:12], "little")
        ctrl = int.from_bytes(record[12:16], "little")
        self.extended = bool(ctrl & 0x10)
        self.id = (((ident & 0x7FF) << 18) | ((ident >> 11) & 0x3FFFF)) if self.extended else ident & 0x7FF
        self.dlc = ctrl & 0xF
        self.fd, self.brs = bool(ctrl & 0x80), bool(ctrl & 0x40)
        self.data = record[16:16 + DLC_LENGTHS[self.dlc]]

    @property
    def pci(self) -> int:
        return self.data[0] >> 4


class Peer:
    """A scapy ISOTPSoftSocket on the simulator's socketcand endpoint."""

    def __init__(self, bench, *args, port: int):
        self.proc = bench.sandbox.popen([sys.executable, PEER, f"--port={port}", *map(str, args)], env=bench.env,
                                        stdin=subprocess.PIPE)
        line = self.proc.stdout.readline()
        assert line.strip() == "joined", line + self.proc.stderr.read()

    def cmd(self, **obj) -> dict:
        self.proc.stdin.write(json.dumps(obj) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, self.proc.stderr.read()
        return json.loads(line)

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
