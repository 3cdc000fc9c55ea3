#pragma once
// One finished lap on its way from the synchronizer to the upload worker, and the shared pool of
// empty lap buffers the two threads pass back and forth.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/channel.h"
#include "recorder/session_types.h"
#include "recorder/telemetry_frame.h"

namespace korvat::synchronizer {

using FrameBuffer = std::vector<recorder::TelemetryFrame>;

// 100 s of samples at 60 Hz.
inline constexpr std::size_t FRAME_BUFFER_CAPACITY = 6000;
inline constexpr std::size_t FRAME_BUFFER_POOL_MAX = 4;

class FrameBufferPool {
 public:
  // The most recently returned buffer, or a new one with room for FRAME_BUFFER_CAPACITY frames.
  FrameBuffer take();
  // Empties the buffer (its capacity kept) and keeps it while fewer than
  // FRAME_BUFFER_POOL_MAX are kept; otherwise it is freed.
  void give_back(FrameBuffer buffer);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<FrameBuffer> buffers_;
};

struct LapUploadJob {
  std::filesystem::path session_dir;
  recorder::SessionInfo info;
  recorder::Lap lap;
  recorder::LapHeader header;
  FrameBuffer frames;
};

// A job, or the stop message (no job).
using JobMessage = std::optional<LapUploadJob>;
using JobSender = Sender<JobMessage>;
using JobReceiver = Receiver<JobMessage>;

}  // namespace korvat::synchronizer
