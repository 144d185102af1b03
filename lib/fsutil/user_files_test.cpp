// Root acting as the user nobody: what the user could not do, root does not do.
#include "lib/fsutil/user_files.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "lib/fsutil/file_lock.h"
#include "lib/fsutil/user_scratch_for_test.h"

namespace korvel::fsutil {
namespace {

namespace fs = std::filesystem;
using testing::UserScratch;

// Exercises file access under a borrowed identity against the real kernel. The fixture builds a
// scratch tree and opens the user's folder in it. The tests then plant links, a FIFO and
// root-owned files as root, and expect operations through a UserFolder to be refused or to leave
// files with the user's ids. Some also check that the thread is root again, reading its fsuid by
// passing -1 to setfsuid: that is no valid id, so the call changes nothing and returns the current
// value. The path-splitting test uses no fixture and runs without root.
uid_t ThreadFsuid() { return static_cast<uid_t>(::syscall(SYS_setfsuid, -1)); }

// A file that cannot be opened reads as an empty string, so a victim that was deleted or renamed
// away fails the comparison with its contents too.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class UserFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This comes before the ok() check because scratch_ is already constructed: without root its
    // chown has failed and ok() is false, which would turn a skip into a failure.
    if (std::string reason = UserScratch::SkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    ASSERT_TRUE(scratch_.ok());
    victim_ = scratch_.root_dir() + "/victim";
    std::ofstream(victim_) << "root's\n";
    auto folder = UserFolder::Open(scratch_.user_dir(), UserScratch::User());
    ASSERT_TRUE(folder) << folder.error().What();
    folder_.emplace(std::move(*folder));
  }

  UserScratch scratch_;
  std::string victim_;
  // Optional because a UserFolder has no default constructor and can only come from Open, which
  // has to wait until SetUp knows that the tree exists.
  std::optional<UserFolder> folder_;
};

TEST_F(UserFilesTest, CreatesTheUsersOwnFile) {
  auto opened = folder_->OpenAppend("client.log", 0644);
  ASSERT_TRUE(opened) << opened.error().What();
  EXPECT_TRUE(opened->created);
  // The kernel gives a new file the fsuid of the thread that creates it, so the owner shows which
  // identity the open ran with.
  EXPECT_EQ(opened->info.st_uid, UserScratch::kUid);
  EXPECT_EQ(opened->info.st_gid, UserScratch::kGid);
  ASSERT_EQ(::write(opened->fd.get(), "x", 1), 1);
  auto again = folder_->OpenAppend("client.log", 0644);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(ThreadFsuid(), 0u) << "the thread is root again";
}

TEST_F(UserFilesTest, RefusesWhatTheUserCouldNotWriteOrWhatIsNotAFileOfItsOwn) {
  const std::string user = scratch_.user_dir();
  fs::create_symlink(victim_, user + "/to-root-file");
  // The target does not exist: an open that followed this link with root's rights would create it,
  // which the check for made-by-root below would notice.
  fs::create_symlink(scratch_.root_dir() + "/made-by-root", user + "/to-root-folder");
  ASSERT_EQ(::mkfifo((user + "/fifo").c_str(), 0666), 0);
  // Owned by the user, the FIFO passes the owner check, so its type is what gets it refused.
  // Nothing reads from it, so a blocking write-only open would hang here.
  ASSERT_EQ(::chown((user + "/fifo").c_str(), UserScratch::kUid, UserScratch::kGid), 0);
  // A file everyone may write, with a second name in the user's folder.
  const std::string shared = scratch_.root_dir() + "/shared";
  std::ofstream(shared) << "shared\n";
  ::chmod(shared.c_str(), 0666);
  // The file's link count is now 2. Its mode lets the user write and root is an accepted owner, so
  // the second name is the only ground for refusal.
  fs::create_hard_link(shared, user + "/hard");

  struct Case {
    std::string name;
    std::string entry;
    std::string error;
  };
  const Case cases[] = {
      {"link to a root file", "to-root-file", user + "/to-root-file is a symbolic link"},
      {"link into a root folder", "to-root-folder", user + "/to-root-folder is a symbolic link"},
      {"a FIFO", "fifo", user + "/fifo is not a regular file"},
      {"a hard link", "hard", user + "/hard has other hard links"},
      {"a path, not a name", "../root/victim", "\"../root/victim\" is not a file name"},
  };
  // The last entry would resolve from <base>/user to <base>/root/victim, the real victim. Its
  // message quotes the bare argument, as the name is rejected before it is joined to the folder.
  for (const Case& c : cases) {
    auto opened = folder_->OpenAppend(c.entry, 0644);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().What(), c.error) << c.name;
  }
  EXPECT_EQ(Read(victim_), "root's\n");
  EXPECT_EQ(Read(shared), "shared\n");
  EXPECT_FALSE(fs::exists(scratch_.root_dir() + "/made-by-root"));

  // A folder the user cannot write, such as /etc named in the configuration.
  auto root_folder = UserFolder::Open(scratch_.root_dir(), UserScratch::User());
  // Opening succeeds because the folder's mode 0755 lets everyone search it; the refusals come
  // from the operations on its entries.
  ASSERT_TRUE(root_folder) << root_folder.error().What();
  auto created = root_folder->OpenAppend("ld.so.preload", 0644);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().What(), "open " + scratch_.root_dir() + "/ld.so.preload: permission denied");
  EXPECT_FALSE(fs::exists(scratch_.root_dir() + "/ld.so.preload"));
  EXPECT_FALSE(root_folder->OpenAppend("victim", 0644));
  // Removing or renaming an entry needs write permission on the folder, not on the file, and 0755
  // gives that to root alone.
  EXPECT_FALSE(root_folder->Unlink("victim"));
  EXPECT_FALSE(root_folder->Rename("victim", "moved"));
  EXPECT_EQ(Read(victim_), "root's\n");
  EXPECT_EQ(ThreadFsuid(), 0u);
}

