// A header of a layer this one links.
#include "ws/frame.hpp"
