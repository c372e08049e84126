#include "job/job.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "convert/converter.h"
#include "download/file_stream.h"
#include "download/resume_record.h"
#include "download/save_folder.h"
#include "resolve/google_video.h"
#include "resolve/link.h"
#include "resolve/youtube.h"
#include "text/text.h"

namespace clipwell {

namespace {

// The stream address of the link, by the service it belongs to.
std::string resolve_stream(const std::string& link, const TSessionMaker& make_client,
                           const TEndpoints& endpoints) {
  if (is_google_video_link(link, endpoints)) return convert_to(link, make_client, endpoints);
  return get_yt_url(youtube_video_id(link), make_client, endpoints);
}

// A working copy of the download's first size bytes, for a video made of them while the download
// itself stays whole for the next Start.
void copy_start(std::optional<TFileStream>& into, const TSaveFolder& folder,
                const TFileStream& download, std::int64_t size) {
  TFileStream& copy = into.emplace(folder, working_name(".part"), TFileStream::TCreate::new_file);
  try {
    std::string block(1 << 20, '\0');
    for (std::int64_t at = 0; at < size;) {
      const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(block.size(), size - at));
      const ssize_t got = ::pread(download.descriptor(), block.data(), wanted, at);
      if (got <= 0) throw TFailure("The partial download could not be read");
      copy.write(std::string_view(block.data(), static_cast<std::size_t>(got)));
      at += got;
    }
  } catch (...) {
    copy.remove();
    into.reset();
    throw;
  }
}

}  // namespace

// A record that could not be written leaves none, so the record on the file is the whole truth.
bool can_go_on(const TFileStream& download) {
  return download.written() > 0 && read_record(download.descriptor()).has_value();
}

TTransferOutcome transfer_stream(THttpClient& client, TJobControl& control,
                                 TTransferProgress& progress, const std::string& address,
                                 const std::string& link, TFileStream& file,
                                 const TResumePolicy& policy) {
  // Bytes in the file go on only where their record says they came from this link.
  TStreamIdentity identity;
  TArrivedParts arrived;
  if (file.written() > 0) {
    const auto record = read_record(file.descriptor());
    if (record && record->link == link) {
      identity = record->identity;
      arrived = record->arrived;
    } else {
      file.truncate_to(0);
    }
  }
  return transfer_resumable(
      client, control, progress, address, file, identity, arrived,
      [&](const TStreamIdentity& answer, const TArrivedParts& parts) {
        write_record(file.descriptor(), TResumeRecord{link, answer, parts});
      },
      policy);
}

