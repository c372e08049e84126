/*
 * Drives THttpClient, alone or through make_session, against scripted local servers and compares
 * what went over the wire with what the caller got back. Each test gives TScriptServer a lambda
 * that answers by path or by request count, makes blocking get() calls, then reads
 * server.requests() or server.connections(). A get() without a sink returns the page as text; one
 * with a sink hands the body over in blocks, and the two differ in how they treat a body that ends
 * early. Cookies and the final query live in the client, so tests reuse one client or make a fresh
 * one on purpose.
 */
#include "http/http_client.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QByteArray>
#include <QTimer>

#include <atomic>
#include <chrono>

#include "failures.h"
#include "http/session.h"
#include "process.h"
#include "script_server.h"
#include "text/text.h"

namespace clipwell {
namespace {

using test::failure_of;
using test::TConnection;
using test::TRequest;
using test::TScriptServer;

// The byte at index i depends only on i, so a lost, doubled or shifted block shows up as a
// mismatch, and a shorter result is a prefix of a longer one. Tests for cut bodies rely on that:
// bytes(28) is the alphabet followed by "ab".
std::string bytes(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
  return body;
}

// The lines of the request head after the request line.
std::vector<std::string> header_lines(const TRequest& request) {
  std::vector<std::string> lines;
  // Name and value are joined again in the order they were received, so a comparison with a list
  // checks order and completeness at once.
  for (const auto& [name, value] : request.headers) lines.push_back(name + ": " + value);
  return lines;
}

TEST(HttpClient, SendsExactlyTheListedHeaderLinesInOrder) {
  TScriptServer server([](const TRequest& request, TConnection& c) {
    // The cookie is set by the first answer only, so the second request shows where the Cookie
    // line is placed among the others.
    if (request.path().starts_with("/first"))
      c.reply("200 OK", "x", {"Set-Cookie: session=42; Path=/"});
    else
      c.reply("200 OK", "y");
  });
  THttpClient client;
  client.set_user_agent(user_agent);
  client.get(server.url("/first?a=1"));
  client.get(server.url("/second"));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Everything up to the first line break of the head is the request line.
  EXPECT_EQ(requests[0].head.substr(0, requests[0].head.find("\r\n")), "GET /first?a=1 HTTP/1.1");
  const std::string ua = std::string("User-Agent: ") + user_agent;
  // The whole list is compared, so a header line that libcurl adds by itself fails the test as
  // surely as a missing one.
  EXPECT_EQ(header_lines(requests[0]),
            (std::vector<std::string>{"Host: " + server.host(), "Content-Type: text/html",
                                      "Accept: text/html, */*", ua}));
  // The stored cookie goes out without its Path attribute, directly after Host and ahead of the
  // fixed lines.
  EXPECT_EQ(header_lines(requests[1]),
            (std::vector<std::string>{"Host: " + server.host(), "Cookie: session=42",
                                      "Content-Type: text/html", "Accept: text/html, */*", ua}));
}

TEST(HttpClient, ReturnsBodiesWithLengthWithoutLengthAndInChunks) {
  const std::string big = bytes(100000);
  TScriptServer server([&](const TRequest& request, TConnection& c) {
    if (request.path() == "/length") {
      c.reply("200 OK", big);
    } else if (request.path() == "/close") {
      // With no length and no chunks, only the close that follows marks the end of this body.
      c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big);
      c.close();
    } else {
      // The body is split into chunks of 40000 and 60000 bytes, and the client must join them
      // without their size lines.
      c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
             test::chunked({big.substr(0, 40000), big.substr(40000)}));
    }
  });
  THttpClient client;
  // One client makes all three requests, so it must also carry on after the second server answer
  // closed its connection.
  EXPECT_EQ(client.get(server.url("/length")), big);
  EXPECT_EQ(client.get(server.url("/close")), big);
  EXPECT_EQ(client.get(server.url("/chunked")), big);
}

// The chain goes from /v/abc by a relative Location to /next, then by an absolute one to /end,
// which makes three requests. The fragments "#frag" and "#top" are for the client alone and must
// not show in the query.
TEST(HttpClient, FollowsRedirectsAndReportsTheLastQuery) {
  TScriptServer server([](const TRequest& request, TConnection& c) {
    if (request.path() == "/v/abc")
      c.reply("303 See Other", "moved", {"Location: /next?a=1#frag"});
    else if (request.path().starts_with("/next"))
      c.reply(
          "302 Found", "",
          {"Location: " + std::string("http://") + request.header("Host") + "/end?b=2&t=x#top"});
    else if (request.path().starts_with("/end"))
      c.reply("200 OK", "done");
    else
      c.reply("200 OK", "plain");
  });
  THttpClient client;
  EXPECT_EQ(client.get(server.url("/v/abc")), "done");
  // The query is that of the last address, with its question mark and without the fragment.
  EXPECT_EQ(client.final_query(), "?b=2&t=x");
  EXPECT_EQ(server.requests().size(), 3u);
  // A later address without a query must clear the value that the redirects left behind.
  client.get(server.url("/plain"));
  EXPECT_EQ(client.final_query(), "");
}

