"""Generates EdgeX device profiles with python3-yaml in varied styles (block
and flow, Unicode escaped or not, sorted keys, anchors and aliases, folded
lines) and, for each, the fields as python3-yaml reads the file back.
Usage: gen_profiles.py <dir> <count> <seed>; writes profile_N.yaml,
profile_N.expected and finally a file named done.
"""
import os
import random
import sys

import yaml

TYPES = {"Bool": 1, "Int8": 1, "Uint8": 1, "Int16": 1, "Uint16": 1, "Int32": 2, "Uint32": 2,
         "Float32": 2, "Int64": 4, "Uint64": 4, "Float64": 4, "String": 0}
TABLES = {"COILS": 1, "DISCRETE_INPUTS": 2, "DISCRETES_INPUT": 2, "HOLDING_REGISTERS": 3, "INPUT_REGISTERS": 4}
ALPHABET = "abcXYZ019 _-.:#'\"\\/{}[],&*!|>%@`é€😀\t"


def text(rng, limit):
    n = rng.randint(1, limit)
    s = "".join(rng.choice(ALPHABET) for _ in range(n))
    while len(s.encode()) > limit:
        s = s[:-1]
    return s.strip() or "x"


def resource(rng, index, shared_props):
    table = rng.choice(list(TABLES))
    value_type = rng.choice(list(TYPES))
    raw_type = rng.choice([None, None] + [t for t in TYPES if t != "String"])
    eff = raw_type or value_type
    attrs = {"primaryTable": table}
    count = 1
    if TABLES[table] >= 3:
        if eff == "String":
            count = rng.randint(1, 125)
            attrs["stringRegisterSize"] = count
        else:
            count = TYPES[eff]
    address = rng.randint(0, 65536 - count)
    if TABLES[table] >= 3 and rng.random() < 0.2:
        attrs["startingAddress"] = f"{address}.{rng.randint(0, 15)}"
    else:
        attrs["startingAddress"] = address if rng.random() < 0.7 else str(address)
    if raw_type:
        attrs["rawType"] = raw_type
    for key in ("isByteSwap", "isWordSwap"):
        if rng.random() < 0.5:
            attrs[key] = rng.choice([True, False])
    props = {"valueType": value_type, "readWrite": rng.choice(["R", "W", "RW"])}
    if rng.random() < 0.7:
        props["units"] = text(rng, 63)
    if rng.random() < 0.5:
        props["defaultValue"] = text(rng, 127)
    if rng.random() < 0.5:
        props["scale"] = rng.choice([1, 0.1, 10, rng.uniform(-1e6, 1e6), 1e-7])
    if rng.random() < 0.5:
        props["offset"] = rng.choice([0, -40, rng.uniform(-1000, 1000)])
    if rng.random() < 0.3:
        props["minimum"] = rng.uniform(-1e3, 0)
    if rng.random() < 0.3:
        props["maximum"] = rng.uniform(0, 1e9)
    entry = {"name": f"r{index}-" + text(rng, 40), "attributes": attrs}
    # Read-only resources share one properties object: an anchor and aliases.
    entry["properties"] = shared_props if (props["readWrite"] == "R" and shared_props) else props
    if rng.random() < 0.5:
        entry["description"] = text(rng, 255)
    if rng.random() < 0.3:
        entry["isHidden"] = rng.choice([True, False])
    return entry


def profile(rng):
    shared = {"valueType": "Int16", "readWrite": "R", "units": "shared"}
    doc = {"name": text(rng, 127)}
    if rng.random() < 0.7:
        doc["manufacturer"] = text(rng, 127)
    if rng.random() < 0.7:
        doc["model"] = text(rng, 127)
    if rng.random() < 0.7:
        doc["description"] = text(rng, 511)
    if rng.random() < 0.6:
        doc["labels"] = [text(rng, 63) for _ in range(rng.randint(0, 16))]
    resources = [resource(rng, i, shared if i % 3 == 0 else None) for i in range(rng.randint(1, 40))]
    doc["deviceResources"] = resources
    commands = []
    for c in range(rng.randint(0, 12)):
        rw = rng.choice(["R", "W", "RW"])
        allowed = [r for r in resources
                   if not ("R" in rw and r["properties"]["readWrite"] == "W")
                   and not ("W" in rw and r["properties"]["readWrite"] == "R")]
        if not allowed:
            continue
        ops = []
        for _ in range(rng.randint(1, 4)):
            op = {"deviceResource": rng.choice(allowed)["name"]}
            if rng.random() < 0.4:
                op["mappings"] = {text(rng, 63): text(rng, 127) for _ in range(rng.randint(1, 4))}
            ops.append(op)
        cmd = {"name": f"c{c}-" + text(rng, 60), "readWrite": rw, "resourceOperations": ops}
        if rng.random() < 0.3:
            cmd["isHidden"] = rng.choice([True, False])
        commands.append(cmd)
    if commands:
        doc["deviceCommands"] = commands
    return doc


def hx(s):
    return (s if isinstance(s, str) else str(s)).encode().hex()


def num(v):
    return "%.17g" % float(v)


def expected(doc):
    out = [f"name {hx(doc['name'])}", f"manufacturer {hx(doc.get('manufacturer', ''))}",
           f"model {hx(doc.get('model', ''))}", f"description {hx(doc.get('description', ''))}"]
    out += [f"label {hx(l)}" for l in doc.get("labels", [])]
    names = []
    for r in doc["deviceResources"]:
        a, p = r["attributes"], r["properties"]
        table = TABLES[a["primaryTable"]]
        start = str(a["startingAddress"])
        address, _, bit = start.partition(".")
        eff = a.get("rawType") or p["valueType"]
        count = 1 if table <= 2 else (a["stringRegisterSize"] if eff == "String" else TYPES[eff])
        flags = "".join("1" if x else "0" for x in (a.get("isByteSwap", False), a.get("isWordSwap", False), r.get("isHidden", False)))
        out.append(" ".join([
            "res", hx(r["name"]), hx(r.get("description", "")), str(table), address, bit or "-1", str(count),
            hx(a.get("rawType", "")), hx(p["valueType"]), hx(p["readWrite"]), hx(p.get("units", "")),
            hx(p.get("defaultValue", "")), num(p.get("scale", 1)), num(p.get("offset", 0)),
            num(p["minimum"]) if "minimum" in p else "-", num(p["maximum"]) if "maximum" in p else "-"]) + " " + flags)
        names.append(r["name"])
    for c in doc.get("deviceCommands", []):
        out.append(f"cmd {hx(c['name'])} {c['readWrite']} {1 if c.get('isHidden', False) else 0}")
        for op in c["resourceOperations"]:
            out.append(f"op {names.index(op['deviceResource'])}")
            for k, v in op.get("mappings", {}).items():
                out.append(f"map {hx(k)} {hx(v)}")
    return "\n".join(out) + "\n"


def main():
    outdir, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(seed)
    for i in range(count):
        doc = profile(rng)
        text_out = yaml.dump(doc, Dumper=yaml.SafeDumper, default_flow_style=rng.choice([False, None, True]),
                             allow_unicode=rng.choice([True, False]), sort_keys=rng.choice([True, False]),
                             width=rng.choice([40, 80, 4096]), explicit_start=rng.choice([True, False]))
        back = yaml.safe_load(text_out)
        with open(os.path.join(outdir, f"profile_{i}.yaml"), "w", encoding="utf-8") as f:
            f.write(text_out)
        with open(os.path.join(outdir, f"profile_{i}.expected"), "w", encoding="utf-8") as f:
            f.write(expected(back))
    open(os.path.join(outdir, "done"), "w").close()


main()
