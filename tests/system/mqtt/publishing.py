#!/usr/bin/env python3
"""End-to-end runs of what the MQTT gateway publishes, against a real
mosquitto broker and ostrevan-plcsim over a pty (the harness of e2e.py): labels
that no topic may carry, the heartbeat and the time of a change, and a
variable file read again on SIGHUP.

    publishing.py SCENARIO --host H --sim S --library L --work DIR
    publishing.py --list
"""
import json
import os
import signal
import subprocess
import sys
import time
from datetime import datetime, timezone

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from e2e import PREFIX, main  # noqa: E402
from harness import Broker, check, scenarios_in, wait_until  # noqa: E402
from mqttkit import publish  # noqa: E402


def when(text):
    return datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc).timestamp()


def topic(name):
    return f"{PREFIX}/value/{name}"


def latest(sub, t):
    on = sub.on(t)
    return on[-1] if on else None


def scenario_bad_label(run):
    # Labels as a variable file written by hand or exported twice carries
    # them: a right quote decoded twice (U+009D), a tab and a C0 control,
    # DEL, a non-character. The first one in the file comes first in every
    # publishing round.
    bad = ["caf\u00c3\u00a9 \u00e2\u0080\u009d", "tab\there\x01", "del\x7f", "nonchar\ufffe"]
    variables = [{"address": f"D{110 + i}", "label": label} for i, label in enumerate(bad)]
    variables += [{"address": "D100", "count": 5, "label": "speeds"}, {"address": "D200", "label": "setpoint"}]
    sim = run.sim()
    gw = run.gateway(sim, vars_obj={"variables": variables})
    sub = run.subscriber(PREFIX + "/value/#")
    speeds = sub.wait_for(lambda m: m.topic == topic("speeds"), 20, "speeds beside the bad labels").json()
    check(speeds["values"] == [10, 20, 30, 40, 50], f"{speeds}")
    sub.wait_for(lambda m: m.topic == topic("setpoint"), 20, "setpoint beside the bad labels")
    # The bad labels are published too, under names a topic may carry, their
    # labels as they were in the payload.
    wait_until(lambda: len({m.topic for m in sub.messages}) >= len(variables), 20, "every variable published")
    labels = {m.json()["label"] for m in sub.messages}
    check(set(bad) <= labels, f"labels in the payloads: {labels}")
    for m in sub.messages:
        name = m.topic[len(topic("")):]
        check(all(c.isprintable() and not c.isspace() for c in name), f"topic {m.topic!r}")
    check(gw.stop() == 0, "exit status")
    check(gw.mqtt_summary().get("unpublishable") == 0, f"{gw.mqtt_summary()}")

    # A label longer than any topic can be is refused at start, plainly.
    sim2 = run.sim()
    long_label = {"variables": [{"address": "D100", "label": "x" * 70000}, {"address": "D200", "label": "setpoint"}]}
    vars_file = run.write_json("long-vars.json", long_label)
    r = subprocess.run([run.args.host, "--library", run.args.library, "--port", sim2.pty, "--mqtt", run.broker.url(),
                        "--mqtt-prefix", PREFIX, "--vars", vars_file, "--duration", "5", "--quiet"],
                       capture_output=True, text=True, timeout=60)
    check(r.returncode != 0, f"a 70,000-byte label was taken: exit {r.returncode}")
    check("65,535" in r.stderr and "D100" in r.stderr, f"the message: {r.stderr[-600:]}")


# The broker settings the README gives for retained values at QoS 1.
QOS1_RETAINED_SETTINGS = ["max_queued_messages 0", "max_inflight_messages 0"]


def scenario_many_retained(run):
    # 10,000 variables at QoS 1 and a QoS 1 subscriber (the panel's) that
    # comes later: a stock broker queues 1,000 and drops the rest; set as
    # the README says, it must hand over every one.
    run.broker.stop()
    run.broker = Broker(os.path.join(run.work, "broker-queued"), auth=True, extra=QOS1_RETAINED_SETTINGS)
    run.broker.start()
    count = 10000
    sim = run.sim()
    gw = run.gateway(sim, "--mqtt-qos", "1", vars_obj={"variables": [f"D{i}" for i in range(count)]})
    first = run.subscriber(PREFIX + "/value/#", qos=0)
    wait_until(lambda: len({m.topic for m in first.messages}) >= count, 120, f"the gateway to publish {count} values")
    late = run.subscriber(PREFIX + "/value/#", qos=1)
    deadline = time.time() + 60
    while time.time() < deadline and len({m.topic for m in late.messages}) < count:
        time.sleep(0.2)
    got = len({m.topic for m in late.messages})
    check(got == count, f"a QoS 1 subscriber got {got} of {count} retained values")
    check(gw.stop() == 0, "exit status")


