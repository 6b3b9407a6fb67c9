#include "batch/system_reason.h"

#include <windows.h>

#include <cerrno>
#include <string_view>

namespace sorvane {
namespace {

// The system's message for a Windows error in `language` (0: the user's
// display language first, as FormatMessageW searches), as UTF-8 without the
// line end and the full stop it comes with; empty when there is none.
std::string formatMessage(DWORD code, DWORD language) {
    wchar_t* text = nullptr;
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, language, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length == 0 || !text) return {};
    std::wstring_view wide(text, length);
    while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ' ||
                             wide.back() == L'.' || wide.back() == L'\u3002'))
        wide.remove_suffix(1);
    std::string utf8;
    if (!wide.empty()) {
        const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                               nullptr, nullptr);
        utf8.resize(static_cast<std::size_t>(size > 0 ? size : 0));
        if (size > 0)
            ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), size, nullptr,
                                  nullptr);
    }
    ::LocalFree(text);
    return utf8;
}

// Windows errors are worded by the system; errno values by the C library,
// whose texts are English only.
std::string wordsIn(DWORD language, const std::error_code& reason) {
    if (!reason) return {};
    if (reason.category() == std::system_category())
        if (std::string text = formatMessage(static_cast<DWORD>(reason.value()), language); !text.empty())
            return text;
    return reason.message();
}

struct Named {
    int value;
    const char* name;
};

// The errno values that file work on Windows can give.
constexpr Named kErrnoNames[] = {
    {EPERM, "EPERM"},   {ENOENT, "ENOENT"},   {EIO, "EIO"},         {ENXIO, "ENXIO"},
    {EBADF, "EBADF"},   {EAGAIN, "EAGAIN"},   {ENOMEM, "ENOMEM"},   {EACCES, "EACCES"},
    {EBUSY, "EBUSY"},   {EEXIST, "EEXIST"},   {EXDEV, "EXDEV"},     {ENODEV, "ENODEV"},
    {ENOTDIR, "ENOTDIR"}, {EISDIR, "EISDIR"}, {EINVAL, "EINVAL"},   {ENFILE, "ENFILE"},
    {EMFILE, "EMFILE"}, {EFBIG, "EFBIG"},     {ENOSPC, "ENOSPC"},   {ESPIPE, "ESPIPE"},
    {EROFS, "EROFS"},   {EPIPE, "EPIPE"},     {ENAMETOOLONG, "ENAMETOOLONG"},
    {ENOTEMPTY, "ENOTEMPTY"}, {EILSEQ, "EILSEQ"},
#ifdef ELOOP
    {ELOOP, "ELOOP"},
#endif
#ifdef ENOTSUP
    {ENOTSUP, "ENOTSUP"},
#endif
};

}  // namespace

std::string reasonInUserLanguage(const std::error_code& reason) { return wordsIn(0, reason); }

std::string reasonInEnglish(const std::error_code& reason) {
    return wordsIn(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reason);
}

UserLanguageMessages::UserLanguageMessages() noexcept {}

UserLanguageMessages::~UserLanguageMessages() = default;

std::string errnoName(const std::error_code& reason) {
    if (!reason) return {};
    const std::error_condition condition = reason.default_error_condition();
    if (condition.category() != std::generic_category()) return {};
    for (const Named& named : kErrnoNames)
        if (named.value == condition.value()) return named.name;
    return {};
}

}  // namespace sorvane
