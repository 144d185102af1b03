// korvel ssh, ssh sign and scp as a user runs them, against a real sshd that
// trusts the test CA the fake portal signs with, and a fake engine.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cmd/ssh/e2e_scene.h"
#include "lib/text/quote.h"
#include "tests/fixtures/sshd/burst_peer.h"
#include "tests/fixtures/namespace/private_mounts.h"

namespace korvel::cli::cmd::ssh::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A run without an exit code gives -1000, which lies outside the 0 to 255 a process can exit with
// and so matches no expected status.
int Status(const proc::RunResult& r) { return r.exit ? r.exit->code : -1000; }

// A file that cannot be opened reads as empty text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A macro and not a function, because ASSERT_TRUE returns from the function it stands in: here
// that is the test body, which must not go on with a scene that failed to start. The inner braces
// keep `why` out of the test's own names, while the scene itself stays in scope.
#define START_SCENE(scene)                   \
  Scene scene;                               \
  {                                          \
    std::string why;                         \
    ASSERT_TRUE(scene.Start(&why)) << why;   \
  }

// ssh(1) joins the remote words with spaces and the remote shell parses them again, so the script
// carries its own single quotes inside the argument. The output remote-42 shows that the
// arithmetic was done by a shell and not passed along as text, and status 3 shows that the remote
// exit code comes through unchanged. The target "ops@db1" has to reach the portal as resource db1
// and username ops, in exactly one sign request, and the engine as the resource alone. The second
// run uses -p, the short form of --port.
TEST(SSHEndToEnd, RemoteCommandEndsWithItsStatus) {
  KORVEL_IN_NAMESPACE({
    START_SCENE(scene);
    scene.ScriptSign();
    auto run = scene.Korvel({"ssh", "--port", scene.Port(), "ops@db1", "--", "sh", "-c", "'echo remote-$((6*7)); exit 3'"});
    EXPECT_EQ(Status(run), 3) << run.err;
    EXPECT_EQ(run.out, "remote-42\n");
    EXPECT_THAT(scene.TmpEntries(), IsEmpty());

    auto signs = scene.PortalRequests("/api/ssh/sign-key");
    ASSERT_EQ(signs.size(), 1u);
    json body = json::parse(signs[0].body);
    EXPECT_EQ(body["resource"], "db1");
    EXPECT_EQ(body["username"], "ops");
    auto jit = scene.EngineRequests("/jit-connect");
    ASSERT_EQ(jit.size(), 1u);
    EXPECT_EQ(json::parse(jit[0].body), json({{"resource", "db1"}}));

    auto uptime = scene.Korvel({"ssh", "-p", scene.Port(), "db1", "--", "uptime"});
    EXPECT_EQ(Status(uptime), 0) << uptime.err;
    EXPECT_THAT(uptime.out, HasSubstr("load average"));

    // "ssh" after "--" is the remote command's, not ours.
    auto nested = scene.Korvel({"ssh", "--port", scene.Port(), "db1", "--", "echo", "ssh", "-p", "22", "db2"});
    EXPECT_EQ(Status(nested), 0) << nested.err;
    EXPECT_EQ(nested.out, "ssh -p 22 db2\n");
  });
}

// Both certificates come from the CA the server trusts, so the refusal has to come from what they
// say: one was valid from two days ago until yesterday, the other is valid for five minutes more
// but names the principal nobody while the login is as root.
TEST(SSHEndToEnd, CertificatesTheServerMustRefuse) {
  KORVEL_IN_NAMESPACE({
    START_SCENE(scene);
    struct Case {
      const char* name;
      std::string principals;
      std::string validity;
    };
    for (const Case& c : {Case{"expired", "root", "-2d:-1d"}, Case{"wrong principal", "nobody", "+5m"}}) {
      SCOPED_TRACE(c.name);
      scene.ScriptSign({}, c.principals, c.validity);
      auto run = scene.Korvel({"ssh", "--port", scene.Port(), "db1", "--", "true"}, "");
      EXPECT_EQ(Status(run), 255) << run.err;  // ssh(1)'s own failure
      // This text separates a refusal by the server from the other failures for which ssh(1) also
      // ends with 255.
      EXPECT_THAT(run.err, HasSubstr("Permission denied"));
      // The temporary files must be gone after a failed login as well as after a good one.
      EXPECT_THAT(scene.TmpEntries(), IsEmpty());
    }
  });
}

