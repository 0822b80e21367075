// An engine FileSystem as a host's table: each handle is one of its Folder
// or File objects, each Status a TSV_FS_* code with its message.
#include "lib/file_system_table.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tessiver {

namespace {

// A handle is the object's address as a Folder, the type folder_handle() casts from, so the cast
// back gives the same pointer. It must not be null, since the result is a reference.
Folder& folder_of(tsv_fs_folder* handle) { return *reinterpret_cast<Folder*>(handle); }
File& file_of(tsv_fs_file* handle) { return *reinterpret_cast<File*>(handle); }
// For the copy of a stream or a replace, which may be left out: null stays null, where file_of()
// would make a reference of it.
File* file_or_null(tsv_fs_file* handle) { return reinterpret_cast<File*>(handle); }
// Gives up ownership: from here on close_folder is what deletes the object. An empty pointer
// becomes a null handle.
tsv_fs_folder* folder_handle(std::unique_ptr<Folder> folder) {
  return reinterpret_cast<tsv_fs_folder*>(folder.release());
}
tsv_fs_file* file_handle(std::unique_ptr<File> file) {
  return reinterpret_cast<tsv_fs_file*>(file.release());
}
// The length comes from the caller, so the bytes need no ending zero and may hold zeros
// themselves.
std::string text(const char* bytes, size_t length) { return std::string(bytes, length); }

// The bytes belong to a string that may be gone right after the call, so the receiver has to copy
// what it keeps, as Collected::put() does.
void put(const tsv_fs_sink* sink, const std::string& bytes) {
  sink->put(sink->context, bytes.data(), bytes.size());
}

// Gives the number for a Status and sends its words to `message`. Success returns before the put,
// so that sink is used on failure only.
int code(const Status& status, const tsv_fs_sink* message) {
  if (status.ok()) return TSV_FS_OK;
  put(message, status.message());
  switch (status.code()) {
    case StatusCode::not_found:
      return TSV_FS_NOT_FOUND;
    case StatusCode::not_regular:
      return TSV_FS_NOT_REGULAR;
    case StatusCode::outside:
      return TSV_FS_OUTSIDE;
    case StatusCode::changed:
      return TSV_FS_CHANGED;
    case StatusCode::not_supported:
      return TSV_FS_NOT_SUPPORTED;
    // An engine code with no number of its own loses its kind here but not its words, which have
    // already gone to the sink.
    default:
      return TSV_FS_FAILED;
  }
}

// Goes field by field because the two structs are separate types. A field added to them has to be
// added here and in host_identity(), or it is lost on the way through the table.
FileIdentity engine_identity(const tsv_fs_identity* host) {
  FileIdentity out;
  out.device = host->device, out.file_id = host->file_id, out.size = host->size;
  out.modified_ns = host->modified_ns, out.changed_ns = host->changed_ns, out.links = host->links;
  return out;
}
tsv_fs_identity host_identity(const FileIdentity& id) {
  // Filled by position, so this must stay the order in which tsv_fs_identity declares its fields.
  // They are numbers, and a swapped pair could go unnoticed.
  return {id.device, id.file_id, id.size, id.modified_ns, id.changed_ns, id.links};
}

}  // namespace

