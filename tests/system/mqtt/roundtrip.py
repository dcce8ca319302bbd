#!/usr/bin/env python3
"""The round trip of a write through the gateway: from the operator's
publish on set/ to its result arriving at the operator, with the broker's
set_tcp_nodelay off and on. A figure for the README's broker configuration,
not a test: it times, and timing belongs to no test.

    roundtrip.py --host H --sim S --library L --work DIR [--writes N]

One mosquitto_pub -l stays connected and publishes each line as it is
written to it; one mosquitto_sub stamps each result as it arrives (%U, the
same wall clock): no process start is in the figure.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import Broker, Simulator, add_program_arguments  # noqa: E402
from mqttkit import Gateway, Subscriber  # noqa: E402

PREFIX = "ostrevan/roundtrip"


def one_setting(a, nodelay):
    work = os.path.join(a.work, "nodelay-" + ("on" if nodelay else "off"))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    broker = Broker(os.path.join(work, "broker"), auth=False,
                    extra=["set_tcp_nodelay " + ("true" if nodelay else "false")])
    broker.start()
    sim = Simulator(a.sim, work=work)
    vars_file = os.path.join(work, "vars.json")
    with open(vars_file, "w") as f:
        f.write('{"variables":[{"address":"D200","label":"setpoint","writable":true}]}')
    gw = Gateway(a.host, a.library, sim.pty, broker, work, PREFIX, "--vars", vars_file, user=None,
                 view=("--quiet",))
    gw.err.wait_for(r"mqtt: connected", 30)
    sub = Subscriber(broker, PREFIX + "/result/setpoint")
    pub = subprocess.Popen(["mosquitto_pub"] + broker.client_args() + ["-t", PREFIX + "/set/setpoint", "-q", "1",
                                                                       "-l"], stdin=subprocess.PIPE, text=True)
    time.sleep(1.0)
    trips = []
    try:
        for i in range(a.writes):
            n = sub.count()
            t0 = time.time()
            pub.stdin.write('{"values":[%d],"id":"rt-%d"}\n' % (i % 1000, i))
            pub.stdin.flush()
            m = sub.wait_for(lambda m, i=i: f'"rt-{i}"' in m.payload, 10, f"result rt-{i}", start=n)
            trips.append((m.at - t0) * 1000)
            time.sleep(0.02)
    finally:
        pub.stdin.close()
        pub.wait(10)
        sub.stop()
        gw.stop()
        sim.stop()
        broker.stop()
    return trips


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_program_arguments(ap)
    ap.add_argument("--writes", type=int, default=100)
    a = ap.parse_args()
    for nodelay in (False, True):
        t = one_setting(a, nodelay)
        print(f"set_tcp_nodelay {'true ' if nodelay else 'false'}: write round trip "
              f"median {statistics.median(t):.1f} ms, p90 {sorted(t)[int(0.9 * (len(t) - 1))]:.1f} ms over {len(t)} writes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
