// Writes image files from the pieces of their data phases as they arrive.
// The camera watch thread hands pieces over; a writer thread of its own does
// the file writes, so that a slow disk holds up the reading of a data phase
// only once the buffers between the two are all waiting to be written. A
// piece the device lends (DataSink::Lend) is written straight from the
// device's buffer and handed back once written; a piece that is only valid
// during the call is copied into one of a few slots of the writer's. The
// file appears under its final name only through Commit.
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
#include "platform/portable_devices.h"

namespace camera_session {

// The slots that copied pieces may fill while they wait for the disk.
constexpr size_t kImageWriterSlotBytes = 1u << 20;
constexpr size_t kImageWriterSlots = 4;

// One file at a time, fed from one thread; the writer thread is started by
// the first Open and lives as long as the instance, across files.
class ImageFileWriter final : public platform::DataSink {
 public:
  ImageFileWriter() = default;
  ImageFileWriter(const ImageFileWriter&) = delete;
  ImageFileWriter& operator=(const ImageFileWriter&) = delete;
  // Drops a file not committed and ends the writer thread.
  ~ImageFileWriter() override;

  // Creates the temporary file beside path. False when the file cannot be
  // created or one is already open.
  bool Open(const std::string& path);
  // Queues a copy of the piece, waiting while every slot is taken. False
  // once a write has failed (the rest is dropped) or with no file open.
  bool Append(const uint8_t* data, size_t n);
  // Waits until every piece is written, then flushes, renames and flushes
  // the folder. False on any failure; the temporary file is then gone.
  bool Commit();
  // The same, but never over anything: the file takes the first free name
  // of path's numbered ones from firstNumber on (platform::AtomicFile's
  // CommitAsNew); *placedPath says which.
  bool CommitAsNew(unsigned firstNumber, std::string* placedPath);
  // Drops the file: pieces not yet written are handed back unwritten and
  // the temporary file is removed.
  void Abort();

  uint64_t BytesAppended() const { return appended_; }

  // platform::DataSink: Take copies (Append); Lend queues the piece itself
  // and refuses once a write has failed or with no file open.
  void Take(const uint8_t* data, size_t n) override { Append(data, n); }
  bool Lend(const uint8_t* data, size_t n, platform::PieceLender* lender) override;

 private:
  struct Slot {
    std::unique_ptr<uint8_t[]> data;
    size_t used = 0;
  };
  // A piece waiting for the disk: in a slot of ours, or lent.
  struct Piece {
    const uint8_t* data = nullptr;
    size_t n = 0;
    Slot* slot = nullptr;
    platform::PieceLender* lender = nullptr;
  };

  void WriterLoop();
  // Queues the slot being filled and waits until every queued piece is
  // written (or dropped); true when every write succeeded.
  bool Drain();
  // A free slot, made when fewer than kImageWriterSlots exist; waits for
  // one otherwise. Null once a write has failed.
  Slot* FreeSlot() EXCLUSIVE_LOCKS_REQUIRED(lock_);

  // Set by Open, used by the writer thread only while pieces are queued, and
  // reset by Commit and Abort after Drain.
  std::unique_ptr<platform::AtomicFile> file_;
  std::thread writer_;
  uint64_t appended_ = 0;
  Slot* current_ = nullptr;  // being filled by Append; owned by the calling thread

  base::Mutex lock_;
  base::CondVar changed_;
  std::deque<Slot> slots_ GUARDED_BY(lock_);  // grows to kImageWriterSlots, never shrinks
  std::deque<Slot*> free_ GUARDED_BY(lock_);
  std::deque<Piece> queue_ GUARDED_BY(lock_);
  bool writing_ GUARDED_BY(lock_) = false;  // the writer thread holds a piece
  bool writeFailed_ GUARDED_BY(lock_) = false;
  bool stopping_ GUARDED_BY(lock_) = false;
};

}  // namespace camera_session

#endif  // TETHER_KELVOR_CAMERA_SESSION_IMAGE_FILE_WRITER_H_
