// relay_bench: drives one serial-to-network relay (the agent, socat, or the minimal relay built in
// here) through a pseudo-terminal it owns and a loopback sink it serves itself, checks every byte
// that comes through, and prints throughput both ways, the relay's CPU time per GiB, the latency of
// 32-byte echoes and the relay's peak resident memory.
//
// The relay is started as a child process with the pseudo-terminal's slave path and the sink's port
// substituted for {pty} and {port} in its command line. In WebSocket mode the sink plays the host:
// it accepts the agent at /agent/socket, answers the opening handshake, takes the hello and then
// exchanges lane-tagged binary messages. In raw TCP mode the sink is a plain byte stream.
//
// Everything runs in one poll loop: a pseudo-terminal holds at most ~4095 unread bytes, so the
// harness must keep reading one side while it writes the other.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::span<const uint8_t>;

constexpr uint64_t kMiB = 1024 * 1024;
// A double because its one use is as the divisor that scales CPU time in measure(); byte counts
// use the integer kMiB.
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr size_t kEchoSize = 32;

// Failed checks end the run here with one line on stderr and exit status 1. It does not return, so
// code after a check may rely on the checked condition.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "relay_bench: %s\n", what.c_str());
    std::exit(1);
}

// Reads errno at this point, so call it straight after the failing call, before other library
// calls can overwrite the value.
[[noreturn]] void fail_os(const std::string& call) {
    fail(call + " failed: " + std::strerror(errno));
}

// The monotonic clock does not jump when the wall clock is set, so differences between two calls
// are usable as durations and stall times.
uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

// ---------------------------------------------------------------------------------------------
// Options

enum class Mode { websocket, raw_tcp };

struct Options {
    Mode mode = Mode::raw_tcp;
    std::vector<std::string> command;
    std::string label;
    uint64_t serial_to_host_bytes = 64 * kMiB;
    uint64_t host_to_serial_bytes = 64 * kMiB;
    int pings = 10'000;
    int warmup_pings = 200;
    // Sink::take_frames compares the first payload byte of each incoming binary message with this
    // value; raw TCP mode does not look at it.
    uint8_t lane = 0;
    size_t chunk = 4096;
    int stall_seconds = 20;
    std::string relay_log = "/dev/null";
    bool verbose = false;
};

void print_usage() {
    std::fputs(
        "usage: relay_bench [OPTIONS] --ws -- COMMAND...     relay speaking WebSocket (the agent)\n"
        "       relay_bench [OPTIONS] --tcp -- COMMAND...    relay speaking raw TCP (socat)\n"
        "       relay_bench [OPTIONS] --floor                the minimal built-in raw TCP relay\n"
        "In COMMAND, {pty} becomes the pseudo-terminal's slave path and {port} the sink's port.\n"
        "Options:\n"
        "  --bytes N[K|M|G]  bytes each way (default 64M)\n"
        "  --s2h-bytes N     serial->host bytes only (0 skips the phase)\n"
        "  --h2s-bytes N     host->serial bytes only (0 skips the phase)\n"
        "  --pings N         timed 32-byte echoes (default 10000, 0 skips them)\n"
        "  --warmup N        untimed echoes before them (default 200)\n"
        "  --lane N          lane byte the relay tags serial bytes with (WebSocket, default 0)\n"
        "  --chunk N         payload bytes per host message or TCP write (default 4096)\n"
        "  --label NAME      name on the RESULT line (default: the command's base name)\n"
        "  --stall S         give up after S seconds without progress (default 20)\n"
        "  --relay-log PATH  the relay's standard output and error (default /dev/null)\n"
        "  --verbose         print the handshake and the hello\n",
        stdout);
}

uint64_t parse_count(std::string_view text, std::string_view option) {
    uint64_t value = 0;
    // from_chars stops at the first character that is not a digit, and what is left becomes the
    // suffix. "64M" gives value 64 and suffix "M", so the result is 64 * 1048576 = 67108864. Empty
    // text and a leading minus sign are rejected through ec.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    std::string_view suffix(end, text.data() + text.size());
    if (ec != std::errc{} || suffix.size() > 1) {
        fail("bad value '" + std::string(text) + "' for " + std::string(option));
    }
    if (suffix == "K" || suffix == "k") {
        value *= 1024;
    }
    if (suffix == "M" || suffix == "m") {
        value *= kMiB;
    }
    if (suffix == "G" || suffix == "g") {
        value *= 1024 * kMiB;
    }
    return value;
}

Options parse_options(int argc, char** argv) {
    Options options;
    bool floor = false;
    int i = 1;
    // Takes the word after the current option and moves i onto it, so the loop's own ++i then
    // steps past the value. The caller's arg still views the option name, because it was bound
    // before i moved.
    auto value = [&](std::string_view option) -> std::string_view {
        if (i + 1 >= argc) {
            fail("missing value for " + std::string(option));
        }
        return argv[++i];
    };
    for (; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Steps over the separator by hand, because break skips the loop's own increment. From
        // here i marks the first word of the relay command.
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--ws") {
            options.mode = Mode::websocket;
        } else if (arg == "--tcp") {
            options.mode = Mode::raw_tcp;
        } else if (arg == "--floor") {
            floor = true;
        } else if (arg == "--bytes") {
            // Options apply from left to right, so a later --s2h-bytes or --h2s-bytes overrides
            // one direction of this setting, and a later --bytes overrides both.
            options.serial_to_host_bytes = options.host_to_serial_bytes =
                parse_count(value(arg), arg);
        } else if (arg == "--s2h-bytes") {
            options.serial_to_host_bytes = parse_count(value(arg), arg);
        } else if (arg == "--h2s-bytes") {
            options.host_to_serial_bytes = parse_count(value(arg), arg);
        } else if (arg == "--pings") {
            options.pings = static_cast<int>(parse_count(value(arg), arg));
        } else if (arg == "--warmup") {
            options.warmup_pings = static_cast<int>(parse_count(value(arg), arg));
        } else if (arg == "--lane") {
            options.lane = static_cast<uint8_t>(parse_count(value(arg), arg));
        } else if (arg == "--chunk") {
            options.chunk = parse_count(value(arg), arg);
        } else if (arg == "--label") {
            options.label = value(arg);
        } else if (arg == "--stall") {
            options.stall_seconds = static_cast<int>(parse_count(value(arg), arg));
        } else if (arg == "--relay-log") {
            options.relay_log = value(arg);
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "-h" || arg == "--help") {
            print_usage();
            std::exit(0);
        } else {
            fail("unknown option '" + std::string(arg) + "' (try --help)");
        }
    }
    for (; i < argc; ++i) {
        options.command.emplace_back(argv[i]);
    }
    // Handled after the loop, so it wins over --ws, --tcp and any command words wherever they
    // stood. The command runs this same program again; start_relay fills in the placeholders, and
    // main recognises the resulting four arguments.
    if (floor) {
        options.mode = Mode::raw_tcp;
        options.command = {"/proc/self/exe", "--floor-relay", "{pty}", "{port}"};
        // Must come before the general default below, which would otherwise take the label "exe"
        // from /proc/self/exe.
        if (options.label.empty()) {
            options.label = "floor";
        }
    }
    if (options.command.empty()) {
        fail("no relay command given (try --help)");
    }
    // With a chunk of 0, Pattern::at would return empty pieces and the fill loop in host_to_serial
    // would stop advancing through the stream.
    if (options.chunk == 0 || options.chunk > kMiB) {
        fail("--chunk must be 1 to 1048576");
    }
    if (options.label.empty()) {
        std::string_view program = options.command.front();
        // Without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole word is kept.
        // "/usr/bin/socat" becomes "socat".
        options.label = program.substr(program.rfind('/') + 1);
    }
    return options;
}

