#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "engine/smf/background_writer.h"
#include "engine/smf/large_buffer.h"

namespace sorvane {

// Reads the bytes of a Standard MIDI File held in memory, one chunk at a time.
// Every read costs one unit of byteBudget, also when nothing can be read; once
// the budget or the bytes run out, reads give 0, consume nothing and set
// shortRead(), so a caller can tell a real 0 from a missing byte.
class SourceCursor {
public:
    SourceCursor() = default;
    explicit SourceCursor(std::span<const std::uint8_t> bytes) noexcept
        : begin_(bytes.data()), pos_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    // Bytes still allowed from the current chunk. Wider than the format's 32-bit
    // lengths so that a declared length of 0xFFFFFFFF stays a large positive budget.
    std::int64_t byteBudget = 0;

    std::uint8_t readByte() noexcept {
        if (--byteBudget < 0) {
            shortRead_ = true;
            return 0;
        }
        if (pos_ == end_) {
            atEnd_ = true;
            shortRead_ = true;
            return 0;
        }
        return *pos_++;
    }

    std::uint16_t readBE16() noexcept;
    std::uint32_t readBE32() noexcept;

    // Passes over n bytes of the chunk (fewer when the file ends first).
    void skip(std::int64_t n) noexcept;

    bool atEnd() const noexcept { return atEnd_; }
    bool shortRead() const noexcept { return shortRead_; }
    void clearShortRead() noexcept { shortRead_ = false; }
    std::size_t offset() const noexcept { return static_cast<std::size_t>(pos_ - begin_); }
    std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - pos_); }
    // The bytes from here to the end, for a caller that reads several at once.
    std::span<const std::uint8_t> ahead() const noexcept { return {pos_, end_}; }

private:
    const std::uint8_t* begin_ = nullptr;
    const std::uint8_t* pos_ = nullptr;
    const std::uint8_t* end_ = nullptr;
    bool atEnd_ = false;
    bool shortRead_ = false;
};

// A variable-length quantity at the start of [pos, end): its value (shifting
// within 32 bits, however many bytes it has), how many bytes it took, and
// whether it ended before the bytes did; missing bytes count as 0.
struct VarLen {
    std::uint32_t value;
    std::size_t length;
    bool complete;
};
inline VarLen decodeVarLen(const std::uint8_t* pos, const std::uint8_t* end) noexcept {
    std::uint32_t value = 0;
    for (const std::uint8_t* p = pos; p != end;) {
        const std::uint8_t b = *p++;
        value = (value << 7) | (b & 0x7Fu);
        if ((b & 0x80) == 0) return {value, static_cast<std::size_t>(p - pos), true};
    }
    return {value << 7, static_cast<std::size_t>(end - pos), false};
}

// Collects output bytes, in memory or buffered in front of an open file. A failed
// write is remembered (ok() turns false) and every later write is dropped.
class ByteSink {
public:
    ByteSink() = default;  // keeps everything in bytes()
    // Keeps everything in bytes(), in `room` (which it does not own, and which
    // must outlive it) until that is full, then in a buffer of its own: the
    // outputs of many merges side by side can share one large block.
    explicit ByteSink(std::span<std::uint8_t> room) noexcept : data_(room.data()), capacity_(room.size()) {}
    // In front of a file; with `inBackground`, each full block is written by a
    // thread of its own while the next one fills (written in the foreground
    // when that thread cannot be started). Once `cancelled` answers true, the
    // output takes no further block. In the foreground, an output of up to
    // kHeldWhole bytes is held whole and goes out in one write at the flush,
    // its lengths patched in memory; `expected` (the output's likely size)
    // spares the buffer growing on the way.
    using Cancelled = bool (*)() noexcept;
    static constexpr std::size_t kHeldWhole = std::size_t{1} << 20;
    explicit ByteSink(std::FILE* file, bool inBackground = false, Cancelled cancelled = nullptr,
                      std::size_t expected = 0);
    ~ByteSink();
    ByteSink(const ByteSink&) = delete;
    ByteSink& operator=(const ByteSink&) = delete;

    void put(std::uint8_t b) { *reserve(1) = b; ++fill_; }
    void write(std::span<const std::uint8_t> bytes);

    // Room for at least n more bytes; the caller writes through the pointer and
    // then calls commit with the count it wrote.
    std::uint8_t* reserve(std::size_t n) {
        if (capacity_ - fill_ < n) [[unlikely]]
            makeRoom(n);
        return data_ + fill_;
    }
    void commit(std::size_t n) noexcept { fill_ += n; }
    // How many bytes may be written through the pointer that reserve gave.
    std::size_t capacityLeft() const noexcept { return capacity_ - fill_; }

    std::uint64_t position() const noexcept { return flushed_ + fill_; }
    // Overwrites four bytes already written at the given position, most significant first.
    void patchBE32(std::uint64_t position, std::uint32_t value);
    // Writes out what is buffered; true when every write so far succeeded.
    bool flush();
    bool ok() const noexcept { return ok_; }
    // The system's reason for the first failed write, if it gave one.
    std::error_code error() const noexcept { return error_; }
    // Marks the output as unusable, e.g. when it cannot be represented.
    void fail() noexcept { ok_ = false; }
    // Everything written, when there is no file.
    std::span<const std::uint8_t> bytes() const noexcept { return {data_, fill_}; }

private:
    void makeRoom(std::size_t n);
    void grow(std::size_t capacity);
    void stopIfCancelled() noexcept;
    void flushBuffer();
    // Waits for the block being written in the background, if any; the file is then this thread's.
    void waitForBackground() noexcept;
    void failWrite() noexcept;

    std::FILE* file_ = nullptr;
    Cancelled cancelled_ = nullptr;
    // Not cleared when it grows: room that is reserved but never written costs no memory.
    LargeBuffer buffer_;
    std::uint8_t* data_ = nullptr;  // where the bytes are: buffer_, or the room given
    LargeBuffer spare_;  // with a background writer: the block it writes, or the next
    std::size_t capacity_ = 0;
    std::size_t fill_ = 0;
    std::uint64_t flushed_ = 0;
    bool ok_ = true;
    std::error_code error_;
    std::unique_ptr<BackgroundWriter> background_;  // last, so that it ends before its blocks go
};

void writeBE16(ByteSink& sink, std::uint16_t value);
void writeBE32(ByteSink& sink, std::uint32_t value);
// Writes the quantity in 1 to 5 bytes and returns how many; a negative value
// (which no caller should pass) is written as its low seven bits.
int writeVarLen(ByteSink& sink, std::int32_t value);
// A length of system-exclusive or meta data as a variable-length quantity into
// a raw buffer of at least 5 bytes; unlike a time it may use all 32 bits.
inline int encodeLength(std::uint8_t* out, std::uint32_t v) noexcept {
    int n = 0;
    for (int shift = 28; shift > 0; shift -= 7)
        if (v >> shift) out[n++] = static_cast<std::uint8_t>(((v >> shift) & 0x7F) | 0x80);
    out[n++] = static_cast<std::uint8_t>(v & 0x7F);
    return n;
}

// writeVarLen's encoding into a raw buffer of at least 5 bytes: a time is a
// length as long as it is not negative.
inline int encodeVarLen(std::uint8_t* out, std::int32_t v) noexcept {
    if (v < 0) {
        out[0] = static_cast<std::uint8_t>(v & 0x7F);
        return 1;
    }
    return encodeLength(out, static_cast<std::uint32_t>(v));
}

}  // namespace sorvane
