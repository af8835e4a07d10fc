// Archives: a virtual folder as one ZIP archive, planned in full before its
// first byte and then streamed.
//
// The plan walks the folder as the listings show it (the same entries,
// links followed by the same rules, the same caps) and fixes every entry's
// name, size and place, so that the archive's length is known in advance.
// Entries are stored without compression. A file's local header carries
// no CRC or sizes (general purpose bit 3); a data descriptor after its data
// gives them. An entry whose size needs 64 bits gets a ZIP64 extra field in
// its local header too, with zero sizes, so that readers that trust the
// local headers read its 64-bit data descriptor; offsets and counts beyond
// 32 and 16 bits go to the central directory's ZIP64 fields and a ZIP64
// end record. Times are UTC: the DOS time and an extended timestamp field.
//
// Streaming opens each file again through the virtual file system and
// checks that it still has its planned size; a file that differs, vanishes
// or fails to read ends the stream with a failure, so that a reader sees a
// broken transfer and never an archive whose content is silently wrong.
//
// Paths are resolved without counting a refusal in the FTP counters: an
// archive is asked for by a front end that counts its own refusals.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "vidave_internal.h"

// One entry of a plan: its relative name lives in the plan's names.
struct zip_entry {
  uint64_t size;    // files: the planned size; folders: 0
  uint64_t offset;  // of its local header, fixed once the walk is complete
  uint64_t dev;     // folders: of the folder entered (links followed)
  uint64_t ino;
  int64_t mtime;     // Unix seconds
  uint32_t name_at;  // where its name starts in the plan's names
  uint32_t parent;   // index of the folder entry that holds it; k_top: the folder archived
  uint32_t crc;      // files: CRC-32 of its data, set while streaming
  uint16_t name_len;
  uint16_t flags;  // ZE_*
};
static_assert(sizeof(zip_entry) == 56, "the per-entry cost the plan states");

