#!/usr/bin/env python3
"""End-to-end runs of ostrevan-host against ostrevan-plcsim.

Host and simulator are separate processes joined by a real pseudo-terminal:
the simulator prints the pty it serves, the host opens it as its --port.
Each scenario starts what it needs, checks what an operator or a script
would see (values, results, exit status, the summary line) and what reached
the simulator's memory (its --dump at exit), and stops everything it started.

    e2e.py SCENARIO --host H --sim S --library L --examples DIR --work DIR
    e2e.py --list        the scenarios (each scenario_NAME function below)
"""
import datetime
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import (Broker, Context, Failure, Simulator, add_program_arguments, check, free_port,  # noqa: E402
                     read_pty, run_scenarios, scenarios_in, stop_process, wait_until)

SUMMARY = re.compile(r"^ostrevan-host: exchanges=(\d+) failures=(\d+) retries=(\d+) given_up=(\d+) "
                     r"cycles=(\d+) elapsed_s=([\d.]+) exchanges/s=([\d.]+)", re.M)


class Env(Context):
    def __init__(self, args):
        super().__init__(args)
        self.host = args.host
        self.sim = args.sim
        self.library = args.library
        self.examples = args.examples

    def start_sim(self, *extra, dump=None):
        """A simulator, and the pty it serves."""
        sim = self.start(Simulator(self.sim, *extra, *(["--dump", dump] if dump else [])))
        return sim, sim.pty

    def run_host(self, *args, timeout=60, library=True):
        cmd = [self.host] + (["--library", self.library] if library else []) + list(args)
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
        return Run(cmd, r)


class Stopped:
    """A process started by hand, stopped with the run's other things."""

    def __init__(self, proc):
        self.proc = proc

    def stop(self):
        stop_process(self.proc, 10)


class Run:
    def __init__(self, cmd, r):
        self.cmd, self.rc, self.out, self.err = cmd, r.returncode, r.stdout, r.stderr

    def show(self):
        # The events first (a line lost, a station down, why): the snapshots after them can hide them.
        events = [line for line in self.out.splitlines() if line.startswith("{") and '"kind":"snapshot"' not in line]
        return "\n$ %s\nexit %d\n--- events\n%s\n--- stdout\n%s--- stderr\n%s" % (
            " ".join(self.cmd), self.rc, "\n".join(events[:20]), self.out[-4000:], self.err[-4000:])

    def summary(self):
        m = SUMMARY.search(self.err)
        check(m, "no summary line" + self.show())
        keys = ["exchanges", "failures", "retries", "given_up", "cycles"]
        s = {k: int(v) for k, v in zip(keys, m.groups()[:5])}
        s["elapsed_s"] = float(m.group(6))
        return s

    def json_lines(self):
        out = []
        for line in self.out.splitlines():
            line = line.strip()
            if line:
                try:
                    out.append(json.loads(line))
                except ValueError:
                    raise Failure("not JSON: %r%s" % (line, self.show()))
        return out

    def final(self):
        snaps = [o for o in self.json_lines() if o.get("kind") == "snapshot" and o.get("final")]
        check(len(snaps) == 1, "expected one final snapshot" + self.show())
        return snaps[0]

    def events(self, kind):
        return [o for o in self.json_lines() if o.get("kind") == kind]


def var(snapshot, address):
    for v in snapshot["vars"]:
        if v["address"] == address:
            return v
    raise Failure("no variable %s in %s" % (address, snapshot))


def memory(dump_path):
    with open(dump_path) as f:
        return json.load(f)


# --- scenarios -------------------------------------------------------------

def scenario_polling(env):
    mem = env.write_json("memory.json", {
        "D100": [10, 20, 30, 40, 50], "W1A0": [0x1234, 0x5678], "X0": [1, 0, 1, 1, 0, 0, 0, 1, 1],
        "M10": [1, 1, 0, 1], "TN3": [7], "Z9": [99], "D4112": [4112, 16]})
    sim, pty = env.start_sim("--memory", mem)
    try:
        r = env.run_host("--port", pty, "--var", "D100:5", "--var", "W1A0:2:hex", "--var", "X0:9",
                         "--var", "M10:4", "--var", "TN3:1", "--var", "Z9:1", "--var", "D4112:2",
                         "--json", "--cycles", "5", "--timeout-ms", "500")
        check(r.rc == 0, "polling run failed" + r.show())
        s = r.summary()
        check(s["cycles"] == 5 and s["failures"] == 0, "summary %s" % s + r.show())
        f = r.final()
        expect = {"D100:5": [10, 20, 30, 40, 50], "W1A0:2": [0x1234, 0x5678], "X0:9": [1, 0, 1, 1, 0, 0, 0, 1, 1],
                  "M10:4": [1, 1, 0, 1], "TN3:1": [7], "Z9:1": [99], "D4112:2": [4112, 16]}
        for address, values in expect.items():
            v = var(f, address)
            check(v["values"] == values, "%s: %s, expected %s" % (address, v["values"], values) + r.show())
            check(v["status"] == "ok", "%s: status %s" % (address, v["status"]))
        check(f["stats"]["cycles_answered"] == 5, "stats %s" % f["stats"])

        # The same on a pipe without --json: plain lines, one per variable.
        r = env.run_host("--port", pty, "--var", "D100:5", "--var", "X0:9", "--cycles", "2")
        check(r.rc == 0, "plain run failed" + r.show())
        check(re.search(r"D100:5\s+10 20 30 40 50\s+\[ok\]", r.out), "plain D100 line" + r.show())
        check(re.search(r"X0:9\s+10110001 1\s+\[ok\]", r.out), "plain X0 line" + r.show())
    finally:
        sim.stop()


