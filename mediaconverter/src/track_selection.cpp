// Which source sample the converted video shows at each moment, and how it is fed to the
// transcoder and rendered. Every search is a binary search over the track's sample times
// (they never decrease within a track), which gives the same answers as scanning from the
// first sample at a cost of O(log n) per lookup.
#include <algorithm>

#include "diagnostics.h"
#include "media_converter.h"

namespace vyr {

namespace {

constexpr uint64_t kPriorityMargin = 1000;  // ms
constexpr uint64_t kLongSample = 8000;      // ms
constexpr uint64_t kSmallestCompanionGap = 30;
constexpr uint32_t kMinPictureMs = 33;  // one frame time of the 30 fps output

uint64_t SampleDuration(MP4FileHandle file, MP4TrackId track, MP4SampleId sample) {
    MP4Duration duration = MP4GetSampleDuration(file, track, sample);
    return duration == MP4_INVALID_DURATION ? kNoTime : duration;
}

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

uint64_t CMediaConverter::getSampleAbsTime(MP4FileHandle file, MP4TrackId track, MP4SampleId sample) {
    MP4Timestamp time = MP4GetSampleTime(file, track, sample);
    if (time == MP4_INVALID_TIMESTAMP) return kNoTime;
    uint64_t creation = track < 16 ? m_trackCreationTime[track] : 0;
    if (creation == 0) {
        uint64_t value = 0;
        MP4GetTrackIntegerProperty(file, track, "mdia.mdhd.creationTime", &value);
        creation = value;
        if (track < 16) m_trackCreationTime[track] = value;  // 0 is read again next time
    }
    return creation * 1000 + time;
}

MP4SampleId CMediaConverter::findSampleAfter(MP4FileHandle file, MP4TrackId track, uint64_t time) {
    if (!file || !track) return 0;
    const MP4SampleId count = MP4GetTrackNumberOfSamples(file, track);
    if (count == 0) return 0;
    if (time == kNoTime) return 1;
    // First sample whose absolute time is later than time.
    MP4SampleId low = 1, high = count + 1;
    while (low < high) {
        MP4SampleId mid = low + (high - low) / 2;
        if (getSampleAbsTime(file, track, mid) > time)
            high = mid;
        else
            low = mid + 1;
    }
    return low <= count ? low : 0;
}

MP4TrackId CMediaConverter::getBestVideoTrackBySampleId(ConversionRun& run, int* type, MP4SampleId* id) {
    MP4FileHandle file = run.source;
    const MP4TrackId* tracks = run.tracks;
    const bool current = *type < kNoTrackType && *id != 0 && tracks[*type] != 0;
    const MP4SampleId count = current ? MP4GetTrackNumberOfSamples(file, tracks[*type]) : 0;

    if (current && *id <= count) {
        const uint64_t T = getSampleAbsTime(file, tracks[*type], *id);
        const uint64_t D = SampleDuration(file, tracks[*type], *id);
        // A higher priority that starts inside the current sample takes over, also one that
        // starts with it: streams on one capture clock often share sample boundaries, and a
        // search for samples strictly after T would then never find one inside, so the higher
        // priority would never be shown. (T - 1 of T = 0 is the no-time value, which finds
        // sample 1.)
        for (int j = 0; j < *type; ++j) {
            if (!tracks[j] || D == kNoTime) continue;
            MP4SampleId s = findSampleAfter(file, tracks[j], T - 1);
            if (!s) continue;
            uint64_t u = getSampleAbsTime(file, tracks[j], s);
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
            MP4SampleId s = findSampleAfter(file, tracks[k], T);
            if (!s) continue;
            uint64_t u = getSampleAbsTime(file, tracks[k], s);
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
        T = getSampleAbsTime(file, tracks[*type], count);
        D = SampleDuration(file, tracks[*type], count);
    }
    uint64_t best = kNoTime;
    MP4TrackId result = 0;
    for (int i = 0; i < TRACK_TYPE_COUNT; ++i) {
        if (!tracks[i]) continue;
        MP4SampleId s;
        if (T != kNoTime && D != kNoTime) {
            const uint64_t E = T + D;
            // A lower priority than the one held must still have video well past the end.
            if (i > *type && findSampleAfter(file, tracks[i], E + kPriorityMargin) == 0) continue;
            s = findSampleAfter(file, tracks[i], E);
        } else {
            s = findSampleAfter(file, tracks[i], T);
        }
        if (!s) continue;
        const uint64_t u = getSampleAbsTime(file, tracks[i], s);
        const uint64_t e = SampleDuration(file, tracks[i], s);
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
        MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::getBestVideoTrackBySampleId(), video track ends" << " this=" << this);
        return 0;
    }
    MC_TRACE(TRACE_LEVEL_INFO, "CMediaConverter::getBestVideoTrackBySampleId(), select new track="
                                   << result << ", type=" << *type << ", start at " << *id << " this=" << this);
    return result;
}

uint64_t CMediaConverter::feedSample(ConversionRun& run, MP4TrackId track, MP4SampleId sample, bool decodeOnly,
                                     int input) {
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    MP4Duration duration = kNoTime;
    MP4Duration renderingOffset = 0;
    if (!MP4ReadSample(run.source, track, sample, &bytes, &size, nullptr, &duration, &renderingOffset, nullptr) ||
        !bytes) {
        MP4Free(bytes);
        return duration;
    }
    const uint64_t start = getSampleAbsTime(run.source, track, sample);
    if (run.transcoder && size > 4) {
        InputFrameDesc desc{FORMAT_H264, 0, 0, 0, run.StreamTime(start + duration), 0};
        const uint32_t end = decodeOnly ? INPUT_END_OF_SAMPLE | INPUT_DECODE_ONLY : INPUT_END_OF_SAMPLE;
        ForEachPushedNalUnit(bytes, size, [&](uint32_t offset, uint32_t length, bool last) {
            run.transcoder->PushInput(input, &desc, bytes + offset, length, last ? end : 0);
        });
    }
    MP4Free(bytes);
    return duration;
}

void CMediaConverter::decodeAheadSample(ConversionRun& run, MP4TrackId track, MP4SampleId sample, int input) {
    if (!run.transcoder || sample > MP4GetTrackNumberOfSamples(run.source, track)) return;
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    MP4Duration duration = 0;
    if (!MP4ReadSample(run.source, track, sample, &bytes, &size, nullptr, &duration, nullptr, nullptr) || !bytes ||
        size <= 4) {
        MP4Free(bytes);
        return;
    }
    // Exactly the units feedSample will push, so that the transcoder recognises them.
    std::vector<uint8_t>& unit = run.aheadScratch;
    unit.clear();
    ForEachPushedNalUnit(bytes, size, [&](uint32_t offset, uint32_t length, bool) {
        unit.insert(unit.end(), bytes + offset - 4, bytes + offset + length);
    });
    const uint64_t start = getSampleAbsTime(run.source, track, sample);
    MP4Free(bytes);
    if (unit.empty()) return;
    InputFrameDesc desc{FORMAT_H264, 0, 0, 0, run.StreamTime(start + duration), 0};
    run.transcoder->PushInput(input, &desc, unit.data(), static_cast<uint32_t>(unit.size()), INPUT_DECODE_AHEAD);
}

uint64_t CMediaConverter::processLastIFrame(ConversionRun& run, MP4TrackId track, MP4SampleId sample, uint32_t lastFed,
                                            int input) {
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
            for (MP4SampleId m = sync; m < sample; ++m) feedSample(run, track, m, true, input);
        }
    }
    return feedSample(run, track, sample, false, input);
}

MP4SampleId CMediaConverter::findCompanionSample(MP4FileHandle file, MP4TrackId track, MP4SampleId sample,
                                                 MP4TrackId companion, uint64_t* offset) {
    const uint64_t T = getSampleAbsTime(file, track, sample);
    const uint64_t D = SampleDuration(file, track, sample);
    const MP4SampleId count = MP4GetTrackNumberOfSamples(file, companion);
    // First companion sample that starts at or after T.
    MP4SampleId low = 1, high = count + 1;
    while (low < high) {
        MP4SampleId mid = low + (high - low) / 2;
        if (getSampleAbsTime(file, companion, mid) >= T)
            high = mid;
        else
            low = mid + 1;
    }
    // Samples before it start earlier; as each ends where the next begins, only the last of
    // them can span T.
    if (low > 1) {
        const MP4SampleId before = low - 1;
        const uint64_t U = getSampleAbsTime(file, companion, before);
        const uint64_t E = SampleDuration(file, companion, before);
        if (U + E > T) return before;
    }
    if (low > count) return 0;
    const uint64_t U = getSampleAbsTime(file, companion, low);
    *offset = U - T;
    return U - T < D ? low : 0;
}

uint64_t CMediaConverter::getCompanionOverlap(MP4FileHandle file, MP4TrackId track, MP4SampleId sample,
                                              MP4TrackId companion, MP4SampleId companionSample) {
    const uint64_t T = getSampleAbsTime(file, track, sample);
    const uint64_t D = SampleDuration(file, track, sample);
    const uint64_t U = getSampleAbsTime(file, companion, companionSample);
    const uint64_t E = SampleDuration(file, companion, companionSample);
    const uint64_t end = std::min(T + D, U + E);
    const uint64_t start = std::max(T, U);
    return end > start ? end - start : kNoTime;
}

void CMediaConverter::RenderAt(ConversionRun& run, uint64_t time, uint64_t base, int mode) {
    m_convertStream.outputFile = run.destination;
    m_convertStream.m_videoTrackId = run.convertedTrack;
    if (!run.originSet) {
        // The first render fixes the origin just before its base, so no stream time is 0.
        run.timeOrigin = base - 1;
        run.originSet = true;
    }
    if (m_convertStream.m_lastTimeStamp == 0) m_convertStream.m_lastTimeStamp = run.StreamTime(base);
    // A picture is asked for only when it would show for at least one frame time of the 30 fps
    // output (33 ms, so a 30 fps source keeps every picture): one that ends no later than the
    // last picture would be dropped (and the pictures after it refer to it), and slivers of a
    // few milliseconds, which companion boundaries produce, show nothing, cost bits and make
    // tools that resample to a frame rate see two pictures at one time. The next picture then
    // covers that span with the newer content.
    const uint32_t stamp = run.StreamTime(time);
    if (run.transcoder && stamp >= m_convertStream.m_lastTimeStamp + kMinPictureMs)
        run.transcoder->RenderOutput(stamp, &run.layout, mode);
}

uint64_t CMediaConverter::RenderSelectedSample(ConversionRun& run, int type, MP4SampleId sample, uint64_t t) {
    const MP4TrackId track = run.tracks[type];
    const uint64_t d = processLastIFrame(run, track, sample, run.lastFedSample[type], type);
    run.lastFedSample[type] = sample;
    decodeAheadSample(run, track, sample + 1, type);

    const int c = CompanionType(type);
    if (c == kNoTrackType || run.tracks[c] == 0) {
        RenderAt(run, t + d, t, RENDER_MAIN_ONLY);
        return d;
    }
    uint64_t offset = kNoTime;
    MP4SampleId cs = findCompanionSample(run.source, track, sample, run.tracks[c], &offset);
    const int modeSoFar = run.layout.companionInput != kNoTrackType ? RENDER_WITH_COMPANION : RENDER_MAIN_ONLY;
    if (cs == 0) {
        RenderAt(run, t + d, t, modeSoFar);
        return d;
    }
    // The picture before the first companion sample, when the gap is worth one.
    if (offset != kNoTime && offset >= kSmallestCompanionGap) RenderAt(run, t + offset, t, modeSoFar);
    run.layout.companionInput = c;
    if (m_abortConvert.load()) return d;

    const MP4SampleId companionCount = MP4GetTrackNumberOfSamples(run.source, run.tracks[c]);
    for (;;) {
        const uint64_t overlap = getCompanionOverlap(run.source, track, sample, run.tracks[c], cs);
        if (overlap == kNoTime) break;
        if (run.lastFedSample[c] < cs) {
            processLastIFrame(run, run.tracks[c], cs, run.lastFedSample[c], c);
            run.lastFedSample[c] = cs;
            decodeAheadSample(run, run.tracks[c], cs + 1, c);
        }
        const uint64_t base = std::max(t, getSampleAbsTime(run.source, run.tracks[c], cs));
        RenderAt(run, base + overlap, base, RENDER_WITH_COMPANION);
        ++cs;
        if (cs > companionCount || m_abortConvert.load()) break;
    }
    return d;
}

}  // namespace vyr
