// libssh, opened when a command first uses it (see lazy_library.h).
#include <libssh/libssh.h>

#include "lib/dynload/lazy_library.h"
#include "lib/dynload/libraries.h"

namespace {

// InitOpenSSL runs just before the open, inside the same call_once, so libcrypto is initialised
// before libssh can do it with an exit handler.
korvel::dynload::LazyLibrary& Ssh() {
  static korvel::dynload::LazyLibrary library("libssh.so.4", korvel::dynload::InitOpenSSL);
  return library;
}

}  // namespace

// Shares its LazyLibrary with the forwarders. A caller that checks this first gets an error value
// where a forwarder would end the program with status 127; after a success the forwarders reuse
// the handle.
korvel::Status korvel::dynload::LoadLibssh() { return Ssh().Load(); }

int ssh_channel_change_pty_size(ssh_channel channel, int cols, int rows) {
  KORVEL_LAZY_REAL(Ssh(), ssh_channel_change_pty_size);
  return real(channel, cols, rows);
}

// Sends an end-of-file first if none was sent. The channel still has to be freed.
int ssh_channel_close(ssh_channel channel) {
  KORVEL_LAZY_REAL(Ssh(), ssh_channel_close);
  return real(channel);
}

void ssh_channel_free(ssh_channel channel) {
  KORVEL_LAZY_REAL(Ssh(), ssh_channel_free);
  real(channel);
}

// Gives -1 while the server has not sent a status.
int ssh_channel_get_exit_status(ssh_channel channel) {
  KORVEL_LAZY_REAL(Ssh(), ssh_channel_get_exit_status);
  return real(channel);
}

int ssh_channel_is_closed(ssh_channel channel) {
  KORVEL_LAZY_REAL(Ssh(), ssh_channel_is_closed);
  return real(channel);
}

// Stays 0 while received data is still unread, even if the server has already sent its
// end-of-file.
int ssh_channel_is_eof(ssh_channel channel) {
  KORVEL_LAZY_REAL(Ssh(), ssh_channel_is_eof);
  return real(channel);
}

ssh_channel ssh_channel_new(ssh_session session) {
  KORVEL_LAZY_REAL(Ssh(), ssh_channel_new);
  return real(session);
}

// Has to succeed before a terminal or a shell is requested on the channel.
int ssh_channel_open_session(ssh_channel channel) {
  KORVEL_LAZY_REAL(Ssh(), ssh_channel_open_session);
  return real(channel);
}

// Returns 0 when nothing is waiting, so 0 alone does not mean the end; SSH_ERROR and SSH_EOF are
// negative.
int ssh_channel_read_nonblocking(ssh_channel channel, void *dest, uint32_t count, int is_stderr) {
  KORVEL_LAZY_REAL(Ssh(), ssh_channel_read_nonblocking);
  return real(channel, dest, count, is_stderr);
}

int ssh_channel_request_pty_size(ssh_channel channel, const char *term, int cols, int rows) {
  KORVEL_LAZY_REAL(Ssh(), ssh_channel_request_pty_size);
  return real(channel, term, cols, rows);
}

int ssh_channel_request_shell(ssh_channel channel) {
  KORVEL_LAZY_REAL(Ssh(), ssh_channel_request_shell);
  return real(channel);
}

// Closes only the sending direction; output from the server can still be read.
int ssh_channel_send_eof(ssh_channel channel) {
  KORVEL_LAZY_REAL(Ssh(), ssh_channel_send_eof);
  return real(channel);
}

int ssh_channel_write(ssh_channel channel, const void *data, uint32_t len) {
  KORVEL_LAZY_REAL(Ssh(), ssh_channel_write);
  return real(channel, data, len);
}

// Frees the buffer from ssh_get_publickey_hash and sets *hash to null.
void ssh_clean_pubkey_hash(unsigned char **hash) {
  KORVEL_LAZY_REAL(Ssh(), ssh_clean_pubkey_hash);
  real(hash);
}

int ssh_connect(ssh_session session) {
  KORVEL_LAZY_REAL(Ssh(), ssh_connect);
  return real(session);
}

void ssh_disconnect(ssh_session session) {
  KORVEL_LAZY_REAL(Ssh(), ssh_disconnect);
  real(session);
}

void ssh_free(ssh_session session) {
  KORVEL_LAZY_REAL(Ssh(), ssh_free);
  real(session);
}

