// Foundation utilities: error text, buffers and their out-of-memory rules,
// addresses and networks, virtual paths, argument parsers, text helpers,
// time formats and hashing.
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <wchar.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vidave_internal.h"

namespace {

// Runs FN on a fresh pthread and waits for it.
void run_in_thread(std::function<void()> fn) {
  // FN is handed over by address, not copied, which holds because pthread_join below keeps this
  // frame alive until the thread is done. If the thread can't be created, the ASSERT returns
  // before the join, so no unset pthread_t is joined.
  pthread_t t;
  // Captures nothing, so it converts to the plain function pointer pthread_create takes; the work
  // to do travels through the void pointer instead.
  auto tramp = [](void *p) -> void * {
    (*static_cast<std::function<void()> *>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, nullptr, tramp, &fn), 0);
  pthread_join(t, nullptr);
}

// Takes the length from b.n rather than from the terminator, so zero bytes inside the buffer
// survive the comparison. A buffer without storage reads as the empty string.
std::string buf_text(const tw_buf &b) { return b.p ? std::string(b.p, b.n) : std::string(); }

std::string ip_text(const tw_ip &ip) {
  char out[TW_IP_TEXT];
  tw_ip_format(&ip, out, sizeof out);
  return out;
}

// Uses EXPECT because an ASSERT can't return from a function with a result: a bad literal marks
// the test failed and names the literal, but the caller still carries on with the returned value.
tw_ip ip_of(const char *s) {
  tw_ip ip;
  EXPECT_EQ(tw_ip_parse(s, &ip), 0) << s;
  return ip;
}

// Switches the allocation failure hook off again when a test ends.
struct AllocHookOff {
  // Runs on an early return from a failed ASSERT too. Without it an armed hook would go on failing
  // allocations in later tests, which run on this same thread. A first argument of -1 disarms the
  // hook.
  ~AllocHookOff() { tw_test_fail_alloc(-1, 0); }
};

}  // namespace

// ===== Error text ===========================================================

TEST(ErrorText, FailSetsTextAndReturnsCode) {
  // The literal -6 pins the numeric value of ER_FULL, so renumbering the code shows up here and
  // not only where the constant is used on both sides.
  EXPECT_EQ(tw_fail(ER_FULL, "table %s is full (%d)", "roots", 256), -6);
  EXPECT_STREQ(tw_error(), "table roots is full (256)");
  tw_set_error("plain %d", 7);
  EXPECT_STREQ(tw_error(), "plain 7");
  // Both sides are char pointers, so this compares addresses and not text.
  EXPECT_EQ(tw_error(), tw_error()) << "the slot is fixed for the thread";
}

TEST(ErrorText, LongTextIsCutTo511Bytes) {
  // Indexes 510 and 511 carry their own letters to mark the edge: 'E' is the last byte that must
  // survive the cut and 'Z' the first that must go, so a cut one byte off in either direction
  // fails.
  std::string big(700, 'x');
  big[510] = 'E';
  big[511] = 'Z';
  EXPECT_EQ(tw_fail(ER_INVALID, "%s", big.c_str()), ER_INVALID);
  EXPECT_EQ(strlen(tw_error()), 511u);
  EXPECT_EQ(std::string(tw_error()), big.substr(0, 511));
}

TEST(ErrorText, SuccessKeepsTheLastFailure) {
  char out[TW_PATH_CAP];
  // The result "/a" needs three bytes with its terminator and only two are offered. The message is
  // then copied into a std::string, because tw_error() hands out the slot itself, which a later
  // failure would overwrite.
  EXPECT_EQ(tw_vpath("/", "a", out, 2), ER_SPACE);
  std::string failure = tw_error();
  EXPECT_EQ(tw_vpath("/", "a", out, sizeof out), 0);
  // A successful call leaves the old message in place, so the text says something only after a
  // call has returned a failure code; it can't be used to find out whether a call failed.
  EXPECT_EQ(tw_error(), failure);
}

TEST(ErrorText, EachThreadHasItsOwnText) {
  tw_set_error("main thread failure");
  std::string seen_first, seen_after;
  // run_in_thread joins before it returns, so reading the two strings afterwards needs no lock.
  run_in_thread([&] {
    seen_first = tw_error();
    tw_set_error("worker failure");
    seen_after = tw_error();
  });
  EXPECT_EQ(seen_first, "") << "a new thread starts with the empty text";
  EXPECT_EQ(seen_after, "worker failure");
  // Read only after the worker has set its own text: a slot shared by the threads would now hold
  // "worker failure".
  EXPECT_STREQ(tw_error(), "main thread failure");
}

TEST(ErrorText, ConcurrentFailuresStaySeparate) {
  // Four threads of 2000 rounds each write different text at the same time; with one shared slot
  // some thread would soon read back another's id or round.
  constexpr int kThreads = 4, kRounds = 2000;
  pthread_barrier_t start;
  pthread_barrier_init(&start, nullptr, kThreads);
  struct Arg {
    pthread_barrier_t *start;
    int id;
    // Counted in the thread and checked by the main thread after the joins. Each thread has its
    // own Arg, so the counter needs no lock.
    int mismatches;
  } args[kThreads];
  pthread_t th[kThreads];
  for (int i = 0; i < kThreads; i++) {
    args[i] = {&start, i, 0};
    ASSERT_EQ(pthread_create(
                  &th[i], nullptr,
                  [](void *p) -> void * {
                    Arg *a = static_cast<Arg *>(p);
                    // Holds each thread until all four have arrived, so the rounds overlap instead
                    // of the first thread finishing before the last one starts.
                    pthread_barrier_wait(a->start);
                    char want[64];
                    for (int r = 0; r < kRounds; r++) {
                      snprintf(want, sizeof want, "thread %d round %d", a->id, r);
                      tw_fail(ER_SYSTEM, "thread %d round %d", a->id, r);
                      if (strcmp(tw_error(), want) != 0) a->mismatches++;
                    }
                    return nullptr;
                  },
                  &args[i]),
              0);
  }
  for (int i = 0; i < kThreads; i++) pthread_join(th[i], nullptr);
  pthread_barrier_destroy(&start);
  for (int i = 0; i < kThreads; i++) EXPECT_EQ(args[i].mismatches, 0) << "thread " << i;
}

// ===== Growable buffer ======================================================

TEST(Buffer, CapacityAfterOneAppend) {
  // The capacity is the smallest 256 times a power of two that holds the content and its
  // terminator. 255 bytes need 256 and fit; 256 bytes need 257 and move to 512; 5000 bytes need
  // 5001 and reach 8192.
  struct Case {
    size_t n, cap;
  } cases[] = {{0, 256},   {1, 256},    {255, 256},   {256, 512},   {300, 512},
               {511, 512}, {512, 1024}, {1000, 1024}, {1023, 1024}, {5000, 8192}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.n);
    std::string data(c.n, 'q');
    tw_buf b{};
    tw_buf_put(&b, data.data(), c.n);
    // Holds for the row of zero bytes as well: an append of nothing still allocates, so that b.p
    // becomes a readable empty string.
    ASSERT_NE(b.p, nullptr);
    EXPECT_EQ(b.n, c.n);
    EXPECT_EQ(b.cap, c.cap);
    EXPECT_EQ(b.p[b.n], 0);
    EXPECT_EQ(b.oom, 0);
    tw_buf_free(&b);
  }
}

// An append of nothing turns the all-zero buffer into a real empty string, so a caller that wants
// a non-null b.p can get one this way. tw_buf_cut doesn't do this on a buffer without storage.
TEST(Buffer, ZeroByteAppendGivesAnEmptyString) {
  tw_buf b{};
  tw_buf_put(&b, "", 0);
  ASSERT_NE(b.p, nullptr);
  EXPECT_EQ(b.n, 0u);
  EXPECT_EQ(b.cap, 256u);
  EXPECT_STREQ(b.p, "");
  tw_buf_free(&b);
}

TEST(Buffer, GrowsByDoublingAndStaysTerminated) {
  tw_buf b{};
  std::string want;
  // Pieces run from 0 to 36 bytes and add up to 7095, so the buffer passes 256, 512, 1024, 2048
  // and 4096 on the way and empty pieces are mixed in.
  for (int i = 0; i < 400; i++) {
    std::string piece(static_cast<size_t>(i % 37), static_cast<char>('a' + i % 26));
    tw_buf_str(&b, piece.c_str());
    want += piece;
    ASSERT_EQ(b.n, want.size());
    // Strictly less, because the terminator checked on the next line needs a byte of the capacity
    // too.
    ASSERT_LT(b.n, b.cap);
    ASSERT_EQ(b.p[b.n], 0);
    // Halving must end at exactly 256: 1024 goes to 512 and then 256, while a capacity such as 768
    // would go to 384 and then 192 and fail the check below.
    size_t c = b.cap;
    while (c > 256 && c % 2 == 0) c /= 2;
    ASSERT_EQ(c, 256u) << "capacity " << b.cap << " is not 256 times a power of two";
  }
  EXPECT_EQ(buf_text(b), want);
  tw_buf_free(&b);
  // Freeing brings back the all-zero state, so the same struct can be filled again without a
  // separate initialisation.
  EXPECT_EQ(b.p, nullptr);
  EXPECT_EQ(b.n, 0u);
  EXPECT_EQ(b.cap, 0u);
}

