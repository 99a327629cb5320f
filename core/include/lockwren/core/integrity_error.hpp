#pragma once
// IntegrityError: the integrity kind of the client's error, for the one core
// operation that reports in the client's terms (sealing a content link). It
// carries its whole Dutch text; the client turns it into its own error's
// integrity kind unchanged.
#include <ostream>
#include <string>

namespace lockwren::core {

struct IntegrityError {
  std::string text;
  friend bool operator==(const IntegrityError&, const IntegrityError&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const IntegrityError& error) { return out << error.text; }

}  // namespace lockwren::core