// A redirect to another scheme than http and https is never followed, for a stream or a page: a
// site cannot turn a fetch into a read of a local file or another protocol.
TEST(HttpClient, RedirectsToOtherSchemesAreRefused) {
  for (const std::string target : {"file:///etc/passwd", "ftp://127.0.0.1/video.flv",
                                   "gopher://127.0.0.1/", "dict://127.0.0.1/"}) {
    SCOPED_TRACE(target);
    TScriptServer server([&](const TRequest&, TConnection& c) {
      c.reply("302 Found", "", {"Location: " + target});
    });
    THttpClient client;
    std::string written;
    try {
      client.get(server.url("/video"), [&](std::string_view block) { written.append(block); });
      ADD_FAILURE() << "the redirect was followed";
    } catch (const TFailure& failure) {
      // The message must name the refusal, so that a failed connection to the target would not
      // pass for one.
      EXPECT_NE(std::string(failure.what()).find("not supported"), std::string::npos)
          << failure.what();
    }
    EXPECT_TRUE(written.empty());
    // The page form must throw as well, not return an empty text as it does when the redirects run
    // out.
    EXPECT_THROW(client.get(server.url("/page")), TFailure);
    // One request for the stream and one for the page: the first address is asked each time, and
    // the redirect adds none here.
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

// A site's header lines go with every request of its stream, but its cookies only to the
// stream's own scheme, host and port: a redirect elsewhere gets the rest without them.
TEST(HttpClient, ASitesCookiesGoOnlyWhereItsStreamIs) {
  // This server stands for the other place: two servers listening at once have different ports,
  // and that alone must keep the cookie back.
  TScriptServer elsewhere([](const TRequest&, TConnection& c) { c.reply("200 OK", "video"); });
  TScriptServer site([&](const TRequest& request, TConnection& c) {
    if (request.path() == "/stream")
      c.reply("302 Found", "", {"Location: " + elsewhere.url("/moved")});
    else
      c.reply("200 OK", "video");
  });
  THttpClient client;
  // The second argument is the stream's address, which decides where the Cookie line may go; the
  // other lines are not bound to it.
  client.set_site_headers(
      {"User-Agent: Site/1", "Referer: " + site.url("/page"), "Cookie: session=secret"},
      site.url("/stream"));
  std::string body;
  client.get(site.url("/stream"), [&](std::string_view block) { body.append(block); });
  EXPECT_EQ(body, "video");
  // ASSERT guards the indexing below: without a recorded request, requests()[0] would read past
  // the end.
  ASSERT_EQ(site.requests().size(), 1u);
  EXPECT_EQ(site.requests()[0].header("Cookie"), "session=secret");
  EXPECT_EQ(site.requests()[0].header("User-Agent"), "Site/1");
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_FALSE(elsewhere.requests()[0].has_header("Cookie"));
  EXPECT_EQ(elsewhere.requests()[0].header("User-Agent"), "Site/1");
  EXPECT_EQ(elsewhere.requests()[0].header("Referer"), site.url("/page"));
  // And back at the site, its cookie again.
  client.get(site.url("/other"), [&](std::string_view) {});
  // The redirect must not have dropped the cookie for good; it was only held back for the other
  // server.
  EXPECT_EQ(site.requests().back().header("Cookie"), "session=secret");
}

// The limit counts requests, not redirects: /1 to /15 are asked, and the fifteenth answer, which
// points to /16, is not followed.
TEST(HttpClient, StopsAfterFifteenRequests) {
  TScriptServer server([](const TRequest& request, TConnection& c) {
    // The number after the slash makes each answer point to the next address, so the chain has no
    // end of its own.
    const int n = std::stoi(request.path().substr(1));
    c.reply("302 Found", "hop", {"Location: /" + std::to_string(n + 1)});
  });
  THttpClient client;
  // A page ends with an empty body; a stream that never arrives is a failure.
  EXPECT_EQ(client.get(server.url("/1")), "");
  EXPECT_EQ(server.requests().size(), 15u);
  EXPECT_EQ(server.requests().back().path(), "/15");
  std::string written;
  EXPECT_STREQ(failure_of<TFailure>([&] {
                 // The bodies "hop" of the redirect answers must not reach the sink, even though
                 // the call fails in the end.
                 client.get(server.url("/1"), [&](std::string_view block) { written += block; });
               }).what(),
               "Too many redirects");
  EXPECT_EQ(written, "");
  // Fifteen more than before: each call starts with a full allowance, whatever the last one used
  // up.
  EXPECT_EQ(server.requests().size(), 30u);
}

TEST(HttpClient, KeepsCookiesThatARedirectSets) {
  TScriptServer server([](const TRequest& request, TConnection& c) {
    // The cookie arrives on the redirect itself, so it must be stored before the next request of
    // the same call is built.
    if (request.path() == "/start")
      c.reply("302 Found", "", {"Location: /video", "Set-Cookie: VISITOR=abc; Path=/"});
    else
      c.reply("200 OK", request.header("Cookie"));
  });
  THttpClient client;
  EXPECT_EQ(client.get(server.url("/start")), "VISITOR=abc");
  // Cookies outlast the call that brought them, for as long as the client lives.
  EXPECT_EQ(client.get(server.url("/later")), "VISITOR=abc");
  // A new client starts without cookies.
  THttpClient fresh;
  EXPECT_EQ(fresh.get(server.url("/later")), "");
}

// Each case sets cookies through the proxy at 127.0.0.1 from the addresses its steps name (the
// server answers the n-th request with the n-th step's header), then asks the probe address,
// whose answer is the "Cookie" line it received.
TEST(HttpClient, CookiesFollowTheHostsSubdomainsAndPathPrefixes) {
  // The steps run in order before the probe, and an empty cookie means that the probe must arrive
  // with none.
  struct TCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> steps;  // address, header of its answer
    std::string probe;
    std::string cookie;
  };
  const std::string gv = "http://video.google.com/videoplay?docid=1";
  const std::string yt = "http://www.youtube.com/watch?v=1";
  // The rules come as matches and near misses. "X-Step" sets no cookie: such a step only visits an
  // address, to show that the visit itself leaves no extra cookie behind that a later probe would
  // send twice or that would outlive a deletion.
  const TCase cases[] = {
      {"host-only to a subdomain",
       {{gv, "Set-Cookie: a=1"}},
       "http://vp.video.google.com/f",
       "a=1"},
      {"host-only to its own host, once",
       {{gv, "Set-Cookie: a=1"}},
       "http://video.google.com/",
       "a=1"},
      {"host-only never to a name that merely ends alike",
       {{gv, "Set-Cookie: a=1"}},
       "http://xvideo.google.com/",
       ""},
      {"host-only never to a name that merely contains it",
       {{gv, "Set-Cookie: a=1"}},
       "http://evilvideo.google.com.attacker/",
       ""},
      {"host-only never to the parent domain", {{gv, "Set-Cookie: a=1"}}, "http://google.com/", ""},
      {"a domain never to a name that merely contains it",
       {{gv, "Set-Cookie: a=1; Domain=video.google.com"}},
       "http://evilvideo.google.com.attacker/",
       ""},
      {"a path that begins the request's path",
       {{yt, "Set-Cookie: a=1; Path=/get"}},
       "http://www.youtube.com/get_video.php?video_id=x",
       "a=1"},
      {"a path prefix on a subdomain",
       {{gv, "Set-Cookie: a=1; Path=/video"}},
       "http://vp.video.google.com/videodownload?version=0",
       "a=1"},
      {"a path that does not begin it",
       {{yt, "Set-Cookie: a=1; Path=/get"}},
       "http://www.youtube.com/ge",
       ""},
      {"a prefix match leaves nothing behind for deeper paths",
       {{yt, "Set-Cookie: a=1; Path=/get"}, {"http://www.youtube.com/get_video.php", "X-Step: 2"}},
       "http://www.youtube.com/get_video.php/more",
       "a=1"},
      {"a cookie deleted after a subdomain got it",
       {{gv, "Set-Cookie: a=1"},
        {"http://vp.video.google.com/", "X-Step: 2"},
        {gv, "Set-Cookie: a=; Max-Age=0"}},
       "http://vp.video.google.com/",
       ""},
      {"Set-Cookie2 kept",
       {{yt, "Set-Cookie2: b=2; Version=1; Path=/"}},
       "http://www.youtube.com/x",
       "b=2"},
      {"Set-Cookie2 to a subdomain",
       {{gv, "Set-Cookie2: b=2; Version=1"}},
       "http://vp.video.google.com/f",
       "b=2"},
      {"Set-Cookie2 with the request's folder as its path",
       {{"http://www.youtube.com/dir/page", "Set-Cookie2: b=2; Version=1"}},
       "http://www.youtube.com/dir/next",
       "b=2"},
      {"Set-Cookie2 with the request's folder as its path, not wider",
       {{"http://www.youtube.com/dir/page", "Set-Cookie2: b=2; Version=1"}},
       "http://www.youtube.com/other",
       ""},
      {"Set-Cookie2 naming a wider domain kept for its host",
       {{gv, "Set-Cookie2: b=2; Version=1; Domain=.google.com"}},
       "http://vp.video.google.com/",
       "b=2"},
      {"Set-Cookie2 naming a wider domain narrowed to its host",
       {{gv, "Set-Cookie2: b=2; Version=1; Domain=.google.com"}},
       "http://www.google.com/",
       ""},
      {"Set-Cookie2 for a domain that is not the host's dropped",
       {{gv, "Set-Cookie2: b=2; Version=1; Domain=.youtube.com"}},
       "http://www.youtube.com/",
       ""},
  };
  for (const TCase& c : cases) {
    // The script may run on another thread than the test, hence the atomic counter.
    std::atomic<std::size_t> answered{0};
    TScriptServer proxy([&](const TRequest& request, TConnection& connection) {
      // The old value is this request's index. With two steps, requests 0 and 1 get the steps'
      // headers, and request 2 is the probe, which gets its own Cookie line back as the body.
      const std::size_t step = answered++;
      if (step < c.steps.size())
        connection.reply("200 OK", "", {c.steps[step].second});
      else
        connection.reply("200 OK", request.header("Cookie"));
    });
    // Going through a proxy lets the test use real host names without looking them up or reaching
    // them: the cookie rules see the name, the connection goes to 127.0.0.1. A new session for
    // each case keeps cookies from one case out of the next.
    auto client = make_session({true, "127.0.0.1", std::to_string(proxy.port()), "", ""}, nullptr);
    for (const auto& step : c.steps) client->get(step.first);
    EXPECT_EQ(client->get(c.probe), c.cookie) << c.what;
  }
}

TEST(HttpClient, AddressesWithBlanksAreSentPercentEncoded) {
  TScriptServer server([](const TRequest& request, TConnection& c) {
    // The path is matched in its encoded form, so a wrongly sent first request would get "ok"
    // directly and fail the count of two below.
    if (request.path().starts_with("/a%20b"))
      c.reply("302 Found", "", {"Location: /next?t=x y&z=1"});
    else
      c.reply("200 OK", "ok");
  });
  THttpClient client;
  EXPECT_EQ(client.get(server.url("/a b?q=1 2")), "ok");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Blanks become "%20" in the query as well, not the "+" of form data.
  EXPECT_EQ(requests[0].target, "/a%20b?q=1%202");
  EXPECT_EQ(requests[1].target, "/next?t=x%20y&z=1");
  // The final query holds the blanks as the server sent them.
  EXPECT_EQ(client.final_query(), "?t=x y&z=1");
}

// What an address may not hold goes as "%XX", as browsers send it; what it may hold, a "%XX"
// included, goes as it is. The same for a redirect's target.
TEST(HttpClient, AddressesAreSentEncodedAsBrowsersSendThem) {
  // Each pair holds the address as written and the request target expected for it. A percent sign
  // stays only before two hex digits: "%41" and "%2f" pass unchanged, while "%zz", "%4?" and a
  // final "%" get "%25" in its place. Bytes outside ASCII are encoded one by one, so the two bytes
  // of an accented letter give two escapes.
  const std::pair<std::string, std::string> cases[] = {
      {"/a b|c{d}^e`f\"g<h>i\\j", "/a%20b%7Cc%7Bd%7D%5Ee%60f%22g%3Ch%3Ei%5Cj"},
      {"/v?list=a|b&t={1}^2", "/v?list=a%7Cb&t=%7B1%7D%5E2"},
      {"/kept%41%2f/:@!$&'()*+,;=~-._?q=[1]&r=a%20b",
       "/kept%41%2f/:@!$&'()*+,;=~-._?q=[1]&r=a%20b"},
      {"/stray%zz%4?p=100%", "/stray%25zz%254?p=100%25"},
      {"/caf\xc3\xa9\x01?q=\x7f", "/caf%C3%A9%01?q=%7F"},
      {"/moved", "/to%20b%7Cc?x=%7B%7D"},
  };
  TScriptServer server([](const TRequest& request, TConnection& c) {
    // The target is compared, not the path, and is sent back as the body, so the test sees the
    // exact text of the request line.
    if (request.target == "/moved")
      c.reply("302 Found", "", {"Location: /to b|c?x={}"});
    else
      c.reply("200 OK", request.target);
  });
  for (const auto& [written, sent] : cases) {
    THttpClient client;
    EXPECT_EQ(client.get(server.url(written)), sent) << written;
    // After "/moved" the last recorded request is the redirected one, so this line checks the
    // encoded Location in that case.
    EXPECT_EQ(server.requests().back().target, sent) << written;
  }
}

// A redirect's body raises events like the final one, and the work count starts again for each
// body.
TEST(HttpClient, RaisesBeginAndWorkEventsForEveryBody) {
  const std::string body = bytes(200000);
  TScriptServer server([&](const TRequest& request, TConnection& c) {
    if (request.path() == "/redirect")
      c.reply("302 Found", "12345", {"Location: /body"});
    else
      c.reply("200 OK", body);
  });
  THttpClient client;
  std::vector<std::int64_t> begins, counts;
  THttpClient::TEvents events;
  // The qualified name is needed: plain TRequest here is the test server's recorded request,
  // brought in by the using declaration above, not the client's type.
  events.begin = [&](clipwell::TRequest&, std::int64_t expected) { begins.push_back(expected); };
  events.work = [&](clipwell::TRequest&, std::int64_t count) { counts.push_back(count); };
  std::string written;
  client.get(
      server.url("/redirect"),
      [&](std::string_view block) {
        // Sinks may rely on this bound for a single block.
        EXPECT_LE(block.size(), THttpClient::block_size);
        written += block;
      },
      events);
  EXPECT_EQ(written, body);
  // The expected sizes are those of the two bodies: "12345" is 5 bytes, the real one 200000.
  EXPECT_EQ(begins, (std::vector<std::int64_t>{5, 200000}));
  // At least one event for the redirect's body, one for each full block of the real body and one
  // for its remainder.
  ASSERT_GE(counts.size(), 2u + 200000 / THttpClient::block_size);
  EXPECT_EQ(counts.front(), 5);  // the redirect body, read and dropped
  // The check starts at the second event because the first belongs to the redirect's body. Within
  // one body the count is a running total, so it can only grow.
  EXPECT_TRUE(std::is_sorted(counts.begin() + 1, counts.end()));
  // 200000 and not 200005: the redirect's bytes are not added to the body's total.
  EXPECT_EQ(counts.back(), 200000);
}

// A cut from inside an event is a normal end when the length was announced: get() returns without
// a failure, and the sink holds what the event had counted.
TEST(HttpClient, DisconnectInTheFirstWorkEventKeepsExactlyTheCountedBytes) {
  // At 4 MiB, the body is far larger than a block, so the first event cannot already be the last
  // one.
  const std::string body = bytes(4 * 1024 * 1024);
  TScriptServer server([&](const TRequest&, TConnection& c) { c.reply("200 OK", body); });
  THttpClient client;
  std::int64_t counted = 0;
  int events = 0;
  THttpClient::TEvents cut_at_once;
  cut_at_once.work = [&](clipwell::TRequest& sender, std::int64_t count) {
    ++events;
    counted = count;
    sender.disconnect();
  };
  std::string written;
  client.get(
      server.url("/video"), [&](std::string_view block) { written += block; }, cut_at_once);
  // Data that libcurl had already read must raise no more events once disconnect() was called.
  EXPECT_EQ(events, 1);
  EXPECT_GT(counted, 0);
  // The sink gets a block before the work event counts it, so cutting in that event loses nothing
  // and adds nothing.
  EXPECT_EQ(static_cast<std::int64_t>(written.size()), counted);
  EXPECT_EQ(written, body.substr(0, written.size()));
}

TEST(HttpClient, DisconnectOfAChunkedBodyEndsWithNotConnected) {
  TScriptServer server([](const TRequest&, TConnection& c) {
    // One chunk comes without the end of the body, and the connection then stays open, so only the
    // client's own cut can end this request.
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
           test::chunked({"first"}, false));
    c.stall();
  });
  THttpClient client;
  THttpClient::TEvents cut_at_once;
  cut_at_once.work = [](clipwell::TRequest& sender, std::int64_t) { sender.disconnect(); };
  std::string written;
  // Unlike a cut body of known length, a cut chunked body is reported as a failure; the bytes
  // received before it stay with the sink.
  const auto failure = failure_of<TNotConnected>([&] {
    client.get(
        server.url("/"), [&](std::string_view block) { written += block; }, cut_at_once);
  });
  EXPECT_STREQ(failure.what(), "Not Connected");
  EXPECT_EQ(written, "first");
}

