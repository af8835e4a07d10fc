/*
 * vidave-serve's view of the library's activity keys: one line per event,
 * and the transfers under way, read from the statistics JSON.
 */
#ifndef VIDAVE_SERVE_ACTIVITY_H
#define VIDAVE_SERVE_ACTIVITY_H

#include <stdio.h>

/* Recent events the tool asks the library to keep (the option
 * activity_events) unless the command line sets that option: more than a
 * busy server makes between two polls. */
#define SERVE_ACTIVITY_EVENTS "256"

/* How often the tool reads the statistics for new events. */
enum { SERVE_ACTIVITY_POLL_MS = 1000 };

/* Writes a line to OUT for each event the statistics show that no earlier
 * call wrote, oldest first, and one line for any that were missed: "TIME
 * ADDR:PORT USER EVENT" and, for transfers, "PATH BYTES SECONDS", and the
 * reason where the event has one. USER is "-" before a login. */
void serve_print_events(FILE *out);

/* Writes one line to OUT for each transfer under way, indented by two
 * blanks: "ADDR:PORT USER PATH BYTES of SIZE bytes". The number of such
 * transfers, or -1 when the statistics show no sessions. */
int serve_print_transfers(FILE *out);

#endif
