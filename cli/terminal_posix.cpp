/*
 * Answers the questions about a stream's terminal through POSIX descriptor calls and the TERM
 * variable, keeping no state between calls.
 */
#include "cli/terminal.h"

#include <cstdlib>
#include <string_view>

#include <sys/ioctl.h>
#include <unistd.h>

namespace sorvane {

bool isTerminal(std::FILE* stream) noexcept { return ::isatty(::fileno(stream)) == 1; }

int terminalColumns(std::FILE* stream) noexcept {
    winsize size{};
    // Fails for a pipe or regular file, which has no window size.
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

bool terminalTakesEscapes() noexcept {
    const char* term = std::getenv("TERM");
    // The null test comes first: a string_view must not be built from null.
    return term && *term && std::string_view(term) != "dumb";
}

}  // namespace sorvane