// Cutting a redirect's body does not cancel the redirect, as Location came with the head. The next
// request goes out and its body is cut by the same handler.
TEST(HttpClient, ACutRedirectBodyIsAbsorbedAndTheNextRequestIsCutAgain) {
  const std::string body = bytes(300000);
  TScriptServer server([&](const TRequest& request, TConnection& c) {
    if (request.path() == "/hop")
      c.reply("302 Found", body, {"Location: /video"});
    else
      c.reply("200 OK", body);
  });
  THttpClient client;
  int events = 0;
  THttpClient::TEvents cut_at_once;
  cut_at_once.work = [&](clipwell::TRequest& sender, std::int64_t) {
    ++events;
    sender.disconnect();
  };
  std::string written;
  client.get(
      server.url("/hop"), [&](std::string_view block) { written += block; }, cut_at_once);
  // One event for each of the two bodies: the cut holds only for the request it was made in.
  EXPECT_EQ(events, 2);
  EXPECT_FALSE(written.empty());
  EXPECT_EQ(written, body.substr(0, written.size()));
  // The cut connection still has unread body in it and cannot carry the next request, so a second
  // one is opened.
  EXPECT_EQ(server.connections(), 2);
}

TEST(HttpClient, FailureStatusIsAProtocolFailureAndNeverReachesTheStream) {
  TScriptServer server([](const TRequest& request, TConnection& c) {
    if (request.path() == "/moved")
      c.reply("301 Moved Permanently", "", {"Location: /missing"});
    else
      c.reply("404 Not Found", "<h1>gone</h1>");
  });
  THttpClient client;
  std::string written;
  // The redirect is followed first, so the failure describes the last answer, the 404, and not the
  // 301 before it.
  const auto failure = failure_of<TProtocolFailure>(
      [&] { client.get(server.url("/moved"), [&](std::string_view block) { written += block; }); });
  EXPECT_STREQ(failure.what(), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(failure.code(), 404);
  // The error page travels in the failure object, so the caller can read it without finding it in
  // the sink's output.
  EXPECT_EQ(failure.body(), "<h1>gone</h1>");
  EXPECT_EQ(written, "");
}

// A stream that ends early is a failure that says how far it came, while a page that ends early is
// returned as it is. Lengths that contradict each other fail before any byte is passed on.
TEST(HttpClient, ConnectionFailuresCarryTheirMessages) {
  TScriptServer server([](const TRequest& request, TConnection& c) {
    if (request.path() == "/nothing") {
      c.close();
    } else if (request.path() == "/short") {
      // The server promises 5000 bytes, sends 1000 and closes, which gives the "1000 of 5000"
      // message below.
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + bytes(1000));
      c.close();
    } else if (request.path() == "/two-lengths") {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nContent-Length: 900\r\n\r\n" +
             bytes(1000));
    } else if (request.path().starts_with("/length-list/")) {
      // The list after the prefix, its commas and blanks as the path gives them.
      const std::string list = text_replace_all(request.path().substr(13), "%20", " ");
      // The client sends blanks as "%20", so they are turned back first: "/length-list/10,%2020"
      // announces "10, 20". The prefix is 13 characters long.
      c.send("HTTP/1.1 200 OK\r\nContent-Length: " + list + "\r\n\r\n" + bytes(1000));
    } else {
      // The chunk is whole but the end of the body is missing, so the close comes too early
      // although no length was promised.
      c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
             test::chunked({"abc"}, false));
      c.close();
    }
  });
  THttpClient client;
  EXPECT_STREQ(failure_of<TFailure>([&] { client.get(server.url("/nothing")); }).what(),
               "Connection Closed Gracefully.");
  std::string written;
  const auto sink = [&](std::string_view block) { written += block; };
  EXPECT_STREQ(failure_of<TFailure>([&] { client.get(server.url("/short"), sink); }).what(),
               "The connection closed after 1000 of 5000 bytes");
  // The failure comes after the delivery: a sink keeps the part that arrived and its owner must
  // expect a partial result.
  EXPECT_EQ(written, bytes(1000));
  // Without an announced length there is no total to name, so the message gives only the bytes
  // received.
  EXPECT_STREQ(failure_of<TFailure>([&] { client.get(server.url("/chunks"), sink); }).what(),
               "The connection closed after 3 bytes, before the end of the body");
  EXPECT_STREQ(failure_of<TFailure>([&] { client.get(server.url("/two-lengths"), sink); }).what(),
               "The server announced lengths that disagree");
  // One header that lists lengths: disagreeing ones fail as two headers do; equal ones are one.
  const std::pair<const char*, const char*> lists[] = {
      {"10, 20", "The server announced lengths that disagree"},
      {"1000,900", "The server announced lengths that disagree"},
      {"1000, 1000 ,1000", ""},
  };
  for (const auto& [list, message] : lists) {
    // The streams above left their bytes in this text, and each case must be judged on its own
    // output.
    written.clear();
    const std::string address = server.url("/length-list/" + std::string(list));
    // An empty message marks the list that must succeed.
    if (*message) {
      EXPECT_STREQ(failure_of<TFailure>([&] { client.get(address, sink); }).what(), message)
          << list;
      EXPECT_EQ(written, "") << list;
    } else {
      // "1000, 1000 ,1000" repeats one value with uneven blanks and must count as a single length
      // of 1000.
      client.get(address, sink);
      EXPECT_EQ(written, bytes(1000)) << list;
    }
  }
  // A page cut short is used as far as it came.
  EXPECT_EQ(client.get(server.url("/short")), bytes(1000));
  // The same answer failed as a stream above; the page form returns the three bytes without a
  // failure.
  EXPECT_EQ(client.get(server.url("/chunks")), "abc");
}

