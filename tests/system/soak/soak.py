#!/usr/bin/env python3
"""Soak test: ostrevan-host against ostrevan-plcsim over a pseudo-terminal,
for tens of thousands of exchanges with faults injected into the replies,
while screens write values and read the image.

Host and simulator are separate processes. The simulator injects its faults
per reply for the first N requests and answers cleanly after them; the host
polls, lets its screens write fresh values for the first N exchanges, then
waits for every write's result and ends after a few passes answered in a
row. Then the books are balanced:

  1. both programs exited cleanly: no crash, no sanitizer report, no leak
     (the sanitizers' own exit status; run the programs of a sanitizer build);
  2. every polled value in the host's final image equals the simulator's
     memory;
  3. the simulator applied exactly the write frames the host sent, in the
     order they were sent; a write the host reported done was sent, a
     superseded one never; no write lost without a result; a newer value of
     a device never went out before an older one; the last value asked for
     a device is in the simulator's memory unless its write was lost by
     design (purged after a give-up, or given up itself);
  4. no value was shown good that the PLC did not hold: every value a read
     reply the driver accepted stored at a device is one the simulator held
     there while that read was under way (from its first try's request to the
     reply), by the simulator's history of its memory; every value the view
     showed "ok" in a snapshot is one the simulator held there from the first
     try of the last read accepted before the snapshot to the snapshot; no
     screen saw a value the PLC never held but one the host wrote there (the
     image carries a write from its frame on, shown as writing);
  4a. no write was reported done that the simulator did not apply: the last
     frame of every done write is one the simulator applied, and every frame
     the host sent was applied unless the simulator refused it;
  5. every reply the driver accepted that is not one well-formed answer to
     its request is traced, with the simulator's fault log, to what made it:
     a byte changed, a reply cut short, a late reply joined with the next, or
     a late answer to an earlier request. These are the limits of the check
     code and of a driver that does not look at the sequence byte: they are
     counted, harmless (the driver stores what the clean reply would have
     given it) or harmful, and reported; one that nothing explains fails.

    soak.py --host H --sim S --library L --work DIR [--exchanges N] [--seed N] [--compact]

Prints the figures and writes them to DIR/figures.json.
"""
import argparse
import bisect
import json
import os
import random
import re
import subprocess
import sys
import time
from collections import Counter, defaultdict

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import SANITIZER_REPORT, Failure, Simulator, add_program_arguments  # noqa: E402

# Device types in the driver's numbering: name, bit device, base of the
# address. The simulator's own table (learn_devices), never the host's: the
# soak is the independent check of the host's notation.
DEVICES = []
TYPE_OF = {}


def learn_devices(sim):
    out = subprocess.run([sim, "--list-devices"], capture_output=True, text=True, check=True, timeout=30)
    table = sorted(json.loads(out.stdout), key=lambda d: d["type"])
    DEVICES[:] = [(d["name"], d["bit"], d["base"]) for d in table]
    TYPE_OF.clear()
    TYPE_OF.update({name: t for t, (name, _, _) in enumerate(DEVICES)})

# What a panel polls: several blocks of every kind of device. D300:3 and
# M2000:40 (DLE) and M4000:72 (compact, nine groups) are blocks whose request is
# exactly as long as its answer: their echo has the answer's length.
POLLED = ["D0:40", "D100:64", "D200:16", "W0:32", "TN0:16", "CN0:8", "Z0:10", "SW0:4",
          "M0:64", "X0:32", "Y0:16", "L0:16", "B0:32", "SB0:16", "TS0:16", "CS0:8",
          "D300:3", "M2000:40", "M4000:72"]
# What its screens write: most inside polled blocks, so that the image must
# show the host's values; some outside, seen only by the simulator.
WRITTEN = ["D10:4", "D204:2", "W8:3", "TN4:1", "M8:8", "Y0:4", "B10:2",
           "D1000:4", "W100:2", "M500:4"]

TRACE_LINE = re.compile(r"^\+[\d.]+ (TX|RX|--) (.*)$")
HEX_FRAME = re.compile(r"^\[(\d+)\] ")
ACCEPTED = re.compile(r"=> (Foreign)?Success\(\d+\)$")
READ_SUMMARY = re.compile(r"^(?:compact )?read (\S+) x(\d+)( points| groups)?")
RETRY = re.compile(r"^will be tried again")
# The faults of the line and of the PLC the simulator injects besides the
# old four, each a probability per request: its option, the soak's option.
LINE_FAULTS = [("lose-byte", "lose_byte"), ("insert-byte", "insert_byte"), ("duplicate-byte", "duplicate_byte"),
               ("echo", "echo"), ("refuse-write", "refuse_write"), ("refuse-read", "refuse_read"),
               ("double-ack", "double_ack"), ("extra-bytes", "extra_bytes")]


