// The process command line as Windows hands it out: one text, split by CommandLineToArgvW.
#pragma once

#include "platform/win/WinTypes.h"

#include <string>
#include <vector>

// Records the arguments main() received (UTF-8; bytes that are not UTF-8 become U+FFFD).
// The entry routine calls it before anything else looks at the command line; tests call it
// (or SetProcessCommandLineW) to give the program their own arguments.
void SetProcessCommandLine(int argc, const char* const* argv);
// The same from UTF-16 arguments, element 0 being the program.
void SetProcessCommandLineW(const std::vector<std::u16string>& args);

// The whole command line: the recorded arguments quoted so that CommandLineToArgvW gives them
// back unchanged. The text stays valid until the command line is set again.
LPCWSTR GetCommandLineW();

// Splits a command line with the Windows rules:
//  - element 0 (the program) ends at the first blank or tab, or, when it starts with '"',
//    at the next '"'; backslashes mean nothing in it;
//  - other elements are separated by blanks and tabs; "..." keeps blanks together and may sit
//    inside an element; 2n backslashes before '"' give n backslashes and the quote delimits,
//    2n+1 give n backslashes and a literal '"'; other backslashes are literal; inside quotes
//    "" gives one literal '"'.
// An empty text gives the program's own path as the only element. The list is one block:
// free it with LocalFree. Null with *numArgs 0 when numArgs is null.
LPWSTR* CommandLineToArgvW(LPCWSTR cmdLine, int* numArgs);

// Frees what CommandLineToArgvW returned; returns null as Windows does on success.
HANDLE LocalFree(HANDLE mem);

// The quoted form of one argument (the inverse of the splitting above).
std::u16string QuoteCommandLineArg(const std::u16string& arg);
