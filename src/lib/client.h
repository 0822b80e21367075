// What the project's own programs need to be clients of the C API: they
// open and check a patch in their own ways (their messages, their key,
// standard input) and then run it through tsv_verify, tsv_apply and
// tsv_restore like any other caller.
#pragma once

#include "patchfile/patch_file.h"
#include "tessiver.h"

namespace tessiver {

// A handle over a patch the caller opened and whose entries it checked
// (check_entries), for the runs and tsv_patch_close(). A patch read as it
// arrives is good for one run, as one from tsv_patch_open_reader() is.
tsv_patch* adopt_patch(OpenPatch patch);

}  // namespace tessiver
