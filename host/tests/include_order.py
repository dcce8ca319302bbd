#!/usr/bin/env python3
"""The host's wings include only those below them.

The order is read from docs/ARCHITECTURE.md (its line "host wings, lowest
first: config < plan < view < loop < mqtt < main"), so the document and the
check cannot part. A file directly in host/ belongs to main. Fails, naming
file and line, when a file includes one of a higher wing, when an include of
a wing's file is written without its wing ("Trace.h" for "view/Trace.h"),
or when host/mqtt/ includes the host's settings (config/Settings.h): the
gateway takes only its own settings and what it is handed.
"""
import argparse
import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
ORDER_LINE = re.compile(r'host wings, lowest first:\s*`?([a-z]+(?:\s*<\s*[a-z]+)+)`?')
SOURCES = ('.h', '.cpp')
MAIN = 'main'
GATEWAY_FORBIDDEN = {'mqtt': {'config/Settings.h'}}


def wing_order(architecture):
    for line in architecture.read_text(encoding='utf-8').splitlines():
        m = ORDER_LINE.search(line)
        if m:
            return [w.strip() for w in m.group(1).split('<')]
    sys.exit(f'{architecture}: no line "host wings, lowest first: a < b < ..." to take the order from')


def wing_of(path, host, wings):
    rel = path.relative_to(host)
    if len(rel.parts) == 1:
        return MAIN
    return rel.parts[0] if rel.parts[0] in wings else None


def problems(root):
    host = root / 'host'
    order = wing_order(root / 'docs' / 'ARCHITECTURE.md')
    rank = {w: i for i, w in enumerate(order)}
    if MAIN not in rank:
        sys.exit(f'docs/ARCHITECTURE.md: the order names no "{MAIN}"')
    wings = set(order) - {MAIN}
    # Bare names a wing's file could be included by, to catch one written without its wing.
    in_wings = {p.name: p.relative_to(host).as_posix()
                for w in wings for p in (host / w).glob('*') if p.suffix in SOURCES}
    found = []
    for path in sorted(host.rglob('*')):
        if path.suffix not in SOURCES:
            continue
        wing = wing_of(path, host, wings)
        if wing is None:
            continue  # host/tests and the like: not a wing
        rel = path.relative_to(root).as_posix()
        for number, line in enumerate(path.read_text(encoding='utf-8').splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            head = target.split('/')[0]
            if '/' not in target:
                if (host / target).exists():
                    target_wing = MAIN
                elif target in in_wings:
                    found.append(f'{rel}:{number}: "{target}": write it with its wing, "{in_wings[target]}"')
                    continue
                else:
                    continue  # the simulator's or Qt's
            elif head in wings:
                target_wing = head
            else:
                continue  # the library's common/, protocol/, lists/, driver/
            if rank[target_wing] > rank[wing]:
                found.append(f'{rel}:{number}: {wing} includes "{target}" of {target_wing}, '
                             f'a higher wing (order: {" < ".join(order)})')
            if target in GATEWAY_FORBIDDEN.get(wing, ()):
                found.append(f'{rel}:{number}: {wing} includes "{target}": the gateway takes its own settings '
                             'and what it is handed, never the host\'s Config')
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--root', type=Path, default=Path(__file__).resolve().parents[2])
    args = parser.parse_args()
    found = problems(args.root)
    for p in found:
        print(p)
    if found:
        print(f'{len(found)} include(s) against the wings\' order (docs/ARCHITECTURE.md)')
        return 1
    print('the wings include only those below them')
    return 0


if __name__ == '__main__':
    sys.exit(main())