TEST(Buffer, HoldsRawBytesAndReterminatesAfterShortening) {
  tw_buf b{};
  // Zero bytes in the middle show that tw_buf_put goes by the count it is given and not by the
  // first terminator.
  const char raw[] = {'a', 0, 'b', 0, 'c'};
  tw_buf_put(&b, raw, sizeof raw);
  EXPECT_EQ(b.n, 5u);
  EXPECT_EQ(buf_text(b), std::string(raw, sizeof raw));
  b.n = 1;  // a user may drop the tail and keep the storage
  tw_buf_str(&b, "XY");
  // The append starts at the shortened b.n and not at the old end, so the new text overwrites the
  // dropped tail.
  EXPECT_STREQ(b.p, "aXY");
  EXPECT_EQ(b.n, 3u);
  tw_buf_free(&b);
}

TEST(Buffer, CutShortensKeepsStorageAndTerminates) {
  tw_buf empty{};
  tw_buf_cut(&empty, 0);  // nothing stored yet: stays the all-zero buffer
  EXPECT_EQ(empty.p, nullptr);
  EXPECT_EQ(empty.n, 0u);
  tw_buf b{};
  tw_buf_str(&b, "abcdef");
  // Remembered to show that cutting doesn't move or reallocate the storage; a pointer into the
  // part that is kept stays good across a cut.
  char *storage = b.p;
  tw_buf_cut(&b, 10);  // longer than the content: nothing changes
  EXPECT_STREQ(b.p, "abcdef");
  tw_buf_cut(&b, 2);
  EXPECT_EQ(b.n, 2u);
  EXPECT_STREQ(b.p, "ab");
  EXPECT_EQ(b.p, storage);
  tw_buf_cut(&b, 0);
  EXPECT_STREQ(b.p, "");
  // After a cut to nothing the buffer must still take appends, starting from the front again.
  tw_buf_str(&b, "x");
  EXPECT_STREQ(b.p, "x");
  tw_buf_free(&b);
}

TEST(Buffer, PrintfShortAndLongGiveTheSameBytes) {
  // Lengths on both sides of the 511-byte one-pass limit, appended to an
  // empty buffer and to one that already holds text.
  for (size_t len : {0, 1, 510, 511, 512, 513, 4000}) {
    // With a prefix in place the formatted text has to land behind existing bytes, and the long
    // form also has to grow a buffer that already has content to carry over.
    for (const char *prefix : {"", "head:"}) {
      SCOPED_TRACE(std::to_string(len) + " after '" + prefix + "'");
      std::string arg(len, 'z');
      // A marked last byte catches output that has the right length but lost or overwrote its end,
      // which a run of equal letters would hide.
      if (len) arg[len - 1] = 'E';
      tw_buf b{};
      tw_buf_str(&b, prefix);
      tw_buf_printf(&b, "%s", arg.c_str());
      EXPECT_EQ(buf_text(b), prefix + arg);
      EXPECT_EQ(b.p[b.n], 0);
      EXPECT_LT(b.n, b.cap);
      // A second, short append works only if the first left b.n exactly at the terminator; a count
      // that is one too high would leave a zero byte between the two pieces.
      tw_buf_printf(&b, "<%d>", 42);
      EXPECT_EQ(buf_text(b), prefix + arg + "<42>");
      tw_buf_free(&b);
    }
  }
}

TEST(Buffer, PrintfFormattingErrorAppendsNothing) {
  tw_buf b{};
  tw_buf_str(&b, "kept");
  // A wide character that the C locale cannot encode makes formatting fail.
  tw_buf_printf(&b, "%lc", static_cast<wint_t>(0x1F600));
  EXPECT_EQ(buf_text(b), "kept");
  // A text that can't be formatted isn't an allocation failure: the sticky flag stays clear and
  // later appends still work.
  EXPECT_EQ(b.oom, 0);
  tw_buf_free(&b);
}

// ===== Allocation failures ==================================================

TEST(OutOfMemory, FirstAllocationFailsLeavesAnEmptyBuffer) {
  AllocHookOff off;
  tw_buf b{};
  // The first argument is how many allocations still succeed, the second whether failures go on
  // after the first one. Here the very next allocation fails and so do those after it.
  tw_test_fail_alloc(0, 1);
  tw_buf_str(&b, "abc");
  EXPECT_EQ(b.oom, 1);
  EXPECT_EQ(b.p, nullptr);
  EXPECT_EQ(b.n, 0u);
  EXPECT_EQ(b.cap, 0u);
  // With the hook off the allocator would succeed again, so what blocks the next append can only
  // be the flag in the buffer.
  tw_test_fail_alloc(-1, 0);
  tw_buf_str(&b, "abc");
  EXPECT_EQ(b.p, nullptr) << "the flag is sticky until tw_buf_free";
  tw_buf_free(&b);
  // tw_buf_free is what clears the flag, so after a failure a buffer must be freed before it can
  // be used again.
  EXPECT_EQ(b.oom, 0);
  tw_buf_str(&b, "abc");
  EXPECT_STREQ(b.p, "abc");
  tw_buf_free(&b);
}

TEST(OutOfMemory, FailedGrowthKeepsTheBytesAndStopsEveryAppend) {
  AllocHookOff off;
  tw_buf b{};
  std::string first(100, 'k');
  tw_buf_str(&b, first.c_str());
  ASSERT_EQ(b.cap, 256u);
  // Kept so the check below can tell that a failed growth leaves the original block in place,
  // neither moved nor released.
  char *storage = b.p;
  tw_test_fail_alloc(0, 0);  // only the next allocation fails
  std::string big(300, 'g');
  // 100 stored bytes plus 300 more no longer fit in 256, so this append must grow and meets the
  // armed failure. The hook isn't sticky, so from here on only the flag holds appends back.
  tw_buf_str(&b, big.c_str());
  EXPECT_EQ(b.oom, 1);
  EXPECT_EQ(b.p, storage);
  EXPECT_EQ(b.cap, 256u);
  EXPECT_EQ(buf_text(b), first);
  // Even appends that would fit in the storage do nothing now.
  tw_buf_str(&b, "small");
  // Each way to append is tried against the flag: a zero-length put, a printf that would fit in
  // place and, with 600 bytes, one beyond the 511-byte limit of a single pass. This way a caller
  // can append a whole series and check oom once at the end.
  tw_buf_put(&b, "", 0);
  tw_buf_printf(&b, "%d", 5);
  std::string longer(600, 'p');
  tw_buf_printf(&b, "%s", longer.c_str());
  EXPECT_EQ(b.n, first.size());
  EXPECT_EQ(buf_text(b), first);
  tw_buf_free(&b);
  EXPECT_EQ(b.oom, 0);
  EXPECT_EQ(b.p, nullptr);
}

TEST(OutOfMemory, LongPrintfFailsCleanly) {
  AllocHookOff off;
  tw_buf b{};
  tw_buf_str(&b, "x");
  tw_test_fail_alloc(0, 1);
  std::string big(2000, 'L');
  tw_buf_printf(&b, "%s", big.c_str());
  EXPECT_EQ(b.oom, 1);
  // A failed long printf must not leave a part of its output behind, nor move the terminator after
  // "x".
  EXPECT_STREQ(b.p, "x");
  tw_buf_free(&b);
}

TEST(OutOfMemory, UnrepresentableSizeSetsTheFlag) {
  tw_buf b{};
  tw_buf_str(&b, "abc");
  // With three bytes stored, 3 + SIZE_MAX + 1 wraps round to 3, which would look as if it fitted.
  // The size has to be refused before the source is touched, since the literal is far shorter than
  // the length claimed.
  tw_buf_put(&b, "never read", SIZE_MAX);
  EXPECT_EQ(b.oom, 1);
  EXPECT_STREQ(b.p, "abc");
  tw_buf_free(&b);
  // On an empty buffer this sum doesn't wrap, but no capacity can be doubled far enough: past the
  // largest power of two the next doubling overflows to zero. Growth has to notice that and set
  // the flag instead of looping on or allocating too little.
  tw_buf_put(&b, "never read", SIZE_MAX - 300);
  EXPECT_EQ(b.oom, 1);
  tw_buf_free(&b);
}

