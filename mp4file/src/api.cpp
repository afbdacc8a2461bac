// The C-style surface: argument checks, then the C++ model. No exception leaves these calls.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "info.h"
#include "inspect.h"
#include "log.h"
#include "mp4_file.h"
#include "mp4file/mp4file.h"

using namespace mp4file;

namespace {

// A handle is the Mp4File pointer itself, so null is the only bad value the calls can recognise.
// It must not be used after MP4Close, which deletes the object.
Mp4File* AsFile(MP4FileHandle h) { return static_cast<Mp4File*>(h); }

// Common entry check of the track calls: a non-null result also proves that the file handle is not
// null, so callers may use AsFile(h) afterwards without testing it. The track still belongs to the
// file. The caller's name goes into the log line, as the failure value alone does not tell a bad
// handle from a bad id.
Track* GetTrack(MP4FileHandle h, MP4TrackId id, const char* caller) {
  Mp4File* f = AsFile(h);
  if (!f) {
    MP4_LOG_E("%s: invalid file handle", caller);
    return nullptr;
  }
  Track* t = f->FindTrack(id);
  if (!t) MP4_LOG_E("%s: %s has no track %u", caller, f->Name().c_str(), id);
  return t;
}

// Runs fn, turning any exception (allocation failure) into the failure value.
template <typename R, typename Fn>
R Guard(const char* caller, R failure, Fn&& fn) {
  try {
    return fn();
  } catch (...) {
    // The exception's type is not looked at, so whatever fn throws is logged as memory running
    // out.
    MP4_LOG_E("%s: out of memory", caller);
    return failure;
  }
}

// Copies with malloc, not new, because the caller releases the text with MP4Free, which calls
// free. The extra byte takes the terminator. Null when the allocation fails.
char* Dup(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// "mdia.minf.stbl.stsd.*[0].avcC.x" and "mdia.minf.stbl.stsd.*.avcC.x" name the same field.
std::string NormalizeProperty(const char* name) {
  // Keeps the text up to and including the star and skips the four characters of "*[0]", so
  // "stsd.*[0].avcC" becomes "stsd.*.avcC". GetProperty and SetProperty therefore compare against
  // the short form alone.
  std::string s(name);
  size_t p = s.find("*[0]");
  if (p == std::string::npos) return s;
  return s.substr(0, p + 1) + s.substr(p + 4);
}

// Looks a normalized name up in the track's model. Each match assigns v and then yields true
// through the comma operator. Names that belong to a visual entry, an avcC or an esds are tried
// only when the track has that part, so asking an audio track for its width ends in false, not in
// a zero.
bool GetProperty(Track& t, const std::string& n, uint64_t& v) {
  SampleEntry& e = t.entry;
  if (n == "mdia.mdhd.creationTime") return v = t.mdhd.creationTime, true;
  if (n == "mdia.mdhd.modificationTime") return v = t.mdhd.modificationTime, true;
  if (n == "mdia.mdhd.timeScale") return v = t.mdhd.timescale, true;
  // The duration comes from the track's own calculation, not from a stored mdhd field like its
  // neighbours.
  if (n == "mdia.mdhd.duration") return v = t.Duration(), true;
  if (n == "tkhd.trackId") return v = t.Id(), true;
  if (e.kind == SampleEntry::Kind::kVisual) {
    if (n == "mdia.minf.stbl.stsd.*.width") return v = e.width, true;
    if (n == "mdia.minf.stbl.stsd.*.height") return v = e.height, true;
  }
  if (e.avcC) {
    if (n == "mdia.minf.stbl.stsd.*.avcC.profile_compatibility") return v = e.avcC->profileCompatibility, true;
    if (n == "mdia.minf.stbl.stsd.*.avcC.AVCProfileIndication") return v = e.avcC->profile, true;
    if (n == "mdia.minf.stbl.stsd.*.avcC.AVCLevelIndication") return v = e.avcC->level, true;
    if (n == "mdia.minf.stbl.stsd.*.avcC.lengthSizeMinusOne") return v = e.avcC->lengthSizeMinusOne, true;
  }
  if (e.esds && n == "mdia.minf.stbl.stsd.*.esds.decConfigDescr.objectTypeId") return v = e.esds->objectType, true;
  return false;
}

// Accepts fewer names than GetProperty: time scale, duration, track id, NAL length size and object
// type can be read but not set here. A value out of range for its field skips the comparison and
// ends in the same false as an unknown name.
bool SetProperty(Track& t, const std::string& n, int64_t v) {
  SampleEntry& e = t.entry;
  if (n == "mdia.mdhd.creationTime" && v >= 0) return t.mdhd.creationTime = uint64_t(v), true;
  if (n == "mdia.mdhd.modificationTime" && v >= 0) return t.mdhd.modificationTime = uint64_t(v), true;
  // The range is tested before the narrowing casts: a width of 70000 is refused, where a bare cast
  // to 16 bits would store 4464.
  bool u16 = v >= 0 && v <= 0xFFFF;
  bool u8 = v >= 0 && v <= 0xFF;
  if (e.kind == SampleEntry::Kind::kVisual && u16) {
    if (n == "mdia.minf.stbl.stsd.*.width") return e.width = uint16_t(v), true;
    if (n == "mdia.minf.stbl.stsd.*.height") return e.height = uint16_t(v), true;
  }
  if (e.avcC && u8) {
    if (n == "mdia.minf.stbl.stsd.*.avcC.profile_compatibility") return e.avcC->profileCompatibility = uint8_t(v), true;
    if (n == "mdia.minf.stbl.stsd.*.avcC.AVCProfileIndication") return e.avcC->profile = uint8_t(v), true;
    if (n == "mdia.minf.stbl.stsd.*.avcC.AVCLevelIndication") return e.avcC->level = uint8_t(v), true;
  }
  return false;
}

// Packs four characters into the big-endian code that handlers are compared by: "vide" gives
// 0x76696465. Null or a text of another length gives 0, so callers must test type itself to tell
// "all types" from a text that is no handler code.
uint32_t HandlerFromText(const char* type) {
  if (!type || std::strlen(type) != 4) return 0;
  // The cast to uint8_t comes first because char may be signed, and a negative character would
  // spread ones over the upper bytes.
  return (uint32_t(uint8_t(type[0])) << 24) | (uint32_t(uint8_t(type[1])) << 16) | (uint32_t(uint8_t(type[2])) << 8) |
         uint32_t(uint8_t(type[3]));
}

// The add calls pass track id 0, since the id is not known until the file has made the track;
// AddTrack then writes the real one into esId.
EsdsBox MakeEsds(uint32_t trackId, uint8_t objectType, uint8_t streamType) {
  EsdsBox e;
  e.esId = uint16_t(trackId);
  e.objectType = objectType;
  e.streamType = streamType;
  return e;
}

// Channel count from an AudioSpecificConfig: FFmpeg takes it from there anyway, and the
// sample entry should not say otherwise.
void ChannelsFromAsc(SampleEntry& e, const std::vector<uint8_t>& asc) {
  // The config opens with 5 bits of object type, 4 of frequency index and 4 of channel
  // configuration. For the bytes 0x12 0x10 that gives type 2, index 4 and configuration 2, thus
  // two channels. A config too short to hold the fields leaves the entry's channel count as it
  // was.
  if (asc.size() < 2) return;
  unsigned aot = asc[0] >> 3;
  // Type 31 is an escape: more type bits follow and shift the later fields, so the positions used
  // below would not hold.
  if (aot == 31) return;
  unsigned freqIndex = ((asc[0] & 7u) << 1) | (asc[1] >> 7);
  unsigned config;
  // Index 15 means that the frequency itself follows in 24 bits. The channel configuration then
  // starts at bit 5 + 4 + 24 = 33, the second-highest bit of byte 4, which is why five bytes are
  // needed.
  if (freqIndex == 15) {
    if (asc.size() < 5) return;
    config = (asc[4] >> 3) & 0xF;
  } else {
    config = (asc[1] >> 3) & 0xF;
  }
  // The table is indexed by configuration; it equals the channel count up to 6, while 7 stands for
  // eight channels. Configuration 0 describes the channels elsewhere in the stream, and values
  // above 7 are outside the table, so both leave the count alone.
  static const uint16_t kChannels[8] = {0, 1, 2, 3, 4, 5, 6, 8};
  if (config >= 1 && config <= 7) e.channelCount = kChannels[config];
}

// Shared by the sequence and picture parameter set calls; sps selects the list and its limit. The
// bytes are copied, so the caller may reuse its buffer at once.
bool AddParameterSet(MP4FileHandle h, MP4TrackId id, const uint8_t* p, uint16_t n, bool sps, const char* caller) {
  Track* t = GetTrack(h, id, caller);
  if (!t) return false;
  if (!t->entry.avcC) {
    MP4_LOG_E("%s: track %u is not H.264", caller, id);
    return false;
  }
  if (!p || n == 0) {
    MP4_LOG_E("%s: empty parameter set", caller);
    return false;
  }
  auto& list = sps ? t->entry.avcC->sps : t->entry.avcC->pps;
  std::vector<uint8_t> nal(p, p + n);
  // Looking for a duplicate comes before the limit, so repeating a known set still succeeds when
  // the list is full. Encoders that resend their sets with each key frame rely on nothing more
  // than this.
  for (const auto& x : list)
    if (x == nal) return true;  // the same set twice would only bloat the configuration
  // avcC counts sequence sets in 5 bits and picture sets in 8, hence 31 and 255. One more could
  // not be expressed in the box.
  if (list.size() >= (sps ? 31u : 255u)) {
    MP4_LOG_W("%s: track %u holds the most parameter sets avcC can carry", caller, id);
    return false;
  }
  list.push_back(std::move(nal));
  return true;
}

// The last step of the calls that create a track, MP4CloneTrack included. The entry is taken by
// value, so a clone passes a copy and the source track keeps its own. Handle, write mode and time
// scale are checked before the file is touched.
MP4TrackId AddTrack(MP4FileHandle h, uint32_t handler, SampleEntry entry, uint32_t timeScale,
                    MP4Duration sampleDuration, const char* caller) {
  Mp4File* f = AsFile(h);
  if (!f) {
    MP4_LOG_E("%s: invalid file handle", caller);
    return MP4_INVALID_TRACK_ID;
  }
  if (!f->Writable()) {
    MP4_LOG_E("%s: %s is not open for writing", caller, f->Name().c_str());
    return MP4_INVALID_TRACK_ID;
  }
  // A time scale is the number of units per second, so with 0 no duration of the track could be
  // turned into time.
  if (timeScale == 0) {
    MP4_LOG_E("%s: time scale 0", caller);
    return MP4_INVALID_TRACK_ID;
  }
  Track* t = f->AddTrack(handler, std::move(entry), timeScale, sampleDuration);
  if (!t) return MP4_INVALID_TRACK_ID;
  // This replaces the 0 set by MakeEsds or, for a clone, the number of the source track. The field
  // has 16 bits, hence the cast.
  if (t->entry.esds) t->entry.esds->esId = uint16_t(t->Id());  // ES_ID = track id, as FFmpeg writes it
  return t->Id();
}

// The edit of a track by its 1-based id; null (logged) when there is none.
ElstBox::Entry* GetEdit(MP4FileHandle h, MP4TrackId trackId, MP4EditId editId, const char* caller) {
  Track* t = GetTrack(h, trackId, caller);
  if (!t) return nullptr;
  // Id 0 is refused before the subtraction below, where it would wrap to a huge index.
  if (editId == MP4_INVALID_EDIT_ID || editId > t->edits.size()) {
    MP4_LOG_E("%s: track %u has no edit %u", caller, trackId, editId);
    return nullptr;
  }
  // The pointer leads into the track's edit vector and lasts only until the next edit is inserted,
  // so use it at once and do not keep it.
  return &t->edits[editId - 1];
}

// Media time of an edit as elst stores it: -1 for an empty edit; false when out of range.
bool EditMediaTime(MP4Timestamp startTime, int64_t& mediaTime, const char* caller) {
  // The marker has all bits set and would fail the range test below, so it has to be recognised
  // first.
  if (startTime == MP4_INVALID_TIMESTAMP) {
    mediaTime = -1;
    return true;
  }
  // elst times are signed here, so the upper half of the unsigned range has no place. On false
  // mediaTime is left as it was, which lets MP4SetTrackEditMediaStart keep the old start after a
  // refused value.
  if (startTime > uint64_t(INT64_MAX)) {
    MP4_LOG_E("%s: media start %llu out of range", caller, (unsigned long long)startTime);
    return false;
  }
  mediaTime = int64_t(startTime);
  return true;
}

}  // namespace

extern "C" {

MP4FileHandle MP4Create(const char* fileName, uint32_t flags) {
  if (!fileName) {
    MP4_LOG_E("MP4Create: no file name");
    return MP4_INVALID_FILE_HANDLE;
  }
  // release() hands the file over to the handle; from then on MP4Close is what deletes it. A null
  // result from Create becomes the invalid handle.
  return Guard("MP4Create", MP4_INVALID_FILE_HANDLE,
               [&]() -> MP4FileHandle { return Mp4File::Create(fileName, flags).release(); });
}

MP4FileHandle MP4Read(const char* fileName) {
  if (!fileName) {
    MP4_LOG_E("MP4Read: no file name");
    return MP4_INVALID_FILE_HANDLE;
  }
  return Guard("MP4Read", MP4_INVALID_FILE_HANDLE,
               [&]() -> MP4FileHandle { return Mp4File::Read(fileName).release(); });
}

void MP4Close(MP4FileHandle file, uint32_t flags) { MP4CloseWithError(file, flags); }

// Finishes, reads the error and deletes, in that order, since the error is kept in the object. The
// Guard turns an exception from Finish into false, so the handle is freed on that path as well.
// The caller must not close again after an error.
int MP4CloseWithError(MP4FileHandle file, uint32_t) {
  Mp4File* f = AsFile(file);
  if (!f) return EBADF;
  bool finished = Guard("MP4Close", false, [&] { return f->Finish(); });
  int err = f->WriteError();
  // A write error that was recorded takes precedence. ENOMEM is used only when finishing failed
  // and no write did.
  if (!finished && err == 0) err = ENOMEM;  // the index could not be built
  delete f;
  return err;
}

bool MP4Flush(MP4FileHandle file) {
  Mp4File* f = AsFile(file);
  if (!f) return false;
  return Guard("MP4Flush", false, [&] { return f->Flush(); });
}

int MP4GetFileError(MP4FileHandle file) {
  Mp4File* f = AsFile(file);
  return f ? f->WriteError() : EBADF;
}

bool MP4SetTimeScale(MP4FileHandle file, uint32_t value) {
  Mp4File* f = AsFile(file);
  // 0 is refused, as movie durations are counted in this unit.
  if (!f || value == 0) return false;
  // Only the field changes. Edit durations already set are in movie units and are not converted:
  // an edit of 500 lasts half a second at scale 1000 and a full second at 500. Set the scale
  // before adding edits.
  f->Mvhd().timescale = value;
  return true;
}

uint32_t MP4GetTimeScale(MP4FileHandle file) {
  Mp4File* f = AsFile(file);
  return f ? f->Mvhd().timescale : 0;
}

bool MP4SetAudioProfileLevel(MP4FileHandle file, uint8_t value) {
  Mp4File* f = AsFile(file);
  if (!f) return false;
  f->Iods().audioProfileLevel = value;
  return true;
}

MP4TrackId MP4AddH264VideoTrack(MP4FileHandle file, uint32_t timeScale, MP4Duration sampleDuration, uint16_t width,
                                uint16_t height, uint8_t AVCProfileIndication, uint8_t profile_compat,
                                uint8_t AVCLevelIndication, uint8_t sampleLenFieldSizeMinusOne) {
  return Guard("MP4AddH264VideoTrack", MP4_INVALID_TRACK_ID, [&] {
    SampleEntry e;
    e.kind = SampleEntry::Kind::kVisual;
    e.type = FourCC("avc1");
    e.width = width;
    e.height = height;
    // Having an avcC is what makes a track H.264 for the other calls: the parameter set, profile
    // and length size functions test for it and not for the "avc1" type.
    AvcCBox c;
    c.profile = AVCProfileIndication;
    c.profileCompatibility = profile_compat;
    c.level = AVCLevelIndication;
    // The field is two bits wide and holds the size less one, so 3 means 4-byte NAL lengths. The
    // mask keeps larger arguments from spilling into the neighbouring bits.
    c.lengthSizeMinusOne = sampleLenFieldSizeMinusOne & 3;
    e.avcC = std::move(c);
    return AddTrack(file, FourCC("vide"), std::move(e), timeScale, sampleDuration, "MP4AddH264VideoTrack");
  });
}

bool MP4AddH264SequenceParameterSet(MP4FileHandle file, MP4TrackId trackId, const uint8_t* pSequence,
                                    uint16_t sequenceLen) {
  return Guard("MP4AddH264SequenceParameterSet", false, [&] {
    return AddParameterSet(file, trackId, pSequence, sequenceLen, true, "MP4AddH264SequenceParameterSet");
  });
}

bool MP4AddH264PictureParameterSet(MP4FileHandle file, MP4TrackId trackId, const uint8_t* pPict, uint16_t pictLen) {
  return Guard("MP4AddH264PictureParameterSet", false,
               [&] { return AddParameterSet(file, trackId, pPict, pictLen, false, "MP4AddH264PictureParameterSet"); });
}

MP4TrackId MP4AddAudioTrack(MP4FileHandle file, uint32_t timeScale, MP4Duration sampleDuration, uint8_t audioType) {
  return Guard("MP4AddAudioTrack", MP4_INVALID_TRACK_ID, [&] {
    SampleEntry e;
    e.kind = SampleEntry::Kind::kAudio;
    e.type = FourCC("mp4a");
    // Starting values of stereo and 16 bits. For AAC, MP4SetTrackESConfiguration corrects the
    // channel count once the decoder configuration is known.
    e.channelCount = 2;
    e.sampleSize = 16;
    // The rate is 16.16 fixed point, so only rates up to 65535 fit: 48000 becomes 48000 << 16,
    // while 96000 is stored as 0. The track's time scale still carries the true rate.
    e.sampleRate = timeScale <= 0xFFFF ? timeScale << 16 : 0;
    e.esds = MakeEsds(0, audioType, 0x05);
    return AddTrack(file, FourCC("soun"), std::move(e), timeScale, sampleDuration, "MP4AddAudioTrack");
  });
}

MP4TrackId MP4AddVideoTrack(MP4FileHandle file, uint32_t timeScale, MP4Duration sampleDuration, uint16_t width,
                            uint16_t height, uint8_t videoType) {
  return Guard("MP4AddVideoTrack", MP4_INVALID_TRACK_ID, [&] {
    SampleEntry e;
    e.kind = SampleEntry::Kind::kVisual;
    e.type = FourCC("mp4v");
    e.width = width;
    e.height = height;
    // The esds is what lets MP4SetTrackESConfiguration and MP4GetTrackEsdsObjectTypeId work on
    // this track; it gets no avcC, so H.264 parameter sets are refused.
    e.esds = MakeEsds(0, videoType, 0x04);
    return AddTrack(file, FourCC("vide"), std::move(e), timeScale, sampleDuration, "MP4AddVideoTrack");
  });
}

bool MP4SetTrackESConfiguration(MP4FileHandle file, MP4TrackId trackId, const uint8_t* pConfig, uint32_t configSize) {
  return Guard("MP4SetTrackESConfiguration", false, [&] {
    Track* t = GetTrack(file, trackId, "MP4SetTrackESConfiguration");
    if (!t) return false;
    if (!t->entry.esds) {
      MP4_LOG_E("MP4SetTrackESConfiguration: track %u has no esds", trackId);
      return false;
    }
    // A null pointer is accepted with size 0, which clears the configuration.
    if (configSize && !pConfig) return false;
    // Replaces the earlier configuration; nothing is appended.
    t->entry.esds->decoderSpecificInfo.assign(pConfig, pConfig + configSize);
    // Only this object type carries an AudioSpecificConfig. The bytes of another type would be
    // misread as a channel count.
    if (t->entry.esds->objectType == MP4_MPEG4_AUDIO_TYPE)
      ChannelsFromAsc(t->entry, t->entry.esds->decoderSpecificInfo);
    return true;
  });
}

bool MP4SetTrackName(MP4FileHandle file, MP4TrackId trackId, const char* name) {
  return Guard("MP4SetTrackName", false, [&] {
    Track* t = GetTrack(file, trackId, "MP4SetTrackName");
    if (!t || !name) return false;
    t->name = std::string(name);
    return true;
  });
}

// Inserts into the track's ordered list, so ids are positions and not lasting names: adding at 1
// turns the former edit 1 into edit 2. Callers that hold ids, as TrackStartEdits does, must allow
// for that.
MP4EditId MP4AddTrackEdit(MP4FileHandle file, MP4TrackId trackId, MP4EditId editId, MP4Timestamp startTime,
                          MP4Duration duration, bool dwell) {
  return Guard("MP4AddTrackEdit", MP4_INVALID_EDIT_ID, [&]() -> MP4EditId {
    Track* t = GetTrack(file, trackId, "MP4AddTrackEdit");
    if (!t) return MP4_INVALID_EDIT_ID;
    if (!AsFile(file)->Writable()) {
      MP4_LOG_E("MP4AddTrackEdit: %s is not open for writing", AsFile(file)->Name().c_str());
      return MP4_INVALID_EDIT_ID;
    }
    // One past the last position is valid and appends: with two edits, 3 is accepted and 4
    // refused. The size limit keeps the returned id within 32 bits.
    if (editId > t->edits.size() + 1 || t->edits.size() >= UINT32_MAX - 1) {
      MP4_LOG_E("MP4AddTrackEdit: track %u has no edit position %u", trackId, editId);
      return MP4_INVALID_EDIT_ID;
    }
    // The media time is filled in by the next step. The rate is 1 for normal play and 0 for dwell,
    // which holds the picture.
    ElstBox::Entry e{duration, 0, int16_t(dwell ? 0 : 1), 0};
    if (!EditMediaTime(startTime, e.mediaTime, "MP4AddTrackEdit")) return MP4_INVALID_EDIT_ID;
    size_t at = editId == MP4_INVALID_EDIT_ID ? t->edits.size() : editId - 1;
    // Nothing has been changed before this point, so each refusal above leaves the list as it was.
    t->edits.insert(t->edits.begin() + ptrdiff_t(at), e);
    return MP4EditId(at + 1);
  });
}

bool MP4SetTrackEditMediaStart(MP4FileHandle file, MP4TrackId trackId, MP4EditId editId, MP4Timestamp startTime) {
  ElstBox::Entry* e = GetEdit(file, trackId, editId, "MP4SetTrackEditMediaStart");
  return e && EditMediaTime(startTime, e->mediaTime, "MP4SetTrackEditMediaStart");
}

bool MP4SetTrackEditDuration(MP4FileHandle file, MP4TrackId trackId, MP4EditId editId, MP4Duration duration) {
  ElstBox::Entry* e = GetEdit(file, trackId, editId, "MP4SetTrackEditDuration");
  if (!e) return false;
  e->segmentDuration = duration;
  return true;
}

uint32_t MP4GetTrackNumberOfEdits(MP4FileHandle file, MP4TrackId trackId) {
  Track* t = GetTrack(file, trackId, "MP4GetTrackNumberOfEdits");
  return t ? uint32_t(t->edits.size()) : 0;
}

MP4Timestamp MP4GetTrackEditMediaStart(MP4FileHandle file, MP4TrackId trackId, MP4EditId editId) {
  ElstBox::Entry* e = GetEdit(file, trackId, editId, "MP4GetTrackEditMediaStart");
  // The stored -1 of an empty edit is turned back into the marker that MP4AddTrackEdit takes. A
  // bad id gives the same value; only the log tells them apart.
  return e && e->mediaTime >= 0 ? MP4Timestamp(e->mediaTime) : MP4_INVALID_TIMESTAMP;
}

MP4Duration MP4GetTrackEditDuration(MP4FileHandle file, MP4TrackId trackId, MP4EditId editId) {
  ElstBox::Entry* e = GetEdit(file, trackId, editId, "MP4GetTrackEditDuration");
  return e ? e->segmentDuration : MP4_INVALID_DURATION;
}

bool MP4GetTrackName(MP4FileHandle file, MP4TrackId trackId, char** name) {
  if (!name) return false;
  *name = nullptr;
  Track* t = GetTrack(file, trackId, "MP4GetTrackName");
  // The out pointer is already null here, so a caller may pass it to MP4Free whatever the result.
  if (!t || !t->name) return false;
  *name = Dup(*t->name);
  return *name != nullptr;
}

uint16_t MP4GetTrackVideoWidth(MP4FileHandle file, MP4TrackId trackId) {
  Track* t = GetTrack(file, trackId, "MP4GetTrackVideoWidth");
  return t && t->entry.kind == SampleEntry::Kind::kVisual ? t->entry.width : 0;
}

uint16_t MP4GetTrackVideoHeight(MP4FileHandle file, MP4TrackId trackId) {
  Track* t = GetTrack(file, trackId, "MP4GetTrackVideoHeight");
  return t && t->entry.kind == SampleEntry::Kind::kVisual ? t->entry.height : 0;
}

bool MP4GetTrackIntegerProperty(MP4FileHandle file, MP4TrackId trackId, const char* propName, uint64_t* retvalue) {
  return Guard("MP4GetTrackIntegerProperty", false, [&] {
    Track* t = GetTrack(file, trackId, "MP4GetTrackIntegerProperty");
    if (!t || !propName || !retvalue) return false;
    // The value goes through a local, so the caller's variable stays unchanged when the property
    // is not found.
    uint64_t v = 0;
    if (!GetProperty(*t, NormalizeProperty(propName), v)) {
      MP4_LOG_W("MP4GetTrackIntegerProperty: track %u has no property %s", trackId, propName);
      return false;
    }
    *retvalue = v;
    return true;
  });
}

bool MP4SetTrackIntegerProperty(MP4FileHandle file, MP4TrackId trackId, const char* propName, int64_t value) {
  return Guard("MP4SetTrackIntegerProperty", false, [&] {
    Track* t = GetTrack(file, trackId, "MP4SetTrackIntegerProperty");
    if (!t || !propName) return false;
    // One message serves an unknown name, a part the track lacks and a value out of range, so it
    // prints the value too.
    if (!SetProperty(*t, NormalizeProperty(propName), value)) {
      MP4_LOG_W("MP4SetTrackIntegerProperty: cannot set %s of track %u to %lld", propName, trackId, (long long)value);
      return false;
    }
    return true;
  });
}

bool MP4GetTrackH264ProfileLevel(MP4FileHandle file, MP4TrackId trackId, uint8_t* pProfile, uint8_t* pLevel) {
  Track* t = GetTrack(file, trackId, "MP4GetTrackH264ProfileLevel");
  if (!t || !t->entry.avcC || !pProfile || !pLevel) return false;
  *pProfile = t->entry.avcC->profile;
  *pLevel = t->entry.avcC->level;
  return true;
}

bool MP4GetTrackH264LengthSize(MP4FileHandle file, MP4TrackId trackId, uint32_t* pLength) {
  Track* t = GetTrack(file, trackId, "MP4GetTrackH264LengthSize");
  // The box stores the size less one; a stored 3 is returned as 4.
  if (!t || !t->entry.avcC || !pLength) return false;
  *pLength = uint32_t(t->entry.avcC->lengthSizeMinusOne) + 1;
  return true;
}

namespace {

// Stops at the first null entry. CopyNalArray starts from zeroed memory, so this also releases an
// array that was filled only in part, and a null array is accepted.
void FreeNalArray(uint8_t** units) {
  for (size_t i = 0; units && units[i]; ++i) std::free(units[i]);
  std::free(units);
}

// A null-terminated array of malloc'd copies of the units, with their sizes.
bool CopyNalArray(const std::vector<std::vector<uint8_t>>& from, uint8_t*** units, uint32_t** sizes) {
  *units = static_cast<uint8_t**>(std::calloc(from.size() + 1, sizeof(uint8_t*)));
  *sizes = static_cast<uint32_t*>(std::calloc(from.size() + 1, sizeof(uint32_t)));
  // The extra zeroed element of each array is the end marker. On failure whatever was allocated
  // stays in the out pointers, and the caller has to free it.
  if (!*units || !*sizes) return false;
  // An empty unit still gets one byte, because malloc(0) may return null and that would look like
  // the end of the array.
  for (size_t i = 0; i < from.size(); ++i) {
    (*units)[i] = static_cast<uint8_t*>(std::malloc(from[i].empty() ? 1 : from[i].size()));
    if (!(*units)[i]) return false;
    if (!from[i].empty()) std::memcpy((*units)[i], from[i].data(), from[i].size());
    (*sizes)[i] = uint32_t(from[i].size());
  }
  return true;
}

}  // namespace

bool MP4GetTrackH264SeqPictHeaders(MP4FileHandle file, MP4TrackId trackId, uint8_t*** pSeqHeaders,
                                   uint32_t** pSeqHeaderSize, uint8_t*** pPictHeader, uint32_t** pPictHeaderSize) {
  // All four out pointers are required and are set to null before the track is looked up, so a
  // failure never leaves old pointers for the caller to free.
  if (!pSeqHeaders || !pSeqHeaderSize || !pPictHeader || !pPictHeaderSize) return false;
  *pSeqHeaders = *pPictHeader = nullptr;
  *pSeqHeaderSize = *pPictHeaderSize = nullptr;
  Track* t = GetTrack(file, trackId, "MP4GetTrackH264SeqPictHeaders");
  if (!t || !t->entry.avcC) return false;
  // If the first copy fails the second is not tried and its pointers stay null, which the release
  // below accepts. The caller gets both lists or neither.
  if (CopyNalArray(t->entry.avcC->sps, pSeqHeaders, pSeqHeaderSize) &&
      CopyNalArray(t->entry.avcC->pps, pPictHeader, pPictHeaderSize))
    return true;
  MP4_LOG_E("MP4GetTrackH264SeqPictHeaders: out of memory");
  MP4FreeH264SeqPictHeaders(*pSeqHeaders, *pSeqHeaderSize, *pPictHeader, *pPictHeaderSize);
  *pSeqHeaders = *pPictHeader = nullptr;
  *pSeqHeaderSize = *pPictHeaderSize = nullptr;
  return false;
}

void MP4FreeH264SeqPictHeaders(uint8_t** seqHeaders, uint32_t* seqHeaderSize, uint8_t** pictHeader,
                               uint32_t* pictHeaderSize) {
  FreeNalArray(seqHeaders);
  FreeNalArray(pictHeader);
  std::free(seqHeaderSize);
  std::free(pictHeaderSize);
}

uint8_t MP4GetTrackEsdsObjectTypeId(MP4FileHandle file, MP4TrackId trackId) {
  Track* t = GetTrack(file, trackId, "MP4GetTrackEsdsObjectTypeId");
  return t && t->entry.esds ? t->entry.esds->objectType : 0;
}

uint32_t MP4GetTrackTimeScale(MP4FileHandle file, MP4TrackId trackId) {
  Track* t = GetTrack(file, trackId, "MP4GetTrackTimeScale");
  return t ? t->Timescale() : 0;
}

MP4Duration MP4GetTrackFixedSampleDuration(MP4FileHandle file, MP4TrackId trackId) {
  Track* t = GetTrack(file, trackId, "MP4GetTrackFixedSampleDuration");
  return t ? t->fixedSampleDuration : MP4_INVALID_DURATION;
}

MP4Duration MP4GetTrackDuration(MP4FileHandle file, MP4TrackId trackId) {
  Track* t = GetTrack(file, trackId, "MP4GetTrackDuration");
  return t ? t->Duration() : MP4_INVALID_DURATION;
}

MP4Duration MP4GetDuration(MP4FileHandle file) {
  Mp4File* f = AsFile(file);
  return f ? f->Duration() : MP4_INVALID_DURATION;
}

uint32_t MP4GetNumberOfTracks(MP4FileHandle file, const char* type, uint8_t) {
  Mp4File* f = AsFile(file);
  if (!f) return 0;
  // The code is computed once, before the loop. With type null it is 0 but unused, as the test on
  // type comes first.
  uint32_t handler = HandlerFromText(type);
  uint32_t n = 0;
  for (const auto& t : f->Tracks())
    if (!type || t->Handler() == handler) ++n;
  return n;
}

MP4TrackId MP4FindTrackId(MP4FileHandle file, uint16_t index, const char* type, uint8_t) {
  Mp4File* f = AsFile(file);
  if (!f) return MP4_INVALID_TRACK_ID;
  uint32_t handler = HandlerFromText(type);
  // Counts matching tracks only. With tracks vide, soun, vide, index 1 of "vide" is the third
  // track, while index 1 without a type is the second.
  uint32_t seen = 0;
  for (const auto& t : f->Tracks()) {
    if (type && t->Handler() != handler) continue;
    // The result is the track's id, which need not follow from its position. Use it, not the
    // index, in the other calls.
    if (seen++ == index) return t->Id();
  }
  return MP4_INVALID_TRACK_ID;
}

MP4SampleId MP4GetTrackNumberOfSamples(MP4FileHandle file, MP4TrackId trackId) {
  Track* t = GetTrack(file, trackId, "MP4GetTrackNumberOfSamples");
  return t ? t->samples.Count() : 0;
}

MP4Timestamp MP4GetSampleTime(MP4FileHandle file, MP4TrackId trackId, MP4SampleId sampleId) {
  Track* t = GetTrack(file, trackId, "MP4GetSampleTime");
  // Sample ids start at 1 and the sample table at 0. Testing for 0 first keeps the subtraction
  // from wrapping; the other per-sample calls follow the same pattern.
  if (!t || sampleId == 0 || sampleId > t->samples.Count()) return MP4_INVALID_TIMESTAMP;
  return t->samples.Time(sampleId - 1);
}

MP4Duration MP4GetSampleDuration(MP4FileHandle file, MP4TrackId trackId, MP4SampleId sampleId) {
  Track* t = GetTrack(file, trackId, "MP4GetSampleDuration");
  if (!t || sampleId == 0 || sampleId > t->samples.Count()) return MP4_INVALID_DURATION;
  return t->samples.Duration(sampleId - 1);
}

int8_t MP4GetSampleSync(MP4FileHandle file, MP4TrackId trackId, MP4SampleId sampleId) {
  Track* t = GetTrack(file, trackId, "MP4GetSampleSync");
  // The result has three values: -1 is also true in a condition, so compare with 1 to find a sync
  // sample.
  if (!t || sampleId == 0 || sampleId > t->samples.Count()) return -1;
  return t->samples.IsSync(sampleId - 1) ? 1 : 0;
}

// Works in two modes, chosen by *ppBytes on entry: null allocates, anything else is the caller's
// buffer. Out values are written only after the bytes have been read, so a failed call leaves them
// as they were. When looping over samples, reset *ppBytes to null before each call, or the
// previous buffer is taken for one of the caller's.
bool MP4ReadSample(MP4FileHandle file, MP4TrackId trackId, MP4SampleId sampleId, uint8_t** ppBytes, uint32_t* pNumBytes,
                   MP4Timestamp* pStartTime, MP4Duration* pDuration, MP4Duration* pRenderingOffset,
                   bool* pIsSyncSample) {
  Mp4File* f = AsFile(file);
  Track* t = GetTrack(file, trackId, "MP4ReadSample");
  // No separate test of f is needed: a track was found, so the handle is not null.
  if (!t) return false;
  if (!ppBytes || !pNumBytes) {
    MP4_LOG_E("MP4ReadSample: no buffer pointers");
    return false;
  }
  if (sampleId == 0 || sampleId > t->samples.Count()) {
    MP4_LOG_E("MP4ReadSample: track %u has no sample %u", trackId, sampleId);
    return false;
  }
  uint32_t i = sampleId - 1;
  uint32_t size = t->samples.Size(i);
  uint8_t* dst = *ppBytes;
  bool allocated = false;
  if (dst) {
    // *pNumBytes is the room on entry and the sample's size on return. A buffer that is too small
    // fails before anything is read, and the needed size appears only in the log.
    if (*pNumBytes < size) {
      MP4_LOG_E("MP4ReadSample: sample %u of track %u has %u bytes, the buffer %u", sampleId, trackId, size,
                *pNumBytes);
      return false;
    }
  } else {
    // A size the file cannot hold is refused before anything is allocated.
    if (!f->SampleInFile(*t, i)) {
      MP4_LOG_E("MP4ReadSample: sample %u of track %u lies outside the file", sampleId, trackId);
      return false;
    }
    // An empty sample gets one byte, so that success always comes with a pointer that is not null.
    dst = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (!dst) {
      MP4_LOG_E("MP4ReadSample: out of memory for %u bytes", size);
      return false;
    }
    allocated = true;
  }
  if (!f->ReadSampleBytes(*t, i, dst)) {
    MP4_LOG_E("MP4ReadSample: sample %u of track %u lies outside the file", sampleId, trackId);
    // Only memory from this call is freed; the caller's buffer remains the caller's.
    if (allocated) std::free(dst);
    return false;
  }
  *ppBytes = dst;
  *pNumBytes = size;
  if (pStartTime) *pStartTime = t->samples.Time(i);
  if (pDuration) *pDuration = t->samples.Duration(i);
  // Offsets can be negative while the out type is unsigned. Widening through int64_t keeps the
  // sign, so the caller gets the offset back by casting to int64_t.
  if (pRenderingOffset) *pRenderingOffset = MP4Duration(int64_t(t->samples.CtsOffset(i)));
  if (pIsSyncSample) *pIsSyncSample = t->samples.IsSync(i);
  return true;
}

bool MP4WriteSample(MP4FileHandle file, MP4TrackId trackId, const uint8_t* pBytes, uint32_t numBytes,
                    MP4Duration duration, MP4Duration renderingOffset, bool isSyncSample) {
  Track* t = GetTrack(file, trackId, "MP4WriteSample");
  if (!t) return false;
  // A null pointer is fine with size 0: that writes an empty sample.
  if (!pBytes && numBytes) {
    MP4_LOG_E("MP4WriteSample: no data");
    return false;
  }
  // MP4_INVALID_DURATION is passed through as it is; the track's fixed duration is not filled in
  // at this level.
  return AsFile(file)->WriteSample(*t, pBytes, numBytes, duration, renderingOffset, isSyncSample);
}

bool MP4SetLastSampleDuration(MP4FileHandle file, MP4TrackId trackId, MP4Duration duration) {
  Track* t = GetTrack(file, trackId, "MP4SetLastSampleDuration");
  if (!t) return false;
  if (!AsFile(file)->Writable()) {
    MP4_LOG_E("MP4SetLastSampleDuration: %s is not open for writing", AsFile(file)->Name().c_str());
    return false;
  }
  // Sample tables hold durations in 32 bits, and a track without samples has no last one to
  // change. Both cases share one message.
  if (t->samples.Count() == 0 || duration > 0xFFFFFFFFull) {
    MP4_LOG_E("MP4SetLastSampleDuration: track %u has no sample yet, or duration %llu does not fit", trackId,
              (unsigned long long)duration);
    return false;
  }
  t->samples.SetLastDuration(uint32_t(duration));
  return true;
}

bool MP4WriteSampleParts(MP4FileHandle file, MP4TrackId trackId, const MP4SamplePart* parts, uint32_t numParts,
                         MP4Duration duration, MP4Duration renderingOffset, bool isSyncSample) {
  Track* t = GetTrack(file, trackId, "MP4WriteSample");
  if (!t) return false;
  if (!parts && numParts) {
    MP4_LOG_E("MP4WriteSample: no data");
    return false;
  }
  // The sum is kept in 64 bits so that the limit test works: two parts of 3,000,000,000 bytes
  // would wrap to 1,705,032,704 in 32 bits and pass.
  uint64_t total = 0;
  // All parts are checked before the first byte is written, so a bad one cannot leave half a
  // sample in the file.
  for (uint32_t i = 0; i < numParts; ++i) {
    if (!parts[i].bytes && parts[i].numBytes) {
      MP4_LOG_E("MP4WriteSample: no data");
      return false;
    }
    total += parts[i].numBytes;
  }
  if (total > 0xFFFFFFFFull) {
    MP4_LOG_E("MP4WriteSample: a sample of %llu bytes does not fit a sample table", (unsigned long long)total);
    return false;
  }
  return AsFile(file)->WriteSample(*t, parts, numParts, uint32_t(total), duration, renderingOffset, isSyncSample);
}

// Reads the sample whole into memory and then writes it, so source and destination may be the same
// file or even the same track.
bool MP4CopySample(MP4FileHandle srcFile, MP4TrackId srcTrackId, MP4SampleId srcSampleId, MP4FileHandle dstFile,
                   MP4TrackId dstTrackId, MP4Duration dstSampleDuration) {
  return Guard("MP4CopySample", false, [&] {
    // Without a destination file the source file is used, and without a destination track the
    // source's track id, which is then looked up in the destination file.
    if (!dstFile) dstFile = srcFile;
    if (dstTrackId == MP4_INVALID_TRACK_ID) dstTrackId = srcTrackId;
    Track* src = GetTrack(srcFile, srcTrackId, "MP4CopySample");
    Track* dst = GetTrack(dstFile, dstTrackId, "MP4CopySample");
    if (!src || !dst) return false;
    if (srcSampleId == 0 || srcSampleId > src->samples.Count()) {
      MP4_LOG_E("MP4CopySample: track %u has no sample %u", srcTrackId, srcSampleId);
      return false;
    }
    uint32_t i = srcSampleId - 1;
    // The size comes from the sample table of the file, so it is checked against the file before a
    // buffer of that size is allocated.
    if (!AsFile(srcFile)->SampleInFile(*src, i)) {
      MP4_LOG_E("MP4CopySample: sample %u of track %u lies outside the file", srcSampleId, srcTrackId);
      return false;
    }
    std::vector<uint8_t> bytes(src->samples.Size(i));
    if (!AsFile(srcFile)->ReadSampleBytes(*src, i, bytes.data())) {
      MP4_LOG_E("MP4CopySample: sample %u of track %u lies outside the file", srcSampleId, srcTrackId);
      return false;
    }
    // Only the marker selects the source duration; an explicit 0 is written as 0. The value is not
    // converted between time scales, so the two tracks should share one.
    MP4Duration d = dstSampleDuration == MP4_INVALID_DURATION ? src->samples.Duration(i) : dstSampleDuration;
    return AsFile(dstFile)->WriteSample(*dst, bytes.data(), uint32_t(bytes.size()), d,
                                        MP4Duration(int64_t(src->samples.CtsOffset(i))), src->samples.IsSync(i));
  });
}

MP4TrackId MP4CloneTrack(MP4FileHandle srcFile, MP4TrackId srcTrackId, MP4FileHandle dstFile, MP4TrackId) {
  return Guard("MP4CloneTrack", MP4_INVALID_TRACK_ID, [&]() -> MP4TrackId {
    if (!dstFile) dstFile = srcFile;
    Track* src = GetTrack(srcFile, srcTrackId, "MP4CloneTrack");
    if (!src) return MP4_INVALID_TRACK_ID;
    // AddTrack does the destination's checks, including that it is open for writing, and gives a
    // copied esds the new track's number.
    MP4TrackId id =
        AddTrack(dstFile, src->Handler(), src->entry, src->Timescale(), src->fixedSampleDuration, "MP4CloneTrack");
    // The handle cannot be null here: it is either the caller's or the source's, which GetTrack
    // has just accepted.
    Track* dst = AsFile(dstFile)->FindTrack(id);
    if (!dst) return MP4_INVALID_TRACK_ID;
    // These fields are not among AddTrack's arguments and are carried over one by one, so a new
    // track field that clones should keep has to be added here.
    dst->hdlr.name = src->hdlr.name;
    dst->name = src->name;
    dst->mdhd.creationTime = src->mdhd.creationTime;
    dst->mdhd.modificationTime = src->mdhd.modificationTime;
    dst->mdhd.language = src->mdhd.language;
    dst->tkhd.flags = src->tkhd.flags;
    dst->tkhd.layer = src->tkhd.layer;
    dst->tkhd.alternateGroup = src->tkhd.alternateGroup;
    return id;
  });
}

MP4TrackId MP4CopyTrack(MP4FileHandle srcFile, MP4TrackId srcTrackId, MP4FileHandle dstFile, bool,
                        MP4TrackId dstHintTrackReferenceTrack) {
  // The clone gets an id of its own, so a copy within one file does not lengthen the source track
  // while the loop runs.
  MP4TrackId id = MP4CloneTrack(srcFile, srcTrackId, dstFile, dstHintTrackReferenceTrack);
  if (id == MP4_INVALID_TRACK_ID) return id;
  if (!dstFile) dstFile = srcFile;
  uint32_t n = MP4GetTrackNumberOfSamples(srcFile, srcTrackId);
  for (MP4SampleId s = 1; s <= n; ++s) {
    if (!MP4CopySample(srcFile, srcTrackId, s, dstFile, id, MP4_INVALID_DURATION)) {
      // The id returned after a stop is valid, so a caller that needs the whole track must compare
      // the sample counts of both tracks.
      MP4_LOG_E("MP4CopyTrack: copy of track %u stopped at sample %u of %u", srcTrackId, s, n);
      break;  // the track stays, with the samples copied so far
    }
  }
  return id;
}

char* MP4Info(MP4FileHandle file, MP4TrackId trackId) {
  // The cast gives Guard its result type: a bare nullptr would make it nullptr_t, which cannot
  // hold the text.
  return Guard("MP4Info", static_cast<char*>(nullptr), [&]() -> char* {
    Mp4File* f = AsFile(file);
    if (!f) return nullptr;
    if (trackId == MP4_INVALID_TRACK_ID) return Dup(FileInfo(*f));
    Track* t = GetTrack(file, trackId, "MP4Info");
    return t ? Dup(TrackInfoLine(*f, *t)) : nullptr;
  });
}

char* MP4Inspect(const char* fileName) {
  if (!fileName) {
    MP4_LOG_E("MP4Inspect: no file name");
    return nullptr;
  }
  return Guard("MP4Inspect", static_cast<char*>(nullptr), [&]() -> char* {
    std::unique_ptr<ByteSource> src = OpenFileSource(fileName);
    // Dup runs while the source is still open; the unique_ptr closes it on return, and the text is
    // a copy of its own.
    return src ? Dup(Inspect(*src)) : nullptr;
  });
}

// Pairs with the malloc in Dup and MP4ReadSample, so new allocations handed to callers must use
// malloc as well. Null is accepted, as free ignores it.
void MP4Free(void* p) { std::free(p); }

}  // extern "C"
