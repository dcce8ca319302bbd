#!/usr/bin/env python3
"""Eight lines on one machine, as the template unit runs them: eight
ostrevan-plcsim on eight pseudo-terminals paced at 115,200 baud, eight
ostrevan-host processes each a gateway on one line under a prefix of its own
(ostrevan/line1 .. ostrevan/line8), one mosquitto started here. A line whose
PLC stops (its simulator SIGSTOPped) must slow no other line, and must come
back by itself when its PLC does.

    lines.py SCENARIO --host H --sim S --library L --work DIR
    lines.py --list

bench/lines_bench.py starts its lines with start_lines() below.
"""
import json
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import Broker, Context, Simulator, add_program_arguments, check, run_scenarios, wait_until  # noqa: E402
from mqttkit import Gateway, Subscriber  # noqa: E402

LINES = 8
BAUD = 115200
# A counter that changes on every read, beside a full block of words: two
# exchanges a pass, about 20 ms of wire time at 115,200 baud.
VARIABLES = [{"address": "D0", "label": "counter"}, {"address": "D100", "count": 64, "label": "words"}]
# While a neighbour's PLC is stopped, a line keeps at least this share of the
# passes it completed before. One process serving all lines would lose most
# of them: each stopped exchange holds a loop for its time-out and retries.
KEPT_SHARE = 0.8
WINDOW_S = 4.0


def prefix_of(n):
    return f"ostrevan/line{n}"


class Line:
    """One line: its simulator (paced) and its gateway, a process each."""

    def __init__(self, n, sim_exe, host_exe, library, broker, work, variables, baud=BAUD, host_extra=(),
                 view=("--json", "--refresh-ms", "200"), protocol=None):
        self.n, self.prefix = n, prefix_of(n)
        self.stopped = False
        pace = ["--baud", str(baud)] if baud else []
        self.sim = Simulator(sim_exe, "--animate", "D0:1", *pace, work=work, name=f"sim-line{n}")
        vars_file = os.path.join(work, f"line{n}-vars.json")
        with open(vars_file, "w") as f:
            json.dump({"variables": variables}, f)
        self.gateway = Gateway(host_exe, library, self.sim.pty, broker, work, self.prefix, "--vars", vars_file,
                               *pace, *host_extra, name=f"host-line{n}", view=view, protocol=protocol)

    def pause(self):
        """The PLC stops answering: its simulator SIGSTOPped, its pty left open."""
        os.kill(self.sim.pid, signal.SIGSTOP)
        self.stopped = True

    def resume(self):
        os.kill(self.sim.pid, signal.SIGCONT)
        self.stopped = False

    def stop(self):
        if self.stopped:
            self.resume()  # a stopped process would only take SIGTERM once continued
        try:
            return self.gateway.stop()
        finally:
            self.sim.stop()


def start_lines(numbers, sim_exe, host_exe, library, broker, work, variables=VARIABLES, **kw):
    """The lines of these numbers, each connected to the broker; stopped
    again if one fails to start."""
    lines = []
    try:
        for n in numbers:
            lines.append(Line(n, sim_exe, host_exe, library, broker, work, variables, **kw))
        for line in lines:
            line.gateway.err.wait_for(r"mqtt: connected", 30)
    except BaseException:
        for line in lines:
            line.stop()
        raise
    return lines


class LinesRun(Context):
    """A scenario's broker (gateway user, ACL) and its lines, stopped at the end."""

    def __init__(self, args):
        super().__init__(args)
        self.broker = Broker(os.path.join(self.work, "broker"), auth=True)
        self.broker.start()
        self.lines = []

    def details(self):
        return "".join(f"\n--- line{line.n} host stderr:\n" + line.gateway.err.text()[-1500:]
                       for line in self.lines)

    def close(self):
        super().close()
        self.broker.stop()


def metrics_of(sub, line):
    """(arrival time, metrics) of a line's metrics messages so far."""
    return [(m.at, m.json()) for m in sub.on(f"{line.prefix}/metrics")]


