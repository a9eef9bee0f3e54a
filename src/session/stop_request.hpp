#pragma once

#include <functional>
#include <utility>

namespace korvex::session {

// The process's request that the live session end cleanly, once it is told to stop (SIGTERM,
// SIGINT): the relay stops reading the line, the frame under way and a close frame go out, and
// no session follows. The relay listens while it runs; one relays at a time.
class StopRequest {
  public:
    // Asks, once and for good: true when a relay was listening, which now ends cleanly.
    bool ask() {
        asked_ = true;
        std::function<void()> listener = std::exchange(listener_, nullptr);
        if (!listener) {
            return false;
        }
        listener();
        return true;
    }
    bool asked() const { return asked_; }

    // ask() calls `listener` until stop_listening(), which its owner calls before it goes.
    void listen(std::function<void()> listener) { listener_ = std::move(listener); }
    void stop_listening() { listener_ = nullptr; }

  private:
    bool asked_ = false;
    std::function<void()> listener_;
};

}  // namespace korvex::session
