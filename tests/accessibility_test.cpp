// The real clipwell under Xvfb as a keyboard-only and a screen-reader user meet it: keys from
// xdotool, the window read over AT-SPI (Debian's at-spi2-core and python3-pyatspi) on a private
// session bus that each test starts and ends, the fake video site on 127.0.0.1. Run by ctest
// under xvfb-run.

#include <gtest/gtest.h>

#include <csignal>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "fake_site.h"
#include "media.h"
#include "process.h"
#include "program_fixture.h"
#include "temp_folder.h"

namespace clipwell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string youtube_link = "http://www.youtube.com/watch?v=sKx4Ve2xq7E";

// One object of the window as AT-SPI gives it.
struct TNode {
  int depth = 0;
  std::string role, name, description;
  std::set<std::string> states;
  std::string value;
  std::string actions;  // the names of its actions
  std::string text;     // its text, for what has one
  bool has(const std::string& state) const { return states.count(state) > 0; }
};

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

struct TAccessibility : test::TProgramFixture {
  std::string bus;
  std::unique_ptr<test::TChildProcess> daemon;
  std::unique_ptr<test::TChildProcess> app;
  std::unique_ptr<test::TChildProcess> listener;
  fs::path heard = home / "events";

  // The private session bus: the program and the reader find the accessibility bus through it.
  void SetUp() override {
    fs::create_directories(videos);
    fs::create_directories(home / "Documents");
    const fs::path socket = home / "bus";
    bus = "unix:path=" + socket.string();
    daemon = std::make_unique<test::TChildProcess>(std::vector<std::string>{
        "dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus});
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(socket); }, 10s));
  }
  void TearDown() override {
    listener.reset();
    stop_orca();
    app.reset();
    // The accessibility bus and its registry end with the session bus they were started for.
    daemon.reset();
  }

  // The settings as a user left them, the proxy pointed at the fake site.
  void settings() {
    fs::create_directories(home / ".config/tarnwick");
    std::ofstream(home / ".config/tarnwick/clipwell.conf")
        << "[General]\nproxy=1\nserver=127.0.0.1\nport=" << site->port()
        << "\npath=" << videos.string() << "\nytdlp=/nonexistent/yt-dlp\n";
  }

  void launch(const std::string& link = {}) {
    auto environment = clipwell_environment(bus);
    environment.emplace("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    std::vector<std::string> command{CLIPWELL_BINARY};
    if (!link.empty()) command.push_back(link);  // filled into the link field
    app = std::make_unique<test::TChildProcess>(command, environment);
    // Registered with the accessibility registry, and its link holding the focus.
    ASSERT_TRUE(test::wait_until([&] { return focused().name == "Link"; }, 30s))
        << "the window never came up with the focus in its link";
  }

  std::vector<TNode> tree() {
    std::vector<TNode> nodes;
    const std::string out =
        test::run_command("DBUS_SESSION_BUS_ADDRESS='" + bus +
                          "' timeout 20 /usr/bin/python3 " ATSPI_READER " tree " +
                          std::to_string(app->pid()) + " 2>/dev/null");
    for (const std::string& line : split(out, '\n')) {
      const std::vector<std::string> f = split(line, '|');
      if (f.size() != 8) continue;
      TNode node{std::stoi(f[0]), f[1], f[2], f[3], {}, f[5], f[6], f[7]};
      for (const std::string& state : split(f[4], ',')) node.states.insert(state);
      nodes.push_back(node);
    }
    return nodes;
  }

  static std::optional<TNode> find(const std::vector<TNode>& nodes, const std::string& role,
                                   const std::string& name) {
    for (const TNode& node : nodes)
      if (node.role == role && node.name == name) return node;
    return std::nullopt;
  }
  std::optional<TNode> find(const std::string& role, const std::string& name) {
    return find(tree(), role, name);
  }
  // What holds the keyboard focus: "role|name".
  TNode focused() {
    // A field inside a compound control: the field itself, not the control around it.
    TNode found;
    for (const TNode& node : tree())
      if (node.has("focused")) found = node;
    return found;
  }
  std::string focus() {
    const TNode node = focused();
    return node.role + "|" + node.name;
  }
  // The gauge as the reader finds it.
  TNode gauge() { return find("progress bar", "Progress").value_or(TNode{}); }
  int gauge_value() {
    const std::string value = gauge().value;
    return value.empty() ? -1 : std::stoi(value);
  }
  TNode status_bar() {
    for (const TNode& node : tree())
      if (node.role == "status bar") return node;
    return {};
  }

  // Starts reading the program's events into a file, once the reader listens.
  void listen() {
    listener = std::make_unique<test::TChildProcess>(std::vector<std::string>{
        "sh", "-c",
        "DBUS_SESSION_BUS_ADDRESS='" + bus + "' exec /usr/bin/python3 " ATSPI_READER " listen " +
            std::to_string(app->pid()) + " >'" + heard.string() + "' 2>/dev/null"});
    ASSERT_TRUE(test::wait_until([&] { return test::read_file(heard).starts_with("ready"); }));
    // The registry tells the program that someone listens; a moment for that word to arrive.
    std::this_thread::sleep_for(500ms);
  }
  std::vector<std::vector<std::string>> events() {
    std::vector<std::vector<std::string>> found;
    for (const std::string& line : split(test::read_file(heard), '\n'))
      if (const auto f = split(line, '|'); f.size() == 4) found.push_back(f);
    return found;
  }
  // What was said as notifications that appeared, in turn: of the percent in words ("50%
  // downloaded") when progress is true, else all the others.
  std::vector<std::string> notifications(bool progress = false) {
    std::vector<std::string> said;
    for (const auto& e : events())
      if (e[0] == "object:state-changed:showing" && e[1] == "notification" && e[3] == "1" &&
          std::regex_match(e[2], std::regex("[0-9]+% downloaded")) == progress)
        said.push_back(e[2]);
    return said;
  }
  // The names that took the focus, in turn.
  std::vector<std::string> focus_path() {
    std::vector<std::string> path;
    for (const auto& e : events())
      if (e[0] == "object:state-changed:focused" && e[3] == "1") path.push_back(e[2]);
    return path;
  }
  // The gauge's values as they were read after each change, in turn.
  std::vector<int> gauge_values() {
    std::vector<int> values;
    for (const auto& e : events())
      if (e[0] == "object:property-change:accessible-value" && e[1] == "progress bar" &&
          !e[3].empty())
        values.push_back(std::stoi(e[3]));
    return values;
  }
  // The size panel's names as it told them, in turn.
  std::vector<std::string> size_texts() {
    std::vector<std::string> texts;
    for (const auto& e : events())
      if (e[0] == "object:property-change:accessible-name" && e[1] == "label" &&
          e[2].find(" of ") != std::string::npos)
        texts.push_back(e[2]);
    return texts;
  }

  // The formatting run at each offset of an object's text: "start end", one an offset.
  std::vector<std::string> text_runs(const std::string& role, const std::string& name) {
    std::vector<std::string> runs;
    const std::string out = test::run_command(
        "DBUS_SESSION_BUS_ADDRESS='" + bus +
        "' timeout 20 /usr/bin/python3 " ATSPI_READER " runs " + std::to_string(app->pid()) + " '" +
        role + "' '" + name + "' 2>/dev/null");
    for (const std::string& line : split(out, '\n'))
      if (const auto f = split(line, ' '); f.size() == 3) runs.push_back(f[1] + " " + f[2]);
    return runs;
  }

  // orca with its default settings, on this test's bus and display, speaking through a
  // speech-dispatcher of its own whose one voice writes each text it is given to a file, a line
  // each. Where orca or speech-dispatcher is not installed, the test is skipped.
  std::unique_ptr<test::TChildProcess> orca;
  fs::path spoken_file = home / "spoken";
  static bool orca_installed() {
    return fs::exists("/usr/bin/orca") && fs::exists("/usr/bin/speech-dispatcher") &&
           fs::exists("/usr/lib/speech-dispatcher-modules/sd_generic") &&
           fs::exists("/usr/lib/x86_64-linux-gnu/speech-dispatcher/spd_libao.so");
  }
  // What orca has said so far, a line each.
  std::vector<std::string> spoken() { return split(test::read_file(spoken_file), '\n'); }
  // Starts orca once the window is up; true once it has read the window's focus.
  bool start_orca() {
    const fs::path config = home / ".config/speech-dispatcher", runtime = home / "run";
    fs::create_directories(config / "modules");
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    // No sound card: libao's null driver takes the audio that no voice makes anyway. The server
    // ends a few seconds after orca, its one client, has gone.
    test::write_file(home / ".libao", "default_driver=null\n");
    test::write_file(config / "speechd.conf",
                     "AddModule \"file\" \"sd_generic\" \"file.conf\"\n"
                     "DefaultModule file\nLanguageDefaultModule \"en\" \"file\"\n"
                     "AudioOutputMethod \"libao\"\nTimeout 3\n");
    test::write_file(config / "modules/file.conf",
                     "GenericExecuteSynth \"printf '%s\\\\n' \\'$DATA\\' >> " +
                         spoken_file.string() +
                         "\"\nAddVoice \"en\" \"male1\" \"file\"\n"
                         "GenericLanguage \"en\" \"en\" \"utf-8\"\n");
    auto environment = program_environment(bus);
    environment.insert({{"XDG_RUNTIME_DIR", runtime.string()}, {"GSETTINGS_BACKEND", "memory"}});
    orca = std::make_unique<test::TChildProcess>(std::vector<std::string>{"orca"}, environment);
    return test::wait_until(
        [&] {
          const auto said = spoken();
          return std::find(said.begin(), said.end(), "Link: text.") != said.end();
        },
        60s);
  }
  void stop_orca() {
    if (!orca) return;
    orca.reset();
    // The speech server that orca started for itself, named by the pid file it keeps.
    const std::string pid =
        test::read_file(home / "run/speech-dispatcher/pid/speech-dispatcher.pid");
    if (const int number = std::atoi(pid.c_str()); number > 0) ::kill(number, SIGTERM);
  }
  // The lines orca said from the index from on.
  std::vector<std::string> spoken_since(std::size_t from) {
    auto said = spoken();
    return {said.begin() + static_cast<std::ptrdiff_t>(std::min(from, said.size())), said.end()};
  }

  // Types text while orca listens, a key at a time, each once orca has echoed the one before:
  // every key goes through orca before the window takes it.
  void type_heard(const std::string& text) {
    for (const char c : text) {
      const std::size_t from = spoken().size();
      type(std::string(1, c));
      ASSERT_TRUE(test::wait_until([&] { return spoken().size() > from; }, 20s))
          << "orca never echoed " << c;
    }
  }

  // Does an object's action, as a screen reader's command does: whether it was there to do.
  bool act(const std::string& role, const std::string& name, const std::string& action) {
    return std::system(("DBUS_SESSION_BUS_ADDRESS='" + bus +
                        "' timeout 20 /usr/bin/python3 " ATSPI_READER " act " +
                        std::to_string(app->pid()) + " '" + role + "' '" + name + "' '" + action +
                        "' >/dev/null 2>&1")
                           .c_str()) == 0;
  }

  std::string xdo(const std::string& arguments) {
    return test::run_command("timeout 20 xdotool " + arguments + " 2>/dev/null");
  }
  void key(const std::string& keys) { xdo("key --delay 80 " + keys); }
  void type(const std::string& text) { xdo("type --delay 2 '" + text + "'"); }
  bool window_shows(const std::string& title) {
    return !xdo("search --sync --onlyvisible --name '^" + title + "$'").empty();
  }

  // The focus settles after a key: what holds it once it has stopped moving.
  std::string focus_after(const std::string& keys) {
    key(keys);
    std::string now = focus(), before;
    for (int i = 0; i < 10 && now != before; ++i) {
      std::this_thread::sleep_for(100ms);
      before = now;
      now = focus();
    }
    return now;
  }
};

