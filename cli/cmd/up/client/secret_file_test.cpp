#include "cli/cmd/up/client/secret_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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
  EXPECT_EQ(*secret, "s3cret with 'quotes'\n");
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_FALSE(TakeSecretFile(*path));  // only once
}

TEST(SecretFileTest, RefusesWhatItDidNotMake) {
  char dir[] = "/tmp/korvel-secret-testXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string folder = dir;
  const std::string file = folder + "/secret";

  std::ofstream(file) << "x";
  chmod(file.c_str(), 0644);
  auto readable = TakeSecretFile(file);
  ASSERT_FALSE(readable);
  EXPECT_EQ(readable.error().What(), file + " is readable or writable by others");
  EXPECT_TRUE(std::filesystem::exists(file));  // not removed

  std::filesystem::remove(file);
  std::filesystem::create_symlink("/etc/hostname", file);
  EXPECT_FALSE(TakeSecretFile(file));
  EXPECT_TRUE(std::filesystem::is_symlink(file));

  auto other_name = TakeSecretFile("/etc/hostname");
  ASSERT_FALSE(other_name);
  EXPECT_EQ(other_name.error().What(), "/etc/hostname is not a secret file of korvel");

  chmod(folder.c_str(), 0755);
  std::filesystem::remove(file);
  std::ofstream(file) << "x";
  chmod(file.c_str(), 0600);
  auto open_folder = TakeSecretFile(file);
  ASSERT_FALSE(open_folder);
  EXPECT_EQ(open_folder.error().What(), folder + " is not a private folder");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace korvel::cli::cmd::up::client
