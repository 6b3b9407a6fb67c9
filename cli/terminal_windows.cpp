#include "cli/terminal.h"

#include <io.h>
#include <windows.h>

namespace sorvane {

bool isTerminal(std::FILE* stream) noexcept { return ::_isatty(::_fileno(stream)) != 0; }

int terminalColumns(std::FILE* stream) noexcept {
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (handle == INVALID_HANDLE_VALUE || !::GetConsoleScreenBufferInfo(handle, &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

// The console draws the progress line's sequences whatever TERM says.
bool terminalTakesEscapes() noexcept { return true; }

}  // namespace sorvane
