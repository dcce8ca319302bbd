#!/usr/bin/env python3
"""Store-and-forward through the gateway, against a real mosquitto (with
persistence, for a consumer's persistent session), ostrevan-plcsim over a
real pseudo-terminal, and a real history: an SQLite file, or a PostgreSQL
server started here (initdb, pg_ctl) and stopped by its process id.

    forward.py SCENARIO --host H --sim S --library L --work DIR
    forward.py --list
"""
import datetime
import glob
import json
import os
import pwd
import secrets
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import (OPERATOR_USER, Broker, Context, Failure, Simulator, add_program_arguments, check, free_port,  # noqa: E402
                     run_scenarios, scenarios_in, wait_until)
from mqttkit import Gateway, Subscriber, publish  # noqa: E402

PREFIX = "ostrevan/fwd"
# Three counters that move on every read, and one that never does.
VARS = {"variables": [
    {"address": "D100", "label": "a"},
    {"address": "D101", "label": "b"},
    {"address": "D102", "label": "c"},
    {"address": "D200", "label": "still"},
]}
MOVING = ["a", "b", "c"]
CONSUMER = "fwd-consumer"


class PgServer:
    """A PostgreSQL server of the test's own on 127.0.0.1 at a free port (as
    the postgres user when run as root: initdb refuses root)."""

    def __init__(self, directory):
        bins = sorted(glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"))
        if not bins:
            raise Failure("no PostgreSQL programs in /usr/lib/postgresql/*/bin (scripts/install-deps base)")
        self.bin = os.path.dirname(bins[-1])
        # In /tmp, not in the work directory: the postgres user may not be
        # let into the checkout's directories (a private temporary clone).
        self.dir = tempfile.mkdtemp(prefix="ostrevan-pg-", dir="/tmp")
        os.symlink(self.dir, os.path.abspath(directory))  # for the diagnosis of a failure
        self.uid, self.gid = os.getuid(), os.getgid()
        if os.geteuid() == 0:
            pw = pwd.getpwnam("postgres")
            self.uid, self.gid = pw.pw_uid, pw.pw_gid
            os.chown(self.dir, self.uid, self.gid)
        self.password_file = os.path.join(self.dir, "password")
        fd = os.open(self.password_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write("pw-" + secrets.token_urlsafe(12) + "\n")
        os.chown(self.password_file, self.uid, self.gid)
        self._run("initdb", "-D", self.dir + "/data", "-U", "ostrevan", "--auth=scram-sha-256",
                  "--pwfile=" + self.password_file, "-E", "UTF8", "--no-sync")
        self.port = free_port()
        self._run("pg_ctl", "-D", self.dir + "/data", "-o",
                  f"-c listen_addresses=127.0.0.1 -p {self.port} -k {self.dir}", "-l", self.dir + "/server.log",
                  "-w", "-t", "60", "start")
        with open(self.dir + "/data/postmaster.pid") as f:
            self.pid = int(f.readline())

    def _run(self, program, *args):
        def drop():
            os.setgid(self.gid)
            os.setuid(self.uid)
        r = subprocess.run([os.path.join(self.bin, program), *args], capture_output=True, text=True, cwd=self.dir,
                           preexec_fn=drop if self.uid != os.getuid() else None)
        if r.returncode != 0:
            raise Failure(f"{program} failed: {r.stdout}{r.stderr}")

    def url(self):
        return f"postgresql://ostrevan@127.0.0.1:{self.port}/postgres"

    def stop(self):
        try:
            os.kill(self.pid, signal.SIGINT)
            for _ in range(600):
                os.kill(self.pid, 0)
                time.sleep(0.05)
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        shutil.rmtree(self.dir, ignore_errors=True)


class Run(Context):
    def __init__(self, args):
        super().__init__(args)
        # A consumer's persistent session outlives the broker's restart.
        self.broker = Broker(os.path.join(self.work, "broker"), persistence=True,
                             extra=["max_queued_messages 1000000", "max_inflight_messages 0"])
        self.broker.start()
        self.pg = None

    def sim(self, *extra):
        memory = self.write_json("memory.json", {"D100": 1, "D101": 1000, "D102": 2000, "D200": 7})
        return self.start(Simulator(self.args.sim, "--memory", memory, "--animate", "D100:3", *extra, work=self.work))

    def history(self, kind="sqlite"):
        if kind == "sqlite":
            return ["--history", os.path.join(self.work, "history.sqlite")]
        self.pg = PgServer(os.path.join(self.work, "pg"))
        return ["--history", self.pg.url(), "--history-password-file", self.pg.password_file]

    def gateway(self, sim, *extra, name="host"):
        vars_file = self.write_json(f"{name}-vars.json", VARS)
        g = self.start(Gateway(self.args.host, self.args.library, sim.pty, self.broker, self.work, PREFIX,
                               "--vars", vars_file, *extra, name=name))
        g.err.wait_for(r"mqtt: connected", 30)
        return g

    def consumer(self, topic=PREFIX + "/changes/#"):
        # With an account: mosquitto 2.0.11 gives a restored anonymous session
        # nothing published while it is away after a restart of the broker.
        return self.start(Subscriber(self.broker, topic, user=OPERATOR_USER, client_id=CONSUMER, clean=False))

    def subscriber(self, topic=PREFIX + "/#"):
        return self.start(Subscriber(self.broker, topic))

    def details(self):
        return "".join("\n--- host stderr:\n" + p.err.text()[-3000:] for p in self.started if isinstance(p, Gateway))

    def close(self):
        super().close()
        self.broker.stop()
        if self.pg:
            self.pg.stop()


def changes_of(sub):
    """name -> the changes/ payloads received, redeliveries dropped by seq (as a consumer does)."""
    out, last = {}, {}
    with sub.cond:
        messages = list(sub.messages)
    for m in messages:
        if not m.topic.startswith(PREFIX + "/changes/"):
            continue
        name = m.topic[len(PREFIX + "/changes/"):]
        p = m.json()
        at = p.get("seq", p.get("to"))
        if at > last.get(name, 0):
            last[name] = at
            out.setdefault(name, []).append(p)
    return out


def iso(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def ask_history(run, sub, request, correlation):
    publish(run.broker, PREFIX + "/history", json.dumps(request), correlation=correlation)
    return sub.wait_for(lambda m: m.topic == PREFIX + "/history/result" and m.correlation == correlation, 30,
                        f"the history result {correlation}").json()


def history_of(run, sub, name, page=500):
    """Every kept change of name, page after page."""
    rows, start, n = [], 0, 0
    while True:
        n += 1
        r = ask_history(run, sub, {"name": name, "from": start, "max": page}, f"all-{name}-{n}")
        check(r["status"] == "done", f"{r}")
        rows += r["changes"]
        if r["next"] is None:
            return rows
        start = r["next"]


def outage_replayed(run, kind, *extra):
    sim = run.sim()
    store = run.history(kind)
    gw = run.gateway(sim, *store, *extra)
    consumer = run.consumer()
    wait_until(lambda: len(changes_of(consumer).get("a", [])) >= 20, 30, "live changes")
    # The broker goes with the consumer's session, which it keeps (persistence).
    run.broker.stop()
    consumer.stop()
    seen = changes_of(consumer)
    before = list(consumer.messages)
    gw.err.wait_for(r"mqtt: connection to the broker lost", 20)
    time.sleep(2)
    run.broker.start()
    gw.err.wait_for(r"mqtt: connected again", 30)
    back = iso(time.time() + 0.5)
    consumer = run.consumer()
    # Until each variable is live again, read after the reconnect, its backlog sent.
    wait_until(lambda: all(any(not p.get("replayed") and p.get("ts", "") > back
                               for p in changes_of(consumer).get(n, [])) for n in MOVING),
               120, "the backlogs replayed and the live changes behind them")
    check(gw.stop() == 0, "exit status")
    with open(os.path.join(run.work, "stream.json"), "w") as f:  # for the diagnosis of a failure
        json.dump({"before": [(m.topic, m.payload) for m in before],
                   "after": [(m.topic, m.payload) for m in list(consumer.messages)]}, f)
    got = changes_of(consumer)
    for n in MOVING:
        check(seen.get(n), f"{n}: no change seen before the outage")
        got[n] = seen[n] + [p for p in got.get(n, []) if p.get("seq", 0) > max(q["seq"] for q in seen[n])]
    # A gateway on the same history answers for what it kept.
    gw2 = run.gateway(sim, *store, name="reader")
    results = run.subscriber(PREFIX + "/history/result")
    for name in MOVING:
        stream = got[name]
        check(not any("dropped" in p for p in stream), f"{name}: a gap told: {stream}")
        seqs = [p["seq"] for p in stream]
        check(seqs == sorted(seqs), f"{name}: out of order on changes/: {seqs[:50]}")
        kept = [r for r in history_of(run, results, name) if seqs[0] <= r["seq"] <= seqs[-1]]
        missing = sorted(set(r["seq"] for r in kept) - set(seqs))
        check(not missing and len(kept) == len(seqs), f"{name}: kept but not streamed: {missing[:20]}")
        by_seq = {r["seq"]: r for r in kept}
        for p in stream:
            k = by_seq[p["seq"]]
            check(p["ts"] == k["ts"] and p["values"] == k["values"], f"{name}: {p} is not as kept: {k}")
        replayed = [p for p in stream if p.get("replayed")]
        check(len(replayed) > 100, f"{name}: only {len(replayed)} replayed")
    gw2.stop()


def scenario_outage_replayed(run):
    outage_replayed(run, "sqlite")


def scenario_outage_replayed_postgres(run):
    outage_replayed(run, "postgres")


def scenario_outage_replayed_v311(run):
    # MQTT 3.1.1 acknowledges without a reason code: the replay's window
    # must still be freed by each PUBACK.
    outage_replayed(run, "sqlite", "--mqtt-protocol", "3.1.1")


def scenario_history_requests(run):
    sim = run.sim()
    gw = run.gateway(sim, *run.history())
    sub = run.subscriber(PREFIX + "/history/result")
    wait_until(lambda: gw.stats().get("cycles", 0) >= 40, 30, "40 passes")
    page1 = ask_history(run, sub, {"name": "a", "max": 5, "id": "p1"}, "c1")
    check(page1["status"] == "done" and page1["id"] == "p1" and len(page1["changes"]) == 5, f"{page1}")
    seqs1 = [c["seq"] for c in page1["changes"]]
    check(seqs1 == sorted(seqs1) and page1["next"] > seqs1[-1] and page1["cut"] is False, f"{page1}")
    page2 = ask_history(run, sub, {"name": "a", "from": page1["next"], "max": 5, "id": 7}, "c2")
    check(page2["id"] == 7 and page2["changes"][0]["seq"] >= page1["next"], f"{page2}")
    # A time range: the changes read within it.
    t0 = page1["changes"][1]["ts"]
    t1 = page1["changes"][3]["ts"]
    ranged = ask_history(run, sub, {"name": "a", "from": t0[:23] + "Z", "to": t1[:23] + "Z"}, "c3")
    check([c["seq"] for c in ranged["changes"]][:3] == seqs1[1:4] or ranged["changes"][0]["seq"] >= seqs1[0],
          f"{ranged}")
    still = ask_history(run, sub, {"name": "still"}, "c4")
    check(len(still["changes"]) == 1 and still["changes"][0]["values"] == [7], f"a still variable: {still}")
    for n, (request, detail) in enumerate([
            ({"name": "nosuch"}, "no variable is named"),
            ({"name": "a", "from": "yesterday"}, "not an ISO 8601 time"),
            ({"name": "a", "max": 0}, "\"max\" must be"),
            ({"name": "a", "max": 10001}, "\"max\" must be"),
            ({"name": "a", "from": -1}, "sequence number"),
            ({"name": "a", "colour": 1}, "unknown key"),
            ({"max": 3, "id": "x"}, "\"name\""),
    ]):
        r = ask_history(run, sub, request, f"bad-{n}")
        check(r["status"] == "refused" and detail in r["detail"], f"{request}: {r}")
    check(ask_history(run, sub, {"max": 3, "id": "x"}, "bad-id")["id"] == "x", "the id of a refused request")
    check(gw.stop() == 0, "exit status")
    # Without a history every request is refused, saying why.
    gw2 = run.gateway(sim, name="nohist")
    r = ask_history(run, sub, {"name": "a"}, "nohist")
    check(r["status"] == "refused" and "--history" in r["detail"], f"{r}")
    gw2.stop()


def scenario_page_cut(run):
    run.broker.stop()
    run.broker = Broker(os.path.join(run.work, "small"), max_packet=False, extra=["max_packet_size 2048"])
    run.broker.start()
    sim = run.sim()
    gw = run.gateway(sim, *run.history())
    sub = run.subscriber(PREFIX + "/history/result")
    # Kept well beyond the 150 changes read: every page read is then cut by
    # the packet's size, never short because the history ends there.
    wait_until(lambda: gw.stats().get("cycles", 0) >= 600, 60, "600 passes")
    time.sleep(0.5)  # committed: the store writes out every 50 ms
    rows, start, pages = [], 0, 0
    while len(rows) < 150:
        r = ask_history(run, sub, {"name": "a", "from": start, "max": 100}, f"cut-{pages}")
        pages += 1
        check(r["cut"] is True and 0 < len(r["changes"]) < 100 and len(json.dumps(r, separators=(",", ":"))) < 2048, f"{r}")
        rows += r["changes"]
        start = r["next"]
    seqs = [c["seq"] for c in rows]
    check(seqs == sorted(set(seqs)), "pages go on where the cut one ended")
    gw.stop()


def scenario_bound_gap(run):
    # Paced as a real line: the store keeps up, and its bound does the dropping.
    sim = run.sim("--animate", "D0:200", "--baud", "115200")
    many = {"variables": [{"address": f"D{i}", "label": f"n{i}"} for i in range(200)]}
    vars_file = run.write_json("many.json", many)
    path = os.path.join(run.work, "history.sqlite")
    gw = run.start(Gateway(run.args.host, run.args.library, sim.pty, run.broker, run.work, PREFIX, "--vars",
                           vars_file, "--history", path, "--history-max-mb", "1"))
    gw.err.wait_for(r"mqtt: connected", 30)
    consumer = run.consumer(PREFIX + "/changes/n5")
    wait_until(lambda: consumer.count() >= 5, 30, "live changes")
    consumer.stop()
    run.broker.stop()
    gw.err.wait_for(r"mqtt: connection to the broker lost", 20)
    # Until the bound has dropped the oldest of what the outage made.
    def highest(sql):
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
        try:
            return db.execute(sql).fetchone()[0] or 0
        except sqlite3.Error:
            return 0
        finally:
            db.close()
    time.sleep(0.5)
    at_loss = highest("SELECT max(seq) FROM changes")
    wait_until(lambda: highest("SELECT max(to_seq) FROM gaps WHERE reason = 'bound'") > at_loss + 1000, 180,
               "the size bound dropping changes made during the outage")
    run.broker.start()
    gw.err.wait_for(r"mqtt: connected again", 30)
    consumer = run.consumer(PREFIX + "/changes/n5")
    gap = consumer.wait_for(lambda m: "dropped" in m.payload, 60, "the gap told").json()
    check(gap["dropped"] == gap["to"] - gap["from"] + 1 > 0, f"{gap}")
    after = consumer.wait_for(lambda m: '"seq"' in m.payload and m.json()["seq"] > gap["to"], 60,
                              "the changes after the gap").json()
    check(after.get("replayed") is True, f"{after}")
    metrics = run.start(Subscriber(run.broker, PREFIX + "/metrics")).wait_for(
        lambda m: m.json().get("history", {}).get("gaps_told", 0) > 0, 30, "the gap told in the metrics").json()
    check(metrics["history"]["dropped"] > 0, f"{metrics}")
    gw.stop()
    check(int(gw.mqtt_summary().get("history_dropped", 0)) > 0, f"summary: {gw.mqtt_summary()}")


def varint(b, i):
    n = shift = 0
    while True:
        c = b[i]
        i += 1
        n |= (c & 0x7F) << shift
        shift += 7
        if c < 0x80:
            return n, i


def unpack(name, seq, us, packed):
    """(seq, name, read_us, value) of each change of one packed row of the SQLite history (docs/HISTORY.md)."""
    out, i = [], 0
    while i < len(packed):
        step, i = varint(packed, i)
        seq += step
        d, i = varint(packed, i)
        us += (d >> 1) ^ -(d & 1)
        i += 1  # the quality
        n, i = varint(packed, i)
        i += n  # the raw words
        n, i = varint(packed, i)
        out.append((seq, name, us, packed[i:i + n].decode()))
        i += n
    return out


def scenario_killed(run):
    sim = run.sim()
    path = os.path.join(run.work, "history.sqlite")
    gw = run.gateway(sim, "--history", path)
    wait_until(lambda: gw.stats().get("cycles", 0) >= 50, 30, "50 passes")

    def committed():
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
        try:
            rows = db.execute("SELECT name, first_seq, first_us, packed FROM changes").fetchall()
        finally:
            db.close()
        return sorted(c for row in rows for c in unpack(*row))
    time.sleep(0.5)
    gw.proc.send_signal(signal.SIGKILL)
    gw.proc.wait(10)
    before = committed()
    check(len(before) > 50, f"only {len(before)} committed")
    gw2 = run.gateway(sim, "--history", path, name="again")
    sub = run.subscriber(PREFIX + "/changes/a")
    first = sub.wait_for(lambda m: True, 30, "a change after the restart").json()
    check(first["seq"] > before[-1][0], f"the sequence goes on: {first['seq']} after {before[-1][0]}")
    check(gw2.stop() == 0, "exit status")
    after = committed()
    check(after[:len(before)] == before, "a record committed before the kill is gone or changed")
    seqs = [r[0] for r in after]
    check(len(seqs) == len(set(seqs)), "a sequence number twice")


def scenario_writes_and_outages(run):
    # Beside the changes, the history keeps every write's result, by its id,
    # and the broker's outage with its time.
    sim = run.sim()
    path = os.path.join(run.work, "history.sqlite")
    vars_file = run.write_json("writable.json", {"variables": [{"address": "D100", "label": "a"},
                                                               {"address": "D300", "label": "sp", "writable": True}]})
    gw = run.start(Gateway(run.args.host, run.args.library, sim.pty, run.broker, run.work, PREFIX, "--vars",
                           vars_file, "--history", path))
    gw.err.wait_for(r"mqtt: connected", 30)
    results = run.subscriber(PREFIX + "/result/#")
    for payload, status in (('{"values":[42],"id":"w-1"}', "done"), ('{"values":[70000],"id":"w-2"}', "refused")):
        publish(run.broker, PREFIX + "/set/sp", payload)
        r = results.wait_for(lambda m, p=payload: m.json().get("id") == json.loads(p)["id"], 20, payload).json()
        check(r["status"] == status, f"{payload}: {r}")
    down = time.time()
    run.broker.stop()
    gw.err.wait_for(r"mqtt: connection to the broker lost", 20)
    time.sleep(1)
    run.broker.start()
    gw.err.wait_for(r"mqtt: connected again", 30)
    up = time.time()
    check(gw.stop() == 0, "exit status")
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        writes = db.execute("SELECT client, outcome, request FROM writes ORDER BY at_us").fetchall()
        outages = db.execute("SELECT what, from_us, to_us FROM outages").fetchall()
    finally:
        db.close()
    check([(w[0], w[1]) for w in writes] == [("w-1", "done"), ("w-2", "refused")] and all(w[2] for w in writes),
          f"the writes kept: {writes}")
    # (one before the first connection may be kept too: it ended before the stop)
    broker = [o for o in outages if o[0] == "broker" and o[2] / 1e6 > down]
    check(len(broker) == 1 and down - 0.5 <= broker[0][1] / 1e6 and broker[0][2] / 1e6 <= up + 0.5
          and broker[0][2] - broker[0][1] >= 900_000, f"the broker's outage ({down:.3f} to {up:.3f}) kept as: {outages}")


def scenario_without_mqtt(run):
    r = subprocess.run([run.args.host, "--library", run.args.library, "--simulate", "--var", "D100",
                        "--history", os.path.join(run.work, "h.sqlite"), "--cycles", "1"], capture_output=True, text=True,
                       timeout=60)
    check(r.returncode == 2 and "--mqtt" in r.stderr, f"{r.returncode}: {r.stderr}")
    r = subprocess.run([run.args.host, "--library", run.args.library, "--simulate", "--var", "D100", "--mqtt",
                        run.broker.url(), "--history", "/nonexistent/dir/h.sqlite", "--cycles", "1"], capture_output=True, text=True,
                       timeout=60)
    check(r.returncode == 2 and "history" in r.stderr.lower(), f"{r.returncode}: {r.stderr}")


SCENARIOS = scenarios_in(globals())

if __name__ == "__main__":
    sys.exit(run_scenarios(SCENARIOS, "mqtt forward", add_program_arguments, context=Run))
