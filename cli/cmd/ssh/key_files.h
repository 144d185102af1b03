// The private key and certificate of one system-client session on disk:
// one private folder (0700) in the temporary directory with the two files
// (0600), removed when the owner goes away and also when a fatal signal
// (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE) ends the process meanwhile.
#pragma once

#include <string>

#include "lib/errors/errors.h"

namespace korvel::cli::cmd::ssh {

class SessionKeyFiles {
 public:
  // Writes the files under $TMPDIR (or /tmp): "korvel-ssh-key-*" and, when
  // the certificate text is not empty, "korvel-ssh-cert-*". Fails with
  // "private key required (JIT flow)" for an empty key, or the system error;
  // nothing remains after a failure. One set per process at a time.
  static Result<SessionKeyFiles> Write(const std::string& private_key, const std::string& certificate);

  SessionKeyFiles(SessionKeyFiles&& other) noexcept;
  SessionKeyFiles& operator=(SessionKeyFiles&&) = delete;
  SessionKeyFiles(const SessionKeyFiles&) = delete;
  SessionKeyFiles& operator=(const SessionKeyFiles&) = delete;
  ~SessionKeyFiles();

  const std::string& folder() const { return folder_; }
  const std::string& key_path() const { return key_path_; }
  const std::string& cert_path() const { return cert_path_; }  // empty without a certificate

 private:
  SessionKeyFiles() = default;
  void Remove();

  std::string folder_;
  std::string key_path_;
  std::string cert_path_;
};

}  // namespace korvel::cli::cmd::ssh
