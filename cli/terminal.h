#pragma once

#include <cstdio>

namespace sorvane {

// Whether the stream goes to a terminal (a console on Windows).
bool isTerminal(std::FILE* stream) noexcept;
// The terminal's width in columns, or 0 when it cannot be told.
int terminalColumns(std::FILE* stream) noexcept;

}  // namespace sorvane
