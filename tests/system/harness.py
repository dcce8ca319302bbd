#!/usr/bin/env python3
"""What every system test of Ostrevan stands on: the real programs, started
here and stopped by process id.

    Failure, check, wait_until   a scenario fails by raising Failure
    stop_process(proc, seconds)  SIGTERM, then a kill when it has not ended in time
    free_port()                  a TCP port of 127.0.0.1 nobody listens on
    Simulator(program, ...)      ostrevan-plcsim on a pseudo-terminal of its own
    Broker(directory, ...)       the Debian mosquitto on 127.0.0.1 at a free port,
                                 with a configuration, passwords and an ACL made here
    run_scenarios(...)           the command line of a suite of scenarios:
                                 `SUITE --list` prints their names, one a line (CMake
                                 registers a test for each), `SUITE NAME OPTIONS...`
                                 runs one with a Context (its work directory, and
                                 what it started, stopped at its end)
    add_program_arguments(ap)    --host, --sim, --library and --work, each required
    SANITIZER_REPORT             what a sanitizer writes when it finds a fault

As a program (scripts/demo uses it):

    harness.py broker-config DIR [--port N] [--extra LINE]...   # writes DIR, prints the port
    harness.py client-env DIR USER                              # USER's client options, prints XDG_CONFIG_HOME
    harness.py free-port                                        # prints a free port of 127.0.0.1
"""
import argparse
import json
import os
import pwd
import re
import secrets
import select
import shutil
import signal
import socket
import subprocess
import sys
import time

# What a sanitizer build writes when it finds a fault (a leak, a race, a
# runtime error): a run whose standard error has it failed, whatever its status.
SANITIZER_REPORT = re.compile(r"(Address|Leak|Thread|Memory|UndefinedBehavior)Sanitizer|runtime error:")


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(predicate, timeout, what):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise Failure(f"timed out after {timeout} s waiting for {what}")


def stop_process(proc, timeout, sig=signal.SIGTERM):
    """Sends sig to a process still running, and kills it when it has not
    ended `timeout` seconds later; True when it ended before that."""
    if proc.poll() is None:
        proc.send_signal(sig)
    try:
        proc.wait(timeout=timeout)
        return True
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return False


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def add_program_arguments(parser, *more):
    """The programs a system test runs and its work directory, each a
    required option: --host, --sim, --library, --work and the names in more."""
    for name in ("--host", "--sim", "--library", "--work") + more:
        parser.add_argument(name, required=True)


# --- the simulator ---------------------------------------------------------

_LISTENING = re.compile(r"ostrevan-plcsim: listening on (\S+)")


def read_pty(proc, seconds):
    """The pty the simulator reports on its standard output, and the last line
    read; the pty is None when the simulator ends or `seconds` pass first."""
    deadline = time.time() + seconds
    line = ""
    while time.time() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], 0.5)
        if ready:
            line = proc.stdout.readline()
            m = _LISTENING.match(line)
            if m:
                return m.group(1), line
        if proc.poll() is not None:
            break
    return None, line


