/*
 * The C interface as a caller sees it, built with the C compiler against
 * the shared library (the DLL under Wine).
 *
 *     library_test SIGNED.patch SIGNING.pub SCRATCH-FOLDER [OTHER.pub SIGNING.der]
 *         checks the calls on the classic fixture signed.patch, whose one
 *         target t.bin it writes into SCRATCH-FOLDER; OTHER.pub, a key that
 *         did not sign it, is refused, and SIGNING.der, the signer's key as
 *         DER, trusted.
 *     library_test run verify|apply|restore PATCH FOLDER
 *         one run, one line per event and "result: NAME"; exits 0 when the
 *         run's result is ok or already applied.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tessiver.h>

/* Both macros below add to this count and let the run go on, so one run reports each check that
   fails. main turns a count above zero into exit code 1. */
static int failures = 0;

/* The do/while wrapper makes the macro a single statement, so it can be the body of a for or an if
   without braces, as in check_names. */
#define CHECK(condition)                                                      \
  do {                                                                        \
    if (!(condition)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                             \
    }                                                                         \
  } while (0)

/* The call is stored in got_ because it is evaluated for its effects, such as opening or applying
   a patch, and its result is needed again for the message. Repeating it there would run it twice. */
#define CHECK_RESULT(call, expected)                                                                   \
  do {                                                                                                 \
    int got_ = (call);                                                                                 \
    if (got_ != (expected)) {                                                                          \
      fprintf(stderr, "%s:%d: %s gave %s, not %s\n", __FILE__, __LINE__, #call, tsv_result_name(got_), \
              tsv_result_name(expected));                                                              \
      ++failures;                                                                                      \
    }                                                                                                  \
  } while (0)

/* The target before and after the patch. Both are 36 bytes long and differ at offset 2 and at
   offsets 29 to 31, so a size comparison alone cannot tell them apart. */
static const char kOld[] = "0123456789abcdefghijklmnopqrstuvwxyz";
static const char kNew[] = "01X3456789abcdefghijklmnopqrsYYYwxyz";

/* What the callbacks saw of the last run. */
typedef struct Seen {
  int events;
  int last_kind;
  int last_status;
  char last_name[256];
  char last_detail[256];
  int progress_calls;
  int progress_finished; /* a call with done == total */
} Seen;

/* Takes a length instead of relying on a terminator, and cuts at 255 bytes so that the terminator
   still fits the 256-byte fields of Seen. */
static void copy_text(char* to, const char* text, size_t length) {
  if (length > 255) length = 255;
  memcpy(to, text, length);
  to[length] = '\0';
}

/* Only the latest event is kept, which is why the checks also ask for events == 1: then the last
   event is the only one. The texts are copied so that they can be compared after the run has
   returned. */
static void on_event(void* user, const tsv_event* event) {
  Seen* seen = (Seen*)user;
  ++seen->events;
  seen->last_kind = event->kind;
  seen->last_status = event->status;
  copy_text(seen->last_name, event->name, event->name_length);
  copy_text(seen->last_detail, event->detail, event->detail_length);
}

static void on_progress(void* user, const char* name, size_t name_length, uint64_t done, uint64_t total) {
  Seen* seen = (Seen*)user;
  (void)name;
  (void)name_length;
  ++seen->progress_calls;
  /* Counted apart from the other calls so that a check can demand that the total is reached
     exactly once. */
  if (done == total) ++seen->progress_finished;
}

/* Has to be called again before each observed run, since zeroing Seen is what makes the counts
   belong to one run. The options are initialised before the callbacks are set because the caller
   passes them in uninitialised. */
static void watch(tsv_options* options, Seen* seen) {
  memset(seen, 0, sizeof *seen);
  tsv_options_init(options);
  options->event = on_event;
  options->progress = on_progress;
  options->user = seen;
}

/* Returns a malloc'd buffer that the caller frees, or NULL when the file cannot be opened. In that
   case *size is left alone, so callers start it at 0. */
static char* read_all(const char* path, size_t* size) {
  FILE* in = fopen(path, "rb");
  char* bytes;
  long length;
  if (in == NULL) return NULL;
  fseek(in, 0, SEEK_END);
  length = ftell(in);
  fseek(in, 0, SEEK_SET);
  /* The extra byte holds the terminator set below. It is not counted in *size, and it lets a key
     or patch be handled as text as well as by length. */
  bytes = (char*)malloc((size_t)length + 1);
  *size = fread(bytes, 1, (size_t)length, in);
  bytes[*size] = '\0';
  fclose(in);
  return bytes;
}

