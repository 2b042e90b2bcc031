#include "platform.h"

#if defined(_WIN32)
#error "the Windows versions of these functions are not written yet"
#else

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void ignore_write_signals()
{
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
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
    struct stat st = {};
    if (fstat(fileno(output), &st) != 0)
        return false;
    return !S_ISREG(st.st_mode) || ftruncate(fileno(output), 0) == 0;
}

#endif
