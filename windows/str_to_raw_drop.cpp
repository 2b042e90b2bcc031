// str_to_raw_drop: the drop target that travels beside str_to_raw.exe.
//
// Explorer starts a program that files are dropped onto with their full
// paths as its arguments, in a console window of its own that closes as
// soon as the program ends. str_to_raw.exe converts its first argument
// only, so this program takes every dropped path: a file is converted, a
// folder has every *.str file in it and in its subfolders converted, each
// by the same conversion str_to_raw.exe runs, here in this process. Each
// failure is one line, the file's name and what str_to_raw.exe would have
// said; a count follows, and the window stays open until a key is pressed.
// The status is then 1 when any file failed, 0 otherwise.
#include "convert_file.h"
#include "utf16.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace
{

// A path twice over: the form handed to Windows, and the form shown to the
// user, which is the one that was dropped.
struct place {
    std::wstring real;
    std::wstring shown;
};

struct tally {
    unsigned long converted = 0;
    unsigned long failed = 0;
};

// Writes to standard output: UTF-16 to a console, which then shows every
// name whatever its code page, and UTF-8 to a file or a pipe.
void say(const std::wstring &text)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    DWORD written = 0;
    if (GetConsoleMode(out, &mode)) {
        WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    char *utf8 = utf8_of(text.c_str(), false);
    if (utf8 != nullptr)
        WriteFile(out, utf8, static_cast<DWORD>(std::strlen(utf8)), &written, nullptr);
    std::free(utf8);
}

bool is_separator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

std::wstring joined(const std::wstring &folder, const std::wstring &name)
{
    if (!folder.empty() && is_separator(folder.back()))
        return folder + name;
    return folder + L"\\" + name;
}

bool starts_with(const std::wstring &text, const wchar_t *start)
{
    return text.compare(0, std::wcslen(start), start) == 0;
}

// True when the parts of a path after its root are plain names: no "/",
// no "." or "..", no empty part but a final one.
bool plain_parts(const std::wstring &rest)
{
    if (rest.find(L'/') != std::wstring::npos)
        return false;
    for (std::size_t at = 0; at < rest.size();) {
        std::size_t end = std::min(rest.find(L'\\', at), rest.size());
        std::wstring part = rest.substr(at, end - at);
        if (part == L"." || part == L".." || (part.empty() && end < rest.size()))
            return false;
        at = end + 1;
    }
    return true;
}

// The form of a path that reaches the very file it names. Windows takes
// a file name such as nul.str or con.str for a device, and a path longer
// than 260 characters for an error, unless the full path is marked with
// \\?\, which also turns off its tidying of names. So only a full path
// already in its tidy form, as Explorer passes them, is marked; any other
// path is used as it is.
std::wstring literal_path(const std::wstring &path)
{
    if (starts_with(path, L"\\\\?\\") || starts_with(path, L"\\\\.\\"))
        return path;
    bool drive = path.size() >= 3 && path[1] == L':' && path[2] == L'\\' &&
                 ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
    if (drive && plain_parts(path.substr(3)))
        return L"\\\\?\\" + path;
    if (starts_with(path, L"\\\\") && plain_parts(path.substr(2)))
        return L"\\\\?\\UNC\\" + path.substr(2);
    return path;
}

std::wstring system_message(DWORD error)
{
    wchar_t *text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::wstring message = n > 0 ? std::wstring(text, n) : L"error " + std::to_wstring(error);
    LocalFree(text);
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' ||
                                message.back() == L' ' || message.back() == L'.'))
        message.pop_back();
    return message;
}

// True when `path` names the console: con, conin$ or conout$, in any case,
// which Windows also finds behind a folder or an extension before Windows
// 11. Converted here, such an input would wait for keys typed into this
// very window.
bool names_the_console(const std::wstring &path)
{
    DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::wstring full(n, L'\0');
    n = n > 0 ? GetFullPathNameW(path.c_str(), n, full.data(), nullptr) : 0;
    full.resize(n < full.size() ? n : 0);
    for (const wchar_t *console : {L"\\\\.\\CON", L"\\\\.\\CONIN$", L"\\\\.\\CONOUT$"})
        if (CompareStringOrdinal(full.c_str(), -1, console, -1, TRUE) == CSTR_EQUAL)
            return true;
    return false;
}

