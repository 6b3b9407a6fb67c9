#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace sorvane {

// A list of names given with --files-from, read one name at a time: one a
// line, or each ended by a NUL byte (as find -print0 writes them). Empty
// names are passed over; the last name needs no ending. Names are kept byte
// for byte. Only a few kilobytes are held, however long the list.
class NameList {
public:
    struct Opening;
    // The list in a file named in UTF-8; "-" is standard input. A list of one
    // name a line is read through once first: a NUL byte in it would cut a
    // name in two (the slip of `find -print0` without -0), so the list is
    // refused, naming the line, before any name is taken. A list that is not
    // a file that can be read again (standard input, a pipe) is kept in a
    // temporary file meanwhile.
    static Opening open(const std::string& path, bool nullSeparated);

    NameList(const NameList&) = delete;
    NameList& operator=(const NameList&) = delete;
    ~NameList();

    // The next name; none at the end, or when a read fails (error() says why).
    std::optional<std::string> next();
    std::error_code error() const noexcept { return error_; }

private:
    NameList(std::FILE* file, bool owned, bool nullSeparated) : file_(file), owned_(owned), nullSeparated_(nullSeparated) {}
    std::FILE* file_;
    bool owned_;
    bool nullSeparated_;
    std::error_code error_;
};

struct NameList::Opening {
    std::unique_ptr<NameList> list;  // null when refused
    std::error_code error;           // it cannot be opened or read
    std::size_t nulLine = 0;         // else: the line (from 1) of a newline-separated list that holds a NUL
};

}  // namespace sorvane