/* Replaces any earlier contents. A file that cannot be created ends the program with 2 instead of
   counting as a failed check, because the checks after it depend on what the file holds. */
static void write_all(const char* path, const char* bytes, size_t size) {
  FILE* out = fopen(path, "wb");
  if (out == NULL) {
    fprintf(stderr, "cannot write %s\n", path);
    exit(2);
  }
  fwrite(bytes, 1, size, out);
  fclose(out);
}

static int holds(const char* path, const char* expected) {
  size_t size = 0;
  char* bytes = read_all(path, &size);
  /* A file that cannot be opened counts as not holding the text. The sizes are compared first so
     that memcmp stays within both buffers. */
  int same = bytes != NULL && size == strlen(expected) && memcmp(bytes, expected, size) == 0;
  free(bytes);
  return same;
}

static void join(char* to, const char* folder, const char* name) { sprintf(to, "%s/%s", folder, name); }

/* A reader over bytes in memory, given out in pieces of 7; with `fail_at`,
 * an error once that many bytes are given. */
typedef struct Memory {
  const char* bytes;
  size_t size;
  /* Never passes size, so the subtraction in read_memory cannot wrap around. */
  size_t at;
  /* 0 means that the reader never fails. */
  size_t fail_at;
} Memory;

static size_t read_memory(void* user, void* buffer, size_t capacity) {
  Memory* memory = (Memory*)user;
  size_t count = memory->size - memory->at;
  /* Tested before a piece is given, so the error comes at the first piece boundary at or past
     fail_at. With fail_at 30 and full pieces, the reads start at 0, 7, 14, 21 and 28, and the one
     starting at 35 fails. */
  if (memory->fail_at != 0 && memory->at >= memory->fail_at) return TSV_READ_ERROR;
  /* Short pieces make the library put its data together from many reads. Once the bytes run out,
     count is 0 and the reader returns 0. */
  if (count > 7) count = 7;
  if (count > capacity) count = capacity;
  memcpy(buffer, memory->bytes + memory->at, count);
  memory->at += count;
  return count;
}

static void check_names(void) {
  int code;
  CHECK(tsv_version() == TSV_VERSION_NUMBER);
  CHECK(strcmp(tsv_version_string(), TSV_VERSION_STRING) == 0);
  /* Relies on the result codes being consecutive from TSV_OK to TSV_E_INTERNAL; a gap between them
     would show up here as "unknown". */
  for (code = TSV_OK; code <= TSV_E_INTERNAL; ++code) CHECK(strcmp(tsv_result_name(code), "unknown") != 0);
  CHECK(strcmp(tsv_result_name(TSV_E_DAMAGED), "damaged") == 0);
  CHECK(strcmp(tsv_result_name(-1), "unknown") == 0);
  CHECK(strcmp(tsv_status_name(TSV_STATUS_ALREADY_APPLIED), "already applied") == 0);
  CHECK(strcmp(tsv_status_name(TSV_STATUS_RESULT_MISMATCH), "result mismatch") == 0);
  CHECK(strcmp(tsv_status_name(99), "unknown") == 0);
  CHECK(strcmp(tsv_kind_name(TSV_KIND_FILE_ENTRY), "file entry") == 0);
  CHECK(strcmp(tsv_kind_name(TSV_KIND_MOVE_FILE), "move file") == 0);
  /* Expects TSV_KIND_SET_FOLDER_MODE to be the last kind. A named kind added after it makes this
     check fail until the constant here is changed. */
  CHECK(strcmp(tsv_kind_name(TSV_KIND_SET_FOLDER_MODE + 1), "unknown") == 0);
}

