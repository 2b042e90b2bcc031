// The Windows programs as Windows itself starts them, through
// CreateProcessW: str_to_raw.exe with a command line chosen to the
// character, the version resource and manifest Windows reads from both
// programs, and the drop target given paths the way Explorer passes them.
#include "files.h"
#include "messages.h"
#include "random_bytes.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace
{

const fs::path program = STR_TO_RAW_BUILT_PROGRAM;
const fs::path drop_target = STR_TO_RAW_DROP_TARGET;

std::string utf8_of(const fs::path &path)
{
    auto text = path.u8string();
    return {text.begin(), text.end()};
}

// A program started with its standard input, output and error on pipes of
// ours: `in` to write to, `out` to read its output and error from.
struct child {
    HANDLE process = nullptr;
    HANDLE in = nullptr;
    HANDLE out = nullptr;
};

// Reads or writes another process's memory through `access`, trying again
// for up to a minute. wine's server reaches another process's memory by
// stopping it with ptrace, and waits for the stop only a few seconds (a
// watchdog) before it answers "access denied"; on a loaded machine the stop
// may come later than that. The process has not run yet, so its memory is
// the same at every try.
template <typename Access> bool patiently(Access access)
{
    const DWORD began = GetTickCount();
    while (!access()) {
        if (GetTickCount() - began > 60000)
            return false;
        Sleep(50);
    }
    return true;
}

// Empties the command line of a process that has not run yet, where
// Windows keeps it for GetCommandLineW: in the process parameters that its
// PEB points to. CreateProcessW cannot start a program with an empty
// command line everywhere: wine puts the program's path in its place.
// Returns the step that failed, or an empty string.
std::string empty_command_line(HANDLE process)
{
    PROCESS_BASIC_INFORMATION basic = {};
    ULONG length = 0;
    PEB peb = {};
    RTL_USER_PROCESS_PARAMETERS parameters = {};
    SIZE_T done = 0;
    if (NTSTATUS status = NtQueryInformationProcess(process, ProcessBasicInformation, &basic,
                                                    sizeof basic, &length);
        status != 0)
        return "NtQueryInformationProcess: status " + std::to_string(status);
    if (!patiently([&] {
            return ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, &done);
        }))
        return "reading the PEB: error " + std::to_string(GetLastError());
    if (!patiently([&] {
            return ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof parameters,
                                     &done);
        }))
        return "reading the process parameters: error " + std::to_string(GetLastError());
    const wchar_t end = L'\0';
    const USHORT no_length = 0; // UNICODE_STRING's first field
    auto *line = reinterpret_cast<unsigned char *>(peb.ProcessParameters) +
                 offsetof(RTL_USER_PROCESS_PARAMETERS, CommandLine);
    if (!patiently([&] {
            return WriteProcessMemory(process, parameters.CommandLine.Buffer, &end, sizeof end,
                                      &done) &&
                   WriteProcessMemory(process, line, &no_length, sizeof no_length, &done);
        }))
        return "writing the command line: error " + std::to_string(GetLastError());
    return "";
}

