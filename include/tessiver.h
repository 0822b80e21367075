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
  /* A null pointer, an options size this library does not know, a value out
   * of range, or a file-system table it cannot use. */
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
  TSV_E_INTERNAL = 16,
  /* apply: options->keep_going said to stop (see there). */
  TSV_E_STOPPED = 17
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
  TSV_STATUS_NOT_APPLIED = 20,     /* after a failure, not tried */
  TSV_STATUS_RESULT_MISMATCH = 21, /* the data built is not what the patch declares */
  TSV_STATUS_STOPPED = 22          /* the run was stopped while writing it */
};

/* The name of a status as the tools' reports give it: "ready", "applied",
 * "already applied", "not a regular file", ...; "unknown" otherwise. Static
 * storage. */
TSV_API const char* tsv_status_name(int status);

/* How far a run had gone with an entry when it told of it (tsv_event.stage).
 * Their numbers never change. */
enum {
  /* Examined only: by verify, or by an all-or-nothing apply that found an
   * entry it could not take and so wrote nothing. */
  TSV_STAGE_EXAMINED = 0,
  /* Tried: apply went to write it, restore to put it back. */
  TSV_STAGE_TRIED = 1,
  /* Told again: an all-or-nothing apply that failed later put it back
   * (rolled back, rollback failed), or did not try it (not applied). */
  TSV_STAGE_UNDONE = 2
};

/* One entry or operation, as a run found it or left it. Every pointer is
 * valid during the callback only. Later versions add fields at the end
 * only, each saying the version that brought it: read such a field only
 * when tsv_version() is at least that. */
typedef struct tsv_event {
  int kind;           /* TSV_KIND_* */
  int status;         /* TSV_STATUS_* */
  const char* name;   /* the target name, "OLD -> NEW" for a move; bytes */
  size_t name_length; /* in bytes, without the NUL that follows them */
  const char* detail; /* why, in words ("it is missing"); may be empty */
  size_t detail_length;
  /* Its place in the patch, from 0: the file entries (the guard entry of a
   * delta patch left out), then the operations; tsv_patch_count() gives
   * how many of each. */
  size_t index;
  int stage; /* TSV_STAGE_* */
  /* Nonzero when writing it failed (the tools say "Could not write"), zero
   * when it was refused or found changed, and so left as it was. */
  int write_failed;
  /* Why, in the engine's own words, as the menu of `tessiver` gives them
   * ("SHA-1 mismatch" where `detail` says "it is missing"); may be empty. */
  const char* reason;
  size_t reason_length;
  /* A file entry: nonzero when the run began writing its chunks into its
   * new file (even when there were none, or the first failed), where the
   * tools end its bar with a new line; zero otherwise. */
  int began_writing;
} tsv_event;

/* Told of each entry and operation as soon as its status is final for the
 * run, on the caller's thread, within the run:
 * - verify: each file entry as it is examined, then each operation once all
 *   are examined (each as the ones before it would leave the tree); stage
 *   EXAMINED.
 * - apply, each entry on its own (partial): each as it is tried, in patch
 *   order, before the next is looked at; stage TRIED.
 * - apply, all or nothing: every entry is examined first, which tells
 *   nothing; when one cannot be taken, each is then told (stage EXAMINED)
 *   and nothing is written. Else each is told as it is tried, in patch
 *   order (TRIED). When one fails, the run puts back what it wrote and
 *   tells again of each entry it put back, newest first, then of each it
 *   did not try, in patch order (UNDONE): the last event of an index is its
 *   outcome.
 * - restore: each file entry as it is put back, in patch order, then each
 *   operation as it is undone, newest first (TRIED).
 * apply puts a classic patch's file entries in place in groups (up to 64
 * entries, 64 MiB of targets), whose new files are flushed together: an
 * entry's progress steps and event after the first of its group are told
 * once the group is in place.
 * A patch found damaged during a run ends it; what was told stands. */
typedef void (*tsv_event_fn)(void* user, const tsv_event* event);

