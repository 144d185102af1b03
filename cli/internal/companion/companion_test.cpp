#include "cli/internal/companion/companion.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace korvel::cli::companion {
namespace {

TEST(CompanionTest, GuardsRefuseOnlyWhenCompanionModeIsOn) {
  struct Case {
    std::optional<State> stored;
    bool ready;
    bool mutating;
  };
  const Case cases[] = {
      {std::nullopt, true, true},
      {State{}, true, true},
      {State{.Enabled = true, .Active = true}, true, false},
      {State{.Enabled = true, .Active = false}, false, false},
  };
  for (const Case& c : cases) {
    cmdline::CommandContext ctx;
    if (c.stored) ctx = WithState(ctx, *c.stored);
    EXPECT_EQ(GuardReady(ctx).has_value(), c.ready);
    EXPECT_EQ(GuardMutatingAuth(ctx).has_value(), c.mutating);
  }
}

TEST(CompanionTest, ResolveNeverTurnsCompanionModeOn) {
  config::Config config;
  config.disable_companion_mode = false;
  config.companion_app_data_dirs.darwin = "/Applications/Companion";
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : {"HOME", "SUDO_USER"}) {
    const char* value = std::getenv(name);
    saved[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  }
  ::unsetenv("SUDO_USER");
  ::setenv("HOME", "/nonexistent-korvel-home", 1);
  auto resolved = Resolve(config);
  for (const auto& [name, value] : saved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ASSERT_TRUE(resolved) << resolved.error().What();
  EXPECT_FALSE(resolved->state.Enabled);
  EXPECT_FALSE(resolved->state.Active);
  EXPECT_EQ(resolved->store.FilePath(), "/nonexistent-korvel-home/.config/korvel/accounts.json");
}

}  // namespace
}  // namespace korvel::cli::companion