TEST(OutOfMemory, HookCountsSkipsAndStickiness) {
  AllocHookOff off;
  // Non-sticky: two allocations pass, the third fails, then all pass again.
  tw_test_fail_alloc(2, 0);
  std::vector<void *> got;
  for (int i = 0; i < 5; i++) got.push_back(tw_malloc(8));
  EXPECT_NE(got[0], nullptr);
  EXPECT_NE(got[1], nullptr);
  EXPECT_EQ(got[2], nullptr);
  EXPECT_NE(got[3], nullptr);
  EXPECT_NE(got[4], nullptr);
  // The third entry is null from the forced failure, and free accepts a null pointer.
  for (void *p : got) free(p);
  // Sticky: after one success every allocation fails, by every wrapper.
  tw_test_fail_alloc(1, 1);
  void *p = tw_calloc(2, 8);
  EXPECT_NE(p, nullptr);
  // As with the C function, a resize that fails returns null and leaves the old block owned by the
  // caller, which is why p isn't overwritten here and is freed below.
  EXPECT_EQ(tw_realloc(p, 64), nullptr) << "a failed resize keeps the old block";
  EXPECT_EQ(tw_malloc(1), nullptr);
  EXPECT_EQ(tw_calloc(1, 1), nullptr);
  free(p);
  // A skip count of -1 disarms the hook even when the sticky argument is set.
  tw_test_fail_alloc(-1, 1);
  p = tw_malloc(1);
  EXPECT_NE(p, nullptr);
  free(p);
}

TEST(OutOfMemory, HookIsPerThread) {
  AllocHookOff off;
  tw_test_fail_alloc(0, 1);
  bool other_ok = false;
  run_in_thread([&] {
    void *p = tw_malloc(16);
    other_ok = p != nullptr;
    free(p);
  });
  EXPECT_TRUE(other_ok);
  // Checked after the worker is done: its allocation neither used up nor cleared the failure armed
  // on this thread.
  EXPECT_EQ(tw_malloc(16), nullptr);
}

// ===== Addresses ============================================================

TEST(IpParse, AcceptedLiterals) {
  // The text column is the canonical form, not an echo of the input. Leading zeros go, hex turns
  // lower case, and the longest run of at least two zero groups becomes "::", the first one on a
  // tie: 2001:db8:0:0:1:0:0:1 gives 2001:db8::1:0:0:1, but the single zero in 1:0:2:3:4:5:6:7
  // stays. IPv4-mapped addresses come out as family 4.
  struct Case {
    const char *in;
    int fam;
    const char *text;
  } cases[] = {
      {"1.2.3.4", 4, "1.2.3.4"},
      {"01.002.3.4", 4, "1.2.3.4"},
      {"1.2.3.04", 4, "1.2.3.4"},
      {"000.0.0.0", 4, "0.0.0.0"},
      {"255.255.255.255", 4, "255.255.255.255"},
      {"[1.2.3.4]", 4, "1.2.3.4"},
      {"1.2.3.4%eth0", 4, "1.2.3.4"},
      {"1.2.3.4%", 4, "1.2.3.4"},
      {"[fe80::1%eth0]", 6, "fe80::1"},
      {"fe80::1%25x", 6, "fe80::1"},
      {"fe80::1%a/b:c", 6, "fe80::1"},
      {"::", 6, "::"},
      {"[::]", 6, "::"},
      {"::1", 6, "::1"},
      {"1::", 6, "1::"},
      {"1:2:3:4:5:6:7::", 6, "1:2:3:4:5:6:7:0"},
      {"::1:2:3:4:5:6:7", 6, "0:1:2:3:4:5:6:7"},
      {"1:2:3:4:5:6:7:8", 6, "1:2:3:4:5:6:7:8"},
      {"ABCD:ef01::", 6, "abcd:ef01::"},
      {"0001:0DB8:0000:0000:0000:0000:0000:0001", 6, "1:db8::1"},
      {"2001:db8:0:0:1:0:0:1", 6, "2001:db8::1:0:0:1"},
      {"1:0:0:2:0:0:3:4", 6, "1::2:0:0:3:4"},
      {"1:0:2:3:4:5:6:7", 6, "1:0:2:3:4:5:6:7"},
      {"1:0:2:0:0:0:3:0", 6, "1:0:2::3:0"},
      {"fe80:0:0:0:abcd:0:0:0", 6, "fe80::abcd:0:0:0"},
      {"0:1:0:1:0:1:0:1", 6, "0:1:0:1:0:1:0:1"},
      {"1:2:3:4:5:6:1.2.3.4", 6, "1:2:3:4:5:6:102:304"},
      {"::1.2.3.4", 6, "::102:304"},
      {"1::1.2.3.4", 6, "1::102:304"},
      {"::ffff:1.2.3.4", 4, "1.2.3.4"},
      {"::FFFF:102:304", 4, "1.2.3.4"},
      {"0:0:0:0:0:ffff:1.2.3.4", 4, "1.2.3.4"},
      {"[::ffff:127.0.0.1]", 4, "127.0.0.1"},
      {"::ffff:0:1.2.3.4", 6, "::ffff:0:102:304"},
      // 45 bytes, the longest literal accepted.
      {"0000:0000:0000:0000:0000:ffff:255.255.255.255", 4, "255.255.255.255"},
      {"[0000:0000:0000:0000:0000:ffff:255.255.255.255]", 4, "255.255.255.255"},
      {"0000:0000:0000:0000:0000:ffff:255.255.255.255%zone", 4, "255.255.255.255"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    tw_ip ip;
    ASSERT_EQ(tw_ip_parse(c.in, &ip), 0);
    EXPECT_EQ(ip.fam, c.fam);
    EXPECT_EQ(ip_text(ip), c.text);
    if (ip.fam == 4) {
      // The struct wasn't initialised here, so zeros in the twelve unused bytes show that the
      // parser writes the whole array and leaves nothing stale behind.
      for (int i = 4; i < 16; i++) EXPECT_EQ(ip.a[i], 0) << "byte " << i;
    }
    // Round trip: the formatted text must be a literal the parser accepts and must give an equal
    // address, which also holds for input with brackets, a zone or a mapped prefix.
    tw_ip back;
    ASSERT_EQ(tw_ip_parse(ip_text(ip).c_str(), &back), 0);
    EXPECT_TRUE(tw_ip_equal(&ip, &back));
  }
}

TEST(IpParse, RefusedLiterals) {
  const char *cases[] = {
      "", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.256", "1234.1.1.1", "0001.1.1.1", "1.2.3.0255",
      "1..2.3", " 1.2.3.4", "1.2.3.4 ", "1.2.3.4.", ".1.2.3.4", "0x1.2.3.4", "-1.2.3.4", "+1.2.3.4",
      "127.1", "1.2.3.4/8", "%", "%eth0", "[]", "[", "]", "[1.2.3.4", "1.2.3.4]", "[fe80::1]%eth0",
      "[[::1]]", ":", ":::", "1:2:3:4::5:6:7:8", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", "1::2::3",
      ":1::", "1:::2", "::1:", "1:", "12345::", "::12345", "::g", "g::", "1:2:3:4:5:6:7:1.2.3.4",
      "::ffff:1.2.3", "::1.2.3.4.5", "1.2.3.4::", "::1.2.3.4:1", "::1.2.3", "1.2::", ":: 1", "::1 ",
      // 46 bytes: refused on length alone.
      "0000:0000:0000:0000:0000:ffff:255.255.255.2555"};
  for (const char *in : cases) {
    SCOPED_TRACE(in);
    tw_ip ip;
    // Filled with a pattern so that a family of 0 can only come from the parser. A refused literal
    // thus leaves a value that is neither IPv4 nor IPv6.
    memset(&ip, 0x5A, sizeof ip);
    EXPECT_EQ(tw_ip_parse(in, &ip), -1);
    EXPECT_EQ(ip.fam, 0);
  }
  tw_ip ip;
  EXPECT_EQ(tw_ip_parse(nullptr, &ip), -1);
  EXPECT_EQ(ip.fam, 0);
  EXPECT_EQ(tw_ip_parse("1.2.3.4", nullptr), -1);
}

TEST(IpFormat, CutsToTheCapacity) {
  tw_ip ip = ip_of("10.20.30.40");
  char out[8];
  // The filler makes sure that the terminator in the results below was written by the call and
  // wasn't there by luck.
  memset(out, '#', sizeof out);
  tw_ip_format(&ip, out, 6);
  EXPECT_STREQ(out, "10.20");
  // A capacity of 1 leaves room for the terminator alone. Capacities count the terminator, so 6
  // above gave the five characters "10.20", cut in the middle of the address.
  tw_ip_format(&ip, out, 1);
  EXPECT_STREQ(out, "");
  ip = ip_of("2001:db8::1");
  tw_ip_format(&ip, out, 5);
  EXPECT_STREQ(out, "2001");
  // The longest text form fits the documented buffer size.
  ip = ip_of("1111:2222:3333:4444:5555:6666:7777:8888");
  // Eight groups of four digits and seven colons make 39 characters, to which the terminator is
  // added.
  EXPECT_EQ(ip_text(ip).size(), 39u);
}

TEST(IpCompare, EqualityAndLoopback) {
  tw_ip v4 = ip_of("1.2.3.4"), mapped = ip_of("::ffff:1.2.3.4"), v6 = ip_of("::102:304");
  EXPECT_TRUE(tw_ip_equal(&v4, &mapped));
  EXPECT_FALSE(tw_ip_equal(&v4, &v6)) << "same bytes, different family";
  tw_ip other = ip_of("1.2.3.5");
  EXPECT_FALSE(tw_ip_equal(&v4, &other));
  // Two addresses that differ only in their zone compare equal, because the parser drops the zone.
  tw_ip a = ip_of("fe80::1"), b = ip_of("fe80::1%eth1"), c = ip_of("fe80::2");
  EXPECT_TRUE(tw_ip_equal(&a, &b));
  EXPECT_FALSE(tw_ip_equal(&a, &c));

  struct Case {
    const char *in;
    int loop;
  } cases[] = {{"127.0.0.1", 1}, {"127.255.0.9", 1}, {"::ffff:127.0.0.1", 1},
               {"::1", 1},       {"128.0.0.1", 0},   {"126.255.255.255", 0},
               {"::2", 0},       {"::", 0},          {"0.0.0.0", 0}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.in);
    tw_ip ip = ip_of(k.in);
    EXPECT_EQ(tw_ip_is_loopback(&ip), k.loop);
  }
  // An all-zero struct has family 0, the state a failed parse leaves, and must not pass for a
  // local address.
  tw_ip cleared{};
  EXPECT_EQ(tw_ip_is_loopback(&cleared), 0);
  tw_ip odd{};  // a family-6 value the parser never produces
  odd.fam = 6;
  const unsigned char m[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
  memcpy(odd.a, m, 16);
  EXPECT_EQ(tw_ip_is_loopback(&odd), 0);
}

// ===== Networks =============================================================

TEST(CidrParse, AcceptedNetworks) {
  struct Case {
    const char *in;
    const char *net;
    int bits;
  } cases[] = {
      {"10.1.2.3", "10.1.2.3", 32},
      {"10.1.2.3/32", "10.1.2.3", 32},
      {"10.1.2.3/8", "10.0.0.0", 8},
      {"10.1.2.3/08", "10.0.0.0", 8},
      {"10.1.2.3/008", "10.0.0.0", 8},
      {"10.1.2.3/0", "0.0.0.0", 0},
      {"192.168.1.200/27", "192.168.1.192", 27},
      {"255.255.255.255/1", "128.0.0.0", 1},
      {"[1.2.3.4]/16", "1.2.0.0", 16},
      {"::1/128", "::1", 128},
      {"::1", "::1", 128},
      {"[::1]/64", "::", 64},
      {"fe80::1%eth0/10", "fe80::", 10},
      {"2001:db8:abcd:ffff::/49", "2001:db8:abcd:8000::", 49},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/127", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe",
       127},
      {"::ffff:10.1.2.3/104", "10.0.0.0", 8},
      {"::ffff:10.1.2.3", "10.1.2.3", 32},
      {"::ffff:10.1.2.3/128", "10.1.2.3", 32},
      {"::ffff:10.1.2.3/96", "0.0.0.0", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    tw_cidr n;
    ASSERT_EQ(tw_cidr_parse(c.in, &n), 0);
    EXPECT_EQ(ip_text(n.net), c.net);
    EXPECT_EQ(n.bits, c.bits);
    // Whatever was parsed, the network's own base address has to be a member, also for the prefix
    // lengths 0, 32 and 128.
    EXPECT_TRUE(tw_cidr_match(&n, &n.net));
  }
}

TEST(CidrParse, RefusedNetworks) {
  // The prefix is one to three plain digits within the width of the family, so "/008" is accepted
  // above and "/0008" isn't. A mapped address needs at least /96: a shorter prefix would reach
  // beyond the IPv4 part and can't be written as an IPv4 network.
  const char *cases[] = {"",
                         "/8",
                         "10.1.2.3/33",
                         "10.1.2.3/",
                         "10.1.2.3/0008",
                         "10.1.2.3/+8",
                         "10.1.2.3/-1",
                         "10.1.2.3/ 8",
                         "10.1.2.3/8 ",
                         "10.1.2.3/8/8",
                         "10.1.2.3/x",
                         "10.1.2/8",
                         "::1/129",
                         "::/999",
                         "::ffff:10.1.2.3/8",
                         "::ffff:10.1.2.3/95",
                         "::ffff:10.1.2.3/129",
                         "nonsense/8"};
  for (const char *in : cases) {
    SCOPED_TRACE(in);
    tw_cidr n;
    EXPECT_EQ(tw_cidr_parse(in, &n), -1);
  }
  tw_cidr n;
  EXPECT_EQ(tw_cidr_parse(nullptr, &n), -1);
  EXPECT_EQ(tw_cidr_parse("10.0.0.0/8", nullptr), -1);
}

TEST(CidrParse, AddressPartOfAtMost63Bytes) {
  // The zone index is ignored, so only the length rule tells these apart.
  std::string addr63 = "1.2.3.4%" + std::string(55, 'z');
  ASSERT_EQ(addr63.size(), 63u);
  tw_cidr n;
  // The whole text is 66 bytes long here, which shows that the limit of 63 counts only what stands
  // before the slash.
  ASSERT_EQ(tw_cidr_parse((addr63 + "/24").c_str(), &n), 0);
  EXPECT_EQ(ip_text(n.net), "1.2.3.0");
  EXPECT_EQ(tw_cidr_parse(addr63.c_str(), &n), 0);
  EXPECT_EQ(n.bits, 32);
  std::string addr64 = addr63 + "z";
  EXPECT_EQ(tw_cidr_parse((addr64 + "/24").c_str(), &n), -1);
  EXPECT_EQ(tw_cidr_parse(addr64.c_str(), &n), -1);
}

TEST(CidrMatch, Membership) {
  struct Case {
    const char *net;
    const char *ip;
    int match;
  } cases[] = {
      {"10.0.0.0/8", "10.255.1.1", 1},
      {"10.0.0.0/8", "11.0.0.1", 0},
      {"10.0.0.0/8", "9.255.255.255", 0},
      {"192.168.1.192/27", "192.168.1.223", 1},
      {"192.168.1.192/27", "192.168.1.192", 1},
      {"192.168.1.192/27", "192.168.1.224", 0},
      {"192.168.1.192/27", "192.168.1.191", 0},
      {"0.0.0.0/0", "203.0.113.9", 1},
      {"0.0.0.0/0", "::1", 0},
      {"::/0", "1.2.3.4", 0},
      {"::/0", "2001:db8::1", 1},
      {"10.0.0.0/8", "::ffff:10.9.9.9", 1},
      {"::ffff:10.0.0.0/104", "10.1.1.1", 1},
      {"fe80::/10", "fe80::1", 1},
      {"fe80::/10", "febf:ffff::1", 1},
      {"fe80::/10", "fec0::1", 0},
      {"2001:db8::/32", "2001:db8:ffff::", 1},
      {"2001:db8::/32", "2001:db9::", 0},
      {"1.2.3.4", "1.2.3.4", 1},
      {"1.2.3.4", "1.2.3.5", 0},
      {"::1/128", "::1", 1},
      {"::1/128", "::", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.net) + " vs " + c.ip);
    tw_cidr n;
    ASSERT_EQ(tw_cidr_parse(c.net, &n), 0);
    tw_ip ip = ip_of(c.ip);
    EXPECT_EQ(tw_cidr_match(&n, &ip), c.match);
  }
}

