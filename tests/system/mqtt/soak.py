#!/usr/bin/env python3
"""Soak of the MQTT gateway: ostrevan-host against ostrevan-plcsim over a
pseudo-terminal with line faults, a real mosquitto broker restarted several
times while writes with ids keep coming, and clients that do what a careful
client does: a write without a result after a few seconds is sent again with
the same id.

Bounded by exchanges, not by time: the broker is restarted at evenly spaced
exchange counts, the writers stop at the last one, and the run ends when every
id has its result. Then the books are balanced:

  1. every id got a result, and every result for one id is the same one
     (a write sent twice is answered twice alike, never done twice);
  2. nothing was applied twice: the frames that carried an id's own value
     into the simulator are one run of tries of one request, no more tries
     than the driver makes, and none for a write that was superseded;
     every write reported done reached the simulator;
  3. the gateway reconnected after every restart and its passes went on
     while the broker was away;
  4. the host's memory stays flat (--check-memory; not under AddressSanitizer,
     whose quarantine keeps freed memory): resident size at the first restart
     and at the end, the growth bounded by what the ids of the last ten
     minutes take;
  5. the host exited by itself on SIGTERM, with no crash and no sanitizer
     report.

    soak.py --host H --sim S --library L --work DIR [--exchanges N] [--restarts N]
"""
import argparse
import json
import os
import random
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import (SANITIZER_REPORT, Broker, Failure, Simulator, add_program_arguments, check,  # noqa: E402
                     wait_until)
from mqttkit import Gateway, Subscriber, rss_kb  # noqa: E402

PREFIX = "ostrevan/soak"
WRITABLE = [f"w{i}" for i in range(8)]           # D500..D507, one word each


class Writers:
    """One mosquitto_pub -l a variable, restarted with the broker."""

    def __init__(self, broker):
        self.broker = broker
        self.procs = {}

    def start(self):
        env = self.broker.client_env("operator")
        for name in WRITABLE:
            self.start_one(name, env)

    def start_one(self, name, env=None):
        args = ["mosquitto_pub"] + self.broker.client_args("operator") + [
            "-t", f"{PREFIX}/set/{name}", "-q", "1", "-l"]
        self.procs[name] = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL, text=True,
                                            env=env or self.broker.client_env("operator"))

    def send(self, name, payload):
        p = self.procs.get(name)
        if p and p.poll() is not None:
            # A writer that gave up (its broker went away) is started again.
            self.start_one(name)
            return False
        if not p:
            return False
        try:
            p.stdin.write(payload + "\n")
            p.stdin.flush()
            return True
        except OSError:
            return False

    def stop(self):
        for p in self.procs.values():
            if p.poll() is None:
                try:
                    p.stdin.close()
                except OSError:
                    pass
                p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        self.procs = {}


