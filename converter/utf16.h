// Text in UTF-8, the program's own, and in UTF-16, Windows' own (its file
// names, its command line, its console). Windows only: made in
// platform_windows.cpp for the command, and used by the drop target too.
// What they return is the caller's, to free with std::free.
#pragma once

// The UTF-16 form of the UTF-8 text `utf8`. Returns nullptr when `utf8` is
// not valid UTF-8 or memory runs out.
wchar_t *utf16_of(const char *utf8);

// The UTF-8 form of the UTF-16 text `utf16`. Half of a surrogate pair,
// which UTF-8 cannot hold, becomes U+FFFD; with `exact` the answer is
// nullptr instead, as it must be for a name: the name changed would reach
// another file. Returns nullptr when memory runs out too.
char *utf8_of(const wchar_t *utf16, bool exact);
