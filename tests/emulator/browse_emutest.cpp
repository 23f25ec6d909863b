// `vyra-emulator browse`: the browser of end-to-end tests, walking the sign-in
// from the account chooser to a loopback listener and on to the web site.

#include "emulator/browse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <sstream>

#include "emulator/emulator_client.h"
#include "http/server.h"
#include "support/run_process.h"

namespace vyra::emulator::testing {
namespace {

using ::vyra::testing::RunProcess;

TEST(ResolveLocationTest, ReferencesAgainstTheAnsweringAddress) {
  // The path's last segment and the query test what a reference replaces: a relative path starts
  // from the directory /o/oauth2/, and x=1 survives in none of the results.
  const std::string base = "https://127.0.0.1:4443/o/oauth2/auth?x=1";
  struct Case {
    std::string location;
    std::string resolved;
  };
  // "../up" climbs from /o/oauth2/ to /o/ and gives /o/up, while surplus ".." steps stop at the
  // root. "//localhost:9/a" borrows only the scheme, "?y=2" keeps the path, and a fragment is
  // dropped. An absolute address comes back unchanged, even with its scheme in capitals.
  const Case cases[] = {
      {"http://localhost:8085/?code=4%2F0A", "http://localhost:8085/?code=4%2F0A"},
      {"HTTPS://127.0.0.1:1/", "HTTPS://127.0.0.1:1/"},
      {"//localhost:9/a", "https://localhost:9/a"},
      {"/", "https://127.0.0.1:4443/"},
      {"/authcode.html?code=c", "https://127.0.0.1:4443/authcode.html?code=c"},
      {"/a/./b/../c", "https://127.0.0.1:4443/a/c"},
      {"chooser?y=2", "https://127.0.0.1:4443/o/oauth2/chooser?y=2"},
      {"../up", "https://127.0.0.1:4443/o/up"},
      {"../../../../top", "https://127.0.0.1:4443/top"},
      {"?y=2", "https://127.0.0.1:4443/o/oauth2/auth?y=2"},
      {"/page#part", "https://127.0.0.1:4443/page"},
  };
  for (const auto& c : cases) {
    auto resolved = ResolveLocation(base, c.location);
    ASSERT_TRUE(resolved.ok()) << c.location << ": " << resolved.error().Text();
    EXPECT_EQ(*resolved, c.resolved) << c.location;
  }
  // An empty reference, a scheme other than HTTP or HTTPS, and an address without a host must give
  // an error, not a guess.
  for (const char* refused : {"", "javascript:alert(1)", "ftp://x/y", "http://"}) {
    EXPECT_FALSE(ResolveLocation(base, refused).ok()) << refused;
  }
}

// A plain-HTTP loopback listener standing in for the client's: it records
// the callback query and answers every path from a table.
class Listener {
 public:
  // The handler captures `this`, so the object must stay where it is while the server runs. A
  // failed start is an EXPECT because gtest's fatal assertions cannot be used in a constructor.
  explicit Listener(std::function<http::ServerResponse(const http::ServerRequest&)> answer) {
    auto started = http::Server::Start({}, [this, answer](const http::ServerRequest& request) {
      {
        // Requests are recorded by the server's handler while the test may be reading, hence the
        // lock. The inner braces release it before `answer` runs.
        std::lock_guard lock(mutex_);
        // The question mark is added even when the query is empty, so a plain /done is recorded as
        // "/done?".
        queries_.push_back(request.path + "?" + request.query);
      }
      return answer(request);
    });
    EXPECT_TRUE(started.ok()) << started.error().Text();
    if (started.ok()) server_ = std::move(*started);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  std::vector<std::string> queries() const {
    // Returns a copy made under the lock, which the test can go through without holding it.
    std::lock_guard lock(mutex_);
    return queries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> queries_;
  // Declared last and so destroyed first, while the mutex and the list that its handler uses still
  // exist.
  std::unique_ptr<http::Server> server_;
};

http::ServerResponse Redirect(const std::string& location) {
  return {302, {{"Location", location}}, ""};
}

class BrowseTest : public EmulatorTest {
 protected:
  void SetUp() override { StartEmulator(); }

  // Form encoding keeps the colons and slashes of `redirect_uri` from being read as part of this
  // address. The state "st" is expected back in the callback.
  std::string ChooserUrl(const std::string& redirect_uri) const {
    return emulator_->web_url() + "/o/oauth2/auth/oauthchooseaccount?" +
           http::FormEncode({{"response_type", "code"},
                             {"client_id", emulator_->loopback_client().id},
                             {"redirect_uri", redirect_uri},
                             {"scope", "openid email"},
                             {"state", "st"}});
  }
};

// The expected path has four answers: the chooser redirects to /callback, /callback to "done",
// which resolves to /done, and /done to the web site, whose 200 ends the walk. The listener
// therefore sees two requests.
TEST_F(BrowseTest, FollowsTheSignInToTheListenerAndTheWebSite) {
  std::string website = emulator_->web_url() + "/";
  // The listener sends the browser on with a relative address first, as
  // nothing obliges it to be absolute.
  Listener listener([&](const http::ServerRequest& request) {
    if (request.path == "/callback") return Redirect("done");
    return Redirect(website);
  });
  std::string chooser = ChooserUrl(listener.url() + "/callback");

  auto result = RunProcess(
      {VYRA_EMULATOR_BINARY, "browse", "--data-dir", dir_.Join("data"), chooser}, {}, "");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  auto queries = listener.queries();
  ASSERT_EQ(queries.size(), 2u);
  // The code is made up by the emulator and not known beforehand, so only the start is checked
  // here; the recorded query is then used to build the expected output.
  EXPECT_EQ(queries[0].rfind("/callback?code=", 0), 0u) << queries[0];
  EXPECT_NE(queries[0].find("&state=st"), std::string::npos) << queries[0];
  EXPECT_EQ(result.out, "302 " + chooser + "\n" +                          //
                            "302 " + listener.url() + queries[0] + "\n" +  //
                            "302 " + listener.url() + "/done\n" +          //
                            "200 " + website + "\n");
}

TEST_F(BrowseTest, FailuresExitWithOne) {
  // Every path answers with a redirect to /again, /again included, so the walk can end only at the
  // limit.
  Listener loop([](const http::ServerRequest&) { return Redirect("/again"); });
  struct Case {
    const char* label;
    std::vector<std::string> trust;
    std::string url;
    int lines;          // lines on standard output
    std::string error;  // part of standard error
  };
  // A line is printed for each answer received. The loop gives one for the first request and one
  // for each of the kMaxRedirects redirects followed; a failed TLS handshake or connection gives
  // none. The third case passes no trust option, so the emulator's own CA is unknown to the
  // browser.
  const Case cases[] = {
      {"refused redirect address",
       {"--ca-file", emulator_->ca_file()},
       ChooserUrl("http://evil.example/"),
       1,
       ""},
      {"redirect loop",
       {"--data-dir", dir_.Join("data")},
       loop.url(),
       kMaxRedirects + 1,
       "redirects"},
      {"untrusted certificate", {}, emulator_->web_url() + "/", 0, emulator_->web_url()},
      {"nobody listening", {}, "http://127.0.0.1:1/", 0, "127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> argv = {VYRA_EMULATOR_BINARY, "browse"};
    argv.insert(argv.end(), c.trust.begin(), c.trust.end());
    argv.push_back(c.url);
    auto result = RunProcess(argv, {}, "");
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), c.lines) << result.out;
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace vyra::emulator::testing