tsv_file_system file_system_table(FileSystem& fs) {
  // Every member starts as null or zero, so a function not set below reads as missing.
  tsv_file_system t{};
  t.version = TSV_FILE_SYSTEM_VERSION;
  // Lambdas become plain C function pointers only without captures, so `fs` has to travel as
  // `user`. Only open_root reads it; the other functions reach their object through its handle.
  t.user = &fs;
  t.open_root = [](void* user, const char* path, size_t length, tsv_fs_folder** root, const tsv_fs_sink* m) {
    std::unique_ptr<Folder> folder;
    // The result waits in a variable because `folder` is filled only once the call has run, and
    // its handle must be passed out before the return. The handle is written on failure too, and
    // is null if no folder was set. The other functions that open something work the same way.
    const int result = code(static_cast<FileSystem*>(user)->open_root(text(path, length), &folder), m);
    *root = folder_handle(std::move(folder));
    return result;
  };
  // Deletes through the base class, whose destructor is virtual, so the whole object goes. Each
  // handle must be closed once and not used afterwards.
  t.close_folder = [](void*, tsv_fs_folder* folder) { delete &folder_of(folder); };
  t.close_file = [](void*, tsv_fs_file* file) { delete &file_of(file); };
  t.lock = [](void*, tsv_fs_file* f, const tsv_fs_sink* m) { return code(file_of(f).lock(), m); };
  t.identity = [](void*, tsv_fs_file* f, tsv_fs_identity* out, const tsv_fs_sink* m) {
    FileIdentity id;
    // `out` is written whatever the result, so a caller should read it only after TSV_FS_OK, as
    // HostFile::identity() does.
    const int result = code(file_of(f).identity(&id), m);
    *out = host_identity(id);
    return result;
  };
  t.read_at = [](void*, tsv_fs_file* f, uint64_t offset, void* buffer, size_t size, size_t* got,
                 const tsv_fs_sink* m) {
    return code(file_of(f).read_at(offset, static_cast<std::uint8_t*>(buffer), size, got), m);
  };
  t.stream = [](void*, tsv_fs_file* f, const tsv_fs_sink* visit, tsv_fs_file* copy, int* copy_result,
                const tsv_fs_sink* copy_message, uint64_t* size, const tsv_fs_sink* m) {
    // One pass has two outcomes. How the reading went is the function's result, and how the copy
    // went is put in `copy_result` with a message sink of its own. A good read with a failed copy
    // thus returns TSV_FS_OK and leaves, say, TSV_FS_FAILED in `copy_result`.
    const StreamResult result = file_of(f).stream(
        [visit](const std::uint8_t* data, std::size_t n) { visit->put(visit->context, data, n); },
        file_or_null(copy));
    *copy_result = code(result.copy, copy_message);
    *size = result.size;
    return code(result.read, m);
  };
  t.write_at = [](void*, tsv_fs_file* f, uint64_t offset, const void* data, size_t size,
                  const tsv_fs_sink* m) {
    return code(file_of(f).write_at(offset, static_cast<const std::uint8_t*>(data), size), m);
  };
  t.copy_metadata_from = [](void*, tsv_fs_file* f, tsv_fs_file* source, int drop, const tsv_fs_sink* m) {
    // Any number but zero counts as true for `drop`, not just 1.
    return code(file_of(f).copy_metadata_from(file_of(source), drop != 0), m);
  };
  t.use_default_permissions = [](void*, tsv_fs_file* f, const tsv_fs_sink* m) {
    return code(file_of(f).use_default_permissions(), m);
  };
  t.sync = [](void*, tsv_fs_file* f, const tsv_fs_sink* m) { return code(file_of(f).sync(), m); };
  t.permissions = [](void*, tsv_fs_file* f, uint32_t* mode, const tsv_fs_sink* m) {
    return code(file_of(f).permissions(mode), m);
  };
  t.set_permissions = [](void*, tsv_fs_file* f, uint32_t mode, const tsv_fs_sink* m) {
    return code(file_of(f).set_permissions(mode), m);
  };
  t.privileges = [](void*, tsv_fs_file* f, const tsv_fs_sink* record, const tsv_fs_sink* m) {
    std::string got;
    const int result = code(file_of(f).privileges(&got), m);
    // The record is put even when the call failed, perhaps with a length of zero; the result tells
    // whether it counts.
    put(record, got);
    return result;
  };
  t.set_privileges = [](void*, tsv_fs_file* f, const char* record, size_t length, const tsv_fs_sink* m) {
    // Rebuilt from its length, so a record with zero bytes in it comes back just as t.privileges
    // gave it.
    return code(file_of(f).set_privileges(text(record, length)), m);
  };
  t.open = [](void*, tsv_fs_folder* d, const char* leaf, size_t n, tsv_fs_file** file, const tsv_fs_sink* m) {
    std::unique_ptr<File> opened;
    const int result = code(folder_of(d).open(text(leaf, n), &opened), m);
    *file = file_handle(std::move(opened));
    return result;
  };
  t.identity_of = [](void*, tsv_fs_folder* d, const char* leaf, size_t n, tsv_fs_identity* out,
                     const tsv_fs_sink* m) {
    FileIdentity id;
    const int result = code(folder_of(d).identity_of(text(leaf, n), &id), m);
    *out = host_identity(id);
    return result;
  };
  t.may_write = [](void*, tsv_fs_folder* d, const char* leaf, size_t n, const tsv_fs_sink* m) {
    return code(folder_of(d).may_write(text(leaf, n)), m);
  };
  t.create_temp = [](void*, tsv_fs_folder* d, tsv_fs_file** file, const tsv_fs_sink* m) {
    std::unique_ptr<File> made;
    const int result = code(folder_of(d).create_temp(&made), m);
    *file = file_handle(std::move(made));
    return result;
  };
  t.replace = [](void*, tsv_fs_folder* d, tsv_fs_file* fresh, tsv_fs_file* old,
                 const tsv_fs_identity* checked, const char* leaf, size_t n, const char* backup,
                 size_t backup_n, tsv_fs_file* copy, const tsv_fs_sink* m) {
    // `fresh`, `old` and `checked` are dereferenced and must be given; only `copy` may be null.
    return code(folder_of(d).replace(file_of(fresh), file_of(old), engine_identity(checked), text(leaf, n),
                                     text(backup, backup_n), file_or_null(copy)),
                m);
  };
  t.install = [](void*, tsv_fs_folder* d, tsv_fs_file* fresh, const char* leaf, size_t n,
                 const tsv_fs_sink* m) {
    return code(folder_of(d).install(file_of(fresh), text(leaf, n)), m);
  };
  t.move = [](void*, tsv_fs_folder* d, tsv_fs_file* f, const tsv_fs_identity* checked, const char* from,
              size_t from_n, const char* to, size_t to_n, const tsv_fs_sink* m) {
    // The identity is passed on as a value, so the host's struct is needed only until this call
    // returns.
    return code(folder_of(d).move(file_of(f), engine_identity(checked), text(from, from_n), text(to, to_n)),
                m);
  };
  t.sync_folder = [](void*, tsv_fs_folder* d, const tsv_fs_sink* m) { return code(folder_of(d).sync(), m); };
  t.find_target = [](void*, tsv_fs_folder* d, const char* name, size_t n, tsv_fs_folder** found,
                     const tsv_fs_sink* leaf, const tsv_fs_sink* m) {
    // Three things come back in three ways: the folder as a handle the caller must close, its leaf
    // through the `leaf` sink, and the words of an error through `m`.
    std::unique_ptr<Folder> folder;
    std::string got;
    const int result = code(folder_of(d).find_target(text(name, n), &folder, &got), m);
    put(leaf, got);
    *found = folder_handle(std::move(folder));
    return result;
  };
  t.may_name = [](void*, tsv_fs_folder* d, const char* leaf, size_t n, const tsv_fs_sink* m) {
    return code(folder_of(d).may_name(text(leaf, n)), m);
  };
  t.kind_of = [](void*, tsv_fs_folder* d, const char* leaf, size_t n, int* kind, const tsv_fs_sink* m) {
    // Starts as other, so a call that fails without setting it still gives a known kind.
    NameKind got = NameKind::other;
    const int result = code(folder_of(d).kind_of(text(leaf, n), &got), m);
    *kind = got == NameKind::file     ? TSV_FS_KIND_FILE
            : got == NameKind::folder ? TSV_FS_KIND_FOLDER
            : got == NameKind::link   ? TSV_FS_KIND_LINK
                                      : TSV_FS_KIND_OTHER;
    return result;
  };
  t.install_new = [](void*, tsv_fs_folder* d, tsv_fs_file* fresh, const char* leaf, size_t n,
                     const tsv_fs_sink* m) {
    return code(folder_of(d).install_new(file_of(fresh), text(leaf, n)), m);
  };
  t.make_folder = [](void*, tsv_fs_folder* d, const char* leaf, size_t n, const tsv_fs_sink* m) {
    return code(folder_of(d).make_folder(text(leaf, n)), m);
  };
  t.folder_permissions = [](void*, tsv_fs_folder* d, const char* leaf, size_t n, uint32_t* mode,
                            const tsv_fs_sink* m) {
    return code(folder_of(d).folder_permissions(text(leaf, n), mode), m);
  };
  t.set_folder_permissions = [](void*, tsv_fs_folder* d, const char* leaf, size_t n, uint32_t mode,
                                const tsv_fs_sink* m) {
    return code(folder_of(d).set_folder_permissions(text(leaf, n), mode), m);
  };
  t.remove_folder = [](void*, tsv_fs_folder* d, const char* leaf, size_t n, const tsv_fs_identity* checked,
                       const tsv_fs_sink* m) {
    return code(folder_of(d).remove_folder(text(leaf, n), engine_identity(checked)), m);
  };
  t.names = [](void*, tsv_fs_folder* d, const tsv_fs_sink* names, const tsv_fs_sink* m) {
    std::vector<std::string> got;
    const int result = code(folder_of(d).names(&got), m);
    // One put for each name and no separator, so the receiver tells names apart by the calls: "a"
    // and "bc" arrive as lengths 1 and 2. Names gathered before a failure are sent as well.
    for (const std::string& name : got) put(names, name);
    return result;
  };
  t.rename_folder = [](void*, tsv_fs_folder* d, const char* from, size_t from_n,
                       const tsv_fs_identity* checked, const char* to, size_t to_n, const tsv_fs_sink* m) {
    return code(folder_of(d).rename_folder(text(from, from_n), engine_identity(checked), text(to, to_n)), m);
  };
  t.make_link = [](void*, tsv_fs_folder* d, const char* leaf, size_t n, const char* link, size_t link_n,
                   const tsv_fs_sink* m) {
    return code(folder_of(d).make_link(text(leaf, n), text(link, link_n)), m);
  };
  t.read_link = [](void*, tsv_fs_folder* d, const char* leaf, size_t n, const tsv_fs_sink* link,
                   const tsv_fs_sink* m) {
    std::string got;
    const int result = code(folder_of(d).read_link(text(leaf, n), &got), m);
    // Sent whatever the result, as the record of t.privileges is, and with no ending zero: the
    // sink's length is the only mark of its end.
    put(link, got);
    return result;
  };
  t.rename_checked = [](void*, tsv_fs_folder* d, const char* from, size_t from_n,
                        const tsv_fs_identity* checked, const char* to, size_t to_n, const tsv_fs_sink* m) {
    return code(folder_of(d).rename_checked(text(from, from_n), engine_identity(checked), text(to, to_n)), m);
  };
  t.rename_checked_new = [](void*, tsv_fs_folder* d, const char* from, size_t from_n,
                            const tsv_fs_identity* checked, const char* to, size_t to_n,
                            const tsv_fs_sink* m) {
    return code(folder_of(d).rename_checked_new(text(from, from_n), engine_identity(checked), text(to, to_n)),
                m);
  };
  t.remove_name = [](void*, tsv_fs_folder* d, const char* leaf, size_t n, const tsv_fs_identity* checked,
                     const tsv_fs_sink* m) {
    return code(folder_of(d).remove_name(text(leaf, n), engine_identity(checked)), m);
  };
  t.find_folder = [](void*, tsv_fs_folder* d, const char* name, size_t n, tsv_fs_folder** found,
                     const tsv_fs_sink* m) {
    std::unique_ptr<Folder> folder;
    // A folder found from another one is an object of its own and needs its own close_folder.
    const int result = code(folder_of(d).find_folder(text(name, n), &folder), m);
    *found = folder_handle(std::move(folder));
    return result;
  };
  t.may_change_name = [](void*, tsv_fs_folder* d, const char* leaf, size_t n, const tsv_fs_sink* m) {
    return code(folder_of(d).may_change_name(text(leaf, n)), m);
  };
  t.open_folder = [](void*, tsv_fs_folder* d, const char* leaf, size_t n, tsv_fs_folder** found,
                     const tsv_fs_sink* m) {
    std::unique_ptr<Folder> folder;
    const int result = code(folder_of(d).open_folder(text(leaf, n), &folder), m);
    *found = folder_handle(std::move(folder));
    return result;
  };
  // Returned by value: copies of the table work alike, as they hold the same functions and the
  // same address of `fs`.
  return t;
}

}  // namespace tessiver
