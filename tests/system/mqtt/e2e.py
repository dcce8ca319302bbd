#!/usr/bin/env python3
"""End-to-end runs of ostrevan-host as an MQTT gateway, against a real
mosquitto broker (with a password file and an ACL) and ostrevan-plcsim over a
real pseudo-terminal. Each scenario starts its own broker on 127.0.0.1 at a
free port, its simulator and its gateway, checks what a subscriber sees and
what reached the simulator's memory, and stops everything by process id.

    e2e.py SCENARIO --host H --sim S --library L --work DIR
    e2e.py --list        the scenarios (each scenario_NAME function below)
"""
import os
import re
import struct
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import (ACL, Broker, Context, Failure, Simulator, add_program_arguments, check,  # noqa: E402
                     free_port, run_scenarios, scenarios_in, wait_until)
from mqttkit import Gateway, Subscriber, publish, rss_kb  # noqa: E402

PREFIX = "ostrevan/test"

# Distinct values everywhere, so that a value at the wrong device shows.
MEMORY = {"D100": 10, "D101": 20, "D102": 30, "D103": 40, "D104": 50, "D200": 7, "D300": 301, "D301": 302,
          "D302": 303, "D303": 304, "M0": 1, "M2": 1, "M3": 1}
VARS = {"variables": [
    {"address": "D100", "count": 5, "label": "line 1/speeds"},
    {"address": "D200", "label": "setpoint", "writable": True},
    {"address": "D300", "count": 4, "format": "hex"},
    {"address": "M0", "count": 8, "label": "lamps", "writable": True},
    {"address": "X0", "count": 8, "label": "inputs"},
]}
NAMES = {"speeds": "line_1_speeds", "setpoint": "setpoint", "block": "D300:4", "lamps": "lamps"}


class Run(Context):
    """A scenario's broker of its own (started first, stopped last), and the
    simulators, gateways and subscribers it starts."""

    def __init__(self, args, auth=True):
        super().__init__(args)
        self.protocol = "5"  # the gateway's; the _v311 variant of a scenario sets "3.1.1"
        self.broker = Broker(os.path.join(self.work, "broker"), auth=auth)
        self.broker.start()

    def sim(self, *extra):
        memory = self.write_json("memory.json", MEMORY)
        return self.start(Simulator(self.args.sim, "--memory", memory, *extra, work=self.work))

    def make_gateway(self, pty, broker, prefix, *extra, **kw):
        """A gateway in the scenario's protocol, not yet waited for."""
        return Gateway(self.args.host, self.args.library, pty, broker, self.work, prefix, *extra,
                       protocol=self.protocol, **kw)

    @property
    def v5(self):
        return self.protocol == "5"

    def gateway_on_link(self, sim):
        """A gateway on a link to the simulator's pty, as on a udev name: the
        link can go before its device (a pty's number, once free, is soon
        another test's, which the host's reopen would talk to)."""
        link = self.path("ttyPLC")
        os.symlink(sim.pty, link)
        vars_file = self.write_json("vars.json", VARS)
        gw = self.start(self.make_gateway(link, self.broker, PREFIX, "--vars", vars_file))
        gw.err.wait_for(r"mqtt: connected", 30)
        return gw, link

    def gateway(self, sim, *extra, vars_obj=VARS, name="host"):
        vars_file = self.write_json(f"{name}-vars.json", vars_obj)
        g = self.start(self.make_gateway(sim.pty, self.broker, PREFIX, "--vars", vars_file, *extra, name=name))
        g.err.wait_for(r"mqtt: connected", 30)
        return g

    def subscriber(self, topic=PREFIX + "/#", **kw):
        return self.start(Subscriber(self.broker, topic, **kw))

    def details(self):
        return "".join("\n--- host stderr:\n" + p.err.text()[-3000:] for p in self.started if isinstance(p, Gateway))

    def close(self):
        super().close()
        self.broker.stop()


def value_topic(key):
    return f"{PREFIX}/value/{NAMES[key]}"


def good_value(sub, key, timeout=30, start=0):
    return sub.wait_for(lambda m: m.topic == value_topic(key) and m.json()["quality"] == "good", timeout,
                        f"good on {value_topic(key)}", start).json()


def scenario_values(run):
    sim = run.sim()
    gw = run.gateway(sim)
    # A subscriber that comes later gets every value from the broker, retained.
    wait_until(lambda: gw.stats().get("cycles", 0) >= 3, 30, "three passes")
    sub = run.subscriber()
    status = sub.wait_for(lambda m: m.topic == PREFIX + "/status", 20, "status")
    # Given a list, the status names the broker it is on: the list's first.
    urls = run.broker.url().split(",")
    online = "online" if len(urls) == 1 else "online " + urls[0]
    check(status.payload == online and status.retained, f"status: {status!r}")
    speeds = sub.wait_for(lambda m: m.topic == value_topic("speeds"), 20, "speeds")
    check(speeds.retained, "values are retained")
    v = speeds.json()
    check(v["values"] == [10, 20, 30, 40, 50], f"speeds: {v}")
    check(v["address"] == "D100:5" and v["label"] == "line 1/speeds" and v["format"] == "dec", f"speeds: {v}")
    check(v["quality"] == "good" and v["writable"] is False, f"speeds: {v}")
    check(v["ts"].endswith("Z") and v["ts"][:4].isdigit(), f"ts: {v['ts']}")
    block = sub.wait_for(lambda m: m.topic == value_topic("block"), 20, "D300:4").json()
    check(block["values"] == [301, 302, 303, 304] and block["format"] == "hex" and block["label"] is None, f"{block}")
    lamps = sub.wait_for(lambda m: m.topic == value_topic("lamps"), 20, "lamps").json()
    check(lamps["values"] == [1, 0, 1, 1, 0, 0, 0, 0] and lamps["writable"] is True, f"lamps: {lamps}")
    # Unchanged values are not published again pass after pass.
    before = len(sub.on(value_topic("speeds")))
    cycles = gw.stats()["cycles"]
    wait_until(lambda: gw.stats().get("cycles", 0) >= cycles + 10, 30, "ten more passes")
    check(len(sub.on(value_topic("speeds"))) == before, "an unchanged value was published again")
    metrics = sub.wait_for(lambda m: m.topic == PREFIX + "/metrics", 20, "metrics").json()
    for key in ("exchanges", "failures", "retries", "given_up", "pass_ms", "exchanges_per_s", "line",
                "broker_reconnects"):
        check(key in metrics, f"metrics lack {key}: {metrics}")
    check(metrics["line"] == "ok" and metrics["failures"] == 0, f"metrics: {metrics}")
    check(gw.stop() == 0, "the host's exit status")
    # A clean stop says offline itself.
    sub.wait_for(lambda m: m.topic == PREFIX + "/status" and m.payload == "offline", 20, "offline")


