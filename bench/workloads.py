#!/usr/bin/env python3
"""Writes the maker's workload pairs, the same bytes on every run.

Usage: workloads.py DIR SIZE_MIB [SCENARIO...]

The old file is half bytes of the programs in /usr/bin (read in name order,
the same on machines of one release) and half random bytes from a seeded
generator, in alternating pieces of 64 KiB. Scenarios, each written as
DIR/SCENARIO.old and DIR/SCENARIO.new (the old file is shared by hard link):
  insert    1 MiB of random bytes inserted in the middle
  scattered 1,000 edits spread over the file: replaced, inserted and deleted
            runs of 1 to 64 bytes
  rebuilt   cut in blocks of 4 to 64 KiB; 5 % of them replaced by random
            bytes, 2 % moved elsewhere
  neardup   an old file of its own: copies of one 1 MiB block of programs,
            each with 64 bytes changed and cut at a different place (so
            that every copy is shifted), and the new file that old one with
            1 MiB of random bytes inserted in the middle
"""
import os
import random
import sys

PIECE = 64 << 10


def program_bytes(total):
    """`total` bytes of the programs in /usr/bin, repeated when they run out."""
    names = sorted(os.listdir("/usr/bin"))
    parts, have = [], 0
    while have < total:
        for name in names:
            path = os.path.join("/usr/bin", name)
            if not os.path.isfile(path) or os.path.islink(path):
                continue
            with open(path, "rb") as f:
                head = f.read(4)
                if head != b"\x7fELF":
                    continue
                data = head + f.read()
            parts.append(data)
            have += len(data)
            if have >= total:
                break
    return b"".join(parts)[:total]


def old_file(size, rng):
    programs = program_bytes(size // 2 + PIECE)
    out = bytearray()
    taken = 0
    while len(out) < size:
        out += programs[taken:taken + PIECE]
        taken += PIECE
        out += rng.randbytes(PIECE)
    return bytes(out[:size])


def insert(old, rng):
    middle = len(old) // 2
    return old[:middle] + rng.randbytes(1 << 20) + old[middle:]


def scattered(old, rng):
    places = sorted(rng.sample(range(len(old) - 64), 1000))
    out, last = [], 0
    for place in places:
        if place < last:
            continue
        out.append(old[last:place])
        length = rng.randint(1, 64)
        kind = rng.randrange(3)
        if kind == 0:  # replaced
            out.append(rng.randbytes(length))
            last = place + length
        elif kind == 1:  # inserted
            out.append(rng.randbytes(length))
            last = place
        else:  # deleted
            last = place + length
    out.append(old[last:])
    return b"".join(out)


def rebuilt(old, rng):
    blocks, at = [], 0
    while at < len(old):
        length = rng.randint(4 << 10, 64 << 10)
        blocks.append(old[at:at + length])
        at += length
    for i in range(len(blocks)):
        if rng.random() < 0.05:
            blocks[i] = rng.randbytes(len(blocks[i]))
    moved = [i for i in range(len(blocks)) if rng.random() < 0.02]
    taken = [blocks[i] for i in moved]
    for i in reversed(moved):
        del blocks[i]
    for block in taken:
        blocks.insert(rng.randrange(len(blocks) + 1), block)
    return b"".join(blocks)


def near_duplicates(size, rng):
    block = program_bytes(1 << 20)
    out = bytearray()
    while len(out) < size:
        copy = bytearray(block)
        for _ in range(64):
            copy[rng.randrange(len(copy))] = rng.randrange(256)
        cut = rng.randrange(len(copy))
        out += copy[cut:] + copy[:cut]
    return bytes(out[:size])


def main():
    folder, size_mib = sys.argv[1], int(sys.argv[2])
    scenarios = sys.argv[3:] or ["insert", "scattered", "rebuilt"]
    os.makedirs(folder, exist_ok=True)
    old = old_file(size_mib << 20, random.Random(size_mib))
    base = os.path.join(folder, "base.old")
    with open(base, "wb") as f:
        f.write(old)
    makers = {"insert": insert, "scattered": scattered, "rebuilt": rebuilt, "neardup": insert}
    for number, name in enumerate(scenarios):
        old_path = os.path.join(folder, name + ".old")
        if os.path.exists(old_path):
            os.remove(old_path)
        if name == "neardup":
            source = near_duplicates(size_mib << 20, random.Random(size_mib * 10 + 9))
            with open(old_path, "wb") as f:
                f.write(source)
        else:
            source = old
            os.link(base, old_path)
        new = makers[name](source, random.Random(size_mib * 10 + number))
        with open(os.path.join(folder, name + ".new"), "wb") as f:
            f.write(new)


if __name__ == "__main__":
    main()
