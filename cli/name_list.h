#pragma once

#include <istream>
#include <string>
#include <system_error>
#include <vector>

namespace sorvane {

// The names in a list given with --files-from: one a line, or each ended by a
// NUL byte (as find -print0 writes them). Empty names are passed over; the
// last name needs no ending. Names are kept byte for byte.
struct NameList {
    std::vector<std::string> names;
    std::error_code error;  // set when the list cannot be opened or read
};
NameList readNameList(std::istream& in, bool nullSeparated);
// The list in a file named in UTF-8; "-" is standard input.
NameList readNameList(const std::string& path, bool nullSeparated);

}  // namespace sorvane
