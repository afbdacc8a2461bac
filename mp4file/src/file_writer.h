#ifndef MP4FILE_SRC_FILE_WRITER_H
#define MP4FILE_SRC_FILE_WRITER_H

// The one writer through which every byte of a written file goes: sample data, the box
// headers and the moov, and the patches of the mdat header at close. Keeping a single
// path is what later lets a recovery index and reserved index space hook in here.
//
// Writes are buffered; a failure (also of a flush or of close) is reported at error level as
// "<routine>: write failed (<reason>)" and makes the writer fail every later call, because
// once bytes are lost the offsets already handed out no longer hold.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mp4file {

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
  // Flushes, then has a thread of the file's own wait until the file's data are on the disk
  // and only then write the overwrites (at most kMaxOverwrites, their bytes taken), in order:
  // the caller goes on appending meanwhile. The overwrites must lie in bytes already flushed.
  // A job first waits for the one before it. Every call that cuts, mends or overwrites the
  // file, syncs or closes it waits for the job first. A job that failed fails the writer once
  // waited for, reported under its own routine's name ("SyncFile", "PatchBytes"), and stops at
  // its failure. False when the writer has failed (also when the job, run on the caller's
  // thread for want of one of its own, failed).
  bool SyncThenOverwrite(Overwrite* overwrites, size_t count);
  // Waits for the job handed over; false only when that job failed (the writer has failed then).
  bool Settle();

  uint64_t Position() const { return position_; }
  bool Failed() const { return failed_; }
  // errno of the first failed write, flush or close; 0 while every byte got out.
  int Error() const { return error_; }

  // Appended bytes reach the kernel in writes of whole multiples of this size, at file offsets
  // that are multiples of it (after a Flush, the next write ends on such an offset again).
  static constexpr size_t kBufferSize = 256 << 10;

 private:
  explicit FileWriter(int fd);
  class Syncer;
  // Hands a, then b, to the kernel; a failure is reported under routine's name.
  bool WriteBytes(const char* routine, const void* a, size_t na, const void* b, size_t nb);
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
  bool failed_ = false;
  int error_ = 0;
  std::unique_ptr<Syncer> syncer_;  // made with the first job
  bool jobOut_ = false;             // a job handed to it not yet waited for
};

}  // namespace mp4file

#endif