// ===== Virtual paths ========================================================

namespace {

std::string repeat(const std::string &s, int times) {
  std::string out;
  for (int i = 0; i < times; i++) out += s;
  return out;
}

// N segments of LEN bytes each, joined with "/".
std::string segments(int n, size_t len, char c = 's') {
  // The result has n * len + n - 1 bytes, since slashes stand only between segments: segments(8,
  // 255) is 2040 + 7 = 2047 bytes.
  std::string out;
  for (int i = 0; i < n; i++) {
    if (i) out += '/';
    out += std::string(len, c);
  }
  return out;
}

}  // namespace

TEST(Vpath, Normalises) {
  // An absolute argument replaces the current folder, whose bytes then don't matter, as the two
  // rows with a control byte in it show. A missing or empty folder counts as the root, ".." at the
  // root stays there, and only the exact names "." and ".." are special, so "..." and "..c" are
  // ordinary.
  struct Case {
    const char *cwd;
    const char *arg;
    const char *want;
  } cases[] = {
      {"/", "a/b", "/a/b"},
      {"/x/y", "../z", "/x/z"},
      {"/any/where", "/abs/./p/", "/abs/p"},
      {"/x", "..", "/"},
      {"/", "../../..", "/"},
      {"/a/b", "./../../../c", "/c"},
      {nullptr, "a", "/a"},
      {"", "a", "/a"},
      {"rel/dir", "f", "/rel/dir/f"},
      {"/x//y/", "", "/x/y"},
      {"/x//y/", nullptr, "/x/y"},
      {nullptr, nullptr, "/"},
      {"/", "...", "/..."},
      {"/", ".hidden/.", "/.hidden"},
      {"/", "a.b/..c/c..", "/a.b/..c/c.."},
      {"/", "//a///b//", "/a/b"},
      {"/", "/", "/"},
      {"/", ".", "/"},
      {"/a/../..", "b", "/b"},
      {"/a", "b/../../../c/./d", "/c/d"},
      {"/", "h\xc3\xa9llo/\xe2\x82\xac", "/h\xc3\xa9llo/\xe2\x82\xac"},
      {"/", "back\\slash/*?~%", "/back\\slash/*?~%"},
      {"/x\x7fy", "/abs", "/abs"},
      {"/bad\x01", "/ok", "/ok"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.cwd ? c.cwd : "(null)") + " + " + (c.arg ? c.arg : "(null)"));
    char out[TW_PATH_CAP];
    ASSERT_EQ(tw_vpath(c.cwd, c.arg, out, sizeof out), 0) << tw_error();
    EXPECT_STREQ(out, c.want);
  }
}

