// FTP dialogues run through the simulator: scripts and the transcripts they
// must produce, over the standard fixture tree published as roots.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixture.h"
#include "vidave_internal.h"

namespace {

// The one timestamp given to the fixture entries whose times the transcripts print. The two
// strings below spell the same instant as LIST and as MDTM show it, so all three must change
// together.
constexpr long long kOld = 1600000000;  // 2020-09-13 12:26:40 UTC
// The year stands where a recent file would show hours and minutes, because the clock that SetUp
// fixes is more than three years past kOld. Moving either time closer to the other could change
// the form a listing uses.
constexpr char kOldList[] = "Sep 13  2020";
constexpr char kOldMdtm[] = "20200913122640";
constexpr char kLoggedIn[] = "230 Login successful (read-only).\n";

// Sets access and modification time alike. A symbolic link would get the time itself rather than
// its target. A failure is recorded without ending the test, so a later transcript mismatch may be
// only its consequence.
void set_mtime(const std::string &path, long long t) {
  timespec ts[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
  if (utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
    ADD_FAILURE() << "utimensat " << path;
}

// Computes the 64-bit FNV-1a hash that the transcript prints for a download, relying on unsigned
// multiplication wrapping modulo 2^64. The loop variable is unsigned so that bytes from 0x80 up
// are not sign-extended before the XOR. Empty input leaves the start value, cbf29ce484222325,
// which the download at the end of a file expects.
std::string fnv_hex(const std::string &bytes) {
  unsigned long long h = 0xcbf29ce484222325ULL;
  for (unsigned char b : bytes) h = (h ^ b) * 0x100000001b3ULL;
  // Sixteen hex digits, zero-padded on the left, and the terminating NUL.
  char out[17];
  snprintf(out, sizeof out, "%016llx", h);
  return out;
}

// A LIST line of the fixture, all of whose entries carry the time kOld.
std::string list_line(bool dir, long long size, const std::string &name) {
  char line[512];
  // The columns are fixed: read-only mode bits, a link count of 2 for folders and 1 for files, and
  // ftp as owner and group whatever the host says. For instance, false, 4 and "b.txt" give
  // "-r--r--r--    1 ftp      ftp             4 Sep 13  2020 b.txt".
  snprintf(line, sizeof line, "%s %4d %-8s %-8s %8lld %s %s\n", dir ? "dr-xr-xr-x" : "-r--r--r--",
           dir ? 2 : 1, "ftp", "ftp", size, kOldList, name.c_str());
  return line;
}

// The transcript of a listing data connection that carried TEXT (LF line
// ends in the transcript, CR LF on the wire).
std::string data_block(const std::string &text) {
  // Each LF in the text stands for two bytes on the wire, so the count is the text's size plus its
  // number of LFs. "b.txt\n" is 6 bytes with one LF and is announced as 7; "total 0\n" is 8 and
  // becomes 9.
  size_t lf = 0;
  for (char ch : text) lf += ch == '\n';
  return "[data " + std::to_string(text.size() + lf) + " bytes]\n" + text;
}

// Builds the "unique" fact from device and inode number in hex. They differ from host to host and
// run to run, so they are read from the live tree instead of being written into the expected text.
// The letter g is no hex digit and so parts the two numbers unambiguously.
std::string unique_of(const std::string &path) {
  struct stat st = lstat_of(path);
  char out[64];
  snprintf(out, sizeof out, "unique=%llxg%llx;", static_cast<unsigned long long>(st.st_dev),
           static_cast<unsigned long long>(st.st_ino));
  return out;
}

// Runs one whole session and copies its transcript, so that a test can hold several at once. A
// null result is reported with the library's last error and becomes an empty string, which lets
// the caller's comparison run on instead of reading through a null pointer.
std::string simulate(const std::string &script, const char *client = nullptr) {
  const char *t = vidave_simulate(script.c_str(), client);
  EXPECT_NE(t, nullptr) << vidave_last_error();
  return t ? t : "";
}

// The transcript of SCRIPT after an anonymous login, from the line after the
// login's 230 reply.
std::string after_login(const std::string &script, const char *client = nullptr) {
  // The script must not log in by itself: the two lines that do so are put in front here. The cut
  // falls behind the first 230 line, which hides the greeting and the login from the rows.
  std::string t = simulate("USER anonymous\nPASS guest\n" + script, client);
  size_t at = t.find(kLoggedIn);
  EXPECT_NE(at, std::string::npos) << t;
  // Without a successful login the whole transcript is returned, so the failing comparison shows
  // what the server said instead.
  return at == std::string::npos ? t : t.substr(at + strlen(kLoggedIn));
}

std::string without_greeting(const std::string &t) {
  EXPECT_EQ(t.compare(0, kGreeting.size(), kGreeting), 0) << t;
  // The min keeps substr from throwing when a transcript is shorter than the greeting; the
  // expectation above has then already reported the difference.
  return t.substr(std::min(t.size(), kGreeting.size()));
}

// One row of a table: a label for failure messages, the lines sent, and the exact text expected
// back. In the transcript "> " marks a command echoed as it was typed, except that a PASS argument
// shows as ***.
struct Dialogue {
  const char *name;
  std::string script;
  std::string transcript;
};

// Publishes two roots for every test here, the folder /music and the single file /song.mp3, and
// freezes the clock. GoogleTest builds a new fixture object for each test, while the rows within
// one test share the tree, the options and the counters.
class SimTest : public CfgTest {
 protected:
  FixtureTree tree;
  std::string sub;    // music/sub, holding b.txt only
  std::string empty;  // music/empty-dir

  void SetUp() override {
    // The base set-up must run first, since the roots and the clock below are configured on top of
    // the state it leaves.
    CfgTest::SetUp();
    sub = tree.music + "/sub";
    empty = tree.music + "/empty-dir";
    make_dir(empty);
    // A double quote in a folder name, which a 257 reply has to show doubled.
    make_dir(tree.music + "/dq\"dir");
    // Six bytes that mix a bare LF, a CR LF and a last line without an end. Any line-end
    // conversion in ASCII mode would change the size or the hash that the tests expect.
    write_file(tree.music + "/lines.txt", "a\nb\r\nc");
    // Times are set only after the entries above exist, because creating an entry updates the time
    // of the folder holding it. The empty string stands for the music folder itself. A test that
    // adds files and prints their times has to call set_mtime for them again.
    for (const char *rel : {"/a.txt", "/sub/b.txt", "/sub", "/empty-dir", "/empty", ""})
      set_mtime(tree.music + rel, kOld);
    set_mtime(tree.song, kOld);
    ASSERT_EQ(vidave_add_root("music", tree.music.c_str()), 0) << vidave_last_error();
    // With no name given, the root appears under the file's own name, which is why the scripts ask
    // for /song.mp3.
    ASSERT_EQ(vidave_add_root(nullptr, tree.song.c_str()), 0) << vidave_last_error();
    // This instant is 2023-11-14 22:13:20 UTC. It shows up as modify=20231114221320 on the virtual
    // folder "/", which has no time of its own on disk.
    ASSERT_EQ(vidave_set_option("clock", "1700000000"), 0);
  }

  // Runs each row after an anonymous login, or with LOGIN false from the
  // start, and compares the transcript after the greeting.
  void check(const std::vector<Dialogue> &rows, bool login = true) {
    // Each row is a session of its own, so the current folder, the TYPE, a REST offset and the
    // passive port count start afresh. Options set and counters raised earlier in the test stay in
    // force.
    for (const Dialogue &d : rows) {
      SCOPED_TRACE(d.name);
      // Rows run with login false write their own USER and PASS lines or do without them, and
      // their expected text starts right behind the greeting.
      EXPECT_EQ(login ? after_login(d.script) : without_greeting(simulate(d.script)), d.transcript);
    }
  }
};

// ----- Framing seen through the simulator ------------------------------------

TEST_F(SimTest, GreetingAndLastLine) {
  EXPECT_EQ(simulate(""), kGreeting);
  // A last line without a line end still counts as a command, and CR LF reads the same as LF, so
  // the scripts in this file may use plain LF throughout.
  EXPECT_EQ(simulate("NOOP"), simulate("NOOP\n"));
  EXPECT_EQ(simulate("NOOP\r\n"), simulate("NOOP\n"));
  ASSERT_EQ(vidave_set_option("banner", "Hello there"), 0);
  // The changed banner replaces the text behind 220, so kGreeting no longer fits and the greeting
  // is spelled out. The echo keeps the lower case of the typed command.
  EXPECT_EQ(simulate("noop\nSYST"),
            "220 Hello there\n> noop\n200 NOOP ok.\n> SYST\n215 UNIX Type: L8\n");
}

// ----- Access rules -------------------------------------------------------------

TEST_F(SimTest, WriteCommandsAreRefusedBeforeAndAfterLogin) {
  struct Row {
    const char *line;
    const char *reply;
  };
  // The three upload commands get 553 and the others 550. A reply names the verb in upper case
  // whatever the client typed, as the xmkd row shows. Arguments don't matter: SITE is refused as a
  // whole, not only its CHMOD.
  const Row rows[] = {
      {"STOR x", "553 Read-only server: uploads are refused."},
      {"stou", "553 Read-only server: uploads are refused."},
      {"APPE x", "553 Read-only server: uploads are refused."},
      {"DELE a.txt", "550 Read-only server: DELE is refused."},
      {"RNFR a", "550 Read-only server: RNFR is refused."},
      {"RNTO b", "550 Read-only server: RNTO is refused."},
      {"MKD d", "550 Read-only server: MKD is refused."},
      {"xmkd d", "550 Read-only server: XMKD is refused."},
      {"RMD d", "550 Read-only server: RMD is refused."},
      {"XRMD d", "550 Read-only server: XRMD is refused."},
      {"SITE CHMOD 777 a", "550 Read-only server: SITE is refused."},
      {"CHMOD 777 a", "550 Read-only server: CHMOD is refused."},
      {"MFMT 20200101000000 a", "550 Read-only server: MFMT is refused."},
      {"MFCT 20200101000000 a", "550 Read-only server: MFCT is refused."},
      {"MFF modify=1; a", "550 Read-only server: MFF is refused."},
      {"SMNT /", "550 Read-only server: SMNT is refused."},
  };
  std::string script, before, after;
  for (const Row &r : rows) {
    // The line is a plain char pointer, so one operand has to be a std::string for + to join them;
    // the same holds for the echo below.
    script += r.line + std::string("\n");
    before += "> " + std::string(r.line) + "\n" + r.reply + "\n";
  }
  // Counts from its construction onwards, so it has to stand before the first simulate call whose
  // effect it measures.
  StatDelta c;
  EXPECT_EQ(simulate(script), kGreeting + before);
  EXPECT_EQ(after_login(script), before);
  // Sixteen rows run twice, once without and once with a login, make 32. Adding a row raises this
  // number by two.
  EXPECT_EQ(c.delta(ST_WRITE_REFUSED), 32);
}

TEST_F(SimTest, BeforeLogin) {
  const std::string refused = "530 Please login with USER and PASS.\n";
  std::string script, want = kGreeting;
  // Known verbs and the unknown XYZABCD get the same 530, so the reply does not tell a client that
  // has not logged in which commands exist.
  for (const char *cmd :
       {"LIST", "PWD", "CWD /", "TYPE I", "PASV", "ABOR", "RETR x", "STAT", "XYZABCD"}) {
    script += cmd + std::string("\n");
    want += "> " + std::string(cmd) + "\n" + refused;
  }
  EXPECT_EQ(simulate(script), want);
  // These verbs need no login. The NOOP behind QUIT leaves neither echo nor reply, because the
  // session has ended. A verb of seven letters is turned away with 530 like others, while one of
  // eight gets 500 and no echo line at all.
  check(
      {
          {"answered before login",
           "SYST\nNOOP\nOPTS UTF8 ON\nACCT x\nAUTH TLS\nPBSZ 0\nPROT P\nCCC\nQUIT\nNOOP\n",
           "> SYST\n215 UNIX Type: L8\n> NOOP\n200 NOOP ok.\n"
           "> OPTS UTF8 ON\n200 Always in UTF8 mode.\n> ACCT x\n202 ACCT not needed.\n"
           "> AUTH TLS\n502 AUTH not implemented (no TLS in this build).\n"
           "> PBSZ 0\n502 PBSZ not implemented (no TLS in this build).\n"
           "> PROT P\n502 PROT not implemented (no TLS in this build).\n"
           "> CCC\n502 CCC not implemented (no TLS in this build).\n"
           "> QUIT\n221 Goodbye.\n"},
          {"verb of eight letters is unknown unlogged", "ABCDEFGH\nABCDEFG x\n",
           "500 Unknown command.\n> ABCDEFG x\n" + refused},
      },
      false);
}

TEST_F(SimTest, FixedMultiLineReplies) {
  // The star behind each MLST fact marks it as selected by default. The list has to agree with the
  // facts that the listing tests expect when no OPTS MLST was sent.
  const std::string feat =
      "211-Features:\n EPSV\n MDTM\n MLST type*;size*;modify*;perm*;unique*;\n PASV\n"
      " REST STREAM\n SIZE\n TVFS\n UTF8\n211 End\n";
  const std::string help =
      "214-The following commands are recognized:\n"
      " ABOR ACCT ALLO CDUP CWD  EPRT EPSV FEAT HELP LIST MDTM MLSD MLST MODE NLST NOOP\n"
      " OPTS PASS PASV PORT PWD  QUIT REST RETR SIZE STAT STRU SYST TYPE USER XCUP XCWD XPWD\n"
      "214 Help OK. This server is read-only.\n";
  // An argument to HELP is ignored and the full list comes back.
  EXPECT_EQ(simulate("FEAT\nhelp me\n"), kGreeting + "> FEAT\n" + feat + "> help me\n" + help);
  // OPTS MLST narrows the facts of later listings, yet FEAT goes on showing the five facts with
  // their stars.
  check({{"FEAT ignores OPTS MLST", "OPTS MLST size;\nFEAT\n",
          "> OPTS MLST size;\n200 MLST OPTS size;\n> FEAT\n" + feat}});
}

// The simulator has no TLS transport: with the option on, the TLS verbs are
// refused as such, FEAT offers none of them, and tls=required refuses the
// login it can never protect.
TEST_F(SimTest, TlsOptionOverTheSimulator) {
  // A build without TLS must refuse the option and say why. The rest of the test is then skipped,
  // since GTEST_SKIP returns from it.
  if (!tw_tls_built) {
    EXPECT_NE(vidave_set_option("tls", "on"), 0);
    EXPECT_STREQ(vidave_last_error(), "tls: off (this build has no TLS)");
    GTEST_SKIP() << "this build has no TLS";
  }
  // Taken while the option still has its starting value, as the reference for the two comparisons
  // further down.
  const std::string clear = simulate("FEAT\nAUTH TLS\n");
  ASSERT_EQ(vidave_set_option("tls", "on"), 0);
  // Cutting the reference at "> AUTH" leaves the greeting and the FEAT reply. Equality means that
  // switching the option on adds no TLS line to FEAT on a connection that cannot offer it.
  EXPECT_EQ(simulate("FEAT\n"), clear.substr(0, clear.find("> AUTH")));
  check({{"refused truthfully", "AUTH TLS\nPBSZ 0\nPROT P\nCCC\n",
          "> AUTH TLS\n502 AUTH not implemented (this connection has no TLS).\n"
          "> PBSZ 0\n502 PBSZ not implemented (this connection has no TLS).\n"
          "> PROT P\n502 PROT not implemented (this connection has no TLS).\n"
          "> CCC\n502 CCC not implemented (this connection has no TLS).\n"}});
  ASSERT_EQ(vidave_set_option("tls", "required"), 0);
  // Login is off here because after_login could never find its 230 line. USER and PASS are both
  // refused, and the password is still masked in the echo.
  check({{"required", "USER anonymous\nPASS x\n",
          "> USER anonymous\n530 This server requires TLS: use AUTH TLS before USER and PASS.\n"
          "> PASS ***\n530 This server requires TLS: use AUTH TLS before USER and PASS.\n"}},
        false);
  // Switching back must restore the first transcript in full, including the wording of the AUTH
  // reply.
  ASSERT_EQ(vidave_set_option("tls", "off"), 0);
  EXPECT_EQ(simulate("FEAT\nAUTH TLS\n"), clear);
}

// ----- Login ---------------------------------------------------------------------

TEST_F(SimTest, UserNames) {
  // The longest accepted name and one byte more. A name that is too long gets the same 501 as a
  // missing one, and "USER " with nothing behind the space also counts as missing.
  const std::string n128(128, 'u'), n129(129, 'u');
  check(
      {
          {"128 bytes", "USER " + n128 + "\n",
           "> USER " + n128 + "\n331 Please specify the password.\n"},
          {"129 bytes", "USER " + n129 + "\n", "> USER " + n129 + "\n501 USER needs a name.\n"},
          {"no name", "USER\nUSER \n",
           "> USER\n501 USER needs a name.\n> USER \n501 USER needs a name.\n"},
          {"PASS first", "PASS x\n", "> PASS ***\n503 Login with USER first.\n"},
      },
      false);
}

TEST_F(SimTest, AnonymousLogin) {
  // A password may have 256 bytes. One of 257 is answered as a wrong password rather than a syntax
  // error, and it is counted as a failed login below.
  const std::string p256(256, 'p'), p257(257, 'p');
  StatDelta c;
  check(
      {
          {"any case, empty password", "user FTP\nPASS\nPWD\n",
           "> user FTP\n331 Please specify the password.\n> PASS ***\n" + std::string(kLoggedIn) +
               "> PWD\n257 \"/\" is the current directory\n"},
          {"256-byte password", "USER anonymous\nPASS " + p256 + "\n",
           "> USER anonymous\n331 Please specify the password.\n> PASS ***\n" +
               std::string(kLoggedIn)},
          {"257-byte password", "USER anonymous\nPASS " + p257 + "\n",
           "> USER anonymous\n331 Please specify the password.\n> PASS ***\n530 Login "
           "incorrect.\n"},
      },
      false);
  // Read before the next check call, whose own anonymous login would raise the count to three.
  EXPECT_EQ(c.delta(ST_LOGIN_OK), 2);
  EXPECT_EQ(c.delta(ST_LOGIN_FAILED), 1);
  // Once logged in, ftp and ANONYMOUS both mean the user already there and get 230, while a
  // different name gets 530. A further PASS changes nothing.
  check({{"after login", "USER ftp\nUSER ANONYMOUS\nUSER bob\nPASS x\nACCT\n",
          "> USER ftp\n230 Already logged in.\n> USER ANONYMOUS\n230 Already logged in.\n"
          "> USER bob\n530 Cannot change user.\n> PASS ***\n230 Already logged in.\n"
          "> ACCT\n202 ACCT not needed.\n"}});
  ASSERT_EQ(vidave_set_option("anonymous", "off"), 0);
  // Only the 530 is looked for, so the wording of the other replies may change without breaking
  // this line.
  EXPECT_NE(simulate("USER anonymous\nPASS x\n").find("530 Login incorrect.\n"), std::string::npos);
}

TEST_F(SimTest, DeclaredUsers) {
  ASSERT_EQ(vidave_add_user("bob", "secret"), 0);
  StatDelta c;
  // A failed PASS uses up the USER before it, so "PASS again" gets 503 and is not counted. The
  // unknown name nobody gets the same 331 and 530 as bob. The failures are thus bob, nobody and
  // bob; the third one brings 421 in place of 530 and closes the session before NOOP is read.
  std::string t = simulate(
      "USER bob\nPASS wrong\nPASS again\nUSER nobody\nPASS secret\nUSER bob\nPASS wrong\n"
      "NOOP\n");
  EXPECT_EQ(
      t, kGreeting +
             "> USER bob\n331 Please specify the password.\n> PASS ***\n530 Login incorrect.\n"
             "> PASS ***\n503 Login with USER first.\n"
             "> USER nobody\n331 Please specify the password.\n> PASS ***\n530 Login incorrect.\n"
             "> USER bob\n331 Please specify the password.\n> PASS ***\n"
             "421 Too many failed logins; closing.\n");
  EXPECT_EQ(c.delta(ST_LOGIN_FAILED), 3);
  EXPECT_EQ(c.delta(ST_LOGIN_OK), 0);

  // A second USER before PASS replaces the first, so the session belongs to bob. Declared names
  // are compared with case: "bob" is the current user, "Bob" is somebody else and gets 530.
  t = simulate("USER someone\nUSER bob\nPASS secret\nUSER bob\nUSER Bob\nSTAT\n");
  EXPECT_EQ(t.substr(t.find("> PASS")),
            "> PASS ***\n230 Login successful (read-only).\n> USER bob\n230 Already logged in.\n"
            "> USER Bob\n530 Cannot change user.\n> STAT\n211-FTP server status:\n"
            " Connected to 127.0.0.1\n Logged in as bob\n TYPE: BINARY\n Read-only server\n"
            "211 End of status\n");
  EXPECT_EQ(c.delta(ST_LOGIN_OK), 1);

  // With a limit of one, the first wrong password already closes the session, and NOOP gets no
  // answer.
  ASSERT_EQ(vidave_set_option("max_login_failures", "1"), 0);
  EXPECT_EQ(simulate("USER bob\nPASS x\nNOOP\n"),
            kGreeting +
                "> USER bob\n331 Please specify the password.\n> PASS ***\n"
                "421 Too many failed logins; closing.\n");
}

// ----- Commands that only touch the session state --------------------------------

TEST_F(SimTest, SessionState) {
  // A line that starts with a space counts as empty, and trailing spaces are not trimmed, so "TYPE
  // I " is refused. REST takes digits only, up to 9223372036854775807, the largest signed 64-bit
  // value. OPTS MLST ignores case, drops unknown names and answers in the server's own order:
  // "size;Type;bogus;" gives "type;size;". With no known name it selects no facts. ABOR discards a
  // waiting passive set-up, so the LIST after it gets 425.
  check({
      {"empty lines", "\n NOOP\n", "> \n500 Empty command.\n>  NOOP\n500 Empty command.\n"},
      {"unknown", "XYZ\nABCDEFG\n",
       "> XYZ\n502 Command not implemented.\n> ABCDEFG\n502 Command not implemented.\n"},
      {"simple", "SYST\nNOOP anything\nALLO 100\n",
       "> SYST\n215 UNIX Type: L8\n> NOOP anything\n200 NOOP ok.\n"
       "> ALLO 100\n202 No storage allocation necessary.\n"},
      {"QUIT ends the session", "QUIT\nNOOP\n", "> QUIT\n221 Goodbye.\n"},
      {"TLS", "auth tls\n", "> auth tls\n502 AUTH not implemented (no TLS in this build).\n"},
      {"TYPE accepted", "TYPE a n\nTYPE l 8\nTYPE A\nTYPE i\n",
       "> TYPE a n\n200 Switching to ASCII mode.\n> TYPE l 8\n200 Switching to Binary mode.\n"
       "> TYPE A\n200 Switching to ASCII mode.\n> TYPE i\n200 Switching to Binary mode.\n"},
      {"TYPE refused", "TYPE E\nTYPE A T\nTYPE\nTYPE I \n",
       "> TYPE E\n504 Type not supported.\n> TYPE A T\n504 Type not supported.\n"
       "> TYPE\n504 Type not supported.\n> TYPE I \n504 Type not supported.\n"},
      {"MODE and STRU", "MODE s\nMODE B\nSTRU f\nSTRU R\n",
       "> MODE s\n200 Mode set to S.\n> MODE B\n504 Only MODE S is supported.\n"
       "> STRU f\n200 Structure set to F.\n> STRU R\n504 Only STRU F is supported.\n"},
      {"REST accepted", "REST 0\nREST 9223372036854775807\n",
       "> REST 0\n350 Restart position accepted (0).\n"
       "> REST 9223372036854775807\n350 Restart position accepted (9223372036854775807).\n"},
      {"REST refused", "REST 12345678901234567890\nREST -1\nREST +1\nREST 1 2\nREST\n",
       "> REST 12345678901234567890\n501 REST needs a decimal offset.\n"
       "> REST -1\n501 REST needs a decimal offset.\n> REST +1\n501 REST needs a decimal offset.\n"
       "> REST 1 2\n501 REST needs a decimal offset.\n> REST\n501 REST needs a decimal offset.\n"},
      {"OPTS UTF8", "OPTS UTF8 ON\nOPTS utf8 off\nOPTS UTF8\nOPTS UTF8 maybe\n",
       "> OPTS UTF8 ON\n200 Always in UTF8 mode.\n> OPTS utf8 off\n200 Always in UTF8 mode.\n"
       "> OPTS UTF8\n200 Always in UTF8 mode.\n> OPTS UTF8 maybe\n501 OPTS UTF8: ON or OFF.\n"},
      {"OPTS unknown", "OPTS\nOPTS UTF8X ON\nOPTS FOO\n",
       "> OPTS\n501 Option not understood.\n> OPTS UTF8X ON\n501 Option not understood.\n"
       "> OPTS FOO\n501 Option not understood.\n"},
      {"OPTS MLST",
       "OPTS MLST size;Type;bogus;\nOPTS mlst unique;perm;modify;size;type\nOPTS MLST\n"
       "OPTS MLST  type;;\n",
       "> OPTS MLST size;Type;bogus;\n200 MLST OPTS type;size;\n"
       "> OPTS mlst unique;perm;modify;size;type\n200 MLST OPTS type;size;modify;perm;unique;\n"
       "> OPTS MLST\n200 MLST OPTS \n> OPTS MLST  type;;\n200 MLST OPTS \n"},
      {"ABOR without a transfer drops the set-up", "PASV\nABOR\nLIST\n",
       "> PASV\n227 Entering Passive Mode (127,0,0,1,195,80).\n> ABOR\n225 No transfer to abort.\n"
       "> LIST\n425 Use PASV or EPSV first.\n"},
  });
}

// ----- Navigation and file facts -------------------------------------------------

TEST_F(SimTest, Navigation) {
  const std::string changed = "250 Directory successfully changed.\n";
  // Takes the path as the reply must show it: a row whose folder holds a quote passes it already
  // doubled.
  auto pwd = [](const std::string &p) {
    return "> PWD\n257 \"" + p + "\" is the current directory\n";
  };
  // Paths are virtual. Going up from / succeeds and stays there, and a folder reached through a
  // link keeps the link's name, /music/sub-link, rather than its target's. A failed CWD leaves the
  // current folder alone, which the PWD behind it shows.
  check({
      {"start at /", "PWD\nXPWD\n", pwd("/") + "> XPWD\n257 \"/\" is the current directory\n"},
      {"into a root", "CWD music\nPWD\n", "> CWD music\n" + changed + pwd("/music")},
      {"normalised", "CWD music/./sub//../sub\nPWD\n",
       "> CWD music/./sub//../sub\n" + changed + pwd("/music/sub")},
      {"relative", "CWD /music\nXCWD sub\nXCUP\nPWD\n",
       "> CWD /music\n" + changed + "> XCWD sub\n" + changed + "> XCUP\n" + changed +
           pwd("/music")},
      {"CDUP at the top", "CDUP\nPWD\nCWD ../../..\nPWD\n",
       "> CDUP\n" + changed + pwd("/") + "> CWD ../../..\n" + changed + pwd("/")},
      {"CDUP ignores its argument", "CWD music/sub\nCDUP /elsewhere\nPWD\n",
       "> CWD music/sub\n" + changed + "> CDUP /elsewhere\n" + changed + pwd("/music")},
      {"quote doubled", "CWD music/dq\"dir\nPWD\n",
       "> CWD music/dq\"dir\n" + changed + pwd("/music/dq\"\"dir")},
      {"no path", "CWD\nXCWD\n", "> CWD\n501 CWD needs a path.\n> XCWD\n501 CWD needs a path.\n"},
      {"into a file", "CWD song.mp3\nCWD music/a.txt\n",
       "> CWD song.mp3\n550 Not a directory.\n> CWD music/a.txt\n550 Not a directory.\n"},
      {"failure keeps the folder", "CWD music\nCWD nosuch\nPWD\n",
       "> CWD music\n" + changed + "> CWD nosuch\n550 No such file or directory.\n" +
           pwd("/music")},
      {"link inside the root", "CWD music/sub-link\nPWD\n",
       "> CWD music/sub-link\n" + changed + pwd("/music/sub-link")},
  });
}

TEST_F(SimTest, RefusedPathsAreCounted) {
  StatDelta c;
  // The literal is split behind \x01 because a hex escape takes every hex digit that follows:
  // "\x01b" would be the single byte 0x1b. The link out of the root gets the reply of a missing
  // file, so only the counter tells the two apart.
  check({
      {"control byte",
       "CWD music/a\x01"
       "b\n",
       "> CWD music/a\x01"
       "b\n550 control or reserved byte in path\n"},
      {"link out of the root", "CWD music/out-link\n",
       "> CWD music/out-link\n550 No such file or directory.\n"},
  });
  EXPECT_EQ(c.delta(ST_PATH_REFUSED), 2);
  check({{"missing", "CWD music/nosuch\nSIZE nosuch\n",
          "> CWD music/nosuch\n550 No such file or directory.\n> SIZE nosuch\n550 No such file or "
          "directory.\n"}});
  // Still two: names that simply do not exist are not refusals.
  EXPECT_EQ(c.delta(ST_PATH_REFUSED), 2);
}

TEST_F(SimTest, FileFacts) {
  // SIZE and MDTM follow a link inside the root, so file-link reports the 6 bytes of its target.
  // MDTM also answers for a real folder, SIZE does not, and both refuse the virtual /. The size of
  // lines.txt stays 6 in ASCII mode, as stored on disk.
  check({
      {"sizes", "SIZE song.mp3\nSIZE music/empty\nSIZE music/file-link\n",
       "> SIZE song.mp3\n213 1000\n> SIZE music/empty\n213 0\n> SIZE music/file-link\n213 6\n"},
      {"times", "MDTM music/sub/b.txt\nMDTM music/sub\nMDTM song.mp3\n",
       "> MDTM music/sub/b.txt\n213 " + std::string(kOldMdtm) + "\n> MDTM music/sub\n213 " +
           kOldMdtm + "\n> MDTM song.mp3\n213 " + kOldMdtm + "\n"},
      {"not files", "SIZE music\nSIZE /\nMDTM /\n",
       "> SIZE music\n550 Not a regular file.\n> SIZE /\n550 Not a regular file.\n"
       "> MDTM /\n550 Not a regular file.\n"},
      {"no argument", "SIZE\nMDTM\n",
       "> SIZE\n501 SIZE needs a file name.\n> MDTM\n501 MDTM needs a file name.\n"},
      {"TYPE does not change SIZE", "TYPE A\nSIZE music/lines.txt\n",
       "> TYPE A\n200 Switching to ASCII mode.\n> SIZE music/lines.txt\n213 6\n"},
  });
}

// ----- Data set-up ----------------------------------------------------------------

TEST_F(SimTest, PassiveSetUp) {
  // A PASV reply gives the port as two bytes: 195 * 256 + 80 = 50000. The simulator counts up from
  // there within a session. PORT after EPSV ALL gets 502 rather than 503 here, because active mode
  // is off by default and that is reported first.
  check({
      {"PASV ports count up", "PASV\npasv\n",
       "> PASV\n227 Entering Passive Mode (127,0,0,1,195,80).\n> pasv\n227 Entering Passive Mode "
       "(127,0,0,1,195,81).\n"},
      {"EPSV", "EPSV\nEPSV 1\n",
       "> EPSV\n229 Entering Extended Passive Mode (|||50000|)\n> EPSV 1\n229 Entering Extended "
       "Passive Mode (|||50001|)\n"},
      {"EPSV other protocol", "EPSV 2\nEPSV x\n",
       "> EPSV 2\n522 Network protocol not supported, use (1)\n> EPSV x\n522 Network protocol not "
       "supported, use (1)\n"},
      {"EPSV ALL", "EPSV all\nPASV\nPORT 127,0,0,1,4,0\nEPSV\n",
       "> EPSV all\n200 EPSV ALL ok.\n> PASV\n503 PASV refused after EPSV ALL.\n"
       "> PORT 127,0,0,1,4,0\n502 Active mode is disabled; use PASV or EPSV.\n"
       "> EPSV\n229 Entering Extended Passive Mode (|||50000|)\n"},
  });
  // An IPv6 client turns the protocol numbers round: 2 is accepted and 1 refused. The refused PASV
  // and EPSV 1 use up no port, so the two successful commands get 50000 and 50001.
  EXPECT_EQ(
      after_login("PASV\nEPSV\nEPSV 1\nEPSV 2\n", "::1"),
      "> PASV\n425 Use EPSV with IPv6.\n> EPSV\n229 Entering Extended Passive Mode (|||50000|)\n"
      "> EPSV 1\n522 Network protocol not supported, use (2)\n"
      "> EPSV 2\n229 Entering Extended Passive Mode (|||50001|)\n");
}

TEST_F(SimTest, PassiveAddressOption) {
  ASSERT_EQ(vidave_allow_cidr("192.168.0.0/16"), 0);
  EXPECT_EQ(after_login("PASV\n", "192.168.1.5"),
            "> PASV\n227 Entering Passive Mode (192,0,2,1,195,80).\n");
  ASSERT_EQ(vidave_set_option("pasv_address", "10.1.2.3"), 0);
  EXPECT_EQ(after_login("PASV\n", "192.168.1.5"),
            "> PASV\n227 Entering Passive Mode (10,1,2,3,195,80).\n");
  EXPECT_EQ(after_login("PASV\n"), "> PASV\n227 Entering Passive Mode (127,0,0,1,195,80).\n");
}

TEST_F(SimTest, ActiveSetUp) {
  const std::string bounce =
      "504 Refused: active address must be your own (FTP bounce protection).\n";
  // Active mode is off until the option below is set, so even well-formed arguments naming the
  // client's own address get 502.
  check({{"disabled", "PORT 127,0,0,1,4,0\nEPRT |1|127.0.0.1|1024|\n",
          "> PORT 127,0,0,1,4,0\n502 Active mode is disabled; use PASV or EPSV.\n"
          "> EPRT |1|127.0.0.1|1024|\n502 Active mode is disabled; use PASV or EPSV.\n"}});
  ASSERT_EQ(vidave_set_option("active", "1"), 0);
  StatDelta c;
  // An address other than the client's is refused, and so is a port below 1024: "4,0" is 4 * 256 =
  // 1024 and passes, "3,255" is 1023 and does not. Both cases get the bounce reply. A refused PORT
  // leaves an earlier PASV usable, while after EPSV ALL the active commands get 503.
  check({
      {"own address", "PORT 127,0,0,1,4,0\nEPRT |1|127.0.0.1|65535|\n",
       "> PORT 127,0,0,1,4,0\n200 PORT command successful.\n"
       "> EPRT |1|127.0.0.1|65535|\n200 EPRT command successful.\n"},
      {"bounce", "PORT 127,0,0,1,3,255\nPORT 10,0,0,1,4,0\nEPRT |1|127.0.0.2|2000|\n",
       "> PORT 127,0,0,1,3,255\n" + bounce + "> PORT 10,0,0,1,4,0\n" + bounce +
           "> EPRT |1|127.0.0.2|2000|\n" + bounce},
      {"syntax", "PORT 127,0,0,1,4\nEPRT |1|127.0.0.1|\nPORT\n",
       "> PORT 127,0,0,1,4\n501 Syntax error in PORT argument.\n"
       "> EPRT |1|127.0.0.1|\n501 Syntax error in EPRT argument.\n> PORT\n501 Syntax error in PORT "
       "argument.\n"},
      {"after EPSV ALL", "EPSV ALL\nPORT 127,0,0,1,4,0\nEPRT |1|127.0.0.1|1024|\n",
       "> EPSV ALL\n200 EPSV ALL ok.\n> PORT 127,0,0,1,4,0\n503 PORT refused after EPSV ALL.\n"
       "> EPRT |1|127.0.0.1|1024|\n503 EPRT refused after EPSV ALL.\n"},
      {"an active set-up serves a listing", "PORT 127,0,0,1,4,0\nNLST music/sub\n",
       "> PORT 127,0,0,1,4,0\n200 PORT command successful.\n> NLST music/sub\n"
       "150 Here comes the directory listing.\n[data 7 bytes]\nb.txt\n226 Directory send OK.\n"},
      {"a refused PORT keeps the passive set-up", "PASV\nPORT 10,0,0,1,4,0\nNLST music/sub\n",
       "> PASV\n227 Entering Passive Mode (127,0,0,1,195,80).\n> PORT 10,0,0,1,4,0\n" + bounce +
           "> NLST music/sub\n150 Here comes the directory listing.\n[data 7 bytes]\nb.txt\n"
           "226 Directory send OK.\n"},
  });
  // Three refusals come from the bounce row and one from the row that keeps its passive set-up.
  // Syntax errors and the 503 replies are not counted.
  EXPECT_EQ(c.delta(ST_BOUNCE_REFUSED), 4);
  EXPECT_EQ(after_login("EPRT |2|::1|2121|\n", "::1"),
            "> EPRT |2|::1|2121|\n200 EPRT command successful.\n");
}

// ----- Downloads ------------------------------------------------------------------

TEST_F(SimTest, Downloads) {
  const std::string pasv = "> PASV\n227 Entering Passive Mode (127,0,0,1,195,80).\n";
  // The second PASV of a session gets the next port, 50001, so a row with two transfers needs both
  // strings.
  const std::string pasv2 = "> PASV\n227 Entering Passive Mode (127,0,0,1,195,81).\n";
  // Unlike data_block, this counts the bytes just as they are: a download has no line ends
  // translated, and the transcript shows a hash in place of the contents.
  auto block = [](const std::string &bytes) {
    return "[data " + std::to_string(bytes.size()) + " bytes fnv1a64=" + fnv_hex(bytes) + "]\n";
  };
  // The size is that of the whole file even after REST; the data line tells how much was really
  // sent.
  const std::string opening_a = "150 Opening BINARY mode data connection for a.txt (6 bytes).\n";
  const std::string done = "226 Transfer complete.\n";
  StatDelta c;
  check({
      {"whole file", "PASV\nRETR music/a.txt\n",
       pasv + "> RETR music/a.txt\n" + opening_a + block("hello\n") + done},
      {"from an offset", "REST 2\nPASV\nRETR music/a.txt\n",
       "> REST 2\n350 Restart position accepted (2).\n" + pasv + "> RETR music/a.txt\n" +
           opening_a + block("llo\n") + done},
      {"offset at the end", "REST 6\nPASV\nRETR music/a.txt\n",
       "> REST 6\n350 Restart position accepted (6).\n" + pasv + "> RETR music/a.txt\n" +
           opening_a + "[data 0 bytes fnv1a64=cbf29ce484222325]\n" + done},
  });
  EXPECT_EQ(c.delta(ST_FILES_SENT), 3);
  // 6 bytes for the whole file, 4 from offset 2 and none from offset 6. The empty transfer still
  // counts as a file sent above.
  EXPECT_EQ(c.delta(ST_BYTES_SENT), 10);
  // A RETR uses up both the passive set-up and the REST offset even when it fails. After REST 7 on
  // a 6-byte file, the second RETR therefore gets 425; after REST 3 and a missing file, the next
  // download starts at byte 0. The FIFO is answered like a missing name, and a link is announced
  // under its own name.
  check({
      {"offset past the end", "REST 7\nPASV\nRETR music/a.txt\nRETR music/a.txt\n",
       "> REST 7\n350 Restart position accepted (7).\n" + pasv +
           "> RETR music/a.txt\n554 Restart offset 7 is past the end of the file (6 bytes).\n"
           "> RETR music/a.txt\n425 Use PASV or EPSV first.\n"},
      {"a failed RETR uses the offset up", "REST 3\nRETR music/nosuch\nPASV\nRETR music/a.txt\n",
       "> REST 3\n350 Restart position accepted (3).\n> RETR music/nosuch\n550 No such file or "
       "directory.\n" +
           pasv + "> RETR music/a.txt\n" + opening_a + block("hello\n") + done},
      {"folder", "PASV\nRETR music/sub\nRETR music/a.txt\n",
       pasv + "> RETR music/sub\n550 Not a regular file.\n> RETR music/a.txt\n425 Use PASV or EPSV "
              "first.\n"},
      {"no name", "PASV\nRETR\nRETR music/a.txt\n",
       pasv + "> RETR\n501 RETR needs a file name.\n> RETR music/a.txt\n425 Use PASV or EPSV "
              "first.\n"},
      {"no set-up", "RETR music/a.txt\n", "> RETR music/a.txt\n425 Use PASV or EPSV first.\n"},
      {"FIFO", "PASV\nRETR music/fifo\n",
       pasv + "> RETR music/fifo\n550 No such file or directory.\n"},
      {"single-file root, TYPE A sends bytes unchanged",
       "TYPE A\nPASV\nRETR /song.mp3\nPASV\nRETR music/lines.txt\n",
       "> TYPE A\n200 Switching to ASCII mode.\n" + pasv +
           "> RETR /song.mp3\n150 Opening BINARY mode data connection for song.mp3 (1000 "
           "bytes).\n" +
           block(read_file(tree.song)) + done + pasv2 +
           "> RETR music/lines.txt\n150 Opening BINARY mode data connection for lines.txt (6 "
           "bytes).\n" +
           block("a\nb\r\nc") + done},
      {"through a link", "CWD music\nPASV\nRETR file-link\n",
       "> CWD music\n250 Directory successfully changed.\n" + pasv +
           "> RETR file-link\n150 Opening BINARY mode data connection for file-link (6 bytes).\n" +
           block("hello\n") + done},
  });
}

// ----- Listings ------------------------------------------------------------------

TEST_F(SimTest, Listings) {
  const std::string pasv = "> PASV\n227 Entering Passive Mode (127,0,0,1,195,80).\n";
  const std::string here = "150 Here comes the directory listing.\n";
  const std::string ok = "226 Directory send OK.\n";
  const std::string b_line = list_line(false, 4, "b.txt");
  // The facts end in a semicolon and one space parts them from the name. When no fact is selected
  // the space remains, so that line is " b.txt".
  const std::string b_facts = "type=file;size=4;modify=" + std::string(kOldMdtm) + ";perm=r;" +
                              unique_of(sub + "/b.txt") + " b.txt\n";
  StatDelta c;
  // The "total" line counts units of 1024 bytes, rounded up per entry, so the 4-byte b.txt gives
  // 1. Only LIST has that line; an empty folder sends 0 bytes with NLST and MLSD but 9 with LIST.
  // Leading options such as -la are dropped, and NLST of a file returns the argument as typed,
  // double slash included.
  check({
      {"LIST of a folder", "PASV\nLIST music/sub\n",
       pasv + "> LIST music/sub\n" + here + data_block("total 1\n" + b_line) + ok},
      {"NLST of a folder", "PASV\nNLST music/sub\n",
       pasv + "> NLST music/sub\n" + here + data_block("b.txt\n") + ok},
      {"MLSD of a folder", "PASV\nMLSD music/sub\n",
       pasv + "> MLSD music/sub\n" + here + data_block(b_facts) + ok},
      {"empty folder, LIST", "PASV\nLIST music/empty-dir\n",
       pasv + "> LIST music/empty-dir\n" + here + "[data 9 bytes]\ntotal 0\n" + ok},
      {"empty folder, NLST", "PASV\nNLST music/empty-dir\n",
       pasv + "> NLST music/empty-dir\n" + here + "[data 0 bytes]\n" + ok},
      {"empty folder, MLSD", "PASV\nMLSD music/empty-dir\n",
       pasv + "> MLSD music/empty-dir\n" + here + "[data 0 bytes]\n" + ok},
      {"LIST options", "CWD music/sub\nPASV\nLIST -la\n",
       "> CWD music/sub\n250 Directory successfully changed.\n" + pasv + "> LIST -la\n" + here +
           data_block("total 1\n" + b_line) + ok},
      {"NLST options before a name", "CWD music\nPASV\nNLST -l  sub\n",
       "> CWD music\n250 Directory successfully changed.\n" + pasv + "> NLST -l  sub\n" + here +
           data_block("b.txt\n") + ok},
      {"LIST of a file", "PASV\nLIST music/a.txt\n",
       pasv + "> LIST music/a.txt\n" + here +
           data_block("total 1\n" + list_line(false, 6, "a.txt")) + ok},
      {"NLST of a file echoes the argument", "PASV\nNLST -a music//a.txt\n",
       pasv + "> NLST -a music//a.txt\n" + here + data_block("music//a.txt\n") + ok},
      {"OPTS MLST selects the facts", "OPTS MLST size;\nPASV\nMLSD music/sub\n",
       "> OPTS MLST size;\n200 MLST OPTS size;\n" + pasv + "> MLSD music/sub\n" + here +
           data_block("size=4; b.txt\n") + ok},
      {"no facts at all", "OPTS MLST\nPASV\nMLSD music/sub\n",
       "> OPTS MLST\n200 MLST OPTS \n" + pasv + "> MLSD music/sub\n" + here +
           data_block(" b.txt\n") + ok},
  });
  // One for each of the twelve rows, the empty listings included.
  EXPECT_EQ(c.delta(ST_LISTINGS_SENT), 12);
  // The byte counter covers downloads only; listings leave it alone.
  EXPECT_EQ(c.delta(ST_BYTES_SENT), 0);
  // The path is checked before the data set-up, so LIST of a missing name gets 550 even without
  // PASV. MLSD takes no options and looks for an entry called "-l". A listing refused for its path
  // uses up the set-up, as the 425 behind it shows.
  check({
      {"no set-up", "LIST\nLIST nosuch\n",
       "> LIST\n425 Use PASV or EPSV first.\n> LIST nosuch\n550 No such file or directory.\n"},
      {"MLSD takes options as a name", "CWD music\nPASV\nMLSD -l\nLIST\n",
       "> CWD music\n250 Directory successfully changed.\n" + pasv +
           "> MLSD -l\n550 No such file or directory.\n> LIST\n425 Use PASV or EPSV first.\n"},
      {"MLSD of a file", "PASV\nMLSD music/a.txt\nLIST\n",
       pasv + "> MLSD music/a.txt\n501 MLSD needs a folder; use MLST for a file.\n> LIST\n425 Use "
              "PASV or EPSV first.\n"},
  });
  EXPECT_EQ(c.delta(ST_LISTINGS_SENT), 12);
}

// A LIST or NLST argument whose last segment holds "*", "?" or "[" and names
// nothing lists the entries of its folder that the pattern matches.
TEST_F(SimTest, PatternListings) {
  // This name is itself a valid pattern that would also match axb below. The pair shows whether an
  // existing name is preferred to its reading as a pattern.
  write_file(tree.music + "/a*b", "literal\n");
  write_file(tree.music + "/axb", "x\n");
  // Only this new file appears in a LIST line with a date; axb is only ever listed by name.
  set_mtime(tree.music + "/a*b", kOld);
  const std::string pasv = "> PASV\n227 Entering Passive Mode (127,0,0,1,195,80).\n";
  const std::string here = "150 Here comes the directory listing.\n";
  const std::string ok = "226 Directory send OK.\n";
  const std::string missing = "550 No such file or directory.\n";
  // One NLST of ARG after PASV, sending the names in TEXT.
  auto nlst = [&](const char *name, const std::string &arg, const std::string &text) {
    return Dialogue{name, "PASV\nNLST " + arg + "\n",
                    pasv + "> NLST " + arg + "\n" + here + data_block(text) + ok};
  };
  // One listing of ARG after PASV that gets the 550 of a missing name and
  // loses its data set-up.
  auto no_such = [&](const char *name, const std::string &verb, const std::string &arg) {
    // The NLST without an argument is there for its 425, which proves that the failed listing used
    // up the PASV.
    return Dialogue{
        name, "PASV\n" + verb + " " + arg + "\nNLST\n",
        pasv + "> " + verb + " " + arg + "\n" + missing + "> NLST\n425 Use PASV or EPSV first.\n"};
  };
  // A folder's own size depends on the file system, so it is measured instead of fixed.
  const long long sub_size = stat_of(sub).st_size;
  char sub_link[256];
  // The link's line carries the size and date of the folder it leads to, and shows the target as a
  // virtual path, not the host's.
  snprintf(sub_link, sizeof sub_link,
           "lrwxrwxrwx    1 ftp      ftp      %8lld %s sub-link -> /music/sub\n", sub_size,
           kOldList);
  // The matches are sub and sub-link, and both count with the size of sub, rounded up to 1024
  // bytes. A size of 4096 gives (4096 + 1023) / 1024 = 4 for each and "total 8".
  const std::string sub_total = "total " + std::to_string(2 * ((sub_size + 1023) / 1024)) + "\n";
  StatDelta c;
  // The argument is first tried as a plain name: "music/a*b" lists that one file, while
  // "music/a?b" finds a*b and axb. Names come back with the folder as typed in front, slash
  // included. A leading dot needs a literal dot in the pattern, and wildcards in an earlier
  // segment are not expanded. A pattern that matches nothing gets the same 550 as a missing name.
  check({
      nlst("a star, with the folder in front of each name", "music/*.txt",
           "music/a.txt\nmusic/h\xc3\xa9llo.txt\nmusic/lines.txt\n"),
      {"in the current folder, after options", "CWD music\nPASV\nNLST -a *.txt\n",
       "> CWD music\n250 Directory successfully changed.\n" + pasv + "> NLST -a *.txt\n" + here +
           data_block("a.txt\nh\xc3\xa9llo.txt\nlines.txt\n") + ok},
      nlst("a bracket range", "music/[a-e]*",
           "music/a*b\nmusic/a.txt\nmusic/axb\nmusic/dq\"dir\nmusic/empty\nmusic/empty-dir\n"),
      nlst("a negated set", "music/*[!t]",
           "music/a*b\nmusic/axb\nmusic/dq\"dir\nmusic/empty\nmusic/empty-dir\nmusic/file-link\n"
           "music/q\"uote\nmusic/sub\nmusic/sub-link\n"),
      {"LIST shows the matches in its own form", "PASV\nLIST music/sub*\n",
       pasv + "> LIST music/sub*\n" + here +
           data_block(sub_total + list_line(true, sub_size, "sub") + sub_link) + ok},
      nlst("links out of the root, dangling ones and FIFOs never match", "/music/*-link",
           "/music/file-link\n/music/sub-link\n"),
      nlst("a pattern below a link inside the root", "music/sub-link/?.txt",
           "music/sub-link/b.txt\n"),
      no_such("a pattern below a link out of the root", "NLST", "music/out-link/*"),
      no_such("a pattern below a link to a sibling folder", "LIST", "music/sib-link/*"),
      nlst("a name holding a star lists itself", "music/a*b", "music/a*b\n"),
      {"LIST of a name holding a star lists itself", "PASV\nLIST music/a*b\n",
       pasv + "> LIST music/a*b\n" + here + data_block("total 1\n" + list_line(false, 8, "a*b")) +
           ok},
      nlst("that name is also an ordinary match", "music/a?b", "music/a*b\nmusic/axb\n"),
      nlst("a leading dot is matched explicitly", "music/.h*", "music/.hidden\n"),
      no_such("a star does not match a leading dot", "NLST", "music/*hidden"),
      no_such("nor do a question mark and a set", "LIST", "music/[.?]hidden"),
      no_such("no match", "NLST", "music/*.mp4"),
      no_such("a missing folder", "NLST", "nosuch/*"),
      no_such("a file as the folder", "LIST", "music/a.txt/*"),
      no_such("only the last segment is a pattern", "NLST", "music/s*/b.txt"),
      nlst("the roots", "/*.mp3", "/song.mp3\n"),
      no_such("MLSD names a path", "MLSD", "music/*.txt"),
  });
  // Twelve rows send a listing; the others end in 550 and do not count.
  EXPECT_EQ(c.delta(ST_LISTINGS_SENT), 12);
  // Only the two folders that lie out of the root are refusals.
  EXPECT_EQ(c.delta(ST_PATH_REFUSED), 2);
  // STAT with an argument lists over the control connection but does not expand patterns.
  EXPECT_EQ(after_login("STAT music/*.txt\n"), "> STAT music/*.txt\n" + missing);
}

TEST_F(SimTest, ListingOfTheRoots) {
  struct stat m = stat_of(tree.music);
  long long m_blocks = (m.st_size + 1023) / 1024;
  // The folder's blocks are computed from its measured size, and the added 1 is song.mp3, whose
  // 1000 bytes round up to one unit.
  std::string text = "total " + std::to_string(m_blocks + 1) + "\n" +
                     list_line(true, m.st_size, "music") + list_line(false, 1000, "song.mp3");
  EXPECT_EQ(after_login("PASV\nLIST\n"),
            "> PASV\n227 Entering Passive Mode (127,0,0,1,195,80).\n> LIST\n"
            "150 Here comes the directory listing.\n" +
                data_block(text) + "226 Directory send OK.\n");
}

TEST_F(SimTest, ControlConnectionListings) {
  // Ends without the space and name, because MLST adds the full virtual path where MLSD gives the
  // bare name.
  const std::string a_facts = "type=file;size=6;modify=" + std::string(kOldMdtm) + ";perm=r;" +
                              unique_of(tree.music + "/a.txt");
  const std::string status_anon =
      "211-FTP server status:\n Connected to 127.0.0.1\n Logged in as anonymous\n TYPE: %s\n"
      " Read-only server\n211 End of status\n";
  auto status = [&](const char *type) {
    // Works on a copy, so that the template keeps its %s for the next call.
    std::string s = status_anon;
    s.replace(s.find("%s"), 2, type);
    return s;
  };
  // Inside a reply on the control connection each listing line is indented by one space, and no
  // "total" line is sent.
  const std::string stat_sub =
      "213-Status follows:\n " + list_line(false, 4, "b.txt") + "213 End of status\n";
  // The virtual root has no inode, hence unique=0g0, size 0 and the frozen clock as its time. With
  // no facts selected, two spaces precede the path: the reply's indent and the separator. MLST,
  // STAT and SIZE use no data connection, so a PASV sent before them still serves the NLST at the
  // end.
  check({
      {"MLST of a file", "MLST music/a.txt\n",
       "> MLST music/a.txt\n250-Listing /music/a.txt\n " + a_facts + " /music/a.txt\n250 End\n"},
      {"MLST of the root", "MLST /\nMLST\n",
       "> MLST /\n250-Listing /\n type=dir;sizd=0;modify=20231114221320;perm=el;unique=0g0; /\n250 "
       "End\n"
       "> MLST\n250-Listing /\n type=dir;sizd=0;modify=20231114221320;perm=el;unique=0g0; /\n250 "
       "End\n"},
      {"MLST with no facts", "OPTS MLST\nMLST music/a.txt\n",
       "> OPTS MLST\n200 MLST OPTS \n> MLST music/a.txt\n250-Listing /music/a.txt\n  "
       "/music/a.txt\n250 End\n"},
      {"MLST missing", "MLST music/nosuch\n",
       "> MLST music/nosuch\n550 No such file or directory.\n"},
      {"STAT status", "STAT\nTYPE A\nSTAT\n",
       "> STAT\n" + status("BINARY") + "> TYPE A\n200 Switching to ASCII mode.\n> STAT\n" +
           status("ASCII")},
      {"STAT of a folder", "STAT music/sub\n", "> STAT music/sub\n" + stat_sub},
      {"STAT with options only", "CWD music/sub\nSTAT -la\n",
       "> CWD music/sub\n250 Directory successfully changed.\n> STAT -la\n" + stat_sub},
      {"STAT of a file", "STAT music/a.txt\n",
       "> STAT music/a.txt\n213-Status follows:\n " + list_line(false, 6, "a.txt") +
           "213 End of status\n"},
      {"STAT missing", "STAT nosuch\n", "> STAT nosuch\n550 No such file or directory.\n"},
      {"MLST and STAT keep the set-up", "PASV\nMLST /\nSTAT\nSIZE song.mp3\nNLST music/sub\n",
       "> PASV\n227 Entering Passive Mode (127,0,0,1,195,80).\n> MLST /\n250-Listing /\n"
       " type=dir;sizd=0;modify=20231114221320;perm=el;unique=0g0; /\n250 End\n> STAT\n" +
           status("BINARY") +
           "> SIZE song.mp3\n213 1000\n> NLST music/sub\n150 Here comes the directory listing.\n"
           "[data 7 bytes]\nb.txt\n226 Directory send OK.\n"},
  });
  // The status names an anonymous user so, whatever name was given.
  std::string t = simulate("USER FTP\nPASS x\nSTAT\n");
  EXPECT_NE(t.find(" Logged in as anonymous\n"), std::string::npos) << t;
}

// ----- Byte 0xFF, the Telnet IAC ---------------------------------------------------

// Every 0xFF of a name goes out doubled in replies on the control
// connection, where a lone one would start a Telnet command; the listing on
// the data connection and the host's listing line carry it once. The
// client's own doubled 0xFF is taken as one byte.
TEST_F(SimTest, ByteFFIsDoubledOnTheControlConnectionOnly) {
  // One 0xFF as stored in a file name, and the pair that stands for it on the control connection.
  const std::string ff = "\xff", ff2 = "\xff\xff";
  make_dir(tree.music + "/d" + ff);
  write_file(tree.music + "/d" + ff + "/f" + ff, "x");
  set_mtime(tree.music + "/d" + ff + "/f" + ff, kOld);
  const std::string facts = "type=file;size=1;modify=" + std::string(kOldMdtm) + ";perm=r;" +
                            unique_of(tree.music + "/d" + ff + "/f" + ff);
  // The script sends pairs, while the echo shows the single byte left after decoding. The final
  // SIZE sends four bytes, which decode to two, and so names a file that does not exist.
  EXPECT_EQ(after_login("CWD music/d" + ff2 + "\nPWD\nMLST f" + ff2 + "\nSTAT f" + ff2 +
                        "\nPASV\nRETR f" + ff2 + "\nPASV\nNLST\nSIZE f" + ff2 + ff2 + "\n"),
            "> CWD music/d" + ff + "\n250 Directory successfully changed.\n> PWD\n257 \"/music/d" +
                ff2 + "\" is the current directory\n> MLST f" + ff + "\n250-Listing /music/d" +
                ff2 + "/f" + ff2 + "\n " + facts + " /music/d" + ff2 + "/f" + ff2 +
                "\n250 End\n> STAT f" + ff + "\n213-Status follows:\n " +
                list_line(false, 1, "f" + ff2) + "213 End of status\n" +
                "> PASV\n227 Entering Passive Mode (127,0,0,1,195,80).\n> RETR f" + ff +
                "\n150 Opening BINARY mode data connection for f" + ff2 +
                " (1 bytes).\n[data 1 bytes fnv1a64=" + fnv_hex("x") +
                "]\n226 Transfer complete.\n> PASV\n227 Entering Passive Mode "
                "(127,0,0,1,195,81).\n> NLST\n150 Here comes the directory listing.\n" +
                data_block("f" + ff + "\n") + "226 Directory send OK.\n> SIZE f" + ff + ff +
                "\n550 No such file or directory.\n");
  // This call goes past the simulator to the listing line made for the host program, where no
  // doubling applies.
  const char *line = vidave_list_line("music", ("d" + ff + "/f" + ff).c_str(), VIDAVE_FORMAT_NAME);
  EXPECT_STREQ(line, ("f" + ff).c_str());
  // The status names the user as given, doubled the same way.
  ASSERT_EQ(vidave_add_user(("u" + ff).c_str(), "pw"), 0) << vidave_last_error();
  std::string t = simulate("USER u" + ff2 + "\nPASS pw\nSTAT\n");
  EXPECT_NE(t.find("\n Logged in as u" + ff2 + "\n"), std::string::npos) << t;
}

// The reply length limit cuts a long reply before a doubled 0xFF that does
// not fit whole, never between its two bytes.
TEST_F(SimTest, ReplyLimitKeepsEachDoubledFFWhole) {
  // Long enough for few nested folders to fill a reply, yet below the 255-byte limit that common
  // file systems put on a name.
  const std::string seg(250, '\xff');
  std::string host = tree.music, script = "CWD music\n", vpath = "/music";
  for (int i = 0; i < 9; i++) {
    host += "/" + seg;
    make_dir(host);
    // Each byte is sent doubled, 500 for a folder name of 250. Entering one folder at a time keeps
    // the command lines short although the path grows to more than 2000 bytes.
    script += "CWD " + std::string(2 * seg.size(), '\xff') + "\n";
    vpath += "/" + seg;
  }
  std::string t = after_login(script + "PWD\n");
  // Searches from the end because the echoes of the CWD commands come first; 6 is the length of ">
  // PWD\n".
  std::string reply = t.substr(t.rfind("> PWD\n") + 6);
  std::string full = "257 \"";
  // Builds the untruncated reply: slashes and letters once, every 0xFF twice.
  for (char c : vpath) full += c == '\xff' ? "\xff\xff" : std::string(1, c);
  // The whole reply would be longer than a reply line may be: it is cut
  // before the pair that would pass the limit.
  const size_t limit = SESS_REPLY_TEXT;
  // The test would prove nothing if the full reply fitted, so a larger limit needs more folders
  // above.
  ASSERT_GT(full.size(), limit);
  size_t cut = (limit - full.find('\xff')) % 2 == 0 ? limit : limit - 1;
  // Compared whole, but reported by length: the lines are kilobytes of 0xFF.
  EXPECT_TRUE(reply == full.substr(0, cut) + "\n")
      << "reply of " << reply.size() << " bytes, " << std::count(reply.begin(), reply.end(), '\xff')
      << " of them 0xFF; wanted " << cut + 1 << " bytes";
}

}  // namespace
