#pragma once

#include <string>
#include <system_error>

namespace sorvane {

// The words for a reason that the system gave (an error_code), one place for
// every front end. The system's side lives in system_reason_posix.cpp and
// system_reason_windows.cpp.

// In the user's language: the system's own translations, as the locale of the
// environment chooses them (LC_ALL, LC_MESSAGES, LANG) on POSIX systems, the
// user's display language on Windows. English where there is no translation.
// The process's global locale is neither read nor changed.
std::string reasonInUserLanguage(const std::error_code& reason);

// In English whatever the locale, so that scripts can rely on the text.
std::string reasonInEnglish(const std::error_code& reason);

// The symbolic name of a system error, such as "ENOENT"; empty for no error
// and for a reason that is no system error.
std::string errnoName(const std::error_code& reason);

// While one lives, what the C library itself writes from this thread (such as
// getopt_long's refusals of options) is in the user's language too, where
// the system has a translation; nothing changes on Windows.
class UserLanguageMessages {
public:
    UserLanguageMessages() noexcept;
    UserLanguageMessages(const UserLanguageMessages&) = delete;
    UserLanguageMessages& operator=(const UserLanguageMessages&) = delete;
    ~UserLanguageMessages();

private:
    void* before_ = nullptr;
};

}  // namespace sorvane
