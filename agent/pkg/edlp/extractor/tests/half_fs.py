#!/usr/bin/python3
"""A file system for tests whose file "half.txt" holds 200000 bytes of text
of which only the first 65536 can be read: a read beyond them fails with EIO,
as a disk with a bad sector does. Usage: half_fs.py <mountpoint>; ends when
unmounted or killed."""
import errno
import stat
import sys
import time

import fusepy

SIZE = 200000
GOOD = 65536


class HalfFS(fusepy.Operations):
    def getattr(self, path, fh=None):
        now = time.time()
        if path == "/":
            return dict(st_mode=stat.S_IFDIR | 0o755, st_nlink=2, st_ctime=now, st_mtime=now, st_atime=now)
        if path == "/half.txt":
            return dict(st_mode=stat.S_IFREG | 0o644, st_nlink=1, st_size=SIZE, st_ctime=now, st_mtime=now,
                        st_atime=now)
        raise fusepy.FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return [".", "..", "half.txt"]

    def read(self, path, size, offset, fh):
        if offset >= GOOD:
            raise fusepy.FuseOSError(errno.EIO)
        return b"w" * min(size, GOOD - offset)


if __name__ == "__main__":
    fusepy.FUSE(HalfFS(), sys.argv[1], foreground=True, nothreads=True, direct_io=True)
