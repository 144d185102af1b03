/*
 * Checks the status line for an engine that is stopped, silent, registered, connected or failed.
 */
#include "cli/cmd/up/client/startup_screen.h"

#include <gtest/gtest.h>

namespace korvel::cli::cmd::up::client {
namespace {

TEST(StartupStatusTextTest, NamesTheRecordAndEscapesTheEnginesError) {
  tunnel::StatusResponse registered{.Connected = false, .Registered = true};
  tunnel::StatusResponse connected{.Connected = true, .Registered = true};
  tunnel::StatusResponse failed;
  failed.Error = tunnel::StatusError{.Code = "E", .Message = "denied\x1b[2J\x1b]0;owned\a"};
  // The running flag outweighs the record: a connected one still reads as Starting.
  EXPECT_EQ(StartupStatusText(false, &connected), "Starting");
  EXPECT_EQ(StartupStatusText(true, nullptr), "Starting");
  EXPECT_EQ(StartupStatusText(true, &registered), "Registered");
  EXPECT_EQ(StartupStatusText(true, &connected), "Connected");
  // The escape and bell bytes must come out as visible text, not reach the terminal as control
  // codes.
  EXPECT_EQ(StartupStatusText(true, &failed), R"(Error: denied\x1b[2J\x1b]0;owned\x07)");
}

}  // namespace
}  // namespace korvel::cli::cmd::up::client
