#!/usr/bin/python3
"""A file system for tests whose file "stuck.txt" never answers a read (as a
hung network or user-space file system does) and whose "fine.txt" answers at
once. Usage: stuck_fs.py <mountpoint>; ends when unmounted or killed."""
import errno
import stat
import sys
import threading
import time

import fusepy

FINE = b"plain words from a slow file system\n"


class StuckFS(fusepy.Operations):
    def __init__(self):
        self.forever = threading.Event()

    def getattr(self, path, fh=None):
        now = time.time()
        if path == "/":
            return dict(st_mode=stat.S_IFDIR | 0o755, st_nlink=2, st_ctime=now, st_mtime=now, st_atime=now)
        if path in ("/stuck.txt", "/fine.txt"):
            size = len(FINE) if path == "/fine.txt" else 4096
            return dict(st_mode=stat.S_IFREG | 0o644, st_nlink=1, st_size=size, st_ctime=now, st_mtime=now,
                        st_atime=now)
        raise fusepy.FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return [".", "..", "stuck.txt", "fine.txt"]

    def read(self, path, size, offset, fh):
        if path == "/fine.txt":
            return FINE[offset:offset + size]
        self.forever.wait(3600)  # the read that never comes back
        return b""


if __name__ == "__main__":
    fusepy.FUSE(StuckFS(), sys.argv[1], foreground=True, nothreads=False, allow_other=True)