TEST_F(TAccessibility, EveryControlHasItsRoleNameAndStates) {
  launch();
  const std::vector<TNode> nodes = tree();
  struct TRow {
    const char* role;
    const char* name;
    std::set<std::string> states;   // each must be there
    std::set<std::string> missing;  // none may be there
  };
  const TRow table[] = {
      {"frame", "clipwell light", {"active", "resizable"}, {}},
      {"text", "Link", {"focusable", "focused", "editable", "enabled"}, {}},
      {"push button", "Start", {"focusable", "enabled"}, {"focused"}},
      {"push button", "Stop", {"focusable"}, {"enabled"}},
      {"text", "Save to folder", {"focusable", "read only"}, {}},
      {"push button", "Select Directory", {"focusable", "enabled"}, {}},
      {"link", "Open save folder", {"focusable", "enabled"}, {}},
      {"link", "Product web site", {"focusable", "enabled"}, {}},
      {"link", "Online video grabber", {"focusable", "enabled"}, {}},
      {"link", "Get Full Version", {"focusable", "enabled"}, {}},
      {"combo box", "AVI", {"focusable", "enabled"}, {}},
      {"combo box", "Auto", {"focusable", "enabled"}, {}},
      {"check box", "Use HTTP proxy", {"focusable", "enabled"}, {"checked"}},
      {"text", "Proxy server", {"focusable"}, {"enabled"}},
      {"password text", "Proxy password", {"focusable"}, {"enabled"}},
      {"progress bar", "Progress", {"showing"}, {}},
      {"label", "Version: 3.1.4.0", {"showing"}, {}},
      {"label", "Size", {"showing"}, {}},
      {"status bar", "Version: 3.1.4.0, 0%", {"showing"}, {}},
      {"label", "Save To:", {"showing"}, {}},
  };
  for (const TRow& row : table) {
    const std::optional<TNode> node = find(nodes, row.role, row.name);
    ASSERT_TRUE(node) << row.role << " " << row.name;
    for (const std::string& state : row.states) EXPECT_TRUE(node->has(state)) << row.name << state;
    for (const std::string& state : row.missing)
      EXPECT_FALSE(node->has(state)) << row.name << " " << state;
  }
  EXPECT_EQ(gauge().value, "0");
  // The gauge only shows: read-only, with no action, Increase and Decrease included.
  EXPECT_TRUE(gauge().has("read only"));
  EXPECT_EQ(gauge().actions, "");
  // A list's text is its current entry, which a screen reader reads as its value.
  EXPECT_EQ(find(nodes, "combo box", "AVI").value_or(TNode{}).text, "AVI");
  EXPECT_EQ(find(nodes, "combo box", "Auto").value_or(TNode{}).text, "Auto");
  // Whatever shows and acts has a name and says what it is for.
  for (const TNode& node : nodes) {
    if (!node.has("showing")) continue;
    if (node.has("focusable") && node.role != "list item" && node.role != "list") {
      EXPECT_FALSE(node.description.empty()) << node.role << " " << node.name;
    }
    if (node.role != "filler" && node.role != "frame" && node.role != "list") {
      EXPECT_FALSE(node.name.empty()) << node.role << " at depth " << node.depth;
    }
  }
}

