/*
 * Moves big-endian and variable-length numbers between MIDI bytes and C++ values, and buffers
 * output on its way to a file. flushed_ counts the bytes that have left the buffer and fill_ those
 * still in it, so their sum is the output position. With a background writer two blocks take
 * turns, and this thread may touch the file only after waitForBackground. After a failure, bytes
 * bound for a file are still counted but no longer written. A caller ends with flush(), since the
 * destructor does not write out what is buffered.
 */
#include "engine/smf/smf_primitives.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/conversion_result.h"

namespace sorvane {

std::uint16_t SourceCursor::readBE16() noexcept {
    // Two statements fix the order of the reads; inside one expression the compiler could take the
    // low byte first.
    const std::uint16_t a = readByte();
    const std::uint16_t b = readByte();
    return static_cast<std::uint16_t>((a << 8) | b);
}

std::uint32_t SourceCursor::readBE32() noexcept {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | readByte();
    return value;
}

void SourceCursor::skip(std::int64_t n) noexcept {
    if (n <= 0) return;
    // The budget pays for all n bytes even when fewer remain: skipping 10 with 4 left moves 4 and
    // costs 10.
    byteBudget -= n;
    const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(n), remaining()));
    pos_ += step;
}

namespace {
constexpr std::size_t kFileBlock = 1 << 16;
}

ByteSink::ByteSink(std::FILE* file, bool inBackground, Cancelled cancelled, std::size_t expected)
    : file_(file), cancelled_(cancelled) {
    if (inBackground) {
        // Blocks large enough that handing one over, which wakes the writer on
        // another core, costs next to nothing beside writing it.
        constexpr std::size_t kBackgroundBlock = std::size_t{1} << 20;
        try {
            grow(kBackgroundBlock);
            spare_ = allocateLargeBuffer(kBackgroundBlock);
            background_ = std::make_unique<BackgroundWriter>(file);
            return;
        } catch (...) {
            background_.reset();  // no thread, or no memory for it: written in the foreground
            spare_.reset();
        }
    }
    // With expected at 0 this gives 64 KB; an expected 3 MB is held to 1 MB.
    grow(std::clamp(expected, kFileBlock, kHeldWhole));
}

ByteSink::~ByteSink() = default;

void ByteSink::waitForBackground() noexcept {
    if (!background_) return;
    if (const std::optional<std::error_code> failed = background_->waitUntilIdle(); failed && ok_) {
        error_ = *failed;
        ok_ = false;
    }
}

void ByteSink::makeRoom(std::size_t n) {
    // A song of an ordinary size stays whole: one write, and no seek back to
    // its track's length.
    if (file_ && !background_ && flushed_ == 0 && fill_ + n <= kHeldWhole) {
        // Doubles up to the cap: a full 64 KB buffer asked for one more byte becomes 128 KB. The
        // condition above ensures that n fits.
        grow(std::min(std::max(capacity_ * 2, fill_ + n), kHeldWhole));
        return;
    }
    if (file_) {
        flushBuffer();
        if (capacity_ < n) {
            waitForBackground();  // the spare may be the block being written
            grow(n);
            // The two blocks swap roles and share one capacity_, so both must have the new size.
            if (background_) spare_ = allocateLargeBuffer(n);
        }
    } else {
        grow(std::max({capacity_ * 2, fill_ + n, std::size_t{4096}}));
    }
}

void ByteSink::grow(std::size_t capacity) {
    LargeBuffer bigger = allocateLargeBuffer(capacity);
    // Copies from data_, not buffer_, because the bytes may still lie in the room the caller lent.
    if (fill_ > 0) std::memcpy(bigger.get(), data_, fill_);
    buffer_ = std::move(bigger);
    data_ = buffer_.get();
    capacity_ = capacity;
}

void ByteSink::write(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    if (file_ && bytes.size() >= kFileBlock && (background_ || flushed_ > 0 || fill_ + bytes.size() > kHeldWhole)) {
        // Bytes buffered earlier must reach the file first, or the output would be out of order.
        flushBuffer();
        waitForBackground();
        stopIfCancelled();
        if (ok_ && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) failWrite();
        flushed_ += bytes.size();
        return;
    }
    std::memcpy(reserve(bytes.size()), bytes.data(), bytes.size());
    fill_ += bytes.size();
}

// An output cancelled (Ctrl-C, the window closing) takes no further block.
void ByteSink::stopIfCancelled() noexcept {
    if (ok_ && cancelled_ && cancelled_()) {
        // failWrite keeps a reason only when errno is set, so cancelling supplies one.
        errno = ECANCELED;
        failWrite();
    }
}

void ByteSink::flushBuffer() {
    if (!file_ || fill_ == 0) return;
    stopIfCancelled();
    if (background_) {
        // The block before must be out before its buffer takes the next one.
        waitForBackground();
        if (ok_) {
            background_->start(data_, fill_);
            // The swap moves ownership only: the block being written stays alive in spare_ while
            // the next one fills.
            std::swap(buffer_, spare_);
            data_ = buffer_.get();
        }
        flushed_ += fill_;
        fill_ = 0;
        return;
    }
    if (ok_ && std::fwrite(data_, 1, fill_, file_) != fill_) failWrite();
    flushed_ += fill_;
    fill_ = 0;
}

void ByteSink::patchBE32(std::uint64_t position, std::uint32_t value) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                                   static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    if (position >= flushed_) {
        std::memcpy(data_ + (position - flushed_), bytes, 4);
        return;
    }
    // The four bytes may straddle the boundary, some in the file and some buffered; flushing puts
    // them all in the file. The last seek returns to the end, where later blocks belong.
    flushBuffer();
    waitForBackground();
    if (!ok_) return;
    if (std::fseek(file_, static_cast<long>(position), SEEK_SET) != 0 || std::fwrite(bytes, 1, 4, file_) != 4 ||
        std::fseek(file_, 0, SEEK_END) != 0)
        failWrite();
}

bool ByteSink::flush() {
    flushBuffer();
    // The last block may still be with the writer; fflush must come after it.
    waitForBackground();
    if (file_ && ok_ && std::fflush(file_) != 0) failWrite();
    return ok_;
}

void ByteSink::failWrite() noexcept {
    if (ok_ && errno != 0) error_ = lastError();
    ok_ = false;
}

void writeBE16(ByteSink& sink, std::uint16_t value) {
    sink.put(static_cast<std::uint8_t>(value >> 8));
    sink.put(static_cast<std::uint8_t>(value));
}

void writeBE32(ByteSink& sink, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) sink.put(static_cast<std::uint8_t>(value >> shift));
}

int writeVarLen(ByteSink& sink, std::int32_t value) {
    // Five groups of seven bits cover 32 bits. For example, 200 becomes 0x81 0x48 and the result
    // is 2.
    std::uint8_t bytes[5];
    const int n = encodeVarLen(bytes, value);
    sink.write({bytes, static_cast<std::size_t>(n)});
    return n;
}

}  // namespace sorvane
