#include "batch/system_reason.h"

#include <clocale>
#include <cstring>

#include <locale.h>
#include <string.h>

namespace sorvane {
namespace {

// On POSIX systems the system category's values are errno values too.
bool isErrno(const std::error_code& reason) noexcept {
    return reason.category() == std::generic_category() || reason.category() == std::system_category();
}

// A locale of its own rather than setlocale(), which would change how every
// thread formats and reads text: only the messages and their character set
// follow the environment.
locale_t userLocale() noexcept {
    static const locale_t locale = [] {
        const locale_t chosen = ::newlocale(LC_MESSAGES_MASK | LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
        return chosen ? chosen : ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    }();
    return locale;
}

locale_t plainLocale() noexcept {
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

std::string wordsIn(locale_t locale, const std::error_code& reason) {
    if (!reason) return {};
    if (!isErrno(reason) || !locale) return reason.message();
    return ::strerror_l(reason.value(), locale);
}

}  // namespace

std::string reasonInUserLanguage(const std::error_code& reason) { return wordsIn(userLocale(), reason); }

std::string reasonInEnglish(const std::error_code& reason) { return wordsIn(plainLocale(), reason); }

UserLanguageMessages::UserLanguageMessages() noexcept {
    if (const locale_t locale = userLocale()) before_ = ::uselocale(locale);
}

UserLanguageMessages::~UserLanguageMessages() {
    if (before_) ::uselocale(static_cast<locale_t>(before_));
}

std::string errnoName(const std::error_code& reason) {
    if (!reason) return {};
    const std::error_condition condition = isErrno(reason) ? std::error_condition(reason.value(), std::generic_category())
                                                           : reason.default_error_condition();
    if (condition.category() != std::generic_category()) return {};
    const char* name = ::strerrorname_np(condition.value());
    return name ? name : std::string();
}

}  // namespace sorvane