// A connection that closes before the head of an answer is whole brought no answer, whatever
// libcurl calls it: a page or a stream fails as when nothing came at all.
TEST(HttpClient, AConnectionClosedBeforeTheHeadEndsBroughtNoAnswer) {
  // The last case is a complete head, but a 100 status only announces the real answer, which never
  // follows. The one before it stops inside the line, so not even a status can be read.
  const std::pair<const char*, std::string> cases[] = {
      {"nothing", ""},
      {"a status line", "HTTP/1.1 200 OK\r\n"},
      {"a status line and a header", "HTTP/1.1 200 OK\r\nServer: x\r\n"},
      {"a status line and a length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"},
      {"half a status line", "HTTP/1.1 20"},
      {"an interim answer", "HTTP/1.1 100 Continue\r\n\r\n"},
  };
  for (const auto& item : cases) {
    // Named apart: the lambda below cannot capture a structured binding under clang 14.
    const char* const name = item.first;
    const std::string& sent = item.second;
    TScriptServer server([&](const TRequest&, TConnection& c) {
      // For the first case this sends an empty text, so the client sees just the close.
      c.send(sent);
      c.close();
    });
    THttpClient client;
    std::string written;
    // A page must fail here as well: the leniency towards short pages starts only once a head is
    // complete.
    EXPECT_EQ(test::failure_message([&] { client.get(server.url("/")); }),
              "Connection Closed Gracefully.")
        << name;
    // The stream form also checks the type, so callers can tell a broken connection from other
    // failures without reading the message.
    EXPECT_STREQ(failure_of<TBrokenConnection>([&] {
                   client.get(server.url("/"), [&](std::string_view b) { written += b; });
                 }).what(),
                 "Connection Closed Gracefully.")
        << name;
    EXPECT_EQ(written, "") << name;
  }
}

