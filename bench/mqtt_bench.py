"""The MQTT gateway's figures, for bench/run: a broker of our own on
127.0.0.1, ostrevan-plcsim on a pty, ostrevan-host as the gateway.

- latency: the simulator changes D0 on every read of it; each value message
  carries the wall-clock time of the read that brought it ("ts", to the
  microsecond), and mosquitto_sub stamps its arrival on the same clock. The
  change happened inside that exchange, a few tens of microseconds before its
  reply was settled, so the figure leaves out at most one exchange.
- throughput: 10,000 one-word variables that all change on every read; the
  value messages a subscriber receives per second, and the loop's exchanges
  per second with and without the gateway (it must not hold the loop up).
- the yardstick: bench/mqtt_bare_pub.cpp, bare libmosquitto in the gateway's
  threaded mode, run in the same way beside it (same broker settings and
  subscriber, same QoS, payloads of the same size, the same rate): the CPU a
  published value and the latency are measured against it.
- the loop's cost: the time its thread spends on the gateway an exchange,
  at 10,000 and at 100,000 variables (ten to a word): it must not grow.
"""
import json
import os
import re
import statistics
import subprocess
import sys
import threading
import time

_SYSTEM_TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "system")
sys.path[:0] = [_SYSTEM_TESTS, os.path.join(_SYSTEM_TESTS, "mqtt")]
from harness import Broker, Simulator  # noqa: E402
from mqttkit import Gateway, Subscriber  # noqa: E402

PREFIX = "ostrevan/bench"
# A screen's worth of variables beside the changing D0: 10 blocks.
SCREEN = [{"address": a.split(":")[0], "count": int(a.split(":")[1])}
          for a in ["D100:64", "D200:30", "D240:10", "M0:128", "X0:64", "Y0:64", "W100:32", "TN0:16", "CN0:16", "B0:32"]]


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def stop_all(broker, *started):
    """Stops what a run started, as far as it got, and then its broker."""
    for p in started:
        if p:
            try:
                p.stop()
            except Exception:
                pass
    broker.stop()


def mosquitto(directory):
    """A started mosquitto of the run's own, anonymous."""
    broker = Broker(directory, auth=False)
    broker.start()
    return broker


def bare_latency(bare, work, seconds, period_us):
    """The bare publisher's change-to-subscriber time: one message every
    period_us, as often as the gateway's changes came."""
    broker = mosquitto(os.path.join(work, "broker-bare-latency"))
    sub = None
    try:
        sub = Subscriber(broker, f"{PREFIX}/value/changing", qos=0)
        time.sleep(0.3)
        subprocess.run([bare, "--port", str(broker.port), "--prefix", PREFIX, "--latency-us", str(int(period_us)),
                        "--seconds", str(seconds)], check=True, capture_output=True, timeout=seconds + 60)
        time.sleep(0.3)
        sub.stop()
        samples, start = [], None
        for m in sub.messages:
            start = start or m.at
            if m.at - start < 0.5:
                continue
            samples.append((m.at - iso_seconds(json.loads(m.payload)["ts"])) * 1e6)
        return samples
    finally:
        stop_all(broker, sub)


def bare_throughput(bare, work, seconds, topics, payload_bytes, rate):
    """The bare publisher at the gateway's rate, payload size and topics."""
    broker = mosquitto(os.path.join(work, "broker-bare-throughput"))
    counter = None
    try:
        counter = Counter(broker, f"{PREFIX}/value/#")
        time.sleep(0.3)
        out = subprocess.run([bare, "--port", str(broker.port), "--prefix", PREFIX, "--topics", str(topics),
                              "--payload-bytes", str(int(payload_bytes)), "--rate", str(int(rate)),
                              "--seconds", str(seconds)], check=True, capture_output=True, text=True,
                             timeout=seconds + 60)
        time.sleep(0.5)
        return {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", out.stdout)}
    finally:
        stop_all(broker, counter)


def latency(host, sim_exe, library, work, seconds, extra_vars, baud=0, make_broker=mosquitto, protocol=None):
    """make_broker(directory) gives the run its broker, started (stopped at
    the end); protocol is the gateway's --mqtt-protocol."""
    broker = make_broker(os.path.join(work, "broker-latency"))
    sim = gw = sub = None
    pace = ["--baud", str(baud)] if baud else []
    try:
        sim = Simulator(sim_exe, "--animate", "D0:1", *pace, work=work, name="sim-latency")
        sub = Subscriber(broker, f"{PREFIX}/value/changing", qos=0)
        args = ["--vars", write_vars(work, "latency-vars.json",
                                     [{"address": "D0", "label": "changing"}] + extra_vars),
                "--duration", str(seconds)] + pace
        gw = Gateway(host, library, sim.pty, broker, work, PREFIX, *args, user=None, name="host-latency",
                     view=("--quiet",), protocol=protocol)
        gw.proc.wait(timeout=seconds + 60)
        gw.stop()
        time.sleep(0.3)
        sub.stop()
        summary = gw.summary()
        samples = []
        start = None
        for m in sub.messages:
            v = json.loads(m.payload)
            ts = iso_seconds(v["ts"])
            start = start or m.at
            if m.at - start < 0.5:
                continue  # connecting, first passes
            samples.append((m.at - ts) * 1e6)
        cycles = float(summary["cycles"])
        pass_ms = 1000 * float(summary["elapsed_s"]) / cycles if cycles else float("nan")
        return samples, pass_ms, summary
    finally:
        stop_all(broker, gw, sub, sim)


def iso_seconds(text):
    # "2026-12-30T10:46:59.626575Z"
    from datetime import datetime, timezone
    return datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc).timestamp()


