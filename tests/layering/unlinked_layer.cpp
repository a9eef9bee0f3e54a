// A layer sees only the layers it links: this one links the error value alone.
#include "session/relay_rules.hpp"
