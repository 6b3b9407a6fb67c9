#include "engine/source_reader.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace sorvane {
namespace {

// Data bytes of a channel message, by bits 4..6 of its status byte.
constexpr std::array<int, 8> kDataBytes = {2, 2, 2, 2, 1, 1, 2, 0};

bool isPrintableTag(const std::array<std::uint8_t, 4>& tag) {
    return std::all_of(tag.begin(), tag.end(), [](std::uint8_t c) { return c >= 0x20 && c <= 0x7E; });
}

// Reads the events of one track until its end-of-track event, the end of the
// chunk or the end of the file. An event cut short is dropped, not padded.
void readEvents(ConversionState& s) {
    SourceCursor& in = s.source;
    EventList& list = s.events;
    s.currentTime = static_cast<std::int32_t>(in.readVarLen());
    if (in.shortRead()) return;
    for (;;) {
        const std::int32_t time = s.currentTime;
        const std::uint8_t a = in.readByte();
        if (in.shortRead()) return;
        if (a < 0xF0) {
            if (a < 0x80 && s.runningStatus == 0) {
                // A data byte with no status in effect means nothing: pass over it.
            } else {
                std::uint8_t data1 = a;
                if (a >= 0x80) {
                    s.runningStatus = a;
                    data1 = in.readByte();
                }
                const std::uint8_t status = s.runningStatus;
                if (kDataBytes[(status >> 4) & 7] == 2) {
                    const std::uint8_t data2 = in.readByte();
                    if (in.shortRead()) return;
                    list.addLong(time, status, data1, data2);
                } else {
                    if (in.shortRead()) return;
                    list.addShort(time, status, data1);
                }
            }
        } else if (a == 0xF0 || a == 0xF7) {
            const std::uint32_t n = in.readVarLen();
            if (in.shortRead()) return;
            const auto bytes = in.take(n);
            if (in.shortRead()) return;
            if (a == 0xF0)
                list.addSysEx(time, bytes);
            else
                list.addEscape(time, bytes);
        } else if (a == 0xFF) {
            const std::uint8_t type = in.readByte();
            const std::uint32_t n = in.readVarLen();
            if (in.shortRead()) return;
            const auto bytes = in.take(n);
            if (in.shortRead()) return;
            if (type == 0x2F) {
                if (!s.sawEndOfTrack || time > s.endOfTrackTime) s.endOfTrackTime = time;
                s.sawEndOfTrack = true;
                return;
            }
            list.addMeta(time, type, bytes);
        }
        // Any other byte from 0xF1 to 0xFE stands alone: nothing follows it and nothing is kept.

        const std::uint32_t delta = in.readVarLen();
        if (in.shortRead() || in.byteBudget <= 0) return;
        // Times wrap as unsigned and are ordered as signed 32-bit numbers.
        s.currentTime = static_cast<std::int32_t>(static_cast<std::uint32_t>(s.currentTime) + delta);
    }
}

}  // namespace

HeaderRead readHeader(ConversionState& s) {
    SourceCursor& in = s.source;
    in.byteBudget = 8;
    std::array<std::uint8_t, 4> tag{};
    for (auto& c : tag) c = in.readByte();
    if (std::memcmp(tag.data(), "MThd", 4) != 0) return HeaderRead::NoMThd;
    in.byteBudget = in.readBE32();
    s.format = in.readBE16();
    s.trackCount = in.readBE16();
    s.division = in.readBE16();
    return HeaderRead::Ok;
}

HeaderRest skipHeaderRest(ConversionState& s) {
    if (s.source.byteBudget < 0) return HeaderRest::HeaderTooShort;
    s.source.skip(s.source.byteBudget);
    return HeaderRest::Ok;
}

TrackRead readTrack(ConversionState& s) {
    SourceCursor& in = s.source;
    for (;;) {
        in.clearShortRead();
        in.byteBudget = 8;
        std::array<std::uint8_t, 4> tag{};
        for (auto& c : tag) c = in.readByte();
        const std::uint32_t length = in.readBE32();
        if (in.shortRead() || !isPrintableTag(tag)) {
            s.diagnostic = "Wrong MT!";
            return TrackRead::NoMTrk;
        }
        in.byteBudget = length;
        if (std::memcmp(tag.data(), "MTrk", 4) == 0) break;
        in.skip(length);  // a chunk of another kind is no track
    }
    readEvents(s);
    // Whatever the chunk holds after its end-of-track is not ours to read.
    in.skip(in.byteBudget);
    in.clearShortRead();
    return TrackRead::Ok;
}

}  // namespace sorvane
