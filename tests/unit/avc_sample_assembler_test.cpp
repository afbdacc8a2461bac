// The H.264 sample assembler on its own, through a recording output: access units, their
// timing in both modes, parameter sets and pauses.
#include "avc_sample_assembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kSps = {0x67, 66, 0xC0, 31, 0xDA};
const Bytes kSps2 = {0x67, 66, 0xC0, 31, 0xDB};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kSei = {0x06, 0x05, 0x01};
const Bytes kIdr = {0x65, 0x88, 0x84};
const Bytes kP = {0x41, 0x9A, 0x02};

struct Written {
    Bytes bytes;
    uint64_t duration;
    bool sync;
};

class RecordingOutput : public vyr::AvcSampleOutput {
public:
    MP4TrackId SampleTrack() const override { return track; }
    void StoreParameterSet(uint8_t type, const uint8_t* nal, uint32_t length) override {
        sets.push_back({Bytes(nal, nal + length), type, false});
    }
    bool WriteAvcSample(const uint8_t* bytes, uint32_t length, uint64_t duration, bool sync) override {
        samples.push_back({Bytes(bytes, bytes + length), duration, sync});
        return true;
    }
    bool SetLastSampleDuration(uint64_t duration) override {
        if (samples.empty()) return false;
        samples.back().duration = duration;
        return true;
    }
    MP4TrackId track = 1;
    std::vector<Written> sets;  // duration holds the NAL type
    std::vector<Written> samples;
};

