"""Puts random frames of DBC messages on a simulated bus as an independent
peer (python-can over socketcand) and prints canmatrix's decode of each frame
sent, in sending order, one line a fact:

  F <message> <data hex>        a frame
  S <signal> <raw> <physical>   a signal canmatrix decoded from it
  O <signal>                    a signal that reaches past the message's end
                                (canmatrix and we read such bits apart)
  X                             canmatrix could not decode the frame
  E                             end of the frame

raw is the signal's bits as an unsigned number, physical a float repr.

usage: send_dbc_frames.py PORT BUS FRAMES SEED DBC:MESSAGE...
"""
import logging
import random
import sys
import time

import can
import canmatrix.formats

logging.disable(logging.CRITICAL)


def fits(signal, size):
    if signal.is_little_endian:
        return signal.start_bit + signal.size <= size * 8
    msb = signal.get_startbit(bit_numbering=1)
    return 8 * (msb // 8) + 7 - (msb % 8) + signal.size <= size * 8


def set_intel(data, start, size, value):
    for i in range(size):
        bit = start + i
        if value >> i & 1:
            data[bit // 8] |= 1 << (bit % 8)
        else:
            data[bit // 8] &= ~(1 << (bit % 8)) & 0xFF


def main():
    port, bus_name, frames, seed = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
    rng = random.Random(seed)
    loaded, plan = {}, []
    for spec in sys.argv[5:]:
        path, name = spec.rsplit(":", 1)
        if path not in loaded:
            loaded[path] = canmatrix.formats.loadp_flat(path)
        frame = next(f for f in loaded[path].frames if f.name == name)
        plan.extend([frame] * frames)
    rng.shuffle(plan)

    bus = can.Bus(interface="socketcand", host="127.0.0.1", port=port, channel=bus_name)
    try:
        for frame in plan:
            data = bytearray(rng.randrange(256) for _ in range(frame.size))
            mux = next((s for s in frame.signals if s.is_multiplexer), None)
            values = sorted({int(s.mux_val) for s in frame.signals if s.mux_val is not None})
            if mux is not None and values and mux.is_little_endian:
                # Mostly a value that selects signals, sometimes one that may not.
                pick = rng.choice(values) if rng.random() < 0.8 else rng.randrange(1 << mux.size)
                set_intel(data, mux.start_bit, mux.size, pick)
            ident = frame.arbitration_id
            bus.send(can.Message(arbitration_id=ident.id, is_extended_id=ident.extended, data=bytes(data)))
            lines = [f"F {frame.name} {data.hex()}"]
            lines += [f"O {sig.name}" for sig in frame.signals if not fits(sig, frame.size)]
            try:
                decoded = frame.decode(bytes(data))
                for sig in frame.signals:
                    if sig.name in decoded and fits(sig, frame.size):
                        raw = int(decoded[sig.name].raw_value) & ((1 << sig.size) - 1)
                        lines.append(f"S {sig.name} {raw} {float(decoded[sig.name].phys_value)!r}")
            except ValueError:
                lines.append("X")
            lines.append("E")
            print("\n".join(lines), flush=True)
            # The socketcand peer writes a frame at a time; a little air keeps
            # the simulator's bus from queueing them all at once.
            time.sleep(0.002)
        time.sleep(0.2)
    finally:
        bus.shutdown()


if __name__ == "__main__":
    main()
