"""Store-and-forward through the gateway, measured, for bench/run: a broker of
our own on 127.0.0.1 with persistence (as the README sets it for a consumer
that must see every change), ostrevan-plcsim on a pty paced at 115,200 baud
with 1,000 words changing on every read, ostrevan-host as the gateway with an
SQLite history.

- the loop's rate: runs without and with --history, broker up, interleaved;
  their value/ latency (read time "ts" to a subscriber's arrival, on the same
  clock; 20 variables spread over the pass) is the median without an outage.
- the outage: the broker stopped for OUTAGE seconds and started again; a
  persistent-session consumer with an account (client id, clean start false,
  QoS 1 on changes/#) takes the replay, and every change the history kept
  from the consumer's last one before the outage on is looked for in what it
  received: in order per variable, each with the ts the history has. The live
  value/ latency is measured while the replay runs.

    python3 bench/forward_bench.py --build build/bench [--outage-s 600] [--smoke]
"""
import argparse
import calendar
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

_BENCH = os.path.dirname(os.path.abspath(__file__))
_SYSTEM_TESTS = os.path.join(os.path.dirname(_BENCH), "tests", "system")
sys.path[:0] = [_SYSTEM_TESTS, os.path.join(_SYSTEM_TESTS, "mqtt")]
from harness import OPERATOR_USER, Broker, Simulator, stop_process  # noqa: E402
from mqttkit import Gateway  # noqa: E402
from forward import unpack  # noqa: E402  (the SQLite history's packed rows)
from mqtt_bench import percentile, stop_all  # noqa: E402

PREFIX = "ostrevan/fwd-bench"
CONSUMER = "fwd-bench-consumer"
VARIABLES = 1000
BAUD = 115200
# The latency's probe: every 50th variable's value/, one in each part of the
# pass. A subscriber of all of value/ would measure its own backlog: 111
# values of an exchange at once kept it 20 to 50 ms behind, where one of a
# few topics sees the same changes within 2 to 3 ms.
PROBED = [f"{PREFIX}/value/v{i}" for i in range(0, VARIABLES, 50)]


class FileSubscriber:
    """mosquitto_sub writing each message, stamped with its arrival, to a file:
    millions of messages stay out of this process's memory and off its CPU
    while the run goes on."""

    def __init__(self, broker, topics, path, qos, user=None, client_id=None, clean=True):
        args = ["mosquitto_sub"] + broker.client_args(user) + ["-q", str(qos), "-F", "%U\t%r\t%t\t%p"]
        for topic in [topics] if isinstance(topics, str) else topics:
            args += ["-t", topic]
        if client_id:
            args += ["-i", client_id]
        if not clean:
            args += ["-c", "-x", "3600"]
        self.path = path
        self.out = open(path, "a")
        self.proc = subprocess.Popen(args, stdout=self.out, stderr=subprocess.DEVNULL, env=broker.client_env(user))

    def stop(self):
        stop_process(self.proc, 10)
        self.out.close()


def records(path, start=0):
    """(arrival, retained, topic, payload) of each whole line from byte offset start, and the offset after them."""
    out = []
    with open(path, "rb") as f:
        f.seek(start)
        data = f.read()
    end = data.rfind(b"\n") + 1
    for line in data[:end].decode(errors="replace").splitlines():
        parts = line.split("\t", 3)
        if len(parts) == 4:
            out.append((float(parts[0]), parts[1] == "1", parts[2], parts[3]))
    return out, start + end


_second_text = {}
_second_of_text = {}


def iso_of_us(us):
    """The payload's "ts" of a read at us microseconds since the epoch."""
    s = us // 1000000
    text = _second_text.get(s)
    if text is None:
        text = _second_text[s] = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(s))
    return f"{text}.{us % 1000000:06d}Z"


def us_of_iso(text):
    head, frac = text[:19], text[20:26]
    s = _second_of_text.get(head)
    if s is None:
        s = _second_of_text[head] = calendar.timegm(time.strptime(head, "%Y-%m-%dT%H:%M:%S"))
    return s * 1000000 + int(frac)


