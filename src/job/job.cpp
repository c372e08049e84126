#include "job/job.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "convert/converter.h"
#include "download/file_stream.h"
#include "download/resume_record.h"
#include "download/room.h"
#include "download/save_folder.h"
#include "resolve/google_video.h"
#include "resolve/link.h"
#include "resolve/youtube.h"
#include "resolve/ytdlp.h"
#include "resolve/ytdlp_fetch.h"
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

// A body that begins as a page or a data text does (after blanks: "<" or "{") is no video: the
// answer of a site that shows an error or a sign-in page with a success status.
bool begins_as_text(const TFileStream& download) {
  char head[64] = {};
  const ssize_t got = ::pread(download.descriptor(), head, sizeof head, 0);
  for (ssize_t i = 0; i < got; ++i) {
    const char c = head[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    return c == '<' || c == '{';
  }
  return false;
}

// The window's busy state through one job, and the only caller of the window's disable_all and
// enable_all: busy while the job fetches, idle while it asks or converts, and idle again when the
// job ends, however it ends.
class TBusyState {
 public:
  explicit TBusyState(TJobWindow& window) : m_window(window) {}
  ~TBusyState() {
    if (m_busy) m_window.enable_all();
  }
  TBusyState(const TBusyState&) = delete;
  TBusyState& operator=(const TBusyState&) = delete;

  void busy() {
    m_window.disable_all();
    m_busy = true;
  }
  void idle() {
    m_window.enable_all();
    m_busy = false;
  }

 private:
  TJobWindow& m_window;
  bool m_busy = false;
};

// A transfer is whole only when every byte of its length arrived, whatever its file's size says:
// a far part written makes the file long before the bytes below it are in.
void throw_when_short(const TTransferOutcome& outcome, const std::string& what) {
  if (!outcome.stopped && outcome.total > 0 &&
      std::min(outcome.arrived, outcome.in_order) < outcome.total)
    throw TFailure(what + " ended with " + format_size(outcome.in_order) + " of " +
                   format_size(outcome.total) + " in hand");
}

// What the transfer is told of a stream of yt-dlp's: what it is, and the length that yt-dlp names
// as the file's own (a guess is no length to hold the transfer to).
TStreamFacts facts_of(const TYtdlpStream& stream, const char* what) {
  return {what, stream.size_exact ? stream.size : 0};
}

// What the room check before the first byte counts for a stream of yt-dlp's, file holding what
// arrived of it.
TRoomNeed need_of(const TYtdlpStream& stream, const TFileStream& file) {
  return {stream.size, file.written(), !stream.size_exact};
}

// A failure of one of two streams that came apart, in words that say which stream it was; the
// room's message names it already.
std::string stream_failure(const char* stream, const TFailure& failure) {
  const std::string words = text_without_closing_stops(failure.what());
  if (dynamic_cast<const TNoRoom*>(&failure)) return words;
  return std::string("The ") + stream + " stream: " + words;
}

// A record on what yt-dlp fetched itself that says it is whole, of link: a later Start of the same
// link converts it again instead of fetching it again.
void mark_whole(const TFileStream& file, const std::string& link) {
  write_record(file.descriptor(), TResumeRecord{link, TStreamIdentity{file.written(), {}, {}}, {}});
}

bool holds_whole(const TFileStream& file, const std::string& link) {
  const auto record = read_record(file.descriptor());
  return record && record->link == link && record->identity.length > 0 &&
         record->identity.length == file.written() && record->arrived == TArrivedParts{};
}

// The services' own road found no video here; yt-dlp may know the link.
class TNoVideo : public TFailure {
 public:
  using TFailure::TFailure;
};

}  // namespace

std::vector<std::string> sendable_site_headers(const std::vector<std::string>& lines) {
  static const char* const kept[] = {
      "user-agent:", "referer:", "cookie:", "accept:", "accept-language:", "origin:"};
  std::vector<std::string> sent;
  for (const std::string& line : lines) {
    std::string lower = line.substr(0, line.find(':') + 1);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (std::find(std::begin(kept), std::end(kept), lower) != std::end(kept)) sent.push_back(line);
  }
  return sent;
}

// A record that could not be written leaves none, so the record on the file is the whole truth.
bool can_go_on(const TFileStream& download) {
  return download.written() > 0 && read_record(download.descriptor()).has_value();
}

