#!/usr/bin/python3
"""Independent second codec for the wire tests: the protoc-generated classes of the schemas.

  oracle.py PYDIR reencode TYPE IN OUT      parse every record of IN, write it re-encoded to OUT
  oracle.py PYDIR random TYPE SEED COUNT OUT  write COUNT seeded random records of TYPE to OUT

Record files hold records one after another, each as a 4-byte little-endian length and the bytes.
TYPE is Message, FileHeader, ClientMessage or ServerMessage.
"""
import random
import struct
import sys

sys.path.insert(0, sys.argv[1])
import peer_pb2  # noqa: E402
import rendezvous_pb2  # noqa: E402
from google.protobuf.descriptor import FieldDescriptor as FD  # noqa: E402

TYPES = {
    "Message": peer_pb2.Message,
    "FileHeader": peer_pb2.FileHeader,
    "ClientMessage": rendezvous_pb2.ClientMessage,
    "ServerMessage": rendezvous_pb2.ServerMessage,
}


def read_records(path):
    data = open(path, "rb").read()
    out, i = [], 0
    while i < len(data):
        (n,) = struct.unpack_from("<I", data, i)
        out.append(data[i + 4:i + 4 + n])
        i += 4 + n
    return out


def write_records(path, records):
    with open(path, "wb") as f:
        for r in records:
            f.write(struct.pack("<I", len(r)))
            f.write(r)


def rand_text(rng):
    chars = []
    for _ in range(rng.choice([0, 1, 3, 8, 20])):
        kind = rng.random()
        if kind < 0.6:
            chars.append(chr(rng.randint(0x20, 0x7E)))
        elif kind < 0.8:
            chars.append(chr(rng.randint(0x80, 0x7FF)))
        elif kind < 0.9:
            c = rng.randint(0x800, 0xFFFF)
            chars.append(chr(c if not 0xD800 <= c <= 0xDFFF else 0x20AC))
        else:
            chars.append(chr(rng.randint(0x10000, 0x10FFFF)))
    return "".join(chars)


def rand_float(rng):
    pick = rng.random()
    if pick < 0.2:
        return rng.choice([0.0, 1.0, 0.5, -2.25, 1e-7, 3.4e38])
    while True:
        (v,) = struct.unpack("<f", struct.pack("<I", rng.getrandbits(32)))
        if v == v and abs(v) != float("inf"):
            return v


def rand_scalar(rng, field):
    t = field.type
    if rng.random() < 0.25:
        return None  # leave at default
    if t == FD.TYPE_STRING:
        return rand_text(rng)
    if t == FD.TYPE_BYTES:
        return bytes(rng.getrandbits(8) for _ in range(rng.choice([0, 1, 4, 32])))
    if t == FD.TYPE_BOOL:
        return rng.random() < 0.5
    if t == FD.TYPE_UINT32:
        return rng.choice([1, 127, 128, 300, 2**32 - 1, rng.getrandbits(32)])
    if t == FD.TYPE_UINT64:
        return rng.choice([1, 2**32, 2**64 - 1, rng.getrandbits(64)])
    if t == FD.TYPE_INT64:
        return rng.choice([-1, 1, -(2**63), 2**63 - 1, rng.getrandbits(63) - 2**62])
    if t == FD.TYPE_ENUM:
        return rng.choice([0, 1, 2, 3, 4, 5, 9, -1, -(2**31), 2**31 - 1])
    if t == FD.TYPE_FLOAT:
        return rand_float(rng)
    raise ValueError(field.full_name)


def fill(rng, msg, depth=0):
    desc = msg.DESCRIPTOR
    for oneof in desc.oneofs:
        if rng.random() < 0.1:
            continue
        member = rng.choice(oneof.fields)
        if member.type == FD.TYPE_MESSAGE:
            sub = getattr(msg, member.name)
            sub.SetInParent()
            fill(rng, sub, depth + 1)
        else:
            v = rand_scalar(rng, member)
            setattr(msg, member.name, v if v is not None else member.default_value)
    for field in desc.fields:
        if field.containing_oneof is not None:
            continue
        if field.label == FD.LABEL_REPEATED:
            for _ in range(rng.choice([0, 1, 2, 4])):
                if field.type == FD.TYPE_MESSAGE:
                    fill(rng, getattr(msg, field.name).add(), depth + 1)
                else:
                    v = rand_scalar(rng, field)
                    zero = {FD.TYPE_STRING: "", FD.TYPE_BYTES: b""}.get(field.type, 0)
                    getattr(msg, field.name).append(v if v is not None else zero)
        else:
            v = rand_scalar(rng, field)
            if v is not None:
                setattr(msg, field.name, v)


def main():
    cmd, type_name = sys.argv[2], sys.argv[3]
    cls = TYPES[type_name]
    if cmd == "reencode":
        out = []
        for r in read_records(sys.argv[4]):
            m = cls()
            m.ParseFromString(r)
            out.append(m.SerializeToString(deterministic=True))
        write_records(sys.argv[5], out)
    elif cmd == "random":
        rng = random.Random(int(sys.argv[4]))
        out = []
        for _ in range(int(sys.argv[5])):
            m = cls()
            fill(rng, m)
            out.append(m.SerializeToString(deterministic=True))
        write_records(sys.argv[6], out)
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main()