// The known_hosts file names this server with a different key, as if the host had changed. The two
// clients differ in how they report it: ssh(1) ends with its own 255, which is passed on, while
// the built-in client returns an error that RunSSH turns into status 1. The certificate is good in
// both runs, so the host key alone is the reason for the refusal.
TEST(SSHEndToEnd, ChangedHostKeyIsRefusedByBothClients) {
  KORVEL_IN_NAMESPACE({
    START_SCENE(scene);
    scene.ScriptSign();
    ASSERT_TRUE(korvel::tests::sshd::WriteUserKnownHosts(scene.sshd->OtherKnownHostsLine() + "\n"));
    auto system = scene.Korvel({"ssh", "--port", scene.Port(), "db1", "--", "true"});
    EXPECT_EQ(Status(system), 255);
    EXPECT_THAT(system.err, HasSubstr("REMOTE HOST IDENTIFICATION HAS CHANGED"));
    auto builtin = scene.Korvel({"ssh", "--builtin", "--port", scene.Port(), "db1"}, "exit\n");
    EXPECT_EQ(Status(builtin), 1);
    EXPECT_THAT(builtin.err, HasSubstr("ssh dial: the host key of [127.0.0.1]:" + scene.Port() +
                                       " differs from the one in your known_hosts file"));
  });
}

// The shell is driven through standard input, and builtin-42 shows that a remote shell evaluated
// the line. The -L argument is there to bring up the warning: the session has to open all the
// same. A shell ending with `exit 3` gives status 1 here, unlike a remote command run through
// ssh(1), whose 3 is kept. In the last run known_hosts is emptied, which removes the server's
// entry; the client must then refuse, show the fingerprint, and leave the file empty, not record a
// key that nobody confirmed.
TEST(SSHEndToEnd, BuiltinClientOpensAShell) {
  KORVEL_IN_NAMESPACE({
    START_SCENE(scene);
    scene.ScriptSign();
    auto run = scene.Korvel({"ssh", "--builtin", "--port", scene.Port(), "db1", "-L", "1:x:1"},
                            "echo builtin-$((6*7)); stty size; exit\n");
    EXPECT_EQ(Status(run), 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("builtin-42"));
    EXPECT_THAT(run.out, HasSubstr("24 80"));  // no local terminal: 80x24
    EXPECT_THAT(run.err, HasSubstr("Extra arguments after the resource are ignored by the built-in client"));

    auto failed = scene.Korvel({"ssh", "--builtin", "--port", scene.Port(), "db1"}, "exit 3\n");
    EXPECT_EQ(Status(failed), 1);

    // An unknown host key without a terminal to confirm it.
    ASSERT_TRUE(korvel::tests::sshd::WriteUserKnownHosts(""));
    auto unknown = scene.Korvel({"ssh", "--builtin", "--port", scene.Port(), "db1"}, "exit\n");
    EXPECT_EQ(Status(unknown), 1);
    EXPECT_THAT(unknown.err, HasSubstr("is not in your known_hosts file"));
    EXPECT_THAT(unknown.err, HasSubstr("SHA256:"));
    EXPECT_EQ(ReadFile(korvel::tests::sshd::PasswdHome() + "/.ssh/known_hosts"), "");
  });
}

// The shell's last output arrives with the channel's end and close, more of
// it than one read of the socket takes: the read of standard output ends in
// the middle of it, the read of standard error completes it and takes in the
// close, and the output must still be shown before korvel ends.
TEST(SSHEndToEnd, BuiltinClientShowsTheLastOutputThatCameWithTheClose) {
  // The burst peer takes the place of sshd, so its own host key has to be in known_hosts before
  // the run. It sends 6000 bytes of x: the size check fails if even the last byte is lost, and the
  // search for another character fails if something else is mixed in. The peer's exit is checked
  // too, so that an error on its side does not pass unnoticed.
  KORVEL_IN_NAMESPACE({
    START_SCENE(scene);
    scene.ScriptSign();
    constexpr size_t kOutput = 6000;
    auto peer = korvel::tests::sshd::StartBurstPeer(kOutput);
    ASSERT_TRUE(peer) << peer.error().What();
    ASSERT_TRUE(korvel::tests::sshd::WriteUserKnownHosts(peer->known_hosts_line + "\n"));
    auto run = scene.Korvel({"ssh", "--builtin", "--port", std::to_string(peer->port), "db1"}, "exit\n");
    EXPECT_EQ(Status(run), 0) << run.status.error().What() << "\n" << run.err;
    EXPECT_EQ(run.out.size(), kOutput);
    EXPECT_EQ(run.out.find_first_not_of('x'), std::string::npos);
    auto ended = peer->child.Wait(std::chrono::milliseconds(-1));
    ASSERT_TRUE(ended && *ended);
    EXPECT_TRUE((*ended)->Success()) << (*ended)->Text();
  });
}