TEST_F(TAccessibility, TheKeyboardReachesEveryControlAndTheFolderDialog) {
  launch();  // a first start: the proxy fields are disabled
  struct TStep {
    const char* keys;
    const char* focus;  // "role|name" after the keys, or the title of the dialog that opens
    bool dialog = false;
  };
  const TStep steps[] = {
      {"Tab", "push button|Start"},
      {"Tab", "combo box|AVI"},
      {"Tab", "check box|Use HTTP proxy"},
      {"Tab", "combo box|Auto"},
      {"Tab", "text|Save to folder"},
      {"F4", "Select Directory", true},
      {"Escape", "text|Save to folder"},
      {"alt+Down", "Select Directory", true},
      {"Escape", "text|Save to folder"},
      {"Tab", "push button|Select Directory"},
      {"space", "Select Directory", true},
      {"Escape", "push button|Select Directory"},
      {"Return", "Select Directory", true},
      {"Escape", "push button|Select Directory"},
      {"Tab", "link|Open save folder"},
      {"Tab", "link|Product web site"},
      {"Tab", "link|Online video grabber"},
      {"Tab", "link|Get Full Version"},
      {"Tab", "text|Link"},
      {"shift+Tab", "link|Get Full Version"},
      {"shift+Tab", "link|Online video grabber"},
      // Alt and a caption's underlined letter: to the control it names.
      {"alt+t", "text|Save to folder"},
      {"alt+a", "combo box|AVI"},
      {"alt+f", "combo box|Auto"},
      {"alt+l", "text|Link"},
      {"alt+p", "check box|Use HTTP proxy"},  // ticked: the proxy fields are enabled
      {"alt+r", "text|Proxy server"},
      {"alt+o", "text|Proxy port"},
      {"alt+u", "text|Proxy user name"},
      {"alt+p", "check box|Use HTTP proxy"},
  };
  for (const TStep& step : steps) {
    if (step.dialog) {
      key(step.keys);
      EXPECT_TRUE(window_shows(step.focus)) << step.keys;
      std::this_thread::sleep_for(300ms);
    } else {
      EXPECT_EQ(focus_after(step.keys), step.focus) << step.keys;
    }
  }
}

