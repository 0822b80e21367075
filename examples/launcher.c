/*
 * What a game launcher does with libtessiver: reads an update from standard
 * input, shows its version and a progress line, and applies it all or
 * nothing to the game's folder.
 *
 *     curl -s https://updates.example.com/update.patch | launcher /opt/game
 *
 * Prints one line per entry and a last line with the result; exits 0 when
 * the update is in place (or already was), 1 otherwise.
 */
#include <stdio.h>
#include <tessiver.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

/* The patch's bytes come from standard input. */
static size_t read_input(void* user, void* buffer, size_t capacity) {
  FILE* in = (FILE*)user;
  size_t got = fread(buffer, 1, capacity, in);
  return got == 0 && ferror(in) ? TSV_READ_ERROR : got;
}

static void show_progress(void* user, const char* name, size_t name_length, uint64_t done, uint64_t total) {
  (void)user;
  fprintf(stderr, "\r%.*s: %3u%%", (int)name_length, name, (unsigned)(done * 100 / total));
  if (done == total) fputc('\n', stderr);
}

static void show_event(void* user, const tsv_event* event) {
  (void)user;
  printf("%s %.*s: %s", tsv_kind_name(event->kind), (int)event->name_length, event->name,
         tsv_status_name(event->status));
  if (event->detail_length > 0) printf(" (%.*s)", (int)event->detail_length, event->detail);
  putchar('\n');
}

int main(int argc, char** argv) {
  tsv_patch* patch = NULL;
  tsv_options options;
  size_t length = 0;
  const char* text;
  int result;

  if (argc != 2) {
    fprintf(stderr, "usage: %s GAME-FOLDER < update.patch\n", argv[0]);
    return 2;
  }
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  /* Ctrl-C during the update leaves no temporary file behind. */
  tsv_install_signal_cleanup();
  result = tsv_patch_open_reader(read_input, stdin, &patch);
  if (result != TSV_OK) {
    printf("result: %s\n", tsv_result_name(result));
    return 1;
  }
  text = tsv_patch_version(patch, &length);
  printf("updating to %.*s\n", (int)length, text);

  tsv_options_init(&options);
  options.progress = show_progress;
  options.event = show_event;
  result = tsv_apply(patch, argv[1], &options);

  text = tsv_patch_message(patch, &length);
  if (length > 0) {
    printf("result: %s: %.*s\n", tsv_result_name(result), (int)length, text);
  } else {
    printf("result: %s\n", tsv_result_name(result));
  }
  tsv_patch_close(patch);
  return result == TSV_OK ? 0 : 1;
}
