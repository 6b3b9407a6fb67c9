#pragma once

#include <cstdio>

namespace sorvane {

// Whether the stream goes to a terminal (a console on Windows).
bool isTerminal(std::FILE* stream) noexcept;
// The terminal's width in columns, or 0 when it cannot be told.
int terminalColumns(std::FILE* stream) noexcept;
// Whether the terminal takes escape sequences such as ESC [ K: not where TERM
// is unset, empty or "dumb" (an editor's shell buffer, a serial line).
bool terminalTakesEscapes() noexcept;

}  // namespace sorvane
