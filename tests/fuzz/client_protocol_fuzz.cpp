// The client's protocol rules on arbitrary host bytes, played twice: once with every byte there
// at the first read, once with the bytes cut into reads at points the input chooses. Both plays
// must give the same transcript of messages, frames written and the end, and neither may break
// the rules: nothing after the host's close is delivered, no pong follows a close, the close is
// answered at most once. A third play holds the writes back in the looks the input chooses, as
// while a frame of the client's own is under way: nothing is asked to be written then, and the
// messages and the end are those of a play that writes at once.
//
// Input: [failing write][own close][cut seed] host bytes...
//   failing write: the n-th frame the protocol asks to write fails (0: none fails)
//   own close:     the client sends its own close after taking the n-th message (0: never)
//   cut seed:      chooses the read sizes of the cut play (1 to 16 bytes each), and its bits the
//                  looks (numbered modulo 8) whose writes are held in the third play

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "ws/client_protocol.hpp"
#include "ws/ws_error.hpp"

namespace {

using korvex::ws::ClientProtocol;
using korvex::ws::MessageKind;
using korvex::ws::Opcode;
using korvex::ws::ReadBuffer;
using Action = ClientProtocol::Action;

struct Script {
    int failing_write;
    int own_close_after;
    std::uint8_t cut_seed;
    std::span<const std::uint8_t> host;
};

void check(bool rule_kept) {
    if (!rule_kept) {
        std::abort();
    }
}

class Play {
  public:
    // held: the bits of the looks (modulo 8) whose writes are held back; 0 for none.
    Play(const Script& script, bool cut, std::uint8_t held = 0)
        : script_(script), cut_(cut), next_cut_(script.cut_seed), held_(held) {}

    // The messages and the end alone, without the frames written.
    const std::string& messages() const { return delivered_; }

    std::string transcript() {
        // Every look takes at least one step forward, so this many always reach the end.
        for (std::size_t looks = 0; looks <= 4 * script_.host.size() + 8; ++looks) {
            if (!look()) {
                continue;
            }
            const bool ending = protocol_.end_arrived();
            const auto taken = protocol_.take();
            if (!taken) {
                check(ending);
                delivered_ += "failed " + taken.error().render();
                return record_ + "failed " + taken.error().render();
            }
            if (!*taken) {
                check(ending && close_taken_);
                delivered_ += "end";
                return record_ + "end";
            }
            check(!close_taken_);
            const auto payload = (*taken)->payload;
            const std::string message = std::to_string(static_cast<int>((*taken)->kind)) + ":" +
                                        std::string(payload.begin(), payload.end()) + ";";
            record_ += message;
            delivered_ += message;
            close_taken_ = (*taken)->kind == MessageKind::close;
            check(ending == close_taken_);
            if (++messages_ == script_.own_close_after && protocol_.may_send()) {
                protocol_.mark_close_sent();
                own_close_ = true;
                record_ += "own close;";
            }
        }
        std::abort();  // the host's bytes are finite: the play must end
    }

  private:
    // One look; true when it ended with something to take.
    bool look() {
        protocol_.begin_round(buffer_);
        const bool may_write = (held_ >> (looks_++ % 8) & 1) == 0;
        for (;;) {
            const ClientProtocol::Next next = protocol_.next(buffer_, may_write);
            check(may_write || next.action != Action::write);
            switch (next.action) {
                case Action::ready:
                    return true;
                case Action::pause:
                    return false;
                case Action::write:
                    write(next);
                    break;
                case Action::read:
                    read(next.frame_size);
                    break;
            }
        }
    }

    void write(const ClientProtocol::Next& next) {
        check(!own_close_ && !close_replied_);
        if (next.opcode == Opcode::close) {
            close_replied_ = true;
        } else {
            check(next.opcode == Opcode::pong && next.payload.size() <= 125);
        }
        record_ += "write " + std::to_string(static_cast<int>(next.opcode)) + ":" +
                   std::string(next.payload.begin(), next.payload.end()) + ";";
        if (++writes_ == script_.failing_write) {
            protocol_.written(std::unexpected(korvex::ws::io_error(EPIPE)));
        } else {
            protocol_.written({});
        }
    }

    void read(std::size_t frame_size) {
        if (fed_ == script_.host.size()) {
            protocol_.end_of_stream();
            return;
        }
        const auto space = buffer_.space(frame_size);
        check(frame_size == 0 || space.size() + buffer_.unread().size() >= frame_size);
        std::size_t size = std::min(space.size(), script_.host.size() - fed_);
        if (cut_) {
            next_cut_ = static_cast<std::uint8_t>(next_cut_ * 37 + 11);
            size = std::min<std::size_t>(size, next_cut_ % 16 + 1);
        }
        std::copy_n(script_.host.begin() + static_cast<long>(fed_), size, space.begin());
        buffer_.commit(size);
        fed_ += size;
        protocol_.received(size);
    }

    const Script& script_;
    const bool cut_;
    std::uint8_t next_cut_;
    const std::uint8_t held_;
    unsigned looks_ = 0;
    ClientProtocol protocol_;
    ReadBuffer buffer_;
    std::string record_;
    std::string delivered_;
    std::size_t fed_ = 0;
    int writes_ = 0;
    int messages_ = 0;
    bool own_close_ = false;
    bool close_replied_ = false;
    bool close_taken_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    const Script script{data[0], data[1], data[2], std::span(data + 3, size - 3)};
    check(Play(script, false).transcript() == Play(script, true).transcript());
    // With writes held, which write is the n-th changes: none fails in this comparison.
    const Script no_failing_write{0, script.own_close_after, script.cut_seed, script.host};
    Play writing_at_once(no_failing_write, false);
    Play held(no_failing_write, false, script.cut_seed);
    writing_at_once.transcript();
    held.transcript();
    check(writing_at_once.messages() == held.messages());
    return 0;
}
