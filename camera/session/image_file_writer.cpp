#include "camera/session/image_file_writer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace camera_session {

ImageFileWriter::~ImageFileWriter() { Abort(); }

bool ImageFileWriter::Open(const std::string& path) {
  if (file_) return false;
  file_ = platform::CreateAtomicFile(path);
  if (!file_) return false;
  slots_.resize(kImageWriterSlots);
  base::MutexLock lock(&lock_);
  for (Slot& slot : slots_) {
    slot.data.reset(new (std::nothrow) uint8_t[kImageWriterSlotBytes]);
    if (!slot.data) {
      file_.reset();
      return false;
    }
    free_.push_back(&slot);
  }
  writer_ = std::thread(&ImageFileWriter::WriterLoop, this);
  return true;
}

bool ImageFileWriter::Append(const uint8_t* data, size_t n) {
  if (!file_) return false;
  appended_ += n;
  while (n > 0) {
    if (current_ == nullptr) {
      base::MutexLock lock(&lock_);
      while (free_.empty() && !writeFailed_) changed_.Wait(&lock_);
      if (writeFailed_) return false;
      current_ = free_.front();
      free_.pop_front();
      current_->used = 0;
    }
    const size_t piece = std::min(n, kImageWriterSlotBytes - current_->used);
    std::memcpy(current_->data.get() + current_->used, data, piece);
    current_->used += piece;
    data += piece;
    n -= piece;
    if (current_->used == kImageWriterSlotBytes) {
      base::MutexLock lock(&lock_);
      full_.push_back(current_);
      current_ = nullptr;
      changed_.SignalAll();
    }
  }
  base::MutexLock lock(&lock_);
  return !writeFailed_;
}

void ImageFileWriter::WriterLoop() {
  base::MutexLock lock(&lock_);
  for (;;) {
    while (full_.empty() && !closing_) changed_.Wait(&lock_);
    if (full_.empty()) return;
    Slot* slot = full_.front();
    full_.pop_front();
    const bool skip = writeFailed_;
    // The write runs unlocked, so that Append can fill the next slot.
    lock_.Unlock();
    const bool ok = skip || file_->Append(slot->data.get(), slot->used);
    lock_.Lock();
    if (!ok) writeFailed_ = true;
    free_.push_back(slot);
    changed_.SignalAll();
  }
}

bool ImageFileWriter::Finish() {
  if (!writer_.joinable()) return false;
  {
    base::MutexLock lock(&lock_);
    if (current_ != nullptr && current_->used > 0) full_.push_back(current_);
    current_ = nullptr;
    closing_ = true;
    changed_.SignalAll();
  }
  writer_.join();
  base::MutexLock lock(&lock_);
  return !writeFailed_;
}

bool ImageFileWriter::Commit() {
  const bool written = Finish();
  const bool ok = written && file_ && file_->Commit();
  file_.reset();  // removes the temporary file if it was not renamed
  return ok;
}

bool ImageFileWriter::CommitAsNew(unsigned firstNumber, std::string* placedPath) {
  const bool written = Finish();
  const bool ok = written && file_ && file_->CommitAsNew(firstNumber, placedPath);
  file_.reset();
  return ok;
}

void ImageFileWriter::Abort() {
  if (writer_.joinable()) {
    {
      base::MutexLock lock(&lock_);
      writeFailed_ = true;  // the queued pieces need not reach the disk
    }
    Finish();
  }
  file_.reset();
}

}  // namespace camera_session