def p99(values):
    return percentile(values, 99) if values else float("nan")


def timed_latencies(path, after=0.0, until=float("inf")):
    """(arrival, read-to-arrival us) of the live value/ messages that arrived within [after, until]."""
    out = []
    for at, retained, _, payload in records(path)[0]:
        if retained or not after <= at <= until:
            continue
        i = payload.find('"ts":"')
        if i >= 0:
            out.append((at, at * 1e6 - us_of_iso(payload[i + 6:i + 33])))
    return out


def latencies(path, after=0.0, until=float("inf")):
    return [x for _, x in timed_latencies(path, after, until)]


def second_medians(timed, start):
    """The median latency of each whole second from start on (the last, partial one left out)."""
    by_second = {}
    for at, x in timed:
        by_second.setdefault(int(at - start), []).append(x)
    last = max(by_second, default=0)
    return [statistics.median(v) for k, v in sorted(by_second.items()) if k < last or len(by_second) == 1]


class Setup:
    def __init__(self, host, sim_exe, library, work):
        self.host, self.sim_exe, self.library, self.work = host, sim_exe, library, work
        self.vars_file = os.path.join(work, "forward-vars.json")
        with open(self.vars_file, "w") as f:
            json.dump({"variables": [{"address": f"D{i}", "label": f"v{i}"} for i in range(VARIABLES)]}, f)
        self.runs = 0

    def broker(self, name):
        # As the README sets it for a consumer that must see every change.
        return Broker(os.path.join(self.work, name), persistence=True,
                      extra=["max_queued_messages 100000000", "max_inflight_messages 0"])

    def sim(self, name):
        return Simulator(self.sim_exe, "--animate", f"D0:{VARIABLES}", "--baud", str(BAUD), work=self.work, name=name)

    def gateway(self, sim, broker, name, store, *extra):
        """The host as the gateway; store: its SQLite history, or None for none."""
        return Gateway(self.host, self.library, sim.pty, broker, self.work, PREFIX, "--vars", self.vars_file,
                       "--baud", str(BAUD), *(["--history", store] if store else []), *extra, name=name,
                       view=("--quiet",))


def steady_run(setup, history, seconds):
    """The loop's exchanges a second and the value/ latency (us), the broker up throughout."""
    setup.runs += 1
    name = f"{'history' if history else 'plain'}-{setup.runs}"
    broker = setup.broker(f"broker-{name}")
    broker.start()
    sim = gw = sub = None
    try:
        sim = setup.sim(f"sim-{name}")
        sub = FileSubscriber(broker, PROBED, os.path.join(setup.work, f"{name}-value.tsv"), 0)
        time.sleep(0.3)
        gw = setup.gateway(sim, broker, name, os.path.join(setup.work, f"{name}.sqlite") if history else None,
                           "--duration", str(seconds))
        t0 = time.time()
        gw.proc.wait(timeout=seconds + 60)
        gw.stop()
        time.sleep(0.3)
        sub.stop()
        summary = gw.summary()
        # Past the first second: connecting, the first passes.
        return float(summary["exchanges/s"]), latencies(sub.path, t0 + 1.0, t0 + seconds)
    finally:
        stop_all(broker, gw, sub, sim)


def history_changes(path, lower):
    """name -> [(seq, read_us, values text)] the SQLite history kept above lower[name], in order."""
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        rows = db.execute("SELECT name, first_seq, first_us, packed FROM changes").fetchall()
        gaps = db.execute("SELECT count(*) FROM gaps").fetchone()[0]
    finally:
        db.close()
    out = {}
    for row in rows:
        for seq, name, us, value in unpack(*row):
            if seq > lower.get(name, 1 << 62):
                out.setdefault(name, []).append((seq, us, value))
    for changes in out.values():
        changes.sort()
    return out, gaps


