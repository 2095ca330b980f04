#!/usr/bin/python3
"""The peer's whole user-facing run for the UDS answer bench: one scapy
process that joins the bus over socketcand, sends ReadDataByIdentifier
through ISOTPSoftSocket with scapy's UDS layer, prints the answer as hex and
exits, as `zmcli uds request 22 F1 90` does.

Usage: scapy_uds_request.py PORT BUS BS
"""
import sys

from scapy.config import conf

conf.contribs["CANSocket"] = {"use-python-can": True}
from scapy.contrib.automotive.uds import UDS, UDS_RDBI  # noqa: E402
from scapy.contrib.cansocket_python_can import PythonCANSocket  # noqa: E402
from scapy.contrib.isotp import ISOTPSoftSocket  # noqa: E402

port, bus, bs = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
can_sock = PythonCANSocket(interface="socketcand", channel=bus, host="127.0.0.1", port=port)
with ISOTPSoftSocket(can_sock, tx_id=0x7E0, rx_id=0x7E8, bs=bs, padding=True, basecls=UDS) as sock:
    answer = sock.sr1(UDS() / UDS_RDBI(identifiers=[0xF190]), timeout=5, verbose=False)
can_sock.close()
if answer is None:
    print("no answer", file=sys.stderr)
    sys.exit(1)
print(bytes(answer).hex())
