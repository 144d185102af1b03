// For tests of files that root opens as a user: a scratch tree in the
// temporary folder with a folder that belongs to the user nobody (65534,
// which needs no account) and one that belongs to root, both inside a root
// folder that everyone may search.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "lib/fsutil/user_files.h"
#include "tests/fixtures/paths/temp_dir.h"

namespace korvel::fsutil::testing {

class UserScratch {
 public:
  static constexpr uid_t kUid = 65534;
  static constexpr gid_t kGid = 65534;

  UserScratch() {
    ::chmod(base_.path().c_str(), 0755);
    std::filesystem::create_directory(user_dir_);
    std::filesystem::create_directory(root_dir_);
    ::chmod(user_dir_.c_str(), 0755);
    ::chmod(root_dir_.c_str(), 0755);
    if (::chown(user_dir_.c_str(), kUid, kGid) != 0) user_dir_.clear();
  }

  // Empty when the tree could be made (root is needed to give a folder away).
  static std::string SkipReason() {
    return ::geteuid() == 0 ? std::string() : std::string("needs root to act as another user");
  }
  bool ok() const { return !user_dir_.empty(); }
  static FileIdentity User() { return {.uid = kUid, .gid = kGid, .groups = {}}; }
  const std::string& base() const { return base_.path(); }
  const std::string& user_dir() const { return user_dir_; }  // owned by the user, 0755
  const std::string& root_dir() const { return root_dir_; }  // owned by root, 0755

 private:
  test_paths::TempDir base_{"korvel-user-files-"};
  std::string user_dir_ = base_.Path("user");
  std::string root_dir_ = base_.Path("root");
};

}  // namespace korvel::fsutil::testing