def scenario_oversized(run):
    # A broker that takes packets of at most 2 KiB (it says so in its
    # CONNACK): one variable's values no longer fit, and libmosquitto refuses
    # that message at every try. Its block is read first in every pass.
    run.broker.stop()
    run.broker = Broker(os.path.join(run.work, "broker-small"), auth=True, extra=["max_packet_size 2048"])
    run.broker.start()
    variables = [{"address": "D0", "count": 2000, "label": "big"}, {"address": "W100", "count": 5, "label": "speeds"},
                 {"address": "W200", "label": "level"}]
    sim = run.sim()
    gw = run.gateway(sim, vars_obj={"variables": variables})
    sub = run.subscriber(PREFIX + "/value/#")
    sub.wait_for(lambda m: m.topic == topic("speeds"), 20, "speeds beside a value too large to publish")
    sub.wait_for(lambda m: m.topic == topic("level"), 20, "level beside a value too large to publish")
    gw.err.wait_for(r"mqtt: .*value/big cannot be published", 20)
    check(gw.stop() == 0, "exit status")
    check(gw.mqtt_summary().get("unpublishable") == 1, f"{gw.mqtt_summary()}")
    check(gw.err.text().count("cannot be published") == 1, "said more than once")


def scenario_heartbeat(run):
    sim = run.sim()
    gw = run.gateway(sim)
    sub = run.subscriber()
    value = sub.wait_for(lambda m: m.topic == topic("line_1_speeds") and m.json()["quality"] == "good", 20,
                         "speeds").json()
    check(value["status_topic"] == PREFIX + "/status", f"{value}")
    check(value["blocks"] and all(isinstance(k, str) for k in value["blocks"]), f"{value}")
    beats = []
    for n in range(3):
        beats.append(sub.wait_for(lambda m: m.topic == PREFIX + "/heartbeat", 20, f"heartbeat {n + 1}",
                                  start=sub.messages.index(beats[-1]) + 1 if beats else 0))
    hb = [b.json() for b in beats]
    for h in hb:
        check(h["status_topic"] == PREFIX + "/status" and h["period_s"] == 1, f"{h}")
        check(set(value["blocks"]) <= set(h["blocks"]), f"value blocks {value['blocks']} not in {h['blocks']}")
        for key, at in h["blocks"].items():
            check(at is not None and abs(when(h["ts"]) - when(at)) < 1.0,
                  f"block {key} last read good at {at}, the heartbeat at {h['ts']}")
    key = value["blocks"][0]
    times = [when(h["blocks"][key]) for h in hb]
    check(times[0] < times[1] < times[2], f"block {key} times do not advance: {times}")
    check(times[2] - when(value["ts"]) > 1.0, f"the block was not read again after the value's ts: {times}")
    # The value did not change: no new message, and a late subscriber gets the
    # retained one with the time of its change.
    check(len(sub.on(topic("line_1_speeds"))) == 1, f"{sub.on(topic('line_1_speeds'))}")
    late = run.subscriber()
    again = late.wait_for(lambda m: m.topic == topic("line_1_speeds"), 20, "retained speeds").json()
    check(again["ts"] == value["ts"], f"ts moved although the value did not: {value['ts']} -> {again['ts']}")
    retained = late.wait_for(lambda m: m.topic == PREFIX + "/heartbeat", 20, "retained heartbeat")
    check(retained.retained, "the heartbeat is retained")
    # A gateway killed outright: its heartbeat stops, the will says offline.
    gw.stop(signal.SIGKILL)
    sub.wait_for(lambda m: m.topic == PREFIX + "/status" and m.payload == "offline", 20, "offline")
    n = len(sub.on(PREFIX + "/heartbeat"))
    time.sleep(2.2)
    check(len(sub.on(PREFIX + "/heartbeat")) == n, "a heartbeat after the gateway was killed")


