#!/usr/bin/env python3
"""The systemd units of examples/systemd: valid for systemd-analyze verify,
and shown in the README as they are in the files.

    units.py --examples DIR --readme README.md --host H
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

INSTALLED = "/usr/local/bin/ostrevan-host"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--examples", required=True)
    ap.add_argument("--readme", required=True)
    ap.add_argument("--host", required=True)
    a = ap.parse_args()
    analyze = shutil.which("systemd-analyze")
    if not analyze:
        print("systemd-analyze missing: scripts/install-deps installs systemd", file=sys.stderr)
        return 1
    readme = open(a.readme).read()
    units = os.path.join(a.examples, "systemd")
    failures = []
    for name in sorted(os.listdir(units)):
        text = open(os.path.join(units, name)).read()
        if "```\n" + text + "```" not in readme:
            failures.append("%s: the README does not show it as it is" % name)
        if INSTALLED not in text:
            failures.append("%s: does not start %s" % (name, INSTALLED))
        with tempfile.TemporaryDirectory() as work:
            # A template is verified through an instance of it; the program
            # where the unit runs it is the one just built.
            unit = os.path.join(work, name.replace("@.", "@line1."))
            with open(unit, "w") as f:
                f.write(text.replace(INSTALLED, os.path.abspath(a.host)))
            r = subprocess.run([analyze, "verify", "--man=no", unit], capture_output=True, text=True,
                               timeout=60, env=dict(os.environ, SYSTEMD_LOG_LEVEL="notice"))
            # Any remark counts: an unknown key is only a warning to systemd.
            said = (r.stdout + r.stderr).strip()
            if r.returncode != 0 or said:
                failures.append("%s: systemd-analyze verify: exit %d\n%s" % (name, r.returncode, said))
        print("%s: checked" % name)
    for f in failures:
        print("FAIL " + f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
