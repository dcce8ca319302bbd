#!/usr/bin/env python3
"""End-to-end runs of what the MQTT gateway says of itself, against a real
mosquitto broker and ostrevan-plcsim over a pty (the harness of e2e.py):
<prefix>/meta against the variable file, after a reconnect and a SIGHUP, in
pages under a broker's small maximum packet size; and Home Assistant's
discovery configs against a schema of their documented keys, and a write
through one of them.

    meta.py SCENARIO --host H --sim S --library L --work DIR
    meta.py --list
"""
import json
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from e2e import PREFIX, in_protocol, main  # noqa: E402
from harness import Broker, check, scenarios_in, wait_until  # noqa: E402
from mqttkit import publish  # noqa: E402
from schemakit import Validator  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
META = PREFIX + "/meta"
HA = "homeassistant"

# One of each kind meta and discovery tell apart: scaled with a unit, plain
# writable, points, a float polled every other pass, a bit of a word, a text.
VARS = {"variables": [
    {"address": "D100", "count": 5, "label": "tank levels", "unit": "%", "scale": 0.1, "offset": -5},
    {"address": "D200", "label": "setpoint", "writable": True},
    {"address": "M0", "count": 3, "label": "lamps", "writable": True},
    {"address": "D300", "count": 2, "type": "f32", "label": "pressures", "unit": "bar", "every": 2},
    {"address": "D400.3", "label": "alarm"},
    {"address": "D410", "count": 4, "type": "ascii", "label": "recipe", "writable": True},
    {"address": "D500", "label": "speed", "writable": True, "unit": "rpm", "scale": 0.5, "offset": -10},
]}
# What meta must say of each, by NAME.
EXPECTED = {
    "tank_levels": {"address": "D100:5", "type": "u16", "count": 5, "unit": "%", "writable": False, "every": 1,
                    "scale": 0.1, "offset": -5, "label": "tank levels"},
    "setpoint": {"address": "D200:1", "type": "u16", "count": 1, "writable": True, "every": 1},
    "lamps": {"address": "M0:3", "type": "bit", "count": 3, "writable": True, "every": 1},
    "pressures": {"address": "D300:2:f32", "type": "f32", "count": 2, "unit": "bar", "writable": False, "every": 2},
    "alarm": {"address": "D400.3", "type": "bit", "count": 1, "writable": False, "every": 1},
    "recipe": {"type": "ascii", "writable": True, "every": 1},
    "speed": {"address": "D500:1", "type": "u16", "count": 1, "unit": "rpm", "writable": True, "scale": 0.5,
              "offset": -10},
}


def version(run):
    out = subprocess.run([run.args.host, "--version"], capture_output=True, text=True, timeout=30).stdout
    return out.split()[-1]


def latest(sub, topic):
    on = sub.on(topic)
    return on[-1] if on else None


def packet_size(topic, payload, v5, qos=0):
    """The bytes of a PUBLISH packet: fixed header, remaining length, topic, packet id, properties."""
    rest = 2 + len(topic.encode()) + (2 if qos else 0) + (1 if v5 else 0) + len(payload.encode())
    return 1 + (1 if rest < 128 else 2 if rest < 16384 else 3 if rest < 2097152 else 4) + rest


def check_meta_variables(meta, variables, vars_obj):
    check(len(variables) == len(vars_obj["variables"]) == meta["variable_count"],
          f"{len(variables)} variables in meta, {len(vars_obj['variables'])} in the file")
    for v, given in zip(variables, vars_obj["variables"]):
        check(v["topic"] == f"{PREFIX}/value/{v['name']}" and v.get("label") == given.get("label"), f"{v}")
        for key, want in EXPECTED[v["name"]].items():
            check(v.get(key) == want, f"{v['name']}: {key} is {v.get(key)!r}, the file says {want!r}")
        # Only what the variable has.
        for key in ("unit", "scale", "offset"):
            if key not in EXPECTED[v["name"]]:
                check(key not in v, f"{v['name']} has {key} it was not given: {v}")


