#!/usr/bin/env python3
"""Writes bench/poll-vars-2000.json: 2,000 variables of a plant's screens in
poll classes 1, 2, 5 and 10 (the variable file's "every"), for the plan's
figures (bench/run --plan-only) and the poll classes' benchmark.

Screens cluster their values: 28 groups of 50 D variables (u16 mostly, some
u32, f32 and f64) within 300 words each, 8 groups of 50 M bits, 200 X and Y
inputs and outputs. Each variable's class is drawn apart (40 % every pass,
25 % every 2nd, 20 % every 5th, 15 % every 10th). Seed 15: the same file
every time.

  bench/poll_vars.py [OUT]
"""

import json
import os
import random
import sys

CLASSES = [(1, 40), (2, 25), (5, 20), (10, 15)]
WORD_TYPES = [("u16", 1, 70), ("u32", 2, 10), ("f32", 2, 12), ("f64", 4, 8)]


def weighted(r, table):
    total = sum(row[-1] for row in table)
    x = r.uniform(0, total)
    for row in table:
        x -= row[-1]
        if x <= 0:
            return row
    return table[-1]


def variables(seed=15):
    r = random.Random(seed)
    out = []

    def every():
        return weighted(r, CLASSES)[0]

    # D: 28 regions of 300 words, apart, 50 variables each.
    for g in range(28):
        base = 200 + g * 380
        for _ in range(50):
            name, words, _ = weighted(r, WORD_TYPES)
            values = 1 if r.random() < 0.8 else r.randint(2, 4)
            start = base + r.randrange(0, 300 - words * values)
            e = {"address": f"D{start}", "count": values, "every": every()}
            if name != "u16":
                e["type"] = name
            out.append(e)
    # M: 8 regions of 512 points, 50 variables of 1 to 8 points each.
    for g in range(8):
        base = g * 1000
        for _ in range(50):
            out.append({"address": f"M{base + r.randrange(0, 512)}", "count": r.randint(1, 8), "every": every()})
    # X and Y (hexadecimal device numbers): 100 points each, at random.
    for device in ("X", "Y"):
        for n in sorted(r.sample(range(0, 0x400), 100)):
            out.append({"address": f"{device}{n:X}", "every": every()})
    return out


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                               "poll-vars-2000.json")
    entries = variables()
    assert len(entries) == 2000
    with open(path, "w") as f:
        f.write('{\n  "variables": [\n')
        f.write(",\n".join("    " + json.dumps(e) for e in entries))
        f.write("\n  ]\n}\n")


if __name__ == "__main__":
    main()
