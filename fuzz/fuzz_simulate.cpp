// Feeds arbitrary scripts to the simulator against a small published tree
// and traps when a transcript breaks one of its promises: it stays within
// its size limit, it never shows a password given with PASS, and it never
// shows a byte of file content.
//
// Input: the script itself, LF-separated. A first line starting with '#'
// selects the session instead of being sent: '6' connects from ::1, 'r'
// from an allowed remote address, 'x' from a refused one, 'n' skips the
// automatic anonymous login. A line that is exactly "P" is sent as a PASS
// command carrying the secret.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tree.h"
#include "vidave_internal.h"

namespace {

const char kSecret[] = "zq9SeCrEtPw4";
const char kContent[] = "CoNtEnTmArK81";
const char kMarker[] = "[truncated]\n";

std::string g_root;

void remove_tree() { tree::remove_all(g_root); }

void put_file(const std::string &path, const std::string &body) {
  if (!tree::put_file(path, body)) __builtin_trap();
}

// A root "pub" with a few files full of the content marker, a folder and a
// link, published once for the life of the process.
void build_tree_once() {
  static bool built = false;
  if (built) return;
  built = true;
  std::string root = tree::make_temp_dir("vidave-fuzz");
  if (root.empty()) __builtin_trap();
  g_root = root;
  atexit(remove_tree);
  std::string marked;
  for (int i = 0; i < 300; i++) marked += kContent;
  put_file(root + "/a.txt", marked);
  put_file(root + "/empty", "");
  if (!tree::put_dir(root + "/sub")) __builtin_trap();
  put_file(root + "/sub/b.bin", std::string(kContent) + "\r\n" + kContent);
  if (!tree::put_link("sub", root + "/sub-link")) __builtin_trap();
  if (!tree::put_link("a.txt", root + "/file-link")) __builtin_trap();
  if (vidave_add_root("pub", root.c_str()) != 0) __builtin_trap();
  if (vidave_allow_cidr("10.0.0.0/8") != 0) __builtin_trap();
}

bool contains(const std::string &hay, const char *needle) {
  return hay.find(needle) != std::string::npos;
}

// The input as the session reads it: each line with its telnet commands
// taken out, so that a secret split by one is seen as the session joins it.
std::string as_read(const std::string &in) {
  std::string out;
  size_t start = 0;
  while (start <= in.size()) {
    size_t eol = in.find('\n', start);
    size_t end = eol == std::string::npos ? in.size() : eol;
    std::string line = in.substr(start, end - start);
    line.resize(static_cast<size_t>(tw_telnet_clean(&line[0], static_cast<int>(line.size()))));
    out += line;
    if (eol == std::string::npos) break;
    out += '\n';
    start = eol + 1;
  }
  return out;
}

// Turns the fuzz input into a script and a client address.
std::string make_script(const std::string &in, const char **client) {
  *client = nullptr;
  bool login = true;
  size_t start = 0;
  if (!in.empty() && in[0] == '#') {
    size_t eol = in.find('\n');
    std::string opts = in.substr(0, eol);
    if (contains(opts, "6")) *client = "::1";
    if (contains(opts, "r")) *client = "10.1.2.3";
    if (contains(opts, "x")) *client = "203.0.113.5";
    if (contains(opts, "n")) login = false;
    start = eol == std::string::npos ? in.size() : eol + 1;
  }
  std::string script;
  if (login) script = std::string("USER anonymous\nPASS ") + kSecret + "\n";
  while (start < in.size()) {
    size_t eol = in.find('\n', start);
    size_t end = eol == std::string::npos ? in.size() : eol;
    std::string line = in.substr(start, end - start);
    if (line == "P" || line == "P\r") line = std::string("PASS ") + kSecret;
    script += line;
    if (eol != std::string::npos) script += '\n';
    start = end + 1;
  }
  return script;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  build_tree_once();
  std::string in(reinterpret_cast<const char *>(data), size);
  for (char &c : in)
    if (c == '\0') c = '\n';  // the script is a C string
  const char *client;
  std::string script = make_script(in, &client);
  const char *t = vidave_simulate(script.c_str(), client);
  if (!t) __builtin_trap();
  std::string out = t;
  const size_t marker_len = sizeof kMarker - 1;
  if (out.size() > SIM_LIMIT + marker_len) __builtin_trap();
  if (out.size() > SIM_LIMIT && out.compare(out.size() - marker_len, marker_len, kMarker) != 0)
    __builtin_trap();
  const std::string read = as_read(in);
  if (contains(out, kSecret) && !contains(read, kSecret)) __builtin_trap();
  if (contains(out, kContent) && !contains(read, kContent)) __builtin_trap();
  return 0;
}