// ---------------------------------------------------------------------------------------------
// Test data: a fixed pseudo-random stream. Its period is prime, so a frame that is dropped,
// repeated or moved by any whole number of reads shows up as a mismatch.

class Pattern {
  public:
    // Were the period 1048576, losing 256 reads of 4096 bytes would land on identical data and
    // pass unnoticed. With this prime, losing reads of 4096 bytes realigns the stream only when
    // their count is a multiple of 1048573.
    static constexpr size_t kPeriod = 1'048'573;

    Pattern() : bytes_(kPeriod) {
        // A fixed seed gives the same stream in each run. It must not be zero: the shift and xor
        // steps below would keep a zero state at zero and fill the stream with zeros.
        uint64_t state = 0x9e3779b97f4a7c15u;
        for (auto& byte : bytes_) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            byte = static_cast<uint8_t>(state >> 32);
        }
    }

    // The longest contiguous run of the stream starting at offset, at most limit bytes.
    Bytes at(uint64_t offset, size_t limit) const {
        // The run ends at the end of the period even if more was asked for. Offset 1048570 with
        // limit 10 yields 3 bytes, and the caller gets the rest by asking again at offset 1048573,
        // which maps to index 0.
        size_t start = offset % kPeriod;
        return Bytes(bytes_).subspan(start, std::min(limit, kPeriod - start));
    }

    // Compares received with the stream from offset on and ends the run at the first difference.
    // It works in pieces because the received bytes may cross the end of the period, where at()
    // returns a shorter run.
    void verify(uint64_t offset, Bytes received, const char* direction) const {
        while (!received.empty()) {
            Bytes expected = at(offset, received.size());
            if (std::memcmp(expected.data(), received.data(), expected.size()) != 0) {
                size_t bad = 0;
                // Needs no bound: memcmp has just reported a difference within expected, so the
                // scan stops before its end. offset + bad is then the position in the whole
                // stream, not in this read.
                while (expected[bad] == received[bad]) {
                    ++bad;
                }
                char text[160];
                std::snprintf(text, sizeof text, "%s: byte %" PRIu64 " is 0x%02x, expected 0x%02x",
                              direction, offset + bad, received[bad], expected[bad]);
                fail(text);
            }
            offset += expected.size();
            received = received.subspan(expected.size());
        }
    }

  private:
    std::vector<uint8_t> bytes_;
};

// ---------------------------------------------------------------------------------------------
// Descriptors

void set_nonblocking(int fd) {
    // The current flags are read first so that setting O_NONBLOCK keeps the others.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        fail_os("fcntl(O_NONBLOCK)");
    }
}

// Returns the bytes read, 0 when nothing is ready; end of file or a failure ends the run.
size_t read_some(int fd, uint8_t* data, size_t size, const char* what) {
    for (;;) {
        ssize_t n = read(fd, data, size);
        if (n > 0) {
            return static_cast<size_t>(n);
        }
        // Zero from read() means end of file, which is kept apart from the 0 this function returns
        // for "nothing ready".
        if (n == 0) {
            fail(std::string(what) + ": the relay closed it");
        }
        if (errno == EINTR) {
            continue;
        }
        // Arises on non-blocking descriptors. On the host connection before run() makes it
        // non-blocking, read() waits instead, which is why the handshake code polls first.
        if (errno == EAGAIN) {
            return 0;
        }
        // On Linux, reading a pty master whose slave side has been closed by its last holder gives
        // EIO rather than end of file, so this is the pty's form of a hang-up.
        if (errno == EIO) {
            fail(std::string(what) + ": the relay closed it (EIO)");
        }
        fail_os(std::string("read from ") + what);
    }
}

// May take fewer bytes than offered, and returns 0 when the descriptor is full. The caller
// advances its own offset by the result and offers the remainder later.
size_t write_some(int fd, Bytes data, const char* what) {
    for (;;) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n >= 0) {
            return static_cast<size_t>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN) {
            return 0;
        }
        // run() ignores SIGPIPE, so writing to a connection the relay has closed arrives here as
        // EPIPE and is reported instead of killing the harness.
        fail_os(std::string("write to ") + what);
    }
}

