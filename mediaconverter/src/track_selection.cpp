// Which source sample the converted video shows at each moment, and how it is fed to the
// transcoder and rendered. Every search is a binary search over the track's timeline (sample
// times never decrease within a track), which gives the same answers as scanning from the
// first sample at a cost of O(log n) per lookup.
#include <algorithm>

#include "diagnostics.h"
#include "media_converter.h"

namespace vyr {

namespace {

constexpr uint64_t kPriorityMargin = 1000;  // ms
constexpr uint64_t kLongSample = 8000;      // ms
constexpr uint64_t kSmallestCompanionGap = 30;
// The output frame period of a 30 fps main input: no companion piece shorter than the main
// input's frame period, or than this, is a picture of its own.
constexpr uint64_t kOutputFramePeriod = 33;
// Samples of an input handed over to decode ahead of their push, at most; the transcoder takes
// fewer for pictures larger than the output.
constexpr MP4SampleId kDecodeAheadDepth = 2;

// Calls unit(offset, length, last) for each NAL unit of a sample of 4-byte-length-prefixed
// units that is pushed: empty units are skipped, and one that overruns the sample ends the walk.
template <class F>
void ForEachPushedNalUnit(const uint8_t* bytes, uint32_t size, F&& unit) {
    uint32_t pos = 0;
    while (pos + 4 < size) {
        const uint32_t length = uint32_t{bytes[pos]} << 24 | uint32_t{bytes[pos + 1]} << 16 |
                                uint32_t{bytes[pos + 2]} << 8 | bytes[pos + 3];
        if (length == 0) {
            pos += 4;
            continue;
        }
        if (uint64_t{pos} + 4 + length > size) break;
        unit(pos + 4, length, uint64_t{pos} + 4 + length + 4 >= size);
        pos += 4 + length;
    }
}

}  // namespace

MP4TrackId CMediaConverter::getBestVideoTrackBySampleId(ConversionRun& run, int* type, MP4SampleId* id) {
    const MP4TrackId* tracks = run.tracks;
    const TrackTimeline* lines = run.timelines;
    const bool current = *type < kNoTrackType && *id != 0 && tracks[*type] != 0;
    const MP4SampleId count = current ? lines[*type].Count() : 0;

    if (current && *id <= count) {
        const uint64_t T = lines[*type].Time(*id);
        const uint64_t D = lines[*type].Duration(*id);
        // A higher priority that starts inside the current sample takes over, also one that
        // starts with it: streams on one capture clock often share sample boundaries, and a
        // search for samples strictly after T would then never find one inside, so the higher
        // priority would never be shown. (T - 1 of T = 0 is the no-time value, which finds
        // sample 1.)
        for (int j = 0; j < *type; ++j) {
            if (!tracks[j] || D == kNoTime) continue;
            MP4SampleId s = lines[j].FindAfter(T - 1);
            if (!s) continue;
            uint64_t u = lines[j].Time(s);
            if (T <= u && u < T + D) {
                MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::getBestVideoTrackBySampleId(), switch to high track="
                                               << tracks[j] << ", type=" << j << ", start at " << s
                                               << ", low track sample=" << *id << " this=" << this);
                *type = j;
                *id = s;
                return tracks[j];
            }
        }
        if (D == kNoTime || D < kLongSample) return tracks[*type];

        // A long sample is a pause: show lower-priority video that runs inside it.
        uint64_t limit = T + D;
        MP4TrackId result = 0;
        int chosenType = *type;
        MP4SampleId chosenId = *id;
        for (int k = *type + 1; k < TRACK_TYPE_COUNT; ++k) {
            if (!tracks[k]) continue;
            MP4SampleId s = lines[k].FindAfter(T);
            if (!s) continue;
            uint64_t u = lines[k].Time(s);
            if (u <= limit && limit - u >= kPriorityMargin) {
                chosenType = k;
                chosenId = s;
                limit = u;
                result = tracks[k];
            }
        }
        if (result) {
            *type = chosenType;
            *id = chosenId;
            MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::getBestVideoTrackBySampleId(), switch to low track="
                                           << result << ", type=" << *type << ", start at " << *id << " this=" << this);
            return result;
        }
        return tracks[*type];
    }

    // No current sample, or the current track has ended: choose again.
    uint64_t T = kNoTime, D = kNoTime;
    if (current) {
        MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::getBestVideoTrackBySampleId(), track="
                                       << tracks[*type] << ", type=" << *type << ", sample read end at " << count
                                       << " this=" << this);
        T = lines[*type].Time(count);
        D = lines[*type].Duration(count);
    }
    uint64_t best = kNoTime;
    MP4TrackId result = 0;
    for (int i = 0; i < TRACK_TYPE_COUNT; ++i) {
        if (!tracks[i]) continue;
        MP4SampleId s;
        if (T != kNoTime && D != kNoTime) {
            const uint64_t E = T + D;
            // A lower priority than the one held must still have video well past the end.
            if (i > *type && lines[i].FindAfter(E + kPriorityMargin) == 0) continue;
            s = lines[i].FindAfter(E);
        } else {
            s = lines[i].FindAfter(T);
        }
        if (!s) continue;
        const uint64_t u = lines[i].Time(s);
        const uint64_t e = lines[i].Duration(s);
        // Signed: u must start at least the margin before the best so far.
        const bool earlier = static_cast<int64_t>(best - u) >= static_cast<int64_t>(kPriorityMargin);
        if (best == kNoTime || (earlier && (e == kNoTime || e < kLongSample))) {
            *type = i;
            *id = s;
            best = u;
            result = tracks[i];
        }
    }
    if (!result) {
        MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::getBestVideoTrackBySampleId(), video track ends"
                                       << " this=" << this);
        return 0;
    }
    MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::getBestVideoTrackBySampleId(), select new track="
                                   << result << ", type=" << *type << ", start at " << *id << " this=" << this);
    return result;
}

