"""An independent ISO-TP node on a simulated bus, reached over the simulator's
socketcand endpoint: scapy's ISOTPSoftSocket, or a bare python-can node for
the flow-control faults scapy will not produce.

Reads one JSON command per line on stdin and answers each with one JSON line
on stdout (after printing "joined" once it is on the bus):
  {"op": "recv", "timeout": s}  -> {"data": hex or null}
  {"op": "send", "data": hex}   -> {"queued": true}
  {"op": "request", "data": hex, "timeout": s} -> {"data": hex or null}
Mode "overflow" answers every first frame with an OVFLW flow control; mode
"mute" only acknowledges frames (a peer that never answers).
"""
from __future__ import annotations

import argparse
import json
import sys

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--bus", default="A")
parser.add_argument("--tx", type=lambda s: int(s, 0), default=0x7E8)
parser.add_argument("--rx", type=lambda s: int(s, 0), default=0x7E0)
parser.add_argument("--bs", type=int, default=0)
parser.add_argument("--stmin", type=lambda s: int(s, 0), default=0)
parser.add_argument("--padding", action="store_true")
parser.add_argument("--mode", choices=["scapy", "overflow", "mute"], default="scapy")
args = parser.parse_args()


def reply(obj):
    print(json.dumps(obj), flush=True)


if args.mode != "scapy":
    import can

    bus = can.Bus(interface="socketcand", channel=args.bus, host="127.0.0.1", port=args.port)
    print("joined", flush=True)
    if args.mode == "overflow":
        while True:
            msg = bus.recv(30)
            if msg is None:
                break
            if msg.arbitration_id == args.rx and msg.data and msg.data[0] >> 4 == 1:
                bus.send(can.Message(arbitration_id=args.tx, is_extended_id=args.tx > 0x7FF,
                                     data=[0x32, 0, 0, 0, 0, 0, 0, 0]))
                reply({"first_frame": bytes(msg.data).hex()})
    else:
        sys.stdin.read()
    bus.shutdown()
    sys.exit(0)

from scapy.config import conf  # noqa: E402

conf.contribs["CANSocket"] = {"use-python-can": True}
from scapy.contrib.cansocket_python_can import PythonCANSocket  # noqa: E402
from scapy.contrib.isotp import ISOTPSoftSocket  # noqa: E402

can_sock = PythonCANSocket(interface="socketcand", channel=args.bus, host="127.0.0.1", port=args.port)
with ISOTPSoftSocket(can_sock, tx_id=args.tx, rx_id=args.rx, bs=args.bs, stmin=args.stmin,
                     padding=args.padding) as sock:
    print("joined", flush=True)
    for line in sys.stdin:
        cmd = json.loads(line)
        if cmd["op"] == "send":
            sock.send(bytes.fromhex(cmd["data"]))
            reply({"queued": True})
            continue
        if cmd["op"] == "request":
            sock.send(bytes.fromhex(cmd["data"]))
        got = sock.sniff(count=1, timeout=cmd.get("timeout", 10))
        reply({"data": bytes(got[0].data).hex() if got else None})
can_sock.close()
