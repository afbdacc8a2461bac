#ifndef MP4FILE_MP4FILE_H
#define MP4FILE_MP4FILE_H

// mp4file: our ISO base media file (MP4) library, written from ISO/IEC 14496-12 (the file
// format), -14 (MP4, esds) and -15 (AVC, avcC). The C-style surface below is the one the
// media converter calls; everything behind it is C++.
//
// A handle is either written (MP4Create: ftyp, one growing mdat, moov at MP4Close) or read
// (MP4Read: the moov is parsed once and every sample lookup is O(1) or O(log n)).
// A handle is used by one thread at a time. The log level and callback are process-wide.

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
#define MP4FILE_DEFAULT(x) = x
extern "C" {
#else
#define MP4FILE_DEFAULT(x)
#endif

typedef void* MP4FileHandle;
typedef uint32_t MP4TrackId;
typedef uint32_t MP4SampleId;
typedef uint64_t MP4Timestamp;
typedef uint64_t MP4Duration;
typedef uint32_t MP4EditId;

#define MP4_INVALID_FILE_HANDLE ((MP4FileHandle)0)
#define MP4_INVALID_TRACK_ID ((MP4TrackId)0)
#define MP4_INVALID_SAMPLE_ID ((MP4SampleId)0)
#define MP4_INVALID_TIMESTAMP ((MP4Timestamp)-1)
#define MP4_INVALID_DURATION ((MP4Duration)-1)
#define MP4_INVALID_EDIT_ID ((MP4EditId)0) /* edit ids are 1-based */

// Object type indications (ISO/IEC 14496-1, objectTypeIndication).
#define MP4_MPEG4_VIDEO_TYPE 0x20
#define MP4_MPEG4_AUDIO_TYPE 0x40
#define MP4_MP3_AUDIO_TYPE 0x69     /* ISO/IEC 13818-3, MPEG-2 audio: how MP3 tracks are marked */
#define MP4_PRIVATE_VIDEO_TYPE 0xD0 /* user private, used for the data tracks */

#define MP4_VIDEO_TRACK_TYPE "vide"
#define MP4_AUDIO_TRACK_TYPE "soun"

// MP4Create flags. 64-bit chunk offsets and a 64-bit mdat size switch on by themselves when
// the file passes 4 GiB; MP4_CREATE_64BIT_DATA only asks for the 64-bit mdat size from the start.
#define MP4_CREATE_64BIT_DATA 0x01
// Crash-safe writing: the media go out as fragments, each with its index ahead of its media,
// about once a second (each fragment's media synced to the disk before its index is written),
// so the file is readable at any moment up to its last whole fragment. MP4Close
// turns the file into the plain form (one moov for all samples, the fragment boxes made free
// space). A write that fails cuts the file back to its last whole fragment.
#define MP4_CREATE_CRASH_SAFE 0x02

// Log levels.
#define MP4_LOG_NONE 0
#define MP4_LOG_ERROR 1
#define MP4_LOG_WARNING 2
#define MP4_LOG_INFO 3
#define MP4_LOG_VERBOSE1 4

typedef void (*MP4LogCallback)(int level, const char* fmt, va_list ap);

// Sets the process-wide log level: messages of level 1..level reach the callback.
void MP4LogSetLevel(int level);
// Returns the process-wide log level.
int MP4LogGetLevel(void);
// Installs the process-wide log callback; null restores the default (stderr).
void MP4SetLogCallback(MP4LogCallback callback);

// Creates (truncates) a file for writing; returns MP4_INVALID_FILE_HANDLE on failure.
MP4FileHandle MP4Create(const char* fileName, uint32_t flags MP4FILE_DEFAULT(0));
// Opens a file for reading; null when it cannot be opened or holds no usable movie.
MP4FileHandle MP4Read(const char* fileName);
// Finishes a written file (moov, mdat size) and frees the handle; read handles are just freed.
void MP4Close(MP4FileHandle file, uint32_t flags MP4FILE_DEFAULT(0));
// MP4Close that says how it went: 0 when every byte of the file got out (and for read handles),
// otherwise the errno of the first failed write, flush or close of the file, also one made by
// this close (ENOMEM when the index could not be built, EBADF for a null handle).
int MP4CloseWithError(MP4FileHandle file, uint32_t flags MP4FILE_DEFAULT(0));
// 0, or the errno of the first failed write or flush of this handle; it stays set until the
// handle is closed, and is the handle's own (another handle's failure never shows here).
// EBADF for a null handle; read handles give 0.
int MP4GetFileError(MP4FileHandle file);
// Writes out what a written file holds in memory now (the pending fragment of a crash-safe
// file); false on a read handle or a failed write.
bool MP4Flush(MP4FileHandle file);
// Sets the movie time scale (mvhd) of a written file.
bool MP4SetTimeScale(MP4FileHandle file, uint32_t value);
// Returns the movie time scale, 0 on a bad handle.
uint32_t MP4GetTimeScale(MP4FileHandle file);
// Sets the audio profile level carried in the file's iods.
bool MP4SetAudioProfileLevel(MP4FileHandle file, uint8_t value);

// Adds an H.264 video track (avc1 + avcC); the parameter sets are added afterwards.
MP4TrackId MP4AddH264VideoTrack(MP4FileHandle file, uint32_t timeScale, MP4Duration sampleDuration, uint16_t width,
                                uint16_t height, uint8_t AVCProfileIndication, uint8_t profile_compat,
                                uint8_t AVCLevelIndication, uint8_t sampleLenFieldSizeMinusOne);
// Appends a sequence parameter set (NAL unit without start code) to the track's avcC.
bool MP4AddH264SequenceParameterSet(MP4FileHandle file, MP4TrackId trackId, const uint8_t* pSequence,
                                    uint16_t sequenceLen);
// Appends a picture parameter set (NAL unit without start code) to the track's avcC.
bool MP4AddH264PictureParameterSet(MP4FileHandle file, MP4TrackId trackId, const uint8_t* pPict, uint16_t pictLen);
// Adds an audio track (mp4a + esds with the given object type); time scale = sample rate.
MP4TrackId MP4AddAudioTrack(MP4FileHandle file, uint32_t timeScale, MP4Duration sampleDuration,
                            uint8_t audioType MP4FILE_DEFAULT(MP4_MPEG4_AUDIO_TYPE));
// Adds a video track described by an esds (mp4v), e.g. object type 0xD0 for data tracks.
MP4TrackId MP4AddVideoTrack(MP4FileHandle file, uint32_t timeScale, MP4Duration sampleDuration, uint16_t width,
                            uint16_t height, uint8_t videoType MP4FILE_DEFAULT(MP4_MPEG4_VIDEO_TYPE));
// Sets the decoder-specific information of an esds track (e.g. the AAC AudioSpecificConfig).
bool MP4SetTrackESConfiguration(MP4FileHandle file, MP4TrackId trackId, const uint8_t* pConfig, uint32_t configSize);
// Sets the track's name (udta/name).
bool MP4SetTrackName(MP4FileHandle file, MP4TrackId trackId, const char* name);
// Returns a malloc'd copy of the track's name in *name (free with MP4Free); false when none.
bool MP4GetTrackName(MP4FileHandle file, MP4TrackId trackId, char** name);

// Edit lists (moov/trak/edts/elst). An edit lays a span of the track's media, starting at media
// time startTime (track time scale), on the movie's timeline for duration (movie time scale);
// startTime MP4_INVALID_TIMESTAMP makes an empty edit, a span in which the track shows nothing.
// dwell holds the picture at startTime for the duration instead of playing. A media edit whose
// duration is still 0 when the file is finished gets the duration of the media from its start to
// the end, so a recorder can add its edits when it creates the track. A track without edits gets
// no edts box. Edits are not copied by MP4CloneTrack / MP4CopyTrack.
//
// Inserts an edit before edit editId (1-based; MP4_INVALID_EDIT_ID appends) of a written track;
// returns the new edit's id, MP4_INVALID_EDIT_ID on failure.
MP4EditId MP4AddTrackEdit(MP4FileHandle file, MP4TrackId trackId, MP4EditId editId MP4FILE_DEFAULT(MP4_INVALID_EDIT_ID),
                          MP4Timestamp startTime MP4FILE_DEFAULT(0), MP4Duration duration MP4FILE_DEFAULT(0),
                          bool dwell MP4FILE_DEFAULT(false));
// Sets the media start of an edit (MP4_INVALID_TIMESTAMP: empty edit).
bool MP4SetTrackEditMediaStart(MP4FileHandle file, MP4TrackId trackId, MP4EditId editId, MP4Timestamp startTime);
// Sets the duration of an edit, in the movie time scale.
bool MP4SetTrackEditDuration(MP4FileHandle file, MP4TrackId trackId, MP4EditId editId, MP4Duration duration);
// Number of edits of the track (0: none, the media starts at movie time 0).
uint32_t MP4GetTrackNumberOfEdits(MP4FileHandle file, MP4TrackId trackId);
// Media start of an edit; MP4_INVALID_TIMESTAMP for an empty edit (and for a bad id).
MP4Timestamp MP4GetTrackEditMediaStart(MP4FileHandle file, MP4TrackId trackId, MP4EditId editId);
// Duration of an edit in the movie time scale (as set: 0 until a written file is finished);
// MP4_INVALID_DURATION for a bad id.
MP4Duration MP4GetTrackEditDuration(MP4FileHandle file, MP4TrackId trackId, MP4EditId editId);

// Width of a video track's sample entry; 0 for other tracks.
uint16_t MP4GetTrackVideoWidth(MP4FileHandle file, MP4TrackId trackId);
// Height of a video track's sample entry; 0 for other tracks.
uint16_t MP4GetTrackVideoHeight(MP4FileHandle file, MP4TrackId trackId);
// Reads a named integer property of a track ("mdia.mdhd.creationTime",
// "mdia.minf.stbl.stsd.*.width", "...height", "mdia.minf.stbl.stsd.*[0].avcC.profile_compatibility").
bool MP4GetTrackIntegerProperty(MP4FileHandle file, MP4TrackId trackId, const char* propName, uint64_t* retvalue);
// Sets a named integer property of a track (the same names).
bool MP4SetTrackIntegerProperty(MP4FileHandle file, MP4TrackId trackId, const char* propName, int64_t value);
// Profile and level bytes of an H.264 track's avcC.
bool MP4GetTrackH264ProfileLevel(MP4FileHandle file, MP4TrackId trackId, uint8_t* pProfile, uint8_t* pLevel);
// NAL unit length field size (1, 2 or 4) of an H.264 track.
bool MP4GetTrackH264LengthSize(MP4FileHandle file, MP4TrackId trackId, uint32_t* pLength);
// The sequence and picture parameter sets of an H.264 track's avcC: arrays of NAL units (no
// start code) and their sizes, each array ending with a null entry (size 0). Release them with
// MP4FreeH264SeqPictHeaders. False (all four null) when the track has no avcC or memory ran out.
bool MP4GetTrackH264SeqPictHeaders(MP4FileHandle file, MP4TrackId trackId, uint8_t*** pSeqHeaders,
                                   uint32_t** pSeqHeaderSize, uint8_t*** pPictHeader, uint32_t** pPictHeaderSize);
void MP4FreeH264SeqPictHeaders(uint8_t** seqHeaders, uint32_t* seqHeaderSize, uint8_t** pictHeader,
                               uint32_t* pictHeaderSize);
// Object type indication of an esds track; 0 when the track has no esds.
uint8_t MP4GetTrackEsdsObjectTypeId(MP4FileHandle file, MP4TrackId trackId);
// The track's media time scale; 0 on a bad track.
uint32_t MP4GetTrackTimeScale(MP4FileHandle file, MP4TrackId trackId);
// The track's default sample duration (the creation value, or the most common stts delta
// of a read track); MP4_INVALID_DURATION when there is none.
MP4Duration MP4GetTrackFixedSampleDuration(MP4FileHandle file, MP4TrackId trackId);
// The track's duration in its own time scale; MP4_INVALID_DURATION on a bad track.
MP4Duration MP4GetTrackDuration(MP4FileHandle file, MP4TrackId trackId);
// The movie's duration in the movie time scale; MP4_INVALID_DURATION on a bad handle.
MP4Duration MP4GetDuration(MP4FileHandle file);
// Number of tracks, of the handler type given ("vide", "soun") or of all types when null.
uint32_t MP4GetNumberOfTracks(MP4FileHandle file, const char* type MP4FILE_DEFAULT(0),
                              uint8_t subType MP4FILE_DEFAULT(0));
// Id of the index-th track (0-based) of the given handler type (all types when null).
MP4TrackId MP4FindTrackId(MP4FileHandle file, uint16_t index, const char* type MP4FILE_DEFAULT(0),
                          uint8_t subType MP4FILE_DEFAULT(0));
// Number of samples in the track.
MP4SampleId MP4GetTrackNumberOfSamples(MP4FileHandle file, MP4TrackId trackId);
// Decode time of a sample in the track's time scale; MP4_INVALID_TIMESTAMP on a bad id.
MP4Timestamp MP4GetSampleTime(MP4FileHandle file, MP4TrackId trackId, MP4SampleId sampleId);
// Duration of a sample in the track's time scale; MP4_INVALID_DURATION on a bad id.
MP4Duration MP4GetSampleDuration(MP4FileHandle file, MP4TrackId trackId, MP4SampleId sampleId);
// 1 for a sync sample, 0 for another, -1 on a bad id.
int8_t MP4GetSampleSync(MP4FileHandle file, MP4TrackId trackId, MP4SampleId sampleId);
// Reads one sample. With *ppBytes null the buffer is allocated (free with MP4Free); otherwise
// the caller's buffer of *pNumBytes bytes is filled and the call fails if it is too small.
// Every out pointer after pNumBytes may be null.
bool MP4ReadSample(MP4FileHandle file, MP4TrackId trackId, MP4SampleId sampleId, uint8_t** ppBytes, uint32_t* pNumBytes,
                   MP4Timestamp* pStartTime MP4FILE_DEFAULT(0), MP4Duration* pDuration MP4FILE_DEFAULT(0),
                   MP4Duration* pRenderingOffset MP4FILE_DEFAULT(0), bool* pIsSyncSample MP4FILE_DEFAULT(0));
// Appends one sample to a written track; MP4_INVALID_DURATION takes the track's fixed duration.
bool MP4WriteSample(MP4FileHandle file, MP4TrackId trackId, const uint8_t* pBytes, uint32_t numBytes,
                    MP4Duration duration MP4FILE_DEFAULT(MP4_INVALID_DURATION),
                    MP4Duration renderingOffset MP4FILE_DEFAULT(0), bool isSyncSample MP4FILE_DEFAULT(true));
// Sets the duration of the last sample written to a track (a picture found to show longer than
// was known when it was written): the track's next sample follows its new end. In a crash-safe
// file the sample's fragment may already be out; the next fragment's decode time (tfdt) then
// carries the new end. False on a read handle, a track without samples or a duration that does
// not fit a sample table.
bool MP4SetLastSampleDuration(MP4FileHandle file, MP4TrackId trackId, MP4Duration duration);
// One piece of a sample whose bytes lie in several places.
typedef struct MP4SamplePart {
  const uint8_t* bytes;
  uint32_t numBytes;
} MP4SamplePart;
// MP4WriteSample for a sample given in pieces, stored in order one after the other: a caller
// holding the pieces apart (a length field here, a payload there) need not join them first.
bool MP4WriteSampleParts(MP4FileHandle file, MP4TrackId trackId, const MP4SamplePart* parts, uint32_t numParts,
                         MP4Duration duration MP4FILE_DEFAULT(MP4_INVALID_DURATION),
                         MP4Duration renderingOffset MP4FILE_DEFAULT(0), bool isSyncSample MP4FILE_DEFAULT(true));
// Copies one sample from a track of one file to a track of another (or the same) written file,
// with its rendering offset and sync flag; MP4_INVALID_DURATION keeps the source duration.
bool MP4CopySample(MP4FileHandle srcFile, MP4TrackId srcTrackId, MP4SampleId srcSampleId,
                   MP4FileHandle dstFile MP4FILE_DEFAULT(MP4_INVALID_FILE_HANDLE),
                   MP4TrackId dstTrackId MP4FILE_DEFAULT(MP4_INVALID_TRACK_ID),
                   MP4Duration dstSampleDuration MP4FILE_DEFAULT(MP4_INVALID_DURATION));
// Creates in dstFile an empty track like the source one (type, time scale, sample entry,
// fixed duration, name, creation time); returns its id.
MP4TrackId MP4CloneTrack(MP4FileHandle srcFile, MP4TrackId srcTrackId,
                         MP4FileHandle dstFile MP4FILE_DEFAULT(MP4_INVALID_FILE_HANDLE),
                         MP4TrackId dstHintTrackReferenceTrack MP4FILE_DEFAULT(MP4_INVALID_TRACK_ID));
// Clones a track into dstFile and copies all its samples; returns the new track's id.
MP4TrackId MP4CopyTrack(MP4FileHandle srcFile, MP4TrackId srcTrackId,
                        MP4FileHandle dstFile MP4FILE_DEFAULT(MP4_INVALID_FILE_HANDLE),
                        bool applyEdits MP4FILE_DEFAULT(false),
                        MP4TrackId dstHintTrackReferenceTrack MP4FILE_DEFAULT(MP4_INVALID_TRACK_ID));
// Text listing of one track (its line) or, with trackId 0, of all tracks under the header
// "Track\tType\tInfo\n"; malloc'd, free with MP4Free; null on a bad handle or track.
char* MP4Info(MP4FileHandle file, MP4TrackId trackId MP4FILE_DEFAULT(MP4_INVALID_TRACK_ID));
// The boxes of a file, one line each ("<type> @<offset> <size> bytes: <fields>"), children
// indented under their container, as the reader parses them; also for a file without a movie
// header. malloc'd, free with MP4Free; null when the file cannot be opened.
char* MP4Inspect(const char* fileName);
// Frees memory handed out by this library.
void MP4Free(void* p);

#ifdef __cplusplus
}
#endif

#endif