TTransferOutcome transfer_stream(THttpClient& client, TJobControl& control,
                                 TTransferProgress& progress, const std::string& address,
                                 const std::string& link, TFileStream& file,
                                 const TResumePolicy& policy, const TStreamFacts& facts) {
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
        return write_record(file.descriptor(), TResumeRecord{link, answer, parts});
      },
      policy, facts);
}

namespace {

// One job, from the link to the finished file, on the window's thread. The services' own roads come
// first; a link they turn away or find no video for goes to yt-dlp when it is there.
// The converter reports to the job, which asks the window and keeps the busy state.
class TDownloadJob : private TConversionReport {
 public:
  TDownloadJob(TJobWindow& window, TJobControl& control, const TEndpoints& endpoints,
               const TResumePolicy& policy)
      : m_window(window),
        m_busy(window),
        m_control(control),
        m_endpoints(endpoints),
        m_policy(policy),
        m_progress(window) {}

  void run();

 private:
  bool ask_overwrite(const std::string& target_path, bool appeared) override {
    return m_window.ask_overwrite(target_path, appeared);
  }
  void enable_all() override { m_busy.idle(); }
  void converting(bool running) override { m_window.converting(running); }

  // The services' own road for a YouTube or Google Video link; false when it found no video and
  // m_no_video says why.
  bool service_road();
  // yt-dlp's answer for the link, fetched and converted; false when it found no video and
  // m_ytdlp_says why.
  bool ytdlp_road();
  // Names the target after title, or fallback, and asks before an existing file is replaced;
  // false when the user keeps it.
  bool name_target(const std::string& title, const std::string& fallback);
  bool confirm_target();
  // Streams that only yt-dlp can fetch, into a working file of its own, then converted.
  void fetch_through_ytdlp(const TYtdlpVideo& video);
  // Video and sound apart, both plain files: the sound first into a download of its own, then
  // the video, which the converter joins with it in one run.
  void fetch_apart(const TYtdlpStream& picture, const TYtdlpStream& sound);
  std::unique_ptr<THttpClient> session_for(const TYtdlpStream& stream);
  // The download at the target's name, opened to go on with; false when it belongs to another
  // link and the user keeps it.
  bool open_download();
  // The file of that name opened to go on with, asked about as above; false and none when the
  // user keeps it.
  bool open_kept(std::optional<TFileStream>& file, const std::string& name);
  // The stream into the temporary download and on into the target; false when the stream gave
  // no video and nothing of it is kept. allow_no_video: such a stream is told, not raised.
  bool fetch_and_convert(THttpClient& client, const std::string& address, bool allow_no_video,
                         const TStreamFacts& facts = {});
  // The stream into the download; false when it gave no video (allow_no_video) and nothing of it
  // is kept.
  bool transfer(THttpClient& client, const std::string& address, bool allow_no_video,
                const TStreamFacts& facts);
  // What came is a page or nothing where a video should be: true when that is told (allow_no_video)
  // and nothing of it is kept; a failure otherwise.
  bool is_no_video(bool allow_no_video);
  bool keep_the_rest();
  void convert();
  // yt-dlp's file, whole, in place of what stood at the download's name, then converted.
  void convert_fetched(TYtdlpFetchOutcome fetched);
  // What arrived stays for the next Start when it can be gone on with; anything else goes.
  void settle_download();
  std::string partial_kept() const;
  // Where file stays for the next Start ("The partial sound is kept as ..."), and what stays
  // beside it.
  std::string kept_for_start(const std::string& what, const TFileStream& file,
                             const std::string& beside = "") const;

  TJobWindow& m_window;
  TBusyState m_busy;
  TJobControl& m_control;
  const TEndpoints& m_endpoints;
  const TResumePolicy& m_policy;
  TTransferProgress m_progress;

