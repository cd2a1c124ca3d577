// mrl.h: the Mail Received List, ZOLMAR.MRL in the mail directory.
//
// One record per fetched message, back to back, binary:
//   offset 0  3  record length (whole record, CR LF included), decimal, leading zeros
//          3  1  blank
//          4  6  date fetched, MMDDYY
//         10  1  blank
//         11 10  mail file name
//         21  3  three blanks
//         24  1  state: 'N' keep on the server, 'D' delete from the server
//         25  L  the message's UIDL report line: number, blanks, unique id
//     25 + L  2  CR LF
// A run with an old list writes the kept records to ZOLMAR.MRU; when there is new mail
// it renames that over the list before the first RETR and adds each new record as its
// message completes, so the list always names exactly the whole mail files. A run
// without new mail leaves the list as it was (the update file beside it); a run
// without an old list writes ZOLMAR.MRL directly. The handles live in mrl_old_fd and
// mrl_out_fd (phases.h); every function here puts -1 back into a handle it closes.
#pragma once
#include "mail/phases.h"

// The STAT message count of this session; the frame sets it before mrl_process,
// which prints how many of them are new.
extern long mrl_stat_count;

// Opens the old list read-only when its first four bytes can be read (a list of 1 to
// 3 bytes, or an empty one, is replaced by a new empty list) and creates the output
// list: the update file over an old list, else ZOLMAR.MRL. -1 after "Unable to open
// %s for output." (the old list is closed then).
int mrl_open();

// Reads the old list record by record up to its end or its first invalid record,
// matches each against the stored report by unique id, sets the matched lines to 'N'
// or 'D', ages the records against RETTIME and writes the kept ones to the output list.
// Closes the old list and prints the count lines. -1 after a failed write (both lists
// closed then).
int mrl_process(long *matched, long *to_delete);

// Writes the record of one fetched message: line is its report line (state byte
// still LF, through its CR), name its 10-character mail file name. Echoes the record.
// -1 after a failed write (the output list closed then).
int mrl_add(const char *line, const char *name);

// At the start of the retrieval phase: when the output list is the update file, puts
// what has been written on stable storage and renames the update file over the list
// (one rename, so a list is always there). The records mrl_add writes from then on go
// straight into the list, so a run that ends early leaves a list that names every
// message fetched so far. -1 after "Unable to update %s .  Sorry.".
int mrl_in_place();

// After the retrieval phase closed the output list: puts the update file in the
// list's place when mrl_in_place has not done so already, and prints the
// records-written line. -1 after "Unable to update %s .  Sorry.".
int mrl_replace();