// Gives up when a whole stall period passes without progress, naming what was awaited.
class StallWatch {
  public:
    explicit StallWatch(int seconds) : limit_ns_(uint64_t(seconds) * 1'000'000'000u) {}
    void progress() { last_ = now_ns(); }
    // The description comes as a callable, so its text is built only when the limit has passed.
    // Bench::progress_text uses this to look for a dead relay first and report its exit status
    // rather than a plain stall.
    void check(const std::function<std::string()>& state) const {
        if (now_ns() - last_ > limit_ns_) {
            fail("no progress for the stall limit: " + state());
        }
    }

  private:
    uint64_t limit_ns_;
    // The first stall period starts at construction, so a relay that makes no progress at all is
    // also caught.
    uint64_t last_ = now_ns();
};

// ---------------------------------------------------------------------------------------------
// Relay process

std::string substitute(std::string text, const std::string& pty, uint16_t port) {
    auto replace = [&](std::string_view key, const std::string& with) {
        // The search resumes behind the inserted text, so a replacement that itself contained the
        // key would not be expanded again and the loop ends.
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
            text.replace(at, key.size(), with);
            at += with.size();
        }
    };
    replace("{pty}", pty);
    replace("{port}", std::to_string(port));
    return text;
}

pid_t start_relay(const Options& options, const std::string& pty, uint16_t port) {
    std::vector<std::string> words;
    for (const auto& word : options.command) {
        words.push_back(substitute(word, pty, port));
    }
    // Holds pointers into the strings in words, so it is filled only once words is complete;
    // growing words afterwards could move the strings and leave the pointers dangling. The array
    // is ready before fork(), which leaves the child little to do before exec.
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        fail_os("fork");
    }
    if (pid == 0) {
        // Both descriptors are close-on-exec, but dup2 does not copy that flag, so only the copies
        // on 0, 1 and 2 reach the relay.
        int log = open(options.relay_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (log < 0 || null < 0 || dup2(null, 0) < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0) {
            // _exit skips exit handlers and the flushing of stdio buffers copied from the parent,
            // which could otherwise print the parent's output twice.
            _exit(126);
        }
        // Makes the child leader of a new session and process group whose id is its pid.
        // stop_relay depends on this when it signals -pid.
        setsid();
        execvp(argv[0], argv.data());
        // Reached only if exec fails. Standard error already points at the relay log, so the
        // message goes there, while the harness learns of the failure from exit status 127 in
        // check_relay_alive.
        std::fprintf(stderr, "relay_bench: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    return pid;
}

void check_relay_alive(pid_t pid) {
    int status = 0;
    // WNOHANG makes this a quick look that returns 0 while the relay runs. If the relay has ended,
    // the call also reaps it, and both paths below end the run, so the pid is not used again.
    if (waitpid(pid, &status, WNOHANG) == pid) {
        if (WIFEXITED(status)) {
            fail("the relay exited with status " + std::to_string(WEXITSTATUS(status)));
        }
        fail("the relay died from signal " + std::to_string(WTERMSIG(status)));
    }
}

// Ends the relay and everything it started: it leads its own process group, and a wrapper such
// as strace only writes its summary once the process it traces has ended.
void stop_relay(pid_t pid) {
    kill(-pid, SIGTERM);
    bool exited = false;
    // Allows up to 500 waits of 10 ms, about 5 seconds, for an orderly end.
    for (int i = 0; i < 500 && !exited; ++i) {
        exited = waitpid(pid, nullptr, WNOHANG) == pid;
        if (!exited) {
            usleep(10'000);
        }
    }
    // Sent even when the relay itself has exited, because other members of its group may still be
    // running.
    kill(-pid, SIGKILL);
    // Skipped when the loop has already reaped the relay. Otherwise SIGKILL has just been sent,
    // and this wait collects it.
    if (!exited) {
        waitpid(pid, nullptr, 0);
    }
}

struct ProcessSample {
    pid_t pid = 0;
    double cpu_seconds = 0;  // user + system, all threads
    uint64_t peak_rss_kib = 0;
    // At the moment of the sample, from smaps_rollup: the share of every page the process maps,
    // and the pages it alone has written (what another instance would cost again).
    uint64_t pss_kib = 0;
    uint64_t private_dirty_kib = 0;
};

// Reads the figures of one process from /proc, not counting children it may have started. The
// process must not have been reaped yet: without a readable stat line the run fails. Memory fields
// stay 0 if their file or line is absent.
ProcessSample sample_process(pid_t pid) {
    ProcessSample sample;
    sample.pid = pid;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name may hold spaces and parentheses; the fields start after its last ')'.
    size_t close = line.rfind(')');
    if (close == std::string::npos) {
        fail("cannot read /proc/" + std::to_string(pid) + "/stat");
    }
    // Skips the ')' and the space after it. From "1234 (my relay) S 1 ..." the first field read is
    // "S", which is field 3 of the line, hence the loop's starting index.
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        // Fields 14 and 15 are user and system time in clock ticks, summed over the threads of the
        // process.
        if (index == 14) {
            utime = std::stoull(field);
        }
        if (index == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    // At 100 ticks per second, 250 ticks become 2.5 s. The tick is also the resolution, so very
    // short phases give coarse CPU figures.
    sample.cpu_seconds = double(utime + stime) / double(sysconf(_SC_CLK_TCK));

    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    while (std::getline(status, line)) {
        // rfind with position 0 tests for a prefix. The rest of the line looks like "   1234 kB";
        // stoull skips the leading blanks and stops at the unit.
        if (line.rfind("VmHWM:", 0) == 0) {
            sample.peak_rss_kib = std::stoull(line.substr(6));
        }
    }
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    while (std::getline(rollup, line)) {
        // The colon is part of the match, so related lines such as "Pss_Anon:" are not mistaken
        // for the total.
        if (line.rfind("Pss:", 0) == 0) {
            sample.pss_kib = std::stoull(line.substr(4));
        } else if (line.rfind("Private_Dirty:", 0) == 0) {
            sample.private_dirty_kib = std::stoull(line.substr(14));
        }
    }
    return sample;
}

// ---------------------------------------------------------------------------------------------
// The sink: the relay's network peer

std::string websocket_accept(const std::string& key) {
    // The appended text is the constant fixed by RFC 6455. The client does the same computation on
    // the key it sent and refuses the connection if the answer differs.
    std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    // Base64 turns each started group of 3 bytes into 4 characters: for the 20-byte digest 4 * 7 =
    // 28, plus one for the terminating NUL that EVP_EncodeBlock writes. The returned length leaves
    // out the NUL.
    unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(length));
}

// Keeps two buffers for the connection. Received bytes not yet parsed lie in in_ from in_start_ to
// in_end_: fill() appends and take_payload() consumes. Bytes to send lie in out_ from out_pos_ on:
// queue_message() appends and write_pending() drains. It keeps a reference to the options, which
// must outlive it, and leaves closing the descriptor to run().
class Sink {
  public:
    Sink(int fd, const Options& options) : fd_(fd), options_(options), in_(256 * 1024) {}

    int fd() const { return fd_; }
    // The phases ask poll for POLLOUT only while this holds. An idle socket is nearly always
    // writable, so asking without need would turn the poll loop into a busy loop.
    bool has_output() const { return out_pos_ < out_.size(); }
    uint64_t data_messages() const { return data_messages_; }
    uint64_t control_frames() const { return control_frames_; }

    // Reads the opening handshake and the hello, blocking until done.
    void accept_websocket(StallWatch& stall) {
        std::string head;
        size_t end = std::string::npos;
        // The request may arrive in several reads, so the search for the blank line is repeated
        // over all the text gathered so far. in_ is only a scratch buffer at this stage.
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            wait_readable(stall, "the opening handshake");
            size_t n = read_some(fd_, in_.data(), in_.size(), "the host connection");
            head.append(reinterpret_cast<char*>(in_.data()), n);
        }
        // Bytes behind the blank line may already belong to the first frame and must not be lost.
        std::string rest = head.substr(end + 4);
        // Keeps the line break of the last header, so header_value finds an end for that header
        // too.
        head.resize(end + 2);
        if (options_.verbose) {
            std::fprintf(stderr, "--- request\n%s", head.c_str());
        }
        if (head.rfind("GET /agent/socket HTTP/1.1\r\n", 0) != 0) {
            fail("unexpected request line: " + head.substr(0, head.find('\r')));
        }
        std::string key = header_value(head, "sec-websocket-key");
        if (key.empty()) {
            fail("the request has no Sec-WebSocket-Key");
        }
        std::string response =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            websocket_accept(key) + "\r\n\r\n";
        queue_raw(Bytes(reinterpret_cast<const uint8_t*>(response.data()), response.size()));
        // Fits, because the loop stops at the first read that completes the blank line: rest is
        // the tail of that one read, which was at most in_.size() bytes.
        std::memcpy(in_.data(), rest.data(), rest.size());
        in_end_ = rest.size();

        std::string hello;
        // Parses before it waits, since the hello may have come in along with the request and then
        // no further data would wake the poll. The first flush sends the response; later ones find
        // nothing queued and return at once.
        while (hello.empty()) {
            flush(stall);
            take_frames(
                [&](Bytes text) {
                    hello.assign(reinterpret_cast<const char*>(text.data()), text.size());
                },
                true);
            // An incomplete frame or a control frame leaves hello empty, and then more input is
            // needed. Frames that follow the hello stay in in_ for the phases.
            if (hello.empty()) {
                wait_readable(stall, "the hello");
                fill();
            }
        }
        if (options_.verbose) {
            std::fprintf(stderr, "--- hello\n%s\n", hello.c_str());
        }
        if (hello.find("\"t\":\"hello\"") == std::string::npos) {
            fail("first message is not a hello: " + hello);
        }
    }

    // Reads what the socket holds into the inbound buffer.
    void fill() {
        // Moves the unparsed tail to the front, so that a frame received in part has the whole
        // buffer to grow into. This invalidates spans handed out earlier by take_payload().
        if (in_start_ > 0) {
            std::memmove(in_.data(), in_.data() + in_start_, in_end_ - in_start_);
            in_end_ -= in_start_;
            in_start_ = 0;
        }
        // Still full after the move means that parsing could not consume any frame from a full
        // buffer, and reading on would ask for 0 bytes.
        if (in_end_ == in_.size()) {
            fail("a frame larger than the sink's buffer");
        }
        in_end_ +=
            read_some(fd_, in_.data() + in_end_, in_.size() - in_end_, "the host connection");
    }

    // Hands every payload byte received so far to deliver, lane bytes removed and checked.
    void take_payload(const std::function<void(Bytes)>& deliver) {
        // A raw stream has no framing, so everything received is payload and is consumed in one
        // go.
        if (options_.mode == Mode::raw_tcp) {
            deliver(Bytes(in_).subspan(in_start_, in_end_ - in_start_));
            in_start_ = in_end_;
            return;
        }
        take_frames(deliver, false);
    }

    // Queues one host message carrying payload: a binary frame (lane byte first) or raw bytes.
    void queue_message(Bytes payload) {
        if (options_.mode == Mode::raw_tcp) {
            queue_raw(payload);
            return;
        }
        // The lane byte counts as payload. With 4096 bytes the length is 4097 = 0x1001, so the
        // header is 82 7e 10 01, followed by the lane byte and the data.
        uint64_t length = payload.size() + 1;
        // 0x82 marks a final binary frame. The 11 bytes hold the longest header, 10 bytes, plus
        // the lane byte. The mask bit stays clear because a WebSocket server sends its frames
        // unmasked.
        uint8_t header[11] = {0x82};
        size_t header_size = 2;
        // Lengths up to 125 fit the second byte directly; 126 and 127 there announce a 2-byte or
        // 8-byte length, high byte first. A payload of 125 bytes already needs the longer form,
        // since the lane byte makes it 126.
        if (length < 126) {
            header[1] = static_cast<uint8_t>(length);
        } else if (length <= 0xffff) {
            header[1] = 126;
            header[2] = static_cast<uint8_t>(length >> 8);
            header[3] = static_cast<uint8_t>(length);
            header_size = 4;
        } else {
            header[1] = 127;
            for (int i = 0; i < 8; ++i) {
                header[2 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
            }
            header_size = 10;
        }
        header[header_size++] = 0x5a;  // the agent drops the host's lane byte unread
        queue_raw(Bytes(header, header_size));
        queue_raw(payload);
    }

    // Writes what the socket takes now; returns the bytes written.
    size_t write_pending() {
        size_t n = write_some(fd_, Bytes(out_).subspan(out_pos_), "the host connection");
        out_pos_ += n;
        // Sent bytes are removed only when the queue is empty or more than 64 KiB of them have
        // piled up. Erasing after each partial write would shift the whole remaining queue every
        // time.
        if (out_pos_ == out_.size() || out_pos_ > 64 * 1024) {
            out_.erase(out_.begin(), out_.begin() + static_cast<ptrdiff_t>(out_pos_));
            out_pos_ = 0;
        }
        return n;
    }

    // Bytes the socket has not accepted yet; host_to_serial uses this to bound how far it queues
    // ahead.
    size_t queued() const { return out_.size() - out_pos_; }

  private:
    // Looks the name up in a lower-case copy but cuts the value from the original, because the key
    // is case-sensitive. Offsets agree, as lower-casing keeps the length. lower_name must be given
    // in lower case; a missing header yields an empty string.
    static std::string header_value(const std::string& head, const std::string& lower_name) {
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The leading line break ties the match to the start of a line, so the name inside another
        // header's value is not found. The request line comes first, so each header has a line
        // break before it.
        size_t at = lower.find("\r\n" + lower_name + ":");
        if (at == std::string::npos) {
            return {};
        }
        // Skips the line break (2), the name and the colon (1).
        at += lower_name.size() + 3;
        size_t end = head.find("\r\n", at);
        std::string value = head.substr(at, end - at);
        // For a value of blanks only, npos makes the first erase remove everything; in the second,
        // npos + 1 is 0, which is valid on the empty string.
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        return value;
    }

    void queue_raw(Bytes bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

    void wait_readable(StallWatch& stall, const char* awaited) {
        pollfd fd{fd_, POLLIN, 0};
        // Wakes every 200 ms to check the stall limit. A hang-up also ends the loop, and the read
        // that follows reports it.
        while (poll(&fd, 1, 200) == 0) {
            stall.check([&] { return std::string("waiting for ") + awaited; });
        }
        stall.progress();
    }

    void flush(StallWatch& stall) {
        while (has_output()) {
            pollfd fd{fd_, POLLOUT, 0};
            poll(&fd, 1, 200);
            if (write_pending() > 0) {
                stall.progress();
            }
            stall.check([] { return std::string("sending the handshake response"); });
        }
    }

    // Parses the complete frames in the inbound buffer. Client frames must be masked (RFC 6455
    // 5.1); the payload is unmasked in place. Data messages may be fragmented: the lane byte opens
    // each message, not each frame.
    void take_frames(const std::function<void(Bytes)>& deliver, bool want_text) {
        // Takes one frame per pass. If a frame is incomplete it returns without moving in_start_,
        // so the next call, after another fill(), starts again at the same frame header.
        for (;;) {
            uint8_t* frame = in_.data() + in_start_;
            size_t available = in_end_ - in_start_;
            if (available < 2) {
                return;
            }
            uint8_t opcode = frame[0] & 0x0f;
            bool fin = frame[0] & 0x80;
            if (!(frame[1] & 0x80)) {
                fail("the agent sent an unmasked frame");
            }
            // Here header counts the bytes before the 4-byte mask. A frame starting 82 fe 10 01
            // has the short length 126, so the real length is 0x1001 = 4097, header is 4, and the
            // frame takes 4 + 4 + 4097 = 4105 bytes.
            uint64_t length = frame[1] & 0x7f;
            size_t header = 2;
            if (length == 126) {
                if (available < 4) {
                    return;
                }
                length = (uint64_t(frame[2]) << 8) | frame[3];
                header = 4;
            } else if (length == 127) {
                if (available < 10) {
                    return;
                }
                length = 0;
                for (int i = 0; i < 8; ++i) {
                    length = (length << 8) | frame[2 + i];
                }
                header = 10;
            }
            // 14 is the longest header, 10 bytes, plus the mask, so a frame that passes can fit
            // the buffer. The test must precede the sum below, which a huge 64-bit length could
            // make wrap round.
            if (length > in_.size() - 14) {
                fail("a frame of " + std::to_string(length) + " bytes");
            }
            if (available < header + 4 + length) {
                return;
            }
            const uint8_t* mask = frame + header;
            uint8_t* payload = frame + header + 4;
            // Unmasking overwrites the buffer, and a second pass would scramble the bytes again.
            // It therefore waits until the frame is complete, and in_start_ moves past the frame
            // right afterwards.
            for (uint64_t i = 0; i < length; ++i) {
                payload[i] ^= mask[i & 3];
            }
            in_start_ += header + 4 + length;
            // Points into in_, so deliver must use or copy the bytes before the next fill().
            Bytes body(payload, length);

            if (opcode == 0x8) {
                fail("the agent sent a close frame");
            }
            // Control frames may come between the fragments of a message, so they are counted and
            // skipped without touching in_message_ or lane_pending_.
            if (opcode >= 0x8) {
                ++control_frames_;
                continue;
            }
            // Returns after a single text frame and leaves what follows in the buffer for later
            // calls.
            if (want_text) {
                if (opcode != 0x1 || !fin) {
                    fail("expected the hello as one text frame");
                }
                deliver(body);
                return;
            }
            if (opcode == 0x1) {
                fail("the agent sent a text message during the run");
            }
            if (opcode == 0x2) {
                if (in_message_) {
                    fail("a new message inside a fragmented one");
                }
                if (body.empty() && fin) {
                    fail("the agent sent an empty binary message");
                }
                // Opens a message. Both flags are members because the remaining fragments may
                // arrive in a later call.
                in_message_ = true;
                lane_pending_ = true;
                ++data_messages_;
            } else if (!in_message_) {
                fail("a continuation frame outside a message");
            }
            // The first fragment may be empty, in which case the lane byte is the first byte of
            // the next fragment that has any. lane_pending_ carries that over.
            if (lane_pending_ && !body.empty()) {
                if (body[0] != options_.lane) {
                    fail("lane byte " + std::to_string(body[0]) + ", expected " +
                         std::to_string(options_.lane));
                }
                lane_pending_ = false;
                body = body.subspan(1);
            }
            if (fin) {
                // Catches a fragmented message whose frames were all empty.
                if (lane_pending_) {
                    fail("a binary message without a lane byte");
                }
                // Applies to unfragmented messages. A last fragment may be empty, for example when
                // earlier ones carried the data.
                if (body.empty() && opcode == 0x2) {
                    fail("a binary message with a lane byte only");
                }
                in_message_ = false;
            }
            // Skips empty pieces, such as a first fragment holding just the lane byte, so a
            // callback that rejects any data is not triggered by them.
            if (!body.empty()) {
                deliver(body);
            }
        }
    }

    int fd_;
    const Options& options_;
    std::vector<uint8_t> in_;
    size_t in_start_ = 0;
    size_t in_end_ = 0;
    std::vector<uint8_t> out_;
    size_t out_pos_ = 0;
    bool in_message_ = false;
    bool lane_pending_ = false;
    uint64_t data_messages_ = 0;
    uint64_t control_frames_ = 0;
};

int listen_loopback(uint16_t& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail_os("socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port is left at 0, so the kernel picks a free one, and several benchmarks can run side
    // by side.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) < 0) {
        fail_os("bind");
    }
    if (listen(fd, 1) < 0) {
        fail_os("listen");
    }
    // The port chosen by bind() is known only now. It is returned through the reference, in host
    // byte order, for the {port} placeholder.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) < 0) {
        fail_os("getsockname");
    }
    port = ntohs(address.sin_port);
    return fd;
}

int accept_relay(int listener, pid_t relay, StallWatch& stall) {
    pollfd fd{listener, POLLIN, 0};
    // The short timeout lets a relay that exits at startup be reported with its status within
    // about 100 ms, instead of after the whole stall period.
    while (poll(&fd, 1, 100) == 0) {
        check_relay_alive(relay);
        stall.check([] { return std::string("waiting for the relay to connect"); });
    }
    int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
        fail_os("accept");
    }
    int one = 1;
    // Turns off the delay that TCP may apply to small segments, which would otherwise distort the
    // times of the 32-byte echoes.
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    stall.progress();
    return connection;
}

// ---------------------------------------------------------------------------------------------
// Phases

struct Bench {
    // The references point at objects owned by run(), which must outlive the bench.
    const Options& options;
    const Pattern& pattern;
    int master;
    Sink& sink;
    pid_t relay;
    // A copy of the watch from run(), including the time of its last progress. From here on only
    // this copy is updated.
    StallWatch stall;
    std::vector<uint8_t> scratch = std::vector<uint8_t>(256 * 1024);

    // Bytes that arrive where none are expected (a pty that echoes, a stray message) are faults.
    void refuse_pty_bytes(const char* phase) {
        if (read_some(master, scratch.data(), scratch.size(), "the pty") > 0) {
            fail(std::string(phase) + ": unexpected bytes from the relay on the pty");
        }
    }

    // Serial line → network: writes the stream into the pty master, reads it from the sink.
    double serial_to_host(uint64_t total) {
        uint64_t sent = 0, received = 0;
        uint64_t start = now_ns();
        while (received < total) {
            // POLLOUT is requested only while data is left to send; afterwards a writable pty
            // would wake the loop without need. POLLIN stays on, to catch bytes the relay should
            // not send.
            pollfd fds[2] = {{master, short(POLLIN | (sent < total ? POLLOUT : 0)), 0},
                             {sink.fd(), POLLIN, 0}};
            poll(fds, 2, 200);
            if (fds[0].revents & POLLIN) {
                refuse_pty_bytes("serial->host");
            }
            if (fds[0].revents & POLLOUT) {
                Bytes piece = pattern.at(sent, std::min<uint64_t>(64 * 1024, total - sent));
                // The pty may accept only part of the piece, so sent grows by what was taken and
                // the next pass continues from there.
                sent += write_some(master, piece, "the pty");
            }
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                sink.fill();
                sink.take_payload([&](Bytes bytes) {
                    // Checked before comparing, so repeated data beyond the end is reported as
                    // extra bytes rather than as a mismatch.
                    if (received + bytes.size() > total) {
                        fail("serial->host: extra bytes");
                    }
                    pattern.verify(received, bytes, "serial->host");
                    received += bytes.size();
                    // Only bytes that come out at the far end count as progress. A relay that
                    // accepts input but passes nothing on still hits the stall limit.
                    stall.progress();
                });
            }
            stall.check([&] { return progress_text("serial->host", sent, received); });
        }
        // The time runs from before the first write until the last byte has arrived, so data still
        // inside the relay is not counted as done.
        return double(now_ns() - start) / 1e9;
    }

    // Network → serial line: sends the stream as host messages, reads it from the pty master.
    double host_to_serial(uint64_t total) {
        uint64_t queued = 0, received = 0;
        uint64_t start = now_ns();
        while (received < total) {
            // Keeps about 128 KiB ready so the socket does not run dry, without holding the whole
            // stream in memory. Messages are queued whole: in WebSocket mode at the default chunk
            // each takes 4101 bytes, so the loop stops after 32 of them, at 131232 bytes.
            while (queued < total && sink.queued() < 128 * 1024) {
                Bytes piece = pattern.at(queued, std::min<uint64_t>(options.chunk, total - queued));
                sink.queue_message(piece);
                // Advances by the real piece size, which is less than a chunk at the end of the
                // pattern's period or of the stream.
                queued += piece.size();
            }
            pollfd fds[2] = {{master, POLLIN, 0},
                             {sink.fd(), short(POLLIN | (sink.has_output() ? POLLOUT : 0)), 0}};
            poll(fds, 2, 200);
            if (fds[1].revents & POLLOUT) {
                sink.write_pending();
            }
            if (fds[1].revents & POLLIN) {
                sink.fill();
                sink.take_payload(
                    [](Bytes) { fail("host->serial: unexpected bytes from the relay"); });
            }
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                size_t n = read_some(master, scratch.data(), scratch.size(), "the pty");
                if (received + n > total) {
                    fail("host->serial: extra bytes");
                }
                pattern.verify(received, Bytes(scratch).first(n), "host->serial");
                received += n;
                if (n > 0) {
                    stall.progress();
                }
            }
            stall.check([&] { return progress_text("host->serial", queued, received); });
        }
        return double(now_ns() - start) / 1e9;
    }

    // One 32-byte echo: sink → relay → pty master, echoed back as it arrives → relay → sink.
    uint64_t echo(uint64_t index) {
        // Successive echoes start 997 bytes apart in the stream, so they carry different 32-byte
        // windows, and a late or repeated answer shows up as wrong bytes.
        Bytes message = pattern.at(index * 997, kEchoSize);
        // A start within the last 31 bytes of the period gives a short run, so such an echo uses
        // the beginning of the stream instead.
        if (message.size() < kEchoSize) {
            message = pattern.at(0, kEchoSize);
        }
        size_t at_pty = 0, back = 0;
        uint64_t start = now_ns();
        sink.queue_message(message);
        // Sends at once rather than after the next poll, so the measured time does not include an
        // extra trip round the loop.
        sink.write_pending();
        while (back < kEchoSize) {
            pollfd fds[2] = {{master, POLLIN, 0},
                             {sink.fd(), short(POLLIN | (sink.has_output() ? POLLOUT : 0)), 0}};
            poll(fds, 2, 200);
            if (fds[1].revents & POLLOUT) {
                sink.write_pending();
            }
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                size_t n = read_some(master, scratch.data(), scratch.size(), "the pty");
                if (at_pty + n > kEchoSize) {
                    fail("echo: extra bytes on the pty");
                }
                // The message may arrive in pieces, so each read is compared with the part of the
                // message that starts at at_pty.
                if (std::memcmp(scratch.data(), message.data() + at_pty, n) != 0) {
                    fail("echo " + std::to_string(index) + ": wrong bytes on the pty");
                }
                at_pty += n;
                // Sends back exactly what this read brought, before more is read into scratch. It
                // repeats until the pty has taken all of it, at most 32 bytes.
                for (size_t done = 0; done < n;) {
                    done += write_some(master, Bytes(scratch).subspan(done, n - done), "the pty");
                }
            }
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                sink.fill();
                sink.take_payload([&](Bytes bytes) {
                    if (back + bytes.size() > kEchoSize) {
                        fail("echo: extra bytes from the relay");
                    }
                    if (std::memcmp(bytes.data(), message.data() + back, bytes.size()) != 0) {
                        fail("echo " + std::to_string(index) + ": wrong bytes back");
                    }
                    back += bytes.size();
                });
            }
            stall.check([&] {
                return "echo " + std::to_string(index) + ": " + std::to_string(at_pty) +
                       " bytes at the pty, " + std::to_string(back) + " back";
            });
        }
        // Progress is noted once per finished echo, so the stall limit covers the whole round
        // trip, not each half.
        stall.progress();
        return now_ns() - start;
    }

    std::string progress_text(const char* phase, uint64_t sent, uint64_t received) {
        // Runs when a stall is about to be reported. If the relay has died, its status is reported
        // here and the run ends before any progress text is built.
        check_relay_alive(relay);
        return std::string(phase) + ": " + std::to_string(sent) + " bytes sent, " +
               std::to_string(received) + " received";
    }
};

