// Writes an image file from the pieces of its data phase as they arrive. The
// camera watch thread hands pieces over; a writer thread of its own does the
// file writes, so that a slow disk never holds up the reading of the data
// phase until the bounded queue between the two is full. The file appears
// under its final name only through Commit.
#ifndef TETHER_KELVOR_CAMERA_SESSION_IMAGE_FILE_WRITER_H_
#define TETHER_KELVOR_CAMERA_SESSION_IMAGE_FILE_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "platform/files.h"

namespace camera_session {

// Bytes that may wait between the watch thread and the writer thread.
constexpr size_t kImageWriterSlotBytes = 1u << 20;
constexpr size_t kImageWriterSlots = 4;

// One instance per download, used by one thread (the writer thread is its
// own, internal).
class ImageFileWriter {
 public:
  ImageFileWriter() = default;
  ImageFileWriter(const ImageFileWriter&) = delete;
  ImageFileWriter& operator=(const ImageFileWriter&) = delete;
  // Removes the temporary file unless Commit succeeded.
  ~ImageFileWriter();

  // Creates the temporary file beside path and starts the writer thread.
  // False when the file cannot be created.
  bool Open(const std::string& path);
  // Queues a copy of the piece, waiting while the queue is full. False once
  // a write has failed (the rest is dropped).
  bool Append(const uint8_t* data, size_t n);
  // Waits until every piece is written, then flushes, renames and flushes
  // the folder. False on any failure; the temporary file is then gone.
  bool Commit();
  // The same, but never over anything: the file takes the first free name
  // of path's numbered ones from firstNumber on (platform::AtomicFile's
  // CommitAsNew); *placedPath says which.
  bool CommitAsNew(unsigned firstNumber, std::string* placedPath);
  // Drops the file: waits for the writer and removes the temporary file.
  void Abort();

  uint64_t BytesAppended() const { return appended_; }

 private:
  struct Slot {
    std::unique_ptr<uint8_t[]> data;
    size_t used = 0;
  };

  void WriterLoop();
  // Ends the writer thread once the queue is empty; true when every write succeeded.
  bool Finish();

  std::unique_ptr<platform::AtomicFile> file_;
  std::thread writer_;
  uint64_t appended_ = 0;
  Slot* current_ = nullptr;  // being filled by Append; owned by the calling thread

  std::vector<Slot> slots_;  // the memory of every slot; its size is fixed by Open
  base::Mutex lock_;
  base::CondVar changed_;
  std::deque<Slot*> free_ GUARDED_BY(lock_);
  std::deque<Slot*> full_ GUARDED_BY(lock_);
  bool writeFailed_ GUARDED_BY(lock_) = false;
  bool closing_ GUARDED_BY(lock_) = false;
};

}  // namespace camera_session

#endif  // TETHER_KELVOR_CAMERA_SESSION_IMAGE_FILE_WRITER_H_