uint64_t CMediaConverter::feedSample(ConversionRun& run, int input, MP4SampleId sample, bool decodeOnly) {
    const TrackTimeline& line = run.timelines[input];
    const uint64_t duration = line.Duration(sample);
    if (sample > line.Count()) return kNoTime;
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    if (!MP4ReadSample(run.source, line.Track(), sample, &bytes, &size, nullptr, nullptr, nullptr, nullptr) || !bytes) {
        MP4Free(bytes);
        return kNoTime;
    }
    if (run.transcoder && size > 4) {
        // What was handed over to decode ahead follows the last sample pushed: any other push
        // makes the transcoder drop it.
        if (sample != run.lastPushedSample[input] + 1 || sample > run.handedAheadUpTo[input])
            run.handedAheadUpTo[input] = 0;
        run.lastPushedSample[input] = sample;
        InputFrameDesc desc{FORMAT_H264, 0, 0, 0, run.StreamTime(line.Time(sample) + duration), 0};
        if (!run.parameterSetsFed[input]) {
            run.parameterSetsFed[input] = true;
            feedParameterSets(run, input, desc);
        }
        const uint32_t end = decodeOnly ? INPUT_END_OF_SAMPLE | INPUT_DECODE_ONLY : INPUT_END_OF_SAMPLE;
        ForEachPushedNalUnit(bytes, size, [&](uint32_t offset, uint32_t length, bool last) {
            run.transcoder->PushInput(input, &desc, bytes + offset, length, last ? end : 0);
        });
    }
    MP4Free(bytes);
    return duration;
}

void CMediaConverter::feedParameterSets(ConversionRun& run, int input, const InputFrameDesc& desc) {
    // Tools other than our recorder keep the parameter sets only in the avcC; the decoder
    // needs them before the first picture.
    uint8_t** sps = nullptr;
    uint8_t** pps = nullptr;
    uint32_t* spsSizes = nullptr;
    uint32_t* ppsSizes = nullptr;
    if (!MP4GetTrackH264SeqPictHeaders(run.source, run.timelines[input].Track(), &sps, &spsSizes, &pps, &ppsSizes))
        return;
    for (uint8_t** units : {sps, pps}) {
        const uint32_t* sizes = units == sps ? spsSizes : ppsSizes;
        for (size_t i = 0; units[i]; ++i)
            if (sizes[i] > 0) run.transcoder->PushInput(input, &desc, units[i], sizes[i], 0);
    }
    MP4FreeH264SeqPictHeaders(sps, spsSizes, pps, ppsSizes);
}

void CMediaConverter::decodeAheadSample(ConversionRun& run, int input, MP4SampleId sample) {
    // The samples after the one pushed last that are not handed over yet, as many as the
    // transcoder takes.
    MP4SampleId& handed = run.handedAheadUpTo[input];
    for (MP4SampleId next = std::max(sample, handed + 1); next < sample + kDecodeAheadDepth; ++next) {
        if (!handAheadSample(run, input, next)) return;
        handed = next;
    }
}

