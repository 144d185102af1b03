// Keys as the terminal sends them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel::term {

enum class KeyType {
  kRunes,  // printable text in Key::text
  kEnter,
  kEscape,
  kCtrlC,
  kBackspace,
  kDelete,
  kTab,
  kUp,
  kDown,
  kLeft,
  kRight,
  kHome,
  kEnd,
  kCtrlA,
  kCtrlE,
  kCtrlU,
  kCtrlW,
  kOther,
};

struct Key {
  KeyType type = KeyType::kOther;
  std::string text;  // UTF-8, for kRunes
  bool operator==(const Key&) const = default;
};

// Splits terminal input into keys. Bytes of an incomplete sequence at the end
// stay in `pending` for the next call; a lone ESC is a key only when the
// caller says no more bytes came (flush).
class KeyDecoder {
 public:
  std::vector<Key> Feed(std::string_view bytes);
  // Turns what is pending into keys (a lone ESC becomes kEscape).
  std::vector<Key> Flush();
  bool HasPending() const { return !pending_.empty(); }

 private:
  std::vector<Key> Decode(bool flush);
  std::string pending_;
};

}  // namespace korvel::term