def scenario_writes(env):
    dump = env.path("dump.json")
    sim, pty = env.start_sim(dump=dump)
    try:
        r = env.run_host("--port", pty, "--write", "D200=1234,0x10,-1", "--write", "M5=1", "--write", "Y1F=1",
                         "--write", "W10=0xBEEF", "--var", "D200:3", "--var", "M0:8", "--json", "--cycles", "3")
        check(r.rc == 0, "write run failed" + r.show())
        writes = r.events("write")
        check(len(writes) == 4 and all(w["outcome"] == "done" for w in writes), "write events %s" % writes + r.show())
        f = r.final()
        check(var(f, "D200:3")["values"] == [1234, 16, 65535], "D200 read back %s" % var(f, "D200:3"))
        check(var(f, "M0:8")["values"] == [0, 0, 0, 0, 0, 1, 0, 0], "M0 read back %s" % var(f, "M0:8"))

        # Several pieces: 20 words with blocks of 8 words are three write frames.
        values = ",".join(str(1000 + i) for i in range(20))
        r = env.run_host("--port", pty, "--block-words", "8", "--write", "D500=" + values, "--json")
        check(r.rc == 0, "multi-piece write failed" + r.show())
        check([w["outcome"] for w in r.events("write")] == ["done"], "events %s" % r.events("write") + r.show())
        check(r.summary()["exchanges"] == 3, "three pieces expected" + r.show())

        # The driver keeps only the newest of two writes waiting behind the
        # head of its queue; the older one is reported, not waited for.
        r = env.run_host("--port", pty, "--write", "D600=1", "--write", "D601=1", "--write", "D601=2", "--json")
        check(r.rc == 1, "a superseded write is not done" + r.show())
        writes = {e["request"]: e for e in r.events("write")}
        check(writes["D600=1"]["outcome"] == "done" and writes["D601=2"]["outcome"] == "done", "%s" % writes)
        check(writes["D601=1"]["outcome"] == "failed" and "superseded by write D601=2" in writes["D601=1"]["reason"],
              "%s" % writes)
        check(r.summary()["exchanges"] == 2, "two frames expected" + r.show())
    finally:
        sim.stop()
    m = memory(dump)["memory"]
    check(m["D0"][200:203] == [1234, 16, 65535], "sim D200..D202 = %s" % m["D0"][200:203])
    check(m["M0"][5] == 1 and m["M0"][4] == 0 and m["M0"][6] == 0, "sim M4..M6 = %s" % m["M0"][4:7])
    check(m["Y0"][0x1F] == 1, "sim Y1F = %s" % m["Y0"][0x1F])
    check(m["W0"][0x10] == 0xBEEF, "sim W10 = %s" % m["W0"][0x10])
    check(m["D0"][500:520] == [1000 + i for i in range(20)], "sim D500.. = %s" % m["D0"][500:520])
    check(m["D0"][600:602] == [1, 2], "sim D600, D601 = %s" % m["D0"][600:602])


def scenario_once(env):
    mem = env.write_json("memory.json", {"D300": [11, 22, 33, 44], "M64": [1, 0, 0, 1], "D0": [5]})
    sim, pty = env.start_sim("--memory", mem)
    try:
        # A one-shot read beside polling, its result from the status callback.
        r = env.run_host("--port", pty, "--var", "D0:1", "--once", "D300:4", "--once", "M64:4",
                         "--json", "--cycles", "2")
        check(r.rc == 0, "once run failed" + r.show())
        once = {e["request"]: e for e in r.events("once")}
        check(once.get("D300:4", {}).get("outcome") == "done" and once["D300:4"].get("values") == [11, 22, 33, 44],
              "D300 once %s" % once + r.show())
        check(once.get("M64:4", {}).get("values") == [1, 0, 0, 1], "M64 once %s" % once + r.show())

        # One-shot reads alone: the host stops once both are answered. A read
        # of 150 words is cut into three frames (blockWords 64) and reported once.
        r = env.run_host("--port", pty, "--once", "D300:2", "--once", "D0:150", "--json", "--block-words", "64")
        check(r.rc == 0, "once-only run failed" + r.show())
        once = {e["request"]: e for e in r.events("once")}
        check(once["D300:2"]["values"] == [11, 22], "D300:2 %s" % once)
        check(once["D0:150"]["outcome"] == "done" and len(once["D0:150"]["values"]) == 150, "D0:150 %s" % once)
        check(r.summary()["exchanges"] == 4, "1 + 3 frames expected" + r.show())

        # As text, a long read is given whole: the 150th word and the 80th point too.
        r = env.run_host("--port", pty, "--once", "D0:150", "--once", "M0:80", "--quiet")
        check(r.rc == 0, "text once run failed" + r.show())
        words = re.search(r"^once D0:150: done: (.*)$", r.out, re.M)
        check(words and words.group(1).split() == ["5"] + ["0"] * 149, "D0:150 as text" + r.show())
        points = re.search(r"^once M0:80: done: (.*)$", r.out, re.M)
        check(points and len(points.group(1).replace(" ", "")) == 80 and "..." not in points.group(1)
              and points.group(1).replace(" ", "")[64:68] == "1001", "M0:80 as text" + r.show())
    finally:
        sim.stop()


def scenario_types(env):
    """Typed values as the simulator's memory holds them, and typed writes as they reach it."""
    mem = env.write_json("memory.json", {
        "D100": [0x0000, 0x3FC0, 0xFFFE, 0xFFFF, 0x3FC0, 0x0000, 1234],
        "D110": [0x4548, 0x4C4C, 0x004F, 0x0141],
        "D120": [0, 0, 0, 0x3FF0, 0x0000, 0x7FC0, 0x0000, 0xFF80],
        "D130": [0x0008]})
    vars_file = env.write_json("vars.json", {"variables": [
        {"address": "D100", "type": "f32", "unit": "bar"},
        "D102:1:i32",
        {"address": "D104", "type": "f32", "wordOrder": "high-first"},
        {"address": "D106", "scale": 0.1, "offset": -5, "unit": "%"},
        "D110:6:ascii",
        "D113:2:ascii",
        "D120:1:f64",
        "D124:2:f32",
        "D130.3", "D130.2",
    ]})
    dump = env.path("dump.json")
    sim, pty = env.start_sim("--memory", mem, dump=dump)
    try:
        r = env.run_host("--port", pty, "--vars", vars_file, "--once", "D100:2:u32:hex", "--json", "--cycles", "2")
        check(r.rc == 0, "typed polling failed" + r.show())
        f = r.final()
        expect = {"D100:1:f32": ([1.5], "f32"), "D102:1:i32": ([-2], "i32"), "D104:1:f32": ([1.5], "f32"),
                  "D106:1": ([118.4], "u16"), "D110:6:ascii": (["HELLO"], "ascii"),
                  "D113:2:ascii": (["A\ufffd"], "ascii"), "D120:1:f64": ([1], "f64"),
                  "D124:2:f32": (["NaN", "-Infinity"], "f32"), "D130.3": ([1], "bit"), "D130.2": ([0], "bit")}
        for address, (values, kind) in expect.items():
            v = var(f, address)
            check(v["values"] == values and v["type"] == kind and v["status"] == "ok",
                  "%s: %s" % (address, v) + r.show())
        check(var(f, "D100:1:f32")["unit"] == "bar" and var(f, "D106:1")["unit"] == "%", "units %s" % f["vars"])
        once = {e["request"]: e for e in r.events("once")}
        check(once["D100:2:u32"]["values"] == [0x3FC00000, 0xFFFFFFFE], "once %s" % once + r.show())

        # Typed writes become the words the PLC keeps.
        r = env.run_host("--port", pty, "--write", "D200:f32=-2.5", "--write", "D210:ascii=PUMP 1",
                         "--write", "D220:i32=-100000,7", "--write", "D230:f64=0.1", "--json")
        check(r.rc == 0, "typed writes failed" + r.show())
        check(sorted(e["request"] for e in r.events("write")) ==
              ["D200:f32=-2.5", "D210:ascii=PUMP 1", "D220:i32=-100000,7", "D230:f64=0.1"],
              "write events %s" % r.events("write") + r.show())

        # Refused before anything is sent, naming the value.
        r = env.run_host("--port", pty, "--write", "D200:i16=40000")
        check(r.rc == 2 and "does not fit (-32768 to 32767)" in r.err, "i16 40000" + r.show())
        r = env.run_host("--port", pty, "--block-words", "3", "--write", "D200:u32=1,2")
        check(r.rc == 2 and "would cut its values between two frames" in r.err, "blockWords 3" + r.show())
    finally:
        sim.stop()
    m = memory(dump)["memory"]["D0"]
    check(m[200:202] == [0x0000, 0xC020], "sim D200 f32 -2.5: %s" % m[200:202])
    check(m[210:213] == [0x5550, 0x504D, 0x3120], "sim D210 ascii: %s" % [hex(w) for w in m[210:213]])
    check(m[220:224] == [0x7960, 0xFFFE, 7, 0], "sim D220 i32: %s" % m[220:224])
    check(m[230:234] == [0x999A, 0x9999, 0x9999, 0x3FB9], "sim D230 f64: %s" % m[230:234])


