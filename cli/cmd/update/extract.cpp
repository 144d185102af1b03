// Taking the executable out of a release archive (libarchive, from memory).
#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "cli/cmd/update/update.h"
#include "lib/text/strings.h"

namespace korvel::cli::cmd::update {
namespace {

constexpr std::string_view kBinaryName = "korvel";

enum class Format { kTarGz, kZip, kRaw };

// The name's ending alone decides, in any letter case; the content is not looked at. A name such
// as "korvel.tar.xz" or an empty one counts as raw, and CheckExecutable then refuses bytes that
// are not ELF.
Format FormatOf(std::string_view file_name) {
  const std::string lower = text::ToLowerAscii(file_name);
  if (lower.ends_with(".tar.gz") || lower.ends_with(".tgz")) return Format::kTarGz;
  if (lower.ends_with(".zip")) return Format::kZip;
  return Format::kRaw;
}

// Compares the last path component only, with case: "korvel/korvel" matches, while the directory
// entry "korvel/" leaves an empty name and does not.
bool IsBinaryName(std::string_view entry_name) {
  if (auto slash = entry_name.rfind('/'); slash != std::string_view::npos) entry_name.remove_prefix(slash + 1);
  return entry_name == kBinaryName || entry_name == "korvel.exe";
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

Error ArchiveError(archive* a) {
  // libarchive returns null when it has recorded no message, hence the fallback text.
  const char* text = archive_error_string(a);
  return MakeError(text != nullptr ? text : "archive read error");
}

// Reads the entry whose header was read last. The limit applies to unpacked bytes, so a small
// archive that inflates enormously is stopped within one 32 KiB chunk of it.
Result<std::string> ReadEntry(archive* a, int64_t max_bytes) {
  std::string out;
  char buffer[32768];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
    if (n < 0) return Fail(ArchiveError(a));
    // Zero marks the end of the entry. An empty entry thus succeeds with an empty string, which
    // CheckExecutable turns down.
    if (n == 0) return out;
    if (static_cast<int64_t>(out.size()) + n > max_bytes) return Failf("可执行文件超过大小上限 ({} 字节)", max_bytes);
    out.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

Result<std::string> ExtractBinary(std::string_view bytes, std::string_view file_name, int64_t max_bytes) {
  const Format format = FormatOf(file_name);
  // max_bytes is not consulted here; in Install the download's own limit has already bounded these
  // bytes.
  if (format == Format::kRaw) return std::string(bytes);

  ArchivePtr a(archive_read_new());
  if (!a) return Failf("archive_read_new failed");
  // Just one format is enabled, so a zip named .tar.gz fails instead of being read as a zip.
  if (format == Format::kTarGz) {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  } else {
    // The seekable reader walks the central directory, the archive's own
    // listing, rather than trusting the local headers.
    archive_read_support_format_zip_seekable(a.get());
  }
  if (format == Format::kTarGz) {
    // The gzip header is checked before libarchive sees the bytes, which
    // would otherwise call anything it cannot read an unknown format.
    if (bytes.size() < 10 || bytes[0] != '\x1f' || bytes[1] != '\x8b') {
      return Fail(Wrap(MakeError("gzip: invalid header"), "打开 gzip 数据失败"));
    }
    // libarchive reads straight from this memory without copying it, so bytes must stay valid
    // until the last read.
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
      return Fail(ArchiveError(a.get()));
    }
  } else if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return Fail(Wrap(ArchiveError(a.get()), "打开 zip 数据失败"));
  }

  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // After ARCHIVE_WARN the entry is still usable; any other code ends the extraction.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Fail(ArchiveError(a.get()));
    const mode_t type = archive_entry_filetype(entry);
    // In a tar, a symbolic link or directory called korvel is passed over; in a zip, only
    // directories are.
    const bool wanted = format == Format::kTarGz ? type == AE_IFREG : type != AE_IFDIR;
    const char* name = archive_entry_pathname(entry);
    // The first match wins, and later entries are not examined.
    if (wanted && name != nullptr && IsBinaryName(name)) return ReadEntry(a.get(), max_bytes);
  }
  if (format == Format::kTarGz) return Failf("在归档压缩包中未找到可执行文件 {}", kBinaryName);
  return Failf("在 zip 压缩包中未找到可执行文件 {}", kBinaryName);
}

}  // namespace korvel::cli::cmd::update
