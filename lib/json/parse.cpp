// Reading JSON with the syntax errors Go's encoding/json reports.
//
// A byte-at-a-time check mirrors Go's scanner, so a malformed file gives the
// same message ("invalid character '}' after object key"); nlohmann then builds
// the value from input that is known to be well formed.
#include <vector>

#include "lib/json/json.h"
#include "lib/text/quote.h"
#include "lib/text/utf8.h"

namespace korvel::json {
namespace {

constexpr std::size_t kMaxNestingDepth = 10000;

enum class State {
  kBeginValueOrEmpty,
  kBeginValue,
  kBeginStringOrEmpty,
  kBeginString,
  kEndValue,
  kEndTop,
  kInString,
  kInStringEsc,
  kInStringEscU,
  kInStringEscU1,
  kInStringEscU12,
  kInStringEscU123,
  kNeg,
  k1,
  k0,
  kDot,
  kDot0,
  kE,
  kESign,
  kE0,
  kT,
  kTr,
  kTru,
  kF,
  kFa,
  kFal,
  kFals,
  kN,
  kNu,
  kNul,
};

enum class ParseState { kObjectKey, kObjectValue, kArrayValue };

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Go quotes the offending byte as a character: '\'' and '"' as themselves in
// single quotes, else strconv.Quote of the byte taken as a code point.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string rune;
  text::AppendRune(rune, c);
  std::string quoted = text::Quote(rune);
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

class Scanner {
 public:
  // Feeds one byte; false once an error was found.
  bool Step(char c) {
    Dispatch(c);
    return error_.empty();
  }

  // Ends the input: completes a trailing number, or reports the value as cut short.
  bool Eof() {
    if (!error_.empty()) return false;
    if (end_top_) return true;
    Dispatch(' ');
    if (end_top_) return true;
    if (error_.empty()) error_ = "unexpected end of JSON input";
    return false;
  }

  const std::string& Error() const { return error_; }

 private:
  void Fail(char c, std::string_view context) {
    error_ = "invalid character " + QuoteChar(static_cast<unsigned char>(c)) + " " + std::string(context);
  }

  void Push(char c, ParseState parse, State next) {
    stack_.push_back(parse);
    if (stack_.size() > kMaxNestingDepth) {
      Fail(c, "exceeded max depth");
      return;
    }
    state_ = next;
  }

  void Pop() {
    stack_.pop_back();
    if (stack_.empty()) {
      state_ = State::kEndTop;
      end_top_ = true;
    } else {
      state_ = State::kEndValue;
    }
  }

  void BeginValue(char c) {
    if (IsSpace(c)) return;
    switch (c) {
      case '{': Push(c, ParseState::kObjectKey, State::kBeginStringOrEmpty); return;
      case '[': Push(c, ParseState::kArrayValue, State::kBeginValueOrEmpty); return;
      case '"': state_ = State::kInString; return;
      case '-': state_ = State::kNeg; return;
      case '0': state_ = State::k0; return;
      case 't': state_ = State::kT; return;
      case 'f': state_ = State::kF; return;
      case 'n': state_ = State::kN; return;
      default: break;
    }
    if (c >= '1' && c <= '9') {
      state_ = State::k1;
      return;
    }
    Fail(c, "looking for beginning of value");
  }

  void BeginString(char c) {
    if (IsSpace(c)) return;
    if (c == '"') {
      state_ = State::kInString;
      return;
    }
    Fail(c, "looking for beginning of object key string");
  }

  void EndValue(char c) {
    if (stack_.empty()) {
      state_ = State::kEndTop;
      end_top_ = true;
      EndTop(c);
      return;
    }
    if (IsSpace(c)) {
      state_ = State::kEndValue;
      return;
    }
    switch (stack_.back()) {
      case ParseState::kObjectKey:
        if (c == ':') {
          stack_.back() = ParseState::kObjectValue;
          state_ = State::kBeginValue;
          return;
        }
        Fail(c, "after object key");
        return;
      case ParseState::kObjectValue:
        if (c == ',') {
          stack_.back() = ParseState::kObjectKey;
          state_ = State::kBeginString;
          return;
        }
        if (c == '}') {
          Pop();
          return;
        }
        Fail(c, "after object key:value pair");
        return;
      case ParseState::kArrayValue:
        if (c == ',') {
          state_ = State::kBeginValue;
          return;
        }
        if (c == ']') {
          Pop();
          return;
        }
        Fail(c, "after array element");
        return;
    }
  }

  void EndTop(char c) {
    if (!IsSpace(c)) Fail(c, "after top-level value");
  }

  void Literal(char c, char expected, State next, std::string_view context) {
    if (c == expected) {
      state_ = next;
      return;
    }
    Fail(c, context);
  }

