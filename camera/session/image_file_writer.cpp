#include "camera/session/image_file_writer.h"

#include <algorithm>
#include <cstring>
#include <new>

ImageFileWriter::~ImageFileWriter() { Abort(); }

bool ImageFileWriter::Open(const std::string& path) {
  if (file_) return false;
  file_ = platform::CreateAtomicFile(path);
  if (!file_) return false;
  slots_.resize(kImageWriterSlots);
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
      std::unique_lock<std::mutex> lock(lock_);
      changed_.wait(lock, [this] { return !free_.empty() || writeFailed_; });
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
      std::lock_guard<std::mutex> lock(lock_);
      full_.push_back(current_);
      current_ = nullptr;
      changed_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(lock_);
  return !writeFailed_;
}

void ImageFileWriter::WriterLoop() {
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    changed_.wait(lock, [this] { return !full_.empty() || closing_; });
    if (full_.empty()) return;
    Slot* slot = full_.front();
    full_.pop_front();
    const bool skip = writeFailed_;
    lock.unlock();
    const bool ok = skip || file_->Append(slot->data.get(), slot->used);
    lock.lock();
    if (!ok) writeFailed_ = true;
    free_.push_back(slot);
    changed_.notify_all();
  }
}

bool ImageFileWriter::Finish() {
  if (!writer_.joinable()) return false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (current_ != nullptr && current_->used > 0) full_.push_back(current_);
    current_ = nullptr;
    closing_ = true;
    changed_.notify_all();
  }
  writer_.join();
  return !writeFailed_;
}

bool ImageFileWriter::Commit() {
  const bool written = Finish();
  const bool ok = written && file_ && file_->Commit();
  file_.reset();  // removes the temporary file if it was not renamed
  return ok;
}

void ImageFileWriter::Abort() {
  if (writer_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      writeFailed_ = true;  // the queued pieces need not reach the disk
    }
    Finish();
  }
  file_.reset();
}
