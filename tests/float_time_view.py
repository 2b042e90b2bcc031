#!/usr/bin/python3
# A FUSE view of a folder, read-only but for --zero-sizes and --write-only,
# that passes its times through floating point, as a Python file system
# does that hands on what os.lstat gives (Debian's python3-fusepy): a time such as
# 1797287513.933721357 s shows as 1797287513.933721265 s, so the view's
# times disagree with the folder's in their last digits while the bytes are
# the folder's own. For the command tests. Runs in the foreground until
# unmounted.
#
# With --slow-reads MARKER, each read first creates the file MARKER, then
# waits a third of a second: a slow network view, read directly, which holds a reader
# between two of its reads for long enough that another program can be seen
# writing there (the test waits for MARKER to begin).
#
# With --zero-sizes, the view shows every regular file's size as 0 and its
# blocks as the folder's own, as a view may that cannot tell sizes, and it
# is writable: files are created, written and cut in the folder. Reads and
# writes bypass the kernel's cache and reach the view, since the kernel would
# otherwise end every read at the size shown.
#
# With --write-only NAME, the file NAME (in the folder's top) can be opened
# for writing alone, and is written and cut in the folder: an output that
# cannot be read back, however the folder's files are linked behind it.
#
#     float_time_view.py FOLDER MOUNTPOINT [--slow-reads MARKER | --zero-sizes |
#                                           --write-only NAME]
import errno
import os
import stat
import sys
import time

from fusepy import FUSE, FuseOSError, Operations

SHOWN = ('st_mode', 'st_nlink', 'st_uid', 'st_gid', 'st_size',
         'st_atime', 'st_mtime', 'st_ctime')


class FloatTimeView(Operations):
    def __init__(self, folder, marker, zero_sizes, write_only):
        self.folder = folder
        self.marker = marker
        self.zero_sizes = zero_sizes
        self.write_only = write_only

    def writable(self, path):
        return self.zero_sizes or path.lstrip('/') == self.write_only

    def real(self, path):
        return os.path.join(self.folder, path.lstrip('/'))

    def getattr(self, path, fh=None):
        try:
            st = os.lstat(self.real(path))
        except OSError as e:
            raise FuseOSError(e.errno)
        shown = {key: getattr(st, key) for key in SHOWN}
        if self.zero_sizes and stat.S_ISREG(st.st_mode):
            shown['st_size'] = 0
            shown['st_blocks'] = st.st_blocks
        return shown

    def readdir(self, path, fh):
        return ['.', '..'] + os.listdir(self.real(path))

    def readlink(self, path):
        return os.readlink(self.real(path))

    def open(self, path, flags):
        access = flags & os.O_ACCMODE
        if path.lstrip('/') == self.write_only and access != os.O_WRONLY:
            raise FuseOSError(errno.EACCES)
        if access != os.O_RDONLY and not self.writable(path):
            raise FuseOSError(errno.EROFS)
        return os.open(self.real(path), access)

    def create(self, path, mode, fi=None):
        if not self.zero_sizes:
            raise FuseOSError(errno.EROFS)
        return os.open(self.real(path), os.O_RDWR | os.O_CREAT, mode)

    def read(self, path, size, offset, fh):
        if self.marker:
            open(self.marker, 'a').close()
            time.sleep(0.3)
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        if not self.writable(path):
            raise FuseOSError(errno.EROFS)
        return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        if not self.writable(path):
            raise FuseOSError(errno.EROFS)
        os.truncate(self.real(path), length)
        return 0

    def release(self, path, fh):
        os.close(fh)
        return 0


if __name__ == '__main__':
    marker = sys.argv[4] if len(sys.argv) == 5 and sys.argv[3] == '--slow-reads' else None
    zero_sizes = sys.argv[3:] == ['--zero-sizes']
    write_only = sys.argv[4] if len(sys.argv) == 5 and sys.argv[3] == '--write-only' else None
    # Slow reads all reach the view, even of a file it last showed empty.
    FUSE(FloatTimeView(sys.argv[1], marker, zero_sizes, write_only), sys.argv[2], foreground=True,
         nothreads=True, direct_io=marker is not None or zero_sizes)