// In this command -p is the port, as --port is, although scp(1) itself uses -p to preserve times
// and modes. The upload names no user, so the sign request must leave the username out and not
// send an empty one; the download names alice, found in the second sign request, index 1. The
// scene's work directory serves as both the local and the remote side, since the server runs on
// the same machine. A missing remote file ends with scp(1)'s own status 1.
TEST(SSHEndToEnd, SCPCopiesBothWays) {
  KORVEL_IN_NAMESPACE({
    START_SCENE(scene);
    scene.ScriptSign();
    std::ofstream(scene.work() + "/f") << "payload\n";
    std::string remote_dir = scene.work() + "/remote";
    fs::create_directory(remote_dir);
    auto up = scene.Korvel({"scp", "--port", scene.Port(), "./f", "db1:" + remote_dir + "/"});
    EXPECT_EQ(Status(up), 0) << up.err;
    EXPECT_EQ(ReadFile(remote_dir + "/f"), "payload\n");
    auto signs = scene.PortalRequests("/api/ssh/sign-key");
    ASSERT_EQ(signs.size(), 1u);
    EXPECT_FALSE(json::parse(signs[0].body).contains("username"));

    auto down = scene.Korvel({"scp", "-p", scene.Port(), "alice@db1:" + remote_dir + "/f", "./back"});
    EXPECT_EQ(Status(down), 0) << down.err;
    EXPECT_EQ(ReadFile(scene.work() + "/back"), "payload\n");
    EXPECT_EQ(json::parse(scene.PortalRequests("/api/ssh/sign-key")[1].body)["username"], "alice");

    // scp(1)'s own -P with a good port goes on to it.
    auto own_flag = scene.Korvel({"scp", "-P", scene.Port(), "./f", "db1:" + remote_dir + "/g"});
    EXPECT_EQ(Status(own_flag), 0) << own_flag.err;
    EXPECT_EQ(ReadFile(remote_dir + "/g"), "payload\n");

    auto missing = scene.Korvel({"scp", "--port", scene.Port(), "db1:" + remote_dir + "/none", "./x"});
    EXPECT_EQ(Status(missing), 1);  // scp(1)'s own status
    EXPECT_THAT(scene.TmpEntries(), IsEmpty());
  });
}

// The key file exists beforehand with mode 0644 and has to end at 0600, because ssh(1) ignores a
// private key that others can read; the certificate is public and stays at 0644. The relative name
// "id" is printed as a full path, and 300 seconds as 5 minutes. The files are then tried without
// korvel: ssh-keygen has to parse the certificate, and a plain ssh has to log in with the pair.
// BatchMode keeps that login from stopping at a prompt.
TEST(SSHEndToEnd, SignWritesFilesForTheSystemClient) {
  KORVEL_IN_NAMESPACE({
    START_SCENE(scene);
    scene.ScriptSign({{"validPrincipals", {"root"}}, {"expiresIn", 300}});
    // An existing readable file must not keep its mode.
    std::ofstream(scene.work() + "/id") << "old";
    fs::permissions(scene.work() + "/id", fs::perms(0644));
    auto run = scene.Korvel({"ssh", "sign", "db1", "--key-file", "id"});
    ASSERT_EQ(Status(run), 0) << run.err;
    std::string key = scene.work() + "/id", cert = key + "-cert.pub";
    EXPECT_THAT(run.out, HasSubstr("Private key: " + key + "\nCertificate: " + cert + "\n"));
    EXPECT_THAT(run.out, HasSubstr("Principals    root"));
    EXPECT_THAT(run.out, HasSubstr("Expires in    5 minutes"));
    EXPECT_THAT(run.out, HasSubstr("  ssh -i \"" + key + "\" -o CertificateFile=\"" + cert + "\" root@127.0.0.1\n"));
    EXPECT_EQ(fs::status(key).permissions(), fs::perms(0600));
    EXPECT_EQ(fs::status(cert).permissions(), fs::perms(0644));

    auto listed = proc::Run(task::Context::Background(),
                            proc::Command{.program = "ssh-keygen", .args = {"-L", "-f", cert}});
    EXPECT_TRUE(listed.status) << listed.err;
    EXPECT_THAT(listed.out, HasSubstr("Type: ssh-ed25519-cert-v01@openssh.com user certificate"));

    auto login = proc::Run(task::Context::Background(),
                           proc::Command{.program = "ssh",
                                         .args = {"-i", key, "-o", "CertificateFile=" + cert, "-o", "BatchMode=yes",
                                                  "-p", scene.Port(), "root@127.0.0.1", "echo", "signed-ok"}});
    EXPECT_TRUE(login.status) << login.err;
    EXPECT_EQ(login.out, "signed-ok\n");
  });
}