namespace {

enum : uint16_t {
  ZE_DIR = 1,   // a folder: "name/" without data
  ZE_UTF8 = 2,  // the name is valid UTF-8
  ZE_SKIP = 4,  // left out: a folder already entered on its own path
};

constexpr uint32_t k_top = UINT32_MAX;    // parent of the folder archived's own entries
constexpr uint32_t k_first_entries = 64;  // room the entry array starts with

// Field limits beyond which ZIP64 takes over.
constexpr uint64_t k_max16 = 0xffff;
constexpr uint64_t k_max32 = 0xffffffff;

// Signatures.
constexpr uint32_t k_sig_local = 0x04034b50;
constexpr uint32_t k_sig_descriptor = 0x08074b50;
constexpr uint32_t k_sig_central = 0x02014b50;
constexpr uint32_t k_sig_end64 = 0x06064b50;
constexpr uint32_t k_sig_locator64 = 0x07064b50;
constexpr uint32_t k_sig_end = 0x06054b50;

// Versions: 2.0 for plain entries, 4.5 where ZIP64 fields appear; made on Unix.
constexpr uint16_t k_version_plain = 20;
constexpr uint16_t k_version_zip64 = 45;
constexpr uint16_t k_made_by = 3 << 8 | k_version_zip64;

// General purpose flags.
constexpr uint16_t k_flag_descriptor = 1 << 3;
constexpr uint16_t k_flag_utf8 = 1 << 11;

// Extra fields: ZIP64 and the extended timestamp (modification time only).
constexpr uint16_t k_extra_zip64 = 0x0001;
constexpr uint16_t k_extra_time = 0x5455;
constexpr uint8_t k_time_has_mtime = 1;

// External attributes: a Unix mode in the high half, the DOS folder bit.
constexpr uint32_t k_attr_file = 0100644u << 16;
constexpr uint32_t k_attr_dir = (040755u << 16) | 0x10;

// Record lengths.
constexpr size_t k_local_fixed = 30;
constexpr size_t k_central_fixed = 46;
constexpr size_t k_time_len = 4 + 5;          // header, flags, 32-bit time
constexpr size_t k_zip64_local_len = 4 + 16;  // header, both sizes
constexpr size_t k_descriptor32 = 16;
constexpr size_t k_descriptor64 = 24;
constexpr size_t k_end64_len = 56;
constexpr size_t k_locator64_len = 20;
constexpr size_t k_end_len = 22;
constexpr uint64_t k_end64_rest = k_end64_len - 12;  // its "size of record" field

// DOS time range: 1980-01-01 00:00:00 .. 2107-12-31 23:59:58 UTC.
constexpr int64_t k_dos_first = 315532800;
constexpr int64_t k_dos_last = 4354819198;
constexpr int k_dos_year0 = 1980;

// Bytes staged before each write to the sink: headers and file data share
// one buffer, so that small files go out several to a write.
constexpr size_t k_stage_cap = 256 << 10;
constexpr size_t k_header_max =
    k_central_fixed + TW_PATH_MAX + 1 + k_time_len + 4 + 3 * 8;  // the longest record
static_assert(k_stage_cap > k_header_max + k_end64_len + k_locator64_len + k_end_len,
              "every record fits the stage whole");

// ----- CRC-32 ---------------------------------------------------------------
//
// The ZIP polynomial, reflected, k_crc_slices bytes a step through as many
// tables computed at compile time.

constexpr uint32_t k_crc_poly = 0xedb88320;
constexpr int k_crc_slices = 16;

struct crc_tables {
  uint32_t t[k_crc_slices][256];
};

constexpr crc_tables make_crc_tables() {
  crc_tables c{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t r = i;
    for (int bit = 0; bit < 8; bit++) r = (r & 1) ? (r >> 1) ^ k_crc_poly : r >> 1;
    c.t[0][i] = r;
  }
  for (int s = 1; s < k_crc_slices; s++)
    for (int i = 0; i < 256; i++) c.t[s][i] = (c.t[s - 1][i] >> 8) ^ c.t[0][c.t[s - 1][i] & 0xff];
  return c;
}

constexpr crc_tables k_crc = make_crc_tables();

uint32_t load_le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The CRC-32 of N more bytes at P after those that gave CRC (0 at first).
// A step takes k_crc_slices bytes: the first four hold the CRC so far.
uint32_t crc_update(uint32_t crc, const uint8_t *p, size_t n) {
  const auto &t = k_crc.t;
  constexpr int last = k_crc_slices - 1;
  crc = ~crc;
  for (; n >= k_crc_slices; p += k_crc_slices, n -= k_crc_slices) {
    const uint32_t first = load_le32(p) ^ crc;
    uint32_t next = 0;
    for (int j = 0; j < 4; j++) next ^= t[last - j][(first >> (8 * j)) & 0xff];
    for (int j = 4; j < k_crc_slices; j++) next ^= t[last - j][p[j]];
    crc = next;
  }
  for (; n > 0; p++, n--) crc = t[0][(crc ^ *p) & 0xff] ^ (crc >> 8);
  return ~crc;
}

// ----- Names and times -----------------------------------------------------

// A name that Windows extractors would take as a separator or a drive
// ("\" or ":") could land outside the folder extracted to: left out.
bool unsafe_name(const char *name) { return strpbrk(name, "\\:") != nullptr; }

// T as a DOS date (high half) and time (low half), UTC, clamped to the
// range DOS times hold.
uint32_t dos_time(int64_t t) {
  int y, mo, d, h, mi, s;
  tw_utc_fields(std::min(std::max(t, k_dos_first), k_dos_last), &y, &mo, &d, &h, &mi, &s);
  const uint32_t date = static_cast<uint32_t>((y - k_dos_year0) << 9 | mo << 5 | d);
  const uint32_t time = static_cast<uint32_t>(h << 11 | mi << 5 | s / 2);
  return date << 16 | time;
}

// T for the extended timestamp field: signed 32 bits, clamped.
uint32_t unix_time32(int64_t t) {
  return static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(t, 0), INT32_MAX));
}

// ----- Record sizes ------------------------------------------------------------

bool is_dir(const zip_entry &e) { return (e.flags & ZE_DIR) != 0; }
bool sizes_need_zip64(const zip_entry &e) { return e.size >= k_max32; }
bool offset_needs_zip64(const zip_entry &e) { return e.offset >= k_max32; }
bool needs_zip64(const zip_entry &e) { return sizes_need_zip64(e) || offset_needs_zip64(e); }

