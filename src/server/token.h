// The per-run access token and other secret identifiers, drawn from the system's secure source.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace qlm {

// `nbytes` bytes from the kernel's secure random source (getrandom, else /dev/urandom), as
// URL-safe Base64 ("-" and "_") without "=" padding: 16 bytes give 22 characters, 8 give 11.
// Throws Error("OSError", ...) when no secure source can be read; never falls back to a weaker one.
std::string random_token(std::size_t nbytes);

// URL-safe Base64 without padding.
std::string base64_url(std::string_view bytes);

// Whole-value comparison whose time does not depend on where the texts first differ.
bool same_secret(std::string_view a, std::string_view b);

// The access token of this process: 16 random bytes, made once before first use.
const std::string& TOKEN();

}  // namespace qlm