bool CMediaConverter::handAheadSample(ConversionRun& run, int input, MP4SampleId sample) {
    const TrackTimeline& line = run.timelines[input];
    if (!run.transcoder || sample > line.Count()) return false;
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    if (!MP4ReadSample(run.source, line.Track(), sample, &bytes, &size, nullptr, nullptr, nullptr, nullptr) || !bytes ||
        size <= 4) {
        MP4Free(bytes);
        return false;
    }
    // Exactly the units feedSample will push, so that the transcoder recognises them.
    std::vector<uint8_t>& unit = run.aheadScratch;
    unit.clear();
    try {
        ForEachPushedNalUnit(bytes, size, [&](uint32_t offset, uint32_t length, bool) {
            unit.insert(unit.end(), bytes + offset - 4, bytes + offset + length);
        });
    } catch (const std::bad_alloc&) {
        unit.clear();  // only a speed-up is lost
    }
    MP4Free(bytes);
    if (unit.empty()) return false;
    InputFrameDesc desc{FORMAT_H264, 0, 0, 0, run.StreamTime(line.Time(sample) + line.Duration(sample)), 0};
    return run.transcoder->PushInput(input, &desc, unit.data(), static_cast<uint32_t>(unit.size()),
                                     INPUT_DECODE_AHEAD) == TRANSCODER_OK;
}

uint64_t CMediaConverter::processLastIFrame(ConversionRun& run, int input, MP4SampleId sample) {
    const MP4TrackId track = run.timelines[input].Track();
    const uint32_t lastFed = run.lastFedSample[input];
    const bool following = lastFed != 0 && lastFed >= sample - 1;
    if (!following && MP4GetSampleSync(run.source, track, sample) == 0) {
        // Joining a track between sync samples: rebuild the decoder from the last sync sample
        // without showing those pictures.
        MP4SampleId sync = 0;
        for (MP4SampleId k = sample - 1; k >= 1; --k) {
            if (MP4GetSampleSync(run.source, track, k) == 1) {
                sync = k;
                break;
            }
        }
        MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::processLastIFrame(), when switch to track="
                                       << track << " not sync sample=" << sample << ", last sync sample=" << sync
                                       << " this=" << this);
        if (sync) {
            for (MP4SampleId m = sync; m < sample; ++m) feedSample(run, input, m, true);
        }
    }
    const uint64_t duration = feedSample(run, input, sample, false);
    run.lastFedSample[input] = sample;
    return duration;
}

MP4SampleId CMediaConverter::findCompanionSample(uint64_t from, uint64_t to, const TrackTimeline& companion,
                                                 uint64_t* offset) {
    const MP4SampleId count = companion.Count();
    // First companion sample that starts at or after the picture.
    const MP4SampleId low = companion.FindAtOrAfter(from);
    // Samples before it start earlier; as each ends where the next begins, only the last of
    // them can span the picture's start.
    if (low > 1) {
        const MP4SampleId before = low - 1;
        if (companion.Time(before) + companion.Duration(before) > from) return before;
    }
    if (low > count) return 0;
    const uint64_t U = companion.Time(low);
    *offset = U - from;
    return U < to ? low : 0;
}

uint64_t CMediaConverter::getCompanionOverlap(uint64_t from, uint64_t to, const TrackTimeline& companion,
                                              MP4SampleId companionSample) {
    const uint64_t U = companion.Time(companionSample);
    const uint64_t E = companion.Duration(companionSample);
    const uint64_t end = std::min(to, U + E);
    const uint64_t start = std::max(from, U);
    return end > start ? end - start : kNoTime;
}

void CMediaConverter::RenderAt(ConversionRun& run, uint64_t time, uint64_t base, int mode) {
    run.FixOrigin(base);
    if (run.lastRendered == 0) {
        run.lastRendered = run.StreamTime(base);
        if (run.output.m_lastTimeStamp == 0) run.output.m_lastTimeStamp = run.lastRendered;
    }
    // Each picture asked for is written: it ends at least a millisecond after the one before,
    // so the converted track never drops a picture that later ones refer to, and none shows
    // for no time at all.
    const uint32_t stamp = run.StreamTime(time);
    if (!run.transcoder || stamp <= run.lastRendered) return;
    run.transcoder->RenderOutput(stamp, &run.layout, mode);
    run.lastRendered = stamp;
}

uint64_t CMediaConverter::RenderSelectedSample(ConversionRun& run, int type, MP4SampleId sample, uint64_t t) {
    const uint64_t d = processLastIFrame(run, type, sample);
    decodeAheadSample(run, type, sample + 1);
    if (d == kNoTime) return d;
    // Every picture of the main input shows from its own start to its own end: the picture
    // before it was rendered up to t, and this one is rendered up to t + d.
    RenderPicture(run, type, t, t + d, d);
    return d;
}