// Converts one file as str_to_raw.exe does; a failure is one line, the
// file's name and the line str_to_raw.exe would print.
void convert_one(const place &file, tally *count)
{
    // A name that UTF-8 cannot hold (half of a UTF-16 pair) would reach
    // another file once converted, so it counts as one that cannot be opened.
    char *utf8 = utf8_of(file.real.c_str(), true);
    file_outcome outcome = file_opening_error;
    if (utf8 != nullptr && !names_the_console(file.real))
        outcome = convert_file(utf8);
    std::free(utf8);
    if (outcome == file_converted) {
        ++count->converted;
        return;
    }
    ++count->failed;
    wchar_t *line = utf16_of(outcome_line(outcome));
    say(file.shown + L": " + (line != nullptr ? line : L"") + L"\r\n");
    std::free(line);
}

// A stream file's name ends in .str, in any case. The name is read here,
// not matched by FindFirstFile's "*.str", which also matches the short
// name that Windows may give x.strx.
bool is_stream_name(const std::wstring &name)
{
    return name.size() >= 4 &&
           CompareStringOrdinal(name.c_str() + name.size() - 4, 4, L".str", 4, TRUE) == CSTR_EQUAL;
}

// Converts every stream file in `folder` and its subfolders, in name order.
// A link to a folder is not followed: it may lead back up.
void convert_folder(const place &folder, tally *count)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(joined(folder.real, L"*").c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND)
        return; // an empty drive: no "." or ".." either
    if (search == INVALID_HANDLE_VALUE) {
        ++count->failed;
        say(folder.shown + L": cannot list this folder: " + system_message(GetLastError()) +
            L"\r\n");
        return;
    }
    std::vector<std::wstring> files;
    std::vector<std::wstring> folders;
    do {
        std::wstring name = found.cFileName;
        DWORD attributes = found.dwFileAttributes;
        if (name == L"." || name == L"..")
            continue;
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            if (is_stream_name(name))
                files.push_back(name);
        } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
            folders.push_back(name);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);

    auto by_name = [](const std::wstring &a, const std::wstring &b) {
        return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                    static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
    };
    std::sort(files.begin(), files.end(), by_name);
    std::sort(folders.begin(), folders.end(), by_name);
    for (const auto &name : files)
        convert_one({joined(folder.real, name), joined(folder.shown, name)}, count);
    for (const auto &name : folders)
        convert_folder({joined(folder.real, name), joined(folder.shown, name)}, count);
}

// Waits for a key, so that a window opened for the dropped files stays
// until its lines are read. A key pressed while the files were converted
// does not count. Standard input that is not a console gives its first
// byte, or its end.
void wait_for_a_key()
{
    say(L"Press any key to close this window.\r\n");
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    DWORD got = 0;
    if (GetConsoleMode(in, &mode)) {
        FlushConsoleInputBuffer(in);
        SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT));
        wchar_t key = 0;
        ReadConsoleW(in, &key, 1, &got, nullptr);
        SetConsoleMode(in, mode);
        return;
    }
    char byte = 0;
    ReadFile(in, &byte, 1, &got, nullptr);
}

} // namespace

int wmain(int argc, wchar_t *argv[])
{
    tally count;
    if (argc < 2) {
        say(L"Drop .str files or folders onto this program: it converts each file, and every "
            L".str file in each folder and its subfolders, into a .raw file beside it.\r\n");
    } else {
        for (int i = 1; i < argc; ++i) {
            place dropped = {literal_path(argv[i]), argv[i]};
            DWORD attributes = GetFileAttributesW(dropped.real.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
                convert_folder(dropped, &count);
            else
                convert_one(dropped, &count); // a missing file too: the conversion says so
        }
        say(std::to_wstring(count.converted) + L" converted, " + std::to_wstring(count.failed) +
            L" failed\r\n");
    }
    wait_for_a_key();
    return count.failed > 0 ? 1 : 0;
}