def scenario_change(run):
    # The simulator counts D100 up on every read of it; "slow" is D100 again,
    # published only when it moved by more than its deadband.
    sim = run.sim("--animate", "D100:1")
    vars_obj = {"variables": VARS["variables"] + [{"address": "D100", "label": "slow", "deadband": 5}]}
    gw = run.gateway(sim, vars_obj=vars_obj)
    sub = run.subscriber()
    wait_until(lambda: len({tuple(m.json()["values"]) for m in sub.on(value_topic("speeds"))}) >= 4, 30,
               "four different values of D100")
    seen = [m.json()["values"][0] for m in sub.on(value_topic("speeds"))]
    check(seen == sorted(seen), f"D100 went backwards: {seen}")
    check(all(m.json()["values"][1:] == [20, 30, 40, 50] for m in sub.on(value_topic("speeds"))),
          "the rest of the variable changed")
    wait_until(lambda: len(sub.on(PREFIX + "/value/slow")) >= 3, 30, "three values of slow")
    slow = [m.json()["values"][0] for m in sub.on(PREFIX + "/value/slow")]
    steps = [b - a for a, b in zip(slow, slow[1:])]
    check(all(step > 5 for step in steps), f"published within the deadband: {slow}")
    gw.stop()


def scenario_write(run):
    sim = run.sim()
    gw = run.gateway(sim)
    sub = run.subscriber()
    good_value(sub, "setpoint")
    publish(run.broker, f"{PREFIX}/set/setpoint", '{"values":[1234],"id":"w-1"}', correlation="corr-1")
    r = sub.wait_for(lambda m: m.topic == f"{PREFIX}/result/setpoint", 20, "result")
    res = r.json()
    check(res["status"] == "done" and res["id"] == "w-1" and res["request"] == "D200=1234", f"result: {res}")
    # MQTT 3.1.1 has no properties: the gateway echoes none.
    check(r.correlation == ("corr-1" if run.v5 else ""), f"correlation data: {r.correlation!r}")
    check(not r.retained, "results are not retained")
    sub.wait_for(lambda m: m.topic == value_topic("setpoint") and m.json()["values"] == [1234], 20,
                 "setpoint 1234 published")
    # The same id again (a QoS 1 redelivery): the same result, nothing written twice.
    n = len(sub.on(f"{PREFIX}/result/setpoint"))
    publish(run.broker, f"{PREFIX}/set/setpoint", '{"values":[1234],"id":"w-1"}', correlation="corr-2")
    again = sub.wait_for(lambda m: m.topic == f"{PREFIX}/result/setpoint", 20, "second result", start=0)
    wait_until(lambda: len(sub.on(f"{PREFIX}/result/setpoint")) == n + 1, 20, "the second result")
    second = sub.on(f"{PREFIX}/result/setpoint")[-1]
    check(second.payload == r.payload, f"a repeated id got another result: {second.payload} vs {r.payload}")
    check(second.correlation == ("corr-2" if run.v5 else ""), "its own correlation data")
    del again
    # Bits, a bare number, a list.
    publish(run.broker, f"{PREFIX}/set/lamps", "[0,1,0,0,1]")
    publish(run.broker, f"{PREFIX}/set/setpoint", "0x10")
    wait_until(lambda: len(sub.on(f"{PREFIX}/result/lamps")) == 1 and len(sub.on(f"{PREFIX}/result/setpoint")) == 3,
               20, "two more results")
    check(sub.on(f"{PREFIX}/result/lamps")[0].json()["status"] == "done", "the bit write")
    check(sub.on(f"{PREFIX}/result/setpoint")[-1].json()["status"] == "done", "the bare number")
    time.sleep(0.5)  # settle a pass, so that nothing is in flight when the simulator dumps
    gw.stop()
    sim.stop()
    check(sim.word("D", 200) == 16, f"D200 in the simulator: {sim.word('D', 200)}")
    check([sim.word("M", i) for i in range(5)] == [0, 1, 0, 0, 1], "M0..M4 in the simulator")
    frames = [w for w in sim.writes() if w["device"] == "D" and w["values"] == [1234]]
    check(len(frames) == 1, f"the write with id w-1 reached the simulator {len(frames)} times: {frames}")


def expect_refused(run, sub, cases):
    """Each (NAME, payload, words of the reason) published on set/NAME is refused with that reason."""
    for name, payload, says in cases:
        publish(run.broker, f"{PREFIX}/set/{name}", payload)
        m = sub.wait_for(lambda m: m.topic == f"{PREFIX}/result/{name}", 20, f"a result for {payload[:40]}")
        res = m.json()
        check(res["status"] == "refused", f"{payload[:60]}: {res}")
        check(says in res["detail"], f"{payload[:60]}: detail {res['detail']!r} lacks {says!r}")
        sub.messages.remove(m)


def scenario_refused(run):
    sim = run.sim()
    gw = run.gateway(sim)
    sub = run.subscriber()
    good_value(sub, "speeds")
    cases = [
        ("line_1_speeds", '{"values":[1],"id":"not-writable"}', "not writable"),
        ("setpoint", '{"values":[1,2],"id":"too-many"}', "2 values"),
        ("setpoint", '{"values":[99999],"id":"range"}', "-32768 to 65535"),
        ("setpoint", '{"values":[1],"id":', "not valid JSON"),
        ("setpoint", "twelve", "\"twelve\" cannot be written"),
        ("lamps", "[2]", "0 or 1"),
        ("no_such_thing", '{"values":[1],"id":"unknown"}', "no variable"),
        ("setpoint", '{"values":[1],"id":"big","pad":"' + "x" * 5000 + '"}', "more than 4096"),
        ("inputs", "[1]", "inputs cannot be written"),
        ("setpoint", '{"values":[1],"values":[2]}', "appears twice"),
        ("setpoint", '{"values":[1],"id":true}', "string or a number"),
    ]
    expect_refused(run, sub, cases)
    # An id comes back as it was sent: a number as a number.
    publish(run.broker, f"{PREFIX}/set/setpoint", '{"values":[1,2],"id":12}')
    m = sub.wait_for(lambda m: m.topic == f"{PREFIX}/result/setpoint", 20, "a result for id 12")
    check(m.json()["id"] == 12 and '"id":12}' in m.payload, f"id 12 came back as {m.payload}")
    sub.messages.remove(m)
    refusals = [m for m in sub.messages if "/result/" in m.topic]
    check(not refusals, f"more results than requests: {refusals}")
    # The broker keeps others from pretending to be the gateway.
    try:
        publish(run.broker, f"{PREFIX}/value/setpoint", '{"values":[666]}')
        raise Failure("the operator could publish a value")
    except Failure as e:
        check("Not authorized" in str(e) or "failed" in str(e), str(e))
    time.sleep(0.5)
    gw.stop()
    sim.stop()
    check(sim.writes() == [], f"refused writes reached the simulator: {sim.writes()}")


