// The FTP reply codes that the library sends, one name per meaning
// of the standard reply code. Multi-line replies written out whole (FEAT,
// HELP, STAT, MLST) carry their codes in their text.
#ifndef VIDAVE_FTPCODES_H
#define VIDAVE_FTPCODES_H

#include <stddef.h>

enum {
  FTP_DATA_OPENING = 150,      // about to open the data connection
  FTP_OK = 200,                // command done
  FTP_SUPERFLUOUS = 202,       // command not needed here
  FTP_FILE_STATUS = 213,       // a file fact (SIZE, MDTM)
  FTP_SYSTEM_TYPE = 215,       // SYST
  FTP_READY = 220,             // the greeting
  FTP_GOODBYE = 221,           // QUIT
  FTP_NO_TRANSFER = 225,       // ABOR with no transfer running
  FTP_TRANSFER_DONE = 226,     // data connection closed after a transfer or ABOR
  FTP_PASSIVE = 227,           // PASV
  FTP_EXT_PASSIVE = 229,       // EPSV
  FTP_LOGIN_OK = 230,          // logged in
  FTP_AUTH_OK = 234,           // AUTH taken: the TLS handshake follows
  FTP_FILE_ACTION_OK = 250,    // CWD done
  FTP_PATHNAME = 257,          // PWD
  FTP_NEED_PASSWORD = 331,     // USER taken, PASS next
  FTP_PENDING = 350,           // REST taken, RETR next
  FTP_CLOSING = 421,           // the session ends
  FTP_NO_DATA_CONN = 425,      // no data connection could be prepared or opened
  FTP_TRANSFER_ABORTED = 426,  // the data connection closed before the end
  FTP_LOCAL_ERROR = 451,       // the server failed (out of memory)
  FTP_BAD_COMMAND = 500,       // line or verb not understood
  FTP_BAD_ARGUMENT = 501,      // argument missing or malformed
  FTP_NOT_IMPLEMENTED = 502,   // verb not offered
  FTP_BAD_SEQUENCE = 503,      // not valid in this state
  FTP_BAD_PARAMETER = 504,     // verb known, argument value not supported
  FTP_DATA_PROT_NEEDED = 521,  // data connection refused at this protection level
  FTP_BAD_PROTOCOL = 522,      // EPSV network protocol not supported
  FTP_NOT_LOGGED_IN = 530,     // login needed or refused
  FTP_PROT_DENIED = 533,       // command protection level refused (CCC)
  FTP_PROT_UNSUPPORTED = 536,  // PROT level not offered
  FTP_UNAVAILABLE = 550,       // file or folder unavailable, action refused
  FTP_NAME_NOT_ALLOWED = 553,  // an upload refused
  FTP_BAD_RESTART = 554,       // restart offset past the end of the file
};

// One reply line fixed at compile time: the code's three digits, a blank,
// the text and CR LF, NUL-terminated in s.
template <size_t N>
struct ftp_fixed_line {
  char s[4 + N + 2];  // "ddd ", the text and its NUL, CR LF
  static constexpr size_t size() { return 4 + (N - 1) + 2; }
};

template <size_t N>
constexpr ftp_fixed_line<N> ftp_line(int code, const char (&text)[N]) {
  ftp_fixed_line<N> l{};
  l.s[0] = static_cast<char>('0' + code / 100);
  l.s[1] = static_cast<char>('0' + code / 10 % 10);
  l.s[2] = static_cast<char>('0' + code % 10);
  l.s[3] = ' ';
  for (size_t i = 0; i + 1 < N; i++) l.s[4 + i] = text[i];
  l.s[4 + N - 1] = '\r';
  l.s[4 + N] = '\n';
  return l;
}

// The lines that turn a client away before any greeting: its address is not
// allowed, or the server is full.
constexpr auto k_refused_allow_line = ftp_line(FTP_CLOSING, "Client address not allowed.");
constexpr auto k_refused_full_line = ftp_line(FTP_CLOSING, "Too many connections.");

#endif  // VIDAVE_FTPCODES_H