TEST(Vpath, LimitsAndMessages) {
  const std::string seg255(255, 'a'), seg256(256, 'a');
  const std::string cwd2048 = "/" + segments(8, 255, 'c');  // 8 segments, 2048 bytes
  const std::string arg2047 = segments(8, 255, 'd');        // 8 segments, 2047 bytes
  // 4097 bytes with the leading slash, one beyond the limit. It is refused even though the
  // absolute argument used with it would otherwise replace it.
  const std::string cwd4097 = "/" + std::string(4096, 'x');
  // 4097 bytes that would normalise to "/". The limit holds for the raw input, not just the
  // result, while the row with 4096 bytes of "./" is accepted.
  const std::string dots4097 = repeat("./", 2048) + ".";
  // The two long inputs join to 2048 + 1 + 2047 = 4096 bytes, which needs 4097 with the
  // terminator. Depth is checked while segments are added: 65 levels followed by ".." fail, yet a
  // hundred times "a/../" passes because it never gets deep. An argument's bytes are scanned
  // before its segments, so a control byte wins over an overlong segment in front of it.
  struct Case {
    std::string cwd, arg;
    int cap;
    int rc;
    std::string msg;  // expected error text when rc != 0
    size_t want_len;  // expected result length when rc == 0
  } cases[] = {
      {"/", "ctl\x01x", TW_PATH_CAP, ER_PATH, "control or reserved byte in path", 0},
      {"/", "tab\tx", TW_PATH_CAP, ER_PATH, "control or reserved byte in path", 0},
      {"/x\x7fy", "rel", TW_PATH_CAP, ER_PATH, "control or reserved byte in path", 0},
      {"/", "/" + seg255, TW_PATH_CAP, 0, "", 256},
      {"/", "/" + seg256, TW_PATH_CAP, ER_PATH, "path segment longer than 255 bytes", 0},
      {"/" + seg256, "/ok", TW_PATH_CAP, 0, "", 3},
      {"/" + seg256, "ok", TW_PATH_CAP, ER_PATH, "path segment longer than 255 bytes", 0},
      {"/", segments(64, 1), TW_PATH_CAP, 0, "", 128},
      {"/", segments(65, 1), TW_PATH_CAP, ER_PATH, "path deeper than 64 segments", 0},
      {"/", segments(65, 1) + "/..", TW_PATH_CAP, ER_PATH, "path deeper than 64 segments", 0},
      {"/" + segments(40, 1), segments(25, 1), TW_PATH_CAP, ER_PATH, "path deeper than 64 segments",
       0},
      {"/", repeat("a/../", 100) + segments(64, 1), TW_PATH_CAP, 0, "", 128},
      {cwd2048, arg2047, TW_PATH_CAP, 0, "", 4096},
      {cwd2048, arg2047, 4096, ER_SPACE, "output needs 4097 bytes", 0},
      {cwd2048, arg2047 + "/e", TW_PATH_CAP, ER_PATH, "path too long", 0},
      {cwd4097, "/abs", TW_PATH_CAP, ER_PATH, "path too long", 0},
      {"/", dots4097, TW_PATH_CAP, ER_PATH, "path too long", 0},
      {"/", repeat("./", 2048), TW_PATH_CAP, 0, "", 1},
      {"/", "abc", 5, 0, "", 4},
      {"/", "abc", 4, ER_SPACE, "output needs 5 bytes", 0},
      {"/", "", 1, ER_SPACE, "output needs 2 bytes", 0},
      {"/", "", 0, ER_SPACE, "output needs 2 bytes", 0},
      {"/", "", -5, ER_SPACE, "output needs 2 bytes", 0},
      // The current folder is processed completely before the argument's
      // bytes are looked at, so its fault is the one reported.
      {"/bad\x02", seg256, TW_PATH_CAP, ER_PATH, "control or reserved byte in path", 0},
      {"/" + seg256, "bad\x03", TW_PATH_CAP, ER_PATH, "path segment longer than 255 bytes", 0},
      {"/ok", seg256 + "/\x04", TW_PATH_CAP, ER_PATH, "control or reserved byte in path", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("cwd " + std::to_string(c.cwd.size()) + " bytes, arg " +
                 std::to_string(c.arg.size()) + " bytes, cap " + std::to_string(c.cap));
    // Filled with '#' so that an untouched first byte proves a failing call wrote nothing. The
    // vector has its full size even where a row states a small, zero or negative capacity.
    std::vector<char> out(TW_PATH_CAP + 16, '#');
    // Gives the error slot a known text, so that a success which sets or clears it is caught
    // below.
    tw_set_error("untouched");
    int rc = tw_vpath(c.cwd.c_str(), c.arg.c_str(), out.data(), c.cap);
    EXPECT_EQ(rc, c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(strlen(out.data()), c.want_len);
      EXPECT_STREQ(tw_error(), "untouched");
    } else {
      EXPECT_EQ(tw_error(), c.msg);
      EXPECT_EQ(out[0], '#') << "the output is not written on failure";
    }
  }
}

TEST(Vpath, NullOutputIsTooSmall) {
  // A null output is treated as having no room whatever capacity is passed, so a caller can use it
  // to ask for the size: slash, three letters and terminator make 5.
  EXPECT_EQ(tw_vpath("/", "abc", nullptr, 100), ER_SPACE);
  EXPECT_STREQ(tw_error(), "output needs 5 bytes");
}

TEST(Vpath, ResultIsCanonicalAndStable) {
  const char *args[] = {"a/./b/../c", "../../x//y/", "/p/q/..",
                        "",           ".../....",    "a/b/c/d/e/../../f"};
  for (const char *arg : args) {
    SCOPED_TRACE(arg);
    char once[TW_PATH_CAP], twice[TW_PATH_CAP];
    ASSERT_EQ(tw_vpath("/w/v", arg, once, sizeof once), 0);
    // The first result is fed back in with a different current folder. It is absolute, so the
    // folder must not matter, and it is already normal, so nothing may change.
    ASSERT_EQ(tw_vpath("/elsewhere", once, twice, sizeof twice), 0);
    EXPECT_STREQ(once, twice);
  }
}

// ===== PORT, EPRT, REST =====================================================

TEST(ParsePort, Accepted) {
  // The port is the fifth field times 256 plus the sixth: 4,1 gives 1025. A field may have up to
  // five digits, is read as decimal despite leading zeros and must not exceed 255. Port 0 is
  // accepted here, unlike in EPRT, so a caller that can't use it has to check.
  struct Case {
    const char *arg;
    const char *ip;
    int port;
  } cases[] = {
      {"10,0,0,1,4,1", "10.0.0.1", 1025},
      {"1,2,3,4,255,255", "1.2.3.4", 65535},
      {"1,2,3,4,0,0", "1.2.3.4", 0},
      {"010,0,0,1,4,1", "10.0.0.1", 1025},
      {"00010,0,0,1,4,1", "10.0.0.1", 1025},
      {"127,0,0,1,00000,00021", "127.0.0.1", 21},
      {"255,255,255,255,1,0", "255.255.255.255", 256},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arg);
    tw_ip ip;
    int port = -1;
    memset(&ip, 0x5A, sizeof ip);
    ASSERT_EQ(tw_parse_port(c.arg, &ip, &port), 0);
    EXPECT_EQ(ip.fam, 4);
    EXPECT_EQ(ip_text(ip), c.ip);
    for (int i = 4; i < 16; i++) EXPECT_EQ(ip.a[i], 0);
    EXPECT_EQ(port, c.port);
  }
}

TEST(ParsePort, Refused) {
  const char *cases[] = {"",
                         "000010,0,0,1,4,1",
                         "256,0,0,1,4,1",
                         "1,2,3,4,256,0",
                         "1,2,3,4,0,256",
                         "10,0,0,1,4",
                         "1,2,3,4,5,6,7",
                         " 10,0,0,1,4,1",
                         "10,0,0,1,4,1 ",
                         "10, 0,0,1,4,1",
                         "10,0,0,1,4,1,",
                         ",10,0,0,1,4,1",
                         "10,,0,0,1,4,1",
                         "10.0.0.1,4,1",
                         "a,0,0,1,4,1",
                         "10,0,0,1,4,-1",
                         "10,0,0,1,4,+1",
                         "10,0,0,1,4,1\r\n"};
  for (const char *arg : cases) {
    SCOPED_TRACE(arg);
    tw_ip ip;
    memset(&ip, 0x5A, sizeof ip);
    // A copy to compare with, since a refused argument must leave both outputs as they were. This
    // differs from tw_ip_parse, which sets the family to 0 on failure.
    tw_ip before = ip;
    int port = -7;
    EXPECT_EQ(tw_parse_port(arg, &ip, &port), -1);
    EXPECT_EQ(port, -7);
    EXPECT_EQ(memcmp(&ip, &before, sizeof ip), 0) << "the address is not written";
  }
  tw_ip ip;
  int port;
  EXPECT_EQ(tw_parse_port(nullptr, &ip, &port), -1);
  EXPECT_EQ(tw_parse_port("1,2,3,4,5,6", nullptr, &port), -1);
  EXPECT_EQ(tw_parse_port("1,2,3,4,5,6", &ip, nullptr), -1);
}