  void Dispatch(char c) {
    switch (state_) {
      case State::kBeginValueOrEmpty:
        if (IsSpace(c)) return;
        if (c == ']') {
          EndValue(c);
          return;
        }
        BeginValue(c);
        return;
      case State::kBeginValue: BeginValue(c); return;
      case State::kBeginStringOrEmpty:
        if (IsSpace(c)) return;
        if (c == '}') {
          stack_.back() = ParseState::kObjectValue;
          EndValue(c);
          return;
        }
        BeginString(c);
        return;
      case State::kBeginString: BeginString(c); return;
      case State::kEndValue: EndValue(c); return;
      case State::kEndTop: EndTop(c); return;
      case State::kInString:
        if (c == '"') {
          state_ = State::kEndValue;
        } else if (c == '\\') {
          state_ = State::kInStringEsc;
        } else if (static_cast<unsigned char>(c) < 0x20) {
          Fail(c, "in string literal");
        }
        return;
      case State::kInStringEsc:
        switch (c) {
          case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
            state_ = State::kInString;
            return;
          case 'u': state_ = State::kInStringEscU; return;
          default: Fail(c, "in string escape code"); return;
        }
      case State::kInStringEscU:
      case State::kInStringEscU1:
      case State::kInStringEscU12:
      case State::kInStringEscU123:
        if (!IsHex(c)) {
          Fail(c, "in \\u hexadecimal character escape");
          return;
        }
        state_ = state_ == State::kInStringEscU123 ? State::kInString
                                                    : static_cast<State>(static_cast<int>(state_) + 1);
        return;
      case State::kNeg:
        if (c == '0') {
          state_ = State::k0;
        } else if (c >= '1' && c <= '9') {
          state_ = State::k1;
        } else {
          Fail(c, "in numeric literal");
        }
        return;
      case State::k1:
        if (IsDigit(c)) return;
        [[fallthrough]];
      case State::k0:
        if (c == '.') {
          state_ = State::kDot;
        } else if (c == 'e' || c == 'E') {
          state_ = State::kE;
        } else {
          EndValue(c);
        }
        return;
      case State::kDot:
        if (IsDigit(c)) {
          state_ = State::kDot0;
          return;
        }
        Fail(c, "after decimal point in numeric literal");
        return;
      case State::kDot0:
        if (IsDigit(c)) return;
        if (c == 'e' || c == 'E') {
          state_ = State::kE;
          return;
        }
        EndValue(c);
        return;
      case State::kE:
        if (c == '+' || c == '-') {
          state_ = State::kESign;
          return;
        }
        [[fallthrough]];
      case State::kESign:
        if (IsDigit(c)) {
          state_ = State::kE0;
          return;
        }
        Fail(c, "in exponent of numeric literal");
        return;
      case State::kE0:
        if (IsDigit(c)) return;
        EndValue(c);
        return;
      case State::kT: Literal(c, 'r', State::kTr, "in literal true (expecting 'r')"); return;
      case State::kTr: Literal(c, 'u', State::kTru, "in literal true (expecting 'u')"); return;
      case State::kTru: Literal(c, 'e', State::kEndValue, "in literal true (expecting 'e')"); return;
      case State::kF: Literal(c, 'a', State::kFa, "in literal false (expecting 'a')"); return;
      case State::kFa: Literal(c, 'l', State::kFal, "in literal false (expecting 'l')"); return;
      case State::kFal: Literal(c, 's', State::kFals, "in literal false (expecting 's')"); return;
      case State::kFals: Literal(c, 'e', State::kEndValue, "in literal false (expecting 'e')"); return;
      case State::kN: Literal(c, 'u', State::kNu, "in literal null (expecting 'u')"); return;
      case State::kNu: Literal(c, 'l', State::kNul, "in literal null (expecting 'l')"); return;
      case State::kNul: Literal(c, 'l', State::kEndValue, "in literal null (expecting 'l')"); return;
    }
  }

  State state_ = State::kBeginValue;
  std::vector<ParseState> stack_;
  bool end_top_ = false;
  std::string error_;
};

}  // namespace

template <class Value>
Result<Value> Parse(std::string_view input) {
  Scanner scanner;
  for (char c : input) {
    if (!scanner.Step(c)) return Fail(MakeError(scanner.Error()));
  }
  if (!scanner.Eof()) return Fail(MakeError(scanner.Error()));

  // Go decodes each invalid byte in a string as U+FFFD; outside strings the
  // scanner has already refused every byte above 0x7F.
  const std::string valid = text::ToValidUtf8(input);
  try {
    return Value::parse(valid);
  } catch (const nlohmann::json::exception& e) {
    // Well formed to Go, refused by nlohmann: an escaped lone surrogate or a
    // number out of the double range. Its text starts with "[json.exception...] ".
    std::string_view what = e.what();
    if (std::size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    return Fail(MakeError(std::string(what)));
  }
}

template Result<OrderedJson> Parse<OrderedJson>(std::string_view input);
template Result<Json> Parse<Json>(std::string_view input);

}  // namespace korvel::json
