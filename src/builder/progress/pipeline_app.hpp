#pragma once

// The full-screen display of a pipeline run: every image's build hands its
// events through a channel of its own (ImageChannels, opened on the build's
// thread), and the display reads them all on its one thread.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "builder/progress/pipeline_state.hpp"
#include "builder/progress/tui_app.hpp"

namespace orvane_builder::progress {

struct ImageReceiver {
  std::string image;
  image_build::EventReceiver receiver;
};

// Shared by the build threads and the display; every member is safe from
// any thread.
class ImageChannels {
 public:
  // A sender for the image's build; nullopt once the display has closed
  // (the caller prints the build another way).
  std::optional<image_build::EventSender> open(std::string_view image);
  // The channels opened since the last call.
  std::vector<ImageReceiver> take_opened();
  // The display is gone: later opens get nothing; returns the channels
  // opened and not taken yet.
  std::vector<ImageReceiver> close();
  // The run has returned: no build will open a channel any more.
  void finish() { finished_.store(true); }
  bool finished() const { return finished_.load(); }

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<ImageReceiver> opened_;
  std::atomic<bool> finished_{false};
};

class PipelineApp : public FullScreenApp {
 public:
  PipelineApp(PipelineState state, std::shared_ptr<ImageChannels> channels);

  // Takes the newly opened channels and applies what they hold; an image
  // whose senders are all gone has ended. Once the run has finished and
  // every build's events are read, the display closes.
  void drain_events() override;

  const PipelineState& state() const { return state_; }
  // The builds still running, for plain output after q: the receivers not
  // yet closed, and channels opened but not taken.
  std::vector<ImageReceiver> take_running() &&;

 protected:
  // Up/k and Down/j choose the image shown; PageUp, PageDown, Home, End
  // scroll its output.
  void on_key(const orvane_tui::KeyEvent& key) override;
  void draw(orvane_tui::Rect area, orvane_tui::Buffer& buf) override;

 private:
  PipelineState state_;
  std::shared_ptr<ImageChannels> channels_;
  std::vector<ImageReceiver> live_;
};

}  // namespace orvane_builder::progress
