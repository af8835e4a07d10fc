// The HTTP engine's parsers: request heads, targets, ranges, dates, Basic
// credentials and PROPFIND bodies; and the engine itself over a stream in
// memory, on the test's own thread.
#include <string.h>

#include <algorithm>
#include <string>

#include "fixture.h"
#include "vidave_internal.h"

namespace {

// The copy goes by length, since an http_text is a pointer and a count with no terminating NUL to
// rely on.
std::string str(http_text t) { return std::string(t.p, t.n); }
// The result borrows the bytes of s, so s must outlive every use of it. That is why the tests keep
// their inputs in named strings while parsed slices are still being read.
http_text text(const std::string &s) { return http_text{s.data(), s.size()}; }

// ===== Request heads =========================================================

struct HeadCase {
  const char *name;
  // Kept as a std::string so that a case can hold NUL bytes; the loop passes data and size, never
  // a C string.
  std::string bytes;
  http_parse_result expected;
};

// Each case checks the result code alone. HP_PARTIAL means the bytes so far are no error but the
// head has not ended; HP_BAD cannot be mended by more bytes.
TEST(HttpParse, Table) {
  // Holds a Host field and ends after that line, without the empty line that ends a head. Cases
  // add further fields and then "\r\n"; used as it stands it is an unfinished head, and adding
  // another Host makes two.
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n";
  // The field with a NUL passes its length of 10, as a plain literal would be cut at the NUL. The
  // control byte case splits its literal because "\x01b" would be read as one longer hex escape.
  // The huge Content-Length has 20 digits, more than 64 bits can hold. The last head never ends,
  // yet its size alone must make it HP_TOO_LARGE and not HP_PARTIAL.
  const HeadCase cases[] = {
      {"minimal", get + "\r\n", HP_DONE},
      {"http/1.0 without host", "GET / HTTP/1.0\r\n\r\n", HP_DONE},
      {"leading empty lines", "\r\n\r\n" + get + "\r\n", HP_DONE},
      {"value with blanks around", "GET / HTTP/1.1\r\nHost:   h  \r\n\r\n", HP_DONE},
      {"value with high bytes", get + "X-Name: caf\xc3\xa9\r\n\r\n", HP_DONE},
      {"not yet ended", get, HP_PARTIAL},
      {"request line only so far", "GET / HT", HP_PARTIAL},
      {"cr at the end so far", get + "\r", HP_PARTIAL},
      {"http/0.9", "GET /\r\n\r\n", HP_BAD},
      {"http/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", HP_BAD},
      {"http/1.2", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", HP_BAD},
      {"lower-case version", "GET / http/1.1\r\nHost: h\r\n\r\n", HP_BAD},
      {"two blanks", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", HP_BAD},
      {"tab separator", "GET\t/ HTTP/1.1\r\nHost: h\r\n\r\n", HP_BAD},
      {"http/1.1 without host", "GET / HTTP/1.1\r\n\r\n", HP_BAD},
      {"two hosts", get + "Host: h\r\n\r\n", HP_BAD},
      {"bare lf line end", "GET / HTTP/1.1\nHost: h\n\n", HP_BAD},
      {"bare cr inside a value", get + "X: a\rb\r\n\r\n", HP_BAD},
      {"nul in a value", get + std::string("X: a\0b\r\n\r\n", 10), HP_BAD},
      {"nul in the target", std::string("GET /a\0 HTTP/1.1\r\nHost: h\r\n\r\n", 30), HP_BAD},
      {"control byte in a value",
       get + "X: a\x01"
             "b\r\n\r\n",
       HP_BAD},
      {"obsolete folding", get + "X: a\r\n b\r\n\r\n", HP_BAD},
      {"blank before colon", get + "Content-Length : 0\r\n\r\n", HP_BAD},
      {"no colon", get + "Nothing\r\n\r\n", HP_BAD},
      {"empty name", get + ": v\r\n\r\n", HP_BAD},
      {"duplicate content-length", get + "Content-Length: 1\r\nContent-Length: 1\r\n\r\n", HP_BAD},
      {"negative content-length", get + "Content-Length: -1\r\n\r\n", HP_BAD},
      {"list content-length", get + "Content-Length: 1, 1\r\n\r\n", HP_BAD},
      {"hex content-length", get + "Content-Length: 0x10\r\n\r\n", HP_BAD},
      {"huge content-length", get + "Content-Length: 99999999999999999999\r\n\r\n", HP_BAD},
      {"content-length with transfer-encoding",
       get + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", HP_BAD},
      {"transfer-encoding then content-length",
       get + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", HP_BAD},
      {"space in the target", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", HP_BAD},
      {"method not a token", "G(T / HTTP/1.1\r\nHost: h\r\n\r\n", HP_BAD},
      {"head too large", get + "X: " + std::string(HTTP_HEAD_MAX, 'x'), HP_TOO_LARGE},
  };
  for (const HeadCase &c : cases) {
    http_req r;
    EXPECT_EQ(http_parse(c.bytes.data(), c.bytes.size(), &r), c.expected) << c.name;
  }
}

// Parses one head with every field the test reads, then a second, bare head into the same http_req
// to see what a reused record holds.
TEST(HttpParse, FieldsAndLengths) {
  // Field names come in several letter cases, and so do the values Close and 100-Continue, because
  // all of these are matched without regard to case.
  const std::string head =
      "PROPFIND /a%20b?x=1 HTTP/1.1\r\nhost: phone.lan:8080\r\nRANGE: bytes=1-2\r\n"
      "Depth: 1\r\nContent-Length: 5\r\nConnection: keep-alive, Close\r\n"
      "Authorization: Basic YTpi\r\nIf-None-Match: \"x\"\r\nExpect: 100-Continue\r\n\r\n";
  // The body and the start of a next request follow the head directly, so the parser must stop at
  // the empty line and not take the later request line for part of this head.
  const std::string bytes = head + "hello" + "GET / HTTP/1.1\r\n";
  http_req r;
  ASSERT_EQ(http_parse(bytes.data(), bytes.size(), &r), HP_DONE);
  EXPECT_EQ(str(r.method), "PROPFIND");
  EXPECT_EQ(str(r.target), "/a%20b?x=1");
  EXPECT_EQ(r.minor, 1);
  // The count includes the empty line, so the body starts at exactly this offset: here "hello",
  // the 5 bytes that Content-Length announces.
  EXPECT_EQ(r.head_len, head.size());
  EXPECT_EQ(str(r.host), "phone.lan:8080");
  EXPECT_EQ(str(r.range), "bytes=1-2");
  EXPECT_TRUE(r.has_depth);
  EXPECT_EQ(str(r.depth), "1");
  EXPECT_EQ(r.content_length, 5);
  // Close is the second item of the list after keep-alive, so the whole Connection value has to be
  // searched.
  EXPECT_TRUE(r.close);
  EXPECT_EQ(str(r.authorization), "Basic YTpi");
  EXPECT_EQ(str(r.if_none_match), "\"x\"");
  EXPECT_FALSE(r.transfer_encoding);
  EXPECT_TRUE(r.expect_continue);
  // HTTP/1.0 always ends its connection.
  const std::string old = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(http_parse(old.data(), old.size(), &r), HP_DONE);
  EXPECT_TRUE(r.close);
  // -1 stands for no Content-Length, as distinct from a length of 0. The record still held 5 from
  // the first request, so this also shows that parsing resets it.
  EXPECT_EQ(r.content_length, -1);
}

TEST(HttpParse, HeadLimitIsExact) {
  // A head of exactly HTTP_HEAD_MAX bytes is taken; one byte more is not.
  const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
  const std::string end = "\r\n\r\n";
  // start has 28 bytes and end has 4, so the filler is HTTP_HEAD_MAX - 32 bytes and the whole head
  // comes to HTTP_HEAD_MAX.
  const std::string fits =
      start + std::string(HTTP_HEAD_MAX - start.size() - end.size(), 'x') + end;
  http_req r;
  // Checks the arithmetic of the input first; otherwise a slip in it would look like a wrong limit
  // in the parser.
  ASSERT_EQ(fits.size(), static_cast<size_t>(HTTP_HEAD_MAX));
  EXPECT_EQ(http_parse(fits.data(), fits.size(), &r), HP_DONE);
  // This head is complete, empty line included, so only its size can be the reason for refusing
  // it.
  const std::string over =
      start + std::string(HTTP_HEAD_MAX - start.size() - end.size() + 1, 'x') + end;
  EXPECT_EQ(http_parse(over.data(), over.size(), &r), HP_TOO_LARGE);
}

// ===== Targets ===============================================================

struct TargetCase {
  const char *target;
  // 0, HT_BAD for a target whose syntax is wrong, or HT_REFUSED for one that is well formed but
  // names a path that is not allowed.
  int rc;
  const char *vpath;  // when rc is 0
  // Whether the path ended in a slash, which vpath no longer shows: "/music/" and "/music" both
  // give "/music". Compared only when rc is 0 and the target is not "*".
  bool slash_end;
};

TEST(HttpTarget, DecodedOnceThenNormalised) {
  // Escapes are decoded before dot segments are resolved, so "%2e%2e" climbs like ".." and is held
  // at the top. Decoding happens once: "%252F" becomes the text "%2F" and not a slash. An escape
  // that yields a slash or NUL is HT_REFUSED, while a cut or non-hex escape such as "%4" or "%zz"
  // is HT_BAD.
  const TargetCase cases[] = {
      {"/", 0, "/", true},
      {"/music/a%20b.mp3", 0, "/music/a b.mp3", false},
      {"/music/", 0, "/music", true},
      {"/%2e%2e/%2E%2E/etc/passwd", 0, "/etc/passwd", false},  // ".." stays at the top
      {"/music/../../x", 0, "/x", false},
      {"//music///a", 0, "/music/a", false},
      {"/music/%252F", 0, "/music/%2F", false},  // decoded once only
      {"/a%5Cb", 0, "/a\\b", false},
      {"/caf%C3%A9", 0, "/caf\xc3\xa9", false},
      {"/x?download", 0, "/x", false},
      {"http://phone.lan:8080/m/a?x", 0, "/m/a", false},
      {"http://phone.lan", 0, "/", true},
      {"http://phone.lan?json", 0, "/", true},
      {"*", 0, "/", false},
      {"/a%2Fb", HT_REFUSED, nullptr, false},
      {"/a%2fb", HT_REFUSED, nullptr, false},
      {"/a%00b", HT_REFUSED, nullptr, false},
      {"/a%0Ab", HT_REFUSED, nullptr, false},  // control bytes: the virtual-path rules
      {"/a%zz", HT_BAD, nullptr, false},
      {"/a%4", HT_BAD, nullptr, false},
      {"/a%", HT_BAD, nullptr, false},
      {"a/b", HT_BAD, nullptr, false},
      {"https://h/", HT_BAD, nullptr, false},
      {"http:///x", HT_BAD, nullptr, false},
      {"/a#frag", HT_BAD, nullptr, false},
  };
  for (const TargetCase &c : cases) {
    http_target t;
    // Filled with a text that no case expects, so a call that reports success without writing the
    // path fails the comparison.
    char vpath[TW_PATH_CAP] = "#";
    const std::string target = c.target;
    EXPECT_EQ(http_decode_target(text(target), &t, vpath), c.rc) << c.target;
    if (c.rc != 0) continue;
    EXPECT_STREQ(vpath, c.vpath) << c.target;
    // For "*" the path is set to "/", but there is no written path whose last slash could be
    // judged.
    if (!t.asterisk) {
      EXPECT_EQ(t.slash_end, c.slash_end) << c.target;
    }
  }
  http_target t;
  char vpath[TW_PATH_CAP];
  const std::string abs = "http://Phone.lan:8080/m?json";
  ASSERT_EQ(http_decode_target(text(abs), &t, vpath), 0);
  // The authority keeps the letter case of the request; it is not folded to lower case.
  EXPECT_EQ(str(t.authority), "Phone.lan:8080");
  EXPECT_EQ(str(t.query), "json");
  // A query right after the authority stays the query of "/".
  const std::string bare = "http://phone.lan?json";
  ASSERT_EQ(http_decode_target(text(bare), &t, vpath), 0);
  EXPECT_EQ(str(t.query), "json");
  // A segment over the virtual-path limit is refused like any path of FTP.
  const std::string longseg = "/" + std::string(TW_SEG_MAX + 1, 'a');
  EXPECT_EQ(http_decode_target(text(longseg), &t, vpath), HT_REFUSED);
}

// A name must match whole, so "sor" does not find "sort". A parameter without "=" is found with an
// empty value, and a value runs from the first "=", so "x=1=2" gives "1=2".
TEST(HttpTarget, QueryParameters) {
  const std::string q = "sort=size&order=desc&json&x=1=2";
  // Shared by all the calls: the empty value expected for json must replace the "desc" left by the
  // call before it.
  char v[16];
  EXPECT_TRUE(http_query_param(text(q), "sort", v, sizeof v));
  EXPECT_STREQ(v, "size");
  EXPECT_TRUE(http_query_param(text(q), "order", v, sizeof v));
  EXPECT_STREQ(v, "desc");
  EXPECT_TRUE(http_query_param(text(q), "json", v, sizeof v));
  EXPECT_STREQ(v, "");
  EXPECT_TRUE(http_query_param(text(q), "x", v, sizeof v));
  EXPECT_STREQ(v, "1=2");
  EXPECT_FALSE(http_query_param(text(q), "sor", v, sizeof v));
  EXPECT_FALSE(http_query_param(text(q), "zip", v, sizeof v));
}

// The weight an Accept value gives a media type it names: the q parameter
// in thousandths, 1000 without one; -1 when the type is not named or its
// weight is malformed. Wildcards name nothing.
TEST(HttpAccept, WeightOfANamedType) {
  // 0 and -1 differ: with q=0 the client names the type and rules it out, while -1 says it gave no
  // usable weight. At most three decimals are taken, so 0.25 gives 250 and 0.1234 is malformed.
  // The name must match as a whole, without regard to case, and empty list items are skipped.
  const struct {
    const char *accept;
    int weight;
  } cases[] = {
      {"application/json", 1000},
      {"Application/JSON", 1000},
      {"text/html, application/json;q=0.5", 500},
      {"application/json ; charset=utf-8 ; q=0.25", 250},
      {"application/json;Q=1.000", 1000},
      {"application/json;q=0", 0},
      {"application/json;q=0.000", 0},
      {"application/json;q=1.5", -1},
      {"application/json;q=0.1234", -1},
      {"application/json;q=", -1},
      {"application/jsonx", -1},
      {"application/json-seq", -1},
      {"xapplication/json", -1},
      {"*/*", -1},
      {"application/*", -1},
      {"", -1},
      {",,application/json,,", 1000},
  };
  for (const auto &c : cases) {
    const std::string v = c.accept;
    EXPECT_EQ(http_accept_weight(text(v), "application/json"), c.weight) << c.accept;
  }
}

// ===== Ranges, dates, credentials ============================================

struct RangeCase {
  const char *value;
  // The length of the content that the range is applied to.
  long long size;
  int rc;
  // Both ends are inclusive, so 0-0 is one byte. They are compared only for HR_OK.
  long long first, last;
};

TEST(HttpRange, SingleRangesOnly) {
  // With size 10, "2-" and "2-100" both end at 9, the last byte. "-3" means the last three bytes,
  // 10 - 3 = 7 to 9, and "-30" is cut to the whole content. A valid range that covers no byte is
  // HR_UNSATISFIABLE; HR_NONE is for a malformed value, another unit, several ranges, or an end
  // before its start.
  const RangeCase cases[] = {
      {"bytes=0-0", 10, HR_OK, 0, 0},
      {"bytes=2-5", 10, HR_OK, 2, 5},
      {"bytes=2-", 10, HR_OK, 2, 9},
      {"bytes=2-100", 10, HR_OK, 2, 9},
      {"bytes=-3", 10, HR_OK, 7, 9},
      {"bytes=-30", 10, HR_OK, 0, 9},
      {"BYTES=1-1", 10, HR_OK, 1, 1},
      {"bytes=10-", 10, HR_UNSATISFIABLE, 0, 0},
      {"bytes=10-20", 10, HR_UNSATISFIABLE, 0, 0},
      {"bytes=-0", 10, HR_UNSATISFIABLE, 0, 0},
      {"bytes=0-", 0, HR_UNSATISFIABLE, 0, 0},
      {"bytes=5-2", 10, HR_NONE, 0, 0},
      {"bytes=0-1,3-4", 10, HR_NONE, 0, 0},
      {"bytes=a-b", 10, HR_NONE, 0, 0},
      {"bytes=", 10, HR_NONE, 0, 0},
      {"items=0-1", 10, HR_NONE, 0, 0},
      {"bytes=-", 10, HR_NONE, 0, 0},
  };
  for (const RangeCase &c : cases) {
    // -1 is no valid position, so outputs that were left unwritten on HR_OK show up.
    long long first = -1, last = -1;
    const std::string v = c.value;
    EXPECT_EQ(http_parse_range(text(v), c.size, &first, &last), c.rc) << c.value;
    if (c.rc != HR_OK) continue;
    EXPECT_EQ(first, c.first) << c.value;
    EXPECT_EQ(last, c.last) << c.value;
  }
}

TEST(HttpDate, FormatAndParse) {
  // HTTP_DATE_TEXT has to cover the 29 characters of such a date and the terminating NUL.
  char out[HTTP_DATE_TEXT];
  http_date_format(784111777, out);
  EXPECT_STREQ(out, "Sun, 06 Nov 1994 08:49:37 GMT");
  http_date_format(0, out);
  EXPECT_STREQ(out, "Thu, 01 Jan 1970 00:00:00 GMT");
  http_date_format(951782400, out);  // a leap day
  EXPECT_STREQ(out, "Tue, 29 Feb 2000 00:00:00 GMT");
  // Each time must survive formatting and parsing unchanged. The last value is 9999-12-31
  // 23:59:59, the end of the four-digit years and well beyond 32 bits.
  for (long long t : {0LL, 784111777LL, 951782400LL, 1700000000LL, 253402300799LL}) {
    http_date_format(t, out);
    long long back = -1;
    const std::string s = out;
    EXPECT_EQ(http_date_parse(text(s), &back), 0) << s;
    EXPECT_EQ(back, t) << s;
  }
  long long t;
  // Only the one fixed form is read: the two older HTTP date forms, a zone other than GMT, an
  // unknown month, an hour of 25 and an empty text all give -1.
  for (const char *bad : {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                          "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Xyz 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 25:49:37 GMT", ""}) {
    const std::string s = bad;
    EXPECT_EQ(http_date_parse(text(s), &t), -1) << bad;
  }
}

TEST(HttpBasic, Credentials) {
  // One byte above each limit leaves room for the terminating NUL.
  char user[TW_USER_MAX + 1], pass[TW_PASS_MAX + 1];
  const std::string ok = "Basic YWxpY2U6czNjcmV0IHBhc3M=";  // alice:s3cret pass
  ASSERT_EQ(http_basic_credentials(text(ok), user, pass), 0);
  EXPECT_STREQ(user, "alice");
  EXPECT_STREQ(pass, "s3cret pass");
  const std::string colon = "basic YTpiOmM=";  // a:b:c: the name ends at the first colon
  ASSERT_EQ(http_basic_credentials(text(colon), user, pass), 0);
  EXPECT_STREQ(user, "a");
  EXPECT_STREQ(pass, "b:c");
  const std::string empty_pass = "Basic YTo=";  // "a:"
  ASSERT_EQ(http_basic_credentials(text(empty_pass), user, pass), 0);
  EXPECT_STREQ(pass, "");
  // A bad value may have another scheme, no credentials, wrong padding or a character outside
  // base64. A decoded NUL is refused too, since it would end the name early in these C string
  // buffers.
  for (const char *bad : {"Bearer abc", "Basic", "Basic YWJj", "Basic YTpi=", "Basic Y*pi",
                          "Basic OmI=" /* ":b" no name */, "Basic YQBiOmM=" /* NUL */}) {
    const std::string s = bad;
    EXPECT_EQ(http_basic_credentials(text(s), user, pass), -1) << bad;
  }
}

// ===== PROPFIND bodies =======================================================

struct PropfindCase {
  const char *name;
  std::string body;
  // 0 or -1. The fields below are compared only for 0, so in refused cases they are mere fillers.
  int rc;
  int kind;
  // The DP_ bits of the known properties asked for, joined with or; 0 unless the body has a prop
  // list.
  int props;
  // How many requested properties have no DP_ bit.
  int unknown;
};

TEST(DavPropfind, Table) {
  const std::string decl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  // Elements are recognised by namespace and not by prefix: D, a and a default namespace all work.
  // End tags must nevertheless repeat the start tag as written, so E:allprop does not close
  // D:allprop even though both prefixes mean "DAV:". Only predefined entities and character
  // references pass; a DOCTYPE, which could declare others, is refused.
  const PropfindCase cases[] = {
      {"empty body", "", 0, DQ_ALLPROP, 0, 0},
      {"allprop", decl + "<D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>", 0, DQ_ALLPROP, 0,
       0},
      {"propname default ns", "<propfind xmlns=\"DAV:\"><propname/></propfind>", 0, DQ_PROPNAME, 0,
       0},
      {"prop list",
       "<a:propfind xmlns:a=\"DAV:\"><a:prop><a:getcontentlength/><a:resourcetype/>"
       "<a:creationdate/></a:prop></a:propfind>",
       0, DQ_PROP, DP_GETCONTENTLENGTH | DP_RESOURCETYPE | DP_CREATIONDATE, 0},
      {"unknown property",
       "<D:propfind xmlns:D=\"DAV:\"><D:prop><Z:quota xmlns:Z=\"urn:x\"/><D:getetag/>"
       "</D:prop></D:propfind>",
       0, DQ_PROP, DP_GETETAG, 1},
      {"comment and blanks",
       "  <!-- hi --> <D:propfind xmlns:D='DAV:'>\n<D:allprop/>\n</D:propfind>\n", 0, DQ_ALLPROP, 0,
       0},
      {"doctype refused",
       "<!DOCTYPE x [<!ENTITY a \"b\">]><D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>", -1,
       0, 0, 0},
      {"entity refused", "<D:propfind xmlns:D=\"DAV:\">&a;<D:allprop/></D:propfind>", -1, 0, 0, 0},
      {"predefined entities pass",
       "<D:propfind xmlns:D=\"DAV:\">&amp;&#65;<D:allprop/></D:propfind>", 0, DQ_ALLPROP, 0, 0},
      {"cdata refused", "<D:propfind xmlns:D=\"DAV:\"><![CDATA[x]]></D:propfind>", -1, 0, 0, 0},
      {"unclosed", "<D:propfind xmlns:D=\"DAV:\"><D:allprop/>", -1, 0, 0, 0},
      {"unbound prefix", "<D:propfind><D:allprop/></D:propfind>", -1, 0, 0, 0},
      {"not propfind", "<D:other xmlns:D=\"DAV:\"/>", -1, 0, 0, 0},
      {"two roots", "<D:propfind xmlns:D=\"DAV:\"/><D:propfind xmlns:D=\"DAV:\"/>", -1, 0, 0, 0},
      {"text outside", "x<D:propfind xmlns:D=\"DAV:\"/>", -1, 0, 0, 0},
      {"bad attribute", "<D:propfind xmlns:D=DAV:/>", -1, 0, 0, 0},
      {"markup byte in a name",
       "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:a&b/></D:prop></D:propfind>", -1, 0, 0, 0},
      // Names that an answer echoes must be XML names.
      {"second colon in a name",
       "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:a:b/></D:prop></D:propfind>", -1, 0, 0, 0},
      {"name starting with a digit",
       "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:1x/></D:prop></D:propfind>", -1, 0, 0, 0},
      {"name not UTF-8", "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:\xff/></D:prop></D:propfind>", -1,
       0, 0, 0},
      {"end tag of another element",
       "<D:propfind xmlns:D=\"DAV:\"><D:prop></D:allprop></D:propfind>", -1, 0, 0, 0},
      {"end tag with another prefix",
       "<D:propfind xmlns:D=\"DAV:\" xmlns:E=\"DAV:\"><D:allprop></E:allprop></D:propfind>", -1, 0,
       0, 0},
  };
  for (const PropfindCase &c : cases) {
    dav_query q;
    EXPECT_EQ(dav_parse_propfind(c.body.data(), c.body.size(), &q), c.rc) << c.name;
    if (c.rc != 0) continue;
    EXPECT_EQ(q.kind, c.kind) << c.name;
    EXPECT_EQ(q.props, c.props) << c.name;
    EXPECT_EQ(q.unknown, c.unknown) << c.name;
  }
}

TEST(DavPropfind, DeepNestingIsRefused) {
  std::string body = "<D:propfind xmlns:D=\"DAV:\">";
  // Every element is closed again below, so the refusal cannot come from an unbalanced body.
  for (int i = 0; i < 40; i++) body += "<D:x>";
  for (int i = 0; i < 40; i++) body += "</D:x>";
  body += "</D:propfind>";
  dav_query q;
  EXPECT_EQ(dav_parse_propfind(body.data(), body.size(), &q), -1);
}

TEST(DavPropfind, UnknownNamesKept) {
  const std::string body =
      "<D:propfind xmlns:D=\"DAV:\"><D:prop><Z:quota-used xmlns:Z=\"urn:example\"/>"
      "</D:prop></D:propfind>";
  dav_query q;
  ASSERT_EQ(dav_parse_propfind(body.data(), body.size(), &q), 0);
  // Must hold before entry 0 is read, as the arrays have a meaningful entry only for each counted
  // name.
  ASSERT_EQ(q.unknown, 1);
  // The namespace and the local name are kept as a pair under one index. The prefix Z is not part
  // of either; it is resolved through the declaration on the element itself.
  EXPECT_STREQ(q.unknown_ns[0], "urn:example");
  EXPECT_STREQ(q.unknown_name[0], "quota-used");
}

// ===== The engine over a stream in memory ======================================

// A connection whose client sent REQUEST and then closed its side; what
// the engine writes is kept.
struct MemoryStream {
  std::string request;
  // Offset of the first byte not yet read; it never passes the end of request.
  size_t at = 0;
  std::string sent;

  // Turns the context pointer, the first member of the http_stream, back into the object, because
  // the callbacks are static and have no this.
  static MemoryStream *of(void *c) { return static_cast<MemoryStream *>(c); }
  // Hands out at most cap bytes and moves on. Once the request is used up it returns 0, the end of
  // the stream, so the engine is never left waiting for input.
  static int read(void *c, char *buf, int cap, long long) {
    MemoryStream *m = of(c);
    const size_t n = std::min(static_cast<size_t>(cap), m->request.size() - m->at);
    memcpy(buf, m->request.data() + m->at, n);
    m->at += n;
    return static_cast<int>(n);
  }
  // Takes all the bytes at once and reports success, so a short answer in these tests is never the
  // stream's doing.
  static int write(void *c, const void *buf, int len, int) {
    of(c)->sent.append(static_cast<const char *>(buf), static_cast<size_t>(len));
    return 0;
  }
  // Declines to send from the file, so that the engine copies the content through write and it
  // lands in sent with the rest.
  static int send_file(void *, const fs_file *, long long, int, int) { return HS_COPY_INSTEAD; }
  static void close(void *) {}
};

// The whole answer of the engine, run on this thread, to REQUEST.
std::string answer_in_memory(const std::string &request) {
  MemoryStream m;
  m.request = request;
  // Holds pointers to m and is itself passed by address, so m, io and h must all stay in place
  // until http_run returns.
  const http_stream io{
      &m,   MemoryStream::read, MemoryStream::write, MemoryStream::send_file, MemoryStream::close,
      false};
  http_sess h;
  http_init(&h, &io, "127.0.0.1", 80, 1);
  http_run(&h);
  return m.sent;
}

class HttpEngineTest : public CfgTest {
 protected:
  TempDir dir;
  void SetUp() override {
    CfgTest::SetUp();
    // A fixed clock lets answers to the same request be compared byte for byte, as the archive
    // test does.
    ASSERT_EQ(vidave_set_option("clock", "1700000000"), 0);
    make_dir(dir / "r");
    write_file(dir / "r/a.txt", "hello\n");
    write_pattern_file(dir / "r/b.bin", 300000);
    ASSERT_EQ(vidave_add_root("r", (dir / "r").c_str()), 0);
  }
};

// Names that HTML, XML, JSON or URLs give meaning come out escaped in each
// listing; a control character or a byte of no UTF-8 sequence (a name in an
// older encoding) comes out as U+FFFD where the format cannot carry it, so
// that every listing stays well-formed UTF-8 (the href keeps the exact
// bytes).
TEST_F(HttpEngineTest, ListedNamesAreEscapedForEachFormat) {
  // The byte E9 would start a three-byte sequence, but C3 does not continue one. So E9 alone is
  // invalid, and the C3 A9 after it is still a whole character that must survive.
  write_file(dir / "r/a<b>&\"c'd %\x01\t\xe9\xc3\xa9.txt", "x");
  // Escaped byte by byte, with "%" itself as %25, so that decoding gives back the exact name, the
  // invalid E9 included.
  const std::string href = "a%3Cb%3E%26%22c%27d%20%25%01%09%E9%C3%A9.txt";
  const std::string page = answer_in_memory("GET /r/ HTTP/1.0\r\n\r\n");
  // The control byte 01 and the stray E9 each become one U+FFFD, while the tab passes through as
  // it is.
  EXPECT_NE(page.find("<a href=\"" + href +
                      "\">a&lt;b&gt;&amp;&quot;c&#39;d %\xEF\xBF\xBD\t\xEF\xBF\xBD\xc3\xa9.txt</a>"),
            std::string::npos)
      << page;
  const std::string json = answer_in_memory("GET /r/?json HTTP/1.0\r\n\r\n");
  EXPECT_NE(json.find("{\"name\":\"a<b>&\\\"c'd %\\u0001\\u0009\xEF\xBF\xBD\xc3\xa9.txt\",\"type\":"
                      "\"file\",\"size\":1,"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"href\":\"/r/" + href + "\"}"), std::string::npos) << json;
  const std::string dav =
      answer_in_memory("PROPFIND /r/ HTTP/1.0\r\nDepth: 1\r\n\r\n");
  EXPECT_NE(dav.find("<D:href>/r/" + href + "</D:href>"), std::string::npos) << dav;
  EXPECT_NE(dav.find("<D:displayname>a&lt;b&gt;&amp;&quot;c&#39;d %\xEF\xBF\xBD\t\xEF\xBF\xBD"
                     "\xc3\xa9.txt</D:displayname>"),
            std::string::npos)
      << dav;
  for (const std::string *body : {&page, &json, &dav})
    EXPECT_TRUE(tw_utf8_valid(body->data(), body->size()));
}

// Whatever allocation fails, an archive is refused before any byte of it
// (503 when its plan had no memory), or goes out whole, or breaks off short
// of its announced length with the connection: never an archive of fewer
// entries (as a listing short of memory would give), never more, and never
// a 500.
TEST_F(HttpEngineTest, ShortOfMemoryAnArchiveIsRefusedBeforeItsBytesOrKeepsItsLength) {
  const std::string request = "GET /r/?zip HTTP/1.0\r\n\r\n";
  // The reference answer, made with no allocation failing.
  const std::string whole = answer_in_memory(request);
  ASSERT_EQ(whole.compare(0, 15, "HTTP/1.1 200 OK"), 0) << whole.substr(0, 300);
  constexpr int kAllocations = 400;  // more than one such request makes
  int refused_for_memory = 0;
  bool reached_whole = false;
  // Each round lets one more allocation succeed before the failure. The loop ends at the first
  // answer equal to the reference.
  for (int skip = 0; skip < kAllocations && !reached_whole; skip++) {
    tw_test_fail_alloc(skip, 0);
    const std::string got = answer_in_memory(request);
    // Switched off before the answer is examined, so the failure is confined to the request.
    tw_test_fail_alloc(-1, 0);
    SCOPED_TRACE(skip);
    reached_whole = got == whole;
    // An empty answer means the connection ended before any byte, which is allowed. It must also
    // be skipped because substr(9, 3) would throw on it.
    if (reached_whole || got.empty()) continue;
    // "HTTP/1.1 " has 9 characters, so the three digits of the status start at offset 9.
    const std::string status = got.substr(9, 3);
    const size_t body_at = got.find("\r\n\r\n") + 4;
    if (status == "503") {
      refused_for_memory++;
      EXPECT_NE(got.find("\r\nRetry-After: "), std::string::npos) << got;
      // Records of a zip archive begin with "PK", so finding it would mean that part of the
      // archive went out with the refusal.
      EXPECT_EQ(got.find("PK"), std::string::npos) << got;
    } else if (status == "200") {
      // The searched text is 18 characters long, so the number starts right after it, and stoul
      // stops at the line end.
      const size_t length = std::stoul(got.substr(got.find("\r\nContent-Length: ") + 18));
      // Once a 200 is sent the head must equal that of the whole archive, announced length
      // included, so the client can tell that the body is short.
      EXPECT_EQ(got.substr(0, body_at), whole.substr(0, body_at));
      // Strictly less: a body of full length that still differed from the reference would be a
      // corrupt archive that looks complete.
      EXPECT_LT(got.size() - body_at, length) << got.substr(0, 300);
    } else {
      // The folder's listing itself had no memory: as for its index page.
      EXPECT_EQ(status, "404") << got.substr(0, 300);
    }
  }
  // Shows that the loop got past the last allocation that matters and did not merely run out of
  // rounds.
  EXPECT_TRUE(reached_whole);
  // Without at least one 503, the checks on a refusal would never have run.
  EXPECT_GT(refused_for_memory, 0);
}

}  // namespace