// Starts `exe` with exactly `command_line`, as CreateProcessW passes it,
// or with none at all. Returns the step that failed and Windows' error, or
// an empty string.
std::string start(const fs::path &exe, std::wstring command_line, child *c,
                  bool no_command_line = false)
{
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE in_read = nullptr;
    HANDLE out_write = nullptr;
    if (!CreatePipe(&in_read, &c->in, &inheritable, 0) ||
        !CreatePipe(&c->out, &out_write, &inheritable, 0))
        return "CreatePipe: error " + std::to_string(GetLastError());
    SetHandleInformation(c->in, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(c->out, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read;
    startup.hStdOutput = out_write;
    startup.hStdError = out_write;
    PROCESS_INFORMATION info = {};
    bool started = CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                  no_command_line ? CREATE_SUSPENDED : 0, nullptr, nullptr,
                                  &startup, &info) != 0;
    DWORD error = GetLastError();
    CloseHandle(in_read);
    CloseHandle(out_write);
    if (!started)
        return "CreateProcessW: error " + std::to_string(error);
    c->process = info.hProcess;
    std::string failed = no_command_line ? empty_command_line(info.hProcess) : "";
    if (no_command_line)
        ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    return failed;
}

// Reads the child's output until it holds `text`, or to its end when
// `text` is empty.
void read_until(const child &c, const std::string &text, std::string *out)
{
    char buffer[4096];
    DWORD got = 0;
    while ((text.empty() || out->find(text) == std::string::npos) &&
           ReadFile(c.out, buffer, sizeof buffer, &got, nullptr) && got > 0)
        out->append(buffer, got);
}

// Reads the rest of the output and waits for the child's end; returns its
// exit code.
DWORD finish(child *c, std::string *out)
{
    CloseHandle(c->in); // its end, or a key if it waits for one
    read_until(*c, "", out);
    CloseHandle(c->out);
    WaitForSingleObject(c->process, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(c->process, &status);
    CloseHandle(c->process);
    return status;
}

// A process may be started with any command line at all, an empty one
// too; the usage line then names the program as its command line does,
// and str_to_raw when that names nothing.
TEST(WindowsProgram, UsageNamesTheProgramAsItsCommandLineDoes)
{
    const struct {
        std::wstring command_line;
        bool none; // no command line at all
        std::string name;
    } cases[] = {
        {L"", true, "str_to_raw"},                    // none at all
        {L" \t ", false, "str_to_raw"},               // blanks only
        {L"\"\"", false, "str_to_raw"},               // an empty name in quotes
        {L"convert", false, "convert"},               // a name
        {L"\"my converter\"", false, "my converter"}, // a name with a space
    };
    for (const auto &c : cases) {
        child started;
        ASSERT_EQ(start(program, c.command_line, &started, c.none), "") << c.name;
        std::string out;
        EXPECT_EQ(finish(&started, &out), 255u) << c.name;
        EXPECT_EQ(out, usage_line(c.name)) << c.name;
    }
}

// The names in a folder, as Windows gives them.
std::set<std::wstring> names_in(const fs::path &folder)
{
    std::set<std::wstring> names;
    for (const auto &e : fs::directory_iterator(folder))
        names.insert(e.path().filename().wstring());
    return names;
}

class WindowsCommand : public Scratch
{
};

// A Windows name is UTF-16 and may hold half of a surrogate pair, which
// UTF-8 cannot. Read as U+FFFD, such a path would name another file: the
// program would convert that one and overwrite the .raw beside it. It opens
// no file instead. A whole pair is a character like any other.
TEST_F(WindowsCommand, TakesThePathExactlyOrOpensNoFile)
{
    const std::wstring lookalike = L"x\uFFFD.str";
    const std::wstring paired = L"x\U0001F3B5.str"; // a surrogate pair in UTF-16
    const auto bytes = random_bytes(2 * block_size + 100, 1);
    write_file(work / lookalike, bytes);
    write_file(work / paired, bytes);
    const auto before = names_in(work);
    if (before != std::set<std::wstring>{lookalike, paired})
        GTEST_SKIP() << "this system does not keep the names x<U+FFFD>.str and x<U+1F3B5>.str";

    const struct {
        wchar_t half;
        const char *what;
    } halves[] = {{0xd800, "a first half alone"}, {0xdc00, "a second half alone"}};
    for (const auto &h : halves) {
        child c;
        ASSERT_EQ(start(program, L"str_to_raw x" + std::wstring(1, h.half) + L".str", &c), "");
        std::string out;
        EXPECT_EQ(finish(&c, &out), 255u) << h.what;
        EXPECT_EQ(out, opening_error) << h.what;
    }
    EXPECT_EQ(names_in(work), before) << "a file was created";
    EXPECT_EQ(read_file(work / lookalike), bytes);

    child c;
    ASSERT_EQ(start(program, L"str_to_raw " + paired, &c), "");
    std::string out;
    EXPECT_EQ(finish(&c, &out), 0u);
    EXPECT_EQ(out, "");
    EXPECT_EQ(read_file(work / (paired + L".raw")), reference_convert(bytes));
}

// A handle of the test's own on `path`, opened as another program would,
// sharing only what `share` says; closed when it goes.
struct other_handle {
    other_handle(const fs::path &path, DWORD access, DWORD share)
        : handle(CreateFileW(path.c_str(), access, share, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr))
    {
    }
    ~other_handle()
    {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
    other_handle(const other_handle &) = delete;
    other_handle &operator=(const other_handle &) = delete;
    HANDLE handle;
};

// One byte of a file, at 2^32 * `high` + `low`, as LockFileEx takes it.
OVERLAPPED byte_at(DWORD high, DWORD low)
{
    OVERLAPPED at = {};
    at.Offset = low;
    at.OffsetHigh = high;
    return at;
}

// Two runs on one output take turns: each holds an exclusive lock on the
// byte at 2^63 - 1 of it, where no data can be, until it ends, and waits
// for whoever holds that byte, shared or not, before it reads or empties
// the output. Another program holding the byte holds the run; one holding
// the byte before it does not (that run comes first, and how long it takes
// here sets how long a held run is watched).
TEST_F(WindowsCommand, WaitsForWhoeverHoldsTheRunsLock)
{
    const auto input = random_bytes(5 * block_size + 100, 3);
    const auto earlier = random_bytes(9 * block_size, 4);
    write_file(work / "x.str", input);
    const struct {
        const char *what;
        DWORD flags;
        OVERLAPPED byte;
        bool holds_the_run;
    } cases[] = {
        {"the byte before it, held exclusively", LOCKFILE_EXCLUSIVE_LOCK,
         byte_at(0x7fffffff, 0xfffffffe), false},
        {"the byte, held shared", 0, byte_at(0x7fffffff, 0xffffffff), true},
        {"the byte, held exclusively", LOCKFILE_EXCLUSIVE_LOCK, byte_at(0x7fffffff, 0xffffffff),
         true},
    };
    DWORD watched = 1000; // ms
    for (auto c : cases) {
        write_file(work / "x.str.raw", earlier);
        other_handle other(work / "x.str.raw", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        ASSERT_NE(other.handle, INVALID_HANDLE_VALUE) << c.what;
        ASSERT_TRUE(LockFileEx(other.handle, c.flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &c.byte))
            << c.what << ": error " << GetLastError();
        const DWORD started_at = GetTickCount();
        child run;
        ASSERT_EQ(start(program, L"str_to_raw x.str", &run), "") << c.what;
        if (c.holds_the_run) {
            EXPECT_EQ(WaitForSingleObject(run.process, watched), static_cast<DWORD>(WAIT_TIMEOUT))
                << c.what << ": the run did not wait";
            EXPECT_EQ(read_file(work / "x.str.raw"), earlier) << c.what << ": the output changed";
        } else {
            // Bounded, so that a run held by mistake fails instead of
            // waiting for the test forever.
            EXPECT_EQ(WaitForSingleObject(run.process, 60000), static_cast<DWORD>(WAIT_OBJECT_0))
                << c.what << ": the run waited";
            watched = std::max<DWORD>(watched, 4 * (GetTickCount() - started_at));
        }
        EXPECT_TRUE(UnlockFileEx(other.handle, 0, 1, 0, &c.byte)) << c.what;
        std::string out;
        EXPECT_EQ(finish(&run, &out), 0u) << c.what;
        EXPECT_EQ(out, "") << c.what;
        EXPECT_EQ(read_file(work / "x.str.raw"), reference_convert(input)) << c.what;
    }
}

// Another program may hold the output open for writing while it lets no
// one else read it (a recorder, say, sharing only writing): the run then
// opens it write-only and cannot read it back, so it is another file only
// while it is empty, and one with bytes is refused as it is.
TEST_F(WindowsCommand, AnOutputThatCannotBeReadBackIsUsedOnlyWhileEmpty)
{
    const auto input = random_bytes(3 * block_size + 10, 5);
    write_file(work / "x.str", input);
    const struct {
        const char *what;
        std::vector<unsigned char> earlier;
    } cases[] = {
        {"empty", {}},
        {"with bytes", random_bytes(2 * block_size, 6)},
    };
    for (const auto &c : cases) {
        std::string out;
        DWORD status = 0;
        {
            write_file(work / "x.str.raw", c.earlier);
            other_handle other(work / "x.str.raw", GENERIC_WRITE, FILE_SHARE_WRITE);
            ASSERT_NE(other.handle, INVALID_HANDLE_VALUE) << c.what;
            child run;
            ASSERT_EQ(start(program, L"str_to_raw x.str", &run), "") << c.what;
            status = finish(&run, &out);
        }
        if (c.earlier.empty()) {
            EXPECT_EQ(status, 0u) << c.what;
            EXPECT_EQ(out, "") << c.what;
            EXPECT_EQ(read_file(work / "x.str.raw"), reference_convert(input)) << c.what;
        } else {
            EXPECT_EQ(status, 255u) << c.what;
            EXPECT_EQ(out, opening_error) << c.what;
            EXPECT_EQ(read_file(work / "x.str.raw"), c.earlier) << c.what;
        }
        EXPECT_EQ(read_file(work / "x.str"), input) << c.what;
    }
}

std::wstring version_string(const std::vector<unsigned char> &info, const wchar_t *name)
{
    void *value = nullptr;
    UINT length = 0;
    std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueW(info.data(), key.c_str(), &value, &length) || length == 0)
        return {};
    return static_cast<const wchar_t *>(value); // the length counts the terminating null
}

// The name and text of each string the version resource in a program's .rc
// holds: its VALUE "name", "text" lines.
std::vector<std::pair<std::string, std::string>> strings_of(const fs::path &rc)
{
    std::ifstream in(rc);
    const std::regex value_line(R"re(^\s*VALUE "([^"]+)", "([^"]*)")re");
    std::vector<std::pair<std::string, std::string>> strings;
    std::smatch m;
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, m, value_line))
            strings.emplace_back(m[1], m[2]);
    return strings;
}

// Explorer shows a program's version resource under Properties, Details;
// Windows reads its manifest when it starts it. Each program carries the
// ones the build made for it from windows/, read here from the build, and
// the project's version.
TEST(WindowsProgram, CarriesAVersionAndAManifest)
{
    const wchar_t *version = L"" STR_TO_RAW_VERSION;
    for (const fs::path &exe : {program, drop_target}) {
        SCOPED_TRACE(utf8_of(exe));
        const fs::path made = fs::path(STR_TO_RAW_RESOURCES) / exe.stem();
        DWORD size = GetFileVersionInfoSizeW(exe.c_str(), nullptr);
        ASSERT_NE(size, 0u) << "no version resource";
        std::vector<unsigned char> info(size);
        ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));
        auto strings = strings_of(made.string() + ".rc");
        ASSERT_FALSE(strings.empty()) << "no strings in " << made << ".rc";
        for (const auto &[name, text] : strings)
            EXPECT_EQ(version_string(info, utf8_path(name).c_str()), utf8_path(text).wstring())
                << name;
        EXPECT_EQ(version_string(info, L"ProductVersion"), version);
        EXPECT_EQ(version_string(info, L"OriginalFilename"), exe.filename().wstring());
        VS_FIXEDFILEINFO *fixed = nullptr;
        UINT length = 0;
        ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void **>(&fixed), &length));
        std::wstring numbers = std::to_wstring(HIWORD(fixed->dwProductVersionMS)) + L"." +
                               std::to_wstring(LOWORD(fixed->dwProductVersionMS)) + L"." +
                               std::to_wstring(HIWORD(fixed->dwProductVersionLS));
        EXPECT_EQ(numbers, version);

        // The manifest as Windows takes it when it starts the program: a
        // malformed one would stop the program from starting at all.
        ACTCTXW context = {};
        context.cbSize = sizeof context;
        context.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
        context.lpSource = exe.c_str();
        context.lpResourceName = MAKEINTRESOURCEW(1); // CREATEPROCESS_MANIFEST_RESOURCE_ID
        HANDLE activation = CreateActCtxW(&context);
        ASSERT_NE(activation, INVALID_HANDLE_VALUE) << "the manifest is missing or malformed";
        ReleaseActCtx(activation);

        // And it is this program's own, not one the linker put in.
        HMODULE image = LoadLibraryExW(exe.c_str(), nullptr,
                                       LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(image, nullptr);
        HRSRC found =
            FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)); // RT_MANIFEST
        ASSERT_NE(found, nullptr);
        const auto *manifest =
            static_cast<const unsigned char *>(LockResource(LoadResource(image, found)));
        std::vector<unsigned char> carried(manifest, manifest + SizeofResource(image, found));
        FreeLibrary(image);
        EXPECT_TRUE(carried == read_file(made.string() + ".manifest"));
    }
}

