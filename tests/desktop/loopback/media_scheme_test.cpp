// The "workspace-media" responder and the media helpers it shares with the loopback relay.
#include "desktop/loopback/media_scheme.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "desktop/workspace/workspace_test_support.h"

namespace lunso::media {
namespace {

using Kind = RangeAnswer::Kind;
using workspace::testing::write_file;
// Larger than the scheme's cap of 4194304 bytes, so a request for this many bytes without a Range
// has to be cut to a part.
constexpr std::uint64_t k10MiB = 10'485'760;

// The letters after the last dot decide, in either case: "archive.tar.ogg" is judged by "ogg",
// while "x.mp4.md" is judged by "md" and has no type. Images and HTML get nullopt too, which the
// responder answers with 403. A trailing space counts as part of the extension, so "x.mp4 "
// matches nothing.
TEST(MediaType, Table) {
  const struct {
    std::string_view path;
    std::optional<std::string_view> type;
  } cases[] = {
      {"a.mp4", "video/mp4"},           {"A.M4V", "video/mp4"},          {"x/y.MoV", "video/quicktime"},
      {"v.webm", "video/webm"},         {"s.mp3", "audio/mpeg"},         {"s.m4a", "audio/mp4"},
      {"s.aac", "audio/mp4"},           {"s.wav", "audio/wav"},          {"archive.tar.ogg", "audio/ogg"},
      {"s.oga", "audio/ogg"},           {"s.OPUS", "audio/ogg"},         {"s.flac", "audio/flac"},
      {"note.md", std::nullopt},        {"pic.png", std::nullopt},       {"page.html", std::nullopt},
      {"image.svg", std::nullopt},      {"noext", std::nullopt},         {"ends.", std::nullopt},
      {"", std::nullopt},               {"x.mp4.md", std::nullopt},      {"x.mp4 ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(media_type(c.path), c.type) << c.path;
}

// Decoding here is strict: a broken escape or bytes that are not UTF-8 give nullopt. "%C3.mp4"
// fails because C3 opens a two-byte sequence and "." cannot continue it. A "+" stays a plus, as
// this is a path and not form data. "%00" does decode, to a NUL inside the string; the expected
// value is built with its length of 14 because a plain literal would end at that NUL.
TEST(DecodePath, Table) {
  const struct {
    std::string_view text;
    std::optional<std::string> decoded;
  } cases[] = {
      {"", ""},
      {"Attachments/clip%20one.MP4", "Attachments/clip one.MP4"},
      {"a%2Fb.mp4", "a/b.mp4"},
      {"a+b.mp4", "a+b.mp4"},
      {"%c3%a9.mp3", "\xc3\xa9.mp3"},
      {"%C3%A9.mp3", "\xc3\xa9.mp3"},
      {"secret.md%00.mp4", std::string("secret.md\0.mp4", 14)},
      {"x%4.mp4", std::nullopt},
      {"%C3.mp4", std::nullopt},
      {"end%", std::nullopt},
      {"end%4", std::nullopt},
      {"%zz", std::nullopt},
      {"\xff.mp4", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_path(c.text), c.decoded) << c.text;
}

// Here the cap limits whatever is sent, even when no Range was asked for: a file of cap + 1 bytes
// becomes a part ending at cap - 1, while one of exactly cap bytes is still whole. "bytes=100-"
// ends at 100 + 4194304 - 1 = 4194403.
TEST(AnswerWithin, Table) {
  constexpr std::uint64_t cap = kSchemeCap;
  // A value-initialized answer means the whole file, and an unsatisfiable one carries 0 for both
  // positions, since the comparison below looks at the full struct.
  const RangeAnswer whole{};
  const RangeAnswer none{Kind::Unsatisfiable, 0, 0};
  auto part = [](std::uint64_t a, std::uint64_t b) { return RangeAnswer{Kind::Part, a, b}; };
  // The unit is case-sensitive. "Bytes=" and "bytesx=" are unknown units and are ignored, so the
  // answer is the one for no Range, whereas a malformed value after "bytes" is unsatisfiable. Of
  // several ranges the first is served. A suffix longer than the file is first clamped to the file
  // and then loses its front to the cap. A number that does not fit 64 bits is refused, not
  // clamped. An empty file is whole without a Range, but has no position that a bytes range could
  // name.
  const struct {
    std::optional<std::string_view> range;
    std::uint64_t size;
    RangeAnswer expected;
  } cases[] = {
      {std::nullopt, k10MiB, part(0, 4194303)},
      {std::nullopt, 1000, whole},
      {std::nullopt, cap, whole},
      {std::nullopt, cap + 1, part(0, cap - 1)},
      {std::nullopt, 0, whole},
      {"bytes=100-", k10MiB, part(100, 4194403)},
      {"bytes=-500", k10MiB, part(k10MiB - 500, k10MiB - 1)},
      {"bytes=-0", k10MiB, none},
      {"bytes=abc", k10MiB, none},
      {"bytes=5", k10MiB, none},
      {"bytes=10485760-", k10MiB, none},
      {"bytes=0-9,20-29", k10MiB, part(0, 9)},
      {"Bytes=0-9", 1000, whole},
      {"Bytes=0-9", k10MiB, part(0, cap - 1)},
      {"bytes=", 1000, none},
      {"  bytes= 3-4 ", 1000, part(3, 4)},
      {"bytes=0-99999", 1000, part(0, 999)},
      {"bytes=9-3", 1000, none},
      {"bytes=+5-9", 1000, none},
      {"bytes=5-+9", 1000, none},
      {"bytes=5- 9", 1000, none},
      {"bytes=-5000", 1000, part(0, 999)},
      {"bytes=-99999999", k10MiB, part(k10MiB - cap, k10MiB - 1)},
      {"bytes=99999999999999999999-", k10MiB, none},
      {"bytes=0-99999999999999999999", k10MiB, none},
      {"bytes=0-", 0, none},
      {"bytes=-1", 0, none},
      {"bytes=18446744073709551614-", 18446744073709551615ull, part(18446744073709551614ull, 18446744073709551614ull)},
      // The bytes unit without "=" right after it names no range set: refused, not ignored.
      {"bytes = 0-1", 1000, none},
      {"bytes =0-1", 1000, none},
      {"bytes\t=0-1", 1000, none},
      {"bytes 0-1", 1000, none},
      {"  bytes = 0-1 ", k10MiB, none},
      {"bytes", 1000, none},
      {"bytesx=0-1", 1000, whole},
      {"Bytes = 0-1", 1000, whole},
  };
  for (const auto& c : cases) {
    const auto got = answer_within(c.range, c.size, cap);
    EXPECT_EQ(got, c.expected) << c.range.value_or("<none>") << " size " << c.size << " got " << int(got.kind) << " "
                               << got.first << "-" << got.last;
  }
  // The last position saturates instead of wrapping past the top of the range.
  EXPECT_EQ(answer_within("bytes=10-", ~0ull, ~0ull), part(10, ~0ull - 1));
}

// Unlike answer_within, a missing Range gives the whole file and an open one such as "bytes=100-"
// runs to the end, however large the file is. A range with a last position is cut to the cap from
// its start, and a suffix range keeps its last cap bytes. Parsing follows the same rules as above,
// for the unit's case and for blanks before "=".
TEST(AnswerToEnd, OnlyALastPositionIsCapped) {
  constexpr std::uint64_t cap = kRelayCap;
  const RangeAnswer whole{};
  const RangeAnswer none{Kind::Unsatisfiable, 0, 0};
  auto part = [](std::uint64_t a, std::uint64_t b) { return RangeAnswer{Kind::Part, a, b}; };
  // The expected values need kRelayCap to be no larger than this size: with a larger cap, k20MiB -
  // cap would wrap.
  constexpr std::uint64_t k20MiB = 20'971'520;
  const struct {
    std::optional<std::string_view> range;
    std::uint64_t size;
    RangeAnswer expected;
  } cases[] = {
      {std::nullopt, k20MiB, whole},
      {std::nullopt, 0, whole},
      {"Bytes=0-9", k20MiB, whole},
      {"bytes=100-", k20MiB, part(100, k20MiB - 1)},
      {"bytes=0-", k20MiB, part(0, k20MiB - 1)},
      {"bytes=0-99999999", k20MiB, part(0, cap - 1)},
      {"bytes=100-109", k20MiB, part(100, 109)},
      {"bytes=-99999999", k20MiB, part(k20MiB - cap, k20MiB - 1)},
      {"bytes=20971520-", k20MiB, none},
      {"bytes=0-", 0, none},
      {"bytes = 0-", k20MiB, none},
  };
  for (const auto& c : cases) {
    const auto got = answer_to_end(c.range, c.size, cap);
    EXPECT_EQ(got, c.expected) << c.range.value_or("<none>") << " size " << c.size << " got " << int(got.kind) << " "
                               << got.first << "-" << got.last;
  }
}

// The nanosecond sum goes into the time point without a cast, so this compiles only where
// system_clock ticks in nanoseconds. That precision is needed to ask about the very end of a
// second.
std::chrono::system_clock::time_point at_time(time_t seconds, long nanoseconds = 0) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds));
}

// The struct is zeroed first, so the fields not set here, the change time among them, are the same
// on each call. Two calls with equal arguments therefore describe the same version of the same
// file.
struct stat file_stat(time_t mtime, long mtime_ns = 0) {
  struct stat file {};
  file.st_dev = 0x801;
  file.st_ino = 42;
  file.st_size = 10;
  file.st_mtim = {mtime, mtime_ns};
  return file;
}

TEST(Validators, TheTagTellsEveryChangeApart) {
  const struct stat base = file_stat(784111777, 5);
  const std::string tag = validators_of(base, at_time(2'000'000'000)).etag;
  // This has to stop the test: front() and back() on an empty string are undefined. Three
  // characters are the two quotes with at least one between them.
  ASSERT_GE(tag.size(), 3u);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
  // The search starts after the opening quote and must land on the closing one. A tag with a quote
  // inside would be cut short by whoever parses it.
  EXPECT_EQ(tag.find('"', 1), tag.size() - 1) << tag;
  // This moment falls in the file's own modification second, when no date is given yet. The tag
  // must be the same anyway, or a client could not match it a second later.
  EXPECT_EQ(validators_of(base, at_time(784111777)).etag, tag) << "the tag does not depend on the time of asking";

  // Each row changes one field, so a field left out of the tag shows up by name. The change time
  // matters because a program can set the modification time back after rewriting a file, while the
  // system updates the change time itself.
  const struct {
    std::string_view change;
    void (*apply)(struct stat&);
  } changes[] = {
      {"another device", [](struct stat& f) { f.st_dev += 1; }},
      {"another inode (a file moved in)", [](struct stat& f) { f.st_ino += 1; }},
      {"another size", [](struct stat& f) { f.st_size += 1; }},
      {"another second", [](struct stat& f) { f.st_mtim.tv_sec += 1; }},
      {"another nanosecond", [](struct stat& f) { f.st_mtim.tv_nsec += 1; }},
      {"another change time (rewritten in place, its time put back)", [](struct stat& f) { f.st_ctim.tv_sec += 1; }},
      {"another change nanosecond", [](struct stat& f) { f.st_ctim.tv_nsec += 1; }},
  };
  for (const auto& c : changes) {
    // A fresh copy per row keeps the changes from adding up, which would let one field hide the
    // absence of another.
    struct stat changed = base;
    c.apply(changed);
    EXPECT_NE(validators_of(changed, at_time(2'000'000'000)).etag, tag) << c.change;
  }
}

// An HTTP date holds whole seconds, so a file modified twice within one second would carry the
// same date for two contents. The date is therefore withheld until that second has passed: for
// 784111777 it is missing at 784111777.999999999 and present at 784111778. A clock that reads
// earlier than the file's time also gives no date.
TEST(Validators, TheDateOnceItsSecondIsOver) {
  // The row with -1 checks that times before 1970 count backwards into the previous day.
  // -62167219201 is the last second before year 0.
  const struct {
    time_t mtime;
    long mtime_ns;
    std::chrono::system_clock::time_point now;
    std::optional<std::string> date;
  } cases[] = {
      {784111777, 0, at_time(784115377), "Sun, 06 Nov 1994 08:49:37 GMT"},
      {784111777, 5, at_time(784111778), "Sun, 06 Nov 1994 08:49:37 GMT"},
      {784111777, 5, at_time(784111777, 999'999'999), std::nullopt},
      {784111777, 0, at_time(784111777), std::nullopt},
      {784111777, 0, at_time(784111000), std::nullopt},
      {0, 0, at_time(1), "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951782400, 0, at_time(2'000'000'000), "Tue, 29 Feb 2000 00:00:00 GMT"},
      {-1, 0, at_time(0), "Wed, 31 Dec 1969 23:59:59 GMT"},
      // A year the date's four digits cannot hold.
      {-62167219201, 0, at_time(0), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validators_of(file_stat(c.mtime, c.mtime_ns), c.now).last_modified, c.date) << c.mtime << "." << c.mtime_ns;
  }
}

// The result is the Range itself when it may be used and nullopt when the full file must be sent.
// Without If-Range it counts as it is; without a Range there is nothing to return, even if the tag
// matches. After blanks around it are trimmed, the value must equal the current tag or date
// exactly, so weak tags, lists, "gmt" in small letters and the older date forms do not match.
TEST(RangeThatCounts, OnlyFromTheVersionNamed) {
  const Validators dated{"\"v1\"", "Sun, 06 Nov 1994 08:49:37 GMT"};
  // This stands for a file whose modification second is not over: its tag can still match, but a
  // date cannot.
  const Validators undated{"\"v1\"", std::nullopt};
  const std::string_view range = "bytes=0-9";
  const struct {
    std::optional<std::string_view> range;
    std::optional<std::string_view> if_range;
    // The rows refer to the two validators above, which must therefore outlive the table.
    const Validators& current;
    std::optional<std::string_view> counts;
  } cases[] = {
      {range, std::nullopt, dated, range},
      {std::nullopt, "\"v1\"", dated, std::nullopt},
      {std::nullopt, "\"v2\"", dated, std::nullopt},
      {range, "\"v1\"", dated, range},
      {range, " \"v1\"\t", dated, range},
      {range, "\"v1\"", undated, range},
      {range, "W/\"v1\"", dated, std::nullopt},
      {range, "\"v2\"", dated, std::nullopt},
      {range, "v1", dated, std::nullopt},
      {range, "\"v1", dated, std::nullopt},
      {range, "\"v1\", \"v2\"", dated, std::nullopt},
      {range, "Sun, 06 Nov 1994 08:49:37 GMT", dated, range},
      {range, "Sun, 06 Nov 1994 08:49:37 GMT", undated, std::nullopt},
      {range, "Sun, 06 Nov 1994 08:49:38 GMT", dated, std::nullopt},
      {range, "Sun, 06 Nov 1994 08:49:37 gmt", dated, std::nullopt},
      {range, "Sunday, 06-Nov-94 08:49:37 GMT", dated, std::nullopt},
      {range, "Sun Nov  6 08:49:37 1994", dated, std::nullopt},
      {range, "", dated, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(range_that_counts(c.range, c.if_range, c.current), c.counts)
        << c.range.value_or("<none>") << " / " << c.if_range.value_or("<none>");
  }
}

// Calls respond() directly with a hand-built request, so the tests see status, headers and body
// just as the responder returns them. The label stands for the view that asks.
class MediaRespond : public workspace::testing::WorkspaceTest {
 protected:
  shell::SchemeResponse get(std::string path, shell::Headers headers = {}, std::string method = "GET",
                            std::string label = "main") {
    shell::SchemeRequest request;
    request.method = std::move(method);
    // The path goes in unescaped, so callers encode it themselves and can append a query or a
    // fragment.
    request.uri = "workspace-media://localhost/" + path;
    request.headers = std::move(headers);
    return respond(m_harness.app(), label, request);
  }
  static std::string header(const shell::SchemeResponse& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
      if (k == name) return v;
    return "<none>";
  }
  static std::string body(const shell::SchemeResponse& r) { return std::string(r.body.begin(), r.body.end()); }
  // Error answers: the status, no body, and no header but the sandbox (and the one named).
  static void expect_error(const shell::SchemeResponse& r, int code, std::string_view what) {
    EXPECT_EQ(r.status, code) << what;
    EXPECT_TRUE(r.body.empty()) << what;
    // Comparing the full list also catches an extra header, such as a content type on an error.
    const std::vector<std::pair<std::string, std::string>> sandbox_only = {{"content-security-policy", "sandbox"}};
    EXPECT_EQ(r.headers, sandbox_only) << what;
  }
};

// The order of the checks is visible in the statuses: label (403), method (405), escapes (400),
// media type (403), then the file (404). "missing.mp4" with POST and no label fails all of label,
// method and file, and gets the first one's 403. "noext" is not on disk but gets 403, because the
// type is judged before the file is looked up.
TEST_F(MediaRespond, RefusalsInOrder) {
  file("Attachments/clip one.MP4", "0123456789");
  file("notes/plan.md", "# secret");
  file("secret.md", "# secret");
  file("pic.png", "png");
  folder("dir.mp4");
  // The target exists, so the 404 for "out.mp4" comes from where the link leads and not from a
  // dangling link.
  write_file(out("away.mp4"), "outside");
  link("out.mp4", out("away.mp4"));
  // "secret.md%00.mp4" passes the type check by its ending, but as a C string it would name
  // "secret.md", which exists; it must be a 404. "%2Fetc%2Fhosts.mp4" decodes to an absolute path.
  // A folder with a media name is found but cannot be served as a file, hence 500.
  const struct {
    std::string path;
    std::string method;
    std::string label;
    int status;
  } cases[] = {
      // Only the app windows' own views are served: a web tab, a view the shell does not know
      // (no label) and any other label are refused.
      {"Attachments/clip%20one.MP4", "GET", "web-3", 403},
      {"Attachments/clip%20one.MP4", "GET", "", 403},
      {"Attachments/clip%20one.MP4", "GET", "Web-1", 403},
      {"Attachments/clip%20one.MP4", "GET", "WEB-3", 403},
      {"Attachments/clip%20one.MP4", "GET", "Main", 403},
      {"Attachments/clip%20one.MP4", "GET", "win-", 403},
      {"Attachments/clip%20one.MP4", "GET", "win-2a", 403},
      {"Attachments/clip%20one.MP4", "GET", "other", 403},
      {"missing.mp4", "POST", "", 403},
      {"missing.mp4", "POST", "main", 405},
      {"x%4.mp4", "GET", "main", 400},
      {"%C3.mp4", "GET", "main", 400},
      {"notes/plan.md", "GET", "main", 403},
      {"pic.png", "GET", "main", 403},
      {"noext", "GET", "main", 403},
      {"trailing.", "GET", "main", 403},
      {"missing.mp4", "GET", "main", 404},
      {"../ws/Attachments/clip%20one.MP4", "GET", "main", 404},
      {"%2Fetc%2Fhosts.mp4", "GET", "main", 404},
      {"out.mp4", "GET", "main", 404},
      {"secret.md%00.mp4", "GET", "main", 404},
      {"ext:/nowhere/x.mp4", "GET", "main", 404},
      {"dir.mp4", "GET", "main", 500},
  };
  for (const auto& c : cases) expect_error(get(c.path, {}, c.method, c.label), c.status, c.path + " " + c.label);
  // Served from the app windows.
  for (const char* label : {"main", "win-2"}) EXPECT_EQ(get("Attachments/clip%20one.MP4", {}, "GET", label).status, 200);
}

TEST_F(MediaRespond, HeadersAndBytes) {
  file("Attachments/clip one.MP4", "0123456789");
  // The query and the fragment must be cut off before the type is judged, or the extension would
  // be "MP4?x=1#f" and the answer 403.
  auto r = get("Attachments/clip%20one.MP4?x=1#f");
  EXPECT_EQ(r.status, 200);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"content-type", "video/mp4"},
      {"accept-ranges", "bytes"},
      {"content-length", "10"},
      {"x-content-type-options", "nosniff"},
      {"content-security-policy", "sandbox"},
  };
  EXPECT_EQ(r.headers, expected);
  EXPECT_EQ(body(r), "0123456789");

  r = get("Attachments/clip%20one.MP4", {{"range", "bytes=2-4"}});
  EXPECT_EQ(r.status, 206);
  // Both positions are inclusive, so 2-4 is 4 - 2 + 1 = 3 bytes.
  EXPECT_EQ(header(r, "content-range"), "bytes 2-4/10");
  EXPECT_EQ(header(r, "content-length"), "3");
  EXPECT_EQ(body(r), "234");

  // A Range value with bytes outside tab and space..~ counts as none.
  r = get("Attachments/clip%20one.MP4", {{"range", "bytes=2-4\x7f"}});
  // A bytes range with stray characters gets 416, so the 200 shows that this value was dropped
  // before it was parsed.
  EXPECT_EQ(r.status, 200);

  // The Range counts only from the version the If-Range value names; the scheme tells no
  // validators of its own, but it judges them as the relay does.
  struct stat st {};
  // The tag is worked out from the file itself, so the file must not be touched between this call
  // and the request.
  ASSERT_EQ(::stat(at("Attachments/clip one.MP4").c_str(), &st), 0);
  const std::string etag = validators_of(st, std::chrono::system_clock::now()).etag;
  r = get("Attachments/clip%20one.MP4", {{"range", "bytes=2-4"}, {"if-range", etag}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(body(r), "234");
  // Neither value names this version: the first is another tag, the second a date long before the
  // file was written. Both lead to the full file, not to an error.
  for (const char* other : {"\"x\"", "Sun, 06 Nov 1994 08:49:37 GMT"}) {
    r = get("Attachments/clip%20one.MP4", {{"range", "bytes=2-4"}, {"if-range", other}});
    EXPECT_EQ(r.status, 200) << other;
    EXPECT_EQ(body(r), "0123456789") << other;
  }
  r = get("Attachments/clip%20one.MP4", {{"range", "bytes = 2-4"}});
  EXPECT_EQ(r.status, 416);

  r = get("Attachments/clip%20one.MP4", {{"range", "bytes=-0"}});
  // The "*" stands where the range would be, and the size after it lets the client ask again
  // correctly.
  const std::vector<std::pair<std::string, std::string>> unsatisfiable = {{"content-range", "bytes */10"},
                                                                          {"content-security-policy", "sandbox"}};
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.headers, unsatisfiable);
  EXPECT_TRUE(r.body.empty());
}

TEST_F(MediaRespond, TenMebibytes) {
  std::string big(k10MiB, '\0');
  // 7 is odd, so the bytes run through all 256 values before repeating. A slice taken at a wrong
  // offset differs unless it is off by a multiple of 256.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  file("big.webm", big);
  auto r = get("big.webm");
  // No Range was sent, yet the answer is partial, because 10485760 bytes exceed the cap.
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(header(r, "content-length"), "4194304");
  EXPECT_EQ(header(r, "content-range"), "bytes 0-4194303/10485760");
  EXPECT_EQ(body(r), big.substr(0, 4194304));

  // HEAD carries no body, so the cap does not apply and the full size is reported with 200.
  r = get("big.webm", {}, "HEAD");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "content-length"), "10485760");
  EXPECT_TRUE(r.body.empty());

  r = get("big.webm", {{"range", "bytes=-500"}});
  EXPECT_EQ(body(r), big.substr(k10MiB - 500));

  // The last position is 10485759, so this start is one past the end.
  r = get("big.webm", {{"range", "bytes=10485760-"}});
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(header(r, "content-range"), "bytes */10485760");
}

TEST_F(MediaRespond, EmptyFileFifoAndOpenedFiles) {
  file("empty.mp3");
  auto r = get("empty.mp3");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "content-length"), "0");
  // Even "bytes=0-" fails here, since an empty file has no position 0.
  r = get("empty.mp3", {{"range", "bytes=0-"}});
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(header(r, "content-range"), "bytes */0");

  // A FIFO never holds the thread: it is answered as an empty file.
  ASSERT_EQ(::mkfifo(at("pipe.mp4").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here: a
  // blocking open would hang the test.
  EXPECT_EQ(get("pipe.mp4").status, 200);

  write_file(out("song.flac"), "flac-bytes");
  // The key goes into the URI in place of a workspace path and makes a file outside the workspace
  // reachable.
  const std::string key = open_file(out("song.flac"));
  r = get(key);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "content-type"), "audio/flac");
  EXPECT_EQ(body(r), "flac-bytes");

  // An opened file does not depend on the workspace and is still served; a workspace path no
  // longer leads anywhere.
  close_workspace();
  EXPECT_EQ(get(key).status, 200);
  EXPECT_EQ(get("empty.mp3").status, 404);
}

} // namespace
} // namespace lunso::media