/* Told as a run writes, for the entry `name`: `done` of `total` steps. A
 * step is a chunk of a classic patch's file entry, told once it is written
 * into the new file, or the whole of an operation of a delta patch, told
 * (1 of 1) once it is in place. The steps of an entry come before its
 * event. Called on the caller's thread, within the run. */
typedef void (*tsv_progress_fn)(void* user, const char* name, size_t name_length, uint64_t done,
                                uint64_t total);

/* Whose keys a run trusts: those of the library's build together with those
 * given, or the given ones alone. */
enum { TSV_TRUST_BUILD_AND_GIVEN = 0, TSV_TRUST_GIVEN_ONLY = 1 };

/* A file system the host brings (tsv_options.file_system): the engine's
 * every touch of the tree goes through this table instead of the platform's
 * own. Folders and files are the host's opaque handles, closed through
 * close_folder / close_file (a file closed unnamed that create_temp made is
 * gone with it). Names are bytes with their length, never NUL-terminated;
 * a "leaf" is one component, never a path, and is never resolved again
 * through a link: the folder is held open. Each function returns a
 * TSV_FS_* code and may put why it failed, in words, into `message`; a
 * handle it gives back counts on TSV_FS_OK only (one given with an error is
 * closed at once). The
 * functions marked optional may be NULL; the others may not. The engine
 * calls the table from the thread of the run only. */
#define TSV_FILE_SYSTEM_VERSION 1

/* What a host's file-system function returns; anything else counts as
 * TSV_FS_FAILED. */
enum {
  TSV_FS_OK = 0,
  TSV_FS_NOT_FOUND = 1,     /* the name, or a folder on its way, is not there */
  TSV_FS_NOT_REGULAR = 2,   /* a folder, FIFO, device or other special file */
  TSV_FS_OUTSIDE = 3,       /* the name, or a link on its way, leads out */
  TSV_FS_CHANGED = 4,       /* it is no longer as checked, or the name is taken */
  TSV_FS_NOT_SUPPORTED = 5, /* this file system cannot do it; nothing changed */
  TSV_FS_FAILED = 6         /* any other error */
};

/* What a name in a folder stands for (kind_of). */
enum { TSV_FS_KIND_FILE = 0, TSV_FS_KIND_FOLDER = 1, TSV_FS_KIND_LINK = 2, TSV_FS_KIND_OTHER = 3 };

typedef struct tsv_fs_folder tsv_fs_folder; /* the host's */
typedef struct tsv_fs_file tsv_fs_file;     /* the host's */

/* Where the host hands bytes to the library: `put` appends them and returns
 * 0, or nonzero when the library cannot take them (out of memory, or a
 * stream's reader stopped): then stop and return TSV_FS_FAILED. Valid
 * during the call it is given to. */
typedef struct tsv_fs_sink {
  void* context;
  int (*put)(void* context, const void* bytes, size_t length);
} tsv_fs_sink;

/* What tells one file from another and whether it changed: a write moves
 * the times, a replacement changes the file id. */
typedef struct tsv_fs_identity {
  uint64_t device;
  uint64_t file_id; /* inode number, or the Windows file index */
  uint64_t size;
  int64_t modified_ns;
  int64_t changed_ns; /* status change time; 0 where there is none */
  uint64_t links;     /* names the file has */
} tsv_fs_identity;

/* `checked` in the functions below: the identity the engine read when it
 * checked the name; a function so guarded changes nothing unless the name
 * still holds that file (the same device and file id, size and modification
 * time), and says TSV_FS_CHANGED otherwise. */
