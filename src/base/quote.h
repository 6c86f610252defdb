// Double-quoted, escaped rendering of a text for messages (the %q form).
#pragma once

#include <string>
#include <string_view>

namespace imgbatch {

// True for letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintable(char32_t c);

// The text in double quotes; '"' and '\' get a backslash, \a \b \f \n \r \t \v stand for their
// controls, other controls and bytes outside valid UTF-8 become \xNN, other non-printable
// characters \uNNNN or \UNNNNNNNN.
std::string quote(std::string_view text);

}  // namespace imgbatch