void CMediaConverter::ShowUntilSwitch(ConversionRun& run, int heldType, MP4SampleId heldNext, int type,
                                      MP4SampleId sample) {
    // The selection names the first sample of the new input that starts after the last picture
    // shown; until it starts, the video shows what the meeting showed then. A higher priority
    // takes over where its picture starts: the old input's picture shows until then. At a
    // pause or at the end of the old input the switch is where its last picture ended: the new
    // input's picture of that instant shows from there, or, when the new input has none yet, the
    // old input's picture holds until the new one begins.
    const uint64_t shown = run.Origin() + run.lastRendered;
    const uint64_t t = run.timelines[type].Time(sample);
    if (!run.transcoder || t == kNoTime || t <= shown) return;
    const bool held = heldType != kNoTrackType && run.tracks[heldType] != 0;
    const bool preempted = held && type < heldType && heldNext <= run.timelines[heldType].Count();
    int showing = type;
    MP4SampleId current = preempted ? 0 : run.timelines[type].FindCurrent(shown);
    if (current == 0 || current >= sample) {
        if (!held) return;
        showing = heldType;
        current = run.timelines[heldType].FindCurrent(shown);
        if (current == 0) return;
    }
    if (run.lastFedSample[showing] < current) {
        if (processLastIFrame(run, showing, current) == kNoTime) return;
        decodeAheadSample(run, showing, current + 1);
    }
    run.layout.mainInput = showing;
    // What the switch hides goes before the new layout's inputs are fed: a share that ended
    // gives its decoder back before the camera beside the new main picture gets one.
    releaseHiddenInputs(run, shown);
    RenderPicture(run, showing, shown, t, run.timelines[showing].Duration(current));
}

void CMediaConverter::RenderPicture(ConversionRun& run, int type, uint64_t from, uint64_t to, uint64_t frame) {
    const int c = CompanionType(type);
    if (c == kNoTrackType || run.tracks[c] == 0) {
        RenderAt(run, to, from, RENDER_MAIN_ONLY);
        return;
    }
    const TrackTimeline& companion = run.timelines[c];
    uint64_t offset = kNoTime;
    MP4SampleId cs = findCompanionSample(from, to, companion, &offset);
    const int modeSoFar = run.layout.companionInput != kNoTrackType ? RENDER_WITH_COMPANION : RENDER_MAIN_ONLY;
    // Companion boundaries inside this picture make pieces of it; one shorter than the main
    // input's frame period (at most 33 ms) merges with its neighbour: the companion's change
    // moves by less than one picture of the main input, and no piece is shorter than the main
    // input's own pictures, which players that time pictures by the stream's frame rate would
    // put on the instant of its neighbour.
    const uint64_t sliver = std::min(frame, kOutputFramePeriod);
    if (cs == 0 || (offset != kNoTime && to - from - offset < sliver)) {
        // No companion picture within this one, or it begins in its last sliver: the next
        // picture shows it.
        RenderAt(run, to, from, modeSoFar);
        return;
    }
    // The picture before the first companion sample, when the gap is worth one.
    if (offset != kNoTime && offset >= kSmallestCompanionGap) RenderAt(run, from + offset, from, modeSoFar);
    run.layout.companionInput = c;
    if (m_abortConvert.load()) return;

    const MP4SampleId companionCount = companion.Count();
    for (;;) {
        const uint64_t overlap = getCompanionOverlap(from, to, companion, cs);
        if (overlap == kNoTime) break;
        if (run.lastFedSample[c] < cs) {
            processLastIFrame(run, c, cs);
            decodeAheadSample(run, c, cs + 1);
        }
        const uint64_t base = std::max(from, companion.Time(cs));
        const uint64_t pieceEnd = base + overlap;
        if (pieceEnd >= to) break;
        if (to - pieceEnd < sliver) break;  // the rest of this picture keeps this companion picture
        // A piece too short since the last picture shows the next companion picture instead.
        if (pieceEnd >= run.Origin() + run.lastRendered + sliver) RenderAt(run, pieceEnd, base, RENDER_WITH_COMPANION);
        ++cs;
        if (cs > companionCount || m_abortConvert.load()) break;
    }
    if (!m_abortConvert.load()) RenderAt(run, to, from, RENDER_WITH_COMPANION);
}

}  // namespace vyr