// Takes void* because several libssh object types carry an error. The text belongs to that object,
// so copy it before freeing the session.
const char* ssh_get_error(void *error) {
  KORVEL_LAZY_REAL(Ssh(), ssh_get_error);
  return real(error);
}

socket_t ssh_get_fd(ssh_session session) {
  KORVEL_LAZY_REAL(Ssh(), ssh_get_fd);
  return real(session);
}

// Returns a new string, or null on failure; release it with ssh_string_free_char.
char* ssh_get_fingerprint_hash(enum ssh_publickey_hash_type type, unsigned char *hash, size_t len) {
  KORVEL_LAZY_REAL(Ssh(), ssh_get_fingerprint_hash);
  return real(type, hash, len);
}

int ssh_get_publickey_hash(const ssh_key key, enum ssh_publickey_hash_type type, unsigned char **hash, size_t *hlen) {
  KORVEL_LAZY_REAL(Ssh(), ssh_get_publickey_hash);
  return real(key, type, hash, hlen);
}

// On success the caller owns *key and releases it with ssh_key_free.
int ssh_get_server_publickey(ssh_session session, ssh_key *key) {
  KORVEL_LAZY_REAL(Ssh(), ssh_get_server_publickey);
  return real(session, key);
}

void ssh_key_free(ssh_key key) {
  KORVEL_LAZY_REAL(Ssh(), ssh_key_free);
  real(key);
}

enum ssh_keytypes_e ssh_key_type(const ssh_key key) {
  KORVEL_LAZY_REAL(Ssh(), ssh_key_type);
  return real(key);
}

enum ssh_keytypes_e ssh_key_type_from_name(const char *name) {
  KORVEL_LAZY_REAL(Ssh(), ssh_key_type_from_name);
  return real(name);
}

const char* ssh_key_type_to_char(enum ssh_keytypes_e type) {
  KORVEL_LAZY_REAL(Ssh(), ssh_key_type_to_char);
  return real(type);
}

ssh_session ssh_new() {
  KORVEL_LAZY_REAL(Ssh(), ssh_new);
  return real();
}

// The option decides how value is read: SSH_OPTIONS_HOST takes the characters themselves,
// SSH_OPTIONS_PORT a pointer to an unsigned int. The compiler cannot check this through void*.
int ssh_options_set(ssh_session session, enum ssh_options_e type, const void *value) {
  KORVEL_LAZY_REAL(Ssh(), ssh_options_set);
  return real(session, type, value);
}

// Copies the certificate into privkey, so cert_key still needs its own ssh_key_free.
int ssh_pki_copy_cert_to_privkey(const ssh_key cert_key, ssh_key privkey) {
  KORVEL_LAZY_REAL(Ssh(), ssh_pki_copy_cert_to_privkey);
  return real(cert_key, privkey);
}

// auth_fn is asked for a passphrase when the key is encrypted and passphrase is null.
int ssh_pki_import_privkey_base64(const char *b64_key, const char *passphrase, ssh_auth_callback auth_fn, void *auth_data, ssh_key *pkey) {
  KORVEL_LAZY_REAL(Ssh(), ssh_pki_import_privkey_base64);
  return real(b64_key, passphrase, auth_fn, auth_data, pkey);
}

int ssh_pki_import_pubkey_base64(const char *b64_key, enum ssh_keytypes_e type, ssh_key *pkey) {
  KORVEL_LAZY_REAL(Ssh(), ssh_pki_import_pubkey_base64);
  return real(b64_key, type, pkey);
}

// Compares the key the server presented, so the session must be connected first.
enum ssh_known_hosts_e ssh_session_is_known_server(ssh_session session) {
  KORVEL_LAZY_REAL(Ssh(), ssh_session_is_known_server);
  return real(session);
}

int ssh_session_update_known_hosts(ssh_session session) {
  KORVEL_LAZY_REAL(Ssh(), ssh_session_update_known_hosts);
  return real(session);
}

// The session keeps both pointers, so the counters must outlive its use of them.
void ssh_set_counters(ssh_session session, ssh_counter scounter, ssh_counter rcounter) {
  KORVEL_LAZY_REAL(Ssh(), ssh_set_counters);
  real(session, scounter, rcounter);
}

void ssh_string_free_char(char *s) {
  KORVEL_LAZY_REAL(Ssh(), ssh_string_free_char);
  real(s);
}

int ssh_userauth_publickey(ssh_session session, const char *username, const ssh_key privkey) {
  KORVEL_LAZY_REAL(Ssh(), ssh_userauth_publickey);
  return real(session, username, privkey);
}
