// libarchive, opened when a command first uses it (see lazy_library.h).
#include <archive.h>
#include <archive_entry.h>

#include "lib/dynload/lazy_library.h"
#include "lib/dynload/libraries.h"

namespace {

korvel::dynload::LazyLibrary& Archive() {
  static korvel::dynload::LazyLibrary library("libarchive.so.13");
  return library;
}

}  // namespace

// Gives callers a Status to check before their first libarchive call, since the forwarders' own
// return types have no room for a load error.
korvel::Status korvel::dynload::LoadArchive() { return Archive().Load(); }

__LA_MODE_T archive_entry_filetype(struct archive_entry *a0) {
  KORVEL_LAZY_REAL(Archive(), archive_entry_filetype);
  return real(a0);
}

// For entries made with archive_entry_new. An entry handed out by archive_read_next_header belongs
// to its reader and must not be freed here.
void archive_entry_free(struct archive_entry *a0) {
  KORVEL_LAZY_REAL(Archive(), archive_entry_free);
  real(a0);
}

struct archive_entry* archive_entry_new() {
  KORVEL_LAZY_REAL(Archive(), archive_entry_new);
  return real();
}

// The returned text belongs to the entry, so copy it before the entry is freed or reused.
const char* archive_entry_pathname(struct archive_entry *a0) {
  KORVEL_LAZY_REAL(Archive(), archive_entry_pathname);
  return real(a0);
}

void archive_entry_set_filetype(struct archive_entry *a0, unsigned int a1) {
  KORVEL_LAZY_REAL(Archive(), archive_entry_set_filetype);
  real(a0, a1);
}

void archive_entry_set_pathname(struct archive_entry *a0, const char *a1) {
  KORVEL_LAZY_REAL(Archive(), archive_entry_set_pathname);
  real(a0, a1);
}

void archive_entry_set_perm(struct archive_entry *a0, __LA_MODE_T a1) {
  KORVEL_LAZY_REAL(Archive(), archive_entry_set_perm);
  real(a0, a1);
}

// Tar stores the size in the header, so it has to be set before archive_write_header.
void archive_entry_set_size(struct archive_entry *a0, la_int64_t a1) {
  KORVEL_LAZY_REAL(Archive(), archive_entry_set_size);
  real(a0, a1);
}

// The text belongs to the archive handle, so read it before freeing the handle.
const char* archive_error_string(struct archive *a0) {
  KORVEL_LAZY_REAL(Archive(), archive_error_string);
  return real(a0);
}

// Returns the number of bytes read, 0 at the end of the entry and a negative value on error, so
// the result needs a signed type.
la_ssize_t archive_read_data(struct archive *a0, void *a1, size_t a2) {
  KORVEL_LAZY_REAL(Archive(), archive_read_data);
  return real(a0, a1, a2);
}

int archive_read_free(struct archive *a0) {
  KORVEL_LAZY_REAL(Archive(), archive_read_free);
  return real(a0);
}

struct archive* archive_read_new() {
  KORVEL_LAZY_REAL(Archive(), archive_read_new);
  return real();
}

int archive_read_next_header(struct archive *a0, struct archive_entry ** a1) {
  KORVEL_LAZY_REAL(Archive(), archive_read_next_header);
  return real(a0, a1);
}

// libarchive reads straight from the buffer, which must stay alive and unchanged until the reader
// is done.
int archive_read_open_memory(struct archive *a0, const void *buff, size_t size) {
  KORVEL_LAZY_REAL(Archive(), archive_read_open_memory);
  return real(a0, buff, size);
}

int archive_read_support_filter_gzip(struct archive *a0) {
  KORVEL_LAZY_REAL(Archive(), archive_read_support_filter_gzip);
  return real(a0);
}

int archive_read_support_format_tar(struct archive *a0) {
  KORVEL_LAZY_REAL(Archive(), archive_read_support_format_tar);
  return real(a0);
}

// This zip reader needs input that can seek, which a memory buffer offers.
int archive_read_support_format_zip_seekable(struct archive *a0) {
  KORVEL_LAZY_REAL(Archive(), archive_read_support_format_zip_seekable);
  return real(a0);
}

int archive_write_add_filter_gzip(struct archive *a0) {
  KORVEL_LAZY_REAL(Archive(), archive_write_add_filter_gzip);
  return real(a0);
}

// Closing writes out what is still pending, such as the end of the archive, so its result matters
// as much as that of the data writes.
int archive_write_close(struct archive *a0) {
  KORVEL_LAZY_REAL(Archive(), archive_write_close);
  return real(a0);
}

la_ssize_t archive_write_data(struct archive *a0, const void *a1, size_t a2) {
  KORVEL_LAZY_REAL(Archive(), archive_write_data);
  return real(a0, a1, a2);
}

int archive_write_free(struct archive *a0) {
  KORVEL_LAZY_REAL(Archive(), archive_write_free);
  return real(a0);
}

// Starts a new entry; the data written after it belongs to that entry until the next header.
int archive_write_header(struct archive *a0, struct archive_entry *a1) {
  KORVEL_LAZY_REAL(Archive(), archive_write_header);
  return real(a0, a1);
}

struct archive* archive_write_new() {
  KORVEL_LAZY_REAL(Archive(), archive_write_new);
  return real();
}

// The caller keeps both the buffer and the _used counter, and both must outlive the writer because
// later writes go through them. The buffer does not grow, so output beyond _buffSize makes a write
// fail.
int archive_write_open_memory(struct archive *a0, void *_buffer, size_t _buffSize, size_t *_used) {
  KORVEL_LAZY_REAL(Archive(), archive_write_open_memory);
  return real(a0, _buffer, _buffSize, _used);
}

int archive_write_set_format_pax_restricted(struct archive *a0) {
  KORVEL_LAZY_REAL(Archive(), archive_write_set_format_pax_restricted);
  return real(a0);
}

int archive_write_set_format_zip(struct archive *a0) {
  KORVEL_LAZY_REAL(Archive(), archive_write_set_format_zip);
  return real(a0);
}