// A request larger than libcurl sends (a header line or an address of a megabyte) never left:
// the server is not blamed for it.
TEST(HttpClient, ARequestTooLargeToSendIsNeverBlamedOnTheServer) {
  TScriptServer server([](const TRequest&, TConnection& c) { c.reply("200 OK", "page"); });
  THttpClient lines;
  // 1 << 20 is one MiB, here in a single header line; the second client below puts two MiB into
  // the address instead.
  lines.set_site_headers({"Cookie: a=" + std::string(1 << 20, 'c')}, server.url("/"));
  EXPECT_EQ(test::failure_message([&] { lines.get(server.url("/")); }),
            "The request was too large to be sent");
  THttpClient address;
  EXPECT_EQ(test::failure_message(
                [&] { address.get(server.url("/?q=" + std::string(2 << 20, 'q')), [](auto) {}); }),
            "The request was too large to be sent");
  // Neither request may show up at the server, which is what entitles the message to speak of
  // sending.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, RefusedConnectionIsASocketFailure) {
  // A port that was just free and has nobody listening.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port field is left at zero, so bind() picks a free port and getsockname() reads it back.
  // Closing the socket then leaves a port that refuses connections.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);

  THttpClient client;
  // The port is stored in network byte order, so ntohs() must turn it round before it goes into
  // the address.
  const auto failure = failure_of<TSocketFailure>(
      [&] { client.get("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/"); });
  // number() carries the system's errno value, which the message repeats after "Socket Error #".
  EXPECT_EQ(failure.number(), ECONNREFUSED);
  EXPECT_EQ(std::string(failure.what()),
            "Socket Error # " + std::to_string(ECONNREFUSED) + "\nConnection refused.");
}

TEST(HttpClient, AStopRaisedWhileNothingArrivesCutsTheRequestAtOnce) {
  TScriptServer server([](const TRequest& request, TConnection& c) {
    // Three of 100 bytes are sent, so the client waits in the middle of a body; the other path
    // sends nothing and leaves it waiting for the head.
    if (request.path() == "/stall-body")
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    c.stall();
  });
  for (const char* path : {"/stall-head", "/stall-body"}) {
    TStopSignal stop;
    THttpClient client;
    client.set_stop(&stop);
    std::string written;
    // Raised from the event loop, as Stop's click is, once the server holds the request (and,
    // with a body, once its first bytes are in).
    const std::size_t earlier = server.requests().size();
    // The server is shared by both rounds, so the requests counted before this one must not
    // trigger the stop. The timer can fire only because get() keeps the event loop running while
    // it waits.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      const bool body = std::string(path) == "/stall-body";
      if (server.requests().size() > earlier && (!body || written == "abc")) stop.raise();
    });
    poll.start(10);
    // A raised stop ends the call without a failure: it returns normally and the sink keeps the
    // bytes that came before.
    client.get(server.url(path), [&](std::string_view block) { written += block; });
    EXPECT_TRUE(stop.raised()) << path;
    EXPECT_EQ(written, std::string(path) == "/stall-body" ? "abc" : "") << path;
    // Once raised, no request begins.
    const std::size_t before = server.requests().size();
    // The signal stays raised, so this call returns an empty page at once, and the unchanged
    // request count proves that nothing was sent.
    EXPECT_EQ(client.get(server.url(path)), "") << path;
    EXPECT_EQ(server.requests().size(), before) << path;
  }
}

