#pragma once
// Lock-free pool of telemetry frames in pages of 32 with a free-slot mask per page.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "recorder/telemetry_frame.h"

namespace korvat::recorder {

class FramePool;

struct FramePage {
  std::array<TelemetryFrame, 32> frames{};
  std::atomic<std::uint32_t> free_mask{0xFFFFFFFFu};
  std::atomic<FramePage*> next{nullptr};
};

// Exclusive handle to one pulled frame; releasing it zeroes the frame and frees the slot.
class PooledFrame {
 public:
  PooledFrame() = default;
  PooledFrame(PooledFrame&& o) noexcept;
  PooledFrame& operator=(PooledFrame&& o) noexcept;
  PooledFrame(const PooledFrame&) = delete;
  PooledFrame& operator=(const PooledFrame&) = delete;
  ~PooledFrame() { release(); }

  TelemetryFrame& operator*() const { return page_->frames[slot_]; }
  TelemetryFrame* operator->() const { return &page_->frames[slot_]; }
  explicit operator bool() const { return page_ != nullptr; }
  const FramePage* page() const { return page_; }
  unsigned slot() const { return slot_; }
  void release();

 private:
  friend class FramePool;
  PooledFrame(std::shared_ptr<FramePool> pool, FramePage* page, unsigned slot)
      : pool_(std::move(pool)), page_(page), slot_(slot) {}
  std::shared_ptr<FramePool> pool_;
  FramePage* page_ = nullptr;
  unsigned slot_ = 0;
};

class FramePool : public std::enable_shared_from_this<FramePool> {
 public:
  // Built with its first page of 32 zeroed frames, all free.
  static std::shared_ptr<FramePool> create();
  ~FramePool();
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  // Takes the lowest free slot of the first page that has one, growing the pool when all are
  // taken. Never blocks; the frame is all zeros.
  PooledFrame pull();

  std::size_t page_count() const;
  const FramePage* first_page() const { return first_; }

 private:
  FramePool();
  FramePage* first_;
};

}  // namespace korvat::recorder