def scenario_read(run):
    sim = run.sim()
    gw = run.gateway(sim)
    sub = run.subscriber()
    good_value(sub, "block")
    publish(run.broker, f"{PREFIX}/read", '{"address":"D301:2","id":"r-1"}', correlation="rc")
    m = sub.wait_for(lambda m: m.topic == f"{PREFIX}/read/result", 20, "read/result")
    res = m.json()
    check(res["status"] == "done" and res["values"] == [302, 303] and res["id"] == "r-1", f"read: {res}")
    check(res["address"] == "D301:2" and m.correlation == ("rc" if run.v5 else ""), f"read: {res} {m.correlation!r}")
    publish(run.broker, f"{PREFIX}/read", '{"address":"D400:2","id":"r-2"}')
    m = sub.wait_for(lambda m: m.topic == f"{PREFIX}/read/result" and m.json()["id"] == "r-2", 20, "refusal")
    check(m.json()["status"] == "refused" and "not inside" in m.json()["detail"], f"{m.json()}")
    # A refused read names the address it asked for, not its whole payload.
    check(m.json()["address"] == "D400:2", f"{m.json()}")
    publish(run.broker, f"{PREFIX}/read", '{"address":"D300:2","id":"r-3","pad":"' + "x" * 100 + '"}')
    m = sub.wait_for(lambda m: m.topic == f"{PREFIX}/read/result" and m.json()["id"] == "r-3", 20, "refusal").json()
    check(m["status"] == "refused" and m["address"] == "D300:2", f"{m}")
    gw.stop()


# Typed variables, their words in the simulator's memory as a PLC program
# would leave them.
def words_of(fmt, value, high_first=False):
    """The 16-bit words of a value packed little-endian, lower device first."""
    raw = struct.pack("<" + fmt, value)
    words = [raw[i] | raw[i + 1] << 8 for i in range(0, len(raw), 2)]
    return words[::-1] if high_first else words


def value_of(fmt, words, high_first=False):
    words = words[::-1] if high_first else words
    return struct.unpack("<" + fmt, b"".join(struct.pack("<H", w) for w in words))[0]


TYPED_MEMORY = {"D500": words_of("f", 1.5), "D502": words_of("i", -2, high_first=True), "D504": [1234],
                "D505": words_of("h", -5), "D506": words_of("I", 0x12345), "D508": words_of("d", -0.25),
                "D512": [0x0000, 0x7FC0], "D514": [0x0000, 0xFF80],
                # "OK", a byte no text shows, "Z", then a NUL that ends the text.
                "D520": [0x4B4F, 0x5A01, 0x0000, 0x4141], "D530": [0x0009], "M0": [1, 0, 1]}
TYPED_VARS = {"variables": [
    {"address": "D500", "type": "f32", "label": "F", "writable": True},
    {"address": "D502", "type": "i32", "wordOrder": "high-first", "label": "I", "writable": True},
    {"address": "D504", "scale": 0.5, "offset": -10, "unit": "\u00b0C", "label": "S", "writable": True},
    {"address": "D505", "type": "i16", "label": "H"},
    {"address": "D506", "type": "u32", "label": "U"},
    {"address": "D508", "type": "f64", "label": "DBL"},
    {"address": "D512", "count": 2, "type": "f32", "label": "NAN"},
    {"address": "D520", "count": 8, "type": "ascii", "label": "T", "writable": True},
    {"address": "D530.3", "label": "B", "writable": True},
    {"address": "M0", "count": 3, "label": "P"},
]}


def typed_run(run):
    memory = run.write_json("memory.json", TYPED_MEMORY)
    sim = run.start(Simulator(run.args.sim, "--memory", memory, work=run.work))
    gw = run.gateway(sim, vars_obj=TYPED_VARS)
    return sim, gw, run.subscriber()


def typed_value(sub, name, start=0, where=lambda v: True):
    topic = f"{PREFIX}/value/{name}"
    return sub.wait_for(lambda m: m.topic == topic and m.json()["quality"] == "good" and where(m.json()), 30,
                        f"good on {topic}", start).json()


def scenario_typed_values(run):
    sim, gw, sub = typed_run(run)
    m = TYPED_MEMORY
    expected = {
        "F": ("f32", [value_of("f", m["D500"])]),
        "I": ("i32", [value_of("i", m["D502"], high_first=True)]),
        "S": ("u16", [m["D504"][0] * 0.5 - 10]),
        "H": ("i16", [value_of("h", m["D505"])]),
        "U": ("u32", [value_of("I", m["D506"])]),
        "DBL": ("f64", [value_of("d", m["D508"])]),
        "NAN": ("f32", ["NaN", "-Infinity"]),
        "T": ("ascii", ["OK\ufffdZ"]),
        "B": ("bit", [m["D530"][0] >> 3 & 1]),
        "P": ("bit", m["M0"]),
    }
    check(expected["F"][1] == [1.5] and expected["I"][1] == [-2] and expected["S"][1] == [607], f"{expected}")
    for name, (type_name, values) in expected.items():
        v = typed_value(sub, name)
        check(v["type"] == type_name and v["values"] == values, f"{name}: {v}, expected {type_name} {values}")
    s = typed_value(sub, "S")
    check(s["unit"] == "\u00b0C" and s["scale"] == 0.5 and s["offset"] == -10, f"S: {s}")
    check("unit" not in typed_value(sub, "F"), "a unit only when set")
    # The retained copy a later subscriber gets is the same, from the first publish on.
    late = run.subscriber(f"{PREFIX}/value/+")
    got = late.wait_for(lambda m: m.topic.endswith("/value/T"), 20, "retained T")
    check(got.retained and got.json()["values"] == ["OK\ufffdZ"], f"retained T: {got!r}")
    check(all(sub.on(f"{PREFIX}/value/{n}")[0].json()["values"] == expected[n][1] for n in expected),
          "a first publish differs from the steady one")
    # Reads: a named variable in its type, a run of its devices as words.
    publish(run.broker, f"{PREFIX}/read", '{"name":"I","id":"n"}')
    r = sub.wait_for(lambda m: m.topic == f"{PREFIX}/read/result" and m.json()["id"] == "n", 20, "read of I").json()
    check(r["status"] == "done" and r["values"] == [-2] and r["type"] == "i32" and r["address"] == "D502:1:i32", f"{r}")
    publish(run.broker, f"{PREFIX}/read", '{"address":"D500:2","id":"w"}')
    r = sub.wait_for(lambda m: m.topic == f"{PREFIX}/read/result" and m.json()["id"] == "w", 20, "read of D500:2").json()
    check(r["status"] == "done" and r["values"] == m["D500"] and r["type"] == "u16", f"{r}")
    check(gw.stop() == 0, "the host's exit status")


