#include "resolve/ytdlp.h"

#include <sys/stat.h>

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QUrl>
#include <cmath>
#include <map>
#include <mutex>

#include "http/address.h"
#include "http/request.h"
#include "resolve/link.h"
#include "resolve/ytdlp_release.h"
#include "resolve/ytdlp_run.h"
#include "text/text.h"

namespace clipwell {

namespace {

// How long yt-dlp may take to say its version: a python program that imports all of itself,
// on a machine that may be busy.
constexpr std::chrono::seconds version_time_limit{60};

QString local(const std::string& text) { return QString::fromLocal8Bit(text); }

std::string shown_line(std::string_view line) { return ytdlp_shown_line(line); }

std::string megabytes(std::size_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; }

// What a run of yt-dlp gave on its standard output, up to a bound.
struct TAnswer {
  TChildRun::TResult run;
  std::string output;
  bool whole = false;  // its first line was a whole JSON object, and the run was cut for it
};

// The text is one whole JSON object, nothing before or after it.
bool whole_json_object(std::string_view text) {
  QJsonParseError error{};
  const QJsonDocument document =
      QJsonDocument::fromJson(QByteArray(text.data(), static_cast<qsizetype>(text.size())), &error);
  return error.error == QJsonParseError::NoError && document.isObject();
}

TAnswer run_for_answer(const std::string& program, const std::vector<std::string>& arguments,
                       const QProcessEnvironment& environment, TStopSignal* stop,
                       std::chrono::milliseconds time_limit, std::size_t output_limit) {
  TAnswer answer;
  TChildRun run(ytdlp_program(program, arguments, environment));
  run.on_output([&](std::string_view bytes) {
    const bool first_line = answer.output.find('\n') == std::string::npos;
    answer.output.append(bytes);
    const std::size_t end = answer.output.find('\n');
    // yt-dlp writes its answer as one line: once that line has come whole, it has answered,
    // whether or not it goes on to end.
    if (first_line && end != std::string::npos &&
        whole_json_object(std::string_view(answer.output).substr(0, end))) {
      answer.whole = true;
      run.cut();
    }
  });
  answer.run = run.run({.stop = stop, .time_limit = time_limit, .output_limit = output_limit});
  return answer;
}

// Why the run gave no answer; empty when it gave one, which may still be turned away.
std::string ask_failure(const TAnswer& answer, const TYtdlpRequest& request) {
  if (answer.whole) return {};
  switch (answer.run.end) {
    case TChildRun::TEnd::timed_out:
    case TChildRun::TEnd::stalled:
      return "yt-dlp gave no answer within " +
             std::to_string(
                 std::chrono::duration_cast<std::chrono::seconds>(request.time_limit).count()) +
             " s";
    case TChildRun::TEnd::too_much_output:
      return "yt-dlp's answer was larger than " + megabytes(request.answer_limit);
    default:
      return ytdlp_run_failure(answer.run);
  }
}

bool is_proxy_variable(const QString& name) {
  const QString lower = name.toLower();
  return lower.endsWith("_proxy");
}

// The port as make_session reads it: blanks around it do not count; 1 to 65535.
int proxy_port(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  const std::int32_t port = text_to_int(text);
  if (port < 1 || port > 65535)
    throw TFailure("'" + text_trim(text) + "' is not a valid port number");
  return port;
}

std::string percent_encoded(const std::string& text) {
  return QUrl::toPercentEncoding(QString::fromStdString(text)).toStdString();
}

std::string string_of(const QJsonObject& object, const char* key) {
  const QJsonValue value = object.value(QLatin1String(key));
  return value.isString() ? value.toString().toStdString() : std::string();
}

// A header value that can stand in a request as it is: no line break, no control character.
bool usable_header_value(const std::string& value) {
  if (value.empty()) return false;
  for (const char c : value)
    if ((static_cast<unsigned char>(c) < 32 && c != '\t') || c == 127) return false;
  return true;
}

// The name=value pairs of yt-dlp's "cookies" field (each cookie followed by its attributes) as
// one Cookie header value.
std::string cookie_pairs(const std::string& cookies) {
  static const char* const attributes[] = {"domain",   "path",     "expires", "max-age", "secure",
                                           "httponly", "samesite", "version", "comment", "port"};
  std::string pairs;
  std::size_t from = 0;
  while (from <= cookies.size()) {
    std::size_t end = cookies.find(';', from);
    if (end == std::string::npos) end = cookies.size();
    const std::string part = text_trim(std::string_view(cookies).substr(from, end - from));
    from = end + 1;
    const std::size_t equals = part.find('=');
    if (part.empty() || equals == 0) continue;
    const std::string name = QString::fromStdString(part.substr(0, equals)).toLower().toStdString();
    bool attribute = false;
    for (const char* a : attributes) attribute = attribute || name == a;
    if (attribute || equals == std::string::npos) continue;
    pairs += (pairs.empty() ? "" : "; ") + part;
  }
  return pairs;
}

// A line longer than a request may carry is yt-dlp's to answer for, before any request is sent.
const std::string& refuse_too_long(const std::string& line) {
  if (line.size() > max_request_header_line)
    throw TFailure("yt-dlp named a header line of " +
                   format_size(static_cast<std::int64_t>(line.size())) + ", more than the " +
                   format_size(max_request_header_line) + " a request may carry");
  return line;
}

std::vector<std::string> header_lines_of(const QJsonObject& format) {
  std::vector<std::string> lines;
  const QJsonObject headers = format.value("http_headers").toObject();
  std::string cookie;
  for (const char* wanted : {"User-Agent", "Referer", "Cookie"}) {
    for (auto it = headers.begin(); it != headers.end(); ++it) {
      if (it.key().compare(QLatin1String(wanted), Qt::CaseInsensitive) != 0 ||
          !it.value().isString())
        continue;
      const std::string value = it.value().toString().toStdString();
      if (!usable_header_value(value)) continue;
      refuse_too_long(std::string(wanted) + ": " + value);
      if (std::string_view(wanted) == "Cookie")
        cookie = value;
      else
        lines.push_back(std::string(wanted) + ": " + value);
      break;
    }
  }
  // Later yt-dlp releases give the cookies apart from the header lines.
  if (cookie.empty()) cookie = cookie_pairs(string_of(format, "cookies"));
  if (usable_header_value(cookie)) lines.push_back(refuse_too_long("Cookie: " + cookie));
  return lines;
}

TStreamKind kind_of_protocol(const std::string& protocol) {
  if (protocol == "http" || protocol == "https") return TStreamKind::direct;
  for (const char* manifest :
       {"m3u8", "m3u8_native", "http_dash_segments", "http_dash_segments_generator"})
    if (protocol == manifest) return TStreamKind::manifest;
  throw TFailure("yt-dlp offers this video only over " + shown_line(protocol) +
                 ", which clipwell cannot fetch");
}

TYtdlpStream stream_of(const QJsonObject& format) {
  TYtdlpStream stream;
  // Encoded as a browser encodes it: a blank, '|' or '{' in the address is no reason to refuse it.
  stream.address = address_encoded(string_of(format, "url"));
  if (stream.address.empty()) throw TFailure("yt-dlp found no address of the video to fetch");
  const QUrl url(QString::fromStdString(stream.address), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (scheme != "http" && scheme != "https")
    throw TFailure(
        "yt-dlp named an address that clipwell does not fetch (" +
        shown_line(scheme.isEmpty() ? std::string("no scheme") : scheme.toStdString() + ":") +
        "); only http and https addresses are taken");
  if (!url.isValid())
    throw TFailure("yt-dlp named an address that cannot be read (" + shown_line(stream.address) +
                   ")");
  if (url.host().isEmpty())
    throw TFailure("yt-dlp named an address without a host (" + shown_line(stream.address) + ")");
  stream.protocol = string_of(format, "protocol");
  if (stream.protocol.empty()) stream.protocol = scheme.toStdString();
  stream.kind = kind_of_protocol(stream.protocol);
  stream.header_lines = header_lines_of(format);
  stream.format_id = shown_line(string_of(format, "format_id"));
  stream.extension = filter_file_name(string_of(format, "ext"));
  stream.video_codec = shown_line(string_of(format, "vcodec"));
  stream.audio_codec = shown_line(string_of(format, "acodec"));
  for (const char* key : {"filesize", "filesize_approx"}) {
    const double size = format.value(QLatin1String(key)).toDouble();
    if (stream.size > 0 || size < 1 || size >= 1e15) continue;
    stream.size = static_cast<std::int64_t>(size);
    // A length in bytes is a whole number; anything else is no file's own.
    stream.size_exact = std::string_view(key) == "filesize" && size == std::floor(size);
  }
  if (const double rate = format.value("tbr").toDouble(); rate > 0 && rate < 1e9)
    stream.bitrate = rate;
  return stream;
}

// The video an answer is about: the answer itself, or the first video of a playlist.
QJsonObject video_of(const QJsonObject& answer, int depth = 0) {
  const std::string type = string_of(answer, "_type");
  if (type != "playlist" && type != "multi_video") return answer;
  if (depth < 4)
    for (const QJsonValue& entry : answer.value("entries").toArray())
      if (entry.isObject()) return video_of(entry.toObject(), depth + 1);
  throw TFailure("yt-dlp found no video in this playlist");
}

// The program that a name stands for: a name without a slash is looked up on PATH.
std::string runnable(const std::string& name) {
  if (name.find('/') == std::string::npos)
    return QStandardPaths::findExecutable(local(name)).toLocal8Bit().toStdString();
  const QFileInfo file(local(name));
  return file.isFile() && file.isExecutable() ? name : std::string();
}

// The version a program said, for as long as its file stays the same: a job asks at every
// start, and yt-dlp takes a while to start.
std::string remembered_version(const std::string& program) {
  struct TSaid {
    dev_t device;
    ino_t inode;
    off_t size;
    std::int64_t changed;  // ns
    std::string version;
  };
  static std::mutex mutex;
  static std::map<std::string, TSaid> said;
  struct stat info {};
  if (::stat(program.c_str(), &info) != 0) return {};
  const std::int64_t changed = info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
  {
    const std::lock_guard lock(mutex);
    const auto it = said.find(program);
    if (it != said.end() && it->second.device == info.st_dev && it->second.inode == info.st_ino &&
        it->second.size == info.st_size && it->second.changed == changed)
      return it->second.version;
  }
  const std::string version = ytdlp_version(program);
  // One that said nothing may say something once python3 is there.
  if (!version.empty()) {
    const std::lock_guard lock(mutex);
    said[program] = {info.st_dev, info.st_ino, info.st_size, changed, version};
  }
  return version;
}

// Of clipwell's own yt-dlp and the one on PATH, the newer; clipwell's own, checked when it was
// installed, where they are the same release or the other cannot say its version.
std::string newer_of(const std::string& own, const std::string& on_path) {
  const std::string own_version = remembered_version(own);
  if (own_version.empty()) return on_path;
  const std::optional<int> order = compare_ytdlp_versions(own_version, remembered_version(on_path));
  return order && *order < 0 ? on_path : own;
}

}  // namespace

std::string ytdlp_shown_line(std::string_view line) {
  return text_shown_line(line, ytdlp_line_limit);
}

const char* const ytdlp_format_choice =
    "best[protocol~='^https?$'][height<=?1080][vcodec~=?'^(avc|h264|vp0?9)']"
    "[acodec~=?'^(mp4a|aac|opus)']"
    "/bestvideo[protocol~='^https?$'][height<=?1080][vcodec~=?'^(avc|h264|vp0?9)']"
    "+bestaudio[protocol~='^https?$'][acodec~=?'^(mp4a|aac|opus)']"
    "/best[height<=?1080]/bestvideo[height<=?1080]+bestaudio/best";

std::string find_ytdlp(std::string_view setting) {
  const std::string name = text_trim(setting);
  if (!name.empty()) return runnable(name);
  const std::string on_path = runnable(ytdlp_default_program);
  const std::string own = own_ytdlp();
  if (own.empty() || on_path.empty()) return own.empty() ? on_path : own;
  return newer_of(own, on_path);
}

std::vector<std::string> ytdlp_arguments(const std::string& link) {
  // No configuration file of the user's may change what the answer holds or where it goes.
  return {"--ignore-config",
          "--dump-single-json",
          "--no-playlist",
          "--playlist-items",
          "1",
          "-f",
          ytdlp_format_choice,
          "--",
          link};
}

QProcessEnvironment ytdlp_environment(const TProxyInputs& proxy) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const QString& name : environment.keys())
    if (is_proxy_variable(name)) environment.remove(name);
  if (proxy.use && !text_trim(proxy.server).empty()) {
    std::string server = text_trim(proxy.server);
    if (server.starts_with("http://")) server.erase(0, 7);
    std::string address = "http://";
    if (!text_trim(proxy.username).empty())
      address += percent_encoded(proxy.username) + ":" + percent_encoded(proxy.password) + "@";
    address += server + ":" + std::to_string(proxy_port(proxy.port));
    environment.insert("http_proxy", local(address));
    environment.insert("https_proxy", local(address));
  }
  return environment;
}