// An exception thrown in an event handler or in the sink must come out of get() with its own
// message, not as a transfer error of libcurl's.
TEST(HttpClient, FailuresInsideHandlersTravelBackToTheCaller) {
  TScriptServer server([](const TRequest&, TConnection& c) { c.reply("200 OK", "body"); });
  THttpClient client;
  THttpClient::TEvents failing;
  failing.work = [](clipwell::TRequest&, std::int64_t) { throw TFailure("from the handler"); };
  EXPECT_STREQ(failure_of<TFailure>([&] { client.get(server.url("/"), failing); }).what(),
               "from the handler");
  EXPECT_STREQ(failure_of<TFailure>([&] {
                 // The sink's failure stands for an output that can no longer be written, the
                 // usual reason for a stream to stop from the caller's side.
                 client.get(server.url("/"), [](std::string_view) { throw TFailure("disk full"); });
               }).what(),
               "disk full");
  EXPECT_EQ(client.get(server.url("/")), "body");  // the client stays usable
}

// A proxy that demands Basic credentials for user "alice", password "s3cret".
void proxy_script(const TRequest& request, TConnection& c) {
  // An accepted request gets its own target back, so tests can read from the body what the request
  // line carried.
  if (request.header("Proxy-Authorization") != "Basic YWxpY2U6czNjcmV0")
    c.reply("407 Proxy Authentication Required", "", {"Proxy-Authenticate: Basic realm=\"proxy\""});
  else
    c.reply("200 OK", "via proxy " + request.target);
}

TEST(HttpClient, ThroughAProxyTheRequestLineCarriesTheWholeAddress) {
  TScriptServer proxy(proxy_script);
  // The fields are the tick, the server, the port as text, the user name and the password. The
  // tests below fill them in the same order.
  TProxyInputs inputs{true, "127.0.0.1", std::to_string(proxy.port()), "alice", "s3cret"};
  auto client = make_session(inputs, nullptr);
  EXPECT_EQ(client->get("http://www.youtube.com/watch?v=abc"),
            "via proxy http://www.youtube.com/watch?v=abc");
  const TRequest request = proxy.requests().at(0);
  // Host must name the site and not the proxy, although the connection goes to the proxy.
  EXPECT_EQ(request.header("Host"), "www.youtube.com");
  // libcurl adds this line to proxied requests by default, so its absence has to be brought about
  // by the client.
  EXPECT_FALSE(request.has_header("Proxy-Connection"));

  inputs.password = "wrong";
  auto refused = make_session(inputs, nullptr);
  EXPECT_STREQ(
      failure_of<TProtocolFailure>([&] { refused->get("http://www.youtube.com/"); }).what(),
      "HTTP/1.1 407 Proxy Authentication Required");
  inputs.username = "  ";  // a blank user name sends no credentials
  auto anonymous = make_session(inputs, nullptr);
  // The status is still a failure with code 407; the line below proves that no credentials were
  // sent, rather than wrong ones.
  EXPECT_EQ(failure_of<TProtocolFailure>([&] { anonymous->get("http://www.youtube.com/"); }).code(),
            407);
  EXPECT_FALSE(proxy.requests().back().has_header("Proxy-Authorization"));
}

// The user name and password reach the proxy exactly as typed, "%41" and all, for pages and
// streams alike: libcurl before 8.8.0 decodes them, given apart or not.
TEST(HttpClient, ProxyCredentialsReachTheProxyExactlyAsTyped) {
  // The passwords hold characters that mean something in an address (at sign, colon, slash,
  // percent), and the last pair has bytes outside ASCII. A colon is allowed in the password
  // because Basic credentials are split at the first one, but not in the user name.
  const std::pair<std::string, std::string> cases[] = {
      {"alice", "p@ss:w/rd%41 &?x"},
      {"al%41ice@home", "%%2541%zz"},
      {"b\xc3\xa4r", "caf\xc3\xa9 \"quoted\" %00"},
  };
  for (const auto& [username, password] : cases) {
    // The expected header is built here with Qt from the raw bytes, independent of how the client
    // encodes them.
    const std::string expected =
        "Basic " + QByteArray::fromStdString(username + ":" + password).toBase64().toStdString();
    TScriptServer proxy([&](const TRequest& request, TConnection& c) {
      if (request.header("Proxy-Authorization") != expected)
        c.reply("407 Proxy Authentication Required", "",
                {"Proxy-Authenticate: Basic realm=\"proxy\""});
      else
        c.reply("200 OK", "via proxy " + request.target);
    });
    auto client = make_session(
        {true, "127.0.0.1", std::to_string(proxy.port()), username, password}, nullptr);
    EXPECT_EQ(client->get("http://www.youtube.com/watch?v=abc"),
              "via proxy http://www.youtube.com/watch?v=abc")
        << password;
    std::string streamed;
    // Pages and streams are asked separately because each must carry the credentials unchanged.
    client->get("http://www.youtube.com/get_video", [&](std::string_view b) { streamed += b; });
    EXPECT_EQ(streamed, "via proxy http://www.youtube.com/get_video") << password;
  }
}

TEST(HttpClient, TheEnvironmentNeverSteersTheProxy) {
  TScriptServer proxy(proxy_script);
  TScriptServer other(
      [](const TRequest&, TConnection& c) { c.reply("200 OK", "from the environment's proxy"); });
  ::setenv("no_proxy", "*", 1);
  ::setenv("http_proxy", other.url("/").c_str(), 1);
  // Both variables are set by now. libcurl reads no_proxy "*" as "use no proxy at all", which
  // would send this request past the chosen proxy, and http_proxy would divert the direct session
  // below.
  auto via =
      make_session({true, "127.0.0.1", std::to_string(proxy.port()), "alice", "s3cret"}, nullptr);
  EXPECT_EQ(via->get("http://www.youtube.com/"), "via proxy http://www.youtube.com/");
  TScriptServer site([](const TRequest&, TConnection& c) { c.reply("200 OK", "direct"); });
  auto direct = make_session({}, nullptr);
  // With no proxy chosen the request must reach the site itself. The variables are removed
  // afterwards so that later tests in the same process do not see them.
  EXPECT_EQ(direct->get(site.url("/")), "direct");
  ::unsetenv("no_proxy");
  ::unsetenv("http_proxy");
  // No connection at all, not just no answer used: the proxy from the environment must not even be
  // contacted.
  EXPECT_EQ(other.connections(), 0);
}

