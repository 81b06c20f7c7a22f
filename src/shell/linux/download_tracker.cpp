#include "shell/linux/download_tracker.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "shell/linux/gobject_ptr.h"
#include "shell/linux/no_replace_move.h"
#include "shell/linux/partial_folder.h"

namespace corvane::shell::linux_backend {

namespace {

struct DownloadJob {
  shell::WebViewHandlers handlers;
  std::string url;
  std::string suggested;     // the web engine's name, for choosing again at the end
  std::string destination;   // where the file ends up
  PartialFolder partial;     // private folder beside it, locked while the download runs
  std::string partial_path;  // where WebKit writes
  bool failed = false;
  bool reported = false;

  void report(const std::optional<std::string>& path, bool success) {
    if (reported) return;
    reported = true;
    if (handlers.download_finished) handlers.download_finished(url, path, success);
  }

  // The destination the download would get if it started now: the core's proposal for the
  // suggested name, then its decision.
  std::optional<std::string> choose_destination() const {
    if (!handlers.download_proposal || !handlers.download_requested) return std::nullopt;
    return handlers.download_requested(url, handlers.download_proposal(suggested));
  }

  void remove_partial() {
    partial.remove();
    partial_path.clear();
  }
};

DownloadJob* job_of(WebKitDownload* download) {
  return static_cast<DownloadJob*>(g_object_get_data(G_OBJECT(download), "corvane-download-job"));
}

// A private folder on the destination's file system, so the final move is a rename.
std::optional<PartialFolder> make_partial_folder(const std::filesystem::path& destination) {
  std::filesystem::path folder = destination.parent_path();
  if (folder.empty()) folder = ".";
  auto partial = PartialFolder::create(folder);
  if (!partial) return std::nullopt;
  return std::move(*partial);
}

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer) {
  DownloadJob* job = job_of(download);
  if (!job) return FALSE;
  job->suggested = suggested ? suggested : "";
  const std::optional<std::string> destination = job->choose_destination();
  std::optional<PartialFolder> partial;
  if (destination && !destination->empty()) partial = make_partial_folder(*destination);
  if (!partial) {
    // Cancelling emits "failed" and "finished", which report the failure once.
    webkit_download_cancel(download);
    return TRUE;
  }
  job->destination = *destination;
  job->partial = std::move(*partial);
  // A short fixed name: WebKit writes through "<name>.wkdownload", which a long destination
  // name (up to 255 bytes) would push past the file-name limit.
  job->partial_path = (job->partial.path() / "download").string();

  GErrorSlot error;
  GCharPtr uri(g_filename_to_uri(job->partial_path.c_str(), nullptr, error.out()));
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

void on_failed(WebKitDownload* download, GError*, gpointer) {
  if (DownloadJob* job = job_of(download)) job->failed = true;
}

// Emitted last, after "failed" when there was an error.
void on_finished(WebKitDownload* download, gpointer) {
  DownloadJob* job = job_of(download);
  if (!job || job->reported) return;
  if (job->failed || job->partial_path.empty()) {
    job->remove_partial();
    job->report(std::nullopt, false);
    return;
  }
  // Another download may have taken the name since this one started; the finished file then
  // takes the next free name instead of being thrown away.
  const auto placed = place_without_replacing(job->partial_path, job->destination,
                                              [job] { return job->choose_destination(); });
  job->remove_partial();
  if (placed)
    job->report(*placed, true);
  else
    job->report(std::nullopt, false);
}

void free_job(gpointer data) {
  auto* job = static_cast<DownloadJob*>(data);
  // A download dropped without "finished" still leaves no partial file behind.
  job->remove_partial();
  delete job;
}

}  // namespace

void track_download(WebKitDownload* download, shell::WebViewHandlers handlers) {
  auto* job = new DownloadJob{};
  job->handlers = std::move(handlers);
  if (WebKitURIRequest* request = webkit_download_get_request(download))
    if (const char* uri = webkit_uri_request_get_uri(request)) job->url = uri;
  g_object_set_data_full(G_OBJECT(download), "corvane-download-job", job, free_job);
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
}

}  // namespace corvane::shell::linux_backend
