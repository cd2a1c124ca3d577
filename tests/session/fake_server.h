// fake_server.h: a scripted POP3 server behind the session channel, for the frame's
// tests. Each command written looks up the next scripted reply for its verb and queues
// that reply's pieces; each read hands out one queued piece (or one byte of it in
// trickle mode). A read with nothing queued gives 0, as a socket read that timed out;
// a wait with nothing queued runs out (and is counted), as the socket's wait for data.
#pragma once
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "mail/session.h"

using pieces = std::vector<std::string>;

struct fake_server {
  pieces greeting;                                   // queued on connect
  std::map<std::string, std::deque<pieces>> replies; // by verb, in order of use
  std::string log;                                   // every byte the client wrote
  std::deque<std::string> queued;
  bool trickle = false;
  bool resolve_fails = false;
  bool connect_fails = false;
  int connects = 0;
  int waits_run_out = 0;

  void reply(const std::string &verb, pieces p) { replies[verb].push_back(std::move(p)); }
};

// The server the channel functions below talk to; set by the fixture.
extern fake_server *fake;

uint32_t fake_resolve(const char *host);
int fake_connect();
int fake_read(char *buffer, int length);
int fake_write(const char *buffer, int length);
int fake_wait();
void use_fake_channel(fake_server *server);