double percentile(const std::vector<uint64_t>& sorted, double fraction) {
    // Nearest rank.
    size_t rank = static_cast<size_t>(fraction * double(sorted.size()) + 0.999999);
    return double(sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1]) / 1000.0;
}

struct Throughput {
    // Decimal megabytes, 1e6 bytes, per second, while the CPU figure is per binary GiB.
    double mbps = 0;
    double cpu_per_gib = 0;
    // Sample taken when the phase ended; run() uses it as the start of the next phase.
    ProcessSample end;
};

// Runs one throughput phase of total bytes (none when 0) and the relay's CPU time over it.
Throughput measure(const ProcessSample& start, uint64_t total,
                   const std::function<double(uint64_t)>& phase) {
    // A skipped phase reports zeros and passes start on as end, so the chain of samples stays
    // intact for the phase after it.
    Throughput result{0, 0, start};
    if (total == 0) {
        return result;
    }
    double seconds = phase(total);
    result.end = sample_process(start.pid);
    // For example, 64 MiB in 0.5 s is 67108864 / 1e6 / 0.5 = 134.2 MB/s. The same 64 MiB is 1/16
    // GiB, so 0.05 s of CPU time becomes 0.8 CPU s/GiB.
    result.mbps = double(total) / 1e6 / seconds;
    result.cpu_per_gib = (result.end.cpu_seconds - start.cpu_seconds) / (double(total) / kGiB);
    return result;
}

