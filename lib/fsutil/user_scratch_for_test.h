// For tests of files that root opens as a user: a scratch tree under /tmp
// with a folder that belongs to the user nobody (65534, which needs no
// account) and one that belongs to root, both inside a root folder that
// everyone may search.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "lib/fsutil/user_files.h"

namespace korvel::fsutil::testing {

class UserScratch {
 public:
  static constexpr uid_t kUid = 65534;
  static constexpr gid_t kGid = 65534;

  UserScratch() {
    char pattern[] = "/tmp/korvel-user-files-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    base_ = pattern;
    ::chmod(base_.c_str(), 0755);
    user_dir_ = base_ + "/user";
    root_dir_ = base_ + "/root";
    std::filesystem::create_directory(user_dir_);
    std::filesystem::create_directory(root_dir_);
    ::chmod(user_dir_.c_str(), 0755);
    ::chmod(root_dir_.c_str(), 0755);
    if (::chown(user_dir_.c_str(), kUid, kGid) != 0) user_dir_.clear();
  }
  ~UserScratch() {
    if (!base_.empty()) std::filesystem::remove_all(base_);
  }
  UserScratch(const UserScratch&) = delete;
  UserScratch& operator=(const UserScratch&) = delete;

  // Empty when the tree could be made (root is needed to give a folder away).
  static std::string SkipReason() {
    return ::geteuid() == 0 ? std::string() : std::string("needs root to act as another user");
  }
  bool ok() const { return !base_.empty() && !user_dir_.empty(); }
  static FileIdentity User() { return {.uid = kUid, .gid = kGid, .groups = {}}; }
  const std::string& base() const { return base_; }
  const std::string& user_dir() const { return user_dir_; }  // owned by the user, 0755
  const std::string& root_dir() const { return root_dir_; }  // owned by root, 0755

 private:
  std::string base_, user_dir_, root_dir_;
};

}  // namespace korvel::fsutil::testing