def parse_spec(spec):
    """"D100:5" -> (type, start, count)."""
    address, count = spec.split(":")
    name = max((n for n in TYPE_OF if address.startswith(n)), key=len)  # SB before S
    t = TYPE_OF[name]
    return t, int(address[len(name):], DEVICES[t][2]), int(count)


def devices_of(spec):
    t, start, count = parse_spec(spec)
    return [(t, start + i) for i in range(count)]


def make_memory(rng):
    """Distinct values at every word the soak touches, from 40000 up, far
    from the numbers the screens write (from 1 up); points at random. A value
    that lands at the wrong device cannot pass for the right one."""
    words, points = {}, {}
    serial = 40000
    for spec in POLLED + WRITTEN:
        for dev in devices_of(spec):
            if DEVICES[dev[0]][1]:
                points.setdefault(dev, rng.randrange(2))
            elif dev not in words:
                words[dev] = serial
                serial += 1
    initial = dict(words)
    initial.update(points)
    memory = {}
    for (t, n), v in sorted(initial.items()):
        name, _, base = DEVICES[t]
        memory[name + (format(n, "X") if base == 16 else str(n))] = v
    return initial, memory


def start_sim(args, work, memory_file):
    """The simulator with the soak's faults for its first exchanges; its
    memory at exit and what it applied, faulted and held go to work (sim-*)."""
    cmd = ["--memory", memory_file,
           "--drop", str(args.drop), "--corrupt", str(args.corrupt), "--late", str(args.late),
           "--late-ms", str(args.late_ms), "--truncate", str(args.truncate),
           "--faults-off-after", str(args.exchanges),
           "--fault-log", os.path.join(work, "sim-faults.jsonl"),
           "--history-log", os.path.join(work, "sim-history.jsonl")]
    for option, attr in LINE_FAULTS:
        cmd += ["--" + option, str(getattr(args, attr))]
    if args.seq_echo:
        cmd += ["--seq-echo", args.seq_echo]
    return Simulator(args.sim, *cmd, seed=args.seed, work=work)


def run_host(args, work, pty):
    cmd = [args.host, "--library", args.library, "--port", pty, "--timeout-ms", str(args.timeout_ms),
           "--json", "--refresh-ms", str(args.refresh_ms),
           "--screen-rate", str(args.screen_rate), "--screen-stop-after", str(args.exchanges),
           "--screen-read-ms", "2", "--settle-cycles", "2",
           "--report", os.path.join(work, "host-report.json"),
           "--trace-file", os.path.join(work, "host-trace.txt"),
           "--duration", str(args.max_seconds)]
    for spec in POLLED:
        cmd += ["--var", spec]
    for spec in WRITTEN:
        cmd += ["--screen-write", spec]
    if args.compact:
        cmd.append("--compact")
    if args.guard_ms is not None:
        cmd += ["--guard-ms", str(args.guard_ms)]
    print("$ " + " ".join(cmd), flush=True)
    # The view's snapshots go to a file: they are judged after the run.
    with open(os.path.join(work, "host-view.jsonl"), "w") as view:
        try:
            r = subprocess.run(cmd, stdout=view, stderr=subprocess.PIPE, text=True, timeout=args.max_seconds + 120)
        except subprocess.TimeoutExpired:
            raise Failure("the host did not end within %d s" % (args.max_seconds + 120))
    return r


