#include "tests/reference/reference_model.h"

#include "engine/format0_writer.h"
#include "engine/source_reader.h"

namespace sorvane {

HeaderRead readHeader(ConversionState& s) {
    const std::optional<HeaderChunk> header = readHeaderChunk(s.source);
    if (!header) return HeaderRead::NoMThd;
    s.format = header->fields.format;
    s.trackCount = header->fields.trackCount;
    s.division = header->fields.division;
    return HeaderRead::Ok;
}

HeaderRest skipHeaderRest(ConversionState& s) {
    if (s.source.byteBudget < 0) return HeaderRest::HeaderTooShort;
    s.source.skip(s.source.byteBudget);
    return HeaderRest::Ok;
}

TrackRead readTrack(ConversionState& s) {
    const std::optional<TrackChunk> chunk = nextTrackChunk(s.source);
    if (!chunk) {
        s.diagnostic = "Wrong MT!";
        return TrackRead::NoMTrk;
    }
    const auto file = s.source.whole();
    TrackReader reader(file, *chunk, s.runningStatus);
    Event event;
    while (reader.next(event)) {
        const auto data = file.subspan(event.offset, event.length);
        switch (event.kind) {
        case EventKind::ShortMessage: s.events.addShort(event.time, event.status, event.data1); break;
        case EventKind::LongMessage: s.events.addLong(event.time, event.status, event.data1, event.data2); break;
        case EventKind::SysEx: s.events.addSysEx(event.time, data); break;
        case EventKind::Escape: s.events.addEscape(event.time, data); break;
        case EventKind::Meta: s.events.addMeta(event.time, event.status, data); break;
        }
    }
    s.runningStatus = reader.runningStatus();
    keepLatestEndOfTrack(s.endOfTrack, reader.endOfTrack());
    return TrackRead::Ok;
}

void writeFormat0(ConversionState& s, ByteSink& out) {
    Format0Writer writer(out, s.division);
    while (auto event = s.events.popFirst()) writer.add(*event, s.events.data(*event));
    s.events.release();
    writer.finish(s.endOfTrack);
}

}  // namespace sorvane
