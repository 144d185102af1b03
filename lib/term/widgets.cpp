/*
 * Builds the text, yes/no and list prompts on the update loop. Each model changes its state on key
 * messages, ignores other kinds, and returns a quit command on Enter or abort; the loop then draws
 * it once more, which is when done_ switches the view to its closing form. RunPrompt turns
 * cancellation and abort into errors, so the public functions read the answer only after a real
 * confirmation.
 */
#include "lib/term/widgets.h"

#include <algorithm>

#include "lib/term/program.h"
#include "lib/text/utf8.h"

namespace korvel::term {
namespace {

// On 16-colour terminals index 212 becomes 15: its cube levels are 5, 2 and 4, so all three
// channels are on and bright.
const Style kTitle{.bold = true, .foreground = Color::Ansi256(212)};
const Style kDim{.faint = true};
const Style kSelected{.bold = true, .foreground = Color::Ansi256(212)};

// Splits text into one string per rune, so that cursor positions and deletions count characters
// instead of bytes.
std::vector<std::string> SplitRunes(std::string_view text) {
  std::vector<std::string> runes;
  while (!text.empty()) {
    auto r = text::DecodeRune(text);
    // Taking at least one byte guarantees progress even if the decoder reports size 0.
    size_t n = std::max<size_t>(1, r.size);
    runes.emplace_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return runes;
}

// Joins the runes in [from, to). A start past the end gives an empty string, which
// InputModel::View relies on when the cursor is at the end.
std::string Join(const std::vector<std::string>& runes, size_t from = 0, size_t to = std::string::npos) {
  std::string out;
  for (size_t i = from; i < runes.size() && i < to; ++i) out += runes[i];
  return out;
}

// Lowers ASCII letters only; the bytes of multi-byte UTF-8 characters are outside A-Z and stay as
// they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Shared ending of every prompt: aborted, or answered.
class PromptModel : public Model {
 public:
  explicit PromptModel(ColorMode mode) : mode_(mode) {}
  bool aborted() const { return aborted_; }

 protected:
  Cmd Abort() {
    // RunPrompt reads this flag after the loop to tell an abort from an answer, since both quit
    // the same way.
    aborted_ = true;
    done_ = true;
    return Cmd::Quit();
  }
  Cmd Done() {
    done_ = true;
    return Cmd::Quit();
  }
  std::string Title(const std::string& title) const { return kTitle.Render(title, mode_); }

  ColorMode mode_;
  // Set by Done and Abort, but not when the context ends the program, so in that case the last
  // frame keeps its editing form.
  bool done_ = false;
  bool aborted_ = false;
};

// A one-line editor. The cursor lies between 0 and runes_.size(), where the upper end means after
// the last rune.
class InputModel : public PromptModel {
 public:
  InputModel(const InputOptions& options, ColorMode mode)
      : PromptModel(mode), options_(options), runes_(SplitRunes(options.value)), cursor_(runes_.size()) {}

  Cmd Init() override { return Cmd::None(); }

  Cmd Update(const Msg& msg) override {
    if (msg.kind != Msg::Kind::kKey) return Cmd::None();
    const Key& key = msg.key;
    switch (key.type) {
      case KeyType::kEscape:
      case KeyType::kCtrlC: return Abort();
      case KeyType::kEnter: return Done();
      case KeyType::kRunes: {
        auto added = SplitRunes(key.text);
        // One message may hold several runes. They go in before the cursor, which then moves past
        // them: "xz" with the cursor at 1 and "y" typed gives "xyz" and cursor 2.
        runes_.insert(runes_.begin() + static_cast<long>(cursor_), added.begin(), added.end());
        cursor_ += added.size();
        break;
      }
      case KeyType::kBackspace:
        if (cursor_ > 0) runes_.erase(runes_.begin() + static_cast<long>(--cursor_));
        break;
      case KeyType::kDelete:
        if (cursor_ < runes_.size()) runes_.erase(runes_.begin() + static_cast<long>(cursor_));
        break;
      case KeyType::kLeft: cursor_ = cursor_ > 0 ? cursor_ - 1 : 0; break;
      case KeyType::kRight: cursor_ = std::min(cursor_ + 1, runes_.size()); break;
      case KeyType::kHome:
      case KeyType::kCtrlA: cursor_ = 0; break;
      case KeyType::kEnd:
      case KeyType::kCtrlE: cursor_ = runes_.size(); break;
      case KeyType::kCtrlU:
        runes_.erase(runes_.begin(), runes_.begin() + static_cast<long>(cursor_));
        cursor_ = 0;
        break;
      case KeyType::kCtrlW: {
        // Skips blanks to the left, then the word before them. For "foo bar  " with the cursor at
        // 9, start goes to 7 and then 4, leaving "foo ".
        size_t start = cursor_;
        while (start > 0 && runes_[start - 1] == " ") --start;
        while (start > 0 && runes_[start - 1] != " ") --start;
        runes_.erase(runes_.begin() + static_cast<long>(start), runes_.begin() + static_cast<long>(cursor_));
        cursor_ = start;
        break;
      }
      default: break;
    }
    return Cmd::None();
  }

  std::string View() const override {
    std::string line = "> ";
    if (done_) {
      // The closing frame shows the text without a cursor. Empty input stays empty here and in
      // value(); the placeholder is never used as the answer.
      line += Join(runes_);
    } else if (runes_.empty() && !options_.placeholder.empty()) {
      line += mode_ == ColorMode::kNone ? options_.placeholder : kDim.Render(options_.placeholder, mode_);
    } else {
      line += Join(runes_, 0, cursor_);
      // The terminal's own cursor is hidden while the program runs, so the rune under the cursor
      // is drawn inverted, or a blank at the end of the text. Without colour no cursor is shown.
      std::string under = cursor_ < runes_.size() ? runes_[cursor_] : " ";
      line += mode_ == ColorMode::kNone ? under : "\x1b[7m" + under + "\x1b[0m";
      line += Join(runes_, cursor_ + 1);
    }
    return Title(options_.title) + "\n" + line + "\n";
  }

  std::string value() const { return Join(runes_); }

 private:
  InputOptions options_;
  std::vector<std::string> runes_;
  size_t cursor_;
};

// A yes/no choice that starts at the preset. Arrows and Tab flip it, h and l set it, and y and n
// set it and finish at once.
class ConfirmModel : public PromptModel {
 public:
  ConfirmModel(const ConfirmOptions& options, ColorMode mode)
      : PromptModel(mode), options_(options), answer_(options.preset) {}

  Cmd Init() override { return Cmd::None(); }

  Cmd Update(const Msg& msg) override {
    if (msg.kind != Msg::Kind::kKey) return Cmd::None();
    const Key& key = msg.key;
    switch (key.type) {
      case KeyType::kEscape:
      case KeyType::kCtrlC: return Abort();
      case KeyType::kEnter: return Done();
      case KeyType::kLeft:
      case KeyType::kRight:
      case KeyType::kTab: answer_ = !answer_; break;
      case KeyType::kRunes:
        // The whole text must match, so a message holding several characters changes nothing.
        if (key.text == "y" || key.text == "Y") {
          answer_ = true;
          return Done();
        }
        if (key.text == "n" || key.text == "N") {
          answer_ = false;
          return Done();
        }
        if (key.text == "h") answer_ = true;
        if (key.text == "l") answer_ = false;
        break;
      default: break;
    }
    return Cmd::None();
  }

  std::string View() const override {
    std::string out = Title(options_.title) + "\n";
    if (!options_.description.empty()) out += options_.description + "\n";
    auto button = [&](const std::string& label, bool selected) {
      // The unselected label gets blanks where the selected one has brackets, so the buttons keep
      // their places when the choice flips.
      if (mode_ == ColorMode::kNone) return selected ? "[" + label + "]" : " " + label + " ";
      return selected ? kSelected.Render("[" + label + "]", mode_) : " " + label + " ";
    };
    if (done_) {
      out += "> " + (answer_ ? options_.affirmative : options_.negative) + "\n";
    } else {
      out += "  " + button(options_.affirmative, answer_) + "  " + button(options_.negative, !answer_) + "\n";
    }
    return out;
  }

  bool answer() const { return answer_; }

 private:
  ConfirmOptions options_;
  bool answer_;
};

// A list with an optional filter. shown_ holds the indices of the matching labels in their given
// order, and cursor_ is a position in shown_, not in the labels.
class SelectModel : public PromptModel {
 public:
  static constexpr size_t kVisible = 10;

  SelectModel(const SelectOptions& options, ColorMode mode) : PromptModel(mode), options_(options) { Refilter(); }

  Cmd Init() override { return Cmd::None(); }

  Cmd Update(const Msg& msg) override {
    if (msg.kind != Msg::Kind::kKey) return Cmd::None();
    const Key& key = msg.key;
    if (key.type == KeyType::kCtrlC) return Abort();
    // While filtering, the first Escape only drops the filter and brings back the full list; a
    // second one aborts.
    if (key.type == KeyType::kEscape) {
      if (!filtering_) return Abort();
      filtering_ = false;
      filter_.clear();
      Refilter();
      return Cmd::None();
    }
    if (key.type == KeyType::kEnter) {
      // Without a match there is nothing for choice() to return, so Enter is ignored.
      if (shown_.empty()) return Cmd::None();
      return Done();
    }
    if (key.type == KeyType::kUp) Move(-1);
    if (key.type == KeyType::kDown || key.type == KeyType::kTab) Move(1);
    // The arrow keys and Tab above work in both modes, but while filtering j, k and / are ordinary
    // filter text.
    if (filtering_) {
      if (key.type == KeyType::kRunes) {
        auto typed = SplitRunes(key.text);
        filter_.insert(filter_.end(), typed.begin(), typed.end());
        Refilter();
      } else if (key.type == KeyType::kBackspace && !filter_.empty()) {
        filter_.pop_back();
        Refilter();
      }
      return Cmd::None();
    }
    if (key.type == KeyType::kRunes) {
      if (key.text == "k") Move(-1);
      if (key.text == "j") Move(1);
      if (key.text == "/") filtering_ = true;
    }
    return Cmd::None();
  }

  std::string View() const override {
    std::string out = Title(options_.title) + "\n";
    if (done_) return out + "> " + options_.labels[shown_[cursor_]] + "\n";
    if (filtering_) out += "/ " + Join(filter_) + "\n";
    // Scrolls just far enough to keep the cursor on the last row: with the cursor at 12, rows 3 to
    // 12 are shown; up to 9 the window starts at 0.
    size_t first = cursor_ >= kVisible ? cursor_ - kVisible + 1 : 0;
    for (size_t i = first; i < shown_.size() && i < first + kVisible; ++i) {
      const std::string& label = options_.labels[shown_[i]];
      out += i == cursor_ ? kSelected.Render("> " + label, mode_) : "  " + label;
      out += "\n";
    }
    if (shown_.empty()) out += "  (no match)\n";
    out += kDim.Render("↑/↓ move • / filter • enter select • esc cancel", mode_) + "\n";
    return out;
  }

  // Needs a non-empty shown_, which holds after a confirmed run because Enter is refused without a
  // match.
  size_t choice() const { return shown_[cursor_]; }

 private:
  void Move(int delta) {
    if (shown_.empty()) return;
    if (delta < 0 && cursor_ > 0) --cursor_;
    if (delta > 0 && cursor_ + 1 < shown_.size()) ++cursor_;
  }
  void Refilter() {
    std::string needle = Lower(Join(filter_));
    shown_.clear();
    for (size_t i = 0; i < options_.labels.size(); ++i) {
      // Matches anywhere in the label, ignoring ASCII case: the filter "AR" finds "March". An
      // empty filter keeps every label.
      if (needle.empty() || Lower(options_.labels[i]).find(needle) != std::string::npos) shown_.push_back(i);
    }
    // The new list may be shorter than the old position, so the cursor goes back to the top.
    cursor_ = 0;
  }

  SelectOptions options_;
  std::vector<std::string> filter_;
  std::vector<size_t> shown_;
  size_t cursor_ = 0;
  bool filtering_ = false;
};

// Runs one prompt model; the model's own outcome is read by the caller.
Status RunPrompt(PromptModel& model, const task::Context& ctx, Program& program) {
  auto st = program.Run();
  if (!st) return st;
  // Run also succeeds when the context ends it, so this must be checked before the model's answer
  // counts. A cancelled context wins even over an answer just given.
  if (ctx.Done()) return Fail(ctx.ErrOrCancelled());
  if (model.aborted()) return Fail(Error(kUserAbortedText, ErrorCode::kCancelled));
  return {};
}

}  // namespace

Result<std::string> Input(const InputOptions& options, const task::Context& ctx) {
  InputModel model(options, DetectColorMode(1));
  // The program keeps a reference to the model, so the model is declared first and destroyed last.
  Program program(model, {.context = ctx});
  if (auto st = RunPrompt(model, ctx, program); !st) return Fail(st.error());
  return model.value();
}

Result<bool> Confirm(const ConfirmOptions& options, const task::Context& ctx) {
  ConfirmModel model(options, DetectColorMode(1));
  Program program(model, {.context = ctx});
  if (auto st = RunPrompt(model, ctx, program); !st) return Fail(st.error());
  return model.answer();
}

Result<size_t> Select(const SelectOptions& options, const task::Context& ctx) {
  // An empty list would open a prompt that Enter could never finish, so it fails before anything
  // is drawn.
  if (options.labels.empty()) return Failf("nothing to select");
  SelectModel model(options, DetectColorMode(1));
  Program program(model, {.context = ctx});
  if (auto st = RunPrompt(model, ctx, program); !st) return Fail(st.error());
  return model.choice();
}

}  // namespace korvel::term