def write_vars(work, name, variables):
    path = os.path.join(work, name)
    with open(path, "w") as f:
        json.dump({"variables": variables}, f)
    return path


class Counter:
    """mosquitto_sub printing one time stamp a message; counted in bulk."""

    def __init__(self, broker, topic):
        self.proc = subprocess.Popen(["mosquitto_sub"] + broker.client_args() + ["-t", topic, "-q", "0", "-F", "%l"],
                                     stdout=subprocess.PIPE)
        self.samples = []  # (time, messages so far)
        self.count = 0
        self.sizes = []  # payload lengths of the first chunk
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        fd = self.proc.stdout.fileno()
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                return
            self.count += chunk.count(b"\n")
            self.samples.append((time.time(), self.count))
            if not self.sizes:
                self.sizes = [int(x) for x in chunk.split(b"\n")[:-1] if x.strip().isdigit()]

    def rate(self, t0, t1):
        inside = [(t, c) for t, c in self.samples if t0 <= t <= t1]
        if len(inside) < 2:
            return 0.0
        (ta, ca), (tb, cb) = inside[0], inside[-1]
        return (cb - ca) / (tb - ta) if tb > ta else 0.0

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def plain_run(host, sim_exe, library, work, vars_file, seconds, variables):
    sim = Simulator(sim_exe, "--animate", f"D0:{variables}", work=work, name="sim-plain")
    try:
        out = subprocess.run([host, "--library", library, "--port", sim.pty, "--vars", vars_file, "--quiet",
                              "--duration", str(seconds)], capture_output=True, text=True, timeout=seconds + 60)
    finally:
        sim.stop()
    line = next(l for l in out.stderr.splitlines() if l.startswith("ostrevan-host: exchanges="))
    return dict(kv.split("=") for kv in line.split(": ", 1)[1].split() if "=" in kv)


def gateway_run(host, sim_exe, library, work, vars_file, seconds, variables, make_broker=mosquitto, protocol=None):
    broker = make_broker(os.path.join(work, "broker-throughput"))
    sim = gw = counter = None
    try:
        sim = Simulator(sim_exe, "--animate", f"D0:{variables}", work=work, name="sim-throughput")
        counter = Counter(broker, f"{PREFIX}/value/#")
        time.sleep(0.3)
        t_start = time.time()
        gw = Gateway(host, library, sim.pty, broker, work, PREFIX, "--vars", vars_file, "--duration", str(seconds),
                     user=None, name="host-throughput", view=("--quiet",), protocol=protocol)
        gw.proc.wait(timeout=seconds + 60)
        gw.stop()
        t_end = t_start + seconds
        time.sleep(0.5)
        sizes = [n for n in counter.sizes if n > 0]
        return {"received_per_s": counter.rate(t_start + 1.0, t_end - 0.2), "gateway": gw.summary(),
                "mqtt": gw.mqtt_summary(), "received": counter.count,
                "payload_bytes": statistics.median(sizes) if sizes else 200}
    finally:
        stop_all(broker, gw, counter, sim)


def throughput(host, sim_exe, library, work, seconds, repeats, bare, variables=10000):
    """Value messages per second with every variable changing on every pass,
    the loop's rate with and without the gateway, and the bare publisher at
    the gateway's rate, runs interleaved (the machine is shared: one run
    alone says little)."""
    vars_file = write_vars(work, "throughput-vars.json", [f"D{i}:1" for i in range(variables)])
    plain, gateway, yardstick = [], [], []
    for _ in range(repeats):
        plain.append(plain_run(host, sim_exe, library, work, vars_file, seconds, variables))
        g = gateway_run(host, sim_exe, library, work, vars_file, seconds, variables)
        gateway.append(g)
        rate = g["mqtt"].get("values", 0) / float(g["gateway"]["elapsed_s"])
        yardstick.append(bare_throughput(bare, work, seconds, variables, g["payload_bytes"], rate))
    return plain, gateway, yardstick