int run(const Options& options) {
    // Lets a write to a closed connection fail with EPIPE and be reported. Ignored signals stay
    // ignored across exec, so the relay starts with the same setting.
    signal(SIGPIPE, SIG_IGN);
    Pattern pattern;

    int master = -1, slave = -1;
    char slave_path[256];
    if (openpty(&master, &slave, slave_path, nullptr, nullptr) < 0) {
        fail_os("openpty");
    }
    termios raw{};
    if (tcgetattr(slave, &raw) < 0) {
        fail_os("tcgetattr");
    }
    // In its default mode the terminal would echo input, translate line ends and act on control
    // characters, which would alter the binary stream. Setting this before the relay starts covers
    // relays that do not configure the line themselves.
    cfmakeraw(&raw);
    if (tcsetattr(slave, TCSANOW, &raw) < 0) {
        fail_os("tcsetattr");
    }
    // Keeps both ends out of the relay. An inherited copy of the slave would hold the pty open
    // after the relay closes its own, and the hang-up would go unnoticed.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    // The phases read and write the master in the same loop, so neither operation may block.
    set_nonblocking(master);

    uint16_t port = 0;
    int listener = listen_loopback(port);
    fcntl(listener, F_SETFD, FD_CLOEXEC);
    pid_t relay = start_relay(options, slave_path, port);
    StallWatch stall(options.stall_seconds);
    int connection = accept_relay(listener, relay, stall);
    // The relay opened the slave before connecting; the harness's own copy kept the pty from
    // hanging up until then and would only hide a relay that closes it.
    close(slave);
    close(listener);

    Sink sink(connection, options);
    if (options.mode == Mode::websocket) {
        sink.accept_websocket(stall);
    }
    // Done after the handshake, which reads the socket one step at a time. The phases need it
    // non-blocking, because a full socket must not keep them from reading the pty.
    set_nonblocking(connection);

    Bench bench{options, pattern, master, sink, relay, stall};
    for (int i = 0; i < options.warmup_pings; ++i) {
        bench.echo(uint64_t(i));
    }
    std::vector<uint64_t> rtts;
    rtts.reserve(size_t(options.pings));
    for (int i = 0; i < options.pings; ++i) {
        // The index continues after the warm-up echoes, so the timed ones go on through the stream
        // instead of repeating it.
        rtts.push_back(bench.echo(uint64_t(options.warmup_pings + i)));
    }
    // percentile() needs ascending order, and the maximum printed later is simply the last
    // element.
    std::sort(rtts.begin(), rtts.end());

    // Taken after the echoes, so the relay's startup and echo work are not charged to the
    // throughput phases.
    ProcessSample before = sample_process(relay);
    uint64_t messages_before = sink.data_messages();
    Throughput s2h = measure(before, options.serial_to_host_bytes,
                             [&](uint64_t total) { return bench.serial_to_host(total); });
    // Read before the other direction runs, so it counts the messages of the serial-to-host phase
    // alone. In raw TCP mode it stays 0, because no frames are parsed.
    uint64_t s2h_messages = sink.data_messages() - messages_before;
    Throughput h2s = measure(s2h.end, options.host_to_serial_bytes,
                             [&](uint64_t total) { return bench.host_to_serial(total); });
    // After the last burst, once the relay has moved every byte: what it keeps between bursts.
    ProcessSample end = sample_process(relay);
    // Must follow the last sample: once the relay has been reaped, its /proc entries are gone.
    stop_relay(relay);
    close(connection);
    close(master);

    double p50 = rtts.empty() ? 0 : percentile(rtts, 0.50);
    double p99 = rtts.empty() ? 0 : percentile(rtts, 0.99);
    std::printf("%s (%s): %.1f MiB serial->host, %.1f MiB host->serial, %d echoes of %zu bytes\n",
                options.label.c_str(), options.mode == Mode::websocket ? "WebSocket" : "raw TCP",
                double(options.serial_to_host_bytes) / double(kMiB),
                double(options.host_to_serial_bytes) / double(kMiB), options.pings, kEchoSize);
    std::printf("  serial->host  %8.1f MB/s  %6.2f CPU s/GiB", s2h.mbps, s2h.cpu_per_gib);
    if (options.mode == Mode::websocket && s2h_messages > 0) {
        std::printf("  (%.0f bytes per message)",
                    double(options.serial_to_host_bytes) / double(s2h_messages));
    }
    std::printf("\n  host->serial  %8.1f MB/s  %6.2f CPU s/GiB\n", h2s.mbps, h2s.cpu_per_gib);
    if (!rtts.empty()) {
        std::printf("  echo          p50 %.1f us  p99 %.1f us  max %.1f us\n", p50, p99,
                    double(rtts.back()) / 1000.0);
    }
    // A high-water mark over the relay's whole life, so it includes startup and the echoes, unlike
    // the figures on the next line.
    std::printf("  peak RSS      %.2f MiB\n", double(end.peak_rss_kib) / 1024.0);
    std::printf("  at the end    Pss %.2f MiB  Private_Dirty %.2f MiB\n",
                double(end.pss_kib) / 1024.0, double(end.private_dirty_kib) / 1024.0);
    // Repeats the figures as key=value pairs on a single line for scripts. Phases or echoes that
    // were skipped appear as 0.
    std::printf(
        "RESULT label=%s s2h_mbps=%.2f s2h_cpu=%.3f h2s_mbps=%.2f h2s_cpu=%.3f p50_us=%.1f "
        "p99_us=%.1f rss_kib=%" PRIu64 " pss_kib=%" PRIu64 " dirty_kib=%" PRIu64
        " s2h_messages=%" PRIu64 "\n",
        options.label.c_str(), s2h.mbps, s2h.cpu_per_gib, h2s.mbps, h2s.cpu_per_gib, p50, p99,
        end.peak_rss_kib, end.pss_kib, end.private_dirty_kib, s2h_messages);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The floor: the least a relay can do, blocking reads and full writes of up to 4096 bytes each way.

void write_all(int fd, const uint8_t* data, size_t size) {
    // Loops because write() may take only part of the data. The descriptors are blocking, so a
    // full peer makes it wait rather than return early.
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Ends the floor relay's process, which the harness sees as an exit with status 1.
            std::exit(1);
        }
        data += n;
        size -= size_t(n);
    }
}