static void check_opening(const char* patch_path, const char* scratch, const char* bytes, size_t size) {
  /* Starts as a non-null value that is never dereferenced, so the first patch == NULL check proves
     that the failed open itself cleared the pointer. */
  tsv_patch* patch = (tsv_patch*)1;
  char path[4096];
  size_t length = 99;
  const char* text;
  Memory memory = {0, 0, 0, 0};

  CHECK_RESULT(tsv_patch_open_path(NULL, &patch), TSV_E_ARGUMENT);
  CHECK(patch == NULL);
  CHECK_RESULT(tsv_patch_open_path(patch_path, NULL), TSV_E_ARGUMENT);
  CHECK_RESULT(tsv_patch_open_reader(NULL, NULL, &patch), TSV_E_ARGUMENT);
  join(path, scratch, "no such.patch");
  CHECK_RESULT(tsv_patch_open_path(path, &patch), TSV_E_OPEN);
  CHECK(patch == NULL);
  /* Cut inside its file entry. */
  join(path, scratch, "cut.patch");
  /* main has refused patches under 200 bytes, so at least 80 bytes remain and the subtraction
     cannot wrap. */
  write_all(path, bytes, size - 120);
  CHECK_RESULT(tsv_patch_open_path(path, &patch), TSV_E_DAMAGED);
  CHECK(patch == NULL);
  memory.bytes = bytes;
  memory.size = size;
  /* Lets some pieces through before the error, so the failure arrives in mid-read. It has to come
     out as a read error, not as a damaged patch. */
  memory.fail_at = 30;
  CHECK_RESULT(tsv_patch_open_reader(read_memory, &memory, &patch), TSV_E_READ);
  CHECK(patch == NULL);

  CHECK_RESULT(tsv_patch_open_path(patch_path, &patch), TSV_OK);
  /* The texts come back both terminated and with a length: strcmp checks the one, length the
     other. The length pointer may be NULL, as with the URL below. */
  text = tsv_patch_version(patch, &length);
  CHECK(length == 3 && strcmp(text, "1.2") == 0);
  text = tsv_patch_notes(patch, &length);
  CHECK(length == 9 && strcmp(text, "Line one.") == 0);
  text = tsv_patch_url(patch, NULL);
  CHECK(strcmp(text, "http://127.0.0.1:1/app") == 0);
  /* No run has taken place on this patch yet, so its message is an empty string and not NULL. */
  text = tsv_patch_message(patch, &length);
  CHECK(length == 0 && text[0] == '\0');
  tsv_patch_close(patch);
  /* Closing NULL must be harmless; run() depends on it when its open has failed. */
  tsv_patch_close(NULL);
  CHECK(tsv_patch_version(NULL, &length) == NULL && length == 0);
}

/* Each step starts from the folder as the one before left it, so the order matters. The target
   ends up holding kOld again, which check_keys needs for its verify calls to give TSV_OK. */
