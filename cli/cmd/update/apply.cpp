// Swapping the new executable in: a temporary file beside the old one and one
// rename, so the old file is never opened for writing and a process still
// running from it keeps its own copy.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cli/cmd/update/update.h"
#include "lib/fsutil/atomic_file.h"
#include "lib/fsutil/unique_fd.h"

namespace korvel::cli::cmd::update {
namespace {

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsPermissionError(int err) { return err == EACCES || err == EPERM; }

// Removes the temporary name unless the rename took it.
class TempName {
 public:
  explicit TempName(std::string path) : path_(std::move(path)) {}
  ~TempName() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  TempName(const TempName&) = delete;
  TempName& operator=(const TempName&) = delete;
  const std::string& path() const { return path_; }
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

Status ApplyBinaryUpdate(std::string_view bytes, const std::string& target) {
  const std::string dir = DirectoryOf(target);
  std::string pattern = dir + "/.korvel-update-XXXXXX";
  fsutil::UniqueFd fd(mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (IsPermissionError(err)) {
      return Failf("权限不足，无法写入目录 {}。若安装在系统路径，请使用 'sudo korvel update' 重试", dir);
    }
    return Fail(Wrap(ErrnoError(err), "创建临时升级文件失败"));
  }
  TempName temp(pattern);

  if (auto st = fsutil::WriteAll(fd.get(), bytes); !st) return Fail(Wrap(st.error(), "写入升级数据失败"));
  if (fchmod(fd.get(), 0755) != 0) return Fail(Wrap(ErrnoError(errno), "设置执行权限失败"));
  // On disk before the rename: a crash right after it must not leave an
  // empty or half-written program under the old name.
  if (fsync(fd.get()) != 0) return Fail(Wrap(ErrnoError(errno), "写入升级数据失败"));
  if (fd.Close() != 0) return Fail(Wrap(ErrnoError(errno), "关闭临时文件失败"));

  if (rename(temp.path().c_str(), target.c_str()) != 0) {
    const int err = errno;
    if (IsPermissionError(err)) {
      return Failf("权限不足，无法替换可执行文件 {}。请使用 'sudo korvel update' 重试", target);
    }
    return Fail(Wrap(ErrnoError(err), "替换可执行文件失败"));
  }
  temp.Release();
  return {};
}

}  // namespace korvel::cli::cmd::update