typedef struct tsv_file_system {
  unsigned version; /* TSV_FILE_SYSTEM_VERSION of the host's header */
  void* user;       /* the first argument of every function */

  /* Opens the folder at `path` as the root that target names are resolved
   * beneath. Errors: NOT_FOUND, NOT_REGULAR (not a folder), FAILED. */
  int (*open_root)(void* user, const char* path, size_t path_length, tsv_fs_folder** root,
                   const tsv_fs_sink* message);
  void (*close_folder)(void* user, tsv_fs_folder* folder);
  void (*close_file)(void* user, tsv_fs_file* file);

  /* Files: a target opened for reading, or a new file from create_temp. */
  /* Waits for the exclusive lock that runs take on a target. */
  int (*lock)(void* user, tsv_fs_file* file, const tsv_fs_sink* message);
  int (*identity)(void* user, tsv_fs_file* file, tsv_fs_identity* out, const tsv_fs_sink* message);
  /* Up to `size` bytes at `offset`; *got is less only at the file's end. */
  int (*read_at)(void* user, tsv_fs_file* file, uint64_t offset, void* buffer, size_t size, size_t* got,
                 const tsv_fs_sink* message);
  /* Reads the whole file from its start into `visit`, and *size is the bytes
   * read. With `copy` (a new empty file of this table, else NULL) it also
   * makes `copy` a duplicate of what it reads, and *copy_result (with
   * `copy_message`) says how that went, apart from the reading. */
  int (*stream)(void* user, tsv_fs_file* file, const tsv_fs_sink* visit, tsv_fs_file* copy, int* copy_result,
                const tsv_fs_sink* copy_message, uint64_t* size, const tsv_fs_sink* message);
  /* New files only. */
  int (*write_at)(void* user, tsv_fs_file* file, uint64_t offset, const void* data, size_t size,
                  const tsv_fs_sink* message);
  /* Gives `file` the owner and group (where allowed), permission bits,
   * extended attributes and access lists of `source`; with
   * `drop_privileges` nonzero, without set-user-ID and set-group-ID. */
  int (*copy_metadata_from)(void* user, tsv_fs_file* file, tsv_fs_file* source, int drop_privileges,
                            const tsv_fs_sink* message);
  /* Optional: gives a new file the bits a file the user makes gets. */
  int (*use_default_permissions)(void* user, tsv_fs_file* file, const tsv_fs_sink* message);
  /* Puts the file's bytes and metadata on disk. */
  int (*sync)(void* user, tsv_fs_file* file, const tsv_fs_sink* message);
  /* The permission bits (at most 07777). NOT_SUPPORTED where there are none. */
  int (*permissions)(void* user, tsv_fs_file* file, uint32_t* mode, const tsv_fs_sink* message);
  /* Sets `mode & 0777`: never set-user-ID, set-group-ID or sticky. */
  int (*set_permissions)(void* user, tsv_fs_file* file, uint32_t mode, const tsv_fs_sink* message);
  /* Optional: what lets the file run with more than its user's rights
   * (set-ID bits, capabilities) as a record put into `record`, empty for
   * none; and giving a file exactly the privileges of such a record. */
  int (*privileges)(void* user, tsv_fs_file* file, const tsv_fs_sink* record, const tsv_fs_sink* message);
  int (*set_privileges)(void* user, tsv_fs_file* file, const char* record, size_t record_length,
                        const tsv_fs_sink* message);

  /* Folders. */
  /* Opens `leaf` for reading, never following a link. Errors: NOT_FOUND,
   * NOT_REGULAR (nothing is read from a FIFO or a device), FAILED. */
  int (*open)(void* user, tsv_fs_folder* folder, const char* leaf, size_t leaf_length, tsv_fs_file** file,
              const tsv_fs_sink* message);
  /* What `leaf` names now, a link itself if it is one. */
  int (*identity_of)(void* user, tsv_fs_folder* folder, const char* leaf, size_t leaf_length,
                     tsv_fs_identity* out, const tsv_fs_sink* message);
  /* Whether the user may write `leaf` and have its name replaced;
   * NOT_SUPPORTED where it or the folder is append-only or immutable. */
  int (*may_write)(void* user, tsv_fs_folder* folder, const char* leaf, size_t leaf_length,
                   const tsv_fs_sink* message);
  /* A new empty file in the folder, unnamed where possible; gone when closed
   * unless replace, install or install_new named it. */
  int (*create_temp)(void* user, tsv_fs_folder* folder, tsv_fs_file** file, const tsv_fs_sink* message);
  /* Puts `fresh` (synced) at `leaf`, where `old` must still stand as
   * `checked`, keeping as `backup_leaf` either `old` itself (without its
   * set-ID bits and capabilities) or `backup_copy` when not NULL; in one
   * step where two names can be swapped. Errors: NOT_SUPPORTED (no swap
   * here and no copy given), CHANGED, FAILED; in each, both names are as
   * they were. */
  int (*replace)(void* user, tsv_fs_folder* folder, tsv_fs_file* fresh, tsv_fs_file* old,
                 const tsv_fs_identity* checked, const char* leaf, size_t leaf_length,
                 const char* backup_leaf, size_t backup_leaf_length, tsv_fs_file* backup_copy,
                 const tsv_fs_sink* message);
  /* Names `fresh` `leaf`, replacing what it held, atomically. */
  int (*install)(void* user, tsv_fs_folder* folder, tsv_fs_file* fresh, const char* leaf, size_t leaf_length,
                 const tsv_fs_sink* message);
  /* Optional (else NOT_SUPPORTED): renames `file`, named `from`, to `to`,
   * replacing what it held, atomically, when `file` is still as `checked`
   * in every field. */
  int (*move)(void* user, tsv_fs_folder* folder, tsv_fs_file* file, const tsv_fs_identity* checked,
              const char* from, size_t from_length, const char* to, size_t to_length,
              const tsv_fs_sink* message);
  /* Puts the folder's names on disk. */
  int (*sync_folder)(void* user, tsv_fs_folder* folder, const tsv_fs_sink* message);
  /* Resolves the target name `name` ("/" between components) beneath the
   * folder, following links only while they stay inside it and never
   * climbing above it by "..", to the folder holding it and its leaf there
   * (put into `leaf`; it need not exist). Errors: OUTSIDE, NOT_FOUND,
   * FAILED. */
  int (*find_target)(void* user, tsv_fs_folder* folder, const char* name, size_t name_length,
                     tsv_fs_folder** found, const tsv_fs_sink* leaf, const tsv_fs_sink* message);
  /* Whether `leaf` is short enough to be a name here. */
  int (*may_name)(void* user, tsv_fs_folder* folder, const char* leaf, size_t leaf_length,
                  const tsv_fs_sink* message);
  /* TSV_FS_KIND_* of what `leaf` names, a link itself. Error: NOT_FOUND. */
  int (*kind_of)(void* user, tsv_fs_folder* folder, const char* leaf, size_t leaf_length, int* kind,
                 const tsv_fs_sink* message);
  /* Names `fresh` `leaf` only where nothing has that name, atomically.
   * Errors: CHANGED (the name is taken), FAILED; nothing changed. */
  int (*install_new)(void* user, tsv_fs_folder* folder, tsv_fs_file* fresh, const char* leaf,
                     size_t leaf_length, const tsv_fs_sink* message);
  /* Makes the empty folder `leaf` with default bits. Errors: CHANGED, FAILED. */
  int (*make_folder)(void* user, tsv_fs_folder* folder, const char* leaf, size_t leaf_length,
                     const tsv_fs_sink* message);
  /* Optional: the bits of the folder `leaf` (no link followed), else
   * NOT_SUPPORTED; and setting them (at most 0777), else nothing done.
   * Error: NOT_REGULAR (not a folder). */
  int (*folder_permissions)(void* user, tsv_fs_folder* folder, const char* leaf, size_t leaf_length,
                            uint32_t* mode, const tsv_fs_sink* message);
  int (*set_folder_permissions)(void* user, tsv_fs_folder* folder, const char* leaf, size_t leaf_length,
                                uint32_t mode, const tsv_fs_sink* message);
  /* Removes the empty folder `leaf` when it is still `checked`. Error:
   * CHANGED (it is not, or not empty). */
  int (*remove_folder)(void* user, tsv_fs_folder* folder, const char* leaf, size_t leaf_length,
                       const tsv_fs_identity* checked, const tsv_fs_sink* message);
  /* Each name the folder holds, one put into `names` per name, without "."
   * and "..". */
  int (*names)(void* user, tsv_fs_folder* folder, const tsv_fs_sink* names, const tsv_fs_sink* message);
  /* Renames the folder `from`, still `checked`, to `to` only where nothing
   * has that name, atomically. Error: CHANGED. */
  int (*rename_folder)(void* user, tsv_fs_folder* folder, const char* from, size_t from_length,
                       const tsv_fs_identity* checked, const char* to, size_t to_length,
                       const tsv_fs_sink* message);
  /* Makes the link `leaf` holding `text` where nothing has that name; the
   * text must be relative and never lead above the root. Errors: OUTSIDE,
   * CHANGED, FAILED. */
  int (*make_link)(void* user, tsv_fs_folder* folder, const char* leaf, size_t leaf_length, const char* text,
                   size_t text_length, const tsv_fs_sink* message);
  /* The text of the link `leaf`. Errors: NOT_FOUND, NOT_REGULAR (not a
   * link). */
  int (*read_link)(void* user, tsv_fs_folder* folder, const char* leaf, size_t leaf_length,
                   const tsv_fs_sink* text, const tsv_fs_sink* message);
  /* Renames the file or link `from`, still `checked`, to `to`, replacing
   * what it held, atomically. Error: CHANGED. */
  int (*rename_checked)(void* user, tsv_fs_folder* folder, const char* from, size_t from_length,
                        const tsv_fs_identity* checked, const char* to, size_t to_length,
                        const tsv_fs_sink* message);
  /* The same only where nothing has the name `to`. */
  int (*rename_checked_new)(void* user, tsv_fs_folder* folder, const char* from, size_t from_length,
                            const tsv_fs_identity* checked, const char* to, size_t to_length,
                            const tsv_fs_sink* message);
  /* Removes the file or link `leaf` when it is still `checked`. */
  int (*remove_name)(void* user, tsv_fs_folder* folder, const char* leaf, size_t leaf_length,
                     const tsv_fs_identity* checked, const tsv_fs_sink* message);
  /* Resolves `name` as find_target does, to the folder it names ("." is
   * this one). Errors: OUTSIDE, NOT_FOUND, NOT_REGULAR, FAILED. */
  int (*find_folder)(void* user, tsv_fs_folder* folder, const char* name, size_t name_length,
                     tsv_fs_folder** found, const tsv_fs_sink* message);
  /* Optional (else allowed): whether `leaf` may be moved or removed;
   * NOT_SUPPORTED where it or the folder is append-only or immutable. */
  int (*may_change_name)(void* user, tsv_fs_folder* folder, const char* leaf, size_t leaf_length,
                         const tsv_fs_sink* message);
  /* Optional (else NOT_SUPPORTED): opens the folder `leaf`, never following
   * a link. Errors: NOT_FOUND, NOT_REGULAR, FAILED. */
  int (*open_folder)(void* user, tsv_fs_folder* folder, const char* leaf, size_t leaf_length,
                     tsv_fs_folder** found, const tsv_fs_sink* message);
} tsv_file_system;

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
  /* The file system the run works in; NULL (the default) for the
   * platform's own. A table whose version this library does not know, or
   * that lacks a function that is not optional, gives TSV_E_ARGUMENT. Read
   * during the run only. */
  const tsv_file_system* file_system;
  /* Asked by apply as it starts, after each progress step but an entry's
   * last, and after each event: zero stops the run there, as the tools
   * stop when their console is gone. What it had put in place stays (all
   * or nothing too), the entry it was writing is left as it was and told
   * as TSV_STATUS_STOPPED (with the entries of its group not yet in place),
   * nothing after it is tried, and apply returns
   * TSV_E_STOPPED. Entries refused before anything is written are still
   * told. May be NULL; `user` is its argument. */
  int (*keep_going)(void* user);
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

