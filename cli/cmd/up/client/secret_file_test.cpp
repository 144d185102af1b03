/*
 * Exercises the hand-over on real files: the modes and one-time use of a written secret, the
 * refusals, the wait on the launching side, and a race in which the folder is swapped for a link
 * during the take. Threads play the child process and the user who does the swapping.
 */
#include "cli/cmd/up/client/secret_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::cli::cmd::up::client {
namespace {

TEST(SecretFileTest, OnlyTheOwnerCanReadItAndTakingItRemovesIt) {
  auto path = WriteSecretFile("s3cret with 'quotes'\n");
  ASSERT_TRUE(path) << path.error().What();
  const std::string folder = std::filesystem::path(*path).parent_path();
  struct stat info {};
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto secret = TakeSecretFile(*path);
  ASSERT_TRUE(secret) << secret.error().What();
  // The quotes and the final newline come back byte for byte: nothing is trimmed or escaped.
  EXPECT_EQ(*secret, "s3cret with 'quotes'\n");
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_FALSE(TakeSecretFile(*path));  // only once
}

TEST(SecretFileTest, RefusesWhatItDidNotMake) {
  // Named as the folders of WriteSecretFile are.
  const test_paths::TempDir dir("korvel-secret-test");
  const std::string& folder = dir.path();
  const std::string file = dir.Path("secret");

  std::ofstream(file) << "x";
  // Set explicitly, since the mode the stream creates depends on the umask. 0644 & 077 leaves 044,
  // which is refused.
  chmod(file.c_str(), 0644);
  auto readable = TakeSecretFile(file);
  ASSERT_FALSE(readable);
  EXPECT_EQ(readable.error().What(), file + " is readable or writable by others");
  EXPECT_TRUE(std::filesystem::exists(file));  // not removed

  std::filesystem::remove(file);
  std::filesystem::create_symlink("/etc/hostname", file);
  EXPECT_FALSE(TakeSecretFile(file));
  EXPECT_TRUE(std::filesystem::is_symlink(file));

  // Refused by its name alone, before anything is opened.
  auto other_name = TakeSecretFile("/etc/hostname");
  ASSERT_FALSE(other_name);
  EXPECT_EQ(other_name.error().What(), "/etc/hostname is not a secret file of korvel");

  // The file is put right with 0600 below, so the folder's mode is the one thing left to refuse.
  chmod(folder.c_str(), 0755);
  std::filesystem::remove(file);
  std::ofstream(file) << "x";
  chmod(file.c_str(), 0600);
  auto open_folder = TakeSecretFile(file);
  ASSERT_FALSE(open_folder);
  EXPECT_EQ(open_folder.error().What(), folder + " is not a private folder");
}

TEST(SecretFileTest, TheLaunchWaitsForTheChildToTakeItButNotForever) {
  using namespace std::chrono_literals;
  auto path = WriteSecretFile("s");
  ASSERT_TRUE(path);
  // May take the file before or after the wait begins; both orders end in true.
  std::thread child([&] { EXPECT_TRUE(TakeSecretFile(*path)); });
  EXPECT_TRUE(AwaitSecretTaken(task::Context::Background(), *path, 60s));
  child.join();

  auto left = WriteSecretFile("s");
  ASSERT_TRUE(left);
  EXPECT_FALSE(AwaitSecretTaken(task::Context::Background(), *left, 20ms));
  const task::Context interrupted = task::Context::Background().WithCancel();
  // The cancel may come before the wait or wake it from its poll; either way ctx.Done() ends the
  // loop.
  std::thread signal([&] { interrupted.Cancel(); });
  EXPECT_FALSE(AwaitSecretTaken(interrupted, *left, 60s));
  signal.join();
  { SecretFiles files; files.Add(*left); }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(*left).parent_path()));
}

// The root child must read and remove only the file it checked, even while
// the user swaps the folder for a link to another folder again and again.
TEST(SecretFileTest, AFolderSwappedForALinkSendsNothingElsewhere) {
  const test_paths::TempDir victim_dir("korvel-victim-");
  // Named secret so that a take led astray through the link would find the file name it looks for.
  const std::string victim = victim_dir.Write("secret", "victim", test_paths::kOwnerOnly);
  for (int round = 0; round < 300; ++round) {
    auto path = WriteSecretFile("mine");
    ASSERT_TRUE(path) << path.error().What();
    const std::string folder = std::filesystem::path(*path).parent_path();
    const std::string link = folder + ".link";
    std::filesystem::create_symlink(victim_dir.path(), link);
    std::atomic<bool> stop{false};
    // RENAME_EXCHANGE swaps the two names in one step, so the swap itself leaves no moment without
    // the path.
    std::thread swapper([&] {
      while (!stop) renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    });
    auto taken = TakeSecretFile(*path);
    stop = true;
    swapper.join();
    // A failed take is fine too, as it may meet the link and refuse; one that succeeds must have
    // read this round's file.
    if (taken) {
      EXPECT_EQ(*taken, "mine");
    }
    ASSERT_TRUE(std::filesystem::exists(victim)) << "round " << round << " removed the other folder's file";
    // After the swaps either name may be the link. remove_all deletes a link itself without
    // following it, so the victim folder stays for the next round.
    std::filesystem::remove_all(folder);
    std::filesystem::remove_all(link);
  }
}

}  // namespace
}  // namespace korvel::cli::cmd::up::client