def main():
    ap = argparse.ArgumentParser()
    add_program_arguments(ap)
    ap.add_argument("--exchanges", type=int, default=20000)
    ap.add_argument("--restarts", type=int, default=5)
    ap.add_argument("--writes-per-s", type=float, default=60)  # 5 % of them sent twice at once
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--check-memory", action="store_true",
                    help="bound the resident memory's growth (not under AddressSanitizer, whose quarantine keeps "
                         "freed memory)")
    a = ap.parse_args()
    work = os.path.abspath(a.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    rng = random.Random(a.seed)

    broker = Broker(os.path.join(work, "broker"), auth=True)
    broker.start()
    variables = [{"address": "D0", "count": 64}, {"address": "M0", "count": 32}, {"address": "W0", "count": 16}]
    variables += [{"address": f"D{500 + i}", "label": name, "writable": True} for i, name in enumerate(WRITABLE)]
    vars_file = os.path.join(work, "vars.json")
    with open(vars_file, "w") as f:
        json.dump({"variables": variables}, f)
    sim = Simulator(a.sim, "--drop", "0.02", "--corrupt", "0.02", "--truncate", "0.01", seed=a.seed, work=work)
    gw = Gateway(a.host, a.library, sim.pty, broker, work, PREFIX, "--vars", vars_file, "--retry-limit", "2",
                 "--timeout-ms", "40")
    started = [sim, gw]
    results = None
    writers = Writers(broker)
    try:
        gw.err.wait_for(r"mqtt: connected", 30)
        results = Subscriber(broker, f"{PREFIX}/result/#", user="operator")
        wait_until(lambda: results.proc.poll() is None and time.sleep(0.3) is None, 5, "the subscriber")
        writers.start()
        sent = {}       # id -> (name, value, payload, sends, last send time)
        next_value = 1
        restart_at = [a.exchanges * (k + 1) // (a.restarts + 1) for k in range(a.restarts)]
        restarts_done = 0
        rss = {}
        cycles_during_outages = []
        period = 1.0 / a.writes_per_s
        next_write = time.time()

        earlier = []  # the results of the subscribers before the last broker restart

        def answered():
            got = {}
            for m in earlier + list(results.messages):
                try:
                    r = m.json()
                except ValueError:
                    raise Failure(f"a result that is not JSON: {m!r}")
                got.setdefault(r.get("id"), []).append(m.payload)
            return got

        def resend_stale(now, patience):
            got = answered()
            for id_, (name, value, payload, sends, last) in list(sent.items()):
                if id_ not in got and now - last > patience:
                    if writers.send(name, payload):
                        sent[id_] = (name, value, payload, sends + 1, now)

        while True:
            stats = gw.stats()
            exchanges = stats.get("exchanges", 0)
            now = time.time()
            if restarts_done < len(restart_at) and exchanges >= restart_at[restarts_done]:
                if restarts_done == 0:
                    rss["first restart"] = rss_kb(gw.proc.pid)
                before = gw.stats()
                losses = gw.err.text().count("mqtt: connection to the broker lost")
                writers.stop()
                results.stop()
                earlier.extend(results.messages)
                broker.stop()
                wait_until(lambda: gw.err.text().count("mqtt: connection to the broker lost") > losses, 30,
                           "the gateway to notice the broker is gone")
                time.sleep(0.5 + rng.random())
                during = gw.stats()
                cycles_during_outages.append(during.get("cycles", 0) - before.get("cycles", 0))
                broker.start()
                restarts_done += 1
                wait_until(lambda: len(re.findall(r"mqtt: connected again", gw.err.text())) >= restarts_done, 60,
                           f"reconnect {restarts_done}")
                results = Subscriber(broker, f"{PREFIX}/result/#", user="operator")
                started.append(results)
                time.sleep(0.3)
                # What was sent without a result before the restart is sent again now.
                writers.start()
                got = answered()
                for id_ in sent:
                    if id_ not in got:
                        name, value, payload, sends, last = sent[id_]
                        sent[id_] = (name, value, payload, sends, 0)
                continue
            if restarts_done == len(restart_at) and exchanges >= a.exchanges:
                break
            if now >= next_write:
                next_write += period
                name = rng.choice(WRITABLE)
                id_ = f"soak-{next_value}"
                payload = json.dumps({"values": [next_value], "id": id_})
                if writers.send(name, payload):
                    sent[id_] = (name, next_value, payload, 1, now)
                    # Now and then the same message twice, as a QoS 1 redelivery brings it.
                    if rng.random() < 0.05 and writers.send(name, payload):
                        sent[id_] = (name, next_value, payload, 2, now)
                next_value += 1
                if next_value > 65000:
                    raise Failure("more writes than distinct word values")
            resend_stale(now, 3.0)
            time.sleep(0.005)

        # Every id gets its result; the careful client sends again until it has.
        deadline = time.time() + 120
        while True:
            got = answered()
            missing = [i for i in sent if i not in got]
            if not missing:
                break
            check(time.time() < deadline, f"{len(missing)} writes without a result, e.g. {missing[:5]}")
            resend_stale(time.time(), 2.0)
            time.sleep(0.1)
        time.sleep(1.0)
        rss["end"] = rss_kb(gw.proc.pid)
        writers.stop()
        results.stop()
        final_stats = gw.stats()
        rc = gw.stop()
        sim.stop()

        # --- the books -------------------------------------------------------------------
        err = gw.err.text()
        check(not SANITIZER_REPORT.search(err), "a sanitizer report:\n" + err[-3000:])
        check(rc in (0, 1), f"the host's exit status {rc}")
        got = answered()
        statuses = {}
        for id_, payloads in got.items():
            if id_ not in sent:
                continue
            check(len(set(payloads)) == 1, f"{id_} got different results: {set(payloads)}")
            statuses[id_] = json.loads(payloads[0])["status"]
        check(set(statuses) == set(sent), "an id without a result")
        for id_, payloads in got.items():
            check(len(payloads) <= sent[id_][3], f"{id_}: {len(payloads)} results for {sent[id_][3]} sends")

        # The simulator's write log, in order: the tries of one request come
        # one after the other, so an id's value forms one run of frames.
        log = sim.writes()
        runs = {}
        previous = None
        for entry in log:
            key = (entry["start"], tuple(entry["values"]))
            if key != previous:
                runs[key] = runs.get(key, 0) + 1
            previous = key
        tries = 3  # --retry-limit 2
        applied_twice = []
        for id_, (name, value, payload, sends, last) in sent.items():
            device = 500 + WRITABLE.index(name)
            groups = runs.get((device, (value,)), 0)
            if groups > 1:
                applied_twice.append(id_)
            if statuses[id_] == "done":
                check(groups == 1, f"{id_} reported done but reached the simulator in {groups} runs")
            if statuses[id_] == "superseded":
                check(groups == 0, f"{id_} was superseded yet reached the simulator")
        check(not applied_twice, f"applied twice: {applied_twice[:10]}")
        longest = 0
        previous, length = None, 0
        for entry in log:
            key = (entry["start"], tuple(entry["values"]))
            length = length + 1 if key == previous else 1
            previous = key
            longest = max(longest, length)
        check(longest <= tries, f"a write tried {longest} times in a row, more than {tries}")

        mqtt = gw.mqtt_summary()
        check(mqtt.get("reconnects") == a.restarts, f"reconnects {mqtt.get('reconnects')} of {a.restarts}")
        check(all(c > 0 for c in cycles_during_outages), f"passes while the broker was away: {cycles_during_outages}")
        duplicates_sent = sum(s[3] - 1 for s in sent.values())
        growth = rss["end"] - rss["first restart"]
        # The ids of the last ten minutes are remembered: a few hundred bytes each.
        allowed = 2048 + len(sent) * 600 // 1024
        if a.check_memory:
            check(growth <= allowed, f"resident memory grew {growth} kB, more than {allowed} kB")
        counts = {}
        for st in statuses.values():
            counts[st] = counts.get(st, 0) + 1
        figures = {
            "exchanges": final_stats.get("exchanges"), "failures": final_stats.get("failures"),
            "given_up": final_stats.get("given_up"), "broker_restarts": a.restarts,
            "gateway_reconnects": mqtt.get("reconnects"), "passes_while_broker_away": cycles_during_outages,
            "writes_with_id": len(sent), "sent_again": duplicates_sent, "results_by_status": counts,
            "gateway": mqtt, "write_frames_applied": len(log), "rss_kb": rss, "rss_growth_kb": growth}
        with open(os.path.join(work, "figures.json"), "w") as f:
            json.dump(figures, f, indent=1)
        print("mqtt soak: passed")
        print(json.dumps(figures))
        return 0
    except Failure as e:
        print(f"mqtt soak FAILED: {e}", file=sys.stderr)
        print("--- host stderr:\n" + gw.err.text()[-3000:], file=sys.stderr)
        return 1
    finally:
        writers.stop()
        for p in reversed(started):
            try:
                p.stop()
            except Exception:
                pass
        if results:
            results.stop()
        broker.stop()


if __name__ == "__main__":
    sys.exit(main())
