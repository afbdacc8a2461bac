// Each box writes and reads the same fields; the sample table turns into stbl boxes and back.

#include <gtest/gtest.h>

#include "boxes.h"
#include "sample_table.h"

using namespace mp4file;

namespace {

// Writes a box, then reads its body back into a fresh object.
template <typename Box, typename... Extra>
Box RoundTrip(const Box& in, Extra... extra) {
  // NextBox() takes the header off and hands out the body, so AtEnd() proves that the size in the
  // header covers exactly the bytes written. The extra arguments go to Read() for boxes whose body
  // can't be parsed alone: the handler type for stsd, the offset width for the chunk offsets.
  BoxWriter w;
  in.Write(w);
  ByteReader r(w.Buffer().data(), w.Size());
  uint32_t type;
  ByteReader body;
  EXPECT_TRUE(NextBox(r, type, body));
  EXPECT_TRUE(r.AtEnd());
  Box out;
  EXPECT_TRUE(out.Read(body, extra...));
  // Every cut of the body fails or reads fewer fields, never past the end (ASan watches).
  for (size_t n = 0; n < w.Size() - 8; ++n) {
    Box cut;
    (void)cut.Read(ByteReader(w.Buffer().data() + 8, n), extra...);
  }
  return out;
}

TEST(Boxes, Headers) {
  MvhdBox m;
  // Above 2^31 - 1 but below 2^32, so it survives only if the time is handled as unsigned.
  m.creationTime = 3700000000u;
  m.modificationTime = 5000000000ull;  // needs version 1
  m.timescale = 1000;
  m.duration = 123456;
  m.nextTrackId = 7;
  MvhdBox m2 = RoundTrip(m);
  EXPECT_EQ(m2.creationTime, m.creationTime);
  EXPECT_EQ(m2.modificationTime, m.modificationTime);
  EXPECT_EQ(m2.duration, m.duration);
  EXPECT_EQ(m2.nextTrackId, 7u);

  TkhdBox t;
  t.trackId = 3;
  t.duration = 99;
  // Width and height are 16.16 fixed-point numbers, so 1280 pixels is 1280 x 65536 = 83886080.
  t.width = 1280u << 16;
  t.height = 720u << 16;
  t.volume = 0x100;
  TkhdBox t2 = RoundTrip(t);
  EXPECT_EQ(t2.trackId, 3u);
  EXPECT_EQ(t2.duration, 99u);
  EXPECT_EQ(t2.width, t.width);
  EXPECT_EQ(t2.height, t.height);
  EXPECT_EQ(t2.volume, 0x100);
  // Not set above, so this checks that the default value comes back.
  EXPECT_EQ(t2.flags, 3u);

  MdhdBox d;
  d.timescale = 48000;
  // Needs more than 32 bits, so the mdhd times and duration must take their 64-bit form.
  d.duration = 1ull << 33;
  d.creationTime = 3700000000u;
  MdhdBox d2 = RoundTrip(d);
  EXPECT_EQ(d2.timescale, 48000u);
  EXPECT_EQ(d2.duration, 1ull << 33);
  EXPECT_EQ(d2.creationTime, 3700000000u);
  EXPECT_EQ(d2.language, 0x55C4);

  HdlrBox h;
  h.handlerType = FourCC("soun");
  h.name = "SoundHandler";
  HdlrBox h2 = RoundTrip(h);
  EXPECT_EQ(h2.handlerType, h.handlerType);
  EXPECT_EQ(h2.name, h.name);

  IodsBox i;
  i.audioProfileLevel = 2;
  i.trackIds = {1, 2};
  IodsBox i2 = RoundTrip(i);
  EXPECT_EQ(i2.audioProfileLevel, 2);
  EXPECT_EQ(i2.visualProfileLevel, 0xFF);
  EXPECT_EQ(i2.trackIds, i.trackIds);

  FtypBox f;
  f.compatibleBrands = {FourCC("isom"), FourCC("mp41")};
  EXPECT_EQ(RoundTrip(f).compatibleBrands, f.compatibleBrands);
}

// Each entry goes through stsd whole, so its nested boxes are checked as well; the handler type
// tells the reader whether to expect the visual or the audio layout.
TEST(Boxes, SampleEntries) {
  SampleEntry v;
  v.kind = SampleEntry::Kind::kVisual;
  v.type = FourCC("avc1");
  v.width = 1920;
  v.height = 1080;
  AvcCBox c;
  c.profile = 100;
  c.profileCompatibility = 0;
  c.level = 40;
  c.sps = {{0x67, 100, 0, 40, 1, 2, 3}};
  c.pps = {{0x68, 9}, {0x68, 10}};
  c.extension = {0xFD, 0xF8, 0xF8, 0x00};
  v.avcC = c;
  v.extraBoxes.push_back({FourCC("pasp"), {0, 0, 0, 1, 0, 0, 0, 1}});
  StsdBox s;
  s.entries.push_back(v);
  StsdBox s2 = RoundTrip(s, FourCC("vide"));
  ASSERT_EQ(s2.entries.size(), 1u);
  const SampleEntry& v2 = s2.entries[0];
  EXPECT_EQ(v2.width, 1920);
  EXPECT_EQ(v2.height, 1080);
  ASSERT_TRUE(v2.avcC);
  EXPECT_EQ(v2.avcC->profile, 100);
  EXPECT_EQ(v2.avcC->level, 40);
  EXPECT_EQ(v2.avcC->lengthSizeMinusOne, 3);
  EXPECT_EQ(v2.avcC->sps, c.sps);
  EXPECT_EQ(v2.avcC->pps, c.pps);
  EXPECT_EQ(v2.avcC->extension, c.extension);
  ASSERT_EQ(v2.extraBoxes.size(), 1u);
  EXPECT_EQ(v2.extraBoxes[0].type, FourCC("pasp"));

  SampleEntry a;
  a.kind = SampleEntry::Kind::kAudio;
  a.type = FourCC("mp4a");
  a.channelCount = 1;
  // 16.16 fixed point: 48000 x 65536 = 3145728000, which fits a 32-bit field only if it is
  // unsigned.
  a.sampleRate = 48000u << 16;
  EsdsBox e;
  e.esId = 2;
  e.objectType = 0x40;
  e.streamType = 5;
  e.avgBitrate = 64000;
  e.maxBitrate = 70000;
  e.bufferSizeDB = 300;
  // A descriptor length byte carries 7 bits, so 200 = 1 x 128 + 72 needs more than one of them.
  e.decoderSpecificInfo.assign(200, 0x11);  // long enough for four-byte descriptor lengths
  a.esds = e;
  StsdBox sa;
  sa.entries.push_back(a);
  StsdBox sa2 = RoundTrip(sa, FourCC("soun"));
  const SampleEntry& a2 = sa2.entries[0];
  EXPECT_EQ(a2.channelCount, 1);
  EXPECT_EQ(a2.sampleRate, 48000u << 16);
  ASSERT_TRUE(a2.esds);
  EXPECT_EQ(a2.esds->esId, 2);
  EXPECT_EQ(a2.esds->objectType, 0x40);
  EXPECT_EQ(a2.esds->streamType, 5);
  EXPECT_EQ(a2.esds->avgBitrate, 64000u);
  EXPECT_EQ(a2.esds->maxBitrate, 70000u);
  EXPECT_EQ(a2.esds->bufferSizeDB, 300u);
  EXPECT_EQ(a2.esds->decoderSpecificInfo, e.decoderSpecificInfo);
}

TEST(Boxes, Tables) {
  SttsBox stts;
  stts.entries = {{3, 33}, {1, 34}};
  auto stts2 = RoundTrip(stts);
  ASSERT_EQ(stts2.entries.size(), 2u);
  EXPECT_EQ(stts2.entries[1].delta, 34u);
  CttsBox ctts;
  ctts.version = 1;
  ctts.entries = {{1, -512}, {2, 1024}};
  auto ctts2 = RoundTrip(ctts);
  EXPECT_EQ(ctts2.entries[0].offset, -512);
  StssBox stss;
  stss.samples = {1, 31};
  EXPECT_EQ(RoundTrip(stss).samples, stss.samples);
  StscBox stsc;
  // Chunks 1 and 2 hold five samples each, and from chunk 3 on there are two.
  stsc.entries = {{1, 5, 1}, {3, 2, 1}};
  EXPECT_EQ(RoundTrip(stsc).entries[1].firstChunk, 3u);
  StszBox stsz;
  stsz.sampleCount = 3;
  // sampleSize stays at 0, which makes the per-sample list follow.
  stsz.sizes = {1, 2, 3};
  EXPECT_EQ(RoundTrip(stsz).sizes, stsz.sizes);
  StcoBox co;
  // The entry width depends on the box type, co64 or stco, which the body doesn't show, so the
  // reader is told through the extra argument. 2^40 doesn't fit in 32 bits, and the 5 after it is
  // right only if the reader moves on by 8 bytes.
  co.wide = true;
  co.offsets = {1ull << 40, 5};
  auto co2 = RoundTrip(co, true);
  EXPECT_EQ(co2.offsets, co.offsets);
  NameBox n{"share_send"};
  EXPECT_EQ(RoundTrip(n).name, "share_send");
}

TEST(Boxes, SizesThatUnderflowOrOverrun) {
  uint8_t tiny[8] = {0, 0, 0, 4, 'f', 'r', 'e', 'e'};  // size below its header
  ByteReader r(tiny, 8);
  uint32_t type;
  ByteReader body;
  EXPECT_FALSE(NextBox(r, type, body));
  uint8_t big[8] = {0, 0, 1, 0, 'f', 'r', 'e', 'e'};  // 256 bytes claimed, 8 present
  ByteReader r2(big, 8);
  EXPECT_FALSE(NextBox(r2, type, body));
  uint8_t wide[16] = {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 9};  // 64-bit size 9 < 16
  ByteReader r3(wide, 16);
  EXPECT_FALSE(NextBox(r3, type, body));
  // stts with a count whose count x 8 overflows 32 bits.
  uint8_t stts[8] = {0, 0, 0, 0, 0x20, 0, 0, 1};
  // 0x20000001 entries of 8 bytes are 0x100000008 bytes, just 8 in 32-bit arithmetic. No entry
  // follows the count, so the read must fail.
  SttsBox s;
  EXPECT_FALSE(s.Read(ByteReader(stts, 8)));
}

TEST(SampleTable, AppendAndLookUp) {
  SampleTable t;
  uint64_t off = 100;
  for (uint32_t i = 0; i < 10; ++i) {
    // Sample 1 is the first without sync and sample 3 the first with an offset, so both tables
    // start late and are filled in for the earlier samples.
    t.Append(off, 10 + i, 33 + (i % 2), i == 3 ? 66 : 0, i % 5 == 0);
    // Offsets run 100, 110, 121, 133, 146 and then 210, since the sample at 146 has 14 bytes and
    // 50 foreign bytes follow.
    off += 10 + i + (i == 4 ? 50 : 0);  // another track's data after sample 5
  }
  EXPECT_EQ(t.Count(), 10u);
  EXPECT_EQ(t.Time(0), 0u);
  EXPECT_EQ(t.Time(2), 33u + 34u);
  EXPECT_EQ(t.Duration(1), 34u);
  EXPECT_EQ(t.CtsOffset(3), 66);
  EXPECT_EQ(t.CtsOffset(4), 0);
  EXPECT_TRUE(t.IsSync(0));
  EXPECT_FALSE(t.IsSync(1));
  EXPECT_TRUE(t.IsSync(5));
  EXPECT_EQ(t.TotalDuration(), 5u * 33 + 5u * 34);
  // Both deltas occur five times; the smaller one wins.
  EXPECT_EQ(*t.MostCommonDelta(), 33u);

  SampleTable::StblBoxes b = t.ToBoxes(0xFFFFFFFF);
  ASSERT_EQ(b.stco.offsets.size(), 2u);  // two chunks: the gap after sample 5 splits them
  EXPECT_FALSE(b.stco.wide);
  ASSERT_EQ(b.stsc.entries.size(), 1u);
  EXPECT_EQ(b.stsc.entries[0].samplesPerChunk, 5u);
  ASSERT_TRUE(b.stss);
  EXPECT_EQ(b.stss->samples, (std::vector<uint32_t>{1, 6}));
  ASSERT_TRUE(b.ctts);

  SampleTable back;
  std::string why;
  ASSERT_TRUE(SampleTable::Build(b, 1000, back, why)) << why;
  ASSERT_EQ(back.Count(), t.Count());
  for (uint32_t i = 0; i < t.Count(); ++i) {
    EXPECT_EQ(back.Offset(i), t.Offset(i));
    EXPECT_EQ(back.Size(i), t.Size(i));
    EXPECT_EQ(back.Time(i), t.Time(i));
    EXPECT_EQ(back.CtsOffset(i), t.CtsOffset(i));
    EXPECT_EQ(back.IsSync(i), t.IsSync(i));
  }
  // The second chunk starts at 210, above 150.
  EXPECT_TRUE(t.ToBoxes(150).stco.wide);  // an offset above the threshold needs co64
}

// The absent tables carry meaning: without stss every sample is sync, and without ctts every
// offset is 0.
TEST(SampleTable, AllSyncAndZeroOffsetsWriteNoTables) {
  SampleTable t;
  for (uint32_t i = 0; i < 5; ++i) t.Append(i * 4, 4, 1024, 0, true);
  SampleTable::StblBoxes b = t.ToBoxes(0xFFFFFFFF);
  EXPECT_FALSE(b.stss);
  EXPECT_FALSE(b.ctts);
  EXPECT_EQ(b.stsz.sampleSize, 4u);  // one size for all
  ASSERT_EQ(b.stts.entries.size(), 1u);
  EXPECT_EQ(b.stts.entries[0].count, 5u);
}

// The cases edit one set of boxes in turn. Once stts is repaired and the set passes, each later
// failure comes from the table changed last.
TEST(SampleTable, InconsistentTablesAreRejected) {
  SampleTable::StblBoxes b;
  b.stsz.sampleCount = 3;
  b.stsz.sizes = {1, 1, 1};
  b.stts.entries = {{2, 10}};  // covers only two samples
  b.stsc.entries = {{1, 3, 1}};
  b.stco.offsets = {0};
  SampleTable t;
  std::string why;
  EXPECT_FALSE(SampleTable::Build(b, 100, t, why));
  b.stts.entries = {{3, 10}};
  EXPECT_TRUE(SampleTable::Build(b, 100, t, why)) << why;
  // The first entry's chunk 2 is not below the next one's chunk 1, so Build() stops before placing
  // a sample.
  b.stsc.entries = {{2, 1, 1}, {1, 1, 1}};  // chunk numbers going backwards
  EXPECT_FALSE(SampleTable::Build(b, 100, t, why));
  b.stsc.entries = {{1, 1, 1}};  // one chunk of one sample for three samples
  EXPECT_FALSE(SampleTable::Build(b, 100, t, why));
  b.stsc.entries = {{1, 0xFFFFFFFF, 1}};  // a huge samples-per-chunk stops at the sample count
  EXPECT_TRUE(SampleTable::Build(b, 100, t, why)) << why;
  b.stsz.sizes.clear();
  b.stsz.sampleSize = 10;
  // 1000 is more than 100 / 10 = 10, and this bound is checked before stts, which still covers
  // three samples.
  b.stsz.sampleCount = 1000;  // 10000 bytes of samples in a 100-byte file
  EXPECT_FALSE(SampleTable::Build(b, 100, t, why));
}

}  // namespace
