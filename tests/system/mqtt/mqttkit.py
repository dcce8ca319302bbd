"""What the gateway's tests, its soak and its benchmark share beside the
harness: the host as a gateway, and subscribers and publishers made of the
Debian mosquitto clients, all started here and stopped by process id."""
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import GATEWAY_USER, OPERATOR_USER, SANITIZER_REPORT, Failure, stop_process  # noqa: E402


def rss_kb(pid):
    """The resident memory of a process, in kB."""
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


class Lines:
    """The lines a process writes to one of its pipes, as they come."""

    def __init__(self, stream):
        self.lines = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for line in stream:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait_for(self, pattern, timeout, start=0):
        rx = re.compile(pattern)
        deadline = time.time() + timeout
        with self.cond:
            while True:
                for i in range(start, len(self.lines)):
                    if rx.search(self.lines[i]):
                        return self.lines[i]
                left = deadline - time.time()
                if left <= 0:
                    raise Failure(f"no line matching {pattern!r} within {timeout} s; last lines:\n"
                                  + "\n".join(self.lines[-15:]))
                self.cond.wait(left)

    def text(self):
        with self.cond:
            return "\n".join(self.lines)


class Gateway:
    """ostrevan-host as a gateway on the simulator's pty."""

    def __init__(self, host, library, pty, broker, work, prefix, *extra, user=GATEWAY_USER, name="host", url=None,
                 view=("--json", "--refresh-ms", "200"), protocol=None):
        self.args = [host, "--library", library, "--port", pty, "--mqtt", url or broker.url(), "--mqtt-prefix", prefix,
                     "--timeout-ms", "300", "--mqtt-metrics-s", "1"] + list(view)
        if protocol:
            self.args += ["--mqtt-protocol", protocol]
        if broker.auth and user:
            self.args += ["--mqtt-user", user, "--mqtt-password-file", broker.password_file(user)]
        self.args += list(extra)
        self.log = os.path.join(work, f"{name}.stderr")
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.out = Lines(self.proc.stdout)
        self.err = Lines(self.proc.stderr)

    def snapshots(self):
        snaps = []
        for line in self.out.text().splitlines():
            if line.startswith("{") and '"snapshot"' in line:
                try:
                    snaps.append(json.loads(line))
                except ValueError:
                    pass
        return snaps

    def stats(self):
        snaps = self.snapshots()
        return snaps[-1]["stats"] if snaps else {}

    def stop(self, sig=signal.SIGTERM, timeout=30):
        if not stop_process(self.proc, timeout, sig):
            raise Failure("the host did not stop within %d s" % timeout)
        self.out.thread.join(5)
        self.err.thread.join(5)
        with open(self.log, "w") as f:
            f.write(self.err.text() + "\n")
        report = SANITIZER_REPORT.search(self.err.text())
        if report:
            raise Failure("a sanitizer report from the host:\n" + self.err.text()[report.start():][:4000])
        return self.proc.returncode

    def stop_when_done(self, timeout=30):
        """The exit status of a host expected to end by itself."""
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"the host did not end by itself within {timeout} s:\n" + self.err.text()[-3000:])
        return self.stop()

    def summary(self):
        m = re.search(r"^ostrevan-host: exchanges=.*$", self.err.text(), re.M)
        return dict(re.findall(r"([\w/]+)=([-\d.]+)", m.group(0))) if m else {}

    def mqtt_summary(self):
        m = re.search(r"^ostrevan-host: mqtt: requests=.*$", self.err.text(), re.M)
        return {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", m.group(0))} if m else {}


class Message:
    __slots__ = ("at", "topic", "retained", "correlation", "payload")

    def __init__(self, at, topic, retained, correlation, payload):
        self.at, self.topic, self.retained, self.correlation, self.payload = at, topic, retained, correlation, payload

    def json(self):
        return json.loads(self.payload)

    def __repr__(self):
        return f"{self.topic} {'(retained) ' if self.retained else ''}{self.payload}"


class Subscriber:
    """mosquitto_sub on topic, every message with the time it arrived."""

    def __init__(self, broker, topic, user=None, qos=1, client_id=None, clean=True):
        args = ["mosquitto_sub"] + broker.client_args(user) + ["-t", topic, "-q", str(qos),
                                                               "-F", "%U\t%t\t%r\t%D\t%p"]
        if client_id:
            args += ["-i", client_id]
        if not clean:
            args += ["-c", "-x", "3600"]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=broker.client_env(user), errors="replace")
        self.messages = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.proc.stdout:
            parts = line.rstrip("\n").split("\t", 4)
            if len(parts) != 5:
                continue
            m = Message(float(parts[0]), parts[1], parts[2] == "1", parts[3], parts[4])
            with self.cond:
                self.messages.append(m)
                self.cond.notify_all()

    def wait_for(self, predicate, timeout, what, start=0):
        deadline = time.time() + timeout
        with self.cond:
            while True:
                for m in self.messages[start:]:
                    if predicate(m):
                        return m
                left = deadline - time.time()
                if left <= 0:
                    raise Failure(f"no message {what} within {timeout} s; last ones:\n"
                                  + "\n".join(map(repr, self.messages[-10:])))
                self.cond.wait(left)

    def on(self, topic):
        with self.cond:
            return [m for m in self.messages if m.topic == topic]

    def count(self):
        with self.cond:
            return len(self.messages)

    def stop(self):
        stop_process(self.proc, 10)
        # What it printed before it ended is read to the end.
        self.thread.join(5)


def publish(broker, topic, payload, user=OPERATOR_USER, qos=1, correlation=None, retain=False):
    """One message with mosquitto_pub (MQTT 5); fails loudly if the broker refuses it."""
    args = ["mosquitto_pub"] + broker.client_args(user) + ["-t", topic, "-q", str(qos)]
    if isinstance(payload, (bytes, bytearray)):
        args += ["-s"]
        data = bytes(payload)
    else:
        args += ["-m", payload]
        data = None
    # A 3.1.1 client (a NATS broker's) has no properties to send it in.
    if correlation is not None and "mqttv311" not in args:
        args += ["-D", "publish", "correlation-data", correlation]
    if retain:
        args += ["-r"]
    r = subprocess.run(args, input=data, capture_output=True, env=broker.client_env(user), timeout=30)
    if r.returncode != 0 or b"failed" in r.stderr:
        raise Failure(f"mosquitto_pub {topic} failed ({r.returncode}): {r.stderr.decode(errors='replace')}")