// The name as stored: a folder's ends with "/".
size_t stored_name_len(const zip_entry &e) { return e.name_len + (is_dir(e) ? 1u : 0u); }

size_t local_extra_len(const zip_entry &e) {
  return k_time_len + (sizes_need_zip64(e) ? k_zip64_local_len : 0);
}

// The central ZIP64 field holds, in this order, the sizes and the offset
// that their 32-bit fields cannot.
size_t central_zip64_len(const zip_entry &e) {
  const size_t values = (sizes_need_zip64(e) ? 2 : 0) + (offset_needs_zip64(e) ? 1 : 0);
  return values ? 4 + 8 * values : 0;
}

size_t central_extra_len(const zip_entry &e) { return k_time_len + central_zip64_len(e); }

uint64_t local_len(const zip_entry &e) {
  return k_local_fixed + stored_name_len(e) + local_extra_len(e);
}

// A file's data and its descriptor; nothing for a folder.
uint64_t data_len(const zip_entry &e) {
  if (is_dir(e)) return 0;
  return e.size + (sizes_need_zip64(e) ? k_descriptor64 : k_descriptor32);
}

uint64_t central_len(const zip_entry &e) {
  return k_central_fixed + stored_name_len(e) + central_extra_len(e);
}

bool end_needs_zip64(const zip_plan &p) {
  return p.count >= k_max16 || p.cd_size >= k_max32 || p.cd_offset >= k_max32;
}

// ----- The plan ----------------------------------------------------------------

const char *name_of(const zip_plan &p, const zip_entry &e) { return p.names.p + e.name_at; }

// Writes the relative name of entry K (K_TOP: none) into REL: its length.
size_t rel_name(const zip_plan &p, uint32_t k, char rel[TW_PATH_CAP]) {
  if (k == k_top) {
    rel[0] = '\0';
    return 0;
  }
  const zip_entry &e = p.entries[k];
  memcpy(rel, name_of(p, e), e.name_len);
  rel[e.name_len] = '\0';
  return e.name_len;
}

// Bytes of the folder archived's path that a path below it starts with:
// none for the virtual root.
size_t base_len(const zip_plan &p) { return p.folder[1] == '\0' ? 0 : strlen(p.folder); }

size_t slashes(const char *s, size_t n) { return static_cast<size_t>(std::count(s, s + n, '/')); }

// Whether the relative name REL (LEN > 0 bytes) below the folder archived
// makes a virtual path that a client could name: at most TW_PATH_MAX bytes
// and TW_DEPTH_MAX segments.
bool fits_vpath(const zip_plan &p, const char *rel, size_t len) {
  const size_t base = base_len(p);
  return base + 1 + len <= TW_PATH_MAX &&
         slashes(p.folder, base) + 1 + slashes(rel, len) <= TW_DEPTH_MAX;
}

// Writes the virtual path of the relative name REL (LEN bytes, admitted by
// fits_vpath; "" for the folder itself).
void vpath_of(const zip_plan &p, const char *rel, size_t len, char out[TW_PATH_CAP]) {
  if (len == 0) {
    memcpy(out, p.folder, strlen(p.folder) + 1);
    return;
  }
  const size_t base = base_len(p);
  memcpy(out, p.folder, base);
  out[base] = '/';
  memcpy(out + base + 1, rel, len);
  out[base + 1 + len] = '\0';
}

// How far a step of the walk got.
enum walk_step {
  WS_GO_ON,       // done; the walk goes on
  WS_FULL,        // the entry cap is reached: the plan ends here, truncated
  WS_NO_MEMORY,   // the plan cannot grow
  WS_UNREADABLE,  // the folder could not be listed
};