def consumer_stream(path, lower):
    """name -> [payload] on changes/ above lower[name], a seq not above the last taken dropped (as a
    consumer does); and the count of each kind dropped: a redelivery, or one that came late."""
    taken, last, seen = {}, dict(lower), {}
    redelivered = late = told_gaps = 0
    base = PREFIX + "/changes/"
    for _, _, topic, payload in records(path)[0]:
        if not topic.startswith(base):
            continue
        name = topic[len(base):]
        p = json.loads(payload)
        if "dropped" in p:
            told_gaps += 1
            continue
        seq = p["seq"]
        if seq <= lower.get(name, 0):
            continue
        if seq <= last.get(name, 0):
            if seq in seen.setdefault(name, set()):
                redelivered += 1
            else:
                late += 1
            continue
        last[name] = seq
        seen.setdefault(name, set()).add(seq)
        taken.setdefault(name, []).append(p)
    return taken, redelivered, late, told_gaps


def outage_run(setup, outage_s, warm_s, settle_s, say):
    """The broker away for outage_s with the consumer's session kept; what the consumer then
    receives against the history, and the value/ latency while the replay runs."""
    broker = setup.broker("broker-outage")
    broker.start()
    sim = gw = consumer = live = None
    store = os.path.join(setup.work, "outage.sqlite")
    before_path = os.path.join(setup.work, "outage-consumer-before.tsv")
    after_path = os.path.join(setup.work, "outage-consumer-after.tsv")
    live_before = os.path.join(setup.work, "outage-value-before.tsv")
    live_after = os.path.join(setup.work, "outage-value-after.tsv")
    result = {}
    try:
        sim = setup.sim("sim-outage")

        def subscribers(consumer_path, live_path):
            # With an account: mosquitto 2.0.11 gives a restored anonymous session
            # nothing published while it is away after a restart of the broker.
            c = FileSubscriber(broker, PREFIX + "/changes/#", consumer_path, 1, user=OPERATOR_USER,
                               client_id=CONSUMER, clean=False)
            return c, FileSubscriber(broker, PROBED, live_path, 0)
        consumer, live = subscribers(before_path, live_before)
        time.sleep(0.5)
        gw = setup.gateway(sim, broker, "outage", store)
        gw.err.wait_for(r"mqtt: connected", 30)
        t_start = time.time()
        time.sleep(warm_s)
        broker.stop()
        t_stop = time.time()
        consumer.stop()
        live.stop()
        gw.err.wait_for(r"mqtt: connection to the broker lost", 20)
        say(f"  broker stopped for {outage_s:g} s ...")
        time.sleep(max(0.0, outage_s - (time.time() - t_stop)))
        broker.start()
        t_restart = time.time()
        gw.err.wait_for(r"mqtt: connected again", 60)
        consumer, live = subscribers(after_path, live_after)
        t_back = time.time()
        back_us = int((t_back + 0.5) * 1e6)
        # The replay is over when every variable's backlog is through and a
        # change read after the reconnect has followed it.
        done, offset, t_done = set(), 0, None
        deadline = time.time() + max(300.0, 2 * outage_s)
        while time.time() < deadline:
            time.sleep(0.5)
            new, offset = records(after_path, offset)
            for _, _, topic, payload in new:
                if '"replayed":true' in payload or '"ts":"' not in payload:
                    continue
                i = payload.find('"ts":"')
                if us_of_iso(payload[i + 6:i + 33]) > back_us:
                    done.add(topic)
            if len(done) >= VARIABLES:
                t_done = time.time()
                break
        if t_done is None:
            say(f"  the replay did not end within {deadline - t_back:.0f} s ({len(done)} variables through)")
            t_done = time.time()
        time.sleep(settle_s)
        t_end = time.time()
        gw.stop()
        time.sleep(1.0)
        consumer.stop()
        live.stop()
        summary, mqtt = gw.summary(), gw.mqtt_summary()

        before, _, _, _ = consumer_stream(before_path, {})
        lower = {n: ps[-1]["seq"] for n, ps in before.items()}
        kept, gaps = history_changes(store, lower)
        got, redelivered, late, told = consumer_stream(after_path, lower)
        # What was read up to a few seconds before the gateway stopped: all of it is due.
        due_us = int((t_end - 2.0) * 1e6)
        stop_us, restart_us = int(t_stop * 1e6), int(t_restart * 1e6)
        due = missing = wrong_ts = wrong_values = during = replayed = 0
        for name, changes in kept.items():
            stream = {p["seq"]: p for p in got.get(name, [])}
            for seq, us, value in changes:
                if us > due_us:
                    continue
                due += 1
                during += stop_us <= us <= restart_us
                p = stream.get(seq)
                if p is None:
                    missing += 1
                    continue
                replayed += bool(p.get("replayed"))
                wrong_ts += p["ts"] != iso_of_us(us)
                wrong_values += p["values"] != json.loads(value)
        no_lower = VARIABLES - len(lower)
        result.update(due=due, missing=missing, wrong_ts=wrong_ts, wrong_values=wrong_values, during=during,
                      replayed=replayed, redelivered=redelivered, late=late, told_gaps=told, store_gaps=gaps,
                      no_lower=no_lower, replay_s=t_done - t_back, reconnect_s=t_back - t_restart,
                      outage_s=t_restart - t_stop, loop=float(summary.get("exchanges/s", "nan")),
                      history_dropped=mqtt.get("history_dropped", 0), history_refused=mqtt.get("history_refused", 0))
        result["latency_before"] = latencies(live_before, t_start + 1.0, t_stop)
        timed = timed_latencies(live_after, t_back + 0.5, t_done)
        result["latency_replay"] = [x for _, x in timed]
        result["replay_seconds"] = second_medians(timed, t_back + 0.5)
        result["latency_after"] = latencies(live_after, t_done, t_end)
        return result
    finally:
        stop_all(broker, gw, consumer, live, sim)


