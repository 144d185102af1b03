/*
 * Checks the address rules against tables of inputs and exact expected strings. The three base
 * rules run on the same inputs, because they differ in trimming, slash cutting and the empty case.
 * After them come clients made by InitClient and repointed with SetBaseURL, and last BuildURL with
 * merged queries and its error texts.
 */
#include "cli/internal/api/url.h"

#include <gtest/gtest.h>

#include "cli/internal/api/client.h"

namespace korvel::cli::api {
namespace {

TEST(BaseURLTest, AddressRules) {
  struct Case {
    std::string_view input;
    std::string normalized;
    std::string api_base;
    std::string init_base;
  };
  // The "//" row tells the two API rules apart: BuildAPIBaseURL cuts both slashes,
  // InitClientBaseURL one, so "//api" remains. The row with blanks shows that InitClientBaseURL
  // does not trim.
  const Case cases[] = {
      {"portal.example.com", "https://portal.example.com", "https://portal.example.com/api",
       "https://portal.example.com/api"},
      {"http://portal.example.com/", "http://portal.example.com", "http://portal.example.com/api",
       "http://portal.example.com/api"},
      {"https://portal.example.com/api", "https://portal.example.com/api", "https://portal.example.com/api",
       "https://portal.example.com/api"},
      {"https://portal.example.com//", "https://portal.example.com/", "https://portal.example.com/api",
       "https://portal.example.com//api"},
      // A host whose name begins with "http" is still a host.
      {"httpgw.corp", "https://httpgw.corp", "https://httpgw.corp/api", "https://httpgw.corp/api"},
      {"  portal.example.com  ", "https://portal.example.com", "https://portal.example.com/api",
       "https://  portal.example.com  /api"},
      {"", "", "/api", "https://api"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeBaseURL(c.input), c.normalized) << c.input;
    EXPECT_EQ(BuildAPIBaseURL(c.input), c.api_base) << c.input;
    EXPECT_EQ(InitClientBaseURL(c.input), c.init_base) << c.input;
  }
}

TEST(BaseURLTest, ClientConstructionAndRepointing) {
  auto shared = InitClient("portal.example.com/", "tok", "");
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->BaseURL, "https://portal.example.com/api");
  EXPECT_EQ(InitClient("", "", "")->BaseURL, "https://api");

  struct Case {
    std::string_view url;
    std::string base;
  };
  // SetBaseURL appends no "/api", unlike InitClient: the same "portal.example.com/" stays without
  // it here.
  const Case cases[] = {
      {"portal.example.com/", "https://portal.example.com"},
      {"httpgw.corp", "https://httpgw.corp"},
      {"http://portal.example.com/api/", "http://portal.example.com/api"},
      {"https://other.example.com", "https://other.example.com"},
  };
  for (const Case& c : cases) {
    // A copy for each row, so no row starts from the base address an earlier one has set.
    Client client = *shared;
    client.SetBaseURL(c.url);
    EXPECT_EQ(client.BaseURL, c.base) << c.url;
  }
  Client unchanged = *shared;
  // An empty address has to leave the base alone, not turn it into a bare scheme.
  unchanged.SetBaseURL("");
  EXPECT_EQ(unchanged.BaseURL, "https://portal.example.com/api");
}

TEST(BuildURLTest, PathsAndQueries) {
  struct Case {
    std::string_view base;
    std::string_view path;
    std::map<std::string, std::string> query;
    std::string want;
  };
  // In the "#frag" row the fragment must end up behind the merged query. In the last row the pair
  // "%zz=1" vanishes without an error, since escapes in a query are not checked.
  const Case cases[] = {
      {"https://h/api/", "user/profile", {}, "https://h/api/user/profile"},
      {"https://h/api", "/user/profile", {}, "https://h/api/user/profile"},
      {"https://h/api", "/client/profile", {{"publicKey", "a b+c/="}, {"deviceFingerprint", "ff"}},
       "https://h/api/client/profile?deviceFingerprint=ff&publicKey=a+b%2Bc%2F%3D"},
      // Keys given replace those already in the address; others stay, sorted.
      {"https://h/api", "/x?z=1&a=2&a=3#frag", {{"a", "new"}}, "https://h/api/x?a=new&z=1#frag"},
      {"https://h/api", "/x?%zz=1&k=v", {{"q", "~ok_-."}}, "https://h/api/x?k=v&q=~ok_-."},
  };
  for (const Case& c : cases) {
    auto url = BuildURL(c.base, c.path, c.query);
    ASSERT_TRUE(url) << url.error().What();
    EXPECT_EQ(*url, c.want);
  }

  // The query is needed for the check to run at all. The error quotes the joined address, path
  // included, with the byte written as \x7f.
  auto control = BuildURL("https://h/api\x7f", "/x", {{"k", "v"}});
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error().What(), "parse \"https://h/api\\x7f/x\": net/url: invalid control character in URL");
  auto escape = BuildURL("https://h/%zzapi", "/x", {{"k", "v"}});
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().What(), "parse \"https://h/%zzapi/x\": invalid URL escape \"%zz\"");
}

}  // namespace
}  // namespace korvel::cli::api