// Appends the entry for the listed entry V of the folder entry PARENT,
// whose relative name REL is RLEN bytes. Names that are unsafe, or too long
// or deep for a virtual path, are passed over.
walk_step add_entry(zip_plan *p, uint32_t parent, const char *rel, size_t rlen, const vent &v) {
  if (unsafe_name(v.name)) return WS_GO_ON;
  const size_t nlen = strlen(v.name);
  const size_t len = rlen ? rlen + 1 + nlen : nlen;
  if (len > TW_PATH_MAX) return WS_GO_ON;
  char name[TW_PATH_CAP];
  memcpy(name, rel, rlen);
  if (rlen) name[rlen] = '/';
  memcpy(name + (rlen ? rlen + 1 : 0), v.name, nlen);
  if (!fits_vpath(*p, name, len)) return WS_GO_ON;
  if (p->n >= VENT_MAX) {
    p->truncated = true;
    return WS_FULL;
  }
  if (p->n == p->cap) {
    const uint32_t cap = p->cap ? p->cap * 2 : k_first_entries;
    void *grown = tw_realloc(p->entries, cap * sizeof(zip_entry));
    if (!grown) return WS_NO_MEMORY;
    p->entries = static_cast<zip_entry *>(grown);
    p->cap = cap;
  }
  const bool dir = v.tkind == FS_DIR;
  const bool utf8 = tw_utf8_valid(name, len) != 0;
  zip_entry &e = p->entries[p->n];
  e = zip_entry{};
  e.size = dir ? 0 : static_cast<uint64_t>(std::max<int64_t>(v.size, 0));
  e.mtime = v.mtime;
  e.name_at = static_cast<uint32_t>(p->names.n);
  e.name_len = static_cast<uint16_t>(len);
  e.parent = parent;
  e.flags = static_cast<uint16_t>((dir ? ZE_DIR : 0) | (utf8 ? ZE_UTF8 : 0));
  tw_buf_put(&p->names, name, len);
  if (p->names.oom) return WS_NO_MEMORY;
  p->n++;
  return WS_GO_ON;
}

// Whether the folder DEV/INO was already entered on the way from the folder
// archived (DEV0/INO0) down to the folder entry K.
bool entered_on_path(const zip_plan &p, uint32_t k, uint64_t dev, uint64_t ino, uint64_t dev0,
                     uint64_t ino0) {
  for (uint32_t a = p.entries[k].parent; a != k_top; a = p.entries[a].parent)
    if (p.entries[a].dev == dev && p.entries[a].ino == ino) return true;
  return dev == dev0 && ino == ino0;
}

// Lists the folder R (resolved, its walk ending at END) of the folder entry
// K (K_TOP: the folder archived) and appends its entries.
walk_step add_folder(zip_plan *p, uint32_t k, const vres &r, fs_found *end) {
  vent *v = nullptr;
  int n = 0;
  if (vfs_list_found(&r, end, false, &v, &n) != 0) return WS_UNREADABLE;
  char rel[TW_PATH_CAP];
  const size_t rlen = rel_name(*p, k, rel);
  walk_step step = WS_GO_ON;
  for (int i = 0; i < n && step == WS_GO_ON; i++) step = add_entry(p, k, rel, rlen, v[i]);
  vfs_free(v, n);
  return step;
}

// Enters every folder entry in the order they were added, which appends
// their entries in turn: the plan is its own queue, and only one listing is
// held at a time. A folder gone or changed since it was listed, or that
// cannot be read, is archived empty; one already entered on its own path
// (a link to an ancestor) is left out.
walk_step walk(zip_plan *p, uint64_t dev0, uint64_t ino0) {
  for (uint32_t k = 0; k < p->n; k++) {
    if (!is_dir(p->entries[k])) continue;
    char rel[TW_PATH_CAP];
    char vpath[TW_PATH_CAP];
    const size_t len = rel_name(*p, k, rel);
    vres r;
    fs_found end;
    vpath_of(*p, rel, len, vpath);
    if (vfs_resolve_uncounted(vpath, &r, &end) != 0 || r.kind != VK_DIR) continue;
    if (entered_on_path(*p, k, r.st.dev, r.st.ino, dev0, ino0)) {
      p->entries[k].flags |= ZE_SKIP;
      continue;
    }
    p->entries[k].dev = r.st.dev;
    p->entries[k].ino = r.st.ino;
    const walk_step step = add_folder(p, k, r, &end);
    if (step == WS_FULL || step == WS_NO_MEMORY) return step;
  }
  return WS_GO_ON;
}

