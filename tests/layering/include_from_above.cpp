// The WebSocket protocol's rules may not reach up into the connection's I/O.
#include "ws/connection.hpp"
