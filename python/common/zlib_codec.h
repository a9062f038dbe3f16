// CPython's zlib module as core's zlib codec (core/zlib_stream.h): PNG's
// deflate in a build without libdeflate.
#pragma once

namespace plotwick::py {

// Installs it; called from a module's init. zlib itself is imported at the
// first use, so a libdeflate build, which never calls the codec, never imports it.
void install_zlib_codec() noexcept;

}  // namespace plotwick::py