// Fixes every entry's offset and the archive's length.
void place(zip_plan *p) {
  uint64_t off = 0;
  p->count = 0;
  p->cd_size = 0;
  for (uint32_t k = 0; k < p->n; k++) {
    zip_entry &e = p->entries[k];
    if (e.flags & ZE_SKIP) continue;
    e.offset = off;
    off += local_len(e) + data_len(e);
    p->cd_size += central_len(e);
    p->count++;
  }
  p->cd_offset = off;
  p->length =
      off + p->cd_size + (end_needs_zip64(*p) ? k_end64_len + k_locator64_len : 0) + k_end_len;
}

// ----- Writing -------------------------------------------------------------------

// The stage between the records and the sink.
struct out_stage {
  const zip_sink *sink;
  uint8_t *buf;  // k_stage_cap bytes
  size_t used;
};

// Hands the staged bytes to the sink: true, or false when it failed.
bool flush(out_stage *o) {
  const bool ok = o->used == 0 || o->sink->write(o->sink->ctx, o->buf, o->used) == 0;
  o->used = 0;
  return ok;
}

// Room for N more bytes at the end of the stage, flushing it first when
// needed; null when the sink failed.
uint8_t *room(out_stage *o, size_t n) {
  if (k_stage_cap - o->used < n && !flush(o)) return nullptr;
  return o->buf + o->used;
}

uint8_t *put16(uint8_t *p, uint64_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  return p + 2;
}

uint8_t *put32(uint8_t *p, uint64_t v) { return put16(put16(p, v), v >> 16); }
uint8_t *put64(uint8_t *p, uint64_t v) { return put32(put32(p, v), v >> 32); }
uint8_t *put_bytes(uint8_t *p, const void *s, size_t n) {
  memcpy(p, s, n);
  return p + n;
}

// V, or the 32-bit mark that sends the reader to the ZIP64 field.
uint64_t or_mark32(uint64_t v, bool zip64) { return zip64 ? k_max32 : v; }

uint16_t flags_of(const zip_entry &e) {
  return static_cast<uint16_t>((is_dir(e) ? 0 : k_flag_descriptor) |
                               ((e.flags & ZE_UTF8) ? k_flag_utf8 : 0));
}

uint16_t version_of(const zip_entry &e) {
  return needs_zip64(e) ? k_version_zip64 : k_version_plain;
}

uint8_t *put_name(uint8_t *p, const zip_plan &pl, const zip_entry &e) {
  p = put_bytes(p, name_of(pl, e), e.name_len);
  if (is_dir(e)) *p++ = '/';
  return p;
}

uint8_t *put_time_field(uint8_t *p, const zip_entry &e) {
  p = put16(put16(p, k_extra_time), k_time_len - 4);
  *p++ = k_time_has_mtime;
  return put32(p, unix_time32(e.mtime));
}

// Commits the record written from the stage's end up to P.
void commit(out_stage *o, const uint8_t *p) { o->used = static_cast<size_t>(p - o->buf); }

bool put_local(out_stage *o, const zip_plan &pl, const zip_entry &e) {
  uint8_t *p = room(o, local_len(e));
  if (!p) return false;
  const bool big = sizes_need_zip64(e);
  p = put32(p, k_sig_local);
  p = put16(p, version_of(e));
  p = put16(p, flags_of(e));
  p = put16(p, 0);  // stored
  p = put32(p, dos_time(e.mtime));
  p = put32(p, 0);  // the CRC follows the data
  p = put32(p, or_mark32(0, big));
  p = put32(p, or_mark32(0, big));
  p = put16(p, stored_name_len(e));
  p = put16(p, local_extra_len(e));
  p = put_name(p, pl, e);
  p = put_time_field(p, e);
  if (big) p = put64(put64(put16(put16(p, k_extra_zip64), 16), 0), 0);
  commit(o, p);
  return true;
}