// A screen reader's Toggle on the proxy box does what a click does: the proxy fields follow the
// box, and its values are stored and deleted with it.
TEST_F(TAccessibility, ToggleOnTheProxyBoxDoesWhatAClickDoes) {
  launch();  // a first start: the box is clear and the proxy fields disabled
  const fs::path stored = home / ".config/tarnwick/clipwell.conf";
  for (const bool ticked : {true, false}) {
    ASSERT_TRUE(act("check box", "Use HTTP proxy", "toggle"));
    ASSERT_TRUE(test::wait_until([&] {
      const auto box = find("check box", "Use HTTP proxy");
      return box && box->has("checked") == ticked;
    })) << "the box never became "
        << (ticked ? "ticked" : "clear");
    ASSERT_TRUE(test::wait_until([&] {
      const auto server = find("text", "Proxy server");
      return server && server->has("enabled") == ticked;
    })) << "the proxy server field did not follow the box";
    EXPECT_EQ(test::read_file(stored).find("proxy=1") != std::string::npos, ticked)
        << test::read_file(stored);
  }
}

// A text field's text is one formatting run, from its start to its end, whichever offset a
// screen reader asks about: so that it reads the field whole.
TEST_F(TAccessibility, ATextFieldIsOneFormattingRunOverItsWholeText) {
  fs::create_directories(home / ".config/tarnwick");
  std::ofstream(home / ".config/tarnwick/clipwell.conf")
      << "[General]\nproxy=1\nserver=127.0.0.1\nport=38357\npath=" << videos.string()
      << "\nytdlp=/nonexistent/yt-dlp\n";
  launch();
  type("hello");
  const std::pair<const char*, std::string> fields[] = {
      {"Link", "hello"},
      {"Proxy server", "127.0.0.1"},
      {"Proxy port", "38357"},
      {"Save to folder", videos.string()},
  };
  for (const auto& field : fields) {
    const auto& [name, text] = field;
    const std::vector<std::string> expected(text.size(), "0 " + std::to_string(text.size()));
    ASSERT_TRUE(test::wait_until([&] {
      return find("text", field.first).value_or(TNode{}).text == field.second;
    })) << name;
    EXPECT_EQ(text_runs("text", name), expected) << name;
  }
}

