/*
 * Follows a typed link to a download address and a file name. A link is accepted or turned down
 * with a message, an identifier is cut from it, a page is fetched for it, and the address is built
 * from that page or from a redirect's query. The cutting functions are tested on plain strings;
 * the fetching ones talk to a scripted local server, which takes the sites' place through the
 * hosts in TEndpoints. The expected values pin exact character positions, so a change in
 * searching, trimming or filtering shows up here.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "http/session.h"
#include "resolve/google_video.h"
#include "resolve/link.h"
#include "resolve/youtube.h"
#include "script_server.h"

namespace clipwell {
namespace {

using test::TConnection;
using test::TRequest;
using test::TScriptServer;

TEST(CheckLink, GivesTheMessageOfTheFirstFailingTest) {
  const std::string youtube_invalid = "Invalid link. Example: " + youtube_example_link;
  const std::string google_invalid = "Invalid link. Example: " + google_video_message_link;
  // An empty message means the link is accepted. A link that holds neither site's marker gets the
  // general message; one that holds a marker but lacks that site's key gets the message with the
  // example link.
  const std::pair<const char*, std::string> cases[] = {
      {"", "No video to download"},
      {"http://vimeo.com/watch?v=abc", "No video to download"},
      {"http://www.YouTube.com/watch?v=abc", "No video to download"},  // case counts
      {"http://www.youtube.com/watch?x=abc", youtube_invalid},
      {"youtube.com", youtube_invalid},
      {"http://video.google.de/videoplay?doc=1", google_invalid},
      {"http://video.google.com/videoplay?docid=-1", ""},
      {"  http://www.youtube.com/watch?v=sKx4Ve2xq7E  ", ""},
      {"http://example.org/?ref=youtube.com&v=1", ""},   // another site holding both passes
      {"youtube.com v= video.google.", google_invalid},  // both markers: both keys needed
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(check_link(text), message) << text;
  EXPECT_NE(youtube_example_link.find("/watch?v="), std::string::npos);
  // The identifier runs to the end of the example, so the size less the position of "v=" and its
  // two characters is the identifier's length: the same eleven that youtube_video_id takes.
  EXPECT_EQ(youtube_example_link.size() - youtube_example_link.find("v=") - 2, 11u);
  // The 6 skips "docid=" itself. Twenty characters fit a minus sign and 19 digits, as in
  // -5426941276508716429.
  EXPECT_EQ(google_video_message_link.substr(google_video_message_link.find("docid=") + 6).size(),
            20u);
}

// The name is made in two steps: page_title cuts the title from the page, then file_name_for drops
// characters, falls back to the identifier if nothing is left, and adds the extension.
TEST(TargetFileName, CutsTheTitleAndFiltersTheName) {
  struct TCase {
    const char* page;
    // Indexes 0 to 5 stand for avi, mpeg, flv, wmv, mp4 and mp3, in that order; the cases below
    // fix this order.
    int format;
    const char* name;
  };
  // Entities are not decoded: "&amp;" loses only its "&" and ";" and leaves "amp". Outer spaces
  // go, but a space laid bare by the filter stays: in the third case "~" is dropped after the
  // space, which gives "t .flv".
  const TCase cases[] = {
      {"<html><title>Clip (live)!</title>", 0, "Clip live.avi"},
      {"<title>  Mix &amp; Match  </title>", 1, "Mix amp Match.mpeg"},
      {"<title>\xC3\xA9t\xC3\xA9 ~</title>", 2, "t .flv"},
      {"<title>$$$</title>", 0, "sKx4Ve2xq7E.avi"},   // nothing left: the identifier
      {"<title>Open", 3, "sKx4Ve2xq7E.wmv"},          // no closing tag: empty title
      {"abcdefgh title</title>", 0, "gh title.avi"},  // no opening tag: from the 7th
      {"<TITLE>Caps</TITLE>", 0, "sKx4Ve2xq7E.avi"},  // capitals are not recognised
      {"<title>Clip</title>", 4, "Clip.mp4"},
      {"<title>Song</title>", 5, "Song.mp3"},
      {"<title>Six</title>", 6, "Six"},  // no extension for other indexes
      {"<title>Five</title>", 7, "Five"},
      {"<title>Less</title>", -1, "Less"},
      {"<title>a/b\\c:d</title>", 0, "abcd.avi"},
      {"<title>...hidden</title>", 0, "hidden.avi"},  // never a hidden file
      {"<title>. .</title>", 1, "sKx4Ve2xq7E.mpeg"},
      {"<title>\xE6\x97\xA5\xE6\x9C\xAC</title>", 2, "sKx4Ve2xq7E.flv"},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(file_name_for(page_title(c.page), "sKx4Ve2xq7E", c.format, 254), c.name) << c.page;
  // Without an identifier either, the name is still neither empty nor hidden.
  EXPECT_EQ(file_name_for("", "%%", 0, 254), "video.avi");
}

TEST(TargetFileName, LongTitlesAreCutKeepingTheExtension) {
  const std::string title(1000, 'x');
  // One byte less than the 255 that Linux file systems commonly allow for a name, because the
  // download is first written under the name with "_" added.
  const std::string name = file_name_for(title, "", 1, max_file_name_length("/tmp"));
  EXPECT_EQ(name.size(), 254u);
  EXPECT_TRUE(name.ends_with("x.mpeg"));
  // The limit covers the extension too: 20 less the 5 characters of ".mpeg" leaves 15 for the
  // title.
  EXPECT_EQ(file_name_for(title, "", 1, 20), std::string(15, 'x') + ".mpeg");
  // The cut name and its temporary download can really be created.
  const auto folder = std::filesystem::temp_directory_path();
  // The stream is a temporary, so the file is written and closed by the end of this statement,
  // before the next line looks for it.
  std::ofstream(folder / (name + "_")).put('x');
  EXPECT_TRUE(std::filesystem::exists(folder / (name + "_")));
  std::filesystem::remove(folder / (name + "_"));
  // A deep folder leaves less room for the name.
  EXPECT_EQ(max_file_name_length(std::string(4000, 'd')), 4096u - 4000 - 3);
}

// The title counts only when the page was really served: the 404 answer carries a title as well,
// so using it would give "Not this" instead of the link's own characters.
TEST(TargetFileName, FetchesTheTitleOrFallsBackToTheLink) {
  TScriptServer server([](const TRequest& request, TConnection& c) {
    if (request.path().starts_with("/watch"))
      c.reply("200 OK", "<title>My clip</title>");
    else
      c.reply("404 Not Found", "<title>Not this</title>");
  });
  THttpClient client;
  EXPECT_EQ(target_file_name(client, server.url("/watch?v=abc"), 0, 254), "My clip.avi");
  // The fallback takes eleven raw characters after "v=", here "a%2Bcdefghi", without decoding
  // them; the filter then drops the "%", which leaves ten.
  EXPECT_EQ(target_file_name(client, server.url("/gone?v=a%2Bcdefghijkl"), 3, 254),
            "a2Bcdefghi.wmv");
  // Without "v=" the fallback takes the link's characters 2 to 12: "ttp://127.0".
  EXPECT_EQ(target_file_name(client, "http://127.0.0.1:1/nothing", 0, 254), "ttp127.0.avi");
}

TEST(ConfirmOverwrite, AsksForEveryEntryAtTheTargetALinkThatPointsNowhereToo) {
  // The process number keeps test runs at the same time out of each other's folder.
  const auto folder =
      std::filesystem::temp_directory_path() / ("clipwell-overwrite-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "file.avi").put('x');
  // The target "nowhere" is never created. A check that follows links would call this name free,
  // though an entry already stands there.
  std::filesystem::create_symlink(folder / "nowhere", folder / "dangling.avi");
  int asked = 0;
  const auto answer_no = [&asked](const std::string&) {
    ++asked;
    return false;
  };
  const TSaveFolder save_folder(folder.string());
  std::optional<TFileId> agreed;
  // A free name is agreed to without a question, so no file identity is recorded; the count of two
  // below confirms that answer_no was not called here.
  EXPECT_TRUE(confirm_overwrite(save_folder, "free.avi", answer_no, agreed));
  EXPECT_FALSE(agreed);
  EXPECT_FALSE(confirm_overwrite(save_folder, "file.avi", answer_no, agreed));
  EXPECT_FALSE(confirm_overwrite(save_folder, "dangling.avi", answer_no, agreed));
  EXPECT_EQ(asked, 2);
  // A Yes names the very file it was given for.
  EXPECT_TRUE(confirm_overwrite(
      save_folder, "file.avi", [](const std::string&) { return true; }, agreed));
  // Comparing identities rather than names ties the consent to one file: another file put under
  // the same name later would not match it.
  EXPECT_EQ(agreed, save_folder.entry("file.avi"));
  std::filesystem::remove_all(folder);
}

TEST(YoutubeVideoId, TakesElevenCharactersAfterTheFirstVKey) {
  // Spaces are removed first, then "%20", and only then are eleven characters taken. That is why
  // "sK%2 0x4" joins into "sK%20x4" and comes out as "sKx4". An "&" does not end the identifier,
  // as the second case shows.
  const std::pair<const char*, const char*> cases[] = {
      {"http://www.youtube.com/watch?v=sKx4Ve2xq7E&feature=related", "sKx4Ve2xq7E"},
      {"http://www.youtube.com/watch?dev=1&v=sKx4Ve2xq7E", "1&v=sKx4Ve2"},  // "v=" ending "dev="
      {"http://www.youtube.com/watch?v=abc", "abc"},
      {"http://www.youtube.com/watch?v= sKx4 %20Ve2xq7E", "sKx4Ve2xq7E"},
      {"http://www.youtube.com/watch?v=sK%2 0x4Ve2xq7E", "sKx4Ve2xq7E"},  // joined, then removed
  };
  for (const auto& [link, id] : cases) EXPECT_EQ(youtube_video_id(link), id) << link;
}

TEST(YoutubeResolution, CutsTheTokenFromTheFinalQuery) {
  // The token runs from "t=" to the next "&" or the end, and is trimmed but not decoded. Without
  // "t=" the cut starts at the second character, just past the "?"; an empty query must give an
  // empty token.
  const std::pair<const char*, const char*> cases[] = {
      {"?video_id=x&t=OEgsToPDskL&fs=1", "OEgsToPDskL"},
      {"?video_id=x&t= spaced &a=1", "spaced"},
      {"?video_id=x&t=end", "end"},
      {"?video_id=x&fs=1", "video_id=x"},  // no "t=": the first key=value pair
      {"?video_id=x", "video_id=x"},
      {"?st=1&t=2", "1"},  // the first "t=" wins, also inside another key
      {"?t=%20%41&b", "%20%41"},
      {"?", ""},
      {"", ""},
      {"?t=   &x", ""},
  };
  for (const auto& [query, token] : cases) EXPECT_EQ(youtube_token(query), token) << query;
}

TEST(YoutubeResolution, BuildsTheTokenAddressOrTheCacheAddress) {
  // The token comes from the query of the address the player request is redirected to. No
  // redirect, a blank token or an error leaves no token, and the address then points at the cache
  // host.
  TScriptServer server([](const TRequest& request, TConnection& c) {
    if (request.path() == "/v/tokenized")
      c.reply("303 See Other", "", {"Location: /p.swf?video_id=t&t=TOK%2D1&x=1"});
    else if (request.path() == "/v/blank")
      c.reply("303 See Other", "", {"Location: /p.swf?video_id=b&t=   &x=1"});
    else if (request.path() == "/v/broken")
      c.reply("500 Internal Server Error", "");
    else
      c.reply("200 OK", "player");
  });
  TEndpoints endpoints;
  endpoints.youtube_site_host = server.host();
  endpoints.youtube_cache_host = "cache.example";
  int clients = 0;
  // Counts the sessions made: each of the five calls below takes one of its own, including the
  // call that reaches no server.
  const TSessionMaker maker = [&] {
    ++clients;
    return make_session({}, nullptr);
  };
  const std::string cache_prefix = "http://cache.example/get_video?video_id=";
  // "%2D" goes into the new address as it came; decoding it would change the token the server is
  // given.
  EXPECT_EQ(get_yt_url("tokenized", maker, endpoints),
            "http://" + server.host() + "/get_video.php?video_id=tokenized&t=TOK%2D1");
  EXPECT_EQ(get_yt_url("plain", maker, endpoints), cache_prefix + "plain&origin=youtube.com");
  EXPECT_EQ(get_yt_url("blank", maker, endpoints), cache_prefix + "blank&origin=youtube.com");
  EXPECT_EQ(get_yt_url("broken", maker, endpoints), cache_prefix + "broken&origin=youtube.com");
  endpoints.youtube_site_host = "127.0.0.1:1";  // nobody listens
  EXPECT_EQ(get_yt_url("short", maker, endpoints), cache_prefix + "short&origin=youtube.com");
  EXPECT_EQ(clients, 5);
  const auto requests = server.requests();
  // An assertion that ends the test, since front() on an empty list is undefined.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().header("User-Agent"), user_agent);
}

// A page cut short before its announced length is used as far as it came.
TEST(Resolution, PagesCutShortAreUsedAsReceived) {
  TScriptServer server([](const TRequest& request, TConnection& c) {
    // The head passed in must end with its own line break, because the length line is joined
    // straight to it. The connection closes long before the 5000 announced bytes.
    const auto cut = [&c](const std::string& head, const std::string& body) {
      c.send(head + "Content-Length: 5000\r\n\r\n" + body);
      c.close();
    };
    // Here the redirect itself is cut short; its Location header arrived whole, and that is enough
    // for the token.
    if (request.path() == "/v/cut")
      cut("HTTP/1.1 303 See Other\r\nLocation: /p.swf?video_id=cut&t=CUT1&x=1\r\n", "moved");
    else if (request.path().starts_with("/watch"))
      cut("HTTP/1.1 200 OK\r\n", "<html><title>Cut clip</title><body>");
    else if (request.path().starts_with("/videohosted"))
      cut("HTTP/1.1 200 OK\r\n", "googleplayer.swf?secureurl%3DS%26sigh%3DG%26 and then");
    else
      c.reply("200 OK", "player");
  });
  TEndpoints endpoints;
  endpoints.youtube_site_host = server.host();
  endpoints.google_video_site_host = server.host();
  endpoints.google_video_download_host = "dl.example";
  const TSessionMaker maker = [] { return make_session({}, nullptr); };
  EXPECT_EQ(get_yt_url("cut", maker, endpoints),
            "http://" + server.host() + "/get_video.php?video_id=cut&t=CUT1");
  THttpClient client;
  EXPECT_EQ(target_file_name(client, server.url("/watch?v=abc"), 0, 254), "Cut clip.avi");
  EXPECT_EQ(convert_to("http://video.google.com/videoplay?docid=1", maker, endpoints),
            "http://dl.example/videodownload?version=0&secureurl=S&sigh=G");
}

TEST(GoogleResolution, TakesTheDocumentIdentifier) {
  // The identifier ends at "&" or at the link's end, keeps its minus sign and loses outer spaces.
  // An empty one stays empty.
  const std::pair<const char*, const char*> cases[] = {
      {"http://video.google.com/videoplay?docid=-5426941276508716429&hl=en",
       "-5426941276508716429"},
      {"http://video.google.com/videoplay?docid=123", "123"},
      {"http://video.google.com/videoplay?docid=&hl=en", ""},
      {"http://video.google.com/videoplay?docid=", ""},
      {"http://video.google.com/videoplay?docid= 7 &x", "7"},
  };
  for (const auto& [link, id] : cases) EXPECT_EQ(google_document_id(link), id) << link;
}

TEST(GoogleResolution, CutsBothValuesFromThePlayerPage) {
  const std::string address = "http://vp.video.google.com/videodownload?version=0&secureurl=";
  // The secure address is looked for from the player's marker on, the signature from the secure
  // address on, and each value must end with "%26". Both are copied undecoded, so "%253A" stays as
  // it is.
  const std::pair<std::string, std::string> cases[] = {
      {"x googleplayer.swf?a%3D1%26secureurl%3Dhttp%253A%252Fv%26sigh%3Dabc%26e",
       address + "http%253A%252Fv&sigh=abc"},
      // Only before the player: treated as missing, so the cut starts at the page's 12th
      // character, the "D" of the marker's "%3D".
      {"secureurl%3DAA%26sigh%3DBB%26 googleplayer.swf", address + "DAA&sigh=BB"},
      {"0123456789A_SECURE%26..googleplayer.swf secureurl%3DXX%26 sigh%3DYY%26",
       address + "XX&sigh=YY"},
      // The only signature stands before the secure address: the page's 7th character on.
      {"sigh%3DSS%26 googleplayer.swf secureurl%3DUU%26", address + "UU&sigh=DSS"},
      {"googleplayer.swf secureurl%3Dnoend sigh%3DBB", ""},
      {"googleplayer.swf", ""},
  };
  for (const auto& [page, result] : cases) EXPECT_EQ(google_download_address(page), result) << page;
}

TEST(GoogleResolution, FetchesTheHostedPageOrGivesNothing) {
  TScriptServer server([](const TRequest& request, TConnection& c) {
    // The path compared here includes the query, so this also checks that "&q=1" in the link is
    // not passed on.
    if (request.path() == "/videohosted?docid=-42")
      c.reply("200 OK", "googleplayer.swf?secureurl%3DS%26sigh%3DG%26");
    else
      c.reply("404 Not Found", "");
  });
  TEndpoints endpoints;
  endpoints.google_video_site_host = server.host();
  endpoints.google_video_download_host = "dl.example";
  const TSessionMaker maker = [] { return make_session({}, nullptr); };
  EXPECT_EQ(convert_to("http://video.google.com/videoplay?docid=-42&q=1", maker, endpoints),
            "http://dl.example/videodownload?version=0&secureurl=S&sigh=G");
  EXPECT_EQ(convert_to("http://video.google.com/videoplay?docid=7", maker, endpoints), "");
  // Earlier calls in this test have already sent requests, so the count is compared with its value
  // just before the call, not with zero.
  const std::size_t before = server.requests().size();
  EXPECT_EQ(convert_to("http://video.google.com/videoplay?docid=&x", maker, endpoints), "");
  EXPECT_EQ(server.requests().size(), before);  // no identifier: no request
}

}  // namespace
}  // namespace clipwell