def scenario_meta(run):
    # Subscribed before the gateway starts: meta comes before the first value.
    sim = run.sim()
    sub = run.subscriber()
    gw = run.gateway(sim, vars_obj=VARS)
    first = sub.wait_for(lambda m: m.topic == META or m.topic.startswith(PREFIX + "/value/"), 20, "meta or a value")
    check(first.topic == META, f"a value before meta: {first}")
    meta = first.json()
    check(meta["program"] == "ostrevan-host" and meta["version"] == version(run) and meta["prefix"] == PREFIX,
          f"{meta}")
    check(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z", meta["ts"]), meta["ts"])
    line = meta["line"]
    want_line = {"port": sim.pty, "baud": 115200, "data_bits": 8, "parity": "none", "stop_bits": 1, "flow": "none",
                 "station": 0, "multi_station": False, "comm_mode": 2, "timeout_ms": 300, "retries": 2,
                 "simulate": False, "compact": False}
    for key, want in want_line.items():
        check(line.get(key) == want, f"line {key}: {line.get(key)!r}, not {want!r}")
    check(isinstance(line["block_words"], int) and 1 <= line["block_words"] <= 114, f"{line}")
    check(meta["pages"] == 0, f"{meta['pages']} pages for 7 variables")
    check_meta_variables(meta, meta["variables"], VARS)
    # Retained: a subscriber that comes later has it at once.
    late = run.subscriber(META)
    got = late.wait_for(lambda m: m.topic == META, 10, "retained meta")
    check(got.retained and got.json() == meta, f"{got}")
    # A broker restarted without its retained messages has meta again.
    run.broker.stop()
    run.broker.start()
    gw.err.wait_for(r"mqtt: connected again", 30)
    again = run.subscriber(META)
    again_meta = again.wait_for(lambda m: m.topic == META, 20, "meta after the reconnect").json()
    check(again_meta["variables"] == meta["variables"] and again_meta["ts"] >= meta["ts"], f"{again_meta}")
    check(gw.stop() == 0, "exit status")


RELOAD_BEFORE = {"variables": [
    {"address": "D100", "count": 2, "label": "kept"},
    {"address": "D200", "label": "gone", "writable": True},
    {"address": "M0", "label": "turned", "writable": True},
]}
# gone removed, fresh added, turned no longer writable (a switch becomes a binary sensor).
RELOAD_AFTER = {"variables": [
    {"address": "D100", "count": 2, "label": "kept"},
    {"address": "M0", "label": "turned"},
    {"address": "D300", "label": "fresh", "unit": "kPa"},
]}


def scenario_meta_reload(run):
    sim = run.sim()
    gw = run.gateway(sim, "--ha-discovery", HA, vars_obj=RELOAD_BEFORE)
    sub = run.subscriber()
    ha = run.subscriber(HA + "/#")
    before = sub.wait_for(lambda m: m.topic == META, 20, "meta before the reload").json()
    check([v["name"] for v in before["variables"]] == ["kept", "gone", "turned"], f"{before}")
    sub.wait_for(lambda m: m.topic == f"{PREFIX}/value/gone" and m.payload, 20, "gone's value")
    wait_until(lambda: len({m.topic for m in ha.messages}) == 4, 20, "four discovery configs")
    old = {m.topic for m in ha.messages}
    gone_config = [t for t in old if "/gone/" in t]
    turned_switch = [t for t in old if t.startswith(HA + "/switch/") and t.endswith("/turned/config")]
    check(len(gone_config) == 1 and len(turned_switch) == 1, f"{sorted(old)}")
    start, ha_start = sub.count(), ha.count()
    with open(run.path("host-vars.json"), "w") as f:
        json.dump(RELOAD_AFTER, f)
    gw.proc.send_signal(signal.SIGHUP)
    gw.out.wait_for(r'"kind":"reload".*"outcome":"done"', 20)
    after = sub.wait_for(lambda m: m.topic == META and m.json()["variable_count"] == 3
                         and m.json()["variables"][2]["name"] == "fresh", 20, "meta after the reload",
                         start=start).json()
    check([(v["name"], v["writable"]) for v in after["variables"]] ==
          [("kept", False), ("turned", False), ("fresh", False)], f"{after}")
    check(after["variables"][2]["unit"] == "kPa" and after["ts"] > before["ts"], f"{after}")
    sub.wait_for(lambda m: m.topic == f"{PREFIX}/value/gone" and m.payload == "", 20, "gone's value cleared",
                 start=start)
    for t in gone_config + turned_switch:
        ha.wait_for(lambda m, t=t: m.topic == t and m.payload == "", 20, f"{t} cleared", start=ha_start)
    ha.wait_for(lambda m: m.topic.startswith(HA + "/binary_sensor/") and m.topic.endswith("/turned/config")
                and m.payload, 20, "turned as a binary sensor", start=ha_start)
    ha.wait_for(lambda m: m.topic.startswith(HA + "/sensor/") and m.topic.endswith("/fresh/config") and m.payload,
                20, "fresh's config", start=ha_start)
    # What a subscriber that comes now finds: the new list, nothing of the old one.
    time.sleep(1.0)
    now = run.subscriber(HA + "/#")
    time.sleep(1.5)
    live = sorted(m.topic.split("/")[-2] for m in now.messages if m.payload)
    check(live == ["fresh", "kept_0", "kept_1", "turned"], f"retained configs after the reload: {live}")
    check(gw.stop() == 0, "exit status")


def many_variables(n):
    return {"variables": [{"address": f"D{1000 + i}", "label": f"tank {i:04d} level", "unit": "mm"}
                          for i in range(n)]}


def read_pages(sub, meta, timeout=20):
    """The variables of meta's pages, in order, checked to belong to meta."""
    variables = []
    for p in range(1, meta["pages"] + 1):
        topic = f"{META}/{p}"
        page = sub.wait_for(lambda m, t=topic: m.topic == t and m.payload and m.json()["ts"] == meta["ts"], timeout,
                            f"page {p} of meta at {meta['ts']}").json()
        check(page["page"] == p and page["pages"] == meta["pages"] and page["first"] == len(variables), f"{page}")
        variables += page["variables"]
    return variables


def scenario_meta_pages(run):
    # MQTT 5: the broker's CONNACK names its small maximum packet size. MQTT
    # 3.1.1 cannot say one: the gateway keeps to its own 256 KiB, which the
    # tests' broker (max_packet_size 262144) takes; a list larger than that
    # is paged too.
    cap, n = (4096, 120) if run.v5 else (262144, 1600)
    if run.v5:
        run.broker.stop()
        run.broker = Broker(os.path.join(run.work, "broker-small"), auth=True, max_packet=False,
                            extra=[f"max_packet_size {cap}"])
        run.broker.start()
    sim = run.sim()
    vars_obj = many_variables(n)
    gw = run.gateway(sim, vars_obj=vars_obj)
    sub = run.subscriber(META + "/#")
    meta = sub.wait_for(lambda m: m.topic == META, 30, "meta").json()
    check(meta["pages"] >= 2 and "variables" not in meta and meta["variable_count"] == n, f"{meta}")
    variables = read_pages(sub, meta)
    check([v["name"] for v in variables] == [f"tank_{i:04d}_level" for i in range(n)],
          "the pages' variables are not the file's, in order")
    check(all(v["unit"] == "mm" and v["address"] == f"D{1000 + i}:1" for i, v in enumerate(variables)), "units")
    for m in sub.messages:
        size = packet_size(m.topic, m.payload, run.v5)
        check(size <= cap, f"{m.topic}: a packet of {size} bytes, over {cap}")
    # Every page as full as it may be: none could have taken the next page's first variable.
    pages = [latest(sub, f"{META}/{p}") for p in range(1, meta["pages"] + 1)]
    for page, following in zip(pages, pages[1:]):
        nxt = json.dumps(following.json()["variables"][0], separators=(",", ":"))
        check(packet_size(page.topic, page.payload, run.v5) + len(nxt) + 1 > cap - 200, f"{page.topic} half empty")
    # Fewer variables: fewer pages, the old extra ones cleared.
    start = sub.count()
    fewer = many_variables(n // 4)
    with open(run.path("host-vars.json"), "w") as f:
        json.dump(fewer, f)
    gw.proc.send_signal(signal.SIGHUP)
    gw.out.wait_for(r'"kind":"reload".*"outcome":"done"', 30)
    meta2 = sub.wait_for(lambda m: m.topic == META and m.json()["variable_count"] == n // 4, 30, "meta of fewer",
                         start=start).json()
    check(meta2["pages"] < meta["pages"], f"{meta2['pages']} pages, before {meta['pages']}")
    check(len(read_pages(sub, meta2) if meta2["pages"] else meta2["variables"]) == n // 4, "the new variables")
    for p in range(meta2["pages"] + 1, meta["pages"] + 1):
        sub.wait_for(lambda m, t=f"{META}/{p}": m.topic == t and m.payload == "", 20, f"page {p} cleared", start=start)
    check(not re.search(r"cannot be published|connected again", gw.err.text()), gw.err.text()[-2000:])
    check(gw.stop() == 0, "exit status")


def component_of(topic):
    parts = topic.split("/")
    check(len(parts) == 5 and parts[0] == HA and parts[4] == "config", f"discovery topic {topic}")
    return parts[1], parts[2], parts[3]


def scenario_ha_discovery(run):
    with open(os.path.join(HERE, "ha_discovery.schema.json")) as f:
        validator = Validator(json.load(f))
    sim = run.sim()
    gw = run.gateway(sim, "--ha-discovery", HA, vars_obj=VARS)
    ha = run.subscriber(HA + "/#")
    # One entity a value; a text is one.
    expected = {"tank_levels": 5, "setpoint": 1, "lamps": 3, "pressures": 2, "alarm": 1, "recipe": 1, "speed": 1}
    wait_until(lambda: len({m.topic for m in ha.messages}) >= sum(expected.values()), 20, "every config")
    # Retained: a subscriber that comes after them has every one.
    late = run.subscriber(HA + "/#")
    wait_until(lambda: len({m.topic for m in late.messages}) >= sum(expected.values()), 20, "every config again")
    time.sleep(0.5)
    configs = {m.topic: m for m in late.messages}
    check(len(configs) == sum(expected.values()), f"{sorted(configs)}")
    by_var, unique_ids, nodes = {}, set(), set()
    for topic, m in configs.items():
        check(m.retained, f"{topic} not retained")
        component, node, _ = component_of(topic)
        c = m.json()
        errors = validator.errors(c, {"$ref": f"#/$defs/{component}"})
        check(not errors, f"{topic}:\n" + "\n".join(errors))
        nodes.add(node)
        check(c["unique_id"] not in unique_ids, f"unique_id twice: {c['unique_id']}")
        unique_ids.add(c["unique_id"])
        name = c["state_topic"][len(PREFIX + "/value/"):]
        by_var.setdefault(name, []).append((component, c))
        check(c["availability_topic"] == PREFIX + "/status", f"{c}")
        check(c["device"]["sw_version"] == version(run) and c["device"]["model"] == "ostrevan-host", f"{c}")
    check(len(nodes) == 1, f"node ids {nodes}")
    check({k: len(v) for k, v in by_var.items()} == expected, f"{ {k: len(v) for k, v in by_var.items()} }")
    kinds = {name: sorted(comp for comp, _ in cs) for name, cs in by_var.items()}
    check(kinds == {"tank_levels": ["sensor"] * 5, "setpoint": ["number"], "lamps": ["binary_sensor"] * 2 + ["switch"],
                    "pressures": ["sensor"] * 2, "alarm": ["binary_sensor"], "recipe": ["sensor"],
                    "speed": ["number"]}, f"{kinds}")
    for name, cs in by_var.items():
        for comp, c in cs:
            check(c.get("unit_of_measurement") == EXPECTED[name].get("unit"), f"{name}: {c}")
            index = int(re.search(r"\['values'\]\[(\d+)\]", c["value_template"]).group(1))
            check("quality == 'good'" in c["value_template"] and "None" in c["value_template"], c["value_template"])
            check(len(cs) == 1 or c["name"].endswith(f"[{index}]"), f"{c['name']} shows value {index}")
            check(("command_topic" in c) == (comp in ("number", "switch")), f"{name}: {c}")
            if "command_topic" in c:
                check(c["command_topic"] == f"{PREFIX}/set/{name}" and index == 0, f"{c}")
    speed = by_var["speed"][0][1]
    # The schema would see a misspelt key: one undocumented, one required missing.
    bad = dict(speed)
    bad["comand_topic"] = bad.pop("command_topic")
    found = validator.errors(bad, {"$ref": "#/$defs/number"})
    check(len(found) == 2, f"{found}")
    # Raw 0..65535 through scale 0.5 and offset -10, a raw unit a step.
    check((speed["min"], speed["max"], speed["step"]) == (-10, 32757.5, 0.5), f"{speed}")
    # The status the availability template reads.
    status = run.subscriber(PREFIX + "/status").wait_for(lambda m: True, 10, "status").payload
    check(status.startswith("online") and speed["payload_available"] == "online", status)
    # Home Assistant writing: the command template's value, non-retained, on command_topic.
    values = run.subscriber(PREFIX + "/value/#")
    command = speed["command_template"].replace("{{ value }}", "42.5")
    publish(run.broker, speed["command_topic"], command)
    lamp = [c for comp, c in by_var["lamps"] if comp == "switch"][0]
    # M0 is on in the simulator's memory: switched off.
    publish(run.broker, lamp["command_topic"], lamp["payload_off"])
    values.wait_for(lambda m: m.topic == f"{PREFIX}/value/speed" and m.json()["values"] == [42.5]
                    and m.json()["quality"] == "good", 20, "speed written through its command topic")
    values.wait_for(lambda m: m.topic == f"{PREFIX}/value/lamps" and m.json()["values"][0] == 0
                    and m.json()["quality"] == "good", 20, "the lamp switched off")
    check(gw.stop() == 0, "exit status")
    sim.stop()
    written = [(w["device"], w["values"]) for w in sim.writes()]
    # 42.5 engineering is raw (42.5 + 10) / 0.5 = 105 at D500; M0 on.
    check(("D", [105]) in written and ("M", [0]) in written, f"written: {written}")


SCENARIOS = {}
for _name, _scenario in scenarios_in(globals()).items():
    SCENARIOS[_name] = _scenario
    SCENARIOS[_name + "_v311"] = in_protocol(_scenario, "3.1.1")


if __name__ == "__main__":
    sys.exit(main(SCENARIOS, "mqtt meta"))
