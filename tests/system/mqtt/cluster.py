#!/usr/bin/env python3
"""The gateway in MQTT 3.1.1 on a cluster of three NATS servers (JetStream,
retained values and sessions on all three), given every node's URL: a
representative part of the end-to-end scenarios, and the failover of the
node the gateway is on.

    cluster.py SCENARIO --host H --sim S --library L --work DIR
    cluster.py --list
"""
import json
import os
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import NAMES, PREFIX, good_value  # noqa: E402
from harness import Context, Failure, add_program_arguments, check, run_scenarios, wait_until  # noqa: E402
from mqttkit import Subscriber, publish  # noqa: E402
from natskit import NatsCluster  # noqa: E402

# Within this of the node's death the gateway must say online through another,
FAILOVER_S = 15
# unless the cluster's own leader elections (which refuse MQTT connections
# until they are done) take longer: then within this of the last of them,
# the gateway's longest wait between two rounds of its list (10 s) and a
# connection. A SIGKILLed node's elections took 4.5 to 25 s here, by
# nats-server's own timeouts, which no setting of 2.9 shortens.
AFTER_ELECTIONS_S = 12


class ClusterRun(e2e.Run):
    """e2e's Run with the cluster as its broker and the gateway in 3.1.1."""

    def __init__(self, args):
        Context.__init__(self, args)
        self.protocol = "3.1.1"
        self.broker = NatsCluster(os.path.join(self.work, "nats"))
        self.broker.start()


# What a plant's gateway does all day, on the cluster as on mosquitto. Not
# "values": nats-server 2.9 hands a subscriber that comes later the retained
# values without their retain flag (seen, not understood), which it checks.
SCENARIOS = {name: e2e.SCENARIOS[name + "_v311"] for name in ("change", "write", "read", "typed_writes")}


def status_on(sub):
    """The URL in the latest "online URL" status, or None."""
    seen = [m.payload for m in sub.on(f"{PREFIX}/status")]
    return seen[-1].split(" ", 1)[1] if seen and seen[-1].startswith("online ") else None


class Writer:
    """An operator writing distinct values with ids, one at a time, each
    sent again with its id until it has a result (at least once)."""

    def __init__(self, run, node, count, resend_s=4.0):
        self.run, self.node, self.count, self.resend_s = run, node, count, resend_s
        # The node may drop a subscriber too while its leaders move: a new
        # one then (what it missed is asked for again with the same id).
        self.subscribers = [run.start(Subscriber(node, PREFIX + "/result/#"))]
        self.sent = {}  # id -> how often sent
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def answered(self, ident):
        if self.subscribers[-1].proc.poll() is not None:
            self.subscribers.append(self.run.start(Subscriber(self.node, PREFIX + "/result/#")))
        return [m for s in self.subscribers for m in s.on(f"{PREFIX}/result/setpoint") if m.json()["id"] == ident]

    def _run(self):
        try:
            for i in range(self.count):
                ident = f"f-{i}"
                while not self.answered(ident):
                    try:
                        publish(self.node, f"{PREFIX}/set/setpoint", json.dumps({"values": [1000 + i], "id": ident}))
                    except Failure:
                        # The node dropped the operator too while its
                        # leaders moved: sent again, as an operator would.
                        time.sleep(0.5)
                        continue
                    finally:
                        self.sent[ident] = self.sent.get(ident, 0) + 1
                    deadline = time.time() + self.resend_s
                    while time.time() < deadline and not self.answered(ident):
                        time.sleep(0.05)
                    if not self.answered(ident) and self.sent[ident] % 3 == 0:
                        # Still connected and fed nothing (its subscription's
                        # consumer was on the dead node): subscribe anew.
                        self.subscribers[-1].stop()
                time.sleep(0.2)
        except Exception as e:  # said by the scenario
            self.error = e


