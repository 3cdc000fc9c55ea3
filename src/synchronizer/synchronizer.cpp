#include "synchronizer/synchronizer.h"

#include <type_traits>

#include <fmt/format.h>

#include "main/log.h"

namespace korvat::synchronizer {

Error session_not_found_error(std::uint32_t session_id) {
  return make_error(fmt::format("Session {} not found", session_id));
}

Status handle_telemetry_event(SessionMap& sessions, recorder::TelemetryEvent event,
                              const JobSender& jobs,
                              const std::shared_ptr<FrameBufferPool>& frame_buffers) {
  return std::visit(
      [&](auto& e) -> Status {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, recorder::SessionStartEvent>) {
          SessionEntry entry{std::move(*e.info), std::move(e.session_dir), frame_buffers->take(),
                             frame_buffers};
          sessions.insert_or_assign(e.session_id, std::move(entry));
          return {};
        } else if constexpr (std::is_same_v<E, recorder::FrameEvent>) {
          auto it = sessions.find(e.session_id);
          if (it == sessions.end()) {
            e.frame.release();
            return session_not_found_error(e.session_id);
          }
          it->second.frames.push_back(*e.frame);
          e.frame.release();
          return {};
        } else if constexpr (std::is_same_v<E, recorder::LapCompleteEvent>) {
          auto it = sessions.find(e.session_id);
          if (it == sessions.end()) return session_not_found_error(e.session_id);
          SessionEntry& entry = it->second;
          FrameBuffer frames = entry.frame_buffers->take();
          std::swap(frames, entry.frames);
          LapUploadJob job{entry.session_dir, entry.info, std::move(*e.lap), std::move(*e.header),
                           std::move(frames)};
          (void)jobs.send(JobMessage(std::move(job)));
          return {};
        } else if constexpr (std::is_same_v<E, recorder::DropLapEvent>) {
          if (auto it = sessions.find(e.session_id); it != sessions.end()) it->second.frames.clear();
          return {};
        } else {
          sessions.erase(e.session_id);
          return {};
        }
      },
      event);
}

}  // namespace korvat::synchronizer