TEST(ParseEprt, Accepted) {
  // The first byte chooses the delimiter, which is how '!', '~' and even 'G' work. The family
  // number has to fit the way the address is written, but a mapped address given as protocol 2
  // still comes out as family 4, so callers should look at ip.fam and not at the number sent.
  struct Case {
    const char *arg;
    int fam;
    const char *ip;
    int port;
  } cases[] = {
      {"|1|132.235.1.2|6275|", 4, "132.235.1.2", 6275},
      {"|2|1080::8:800:200C:417A|5282|", 6, "1080::8:800:200c:417a", 5282},
      {"!1!1.2.3.4!21!", 4, "1.2.3.4", 21},
      {"G1G1.2.3.4G21G", 4, "1.2.3.4", 21},
      {"~1~1.2.3.4~21~", 4, "1.2.3.4", 21},
      {"|2|::ffff:1.2.3.4|21|", 4, "1.2.3.4", 21},
      {"|2|::1|65535|", 6, "::1", 65535},
      {"|1|1.2.3.4|021|", 4, "1.2.3.4", 21},
      {"|1|1.2.3.4|00021|", 4, "1.2.3.4", 21},
      {"|1|1.2.3.4|1|", 4, "1.2.3.4", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arg);
    tw_ip ip;
    int port = -1;
    ASSERT_EQ(tw_parse_eprt(c.arg, &ip, &port), 0);
    EXPECT_EQ(ip.fam, c.fam);
    EXPECT_EQ(ip_text(ip), c.ip);
    EXPECT_EQ(port, c.port);
  }
}

TEST(ParseEprt, Refused) {
  // Letters that are hex digits, decimal digits, '.' and ':' can't be delimiters because they
  // occur in addresses; space and DEL are refused too. Zones and brackets, which tw_ip_parse
  // accepts, aren't allowed here, and the port must be 1 to 65535 in at most five digits.
  const char *cases[] = {"",
                         "|",
                         "|1",
                         "|1|",
                         "|1|1.2.3.4",
                         "|1|1.2.3.4|",
                         "|1|1.2.3.4|21",
                         "|1|1.2.3.4|21||",
                         "|1|1.2.3.4|21| ",
                         " |1|1.2.3.4|21|",
                         "a1a1.2.3.4a21a",
                         "F1F1.2.3.4F21F",
                         ".1.1.2.3.4.21.",
                         ":2:::1:21:",
                         "5151.2.3.45215",
                         " 1 1.2.3.4 21 ",
                         "\x7f"
                         "1\x7f"
                         "1.2.3.4\x7f"
                         "21\x7f",
                         "|1|::1|21|",
                         "|2|1.2.3.4|21|",
                         "|3|1.2.3.4|21|",
                         "|0|1.2.3.4|21|",
                         "||1.2.3.4|21|",
                         "|1||21|",
                         "|2|fe80::1%eth0|21|",
                         "|2|[::1]|21|",
                         "|1|1.2.3.4|0|",
                         "|1|1.2.3.4|65536|",
                         "|1|1.2.3.4|000021|",
                         "|1|1.2.3.4||",
                         "|1|1.2.3.4|-1|",
                         "|1|1.2.3.4|+21|",
                         "|1| 1.2.3.4|21|",
                         "|1|1.2.3.4 |21|",
                         "|1|1.2.3|21|",
                         "|1|1.2.3.4|2 1|",
                         "|12|1.2.3.4|21|"};
  for (const char *arg : cases) {
    SCOPED_TRACE(arg);
    tw_ip ip;
    // Only the port is checked for being left alone on failure; the test promises nothing about
    // the address.
    int port = -7;
    EXPECT_EQ(tw_parse_eprt(arg, &ip, &port), -1);
    EXPECT_EQ(port, -7);
  }
  tw_ip ip;
  int port;
  EXPECT_EQ(tw_parse_eprt(nullptr, &ip, &port), -1);
  EXPECT_EQ(tw_parse_eprt("|1|1.2.3.4|21|", nullptr, &port), -1);
  EXPECT_EQ(tw_parse_eprt("|1|1.2.3.4|21|", &ip, nullptr), -1);
}

TEST(ParseOffset, AcceptedAndRefused) {
  // At most 19 digits are taken, the length of LLONG_MAX. The value 1 passes with 18 leading zeros
  // and fails with 19, and a 19-digit number above LLONG_MAX is refused instead of wrapping to a
  // negative offset.
  struct Good {
    const char *arg;
    long long off;
  } good[] = {{"0", 0},
              {"123", 123},
              {"007", 7},
              {"9223372036854775807", LLONG_MAX},
              {"0000000000000000001", 1},
              {"922337203685477580", 922337203685477580LL}};
  for (const Good &g : good) {
    SCOPED_TRACE(g.arg);
    long long off = -1;
    ASSERT_EQ(tw_parse_offset(g.arg, &off), 0);
    EXPECT_EQ(off, g.off);
  }
  const char *bad[] = {"",
                       "-1",
                       "+1",
                       "12a",
                       " 1",
                       "1 ",
                       "1.5",
                       "0x10",
                       "9223372036854775808",
                       "9999999999999999999",
                       "00000000000000000001",
                       "10000000000000000000"};
  for (const char *arg : bad) {
    SCOPED_TRACE(arg);
    long long off = -7;
    EXPECT_EQ(tw_parse_offset(arg, &off), -1);
    EXPECT_EQ(off, -7);
  }
  long long off;
  EXPECT_EQ(tw_parse_offset(nullptr, &off), -1);
  EXPECT_EQ(tw_parse_offset("1", nullptr), -1);
}

// ===== Text helpers =========================================================

TEST(TelnetClean, RemovesCommandSequences) {
  // A 0xFF byte starts a command: with 0xFB to 0xFE it takes one more byte along, with another
  // 0xFF it stands for a single data byte, and otherwise the two bytes go. 0xFA has no special
  // treatment, so what follows it stays in the text. A command cut off by the end of the input is
  // dropped.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\xff\xf4\xff\xf2"
       "ABOR\r\n",
       "ABOR\r\n"},
      {"\xff\xff"
       "ab",
       "\xff"
       "ab"},
      {"\xff\xfb\x01X", "X"},
      {"\xff\xfc\x01X", "X"},
      {"\xff\xfd\x01X", "X"},
      {"\xff\xfe\x01X", "X"},
      {"ab\xff", "ab"},
      {"ab\xff\xfb", "ab"},
      {"\xff\xfa\x18Z", "\x18Z"},
      {"\xff\xf0", ""},
      {"a\xff\xff\xff\xff"
       "b",
       "a\xff\xff"
       "b"},
      {"\xff\xff\xff", "\xff"},
      {"USER anonymous\r\n", "USER anonymous\r\n"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    // The marker sits directly behind the input, so a cleaner that looks for the missing bytes of
    // a cut command past the given length would swallow or move part of it.
    std::string s = c.in + "TAIL";
    // Works in place and returns the new length. It can't add a terminator when nothing was
    // removed, since that would overwrite the 'T', so the caller has to go by the length.
    int n = tw_telnet_clean(&s[0], static_cast<int>(c.in.size()));
    ASSERT_GE(n, 0);
    EXPECT_EQ(s.substr(0, static_cast<size_t>(n)), c.out);
    EXPECT_EQ(s.substr(c.in.size()), "TAIL") << "bytes after the input are not touched";
  }
  char x[] = "abc";
  EXPECT_EQ(tw_telnet_clean(x, 0), 0);
  EXPECT_EQ(tw_telnet_clean(x, -3), 0);
  EXPECT_STREQ(x, "abc");
}