RELOAD_BEFORE = {"variables": [
    {"address": "D100", "count": 5, "label": "speeds"},
    {"address": "D200", "label": "setpoint", "writable": True},
    {"address": "D300", "count": 4, "label": "gone", "writable": True},
    {"address": "D102", "label": "mover"},
]}
RELOAD_AFTER = {"variables": [
    {"address": "D100", "count": 5, "label": "speeds"},
    {"address": "D200", "label": "setpoint", "writable": True},
    {"address": "D104", "label": "mover"},
    {"address": "D301", "label": "fresh"},
]}


def reload(run, gw, vars_obj, name):
    with open(run.path(f"{name}-vars.json"), "w") as f:
        json.dump(vars_obj, f)
    gw.proc.send_signal(signal.SIGHUP)


def scenario_reload(run):
    sim = run.sim()
    gw = run.gateway(sim, vars_obj=RELOAD_BEFORE)
    sub = run.subscriber(PREFIX + "/value/#")
    for name in ("speeds", "setpoint", "gone", "mover"):
        sub.wait_for(lambda m, t=topic(name): m.topic == t, 20, f"{name} before the reload")
    check(latest(sub, topic("mover")).json()["values"] == [30], "mover at D102")
    start = sub.count()
    reload(run, gw, RELOAD_AFTER, "host")
    gw.out.wait_for(r'"kind":"reload".*"outcome":"done"', 20)
    # Removed: cleared with an empty retained message.
    sub.wait_for(lambda m: m.topic == topic("gone") and m.payload == "", 20, "gone cleared", start=start)
    # Moved: cleared, then published anew from its new devices.
    cleared = sub.wait_for(lambda m: m.topic == topic("mover") and m.payload == "", 20, "mover cleared", start=start)
    moved = sub.wait_for(lambda m: m.topic == topic("mover") and m.payload != "", 20, "mover anew",
                         start=sub.messages.index(cleared) + 1).json()
    check(moved["address"] == "D104:1" and moved["values"] == [50] and moved["quality"] == "good", f"{moved}")
    # New: published.
    fresh = sub.wait_for(lambda m: m.topic == topic("fresh"), 20, "fresh", start=start).json()
    check(fresh["values"] == [302] and fresh["quality"] == "good", f"{fresh}")
    # Kept and unchanged: still good, never cleared.
    check(all(m.payload for m in sub.messages[start:] if m.topic in (topic("speeds"), topic("setpoint"))),
          "a kept variable was cleared")
    time.sleep(1.0)
    check(all(m.json()["quality"] == "good" for m in sub.messages[start:] if m.payload),
          f"not good after the reload: {[m for m in sub.messages[start:] if m.payload][-5:]}")
    # What a subscriber that comes now sees is the new list alone.
    late = run.subscriber(PREFIX + "/value/#")
    wait_until(lambda: {m.topic for m in late.messages} >= {topic(n) for n in ("speeds", "setpoint", "mover", "fresh")},
               20, "the new list, retained")
    time.sleep(0.5)
    check(topic("gone") not in {m.topic for m in late.messages}, "gone is still retained")
    check(latest(late, topic("mover")).json()["address"] == "D104:1", "mover retained at its old address")
    # Writes follow the new list: gone is no variable any more.
    publish(run.broker, f"{PREFIX}/set/gone", '{"values":[9],"id":"late"}')
    results = run.subscriber(PREFIX + "/result/#")
    publish(run.broker, f"{PREFIX}/set/gone", '{"values":[9],"id":"later"}')
    r = results.wait_for(lambda m: m.json().get("id") == "later", 20, "the result for gone").json()
    check(r["status"] == "refused", f"{r}")
    # A list it cannot follow (two variables, one NAME): its old topics turn
    # stale and say so; the next list it can follow brings them back.
    start = sub.count()
    reload(run, gw, {"variables": RELOAD_AFTER["variables"] + [{"address": "D110", "label": "speeds"}]}, "host")
    gw.err.wait_for(r"mqtt: the variable file changed, but .*same MQTT name", 20)
    sub.wait_for(lambda m: m.topic == topic("speeds") and m.payload and m.json()["quality"] == "stale", 20,
                 "speeds stale", start=start)
    start = sub.count()
    reload(run, gw, RELOAD_AFTER, "host")
    # Every variable of the list good again before the stop: the exit status
    # says whether the run ends with values the PLC vouched for.
    for name in ("speeds", "setpoint", "mover", "fresh"):
        sub.wait_for(lambda m, t=topic(name): m.topic == t and m.payload and m.json()["quality"] == "good", 20,
                     f"{name} good again", start=start)
    check(gw.stop() == 0, "exit status")
    sim.stop()
    check(not [w for w in sim.writes() if w["device"] == "D"], f"writes reached the simulator: {sim.writes()}")