def read_json_lines(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


# --- checks ------------------------------------------------------------------

def check_exits(host, sim_rc, sim_err, report, failures):
    # A host that gave up requests during the run says so with status 1; a
    # sanitizer's report is caught by its text whatever the status.
    gave_up = bool(report and report["summary"]["givenUp"])
    for name, rc, err in (("host", host.returncode, host.stderr), ("simulator", sim_rc, sim_err)):
        if rc != 0 and not (name == "host" and rc == 1 and gave_up):
            failures.append("%s exited with status %d" % (name, rc))
        m = SANITIZER_REPORT.search(err)
        if m:
            failures.append("%s: sanitizer report: %s" % (name, err[max(0, m.start() - 200):m.start() + 2000]))


def word_of(memory, t, n):
    return memory[DEVICES[t][0] + "0"][n]


def check_image(report, memory, failures):
    compared = 0
    for var in report["image"]:
        t, start = var["type"], var["start"]
        want = [int(word_of(memory, t, start + i)) for i in range(var["count"])]
        got = [v & 0xFFFF for v in var["values"]]
        compared += len(got)
        if got != want:
            bad = [i for i in range(len(want)) if i >= len(got) or got[i] != want[i]][:5]
            failures.append("image %s differs from the simulator at %s: image %s, simulator %s"
                            % (var["address"], bad, [got[i] if i < len(got) else None for i in bad],
                               [want[i] for i in bad]))
    return compared


def check_writes(report, log, memory, initial, exchanges, refused, faults_at, failures):
    writes = {w["id"]: w for w in report["writes"]}
    transmitted = report["transmitted"]
    figures = Counter(w["outcome"] for w in writes.values())

    # The simulator applied exactly what left the host, in the same order,
    # but for the frames it refused: frame i of the host's order is the i-th
    # write of the trace, whose exchange is the simulator's request.
    frames = [j for j, x in enumerate(exchanges, start=1) if x["write"]]
    if len(frames) != len(transmitted):
        failures.append("the host traced %d write frames and counted %d" % (len(frames), len(transmitted)))
    applied = {entry["request"]: entry for entry in log}
    applied_frames, last_frame = set(), {}
    for i, (j, wid) in enumerate(zip(frames, transmitted)):
        w, entry = writes.get(wid), applied.pop(j, None)
        last_frame[wid] = j
        if j in refused:
            if entry is not None:
                failures.append("write frame %d (request %d) was refused and yet applied: %s" % (i, j, entry))
            continue
        if w is None or entry is None or (entry["type"], entry["start"], entry["values"]) != (w["type"], w["start"], w["values"]):
            failures.append("write frame %d (request %d): the simulator applied %s, the host sent %s" % (i, j, entry, w))
            break
        applied_frames.add(j)
    if applied:
        failures.append("the simulator applied writes at requests the host did not trace as writes: %s"
                        % sorted(applied)[:5])
    figures["frames refused by the PLC"] = sum(1 for j in frames if j in refused)

    # A write reported done was applied: the frame whose acknowledgement ended
    # it, its last, is one the simulator applied.
    done_not_applied = [wid for wid, w in writes.items()
                        if w["outcome"] == "done" and last_frame.get(wid) not in applied_frames]
    # What the simulator did at the request of that last frame, and at the one before (a stray 06 is its answer).
    for wid in done_not_applied:
        j = last_frame.get(wid)
        figures["done but not applied: frame %s, the request before %s"
                % (fault_kinds(faults_at, j), fault_kinds(faults_at, j - 1 if j else None))] += 1
    for wid in done_not_applied[:10]:
        failures.append("write %d (%s) was reported done, but the simulator did not apply its last frame "
                        "(request %s)" % (wid, writes[wid]["write"], last_frame.get(wid)))
    figures["done but not applied"] = len(done_not_applied)

    sent = Counter(transmitted)
    # A write the PLC refused (an end code, compact 15) was sent; one the host refused never was.
    refused_by_plc = {wid for j, wid in zip(frames, transmitted) if j in refused}
    for w in writes.values():
        n, outcome = sent[w["id"]], w["outcome"]
        if outcome == "refused" and w["id"] in refused_by_plc:
            continue
        if n != w["framesSent"]:
            failures.append("write %d (%s): %d frames in the order, %d counted" % (w["id"], w["write"], n, w["framesSent"]))
        if outcome in ("done", "given-up") and n == 0:
            failures.append("write %d (%s) is %s but was never sent" % (w["id"], w["write"], outcome))
        if outcome in ("superseded", "queue-full", "refused") and n:
            failures.append("write %d (%s) is %s but was sent %d times" % (w["id"], w["write"], outcome, n))
        if outcome not in ("done", "given-up", "purged", "superseded", "queue-full", "refused"):
            failures.append("write %d (%s) ended without a result: %s" % (w["id"], w["write"], outcome))
    figures["purged after being sent"] = sum(1 for w in writes.values() if w["outcome"] == "purged" and sent[w["id"]])

    # A newer value of a device never goes out before an older one.
    last_sent = {}
    for wid in transmitted:
        w = writes[wid]
        key = (w["type"], w["start"], len(w["values"]))
        if last_sent.get(key, 0) > wid:
            failures.append("write %d (%s) was sent after the newer write %d" % (wid, w["write"], last_sent[key]))
            break
        last_sent[key] = wid

    # The last value asked for each device is what the simulator holds, unless
    # that write was lost by design; then the last one sent is.
    last_asked, last_applied = {}, {}
    for w in sorted(writes.values(), key=lambda w: w["id"]):
        for i, v in enumerate(w["values"]):
            last_asked[(w["type"], w["start"] + i)] = (w, v)
    for entry in log:
        for i, v in enumerate(entry["values"]):
            last_applied[(entry["type"], entry["start"] + i)] = v
    lost_last = 0
    for (t, n), (w, v) in sorted(last_asked.items()):
        held = word_of(memory, t, n)
        if w["outcome"] == "done":
            expected = v
        else:
            lost_last += 1
            expected = last_applied.get((t, n), initial[(t, n)])
        if held != expected:
            failures.append("%s%d holds %d, expected %d (last write %d %s, %s)"
                            % (DEVICES[t][0], n, held, expected, w["id"], w["write"], w["outcome"]))
    figures["devices whose last write was lost by design"] = lost_last
    return figures


class History:
    """What the simulator held at each device at each request: its memory at
    the start and every change with the request it counts from."""

    def __init__(self, initial, changes):
        self.initial = initial
        self.at = defaultdict(lambda: ([], []))  # device -> (requests, values), in order
        for c in changes:
            for i, v in enumerate(c["values"]):
                requests, values = self.at[(c["type"], c["start"] + i)]
                requests.append(c["request"])
                values.append(v)

    def value_at(self, dev, request):
        requests, values = self.at.get(dev, ((), ()))
        k = bisect.bisect_right(requests, request)
        return values[k - 1] if k else self.initial.get(dev, 0)

    def held(self, dev, value, first, last):
        """Whether dev held value at some request from first to last."""
        if self.value_at(dev, first) == value:
            return True
        requests, values = self.at.get(dev, ((), ()))
        lo, hi = bisect.bisect_right(requests, first), bisect.bisect_right(requests, last)
        return value in values[lo:hi]

    def ever(self, dev):
        return set(self.at.get(dev, ((), ()))[1]) | {self.initial.get(dev, 0)}


def fault_kinds(faults_at, request):
    f = faults_at.get(request)
    return "+".join(k for k in f["faults"] if k != "late") if f else "no fault"


def check_stored(exchanges, history, compact, faults_at, failures):
    """Every value an accepted read reply stored is one the simulator held at
    that device while the read was under way: from the request of its first
    try to the one whose reply was taken. Returns, per device, the exchanges
    of those reads with their first tries, and the figures."""
    reads = defaultdict(list)
    checked, wrong = 0, []
    for j, x in enumerate(exchanges, start=1):
        if not x["stored"] or x["reply"] is None:
            continue
        for dev, value in stored_values(x["request"], x["reply"], compact).items():
            checked += 1
            reads[dev].append((j, x["first"]))
            if not history.held(dev, value, x["first"], j):
                wrong.append((j, dev, value))
    by_fault = Counter(fault_kinds(faults_at, j) for j in sorted({j for j, _, _ in wrong}))
    for kinds, n in sorted(by_fault.items()):
        failures.append("%d accepted replies (%s) stored values the simulator did not hold" % (n, kinds))
    for j, dev, value in wrong[:10]:
        failures.append("exchange %d (%s) stored %d at %s%d, which the simulator did not hold there from request "
                        "%d to %d (it held %d)" % (j, exchanges[j - 1]["request"], value, DEVICES[dev[0]][0], dev[1],
                                                   exchanges[j - 1]["first"], j, history.value_at(dev, j)))
    if wrong:
        failures.append("%d values stored from accepted replies that the simulator did not hold" % len(wrong))
    return reads, checked, len(wrong), dict(by_fault)


def check_view(path, reads, history, written, failures):
    """Every value a snapshot of the view shows "ok" is one the simulator held
    at that device from the first try of the last read of it accepted by the
    snapshot (a write done since may have changed it) to the snapshot. A
    snapshot after N exchanges may be taken while the next is under way, so
    the window ends at N + 1."""
    snapshots, checked, wrong = 0, 0, []
    with open(path) as f:
        for line in f:
            try:
                snap = json.loads(line)
            except ValueError:
                continue
            if snap.get("kind") != "snapshot":
                continue
            snapshots += 1
            n = int(snap["stats"]["exchanges"])
            for var in snap["vars"]:
                if var["status"] != "ok":
                    continue
                t, start, _ = parse_spec(var["address"])
                for i, value in enumerate(var["values"]):
                    dev = (t, start + i)
                    value = int(value) & 0xFFFF
                    done = reads.get(dev, [])
                    k = bisect.bisect_right(done, (n + 1, float("inf")))
                    first = done[k - 1][1] if k else 0
                    checked += 1
                    if not history.held(dev, value, first, n + 1):
                        wrong.append((n, dev, value, first))
    # A value the host wrote there is a write shown good that the PLC had not
    # acknowledged (or never took); any other is a wrong value outright.
    classes = Counter("a value the host wrote there" if value in written[dev] else "no value the host wrote"
                      for _, dev, value, _ in wrong)
    for kind, n in sorted(classes.items()):
        failures.append("%d values shown ok that the simulator did not hold: %s" % (n, kind))
    for n, dev, value, first in wrong[:10]:
        failures.append("a snapshot after %d exchanges showed %s%d = %d ok, which the simulator did not hold there "
                        "from request %d on (it held %d)" % (n, DEVICES[dev[0]][0], dev[1], value, first,
                                                           history.value_at(dev, n)))
    return snapshots, checked, len(wrong), dict(classes)


def written_values(report):
    """{device: every value the host's writes carried there}."""
    written = defaultdict(set)
    for w in report["writes"]:
        for i, v in enumerate(w["values"]):
            written[(w["type"], w["start"] + i)].add(v)
    return written


def check_screens(report, history, written, failures):
    """Every value a screen saw in the image is one the PLC held there at some
    time, or one the host wrote there: the image carries a write from its
    frame on (the view shows it as writing until it is done)."""
    checked, only_written = 0, 0
    for var in report["image"]:
        t, start = var["type"], var["start"]
        for i, seen in enumerate(var.get("seen", [])):
            dev = (t, start + i)
            held = history.ever(dev)
            checked += len(seen)
            only_written += len((set(seen) - held) & written[dev])
            wrong = set(seen) - held - written[dev]
            if wrong:
                failures.append("a screen saw %s at %s%d, which neither the PLC held nor the host wrote there"
                                % (sorted(wrong)[:5], DEVICES[t][0], start + i))
    return checked, only_written


REPLY_HEAD = bytes.fromhex("1002" "0000FC000000111100FFFF0300000000" "0000" "1C080A08" "0000000000000000")
REPLY_COMMANDS = {b"\x84\x01", b"\x94\x01", b"\x94\x02"}


def undoubled(data):
    """Bytes with the driver's rule for doubled DLEs: 10 10 is one 10, a lone
    10 is kept."""
    out, pair = [], False
    for b in data:
        if b == 0x10 and pair:
            pair = False
            continue
        out.append(b)
        pair = b == 0x10
    return bytes(out)


def well_formed(reply):
    """One reply exactly as the simulator builds it, nothing more or less."""
    if len(reply) < 44 or reply[:32] != REPLY_HEAD or reply[32:34] not in REPLY_COMMANDS:
        return False
    if reply[34] == 0x10 or reply[36:40] != b"\0\0\0\0" or reply[-4:-2] != b"\x10\x03":
        return False
    data = reply[40:-4]
    i = 0
    while i < len(data):  # every DLE doubled
        if data[i] == 0x10:
            if i + 1 >= len(data) or data[i + 1] != 0x10:
                return False
            i += 1
        i += 1
    return reply[-2:] == b"%02X" % (sum(undoubled(reply[2:-4])) % 256)


def stored_data(reply):
    """The data the driver stores from a DLE-framed reply: the un-doubled
    payload (positions 2 to n - 5, the bytes its check code sums) from its
    39th byte on."""
    return undoubled(reply[2:-4])[38:]


def read_trace(path):
    """The host's trace as exchanges: exchange j sent the simulator's request
    j (checked by the caller against the simulator's count). Each holds the
    request's summary and sequence byte, and the bytes the driver judged."""
    exchanges = []
    retry = False  # the next request is another try of the last
    with open(path) as f:
        for line in f:
            m = TRACE_LINE.match(line.rstrip("\n"))
            if not m:
                continue
            kind, text = m.groups()
            if kind == "TX":
                summary = text.split("  ", 1)[1]
                seq = re.search(r" seq ([0-9A-F]{2})$", summary)
                request = summary[:seq.start()] if seq else summary
                request = re.sub(r" caller .*$", "", request)
                first = exchanges[-1]["first"] if retry and exchanges else len(exchanges) + 1
                exchanges.append({"request": request,
                                  "seq": int(seq.group(1), 16) if seq else -1,
                                  "write": bool(re.match(r"^(compact )?write ", request)),
                                  "first": first, "reply": None, "accepted": False, "stored": False})
                retry = False
            elif kind == "RX" and exchanges:
                h = HEX_FRAME.match(text)
                x = exchanges[-1]
                x["reply"] = bytes.fromhex("".join(text[h.end():].split(" ")[:int(h.group(1))]))
                accepted = ACCEPTED.search(text)
                x["accepted"] = bool(accepted)
                # A foreign reply stores nothing; a write's stores nothing.
                x["stored"] = bool(accepted) and not accepted.group(1) and not x["write"]
            elif kind == "--" and RETRY.match(text):
                retry = True
    return exchanges


def stored_values(request, reply, compact=False):
    """{(type, device): value} that the driver stores from reply for the read
    request the trace describes ("read D100 x64", "read M0 x64 points",
    "compact read D100 x64", "compact read M0 x8 groups")."""
    m = READ_SUMMARY.match(request)
    if not m:
        return {}
    name = max((n for n in TYPE_OF if m.group(1).startswith(n)), key=len)
    t = TYPE_OF[name]
    start = int(m.group(1)[len(name):], DEVICES[t][2])
    count = int(m.group(2))
    out = {}
    if compact:
        # Length byte, then two bytes an 8-point group or four a word, low byte first.
        unit = 2 if DEVICES[t][1] else 4
        for k in range(min(count, (len(reply) - 1) // unit)):
            lo, hi = reply[1 + unit * k], reply[2 + unit * k]
            if DEVICES[t][1]:
                for b in range(8):
                    out[(t, 8 * (start // 8 + k) + b)] = (lo >> b) & 1
            else:
                out[(t, start + k)] = lo | hi << 8
        return out
    data = stored_data(reply)
    if DEVICES[t][1]:
        first = start // 8
        for i, byte in enumerate(data[:2 * ((count + 15) // 16)]):
            for k in range(8):
                out[(t, 8 * (first + i) + k)] = (byte >> k) & 1
    else:
        for k in range(min(count, len(data) // 2)):
            out[(t, start + k)] = data[2 * k] | data[2 * k + 1] << 8
    return out


def count_accepted_faults(faults, exchanges, failures):
    """Every reply the driver accepted is looked at.

    One that is not a single well-formed reply got past the check code: it is
    traced to the fault that made it (a byte changed, a reply cut short, a late
    one joined with the next) and is harmful when the driver stores other data
    from it than from the clean reply. A well-formed one with another request's
    sequence byte is a late answer taken for this request: harmful when it
    carries read data for another read. Both are limits of the design (a sum
    check of one byte, no look at the sequence byte): they are counted, not
    failures, and what such a reply stored is returned, so that a screen
    showing it is explained. An accepted reply that no injected fault explains
    is a failure."""
    by_request = {f["request"]: f for f in faults}
    figures, explained = Counter(), defaultdict(set)
    for f in faults:
        for kind in f["faults"]:
            figures["injected " + kind] += 1

    def harmful(x, reply):
        for dev, value in stored_values(x["request"], reply).items():
            explained[dev].add(value)

    by_seq = {}
    for j, x in enumerate(exchanges, start=1):
        if x["seq"] >= 0:
            by_seq[x["seq"]] = x["request"]
        reply = x["reply"]
        if not x["accepted"] or reply is None:
            continue
        if well_formed(reply):
            if reply[34] == x["seq"] or (x["seq"] == 0x10 and reply[34] == 0):
                continue
            answered = by_seq.get(reply[34])
            if answered == x["request"]:
                figures["late reply taken for a later try of its request"] += 1
            elif x["request"].startswith("write"):
                figures["late reply taken as a write's acknowledgement"] += 1
            elif reply[32] == 0x94:
                figures["late write acknowledgement taken for a read (nothing stored)"] += 1
            else:
                figures["late read reply taken for another read, HARMFUL"] += 1
                harmful(x, reply)
            continue
        fault = by_request.get(j)
        if fault and bytes.fromhex(fault["sent"]) == reply:
            if fault.get("corrupt"):
                cause = "corrupted at byte %d" % fault["corrupt"]["at"]
            else:
                cause = "+".join(k for k in fault["faults"] if k != "late")
            clean = bytes.fromhex(fault["clean"])
        else:
            # Bytes of an earlier reply that came after its time-out (a late
            # fault, or a loaded machine), then the next reply.
            joined = any(reply[i - 4:i - 2] == b"\x10\x03" and reply[i:i + 2] == b"\x10\x02"
                         for i in range(4, len(reply) - 1))
            late = [by_request[k] for k in (j - 1, j - 2, j - 3) if k in by_request and by_request[k]["sent"]
                    and reply.startswith(bytes.fromhex(by_request[k]["sent"]))]
            if not joined and not late:
                failures.append("exchange %d (%s) accepted %s, which no injected fault explains"
                                % (j, x["request"], reply.hex(" ")))
                continue
            kinds = "+".join(k for k in late[0]["faults"] if k != "late") if late else ""
            cause = "%s reply%s joined with the next" % ("late" if late else "stale",
                                                          " (%s)" % kinds if kinds else "")
            # This request's own reply ends the bytes, unless it was faulted too.
            tail = [reply[i:] for i in range(len(reply)) if reply[i:i + 2] == b"\x10\x02" and well_formed(reply[i:])]
            clean = bytes.fromhex(fault["clean"]) if fault else (tail[-1] if tail else None)
        # A write's reply stores nothing: only its acknowledgement was false.
        harmless = x["request"].startswith("write") or (clean is not None and stored_data(reply) == stored_data(clean))
        figures["accepted: %s, %s" % (cause, "harmless" if harmless else "HARMFUL")] += 1
        if not harmless:
            harmful(x, reply)
    return figures, explained


# --- main ----------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_program_arguments(ap)
    ap.add_argument("--exchanges", type=int, default=20000, help="exchanges with faults (default 20000)")
    ap.add_argument("--seed", type=int, default=1, help="seed of the simulator's faults (default 1)")
    ap.add_argument("--timeout-ms", type=int, default=30, help="the host's reply time-out (default 30)")
    ap.add_argument("--drop", type=float, default=0.01)
    ap.add_argument("--corrupt", type=float, default=0.01)
    ap.add_argument("--late", type=float, default=0.005)
    ap.add_argument("--late-ms", type=int, default=80, help="delay of a late reply, past the time-out")
    ap.add_argument("--truncate", type=float, default=0.005)
    for option, attr in LINE_FAULTS:
        ap.add_argument("--" + option, dest=attr, type=float, default=0.01,
                        help="probability of the simulator's --%s (default 0.01)" % option)
    ap.add_argument("--seq-echo", default="", help="the simulator's --seq-echo MODE (default: it echoes)")
    ap.add_argument("--compact", action="store_true", help="compact frames instead of DLE-framed ones")
    ap.add_argument("--guard-ms", type=int, default=None,
                    help="the host's quiet wait after a failure (default: the host's own; with --compact, "
                         "--late-ms, so that time-out plus wait outlast a late reply as the README asks)")
    ap.add_argument("--refresh-ms", type=int, default=50, help="period of the view's snapshots (default 50)")
    ap.add_argument("--judge-only", action="store_true",
                    help="run nothing: judge the files an earlier run left in --work (same seed and form)")
    ap.add_argument("--screen-rate", type=float, default=300, help="screen writes per second (default 300)")
    ap.add_argument("--max-seconds", type=int, default=0, help="bound of the host's run (default from --exchanges)")
    ap.add_argument("--max-rss-growth-kb", type=int, default=0,
                    help="fail when the host's resident memory grows more than this from 10,000 exchanges to "
                         "the end (a Release build; sanitizers keep freed memory in quarantine)")
    args = ap.parse_args()
    if args.guard_ms is None and args.compact:
        # A compact reply names no request: one later than the time-out plus
        # the quiet wait is, by design, the next request's answer (its first
        # try's 06 acknowledged a retry the PLC refused). Set the host up as
        # the README asks, so that the late replies die in the quiet wait.
        args.guard_ms = args.late_ms
    args.host, args.sim, args.library = (os.path.abspath(p) for p in (args.host, args.sim, args.library))
    learn_devices(args.sim)
    if args.max_seconds <= 0:
        args.max_seconds = 120 + args.exchanges // 50
    os.makedirs(args.work, exist_ok=True)
    print("soak: %d exchanges with faults, seed %d, %s frames"
          % (args.exchanges, args.seed, "compact" if args.compact else "DLE"), flush=True)

    initial, memory_json = make_memory(random.Random(args.seed))
    memory_file = os.path.join(args.work, "sim-memory.json")
    with open(memory_file, "w") as f:
        json.dump(memory_json, f)

    started = time.time()
    if args.judge_only:
        host, sim_rc, sim_err = None, 0, ""
    else:
        sim = start_sim(args, args.work, memory_file)
        try:
            host = run_host(args, args.work, sim.pty)
        finally:
            sim_rc, sim_err = sim.stop(), sim.stderr
        sys.stderr.write(host.stderr[-3000:])
        sys.stderr.write(sim_err[-1000:])
    elapsed = time.time() - started

    failures = []
    report_path = os.path.join(args.work, "host-report.json")
    report = None
    if os.path.exists(report_path):
        with open(report_path) as f:
            report = json.load(f)
    if host is not None:
        check_exits(host, sim_rc, sim_err, report, failures)
    if report is None:
        raise Failure("; ".join(["the host wrote no report"] + failures))
    with open(os.path.join(args.work, "sim-dump.json")) as f:
        dump = json.load(f)
    memory, counters = dump["memory"], dump["counters"]
    log = read_json_lines(os.path.join(args.work, "sim-writes.jsonl"))
    faults = read_json_lines(os.path.join(args.work, "sim-faults.jsonl"))
    history = History(initial, read_json_lines(os.path.join(args.work, "sim-history.jsonl")))
    refused = {f["request"] for f in faults if "refuse" in f["faults"]}

    failures += ["host: " + a for a in report["anomalies"]]
    if report["fatal"]:
        failures.append("host: " + report["fatal"])
    s = report["summary"]
    if s["exchanges"] < args.exchanges:
        failures.append("only %d exchanges, %d asked for" % (s["exchanges"], args.exchanges))
    if s["settledCycles"] < 2:
        failures.append("the line never settled: %d answered passes at the end" % s["settledCycles"])
    if counters["badRequests"] or counters["discardedBytes"]:
        failures.append("the simulator refused %d requests and discarded %d bytes"
                        % (counters["badRequests"], counters["discardedBytes"]))
    if any(f["request"] > args.exchanges for f in faults):
        failures.append("faults after the faulty phase")

    values_compared = check_image(report, memory, failures)
    exchanges = read_trace(os.path.join(args.work, "host-trace.txt"))
    if len(exchanges) != counters["requests"]:
        failures.append("the host traced %d requests, the simulator counted %d" % (len(exchanges), counters["requests"]))
    faults_at = {f["request"]: f for f in faults}
    write_figures = check_writes(report, log, memory, initial, exchanges, refused, faults_at, failures)
    # The accounting of accepted replies reads DLE frames; in both forms every
    # value stored and shown is judged against the simulator's history.
    fault_figures, _ = count_accepted_faults(faults, exchanges, failures) if not args.compact else (Counter(), None)
    reads, stored_checked, stored_wrong, stored_by_fault = check_stored(exchanges, history, args.compact,
                                                                        faults_at, failures)
    written = written_values(report)
    snapshots, shown_checked, shown_wrong, shown_classes = check_view(
        os.path.join(args.work, "host-view.jsonl"), reads, history, written, failures)
    screen_values, only_written = check_screens(report, history, written, failures)

    # Late replies: never stored at another block, never a write's acknowledgement.
    for kind in ("late reply taken as a write's acknowledgement", "late read reply taken for another read, HARMFUL"):
        if fault_figures.get(kind):
            failures.append("%d times: %s" % (fault_figures[kind], kind))
    rss = {int(k): v for k, v in s.get("rssKbAtExchanges", {}).items()}
    rss_growth = (rss[max(rss)] - rss[10000]) if 10000 in rss and len(rss) > 1 else None
    if args.max_rss_growth_kb and (rss_growth is None or rss_growth > args.max_rss_growth_kb):
        failures.append("resident memory from 10,000 exchanges to the end: %s (at most %d kB wanted)"
                        % (rss, args.max_rss_growth_kb))

    corrupted = counters["corrupted"]
    accepted_corrupt = sum(v for k, v in fault_figures.items() if k.startswith("accepted: corrupted"))
    harmful = sum(v for k, v in fault_figures.items() if k.endswith("HARMFUL"))
    figures = {
        "seed": args.seed,
        "exchanges": s["exchanges"],
        "exchangesWithFaults": args.exchanges,
        "elapsedS": round(elapsed, 1),
        "hostFailures": s["failures"], "hostRetries": s["retries"], "hostGivenUp": s["givenUp"],
        "frames": "compact" if args.compact else "DLE",
        "faultsInjected": {k: counters[k] for k in ("dropped", "corrupted", "late", "truncated", "lost", "inserted",
                                                     "duplicated", "echoed", "refused", "doubleAcks", "extras")},
        "valuesStoredChecked": stored_checked,
        "valuesStoredNotHeld": stored_wrong,
        "repliesStoringValuesNotHeldByFault": stored_by_fault,
        "viewSnapshots": snapshots,
        "valuesShownOkChecked": shown_checked,
        "valuesShownOkNotHeld": shown_wrong,
        "valuesShownOkNotHeldByClass": shown_classes,
        "writesDoneNotApplied": write_figures["done but not applied"],
        "valuesCompared": values_compared,
        "screenReads": s["screenReads"],
        "distinctScreenValuesChecked": screen_values,
        "screenValuesOnlyWrittenNeverHeld": only_written,
        "writesSubmitted": len(report["writes"]),
        "writeFramesSent": len(report["transmitted"]),
        "writesApplied": len(log),
        "writeOutcomes": dict(write_figures),
        "replies": dict(fault_figures),
        "corruptedAccepted": accepted_corrupt,
        "acceptedHarmful": harmful,
        "corruptedAcceptedRate": round(accepted_corrupt / corrupted, 4) if corrupted else 0.0,
        "lateRepliesDroppedByTheHost": s.get("staleReplies", 0),
        "quietWaitsAfterFailures": s.get("guardWaits", 0),
        "bytesDiscardedInQuietWaits": s.get("guardDiscardedBytes", 0),
        "floods": s.get("floods", 0),
        "hostRssKbAtExchanges": rss,
        "hostRssGrowthKbFrom10k": rss_growth,
        "failures": failures,
    }
    with open(os.path.join(args.work, "figures.json"), "w") as f:
        json.dump(figures, f, indent=2, sort_keys=True)

    print("soak figures (seed %d, %.1f s):" % (args.seed, elapsed))
    for key, value in figures.items():
        if key != "failures":
            print("  %-38s %s" % (key, value))
    if failures:
        print("SOAK FAILED:")
        for f in failures[:30]:
            print("  - " + f)
        return 1
    print("soak: passed")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as e:
        print("SOAK FAILED: %s" % e)
        sys.exit(1)