def scenario_typed_writes(run):
    sim, gw, sub = typed_run(run)
    for name in ("F", "I", "S", "T", "B"):
        typed_value(sub, name)
    writes = [
        ("F", '{"values":[2.75],"id":"f"}', "D500:f32=2.75"),
        ("I", '{"values":[-100000],"id":"i"}', "D502:i32=-100000"),
        # (1.25 + 10) / 0.5 = 22.5: 23 on the PLC, which reads back as 1.5.
        ("S", '{"values":[1.25],"id":"s"}', "D504:u16=1.5"),
        ("T", '{"values":"HELLO","id":"t"}', "D520:ascii=HELLO"),
        # Bit 3 of D530 cleared, its bit 0 kept: the word from its last good read.
        ("B", "false", "D530.3=0"),
    ]
    refusals = [
        ("I", "3000000000", "does not fit (-2147483648 to 2147483647)"),
        ("S", "40000", "does not fit (raw 0 to 65535, scale 0.5, offset -10)"),
        ("S", "-10.5", "does not fit"),
        ("F", '"NaN"', "NaN and infinities cannot be written"),
        ("F", "[true]", "true and false are for points"),
        ("T", '"TOO LONG A TEXT"', "is 15 characters, the variable holds 8"),
        ("T", '"caf\u00e9"', "not printable ASCII"),
        ("T", "HELLO", "takes a JSON string"),
        ("H", "1", "not writable"),
    ]
    expect_refused(run, sub, refusals)
    for name, payload, request in writes:
        publish(run.broker, f"{PREFIX}/set/{name}", payload)
    for name, payload, request in writes:
        res = sub.wait_for(lambda m: m.topic == f"{PREFIX}/result/{name}", 20, f"the result for {name}").json()
        check(res["status"] == "done" and res["request"] == request, f"{name}: {res}")
    check(typed_value(sub, "F", where=lambda v: v["values"] == [2.75]), "F")
    check(typed_value(sub, "S", where=lambda v: v["values"] == [1.5]), "S")
    check(typed_value(sub, "T", where=lambda v: v["values"] == ["HELLO"]), "T")
    check(typed_value(sub, "B", where=lambda v: v["values"] == [0]), "B")
    time.sleep(0.5)  # a pass, so that nothing is in flight when the simulator dumps
    gw.stop()
    sim.stop()
    d = [sim.word("D", n) for n in range(500, 506)] + [sim.word("D", n) for n in range(520, 524)]
    want = words_of("f", 2.75) + words_of("i", -100000, high_first=True) + [23, TYPED_MEMORY["D505"][0]] + \
        [0x4548, 0x4C4C, 0x004F, 0x0000]
    check(d == want, f"D500..D505, D520..D523 in the simulator: {[hex(w) for w in d]}, expected {[hex(w) for w in want]}")
    check(sim.word("D", 530) == 0x0001, f"D530 in the simulator: {sim.word('D', 530):#06x}")
    check(len(sim.writes()) == len(writes), f"only the accepted writes reached the simulator: {sim.writes()}")


def scenario_will(run):
    sim = run.sim()
    gw = run.gateway(sim)
    sub = run.subscriber(PREFIX + "/status")
    sub.wait_for(lambda m: m.payload == "online", 20, "online")
    gw.stop(signal.SIGKILL)
    sub.wait_for(lambda m: m.payload == "offline", 20, "offline, the will")
    # Retained: a subscriber that comes later learns it too.
    late = run.subscriber(PREFIX + "/status")
    m = late.wait_for(lambda m: True, 20, "the retained status")
    check(m.payload == "offline" and m.retained, f"late subscriber: {m!r}")


def scenario_outage(run):
    sim = run.sim()
    gw = run.gateway(sim)
    sub = run.subscriber()
    good_value(sub, "speeds")
    sub.stop()
    wait_until(lambda: gw.stats().get("cycles", 0) >= 5, 30, "five passes")
    run.broker.stop()
    gw.err.wait_for(r"mqtt: connection to the broker lost", 20)
    # Counted, not timed: the line goes on while the broker is away and the
    # gateway tries to reach it again.
    at_loss = gw.stats()
    gw.err.wait_for(r"mqtt: cannot reach .*refused", 30)
    wait_until(lambda: gw.stats().get("cycles", 0) >= at_loss["cycles"] + 2000, 120, "2000 passes without a broker")
    during = gw.stats()
    check(during["failures"] == at_loss["failures"] == 0, f"failures while the broker was down: {during}")
    check(during["cycles_answered"] == during["cycles"], f"unanswered passes: {during}")
    # The writes a client sends meanwhile are lost with the broker; the
    # gateway answers again once it is back.
    run.broker.start()
    gw.err.wait_for(r"mqtt: connected again", 30)
    # Nothing was kept by the broker (no persistence): what a new subscriber
    # sees was published again by the gateway.
    late = run.subscriber()
    for key in NAMES:
        v = late.wait_for(lambda m, k=key: m.topic == value_topic(k), 20, f"{key} republished").json()
        check(v["quality"] == "good", f"{key}: {v}")
    late.wait_for(lambda m: m.topic == PREFIX + "/status" and m.payload == "online", 20, "online again")
    publish(run.broker, f"{PREFIX}/set/setpoint", '{"values":[4321],"id":"after"}')
    r = late.wait_for(lambda m: m.topic == f"{PREFIX}/result/setpoint", 20, "a result after the outage").json()
    check(r["status"] == "done", f"{r}")
    metrics = late.wait_for(lambda m: m.topic == PREFIX + "/metrics" and m.json()["broker_reconnects"] >= 1, 30,
                            "metrics counting the reconnect").json()
    check(metrics["failures"] == 0, f"{metrics}")
    check(gw.stop() == 0, "exit status")
    s = gw.summary()
    check(s.get("failures") == "0", f"summary: {s}")
    check(gw.mqtt_summary().get("reconnects") == 1, f"mqtt summary: {gw.mqtt_summary()}")


def scenario_line_lost(run):
    # The simulator goes away: its pty is gone, as a pulled USB adapter is,
    # and its link with it.
    sim = run.sim()
    gw, link = run.gateway_on_link(sim)
    sub = run.subscriber()
    good_value(sub, "speeds")
    os.remove(link)
    sim.stop()
    gw.out.wait_for(r'"kind":"line".*"state":"lost"', 30)
    stale = sub.wait_for(lambda m: m.topic == value_topic("speeds") and m.json()["quality"] == "stale", 20,
                         "speeds stale while the line is lost").json()
    check(stale["values"] == [10, 20, 30, 40, 50], f"the last values are kept, marked stale: {stale}")
    publish(run.broker, f"{PREFIX}/set/setpoint", '{"values":[5],"id":"while-lost"}')
    r = sub.wait_for(lambda m: m.topic == f"{PREFIX}/result/setpoint", 20, "a result while the line is lost").json()
    check(r["status"] == "refused" and "line is lost" in r["detail"] and r["id"] == "while-lost", f"{r}")
    metrics = sub.wait_for(lambda m: m.topic == PREFIX + "/metrics" and m.json()["line"] == "lost", 20,
                           "metrics saying the line is lost").json()
    check(metrics["line_losses"] >= 1, f"{metrics}")
    gw.stop()


