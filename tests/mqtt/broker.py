#!/usr/bin/env python3
"""A mosquitto broker of our own on 127.0.0.1, for tests, benchmarks and the demo.

Everything the broker needs lives in one directory made here: its
configuration, a password file (hashed with mosquitto_passwd, never a
password on a command line), an ACL and the files with the clients'
passwords. The gateway's user may publish only what a gateway publishes
(status, value/, result/, read/result, metrics), read only set/ and read,
and both on its echo;
the operator may write set/ and read and read everything; anyone else may
only read. Extra listeners (a WebSockets one serving a web panel, say) are
lines added to the configuration by `extra`.

As a module:

    b = Broker(workdir, auth=True)     # a free port, config written
    b.start(); ...; b.stop()           # stopped by its process id
    b.client_args("operator")          # mosquitto_pub/_sub arguments
    b.client_env("operator")           # their environment: the password file

As a program (scripts/demo uses it):

    broker.py config DIR [--port N] [--extra LINE]...   # writes DIR, prints the port
    broker.py client-env DIR USER                       # USER's client options, prints XDG_CONFIG_HOME
"""
import argparse
import os
import pwd
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import time

GATEWAY_USER = "ostrevan"
OPERATOR_USER = "operator"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def find_mosquitto():
    for path in (shutil.which("mosquitto"), "/usr/sbin/mosquitto"):
        if path and os.access(path, os.X_OK):
            return path
    raise RuntimeError("mosquitto is not installed (scripts/install-deps installs it)")


ACL = """# Anyone: read only.
topic read ostrevan/#

# The gateway publishes its state and answers; it reads the requests.
user {gateway}
topic write ostrevan/+/status
topic write ostrevan/+/metrics
topic write ostrevan/+/heartbeat
topic write ostrevan/+/value/#
topic write ostrevan/+/result/#
topic write ostrevan/+/read/result
topic readwrite ostrevan/+/echo
topic read ostrevan/+/set/+
topic read ostrevan/+/read

# The operator writes set-points and asks for reads.
user {operator}
topic read ostrevan/#
topic write ostrevan/+/set/+
topic write ostrevan/+/read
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
                raise RuntimeError(f"mosquitto exited ({self.proc.returncode}); see {self.log}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"mosquitto did not listen on port {self.port} within {timeout} s")

    def stop(self, sig=signal.SIGTERM):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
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


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)
    c = sub.add_parser("config", help="write the broker's directory and print its port")
    c.add_argument("directory")
    c.add_argument("--port", type=int, default=0)
    c.add_argument("--no-auth", action="store_true")
    c.add_argument("--extra", action="append", default=[], help="a line for mosquitto.conf (repeatable)")
    e = sub.add_parser("client-env", help="write USER's options file for mosquitto_pub/_sub, print its "
                                          "XDG_CONFIG_HOME")
    e.add_argument("directory")
    e.add_argument("user")
    a = ap.parse_args()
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
