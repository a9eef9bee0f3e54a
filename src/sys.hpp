#pragma once

namespace korvex::sys {}
