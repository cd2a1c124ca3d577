// reader.cpp: finding the configuration file and cutting it into name/value lines.
//
// The line machine hands every complete line to cfg_keyword (keys.cpp). Each open file
// has its own line state and buffers, so an INCLUDE inside a line never disturbs the
// including file.
#include "support/config/config.h"

#include <cctype>
#include <cstring>

#include "platform/dos/dosfile.h"
#include "support/alloc.h"
#include "support/console.h"

const char *config_name = "ZOLMAR.CFG";
const char *cfg_program_path = nullptr;

static const char cfg_fallback_name[] = "TCP.CFG";

// Files open at the moment: the bound on INCLUDE nesting.
static int cfg_depth = 0;

void set_config_name(const char *name) { config_name = name; }

void add_unique_server(int *count, int max, uint32_t *list, uint32_t address) {
  if (address == 0 || *count >= max) return;
  for (int i = 0; i < *count; i++)
    if (list[i] == address) return;
  list[(*count)++] = address;
}

static int hex_digit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  return c - 55;   // 'A'..'F' give 10..15; nothing else is checked
}

const char *parse_hw_addr(const char *text, uint8_t out[6]) {
  memset(out, 0, 6);
  int got = 0;         // bytes stored
  int high = -1;       // first digit of the pair being read, -1 when none
  for (const char *p = text;; p++) {
    int c = toupper(static_cast<unsigned char>(*p));
    if (c == 0) return nullptr;
    if (c == ',') return p + 1;
    if (c == ':') continue;
    if (high < 0) {
      high = hex_digit(c);
      continue;
    }
    out[got++] = static_cast<uint8_t>(high * 16 + hex_digit(c));
    high = -1;
    if (got == 6) return p[1] == ',' ? p + 2 : p + 1;
  }
}

// ---- the line machine ----

enum cfg_state { CFG_NAME, CFG_VALUE, CFG_COMMENT };

struct cfg_line {
  char name[cfg_name_size];
  char value[cfg_value_size];
  int name_len;
  int value_len;
  cfg_state state;
  bool quote;
};

static void cfg_line_reset(cfg_line *ln) {
  ln->name[0] = 0;
  ln->value[0] = 0;
  ln->name_len = 0;
  ln->value_len = 0;
  ln->state = CFG_NAME;
  ln->quote = false;
}

static void cfg_store(cfg_line *ln, uint8_t byte) {
  if (byte == 0) return;
  if (ln->state == CFG_NAME && ln->name_len < cfg_name_size - 1) {
    ln->name[ln->name_len++] = static_cast<char>(byte);
    ln->name[ln->name_len] = 0;
  } else if (ln->state == CFG_VALUE && ln->value_len < cfg_value_size - 1) {
    ln->value[ln->value_len++] = static_cast<char>(byte);
    ln->value[ln->value_len] = 0;
  }
}

static void cfg_feed(cfg_line *ln, uint8_t byte) {
  if (byte == '\r' || byte == '\n') {
    if (ln->name_len > 0 && ln->value_len > 0) cfg_keyword(ln->name, ln->value);
    cfg_line_reset(ln);
    return;
  }
  if (byte == '"') {
    ln->quote = !ln->quote;
    return;
  }
  if (ln->quote) {
    cfg_store(ln, byte);
    return;
  }
  switch (byte) {
    case ' ':
    case '\t':
      return;
    case '#':
    case ';':
      ln->state = CFG_COMMENT;
      return;
    case '=':
      if (ln->state == CFG_NAME) ln->state = CFG_VALUE;
      return;
    default:
      cfg_store(ln, byte);
  }
}

// ---- reading the file ----

#if !ZOLMARR
int cfg_read_byte(cfg_reader *reader, int file, uint8_t *dest, int count) {
  if (reader->buffer == nullptr) {
    reader->buffer = static_cast<uint8_t *>(capmalloc(cfg_block_size));
    reader->unread = 0;
    reader->pos = 0;
  }
  if (count <= 0) return 0;
  if (reader->unread == 0) {
    int n = dos_read(file, reader->buffer, cfg_block_size);
    if (n <= 0) {
      capfree(reader->buffer);
      reader->buffer = nullptr;
      return 0;
    }
    reader->unread = n;
    reader->pos = 0;
  }
  int n = count < reader->unread ? count : reader->unread;
  memcpy(dest, reader->buffer + reader->pos, static_cast<size_t>(n));
  reader->pos += n;
  reader->unread -= n;
  return n;
}
#endif

static void cfg_read_file(int fd) {
  cfg_line line;
  cfg_line_reset(&line);
  uint8_t byte;
#if ZOLMARR
  while (dos_read(fd, &byte, 1) == 1) cfg_feed(&line, byte);
#else
  cfg_reader reader = {nullptr, 0, 0};
  while (cfg_read_byte(&reader, fd, &byte, 1) == 1) cfg_feed(&line, byte);
#endif
  dos_close(fd);
}

// The program's directory as its start: a drive prefix "X:" stays, then everything up
// to and including the last '\' or '/'. Returns the length kept.
static size_t cfg_program_dir_len(const char *path) {
  size_t start = (isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') ? 2 : 0;
  size_t keep = start;
  for (size_t i = start; path[i]; i++)
    if (path[i] == '\\' || path[i] == '/') keep = i + 1;
  return keep;
}

// Builds program directory + base into buf (cfg_name_size bytes). False when it would
// not fit, and the candidate is then passed over.
static bool cfg_in_program_dir(char *buf, const char *base) {
  const char *prog = cfg_program_path ? cfg_program_path : "";
  size_t dir = cfg_program_dir_len(prog);
  size_t len = strlen(base);
  if (dir + len > cfg_name_size - 1) return false;
  memcpy(buf, prog, dir);
  memcpy(buf + dir, base, len + 1);
  return true;
}

static int cfg_open_first(const char *path) {
  char cfg_name[cfg_name_size];
  int fd;
  if (path) {
    if ((fd = dos_open_read(path, DOS_TEXT)) >= 0) return fd;
  } else if (cfg_in_program_dir(cfg_name, config_name)) {
    if ((fd = dos_open_read(cfg_name, DOS_TEXT)) >= 0) return fd;
  }
  if ((fd = dos_open_read(config_name, DOS_TEXT)) >= 0) return fd;
  if ((fd = dos_open_read(cfg_fallback_name, DOS_TEXT)) >= 0) return fd;
  if (path) return dos_open_read(path, DOS_TEXT);
  if (cfg_in_program_dir(cfg_name, cfg_fallback_name)) return dos_open_read(cfg_name, DOS_TEXT);
  return -1;
}

int load_config(const char *path) {
  if (cfg_depth >= cfg_max_depth) {
    con_outs("INCLUDE nested too deeply, '");
    con_outs(path ? path : "");
    con_outs("' not read\n");
    return -1;
  }
  int fd = cfg_open_first(path);
  if (fd < 0) {
    con_outs("Config file not found\n");
    return -1;
  }
  cfg_depth++;
  cfg_read_file(fd);
  cfg_depth--;
  return 0;
}