void run_download_job(TJobWindow& window, TJobControl& control, const TEndpoints& endpoints,
                      const TResumePolicy& policy) {
  window.disable_all();
  TTransferProgress progress(window);
  const std::string text = window.link_text();
  if (const std::string message = check_link(text, endpoints); !message.empty()) {
    window.show_link_error(message);
    window.enable_all();
    return;
  }
  const std::string link = text_trim(text);
  window.set_progress_position(0);
  window.set_progress_maximum(100);
  const std::string folder = window.save_folder();
  const int format_index = window.format_index();

  std::optional<TSaveFolder> save_folder;
  std::string name;
  std::optional<TFileId> agreed;  // the file at the target that the user agreed to replace
  std::optional<TFileStream> download;
  TTransferOutcome outcome;
  // Where the partial download is kept, and how the next Start goes on with it.
  const auto partial_kept = [&] {
    return save_folder->kept_as("partial download", "is", download->name()) +
           (save_folder->in_place() ? "; press Start again to go on from there" : "");
  };
  std::optional<TFileStream> start_copy;  // the bytes in order, when the download stays
  std::string kept_note;                  // where the download stays, and how much it holds
  // What arrived stays for the next Start when it can be gone on with; anything else goes.
  const auto settle_download = [&] {
    if (!download) return;
    if (!can_go_on(*download)) download->remove();
    download.reset();
  };
  try {
    save_folder.emplace(folder);
    remove_leftover_working_files(*save_folder);
    const TProxyInputs proxy = window.proxy_inputs();
    TStopSignal* const stop = &control.ending_signal();
    auto client = make_session(proxy, stop);

    name = target_file_name(*client, link, format_index, max_file_name_length(folder));
    // Stopped while the page came, or the user keeps the file that is there.
    if (control.ending() ||
        !confirm_overwrite(
            *save_folder, name,
            [&window](const std::string& path) { return window.ask_overwrite(path, false); },
            agreed)) {
      window.enable_all();
      return;
    }
    const std::string address = resolve_stream(
        link, [&] { return make_session(proxy, stop); }, endpoints);
    if (control.ending()) {
      window.enable_all();
      return;
    }
    // An unresolved link has no address to fetch.
    if (address.empty()) throw TFailure(video_not_found_message);

    download.emplace(*save_folder, name + "_", TFileStream::TCreate::resumable);
    // A download kept for the next Start of another link with the same title is not emptied
    // without a word: its message promised that Start goes on from there.
    if (download->written() > 0) {
      const auto record = read_record(download->descriptor());
      if (record && record->link != link &&
          !window.ask_replace_partial(save_folder->path_of(download->name()))) {
        download.reset();
        window.enable_all();
        return;
      }
    }
    window.set_progress_maximum(100);
    window.disable_all();
    try {
      outcome = transfer_stream(*client, control, progress, address, link, *download, policy);
      // A download is whole only when every byte of its length arrived, whatever its file's size
      // says: a far part written makes the file long before the bytes below it are in.
      if (!outcome.stopped && !control.abandoned() && outcome.total > 0 &&
          std::min(outcome.arrived, outcome.in_order) < outcome.total)
        throw TFailure("The transfer ended with " + format_size(outcome.in_order) + " of " +
                       format_size(outcome.total) + " in hand");
    } catch (const TFailure& failure) {
      if (!can_go_on(*download)) throw;
      throw TFailure(text_without_closing_stops(failure.what()) + ". " + partial_kept());
    }
    window.enable_all();
    // A transfer that Stop cut short keeps the percentage that arrived.
    if (outcome.total <= 0 || outcome.in_order >= outcome.total) window.set_progress_position(100);
    // Stop left parts beyond a hole: the video is made of the bytes before it, and the download
    // stays whole with its record, so that the next Start goes on with the missing parts only.
    if (outcome.stopped && !control.abandoned() && outcome.arrived > outcome.in_order) {
      kept_note = format_size(outcome.arrived) + " arrived in all. " + partial_kept();
      // The gauge shows what the video holds, not all that arrived, and the size panel that the
      // rest waits.
      if (outcome.total > 0)
        window.set_progress_position(progress_percent(outcome.in_order, outcome.total));
      window.show_note(outcome.in_order == 0
                           ? "  " + format_size(outcome.arrived) + " kept for Start"
                           : "  The rest is kept for Start");
      if (outcome.in_order == 0) {
        download.reset();
        window.download_kept(kept_note);
        return;
      }
      try {
        copy_start(start_copy, *save_folder, *download, outcome.in_order);
      } catch (const std::exception& failure) {
        throw TFailure(text_without_closing_stops(failure.what()) + ". " + kept_note);
      }
    }
    if (control.abandoned() || download->written() == 0) {
      // Stopped before the first byte, or abandoned: nothing to convert, nothing to say. What
      // arrived before the window closed stays for the next Start.
      if (!control.abandoned() && !outcome.stopped) throw TFailure(no_video_data_message);
      settle_download();
      return;
    }
  } catch (...) {
    // Nothing half-written stays behind, unless the next Start can go on with it, and the window
    // is idle again.
    window.enable_all();
    settle_download();
    throw;
  }

  // From here on the download is complete; a failure keeps it and says where. The download
  // stays claimed until the conversion is done.
  const auto with_kept_note = [&](const std::string& failure) {
    return text_without_closing_stops(failure) + ". " +
           (start_copy ? kept_note
                       : save_folder->kept_as("downloaded video", "was", download->name()));
  };
  TConverterFile converter = [&] {
    try {
      return extract_converter(*save_folder);
    } catch (const std::exception& failure) {
      if (start_copy) start_copy->remove();
      throw TFailure(with_kept_note(failure.what()));
    }
  }();
  TFileStream& source = start_copy ? *start_copy : *download;
  const std::int64_t received = source.written();
  try {
    make_output(std::move(converter), source, {*save_folder, name, agreed, start_copy.has_value()},
                format_index, window, control.abandon_signal());
  } catch (const TFailure& failure) {
    if (!start_copy) throw;
    throw TFailure(with_kept_note(failure.what()));
  }
  if (control.abandoned() || !save_folder->entry(name)) return;
  // The video is in the folder the job began with, wherever that is now.
  if (!save_folder->in_place()) throw TFailure(save_folder->kept_as("video", "was", name));
  window.job_finished(save_folder->path_of(name), received, outcome.total, kept_note);
}

}  // namespace clipwell
