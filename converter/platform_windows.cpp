// What the command needs of Windows (built with MinGW-w64). File names are
// UTF-16 there and UTF-8 in the program.
#include "platform.h"

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00 // FILE_ID_INFO needs Windows 8 or later
#endif
#include <windows.h>

#include <shellapi.h>

#include "same_file.h"
#include "utf16.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

wchar_t *utf16_of(const char *utf8)
{
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (n <= 0)
        return nullptr;
    auto *wide = static_cast<wchar_t *>(std::malloc(sizeof(wchar_t) * static_cast<std::size_t>(n)));
    if (wide != nullptr &&
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide, n) != n) {
        std::free(wide);
        wide = nullptr;
    }
    return wide;
}

char *utf8_of(const wchar_t *utf16, bool exact)
{
    DWORD flags = exact ? WC_ERR_INVALID_CHARS : 0;
    int n = WideCharToMultiByte(CP_UTF8, flags, utf16, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return nullptr;
    auto *utf8 = static_cast<char *>(std::malloc(static_cast<std::size_t>(n)));
    if (utf8 != nullptr &&
        WideCharToMultiByte(CP_UTF8, flags, utf16, -1, utf8, n, nullptr, nullptr) != n) {
        std::free(utf8);
        utf8 = nullptr;
    }
    return utf8;
}

namespace
{

// The handle of a stream's file. Returns 1 for a file on a disk, 0 for a
// pipe or a device, which has no file identity, and -1 on failure.
int disk_file(std::FILE *stream, HANDLE *handle)
{
    *handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (*handle == INVALID_HANDLE_VALUE)
        return -1;
    return GetFileType(*handle) == FILE_TYPE_DISK ? 1 : 0;
}

// A file's identity, its volume and its 128-bit file id (ReFS needs all
// 128 bits).
bool file_id(HANDLE handle, FILE_ID_INFO *id)
{
    *id = {};
    return GetFileInformationByHandleEx(handle, FileIdInfo, id, sizeof *id) != 0;
}

// The older identity, the volume and the 64-bit file index, for a system
// or file system that does not offer the file id; kept in the same shape.
bool file_index(HANDLE handle, FILE_ID_INFO *id)
{
    *id = {};
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!GetFileInformationByHandle(handle, &info))
        return false;
    id->VolumeSerialNumber = info.dwVolumeSerialNumber;
    std::memcpy(id->FileId.Identifier, &info.nFileIndexLow, sizeof info.nFileIndexLow);
    std::memcpy(id->FileId.Identifier + sizeof info.nFileIndexLow, &info.nFileIndexHigh,
                sizeof info.nFileIndexHigh);
    return true;
}

// A disk file's size, asked afresh of the handle.
bool size_of(HANDLE handle, long long *size)
{
    LARGE_INTEGER length = {};
    if (!GetFileSizeEx(handle, &length))
        return false;
    *size = length.QuadPart;
    return true;
}

// Reads up to `n` bytes of the handle `*file` at `offset`: fewer only at the
// file's end, -1 on a failure. On a handle opened for synchronous use, as
// the C runtime opens them, it moves the file pointer too.
long long read_at(void *file, unsigned char *buffer, std::size_t n, long long offset)
{
    HANDLE handle = *static_cast<HANDLE *>(file);
    long long done = 0;
    while (static_cast<std::size_t>(done) < n) {
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(offset + done);
        at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
        DWORD got = 0;
        if (!ReadFile(handle, buffer + done, static_cast<DWORD>(n - static_cast<std::size_t>(done)),
                      &got, &at))
            return GetLastError() == ERROR_HANDLE_EOF ? done : -1;
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

// Empties the disk file `fd`, and makes sure it is empty.
bool empty_file(int fd)
{
    return _chsize_s(fd, 0) == 0 && _filelengthi64(fd) == 0;
}

// Argument `index` of the wide command line in UTF-8; nullptr when memory
// runs out. The program's name, only shown, may take U+FFFD for half of a
// surrogate pair, but a path must stay exact: changed, it would name
// another file, read that one and overwrite its .raw. A path that UTF-8
// cannot hold becomes the empty path instead, which names no file, so the
// run ends as for any input that cannot be opened.
char *argument_of(const wchar_t *wide, int index)
{
    char *utf8 = utf8_of(wide, index > 0);
    if (utf8 == nullptr && index > 0 && (utf8 = utf8_of(wide, false)) != nullptr)
        utf8[0] = '\0';
    return utf8;
}

} // namespace

void use_utf8_arguments(int *argc, char ***argv)
{
    // A process may be started with an empty command line, which is then
    // its whole argument vector: no name, no path. CommandLineToArgvW would
    // answer it with the program's own path, so it is not asked.
    const wchar_t *line = GetCommandLineW();
    if (line[std::wcsspn(line, L" \t")] == L'\0') {
        static char *no_arguments[] = {nullptr};
        *argc = 0;
        *argv = no_arguments;
        return;
    }
    int n = 0;
    wchar_t **wide = CommandLineToArgvW(line, &n);
    if (wide == nullptr)
        return;
    auto **utf8 =
        static_cast<char **>(std::calloc(static_cast<std::size_t>(n) + 1, sizeof(char *)));
    int done = 0;
    while (utf8 != nullptr && done < n && (utf8[done] = argument_of(wide[done], done)) != nullptr)
        ++done;
    LocalFree(wide);
    if (utf8 != nullptr && done == n) {
        *argc = n;
        *argv = utf8;
        return;
    }
    // Out of memory part-way: keep the arguments as the C runtime gave them.
    for (int i = 0; utf8 != nullptr && i < done; ++i)
        std::free(utf8[i]);
    std::free(utf8);
}

void ignore_write_signals()
{
    // Windows raises no signal on a failed write.
}

std::FILE *open_input(const char *path)
{
    // _wfopen refuses a directory by itself.
    wchar_t *wide = utf16_of(path);
    std::FILE *stream = wide != nullptr ? _wfopen(wide, L"rb") : nullptr;
    std::free(wide);
    return stream;
}

std::FILE *open_output_keeping_content(const char *path)
{
    // Read-write, so that the same-file guard reads back the file this
    // handle writes; write-only where reading is refused.
    wchar_t *wide = utf16_of(path);
    int fd = -1;
    if (wide != nullptr) {
        fd = _wopen(wide, _O_RDWR | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (fd < 0)
            fd = _wopen(wide, _O_WRONLY | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
    }
    std::free(wide);
    if (fd < 0)
        return nullptr;
    std::FILE *stream = _fdopen(fd, "wb");
    if (stream == nullptr)
        _close(fd);
    return stream;
}

output_verdict prepare_output(std::FILE *input, std::FILE *output)
{
    HANDLE ha = nullptr;
    HANDLE hb = nullptr;
    int ka = disk_file(input, &ha);
    int kb = disk_file(output, &hb);
    if (ka < 0 || kb < 0)
        return output_may_be_input;
    if (kb == 0)
        return output_is_another_file; // a pipe or a device is not the input
    FILE_ID_INFO ia = {};
    FILE_ID_INFO ib = {};
    if (ka == 1) {
        bool known =
            (file_id(ha, &ia) && file_id(hb, &ib)) || (file_index(ha, &ia) && file_index(hb, &ib));
        if (!known || (ia.VolumeSerialNumber == ib.VolumeSerialNumber &&
                       std::memcmp(&ia.FileId, &ib.FileId, sizeof ia.FileId) == 0))
            return output_may_be_input;
    }

    // Windows locks are byte ranges that reads and writes of other handles
    // must respect, so the lock is taken on one byte far past any data: it
    // keeps out only another run taking the same lock. Exclusive, and
    // waited for, as a shared holder must be too.
    OVERLAPPED last_byte = {};
    last_byte.Offset = 0xffffffff;
    last_byte.OffsetHigh = 0x7fffffff;
    LockFileEx(hb, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &last_byte);
    // A pipe or a device is not a disk file seen through another route.
    if (ka == 0)
        return empty_file(_fileno(output)) ? output_is_another_file : output_may_be_input;

    // One file may still be reached through another route (a share of a
    // local folder, say): the rule of same_file.h, the bytes read through
    // the streams' own handles. A handle opened write-only refuses even an
    // empty read; such an output is another file only when it is empty.
    OVERLAPPED start = {};
    unsigned char probe = 0;
    DWORD none = 0;
    if (ReadFile(hb, &probe, 0, &none, &start) == 0) {
        long long size = 0;
        return size_of(hb, &size) && size == 0 ? output_is_another_file : output_may_be_input;
    }
    long long output_read = 0;
    output_verdict verdict = compare_regular_files(read_at, &ha, &hb, &output_read);
    // The reads moved both files' pointers; the conversion starts at 0.
    if (_lseeki64(_fileno(input), 0, SEEK_SET) != 0 || _lseeki64(_fileno(output), 0, SEEK_SET) != 0)
        return output_may_be_input;
    // An output read as empty is left as it is; one it read bytes of is
    // emptied whatever size it now shows.
    if (verdict == output_is_another_file && output_read > 0 && !empty_file(_fileno(output)))
        return output_may_be_input;
    return verdict;
}

bool output_written_only_by_run(std::FILE *output, unsigned long long written)
{
    HANDLE handle = nullptr;
    int kind = disk_file(output, &handle);
    if (kind <= 0)
        return kind == 0;
    long long size = 0;
    return size_of(handle, &size) && size >= 0 && static_cast<unsigned long long>(size) <= written;
}

bool regular_file_size(std::FILE *stream, unsigned long long *size)
{
    struct _stat64 st = {};
    if (_fstat64(_fileno(stream), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG || st.st_size < 0)
        return false;
    *size = static_cast<unsigned long long>(st.st_size);
    return true;
}

void reserve_output_space(std::FILE * /*output*/, unsigned long long /*bytes*/)
{
    // Not done here: the reservation was measured to pay on Linux only.
}

void release_unused_space(std::FILE * /*output*/)
{
}
