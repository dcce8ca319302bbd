"""A NATS cluster of three nats-server processes (Debian nats-server 2.9)
with JetStream and MQTT 3.1.1 on 127.0.0.1, for the gateway's cluster tests:
each node at free ports, its data in the test's work directory, started and
stopped by its process id.

Its nodes stand in for the mosquitto Broker of the other suites: url(),
client_args() and client_env() as mosquitto_pub and mosquitto_sub take them
(MQTT 3.1.1, anonymous), start() and stop()."""
import datetime
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import Failure, free_port, stop_process  # noqa: E402

# The MQTT streams JetStream keeps for the MQTT side: sessions, retained
# values, messages in flight.
MQTT_STREAM_PREFIX = "$MQTT_"
# nats-server's log line of an election (its local time, to the microsecond).
LEADER_LINE = re.compile(r"\] (\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d+) \[INF\] JetStream cluster new .*leader")


def find_nats_server():
    for path in ("/usr/bin/nats-server", "/usr/sbin/nats-server"):
        if os.access(path, os.X_OK):
            return path
    raise Failure("nats-server is not installed (scripts/install-deps installs it)")


class NatsNode:
    auth = False

    def __init__(self, cluster, name, directory):
        self.cluster, self.name, self.directory = cluster, name, directory
        self.new_ports()
        self.proc = None
        self.log = os.path.join(directory, "nats.log")
        self.conf = os.path.join(directory, "nats.conf")

    def new_ports(self):
        self.client_port, self.route_port = free_port(), free_port()
        self.mqtt_port, self.http_port = free_port(), free_port()
        self.port = self.mqtt_port

    def write_config(self):
        os.makedirs(self.directory, exist_ok=True)
        routes = ", ".join(f"nats-route://127.0.0.1:{n.route_port}" for n in self.cluster.nodes if n is not self)
        # With a bound on JetStream consumers, the clients are of an account
        # that has it (anonymous still: the account's user without a password).
        account = "" if self.cluster.max_consumers is None else f"""accounts {{
  PLANT: {{ jetstream: {{ max_consumers: {self.cluster.max_consumers} }}, users: [{{user: plant}}] }}
}}
no_auth_user: plant
"""
        with open(self.conf, "w") as f:
            f.write(f"""server_name: {self.name}
listen: 127.0.0.1:{self.client_port}
http: 127.0.0.1:{self.http_port}
jetstream {{ store_dir: "{os.path.join(self.directory, 'js')}" }}
cluster {{
  name: ostrevan
  listen: 127.0.0.1:{self.route_port}
  routes: [{routes}]
}}
mqtt {{
  listen: 127.0.0.1:{self.mqtt_port}
  # Every retained value and session on all three nodes: a node that dies
  # takes none with it.
  stream_replicas: 3
}}
""" + account)

    def url(self):
        return f"mqtt://127.0.0.1:{self.mqtt_port}"

    def start(self, timeout=20):
        log = open(self.log, "a")
        self.proc = subprocess.Popen([find_nats_server(), "-c", self.conf], stdout=log, stderr=log,
                                     stdin=subprocess.DEVNULL)
        log.close()
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise Failure(f"nats-server {self.name} exited ({self.proc.returncode}); see {self.log}")
            try:
                with socket.create_connection(("127.0.0.1", self.mqtt_port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)
        raise Failure(f"nats-server {self.name} did not listen on {self.mqtt_port} within {timeout} s")

    def stop(self, sig=signal.SIGTERM):
        if self.proc:
            stop_process(self.proc, 10, sig)
        self.proc = None

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def client_args(self, user=None):
        return ["-h", "127.0.0.1", "-p", str(self.mqtt_port), "-V", "mqttv311"]

    def client_env(self, user=None):
        return dict(os.environ)

    def password_file(self, user):
        raise Failure("the NATS cluster of the tests takes anonymous clients")

    def leader_elections(self):
        """The times (seconds since 1970) at which this node logged a new
        JetStream leader: of the meta layer, a stream or a consumer."""
        times = []
        with open(self.log) as f:
            for line in f:
                m = LEADER_LINE.search(line)
                if m:
                    times.append(datetime.datetime.strptime(m.group(1), "%Y/%m/%d %H:%M:%S.%f").timestamp())
        return times

    def jsz(self):
        """The node's JetStream report, every stream with its cluster."""
        with urllib.request.urlopen(f"http://127.0.0.1:{self.http_port}/jsz?streams=true&raft=true",
                                    timeout=2) as r:
            return json.loads(r.read())

    def mqtt_stream_leaders(self):
        """{stream: its leader's server name or ""} of the MQTT streams, as this node sees them."""
        leaders = {}
        for account in self.jsz().get("account_details", []):
            for stream in account.get("stream_detail", []):
                if stream["name"].startswith(MQTT_STREAM_PREFIX):
                    leaders[stream["name"]] = (stream.get("cluster") or {}).get("leader", "")
        return leaders


class NatsCluster:
    """Three nodes in one cluster. As a broker it is its first live node:
    url() is every node's, comma-separated, as the gateway takes a list."""

    def __init__(self, directory, size=3, max_consumers=None):
        """max_consumers bounds the JetStream consumers of the clients'
        account: a QoS 1 subscription needs one, and is refused without."""
        self.directory = os.path.abspath(directory)
        self.max_consumers = max_consumers
        self.nodes = []
        for i in range(size):
            self.nodes.append(NatsNode(self, f"n{i + 1}", os.path.join(self.directory, f"n{i + 1}")))
        for n in self.nodes:
            n.write_config()
        self.auth = False

    def start(self, timeout=60):
        for attempt in range(3):
            try:
                for n in self.nodes:
                    n.start()
                break
            except Failure:
                # A free port taken by another test meanwhile: new ports for all.
                self.stop()
                if attempt == 2:
                    raise
                for n in self.nodes:
                    n.new_ports()
                for n in self.nodes:
                    n.write_config()
        # The MQTT side answers once JetStream has a meta leader and has made
        # its streams: a client that connects and publishes tells.
        deadline = time.time() + timeout
        while time.time() < deadline:
            r = subprocess.run(["mosquitto_pub"] + self.nodes[-1].client_args() + ["-t", "ostrevan/ready", "-q", "1",
                                "-n"], capture_output=True, timeout=30)
            if r.returncode == 0:
                return
            time.sleep(0.5)
        raise Failure(f"the NATS cluster did not take an MQTT publish within {timeout} s")

    def stop(self):
        for n in self.nodes:
            n.stop()

    def live(self):
        return next(n for n in self.nodes if n.running())

    def url(self):
        return ",".join(n.url() for n in self.nodes)

    def node_of(self, url):
        return next(n for n in self.nodes if n.url() == url)

    def client_args(self, user=None):
        return self.live().client_args(user)

    def client_env(self, user=None):
        return dict(os.environ)

    def password_file(self, user):
        raise Failure("the NATS cluster of the tests takes anonymous clients")