TEST_F(UserFilesTest, OthersFilesInASharedStickyFolderStay) {
  const std::string shared = scratch_.base() + "/tmp";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  std::ofstream(shared + "/client-2020-01-01.log") << "root's\n";
  auto folder = UserFolder::Open(shared, UserScratch::User());
  ASSERT_TRUE(folder);
  // Everyone may create entries in a 01777 folder, but the sticky bit lets only the owner of the
  // file or of the folder, or a privileged process, remove or rename one. Root owns both here,
  // whereas own.log below belongs to the user.
  EXPECT_FALSE(folder->Unlink("client-2020-01-01.log"));
  EXPECT_FALSE(folder->Rename("client-2020-01-01.log", "client.log"));
  auto own = folder->OpenTruncate("own.log", 0600);
  ASSERT_TRUE(own) << own.error().What();
  EXPECT_TRUE(folder->Rename("own.log", "renamed.log"));
  EXPECT_TRUE(folder->Unlink("renamed.log"));
  EXPECT_TRUE(fs::exists(shared + "/client-2020-01-01.log"));
  auto names = folder->List();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"client-2020-01-01.log"});
}

TEST_F(UserFilesTest, SupplementaryGroupsCount) {
  const std::string team = scratch_.base() + "/team";
  fs::create_directory(team);
  ASSERT_EQ(::chown(team.c_str(), 0, 4242), 0);
  ::chmod(team.c_str(), 0770);
  FileIdentity member = UserScratch::User();
  member.groups = {4242};
  auto as_member = UserFolder::Open(team, member);
  ASSERT_TRUE(as_member) << as_member.error().What();
  EXPECT_TRUE(as_member->OpenAppend("log", 0644));
  auto as_outsider = UserFolder::Open(team, UserScratch::User());
  ASSERT_TRUE(as_outsider);
  // The log already exists and belongs to this same uid, since the member created it. The refusal
  // therefore comes from the folder: 0770 with group 4242 gives others no search permission.
  auto refused = as_outsider->OpenAppend("log", 0644);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "open " + team + "/log: permission denied");
}

TEST_F(UserFilesTest, OnlyTheCallingThreadChangesAndOnlyForTheBody) {
  gid_t before[64];
  const int groups_before = ::getgroups(64, before);
  std::promise<void> inside;
  std::promise<uid_t> seen;
  std::thread other([&] {
    inside.get_future().wait();
    seen.set_value(ThreadFsuid());
  });
  uid_t in_body = 0;
  ASSERT_TRUE(WithIdentity(UserScratch::User(), [&] {
    in_body = ThreadFsuid();
    inside.set_value();
    // Waiting here keeps the body running until the other thread has read its fsuid, so the two
    // identities are compared while both are in force.
    EXPECT_EQ(seen.get_future().get(), 0u) << "another thread kept root";
  }));
  other.join();
  EXPECT_EQ(in_body, UserScratch::kUid);
  EXPECT_EQ(ThreadFsuid(), 0u);
  gid_t after[64];
  ASSERT_EQ(::getgroups(64, after), groups_before);
  EXPECT_TRUE(std::equal(before, before + groups_before, after));
}

// The lock beside a file the user owns is the user's too. A holder that
// never lets go ends the wait with an error rather than a hang; once it
// goes, the lock is taken.
TEST_F(UserFilesTest, ALockFileIsTheUsersAndWaitsForItsHolder) {
  using namespace std::chrono_literals;
  auto held = LockFileIn(*folder_, "config.json.lock", 1s);
  ASSERT_TRUE(held) << held.error().What();
  struct stat info {};
  ASSERT_EQ(::fstat(held->get(), &info), 0);
  EXPECT_EQ(info.st_uid, UserScratch::kUid);
  // The mask drops the file type bits from st_mode and keeps the permission, setuid, setgid and
  // sticky bits.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // The holder is this same thread, so the lock has to conflict between two separate opens, not
  // just between processes.
  auto waited = LockFileIn(*folder_, "config.json.lock", 20ms);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().What(), "lock " + folder_->PathOf("config.json.lock") + ": timed out waiting for the lock");
  held->Reset();
  EXPECT_TRUE(LockFileIn(*folder_, "config.json.lock", 1s));

  // A link planted at the lock's name leads nowhere.
  fs::create_symlink(victim_, scratch_.user_dir() + "/planted.lock");
  auto planted = LockFileIn(*folder_, "planted.lock", 1s);
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().What(), folder_->PathOf("planted.lock") + " is a symbolic link");
}

TEST(SplitPathTest, FolderAndName) {
  EXPECT_EQ(SplitPath("/home/ann/client.log"), (std::pair<std::string, std::string>{"/home/ann", "client.log"}));
  // Nothing precedes the only slash, and an empty folder name could not be opened, so the root
  // itself is returned.
  EXPECT_EQ(SplitPath("/client.log"), (std::pair<std::string, std::string>{"/", "client.log"}));
  EXPECT_EQ(SplitPath("client.log"), (std::pair<std::string, std::string>{".", "client.log"}));
}

}  // namespace
}  // namespace korvel::fsutil