def scenario_failover(run):
    # The node the gateway is on dies (kill -9): the gateway goes to another
    # within FAILOVER_S, every write is carried out at most once and
    # answered at least once, and the retained values are whole.
    cluster = run.broker
    sim = run.sim()
    gw = run.gateway(sim)
    watch_node = cluster.nodes[-1]
    watch = run.start(Subscriber(watch_node, PREFIX + "/#"))
    for key in NAMES:
        good_value(watch, key)
    wait_until(lambda: status_on(watch), 20, "a status naming the broker")
    victim = cluster.node_of(status_on(watch))
    check(victim is cluster.nodes[0], f"the gateway started on {victim.name}, not the list's first")
    writer = Writer(run, watch_node, count=24)
    wait_until(lambda: len(writer.sent) >= 6, 30, "the first writes")
    killed_at = time.time()
    victim.stop(signal.SIGKILL)
    wait_until(lambda: (status_on(watch) or victim.url()) != victim.url(), 60,
               f"the gateway to say online through another node:\n{gw.err.text()[-2000:]}")
    failover_s = time.time() - killed_at
    # How long JetStream took to move the leaders the dead node held (its
    # streams' and consumers'): the last election the nodes left logged.
    moved = [t - killed_at for n in cluster.nodes if n is not victim for t in n.leader_elections() if t >= killed_at]
    leaders_s = max(moved) if moved else float("nan")
    print(f"failover: online again through {status_on(watch)} {failover_s:.2f} s after {victim.name} was killed; "
          f"JetStream's last leader election {leaders_s:.2f} s after it ({len(moved)} elections)")
    check(failover_s <= max(FAILOVER_S, leaders_s + AFTER_ELECTIONS_S),
          f"online again only after {failover_s:.1f} s (the cluster's last election after {leaders_s:.1f} s)")
    gw.err.wait_for(r"mqtt: connected again to mqtt://", 5)
    writer.thread.join(120)
    check(writer.error is None, f"the writer: {writer.error}")
    check(not writer.thread.is_alive(), "the writes did not all get a result: none yet for "
          + ", ".join(f"{i} (sent {n} times)" for i, n in writer.sent.items() if not writer.answered(i)))
    # Every write answered at least once, a repeated answer the same one.
    for ident in writer.sent:
        answers = {m.payload for m in writer.answered(ident)}
        check(len(answers) == 1, f"{ident} got different answers: {answers}")
        check(json.loads(answers.pop())["status"] == "done", f"{ident}: {writer.answered(ident)[0].payload}")
    resent = sum(n - 1 for n in writer.sent.values())
    print(f"failover: {len(writer.sent)} writes, {resent} sent again for want of a result")
    # Retained values whole for a new subscriber on a node left: every
    # variable, and the status.
    fresh = run.start(Subscriber(cluster.nodes[1], PREFIX + "/#"))
    for key in NAMES:
        good_value(fresh, key)
    time.sleep(0.5)
    check(gw.stop() == 0, "exit status")
    sim.stop()
    written = [w["values"][0] for w in sim.writes() if w["device"] == "D"]
    doubled = sorted({v for v in written if written.count(v) > 1})
    check(not doubled, f"written more than once: {doubled}")
    check(sorted(written) == sorted(1000 + int(i[2:]) for i in writer.sent), f"the simulator's writes: {written}")


SCENARIOS["failover"] = scenario_failover


def scenario_subscription_refused(run):
    # A node that cannot make a subscription's consumer (here: the account's
    # consumers taken by another client; in a failover: leaders still moving)
    # refuses it in its SUBACK and grants the others, the echo's among them.
    # The gateway asks again for the refused one until it is granted; a write
    # sent meanwhile, sent again with its id, is carried out once.
    run.broker.stop()
    run.broker = NatsCluster(os.path.join(run.work, "nats-bounded"), max_consumers=3)
    run.broker.start()
    node = run.broker.nodes[0]
    hog = run.start(Subscriber(node, "hog/#"))  # QoS 1: one consumer
    wait_until(lambda: publish(node, "hog/x", "1") or hog.on("hog/x"), 30, "the other client's subscription")
    sim = run.sim()
    gw = run.gateway(sim)  # the echo's and read's consumers: the last two

    def refused_by_node():
        with open(node.log) as f:
            return 'Unable to add JetStream consumer for subscription on "ostrevan.test.set.*"' in f.read()
    wait_until(refused_by_node, 30, "the node refusing the gateway's subscription to set/+")
    results = run.start(Subscriber(node, PREFIX + "/result/#", qos=0))  # QoS 0: no consumer
    hog.stop()
    body = json.dumps({"values": [4321], "id": "again-1"})
    deadline = time.time() + 30
    while not results.on(f"{PREFIX}/result/setpoint") and time.time() < deadline:
        publish(node, f"{PREFIX}/set/setpoint", body)
        time.sleep(3)
    answers = {m.payload for m in results.on(f"{PREFIX}/result/setpoint")}
    check(answers, "no result for a write after the refused subscription was freed:\n" + gw.err.text()[-2000:])
    check(len(answers) == 1 and json.loads(answers.pop())["status"] == "done", f"the results: {answers}")
    gw.err.wait_for(r"mqtt: the broker refused the subscription to ostrevan/test/set/\+ \(reason 128\); "
                    r"subscribing again every 2 s", 5)
    gw.err.wait_for(r"mqtt: the broker granted the subscription to ostrevan/test/set/\+ after all", 5)
    time.sleep(0.5)
    check(gw.stop() == 0, "exit status")
    sim.stop()
    check([w["values"] for w in sim.writes() if w["device"] == "D"] == [[4321]], f"the writes: {sim.writes()}")


SCENARIOS["subscription_refused"] = scenario_subscription_refused


def main():
    return run_scenarios(SCENARIOS, "mqtt cluster", add_program_arguments, ClusterRun)


if __name__ == "__main__":
    sys.exit(main())
