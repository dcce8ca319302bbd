#!/usr/bin/env python3
"""Runs every example of README.md as written, against the PLC simulator, and
loads the memory-file example of sim/README.md into the simulator.

An example is an indented command line that starts with `ostrevan-host `, or a
```json block (a variable file). A command that names a --port gets the pty of
a simulator started for it instead; a command without --cycles or --duration
is bounded with --cycles 3; a variable file runs as --vars FILE against the
simulator. Each must exit 0: a refused example (exit 2) is a README that tells
users something the program does not do.

    readme_examples.py --readme README.md --sim-readme sim/README.md --host H --sim S --library L --work DIR
"""
import argparse
import os
import re
import shlex
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import Failure, Simulator, add_program_arguments  # noqa: E402


def examples(readme):
    text = open(readme).read()
    commands = [line.strip() for line in text.splitlines()
                if line.startswith("    ") and line.strip().startswith("ostrevan-host ")]
    files = re.findall(r"```json\n(.*?)```", text, re.S)
    return commands, files


def memory_examples(sim_readme):
    """The indented JSON lines of the simulator README's "Memory file" section."""
    text = open(sim_readme).read()
    section = text.split("## Memory file", 1)[1].split("\n## ", 1)[0]
    return [line.strip() for line in section.splitlines() if line.startswith("    {")]


def run(tools, args, label, root):
    """Runs the host with args (program name excluded); returns an error text or None."""
    sim = None
    try:
        if "--port" in args:
            sim = Simulator(tools.sim)
            args = list(args)
            args[args.index("--port") + 1] = sim.pty
        if "--cycles" not in args and "--duration" not in args:
            args = args + ["--cycles", "3"]
        cmd = [tools.host, "--library", tools.library] + args
        r = subprocess.run(cmd, cwd=root, capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            return "%s\n$ %s\nexit %d\n%s%s" % (label, " ".join(cmd), r.returncode, r.stdout[-2000:], r.stderr[-2000:])
        print("ok: %s" % label)
        return None
    finally:
        if sim:
            sim.stop()


def main():
    ap = argparse.ArgumentParser()
    add_program_arguments(ap, "--readme", "--sim-readme")
    a = ap.parse_args()
    # The examples run from the README's directory (examples/... paths).
    tools = argparse.Namespace(host=os.path.abspath(a.host), sim=os.path.abspath(a.sim),
                               library=os.path.abspath(a.library))
    os.makedirs(a.work, exist_ok=True)
    root = os.path.dirname(os.path.abspath(a.readme))

    commands, files = examples(a.readme)
    if not commands or not files:
        print("FAIL: no examples found in %s" % a.readme)
        return 1
    failures = []
    for command in commands:
        failures.append(run(tools, shlex.split(command)[1:], command, root))
    for i, body in enumerate(files):
        path = os.path.join(a.work, "example-%d.json" % i)
        with open(path, "w") as f:
            f.write(body)
        # The file names its port; the option given beside it wins.
        failures.append(run(tools, ["--vars", path, "--port", "PTY", "--cycles", "2"], "variable file #%d" % (i + 1), root))
    memories = memory_examples(a.sim_readme)
    if not memories:
        failures.append("no memory-file example found in %s" % a.sim_readme)
    for i, body in enumerate(memories):
        # The simulator refuses a bad memory file before it listens.
        path = os.path.join(a.work, "memory-%d.json" % i)
        with open(path, "w") as f:
            f.write(body)
        try:
            Simulator(tools.sim, "--memory", path).stop()
            print("ok: memory file %s" % body)
        except Failure as e:
            failures.append("memory file %s: %s" % (body, e))
    failures = [f for f in failures if f]
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