// The drop target unpacked alone, without the str_to_raw.exe that travels
// beside it, into a folder whose name has a space, an ampersand and a
// letter outside ASCII, and a folder beside it for the files that are
// dropped: it converts in its own process.
class DropTarget : public Scratch
{
  protected:
    void SetUp() override
    {
        Scratch::SetUp();
        if (HasFatalFailure())
            return;
        app = dir / utf8_path("Tools & \xd0\xb6"); // ж
        drop = dir / "Music";
        fs::create_directories(app);
        fs::create_directories(drop);
        ASSERT_TRUE(CopyFileW(drop_target.c_str(), (app / "str_to_raw_drop.exe").c_str(), TRUE));
    }

    // A stream file of `size` bytes in the drop folder; returns its bytes.
    std::vector<unsigned char> make(const std::string &name, std::size_t size)
    {
        auto bytes = random_bytes(size, seed++);
        fs::create_directories(literal(drop / utf8_path(name)).parent_path());
        write_file(literal(drop / utf8_path(name)), bytes);
        return bytes;
    }

    // Starts the drop target with `names` (in the drop folder) as Explorer
    // passes dropped files: full paths, in quotes only when they hold a
    // space.
    void start_with(const std::vector<std::string> &names, child *c)
    {
        fs::path exe = app / "str_to_raw_drop.exe";
        std::wstring line = L"\"" + exe.wstring() + L"\"";
        for (const auto &name : names) {
            std::wstring path = (drop / utf8_path(name)).make_preferred().wstring();
            bool spaced = path.find(L' ') != std::wstring::npos;
            line += spaced ? L" \"" + path + L"\"" : L" " + path;
        }
        ASSERT_EQ(start(exe, line, c), "");
    }

