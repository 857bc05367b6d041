/*
 * Passes image data from the calling thread to a writer thread through one queue, which keeps
 * copied and lent pieces in the order they were given. Append fills slots and queues each when
 * full, Lend queues the caller's buffer itself, and WriterLoop takes them off one by one. Both
 * commits and Abort drain the queue before they let go of the file. A failed write is remembered
 * in writeFailed_ until the next Open. One condition variable serves every wait, so each waiter
 * tests its own condition again after waking.
 */
#include "camera/session/image_file_writer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

namespace camera_session {

// Abort comes before stopping_ because its Drain may queue a part-filled slot and then wait for it
// to be taken; a writer thread that had already ended would leave it waiting forever.
ImageFileWriter::~ImageFileWriter() {
  Abort();
  {
    base::MutexLock lock(&lock_);
    stopping_ = true;
  }
  changed_.SignalAll();
  if (writer_.joinable()) writer_.join();
}

bool ImageFileWriter::Open(const std::string& path) {
  if (file_) return false;
  if (!writer_.joinable()) {
    try {
      writer_ = std::thread(&ImageFileWriter::WriterLoop, this);
    } catch (const std::system_error&) {
      return false;
    }
  }
  file_ = platform::CreateAtomicFile(path);
  if (!file_) return false;
  appended_ = 0;
  base::MutexLock lock(&lock_);
  writeFailed_ = false;
  return true;
}

ImageFileWriter::Slot* ImageFileWriter::FreeSlot() {
  for (;;) {
    if (writeFailed_) return nullptr;
    if (!free_.empty()) {
      Slot* slot = free_.front();
      free_.pop_front();
      return slot;
    }
    // Slots are added at the end of a deque, which leaves the earlier ones where they are, so the
    // pointers held in current_, free_ and queue_ stay valid. If memory runs out after the first
    // slot, the call waits for a used one instead.
    if (slots_.size() < kImageWriterSlots) {
      Slot made;
      made.data.reset(new (std::nothrow) uint8_t[kImageWriterSlotBytes]);
      if (made.data) {
        slots_.push_back(std::move(made));
        return &slots_.back();
      }
      if (slots_.empty()) return nullptr;  // nothing to wait for
    }
    changed_.Wait(&lock_);
  }
}

bool ImageFileWriter::Append(const uint8_t* data, size_t n) {
  if (!file_) return false;
  appended_ += n;
  while (n > 0) {
    if (current_ == nullptr) {
      base::MutexLock lock(&lock_);
      current_ = FreeSlot();
      if (current_ == nullptr) {
        writeFailed_ = true;
        return false;
      }
      current_->used = 0;
    }
    // With 512 bytes in the slot, a piece of 1,048,576 puts 1,048,064 here and its last 512 in the
    // next slot.
    const size_t piece = std::min(n, kImageWriterSlotBytes - current_->used);
    std::memcpy(current_->data.get() + current_->used, data, piece);
    current_->used += piece;
    data += piece;
    n -= piece;
    if (current_->used == kImageWriterSlotBytes) {
      base::MutexLock lock(&lock_);
      queue_.push_back(Piece{current_->data.get(), current_->used, current_, nullptr});
      current_ = nullptr;
      changed_.SignalAll();
    }
  }
  base::MutexLock lock(&lock_);
  return !writeFailed_;
}

bool ImageFileWriter::Lend(const uint8_t* data, size_t n, platform::PieceLender* lender) {
  if (!file_) return false;
  base::MutexLock lock(&lock_);
  if (writeFailed_) return false;
  appended_ += n;
  // What was copied before this piece goes to the disk before it.
  if (current_ != nullptr) {
    queue_.push_back(Piece{current_->data.get(), current_->used, current_, nullptr});
    current_ = nullptr;
  }
  queue_.push_back(Piece{data, n, nullptr, lender});
  changed_.SignalAll();
  return true;
}

void ImageFileWriter::WriterLoop() {
  base::MutexLock lock(&lock_);
  for (;;) {
    while (queue_.empty() && !stopping_) changed_.Wait(&lock_);
    if (queue_.empty()) return;
    const Piece piece = queue_.front();
    queue_.pop_front();
    writing_ = true;
    // After a failure the remaining pieces still pass through here unwritten, so that slots become
    // free and lenders get their buffers back.
    const bool skip = writeFailed_;
    // The write runs unlocked, so that the pieces after it can be queued.
    lock_.Unlock();
    const bool ok = skip || file_->Append(piece.data, piece.n);
    // Handed back before writing_ is cleared, so once Drain returns no lent buffer is still out.
    if (piece.lender != nullptr) piece.lender->Returned(piece.data);
    lock_.Lock();
    if (!ok) writeFailed_ = true;
    if (piece.slot != nullptr) free_.push_back(piece.slot);
    writing_ = false;
    changed_.SignalAll();
  }
}

bool ImageFileWriter::Drain() {
  base::MutexLock lock(&lock_);
  if (current_ != nullptr) {
    if (current_->used > 0) {
      queue_.push_back(Piece{current_->data.get(), current_->used, current_, nullptr});
    } else {
      free_.push_back(current_);
    }
    current_ = nullptr;
    changed_.SignalAll();
  }
  while (!queue_.empty() || writing_) changed_.Wait(&lock_);
  return !writeFailed_;
}

bool ImageFileWriter::Commit() {
  if (!file_) return false;
  const bool written = Drain();
  const bool ok = written && file_->Commit();
  file_.reset();  // removes the temporary file if it was not renamed
  return ok;
}

bool ImageFileWriter::CommitAsNew(unsigned firstNumber, std::string* placedPath) {
  if (!file_) return false;
  const bool written = Drain();
  const bool ok = written && file_->CommitAsNew(firstNumber, placedPath);
  file_.reset();
  return ok;
}

void ImageFileWriter::Abort() {
  if (!file_) return;
  {
    base::MutexLock lock(&lock_);
    writeFailed_ = true;  // the queued pieces need not reach the disk
  }
  // Still needed though nothing more has to be written: the writer thread may be inside
  // file_->Append, and file_ must not be reset under it.
  Drain();
  file_.reset();
}

}  // namespace camera_session