static void check_runs(const char* patch_path, const char* scratch, const char* bytes, size_t size) {
  tsv_patch* patch = NULL;
  tsv_patch* streamed = NULL;
  tsv_options options;
  Seen seen;
  char target[4096], backup[4096], missing[4096];
  Memory memory = {0, 0, 0, 0};
  size_t length = 0;

  join(target, scratch, "t.bin");
  join(backup, scratch, "t.bin.bak");
  join(missing, scratch, "none");
  /* Clears what an earlier run may have left, so that the backup checked after apply is one made
     by this run. */
  remove(backup);
  CHECK_RESULT(tsv_patch_open_path(patch_path, &patch), TSV_OK);

  /* Refusals write nothing, and say why in the maker's words. */
  remove(target);
  watch(&options, &seen);
  CHECK_RESULT(tsv_verify(patch, scratch, &options), TSV_E_REFUSED);
  CHECK(seen.events == 1 && seen.last_kind == TSV_KIND_FILE_ENTRY && seen.last_status == TSV_STATUS_MISSING);
  CHECK(strcmp(seen.last_name, "t.bin") == 0 && strcmp(seen.last_detail, "it is missing") == 0);
  /* Dropping the first character leaves 35 bytes that are neither the old nor the new contents,
     which must be a mismatch. The checks after it show that apply refused before reporting
     progress and left the file as it was. */
  write_all(target, kNew + 1, strlen(kNew) - 1);
  watch(&options, &seen);
  CHECK_RESULT(tsv_apply(patch, scratch, &options), TSV_E_REFUSED);
  CHECK(seen.events == 1 && seen.last_status == TSV_STATUS_MISMATCH && seen.progress_calls == 0);
  CHECK(holds(target, kNew + 1));

  /* The patch's round: verify, apply under progress, verify, restore. */
  write_all(target, kOld, strlen(kOld));
  watch(&options, &seen);
  CHECK_RESULT(tsv_verify(patch, scratch, &options), TSV_OK);
  CHECK(seen.events == 1 && seen.last_status == TSV_STATUS_READY);
  watch(&options, &seen);
  CHECK_RESULT(tsv_apply(patch, scratch, &options), TSV_OK);
  CHECK(seen.events == 1 && seen.last_status == TSV_STATUS_APPLIED);
  CHECK(seen.progress_calls > 0 && seen.progress_finished == 1);
  CHECK(holds(target, kNew) && holds(backup, kOld));
  /* Verify on an applied target gives a code of its own instead of TSV_OK. NULL options are
     accepted here and mean no callbacks. */
  CHECK_RESULT(tsv_verify(patch, scratch, NULL), TSV_ALREADY_APPLIED);
  watch(&options, &seen);
  CHECK_RESULT(tsv_restore(patch, scratch, &options), TSV_OK);
  CHECK(seen.events == 1 && seen.last_status == TSV_STATUS_RESTORED);
  CHECK(holds(target, kOld));

  /* A patch from a reader serves one run. */
  memory.bytes = bytes;
  memory.size = size;
  CHECK_RESULT(tsv_patch_open_reader(read_memory, &memory, &streamed), TSV_OK);
  CHECK(strcmp(tsv_patch_version(streamed, NULL), "1.2") == 0);
  tsv_options_init(&options);
  /* A size that does not match the structure is an argument error. It must not use up the reader,
     since the apply right after it has to succeed on the same patch. */
  options.size = 1;
  CHECK_RESULT(tsv_apply(streamed, scratch, &options), TSV_E_ARGUMENT);
  CHECK_RESULT(tsv_apply(streamed, scratch, NULL), TSV_OK);
  CHECK(holds(target, kNew));
  CHECK_RESULT(tsv_verify(streamed, scratch, NULL), TSV_E_CONSUMED);
  tsv_patch_close(streamed);
  /* Goes through the patch opened by path, which can serve run after run; the streamed one is
     spent. */
  CHECK_RESULT(tsv_restore(patch, scratch, NULL), TSV_OK);
  CHECK(holds(target, kOld));

  /* What is wrong with the call or the folder. */
  CHECK_RESULT(tsv_verify(NULL, scratch, NULL), TSV_E_ARGUMENT);
  CHECK_RESULT(tsv_apply(patch, NULL, NULL), TSV_E_ARGUMENT);
  tsv_options_init(&options);
  options.size = 1;
  CHECK_RESULT(tsv_apply(patch, scratch, &options), TSV_E_ARGUMENT);
  tsv_options_init(&options);
  options.trust = 7;
  CHECK_RESULT(tsv_verify(patch, scratch, &options), TSV_E_ARGUMENT);
  CHECK_RESULT(tsv_apply(patch, missing, NULL), TSV_E_ROOT);
  /* The message belongs to the patch and describes the failed run, here naming the folder that
     does not exist. */
  CHECK(strstr(tsv_patch_message(patch, &length), "none") != NULL && length > 0);
  CHECK(holds(target, kOld));
  tsv_patch_close(patch);
}

/* Expects t.bin to hold kOld, as check_runs leaves it. The optional keys may be NULL, and their
   part is then skipped. */