def scrape(port, path="/metrics"):
    """(status, text) of a GET on the host's metrics endpoint."""
    import urllib.error
    import urllib.request
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=5) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
    except (urllib.error.URLError, ConnectionError):
        return 0, ""  # not listening yet, or already gone


def sample(text, name):
    """The value of the one sample of metric `name`, labels ignored."""
    for line in text.splitlines():
        if line.startswith(name + "{") or line.startswith(name + " "):
            return float(line.rsplit(" ", 1)[1])
    raise Failure("no %s in\n%s" % (name, text))


def scenario_metrics(env):
    """/metrics in the Prometheus text format, checked with promtool, beside a gateway."""
    import shutil as _shutil
    promtool = _shutil.which("promtool")
    check(promtool, "promtool is not installed (scripts/install-deps installs prometheus)")
    broker = env.start(Broker(env.path("broker"), auth=False))
    broker.start()
    sim, pty = env.start_sim()
    port = free_port()
    cmd = [env.host, "--library", env.library, "--port", pty, "--var", "D0:4", "--quiet", "--duration", "20",
           "--metrics-listen", "127.0.0.1:%d" % port, "--mqtt", broker.url()]
    host = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    env.start(Stopped(host))
    try:
        wait_until(lambda: scrape(port)[0] == 200 and sample(scrape(port)[1], "ostrevan_broker_connected") == 1,
                   15, "the metrics endpoint with the gateway connected")
        status, first = scrape(port)
        r = subprocess.run([promtool, "check", "metrics"], input=first, capture_output=True, text=True, timeout=30)
        check(r.returncode == 0 and not (r.stdout + r.stderr).strip(),
              "promtool check metrics: %d\n%s%s\n%s" % (r.returncode, r.stdout, r.stderr, first))
        check("# TYPE ostrevan_exchanges_total counter" in first and "# TYPE ostrevan_line_up gauge" in first,
              "types\n" + first)
        check(sample(first, "ostrevan_line_up") == 1, "line up\n" + first)
        time.sleep(0.5)
        later = scrape(port)[1]
        check(sample(later, "ostrevan_exchanges_total") > sample(first, "ostrevan_exchanges_total"),
              "the exchange counter grows\n" + later)
        check(scrape(port, "/")[0] == 404, "only /metrics is served")
        # The port is taken: a second host is refused at start, before anything is sent.
        r = env.run_host("--simulate", "--var", "D0:1", "--metrics-listen", str(port), "--cycles", "1")
        check(r.rc == 2 and "--metrics-listen 127.0.0.1:%d" % port in r.err, "port in use" + r.show())
        r = env.run_host("--simulate", "--var", "D0:1", "--metrics-listen", "localhost:99999")
        check(r.rc == 2 and "expected PORT or ADDRESS:PORT" in r.err, "bad address" + r.show())
    finally:
        stop_process(host, 10)
        sim.stop()


def scenario_silent(env):
    # The PLC answers three requests, then never again: retries, a give-up,
    # the purge of what was queued behind it, and a non-zero exit. Each
    # time-out is followed by the quiet wait (the PLC was never seen to echo
    # the sequence byte), so a try costs twice the time-out.
    sim, pty = env.start_sim("--silent-after", "3")
    try:
        r = env.run_host("--port", pty, "--var", "D100:2", "--write", "D10=1", "--write", "D11=2",
                         "--write", "D12=3", "--write", "D13=4", "--once", "D20:2", "--retry-limit", "2",
                         "--timeout-ms", "300", "--json", "--duration", "5")
        check(r.rc == 1, "a silent PLC must fail the run" + r.show())
        s = r.summary()
        check(s["given_up"] >= 1 and s["retries"] >= 2, "summary %s" % s + r.show())
        check(s["failures"] == s["retries"] + s["given_up"], "failures = retries + given up: %s" % s)
        writes = {e["request"]: e for e in r.events("write")}
        check(writes["D10=1"]["outcome"] == "done" and writes["D11=2"]["outcome"] == "done"
              and writes["D12=3"]["outcome"] == "done", "first three answered: %s" % writes + r.show())
        # The fourth write's retries use up the burst of five writes, so the
        # one-shot read takes the next turn and inherits the failure count:
        # whichever is given up, the other is purged. Both must be reported.
        check(writes["D13=4"]["outcome"] == "failed" and
              ("NoReply" in writes["D13=4"]["reason"] or "purged" in writes["D13=4"]["reason"]),
              "fourth lost: %s" % writes["D13=4"])
        once = r.events("once")
        check(len(once) == 1 and once[0]["outcome"] == "failed", "the one-shot read behind it is lost: %s" % once + r.show())
        f = r.final()
        status = var(f, "D100:2")["status"]
        check(status.startswith("NoReply"), "D100 status %s" % status)
    finally:
        sim.stop()


def scenario_recovery(env):
    # The PLC ignores the first three requests, then answers: the first
    # request is given up after 1 + 2 tries, the queued write and one-shot read
    # behind it are purged and reported, and polling recovers by itself.
    mem = env.write_json("memory.json", {"D100": [10, 20]})
    dump = env.path("dump.json")
    sim, pty = env.start_sim("--memory", mem, "--drop", "1", "--faults-off-after", "3", dump=dump)
    try:
        r = env.run_host("--port", pty, "--var", "D100:2", "--write", "D10=7", "--write", "D11=8",
                         "--once", "D100:1", "--retry-limit", "2", "--timeout-ms", "300", "--json",
                         "--cycles", "4", "--trace-file", env.path("trace.txt"))
        check(r.rc == 1, "lost requests must fail the run" + r.show())
        s = r.summary()
        check(s["given_up"] == 1 and s["retries"] == 2 and s["failures"] == 3, "summary %s" % s + r.show())
        check(s["cycles"] >= 4, "polling went on: %s" % s)
        writes = {e["request"]: e for e in r.events("write")}
        check("NoReply" in writes["D10=7"]["reason"], "given up: %s" % writes)
        check("purged" in writes["D11=8"]["reason"], "purged: %s" % writes)
        once = r.events("once")
        check(len(once) == 1 and once[0]["outcome"] == "failed", "once %s" % once + r.show())
        f = r.final()
        check(var(f, "D100:2")["values"] == [10, 20] and var(f, "D100:2")["status"] == "ok", "recovered %s" % f)
        trace = open(env.path("trace.txt")).read()
        check(trace.count("no reply within 300 ms") == 3, "three silent tries in the trace")
        check("given up after 3 tries" in trace, "the give-up in the trace")
        check(re.search(r"TX \[\d+\] .* read D100 x2 seq", trace), "decoded read in the trace")
        check(re.search(r"RX \[\d+\] .* reply seq .. end 00 ok: D100..D101 = 10 20 => Success\(1\)", trace),
              "decoded reply in the trace")
    finally:
        sim.stop()
    # A dropped reply does not undo the write (the PLC did it, its answer was
    # lost); the purged write never left the host.
    m = memory(dump)["memory"]
    check(m["D0"][10] == 7 and m["D0"][11] == 0, "D10, D11 in the PLC: %s" % m["D0"][10:12])


