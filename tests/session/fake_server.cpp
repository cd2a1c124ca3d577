// fake_server.cpp: the scripted server of fake_server.h.
#include "fake_server.h"

#include <cstring>

// Plays the far end of the session channel from a script held in memory. The channel functions
// take no context argument, so they share this pointer, and use_fake_channel must set it before
// the first of them runs.
fake_server *fake;

uint32_t fake_resolve(const char *) { return fake->resolve_fails ? 0 : 0x7f000001u; }

int fake_connect() {
  fake->connects++;
  if (fake->connect_fails) return -1;
  for (const std::string &p : fake->greeting) fake->queued.push_back(p);
  return 0;
}

// Empty pieces are dropped first, since returning 0 for one would look like a timeout. What does
// not fit stays in front: 10 bytes read with length 4 come out as 4, 4 and 2.
int fake_read(char *buffer, int length) {
  while (!fake->queued.empty() && fake->queued.front().empty()) fake->queued.pop_front();
  if (fake->queued.empty() || length <= 0) return 0;
  std::string &front = fake->queued.front();
  int n = static_cast<int>(front.size());
  if (fake->trickle) n = 1;
  if (n > length) n = length;
  memcpy(buffer, front.data(), n);
  front.erase(0, n);
  return n;
}

int fake_wait() {
  while (!fake->queued.empty() && fake->queued.front().empty()) fake->queued.pop_front();
  if (!fake->queued.empty()) return 1;
  fake->waits_run_out++;
  return 0;
}

int fake_write(const char *buffer, int length) {
  std::string command(buffer, length);
  fake->log += command;
  std::string verb = command.substr(0, command.find_first_of(" \r"));
  auto it = fake->replies.find(verb);
  if (it != fake->replies.end() && !it->second.empty()) {
    for (const std::string &p : it->second.front()) fake->queued.push_back(p);
    it->second.pop_front();
  }
  return length;
}

void use_fake_channel(fake_server *server) {
  fake = server;
  session_chan = {fake_resolve, fake_connect, fake_read, fake_write, fake_wait};
}
