// The signature of an update package.
//
// A package is a plain ZIP archive whose archive comment holds an Ed25519
// signature: kSignaturePrefix followed by the 64 signature bytes in base64.
// The signed message is kSignatureContext followed by the SHA-512 of every
// archive byte before the comment-length field of the end record. The file
// must end exactly where that comment ends, so nothing can be added to a
// signed package and nothing in it changed. Every other ZIP tool sees an
// ordinary archive with a comment.
//
// Thread-safe: no state is shared between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace net {

inline constexpr std::string_view kSignaturePrefix = "veloxa-sig-v1:";
inline constexpr std::string_view kSignatureContext = "veloxa update package v1";

// Where the end record of `archive` starts, found from the end: the last
// record whose comment ends exactly at the end of the bytes. nullopt when
// there is none.
[[nodiscard]] std::optional<std::size_t> findEndRecord(std::string_view archive);

// True when `archive` carries a valid signature by `public_key_pem` (a PEM
// Ed25519 public key). False for an unsigned, altered or extended archive,
// a key that is not an Ed25519 public key, or any parse failure.
[[nodiscard]] bool verifyPackage(std::string_view archive, std::string_view public_key_pem);

// `archive` with its comment replaced by a signature made with
// `private_key_pem` (a PEM Ed25519 private key); nullopt when the archive
// has no end record or the key cannot sign.
[[nodiscard]] std::optional<std::string> signPackage(std::string_view archive, std::string_view private_key_pem);

}  // namespace net
