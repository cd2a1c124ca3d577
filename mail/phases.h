// phases.h: how the session frame (callpos, session.cpp) runs the phases after STAT.
//
// Each phase returns 0 when it completed and -1 when it failed; a failing phase has
// printed its own message, and callpos then goes straight to the session end (empty
// line, close the files below, QUIT). Phases run in this order, each only when the one
// before completed:
//   mrl_open -> uidl_receive -> mrl_process -> [retr_new_mail -> mrl_replace]
//   -> [pop3_dele_aged]
// retr_new_mail (which first has mrl_in_place put the update file in the list's
// place) and mrl_replace run only when the STAT count differs from the matched
// count; pop3_dele_aged only when the to-delete count is above 0.
//
// Reading replies: the multi-line phases (UIDL report, RETR) read through
// session_read (session.h) into work_buf at their own fill point, starting at fill 0
// after their pop3_send. session_read first hands out any bytes that arrived after the
// CR LF of the last pop3_reply status line (pop3_reply keeps them back for the next
// reader), then reads the channel; so no byte a server sent is lost between a one-line
// reply and a multi-line one. Single-line replies (DELE, QUIT) use pop3_reply.
#pragma once

// Files the phases hold open: a handle of platform/dos/dosfile.h, -1 when closed.
// Defined in session.cpp (the session end closes whichever is still open); the phases
// set a handle when they open the file and put -1 back whenever they close it.
extern int mrl_old_fd;   // the old Mail Received List, opened for reading
extern int mrl_out_fd;   // the output list: the update file or a new list
extern int mail_fd;      // the mail file being written

// Opens the old list for reading when it exists and creates the output list.
int mrl_open();
// Sends UIDL and stores the report in cp_uidlr.
int uidl_receive();
// Matches the old list (when open) against the stored report, writes the kept records
// to the output list and prints its counts. *matched: listed messages found in the
// report; *to_delete: report lines marked "D". Both are set to 0 first.
int mrl_process(long *matched, long *to_delete);
// The retrieval phase: fetches every report line still marked new into a mail file,
// with mrl_add per message; at its end closes the output list and prints
// "%d mail (.CNM) file(s) received and written.\n".
int retr_new_mail();
// Puts the update file in place of the old list when the update file was written,
// and prints the records-written line.
int mrl_replace();
// Sends DELE for every line marked "D" and prints the count line.
int pop3_dele_aged();
