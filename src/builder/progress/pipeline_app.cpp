/*
 * Connects the pipeline's image builds to the full-screen display. Each build thread calls
 * ImageChannels::open to get a channel of its own; a mutex guards the opened list and the closed
 * flag, because open runs on build threads. On the display thread, drain_events moves newly opened
 * receivers into live_, applies their events to the PipelineState, and ends the rows whose senders
 * are gone. After q, take_running hands over both live receivers and untaken ones, and it closes
 * the channels.
 */
#include "builder/progress/pipeline_app.hpp"

#include <utility>

#include "builder/progress/pipeline_view.hpp"

namespace orvane_builder::progress {

std::optional<image_build::EventSender> ImageChannels::open(
    std::string_view image) {
  const std::lock_guard lock(mutex_);
  // Once closed, no one would ever drain a new receiver, so the caller is told to print the build
  // another way.
  if (closed_) {
    return std::nullopt;
  }
  auto [tx, rx] = image_build::channel<image_build::BuildEvent>();
  opened_.push_back(ImageReceiver{std::string(image), std::move(rx)});
  return std::move(tx);
}

std::vector<ImageReceiver> ImageChannels::take_opened() {
  const std::lock_guard lock(mutex_);
  return std::exchange(opened_, {});
}

std::vector<ImageReceiver> ImageChannels::close() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
  return std::exchange(opened_, {});
}

PipelineApp::PipelineApp(PipelineState state,
                         std::shared_ptr<ImageChannels> channels)
    : state_(std::move(state)), channels_(std::move(channels)) {}

void PipelineApp::drain_events() {
  // Read before draining: once the run has finished, every sender is gone,
  // so what the drain below sees is all there will be.
  const bool finished = channels_->finished();
  // One timestamp for the whole drain, so every start and end recorded in it agree.
  const auto now = DisplayClock::now();
  for (auto& opened : channels_->take_opened()) {
    build_started(state_, opened.image, now);
    live_.push_back(std::move(opened));
  }
  std::erase_if(live_, [&](ImageReceiver& live) {
    while (true) {
      std::optional<image_build::BuildEvent> event;
      switch (live.receiver.try_recv(event)) {
        case image_build::TryRecv::value:
          apply_image_event(state_, live.image, std::move(*event));
          break;
        case image_build::TryRecv::closed:
          build_ended(state_, live.image, now);
          return true;
        case image_build::TryRecv::empty:
          return false;
      }
    }
  });
  // Both conditions are needed: finished alone could leave events unread, and an empty live_
  // before finish could miss a build that has not yet opened its channel.
  if (finished && live_.empty()) {
    end(DisplayExit::build_ended);
  }
}

std::vector<ImageReceiver> PipelineApp::take_running() && {
  auto running = std::move(live_);
  // Closing under the same lock as open means a channel is either returned here or refused, never
  // lost in between.
  for (auto& opened : channels_->close()) {
    running.push_back(std::move(opened));
  }
  return running;
}

void PipelineApp::on_key(const orvane_tui::KeyEvent& key) {
  const auto scroll = scroll_key(key);
  if (!scroll || state_.rows.empty()) {
    return;
  }
  // Lines up and down choose the image; pages scroll its output.
  if (*scroll == Scroll::line_up || *scroll == Scroll::line_down) {
    move_selection(state_, *scroll == Scroll::line_up ? -1 : 1);
    return;
  }
  // Page keys scroll the selected row's output, even when that row was picked automatically rather
  // than by the user.
  scroll_output(state_.rows[state_.selected()].build, *scroll);
}

void PipelineApp::draw(orvane_tui::Rect area, orvane_tui::Buffer& buf) {
  PipelineView{state_, DisplayClock::now()}.render(area, buf);
}

}  // namespace orvane_builder::progress
