/*
 * libtessiver: verify, apply and restore Tessiver patches from a program.
 *
 * Conventions of every function here:
 * - Functions that can fail return an int result code: TSV_OK (0), or one
 *   of TSV_E_* / TSV_ALREADY_APPLIED below; tsv_result_name() names it.
 * - Nothing is printed. What happens to each entry is told through the
 *   callbacks of tsv_options; what went wrong with the patch as a whole,
 *   through tsv_patch_message().
 * - Bytes the library hands out (texts of the patch, names, details) stay
 *   owned by the library: they are valid for as long as the documentation of
 *   the function says, and are never to be freed by the caller. Every such
 *   text is given with its length (it may hold any byte, NUL included) and
 *   also ends with a NUL byte.
 * - Buffers the caller passes in (paths, keys, options) are read during the
 *   call only; nothing keeps a pointer to them afterwards.
 * - No C++ exception crosses into the caller; running out of memory is
 *   TSV_E_NO_MEMORY, and any function that returns a code may also return
 *   TSV_E_INTERNAL.
 * - A tsv_patch handle may be used by one thread at a time; different
 *   handles may be used on different threads.
 */
#ifndef TESSIVER_H
#define TESSIVER_H

#include <stddef.h>
#include <stdint.h>

#if defined(TESSIVER_STATIC)
#define TSV_API
#elif defined(_WIN32)
#if defined(TESSIVER_BUILDING_LIBRARY)
#define TSV_API __declspec(dllexport)
#else
#define TSV_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define TSV_API __attribute__((visibility("default")))
#else
#define TSV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this header; tsv_version() gives that of the library
 * linked, which may be newer within one major version. */
#define TSV_VERSION_MAJOR 1
#define TSV_VERSION_MINOR 1
#define TSV_VERSION_PATCH 0
#define TSV_VERSION_NUMBER (TSV_VERSION_MAJOR * 10000 + TSV_VERSION_MINOR * 100 + TSV_VERSION_PATCH)
#define TSV_VERSION_STRING "1.1.0"

/* The library's version as TSV_VERSION_NUMBER computes it (10100 for 1.1.0). */
TSV_API unsigned tsv_version(void);
/* The same as text, "1.1.0"; static storage. */
TSV_API const char* tsv_version_string(void);

/* Result codes. Their numbers never change. */
enum {
  TSV_OK = 0,
  /* verify: every entry and operation is already in place. */
  TSV_ALREADY_APPLIED = 1,
  /* A null pointer, an options size this library does not know, or a value
   * out of range. */
  TSV_E_ARGUMENT = 2,
  TSV_E_NO_MEMORY = 3,
  /* The patch file cannot be opened as a regular file, or no private copy
   * of it could be made. */
  TSV_E_OPEN = 4,
  /* The read callback returned TSV_READ_ERROR. */
  TSV_E_READ = 5,
  /* The patch is cut short or declares more than it holds, or a stream of a
   * delta patch does not decode to what it declares. */
  TSV_E_DAMAGED = 6,
  /* The patch is of a delta format newer than this library reads. */
  TSV_E_TOO_NEW = 7,
  /* A signature is required and none by a trusted key verifies. */
  TSV_E_NOT_TRUSTED = 8,
  /* A trusted key given in tsv_options is not a P-256 public key in PEM or
   * DER. */
  TSV_E_KEY = 9,
  /* The root folder cannot be opened. */
  TSV_E_ROOT = 10,
  /* Nothing was written, and not every entry is as the patch wants it:
   * refused (apply), not applicable (verify). */
  TSV_E_REFUSED = 11,
  /* Some entries were written, others refused (a partial apply, a restore). */
  TSV_E_PARTIAL = 12,
  /* Writing failed: the entry that failed is as it was (see its event). */
  TSV_E_FAILED = 13,
  /* All or nothing: an entry failed while writing and what this run had
   * written was put back. */
  TSV_E_ROLLED_BACK = 14,
  /* A patch opened from a read callback was already used by a run. */
  TSV_E_CONSUMED = 15,
  /* A fault of the library itself. */
  TSV_E_INTERNAL = 16
};

/* The name of a result code: "ok", "damaged", ...; "unknown" for a number
 * that is none. Static storage. */
TSV_API const char* tsv_result_name(int result);

/* What an event's entry is: a file entry of a classic patch, or one of a
 * delta patch's operations. Their numbers never change. */
enum {
  TSV_KIND_FILE_ENTRY = 0,
  TSV_KIND_UPDATE_FILE = 1,
  TSV_KIND_ADD_FILE = 2,
  TSV_KIND_REMOVE_FILE = 3,
  TSV_KIND_MOVE_FILE = 4,
  TSV_KIND_ADD_FOLDER = 5,
  TSV_KIND_REMOVE_FOLDER = 6,
  TSV_KIND_ADD_LINK = 7,
  TSV_KIND_SET_MODE = 8,
  TSV_KIND_REMOVE_LINK = 9,
  TSV_KIND_SET_FOLDER_MODE = 10
};

/* "file entry", "update file", "move file", ...; "unknown" otherwise. Static
 * storage. */
