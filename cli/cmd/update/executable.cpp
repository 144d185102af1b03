// What may replace the program: an executable this machine can run. The
// checksum only vouches that the bytes are the ones published; an empty file,
// a build for another platform, a cut-off download or a library would leave
// no korvel (and no `update`).
//
// The file is checked, not run: running a download before it is known to be
// a program would hand it the user's rights (root's, under sudo) on the
// strength of its checksum alone. The checks are those the kernel's ELF
// loader and ld.so apply before the first instruction runs.
#include <elf.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>

#include "cli/cmd/update/update.h"
#include "lib/text/quote.h"

namespace korvel::cli::cmd::update {
namespace {

Status NotForThisPlatform(std::string_view what) {
  return Failf("更新文件{}，不是本平台 (linux/amd64) 的可执行程序，已保留当前版本", what);
}

// The kernel reads the program headers in one piece of at most a page
// (fs/binfmt_elf.c, load_elf_phdrs).
constexpr uint64_t kMaxProgramHeaderBytes = 4096;

// Whether [offset, offset + size) lies within a file of file_size bytes.
bool InFile(uint64_t offset, uint64_t size, uint64_t file_size) {
  return offset <= file_size && size <= file_size - offset;
}

Elf64_Phdr ProgramHeader(std::string_view bytes, const Elf64_Ehdr& header, std::size_t index) {
  Elf64_Phdr ph;
  std::memcpy(&ph, bytes.data() + header.e_phoff + index * sizeof(Elf64_Phdr), sizeof(ph));
  return ph;
}

// The loader maps each segment from a page of the file to a page of memory.
bool Aligned(const Elf64_Phdr& ph) {
  if (ph.p_align <= 1) return true;
  if ((ph.p_align & (ph.p_align - 1)) != 0) return false;
  return ph.p_vaddr % ph.p_align == ph.p_offset % ph.p_align;
}

// The interpreter a dynamically linked program names must be on this
// machine: exec fails with "No such file or directory" without it.
Status CheckInterpreter(std::string_view bytes, const Elf64_Phdr& ph) {
  std::string_view path = bytes.substr(ph.p_offset, ph.p_filesz);
  if (path.empty() || path.back() != '\0') return NotForThisPlatform("的程序解释器路径无效");
  path.remove_suffix(1);
  if (path.empty()) return NotForThisPlatform("的程序解释器路径无效");
  struct stat st;
  if (path.find('\0') != std::string_view::npos || path.front() != '/' ||
      ::stat(std::string(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return NotForThisPlatform("所需的程序解释器 " + text::EscapeControls(path) + " 在本机不存在");
  }
  return {};
}

// Whether the dynamic section marks the file as a position-independent
// program (DF_1_PIE in DT_FLAGS_1), as the linker does for every PIE: a
// static one (gcc -static-pie) names no interpreter, which is otherwise what
// tells a program from a shared library.
bool MarkedAsProgram(std::string_view bytes, const Elf64_Phdr& dynamic) {
  const std::string_view table = bytes.substr(dynamic.p_offset, dynamic.p_filesz);
  for (std::size_t at = 0; at + sizeof(Elf64_Dyn) <= table.size(); at += sizeof(Elf64_Dyn)) {
    Elf64_Dyn entry;
    std::memcpy(&entry, table.data() + at, sizeof(entry));
    if (entry.d_tag == DT_NULL) break;
    if (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_PIE) != 0) return true;
  }
  return false;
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

  // A download cut short keeps a valid header: what it lacks is past it.
  const uint64_t size = bytes.size();
  const uint64_t table = uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
  if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 || table > kMaxProgramHeaderBytes ||
      !InFile(header.e_phoff, table, size)) {
    return NotForThisPlatform("不完整");
  }
  if (header.e_shoff != 0 && !InFile(header.e_shoff, uint64_t{header.e_shnum} * header.e_shentsize, size)) {
    return NotForThisPlatform("不完整");
  }

  bool loadable = false;
  bool entry_mapped = false;
  std::optional<Elf64_Phdr> interpreter;
  std::optional<Elf64_Phdr> dynamic;
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    const Elf64_Phdr ph = ProgramHeader(bytes, header, i);
    if (!InFile(ph.p_offset, ph.p_filesz, size)) return NotForThisPlatform("不完整");
    if (ph.p_type == PT_INTERP) {
      if (interpreter) return NotForThisPlatform("不是可执行程序");
      interpreter = ph;
    }
    if (ph.p_type == PT_DYNAMIC) dynamic = ph;
    if (ph.p_type != PT_LOAD) continue;
    if (ph.p_filesz > ph.p_memsz || !Aligned(ph)) return NotForThisPlatform("不是可执行程序");
    loadable = true;
    // The first instruction is read from the file, from an executable segment.
    if ((ph.p_flags & PF_X) != 0 && header.e_entry >= ph.p_vaddr && header.e_entry - ph.p_vaddr < ph.p_filesz) {
      entry_mapped = true;
    }
  }
  if (!loadable || !entry_mapped) return NotForThisPlatform("不是可执行程序");
  // A shared library is ET_DYN as a position-independent program is; only
  // the program names an interpreter or is marked as one (and has an entry
  // point).
  if (header.e_type == ET_DYN &&
      (header.e_entry == 0 || (!interpreter && !(dynamic && MarkedAsProgram(bytes, *dynamic))))) {
    return NotForThisPlatform("不是可执行程序");
  }
  if (interpreter) return CheckInterpreter(bytes, *interpreter);
  return {};
}

}  // namespace korvel::cli::cmd::update
