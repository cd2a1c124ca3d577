// retr.h: the retrieval phase: every new message into a mail file of its own.
//
// For each report line still marked new (state LF) in report order: name and create
// the mail file, send RETR, receive the reply into work_buf, undo the byte-stuffing,
// write the lines through the line writer and, once the "." line has come, close the
// file and add the message's list record. Reads go through session_read; the state
// that finds CR LF, the "." line and the stuffed dot survives from one read to the
// next, so where the server's data is split never changes a file.
#pragma once
#include <cstdint>
#include "mail/phases.h"

// Progress: one " %d" for every this many bytes written to a mail file.
constexpr uint32_t retr_progress_step = 28669;

// The whole phase (declared in phases.h): 0 after every new message was fetched, the
// output list closed and the count line printed; -1 after a failure was printed (the
// message being written is closed and its temporary file removed then).
int retr_new_mail();
