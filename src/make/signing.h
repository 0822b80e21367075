// Signing for the maker: the trailer that signs a patch and the private key
// that makes it. Internal to the make room; keygen, sign and the trusted
// keys of inspect and verify are in maker.h.
#pragma once

#include <string>

#include "crypto/digest.h"
#include "patchfile/signature.h"
#include "platform/status.h"

namespace tessiver {

// The trailer that signs bytes hashing to `digest` with `private_pem`.
Status signed_trailer(const Sha256Digest& digest, const std::string& private_pem, std::string* trailer);

// A private key that signs, read from `path`. The message of a failure is
// the whole line after the program's name.
Status read_signing_key(const std::string& path, std::string* private_pem);

}  // namespace tessiver