def scenario_bad_input(env):
    dump = env.path("dump.json")
    sim, pty = env.start_sim(dump=dump)
    bad_file = env.write_json("bad.json", {"variables": ["D100:5"], "settings": {"blockWord": 8}})
    broken = env.path("broken.json")
    with open(broken, "w") as f:
        f.write('{"variables": ["D100:5",\n')
    try:
        cases = [
            (["--port", pty, "--var", "D100:5", "--var", "Q7:1"], "\"Q7\": unknown device"),
            (["--port", pty, "--var", "D1A"], "D device numbers are decimal"),
            (["--port", pty, "--var", "D11135:2"], "runs past the end"),
            (["--port", pty, "--write", "X1=1"], "X devices are inputs"),
            (["--port", pty, "--write", "D1=99999"], "word value \"99999\""),
            (["--port", pty, "--vars", bad_file], "settings.blockWord: unknown key"),
            (["--port", pty, "--vars", broken], "broken.json: line 2"),
            (["--port", pty, "--vars", env.path("missing.json")], "missing.json: cannot read"),
            (["--port", pty, "--var", "D1", "--block-words", "200"], "--block-words \"200\""),
            (["--port", pty, "--var", "D1", "--frobnicate"], "frobnicate"),
            (["--port", pty], "nothing to do"),
            (["--var", "D1"], "no line"),
        ]
        for args, message in cases:
            r = env.run_host(*args)
            check(r.rc == 2, "exit 2 expected" + r.show())
            check(message in r.err, "message %r expected" % message + r.show())
        r = env.run_host("--port", env.path("no-such-tty"), "--var", "D1")
        check(r.rc == 4 and "cannot open" in r.err, "missing port" + r.show())
    finally:
        sim.stop()
    check(memory(dump)["counters"]["requests"] == 0, "nothing may be sent on bad input")


def scenario_library(env):
    r = env.run_host("--library", env.path("nowhere/libostrevan.so"), "--simulate", "--var", "D1", library=False)
    check(r.rc == 3 and "no such file" in r.err, "missing library" + r.show())
    # A real shared library that is not the driver: the first missing export is named.
    out = subprocess.run(["ldd", env.host], capture_output=True, text=True).stdout
    m = re.search(r"(\S*libQt5SerialPort\.so\S*) => (\S+)", out)
    check(m, "cannot find a shared library to try: " + out)
    r = env.run_host("--library", m.group(2), "--simulate", "--var", "D1", library=False)
    check(r.rc == 3 and "export SetComInfo missing" in r.err, "wrong library" + r.show())
    # Without --library the build tree's copy is found.
    r = env.run_host("--simulate", "--var", "D1", "--cycles", "1", "--quiet", library=False)
    check(r.rc == 0, "default library" + r.show())


def scenario_simulate(env):
    ex = env.examples
    r = env.run_host("--simulate", "--sim-memory", os.path.join(ex, "demo-memory.json"), "--sim-animate",
                     "--vars", os.path.join(ex, "demo-vars.json"), "--json", "--duration", "0.6",
                     "--refresh-ms", "100")
    check(r.rc == 0, "embedded simulator run" + r.show())
    check(all(e["outcome"] == "done" for e in r.events("write")) and len(r.events("write")) == 2,
          "demo writes %s" % r.events("write"))
    check(r.events("once")[0]["values"] == [11, 22, 33, 44], "demo once %s" % r.events("once"))
    snaps = [o for o in r.json_lines() if o.get("kind") == "snapshot"]
    counters = [var(s, "D0:1")["values"][0] for s in snaps if var(s, "D0:1")["status"] == "ok"]
    check(len(set(counters)) >= 2, "the animated counter changes: %s" % counters)
    check(var(snaps[-1], "D100:5")["values"] == [120, 340, 560, 780, 990], "demo memory")

    # Animated ranges: every pass reads each word once, so after three passes
    # every word of the range has counted up three times, and the rest not.
    r = env.run_host("--simulate", "--sim-animate", "D0:200,M0:8", "--var", "D0:201", "--var", "M0:9",
                     "--json", "--cycles", "3")
    check(r.rc == 0, "animated ranges" + r.show())
    f = r.final()
    check(var(f, "D0:201")["values"] == [3] * 200 + [0], "D0..D200 %s" % var(f, "D0:201")["values"])
    check(var(f, "M0:9")["values"] == [1] * 8 + [0], "M0..M8 %s" % var(f, "M0:9")["values"])

    # Faults of the embedded simulator: every reply corrupted for a while,
    # then clean; retries show and polling recovers.
    r = env.run_host("--simulate", "--sim-corrupt", "1", "--sim-faults-off-after", "2", "--var", "D0:4",
                     "--retry-limit", "3", "--cycles", "3", "--quiet")
    check(r.rc == 0, "recovered from corrupt replies" + r.show())
    s = r.summary()
    check(s["retries"] == 2 and s["given_up"] == 0, "summary %s" % s)


