#ifndef MP4FILE_SRC_FILE_WRITER_H
#define MP4FILE_SRC_FILE_WRITER_H

// The one writer through which every byte of a written file goes: sample data, the box
// headers and the moov, and the patches of the mdat header at close. Keeping a single
// path is what later lets a recovery index and reserved index space hook in here.
//
// Writes are buffered; a failure (also of a flush or of close) is reported at error level as
// "<routine>: write failed (<reason>)" and makes the writer fail every later call, because
// once bytes are lost the offsets already handed out no longer hold.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mp4file {

// How the writer waits for the disk (fdatasync); tests make it fail.
using SyncFunction = int (*)(int fd);
void SetSyncFunctionForTesting(SyncFunction sync);
// How the writer's direct writes reach the disk (pwrite); tests make them fail or stop short.
using DirectWriteFunction = ssize_t (*)(int fd, const void* data, size_t size, off_t position);
void SetDirectWriteFunctionForTesting(DirectWriteFunction write);

class FileWriter {
 public:
  static std::unique_ptr<FileWriter> Create(const char* path);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Appends bytes at the end of the file.
  bool Write(const void* data, size_t size);
  // Overwrites bytes already written (the mdat header).
  bool Patch(uint64_t position, const void* data, size_t size);
  // Reads bytes already written (samples of a file still being written).
  bool ReadAt(uint64_t position, void* data, size_t size);
  // Writes out the buffer.
  bool Flush();
  // Writes out the buffer and waits until the file's data is on the disk.
  bool Sync();
  // Cuts the file back to size (at most the position), dropping the buffer; works after a
  // failure too, so a file can be brought back to its last consistent length.
  bool TruncateTo(uint64_t size);
  // Bytes the file holds now: what reached the kernel, also of a write that failed part-way.
  uint64_t SizeInFile() const;
  // After a failed write: overwrites bytes the file already holds (no new space is needed),
  // then, with sync, waits for the disk. A failed writer stays failed; this only mends what is
  // there, so that a file cut by a full disk can be left consistent.
  bool Repair(uint64_t position, const void* data, size_t size, bool sync);
  // Flushes and closes the file; the writer is unusable afterwards.
  bool Close();

  // Bytes to write over what the file already holds, then, with sync, to wait for on the disk.
  struct Overwrite {
    uint64_t position = 0;
    std::vector<uint8_t> bytes;
    bool sync = false;
  };
  static constexpr size_t kMaxOverwrites = 2;
  // Bytes to append, kept alive by the caller until the job is settled.
  struct Piece {
    const uint8_t* bytes;
    size_t size;
  };
  // Flushes, then hands a job to a thread of the file's own: append the pieces at the end of
  // the file (the writer's position moves past them at once), wait until the file's data are
  // on the disk, and only then write the overwrites (at most kMaxOverwrites, their bytes
  // taken) in order, so the caller goes on meanwhile. The overwrites must lie in bytes
  // already in the file or appended before them. A job first waits for the one before it;
  // every other call that writes, cuts, mends, syncs or closes the file waits for it too. A
  // job stops at its first failure, which fails the writer once waited for, reported under
  // its routine's name ("WriteBytes", "SyncFile", "PatchBytes"). False when the writer has
  // failed. With no thread to be had, the job runs on the caller's thread. The appended pages
  // that nothing overwrites go to the disk directly where the file system allows it.
  bool AppendSyncThenOverwrite(std::vector<Piece> pieces, Overwrite* overwrites, size_t count);
  // What became of the job handed over, once it is done.
  enum class Settled {
    kDone,          // every step, or no job since the last call
    kAppendFailed,  // an append: the file holds what reached it, nothing after
    kFailed,        // a sync or an overwrite: nothing of the job can be vouched for
  };
  // True while the job handed over is under way (a look, no wait).
  bool JobRunning() const;
  // Waits for the job handed over and tells what became of it (also when another call waited).
  Settled Settle();

  uint64_t Position() const { return position_; }
  bool Failed() const { return failed_; }
  // errno of the first failed write, flush or close; 0 while every byte got out.
  int Error() const { return error_; }

  // Appended bytes reach the kernel in writes of whole multiples of this size, at file offsets
  // that are multiples of it (after a Flush, the next write ends on such an offset again).
  static constexpr size_t kBufferSize = 256 << 10;
  // Blocks are reserved as far again ahead of the end as the file already holds, between these
  // bounds: a small file reserves little, and a process killed while writing leaves at most
  // the largest reserve past its file's end (kept by the file system until the file is cut or
  // removed).
  static constexpr uint64_t kMinPreallocation = 1 << 20;
  static constexpr uint64_t kMaxPreallocation = 32 << 20;

 private:
  explicit FileWriter(int fd);
  class Syncer;
  struct JobOutcome;
  // Waits for the job handed over, reports its failure and keeps its outcome for Settle.
  void WaitForJob();
  // Reports a job's failure and keeps it for Settle.
  void Take(const JobOutcome& outcome);
  // Hands a, then b, to the kernel; a failure is reported under routine's name.
  bool WriteBytes(const char* routine, const void* a, size_t na, const void* b, size_t nb);
  // Reserves the file's blocks up to past end, some way ahead of what is written. A file system
  // that allocates on writeback otherwise books every page as it is written and finds the
  // blocks at each sync, which costs the writing threads more than the copy of the bytes; ahead
  // of the writes it allocates large extents at once. Nothing changes for readers: the file's
  // size stays what was written. Where that is not to be had (another file system, a full
  // disk) the file is written as before.
  void PreallocateFor(uint64_t end);
  // Gives back the blocks reserved past the file's end.
  void ReleasePreallocation();
  void Report(const char* routine, int err);

  int fd_;
  struct FreeBuffer {
    void operator()(uint8_t* p) const;
  };
  // Page-aligned, like the page cache it is copied into: the kernel's copy then never runs
  // with its destination a few bytes ahead of its source modulo 4096, where it is several
  // times slower (4K aliasing).
  std::unique_ptr<uint8_t[], FreeBuffer> buffer_;
  size_t used_ = 0;
  uint64_t position_ = 0;
  // Where the blocks reserved ahead end, whether reserving is still tried, and whether blocks
  // may lie reserved past the file's end (a reserve that failed may have got part of its way).
  uint64_t preallocatedEnd_ = 0;
  bool preallocating_ = true;
  bool reservedPastEnd_ = false;
  bool failed_ = false;
  int error_ = 0;
  // The file's descriptor for the jobs' direct writes, opened with the first job, and whether
  // they are still tried (not where the file system has none, nor after it refused one).
  int directFd_ = -1;
  bool direct_ = true;
  std::unique_ptr<Syncer> syncer_;  // made with the first job
  bool jobOut_ = false;             // a job handed over and not yet waited for
  Settled settled_ = Settled::kDone;
};

}  // namespace mp4file

#endif