class Simulator:
    """ostrevan-plcsim on a pseudo-terminal of its own.

    seed fixes its faults (None: the simulator picks one). With work, it
    leaves its memory at exit (--dump) and every write it applied
    (--write-log) in that directory, as NAME-dump.json and NAME-writes.jsonl.
    Its standard error is read when it is stopped: `stderr` then."""

    def __init__(self, program, *args, seed=1, work=None, name="sim"):
        cmd = [program] + (["--seed", str(seed)] if seed is not None else [])
        self.dump = self.write_log = None
        if work:
            os.makedirs(work, exist_ok=True)
            self.dump = os.path.join(work, f"{name}-dump.json")
            self.write_log = os.path.join(work, f"{name}-writes.jsonl")
            cmd += ["--dump", self.dump, "--write-log", self.write_log]
        self.cmd = cmd + list(args)
        self.stderr = ""
        self.returncode = None
        self.proc = subprocess.Popen(self.cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.pty, line = read_pty(self.proc, 30)
        if not self.pty:
            rc = self.stop()
            raise Failure("the simulator reported no pty (exit %s; its last line %r): %s"
                          % (rc, line, self.stderr[-3000:]))

    @property
    def pid(self):
        return self.proc.pid

    def stop(self, timeout=30):
        """SIGTERM, then a kill when it has not ended after `timeout` seconds;
        its exit status. Stopping it again only returns that status."""
        if self.returncode is not None:
            return self.returncode
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            _, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _, err = self.proc.communicate()
        self.stderr = err or ""
        self.returncode = self.proc.returncode
        return self.returncode

    def memory(self):
        """The dump it wrote at exit: {"memory": {"D0": [...], ...}, "counters": {...}}."""
        with open(self.dump) as f:
            return json.load(f)

    def word(self, device, n):
        """A value of its memory at exit."""
        return self.memory()["memory"][device + "0"][n]

    def writes(self):
        """The writes it applied, in order."""
        try:
            with open(self.write_log) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []


# --- the broker ------------------------------------------------------------

GATEWAY_USER = "ostrevan"
OPERATOR_USER = "operator"


def find_mosquitto():
    for path in (shutil.which("mosquitto"), "/usr/sbin/mosquitto"):
        if path and os.access(path, os.X_OK):
            return path
    raise Failure("mosquitto is not installed (scripts/install-deps installs it)")


ACL = """# Anyone: read only.
topic read ostrevan/#
topic read homeassistant/#

# The gateway publishes its state and answers; it reads the requests.
user {gateway}
topic write ostrevan/+/status
topic write ostrevan/+/metrics
topic write ostrevan/+/heartbeat
topic write ostrevan/+/meta
topic write ostrevan/+/meta/+
topic write ostrevan/+/value/#
topic write homeassistant/#
topic write ostrevan/+/result/#
topic write ostrevan/+/read/result
topic write ostrevan/+/changes/#
topic write ostrevan/+/history/result
topic readwrite ostrevan/+/echo
topic read ostrevan/+/set/+
topic read ostrevan/+/read
topic read ostrevan/+/history

# The operator writes set-points and asks for reads.
user {operator}
topic read ostrevan/#
topic write ostrevan/+/set/+
topic write ostrevan/+/read
topic write ostrevan/+/history
"""


def write_config(directory, port, auth=True, persistence=False, extra=(), acl_text=None, max_packet=True):
    """The broker's configuration in directory; returns the config file.
    acl_text replaces the ACL above; max_packet=False leaves the broker's packet
    size unbounded (only the clients' own limits then hold)."""
    os.makedirs(directory, exist_ok=True)
    os.chmod(directory, 0o700)
    lines = [f"listener {port} 127.0.0.1", "per_listener_settings false",
             # Started as root, mosquitto would become the user "mosquitto",
             # who cannot read these files: it stays who started it.
             f"user {pwd.getpwuid(os.getuid()).pw_name}",
             "log_dest stderr", "log_type error", "log_type warning", "log_type notice",
             "connection_messages true"]
    if max_packet:
        # Larger than the gateway's own limit, so that it can answer an
        # oversized request with a refusal instead of never seeing it.
        lines += ["max_packet_size 262144"]
    if persistence:
        lines += ["persistence true", f"persistence_location {directory}/", "autosave_interval 1"]
    if auth:
        passwords = {}
        for user in (GATEWAY_USER, OPERATOR_USER):
            pw_file = os.path.join(directory, f"{user}.password")
            if not os.path.exists(pw_file):
                fd = os.open(pw_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                with os.fdopen(fd, "w") as f:
                    f.write(secrets.token_urlsafe(18) + "\n")
            with open(pw_file) as f:
                passwords[user] = f.readline().strip()
        hashed = os.path.join(directory, "passwd")
        fd = os.open(hashed, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            for user, pw in passwords.items():
                f.write(f"{user}:{pw}\n")
        # -U hashes the plain file in place: no password on a command line.
        subprocess.run(["mosquitto_passwd", "-U", hashed], check=True, stdout=subprocess.DEVNULL)
        acl = os.path.join(directory, "acl")
        with open(acl, "w") as f:
            f.write((acl_text or ACL).format(gateway=GATEWAY_USER, operator=OPERATOR_USER))
        lines += ["allow_anonymous true", f"password_file {hashed}", f"acl_file {acl}"]
    else:
        lines += ["allow_anonymous true"]
    lines += list(extra)
    conf = os.path.join(directory, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write("\n".join(lines) + "\n")
    return conf


class Broker:
    """A mosquitto broker of our own on 127.0.0.1, for tests, benchmarks and the demo.

    Everything the broker needs lives in one directory made here: its
    configuration, a password file (hashed with mosquitto_passwd, never a
    password on a command line), an ACL and the files with the clients'
    passwords. The gateway's user may publish only what a gateway publishes
    (status, value/, result/, read/result, metrics), read only set/ and read,
    and both on its echo; the operator may write set/ and read and read
    everything; anyone else may only read. Extra listeners (a WebSockets one
    serving a web panel, say) are lines added to the configuration by `extra`.

        b = Broker(workdir, auth=True)     # a free port, config written
        b.start(); ...; b.stop()           # stopped by its process id
        b.client_args("operator")          # mosquitto_pub/_sub arguments
        b.client_env("operator")           # their environment: the password file
    """

    def __init__(self, directory, auth=True, persistence=False, port=None, extra=(), acl=None, max_packet=True):
        self.directory = os.path.abspath(directory)
        self.auth = auth
        self.port = port or free_port()
        self.conf = write_config(self.directory, self.port, auth, persistence, extra, acl, max_packet)
        self.proc = None
        self.log = os.path.join(self.directory, "mosquitto.log")
        self.starts = 0

    def url(self):
        return f"mqtt://127.0.0.1:{self.port}"

    def password_file(self, user):
        return os.path.join(self.directory, f"{user}.password")

    def start(self, timeout=20):
        log = open(self.log, "a")
        self.proc = subprocess.Popen([find_mosquitto(), "-c", self.conf], stdout=log, stderr=log,
                                     stdin=subprocess.DEVNULL)
        log.close()
        self.starts += 1
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise Failure(f"mosquitto exited ({self.proc.returncode}); see {self.log}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)
        raise Failure(f"mosquitto did not listen on port {self.port} within {timeout} s")

    def stop(self, sig=signal.SIGTERM):
        if self.proc:
            stop_process(self.proc, 10, sig)
        self.proc = None

    def client_args(self, user=None):
        """Arguments for mosquitto_pub/mosquitto_sub (MQTT 5); the password
        goes through client_env's options file, never the command line."""
        args = ["-h", "127.0.0.1", "-p", str(self.port), "-V", "5"]
        if user:
            args += ["-u", user]
        return args

    def client_env(self, user=None):
        """mosquitto_pub and mosquitto_sub read default options from
        $XDG_CONFIG_HOME/mosquitto_pub and .../mosquitto_sub: the password
        is put there, readable by this user alone."""
        env = dict(os.environ)
        if not user or not self.auth:
            return env
        home = os.path.join(self.directory, f"clients-{user}")
        os.makedirs(home, mode=0o700, exist_ok=True)
        with open(self.password_file(user)) as f:
            pw = f.readline().strip()
        for tool in ("mosquitto_pub", "mosquitto_sub"):
            # Made whole and then moved into place: a client starting meanwhile
            # must never read a half-written file (and go without a password).
            path = os.path.join(home, tool)
            fd = os.open(path + ".new", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write(f"-P {pw}\n")
            os.replace(path + ".new", path)
        env["XDG_CONFIG_HOME"] = home
        return env


# --- scenarios -------------------------------------------------------------

class Context:
    """What a scenario is given: the run's options (args), a work directory
    of its own, emptied first, and what it started (started), stopped in
    reverse order when it ends, pass or fail."""

    def __init__(self, args):
        self.args = args
        self.work = os.path.abspath(args.work)
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.started = []

    def path(self, name):
        return os.path.join(self.work, name)

    def write_json(self, name, obj):
        with open(self.path(name), "w") as f:
            json.dump(obj, f)
        return self.path(name)

    def start(self, thing):
        """thing, to be stopped at the end (anything with a stop())."""
        self.started.append(thing)
        return thing

    def details(self):
        """What is shown after a failure's message, beside it."""
        return ""

    def close(self):
        for thing in reversed(self.started):
            try:
                thing.stop()
            except Failure:
                pass


def scenarios_in(namespace):
    """{NAME: function} of the scenario_NAME functions of a module's globals()."""
    return {name[len("scenario_"):]: f for name, f in namespace.items() if name.startswith("scenario_")}


def run_scenarios(scenarios, label, add_arguments, context=Context, argv=None):
    """The command line of a suite of scenarios; returns its exit status.

        SUITE --list                  the scenario names, one a line
        SUITE SCENARIO OPTIONS...     runs one: 0 when it passed, 1 when it failed

    add_arguments(parser) adds the suite's options; context(args) makes what
    the scenario function is given (a Context). A Failure fails the scenario;
    its message goes to standard error with the context's details()."""
    argv = sys.argv[1:] if argv is None else list(argv)
    if "--list" in argv:
        # Before the options are parsed: CMake asks at configure time, with none.
        print("\n".join(sorted(scenarios)))
        return 0
    ap = argparse.ArgumentParser(description=f"The {label} scenarios.")
    ap.add_argument("--list", action="store_true", help="print the scenario names, one a line")
    ap.add_argument("scenario", choices=sorted(scenarios))
    add_arguments(ap)
    args = ap.parse_args(argv)
    try:
        ctx = context(args)
    except Failure as e:  # what every scenario needs (a broker, say) did not start
        print(f"FAILED {label} {args.scenario}: {e}", file=sys.stderr)
        return 1
    try:
        scenarios[args.scenario](ctx)
    except Failure as e:
        print(f"FAILED {label} {args.scenario}: {e}{ctx.details()}", file=sys.stderr)
        return 1
    finally:
        ctx.close()
    print(f"{label} {args.scenario}: passed")
    return 0


# --- as a program ----------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)
    c = sub.add_parser("broker-config", help="write the broker's directory and print its port")
    c.add_argument("directory")
    c.add_argument("--port", type=int, default=0)
    c.add_argument("--no-auth", action="store_true")
    c.add_argument("--extra", action="append", default=[], help="a line for mosquitto.conf (repeatable)")
    e = sub.add_parser("client-env", help="write USER's options file for mosquitto_pub/_sub, print its "
                                          "XDG_CONFIG_HOME")
    e.add_argument("directory")
    e.add_argument("user")
    sub.add_parser("free-port", help="print a TCP port of 127.0.0.1 nobody listens on")
    a = ap.parse_args()
    if a.command == "free-port":
        print(free_port())
        return 0
    if a.command == "client-env":
        b = Broker.__new__(Broker)
        b.directory, b.auth = os.path.abspath(a.directory), True
        print(b.client_env(a.user)["XDG_CONFIG_HOME"])
        return 0
    port = a.port or free_port()
    write_config(a.directory, port, auth=not a.no_auth, extra=a.extra)
    print(port)
    return 0


if __name__ == "__main__":
    sys.exit(main())