def scenario_failed(run):
    # The PLC stops answering: reads are given up, every variable of the
    # station turns failed at once, with its last good values kept.
    sim = run.sim("--silent-after", "300")
    gw = run.gateway(sim, "--retry-limit", "1", "--timeout-ms", "60")
    sub = run.subscriber()
    good_value(sub, "speeds")
    for key in NAMES:
        v = sub.wait_for(lambda m, k=key: m.topic == value_topic(k) and m.json()["quality"] == "failed", 30,
                         f"{key} failed").json()
        check(v["values"] is not None and v["ts"] is not None, f"{key}: the last good values are kept: {v}")
    speeds = [m.json() for m in sub.on(value_topic("speeds"))]
    check(speeds[-1]["values"] == [10, 20, 30, 40, 50], f"{speeds[-1]}")
    gw.stop()


def scenario_quality(run):
    # The gateway's quality is the host's own: a write under way is
    # uncertain (the value shown is the one being written) until the PLC has
    # acknowledged it, never good before. The simulator is paced at 2400
    # baud: the acknowledgement takes some 180 ms, time enough for the
    # gateway to publish the state between, even on a loaded machine.
    sim = run.sim("--baud", "2400")
    gw = run.gateway(sim)
    sub = run.subscriber()
    good_value(sub, "setpoint")
    start = len(sub.messages)
    publish(run.broker, f"{PREFIX}/set/setpoint", '{"values":[4321],"id":"q-1"}')
    r = sub.wait_for(lambda m: m.topic == f"{PREFIX}/result/setpoint", 20, "result", start).json()
    check(r["status"] == "done", f"{r}")
    good = sub.wait_for(lambda m: m.topic == value_topic("setpoint") and m.json()["values"] == [4321]
                        and m.json()["quality"] == "good", 20, "setpoint 4321 good", start)
    shown = [m.json() for m in sub.messages[start:] if m.topic == value_topic("setpoint")]
    check(shown and shown[0]["quality"] == "uncertain", f"the write was not shown uncertain first: {shown}")
    # Uncertain from the moment its frame is built: the value is the one
    # being written, never the one before.
    uncertain = [v for v in shown if v["quality"] == "uncertain"]
    check(all(v["values"] == [4321] for v in uncertain), f"uncertain with other values than the write's: {shown}")
    check(all(v["quality"] != "good" for v in shown[:shown.index(good.json())]),
          f"good before the acknowledgement: {shown}")
    check(gw.stop() == 0, "exit status")


def make_certificates(work):
    """A CA of the test's own and broker certificates signed by it: a good one
    for 127.0.0.1, one for another name, an expired one; a client certificate;
    another CA and a key of no certificate of ours."""
    def ssl(*args):
        subprocess.run(["openssl"] + list(args), check=True, cwd=work, capture_output=True)
    ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=ostrevan test CA")

    def signed(name, san, days="2"):
        ssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
            "-subj", "/CN=" + name)
        with open(os.path.join(work, f"{name}.ext"), "w") as f:
            f.write(f"subjectAltName={san}\n")
        ssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", f"{name}.pem", "-days", days, "-extfile", f"{name}.ext")
    signed("broker", "IP:127.0.0.1,DNS:localhost")
    signed("elsewhere", "DNS:elsewhere.example")
    signed("expired", "IP:127.0.0.1", days="-1")
    signed("client", "DNS:gateway")
    ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "other.key", "-out", "other-ca.pem",
        "-days", "2", "-subj", "/CN=someone else")
    return {name: os.path.join(work, name) for name in os.listdir(work) if name.endswith((".pem", ".key"))}


def tls_broker(run, certs, cert):
    run.broker.stop()
    port = free_port()
    run.broker = Broker(os.path.join(run.work, "broker-" + cert), auth=True, extra=[
        f"listener {port} 127.0.0.1", f"cafile {certs['ca.pem']}", f"certfile {certs[cert + '.pem']}",
        f"keyfile {certs[cert + '.key']}"])
    run.broker.start()
    return f"mqtts://127.0.0.1:{port}"


def scenario_tls(run):
    certs = make_certificates(run.work)
    vars_file = run.write_json("vars.json", VARS)
    sim = run.sim()
    # A broker whose certificate the gateway cannot accept is never talked
    # to, and the log says which check failed.
    cases = [("broker", certs["other-ca.pem"], r"signed by an unknown CA \(not .*other-ca.pem\)"),
             ("elsewhere", certs["ca.pem"], r"certificate is not for the host name 127\.0\.0\.1"),
             ("expired", certs["ca.pem"], r"certificate has expired")]
    for cert, ca, says in cases:
        url = tls_broker(run, certs, cert)
        wrong = run.make_gateway(sim.pty, run.broker, PREFIX, "--vars", vars_file,
                        "--mqtt-ca", ca, name="wrong-" + cert, url=url)
        run.started.append(wrong)
        wrong.err.wait_for(r"mqtt: cannot reach .*" + says, 30)
        time.sleep(1.0)  # a second try, with backoff
        check("mqtt: connected" not in wrong.err.text(), "connected to a broker it could not check")
        wrong.stop()
    url = tls_broker(run, certs, "broker")
    # A key that is not the certificate's: refused at start, nothing sent.
    mismatch = run.make_gateway(sim.pty, run.broker, PREFIX, "--vars", vars_file,
                       "--mqtt-ca", certs["ca.pem"], "--mqtt-cert", certs["client.pem"], "--mqtt-key",
                       certs["other.key"], name="mismatch", url=url)
    run.started.append(mismatch)
    check(mismatch.stop_when_done() == 2, "exit status of a key that does not match")
    check(re.search(r"--mqtt-key .*other\.key does not match the certificate --mqtt-cert .*client\.pem",
                    mismatch.err.text()), mismatch.err.text())
    sim2 = run.sim()
    gw = run.make_gateway(sim2.pty, run.broker, PREFIX, "--vars", vars_file,
                 "--mqtt-ca", certs["ca.pem"], "--mqtt-cert", certs["client.pem"], "--mqtt-key", certs["client.key"],
                 name="tls", url=url)
    run.started.append(gw)
    gw.err.wait_for(r"mqtt: connected", 30)
    sub = run.subscriber()
    v = good_value(sub, "speeds")
    check(v["values"] == [10, 20, 30, 40, 50], f"{v}")
    check(gw.stop() == 0, "exit status")


def scenario_options(run):
    # A user without a password file would connect without a password:
    # refused at start, like the other option mistakes.
    sim = run.sim()
    g = run.make_gateway(sim.pty, run.broker, PREFIX, "--vars",
                run.write_json("vars.json", VARS), "--mqtt-user", "operator", user=None, name="no-password")
    run.started.append(g)
    check(g.stop_when_done() == 2, "exit status of --mqtt-user alone")
    check("--mqtt-user needs --mqtt-password-file" in g.err.text(), g.err.text())


