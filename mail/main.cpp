// main.cpp: the program entry: banner, today's date, work buffers, the TCP/IP kit's
// start through the first socket, the argument check, then the POP3 session.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kit/tcpip.h"
#include "mail/session.h"
#include "mail/tls.h"
#include "platform/dos/dosprog.h"
#include "support/config/config.h"

namespace {

struct form_texts {
  const char *banner;    // with the version text and ctime's line
  const char *version;   // the banner shows its first five characters
  const char *usage;
};

#if ZOLMARR
constexpr form_texts texts = {"ZOLMARR v%.5s initializing . . .  Date:  %s\n", "3.07d (ZOLMARR)",
                              "Usage:  ZOLMARR Userid Password\n"};
#else
constexpr form_texts texts = {"ZOLMAR v%.5s initializing . . . Date:  %s\n", "3.07d (ZOLMAR)",
                              "Usage:  ZOLMAR Userid Password\n"};
#endif

// Copies at most size - 1 characters and always ends the copy; longer text is cut.
void copy_cut(char *to, const char *from, size_t size) {
  strncpy(to, from, size - 1);
  to[size - 1] = '\0';
}

}  // namespace

int main(int argc, char **argv) {
  // Where the configuration search starts: the program's own directory, also when it
  // was started by a bare name through PATH.
  cfg_program_path = dos_program_path(argc > 0 ? argv[0] : nullptr);
  now = time(nullptr);
  printf(texts.banner, texts.version, ctime(&now));

  struct tm *local = localtime(&now);
  snprintf(today, sizeof today, "%02u%02u%02u", static_cast<unsigned>(local->tm_mon + 1) % 100,
           static_cast<unsigned>(local->tm_mday) % 100, static_cast<unsigned>(local->tm_year) % 100);
  today_t = mmddyy_to_time(today);

  // The C library's allocation, tested, so that a shortage ends with a message and 255.
  work_buf = static_cast<char *>(malloc(work_buf_size));
  mrl_buf = static_cast<char *>(malloc(mrl_buf_size));
  rec_buf = static_cast<char *>(malloc(rec_buf_size));
  if (work_buf == nullptr || mrl_buf == nullptr || rec_buf == nullptr) {
    puts("Insufficient memory for the work buffers.  Sorry.");
    exit(255);
  }

  pop3host[0] = '\0';   // a configuration without POP3HOST must leave it empty
  pop3_sock = socket(2, 1, 6);   // the first socket starts the kit and reads the configuration
  if (pop3_sock == -1) {
    puts("Unable to obtain a WATTCP socket.");
    exit(240);
  }
  // Before anything is fetched: a mail directory that does not fit would put the files
  // elsewhere (config.h).
  if (maildir_refused) {
    printf("MAILDIR is longer than %d characters.  Sorry.\n", maildir_max);
    s_close(pop3_sock);
    exit(255);
  }
  pop3_addr.family = 2;
  pop3_addr.port = tcpip_swap16(static_cast<uint16_t>(pop3port));
  name_pos = maildir + strlen(maildir);

  if (argc != 3) {
    printf("%s", texts.usage);
    s_close(pop3_sock);
    exit(3);
  }
  char user[user_size];
  char password[password_size];
  copy_cut(user, argv[1], sizeof user);
  copy_cut(password, argv[2], sizeof password);

  int r = callpos(user, password);
  s_close(pop3_sock);
  tls_release();
  exit(r);
}