bool put_descriptor(out_stage *o, const zip_entry &e) {
  const bool big = sizes_need_zip64(e);
  uint8_t *p = room(o, big ? k_descriptor64 : k_descriptor32);
  if (!p) return false;
  p = put32(put32(p, k_sig_descriptor), e.crc);
  p = big ? put64(put64(p, e.size), e.size) : put32(put32(p, e.size), e.size);
  commit(o, p);
  return true;
}

bool put_central(out_stage *o, const zip_plan &pl, const zip_entry &e) {
  uint8_t *p = room(o, central_len(e));
  if (!p) return false;
  const bool big = sizes_need_zip64(e);
  const bool far = offset_needs_zip64(e);
  p = put32(p, k_sig_central);
  p = put16(p, k_made_by);
  p = put16(p, version_of(e));
  p = put16(p, flags_of(e));
  p = put16(p, 0);  // stored
  p = put32(p, dos_time(e.mtime));
  p = put32(p, e.crc);
  p = put32(p, or_mark32(e.size, big));
  p = put32(p, or_mark32(e.size, big));
  p = put16(p, stored_name_len(e));
  p = put16(p, central_extra_len(e));
  p = put16(p, 0);  // comment
  p = put16(p, 0);  // disk
  p = put16(p, 0);  // internal attributes
  p = put32(p, is_dir(e) ? k_attr_dir : k_attr_file);
  p = put32(p, or_mark32(e.offset, far));
  p = put_name(p, pl, e);
  p = put_time_field(p, e);
  if (big || far) {
    p = put16(put16(p, k_extra_zip64), central_zip64_len(e) - 4);
    if (big) p = put64(put64(p, e.size), e.size);
    if (far) p = put64(p, e.offset);
  }
  commit(o, p);
  return true;
}

bool put_end(out_stage *o, const zip_plan &pl) {
  const bool zip64 = end_needs_zip64(pl);
  uint8_t *p = room(o, k_end64_len + k_locator64_len + k_end_len);
  if (!p) return false;
  if (zip64) {
    const uint64_t end64_at = pl.cd_offset + pl.cd_size;
    p = put32(p, k_sig_end64);
    p = put64(p, k_end64_rest);
    p = put16(p, k_made_by);
    p = put16(p, k_version_zip64);
    p = put32(put32(p, 0), 0);  // this disk, the central directory's disk
    p = put64(put64(p, pl.count), pl.count);
    p = put64(put64(p, pl.cd_size), pl.cd_offset);
    p = put32(p, k_sig_locator64);
    p = put32(p, 0);  // its disk
    p = put64(p, end64_at);
    p = put32(p, 1);  // disks in all
  }
  p = put32(p, k_sig_end);
  p = put32(p, 0);  // this disk, the central directory's disk
  p = put16(p, std::min(pl.count, k_max16));
  p = put16(p, std::min(pl.count, k_max16));
  p = put32(p, std::min(pl.cd_size, k_max32));
  p = put32(p, std::min(pl.cd_offset, k_max32));
  p = put16(p, 0);  // comment
  commit(o, p);
  return true;
}

// Opens the file of entry E again through the virtual file system: null,
// with the error text set, when it is gone or no longer has its planned size.
fs_file *open_planned(const zip_plan &pl, const zip_entry &e) {
  char vpath[TW_PATH_CAP];
  vres r;
  fs_found end;
  end.open_file = true;
  fs_st st;
  fs_file *f = nullptr;
  vpath_of(pl, name_of(pl, e), e.name_len, vpath);
  if (vfs_resolve_uncounted(vpath, &r, &end) == 0 && r.kind == VK_FILE)
    f = fs_found_open(&end, &st);
  if (f && static_cast<uint64_t>(st.size) != e.size) {
    fs_close(f);
    f = nullptr;
  }
  if (!f)
    tw_set_error("zip: %.*s changed since the archive was planned", e.name_len, name_of(pl, e));
  return f;
}

