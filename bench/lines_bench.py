"""Eight lines on one machine, for bench/run: each line's pass time with all
eight running, beside the same line alone, and with one line lost.

A line is what the template unit runs: ostrevan-plcsim on a pty of its own,
paced at 115,200 baud, and ostrevan-host as a gateway on it under
ostrevan/lineN (tests/system/mqtt/lines.py starts them the same way), with a
screen's worth of variables (11 blocks a pass). One mosquitto serves every
line, with one subscriber to all of them, as a panel would be.

Each run is every host given the same --duration; a line's pass time is the
host's own `pass_ms` (the mean of its answered passes). Runs interleave:
line 1 alone, ..., line 8 alone, all eight, all eight with line 8's
simulator SIGSTOPped (its PLC silent, its pty open) from the start; then
again, and the median of the repeats is taken.
"""
import os
import statistics
import sys

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(_ROOT, "tests", "system"), os.path.join(_ROOT, "tests", "system", "mqtt"),
                os.path.join(_ROOT, "bench")]
from harness import Broker  # noqa: E402
from lines import start_lines  # noqa: E402
from mqtt_bench import SCREEN, Counter  # noqa: E402

GOAL = 1.02  # a line's pass with all eight running / the same line alone
VARIABLES = [{"address": "D0", "label": "changing"}] + SCREEN


def one_run(programs, broker, work, numbers, seconds, lost=None):
    """{line: pass_ms} of one run of these lines together; the lost line's
    simulator is stopped as soon as it is started, and it has no figure."""
    host, sim, library = programs
    lines = start_lines(numbers, sim, host, library, broker, work, VARIABLES, host_extra=("--duration", str(seconds)),
                        view=("--quiet",))
    try:
        for line in lines:
            if line.n == lost:
                line.pause()
        passes = {}
        for line in lines:
            line.gateway.proc.wait(timeout=seconds + 60)
            line.stop()
            if line.n != lost:
                passes[line.n] = float(line.gateway.summary()["pass_ms"])
        return passes
    finally:
        for line in lines:
            line.stop()


def measure(programs, work, count, seconds, repeats, say):
    """{"alone": {line: [ms...]}, "together": ..., "lost": ...} over the repeats."""
    broker = Broker(os.path.join(work, "broker-lines"), auth=False)
    broker.start()
    panel = None
    runs = {"alone": {}, "together": {}, "lost": {}}
    numbers = list(range(1, count + 1))
    try:
        panel = Counter(broker, "ostrevan/#")
        for r in range(repeats):
            for n in numbers:
                for k, v in one_run(programs, broker, work, [n], seconds).items():
                    runs["alone"].setdefault(k, []).append(v)
            for kind, lost in (("together", None), ("lost", numbers[-1])):
                for k, v in one_run(programs, broker, work, numbers, seconds, lost).items():
                    runs[kind].setdefault(k, []).append(v)
            say(f"  repeat {r + 1}: " + ", ".join(
                f"line{n} {runs['alone'][n][-1]:.1f}/{runs['together'][n][-1]:.1f}"
                + (f"/{runs['lost'][n][-1]:.1f}" if n in runs["lost"] else "") + " ms" for n in numbers))
    finally:
        if panel:
            panel.stop()
        broker.stop()
    return runs, panel.count if panel else 0


def figures(programs, work, quick, figure, say, count=8):
    seconds = 2 if quick else 5
    repeats = 1 if quick else 3
    say(f"\n{count} lines on one machine: a paced simulator (115,200 baud) and a gateway process each, one "
        f"mosquitto; {len(VARIABLES)} variables a line; {repeats} interleaved repeat(s) of {seconds} s runs "
        "(pass ms: alone / with all / with the last line lost)")
    runs, delivered = measure(programs, work, count, seconds, repeats, say)
    rows = []
    for n in sorted(runs["alone"]):
        alone = statistics.median(runs["alone"][n])
        together = statistics.median(runs["together"][n])
        lost = statistics.median(runs["lost"][n]) if n in runs["lost"] else None
        rows.append((n, alone, together, together / alone, lost))
    worst = max(r[3] for r in rows)
    for n, alone, together, ratio, lost in rows:
        say(f"  line{n}: alone {alone:.1f} ms, with {count} {together:.1f} ms ({ratio:.3f}), "
            + (f"with line{count} lost {lost:.1f} ms ({lost / alone:.3f})" if lost else "the lost line"))
    figure(f"{count} lines: pass with all {count} running / the same line alone, the worst line",
           f"{worst:.3f} (line passes {min(r[1] for r in rows):.1f} to {max(r[1] for r in rows):.1f} ms alone)",
           f"<= {GOAL}", "met" if worst <= GOAL else "missed")
    kept = [lost / alone for _, alone, _, _, lost in rows if lost]
    figure(f"{count} lines, line{count}'s PLC stopped: the others' pass / alone, the worst",
           f"{max(kept):.3f}", f"<= {GOAL}", "met" if max(kept) <= GOAL else "missed")
    say(f"  value messages the panel received over all runs: {delivered:,}")
    say("\n| line | alone | with all | ratio | with one lost |")
    say("| --- | ---: | ---: | ---: | ---: |")
    for n, alone, together, ratio, lost in rows:
        say(f"| line{n} | {alone:.1f} ms | {together:.1f} ms | {ratio:.3f} | "
            + (f"{lost:.1f} ms ({lost / alone:.3f}) |" if lost else "lost |"))


def smoke(programs, work, say):
    """Two lines for a second each way: the script cannot rot unnoticed."""
    runs, _ = measure(programs, work, 2, 1, 1, say)
    if not runs["together"] or not runs["lost"]:
        raise SystemExit("lines_bench: no pass times")