// orca, with its default settings, reads a typed link, a port and a folder whole as each takes
// the focus.
TEST_F(TAccessibility, OrcaReadsEachTextFieldWhole) {
  if (!orca_installed()) GTEST_SKIP() << "orca and speech-dispatcher are not installed";
  fs::create_directories(home / ".config/tarnwick");
  std::ofstream(home / ".config/tarnwick/clipwell.conf")
      << "[General]\nproxy=1\nserver=127.0.0.1\nport=38357\npath=" << videos.string()
      << "\nytdlp=/nonexistent/yt-dlp\n";
  launch();
  ASSERT_TRUE(start_orca()) << "orca never read the window: " << test::read_file(spoken_file);
  type_heard("hello");
  const std::size_t typed = spoken().size();
  key("Tab");
  ASSERT_TRUE(test::wait_until([&] {
    const auto said = spoken_since(typed);
    return std::find(said.begin(), said.end(), "Start push button.") != said.end();
  })) << test::read_file(spoken_file);
  const std::pair<const char*, std::string> fields[] = {
      {"shift+Tab", "hello"},  // back into the link
      {"alt+o", "38357"},
      {"alt+r", "127.0.0.1"},
      {"alt+t", videos.string()},
  };
  for (const auto& [keys, text] : fields) {
    const std::size_t from = spoken().size();
    key(keys);
    // The field read as it takes the focus: its role ("Port text."), then its text, whole
    // ("38357."). The selection that the focus makes is said before, as it is, and is not
    // the reading.
    const auto read_whole = [&, text = text] {
      const std::vector<std::string> said = spoken_since(from);
      for (std::size_t i = 1; i < said.size(); ++i)
        if (said[i - 1].ends_with(" text.") &&
            (said[i] == text + "." || said[i] == text + " selected."))
          return true;
      return false;
    };
    EXPECT_TRUE(test::wait_until(read_whole, 20s)) << keys << ": " << test::read_file(spoken_file);
  }
}

// Each way a job ends puts the focus back in the link, is said once, and stays in the status
// bar's text: as a notification in the words of the desktop notification, or, for a failure, by
// the box that shows it alone.
TEST_F(TAccessibility, EveryEndingReturnsTheFocusToTheLinkAndIsSaidOnce) {
  const std::string stalled = "http://www.youtube.com/watch?v=NoTitleEver";
  test::TFakeSiteOptions options;
  options.video = test::read_file(long_clip);
  options.stall_prefix = stalled;  // its title page never comes
  options.gate = std::make_shared<test::TGate>();
  options.gate_at = options.video.size() / 2;
  serve(options);
  settings();
  test::write_file(videos / "Clip live.flv", "old");
  struct TEnding {
    std::string link;
    const char* start;   // the key that starts the job
    const char* format;  // keys that choose the format first, from the link and back to it
    const char* box;     // the box that opens, and the key that closes it
    const char* box_key;
    bool held;          // the stream holds mid-way, and Escape stops it there
    bool stop;          // Escape while the title page is awaited
    const char* said;   // how the outcome starts
    const char* gauge;  // the gauge's value afterwards
  };
  // The ending held at the gate comes first; the gate stays open after it.
  const TEnding endings[] = {
      {"not a link", "alt+s", "", "Error", "Return", false, false, "Failed: ", "0"},
      {youtube_link, "Return", "alt+a Down alt+l", "", "", true, false, "Saved the first ", ""},
      {youtube_link, "Return", "alt+a Up alt+l", "", "", false, false, "Saved Clip live.avi.",
       "100"},
      // FLV, where a file of that name is there: the question, and No.
      {youtube_link, "Return", "alt+a Down Down alt+l", "Information", "Escape", false, false,
       "Nothing was saved", "0"},
      {stalled, "Return", "", "", "", false, true, "Stopped; nothing was saved", "0"},
  };
  launch();
  listen();
  std::vector<std::string> outcomes;
  for (const TEnding& ending : endings) {
    if (*ending.format) key(ending.format);
    key("ctrl+a BackSpace");
    type(ending.link);
    key(ending.start);
    if (*ending.box) {
      ASSERT_TRUE(window_shows(ending.box)) << ending.said;
      std::this_thread::sleep_for(300ms);
      key(ending.box_key);
    }
    if (ending.held) {
      ASSERT_TRUE(options.gate->wait_reached(20s))
          << "the stream never reached the point where the server holds it";
      key("Escape");
    }
    if (ending.stop) {
      ASSERT_TRUE(test::wait_until([&] { return site->requests_to(stalled).size() == 1; }))
          << "the title page was never asked for";
      key("Escape");
    }
    const bool boxed = std::string_view(ending.said).starts_with("Failed");
    const auto in_bar = [&] {
      const std::string bar = status_bar().name;
      const std::size_t at = bar.find(", Failed: ");
      return at == std::string::npos ? std::string() : bar.substr(at + 2);
    };
    ASSERT_TRUE(test::wait_until(
        [&] {
          return notifications().size() == outcomes.size() + (boxed ? 0 : 1) &&
                 focus() == "text|Link" && (!boxed || !in_bar().empty());
        },
        30s))
        << ending.said << ": heard " << notifications().size() << ", focus " << focus();
    if (ending.held) options.gate->open();
    const std::string outcome = boxed ? in_bar() : notifications().back();
    EXPECT_TRUE(outcome.starts_with(ending.said)) << outcome;
    if (!boxed) outcomes.push_back(outcome);
    const std::string bar = status_bar().name;
    EXPECT_TRUE(bar.starts_with("Version: 3.1.4.0, ") && bar.ends_with(", " + outcome)) << bar;
    if (*ending.gauge) {
      EXPECT_EQ(gauge().value, ending.gauge) << ending.said;
    } else {
      EXPECT_GT(gauge_value(), 0) << ending.said;
      EXPECT_LT(gauge_value(), 100) << ending.said;
    }
  }
  // Once each, and nothing else was said: no failure as a notification besides its box.
  EXPECT_EQ(notifications(), outcomes);
  EXPECT_TRUE(fs::exists(videos / "Clip live.avi"));
  EXPECT_TRUE(fs::exists(videos / "Clip live.mpeg"));
  EXPECT_EQ(test::read_file(videos / "Clip live.flv"), "old");
}

