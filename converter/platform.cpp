#include "platform.h"

#include "block_deinterleaver.h"

#if defined(_WIN32)

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00 // FILE_ID_INFO needs Windows 8 or later
#endif
#include <windows.h>

#include <shellapi.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

namespace
{

// Windows keeps file names in UTF-16; the program keeps them in UTF-8.
wchar_t *widen(const char *utf8)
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

char *narrow(const wchar_t *wide)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return nullptr;
    auto *utf8 = static_cast<char *>(std::malloc(static_cast<std::size_t>(n)));
    if (utf8 != nullptr &&
        WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8, n, nullptr, nullptr) != n) {
        std::free(utf8);
        utf8 = nullptr;
    }
    return utf8;
}

// A file's identity: its volume and its file id. A pipe or a device has
// none. Returns 1 when known, 0 when the stream has none, -1 on failure.
// The 128-bit FileIdInfo is tried first; where a system or file system does
// not offer it, both files fall back to the older 64-bit file index.
int file_identity(std::FILE *stream, bool use_file_id, FILE_ID_INFO *id)
{
    auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (handle == INVALID_HANDLE_VALUE)
        return -1;
    if (GetFileType(handle) != FILE_TYPE_DISK)
        return 0;
    *id = {};
    if (use_file_id)
        return GetFileInformationByHandleEx(handle, FileIdInfo, id, sizeof *id) ? 1 : -1;
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!GetFileInformationByHandle(handle, &info))
        return -1;
    id->VolumeSerialNumber = info.dwVolumeSerialNumber;
    std::memcpy(id->FileId.Identifier, &info.nFileIndexLow, sizeof info.nFileIndexLow);
    std::memcpy(id->FileId.Identifier + sizeof info.nFileIndexLow, &info.nFileIndexHigh,
                sizeof info.nFileIndexHigh);
    return 1;
}

} // namespace

void use_utf8_arguments(int *argc, char ***argv)
{
    int n = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (wide == nullptr)
        return;
    auto **utf8 =
        static_cast<char **>(std::calloc(static_cast<std::size_t>(n) + 1, sizeof(char *)));
    for (int i = 0; utf8 != nullptr && i < n; ++i) {
        utf8[i] = narrow(wide[i]);
        if (utf8[i] == nullptr)
            return; // keep the arguments as the C runtime gave them
    }
    LocalFree(wide);
    if (utf8 != nullptr) {
        *argc = n;
        *argv = utf8;
    }
}

void ignore_write_signals()
{
    // Windows raises no signal on a failed write.
}

std::FILE *open_input(const char *path)
{
    wchar_t *wide = widen(path);
    std::FILE *stream = wide != nullptr ? _wfopen(wide, L"rb") : nullptr;
    std::free(wide);
    return stream;
}

bool is_directory(std::FILE *stream)
{
    struct _stat64 st = {};
    return _fstat64(_fileno(stream), &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFDIR;
}

std::FILE *open_output_keeping_content(const char *path)
{
    wchar_t *wide = widen(path);
    int fd =
        wide != nullptr ? _wopen(wide, _O_WRONLY | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE) : -1;
    std::free(wide);
    if (fd < 0)
        return nullptr;
    std::FILE *stream = _fdopen(fd, "wb");
    if (stream == nullptr)
        _close(fd);
    return stream;
}

bool are_distinct_files(std::FILE *a, std::FILE *b)
{
    FILE_ID_INFO ia = {};
    FILE_ID_INFO ib = {};
    int ka = file_identity(a, true, &ia);
    int kb = file_identity(b, true, &ib);
    if (ka < 0 || kb < 0) {
        ka = file_identity(a, false, &ia);
        kb = file_identity(b, false, &ib);
    }
    if (ka < 0 || kb < 0)
        return false;
    if (ka == 0 || kb == 0)
        return true; // a pipe or a device is not the input
    return ia.VolumeSerialNumber != ib.VolumeSerialNumber ||
           std::memcmp(&ia.FileId, &ib.FileId, sizeof ia.FileId) != 0;
}

bool empty_output(std::FILE *output)
{
    int fd = _fileno(output);
    auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    if (GetFileType(handle) != FILE_TYPE_DISK)
        return true;
    long long size = _filelengthi64(fd);
    return size == 0 || (size > 0 && _chsize_s(fd, 0) == 0);
}

void reserve_output_space(std::FILE * /*input*/, std::FILE * /*output*/)
{
}

void release_unused_space(std::FILE * /*output*/)
{
}

#else

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void use_utf8_arguments(int * /*argc*/, char *** /*argv*/)
{
    // The arguments arrive as the bytes the caller gave.
}

void ignore_write_signals()
{
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

std::FILE *open_input(const char *path)
{
    return std::fopen(path, "rb");
}

bool is_directory(std::FILE *stream)
{
    struct stat st = {};
    return fstat(fileno(stream), &st) == 0 && S_ISDIR(st.st_mode);
}

std::FILE *open_output_keeping_content(const char *path)
{
    // What fopen(path, "wb") does, less the O_TRUNC. The mode is the one
    // fopen creates files with; the umask applies.
    int fd = open(path, O_WRONLY | O_CREAT, 0666);
    if (fd < 0)
        return nullptr;
    std::FILE *stream = fdopen(fd, "wb");
    if (stream == nullptr)
        close(fd);
    return stream;
}

bool are_distinct_files(std::FILE *a, std::FILE *b)
{
    struct stat sa = {};
    struct stat sb = {};
    return fstat(fileno(a), &sa) == 0 && fstat(fileno(b), &sb) == 0 &&
           (sa.st_dev != sb.st_dev || sa.st_ino != sb.st_ino);
}

bool empty_output(std::FILE *output)
{
    // A file that is already empty, such as one just created, is left
    // alone: on ext4 a truncation to zero makes the final close start
    // writing the whole new content back at once, doubling the run's time.
    struct stat st = {};
    if (fstat(fileno(output), &st) != 0)
        return false;
    return !S_ISREG(st.st_mode) || st.st_size == 0 || ftruncate(fileno(output), 0) == 0;
}

void reserve_output_space(std::FILE *input, std::FILE *output)
{
#if defined(__linux__)
    // Allocating the whole output in one call spares ext4 most of its
    // per-write allocation work. FALLOC_FL_KEEP_SIZE leaves the size alone.
    // posix_fallocate is no substitute: where the file system cannot
    // reserve, glibc emulates it by writing every block.
    struct stat in = {};
    struct stat out = {};
    if (fstat(fileno(input), &in) == 0 && S_ISREG(in.st_mode) && fstat(fileno(output), &out) == 0 &&
        S_ISREG(out.st_mode)) {
        off_t whole_blocks =
            in.st_size / static_cast<off_t>(block_size) * static_cast<off_t>(block_size);
        if (whole_blocks > 0)
            fallocate(fileno(output), FALLOC_FL_KEEP_SIZE, 0, whole_blocks);
    }
#else
    (void)input;
    (void)output;
#endif
}

void release_unused_space(std::FILE *output)
{
#if defined(__linux__)
    // Cutting a file to its own size frees whatever lies past its end.
    struct stat st = {};
    if (fstat(fileno(output), &st) == 0 && S_ISREG(st.st_mode) && st.st_blocks * 512 > st.st_size)
        ftruncate(fileno(output), st.st_size);
#else
    (void)output;
#endif
}

#endif