def figures(host, sim_exe, library, work, mode, outage_s, figure, say):
    """mode: "full", "quick" or "smoke" (short runs; goals still reported)."""
    seconds, repeats, warm_s, settle_s = {"full": (10, 3, 20, 5), "quick": (6, 2, 8, 3),
                                          "smoke": (3, 1, 3, 1)}[mode]
    setup = Setup(host, sim_exe, library, work)
    say(f"\nStore-and-forward ({VARIABLES:,} one-word variables all changing every pass at {BAUD:,} baud, "
        f"mosquitto with persistence on 127.0.0.1, SQLite history)")
    plain, hist = [], []
    for _ in range(repeats):
        plain.append(steady_run(setup, False, seconds))
        hist.append(steady_run(setup, True, seconds))
    rate_plain = statistics.median(r for r, _ in plain)
    rate_hist = statistics.median(r for r, _ in hist)
    base = [x for _, lat in hist for x in lat]
    base_plain = [x for _, lat in plain for x in lat]
    median = statistics.median(base) if base else float("nan")
    figure("store-and-forward: value/ latency (20 variables) without an outage, with history: median / p99",
           f"{median:.0f} us / {p99(base):.0f} us ({len(base):,} changes, "
           f"{100 * sum(1 for x in base if x <= 2 * median) / len(base) if base else float('nan'):.1f} % within "
           f"2 x the median; without history "
           f"{statistics.median(base_plain) if base_plain else float('nan'):.0f} us / "
           f"{p99(base_plain):.0f} us)")
    ratio = rate_hist / rate_plain if rate_plain else float("nan")
    figure("store-and-forward: the loop with history / without, exchanges per second, broker up (interleaved)",
           f"{ratio:.3f} ({rate_hist:.1f} / {rate_plain:.1f}; median of {repeats} runs of {seconds} s each)",
           ">= 0.95", "met" if ratio >= 0.95 else "missed")

    r = outage_run(setup, outage_s, warm_s, settle_s, say)
    share = (r["due"] - r["missing"]) / r["due"] if r["due"] else float("nan")
    ok = r["due"] and not (r["missing"] or r["wrong_ts"] or r["wrong_values"] or r["late"] or r["no_lower"])
    figure(f"store-and-forward: changes received after a {r['outage_s']:.0f} s outage of the broker",
           f"{100 * share:.3f} % ({r['due'] - r['missing']:,} of {r['due']:,} kept from the consumer's last change "
           f"before it on, {r['during']:,} read while the broker was away; {r['replayed']:,} came replayed; "
           f"missing {r['missing']:,}, out of order {r['late']:,}, ts not as kept {r['wrong_ts']:,}, values not as "
           f"kept {r['wrong_values']:,}, redelivered (dropped by seq) {r['redelivered']:,}; gaps told "
           f"{r['told_gaps']}, store gaps {r['store_gaps']}, history refused {r['history_refused']}, "
           f"dropped {r['history_dropped']})",
           "100 %, in order, each with its read ts", "met" if ok else "missed")
    figure("store-and-forward: the replay, reconnect to the last backlog through",
           f"{r['replay_s']:.1f} s ({r['during'] / r['replay_s'] if r['replay_s'] else 0:,.0f} changes of the "
           f"outage a second; the gateway reconnected {r['reconnect_s']:.1f} s after the broker's restart)")
    during = r["latency_replay"]
    within = sum(1 for x in during if x <= 2 * median) / len(during) if during else float("nan")
    m_during = statistics.median(during) if during else float("nan")
    figure("store-and-forward: value/ latency (20 variables) during the replay: median / p99 / worst",
           f"{m_during:.0f} us / {p99(during):.0f} us / {max(during) if during else float('nan'):.0f} us "
           f"({len(during):,} changes; {100 * within:.1f} % within 2 x the median without an outage; "
           f"before the outage {statistics.median(r['latency_before']) if r['latency_before'] else float('nan'):.0f}"
           f" us, after the replay "
           f"{statistics.median(r['latency_after']) if r['latency_after'] else float('nan'):.0f} us median)")
    # "Stays within": the median of every second of the replay, not of the whole of it.
    seconds_ = r["replay_seconds"]
    worst = max(seconds_) if seconds_ else float("nan")
    figure("store-and-forward: value/ latency during the replay, the worst second's median / the median without "
           "an outage", f"{worst / median:.2f} ({worst:.0f} us / {median:.0f} us over {len(seconds_)} s; the whole "
           f"replay's median {m_during / median:.2f})", "<= 2", "met" if seconds_ and worst <= 2 * median else "missed")
    loop = r["loop"] / rate_plain if rate_plain else float("nan")
    figure("store-and-forward: the loop through the outage and the replay / without history, exchanges per second",
           f"{loop:.3f} ({r['loop']:.1f} / {rate_plain:.1f})", ">= 0.95", "met" if loop >= 0.95 else "missed")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(os.path.dirname(_BENCH), "build", "bench"))
    ap.add_argument("--outage-s", type=float)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--keep", help="a directory for the run's files (the subscribers' records, the history), kept")
    a = ap.parse_args()
    mode = "smoke" if a.smoke else "quick" if a.quick else "full"
    outage = a.outage_s or {"full": 600, "quick": 20, "smoke": 5}[mode]
    build = os.path.abspath(a.build)

    def figure(name, value, goal="", verdict=""):
        print(f"  {name}: {value}" + (f"   [goal {goal}: {verdict}]" if goal else ""), flush=True)
    def measure(work):
        figures(os.path.join(build, "host", "ostrevan-host"), os.path.join(build, "sim", "ostrevan-plcsim"),
                os.path.join(build, "libostrevan.so.1"), work, mode, outage, figure, lambda t="": print(t, flush=True))
    if a.keep:
        os.makedirs(a.keep, exist_ok=True)
        measure(os.path.abspath(a.keep))
    else:
        with tempfile.TemporaryDirectory() as work:
            measure(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
