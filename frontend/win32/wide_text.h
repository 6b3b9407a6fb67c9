#pragma once

#include <string>
#include <string_view>

namespace sorvane::win32 {

// The batch speaks UTF-8, Windows' wide functions UTF-16.
std::wstring wideFromUtf8(std::string_view utf8);
std::string utf8FromWide(std::wstring_view wide);

}  // namespace sorvane::win32
