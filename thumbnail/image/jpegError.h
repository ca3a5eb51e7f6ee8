// SPDX-License-Identifier: GPL-3.0-or-later
// libjpeg error handling shared by the JPEG decoder and encoder: fatal errors longjmp back to the
// function that entered the library, carrying the library's one-line message; warnings and traces
// are dropped, nothing is printed. One manager per libjpeg object.
#pragma once

#include <csetjmp>
#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>

namespace thumbnail {

struct JpegErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX + 64];
};

inline JpegErrorManager* JpegErrorsOf(j_common_ptr cinfo) {
  return reinterpret_cast<JpegErrorManager*>(cinfo->err);
}

// Ends the library call in progress with a message of our own.
[[noreturn]] inline void JpegFailWithText(j_common_ptr cinfo, const char* text) {
  JpegErrorManager* err = JpegErrorsOf(cinfo);
  std::snprintf(err->message, sizeof err->message, "%s", text);
  std::longjmp(err->jump, 1);
}

[[noreturn]] inline void JpegErrorExit(j_common_ptr cinfo) {
  if (cinfo->err->msg_code == JERR_NO_BACKING_STORE) {
    // The library's words for "over the memory limit" would puzzle a user.
    JpegFailWithText(cinfo, "Insufficient memory: JPEG image too large to decode");
  }
  JpegErrorManager* err = JpegErrorsOf(cinfo);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings that mean pixel data is missing or broken (the data stops before the picture does,
// or cannot be decoded) end the work like errors; other warnings (stray bytes between markers
// and the like) and traces are dropped and the work goes on.
inline void JpegEmitMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  switch (cinfo->err->msg_code) {
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_JPEG_EOF:
      JpegErrorExit(cinfo);
    default:
      return;
  }
}
inline void JpegOutputMessage(j_common_ptr) {}

// Installs the handlers into err and returns the libjpeg view of it.
inline jpeg_error_mgr* JpegInstallErrors(JpegErrorManager* err) {
  jpeg_error_mgr* pub = jpeg_std_error(&err->pub);
  pub->error_exit = JpegErrorExit;
  pub->emit_message = JpegEmitMessage;
  pub->output_message = JpegOutputMessage;
  return pub;
}

}  // namespace thumbnail