RETAINED_REFUSAL = "refused: retained requests are not carried out; clear it with an empty retained message"


def with_retained_requests(run):
    """A broker that keeps its retained messages over a restart, holding a
    retained write and a retained read from before the gateway started."""
    run.broker.stop()
    run.broker = Broker(os.path.join(run.work, "broker-persistent"), auth=True, persistence=True)
    run.broker.start()
    publish(run.broker, f"{PREFIX}/set/setpoint", '{"values":[4321],"id":"old"}', retain=True)
    publish(run.broker, f"{PREFIX}/read", '{"address":"D300:2","id":"old-read"}', retain=True)


def scenario_retained(run):
    # A dashboard with "retain" ticked: the broker keeps the write and hands
    # it to every new subscription. None is ever carried out: not the one
    # retained before the start, not a live one, not after a gateway restart
    # or a broker restart (which keeps them: persistence).
    if not run.v5:
        return retained_in_311(run)
    with_retained_requests(run)
    sim = run.sim()
    gw = run.gateway(sim)
    sub = run.subscriber(PREFIX + "/result/#")
    reads = run.subscriber(PREFIX + "/read/result")
    values = run.subscriber()
    good_value(values, "setpoint")
    publish(run.broker, f"{PREFIX}/set/setpoint", '{"values":[1],"id":"new"}')
    r = sub.wait_for(lambda m: m.json()["id"] == "new", 20, "the operator's write").json()
    check(r["status"] == "done", f"{r}")
    # A live retained write: refused, each time it comes, never remembered.
    for _ in range(2):
        publish(run.broker, f"{PREFIX}/set/setpoint", '{"values":[4322],"id":"live"}', retain=True)
        n = len(sub.on(f"{PREFIX}/result/setpoint"))
        m = sub.wait_for(lambda m: m.json()["id"] == "live", 20, "the live retained write's result", start=n - 1)
        check(m.json()["status"] == "refused" and f'refused: {m.json()["detail"]}' == RETAINED_REFUSAL, m.payload)
        sub.messages.remove(m)
    publish(run.broker, f"{PREFIX}/read", '{"address":"D300:2","id":"live-read"}', retain=True)
    m = reads.wait_for(lambda m: m.json()["id"] == "live-read", 20, "the live retained read's result").json()
    check(m["status"] == "refused" and m["detail"] in RETAINED_REFUSAL and m["values"] is None, f"{m}")
    # The same id sent as it should be, not retained: carried out.
    publish(run.broker, f"{PREFIX}/set/setpoint", '{"values":[2],"id":"live"}')
    r = sub.wait_for(lambda m: m.json()["id"] == "live", 20, "the id sent again, not retained").json()
    check(r["status"] == "done", f"the retry of a refused retained id: {r}")
    # A gateway restart, then a broker restart it reconnects through.
    check(gw.stop() == 0, "exit status")
    gw = run.gateway(sim, name="host2")
    values2 = run.subscriber(PREFIX + "/value/setpoint")
    values2.wait_for(lambda m: m.json()["quality"] == "good", 20, "setpoint after the restart")
    run.broker.stop()
    gw.err.wait_for(r"mqtt: connection to the broker lost", 20)
    run.broker.start()
    gw.err.wait_for(r"mqtt: connected again", 30)
    late = run.subscriber()
    good_value(late, "setpoint")
    time.sleep(1.0)
    check(gw.stop() == 0, "exit status")
    sim.stop()
    written = [w["values"] for w in sim.writes() if w["device"] == "D"]
    check(written == [[1], [2]], f"the simulator's writes: {written}")
    check(not [m for m in reads.messages if m.json()["id"] == "old-read"], "the retained read was answered")
    check(not [m for m in sub.messages if m.json()["id"] == "old"], "the write retained before start was answered")


def retained_in_311(run):
    # MQTT 3.1.1 has no retain handling: the broker hands the retained
    # requests over on every subscription, flagged retained, and each is
    # refused every time. A live one reaches a subscription already made
    # without its flag (the broker clears it): carried out once, as any
    # request, and refused from the next subscription on.
    with_retained_requests(run)
    sim = run.sim()
    sub = run.subscriber(PREFIX + "/result/#")
    reads = run.subscriber(PREFIX + "/read/result")

    def refused_again(ident, messages, since):
        m = messages.wait_for(lambda m: m.json()["id"] == ident, 20, f"the refusal of retained {ident}", since).json()
        check(m["status"] == "refused" and f'refused: {m["detail"]}' == RETAINED_REFUSAL, f"{m}")

    gw = run.gateway(sim)
    refused_again("old", sub, 0)
    refused_again("old-read", reads, 0)
    good_value(run.subscriber(), "setpoint")
    publish(run.broker, f"{PREFIX}/set/setpoint", '{"values":[4322],"id":"live"}', retain=True)
    r = sub.wait_for(lambda m: m.json()["id"] == "live", 20, "the live retained write's result").json()
    check(r["status"] == "done", f"{r}")
    # A gateway restart, then a broker restart it reconnects through: the
    # live one, retained now, is refused each time, never written again.
    check(gw.stop() == 0, "exit status")
    n = len(sub.messages)
    gw = run.gateway(sim, name="host2")
    refused_again("live", sub, n)
    run.broker.stop()
    gw.err.wait_for(r"mqtt: connection to the broker lost", 20)
    run.broker.start()
    # Its subscribers went with it: a new one, before the gateway is back.
    after = run.subscriber(PREFIX + "/result/#")
    gw.err.wait_for(r"mqtt: connected again", 30)
    refused_again("live", after, 0)
    time.sleep(1.0)
    check(gw.stop() == 0, "exit status")
    sim.stop()
    written = [w["values"] for w in sim.writes() if w["device"] == "D"]
    check(written == [[4322]], f"the simulator's writes: {written}")
    check(not [w for w in sim.writes() if w["device"] == "D" and w["values"] == [4321]], "the old retained write")


def scenario_two_gateways(run):
    # Two lines of one plant on one machine under a/line1 and b/line1: each
    # gateway has a client id of its own, and neither knocks the other off.
    run.broker.stop()
    run.broker = Broker(os.path.join(run.work, "broker-open"), auth=False)
    run.broker.start()
    sub = run.subscriber("+/line1/status")
    gws = []
    for prefix in ("a/line1", "b/line1"):
        sim = run.sim()
        g = run.make_gateway(sim.pty, run.broker, prefix, "--vars",
                    run.write_json("vars.json", VARS), name=prefix.replace("/", "-"))
        run.started.append(g)
        g.err.wait_for(r"mqtt: connected", 30)
        gws.append(g)
    time.sleep(4)
    for prefix in ("a/line1", "b/line1"):
        seen = [m.payload for m in sub.on(prefix + "/status")]
        check(seen == ["online"], f"{prefix}/status went {seen}")
    for g in gws:
        check("connection to the broker lost" not in g.err.text(), "a gateway was knocked off:\n" + g.err.text())
    ids = [re.search(r'as "([^"]+)"', g.err.text()).group(1) for g in gws]
    check(ids[0] != ids[1], f"one client id for both: {ids}")
    for i in ids:
        check(re.fullmatch(r"ostrevan[0-9a-f]{15}", i), f"client id {i!r}: letters and digits, 23 characters")
    for g in gws:
        check(g.stop() == 0, "exit status")