Bytes Prefixed(const std::vector<Bytes>& nals) {
    Bytes out;
    for (const Bytes& n : nals) {
        const uint32_t size = static_cast<uint32_t>(n.size());
        out.insert(out.end(), {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

constexpr uint32_t kNominal = 1000;

// arrival: the tick of the put; by default the stream's timestamps are on the tick clock.
bool Put(vyr::AvcSampleAssembler& a, const Bytes& nal, uint32_t t, bool end, uint32_t arrival = 0) {
    return a.Put(nal.data(), static_cast<uint32_t>(nal.size()), t, end, kNominal, arrival ? arrival : t);
}

TEST(AvcSampleAssembler, LiveAccessUnitsEndAtTheNextUnitsTime) {
    RecordingOutput out;
    vyr::AvcSampleAssembler a(out, nullptr);
    EXPECT_FALSE(Put(a, kP, 0, true));  // nothing before an SPS
    EXPECT_FALSE(a.Ready());
    EXPECT_TRUE(Put(a, kSps, 100, false));
    EXPECT_TRUE(Put(a, kPps, 100, false));
    EXPECT_TRUE(Put(a, kIdr, 100, false));
    EXPECT_TRUE(Put(a, kSei, 100, true));  // the SEI ends the keyframe and is not kept
    EXPECT_TRUE(out.samples.empty());
    EXPECT_EQ(a.LastSampleTime(), 100u);
    EXPECT_TRUE(Put(a, kP, 133, true));
    EXPECT_TRUE(Put(a, kSps2, 170, false));  // a new SPS is not stored again
    ASSERT_EQ(out.samples.size(), 2u);
    EXPECT_EQ(out.samples[0].bytes, Prefixed({kSps, kPps, kIdr}));
    EXPECT_EQ(out.samples[0].duration, 33u);
    EXPECT_TRUE(out.samples[0].sync);
    EXPECT_EQ(out.samples[1].bytes, Prefixed({kP}));
    EXPECT_EQ(out.samples[1].duration, 37u);
    EXPECT_FALSE(out.samples[1].sync);
    ASSERT_EQ(out.sets.size(), 2u);
    EXPECT_EQ(out.sets[0].bytes, kSps);
    EXPECT_EQ(out.sets[1].bytes, kPps);
    // The access unit under way is not complete: nothing to write.
    EXPECT_FALSE(a.WritePending(500));
}

// The picture before a pause is written at the pause, ending there; when the stream comes back
// it is the picture shown through the pause, so it lasts until the return.
TEST(AvcSampleAssembler, APauseWritesThePendingUnitWhichLastsUntilTheReturn) {
    RecordingOutput out;
    vyr::AvcSampleAssembler a(out, nullptr);
    Put(a, kSps, 100, false);
    Put(a, kIdr, 100, true);
    a.Pause(150);
    ASSERT_EQ(out.samples.size(), 1u);
    EXPECT_EQ(out.samples[0].duration, 50u);
    a.Pause(180);  // nothing more to write; the first pause holds
    EXPECT_FALSE(Put(a, kP, 900, true));
    EXPECT_TRUE(Put(a, kSps, 1000, false));
    EXPECT_EQ(out.samples[0].duration, 900u);
    Put(a, kIdr, 1000, true);
    EXPECT_TRUE(a.WritePending(1040));
    ASSERT_EQ(out.samples.size(), 2u);
    EXPECT_EQ(out.samples[1].duration, 40u);
    EXPECT_EQ(out.samples[1].bytes, Prefixed({kSps, kIdr}));
}

// Where the stream's own timestamps at the return disagree with the time that passed.
TEST(AvcSampleAssembler, TheReturnExtendsThePictureOnlyAsFarAsThePauseLasted) {
    struct Case {
        const char* name;
        uint32_t returnStamp, returnArrival;
        uint64_t duration;  // of the picture before the pause, at the end
    };
    const Case cases[] = {
        {"on the tick clock", 2000, 2000, 1900},
        {"a stream clock that jumped an hour", 3602000, 2000, 50 + 1850 + vyr::kPauseClockSlackMs},
        {"stamped before the pause ended", 120, 2000, 50},
        {"stamped before the picture", 90, 2000, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingOutput out;
        vyr::AvcSampleAssembler a(out, nullptr);
        Put(a, kSps, 100, false);
        Put(a, kIdr, 100, true);
        a.Pause(150);
        Put(a, kSps, c.returnStamp, false, c.returnArrival);
        Put(a, kIdr, c.returnStamp, true, c.returnArrival);
        ASSERT_EQ(out.samples.size(), 1u);
        EXPECT_EQ(out.samples[0].duration, c.duration);
    }
}

// A pause in the middle of an access unit: the unit is lost at the return's SPS, and its pause
// time must not end the first picture after the return; the picture before it spans the pause.
TEST(AvcSampleAssembler, APauseInsideAnAccessUnitEndsNoLaterPicture) {
    RecordingOutput out;
    vyr::AvcSampleAssembler a(out, nullptr);
    Put(a, kSps, 100, false);
    Put(a, kIdr, 100, true);
    Put(a, kP, 140, false);  // writes the keyframe; this unit never completes
    a.Pause(150);
    ASSERT_EQ(out.samples.size(), 1u);
    Put(a, kSps, 1000, false);
    Put(a, kIdr, 1000, true);
    EXPECT_TRUE(a.WritePending(1040));
    ASSERT_EQ(out.samples.size(), 2u);
    EXPECT_EQ(out.samples[0].duration, 900u);
    EXPECT_EQ(out.samples[1].duration, 40u);
}

TEST(AvcSampleAssembler, NoTrackHoldsEverythingBack) {
    RecordingOutput out;
    out.track = 0;
    vyr::AvcSampleAssembler a(out, nullptr);
    EXPECT_FALSE(Put(a, kSps, 100, false));
    EXPECT_FALSE(Put(a, kPps, 100, false));
    EXPECT_TRUE(out.sets.empty());
    out.track = 3;
    EXPECT_TRUE(Put(a, kSps, 200, false));  // the first SPS with a track configures it
    EXPECT_TRUE(Put(a, kIdr, 200, true));
    ASSERT_EQ(out.sets.size(), 1u);
    EXPECT_EQ(out.sets[0].bytes, kSps);
}

TEST(AvcSampleAssembler, GatheredUnitsAreWrittenOrDiscardedByTheCaller) {
    RecordingOutput out;
    vyr::AvcSampleAssembler a(out, nullptr);
    for (const Bytes* nal : {&kSps, &kPps, &kSei, &kIdr}) a.Gather(nal->data(), uint32_t(nal->size()), kNominal);
    EXPECT_TRUE(a.GatheredSync());
    EXPECT_EQ(a.GatheredBytes(), Prefixed({kSps, kPps, kIdr}).size());
    EXPECT_TRUE(a.WriteGathered(33));
    a.Gather(kP.data(), uint32_t(kP.size()), kNominal);
    a.DiscardGathered();
    EXPECT_EQ(a.GatheredBytes(), 0u);
    a.Gather(kP.data(), uint32_t(kP.size()), kNominal);
    EXPECT_TRUE(a.WriteGathered(0));
    ASSERT_EQ(out.samples.size(), 2u);
    EXPECT_EQ(out.samples[0].bytes, Prefixed({kSps, kPps, kIdr}));
    EXPECT_TRUE(out.samples[0].sync);
    EXPECT_EQ(out.samples[1].bytes, Prefixed({kP}));
    EXPECT_FALSE(out.samples[1].sync);
    EXPECT_EQ(out.sets.size(), 2u);
}

// NAL units that come with their block are kept in it, not copied, until their sample is
// written or dropped: the sample's bytes are the same whether its units were kept or copied,
// and every block is let go once the sample is done with it.
TEST(AvcSampleAssembler, UnitsKeptInTheirBlocksUntilTheSampleIsDone) {
    RecordingOutput out;
    vyr::AvcSampleAssembler a(out, nullptr);
    auto block = [](std::initializer_list<Bytes> nals) {
        Bytes joined;
        for (const Bytes& n : nals) joined.insert(joined.end(), n.begin(), n.end());
        CCmDataBlock* b = nullptr;
        EXPECT_EQ(CCmDataBlock::CreateInstance(b, joined.size(), joined.data()), 0);
        return b;
    };
    auto put = [&](CCmDataBlock* b, size_t offset, const Bytes& nal, uint32_t t, bool end) {
        return a.Put(b->GetBasePtr() + offset, uint32_t(nal.size()), t, end, kNominal, t, b);
    };
    CCmDataBlock* frame = block({kSps, kIdr});  // two units of one frame
    CCmDataBlock* p = block({kP});
    CCmDataBlock* dropped = block({kP});
    EXPECT_TRUE(put(frame, 0, kSps, 100, false));
    EXPECT_TRUE(Put(a, kPps, 100, false));  // copied, between two kept units
    EXPECT_TRUE(put(frame, kSps.size(), kIdr, 100, true));
    EXPECT_EQ(frame->GetReference(), 2u);
    EXPECT_TRUE(put(p, 0, kP, 133, false));
    EXPECT_EQ(frame->GetReference(), 1u);
    EXPECT_TRUE(Put(a, kSei, 133, true));
    EXPECT_TRUE(put(dropped, 0, kP, 166, false));
    EXPECT_TRUE(Put(a, kSps, 200, false));  // an SPS in the middle drops what came before it
    EXPECT_EQ(dropped->GetReference(), 1u);
    EXPECT_TRUE(Put(a, kIdr, 200, true));
    a.Reset();
    EXPECT_EQ(p->GetReference(), 1u);
    ASSERT_EQ(out.samples.size(), 2u);
    EXPECT_EQ(out.samples[0].bytes, Prefixed({kSps, kPps, kIdr}));
    EXPECT_TRUE(out.samples[0].sync);
    EXPECT_EQ(out.samples[1].bytes, Prefixed({kP}));
    for (CCmDataBlock* b : {frame, p, dropped}) b->ReleaseReference();
}

}  // namespace
