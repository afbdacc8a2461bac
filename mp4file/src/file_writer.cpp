#include "file_writer.h"

#include <fcntl.h>
#include <pthread.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "log.h"
#include "posix_io.h"

namespace mp4file {

namespace {

std::atomic<SyncFunction> g_sync{::fdatasync};

int SyncData(int fd) { return g_sync.load(std::memory_order_relaxed)(fd); }

std::atomic<DirectWriteFunction> g_directWrite{::pwrite};

// Hands out the bytes of a list of pieces in order, as if they were one run.
class PieceCursor {
 public:
  explicit PieceCursor(const std::vector<iovec>& pieces) : pieces_(pieces) {}
  // Copies the next n bytes (no more than are left) to out.
  void CopyTo(uint8_t* out, size_t n) {
    while (n) {
      const iovec& piece = pieces_[index_];
      const size_t k = std::min(n, piece.iov_len - offset_);
      std::memcpy(out, static_cast<const uint8_t*>(piece.iov_base) + offset_, k);
      out += k;
      n -= k;
      offset_ += k;
      if (offset_ == piece.iov_len) ++index_, offset_ = 0;
    }
  }

 private:
  const std::vector<iovec>& pieces_;
  size_t index_ = 0;
  size_t offset_ = 0;
};

// Writes through the page cache in calls of at most the writer's buffer size: near a full disk
// ext4 refuses the rest of a larger write that stopped short, which smaller writes would still
// have placed (on a 2 MiB ext4, 1 MiB writes stopped at 512 KiB, 256 KiB writes at 880 KiB).
bool PwriteBuffered(int fd, uint64_t position, const uint8_t* data, size_t size) {
  while (size) {
    const size_t k = std::min(size, FileWriter::kBufferSize);
    errno = 0;
    if (!PwriteFully(fd, position, data, k)) return false;
    position += k;
    data += k;
    size -= k;
  }
  return true;
}

// Appends the next size bytes of the pieces at position through buffer (page-aligned, of
// bufferSize bytes), in writes whose bytes sit in the buffer at the file offset's place in its
// page, as the writer's own writes do: the kernel's copy into the page cache is several times
// slower from a source a few bytes off its destination modulo 4096. errno tells a failure, 0 a
// write that stopped short.
bool PwriteThroughBuffer(int fd, uint64_t position, PieceCursor& pieces, size_t size, uint8_t* buffer,
                         size_t bufferSize) {
  size_t lead = size_t(position % 4096);
  while (size) {
    const size_t k = std::min(size, bufferSize - lead);
    pieces.CopyTo(buffer + lead, k);
    if (!PwriteBuffered(fd, position, buffer + lead, k)) return false;
    position += k;
    size -= k;
    lead = 0;
  }
  return true;
}

// The offsets direct writes begin and end at.
constexpr uint64_t kDirectAlign = 4096;

// Appends the next size bytes of the pieces at position (both multiples of kDirectAlign)
// through fd, opened for direct writes, by way of buffer: the bytes go to the disk without
// taking pages of the page cache, so the kernel neither fills nor writes back pages for them.
// The rest of a write that failed or stopped short takes the buffered way, through bufferedFd,
// and so does everything after it where the file system refuses such writes (*direct is then
// cleared).
bool PwriteDirect(int fd, int bufferedFd, uint64_t position, PieceCursor& pieces, size_t size, uint8_t* buffer,
                  size_t bufferSize, bool* direct) {
  while (size) {
    const size_t k = std::min(size, bufferSize);
    pieces.CopyTo(buffer, k);
    ssize_t n;
    do {
      n = g_directWrite.load(std::memory_order_relaxed)(fd, buffer, k, off_t(position));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EINVAL || errno == EOPNOTSUPP) *direct = false;
      // A direct write fails whole where the disk cannot take all of it: the page cache's way
      // keeps as much as fits.
      n = 0;
    }
    if (size_t(n) < k && !PwriteBuffered(bufferedFd, position + size_t(n), buffer + n, k - size_t(n))) return false;
    position += k;
    size -= k;
    if (!*direct) return PwriteThroughBuffer(bufferedFd, position, pieces, size, buffer, bufferSize);
  }
  return true;
}

// A second descriptor of the file for direct writes, or -1 where the file system has none (a
// file in memory, for one) or wants alignments other than whole pages.
int OpenForDirectWrites(int fd) {
  struct statx st;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &st) != 0 || !(st.stx_mask & STATX_DIOALIGN)) return -1;
  const uint32_t memory = st.stx_dio_mem_align, offset = st.stx_dio_offset_align;
  if (memory == 0 || offset == 0 || kDirectAlign % memory || kDirectAlign % offset) return -1;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::open(self.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
}

}  // namespace

