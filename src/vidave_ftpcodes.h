// The FTP reply codes that the session engine sends, one name per meaning
// of the standard reply code. Multi-line replies written out whole (FEAT,
// HELP, STAT, MLST) carry their codes in their text.
#ifndef VIDAVE_FTPCODES_H
#define VIDAVE_FTPCODES_H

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
  FTP_BAD_PROTOCOL = 522,      // EPSV network protocol not supported
  FTP_NOT_LOGGED_IN = 530,     // login needed or refused
  FTP_UNAVAILABLE = 550,       // file or folder unavailable, action refused
  FTP_NAME_NOT_ALLOWED = 553,  // an upload refused
  FTP_BAD_RESTART = 554,       // restart offset past the end of the file
};

#endif  // VIDAVE_FTPCODES_H
