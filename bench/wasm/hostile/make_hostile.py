#!/usr/bin/env python3
"""Writes the hostile guests of the limit figures into a folder: each follows the batch guest
ABI (memory, kelvo_alloc, kelvo_run) and tries to outlast its deadline or memory limit.

  fill_loop.wasm        memory.fill of 64 MiB, forever
  table_fill_loop.wasm  table.fill of 2^23 elements, forever
  huge_table.wasm       a table of 2^27 elements
  table_grow.wasm       table.grow by 2^26, twice
  many_functions.wasm   2 million trivial functions (about 12 MB)

Usage: make_hostile.py OUT_DIR
"""
import os
import sys


def leb(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def sleb(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if (n == 0 and not byte & 0x40) or (n == -1 and byte & 0x40):
            out.append(byte)
            return bytes(out)
        out.append(byte | 0x80)


def vec(items):
    return leb(len(items)) + b"".join(items)


def section(sid, payload):
    return bytes([sid]) + leb(len(payload)) + payload


def name(text):
    return leb(len(text)) + text.encode()


I32, I64, FUNCREF = 0x7F, 0x7E, 0x70
ALLOC_TYPE = b"\x60\x01" + bytes([I32]) + b"\x01" + bytes([I32])
RUN_TYPE = b"\x60\x02" + bytes([I32, I32]) + b"\x01" + bytes([I64])
VOID_TYPE = b"\x60\x00\x00"


def body(code, local_groups=b"\x00"):
    inner = local_groups + code + b"\x0B"
    return leb(len(inner)) + inner


def i32(n):
    return b"\x41" + sleb(n)


def guest(run_code, pages=1, table=None, extra_types=(), extra_bodies=(), extra_funcs=()):
    """kelvo_alloc returns 1024; kelvo_run runs `run_code` and returns an empty output."""
    types = [ALLOC_TYPE, RUN_TYPE, *extra_types]
    funcs = [leb(0), leb(1), *extra_funcs]
    bodies = [body(i32(1024)), body(run_code + b"\x42\x00"), *extra_bodies]
    out = b"\x00asm\x01\x00\x00\x00"
    out += section(1, vec(types))
    out += section(3, vec(funcs))
    if table is not None:
        out += section(4, vec([bytes([FUNCREF]) + b"\x00" + leb(table)]))
    out += section(5, vec([b"\x00" + leb(pages)]))
    exports = [name("memory") + b"\x02\x00", name("kelvo_alloc") + b"\x00\x00",
               name("kelvo_run") + b"\x00\x01"]
    out += section(7, vec(exports))
    out += section(10, vec(bodies))
    return out


def forever(code):
    return b"\x03\x40" + code + b"\x0C\x00\x0B"  # loop ... br 0 end


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    mib64 = 64 << 20
    modules = {
        "fill_loop": guest(forever(i32(0) + i32(1) + i32(mib64) + b"\xFC\x0B\x00"),
                           pages=1024),
        "table_fill_loop": guest(
            forever(i32(0) + b"\xD0\x70" + i32(1 << 23) + b"\xFC\x11\x00"), table=1 << 23),
        "huge_table": guest(b"", table=1 << 27),
        "table_grow": guest(
            (b"\xD0\x70" + i32(1 << 26) + b"\xFC\x0F\x00\x1A") * 2, table=0),
    }
    count = 2_000_000
    trivial = body(i32(0) + b"\x1A")
    modules["many_functions"] = guest(b"", extra_types=[VOID_TYPE],
                                      extra_funcs=[leb(2)] * count,
                                      extra_bodies=[trivial] * count)
    for stem, data in modules.items():
        with open(os.path.join(out_dir, stem + ".wasm"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
