// sorvane-convert on Windows: the arguments arrive as UTF-16 and are handed on
// as UTF-8, so that any name reaches the converter whatever the ANSI code page;
// the console shows what the converter prints in UTF-8.
#include <windows.h>

#include <string>
#include <vector>

#include "cli/sorvane_convert.h"

namespace {

std::string utf8FromWide(const wchar_t* wide) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) return {};
    std::string utf8(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8.data(), length, nullptr, nullptr);
    utf8.pop_back();  // the terminator
    return utf8;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // The console keeps its code page after the program; give it back.
    const UINT consoleCodePage = GetConsoleOutputCP();
    SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) arguments.push_back(utf8FromWide(argv[i]));
    std::vector<char*> pointers;
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    const int status = sorvane::runSorvaneConvert(argc, pointers.data());
    if (consoleCodePage != 0) SetConsoleOutputCP(consoleCodePage);
    return status;
}