def scenario_reload_queued(run):
    # Every reply comes 2 s late: a write sent now waits for the loop's next
    # turn, and so does the reload asked for just before it.
    sim = run.sim("--late", "1", "--late-ms", "2000")
    gw = run.gateway(sim, "--timeout-ms", "5000", vars_obj=RELOAD_BEFORE)
    sub = run.subscriber()
    sub.wait_for(lambda m: m.topic == topic("gone"), 30, "gone before the reload")
    # Just after a reply: the loop has the next 2 s in one exchange.
    time.sleep(0.3)
    reload(run, gw, RELOAD_AFTER, "host")
    publish(run.broker, f"{PREFIX}/set/gone", '{"values":[4321],"id":"queued-gone"}')
    publish(run.broker, f"{PREFIX}/set/setpoint", '{"values":[1234],"id":"queued-kept"}')
    gone = sub.wait_for(lambda m: m.topic == f"{PREFIX}/result/gone", 30, "the result for gone").json()
    check(gone["status"] == "refused" and gone["id"] == "queued-gone", f"{gone}")
    check("read again" in gone["detail"] or "no variable" in gone["detail"], f"{gone}")
    kept = sub.wait_for(lambda m: m.topic == f"{PREFIX}/result/setpoint", 30, "the result for setpoint").json()
    check(kept["status"] == "done", f"a write to a kept variable: {kept}")
    time.sleep(0.5)
    gw.stop()
    sim.stop()
    check(not [w for w in sim.writes() if w["device"] == "D" and w["values"] == [4321]],
          f"the write to a removed variable reached the simulator: {sim.writes()}")
    print(f"queued write to gone: {gone['detail']}")


def scenario_reload_typed(run):
    # D103 and D104 (40 and 50) as one i32: low word first, then high word
    # first. The words stay; the value they make changes, and a write made
    # for the old order must not be written in the new one.
    order = {"address": "D103", "type": "i32", "label": "order", "writable": True}
    sim = run.sim("--late", "1", "--late-ms", "2000")
    gw = run.gateway(sim, "--timeout-ms", "5000", vars_obj={"variables": [order]})
    sub = run.subscriber(PREFIX + "/#")
    before = sub.wait_for(lambda m: m.topic == topic("order") and m.json()["quality"] == "good", 30, "order").json()
    check(before["values"] == [50 << 16 | 40] and before["type"] == "i32", f"{before}")
    start = sub.count()
    time.sleep(0.3)
    reload(run, gw, {"variables": [dict(order, wordOrder="high-first")]}, "host")
    publish(run.broker, f"{PREFIX}/set/order", '{"values":[5],"id":"old-order"}')
    r = sub.wait_for(lambda m: m.topic == f"{PREFIX}/result/order", 30, "the result for order").json()
    # Taken before the gateway read the new file: withdrawn; after: written in the new order.
    check((r["status"] == "refused" and "another type, word order or scaling" in r["detail"]) or
          r["status"] == "done", f"{r}")
    after = sub.wait_for(lambda m: m.topic == topic("order") and m.json()["values"] == [40 << 16 | 50], 30,
                         "order in its new word order", start=start).json()
    check(after["quality"] == "good", f"{after}")
    gw.stop()
    sim.stop()
    written = [w["values"] for w in sim.writes() if w["device"] == "D"]
    check(written == ([[0, 5]] if r["status"] == "done" else []), f"{r['status']}, and written: {written}")
    print(f"the write asked for across the reload: {r['status']} {r['detail']}")


SCENARIOS = scenarios_in(globals())


if __name__ == "__main__":
    sys.exit(main(SCENARIOS, "mqtt publishing"))
