// SPDX-License-Identifier: GPL-3.0-or-later
// Downloads under "/get/": one regular file below Basedir, streamed to the client with sendfile so
// memory stays bounded whatever the file's size. Entries that are not regular files (directories,
// named pipes, devices, sockets) are refused before they are opened, so no request can block.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "base/file.h"
#include "ostrel/OstrelApp.h"
#include "ostrel/mime.h"

namespace ostrel {

void OstrelApp::RenderFile(http::ResponseWriter& response, const std::string& relative) {
  const base::Result<std::string> path = GetAbsPathFromRel(relative);
  if (!path) {
    RenderError(response, 400, path.error());
    return;
  }
  struct stat status;
  if (::stat(path->c_str(), &status) != 0) {
    RenderError(response, 404, base::PathError("stat", *path, errno));
    return;
  }
  if (!S_ISREG(status.st_mode)) {
    RenderError(response, 400, base::NotRegularFileError(*path));
    return;
  }
  // O_NONBLOCK: should the entry be swapped for a named pipe after the check, the open must not
  // wait for a writer; the kind is checked again on what was actually opened.
  base::Result<base::File> file = base::File::OpenRead(*path, O_NONBLOCK);
  if (!file) {
    RenderError(response, 400, file.error());
    return;
  }
  if (base::Status regular = base::RequireRegularFile(file->fd(), *path); !regular) {
    RenderError(response, 400, regular.error());
    return;
  }
  // The length announced is the status query's; should the file shrink meanwhile, the server
  // sends a short body and closes the connection, so no client ever takes the wrong bytes as whole.
  const uint64_t size = static_cast<uint64_t>(status.st_size);
  response.SetHeader("Content-Length", std::to_string(size));
  MimeHeaders(response, *path);
  response.WriteHeader(200);
  response.WriteFile(file->fd(), size);  // a client that went away ends the response silently
}

}  // namespace ostrel
