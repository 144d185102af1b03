// What may replace the program: an executable this machine can run. The
// checksum only vouches that the bytes are the ones published; an empty file
// or a build for another platform would leave no korvel (and no `update`).
#include <elf.h>

#include <cstring>

#include "cli/cmd/update/update.h"

namespace korvel::cli::cmd::update {
namespace {

Status NotForThisPlatform(std::string_view what) {
  return Failf("更新文件{}，不是本平台 (linux/amd64) 的可执行程序，已保留当前版本", what);
}

}  // namespace

Status CheckExecutable(std::string_view bytes) {
  if (bytes.empty()) return NotForThisPlatform("为空");
  if (bytes.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
    return NotForThisPlatform("不是 ELF 格式");
  }
  Elf64_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof(header));
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
      header.e_machine != EM_X86_64) {
    return NotForThisPlatform("是其他处理器架构的程序");
  }
  if (header.e_type != ET_EXEC && header.e_type != ET_DYN) return NotForThisPlatform("不是可执行程序");
  return {};
}

}  // namespace korvel::cli::cmd::update