// Each step scripts the portal or engine anew, so the order matters: the failing health route
// comes last because it stops what follows. Three statuses without the site cost three sleeps of
// 500 ms, about 1500, and the limit of 1400 leaves some slack. The native warning gathers both -L
// values behind one flag, while -v is not named. A site listed but not connected leads to the
// spinner, which needs a terminal. With the engine down, the number of sign requests must stay as
// it was.
TEST(SSHEndToEnd, FlowFailuresAndWarnings) {
  KORVEL_IN_NAMESPACE({
    START_SCENE(scene);
    scene.ScriptSign();

    // The portal's host never reaches ssh(1) as an option.
    std::ofstream(scene.work() + "/fake-ssh") << "#!/bin/sh\ntouch " << scene.work() << "/ran\n";
    fs::permissions(scene.work() + "/fake-ssh", fs::perms(0755));
    scene.ScriptSign({{"sshHost", "-oProxyCommand=touch /tmp/pwned"}});
    auto bad = scene.Korvel({"ssh", "db1"}, "", {{"KORVEL_SSH_BINARY", scene.work() + "/fake-ssh"}});
    EXPECT_EQ(Status(bad), 1);
    EXPECT_EQ(bad.err, "the portal returned an invalid SSH host \"-oProxyCommand=touch /tmp/pwned\": not a host name or IP address\n");
    EXPECT_FALSE(fs::exists(scene.work() + "/ran"));

    scene.ScriptSign({{"sshHost", ""}});
    EXPECT_EQ(scene.Korvel({"ssh", "db1"}).err, "API did not return a hostname for the connection\n");

    // A failing JIT request is only a warning; the site found late is
    // waited for with the real schedule.
    scene.ScriptSign({{"authDaemonMode", "native"}});
    scene.engine->RouteJson("POST", "/jit-connect", {{"error", "no"}}, 500);
    scene.ScriptPeer("none", 3);
    scene.ScriptPeer("connected");
    auto start = std::chrono::steady_clock::now();
    auto late = scene.Korvel({"ssh", "--port", scene.Port(), "db1", "-L", "8080:x:80", "-v", "-L", "9:x:9", "--",
                              "echo", "late"});
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
    EXPECT_EQ(Status(late), 0) << late.err;
    EXPECT_EQ(late.out, "late\n");
    EXPECT_THAT(late.err, HasSubstr("unexpected status code 500"));
    EXPECT_THAT(late.err, HasSubstr("The following options are not supported by the native SSH server and were "
                                    "ignored: -L 8080:x:80 9:x:9\n"));

    // Without a terminal the connect screen cannot run.
    scene.ScriptPeer("listed");
    auto screen = scene.Korvel({"ssh", "db1"});
    EXPECT_EQ(Status(screen), 1);
    EXPECT_THAT(screen.err, HasSubstr("spinner error: no terminal available"));

    // No engine: nothing is signed.
    int signs = static_cast<int>(scene.PortalRequests("/api/ssh/sign-key").size());
    scene.engine->RouteJson("GET", "/health", {{"status", "down"}}, 503);
    auto down = scene.Korvel({"ssh", "db1"});
    EXPECT_EQ(Status(down), 1);
    EXPECT_EQ(down.err, "No client is currently running. Start the client first.\n");
    EXPECT_EQ(static_cast<int>(scene.PortalRequests("/api/ssh/sign-key").size()), signs);
    EXPECT_THAT(scene.TmpEntries(), IsEmpty());
  });
}