TEST(HttpClient, SessionSetUpTakesTheProxyOnlyWhenTicked) {
  TScriptServer server(
      [](const TRequest& request, TConnection& c) { c.reply("200 OK", request.target); });
  // Ticked with an empty server: direct, whatever number the port holds, in range or not.
  for (const char* port : {"8080", "0", "70000", " 12 "}) {
    for (const char* empty : {"", "  "}) {
      // An empty or blank server name means no proxy. The port must still convert to a number, but
      // its range does not matter: 70000 passes here and fails once a server is named.
      auto direct = make_session({true, empty, port, "", ""}, nullptr);
      EXPECT_EQ(direct->get(server.url("/direct")), "/direct") << port;
    }
  }
  // Not ticked: the proxy fields do not matter, not even a port that is no number.
  auto unticked = make_session({false, "127.0.0.1", "12a", "", ""}, nullptr);
  // Here even "12a" is accepted, so the port is read only when the proxy is ticked.
  EXPECT_EQ(unticked->get(server.url("/plain")), "/plain");
  // Ticked: a port that is no number fails before any request, a server named or not.
  const int before = server.connections();
  for (const char* proxy_server : {"127.0.0.1", "", " "}) {
    for (const char* port : {"12a", "abc", ""}) {
      const auto failure = failure_of<TConvertFailure>([&] {
        // make_session() itself throws, so a bad port is reported before there is a client to use.
        make_session({true, proxy_server, port, "", ""}, nullptr);
      });
      // The message quotes the text as given; an empty port therefore shows as two quotes with
      // nothing between them.
      EXPECT_EQ(std::string(failure.what()),
                "'" + std::string(port) + "' is not a valid integer value")
          << "'" << proxy_server << "' '" << port << "'";
    }
  }
  EXPECT_EQ(server.connections(), before);
}

TEST(HttpClient, TheSessionsStopSignalCutsItsRequests) {
  TScriptServer server([](const TRequest&, TConnection& c) { c.reply("200 OK", "page"); });
  TStopSignal stop;
  auto client = make_session({}, &stop);
  EXPECT_EQ(client->get(server.url("/")), "page");
  stop.raise();
  // After the stop the result is an empty page and no exception, so callers must ask the signal
  // whether they were stopped. The count of one request shows that the second was not sent.
  EXPECT_EQ(client->get(server.url("/")), "");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, AProxyPortOutsideItsRangeIsNamedAndBlanksAroundItAreIgnored) {
  TScriptServer proxy(proxy_script);
  const std::string port = std::to_string(proxy.port());
  // One and two blanks are tried on either side of a valid port; the session must connect as if
  // they were not there.
  for (const std::string& text : {port + " ", " " + port + "  "}) {
    auto client = make_session({true, "127.0.0.1", text, "alice", "s3cret"}, nullptr);
    EXPECT_EQ(client->get("http://www.youtube.com/"), "via proxy http://www.youtube.com/") << text;
  }
  const int before = proxy.connections();
  // 65536 is one past the highest port, and 0 and -1 lie below the lowest. "$10000" must pass as
  // an integer too, because it is expected to fail with the range message and not with the one for
  // text that is no number.
  for (const char* text : {"65536", "-1", "0", " 70000 ", "$10000"}) {
    const auto failure = failure_of<TFailure>([&] {
      make_session({true, "127.0.0.1", text, "", ""}, nullptr);
    });
    // The message shows the port without its blanks: " 70000 " is reported as '70000'.
    EXPECT_EQ(std::string(failure.what()), "'" + text_trim(text) + "' is not a valid port number")
        << text;
  }
  EXPECT_EQ(proxy.connections(), before);
}

// Sends blocks until the client has gone, then notes it.
void send_endlessly(TConnection& c, std::string_view head, std::atomic<bool>& gone) {
  // The loop has no limit of its own and ends only when send() reports that the connection is
  // gone. If the client stopped reading but stayed connected, the flag would not be set.
  if (c.send(head))
    while (c.send(bytes(65536))) {
    }
  gone = true;
}

// A page that passes the cap is cut and returned, not refused, and the client must also close the
// connection so that the server stops sending.
TEST(HttpClient, AnEndlessPageStopsAtTheCapAndTheConnectionCloses) {
  struct TCase {
    const char* name;
    std::string head;
    bool page;  // read into a text, else a stream whose failure status carries the body
  };
  // The cap must hold whatever the head claims: no length, a length of nearly a terabyte, or one
  // chunk whose size covers everything. The last case checks the body that a failure carries,
  // which is collected apart from the sink.
  const TCase cases[] = {
      {"no length", "HTTP/1.1 200 OK\r\n\r\n", true},
      {"a false length", "HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\n\r\n", true},
      {"one endless chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffffffff\r\n",
       true},
      {"a failure's body", "HTTP/1.1 404 Not Found\r\n\r\n", false},
  };
  for (const TCase& c : cases) {
    std::atomic<bool> gone{false};
    TScriptServer server([&](const TRequest&, TConnection& connection) {
      send_endlessly(connection, c.head, gone);
    });
    THttpClient client;
    std::string page;
    if (c.page)
      page = client.get(server.url("/"));
    else
      page = failure_of<TProtocolFailure>([&] {
               client.get(server.url("/"), [](std::string_view) {});
             }).body();
    // The size is exactly the cap, so the block that crosses it is shortened, not dropped or kept
    // whole.
    EXPECT_EQ(page.size(), THttpClient::page_cap) << c.name;
    // Only the first 65536 bytes are compared because the server's blocks do not join into one
    // pattern: 65536 leaves 16 when divided by 26, so a block ends in "p" and the next starts
    // again at "a".
    EXPECT_EQ(page.substr(0, 65536), bytes(65536)) << c.name;
    // The server learns of the close only when a later send fails, possibly after get() has
    // returned, hence the wait.
    EXPECT_TRUE(test::wait_until([&] { return gone.load(); })) << c.name;
  }
}

