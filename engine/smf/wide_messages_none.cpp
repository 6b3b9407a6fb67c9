#include "engine/smf/wide_messages.h"

namespace sorvane {

// No vector instructions for this processor: the loop one at a time writes every message.
std::size_t putMessagesWide(const void*, std::size_t, std::size_t, MessageCursor&) noexcept { return 0; }
extern const bool kMessagesWide = false;

}  // namespace sorvane
