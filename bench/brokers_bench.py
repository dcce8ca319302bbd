"""The gateway through one mosquitto and through a three-node NATS cluster
(JetStream, retained values on all three nodes), side by side in one run,
for bench/run. MQTT 3.1.1 to both, the gateway's and the subscriber's, so
that the protocol is the same; everything on 127.0.0.1.

The runs are mqtt_bench's, given the broker: the change-to-subscriber
latency (D0 changing on every read beside a screen's worth of variables,
unpaced pty) and the values published a second with 10,000 variables all
changing on every pass. Interleaved: mosquitto's latency, the cluster's,
mosquitto's throughput, the cluster's; then again. A run has a broker of
its own, made fresh; the gateway and the subscriber use the cluster's first
node (the gateway is given all three, as in production).
"""
import os
import statistics
import sys
import tempfile

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(_ROOT, "tests", "system"), os.path.join(_ROOT, "tests", "system", "mqtt"),
                os.path.join(_ROOT, "bench")]
import mqtt_bench  # noqa: E402
from harness import Broker  # noqa: E402
from natskit import NatsCluster  # noqa: E402

PROTOCOL = "3.1.1"


class Mosquitto311(Broker):
    """mosquitto with its clients (the subscriber) speaking 3.1.1, as the cluster's must."""

    def client_args(self, user=None):
        args = super().client_args(user)
        args[args.index("-V") + 1] = "mqttv311"
        return args


def mosquitto(directory):
    broker = Mosquitto311(directory, auth=False)
    broker.start()
    return broker


def nats(directory):
    # A JetStream store of its own for each run: nothing retained from the last.
    os.makedirs(directory, exist_ok=True)
    cluster = NatsCluster(tempfile.mkdtemp(prefix="nats-", dir=directory))
    cluster.start()
    return cluster


BROKERS = (("mosquitto", mosquitto), ("NATS cluster", nats))
# The latency on a real line's pace (a change a pass, some 13 a second), and
# unpaced (a change every 0.7 ms or so: more than a broker may keep up with).
LINES = (("115,200 baud", 115200), ("unpaced pty", 0))


def measure(programs, work, seconds, repeats, variables=10000):
    host, sim, library = programs
    vars_file = mqtt_bench.write_vars(work, "brokers-vars.json", [f"D{i}:1" for i in range(variables)])
    latency = {(name, line): [] for name, _ in BROKERS for line, _ in LINES}
    passes = {(name, line): [] for name, _ in BROKERS for line, _ in LINES}
    throughput = {name: [] for name, _ in BROKERS}
    for _ in range(repeats):
        for line, baud in LINES:
            for name, make in BROKERS:
                # The paced line's changes come a pass apart: a longer run for as many samples.
                samples, pass_ms, _ = mqtt_bench.latency(host, sim, library, work, 2 * seconds if baud else seconds,
                                                         mqtt_bench.SCREEN, baud, make_broker=make, protocol=PROTOCOL)
                latency[name, line].append(samples)
                passes[name, line].append(pass_ms)
        for name, make in BROKERS:
            throughput[name].append(mqtt_bench.gateway_run(host, sim, library, work, vars_file, seconds, variables,
                                                           make_broker=make, protocol=PROTOCOL))
    return latency, passes, throughput


def figures(programs, work, quick, figure, say):
    seconds = 2 if quick else 5
    repeats = 1 if quick else 3
    say(f"\nmosquitto and a three-node NATS cluster side by side (MQTT 3.1.1 to both; {repeats} interleaved "
        f"repeat(s) of {seconds} s runs)")
    latency, passes, throughput = measure(programs, work, seconds, repeats)
    rows = []
    for name, _ in BROKERS:
        published = statistics.median(g["mqtt"].get("values", 0) / float(g["gateway"]["elapsed_s"])
                                      for g in throughput[name])
        received = statistics.median(g["received_per_s"] for g in throughput[name])
        figure(f"{name}, 3.1.1: values published a second, 10,000 variables changing every pass",
               f"{published:,.0f} published, {received:,.0f} received by one subscriber")
        row = [name, f"{published:,.0f}", f"{received:,.0f}"]
        for line, _ in LINES:
            # Every repeat's samples together: the median and p99 of all changes.
            samples = [x for run in latency[name, line] for x in run]
            if not samples:
                figure(f"{name}, 3.1.1: latency, value change to subscriber, {line}", "no samples")
                row.append("no samples")
                continue
            median, p99 = statistics.median(samples), mqtt_bench.percentile(samples, 99)
            figure(f"{name}, 3.1.1: latency, value change to subscriber, {line}: median / p99",
                   f"{median:,.0f} us / {p99:,.0f} us ({len(samples):,} changes; the pass beside it "
                   f"{statistics.median(passes[name, line]):.2f} ms)")
            row.append(f"{median:,.0f} / {p99:,.0f} µs ({len(samples):,})")
        rows.append(row)
    say("\n| broker (MQTT 3.1.1) | values published a second | received a second | "
        + " | ".join(f"latency median / p99, {line} (changes)" for line, _ in LINES) + " |")
    say("| --- | ---: | ---: | " + " | ".join("---:" for _ in LINES) + " |")
    for row in rows:
        say("| " + " | ".join(row) + " |")