std::string ytdlp_version(const std::string& program, TStopSignal* stop) {
  const TAnswer answer =
      run_for_answer(program, {"--version"}, ytdlp_environment({}), stop, version_time_limit, 4096);
  if (answer.run.end != TChildRun::TEnd::exited || answer.run.exit_code != 0) return {};
  return shown_line(answer.output.substr(0, answer.output.find('\n')));
}

std::optional<QDate> ytdlp_release_date(std::string_view version) {
  const QStringList parts = QString::fromLatin1(version.data(), version.size()).split('.');
  if (parts.size() < 3) return std::nullopt;
  bool ok[3] = {};
  const int year = parts[0].toInt(&ok[0]);
  const int month = parts[1].toInt(&ok[1]);
  const int day = parts[2].toInt(&ok[2]);
  if (!ok[0] || !ok[1] || !ok[2] || parts[0].size() != 4) return std::nullopt;
  const QDate date(year, month, day);
  if (!date.isValid()) return std::nullopt;
  return date;
}

std::string ytdlp_outdated_note(std::string_view version, QDate today) {
  const std::optional<QDate> released = ytdlp_release_date(version);
  if (!released || released->daysTo(today) <= ytdlp_outdated_days) return {};
  return "yt-dlp " + std::string(version) + " is older than " +
         std::to_string(ytdlp_outdated_days) +
         " days and may no longer know this site; update it (for example: "
         "pipx install yt-dlp) and try again";
}