TSV_API const char* tsv_kind_name(int kind);

/* What a run found for, or did with, one entry or operation. Their numbers
 * never change. */
enum {
  TSV_STATUS_READY = 0,           /* verify: it would be applied */
  TSV_STATUS_APPLIED = 1,         /* written, the old file kept as NAME.bak */
  TSV_STATUS_ALREADY_APPLIED = 2, /* it is already as the patch wants it */
  TSV_STATUS_MISMATCH = 3,        /* not the file the patch was made for */
  TSV_STATUS_MISSING = 4,
  TSV_STATUS_NOT_REGULAR = 5,
  TSV_STATUS_UNSAFE_PATH = 6,  /* refused by its name, or it leads out */
  TSV_STATUS_DOES_NOT_FIT = 7, /* a chunk lies past the file's end */
  TSV_STATUS_UNREADABLE = 8,
  TSV_STATUS_NAME_TOO_LONG = 9, /* NAME.bak would be longer than allowed */
  TSV_STATUS_NAME_TAKEN = 10,   /* something else has the name to be made */
  TSV_STATUS_NOT_WRITABLE = 11, /* append-only or immutable */
  TSV_STATUS_RESTORED = 12,
  TSV_STATUS_ALREADY_RESTORED = 13,
  TSV_STATUS_BACKUP_MISSING = 14,
  TSV_STATUS_BACKUP_MISMATCH = 15,
  TSV_STATUS_BACKUP_LINKED = 16, /* NAME.bak has other names: left alone */
  TSV_STATUS_FAILED = 17,        /* writing failed */
  TSV_STATUS_ROLLED_BACK = 18,   /* applied, then put back */
  TSV_STATUS_ROLLBACK_FAILED = 19,
  TSV_STATUS_NOT_APPLIED = 20,    /* after a failure, not tried */
  TSV_STATUS_RESULT_MISMATCH = 21 /* the data built is not what the patch declares */
};

/* The name of a status as the tools' reports give it: "ready", "applied",
 * "already applied", "not a regular file", ...; "unknown" otherwise. Static
 * storage. */
TSV_API const char* tsv_status_name(int status);

/* One entry or operation, as a run found it or left it. Every pointer is
 * valid during the callback only. */
typedef struct tsv_event {
  int kind;           /* TSV_KIND_* */
  int status;         /* TSV_STATUS_* */
  const char* name;   /* the target name, "OLD -> NEW" for a move; bytes */
  size_t name_length; /* in bytes, without the NUL that follows them */
  const char* detail; /* why, in words ("it is missing"); may be empty */
  size_t detail_length;
} tsv_event;

/* Told of each entry and operation once a run knows its outcome, in patch
 * order. */
typedef void (*tsv_event_fn)(void* user, const tsv_event* event);

/* Told as a run writes, for the entry `name`: `done` of `total` steps, the
 * chunks of a classic patch's file entry as they are written, or 1 of 1 as
 * an operation of a delta patch is put in place. Called on the caller's
 * thread, within the run. */
typedef void (*tsv_progress_fn)(void* user, const char* name, size_t name_length, uint64_t done,
                                uint64_t total);

/* Whose keys a run trusts: those of the library's build together with those
 * given, or the given ones alone. */
enum { TSV_TRUST_BUILD_AND_GIVEN = 0, TSV_TRUST_GIVEN_ONLY = 1 };

/* How a run goes. Fill it with tsv_options_init(), then set what differs:
 * the `size` field lets later versions add fields at the end. */
typedef struct tsv_options {
  size_t size; /* sizeof(tsv_options) of the caller's header */
  /* 0 (the default): all or nothing, every entry is examined first and
   * nothing is written unless each is ready or already applied; should a
   * write then fail, what the run wrote is put back. Nonzero: each entry on
   * its own. Used by apply only. */
  int partial;
  /* Public keys in PEM (one or more "PUBLIC KEY" blocks) or DER
   * (SubjectPublicKeyInfo), `trusted_key_count` of them, each with its
   * length. When any are given, a run refuses a patch that no trusted key
   * signed (TSV_E_NOT_TRUSTED); with none given, a run wants a signature only
   * where the library was built trusting keys and `trust` is
   * TSV_TRUST_BUILD_AND_GIVEN. */
  const void* const* trusted_keys;
  const size_t* trusted_key_lengths;
  size_t trusted_key_count;
  int trust;                /* TSV_TRUST_* */
  tsv_progress_fn progress; /* may be NULL */
  tsv_event_fn event;       /* may be NULL */
  void* user;               /* passed to both callbacks */
} tsv_options;

/* Sets every field to its default: all or nothing, no keys besides the
 * build's, no callbacks. */
TSV_API void tsv_options_init(tsv_options* options);

/* Makes each signal that would end the process from outside (SIGINT,
 * SIGTERM, SIGHUP and the like) first remove the temporary names of the new
 * files that runs in this process hold, then end it as it would have; a
 * signal the program ignores or handles itself stays so. Nothing else in
 * the library touches signals: without this call, new files are unnamed
 * where the system allows, and a name a signal leaves behind is removed by
 * the next run that writes in its folder. Call it once at the start, before
 * the first run, as the tools do; safe to call again. Nothing to do on
 * Windows, where temporary files go with the process. */