// Streams the data of entry E from F through the stage, computing its CRC:
// ZIP_DONE, ZIP_SINK_FAILED, or ZIP_SOURCE_CHANGED when the file ends before
// its planned size or goes on past it.
int put_data(out_stage *o, const zip_plan &pl, zip_entry *e, fs_file *f) {
  uint32_t crc = 0;
  uint64_t off = 0;
  while (off < e->size) {
    if (o->used == k_stage_cap && !flush(o)) return ZIP_SINK_FAILED;
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(k_stage_cap - o->used, e->size - off));
    const int got =
        fs_pread(f, static_cast<long long>(off), o->buf + o->used, static_cast<int>(want));
    if (got <= 0) break;
    crc = crc_update(crc, o->buf + o->used, static_cast<size_t>(got));
    o->used += static_cast<size_t>(got);
    off += static_cast<uint64_t>(got);
  }
  uint8_t past;
  if (off != e->size || fs_pread(f, static_cast<long long>(off), &past, 1) != 0) {
    tw_set_error("zip: %.*s changed while it was archived", e->name_len, name_of(pl, *e));
    return ZIP_SOURCE_CHANGED;
  }
  e->crc = crc;
  return ZIP_DONE;
}

// One entry: local header, then for a file its data and descriptor.
int put_entry(out_stage *o, const zip_plan &pl, zip_entry *e) {
  if (is_dir(*e)) return put_local(o, pl, *e) ? ZIP_DONE : ZIP_SINK_FAILED;
  fs_file_hold f(open_planned(pl, *e));
  if (!f.f) return ZIP_SOURCE_CHANGED;
  if (!put_local(o, pl, *e)) return ZIP_SINK_FAILED;
  const int rc = put_data(o, pl, e, f.f);
  if (rc != ZIP_DONE) return rc;
  return put_descriptor(o, *e) ? ZIP_DONE : ZIP_SINK_FAILED;
}

int stream_all(out_stage *o, zip_plan *p) {
  for (uint32_t k = 0; k < p->n; k++) {
    if (p->entries[k].flags & ZE_SKIP) continue;
    const int rc = put_entry(o, *p, &p->entries[k]);
    if (rc != ZIP_DONE) return rc;
  }
  for (uint32_t k = 0; k < p->n; k++)
    if (!(p->entries[k].flags & ZE_SKIP) && !put_central(o, *p, p->entries[k]))
      return ZIP_SINK_FAILED;
  return put_end(o, *p) && flush(o) ? ZIP_DONE : ZIP_SINK_FAILED;
}

}  // namespace

int zip_plan_make(const char *vpath, zip_plan *p) {
  memset(p, 0, sizeof *p);
  const size_t len = vpath ? strlen(vpath) : 0;
  vres r;
  fs_found end;
  if (len == 0 || len > TW_PATH_MAX || vpath[0] != '/' ||
      vfs_resolve_uncounted(vpath, &r, &end) != 0 || r.kind == VK_FILE)
    return tw_fail(ER_NOT_FOUND, "zip: not a folder");
  memcpy(p->folder, vpath, len + 1);
  // A listing short of memory leaves entries out and still succeeds; an
  // archive short of any of them is refused instead, never sent as whole.
  const unsigned failures = tw_alloc_failures();
  walk_step step = add_folder(p, k_top, r, &end);
  if (step == WS_GO_ON) step = walk(p, r.st.dev, r.st.ino);
  if (tw_alloc_failures() != failures) step = WS_NO_MEMORY;
  if (step == WS_UNREADABLE || step == WS_NO_MEMORY) {
    zip_plan_free(p);
    return step == WS_NO_MEMORY ? tw_fail(ER_SYSTEM, "out of memory")
                                : tw_fail(ER_NOT_FOUND, "zip: not a folder");
  }
  place(p);
  return 0;
}

void zip_plan_free(zip_plan *p) {
  free(p->entries);
  tw_buf_free(&p->names);
  memset(p, 0, sizeof *p);
}

int zip_stream(zip_plan *p, const zip_sink *sink) {
  out_stage o{sink, static_cast<uint8_t *>(tw_malloc(k_stage_cap)), 0};
  if (!o.buf) {
    tw_set_error("out of memory");
    return ZIP_NO_MEMORY;
  }
  const int rc = stream_all(&o, p);
  if (rc == ZIP_SINK_FAILED) tw_set_error("zip: the reader went away");
  free(o.buf);
  return rc;
}
