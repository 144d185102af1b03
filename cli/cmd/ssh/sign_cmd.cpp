#include "cli/cmd/ssh/sign_cmd.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "cli/internal/utils/end_process.h"
#include "cli/cmd/ssh/signing.h"
#include "cli/cmd/ssh/target.h"
#include "cli/internal/api/client.h"
#include "cli/internal/logger/logger.h"
#include "cli/internal/utils/table.h"
#include "lib/fsutil/atomic_file.h"
#include "lib/fsutil/unique_fd.h"
#include "lib/text/quote.h"
#include "lib/timefmt/timefmt.h"

namespace korvel::cli::cmd::ssh {

using cmdline::Command;

namespace {

struct SignCmdOpts {
  std::string resource_id;  // the argument, not split at "@"
  std::string key_file;     // --key-file
  std::string cert_file;    // --cert-file
};

std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.string();
}

// A new certificate file is readable by everyone, as OpenSSH writes them.
Status WriteCertificate(const std::string& path, std::string_view text) {
  fsutil::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return Fail(Wrapf(ErrnoError(errno), "open {}", path));
  while (!text.empty()) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Wrapf(ErrnoError(errno), "write {}", path));
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (fd.Close() != 0) return Fail(Wrapf(ErrnoError(errno), "close {}", path));
  return {};
}

int RunSign(Command& cmd, const SignCmdOpts& opts) {
  auto client = LoggedInPortal(cmd.Context());
  if (!client) {
    logger::Error("{}", client.error().What());
    return 1;
  }
  auto signed_key = GenerateAndSignKey(cmd.Context().Task(), **client, opts.resource_id, "");
  if (!signed_key) {
    logger::Error("{}", signed_key.error().What());
    return 1;
  }
  std::string key_path = AbsolutePath(opts.key_file);
  std::string cert_path = opts.cert_file.empty() ? key_path + "-cert.pub" : AbsolutePath(opts.cert_file);

  // Always a new 0600 file renamed into place: truncating an existing file
  // would keep its old, perhaps world-readable, mode.
  if (auto written = fsutil::WriteFileAtomic(key_path, signed_key->private_key, {.mode = 0600}); !written) {
    logger::Error("write key file: {}", written.error().What());
    return 1;
  }
  if (auto written = WriteCertificate(cert_path, signed_key->certificate); !written) {
    std::error_code ignored;
    std::filesystem::remove(key_path, ignored);
    logger::Error("write certificate file: {}", written.error().What());
    return 1;
  }

  logger::Success("Private key: {}", key_path);
  logger::Success("Certificate: {}", cert_path);
  const api::SignSSHKeyData& data = signed_key->data;
  std::cout << "\n";
  utils::PrintTable({"Field", "Value"}, SignCertTableRows(&data));
  std::string user = data.User.empty() ? "<user>" : text::EscapeControls(data.User);
  std::string host = data.Hostname.empty() ? "<hostname>" : text::EscapeControls(UnbracketedSSHHost(data.Hostname));
  std::string key = text::Quote(key_path), cert = text::Quote(cert_path);
  std::cout << "\nUsage with system ssh (scp, tunnels, etc.):\n"
            << fmt::format("  ssh -i {} -o CertificateFile={} {}@{}\n", key, cert, user, host)
            << fmt::format("  ssh -i {} -o CertificateFile={} -L 8080:127.0.0.1:80 -N {}@{}\n", key, cert, user, host)
            << fmt::format("  scp -i {} -o CertificateFile={} ...\n", key, cert) << std::flush;
  return 0;
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::unique_ptr<Command> SignCmd() {
  auto opts = std::make_shared<SignCmdOpts>();
  auto sign = std::make_unique<Command>("sign <resource-id>");
  sign->KeepAlive(opts);
  sign->SetShort("生成并签署 SSH 密钥并保存到本地文件");
  sign->SetLong("生成密钥对，对公钥进行临时签名，并将私钥和证书写入本地文件供系统 SSH 使用。");
  sign->SetArgs(cmdline::ExactArgs(1));
  sign->Flags().StringVar(&opts->key_file, "key-file", 0, "", "Path to write the private key (required)");
  sign->Flags().StringVar(&opts->cert_file, "cert-file", 0, "",
                          "Path to write the certificate (default: <key-file>-cert.pub)");
  sign->SetPreRun([opts](Command&, const std::vector<std::string>& args) -> Status {
    if (opts->key_file.empty()) return Failf("--key-file is required");
    if (args.empty() || args[0].empty()) return Fail(ResourceRequiredError());
    opts->resource_id = args[0];
    return {};
  });
  sign->SetRun([opts](Command& cmd, const std::vector<std::string>&) -> Status {
    int status = RunSign(cmd, *opts);
    if (status != 0) utils::EndProcess(status);
    return {};
  });
  return sign;
}

std::vector<std::vector<std::string>> SignCertTableRows(const api::SignSSHKeyData* data) {
  if (data == nullptr) return {};
  std::string principals;
  for (const auto& p : data->ValidPrincipals) principals += (principals.empty() ? "" : ", ") + p;
  // Every value comes from the portal: none may send the terminal a sequence.
  return {
      {"Key ID", text::EscapeControls(data->KeyID)},
      {"Principals", principals.empty() ? "-" : text::EscapeControls(principals)},
      {"Valid after", text::EscapeControls(FormatSignDate(data->ValidAfter))},
      {"Valid before", text::EscapeControls(FormatSignDate(data->ValidBefore))},
      {"Expires in", FormatExpiresIn(data->ExpiresInSeconds)},
  };
}

std::string FormatSignDate(std::string_view text) {
  if (text.empty()) return "-";
  auto parsed = timefmt::ParseRFC3339(text);
  if (!parsed) return std::string(text);
  // The time in the zone it was written in: "Z" is UTC; an offset that the
  // local zone has at that time takes the local zone's name, any other shows
  // as the offset itself.
  time_t secs = std::chrono::system_clock::to_time_t(*parsed);
  bool utc = text.back() == 'Z' || text.back() == 'z';
  long offset = 0;
  if (!utc && text.size() >= 6) {
    std::string_view tail = text.substr(text.size() - 6);
    offset = ((tail[1] - '0') * 10 + (tail[2] - '0')) * 3600 + ((tail[4] - '0') * 10 + (tail[5] - '0')) * 60;
    if (tail[0] == '-') offset = -offset;
  }
  std::string zone = "UTC";
  if (!utc) {
    tm local{};
    localtime_r(&secs, &local);
    if (local.tm_gmtoff == offset && local.tm_zone != nullptr) {
      zone = local.tm_zone;
    } else {
      long minutes = (offset < 0 ? -offset : offset) / 60;
      zone = fmt::format("{}{:02}{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    }
  }
  time_t shifted = secs + offset;
  tm shown{};
  gmtime_r(&shifted, &shown);
  return fmt::format("{} {}, {:04} {:02}:{:02} {}", kMonths[shown.tm_mon], shown.tm_mday, shown.tm_year + 1900,
                     shown.tm_hour, shown.tm_min, zone);
}

std::string FormatExpiresIn(int64_t s) {
  auto unit = [](int64_t n, const char* one, const char* many) {
    return n == 1 ? fmt::format("1 {}", one) : fmt::format("{} {}", n, many);
  };
  if (s <= 0) return "-";
  if (s >= 86400) return unit(s / 86400, "day", "days");
  if (s >= 3600) return unit(s / 3600, "hour", "hours");
  if (s >= 60) return unit(s / 60, "minute", "minutes");
  return fmt::format("{} seconds", s);
}

}  // namespace korvel::cli::cmd::ssh