void SetSyncFunctionForTesting(SyncFunction sync) { g_sync.store(sync ? sync : ::fdatasync); }

void SetDirectWriteFunctionForTesting(DirectWriteFunction write) { g_directWrite.store(write ? write : ::pwrite); }

// What a job came to: the routine that failed and its errno, or no routine.
struct FileWriter::JobOutcome {
  const char* routine = nullptr;
  int err = 0;
  bool append = false;  // the failure was an append's
};

// The appends, the sync and the overwrites that wait on it, run on a thread of the file's own:
// writing a fragment's media and waiting for the disk take milliseconds each, during which the
// writer's thread would hold up everything queued behind it.
class FileWriter::Syncer {
 public:
  // Where a job's bytes go: the file, and its descriptor for direct writes while *direct.
  struct Disk {
    int fd;
    int directFd;
    bool* direct;
  };
  struct Job {
    uint64_t appendAt = 0;
    std::vector<iovec> pieces;
    std::array<Overwrite, kMaxOverwrites> overwrites;
    size_t count = 0;
  };
  using Outcome = JobOutcome;

  // Direct writes go to the disk in calls of this size, from a buffer that is one huge page where
  // the system gives one: the kernel pins the buffer's pages for each direct write, and one huge
  // page costs it a fraction of 512 small ones.
  static constexpr size_t kJobBufferSize = 2 << 20;

  explicit Syncer(const Disk& disk) : disk_(disk), buffer_(AllocateJobBuffer()) {}
  static uint8_t* AllocateJobBuffer() {
    void* buffer = std::aligned_alloc(kJobBufferSize, kJobBufferSize);
    // Advice only: without it (or where it is refused) the buffer is small pages, as before.
    if (buffer) madvise(buffer, kJobBufferSize, MADV_HUGEPAGE);
    return static_cast<uint8_t*>(buffer);
  }
  ~Syncer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // False when no thread can be had.
  bool Start() noexcept {
    try {
      thread_ = std::thread([this] { Loop(); });
      return true;
    } catch (...) {
      return false;
    }
  }
  void Submit(Job&& job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = std::move(job);
      waiting_ = busy_ = true;
      running_.store(true, std::memory_order_relaxed);
    }
    changed_.notify_all();
  }
  Outcome Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    return std::exchange(outcome_, Outcome{});
  }

  bool Running() const { return running_.load(std::memory_order_relaxed); }

  bool HasBuffer() const { return buffer_ != nullptr; }

  // buffer: page-aligned, of bufferSize bytes (a multiple of kDirectAlign).
  static Outcome Run(const Disk& disk, Job& job, uint8_t* buffer, size_t bufferSize) {
    const int fd = disk.fd;
    if (!Append(disk, job, buffer, bufferSize)) return {"WriteBytes", errno, true};
    if (SyncData(fd) != 0) return {"SyncFile", errno};
    for (size_t i = 0; i < job.count; ++i) {
      const Overwrite& o = job.overwrites[i];
      errno = 0;
      if (!PwriteFully(fd, o.position, o.bytes.data(), o.bytes.size())) return {"PatchBytes", errno};
      if (o.sync && SyncData(fd) != 0) return {"SyncFile", errno};
    }
    return {};
  }

 private:
  // The pieces at job.appendAt, in order of their offsets (a write cut short leaves the file
  // holding what reached it). The whole pages among them are written directly where the file
  // system allows it; the first and last partial pages, and the pages the overwrites land in,
  // go through the page cache, which then holds every page that is written more than once.
  static bool Append(const Disk& disk, const Job& job, uint8_t* buffer, size_t bufferSize) {
    size_t size = 0;
    for (const iovec& piece : job.pieces) size += piece.iov_len;
    const uint64_t end = job.appendAt + size;
    uint64_t overwritten = job.appendAt;
    for (size_t i = 0; i < job.count; ++i) {
      const Overwrite& o = job.overwrites[i];
      if (o.position + o.bytes.size() > job.appendAt) overwritten = std::max(overwritten, o.position + o.bytes.size());
    }
    const uint64_t directFrom = (overwritten + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
    const uint64_t directTo = end / kDirectAlign * kDirectAlign;
    PieceCursor pieces(job.pieces);
    if (disk.directFd < 0 || !*disk.direct || directFrom >= directTo)
      return PwriteThroughBuffer(disk.fd, job.appendAt, pieces, size, buffer, bufferSize);
    return PwriteThroughBuffer(disk.fd, job.appendAt, pieces, size_t(directFrom - job.appendAt), buffer, bufferSize) &&
           PwriteDirect(disk.directFd, disk.fd, directFrom, pieces, size_t(directTo - directFrom), buffer, bufferSize,
                        disk.direct) &&
           PwriteThroughBuffer(disk.fd, directTo, pieces, size_t(end - directTo), buffer, bufferSize);
  }

  void Loop() {
    pthread_setname_np(pthread_self(), "mp4file-sync");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return waiting_ || stop_; });
      if (!waiting_) return;
      waiting_ = false;
      Job job = std::move(job_);
      lock.unlock();
      const Outcome outcome = Run(disk_, job, buffer_.get(), kJobBufferSize);
      job = Job{};  // its bytes go before the job is told done
      lock.lock();
      outcome_ = outcome;
      busy_ = false;
      running_.store(false, std::memory_order_relaxed);
      changed_.notify_all();
    }
  }

  const Disk disk_;
  std::unique_ptr<uint8_t[], FreeBuffer> buffer_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Job job_;
  bool waiting_ = false;  // a job not yet taken
  bool busy_ = false;     // a job not yet done
  bool stop_ = false;
  Outcome outcome_;
  std::atomic<bool> running_{false};  // busy_, for a look without the lock
};