  std::string m_link;
  int m_format_index = 0;
  std::string m_folder_text;
  TProxyInputs m_proxy;
  std::string m_ytdlp;  // the yt-dlp to ask; empty: none
  std::optional<TSaveFolder> m_folder;
  std::string m_name;
  std::optional<TFileId> m_agreed;  // the file at the target that the user agreed to replace
  std::optional<TFileStream> m_download;
  std::optional<TFileStream> m_sound;  // the sound beside the video, when the site serves it apart
  bool m_sound_done = false;           // the sound is whole and the video's transfer began
  TTransferOutcome m_outcome;
  std::optional<TFileStream> m_start_copy;  // the bytes in order, when the download stays
  std::string m_kept_note;                  // where the download stays, and how much it holds
  std::string m_no_video;                   // why the services' own road found no video
  std::string m_ytdlp_says;                 // why yt-dlp found none
  bool m_complete = false;                  // the download is whole and being converted
  std::unique_ptr<TFileStream> m_fetched;   // what yt-dlp fetched itself
  bool m_on_ytdlp_road = false;
};

void TDownloadJob::run() {
  m_busy.busy();
  const std::string text = m_window.link_text();
  m_ytdlp = m_window.ytdlp_program();
  const std::string message = check_link(text, m_endpoints);
  // Only a link of no known service is yt-dlp's to try; a malformed one of theirs is told so,
  // and so is an empty field, which is no link at all.
  if (!message.empty() &&
      (m_ytdlp.empty() || message != no_video_to_download || text_trim(text).empty())) {
    m_window.show_link_error(message);
    return;
  }
  m_link = text_trim(text);
  m_window.set_progress_position(0);
  m_window.set_progress_maximum(100);
  m_folder_text = m_window.save_folder();
  m_format_index = m_window.format_index();
  try {
    m_folder.emplace(m_folder_text);
    remove_leftover_working_files(*m_folder);
    m_proxy = m_window.proxy_inputs();
    if (message.empty() && service_road()) return;
    if (m_control.ending()) return;
    if (!m_ytdlp.empty() && ytdlp_road()) return;
  } catch (...) {
    // Nothing half-written stays behind, unless the next Start can go on with it; the window is
    // idle again as the job ends.
    settle_download();
    throw;
  }
  m_busy.idle();
  if (m_control.ending()) return;
  // Neither found a video: the services' own road's words, then what yt-dlp said.
  const std::string road_words = message.empty() ? m_no_video : message;
  std::string ytdlp_words = m_ytdlp_says;
  if (!ytdlp_words.empty() && !ytdlp_words.starts_with("yt-dlp")) ytdlp_words.insert(0, "yt-dlp: ");
  if (!ytdlp_words.empty()) ytdlp_words.insert(0, "\n\n");
  if (!message.empty()) return m_window.show_link_error(message + ytdlp_words);
  throw TFailure(road_words + ytdlp_words);
}

bool TDownloadJob::service_road() {
  TStopSignal* const stop = &m_control.ending_signal();
  auto client = make_session(m_proxy, stop);
  m_name = target_file_name(*client, m_link, m_format_index, max_file_name_length(m_folder_text));
  // Stopped while the page came, or the user keeps the file that is there.
  if (m_control.ending() || !confirm_target()) return true;
  const std::string address = resolve_stream(
      m_link, [&] { return make_session(m_proxy, stop); }, m_endpoints);
  if (m_control.ending()) return true;
  // An unresolved link has no address to fetch.
  if (address.empty()) {
    if (m_ytdlp.empty()) throw TFailure(video_not_found_message);
    m_no_video = video_not_found_message;
    return false;
  }
  return fetch_and_convert(*client, address, !m_ytdlp.empty());
}
bool TDownloadJob::ytdlp_road() {
  m_on_ytdlp_road = true;
  TStopSignal* const stop = &m_control.ending_signal();
  const TYtdlpResult result = ask_ytdlp({m_ytdlp, m_link, m_proxy, stop});
  if (result.outcome == TYtdlpResult::TOutcome::stopped) return true;
  if (result.outcome == TYtdlpResult::TOutcome::failed) {
    m_ytdlp_says = result.message;
    return false;
  }
  const TYtdlpVideo& video = result.video;
  if (!name_target(video.title, video.id)) return true;
  const auto direct = [](const TYtdlpStream& s) { return s.kind == TStreamKind::direct; };
  const std::vector<TYtdlpStream>& streams = video.streams;
  if (streams.size() == 2 && direct(streams[0]) && direct(streams[1])) {
    const bool sound_first = streams[0].video_codec == "none";
    const TYtdlpStream& picture = streams[sound_first ? 1 : 0];
    const TYtdlpStream& sound = streams[sound_first ? 0 : 1];
    // MP3 keeps the sound alone: the video is never fetched.
    if (m_format_index == mp3_format_index)
      fetch_and_convert(*session_for(sound), sound.address, false, facts_of(sound, "sound"));
    else
      fetch_apart(picture, sound);
    return true;
  }
  // A manifest of fragments, which yt-dlp fetches (and joins) itself.
  if (streams.size() != 1 || !direct(streams.front())) {
    fetch_through_ytdlp(video);
    return true;
  }
  fetch_and_convert(*session_for(streams.front()), streams.front().address, false,
                    facts_of(streams.front(), "video"));
  return true;
}

std::unique_ptr<THttpClient> TDownloadJob::session_for(const TYtdlpStream& stream) {
  auto client = make_session(m_proxy, &m_control.ending_signal());
  client->set_site_headers(sendable_site_headers(stream.header_lines), stream.address);
  return client;
}

void TDownloadJob::fetch_apart(const TYtdlpStream& picture, const TYtdlpStream& sound) {
  if (!open_download()) return;
  // The user keeps another link's sound: the video's download goes unless it holds something.
  if (!open_kept(m_sound, m_name + std::string(sound_ending))) return settle_download();
  // Both must fit before the first byte of either; what holds nothing goes as the job ends.
  if (std::string problem = room_problem_apart(
          m_folder->descriptor(), need_of(picture, *m_download), need_of(sound, *m_sound));
      !problem.empty())
    throw TFailure(std::move(problem));
  m_window.set_progress_maximum(100);
  m_busy.busy();
  // One gauge over both streams: the sound's part of the whole first, then the video's.
  m_progress.set_stage(0, first_stream_share(sound, picture));
  TTransferOutcome heard;
  try {
    heard = transfer_stream(*session_for(sound), m_control, m_progress, sound.address, m_link,
                            *m_sound, m_policy, facts_of(sound, "sound"));
    if (!m_control.abandoned()) throw_when_short(heard, "The transfer");
  } catch (const TFailure& failure) {
    const std::string words = stream_failure("sound", failure);
    if (!can_go_on(*m_sound)) throw TFailure(words);
    throw TFailure(words + ". " + kept_for_start("partial sound", *m_sound));
  }
  if (m_control.abandoned()) return settle_download();
  if (heard.stopped) {
    // Nothing of the video yet: what arrived of the sound waits for the next Start.
    m_busy.idle();
    const bool waits = can_go_on(*m_sound);
    const std::string note = format_size(m_sound->written()) + " of the sound arrived. " +
                             kept_for_start("partial sound", *m_sound);
    settle_download();
    if (waits) m_window.download_kept(note);
    return;
  }
  if (m_sound->written() == 0 || begins_as_text(*m_sound)) {
    m_sound->remove();
    m_sound.reset();
    throw TFailure("The sound's address answered with no sound");
  }
  m_sound_done = true;
  m_progress.set_stage(m_sound->written(), 1);
  fetch_and_convert(*session_for(picture), picture.address, false, facts_of(picture, "video"));
}

void TDownloadJob::fetch_through_ytdlp(const TYtdlpVideo& video) {
  // A download kept at the download's name: one of this link that yt-dlp fetched whole is
  // converted again, not fetched again; any other stays as it is unless yt-dlp's file replaces it
  // (one of another link only with the user's word).
  const std::string download_name = m_name + std::string(download_ending);
  if (m_folder->entry(download_name)) {
    if (!open_download()) return;
    if (holds_whole(*m_download, m_link)) {
      m_busy.idle();
      m_window.set_progress_position(100);
      const std::int64_t size = m_download->written();
      m_outcome = {size, false, size, size};
      return convert();
    }
  }
  m_window.set_progress_maximum(100);
  m_busy.busy();
  TYtdlpFetchOutcome fetched = [&] {
    const TTransferProgress::TFinishGuard finish(m_progress);
    return fetch_with_ytdlp({m_ytdlp, m_link, ytdlp_format_ids(video.streams), m_proxy, *m_folder,
                             m_progress, &m_control.ending_signal()});
  }();
  m_busy.idle();
  if (fetched.end != TYtdlpFetchOutcome::TEnd::fetched) {
    // What stood at the download's name stays as it was; an empty file made there goes.
    if (m_download && m_download->written() == 0) m_download->remove();
    m_download.reset();
    if (fetched.end == TYtdlpFetchOutcome::TEnd::failed) throw TFailure(fetched.message);
    return;
  }
  m_window.set_progress_position(100);
  convert_fetched(std::move(fetched));
}

void TDownloadJob::convert_fetched(TYtdlpFetchOutcome fetched) {
  // yt-dlp's file takes the download's name, so that a conversion that fails keeps it and says
  // where, as a download is kept, and the next Start converts it again; where that name is taken
  // (since the job began), it stays a working file of the job's, converted and then gone whatever
  // the outcome.
  m_fetched = std::move(fetched.file);
  if (m_download) m_download->remove();
  m_download.reset();
  const bool named = m_fetched->rename_to(m_name + std::string(download_ending));
  if (named) mark_whole(*m_fetched, m_link);
  struct TRemove {
    std::unique_ptr<TFileStream>& file;
    ~TRemove() {
      if (file) file->remove();
    }
  } remove{m_fetched};
  TConverterFile converter = [&] {
    try {
      return extract_converter(*m_folder);
    } catch (const std::exception& failure) {
      if (!named) throw;
      const std::string kept = m_folder->kept_as("downloaded video", "was", m_fetched->name());
      m_fetched.reset();
      throw TFailure(text_without_closing_stops(failure.what()) + ". " + kept);
    }
  }();
  const std::int64_t received = m_fetched->written();
  make_output(std::move(converter), *m_fetched, {*m_folder, m_name, m_agreed, !named},
              m_format_index, *this, m_control.abandon_signal());
  if (m_control.abandoned() || !m_folder->entry(m_name)) return;
  if (!m_folder->in_place()) throw TFailure(m_folder->kept_as("video", "was", m_name));
  m_window.job_finished(m_folder->path_of(m_name), received, received, {});
}

bool TDownloadJob::name_target(const std::string& title, const std::string& fallback) {
  // The sound may come apart and wait beside the video under the longest ending.
  m_name = file_name_for(title, fallback, m_format_index,
                         max_file_name_length(m_folder_text, sound_ending));
  m_agreed.reset();
  return confirm_target();
}

bool TDownloadJob::confirm_target() {
  return confirm_overwrite(
      *m_folder, m_name,
      [this](const std::string& path) { return m_window.ask_overwrite(path, false); }, m_agreed);
}

std::string TDownloadJob::partial_kept() const {
  return kept_for_start("partial download", *m_download,
                        m_sound ? " with its sound beside it" : "");
}

std::string TDownloadJob::kept_for_start(const std::string& what, const TFileStream& file,
                                         const std::string& beside) const {
  return m_folder->kept_as(what, "is", file.name()) + beside +
         (m_folder->in_place() ? "; press Start again to go on from there" : "");
}

void TDownloadJob::settle_download() {
  bool kept = false;
  if (m_download) {
    // A whole download that the conversion failed on stays, as its message says.
    kept = m_complete || can_go_on(*m_download);
    if (!kept) m_download->remove();
    m_download.reset();
  }
  // The sound waits alone when its own transfer failed, beside a video that waits once the
  // video's began; once the conversion had them, it decided.
  if (m_sound && !m_complete && (!can_go_on(*m_sound) || (m_sound_done && !kept)))
    m_sound->remove();
  m_sound.reset();
}

bool TDownloadJob::open_download() {
  return m_download || open_kept(m_download, m_name + std::string(download_ending));
}

bool TDownloadJob::open_kept(std::optional<TFileStream>& file, const std::string& name) {
  file.emplace(*m_folder, name, TFileStream::TCreate::resumable);
  // A download kept for the next Start of another link with the same title is not emptied
  // without a word: its message promised that Start goes on from there.
  if (file->written() > 0) {
    const auto record = read_record(file->descriptor());
    if (record && record->link != m_link &&
        !m_window.ask_replace_partial(m_folder->path_of(file->name()))) {
      file.reset();
      return false;
    }
  }
  return true;
}

bool TDownloadJob::fetch_and_convert(THttpClient& client, const std::string& address,
                                     bool allow_no_video, const TStreamFacts& facts) {
  if (!open_download()) return true;
  if (!transfer(client, address, allow_no_video, facts) || is_no_video(allow_no_video))
    return false;
  m_busy.idle();
  // A transfer that Stop cut short keeps the percentage that arrived.
  if (m_outcome.total <= 0 || m_outcome.in_order >= m_outcome.total)
    m_window.set_progress_position(100);
  if (m_outcome.stopped && !m_control.abandoned() && m_outcome.arrived > m_outcome.in_order &&
      !keep_the_rest())
    return true;
  if (m_control.abandoned() || m_download->written() == 0) {
    // Stopped before the first byte, or abandoned: nothing to convert, nothing to say. What
    // arrived before the window closed stays for the next Start.
    if (!m_control.abandoned() && !m_outcome.stopped) throw TFailure(no_video_data_message);
    settle_download();
    return true;
  }
  convert();
  return true;
}

bool TDownloadJob::transfer(THttpClient& client, const std::string& address, bool allow_no_video,
                            const TStreamFacts& facts) {
  m_window.set_progress_maximum(100);
  m_busy.busy();
  try {
    m_outcome = transfer_stream(client, m_control, m_progress, address, m_link, *m_download,
                                m_policy, facts);
    if (!m_control.abandoned()) throw_when_short(m_outcome, "The transfer");
    return true;
  } catch (const TFailure& failure) {
    // The stream's address answered with an error or could not be reached: no video there.
    const bool no_answer = dynamic_cast<const TProtocolFailure*>(&failure) ||
                           dynamic_cast<const TBrokenConnection*>(&failure);
    if (allow_no_video && no_answer && m_download->written() == 0 && !m_control.ending()) {
      m_no_video = text_without_closing_stops(failure.what());
      settle_download();
      return false;
    }
    // Beside its sound, the video's failure says which stream it was.
    if (m_sound) {
      const std::string words = stream_failure("video", failure);
      throw TFailure(can_go_on(*m_download) ? words + ". " + partial_kept() : words);
    }
    if (!can_go_on(*m_download)) throw;
    throw TFailure(text_without_closing_stops(failure.what()) + ". " + partial_kept());
  }
}

bool TDownloadJob::is_no_video(bool allow_no_video) {
  if (m_control.ending()) return false;
  // A page where the video should be is no video, whatever its status said.
  if (!allow_no_video && m_on_ytdlp_road && begins_as_text(*m_download)) {
    m_download->remove();
    m_download.reset();
    throw TFailure("The stream's address answered with a page, not a video");
  }
  if (!allow_no_video || (m_download->written() > 0 && !begins_as_text(*m_download))) return false;
  m_no_video = m_download->written() == 0
                   ? no_video_data_message
                   : "The stream's address answered with a page, not a video";
  m_download->remove();
  m_download.reset();
  return true;
}

// Stop left parts beyond a hole: the video is made of the bytes before it, and the download stays
// whole with its record, so that the next Start goes on with the missing parts only. False when
// there is nothing before the hole to make a video of.
bool TDownloadJob::keep_the_rest() {
  m_kept_note = format_size(m_outcome.arrived) + " arrived in all. " + partial_kept();
  // The gauge shows what the video holds, not all that arrived, and the size panel that the rest
  // waits.
  if (m_outcome.total > 0)
    m_window.set_progress_position(progress_percent(m_outcome.in_order, m_outcome.total));
  m_window.show_note(m_outcome.in_order == 0
                         ? "  " + format_size(m_outcome.arrived) + " kept for Start"
                         : "  The rest is kept for Start");
  if (m_outcome.in_order == 0) {
    m_download.reset();
    m_window.download_kept(m_kept_note);
    return false;
  }
  try {
    copy_start(m_start_copy, *m_folder, *m_download, m_outcome.in_order);
  } catch (const std::exception& failure) {
    throw TFailure(text_without_closing_stops(failure.what()) + ". " + m_kept_note);
  }
  return true;
}

// From here on the download is complete; a failure keeps it and says where. The download stays
// claimed until the conversion is done.
void TDownloadJob::convert() {
  m_complete = true;
  const auto with_kept_note = [&](const std::string& failure) {
    return text_without_closing_stops(failure) + ". " +
           (m_start_copy ? m_kept_note
                         : m_folder->kept_as("downloaded video", "was", m_download->name()));
  };
  TConverterFile converter = [&] {
    try {
      return extract_converter(*m_folder);
    } catch (const std::exception& failure) {
      if (m_start_copy) m_start_copy->remove();
      throw TFailure(with_kept_note(failure.what()));
    }
  }();
  TFileStream& source = m_start_copy ? *m_start_copy : *m_download;
  const std::int64_t received = source.written();
  try {
    make_output(std::move(converter), source,
                {*m_folder, m_name, m_agreed, m_start_copy.has_value(), !m_on_ytdlp_road},
                m_format_index, *this, m_control.abandon_signal(), m_sound ? &*m_sound : nullptr);
  } catch (const TFailure& failure) {
    if (!m_start_copy) throw;
    throw TFailure(with_kept_note(failure.what()));
  }
  if (m_control.abandoned() || !m_folder->entry(m_name)) return;
  // The video is in the folder the job began with, wherever that is now.
  if (!m_folder->in_place()) throw TFailure(m_folder->kept_as("video", "was", m_name));
  m_window.job_finished(m_folder->path_of(m_name), received, m_outcome.total, m_kept_note);
}

}  // namespace

void run_download_job(TJobWindow& window, TJobControl& control, const TEndpoints& endpoints,
                      const TResumePolicy& policy) {
  TDownloadJob(window, control, endpoints, policy).run();
}

}  // namespace clipwell