// orca, with its default settings, says a failure once: its box, and no notification besides.
TEST_F(TAccessibility, OrcaSaysAFailureOnce) {
  if (!orca_installed()) GTEST_SKIP() << "orca and speech-dispatcher are not installed";
  launch();
  ASSERT_TRUE(start_orca()) << "orca never read the window: " << test::read_file(spoken_file);
  type_heard("no link");
  key("alt+s");
  ASSERT_TRUE(window_shows("Error"));
  // The failure as the status bar's text keeps it: "Failed: " and the box's words.
  std::string words;
  ASSERT_TRUE(test::wait_until([&] {
    const std::string bar = status_bar().name;
    const std::size_t at = bar.find(", Failed: ");
    if (at != std::string::npos) words = bar.substr(at + 10);
    return !words.empty();
  })) << status_bar().name;
  const auto times_said = [&](const std::string& part) {
    int times = 0;
    for (const std::string& line : spoken())
      if (line.find(part) != std::string::npos) ++times;
    return times;
  };
  ASSERT_TRUE(test::wait_until([&] { return times_said(words) > 0; }, 20s))
      << words << ": " << test::read_file(spoken_file);
  const std::size_t from = spoken().size();
  key("Return");
  // The box has gone and the focus is back in the link: all that the failure brought is said.
  ASSERT_TRUE(test::wait_until([&] {
    const auto said = spoken_since(from);
    return std::find(said.begin(), said.end(), "Link: text.") != said.end();
  })) << test::read_file(spoken_file);
  EXPECT_EQ(times_said(words), 1) << test::read_file(spoken_file);
  EXPECT_EQ(times_said("Failed"), 0) << test::read_file(spoken_file);
}

// While a transfer runs the window answers a reader between blocks and waits, so the reader
// follows it as a screen reader does: by the events it is sent.
TEST_F(TAccessibility, EscapeStopsATransferThatAReaderFollows) {
  test::TFakeSiteOptions options;
  options.video = test::read_file(long_clip);
  options.block_pause = 150ms;  // some 100 KB a second: the gauge moves in several steps
  // and then waits half-way until Escape ends the transfer.
  options.gate = std::make_shared<test::TGate>();
  options.entity_tag = false;  // one connection, whose one request Escape ends
  options.gate_at = options.video.size() / 2;
  serve(options);
  settings();
  launch();
  listen();
  type(youtube_link);
  key("Return");

  // The gauge is told at least once a second while it moves.
  ASSERT_TRUE(test::wait_until([&] { return gauge_values().size() >= 3; }, 20s));
  const fs::path partial = videos / "Clip live.avi_";
  ASSERT_TRUE(fs::exists(partial)) << "the transfer ended before Escape";
  key("Escape");
  ASSERT_TRUE(test::wait_until([&] { return finished(videos / "Clip live.avi"); }, 20s));
  EXPECT_EQ(site->requests_to("http://www.youtube.com/get_video.php?").size(), 1u);
  EXPECT_GT(test::probe((videos / "Clip live.avi").string()).duration, 0.5);
  ASSERT_TRUE(test::wait_until([&] { return focus() == "text|Link"; }, 10s)) << focus();
  // The outcome is the last word; what the panels show was told by then.
  ASSERT_TRUE(test::wait_until([&] { return !notifications().empty(); }));

  const std::vector<int> values = gauge_values();
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  EXPECT_LT(values.front(), values.back());
  const std::vector<std::string> texts = size_texts();
  ASSERT_FALSE(texts.empty());
  for (const std::string& text : texts)
    EXPECT_TRUE(std::regex_match(text, std::regex(R"([0-9.,]+ (b|Kb|Mb) of [0-9.,]+ (Kb|Mb))")))
        << text;
  // After the Stop the gauge keeps what arrived, and the window says the video was cut short.
  const int kept = gauge_value();
  EXPECT_GE(kept, values.back());
  EXPECT_LT(kept, 100);
  EXPECT_TRUE(notifications().back().starts_with("Saved the first ")) << notifications().back();
  EXPECT_TRUE(find("label", texts.back())) << texts.back();  // the panel reads as it was last told

  // The focus went from the link straight to Stop, and back.
  EXPECT_EQ(focus_path(), std::vector<std::string>({"Stop", "Link"}));
}

