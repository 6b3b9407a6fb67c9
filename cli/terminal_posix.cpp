#include "cli/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace sorvane {

bool isTerminal(std::FILE* stream) noexcept { return ::isatty(::fileno(stream)) == 1; }

int terminalColumns(std::FILE* stream) noexcept {
    winsize size{};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

}  // namespace sorvane
