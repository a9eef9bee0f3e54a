#pragma once

namespace korvex::cli {

// Alphanumeric in Unicode: the Alphabetic property, or general category Nd, Nl or No.
bool is_alphanumeric(char32_t scalar);

}  // namespace korvex::cli