class TakingOverBroker:
    """An MQTT 5 server that answers what the gateway sends just enough to
    run, and a moment after each connection tells it that another client
    took its session over (DISCONNECT, reason 0x8E), as clustered brokers
    do; mosquitto 2.0 closes the old connection without saying why."""
    auth = False

    def __init__(self, takeovers):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.takeovers = takeovers
        self.connections = 0
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def url(self):
        return f"mqtt://127.0.0.1:{self.port}"

    @staticmethod
    def _read_packet(conn):
        head = conn.recv(1)
        if not head:
            return None, b""
        length, shift = 0, 0
        while True:
            b = conn.recv(1)
            if not b:
                return None, b""
            length |= (b[0] & 0x7F) << shift
            shift += 7
            if not b[0] & 0x80:
                break
        body = b""
        while len(body) < length:
            chunk = conn.recv(length - len(body))
            if not chunk:
                return None, b""
            body += chunk
        return head[0], body

    def _answer(self, conn, kind, body):
        t = kind >> 4
        if t == 1:  # CONNECT
            conn.sendall(bytes([0x20, 3, 0, 0, 0]))
        elif t == 3 and (kind >> 1) & 3:  # PUBLISH at QoS 1 or 2: acknowledged
            topic_len = int.from_bytes(body[:2], "big")
            pid = body[2 + topic_len:4 + topic_len]
            conn.sendall(bytes([0x40 if (kind >> 1) & 3 == 1 else 0x50, 2]) + pid)
        elif t == 8:  # SUBSCRIBE: every filter granted its QoS
            pid, i = body[:2], 2
            props, shift = 0, 0
            while True:
                props |= (body[i] & 0x7F) << shift
                shift += 7
                i += 1
                if not body[i - 1] & 0x80:
                    break
            i += props
            codes = b""
            while i < len(body):
                n = int.from_bytes(body[i:i + 2], "big")
                codes += bytes([body[i + 2 + n] & 3])
                i += 3 + n
            payload = pid + b"\x00" + codes
            conn.sendall(bytes([0x90, len(payload)]) + payload)
        elif t == 12:  # PINGREQ
            conn.sendall(bytes([0xD0, 0]))

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            conn.settimeout(0.2)
            taken = time.time() + 0.8 if self.connections <= self.takeovers else None
            try:
                while True:
                    if taken and time.time() >= taken:
                        conn.sendall(bytes([0xE0, 2, 0x8E, 0]))
                        break
                    try:
                        kind, body = self._read_packet(conn)
                    except socket.timeout:
                        continue
                    if kind is None:
                        break
                    self._answer(conn, kind, body)
            except OSError:
                pass
            conn.close()

    def stop(self):
        self.sock.close()


def scenario_taken_over(run):
    # Another client with this gateway's id takes its session over, again
    # and again: the gateway says so loudly, once, and keeps reconnecting.
    fake = TakingOverBroker(takeovers=3)
    try:
        sim = run.sim()
        g = run.make_gateway(sim.pty, fake, PREFIX, "--vars",
                    run.write_json("vars.json", VARS), "--mqtt-client-id", "plant-line1", name="taken")
        run.started.append(g)
        wait_until(lambda: fake.connections >= 4, 60, "the gateway to connect a fourth time")
        time.sleep(1)
        said = g.err.text().count("took its session over (reason 0x8E)")
        check(said == 1, f"the take-over was said {said} times, not once:\n{g.err.text()}")
        check('"plant-line1"' in g.err.text(), "the message names the client id")
        check(g.proc.poll() is None, "the gateway ended on a take-over")
        g.stop()
    finally:
        fake.stop()


def scenario_acl(run):
    # The broker takes the connection and the subscriptions, and then refuses
    # or silently drops what its ACL does not allow.
    sim = run.sim()
    # A prefix the ACL does not cover: the status is refused (PUBACK 135) and
    # the gateway ends, saying why. MQTT 3.1.1 has no PUBACK reasons (the
    # broker acknowledges what it drops): there the missing echo says it.
    g = run.make_gateway(sim.pty, run.broker, "plant/line1", "--vars",
                run.write_json("vars.json", VARS), name="plant")
    run.started.append(g)
    if run.v5:
        rc = g.stop_when_done()
        check(rc == 2, f"exit status {rc}")
        check(re.search(r"refused the status on plant/line1/status \(Not authorized.*user ostrevan publish under "
                        r"plant/line1/", g.err.text()), g.err.text())
    else:
        g.err.wait_for(r"mqtt: the gateway's echo on plant/line1/echo did not come back .*within 5 s", 20)
        check(g.proc.poll() is None, "the gateway ended without a PUBACK reason to go by")
        check("refused the status" not in g.err.text(), g.err.text())
        g.stop()
    # An ACL that lets the gateway publish but not read: the status is taken,
    # the echo never comes back; said in the log and the metrics.
    run.broker.stop()
    starving = ACL.replace("topic readwrite ostrevan/+/echo", "topic write ostrevan/+/echo")
    starving = "\n".join(line for line in starving.splitlines() if not line.startswith("topic read ostrevan/+/"))
    run.broker = Broker(os.path.join(run.work, "broker-starving"), auth=True, acl=starving)
    run.broker.start()
    sim2 = run.sim()
    gw = run.gateway(sim2, name="starved")
    gw.err.wait_for(r"mqtt: the gateway's echo on ostrevan/test/echo did not come back .*within 5 s", 20)
    sub = run.subscriber(PREFIX + "/metrics")
    m = sub.wait_for(lambda m: m.json().get("echo") == "missing", 20, "metrics saying the echo is missing").json()
    # Without PUBACK reasons, whether the broker took the status is not known.
    check(m["broker_status"] == ("accepted" if run.v5 else "unknown"), f"{m}")
    check(m["broker"] == run.broker.url(), f"the broker it is on: {m}")
    check(gw.stop() == 0, "exit status")