def scenario_plan(env):
    # --plan opens no port and loads no library: both named here do not exist.
    r = env.run_host("--plan", "--port", "/dev/ostrevan-no-such-port", "--library", "/nonexistent/libostrevan.so",
                     "--var", "D0:100", "--var", "D1000:100", "--var", "M0:16", library=False)
    check(r.rc == 0, "--plan with a missing port and library" + r.show())
    check("Read blocks of the cheapest plan, at most 114 words" in r.out and "D1000 100 words" in r.out,
          "plan text" + r.show())
    check(re.search(r"^ +114 auto, optimum +3 +151 +534 +685 +59\.5$", r.out, re.M), "the optimum's row" + r.show())
    check(re.search(r"^ +64 former default +5 +251 +622 +873 +75\.8$", r.out, re.M), "the row of 64" + r.show())

    # --json: one object; the file's number fixes blockWords and caps the blocks.
    r = env.run_host("--plan", "--json", "--vars", os.path.join(env.examples, "demo-vars.json"))
    check(r.rc == 0, "--plan --json" + r.show())
    plan = json.loads(r.out)
    check(plan["blockWords"] == 64 and plan["readCap"] == 64 and not plan["auto"] and len(plan["blocks"]) == 7,
          "demo plan %s" % plan)
    check(plan["pass"]["bytes"] == sum(b["requestBytes"] + b["replyBytes"] for b in plan["blocks"]), "pass bytes")

    # The plan's bytes of each block are those the trace shows on the line,
    # doubled bytes included (D4112 is 0x1010, W110 0x110 and X10 0x10; a bit
    # block of 1 group counts 16 points, 0x10), in both frame forms. M4112
    # (0x1010) is read from M4104, one doubled byte fewer; M8185:3, one group
    # at the end of M's area, is asked from 8 points earlier.
    plan_vars = ["--var", "D4112:16", "--var", "W110:16", "--var", "X10:128", "--var", "M0:8", "--var", "D0:3",
                 "--var", "M4112:1", "--var", "M8185:3"]
    for form in ([], ["--compact"]):
        r = env.run_host("--plan", "--json", *plan_vars, *form)
        check(r.rc == 0, "plan for the trace" + r.show())
        planned = [(b["requestBytes"], b["replyBytes"]) for b in json.loads(r.out)["blocks"]]
        trace = env.path("plan-trace%s.txt" % ("-compact" if form else ""))
        r = env.run_host("--simulate", *plan_vars, *form, "--cycles", "1", "--quiet", "--trace-file", trace)
        check(r.rc == 0, "traced run" + r.show())
        sizes = [(m.group(1), int(m.group(2))) for m in
                 (re.match(r"\+\S+ (TX|RX) \[(\d+)\]", line) for line in open(trace)) if m]
        traced = [(sizes[i][1], sizes[i + 1][1]) for i in range(0, len(sizes) - 1, 2)
                  if sizes[i][0] == "TX" and sizes[i + 1][0] == "RX"]
        check(traced == planned, "plan %s, trace %s %s" % (planned, traced, form))

    # A run polls the blocks the plan shows (auto: 2 of them) and puts the
    # measured pass beside the predicted one.
    r = env.run_host("--simulate", "--sim-baud", "115200", "--var", "D0:100", "--var", "D1000:100",
                     "--cycles", "3", "--quiet")
    check(r.rc == 0, "auto run" + r.show())
    check(r.summary()["exchanges"] == 6, "two blocks a pass" + r.show())
    m = re.search(r"pass_ms=([\d.]+) predicted_pass_ms=([\d.]+) turnaround_ms=(-?[\d.]+)", r.err)
    check(m and abs(float(m.group(2)) - 51.0) < 0.1, "predicted pass of 588 bytes" + r.show())


def scenario_late(env):
    # A PLC whose replies are often late, in both frame forms, polled over a
    # real pty: no snapshot shows a value as ok that is not the PLC's own at
    # that address. Compact frames name no request, so only the quiet wait
    # after each time-out keeps a late reply from the next block; DLE frames
    # drop it by its sequence byte once the PLC is known to echo it. Without
    # retries the exchange after a time-out is another block's.
    blocks = {"D0:4": [1000, 1001, 1002, 1003], "D100:4": [2000, 2001, 2002, 2003],
              "D200:4": [3000, 3001, 3002, 3003]}
    mem = env.write_json("late-memory.json", {a.split(":")[0]: v for a, v in blocks.items()})
    for form in ([], ["--compact"]):
        sim, pty = env.start_sim("--memory", mem, "--late", "0.08", "--late-ms", "450")
        try:
            r = env.run_host("--port", pty, *sum((["--var", a] for a in blocks), []), *form,
                             "--timeout-ms", "300", "--retry-limit", "0", "--poll-ms", "50", "--refresh-ms", "20",
                             "--json",
                             "--duration", "8", timeout=60)
            name = "compact" if form else "DLE"
            snaps = [o for o in r.json_lines() if o.get("kind") == "snapshot"]
            check(len(snaps) > 20, "%s: snapshots %d" % (name, len(snaps)) + r.show())
            shown_ok = 0
            for snap in snaps:
                for v in snap["vars"]:
                    if v["status"] == "ok":
                        shown_ok += 1
                        check(v["values"] == blocks[v["address"]],
                              "%s: %s shown ok as %s" % (name, v["address"], v["values"]) + r.show())
            check(shown_ok > 40, "%s: values shown ok %d" % (name, shown_ok) + r.show())
            s = r.summary()
            check(s["failures"] >= 3, "%s: the PLC was late: %s" % (name, s) + r.show())
            if not form:
                check(re.search(r" other_replies=[1-9]", r.err), "DLE: late replies dropped" + r.show())
        finally:
            sim.stop()


def scenario_line(env):
    # Character formats with parity and two stop bits: the embedded simulator
    # paces characters of that size (12 bits for 8O2) and polls as with 8N1.
    for fmt in (["--parity", "even"], ["--parity", "odd", "--stop-bits", "2"]):
        for pacing in ([], ["--sim-baud", "115200"]):
            r = env.run_host("--simulate", "--var", "D0:4", "--var", "M0:16", "--cycles", "3", "--quiet",
                             *(fmt + pacing))
            check(r.rc == 0, "polling with %s" % " ".join(fmt + pacing) + r.show())
            s = r.summary()
            check(s["cycles"] == 3 and s["failures"] == 0, "summary %s" % s + r.show())
            check("parity" not in r.err, "nothing to say about parity with --simulate" + r.show())
    # Both frame forms are binary: a 7-bit character would cut their bytes.
    r = env.run_host("--simulate", "--var", "D0", "--data-bits", "7")
    check(r.rc == 2 and "--data-bits \"7\": must be 8: both frame forms are binary" in r.err, "7 data bits" + r.show())

    # A pty given as --port carries no parity: said once, then the run goes on.
    sim, pty = env.start_sim()
    try:
        r = env.run_host("--port", pty, "--parity", "even", "--var", "D0:2", "--cycles", "3", "--quiet")
        check(r.rc == 0, "parity over a pty port" + r.show())
        check(r.err.count("cannot carry parity") == 1, "the pty's limit said once" + r.show())
        check(r.summary()["cycles"] == 3, "polled" + r.show())
    finally:
        sim.stop()


def scenario_ports(env):
    # Information options: a line each, exit 0, no library or port needed.
    r = env.run_host("--version", library=False)
    check(r.rc == 0 and re.match(r"^ostrevan-host \d+\.\d+\.\d+\n$", r.out), "host --version" + r.show())
    r = env.run_host("-h", library=False)
    check(r.rc == 0 and "--list-ports" in r.out and "(default 115200)" in r.out, "host -h" + r.show())
    r = env.run_host("--list-ports", library=False)
    check(r.rc == 0 and r.out.strip(), "--list-ports" + r.show())
    for line in r.out.splitlines():
        check(line == "no serial ports found" or line.startswith("/dev/"), "port line %r" % line + r.show())
    for args, pattern in ((["--version"], r"^ostrevan-plcsim \d+\.\d+\.\d+\n$"), (["-h"], r"--animate")):
        p = subprocess.run([env.sim] + args, capture_output=True, text=True, timeout=30)
        check(p.returncode == 0 and re.search(pattern, p.stdout), "plcsim %s: %r %r" % (args, p.stdout, p.stderr))


