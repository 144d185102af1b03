/*
 * Turns raw terminal bytes into keys. Feed and Flush both run Decode over pending_, which walks
 * the buffer once and finally erases the part it consumed. A cut-off escape sequence or UTF-8
 * character stops the walk under Feed and waits for more bytes; under Flush it becomes a key, so
 * the buffer ends empty.
 */
#include "lib/term/keys.h"

namespace korvel::term {
namespace {

// Length of the UTF-8 sequence that starts with b, 1 for stray bytes.
size_t RuneLength(unsigned char b) {
  // The leading bits give the length: 中 starts with 0xE4, and 0xE4 & 0xF0 is 0xE0, hence 3. A
  // continuation byte such as 0xB8 matches no pattern and counts as 1, so decoding still moves on.
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

Key Simple(KeyType type) { return Key{type, ""}; }

}  // namespace

std::vector<Key> KeyDecoder::Feed(std::string_view bytes) {
  pending_.append(bytes);
  return Decode(false);
}

std::vector<Key> KeyDecoder::Flush() { return Decode(true); }

std::vector<Key> KeyDecoder::Decode(bool flush) {
  std::vector<Key> keys;
  size_t i = 0;
  // Neighbouring characters join into one key, but only within a call, since keys starts empty
  // each time.
  auto push_rune = [&](std::string_view rune) {
    if (!keys.empty() && keys.back().type == KeyType::kRunes) {
      keys.back().text += rune;
    } else {
      keys.push_back(Key{KeyType::kRunes, std::string(rune)});
    }
  };
  while (i < pending_.size()) {
    unsigned char c = static_cast<unsigned char>(pending_[i]);
    if (c == 0x1b) {
      if (i + 1 >= pending_.size()) {
        if (!flush) break;
        keys.push_back(Simple(KeyType::kEscape));
        ++i;
        continue;
      }
      char next = pending_[i + 1];
      // ESC before any other byte is a key of its own, and that byte is decoded in the next round.
      if (next != '[' && next != 'O') {
        keys.push_back(Simple(KeyType::kEscape));
        ++i;
        continue;
      }
      // CSI or SS3: parameters, then one final byte in @..~.
      size_t j = i + 2;
      while (j < pending_.size() && !(pending_[j] >= '@' && pending_[j] <= '~')) ++j;
      // No final byte yet, as in ESC [ 3. Feed keeps everything from the ESC on, since i has not
      // moved; Flush gives one kEscape and drops the rest.
      if (j >= pending_.size()) {
        if (!flush) break;
        keys.push_back(Simple(KeyType::kEscape));
        i = pending_.size();
        continue;
      }
      // For ESC [ 3 ~ at i = 0, j is 3 and the length 3 - 0 - 2 = 1, so params is "3". The view
      // stays valid because pending_ changes only after the loop.
      std::string_view params(pending_.data() + i + 2, j - i - 2);
      char final = pending_[j];
      KeyType type = KeyType::kOther;
      // Parameters matter only for ~, so ESC [ 1 ; 5 A is kUp too. An unknown sequence is consumed
      // whole as kOther, which keeps its bytes out of the text.
      switch (final) {
        case 'A': type = KeyType::kUp; break;
        case 'B': type = KeyType::kDown; break;
        case 'C': type = KeyType::kRight; break;
        case 'D': type = KeyType::kLeft; break;
        case 'H': type = KeyType::kHome; break;
        case 'F': type = KeyType::kEnd; break;
        case '~':
          if (params == "3") type = KeyType::kDelete;
          if (params == "1" || params == "7") type = KeyType::kHome;
          if (params == "4" || params == "8") type = KeyType::kEnd;
          break;
        default: break;
      }
      keys.push_back(Simple(type));
      i = j + 1;
      continue;
    }
    if (c == '\r' || c == '\n') {
      keys.push_back(Simple(KeyType::kEnter));
    } else if (c == 0x03) {
      keys.push_back(Simple(KeyType::kCtrlC));
    } else if (c == 0x7f || c == 0x08) {
      keys.push_back(Simple(KeyType::kBackspace));
    } else if (c == '\t') {
      keys.push_back(Simple(KeyType::kTab));
    } else if (c == 0x01) {
      keys.push_back(Simple(KeyType::kCtrlA));
    } else if (c == 0x05) {
      keys.push_back(Simple(KeyType::kCtrlE));
    } else if (c == 0x15) {
      keys.push_back(Simple(KeyType::kCtrlU));
    } else if (c == 0x17) {
      keys.push_back(Simple(KeyType::kCtrlW));
    } else if (c < 0x20) {
      keys.push_back(Simple(KeyType::kOther));
    } else {
      size_t n = RuneLength(c);
      // Under Flush a cut-off character is taken with the bytes there are, so that text need not
      // be whole UTF-8.
      if (i + n > pending_.size()) {
        if (!flush) break;
        n = pending_.size() - i;
      }
      push_rune(std::string_view(pending_.data() + i, n));
      i += n;
      continue;
    }
    ++i;
  }
  // i is now the start of the incomplete sequence, or the buffer's size if there is none.
  pending_.erase(0, i);
  return keys;
}

}  // namespace korvel::term