int floor_relay(const char* pty, const char* port_text) {
    // The relay leads a session without a controlling terminal, so opening a terminal without
    // O_NOCTTY could make the pty its controlling one and tie signals to it.
    int serial = open(pty, O_RDWR | O_NOCTTY);
    if (serial < 0) {
        fail_os(std::string("open ") + pty);
    }
    termios raw{};
    tcgetattr(serial, &raw);
    cfmakeraw(&raw);
    tcsetattr(serial, TCSANOW, &raw);
    int socket_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(port_text)));
    // The slave must be open before this point. The harness closes its own copy once it has
    // accepted the connection, and with no holder left its next read of the master would fail.
    if (connect(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        fail_os("connect");
    }
    int one = 1;
    setsockopt(socket_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::array<uint8_t, 4096> buffer{};
    for (;;) {
        // Built anew on each pass with revents at 0, so when a signal interrupts poll the loop
        // below finds nothing to do.
        pollfd fds[2] = {{serial, POLLIN, 0}, {socket_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            fail_os("poll");
        }
        for (int side = 0; side < 2; ++side) {
            // Hang-ups and errors are let through as well: the read then returns 0 or fails, and
            // the relay ends with status 0.
            if (!(fds[side].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            ssize_t n = read(fds[side].fd, buffer.data(), buffer.size());
            if (n <= 0) {
                return 0;
            }
            // 1 - side selects the opposite descriptor. The single buffer is enough because each
            // block is written out in full before the next read.
            write_all(fds[1 - side].fd, buffer.data(), size_t(n));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Matches the command that --floor builds: program name, this word, pty path and port. Any
    // other argument list goes to the option parser, and the process acts as the harness.
    if (argc == 4 && std::string_view(argv[1]) == "--floor-relay") {
        return floor_relay(argv[2], argv[3]);
    }
    return run(parse_options(argc, argv));
}
