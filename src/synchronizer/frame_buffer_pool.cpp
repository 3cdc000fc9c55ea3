/*
 * Recycles frame buffers: take reuses the most recently returned one or reserves a new one, and
 * give_back clears a buffer and keeps it only while the pool is below FRAME_BUFFER_POOL_MAX.
 */
#include "runtime/thread_util.h"
#include "synchronizer/lap_upload_job.h"

namespace korvat::synchronizer {

FrameBuffer FrameBufferPool::take() {
  {
    auto lock = lock_unpoisoned(mutex_);
    if (!buffers_.empty()) {
      FrameBuffer buffer = std::move(buffers_.back());
      buffers_.pop_back();
      return buffer;
    }
  }
  // Allocated after the lock is released, so only the vector's pop is serialised.
  FrameBuffer buffer;
  buffer.reserve(FRAME_BUFFER_CAPACITY);
  return buffer;
}

void FrameBufferPool::give_back(FrameBuffer buffer) {
  buffer.clear();
  auto lock = lock_unpoisoned(mutex_);
  if (buffers_.size() < FRAME_BUFFER_POOL_MAX) buffers_.push_back(std::move(buffer));
}

std::size_t FrameBufferPool::size() const {
  auto lock = lock_unpoisoned(mutex_);
  return buffers_.size();
}

}  // namespace korvat::synchronizer