double first_stream_share(const TYtdlpStream& first, const TYtdlpStream& second) {
  if (first.size > 0 && second.size > 0)
    return static_cast<double>(first.size) / static_cast<double>(first.size + second.size);
  if (first.bitrate > 0 && second.bitrate > 0)
    return first.bitrate / (first.bitrate + second.bitrate);
  return 0.9;
}

TYtdlpVideo parse_ytdlp_answer(std::string_view answer) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(
      QByteArray(answer.data(), static_cast<qsizetype>(answer.size())), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject())
    throw TFailure("yt-dlp's answer could not be read");
  const QJsonObject video = video_of(document.object());
  TYtdlpVideo found;
  found.title = filter_file_name(string_of(video, "title"));
  found.id = filter_file_name(string_of(video, "id"));
  const QJsonArray requested = video.value("requested_formats").toArray();
  if (requested.isEmpty()) {
    found.streams.push_back(stream_of(video));
  } else {
    for (const QJsonValue& format : requested) {
      if (!format.isObject()) throw TFailure("yt-dlp's answer could not be read");
      found.streams.push_back(stream_of(format.toObject()));
    }
  }
  return found;
}

std::optional<std::string> told_ytdlp_failure(const std::string& failure,
                                              const TChildRun::TResult& run,
                                              const std::string& program, TStopSignal* stop,
                                              QDate today) {
  if (run.left_running) return with_left_running_note(failure, run);
  // Sites change often, and an old yt-dlp is the likeliest reason it failed.
  const std::string version = ytdlp_version(program, stop);
  if (stop && stop->raised()) return std::nullopt;
  const std::string note = ytdlp_outdated_note(version, today);
  return note.empty() ? failure : text_without_closing_stops(failure) + ". " + note;
}