TEST(Compare, ConstantTimeEquality) {
  // The rows check the answer and not the time taken. Strings that differ only in length are tried
  // both ways round, so that a common prefix can't count as equality.
  struct Case {
    const char *a, *b;
    int eq;
  } cases[] = {{"", "", 1},
               {"a", "", 0},
               {"", "a", 0},
               {"secret", "secret", 1},
               {"secreT", "secret", 0},
               {"secrets", "secret", 0},
               {"secret", "secrets", 0},
               {"secre", "secret", 0},
               {"Secret", "secret", 0},
               {"\xff", "\xff", 1},
               {"\xfe", "\xff", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(tw_ct_equal(c.a, c.b), c.eq);
  }
}

TEST(Compare, CaseInsensitive) {
  // "[" and "{" as well as "@" and "`" differ by the same single bit as an upper and a lower case
  // letter, so folding by that bit alone would wrongly make them equal. Bytes above 0x7F aren't
  // folded either: 0xC4 and 0xE4 stay different.
  struct Case {
    const char *a, *b;
    int sign;  // -1, 0 or 1
  } cases[] = {{"USER", "user", 0},  {"abc", "abd", -1},  {"abc", "ab", 1},     {"ab", "abc", -1},
               {"[", "{", -1},       {"", "", 0},         {"Zz", "zZ", 0},      {"@", "`", -1},
               {"\xc4", "\xe4", -1}, {"\xe4", "\xc4", 1}, {"MiXeD", "mixed", 0}};
  // Only the sign of the result is part of the contract, so any positive or negative value is
  // reduced to 1 or -1 before the comparison.
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(sign(tw_casecmp(c.a, c.b)), c.sign);
  }
  // At most n bytes are compared and the terminator ends the comparison sooner: "ab" equals "ab"
  // with n 10, but "UT" isn't equal to "utf8" with n 4. With n 0 any two strings are equal.
  struct NCase {
    const char *a, *b;
    size_t n;
    int zero;
  } ncases[] = {{"UTF8 ON", "utf8", 4, 1}, {"UT", "utf8", 4, 0},      {"MLST", "mlsd", 3, 1},
                {"MLST", "mlsd", 4, 0},    {"abc", "xyz", 0, 1},      {"ab", "ab", 10, 1},
                {"ab", "abc", 10, 0},      {"EPSV ALL", "epsv", 4, 1}};
  for (const NCase &c : ncases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b + " n " + std::to_string(c.n));
    EXPECT_EQ(tw_ncasecmp(c.a, c.b, c.n) == 0, c.zero == 1);
  }
}

// ===== Name patterns ========================================================

TEST(GlobMatch, PatternsAgainstNames) {
  struct Case {
    const char *pattern, *name;
    int match;
  } cases[] = {
      {"*", "a.txt", 1},
      {"*", "", 1},
      {"*.bin", "small.bin", 1},
      {"*.bin", "small.bin2", 0},
      {"small*.bin", "small.bin", 1},
      {"s*l*.bin", "smallball.bin", 1},
      {"*a*a*b", "aaaaaaaaab", 1},
      {"*a*a*b", "aaaaaaaaaa", 0},
      {"a**b", "ab", 1},
      {"?", "a", 1},
      {"?", "", 0},
      {"??", "a", 0},
      {"a?c", "abc", 1},
      {"a?c", "ac", 0},
      {"abc", "abc", 1},
      {"abc", "abcd", 0},
      {"", "", 1},
      {"", "a", 0},
      // Sets, ranges and their negation, matched on byte values.
      {"[abc]x", "bx", 1},
      {"[abc]x", "dx", 0},
      {"[a-c]*", "b.txt", 1},
      {"[a-c]*", "d.txt", 0},
      {"file[0-9].bin", "file7.bin", 1},
      {"file[0-9].bin", "fileA.bin", 0},
      {"[!a-c]*", "d.txt", 1},
      {"[!a-c]*", "a.txt", 0},
      {"[^a-c]*", "d.txt", 1},
      {"[]]", "]", 1},
      {"[!]]", "]", 0},
      {"[!]]", "x", 1},
      {"[a-]", "-", 1},
      {"[-a]", "-", 1},
      {"[a-]", "b", 0},
      {"[z-a]", "m", 0},
      {"[A-Z]", "a", 0},
      {"[\x80-\xff]x", "\xc3x", 1},
      {"h\xc3\xa9*", "h\xc3\xa9llo.txt", 1},
      {"h?llo.txt", "h\xc3\xa9llo.txt", 0},
      {"h??llo.txt", "h\xc3\xa9llo.txt", 1},
      // An unclosed "[" and a backslash stand for themselves.
      {"[ab", "[ab", 1},
      {"[ab", "a", 0},
      {"a\\*", "a\\x", 1},
      {"a\\*", "a*", 0},
      {"a*b", "a*b", 1},
      // A leading dot is matched only explicitly.
      {"*", ".hidden", 0},
      {"?hidden", ".hidden", 0},
      {"[.]hidden", ".hidden", 0},
      {"[!a]hidden", ".hidden", 0},
      {".*", ".hidden", 1},
      {".h*", ".hidden", 1},
      {"*.txt", "a.b.txt", 1},
      {"a*", "a.", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("pattern ") + c.pattern + " name " + c.name);
    EXPECT_EQ(tw_glob_match(c.pattern, c.name), c.match);
    // The C library's matcher, with backslash an ordinary byte and leading
    // dots explicit, agrees on every row.
    EXPECT_EQ(fnmatch(c.pattern, c.name, FNM_NOESCAPE | FNM_PERIOD) == 0, c.match == 1);
  }
}

TEST(GlobMatch, WhatMakesAPattern) {
  // An unclosed "[" counts as a pattern although it matches only itself, so the check may say yes
  // for a plain name. A backslash alone doesn't make a pattern, as it escapes nothing.
  for (const char *seg : {"*", "a*b", "x?", "[ab]", "a[b"})
    EXPECT_EQ(tw_glob_is_pattern(seg), 1) << seg;
  for (const char *seg : {"", "abc", "a]b", "a!b", "a\\b", "~", "%"})
    EXPECT_EQ(tw_glob_is_pattern(seg), 0) << seg;
}

// The work bound of tw_glob_test: one step per name byte and word of states,
// and a pattern's states fill a word per 64 bytes of it at most.
unsigned long long glob_step_bound(const std::string &pattern, const std::string &name) {
  // For a pattern of 255 bytes and a name of 255 bytes this gives 255 * (255 / 64 + 1) = 255 * 4 =
  // 1020 steps.
  return name.size() * (pattern.size() / 64 + 1);
}

// The longest pattern against the longest name that it almost matches: the
// matcher gives up within the work bound, not after an exponential search.
TEST(GlobMatch, NearMissesStayCheap) {
  // 127 times "*a" and the final "b" make 255 bytes. Against 255 times 'a' every star can be
  // placed in a great many ways, and only the missing "b" at the end rules all of them out.
  std::string pattern;
  for (int i = 0; i < 127; i++) pattern += "*a";
  pattern += "b";
  tw_glob g;
  ASSERT_EQ(tw_glob_compile(&g, pattern.c_str()), 0);
  for (const std::string &name : {std::string(255, 'a'), std::string(254, 'a') + "b"}) {
    SCOPED_TRACE(name);
    // Set to zero before each name, so the bound is held against this one match and not against a
    // running total.
    g.steps = 0;
    EXPECT_EQ(tw_glob_test(&g, name.c_str()), name.back() == 'b');
    EXPECT_LE(g.steps, glob_step_bound(pattern, name));
  }
}

// Patterns built so that a backtracking matcher retries at every byte of the
// longest names and rescans long sets or unclosed brackets on each try: one
// compiled pattern runs over near misses and a match within the work bound
// for each name.
TEST(GlobMatch, CostlyPatternsStayWithinTheBound) {
  // Starts with 'a' and ends with 'b' for an even length and with 'a' for an odd one, which
  // decides whether the names built from it below end as the pattern demands.
  auto alternating = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) s += i % 2 ? 'b' : 'a';
    return s;
  };
  // The letters added leave out 'b' and 'x' on purpose: names can then put a byte outside the set
  // at the place where the match has to fail.
  std::string set;  // 251 members that all admit 'a'
  while (set.size() < 251) set += "acdefghijklmnopqrstuvwyz";
  set.resize(251);
  // 63 sets of four bytes are 252, and with the star and the "x" the pattern has 254. A name
  // matches only if it ends in "x" with 63 bytes other than 'b' before it, so an earlier "x" is a
  // false end that must not settle the result.
  std::string not_b;
  for (int i = 0; i < 63; i++) not_b += "[!b]";
  // None of the 254 brackets is closed, so each one stands for itself, and a matcher that looked
  // for the closing one anew each time would scan the rest of the pattern over and over.
  const std::string a255(255, 'a'), brackets254(254, '[');
  struct Case {
    std::string pattern;
    std::vector<std::string> misses;
    std::string match;
  } cases[] = {
      {"*" + alternating(253), {alternating(254) + "b", a255}, "zz" + alternating(253)},
      {"*[" + set + "]x", {a255, std::string(254, 'x') + "b"}, std::string(253, 'a') + "ax"},
      {"*" + not_b + "x",
       {a255, std::string(192, 'a') + "x" + std::string(62, 'a')},
       std::string(190, 'a') + "x" + std::string(63, 'a') + "x"},
      {"*" + brackets254, {brackets254 + "a", "a" + brackets254 + "a"}, "a" + brackets254},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("pattern " + c.pattern);
    ASSERT_LE(c.pattern.size(), static_cast<size_t>(TW_SEG_MAX));
    tw_glob g;
    // Compiled once and used for the misses and then the match, so a test that left states of one
    // name behind in the tw_glob would spoil the next answer.
    ASSERT_EQ(tw_glob_compile(&g, c.pattern.c_str()), 0);
    for (const std::string &name : c.misses) {
      SCOPED_TRACE("miss " + name);
      g.steps = 0;
      EXPECT_EQ(tw_glob_test(&g, name.c_str()), 0);
      EXPECT_LE(g.steps, glob_step_bound(c.pattern, name));
    }
    g.steps = 0;
    EXPECT_EQ(tw_glob_test(&g, c.match.c_str()), 1) << c.match;
    EXPECT_LE(g.steps, glob_step_bound(c.pattern, c.match));
  }
}