// A body that ends in a block held back for the window's turn ends its request there: libcurl
// 7.88 tells that only to the call that hands the held block on, and then neither watches the
// socket nor times the transfer, so that the request waited for ever. With no share at all, a
// turn takes one block and holds back the rest: the body's first block is taken, and its second,
// which came in the same read, is held back and refused once it is handed on.
TEST(HttpClient, ABodyThatEndsInABlockHeldForTheWindowsTurnEndsItsRequest) {
  // The body is six blocks of 16384 bytes, so several are left over when the second one is
  // refused.
  const std::string body = bytes(6 * 16384);
  struct TCase {
    const char* name;
    bool page;
    bool disconnect;  // else the sink fails
  };
  for (const TCase& c : {TCase{"a page cut from its event", true, true},
                         TCase{"a stream cut from its event", false, true},
                         TCase{"a stream whose sink fails", false, false}}) {
    // The body comes only once the head is in, so that the next read finds all of it.
    test::TGate head_in;
    std::atomic<bool> body_sent{false};
    TScriptServer server([&](const TRequest&, TConnection& connection) {
      // Twice the real size is announced, and the connection stays open after the body, so the
      // request cannot end by being complete or by a close. Only the disconnect or the failing
      // sink can end it.
      connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size() * 2) +
                      "\r\n\r\n");
      connection.hold(head_in);
      connection.send(body);
      body_sent = true;
      connection.stall();
    });
    THttpClient client;
    // Must be set before the request starts; a share of zero makes the holding back certain
    // instead of a matter of timing.
    client.multi().set_turn_share(std::chrono::microseconds(0));
    // A stop after 60 seconds turns a request that hangs into a failed check below, instead of a
    // test run that does not end.
    TStopSignal bound;
    client.set_stop(&bound);
    QTimer bound_timer;
    bound_timer.setSingleShot(true);
    QObject::connect(&bound_timer, &QTimer::timeout, [&] { bound.raise(); });
    bound_timer.start(std::chrono::seconds(60));
    int blocks = 0;
    THttpClient::TEvents events;
    // The gate lets the server send the body, and waiting here keeps the client from reading until
    // all of it was handed to the socket. Without this wait the next read might find one block
    // only, and nothing would be held back.
    events.begin = [&](clipwell::TRequest&, std::int64_t) {
      head_in.open();
      EXPECT_TRUE(test::wait_until([&] { return body_sent.load(); })) << c.name;
    };
    events.work = [&](clipwell::TRequest& request, std::int64_t) {
      // The second event belongs to the block that was held back, which is the one that must end
      // the request.
      if (++blocks == 2 && c.disconnect) request.disconnect();
    };
    std::string written;
    const auto sink = [&](std::string_view block) {
      // The event follows the sink, so blocks is still 0 when the first block is written and 1
      // when the second arrives. The failure therefore hits the held block too.
      if (blocks == 1 && !c.disconnect) throw TFailure("disk full");
      written += block;
    };
    std::string failure;
    try {
      if (c.page)
        written = client.get(server.url("/"), events);
      else
        client.get(server.url("/"), sink, events);
    } catch (const TFailure& error) {
      failure = error.what();
    }
    EXPECT_FALSE(bound.raised()) << c.name << ": the request never ended";
    EXPECT_EQ(failure, c.disconnect ? "" : "disk full") << c.name;
    // A cut from the event counts the second block before ending, while a failing sink stops
    // before its event is raised.
    EXPECT_EQ(blocks, c.disconnect ? 2 : 1) << c.name;
    // By the same order, a cut leaves two blocks, 32768 bytes, in the result and a failing sink
    // leaves one, 16384 bytes.
    EXPECT_EQ(written, body.substr(0, c.disconnect ? 2 * 16384 : 16384)) << c.name;
  }
}

// What a server sends that libcurl will not take, and what the user reads about it.
TEST(HttpClient, HeadsAndChunksPastLibcurlsBoundsSayWhatHappened) {
  // Each line is 102 bytes long: 8 for the name and its blank, 92 for the value and 2 for the line
  // end. The totals in the messages below depend on this length, so changing it changes them.
  const std::string lines = [] {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "X-Line: " + std::string(92, 'v') + "\r\n";
    return text;
  }();
  struct TCase {
    const char* name;
    std::function<void(TConnection&)> answer;
    std::string message;
  };
  const TCase cases[] = {
      {"a 1 MB header line",
       [](TConnection& c) {
         c.send("HTTP/1.1 200 OK\r\nX-Long: " + std::string(1 << 20, 'a') + "\r\n\r\nhi");
       },
       "The server sent a header line of 100 KB or more"},
      {"a 1 MB status line",
       [](TConnection& c) { c.send("HTTP/1.1 200 " + std::string(1 << 20, 'O') + "\r\n\r\nhi"); },
       "The server sent a header line of 100 KB or more"},
      {"endless header lines",
       [&](TConnection& c) {
         // The status line takes 17 bytes and 3012 lines of 102 take 307224, together 307241. That
         // is the first total above 307200; one line fewer gives 307139, which still passes.
         if (c.send("HTTP/1.1 200 OK\r\n"))
           while (c.send(lines)) {
           }
       },
       "Too large response headers: 307241 > 307200"},
      {"an absurd chunk size",
       [](TConnection& c) {
         // The size has 24 hex digits, or 96 bits, more than a 64-bit number can hold.
         c.send(
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
             "FFFFFFFFFFFFFFFFFFFFFFFF\r\nabc");
       },
       "Too long hexadecimal number in chunked-encoding"},
      {"endless trailer lines",
       [&](TConnection& c) {
         // Trailers count towards the same total as the head. The head takes 47 bytes (17 for the
         // status line, 28 for the encoding line, 2 for the blank line), and 3012 trailer lines
         // bring it to 307271.
         if (c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n"))
           while (c.send(lines)) {
           }
       },
       "Too large response headers: 307271 > 307200"},
      {"a 1 MB trailer line",
       [](TConnection& c) {
         // The body is already complete with "abc" and the zero chunk, yet the request must still
         // fail because of the trailer that follows.
         c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: " +
                std::string(1 << 20, 't') + "\r\n\r\n");
       },
       "The server sent a trailer line of 4 KB or more"},
      {"a connection reset",
       [](TConnection& c) {
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
         // A reset is not an orderly close: it is reported as a socket error, and not as a body
         // that ended after 3 of 100 bytes.
         c.reset();
       },
       "Socket Error # " + std::to_string(ECONNRESET) + "\nConnection reset by peer."},
  };
  for (const TCase& c : cases) {
    TScriptServer server([&](const TRequest&, TConnection& connection) {
      c.answer(connection);
      // The connection is held open after the answer, so that the failure comes from what was sent
      // and not from a close.
      connection.stall();
    });
    THttpClient client;
    // Page and stream must fail with the same text. The page form forgives a body that ends early,
    // but none of these cases, not even the reset after three good bytes.
    EXPECT_EQ(test::failure_message([&] { client.get(server.url("/")); }), c.message) << c.name;
    EXPECT_EQ(test::failure_message([&] { client.get(server.url("/"), [](std::string_view) {}); }),
              c.message)
        << c.name;
  }
}

}  // namespace
}  // namespace clipwell