TSV_API void tsv_install_signal_cleanup(void);

/* An open patch. */
typedef struct tsv_patch tsv_patch;

/* What the read callback returns when the source failed. */
#define TSV_READ_ERROR ((size_t)-1)

/* Fills up to `capacity` bytes of `buffer` and returns how many it put
 * there: 0 at the end of the patch, TSV_READ_ERROR when reading failed. */
typedef size_t (*tsv_read_fn)(void* user, void* buffer, size_t capacity);

/* Opens the patch file at `path` (UTF-8 on Windows) and checks its header
 * and file entries. The library reads a private copy of the file (a clone
 * or an unnamed file beside it, or memory for a small patch), so that what
 * is checked and shown is what is applied, whatever is written into the
 * file meanwhile. A handle so opened may be used by any number of runs.
 * On success *patch is a handle for tsv_patch_close(); on failure it is
 * NULL. Errors: TSV_E_ARGUMENT, TSV_E_OPEN, TSV_E_DAMAGED, TSV_E_NO_MEMORY. */
TSV_API int tsv_patch_open_path(const char* path, tsv_patch** patch);

/* Opens a patch read through `read` until it returns 0, and checks it as
 * tsv_patch_open_path() does. `read` is called during this call only. A
 * patch from a reader is good for one run (verify, apply or restore): a
 * second gives TSV_E_CONSUMED; its header stays readable. A run refused for
 * its arguments or keys (TSV_E_ARGUMENT, TSV_E_KEY) does not count. Errors:
 * TSV_E_ARGUMENT, TSV_E_READ, TSV_E_OPEN (no private copy could be made),
 * TSV_E_DAMAGED, TSV_E_NO_MEMORY. */
TSV_API int tsv_patch_open_reader(tsv_read_fn read, void* user, tsv_patch** patch);

/* Closes `patch` and frees all it holds, the texts it gave out included.
 * NULL is allowed. */
TSV_API void tsv_patch_close(tsv_patch* patch);

/* The patch's version text, release notes and update URL, as they are in
 * the patch (any bytes, not shown safely for a terminal): a pointer, and
 * their length in *length (which may be NULL). Valid until the patch is
 * closed. NULL for a NULL patch. */
TSV_API const char* tsv_patch_version(const tsv_patch* patch, size_t* length);
TSV_API const char* tsv_patch_notes(const tsv_patch* patch, size_t* length);
TSV_API const char* tsv_patch_url(const tsv_patch* patch, size_t* length);

/* Why the last run on `patch` ended as it did when it was about the patch
 * or the folder rather than an entry (TSV_E_DAMAGED: "entry 2: chunk count:
 * ..."; TSV_E_ROOT: the folder and the system's reason); empty otherwise.
 * Valid until the next run on it or its close. */
TSV_API const char* tsv_patch_message(const tsv_patch* patch, size_t* length);

/* Checks `root` against the patch without writing anything: each file entry
 * and operation, as the operations before it would leave the tree, and the
 * data of each ready delta operation decoded and checked against its
 * SHA-256. One event per entry and operation. `options` may be NULL for the
 * defaults.
 * Returns TSV_OK when every entry is ready (or some already applied),
 * TSV_ALREADY_APPLIED when all are, TSV_E_REFUSED when one is neither,
 * TSV_E_DAMAGED, TSV_E_TOO_NEW, TSV_E_NOT_TRUSTED, TSV_E_KEY, TSV_E_ROOT, TSV_E_ARGUMENT,
 * TSV_E_CONSUMED, TSV_E_NO_MEMORY. */
TSV_API int tsv_verify(tsv_patch* patch, const char* root, const tsv_options* options);

/* Applies the patch beneath the folder `root` (UTF-8 on Windows), all or
 * nothing unless options->partial: each target checked, backed up to
 * NAME.bak and replaced in one step. One event per entry and operation,
 * with its outcome, once the run is over. `options` may be NULL.
 * Returns TSV_OK when every entry is applied or already was; TSV_E_REFUSED
 * (nothing written), TSV_E_PARTIAL, TSV_E_FAILED, TSV_E_ROLLED_BACK,
 * TSV_E_DAMAGED, TSV_E_TOO_NEW, TSV_E_NOT_TRUSTED, TSV_E_KEY, TSV_E_ROOT,
 * TSV_E_ARGUMENT, TSV_E_CONSUMED, TSV_E_NO_MEMORY. */
TSV_API int tsv_apply(tsv_patch* patch, const char* root, const tsv_options* options);

/* Undoes an applied patch beneath `root`: every NAME.bak back at NAME, and
 * what the journal says the patch's runs made taken away. `partial` is
 * not used. Returns TSV_OK when everything is back, TSV_E_PARTIAL when some
 * entries are left (see their events), TSV_E_REFUSED when none could be
 * restored, and the other errors of tsv_apply(). */
TSV_API int tsv_restore(tsv_patch* patch, const char* root, const tsv_options* options);

#ifdef __cplusplus
}
#endif

#endif /* TESSIVER_H */