    fs::path app, drop;
    unsigned seed = 1;
};

// Every dropped file, and every .str file in a dropped folder and its
// subfolders, whatever characters the names hold; one line for the file
// that fails; the count; the window kept open until a key comes.
TEST_F(DropTarget, ConvertsEveryDroppedFileAndFolderAndWaitsForAKey)
{
    const std::vector<std::string> converted = {
        "two words.str",
        "c&d^e%f!.str",
        "\xd0\xb6\xc3\xa9\xe9\x9f\xb3.str", // жé音
        "Album/t 1.str",
        "Album/T2.STR",
        "Album/nul.str", // a device to Windows, but for \\?\ paths
        "Album/con.str",
        "Album/Disc 2/x&y %PATH% !z!.str",
        "Album/Disc 2/deeper/z.str",
    };
    std::vector<std::vector<unsigned char>> inputs;
    for (const auto &name : converted)
        inputs.push_back(make(name, 3 * block_size + 700));
    make("Album/notes.strx", block_size);               // not a stream file's name
    make("Album/old.str.raw", block_size);              // nor this
    make("Album/Disc 2/bad \xd0\xb6&.str", block_size); // its output path is a folder
    fs::create_directory(literal(drop / "Album/Disc 2" / utf8_path("bad \xd0\xb6&.str.raw")));

    child c;
    start_with({"two words.str", "c&d^e%f!.str", "\xd0\xb6\xc3\xa9\xe9\x9f\xb3.str", "Album"}, &c);
    std::string out;
    read_until(c, press_a_key, &out);
    // The count is on the screen; the window must stay until a key comes.
    EXPECT_EQ(WaitForSingleObject(c.process, 1000), static_cast<DWORD>(WAIT_TIMEOUT));
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(c.in, "x", 1, &written, nullptr));
    EXPECT_EQ(finish(&c, &out), 1u);

    std::string bad = utf8_of(drop / "Album" / "Disc 2" / utf8_path("bad \xd0\xb6&.str"));
    EXPECT_EQ(out, failed_line(bad, opening_error) + count_line(9, 1) + press_a_key);
    for (std::size_t i = 0; i < converted.size(); ++i)
        EXPECT_EQ(read_file(literal(drop / utf8_path(converted[i] + ".raw"))),
                  reference_convert(inputs[i]))
            << converted[i];
    EXPECT_FALSE(fs::exists(literal(drop / "Album/notes.strx.raw")));
    EXPECT_FALSE(fs::exists(literal(drop / "Album/old.str.raw.raw")));
}

// The count and the status at the end; a window with nothing dropped only
// says what it is for. Standard input that ends counts as a key.
TEST_F(DropTarget, EndsWithTheCountAndItsStatus)
{
    const struct {
        const char *what;
        std::vector<std::string> dropped;
        std::string last_lines;
        DWORD status;
    } cases[] = {
        {"one good file", {"a.str"}, count_line(1, 0), 0},
        {"a folder without stream files", {"Empty"}, count_line(0, 0), 0},
        {"a file that has gone",
         {"gone.str"},
         failed_line("gone.str", opening_error) + count_line(0, 1),
         1},
        {"nothing", {}, " beside it." + eol, 0},
    };
    make("a.str", block_size);
    fs::create_directory(drop / "Empty");
    for (const auto &c : cases) {
        child started;
        start_with(c.dropped, &started);
        std::string out;
        EXPECT_EQ(finish(&started, &out), c.status) << c.what;
        ASSERT_GE(out.size(), c.last_lines.size() + press_a_key.size()) << c.what << ": " << out;
        EXPECT_EQ(out.substr(out.size() - press_a_key.size() - c.last_lines.size()),
                  c.last_lines + press_a_key)
            << c.what;
    }
}

} // namespace