def scenario_retry(run):
    # A write refused because the line is lost is not remembered under its
    # id: the same request sent again once the line is back is carried out.
    sim1 = run.sim()
    gw, link = run.gateway_on_link(sim1)
    sub = run.subscriber()
    good_value(sub, "setpoint")
    os.remove(link)
    sim1.stop()
    gw.out.wait_for(r'"kind":"line".*"state":"lost"', 30)
    publish(run.broker, f"{PREFIX}/set/setpoint", '{"values":[777],"id":"again"}')
    r = sub.wait_for(lambda m: m.topic == f"{PREFIX}/result/setpoint", 20, "a result while the line is lost")
    check(r.json()["status"] == "refused" and "line is lost" in r.json()["detail"], r.payload)
    sim2 = Simulator(run.args.sim, "--memory", run.path("memory.json"), work=run.work, name="sim2")
    run.started.append(sim2)
    os.symlink(sim2.pty, link)
    gw.out.wait_for(r'"kind":"line".*"state":"(ok|back|open)', 30)
    n = len(sub.messages)
    good_value(sub, "setpoint", start=n)
    publish(run.broker, f"{PREFIX}/set/setpoint", '{"values":[777],"id":"again"}')
    r = sub.wait_for(lambda m: m.topic == f"{PREFIX}/result/setpoint", 20, "the retry's result", start=n).json()
    check(r["status"] == "done" and r["id"] == "again", f"the retry got {r}")
    time.sleep(0.5)
    gw.stop()
    sim2.stop()
    check([w["values"] for w in sim2.writes()] == [[777]], f"the simulator's writes: {sim2.writes()}")


def scenario_recent_ids(run):
    # Every id is kept 10 minutes, at most 1,000 a variable: the 1,001st is
    # refused rather than an old one forgotten (and then written twice).
    sim = run.sim()
    gw = run.gateway(sim)
    sub = run.subscriber(PREFIX + "/result/#")
    values = run.subscriber(PREFIX + "/value/setpoint")
    values.wait_for(lambda m: m.json()["quality"] == "good", 20, "setpoint")
    topic = f"{PREFIX}/set/setpoint"
    # In batches that stay under the 256 requests under way.
    for first in range(0, 1000, 200):
        lines = "".join('{"values":[%d],"id":"n-%d"}\n' % (i, i) for i in range(first, first + 200))
        r = subprocess.run(["mosquitto_pub"] + run.broker.client_args("operator") + ["-t", topic, "-q", "1", "-l"],
                           input=lines.encode(), env=run.broker.client_env("operator"), capture_output=True,
                           timeout=60)
        check(r.returncode == 0, r.stderr.decode())
        wait_until(lambda: len(sub.on(f"{PREFIX}/result/setpoint")) >= first + 200, 60, f"{first + 200} results")
    results = [m.json() for m in sub.on(f"{PREFIX}/result/setpoint")]
    check(all(r["status"] in ("done", "superseded") for r in results),
          f"not all carried out: {[r for r in results if r['status'] not in ('done', 'superseded')][:3]}")
    publish(run.broker, topic, '{"values":[5000],"id":"n-1000"}')
    r = sub.wait_for(lambda m: m.json()["id"] == "n-1000", 20, "the 1,001st id").json()
    check(r["status"] == "refused" and r["detail"] == "too many recent requests for this variable", f"{r}")
    # The first id is still known: its result again, nothing written.
    n = len(sub.messages)
    publish(run.broker, topic, '{"values":[0],"id":"n-0"}')
    again = sub.wait_for(lambda m: m.json()["id"] == "n-0", 20, "n-0 again", start=n).json()
    first = next(r for r in results if r["id"] == "n-0")
    check(again == first, f"n-0 again got {again}, first {first}")
    # Another variable has its own 1,000.
    publish(run.broker, f"{PREFIX}/set/lamps", '{"values":[1],"id":"n-1000"}')
    r = sub.wait_for(lambda m: m.topic.endswith("/lamps"), 20, "a write to lamps").json()
    check(r["status"] == "done", f"{r}")
    time.sleep(0.5)
    gw.stop()
    sim.stop()
    d = [w["values"][0] for w in sim.writes() if w["device"] == "D"]
    check(5000 not in d and d.count(0) <= 1, f"the refused or repeated write reached the simulator: {d[-5:]}")


def scenario_packet_size(run):
    # A broker that takes any size: the gateway's own limit (MQTT 5 maximum
    # packet size) keeps a huge set/ from ever reaching its memory. MQTT 3.1.1
    # cannot tell the broker a limit: the request is received and refused
    # by its size.
    run.broker.stop()
    run.broker = Broker(os.path.join(run.work, "broker-unbounded"), auth=True, max_packet=False)
    run.broker.start()
    sim = run.sim()
    gw = run.gateway(sim)
    sub = run.subscriber(PREFIX + "/result/#")
    time.sleep(1.0)
    before = rss_kb(gw.proc.pid)
    big = run.path("big.json")
    with open(big, "w") as f:
        f.write('{"values":[1],"id":"big","pad":"' + "x" * (40 << 20) + '"}')
    r = subprocess.run(["mosquitto_pub"] + run.broker.client_args("operator") + ["-t", f"{PREFIX}/set/setpoint",
                       "-q", "1", "-f", big], env=run.broker.client_env("operator"), capture_output=True, timeout=60)
    check(r.returncode == 0, r.stderr.decode())
    publish(run.broker, f"{PREFIX}/set/setpoint", '{"values":[3],"id":"small"}')
    r = sub.wait_for(lambda m: m.json()["id"] == "small", 20, "the small write's result").json()
    check(r["status"] == "done", f"{r}")
    if run.v5:
        grown = rss_kb(gw.proc.pid) - before
        check(grown < 20 << 10, f"the gateway grew by {grown} kB on a 40 MB request")
        check(not [m for m in sub.messages if m.json()["id"] == "big"], "the 40 MB request reached the gateway")
    else:
        big_results = [m.json() for m in sub.on(f"{PREFIX}/result/setpoint") if m.json()["id"] != "small"]
        check(len(big_results) == 1 and big_results[0]["status"] == "refused"
              and "more than 4096" in big_results[0]["detail"], f"the 40 MB request's result: {big_results}")
    check(gw.stop() == 0, "exit status")


# By nature MQTT 5, so run in it alone: a session taken over (reason 0x8E
# comes in a DISCONNECT 3.1.1 does not have). The other scenarios run in both
# versions; inside them, what 3.1.1 lacks (correlation data, PUBACK reasons,
# the maximum packet size) is checked to be absent or done its way.
ONLY_V5 = {"taken_over"}


def in_protocol(scenario, protocol):
    def run_it(run):
        run.protocol = protocol
        scenario(run)
    return run_it


SCENARIOS = {}
for _name, _scenario in scenarios_in(globals()).items():
    SCENARIOS[_name] = _scenario
    if _name not in ONLY_V5:
        SCENARIOS[_name + "_v311"] = in_protocol(_scenario, "3.1.1")


def main(scenarios=SCENARIOS, label="mqtt e2e"):
    return run_scenarios(scenarios, label, add_program_arguments, Run)


if __name__ == "__main__":
    sys.exit(main())