static void check_keys(const char* patch_path, const char* scratch, const char* key_path,
                       const char* other_path, const char* der_path) {
  tsv_patch* patch = NULL;
  tsv_options options;
  size_t key_size = 0, other_size = 0;
  char* key = read_all(key_path, &key_size);
  char* other = other_path ? read_all(other_path, &other_size) : NULL;
  const void* keys[2];
  size_t lengths[2];
  static const char kNotAKey[] = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
  char target[4096];

  join(target, scratch, "t.bin");

  CHECK(key != NULL);
  CHECK_RESULT(tsv_patch_open_path(patch_path, &patch), TSV_OK);
  tsv_options_init(&options);
  keys[0] = key;
  lengths[0] = key_size;
  /* The options point at these arrays, so a later change to keys[0] or lengths[0] takes effect in
     the next call without setting the options again. */
  options.trusted_keys = keys;
  options.trusted_key_lengths = lengths;
  options.trusted_key_count = 1;
  CHECK_RESULT(tsv_verify(patch, scratch, &options), TSV_OK);
  /* From here on only the listed keys count, so each result below depends on the list alone. */
  options.trust = TSV_TRUST_GIVEN_ONLY;
  CHECK_RESULT(tsv_verify(patch, scratch, &options), TSV_OK);
  keys[0] = kNotAKey;
  lengths[0] = strlen(kNotAKey);
  CHECK_RESULT(tsv_verify(patch, scratch, &options), TSV_E_KEY);
  /* Raw bytes without PEM markers that are no key either. The length is given by hand because the
     data is binary. */
  keys[0] = "\x30\x03\x02\x01\x01";
  lengths[0] = 5;
  CHECK_RESULT(tsv_verify(patch, scratch, &options), TSV_E_KEY);
  if (other != NULL) {
    keys[0] = other;
    lengths[0] = other_size;
    /* A well-formed key that did not sign the patch gives a different result from an unreadable
       one, and apply must refuse it without touching the target. */
    CHECK_RESULT(tsv_verify(patch, scratch, &options), TSV_E_NOT_TRUSTED);
    CHECK_RESULT(tsv_apply(patch, scratch, &options), TSV_E_NOT_TRUSTED);
    CHECK(holds(target, kOld));
    /* Either key will do. */
    keys[1] = key;
    lengths[1] = key_size;
    options.trusted_key_count = 2;
    CHECK_RESULT(tsv_verify(patch, scratch, &options), TSV_OK);
  }
  if (der_path != NULL) {
    size_t der_size = 0;
    char* der = read_all(der_path, &der_size);
    CHECK(der != NULL);
    keys[0] = der;
    lengths[0] = der_size;
    /* Back to one key, because keys[1] may still hold the signer's PEM key and would make the
       check pass without the DER one. */
    options.trusted_key_count = 1;
    CHECK_RESULT(tsv_verify(patch, scratch, &options), TSV_OK);
    free(der);
  }
  tsv_patch_close(patch);
  free(key);
  free(other);
}

static void print_event(void* user, const tsv_event* event) {
  (void)user;
  /* Names and details are printed by length, and the precision of %.*s must be an int, hence the
     casts. An event without detail gives a line such as "file entry: t.bin: already applied". */
  printf("%s: %.*s: %s", tsv_kind_name(event->kind), (int)event->name_length, event->name,
         tsv_status_name(event->status));
  if (event->detail_length > 0) printf(": %.*s", (int)event->detail_length, event->detail);
  putchar('\n');
}

static int run(const char* what, const char* patch_path, const char* folder) {
  tsv_patch* patch = NULL;
  tsv_options options;
  /* If opening fails, its error stays in result and is printed like that of a run, so the caller
     gets a result line either way. */
  int result = tsv_patch_open_path(patch_path, &patch);
  tsv_options_init(&options);
  options.event = print_event;
  if (result == TSV_OK) {
    result = strcmp(what, "verify") == 0  ? tsv_verify(patch, folder, &options)
             : strcmp(what, "apply") == 0 ? tsv_apply(patch, folder, &options)
                                          : tsv_restore(patch, folder, &options);
  }
  printf("result: %s\n", tsv_result_name(result));
  tsv_patch_close(patch);
  return result == TSV_OK || result == TSV_ALREADY_APPLIED ? 0 : 1;
}

int main(int argc, char** argv) {
  size_t size = 0;
  char* bytes;
  if (argc == 5 && strcmp(argv[1], "run") == 0) return run(argv[2], argv[3], argv[4]);
  /* The last two arguments come together or not at all. Neither count is 5, so the checks cannot
     be confused with the run form above. */
  if (argc != 4 && argc != 6) {
    fprintf(stderr, "usage: library_test SIGNED.patch SIGNING.pub SCRATCH [OTHER.pub SIGNING.der]\n");
    return 2;
  }
  bytes = read_all(argv[1], &size);
  /* The lower limit keeps the cut in check_opening within the file. Exit code 2 means that the
     checks could not start, 1 that some failed. */
  if (bytes == NULL || size < 200) {
    fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  check_names();
  check_opening(argv[1], argv[3], bytes, size);
  check_runs(argv[1], argv[3], bytes, size);
  check_keys(argv[1], argv[3], argv[2], argc == 6 ? argv[4] : NULL, argc == 6 ? argv[5] : NULL);
  free(bytes);
  if (failures == 0) printf("all checks passed\n");
  return failures == 0 ? 0 : 1;
}