def scenario_port_names(env):
    # A bare --port name is the file of that name here, before /dev/NAME; a
    # port another program holds is said to be in use, not a permission error.
    sim, pty = env.start_sim("--memory", env.write_json("hmi.json", {"D100": [7, 8]}))
    here = env.path("here")
    os.makedirs(here, exist_ok=True)
    link = os.path.join(here, "hmi")
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(pty, link)
    bare = [env.host, "--library", env.library, "--port", "hmi", "--var", "D100:2", "--cycles", "2", "--json"]
    r = Run(bare, subprocess.run(bare, cwd=here, capture_output=True, text=True, timeout=60))
    check(r.rc == 0 and var(r.final(), "D100:2")["values"] == [7, 8], "--port hmi opens ./hmi" + r.show())

    holder = LiveHost(env, "--port", pty, "--var", "D100:2", "--json", "--duration", "30")
    try:
        holder.wait_for("the first host polling", snapshot_with(holder, "D100:2", lambda v: v["status"] == "ok"))
        for port, cwd in ((pty, env.work), ("hmi", here)):
            cmd = [env.host, "--library", env.library, "--port", port, "--var", "D100:2", "--cycles", "1"]
            r = Run(cmd, subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, timeout=60))
            check(r.rc == 4 and "in use by another program (pid %d" % holder.proc.pid in r.err
                  and "ermission" not in r.err, "a port in use, opened as %s" % port + r.show())
    finally:
        holder.proc.send_signal(signal.SIGTERM)
        holder.finish()
    sim.stop()

    os.remove(link)
    r = Run(bare, subprocess.run(bare, cwd=here, capture_output=True, text=True, timeout=60))
    check(r.rc == 4 and "cannot open hmi: no such device (looked for ./hmi and /dev/hmi)" in r.err,
          "a bare name found nowhere" + r.show())


