#!/usr/bin/env python3
"""Writes a tree of FILES files with many equal sizes and known copies: gen_tree.py ROOT FILES SEED.

Sizes come from a small set, so most files share their size with thousands of others; about one
file in eight is a copy of an earlier one (some as hard links, which are one file), some pairs
differ only in their last byte, and a few dozen files are large (1 to 8 MiB)."""
import os
import random
import sys

root, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
sizes = [rng.randrange(256, 16384) for _ in range(200)]
made = []
for i in range(count):
    folder = os.path.join(root, f"d{i % 500:03d}", f"s{(i // 500) % 20:02d}")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, f"f{i}.bin")
    r = rng.random()
    if made and r < 0.10:
        src = rng.choice(made)
        with open(src, "rb") as f:
            data = f.read()
    elif made and r < 0.11:
        os.link(rng.choice(made), path)
        continue
    elif made and r < 0.12:
        with open(rng.choice(made), "rb") as f:
            data = bytearray(f.read())
        if data:
            data[-1] ^= 1
        data = bytes(data)
    elif i % 5000 == 0:
        data = rng.randbytes(rng.choice([1, 2, 4, 8]) << 20)
    else:
        data = rng.randbytes(rng.choice(sizes))
    with open(path, "wb") as f:
        f.write(data)
    if len(made) < 20000:
        made.append(path)
print(count)
