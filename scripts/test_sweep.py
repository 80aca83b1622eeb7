#!/usr/bin/python3
"""What test runs leave behind when they are killed, removed by the next.

Every `make test` run works in a folder /tmp/qv-test-XXXXXX whose file
`.owner` names the pid of its scripts/test.sh, and every process a test
starts inherits TMPDIR=<that folder>. So:

  test_sweep.py start      before a run: for each run folder whose owner is
                           gone, end every process that still carries it
                           (in its environment or command line) and remove
                           tunnel sockets nobody listens on; when no other
                           run is alive, also the namespaces made since it
                           began that hold no process, and its folder.
  test_sweep.py end DIR    after a run: the same for its own folder DIR
                           (ctest ends a test at its time limit, not the
                           children it started; ctest itself may have been
                           killed).
"""
import errno
import glob
import os
import re
import signal
import socket
import subprocess
import sys
import time

PREFIX = "/tmp/qv-test-"


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def owner(folder):
    try:
        with open(os.path.join(folder, ".owner")) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def started(folder):
    """When the run began: its owner file was written first."""
    for path in (os.path.join(folder, ".owner"), folder):
        try:
            return os.stat(path).st_mtime
        except OSError:
            pass
    return time.time()


def carriers(folders):
    """Pids of processes whose environment or command line names one of the
    folders."""
    marks = [os.fsencode(f) for f in folders]
    me = os.getpid()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == me:
            continue
        text = b""
        for part in ("environ", "cmdline"):
            try:
                with open(f"/proc/{entry}/{part}", "rb") as f:
                    text += f.read() + b"\0"
            except OSError:
                pass
        if any(b"TMPDIR=" + m + b"\0" in text or m + b"/" in text for m in marks):
            found.append(int(entry))
    return found


def end_carriers(folders, timeout=5.0):
    pids = carriers(folders)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    deadline = time.monotonic() + timeout
    while pids and time.monotonic() < deadline:
        pids = [p for p in pids if alive(p) and not zombie(p)]
        time.sleep(0.05)
    return len(carriers(folders))


def zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def empty_namespaces_since(t):
    names = []
    for path in glob.glob("/run/netns/*"):
        try:
            if os.stat(path).st_mtime < t:
                continue
        except OSError:
            continue
        name = os.path.basename(path)
        if not re.search(r"\d{3}", name):
            continue  # the tests tag every namespace with their pid
        r = subprocess.run(["ip", "netns", "pids", name], capture_output=True, text=True)
        if r.returncode == 0 and not r.stdout.strip():
            names.append(name)
    return names


def stale_sockets():
    for path in glob.glob("/run/wireguard/*.sock"):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
        except OSError as e:
            if e.errno == errno.ECONNREFUSED:
                try:
                    os.unlink(path)
                except OSError:
                    pass
        finally:
            s.close()


def survey(skip=None):
    """The run folders whose owner is gone, and how many runs are alive."""
    dead, live = [], 0
    for folder in glob.glob(PREFIX + "*"):
        if folder == skip:
            continue
        pid = owner(folder)
        if pid is None:
            # A folder without its owner's name (being made, or from an
            # older script) counts as alive until it is old.
            try:
                old = time.time() - os.stat(folder).st_mtime > 6 * 3600
            except OSError:
                continue
            if old:
                dead.append(folder)
            else:
                live += 1
        elif alive(pid):
            live += 1
        else:
            dead.append(folder)
    return dead, live


def clear(dead, live):
    """Ends what the dead runs left; their namespaces and folders only when
    no other run is alive (its namespaces could not be told from theirs:
    the folders then stay, for a later sweep)."""
    if not dead:
        stale_sockets()
        return
    left = end_carriers(dead)
    stale_sockets()
    if left:
        print(f"test: {left} processes of an ended run could not be ended")
    if live:
        return
    since = min(started(f) for f in dead)
    for name in empty_namespaces_since(since):
        subprocess.run(["ip", "netns", "del", name], capture_output=True)
        print(f"test: removed namespace {name} left by an ended run")
    for folder in dead:
        subprocess.run(["rm", "-rf", folder])


if __name__ == "__main__":
    if sys.argv[1:2] == ["start"]:
        clear(*survey())
    elif len(sys.argv) == 3 and sys.argv[1] == "end":
        folder = sys.argv[2]
        n = len(carriers([folder]))
        if n:
            print(f"test: ending {n} processes the tests left running")
        _, live = survey(skip=folder)
        clear([folder], live)
    else:
        sys.exit("usage: test_sweep.py start | end DIR")