std::unique_ptr<FileWriter> FileWriter::Create(const char* path) {
  int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    MP4_LOG_E("MP4Create: cannot create %s (%s)", path, std::strerror(errno));
    return nullptr;
  }
  std::unique_ptr<FileWriter> w(new (std::nothrow) FileWriter(fd));
  if (!w || !w->buffer_) {
    MP4_LOG_E("MP4Create: out of memory for %s", path);
    ::close(fd);
    return nullptr;
  }
  return w;
}

void FileWriter::FreeBuffer::operator()(uint8_t* p) const { std::free(p); }

FileWriter::FileWriter(int fd) : fd_(fd), buffer_(static_cast<uint8_t*>(std::aligned_alloc(4096, kBufferSize))) {
  // A file in memory allocates its pages as they are written in any case: reserving ahead
  // would only hold memory early.
  struct statfs fs;
  if (::fstatfs(fd_, &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC)) preallocating_ = false;
}

FileWriter::~FileWriter() {
  syncer_.reset();  // its job ends before the file is closed
  if (directFd_ >= 0) ::close(directFd_);
  if (fd_ >= 0) {
    ReleasePreallocation();
    ::close(fd_);
  }
}

void FileWriter::PreallocateFor(uint64_t end) {
  if (!preallocating_ || end <= preallocatedEnd_) return;
  const uint64_t ahead = std::clamp(end, kMinPreallocation, kMaxPreallocation);
  const uint64_t from = preallocatedEnd_;
  const uint64_t to = end + ahead;
  reservedPastEnd_ = true;
  int result;
  do {
    result = ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, off_t(from), off_t(to - from));
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // Not supported here, or the disk is nearly full: the writes go on without.
    preallocating_ = false;
    return;
  }
  preallocatedEnd_ = to;
}

void FileWriter::ReleasePreallocation() {
  if (!reservedPastEnd_) return;
  reservedPastEnd_ = false;
  preallocatedEnd_ = 0;
  // Cutting a file to the size it has frees the blocks reserved past its end.
  struct stat st;
  if (::fstat(fd_, &st) == 0 && ::ftruncate(fd_, st.st_size) != 0)
    MP4_LOG_W("CloseFile: the space reserved past the end of the file stays reserved (%s)", std::strerror(errno));
}