def crowded(host, sim_exe, library, work, seconds, words=10000, per_word=10):
    """The loop's cost an exchange with ten variables on every word."""
    variables = [{"address": f"D{i % words}", "label": f"v{i}"} for i in range(words * per_word)]
    vars_file = write_vars(work, "crowded-vars.json", variables)
    return gateway_run(host, sim_exe, library, work, vars_file, seconds, words)


def figures(host, sim_exe, library, work, quick, figure, say, bare):
    seconds = 2 if quick else 5
    repeats = 1 if quick else 3
    say(f"\nThe MQTT gateway (mosquitto on 127.0.0.1, {seconds} s runs)")
    for label, baud in (("unpaced pty", 0), ("115,200 baud", 115200)):
        samples, pass_ms, summary = latency(host, sim_exe, library, work, seconds if baud == 0 else 2 * seconds,
                                            SCREEN, baud)
        if not samples:
            figure(f"latency, value change to subscriber ({label})", "no samples")
            continue
        figure(f"latency, value change to subscriber, 11 variables in 11 blocks, {label}: median / p99",
               f"{statistics.median(samples):.0f} us / {percentile(samples, 99):.0f} us "
               f"({len(samples):,} changes; the pass beside it: {pass_ms:.2f} ms)")
        if baud:
            continue
        # The bare publisher, a change as often as the gateway's came.
        base = bare_latency(bare, work, seconds, pass_ms * 1000)
        if base:
            median, limit = statistics.median(samples), statistics.median(base) + 50
            figure("latency, bare libmosquitto, one message a pass: median / p99",
                   f"{statistics.median(base):.0f} us / {percentile(base, 99):.0f} us ({len(base):,} messages)")
            figure("latency, gateway's median against the bare publisher's + 50 us",
                   f"{median:.0f} us against {limit:.0f} us", "<= bare + 50 us",
                   "met" if median <= limit else "missed")
    plain, gateway, yardstick = throughput(host, sim_exe, library, work, seconds, repeats, bare)
    rate = statistics.median(float(r["exchanges/s"]) for r in plain)
    with_gw = statistics.median(float(g["gateway"]["exchanges/s"]) for g in gateway)
    received = statistics.median(g["received_per_s"] for g in gateway)
    published = statistics.median(g["mqtt"].get("values", 0) / float(g["gateway"]["elapsed_s"]) for g in gateway)
    passes = statistics.median(float(g["gateway"]["cycles"]) / float(g["gateway"]["elapsed_s"]) for g in gateway)
    figure("value changes published per second, 10,000 variables changing every pass",
           f"{published:,.0f} published, {received:,.0f} received by one subscriber "
           f"({passes:.1f} passes/s, each changing all 10,000; median of {repeats})")
    cpu = statistics.median(g["mqtt"].get("cpu_ns_per_value", 0) for g in gateway)
    bare_cpu = statistics.median(y.get("cpu_ns_per_value", 0) for y in yardstick)
    size = statistics.median(g["payload_bytes"] for g in gateway)
    figure("CPU a published value, the gateway's two threads / bare libmosquitto at the same rate",
           f"{cpu / 1000:.1f} us / {bare_cpu / 1000:.1f} us = {cpu / bare_cpu if bare_cpu else float('nan'):.2f} "
           f"({size:.0f}-byte payloads, QoS 0)", "<= 1.20",
           "met" if bare_cpu and cpu / bare_cpu <= 1.2 else "missed")
    spent = statistics.median(g["mqtt"].get("loop_ns_per_exchange", 0) for g in gateway)
    figure("time the loop's thread spends on the gateway, a settled exchange (10,000 variables)",
           f"{spent:,.0f} ns, the hand-off's lock included")
    crowd = crowded(host, sim_exe, library, work, seconds)
    spent_crowd = crowd["mqtt"].get("loop_ns_per_exchange", 0)
    figure("the same with 100,000 variables (ten on every word of D0-D9999)",
           f"{spent_crowd:,.0f} ns ({spent_crowd / spent if spent else float('nan'):.2f} of the figure at 10,000)",
           "does not grow", "met" if spent and spent_crowd <= 1.5 * spent + 200 else "missed")
    figure("the loop with the gateway / without, exchanges per second (10,000 variables, interleaved)",
           f"{with_gw / rate:.2f} ({with_gw:,.0f} / {rate:,.0f})", ">= 0.95",
           "met" if with_gw / rate >= 0.95 else "missed")
