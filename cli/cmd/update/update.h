// `update`: replaces the program with the latest release.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/cmdline/command.h"
#include "lib/errors/errors.h"
#include "lib/task/context.h"

namespace korvel::cli::cmd::update {

struct UpdateCmdOpts {
  bool force = false;  // --force
  bool check = false;  // --check
};

std::unique_ptr<cmdline::Command> UpdateCmd();
Status RunUpdate(cmdline::Command& cmd, const UpdateCmdOpts& opts);

// The most a release may take, downloaded and unpacked: the whole download is
// held in memory, so neither a lying Content-Length nor an endless body may
// make it grow without bound.
inline constexpr int64_t kMaxDownloadBytes = int64_t{256} << 20;

struct DownloadOptions {
  std::chrono::milliseconds progress_interval{500};
  int64_t max_bytes = kMaxDownloadBytes;
  // Where the progress lines go; standard output when empty.
  std::function<void(std::string_view)> progress;
};

// GETs address with the self-update client, drawing progress lines; the
// total is the announced length, else expected_size (unknown when <= 0). A
// positive expected_size is also the most it takes: the download stops at
// the first byte past it.
Result<std::string> DownloadWithProgress(const task::Context& ctx, const std::string& address,
                                         int64_t expected_size, const DownloadOptions& options = {});

// The executable inside a tar.gz or zip named by file_name's ending, or the
// bytes unchanged for any other name.
Result<std::string> ExtractBinary(std::string_view bytes, std::string_view file_name,
                                  int64_t max_bytes = kMaxDownloadBytes);

// Whether bytes are an x86-64 ELF executable (or position-independent one):
// anything else would leave no runnable program behind.
Status CheckExecutable(std::string_view bytes);

// Writes bytes to a temporary file beside target (mode 0755, synced) and
// renames it onto target; the temporary name never outlives the call.
Status ApplyBinaryUpdate(std::string_view bytes, const std::string& target);

// The lower-case hexadecimal SHA-256 of bytes.
std::string Sha256Hex(std::string_view bytes);

}  // namespace korvel::cli::cmd::update