/* Opens a patch read through `read`, and checks it as tsv_patch_open_path()
 * does. A delta patch made to be read in one forward pass (delta format 3,
 * what tessiver-make writes by default) is read as it arrives: this call
 * reads its head, and its one run reads the rest through `read`, applying
 * while the patch downloads in bounded memory, with no copy of it kept;
 * `read` and `user` must stay usable until that run returns. Any other
 * patch is read to its end during this call into a private copy (memory,
 * or an unnamed temporary file). A patch from a reader is good for one run
 * (verify, apply or restore): a second gives TSV_E_CONSUMED; its header
 * stays readable. A run refused for its arguments or keys (TSV_E_ARGUMENT,
 * TSV_E_KEY) does not count. Errors: TSV_E_ARGUMENT, TSV_E_READ, TSV_E_OPEN
 * (no private copy could be made), TSV_E_DAMAGED, TSV_E_TOO_NEW,
 * TSV_E_NO_MEMORY; a run that `read` fails gives TSV_E_READ. */
TSV_API int tsv_patch_open_reader(tsv_read_fn read, void* user, tsv_patch** patch);

/* The same through the file system of `options` (options->file_system;
 * the platform's when NULL, or when `options` is NULL): the folder before
 * the last "/" of `path` ("." without one) is opened by the table's
 * open_root, the patch read from its leaf there and its private copy made
 * beside it through the table. The other fields of `options` are not used. Errors: those of
 * tsv_patch_open_path() and TSV_E_ARGUMENT for a table this library cannot use. */