// A sign answer without a certificate for the key sent runs no client:
// ssh(1) or scp(1) would meet the host with nothing to offer (at worst its
// password prompt) and no word of why, and `ssh sign` would write files no
// login can use. A good answer afterwards logs in again.
TEST(SSHEndToEnd, NoUsableCertificateRunsNoClient) {
  // The certificate for another key is properly signed by the trusted CA for root, so it differs
  // from a usable one in its key alone. Its final newline is cut off so that the reply carries the
  // bare line.
  KORVEL_IN_NAMESPACE({
    START_SCENE(scene);
    for (const char* tool : {"ssh", "scp"}) {
      std::ofstream(scene.work() + "/fake-" + tool) << "#!/bin/sh\ntouch " << scene.work() << "/ran-" << tool << "\n";
      fs::permissions(scene.work() + "/fake-" + tool, fs::perms(0755));
    }
    const std::map<std::string, std::string> fakes = {{"KORVEL_SSH_BINARY", scene.work() + "/fake-ssh"},
                                                      {"KORVEL_SCP_BINARY", scene.work() + "/fake-scp"}};
    const std::string other = scene.work() + "/other";
    ASSERT_TRUE(korvel::tests::sshd::MakeKey(other));
    ASSERT_TRUE(korvel::tests::sshd::SignUserKey(scene.sshd->ca_key(), other, {"root"}));
    std::string other_cert = ReadFile(other + "-cert.pub");
    other_cert.pop_back();

    const std::string refusal = "the portal returned no valid certificate for this key: ";
    struct Case {
      std::string name;
      json certificate;
      std::string error;
    } cases[] = {
        {"no certificate", nullptr, "the reply holds no certificate"},
        {"a line that is no certificate", "ssh-ed25519-cert-v01@openssh.com AAAA", "the certificate is cut short"},
        {"one for another key", other_cert, "the certificate is for another key"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      json data = {{"sshHost", "127.0.0.1"}, {"sshUsername", "root"}, {"siteId", 7}};
      // For a null certificate the field is left out of the reply, not sent as null.
      if (!c.certificate.is_null()) data["certificate"] = c.certificate;
      // The reply reports success and has a good host, user and site, so the certificate is the
      // one thing that can stop the run.
      scene.portal.Route("POST", "/api/ssh/sign-key",
                         {.body = json({{"code", 0}, {"message", "ok"}, {"data", data}}).dump()});
      // These are the four ways a certificate is used: the system client, the built-in client,
      // scp, and writing files.
      const std::vector<std::vector<std::string>> runs = {
          {"ssh", "--port", scene.Port(), "db1", "--", "true"},
          {"ssh", "--builtin", "--port", scene.Port(), "db1"},
          {"scp", "--port", scene.Port(), "./f", "db1:/tmp/"},
          {"ssh", "sign", "db1", "--key-file", "id"},
      };
      for (const auto& args : runs) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        auto run = scene.Korvel(args, "exit\n", fakes);
        EXPECT_EQ(Status(run), 1);
        EXPECT_EQ(run.out, "");
        // The whole of standard error is compared, so a second message or a warning beside the
        // refusal fails the test too.
        EXPECT_EQ(run.err, refusal + c.error + "\n");
      }
      EXPECT_FALSE(fs::exists(scene.work() + "/ran-ssh"));
      EXPECT_FALSE(fs::exists(scene.work() + "/ran-scp"));
      // The refusal has to come before `ssh sign` writes either file; a key left without its
      // certificate would be of no use.
      EXPECT_FALSE(fs::exists(scene.work() + "/id"));
      EXPECT_FALSE(fs::exists(scene.work() + "/id-cert.pub"));
      EXPECT_THAT(scene.TmpEntries(), IsEmpty());
    }

    scene.ScriptSign();
    auto good = scene.Korvel({"ssh", "--port", scene.Port(), "db1", "--", "echo", "signed"});
    EXPECT_EQ(Status(good), 0) << good.err;
    EXPECT_EQ(good.out, "signed\n");
  });
}