void FileWriter::Report(const char* routine, int err) {
  failed_ = true;
  if (error_ == 0) error_ = err ? err : EIO;
  MP4_LOG_E("%s: write failed (%s)", routine, err ? std::strerror(err) : "short write");
}

// The single place that hands bytes to the kernel: the buffered bytes a, then b.
bool FileWriter::WriteBytes(const char* routine, const void* a, size_t na, const void* b, size_t nb) {
  // The buffer's bytes go where the file's end was when the buffer began.
  PreallocateFor(position_ - used_ + na + nb);
  iovec iov[2] = {{const_cast<void*>(a), na}, {const_cast<void*>(b), nb}};
  int first = na ? 0 : 1;
  int count = nb ? 2 : 1;
  while (first < count) {
    ssize_t n = ::writev(fd_, iov + first, count - first);
    if (n < 0) {
      if (errno == EINTR) continue;
      Report(routine, errno);
      return false;
    }
    if (n == 0) {
      Report(routine, ENOSPC);
      return false;
    }
    size_t left = size_t(n);
    while (first < count && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < count) {
      iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

bool FileWriter::Write(const void* data, size_t size) {
  WaitForJob();
  if (failed_) {
    MP4_LOG_E("WriteBytes: write failed (earlier write error)");
    return false;
  }
  if (size == 0) return true;
  const uint8_t* src = static_cast<const uint8_t*>(data);
  // The buffer ends where the file reaches the next multiple of kBufferSize, so that the kernel
  // sees large writes on the same boundaries whatever the sample sizes: it costs least per byte
  // (fewer page-cache lookups) when they are. Only a Flush between can leave one unaligned, and
  // the next write ends on a boundary again.
  uint64_t bufferStart = position_ - used_;
  size_t limit = kBufferSize - size_t(bufferStart % kBufferSize);
  if (used_ + size < limit) {
    std::memcpy(buffer_.get() + used_, src, size);
    used_ += size;
    position_ += size;
    return true;
  }
  // The buffer, completed by the head of the sample (with any whole blocks of it), goes out in
  // one call without copying that head; the tail starts the next block.
  uint64_t end = position_ + size;
  uint64_t alignedEnd = end - end % kBufferSize;  // past position_, as the sample reaches the boundary
  size_t head = size_t(alignedEnd - position_);
  // A log names the flush when earlier bytes are lost with it, the write when only this one's are.
  if (!WriteBytes(used_ ? "FlushBuffer" : "WriteBytes", buffer_.get(), used_, src, head)) return false;
  used_ = size - head;
  std::memcpy(buffer_.get(), src + head, used_);
  position_ = end;
  return true;
}

bool FileWriter::Flush() {
  WaitForJob();
  if (failed_) {
    MP4_LOG_E("FlushBuffer: write failed (earlier write error)");
    return false;
  }
  if (used_ == 0) return true;
  PreallocateFor(position_);
  // Report through the flush's own name so a log shows which path lost the bytes.
  size_t n = used_;
  used_ = 0;
  const uint8_t* p = buffer_.get();
  while (n) {
    ssize_t k = ::write(fd_, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      Report("FlushBuffer", errno);
      return false;
    }
    if (k == 0) {
      Report("FlushBuffer", ENOSPC);
      return false;
    }
    p += k;
    n -= size_t(k);
  }
  return true;
}

bool FileWriter::AppendSyncThenOverwrite(std::vector<Piece> pieces, Overwrite* overwrites, size_t count) {
  // Flush waits for the job before and refuses a writer that failed.
  if (count > kMaxOverwrites || !Flush()) return false;
  Syncer::Job job;
  try {
    job.pieces.reserve(pieces.size());
  } catch (const std::bad_alloc&) {
    MP4_LOG_E("WriteBytes: out of memory handing over %zu pieces", pieces.size());
    return false;
  }
  job.appendAt = position_;
  for (const Piece& piece : pieces) {
    job.pieces.push_back(iovec{const_cast<uint8_t*>(piece.bytes), piece.size});
    position_ += piece.size;
  }
  // Later appends of the writer's own go on where the job's end (they wait for it first).
  if (::lseek(fd_, off_t(position_), SEEK_SET) < 0) {
    Report("WriteBytes", errno);
    return false;
  }
  PreallocateFor(position_);
  for (size_t i = 0; i < count; ++i) job.overwrites[i] = std::move(overwrites[i]);
  job.count = count;
  // Fragments are large and written once: they go to the disk without the page cache.
  if (direct_ && directFd_ < 0 && (directFd_ = OpenForDirectWrites(fd_)) < 0) direct_ = false;
  if (!syncer_) {
    syncer_.reset(new (std::nothrow) Syncer(Syncer::Disk{fd_, directFd_, &direct_}));
    if (syncer_ && (!syncer_->HasBuffer() || !syncer_->Start())) syncer_.reset();
  }
  if (syncer_) {
    syncer_->Submit(std::move(job));
    jobOut_ = true;
    return true;
  }
  // The writer's own buffer is empty now, flushed above.
  Take(Syncer::Run(Syncer::Disk{fd_, directFd_, &direct_}, job, buffer_.get(), kBufferSize));
  return true;
}

void FileWriter::WaitForJob() {
  if (!jobOut_) return;
  jobOut_ = false;
  Take(syncer_->Wait());
}

void FileWriter::Take(const JobOutcome& outcome) {
  if (!outcome.routine) return;
  Report(outcome.routine, outcome.err);
  settled_ = outcome.append ? Settled::kAppendFailed : Settled::kFailed;
}

bool FileWriter::JobRunning() const { return jobOut_ && syncer_->Running(); }

FileWriter::Settled FileWriter::Settle() {
  WaitForJob();
  return std::exchange(settled_, Settled::kDone);
}

bool FileWriter::Sync() {
  if (!Flush()) return false;
  if (SyncData(fd_) != 0) {
    Report("SyncFile", errno);
    return false;
  }
  return true;
}

bool FileWriter::TruncateTo(uint64_t size) {
  WaitForJob();
  if (size > position_) return false;
  used_ = 0;
  position_ = size;
  // Shrinking a file needs no space, so this works on a full disk.
  if (::ftruncate(fd_, off_t(size)) != 0 || ::lseek(fd_, off_t(size), SEEK_SET) < 0) {
    MP4_LOG_E("TruncateFile: cannot cut the file back to %llu bytes (%s)", (unsigned long long)size,
              std::strerror(errno));
    return false;
  }
  // The cut freed what was reserved past it too.
  preallocatedEnd_ = 0;
  reservedPastEnd_ = false;
  return true;
}

bool FileWriter::Patch(uint64_t position, const void* data, size_t size) {
  WaitForJob();
  if (failed_) {
    MP4_LOG_E("PatchBytes: write failed (earlier write error)");
    return false;
  }
  uint64_t bufferStart = position_ - used_;
  if (position >= bufferStart && position + size <= position_) {
    std::memcpy(buffer_.get() + (position - bufferStart), data, size);
    return true;
  }
  if (!Flush()) return false;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (size) {
    ssize_t k = ::pwrite(fd_, p, size, off_t(position));
    if (k < 0) {
      if (errno == EINTR) continue;
      Report("PatchBytes", errno);
      return false;
    }
    if (k == 0) {
      Report("PatchBytes", ENOSPC);
      return false;
    }
    p += k;
    size -= size_t(k);
    position += uint64_t(k);
  }
  return true;
}

uint64_t FileWriter::SizeInFile() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0 || st.st_size < 0) return 0;
  return uint64_t(st.st_size);
}

bool FileWriter::Repair(uint64_t position, const void* data, size_t size, bool sync) {
  WaitForJob();
  const uint64_t have = SizeInFile();
  if (position > have || size > have - position) return false;
  if (!PwriteFully(fd_, position, data, size)) return false;
  return !sync || SyncData(fd_) == 0;
}

bool FileWriter::ReadAt(uint64_t position, void* data, size_t size) {
  if (position > position_ || size > position_ - position) return false;
  if (!Flush()) return false;
  return PreadFully(fd_, position, data, size);
}

bool FileWriter::Close() {
  WaitForJob();
  bool ok = !failed_ && Flush();
  if (directFd_ >= 0) {
    ::close(directFd_);
    directFd_ = -1;
  }
  if (fd_ >= 0) {
    ReleasePreallocation();
    // close() is where a network file system reports what it could not store.
    if (::close(fd_) != 0 && ok) {
      Report("CloseFile", errno);
      ok = false;
    }
    fd_ = -1;
  }
  return ok;
}

}  // namespace mp4file