TSV_API int tsv_patch_open_path_with(const char* path, const tsv_options* options, tsv_patch** patch);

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

/* How many file entries (the guard entry of a delta patch left out) and
 * operations the patch holds, into *file_entries and *operations (either
 * may be NULL): the events of a run have indexes below their sum, the file
 * entries first. Errors: TSV_E_ARGUMENT (a NULL patch), TSV_E_DAMAGED
 * (the list of operations cannot be read), TSV_E_TOO_NEW. */
TSV_API int tsv_patch_count(tsv_patch* patch, size_t* file_entries, size_t* operations);

/* Why the last run on `patch` ended as it did when it was about the patch
 * or the folder rather than an entry (TSV_E_DAMAGED: "entry 2: chunk count:
 * ..."; TSV_E_ROOT: the folder and the system's reason); empty otherwise.
 * Valid until the next run on it or its close. */
TSV_API const char* tsv_patch_message(const tsv_patch* patch, size_t* length);

/* Checks `root` against the patch without writing anything: each file entry
 * and operation, as the operations before it would leave the tree, and the
 * data of each ready delta operation decoded and checked against its
 * SHA-256. One event per entry and operation (see tsv_event_fn). `options`
 * may be NULL for the defaults.
 * Returns TSV_OK when every entry is ready (or some already applied),
 * TSV_ALREADY_APPLIED when all are, TSV_E_REFUSED when one is neither,
 * TSV_E_DAMAGED, TSV_E_TOO_NEW, TSV_E_NOT_TRUSTED, TSV_E_KEY, TSV_E_ROOT, TSV_E_ARGUMENT,
 * TSV_E_CONSUMED, TSV_E_NO_MEMORY. */
TSV_API int tsv_verify(tsv_patch* patch, const char* root, const tsv_options* options);

/* Applies the patch beneath the folder `root` (UTF-8 on Windows), all or
 * nothing unless options->partial: each target checked, backed up to
 * NAME.bak and replaced in one step. Events as tsv_event_fn says: one per
 * entry and operation as its outcome is known, more after a rollback.
 * `options` may be NULL.
 * Returns TSV_OK when every entry is applied or already was; TSV_E_REFUSED
 * (nothing written), TSV_E_PARTIAL, TSV_E_FAILED, TSV_E_ROLLED_BACK, TSV_E_STOPPED,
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
