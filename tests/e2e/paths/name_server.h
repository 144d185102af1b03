// A name server inside one of the path world's namespaces: a DNS server on
// address:53 there that answers A questions for the names it knows (they
// have no IPv6 one); any other name does not exist. The world's resolver for
// the sites' names is one, and a test may put another inside a site.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>

#include "lib/errors/errors.h"

namespace korvel::e2e::paths {

class NameServer {
 public:
  // holder: a process of the namespace; names: "site-a.example.test" -> its
  // IPv4 address.
  static Result<std::unique_ptr<NameServer>> Start(pid_t holder, const std::string& address,
                                                   const std::map<std::string, std::string>& names);
  ~NameServer();
  NameServer(const NameServer&) = delete;
  NameServer& operator=(const NameServer&) = delete;

  // Questions received, answered or not.
  int queries() const;
  // From now on the name ("site-a.example.test") answers this IPv4 address.
  void Answer(const std::string& name, const std::string& address);

 private:
  NameServer();
  // Behind a pointer: ldns's headers define macros that must not reach the
  // scenarios' code.
  struct Responder;
  std::unique_ptr<Responder> responder_;
};

}  // namespace korvel::e2e::paths
