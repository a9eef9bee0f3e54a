#pragma once

namespace korvex::session {

// What a failed session was doing when it failed, so that what the operator reads can name the
// serial port or the host; the error's own text often names neither.
enum class FailureStage {
    // Opening, reading or writing the serial port.
    serial,
    // Connecting to the host, the hello, or the connection during the relay.
    host,
    // Reading the secret credential, whose error names the file.
    credential,
};

}  // namespace korvex::session