TYtdlpResult ask_ytdlp(const TYtdlpRequest& request) {
  TYtdlpResult result;
  if (request.program.empty()) {
    result.message = "yt-dlp was not found";
    return result;
  }
  const TAnswer answer = run_for_answer(request.program, ytdlp_arguments(request.link),
                                        ytdlp_environment(request.proxy), request.stop,
                                        request.time_limit, request.answer_limit);
  if (answer.run.end == TChildRun::TEnd::stopped) {
    result.outcome = TYtdlpResult::TOutcome::stopped;
    return result;
  }
  if (answer.run.end == TChildRun::TEnd::not_started) {
    result.message = "yt-dlp could not be started: " + shown_line(answer.run.start_error);
    return result;
  }
  const std::string failure = ask_failure(answer, request);
  if (failure.empty()) {
    try {
      result.video = parse_ytdlp_answer(answer.output);
      result.outcome = TYtdlpResult::TOutcome::found;
    } catch (const TFailure& refused) {
      // An answer that we turn away is no failure of yt-dlp's.
      result.message = refused.what();
    }
    return result;
  }
  const auto told =
      told_ytdlp_failure(failure, answer.run, request.program, request.stop, request.today);
  if (!told) result.outcome = TYtdlpResult::TOutcome::stopped;
  result.message = told.value_or("");
  return result;
}

}  // namespace clipwell
