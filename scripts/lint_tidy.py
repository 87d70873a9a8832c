#!/usr/bin/env python3
"""Runs clang-tidy (configured by the checkout's .clang-tidy) over every tracked C++ source.

usage: lint_tidy.py BUILD_DIR CACHE_DIR JOBS

BUILD_DIR holds the compile_commands.json of a configure without precompiled
headers. A source whose clang-tidy run came back clean is remembered in
CACHE_DIR under a digest of everything the run depends on: the source and every
header of the checkout it includes (followed through the includes of those
headers), its compile commands, every .clang-tidy file, this script, clang-tidy's
version and the installed packages (which own the system headers). Paths enter
the digest relative to the checkout, as ccache's base folder makes them, so a
fresh clone of the same commit finds the entries another clone left. Only clean
runs are remembered, so a finding fails every run until it is fixed.
Exits 1 when any source has a finding or clang-tidy fails.
"""

import concurrent.futures
import hashlib
import json
import os
import re
import subprocess
import sys
import time

INCLUDE = re.compile(rb'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.MULTILINE)
# Remembered clean runs unused this long are dropped.
CACHE_DAYS = 30


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def sha(*parts):
    h = hashlib.sha256()
    for p in parts:
        h.update(hashlib.sha256(p).digest())
    return h.digest()


class Includes:
    """The checkout's headers a file reaches through quoted includes.

    Quoted includes in this tree name files from the checkout's root (or the
    generated folder of the build); an include that resolves nowhere is a system
    header, covered by the package digest. Preprocessor conditions are ignored,
    which only ever adds headers to a key.
    """

    def __init__(self, roots):
        self.roots = roots
        self.direct = {}

    def _direct(self, path):
        if path not in self.direct:
            found = []
            for name in INCLUDE.findall(read(path)):
                name = name.decode()
                for base in [os.path.dirname(path)] + self.roots:
                    candidate = os.path.normpath(os.path.join(base, name))
                    if os.path.isfile(candidate):
                        found.append(candidate)
                        break
            self.direct[path] = found
        return self.direct[path]

    def closure(self, path):
        seen, todo = set(), [path]
        while todo:
            for dep in self._direct(todo.pop()):
                if dep not in seen:
                    seen.add(dep)
                    todo.append(dep)
        return sorted(seen)


def main():
    build_dir, cache_dir, jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    root = os.getcwd()
    database = json.load(open(os.path.join(build_dir, 'compile_commands.json')))
    tracked = subprocess.run(['git', 'ls-files', '-z', '--', '*.cpp'], check=True,
                             capture_output=True).stdout.decode().split('\0')
    tracked = {os.path.join(root, f) for f in tracked if f}
    commands = {}
    for entry in database:
        path = os.path.normpath(os.path.join(entry['directory'], entry['file']))
        if path in tracked:
            command = entry.get('command') or ' '.join(entry['arguments'])
            command = entry['directory'] + '\0' + command
            commands.setdefault(path, []).append(command.replace(root, '<checkout>').encode())
    missing = sorted(tracked - commands.keys())
    if missing:
        print('lint: no compile command for ' + ', '.join(os.path.relpath(m) for m in missing))
        return 1

    version = subprocess.run(['clang-tidy', '--version'], check=True,
                             capture_output=True).stdout
    try:
        packages = subprocess.run(['dpkg-query', '-W', '-f', '${Package} ${Version}\n'],
                                  check=True, capture_output=True).stdout
    except (OSError, subprocess.CalledProcessError):
        packages = b''
    configs = subprocess.run(['git', 'ls-files', '-z', '-co', '--exclude-standard', '--',
                              '*.clang-tidy'], check=True, capture_output=True).stdout
    configs = sorted(c for c in configs.decode().split('\0') if c)
    common = sha(version, packages, read(__file__),
                 *[part for c in configs for part in (c.encode(), read(c))])
    include_roots = [root, os.path.join(os.path.abspath(build_dir), 'generated')]

    def key(path, includes):
        parts = [common, os.path.relpath(path, root).encode(), read(path)] + sorted(commands[path])
        for dep in includes.closure(path):
            parts += [os.path.relpath(dep, root).encode(), read(dep)]
        return sha(*parts).hex()

    os.makedirs(cache_dir, exist_ok=True)
    includes = Includes(include_roots)
    keys = {path: key(path, includes) for path in commands}
    todo = []
    for path in sorted(commands):
        stamp = os.path.join(cache_dir, keys[path])
        if os.path.exists(stamp):
            os.utime(stamp)
        else:
            todo.append(path)

    def tidy(path):
        run = subprocess.run(['clang-tidy', '--quiet', '-p', build_dir, path],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        return path, run.returncode, run.stdout.decode(errors='replace')

    started = time.monotonic()
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(jobs, 1)) as pool:
        for path, code, output in pool.map(tidy, todo):
            if code == 0:
                # Remembered at once, so a run that is stopped keeps what it did;
                # but not when the source or a header it reaches was edited while
                # clang-tidy ran: what was linted may not be what the key describes.
                if key(path, Includes(include_roots)) == keys[path]:
                    open(os.path.join(cache_dir, keys[path]), 'wb').close()
            else:
                failed.append(os.path.relpath(path))
                sys.stdout.write(output if output.endswith('\n') else output + '\n')
                sys.stdout.flush()

    cutoff = time.time() - CACHE_DAYS * 86400
    for name in os.listdir(cache_dir):
        stamp = os.path.join(cache_dir, name)
        if os.path.getmtime(stamp) < cutoff:
            os.remove(stamp)

    print('lint: clang-tidy ran on %d of %d sources (%d clean before) in %.0f s, %d with findings'
          % (len(todo), len(commands), len(commands) - len(todo), time.monotonic() - started,
             len(failed)))
    for path in failed:
        print('lint: findings in ' + path)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