// A portal host with a port in it would reach ssh(1) as a host name and
// scp(1) as "[127.0.0.1:2222]"; a port ssh(1) cannot use is refused before
// anything is signed. Neither program runs.
TEST(SSHEndToEnd, HostsAndPortsThatAreNoAddressAreRefused) {
  KORVEL_IN_NAMESPACE({
    START_SCENE(scene);
    for (const char* program : {"fake-ssh", "fake-scp"}) {
      std::ofstream(scene.work() + "/" + program) << "#!/bin/sh\ntouch " << scene.work() << "/ran\n";
      fs::permissions(scene.work() + "/" + program, fs::perms(0755));
    }
    const std::map<std::string, std::string> fakes = {{"KORVEL_SSH_BINARY", scene.work() + "/fake-ssh"},
                                                      {"KORVEL_SCP_BINARY", scene.work() + "/fake-scp"}};
    const std::vector<std::vector<std::string>> commands = {{"ssh", "db1"}, {"scp", "db1:/x", "./y"}};
    for (const std::string host : {"127.0.0.1:2222", "db.corp:22", "[fd00::5]:22", "db$(id)", "db\\x"}) {
      // The first three hosts carry a port, the fourth a shell substitution and the last a
      // backslash.
      scene.ScriptSign({{"sshHost", host}});
      for (const auto& args : commands) {
        SCOPED_TRACE(host + ": " + args[0]);
        auto run = scene.Korvel(args, "", fakes);
        EXPECT_EQ(Status(run), 1);
        // The message shows the host quoted, so the expected text goes through the same Quote; a
        // host with a backslash may not appear there as it was sent.
        EXPECT_EQ(run.err, "the portal returned an invalid SSH host " + text::Quote(host) +
                               ": not a host name or IP address\n");
      }
    }

    scene.ScriptSign();
    const std::size_t signs = scene.PortalRequests("/api/ssh/sign-key").size();
    for (const std::string port : {"70000", "-1", "0", "65536"}) {
      // scp(1)'s own -P, in each of the forms its getopt reads, is judged
      // as this command's -p is.
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{"ssh", "db1", "-p", port}, {"ssh", "--port=" + port, "db1"},
            {"scp", "-p", port, "db1:/x", "./y"}, {"scp", "-P", port, "db1:/x", "./y"},
            {"scp", "-P" + port, "db1:/x", "./y"}, {"scp", "-rqP", port, "db1:/x", "./y"},
            {"scp", "-o", "BatchMode=yes", "-3P" + port, "db1:/x", "./y"}}) {
        // The scp forms differ in where the number stands: after -P, joined to it as in -P70000,
        // after a cluster such as -rqP, or joined to the end of one as in -3P70000. In the last
        // form -o comes first with a value of its own, which must not be taken for the first
        // operand.
        SCOPED_TRACE(::testing::PrintToString(args));
        auto run = scene.Korvel(args, "", fakes);
        EXPECT_EQ(Status(run), 1);
        // The "Error: " in front marks a failure of the command line check; what RunSSH logs for a
        // failed login has no such prefix.
        EXPECT_EQ(run.err, "Error: invalid port " + port + ": must be between 1 and 65535\n");
      }
    }
    for (const std::string port : {"22x", "+22"}) {
      // A parser that stops at the first odd character, or accepts a sign, would read 22 from both
      // of these, so the text has to be digits throughout.
      auto run = scene.Korvel({"scp", "-P", port, "db1:/x", "./y"}, "", fakes);
      EXPECT_EQ(Status(run), 1);
      EXPECT_EQ(run.err, "Error: invalid port " + port + ": must be between 1 and 65535\n");
    }
    EXPECT_EQ(scene.PortalRequests("/api/ssh/sign-key").size(), signs) << "nothing is signed for a bad port";
    EXPECT_FALSE(fs::exists(scene.work() + "/ran"));
  });
}