def scenario_view(env):
    # JSON names each variable's format; a terminal too short for the list
    # keeps the header at the top and says how many variables it leaves out.
    r = env.run_host("--simulate", "--var", "D0:2:hex", "--var", "D10:1:signed", "--var", "D20", "--var", "M0:4",
                     "--var", "W1A0:1:bits", "--json", "--cycles", "2")
    check(r.rc == 0, "JSON run" + r.show())
    formats = {v["address"]: v["format"] for v in r.final()["vars"]}
    check(formats == {"D0:2": "hex", "D10:1": "signed", "D20:1": "dec", "M0:4": "bits", "W1A0:1": "bits"},
          "formats %s" % formats)

    import fcntl, pty, struct, termios
    rows, cols = 20, 100
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
    variables = [a for n in range(40) for a in ("--var", "D%d:2" % (10 * n))]
    cmd = [env.host, "--library", env.library, "--simulate", "--duration", "2", "--refresh-ms", "100",
           "--write", "D0=1"] + variables
    proc = subprocess.Popen(cmd, stdin=slave, stdout=slave, stderr=subprocess.PIPE)
    os.close(slave)
    out = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: the host has closed its end
            break
        if not chunk:
            break
        out += chunk
    proc.wait(timeout=30)
    os.close(master)
    frames = out.decode(errors="replace").replace("\r\n", "\n").split("\x1b[H\x1b[2J")
    check(len(frames) >= 4, "terminal frames: %r" % out[-2000:])
    for frame in frames[1:-1]:
        lines = frame.rstrip("\n").split("\n")
        check(sum(max(1, -(-len(l) // cols)) for l in lines) <= rows - 1, "a frame taller than the terminal:\n" + frame)
        check("cycle" in lines[0] and "exch/s" in lines[0], "the header first:\n" + frame)
        m = re.search(r"\.\.\. (\d+) of 40 variables not shown \(the terminal has 20 rows", frame)
        check(m and lines.count("") <= 1, "the count of what is left out:\n" + frame)
        shown = len([l for l in lines if re.match(r"^  D\d+:2 ", l)])
        check(shown + int(m.group(1)) == 40 and shown > 0, "shown and left out add up:\n" + frame)
    # The last view is left whole, for the scroll-back.
    check(len(re.findall(r"^  D\d+:2 ", frames[-1], re.M)) == 40, "the final view:\n" + frames[-1])


def scenario_sim_port(env):
    # The simulator on a pty as --port, as the host is: parity cannot be
    # carried there, so it goes on without it and says so; when the port
    # goes away it says so and waits for its path to come back, idle.
    link = env.path("plc")

    def new_pty():
        master, slave = os.openpty()
        name = os.ttyname(slave)
        os.close(slave)
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(name, link)
        return master

    master = new_pty()
    sim = subprocess.Popen([env.sim, "--port", link, "--parity", "even", "--seed", "1"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    env.start(Stopped(sim))
    err = []
    threading.Thread(target=lambda: err.extend(sim.stderr), daemon=True).start()

    def wait_err(text, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline and not any(text in l for l in err):
            check(sim.poll() is None, "the simulator ended: %s" % err)
            time.sleep(0.05)
        check(any(text in l for l in err), "no %r from the simulator: %s" % (text, err))

    pty_path, line = read_pty(sim, 10)
    check(pty_path == link, "the simulator did not start on %s: %r %s" % (link, line, err))
    wait_err("is a pseudo-terminal: it cannot carry parity; going on without it")
    # The link first: the pty's number, once free, is soon another test's,
    # and a simulator reopening it would answer that test's host.
    os.remove(link)
    os.close(master)
    wait_err("%s is gone; waiting for it to come back" % link)

    def cpu_s():
        with open("/proc/%d/stat" % sim.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    before = cpu_s()
    time.sleep(1.5)
    check(cpu_s() - before < 0.3, "the simulator spins while its port is away: %.2f s of CPU in 1.5 s"
          % (cpu_s() - before))
    master = new_pty()
    wait_err("%s is back" % link)
    stop_process(sim, 10)
    check(sim.returncode == 0, "the simulator's exit status %s: %s" % (sim.returncode, err))
    os.close(master)


class LiveHost:
    """A host running in the background; its JSON lines are gathered as they come."""

    def __init__(self, env, *args):
        self.cmd = [env.host, "--library", env.library] + list(args)
        self.proc = subprocess.Popen(self.cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines, self.err = [], ""
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.err_reader = threading.Thread(target=self._read_err, daemon=True)
        self.err_reader.start()

    def _read(self):
        for line in self.proc.stdout:
            if line.strip():
                self.lines.append(json.loads(line))

    def _read_err(self):
        self.err = self.proc.stderr.read()

    def wait_for(self, what, condition, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if any(condition(o) for o in list(self.lines)):
                return
            if self.proc.poll() is not None:
                self.err_reader.join(timeout=30)
                raise Failure("the host ended before %s: %s" % (what, self.err))
            time.sleep(0.05)
        raise Failure("no %s within %d s: %s" % (what, timeout, self.lines[-3:]))

    def finish(self, timeout=60):
        # Both pipes are read by the threads to their end: every line is kept.
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise Failure("the host did not end")
        self.reader.join(timeout=30)
        self.err_reader.join(timeout=30)
        return self.proc.returncode

    def show(self):
        return "\n$ %s\nexit %s\n--- json\n%s\n--- stderr\n%s" % (
            " ".join(self.cmd), self.proc.returncode, "\n".join(map(json.dumps, self.lines[-8:])), self.err[-3000:])


def snapshot_with(host, address, predicate):
    return lambda o: o.get("kind") == "snapshot" and any(
        v["address"] == address and predicate(v) for v in o["vars"])


def descriptors(pid):
    """What the process's open file descriptors lead to."""
    targets = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            targets.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            pass  # closed meanwhile
    return targets


def scenario_port_lost(env):
    # A USB adapter pulled and plugged in again: its udev link comes back
    # pointing at a new device. The host settles the request on its way as
    # no reply, lets go of the device at once (a pty's number, and the name
    # of its lock, go to the next pty made by anyone), sends nothing while it
    # is gone, opens the same path again once a second, and polls on when it
    # is back.
    link = env.path("ttyPLC")
    sim1, pty1 = env.start_sim("--memory", env.write_json("before.json", {"D100": [10, 20]}))
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(pty1, link)
    host = LiveHost(env, "--port", link, "--var", "D100:2", "--json", "--timeout-ms", "1000",
                    "--refresh-ms", "100", "--duration", "60")
    try:
        host.wait_for("values before the loss", snapshot_with(host, "D100:2", lambda v: v["values"] == [10, 20]))
        # The device disappears, and its link with it: the link first, or a
        # host that tries it before a slow exit is over opens whatever pty
        # has taken the number by then (another test's).
        os.remove(link)
        sim1.stop()
        host.wait_for("the line lost", lambda o: o.get("kind") == "line" and o["state"] == "lost")
        held = [t for t in descriptors(host.proc.pid) if t == pty1 or t.startswith(pty1 + " ") or "/LCK.." in t]
        check(not held, f"the host still holds the lost device: {held}" + host.show())
        host.wait_for("the view showing it", snapshot_with(host, "D100:2", lambda v: v["status"] == "line lost"))
        time.sleep(1.5)
        sim2, pty2 = env.start_sim("--memory", env.write_json("after.json", {"D100": [30, 40]}))
        os.symlink(pty2, link)
        host.wait_for("values after the return", snapshot_with(host, "D100:2", lambda v: v["values"] == [30, 40]
                                                                 and v["status"] == "ok"))
        host.proc.send_signal(signal.SIGTERM)
        rc = host.finish()
        sim2.stop()
    finally:
        if host.proc.poll() is None:
            host.proc.kill()
    check(rc == 1, "a pass lost with the line fails the run" + host.show())
    m = re.search(r"line_lost=(\d+) outage_s=([\d.]+)", host.err)
    check(m and m.group(1) == "1" and float(m.group(2)) >= 1.5, "the outage in the summary" + host.show())
    events = [o for o in host.lines if o.get("kind") == "line"]
    check([e["state"] for e in events] == ["lost", "back"] and events[1]["outage_s"] >= 1.5,
          "lost, then back: %s" % events)
    check(re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$", events[0]["time"]), "ISO 8601 UTC time %s" % events[0])
    final = [o for o in host.lines if o.get("kind") == "snapshot" and o["final"]][0]
    check(final["stats"]["outages"] == 1 and final["stats"]["line"] == "ok", "JSON stats %s" % final["stats"])
    s = parse_summary(host.err)
    check(s["given_up"] == 0 and s["retries"] <= 1, "one try settled by the loss, none burned after it: %s" % s)


def scenario_sighup(env):
    # SIGHUP reads the variable file again: a new read list without a
    # restart; a file that is not valid is refused and the old list kept.
    sim, pty = env.start_sim("--memory", env.write_json("memory.json", {"D100": [1, 2], "D200": [7, 8, 9]}))
    vars_file = env.write_json("vars.json", {"variables": ["D100:2"]})
    host = LiveHost(env, "--port", pty, "--vars", vars_file, "--json", "--refresh-ms", "100", "--duration", "20")
    try:
        host.wait_for("D100", snapshot_with(host, "D100:2", lambda v: v["values"] == [1, 2]))
        env.write_json("vars.json", {"variables": ["D200:3"]})
        host.proc.send_signal(signal.SIGHUP)
        host.wait_for("D200 after SIGHUP", snapshot_with(host, "D200:3", lambda v: v["values"] == [7, 8, 9]))
        with open(vars_file, "w") as f:
            f.write('{"variables": ["D200:3", ')  # cut short
        host.proc.send_signal(signal.SIGHUP)
        host.wait_for("the refusal", lambda o: o.get("kind") == "reload" and o["outcome"] == "refused")
        host.wait_for("D200 still polled", lambda o: o is host.lines[-1] and snapshot_with(
            host, "D200:3", lambda v: v["status"] == "ok")(o))
        host.proc.send_signal(signal.SIGTERM)
        host.finish()
    finally:
        if host.proc.poll() is None:
            host.proc.kill()
        sim.stop()
    reloads = [o for o in host.lines if o.get("kind") == "reload"]
    check([r["outcome"] for r in reloads] == ["done", "refused"], "reloads %s" % reloads + host.show())
    check("vars.json" in reloads[1]["reason"], "the refusal names the file: %s" % reloads[1])


def scenario_poll_classes(env):
    # A variable with "every": 5 is read on every fifth pass only: its
    # block's read frames in the trace, against the fast class's.
    sim, pty = env.start_sim("--memory", env.write_json("memory.json", {"D100": [1, 2, 3, 4], "D300": [7, 8]}))
    vars_file = env.write_json("vars.json", {"variables": [
        {"address": "D100", "count": 4}, {"address": "D300", "count": 2, "every": 5}]})
    trace = env.path("trace.txt")
    try:
        r = env.run_host("--port", pty, "--vars", vars_file, "--json", "--cycles", "20", "--timeout-ms", "500",
                         "--trace-file", trace)
    finally:
        sim.stop()
    check(r.rc == 0, "poll classes run" + r.show())
    s = r.summary()
    check(s["cycles"] == 20 and s["failures"] == 0, "summary %s" % s + r.show())
    f = r.final()
    check(var(f, "D100:4")["values"] == [1, 2, 3, 4] and var(f, "D300:2")["values"] == [7, 8], "values %s" % f)
    check(all(v["status"] == "ok" for v in f["vars"]), "every value good at the end: %s" % f["vars"])
    text = open(trace).read()
    fast = len(re.findall(r"TX \[\d+\] .* read D100 x4 seq", text))
    slow = len(re.findall(r"TX \[\d+\] .* read D300 x2 seq", text))
    check((fast, slow) == (20, 4), "read frames: D100 %d, D300 %d; expected 20 and 4 (passes 0, 5, 10, 15)"
          % (fast, slow) + r.show())

    r = env.run_host("--vars", vars_file, "--plan")
    check(r.rc == 0, "--plan" + r.show())
    check(re.search(r"every 5: 1 exchanges", r.out) and "Fast pass: 1 exchanges" in r.out, "--plan classes" + r.show())


def event_time(o):
    return datetime.datetime.strptime(o["time"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def scenario_probe(env):
    # A PLC that stops answering (its simulator stopped by SIGSTOP: the pty
    # stays, nothing is answered), then answers again (SIGCONT). After the
    # first give-up only the shortest block is sent; the other variables show
    # the give-up; on the first answer the whole list is back and every value
    # is good again within a pass. Prints the times it measured.
    mem = env.write_json("memory.json", {"D0": list(range(1000, 1008)), "D100": [7, 8],
                                         "D200": list(range(2000, 2008))})
    sim, pty = env.start_sim("--memory", mem)
    trace = env.path("trace.txt")
    host = LiveHost(env, "--port", pty, "--var", "D0:8", "--var", "D100:2", "--var", "D200:8", "--json",
                    "--retry-limit", "2", "--timeout-ms", "300", "--refresh-ms", "50", "--duration", "40",
                    "--trace-file", trace)
    stopped = False
    try:
        all_ok = lambda o: o.get("kind") == "snapshot" and all(v["status"] == "ok" for v in o["vars"])
        host.wait_for("values", all_ok)
        os.kill(sim.pid, signal.SIGSTOP)
        stopped, stopped_at = True, time.time()
        host.wait_for("the station given up", lambda o: o.get("kind") == "station" and o["state"] == "down")
        down = [o for o in host.lines if o.get("kind") == "station"][0]
        check(down["probe"] == "D100:2" and down["blocks"] == 1, "the shortest block is the probe: %s" % down)
        time.sleep(3)
        failed = [o for o in host.lines if o.get("kind") == "snapshot"][-1]
        for address in ("D0:8", "D200:8"):
            check(var(failed, address)["status"] == "NoReply(41)", "%s failed while the station is down: %s"
                  % (address, var(failed, address)))
        os.kill(sim.pid, signal.SIGCONT)
        stopped, continued_at = False, time.time()
        host.wait_for("the station back", lambda o: o.get("kind") == "station" and o["state"] == "back")
        back = [o for o in host.lines if o.get("kind") == "station"][-1]
        n = len(host.lines)
        host.wait_for("every value good again", lambda o: all_ok(o) and host.lines.index(o) >= n)
        good = [o for o in host.lines[n:] if all_ok(o)][0]
        host.proc.send_signal(signal.SIGTERM)
        rc = host.finish()
    finally:
        if stopped:
            os.kill(sim.pid, signal.SIGCONT)
        if host.proc.poll() is None:
            host.proc.kill()
        sim.stop()
    check(rc == 1, "a give-up fails the run" + host.show())
    detection = event_time(down) - stopped_at
    recovery = event_time(back) - continued_at
    values_good = event_time(good) - continued_at
    # Bounds, not goals (a loaded machine adds to them): the tries of the
    # exchange under way (3 x 300 ms); at most one time-out to the probe's
    # answer; then one pass of 3 blocks and a redraw.
    check(detection < 0.9 + 1.0, "detected in %.2f s" % detection + host.show())
    check(recovery < 0.3 + 1.0, "back in %.2f s" % recovery + host.show())
    check(values_good < recovery + 1.0, "values good in %.2f s" % values_good + host.show())
    text = open(trace).read()
    dead = text[text.index("station 0 does not answer"):text.index("station 0 answers again")]
    sent = re.findall(r"TX \[\d+\] .*?  (read D\d+ x\d+)", dead)
    check(len(sent) >= 8 and set(sent) == {"read D100 x2"}, "only the probe while dead: %s" % sorted(set(sent)))
    print("probe: detected after %.2f s, answered %.2f s after the PLC came back, every value good after %.2f s"
          % (detection, recovery, values_good))


def scenario_quality(env):
    # A PLC that dies: with ten read blocks, the simulator answers 30
    # requests and then nothing. Some passes were answered, but the run
    # showed values the PLC no longer vouched for: it fails, whether it ends
    # by its duration or by Ctrl-C, and the final view says why.
    blocks = []
    for b in range(10):
        blocks += ["--var", "D%d:4" % (b * 500)]
    r = env.run_host("--simulate", "--sim-silent-after", "30", "--duration", "5", "--json", *blocks)
    check(r.rc == 1, "a PLC silent after 30 requests must fail the run" + r.show())
    s = r.summary()
    check(s["given_up"] >= 1 and s["cycles"] >= 3, "summary %s" % s + r.show())
    statuses = {v["status"] for v in r.final()["vars"]}
    check(statuses and all(st.startswith("NoReply") for st in statuses), "final statuses %s" % statuses)

    sim, pty = env.start_sim("--silent-after", "30")
    host = LiveHost(env, "--port", pty, "--timeout-ms", "100", "--json", "--refresh-ms", "50", *blocks)
    try:
        host.wait_for("a give-up", snapshot_with(host, "D0:4", lambda v: v["status"].startswith("NoReply")))
        host.proc.send_signal(signal.SIGINT)
        rc = host.finish()
    finally:
        if host.proc.poll() is None:
            host.proc.kill()
        sim.stop()
    check(rc == 1, "Ctrl-C after a give-up must fail the run" + host.show())

    # Operator screens write D10 while one reply in five is lost: writes
    # queue up behind failures, are superseded, purged, given up. No
    # snapshot may show a value good that the simulator never held there.
    log = env.path("writes.jsonl")
    sim, pty = env.start_sim("--memory", env.write_json("memory.json", {"D10": [4242]}), "--drop", "0.2",
                             "--write-log", log)
    try:
        r = env.run_host("--port", pty, "--var", "D10:1", "--var", "D20:4", "--screen-write", "D10:1",
                         "--screen-rate", "200", "--timeout-ms", "30", "--retry-limit", "1", "--json",
                         "--refresh-ms", "20", "--duration", "5", timeout=60)
    finally:
        sim.stop()
    held = {4242}
    with open(log) as f:
        for line in f:
            w = json.loads(line)
            if w["device"] == "D" and w["start"] <= 10 < w["start"] + len(w["values"]):
                held.add(w["values"][10 - w["start"]])
    shown = [var(o, "D10:1") for o in r.json_lines() if o.get("kind") == "snapshot"]
    check(len(shown) > 100, "snapshots: %d" % len(shown) + r.show())
    bad = [v for v in shown if v["status"] == "ok" and v["values"][0] not in held]
    check(not bad, "%d of %d snapshots show D10 good with a value the simulator never held, e.g. %s (held %d values)"
          % (len(bad), len(shown), bad[:3], len(held)))
    states = {v["status"] for v in shown}
    check("writing" in states, "never shown writing: %s" % states)


def parse_summary(err):
    m = SUMMARY.search(err)
    check(m, "no summary line: " + err[-2000:])
    return {k: int(v) for k, v in zip(["exchanges", "failures", "retries", "given_up", "cycles"], m.groups()[:5])}


SCENARIOS = scenarios_in(globals())


def main():
    return run_scenarios(SCENARIOS, "host e2e", lambda ap: add_program_arguments(ap, "--examples"), Env)


if __name__ == "__main__":
    sys.exit(main())