// A pattern several words wide whose states never leave its first word
// (the last name runs its states up to position 62, one short of the bit
// that carries into the next word): each name byte moves that word alone,
// so it costs exactly one step.
TEST(GlobMatch, StatesInTheFirstWordCostOneStepPerByte) {
  const std::string pattern = "*ab" + std::string(200, 'c');
  tw_glob g;
  ASSERT_EQ(tw_glob_compile(&g, pattern.c_str()), 0);
  // Guards the premise: with a single word the step count below would equal the name's length
  // whatever the matcher did, and the test would show nothing.
  ASSERT_GT(g.words, 1);
  std::string alternating;
  while (alternating.size() < 254) alternating += "ab";
  for (const std::string &name :
       {std::string(255, 'z'), alternating, "ab" + std::string(60, 'c') + "z"}) {
    SCOPED_TRACE(name);
    g.steps = 0;
    EXPECT_EQ(tw_glob_test(&g, name.c_str()), 0);
    // Exact equality, not the upper bound used above, which for this 203-byte pattern would allow
    // four steps per byte and so let needless work on the idle words pass.
    EXPECT_EQ(g.steps, name.size());
  }
}

// A pattern longer than a path segment is refused, and so matches nothing.
TEST(GlobMatch, LongerThanASegment) {
  const std::string longest(TW_SEG_MAX, '*');
  tw_glob g;
  EXPECT_EQ(tw_glob_compile(&g, longest.c_str()), 0);
  EXPECT_EQ(tw_glob_compile(&g, (longest + "*").c_str()), -1);
  // Stars alone would match "a", so the 0 comes from the refused compile. A caller of
  // tw_glob_match can't tell a refused pattern from one that simply doesn't match.
  EXPECT_EQ(tw_glob_match((longest + "*").c_str(), "a"), 0);
}

// ===== Time formats and hashing =============================================

TEST(TimeFormat, ListColumnAndMdtm) {
  const long long T = 1700000000;  // 2023-11-14 22:13:20 UTC
  // The list column shows the clock for times less than 180 days old (15552000 seconds) and up to
  // 3600 seconds ahead of now, otherwise the year. Times are held between 1970 and the end of
  // 9999. The rows pairing LLONG_MAX and LLONG_MIN show that the age must not be computed by a
  // plain subtraction, which would overflow.
  struct Case {
    long long t, now;
    const char *list, *mdtm;
  } cases[] = {
      {0, 0, "Jan 01 00:00", "19700101000000"},
      {-1, 1700000000, "Jan 01  1970", "19700101000000"},
      {LLONG_MIN, 0, "Jan 01  1970", "19700101000000"},
      {T, T, "Nov 14 22:13", "20231114221320"},
      {T, T + 15551999, "Nov 14 22:13", "20231114221320"},
      {T, T + 15552000, "Nov 14  2023", "20231114221320"},
      {T + 3600, T, "Nov 14 23:13", "20231114231320"},
      {T + 3601, T, "Nov 14  2023", "20231114231321"},
      {951782400, 951782400, "Feb 29 00:00", "20000229000000"},
      {951782400, 1700000000, "Feb 29  2000", "20000229000000"},
      {68169600, 68169600, "Feb 29 00:00", "19720229000000"},
      {4107542399, 4107542399, "Feb 28 23:59", "21000228235959"},
      {4107542400, 4107542400, "Mar 01 00:00", "21000301000000"},
      {946684799, 946684799, "Dec 31 23:59", "19991231235959"},
      {1078012800, 0, "Feb 29  2004", "20040229000000"},
      {253402300799, 253402300799, "Dec 31 23:59", "99991231235959"},
      {253402300800, 253402300800, "Dec 31 23:59", "99991231235959"},
      {LLONG_MAX, LLONG_MAX, "Dec 31 23:59", "99991231235959"},
      {LLONG_MAX, LLONG_MIN, "Dec 31  9999", "99991231235959"},
      {LLONG_MIN, LLONG_MAX, "Jan 01  1970", "19700101000000"},
      {5, 0, "Jan 01 00:00", "19700101000005"},
      {1704067200, 1704067200, "Jan 01 00:00", "20240101000000"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.t) + " at " + std::to_string(c.now));
    char list[TW_TIME_TEXT], mdtm[TW_TIME_TEXT];
    tw_fmt_list_time(c.t, c.now, list);
    tw_fmt_mdtm(c.t, mdtm);
    EXPECT_STREQ(list, c.list);
    // Both forms are 12 characters wide, the year being padded with a second space, so the names
    // behind the column line up.
    EXPECT_EQ(strlen(list), 12u);
    EXPECT_STREQ(mdtm, c.mdtm);
  }
}

TEST(TimeFormat, EveryDayOfFourCenturiesIsAValidDate) {
  // Noon of every day from 1970 to 2400 against a plain day-by-day calendar
  // walk, so every month end and every leap-year rule is crossed.
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int y = 1970, m = 1, d = 1;
  // 430 years of 365 days plus 104 leap days make 157054, so the last day checked is 31 December
  // 2399. On the way 2000 is a leap year, while 2100, 2200 and 2300 aren't.
  for (long long day = 0; day < 157054; day++) {
    char want[64], got[TW_TIME_TEXT];
    snprintf(want, sizeof want, "%04d%02d%02d120000", y, m, d);
    tw_fmt_mdtm(day * 86400 + 43200, got);
    // Stops at the first wrong day: one mistake in the calendar would shift the days after it and
    // fill the log with thousands of reports.
    ASSERT_STREQ(got, want) << "day " << day;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    int len = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
    // The date moves on after the check, so each pass compares the day that its counter stands
    // for, with day 0 being 1 January 1970.
    if (++d > len) {
      d = 1;
      if (++m > 12) {
        m = 1;
        y++;
      }
    }
  }
}

TEST(Hash, Fnv1a64) {
  EXPECT_EQ(tw_fnv1a64("", 0, TW_FNV_BASIS), TW_FNV_BASIS);
  // A null pointer is fine as long as the length is 0; the start value then comes back unchanged.
  EXPECT_EQ(tw_fnv1a64(nullptr, 0, 1234), 1234u);
  unsigned long long whole = tw_fnv1a64("abc", 3, TW_FNV_BASIS);
  // The result for one piece is the start value for the next, so data can be hashed as it arrives
  // without being joined first.
  unsigned long long parts = tw_fnv1a64("c", 1, tw_fnv1a64("ab", 2, TW_FNV_BASIS));
  EXPECT_EQ(whole, parts);
  // Fixed results catch a change that would still agree with itself, such as multiplying before
  // the exclusive or, which passes the check of whole against parts.
  EXPECT_EQ(whole, 0xe71fa2190541574bULL);
  EXPECT_EQ(tw_fnv1a64("a", 1, TW_FNV_BASIS), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(tw_fnv1a64("foobar", 6, TW_FNV_BASIS), 0x85944171f73967e8ULL);
}

TEST(Utf8, OnlyWellFormedSequencesAreValid) {
  // The bytes are held in a std::string and passed with their size, so a NUL inside counts as
  // data. Several refused rows consist of well-placed continuation bytes and fail on their value
  // alone: overlong forms, surrogates and anything above U+10FFFF, so checking the bit patterns of
  // lead and continuation bytes isn't enough.
  struct Case {
    std::string bytes;
    int valid;
  };
  const Case cases[] = {
      {"", 1},
      {std::string("a\0b", 3), 1},  // NUL is a character like any other
      {"\xC2\x80", 1},              // U+0080, the first two-byte one
      {"\xC3\xA9t\xC3\xA9", 1},     // "été"
      {"\xEF\xBF\xBF", 1},          // U+FFFF
      {"\xF0\x9F\x98\x80", 1},      // an emoji
      {"\xF4\x8F\xBF\xBF", 1},      // U+10FFFF, the last one
      {"\x80", 0},                  // a lone continuation byte
      {"\xFF", 0},                  // never in UTF-8
      {"\xC0\xAF", 0},              // overlong "/"
      {"\xE0\x80\xAF", 0},          // overlong in three bytes
      {"\xF0\x80\x80\xAF", 0},      // overlong in four bytes
      {"\xED\xA0\x80", 0},          // a surrogate
      {"\xF4\x90\x80\x80", 0},      // above U+10FFFF
      {"\xE2\x82", 0},              // cut short
      {"\xE2\x28\xA1", 0},          // a bad second byte
      {"\xF0\x90\x80\x28", 0},      // a bad fourth byte
      {"ok\xC3", 0},                // cut short at the end
  };
  for (const Case &c : cases)
    EXPECT_EQ(tw_utf8_valid(c.bytes.data(), c.bytes.size()), c.valid)
        << testing::PrintToString(c.bytes);
}