// A portal host of "[::1]" reaches ssh(1) without its brackets, which it
// would look up as a name ("Could not resolve hostname [::1]"), and scp(1)
// with them, which its operands need; a bare "::1" the same way.
TEST(SSHEndToEnd, AnIPv6HostReachesEachClientInItsForm) {
  KORVEL_IN_NAMESPACE({
    START_SCENE(scene);
    for (const char* program : {"fake-ssh", "fake-scp"}) {
      // Each argument goes on a line of its own, and the quoted "$@" keeps one that contains
      // spaces whole.
      std::ofstream(scene.work() + "/" + program)
          << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << scene.work() << "/" << program << ".args\n";
      fs::permissions(scene.work() + "/" + program, fs::perms(0755));
    }
    const std::map<std::string, std::string> fakes = {{"KORVEL_SSH_BINARY", scene.work() + "/fake-ssh"},
                                                      {"KORVEL_SCP_BINARY", scene.work() + "/fake-scp"}};
    auto last_lines = [&](const char* program, std::size_t count) {
      std::vector<std::string> lines;
      std::istringstream in(ReadFile(scene.work() + "/" + program + ".args"));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      // Keeps the last lines, where the operands stand, so the test does not depend on how many
      // options come before them. With 10 lines and a count of 2 the first 8 go; a shorter list
      // stays as it is.
      if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
      return lines;
    };
    for (const std::string host : {"[::1]", "::1"}) {
      SCOPED_TRACE(host);
      scene.ScriptSign({{"sshHost", host}});
      auto ssh = scene.Korvel({"ssh", "db1", "--", "true"}, "", fakes);
      EXPECT_EQ(Status(ssh), 0) << ssh.err;
      // The host is followed by the remote command, so these are the last two arguments.
      EXPECT_EQ(last_lines("fake-ssh", 2), (std::vector<std::string>{"::1", "true"}));
      auto scp = scene.Korvel({"scp", "db1:/x", "./y"}, "", fakes);
      EXPECT_EQ(Status(scp), 0) << scp.err;
      // The first colon outside brackets ends the host in an scp operand, so a bare ::1 would be
      // cut in the wrong place.
      EXPECT_EQ(last_lines("fake-scp", 2), (std::vector<std::string>{"root@[::1]:/x", "./y"}));
      auto sign = scene.Korvel({"ssh", "sign", "db1", "--key-file", "id6"});
      EXPECT_EQ(Status(sign), 0) << sign.err;
      // The printed command is for ssh(1), so it uses the form without brackets.
      EXPECT_THAT(sign.out, HasSubstr("\" root@::1\n"));
    }
  });
}

// Signing is scripted to succeed, so the empty request lists at the end are due to the refusal and
// not to a portal that could not answer.
TEST(SSHEndToEnd, NobodyLoggedInIsRefusedBeforeAnyRequest) {
  KORVEL_IN_NAMESPACE({
    START_SCENE(scene);
    scene.ScriptSign();
    struct Store {
      std::string name;
      std::string accounts;  // accounts.json, or empty for none
      std::string error;
    };
    const Store stores[] = {
        {"no accounts file", "", "not logged in"},
        {"logged out", R"({"activeUserId":"u1","accounts":{"u1":{"userId":"u1","host":"h","sessionToken":""}}})",
         "active account missing session token"},
    };
    const std::vector<std::vector<std::string>> commands = {
        {"ssh", "--port", scene.Port(), "db1"},
        {"scp", "--port", scene.Port(), "db1:/etc/hostname", "./copy"},
        {"ssh", "sign", "db1", "--key-file", "id"},
    };
    for (const Store& store : stores) {
      const std::string file = scene.home() + "/.config/korvel/accounts.json";
      // Each case starts without the file, so nothing of the scene's own login or of the case
      // before is left; removing a file that is not there is no error.
      fs::remove(file);
      // An empty text means that no file is written at all, which is a different case from an
      // account whose session token is empty.
      if (!store.accounts.empty()) {
        std::ofstream(file) << store.accounts;
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);  // as login makes it
      }
      for (const auto& args : commands) {
        SCOPED_TRACE(store.name + ": " + args[0] + " " + args[1]);
        auto run = scene.Korvel(args);
        EXPECT_EQ(Status(run), 1);
        // The three commands must give the same line and nothing more, so the login check has to
        // come before the engine and the portal are asked.
        EXPECT_EQ(run.err, store.error + "\n");
      }
    }
    // Neither the portal nor the engine heard of the resource; no key stays.
    EXPECT_THAT(scene.PortalRequests("/api/ssh/sign-key"), IsEmpty());
    EXPECT_THAT(scene.EngineRequests("/jit-connect"), IsEmpty());
    EXPECT_FALSE(fs::exists(scene.work() + "/id"));
    EXPECT_FALSE(fs::exists(scene.work() + "/copy"));
    EXPECT_THAT(scene.TmpEntries(), IsEmpty());
  });
}

}  // namespace
}  // namespace korvel::cli::cmd::ssh::testing
