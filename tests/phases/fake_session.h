// fake_session.h: a scripted POP3 server in-process, for the session phases.
//
// Stands in for the session frame: it defines the shared session state, the program's
// settings and the command/reply steps, and serves reads from a script. Each script
// entry is what one read delivers at most (a shorter request leaves the rest for the
// next read); an end entry makes one read report nothing (the server closed, or the
// wait ran out); an empty script reads as nothing at all.
#pragma once
#include <string>
#include <vector>

namespace fake {

struct step {
  std::string bytes;
  bool end = false;
};

// Everything the client wrote, in order.
extern std::string sent;

// Clears the script, the kept-back bytes and the sent log; allocates the work buffers
// on first use; today is set to the given MMDDYY.
void reset(const char *today_mmddyy = "122026");
void add(const std::string &bytes);            // one read's worth
void add_end();                                // one read that gives nothing
// The bytes as reads of at most piece bytes each.
void add_pieces(const std::string &bytes, size_t piece);
// The bytes as two reads, split at cut.
void add_split(const std::string &bytes, size_t cut);
size_t pending();                               // script entries not yet read

// Makes maildir name the directory dir (with a trailing '/') and sets name_pos.
void set_maildir(const std::string &dir);

// Frees the stored UIDL report (the program never does; tests must, for the leak check).
void free_store();

}  // namespace fake