def answered_rate(sub, line, t0, t1):
    """Passes answered a second between t0 and t1, from the line's metrics."""
    inside = [(at, m["cycles_answered"]) for at, m in metrics_of(sub, line) if t0 <= at <= t1]
    check(len(inside) >= 2, f"line{line.n}: {len(inside)} metrics messages in {t1 - t0:.1f} s")
    (ta, ca), (tb, cb) = inside[0], inside[-1]
    return (cb - ca) / (tb - ta)


def window(sub, lines):
    """Each line's passes answered a second over the next WINDOW_S seconds."""
    t0 = time.time()
    time.sleep(WINDOW_S)
    # The metrics message sent at the window's end is on its way.
    time.sleep(0.3)
    return {line.n: answered_rate(sub, line, t0, time.time()) for line in lines}


def last_counter(sub, line):
    seen = sub.on(f"{line.prefix}/value/counter")
    return seen[-1].json() if seen else None


def scenario_eight(run):
    sub = run.start(Subscriber(run.broker, "ostrevan/#"))
    run.lines = start_lines(range(1, LINES + 1), run.args.sim, run.args.host, run.args.library, run.broker, run.work)
    run.started.extend(run.lines)
    check(len({line.gateway.proc.pid for line in run.lines}) == LINES, "a host process for each line")
    for line in run.lines:
        wait_until(lambda line=line: any(m["cycles_answered"] > 0 for _, m in metrics_of(sub, line)), 20,
                   f"line{line.n}'s first answered passes")
    before = window(sub, run.lines)
    print("passes answered a second, all running: " + ", ".join(f"line{n} {r:.1f}" for n, r in before.items()))
    for n, rate in before.items():
        # Two exchanges of about 10 ms each at 115,200 baud: some 50 passes a second.
        check(rate > 20, f"line{n} answered only {rate:.1f} passes a second")

    victim = run.lines[2]
    others = [line for line in run.lines if line is not victim]
    out = victim.gateway.out
    seen = len(out.lines)
    victim.pause()
    out.wait_for(r'"kind":"station".*"state":"down"', 20, start=seen)
    wait_until(lambda: (last_counter(sub, victim) or {}).get("quality") == "failed", 20,
               f"line{victim.n}'s counter failed")
    during = window(sub, run.lines)
    print(f"passes answered a second, line{victim.n} stopped: "
          + ", ".join(f"line{n} {r:.1f}" for n, r in during.items()))
    check(during[victim.n] < 1, f"line{victim.n} answered {during[victim.n]:.1f} passes a second while stopped")
    lost = metrics_of(sub, victim)[-1][1]
    check(lost["given_up"] > 0, f"line{victim.n}'s metrics count no exchange given up: {lost}")
    for line in others:
        check(during[line.n] >= KEPT_SHARE * before[line.n],
              f"line{line.n} slowed while line{victim.n} was stopped: {during[line.n]:.1f} passes a second "
              f"against {before[line.n]:.1f}")
        check(last_counter(sub, line)["quality"] == "good", f"line{line.n}: {last_counter(sub, line)}")

    seen = len(out.lines)
    victim.resume()
    out.wait_for(r'"kind":"station".*"state":"back"', 20, start=seen)
    stalled_at = last_counter(sub, victim)["values"][0]

    def moving():
        v = last_counter(sub, victim)
        return v["quality"] == "good" and v["values"][0] != stalled_at
    wait_until(moving, 20, f"line{victim.n}'s counter good and moving again")
    after = window(sub, run.lines)
    print("passes answered a second, all running again: " + ", ".join(f"line{n} {r:.1f}" for n, r in after.items()))
    for line in run.lines:
        check(after[line.n] >= KEPT_SHARE * before[line.n],
              f"line{line.n} after line{victim.n} came back: {after[line.n]:.1f} passes a second against "
              f"{before[line.n]:.1f}")
    for line in run.lines:
        run.started.remove(line)
        # The stopped line's give-ups fail its run (status 1), and only its.
        status = line.stop()
        check(status == (1 if line is victim else 0), f"line{line.n}'s host exit status {status}")


SCENARIOS = {"eight": scenario_eight}


def main():
    return run_scenarios(SCENARIOS, "mqtt lines", add_program_arguments, LinesRun)


if __name__ == "__main__":
    sys.exit(main())
