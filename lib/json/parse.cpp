// Reading JSON with Go's syntax rules.
//
// A byte-at-a-time check mirrors Go's scanner and reports where the input went
// wrong ("line 3, column 7: expected ':' after a key, found '}'") without
// quoting what it holds: the text may be a secret. nlohmann then builds the
// value from input that is known to be well formed.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "lib/json/json.h"
#include "lib/task/context.h"
#include "lib/text/utf8.h"

namespace korvel::json {
namespace {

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

// The scanner's input: a byte, or kEnd after the last one.
using Input = int;
constexpr Input kEnd = -1;

bool IsSpace(Input c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(Input c) { return c >= '0' && c <= '9'; }
bool IsHex(Input c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsLetter(Input c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// What the scanner found, named by its class: letters, digits and bytes of
// other scripts may be part of a secret; punctuation is the document's own.
std::string Found(Input c) {
  if (c == kEnd) return "the end of the input";
  if (c >= 0x80) return "a non-ASCII character";
  if (c < 0x20 || c == 0x7f) return "a control character";
  if (c == ' ') return "a space";
  if (IsLetter(c)) return "a letter";
  if (IsDigit(c)) return "a digit";
  if (c == '\'') return "\"'\"";
  return "'" + std::string(1, static_cast<char>(c)) + "'";
}

// Where a byte sits, as an editor counts: lines from 1, columns in characters from 1.
struct Position {
  std::size_t line = 1;
  std::size_t column = 1;

  void Advance(char c) {
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++column;
    }
  }
};

std::string At(const Position& at, std::string_view what) {
  return "line " + std::to_string(at.line) + ", column " + std::to_string(at.column) + ": " + std::string(what);
}

class Scanner {
 public:
  // Feeds one byte; false once an error was found.
  bool Step(char c) {
    Dispatch(static_cast<unsigned char>(c));
    position_.Advance(c);
    return error_.empty();
  }

  // Ends the input: completes a trailing number, or reports the value as cut short.
  bool End() {
    if (error_.empty()) Dispatch(kEnd);
    return error_.empty();
  }

  const std::string& Error() const { return error_; }

 private:
  void Fail(Input c, std::string_view expected) {
    error_ = At(position_, "expected " + std::string(expected) + ", found " + Found(c));
  }

  void Push(ParseState parse, State next) {
    stack_.push_back(parse);
    if (stack_.size() > kMaxNestingDepth) {
      error_ = At(position_, "expected at most " + std::to_string(kMaxNestingDepth) + " levels of nesting, found more");
      return;
    }
    state_ = next;
  }

  void Pop() {
    stack_.pop_back();
    if (stack_.empty()) {
      state_ = State::kEndTop;
    } else {
      state_ = State::kEndValue;
    }
  }

  void BeginValue(Input c) {
    if (IsSpace(c)) return;
    switch (c) {
      case '{': Push(ParseState::kObjectKey, State::kBeginStringOrEmpty); return;
      case '[': Push(ParseState::kArrayValue, State::kBeginValueOrEmpty); return;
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
    Fail(c, "a value");
  }

  void BeginString(Input c) {
    if (IsSpace(c)) return;
    if (c == '"') {
      state_ = State::kInString;
      return;
    }
    Fail(c, "a string key");
  }

  void EndValue(Input c) {
    if (stack_.empty()) {
      state_ = State::kEndTop;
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
        Fail(c, "':' after a key");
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
        Fail(c, "',' or '}' after an object member");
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
        Fail(c, "',' or ']' after an array element");
        return;
    }
  }

  void EndTop(Input c) {
    if (c != kEnd && !IsSpace(c)) Fail(c, "the end of the input");
  }

  void Literal(Input c, char expected, State next, std::string_view context) {
    if (c == expected) {
      state_ = next;
      return;
    }
    Fail(c, context);
  }

  void Dispatch(Input c) {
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
        } else if (c == kEnd) {
          Fail(c, "the rest of a string");
        } else if (c < 0x20) {
          Fail(c, "a string character");
        }
        return;
      case State::kInStringEsc:
        switch (c) {
          case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
            state_ = State::kInString;
            return;
          case 'u': state_ = State::kInStringEscU; return;
          default: Fail(c, "an escape code after '\\'"); return;
        }
      case State::kInStringEscU:
      case State::kInStringEscU1:
      case State::kInStringEscU12:
      case State::kInStringEscU123:
        if (!IsHex(c)) {
          Fail(c, "a hexadecimal digit");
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
          Fail(c, "a digit");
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
        Fail(c, "a digit after the decimal point");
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
        Fail(c, "a digit in the exponent");
        return;
      case State::kE0:
        if (IsDigit(c)) return;
        EndValue(c);
        return;
      case State::kT: Literal(c, 'r', State::kTr, "the literal true"); return;
      case State::kTr: Literal(c, 'u', State::kTru, "the literal true"); return;
      case State::kTru: Literal(c, 'e', State::kEndValue, "the literal true"); return;
      case State::kF: Literal(c, 'a', State::kFa, "the literal false"); return;
      case State::kFa: Literal(c, 'l', State::kFal, "the literal false"); return;
      case State::kFal: Literal(c, 's', State::kFals, "the literal false"); return;
      case State::kFals: Literal(c, 'e', State::kEndValue, "the literal false"); return;
      case State::kN: Literal(c, 'u', State::kNu, "the literal null"); return;
      case State::kNu: Literal(c, 'l', State::kNul, "the literal null"); return;
      case State::kNul: Literal(c, 'l', State::kEndValue, "the literal null"); return;
    }
  }

  State state_ = State::kBeginValue;
  std::vector<ParseState> stack_;
  Position position_;
  std::string error_;
};

constexpr std::string_view kNumberOutOfRange =
    "expected a number within the range of a double, found a number out of range";

bool IsUEscape(std::string_view text, std::size_t i) {
  return i + 6 <= text.size() && text[i] == '\\' && text[i + 1] == 'u';
}

// The code unit of the \uXXXX escape at i; the scanner has checked its digits.
char32_t EscapedUnit(std::string_view text, std::size_t i) {
  char32_t unit = 0;
  for (char c : text.substr(i + 2, 4)) {
    unit = unit * 16 + static_cast<char32_t>(IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return unit;
}

bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Asks the context whether to go on, once every kEvery steps: bytes of the
// input or values built. Without a context it never stops.
class Checkpoint {
 public:
  explicit Checkpoint(const task::Context* ctx) : ctx_(ctx) {}

  // Whether to stop, having come `done` steps this far.
  bool Stop(std::size_t done) {
    if (ctx_ == nullptr || done < next_) return false;
    next_ = done + kEvery;
    return ctx_->Done();
  }

 private:
  static constexpr std::size_t kEvery = 64 * 1024;
  const task::Context* ctx_;
  std::size_t next_ = kEvery;
};

// A number beyond a double's range, by its place among the document's numbers.
struct Overflow {
  std::size_t index;
  bool negative;
};

struct Prepared {
  std::string text;
  std::vector<Overflow> overflows;
};

// Readies well-formed text for nlohmann, which would refuse it with an
// exception quoting the input: the escape of a lone surrogate becomes \ufffd
// (Go decodes it to U+FFFD), and a number beyond a double's range becomes 0,
// noted to be put back as an infinity. Nothing once the checkpoint stops it.
std::optional<Prepared> Prepare(std::string_view text, Checkpoint& checkpoint) {
  Prepared out;
  out.text.reserve(text.size());
  std::size_t numbers = 0;
  std::size_t i = 0;
  bool in_string = false;
  while (i < text.size()) {
    if (checkpoint.Stop(i)) return std::nullopt;
    const char c = text[i];
    if (in_string && c == '\\') {
      std::size_t n = 2;
      if (IsUEscape(text, i)) {
        const char32_t unit = EscapedUnit(text, i);
        if (IsHighSurrogate(unit) && IsUEscape(text, i + 6) && IsLowSurrogate(EscapedUnit(text, i + 6))) {
          n = 12;
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
          out.text += "\\ufffd";
          i += 6;
          continue;
        } else {
          n = 6;
        }
      }
      out.text += text.substr(i, n);
      i += n;
      continue;
    }
    if (c == '"') {
      in_string = !in_string;
    } else if (!in_string && (c == '-' || IsDigit(c))) {
      const std::size_t end = std::min(text.find_first_not_of("0123456789+-.eE", i), text.size());
      const std::string number(text.substr(i, end - i));
      if (std::isinf(std::strtod(number.c_str(), nullptr))) {
        out.overflows.push_back({numbers, c == '-'});
        out.text += '0';
      } else {
        out.text += number;
      }
      ++numbers;
      i = end;
      continue;
    }
    out.text += c;
    ++i;
  }
  return out;
}

// text::ToValidUtf8 a piece at a time, each cut before an ASCII byte, which
// no character spans. Nothing once the checkpoint stops it.
std::optional<std::string> ValidUtf8(std::string_view input, Checkpoint& checkpoint) {
  constexpr std::size_t kPiece = 64 * 1024;
  std::string out;
  out.reserve(input.size());
  std::size_t begin = 0;
  while (begin < input.size()) {
    std::size_t end = std::min(input.size(), begin + kPiece);
    while (end < input.size() && static_cast<unsigned char>(input[end]) >= 0x80) ++end;
    out += text::ToValidUtf8(input.substr(begin, end - begin));
    begin = end;
    if (checkpoint.Stop(begin)) return std::nullopt;
  }
  return out;
}

// nlohmann's own builder of the value, fed by its SAX parser, with the
// checkpoint asked as values come. Go refuses a number beyond a double only
// where it is decoded, so one in a member nobody reads never fails the
// document: it is kept as an infinity of its sign, which every decoder
// refuses as out of range. Not nlohmann's callback parser: at the end of
// every object it walks the enclosing object's members for a discarded one,
// which makes a wide object of objects quadratic.
template <class Value>
class Builder {
 public:
  using number_integer_t = typename Value::number_integer_t;
  using number_unsigned_t = typename Value::number_unsigned_t;
  using number_float_t = typename Value::number_float_t;
  using string_t = typename Value::string_t;
  using binary_t = typename Value::binary_t;

  Builder(Value& result, const Prepared& prepared, Checkpoint& checkpoint)
      : dom_(result, /*allow_exceptions_=*/true),
        next_(prepared.overflows.begin()),
        end_(prepared.overflows.end()),
        checkpoint_(checkpoint) {}

  bool null() { return Going() && dom_.null(); }
  bool boolean(bool value) { return Going() && dom_.boolean(value); }
  bool number_integer(number_integer_t value) { return Going() && (Overflowed() || dom_.number_integer(value)); }
  bool number_unsigned(number_unsigned_t value) { return Going() && (Overflowed() || dom_.number_unsigned(value)); }
  bool number_float(number_float_t value, const string_t& text) {
    return Going() && (Overflowed() || dom_.number_float(value, text));
  }
  bool string(string_t& value) { return Going() && dom_.string(value); }
  bool binary(binary_t& value) { return Going() && dom_.binary(value); }
  bool start_object(std::size_t size) { return Going() && dom_.start_object(size); }
  bool key(string_t& value) { return dom_.key(value); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t size) { return Going() && dom_.start_array(size); }
  bool end_array() { return dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& last_token, const Exception& error) {
    return dom_.parse_error(position, last_token, error);
  }

 private:
  bool Going() { return !checkpoint_.Stop(++values_); }

  // Puts the infinity back in place of the number Prepare wrote for it.
  bool Overflowed() {
    const std::size_t index = numbers_++;
    if (next_ == end_ || next_->index != index) return false;
    const bool negative = (next_++)->negative;
    const number_float_t infinity = std::numeric_limits<number_float_t>::infinity();
    return dom_.number_float(negative ? -infinity : infinity, string_t());
  }

  nlohmann::detail::json_sax_dom_parser<Value> dom_;
  std::vector<Overflow>::const_iterator next_;
  std::vector<Overflow>::const_iterator end_;
  Checkpoint& checkpoint_;
  std::size_t values_ = 0;
  std::size_t numbers_ = 0;
};

template <class Value>
Result<Value> ParseStopping(std::string_view input, const task::Context* ctx) {
  // Only a checkpoint with a context stops; the optimiser cannot tell, so
  // the cause is never read through a null context.
  const auto cause = [ctx] {
    return ctx != nullptr ? ctx->ErrOrCancelled() : Error("cancelled", ErrorCode::kCancelled);
  };
  Checkpoint checkpoint(ctx);
  Scanner scanner;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (checkpoint.Stop(i)) return Fail(cause());
    if (!scanner.Step(input[i])) return Fail(MakeError(scanner.Error()));
  }
  if (!scanner.End()) return Fail(MakeError(scanner.Error()));

  // Go decodes each invalid byte in a string as U+FFFD; outside strings the
  // scanner has already refused every byte above 0x7F.
  Checkpoint converting(ctx);
  const std::optional<std::string> valid = ValidUtf8(input, converting);
  if (!valid) return Fail(cause());
  Checkpoint preparing(ctx);
  const std::optional<Prepared> prepared = Prepare(*valid, preparing);
  if (!prepared) return Fail(cause());
  try {
    if (prepared->overflows.empty() && ctx == nullptr) return Value::parse(prepared->text);
    Checkpoint building(ctx);
    Value value;
    Builder<Value> builder(value, *prepared, building);
    // Only the checkpoint ends it early; nlohmann throws on what it refuses.
    if (!Value::sax_parse(prepared->text, &builder)) return Fail(cause());
    return value;
  } catch (const nlohmann::json::exception&) {
    // Only a number strtod read otherwise (another locale's decimal point) is
    // left to refuse; nlohmann's text would quote it.
    return Fail(MakeError(std::string(kNumberOutOfRange)));
  }
}

}  // namespace

template <class Value>
Result<Value> Parse(std::string_view input) {
  return ParseStopping<Value>(input, nullptr);
}

Result<OrderedJson> Parse(std::string_view input, const task::Context& ctx) {
  return ParseStopping<OrderedJson>(input, &ctx);
}

template Result<OrderedJson> Parse<OrderedJson>(std::string_view input);
template Result<Json> Parse<Json>(std::string_view input);

}  // namespace korvel::json
