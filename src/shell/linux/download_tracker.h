#pragma once
// Carries one download of a window's web view from the first event to the finished file.
//
// WebKit deletes an existing file at the destination when it may not overwrite it, so every
// download is written into a private folder beside the destination and moved into place at the
// end without replacing anything. A name taken in the meantime (by another download of the same
// file, say) gives way to the name the download would get if it started then.
#include <webkit2/webkit2.h>

#include <string>

#include "shell/shell.h"

namespace corvane::shell::linux_backend {

// Takes over `download`: asks `handlers` for the proposal and the destination (a download
// without both handlers is cancelled) and reports the end once.
void track_download(WebKitDownload* download, shell::WebViewHandlers handlers);

}  // namespace corvane::shell::linux_backend
