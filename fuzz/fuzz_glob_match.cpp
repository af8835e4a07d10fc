// Name patterns: the input is a pattern and a name separated by a NUL byte,
// each at most one path segment long. The matcher must agree with a plain
// table-driven reference that first turns the pattern into elements (a run
// of any bytes, or a set of admitted bytes) and then fills the table of
// which pattern prefixes match which name prefixes. Its work per name stays
// within the bound that the matcher states.
#include <stdint.h>
#include <string.h>

#include <bitset>
#include <string>
#include <vector>

#include "vidave_internal.h"

namespace {

struct element {
  bool any_run;             // "*": any run of bytes
  std::bitset<256> admits;  // otherwise: the bytes this one-byte element admits
};

// The bracket expression that starts at P[at] ("["), as a set; the index
// past its "]" in *next, or false when no "]" closes it.
bool bracket(const std::string &p, size_t at, std::bitset<256> *set, size_t *next) {
  size_t i = at + 1;
  const bool negated = i < p.size() && (p[i] == '!' || p[i] == '^');
  if (negated) i++;
  std::bitset<256> s;
  for (bool first = true; first || (i < p.size() && p[i] != ']'); first = false) {
    if (i >= p.size()) return false;
    const unsigned lo = static_cast<unsigned char>(p[i]);
    if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
      for (unsigned c = lo; c <= static_cast<unsigned char>(p[i + 2]); c++) s.set(c);
      i += 3;
    } else {
      s.set(lo);
      i++;
    }
  }
  if (i >= p.size()) return false;
  *set = negated ? ~s : s;
  *next = i + 1;
  return true;
}

std::vector<element> elements(const std::string &p) {
  std::vector<element> out;
  for (size_t i = 0; i < p.size();) {
    element e{false, {}};
    size_t next = i + 1;
    if (p[i] == '*') {
      e.any_run = true;
    } else if (p[i] == '?') {
      e.admits.set();
    } else if (p[i] != '[' || !bracket(p, i, &e.admits, &next)) {
      e.admits.set(static_cast<unsigned char>(p[i]));
    }
    out.push_back(e);
    i = next;
  }
  return out;
}

bool reference(const std::string &p, const std::string &n) {
  if (!n.empty() && n[0] == '.' && (p.empty() || p[0] != '.')) return false;
  const std::vector<element> el = elements(p);
  // at[j]: the elements so far match the first j bytes of the name.
  std::vector<bool> at(n.size() + 1, false);
  at[0] = true;
  for (const element &e : el) {
    std::vector<bool> next(n.size() + 1, false);
    for (size_t j = 0; j <= n.size(); j++) {
      if (e.any_run)
        next[j] = at[j] || (j > 0 && next[j - 1]);
      else
        next[j] = j > 0 && at[j - 1] && e.admits.test(static_cast<unsigned char>(n[j - 1]));
    }
    at = next;
  }
  return at[n.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string all(reinterpret_cast<const char *>(data), size);
  const size_t nul = all.find('\0');
  std::string pattern = all.substr(0, nul);
  std::string name = nul == std::string::npos ? std::string() : all.substr(nul + 1);
  name = name.substr(0, name.find('\0'));
  if (pattern.size() > TW_SEG_MAX || name.size() > TW_SEG_MAX) return 0;
  tw_glob g;
  if (tw_glob_compile(&g, pattern.c_str()) != 0) __builtin_trap();
  const int got = tw_glob_test(&g, name.c_str());
  if (got != 0 && got != 1) __builtin_trap();
  // The work per name: one step per name byte and word of states, a word
  // per 64 bytes of pattern at most.
  if (g.steps > name.size() * (pattern.size() / 64 + 1)) __builtin_trap();
  if (tw_glob_match(pattern.c_str(), name.c_str()) != got) __builtin_trap();
  if ((got == 1) != reference(pattern, name)) __builtin_trap();
  // A name always matches itself when no byte of it is special, and "*"
  // matches every name without a leading dot.
  if (!tw_glob_is_pattern(name.c_str()) && tw_glob_match(name.c_str(), name.c_str()) != 1)
    __builtin_trap();
  if ((name.empty() || name[0] != '.') && tw_glob_match("*", name.c_str()) != 1) __builtin_trap();
  return 0;
}