// A transfer at the demo site's pace, a block every 20 ms (each one a change the window shows),
// is heard at a human pace: the gauge's value at each new ten percent and at most about once a
// second, the size panel no more often, and the focus moves to Stop and back all there.
TEST_F(TAccessibility, AFastTransferIsHeardAtAHumanPace) {
  test::TFakeSiteOptions options;
  options.video = test::read_file(long_clip);
  options.block_pause = 20ms;
  serve(options);
  settings();
  launch();
  listen();
  const auto started = std::chrono::steady_clock::now();
  type(youtube_link);
  key("Return");
  ASSERT_TRUE(test::wait_until([&] { return finished(videos / "Clip live.avi"); }, 30s));
  ASSERT_TRUE(test::wait_until([&] { return !notifications().empty(); }));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::size_t blocks = (options.video.size() + options.block_size - 1) / options.block_size;

  const std::vector<int> values = gauge_values();
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.back(), 100);
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  EXPECT_LE(static_cast<double>(values.size()), seconds + 2)
      << values.size() << " values in " << seconds << " s, for " << blocks << " blocks";
  // No two values in the same ten: each is news.
  for (std::size_t i = 1; i < values.size(); ++i)
    EXPECT_NE(values[i] / 10, values[i - 1] / 10) << values[i - 1] << ", " << values[i];
  EXPECT_LE(static_cast<double>(size_texts().size()), seconds + 2)
      << size_texts().size() << " size texts in " << seconds << " s, for " << blocks << " blocks";
  // The percent in words, no more than once in three seconds.
  EXPECT_LE(static_cast<double>(notifications(true).size()), seconds / 3 + 1)
      << notifications(true).size() << " percents in words in " << seconds << " s";
  EXPECT_EQ(focus_path(), std::vector<std::string>({"Stop", "Link"}));
  EXPECT_EQ(notifications(), std::vector<std::string>{"Saved Clip live.avi."});
}

// orca, with its default settings, hears a download's progress: the percent in words as new
// quarters are reached, rising, before the outcome.
TEST_F(TAccessibility, OrcaSaysTheProgressOfADownload) {
  if (!orca_installed()) GTEST_SKIP() << "orca and speech-dispatcher are not installed";
  test::TFakeSiteOptions options;
  options.video = test::read_file(long_clip);
  // Over one connection, a block every half second: the download lasts some ten seconds.
  options.block_pause = 500ms;
  options.entity_tag = false;
  serve(options);
  settings();
  launch(youtube_link);
  ASSERT_TRUE(start_orca()) << "orca never read the window: " << test::read_file(spoken_file);
  key("Return");
  ASSERT_TRUE(test::wait_until(
      [&] {
        const auto said = spoken();
        return std::find(said.begin(), said.end(), "Saved Clip live.avi.") != said.end();
      },
      90s))
      << test::read_file(spoken_file);
  std::vector<int> percents;
  for (const std::string& line : spoken()) {
    if (line == "Saved Clip live.avi.") break;
    std::smatch words;
    if (std::regex_match(line, words, std::regex(R"(([0-9]+)% downloaded\.?)")))
      percents.push_back(std::stoi(words[1]));
  }
  ASSERT_FALSE(percents.empty()) << test::read_file(spoken_file);
  for (std::size_t i = 0; i < percents.size(); ++i) {
    EXPECT_GE(percents[i], 25 * static_cast<int>(i + 1)) << test::read_file(spoken_file);
    EXPECT_LT(percents[i], 100);
    if (i > 0) {
      EXPECT_GT(percents[i] / 25, percents[i - 1] / 25) << test::read_file(spoken_file);
    }
  }
}

// A wait between tries is said once as it begins, with its cause, and so is the return to
// progress: the stream breaks half-way, the next try is cut at once, and the one after the wait
// brings the rest.
TEST_F(TAccessibility, AWaitBetweenTriesIsSaidOnceWithItsCauseAndSoIsTheReturn) {
  test::TFakeSiteOptions options;
  options.video = test::read_file(long_clip);
  options.break_at = options.video.size() / 2;
  options.broken_tries = 1;
  serve(options);
  settings();
  launch();
  listen();
  type(youtube_link);
  key("Return");
  ASSERT_TRUE(test::wait_until([&] { return finished(videos / "Clip live.avi"); }, 30s));
  ASSERT_TRUE(test::wait_until([&] { return notifications().size() >= 3; }))
      << notifications().size();
  EXPECT_EQ(notifications(), std::vector<std::string>({
                                 "The connection broke; retrying in 1 s, try 2 of 10",
                                 "The download goes on",
                                 "Saved Clip live.avi.",
                             }));
  EXPECT_EQ(site->requests_to("http://www.youtube.com/get_video.php?").size(), 3u);
  EXPECT_EQ(test::read_file(videos / "Clip live.avi").empty(), false);
}

