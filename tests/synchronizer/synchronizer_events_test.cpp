/*
 * Tests handle_telemetry_event by feeding it sequences of session start, frame, lap complete, drop
 * and end events through EventSequence, which keeps one session map, frame pool, buffer pool and
 * job channel for the whole test. Each test then drains the jobs the handler sent and checks which
 * frames each job carries, using the mark written into every frame's lap_time. The frame pool's
 * first page is checked to confirm that frames the handler took were given back. The last test
 * covers FrameBufferPool on its own: the state of taken buffers, the cap on kept buffers and their
 * order.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recorder/frame_pool.h"
#include "synchronizer/synchronizer.h"

namespace korvat::synchronizer {
namespace {

using recorder::TelemetryEvent;

// Drives handle_telemetry_event with a real frame pool; the jobs land on a channel the test reads.
class EventSequence {
 public:
  // The sender is passed to every handle call; the receiver stays here so jobs() can drain what
  // the handler sent.
  EventSequence() {
    auto [tx, rx] = make_channel<JobMessage>();
    jobs_ = std::move(tx);
    job_rx_ = std::move(rx);
  }

  Status start(std::uint32_t id, const std::string& track) {
    recorder::SessionInfo info;
    info.track = track;
    return handle(recorder::SessionStartEvent{"/sessions/" + track,
                                              std::make_unique<recorder::SessionInfo>(info), id});
  }
  // A frame whose lap_time marks it, so a job's frames can be told apart.
  Status frame(std::uint32_t id, float mark) {
    // Frames come from the real pool, so all_slots_free can later show whether the handler
    // released each frame it was given, whether it was kept for a lap or rejected.
    auto f = frames_->pull();
    f->lap_time = mark;
    f->clutch_wear = mark;  // the last field is copied too
    return handle(recorder::FrameEvent{std::move(f), id});
  }
  // The header's track name carries the lap number, so a test can tell which header went into
  // which job.
  Status complete(std::uint32_t id, std::uint32_t lap) {
    recorder::LapHeader header;
    header.track_name = "header " + std::to_string(lap);
    return handle(recorder::LapCompleteEvent{
        std::make_unique<recorder::Lap>(recorder::Lap{lap, true, {1.0f}, 60.0f}),
        std::make_unique<recorder::LapHeader>(header), id});
  }
  Status drop(std::uint32_t id) { return handle(recorder::DropLapEvent{id}); }
  Status end(std::uint32_t id) { return handle(recorder::SessionEndEvent{id}); }

  // Every helper goes through here with the same session map, sender and buffer pool, so sessions
  // and their gathered frames persist from one call to the next.
  Status handle(TelemetryEvent e) {
    return handle_telemetry_event(sessions_, std::move(e), jobs_, buffers_);
  }

  // try_recv does not block, and the loop stops at the first status other than Ok, so only jobs
  // already sent are returned, in the order they were sent.
  std::vector<LapUploadJob> jobs() {
    std::vector<LapUploadJob> out;
    for (auto r = job_rx_.try_recv(); r.status == RecvStatus::Ok; r = job_rx_.try_recv())
      out.push_back(std::move(**r.value));
    return out;
  }
  static std::vector<float> marks(const LapUploadJob& job) {
    std::vector<float> out;
    for (const auto& f : job.frames) {
      // frame() set both fields to the same mark, so a mismatch means clutch_wear did not reach
      // the job's copy of the frame.
      EXPECT_EQ(f.clutch_wear, f.lap_time);
      out.push_back(f.lap_time);
    }
    return out;
  }

  SessionMap& sessions() { return sessions_; }
  const std::shared_ptr<recorder::FramePool>& frame_pool() const { return frames_; }
  const std::shared_ptr<FrameBufferPool>& buffers() const { return buffers_; }
  JobReceiver& job_receiver() { return job_rx_; }

 private:
  std::shared_ptr<recorder::FramePool> frames_ = recorder::FramePool::create();
  std::shared_ptr<FrameBufferPool> buffers_ = std::make_shared<FrameBufferPool>();
  SessionMap sessions_;
  JobSender jobs_;
  JobReceiver job_rx_;
};

// Only the first page's free mask is checked; every bit of the 32-bit mask set means none of that
// page's slots is held.
bool all_slots_free(const recorder::FramePool& pool) {
  return pool.first_page()->free_mask.load() == 0xFFFFFFFFu;
}

// Each LapComplete closes the frames gathered since the previous one: frames 1 and 2 go to lap 1
// and frame 3 alone to lap 2. The job also carries the session's info and folder from the start
// event.
TEST(Synchronizer, FramesAreCutIntoLapsByLapComplete) {
  EventSequence s;
  ASSERT_TRUE(s.start(1, "t").ok());
  ASSERT_TRUE(s.frame(1, 1).ok());
  ASSERT_TRUE(s.frame(1, 2).ok());
  ASSERT_TRUE(s.complete(1, 1).ok());
  ASSERT_TRUE(s.frame(1, 3).ok());
  ASSERT_TRUE(s.complete(1, 2).ok());
  auto jobs = s.jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(EventSequence::marks(jobs[0]), (std::vector<float>{1, 2}));
  EXPECT_EQ(EventSequence::marks(jobs[1]), (std::vector<float>{3}));
  EXPECT_EQ(jobs[0].lap.number, 1u);
  EXPECT_EQ(jobs[0].header.track_name, "header 1");
  EXPECT_EQ(jobs[0].info.track, "t");
  EXPECT_EQ(jobs[0].session_dir, "/sessions/t");
  // Both jobs are built, yet no slot of the pool is held, so the jobs do not keep the pool's
  // frames.
  EXPECT_TRUE(all_slots_free(*s.frame_pool()));
}

// DropLap discards what has been gathered without ending the session: frame 1 is dropped, so lap 4
// completes with no frames; frame 5 is dropped, so lap 5 gets only frame 6.
TEST(Synchronizer, LapCompleteAfterDropLapHasNoFrames) {
  EventSequence s;
  ASSERT_TRUE(s.start(1, "t").ok());
  ASSERT_TRUE(s.frame(1, 1).ok());
  ASSERT_TRUE(s.drop(1).ok());
  ASSERT_TRUE(s.complete(1, 4).ok());
  ASSERT_TRUE(s.frame(1, 5).ok());
  ASSERT_TRUE(s.drop(1).ok());
  ASSERT_TRUE(s.frame(1, 6).ok());
  ASSERT_TRUE(s.complete(1, 5).ok());
  auto jobs = s.jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_TRUE(jobs[0].frames.empty());
  EXPECT_EQ(EventSequence::marks(jobs[1]), (std::vector<float>{6}));
}

// Frames are gathered per session id, so interleaved frames stay apart. Jobs come out in
// completion order, so b comes before a.
TEST(Synchronizer, SessionsAreKeptApart) {
  EventSequence s;
  ASSERT_TRUE(s.start(1, "a").ok());
  ASSERT_TRUE(s.start(2, "b").ok());
  ASSERT_TRUE(s.frame(1, 1).ok());
  ASSERT_TRUE(s.frame(2, 2).ok());
  ASSERT_TRUE(s.frame(1, 3).ok());
  ASSERT_TRUE(s.complete(2, 1).ok());
  ASSERT_TRUE(s.complete(1, 1).ok());
  auto jobs = s.jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].info.track, "b");
  EXPECT_EQ(EventSequence::marks(jobs[0]), (std::vector<float>{2}));
  EXPECT_EQ(jobs[1].info.track, "a");
  EXPECT_EQ(EventSequence::marks(jobs[1]), (std::vector<float>{1, 3}));
}

// A second start with the same id replaces the entry along with its gathered frames, so frame 1 of
// "old" is missing from the job.
TEST(Synchronizer, RepeatedSessionStartDiscardsTheOldEntry) {
  EventSequence s;
  ASSERT_TRUE(s.start(1, "old").ok());
  ASSERT_TRUE(s.frame(1, 1).ok());
  ASSERT_TRUE(s.start(1, "new").ok());
  ASSERT_TRUE(s.frame(1, 2).ok());
  ASSERT_TRUE(s.complete(1, 1).ok());
  auto jobs = s.jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].info.track, "new");
  EXPECT_EQ(EventSequence::marks(jobs[0]), (std::vector<float>{2}));
}

// Frame and LapComplete events for an id never started return an error naming that id, and the
// rejected frame's slot still goes back to the pool. DropLap and SessionEnd for an unknown id
// succeed and send nothing.
TEST(Synchronizer, UnknownSessionIds) {
  EventSequence s;
  auto frame = s.frame(7, 1);
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error().message, "Session 7 not found");
  EXPECT_TRUE(all_slots_free(*s.frame_pool()));
  auto lap = s.complete(8, 1);
  ASSERT_FALSE(lap.ok());
  EXPECT_EQ(lap.error().message, "Session 8 not found");
  EXPECT_TRUE(s.drop(9).ok());
  EXPECT_TRUE(s.end(9).ok());
  EXPECT_TRUE(s.jobs().empty());
}

// SessionEnd removes the entry, so a later LapComplete for that id fails and no job is sent for
// the frame gathered before the end.
TEST(Synchronizer, SessionEndDropsTheRunningLap) {
  EventSequence s;
  ASSERT_TRUE(s.start(1, "t").ok());
  ASSERT_TRUE(s.frame(1, 1).ok());
  ASSERT_TRUE(s.end(1).ok());
  EXPECT_TRUE(s.sessions().empty());
  EXPECT_FALSE(s.complete(1, 1).ok());
  EXPECT_TRUE(s.jobs().empty());
  EXPECT_EQ(s.buffers()->size(), 0u);  // freed, not pooled
}

// Once the receiver is closed, handle still returns ok for a completed lap.
TEST(Synchronizer, LapIsLostWithoutAMessageWhenTheWorkerIsGone) {
  EventSequence s;
  ASSERT_TRUE(s.start(1, "t").ok());
  s.job_receiver().close();
  EXPECT_TRUE(s.complete(1, 1).ok());
}

// take gives an empty buffer of at least FRAME_BUFFER_CAPACITY. give_back keeps at most
// FRAME_BUFFER_POOL_MAX buffers, and take hands them out last in, first out.
TEST(FrameBufferPool, TakeGiveBackAndLimit) {
  FrameBufferPool pool;
  FrameBuffer fresh = pool.take();
  EXPECT_EQ(fresh.size(), 0u);
  EXPECT_GE(fresh.capacity(), FRAME_BUFFER_CAPACITY);

  std::vector<FrameBuffer> buffers;
  for (int i = 0; i < 5; ++i) {
    FrameBuffer b = pool.take();
    b.resize(static_cast<std::size_t>(i + 1));
    buffers.push_back(std::move(b));
  }
  // A grown buffer keeps its capacity when given back.
  buffers[3].resize(FRAME_BUFFER_CAPACITY + 10);
  const auto grown = buffers[3].capacity();
  const auto* grown_data = buffers[3].data();
  // Given back in order 0 to 4, so buffers[3] is the last one the pool keeps.
  for (int i = 0; i < 5; ++i) pool.give_back(std::move(buffers[static_cast<std::size_t>(i)]));
  EXPECT_EQ(pool.size(), FRAME_BUFFER_POOL_MAX);  // the fifth was freed

  FrameBuffer last_in = pool.take();  // last in, first out: buffers[3]
  EXPECT_EQ(last_in.size(), 0u);
  // The same allocation comes back with its grown capacity; only its size was reset to 0.
  EXPECT_EQ(last_in.capacity(), grown);
  EXPECT_EQ(last_in.data(), grown_data);
  EXPECT_EQ(pool.size(), 3u);
}

}  // namespace
}  // namespace korvat::synchronizer
