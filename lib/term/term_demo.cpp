// Runs one prompt or screen and prints its outcome; driven by the tmux tests.
//   korvel_term_demo input TITLE PLACEHOLDER INITIAL
//   korvel_term_demo confirm TITLE DESCRIPTION yes|no
//   korvel_term_demo select TITLE LABEL...
//   korvel_term_demo spinner
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "lib/term/spinner.h"
#include "lib/term/widgets.h"

using namespace korvel;

namespace {

// Shows a spinner until custom message 1 or Ctrl-C arrives. Both quit the program, and the
// canceled flag tells main which one it was.
class SpinnerModel : public term::Model {
 public:
  SpinnerModel() : spinner_(term::Spinner::DotFrames(), std::chrono::milliseconds(100), {.foreground = term::Color::Basic(6)}) {}
  term::Cmd Init() override { return spinner_.Tick(); }
  term::Cmd Update(const term::Msg& msg) override {
    // The id 1 must match what main's helper thread sends; spinner ticks use -100, so the two
    // cannot be confused.
    if (msg.Is(1)) return term::Cmd::Quit();
    if (msg.IsKey(term::KeyType::kCtrlC)) {
      canceled = true;
      return term::Cmd::Quit();
    }
    // Passes on the returned command, which carries the next tick; dropping it would freeze the
    // animation.
    return spinner_.Update(msg);
  }
  std::string View() const override { return spinner_.View(term::DetectColorMode(1)) + " Connecting...\n"; }
  bool canceled = false;

 private:
  term::Spinner spinner_;
};

}  // namespace

// Exit codes: 0 when the prompt or screen finishes, 1 when it returns an error, 2 for an unknown
// command or a wrong argument count.
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string what = argv[1];
  if (what == "input" && argc == 5) {
    auto r = term::Input({argv[2], argv[3], argv[4]});
    if (!r) return std::printf("ERROR: %s\n", r.error().What().c_str()), 1;
    std::printf("VALUE: [%s]\n", r->c_str());
    return 0;
  }
  if (what == "confirm" && argc == 5) {
    auto r = term::Confirm({.title = argv[2], .description = argv[3], .preset = std::strcmp(argv[4], "yes") == 0});
    if (!r) return std::printf("ERROR: %s\n", r.error().What().c_str()), 1;
    std::printf("ANSWER: %s\n", *r ? "yes" : "no");
    return 0;
  }
  if (what == "select" && argc >= 4) {
    term::SelectOptions options{.title = argv[2]};
    for (int i = 3; i < argc; ++i) options.labels.emplace_back(argv[i]);
    auto r = term::Select(options);
    if (!r) return std::printf("ERROR: %s\n", r.error().What().c_str()), 1;
    // The result is an index into the labels as given, even if the list was filtered, so it can be
    // used here directly.
    std::printf("CHOICE: %s\n", options.labels[*r].c_str());
    return 0;
  }
  if (what == "spinner") {
    SpinnerModel model;
    term::Program program(model);
    // Declared after program, so it is joined first. After an early Ctrl-C, main still waits out
    // the rest of the 3 seconds, and the late message is dropped by the closed queue.
    std::jthread later([sender = program.sender()] {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      sender.Send(term::Msg::Custom(1));
    });
    auto st = program.Run();
    if (!st) return std::printf("ERROR: %s\n", st.error().What().c_str()), 1;
    std::printf(model.canceled ? "CANCELED\n" : "CONNECTED\n");
    return 0;
  }
  return 2;
}