// A list reads as its current entry when it takes the focus, and each entry that Up and Down
// choose is heard.
TEST_F(TAccessibility, AListReadsAsItsCurrentEntryOnFocusAndOnEachChange) {
  launch();
  listen();
  EXPECT_EQ(focus_after("alt+a"), "combo box|AVI");
  const auto list = [&] {
    for (const TNode& node : tree())
      if (node.role == "combo box" && node.has("focused")) return node;
    return TNode{};
  };
  EXPECT_EQ(list().text, "AVI");
  // Heard: the entry takes the reader's focus, as the entry a list selects does.
  const auto heard = [&] {
    std::vector<std::string> entries;
    for (const auto& e : events())
      if (e[0] == "object:state-changed:focused" && e[1] == "list item" && e[3] == "1")
        entries.push_back(e[2]);
    return entries;
  };
  const std::pair<const char*, const char*> steps[] = {
      {"Down", "MPEG"}, {"Down", "FLV"}, {"Up", "MPEG"}, {"Up", "AVI"}};
  std::vector<std::string> expected;
  for (const auto& [keys, entry] : steps) {
    key(keys);
    expected.push_back(entry);
    ASSERT_TRUE(test::wait_until([&] { return heard().size() == expected.size(); }))
        << keys << ": heard " << heard().size();
    EXPECT_EQ(list().text, entry);
    EXPECT_EQ(focus(), std::string("combo box|") + entry);
  }
  EXPECT_EQ(heard(), expected);
  // Tab on and back: read as its entry again.
  EXPECT_EQ(focus_after("Tab"), "check box|Use HTTP proxy");
  EXPECT_EQ(focus_after("shift+Tab"), "combo box|AVI");
  EXPECT_EQ(focus_after("alt+f"), "combo box|Auto");
  EXPECT_EQ(list().text, "Auto");
}

// With a desktop keychain on the session bus, the focus passes through the password field and
// the keychain is never asked, so no prompt can come; the first character typed asks it.
TEST_F(TAccessibility, TabThroughThePasswordNeverAsksTheKeychain) {
  const fs::path runtime = home / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  ASSERT_EQ(std::system(("echo -n pw | HOME='" + home.str() + "' DBUS_SESSION_BUS_ADDRESS='" + bus +
                         "' XDG_RUNTIME_DIR='" + runtime.string() +
                         "' gnome-keyring-daemon --unlock --components=secrets >/dev/null")
                            .c_str()),
            0);
  const fs::path asked = home / "asked";
  const test::TChildProcess monitor(std::vector<std::string>{
      "sh", "-c",
      "exec dbus-monitor --address '" + bus +
          "' \"interface='org.freedesktop.Secret.Service'\" >'" + asked.string() + "'"});
  ASSERT_TRUE(test::wait_until([&] { return !test::read_file(asked).empty(); }))
      << "the bus monitor never started";
  const auto asked_keychain = [&] {
    return test::read_file(asked).find("member=") != std::string::npos &&
           test::read_file(asked).find("interface=org.freedesktop.Secret.Service") !=
               std::string::npos;
  };
  fs::create_directories(home / ".config/tarnwick");
  std::ofstream(home / ".config/tarnwick/clipwell.conf")
      << "[General]\nproxy=1\nserver=127.0.0.1\nport=3128\nytdlp=/nonexistent/yt-dlp\n";
  launch();
  EXPECT_EQ(focus_after("alt+u"), "text|Proxy user name");
  EXPECT_EQ(focus_after("Tab"), "password text|Proxy password");
  const std::string after = focus_after("Tab");
  EXPECT_NE(after, "password text|Proxy password");
  EXPECT_EQ(focus_after("shift+Tab"), "password text|Proxy password");
  EXPECT_EQ(focus_after("shift+Tab"), "text|Proxy user name");
  std::this_thread::sleep_for(500ms);  // a question to the keychain would be on the bus by now
  EXPECT_FALSE(asked_keychain()) << test::read_file(asked);

  EXPECT_EQ(focus_after("Tab"), "password text|Proxy password");
  type("s3cret");
  ASSERT_TRUE(test::wait_until([&] {
    return test::read_file(home / ".config/tarnwick/clipwell.conf").find("sodium1:") !=
           std::string::npos;
  })) << test::read_file(home / ".config/tarnwick/clipwell.conf");
  EXPECT_TRUE(asked_keychain());
  EXPECT_FALSE(fs::exists(home / ".local/share/tarnwick/clipwell/password.key"));
  EXPECT_EQ(focus(), "password text|Proxy password");
}

}  // namespace
}  // namespace clipwell
