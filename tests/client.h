// The tests' own network client: TCP connections over loopback, an FTP
// control connection that reads reply lines, a forked child process to
// talk to, and one reader of lines for both. Every wait is bounded.
#ifndef VIDAVE_TEST_CLIENT_H
#define VIDAVE_TEST_CLIENT_H

#include <sys/socket.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

constexpr int kWaitMs = 5000;  // bound of every ordinary wait of the network tests

// A monotonic clock in milliseconds.
long long client_now_ms();
// Polls DONE every 2 ms until it holds (true) or MS have passed (false).
bool wait_until(const std::function<bool()> &done, int ms = kWaitMs);
// The descriptors open in this process, or in the process PID.
int open_fds(pid_t pid = 0);

sockaddr_storage addr_of(const char *ip, int port);
socklen_t len_of(const sockaddr_storage &ss);
// The local port of the socket FD.
int port_of(int fd);
// A blocking TCP connection to IP:PORT, optionally from the address FROM
// and with a small receive buffer; -1 when it cannot be made in time.
int tcp_connect(const char *ip, int port, const char *from = nullptr, int rcvbuf = 0);
int set_nonblocking(int fd);
// The socket descriptors of this process but those in MINE, and how many of
// them are not both non-blocking and closed on exec.
int sockets_besides(const std::vector<int> &mine, int *unflagged);
int tcp_listen(const char *ip, int port);
int accept_within(int lfd, int ms);
// Everything up to the peer's close, with "<reset>" after it when the peer
// reset the connection; stops early at the time-out.
std::string read_to_eof(int fd, int ms = kWaitMs);

// What a client read from a data connection at about 100 KiB/s, and how
// steadily: a loaded machine can keep it from reading for a while, and the
// server then rightly sees a stall.
struct paced_read {
  std::string data;
  bool ended = false;            // the stream ended
  long long last_read_ms = 0;    // when the last read returned
  long long longest_gap_ms = 0;  // the longest time between two reads
};

// Reads FD at about 100 KiB/s for PACED_MS, then, with TO_EOF, as fast as it
// can until the stream ends (within kWaitMs).
paced_read read_paced(int fd, int paced_ms, bool to_eof);
// Closes FD with a reset instead of an orderly end.
void close_hard(int fd);
// Sends REQUEST, whole HTTP request bytes, on a connection of its own to
// 127.0.0.1:PORT: everything the server sent until it closed ("" when no
// connection could be made or the request not sent).
std::string http_exchange(int port, const std::string &request);
// Finds LEN consecutive high ports that nothing uses now.
int free_port_range(int len);

// The next line that FD carries, ended by EOL (which is not returned), from
// the bytes already read into *IN and then from FD (a socket or a pipe):
// "<timeout>" when none is complete within MS, "<closed>" when FD ends or
// fails first.
std::string read_line(int fd, std::string *in, const char *eol, int ms);

// A control connection that reads reply lines with bounded waits.
struct Client {
  int fd = -1;
  std::string in;
  std::string host;  // the server's address, where data connections go too

  explicit Client(int port, const char *ip = "127.0.0.1", int rcvbuf = 0);
  ~Client();
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  void send_line(const std::string &line);
  // One line without its CR LF, or "<timeout>" / "<closed>".
  std::string line(int ms = kWaitMs) { return read_line(fd, &in, "\r\n", ms); }
  // A final reply line ("123 text"), or the sign that none will come.
  static bool final_line(const std::string &l);
  // The next final reply line; continuation lines of multi-line replies
  // are skipped.
  std::string reply(int ms = kWaitMs);
  // The whole reply to C, continuation lines included, one per text line.
  std::string full_reply(const std::string &c);
  std::string cmd(const std::string &c);
  // Reads the greeting and logs in anonymously: true when all went well.
  bool login();
  // PASV: the announced port, or -1.
  int pasv();
  // Starts a passive RETR of PATH that the caller reads: the data connection
  // (receive buffer RCVBUF; 0: the system's), or -1 with a failure recorded
  // when it could not be made or the reply was not 150.
  int start_retr(const std::string &path, int rcvbuf = 0);
  // A whole passive download of PATH: the bytes, or what went wrong.
  std::string download(const std::string &path);
};

#ifdef VIDAVE_TLS
struct ssl_st;
struct ssl_ctx_st;

// The client side of TLS over the connected socket FD (a control or a data
// connection of a Client), made at construction; every call waits at most
// kWaitMs, through the socket's own time-outs.
struct TlsLink {
  ssl_ctx_st *ctx = nullptr;
  ssl_st *ssl = nullptr;
  bool up = false;  // the handshake completed
  std::string in;

  explicit TlsLink(int fd);
  ~TlsLink();
  TlsLink(const TlsLink &) = delete;
  TlsLink &operator=(const TlsLink &) = delete;

  void send_line(const std::string &line);
  // One line without its CR LF, or "<closed>".
  std::string line();
  // The next final reply line (see Client::reply).
  std::string reply();
  std::string cmd(const std::string &c);
  // EPSV: the announced port, or -1.
  int epsv();
  // Reads until the peer ends the stream; AT(bytes so far) runs once after
  // the first read that reaches AFTER bytes. The byte count.
  size_t drain(size_t after = 0, const std::function<void()> &at = nullptr);
};
#endif

// A forked child process that runs FN, for tests that change what the
// whole process sees (its network namespace, its descriptor limit). FN gets
// a pipe to report on and one to be told on; its result text follows as the
// last line. The child begins with the test's one thread: every server
// thread of earlier tests has been joined.
struct Child {
  pid_t pid = -1;
  int from_child = -1;
  int to_child = -1;
  std::string in;

  explicit Child(const std::function<std::string(int report, int told)> &fn);
  ~Child();
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  // The next line the child wrote, or "<timeout>" / "<closed>".
  std::string line(int ms = kWaitMs) { return read_line(from_child, &in, "\n", ms); }
  // Closes the child's pipe to be told on: it reads end of file.
  void tell_done();
};

// Child side: writes one line to the parent.
void report(int fd, const std::string &text);
// The CPU time that process PID has used so far, in milliseconds, or -1.
long long cpu_ms_of(pid_t pid);

#endif  // VIDAVE_TEST_CLIENT_H
