// A small update loop for inline terminal screens.
//
// A Model gets one message at a time (keys, its own timed messages, messages
// posted from other threads) in Update, answers with a command (timed messages
// to deliver later, or quit), and is drawn with View after every update. The
// screen is redrawn in place below the cursor; the last view stays on the
// terminal when the program ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/task/context.h"
#include "lib/term/keys.h"
#include "lib/term/style.h"

namespace korvel::term {

struct Msg {
  enum class Kind { kKey, kCustom };
  Kind kind = Kind::kCustom;
  Key key;      // kKey
  int id = 0;   // kCustom: the model's own message kind
  uint64_t tag = 0;  // kCustom: free for the model (a generation, a spinner id)

  static Msg KeyPress(Key key) { return Msg{Kind::kKey, std::move(key), 0, 0}; }
  static Msg Custom(int id, uint64_t tag = 0) { return Msg{Kind::kCustom, {}, id, tag}; }
  bool IsKey(KeyType type) const { return kind == Kind::kKey && key.type == type; }
  bool Is(int custom_id) const { return kind == Kind::kCustom && id == custom_id; }
};

struct Cmd {
  bool quit = false;
  std::vector<std::pair<std::chrono::milliseconds, Msg>> after;

  static Cmd None() { return {}; }
  static Cmd Quit() { return Cmd{true, {}}; }
  static Cmd After(std::chrono::milliseconds delay, Msg msg) { return Cmd{false, {{delay, std::move(msg)}}}; }
  // Both commands: quits when either does.
  Cmd And(Cmd other) && {
    quit = quit || other.quit;
    for (auto& a : other.after) after.push_back(std::move(a));
    return std::move(*this);
  }
};

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() const = 0;
};

namespace internal {
struct Queue;
}

// Posts messages into a running program from any thread. Copyable; posting
// never blocks and does nothing once the program has ended.
class Sender {
 public:
  void Send(Msg msg) const;

 private:
  friend class Program;
  explicit Sender(std::shared_ptr<internal::Queue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<internal::Queue> queue_;
};

struct ProgramOptions {
  int output_fd = 1;
  // Ends the program (like a quit) when done: the process's signal context.
  task::Context context = task::Context::Background();
};

class Program {
 public:
  explicit Program(Model& model, ProgramOptions options = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs the model until it quits or the context ends. Needs a terminal to
  // read keys from (standard input or /dev/tty); fails without one before
  // drawing anything.
  Status Run();
  Sender sender() const { return Sender(queue_); }
  ColorMode color_mode() const { return color_mode_; }

 private:
  void Render(const std::string& view, bool final);

  Model& model_;
  ProgramOptions options_;
  ColorMode color_mode_;
  std::shared_ptr<internal::Queue> queue_;
  size_t drawn_lines_ = 0;
};

}  // namespace korvel::term
