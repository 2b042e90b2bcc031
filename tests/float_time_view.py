#!/usr/bin/python3
# A read-only FUSE view of a folder that passes its times through floating
# point, as a Python file system does that hands on what os.lstat gives
# (Debian's python3-fusepy): a time such as 1797287513.933721357 s shows as
# 1797287513.933721265 s, so the view's times disagree with the folder's in
# their last digits while the bytes are the folder's own. For the command
# tests. Runs in the foreground until unmounted.
#
# With --slow-reads MARKER, each read first creates the file MARKER, then
# waits a third of a second: a slow network view, read directly, which holds a reader
# between two of its reads for long enough that another program can be seen
# writing there (the test waits for MARKER to begin).
#
#     float_time_view.py FOLDER MOUNTPOINT [--slow-reads MARKER]
import errno
import os
import sys
import time

from fusepy import FUSE, FuseOSError, Operations

SHOWN = ('st_mode', 'st_nlink', 'st_uid', 'st_gid', 'st_size',
         'st_atime', 'st_mtime', 'st_ctime')


class FloatTimeView(Operations):
    def __init__(self, folder, marker):
        self.folder = folder
        self.marker = marker

    def real(self, path):
        return os.path.join(self.folder, path.lstrip('/'))

    def getattr(self, path, fh=None):
        try:
            st = os.lstat(self.real(path))
        except OSError as e:
            raise FuseOSError(e.errno)
        return {key: getattr(st, key) for key in SHOWN}

    def readdir(self, path, fh):
        return ['.', '..'] + os.listdir(self.real(path))

    def readlink(self, path):
        return os.readlink(self.real(path))

    def open(self, path, flags):
        if flags & os.O_ACCMODE != os.O_RDONLY:
            raise FuseOSError(errno.EROFS)
        return os.open(self.real(path), os.O_RDONLY)

    def read(self, path, size, offset, fh):
        if self.marker:
            open(self.marker, 'a').close()
            time.sleep(0.3)
        return os.pread(fh, size, offset)

    def release(self, path, fh):
        os.close(fh)
        return 0


if __name__ == '__main__':
    marker = sys.argv[4] if len(sys.argv) == 5 and sys.argv[3] == '--slow-reads' else None
    # Slow reads all reach the view, even of a file it last showed empty.
    FUSE(FloatTimeView(sys.argv[1], marker), sys.argv[2], foreground=True,
         nothreads=True, direct_io=marker is not None)
