/*
 * Indentation scanner of the Kavor grammar.
 *
 * Turns line breaks, blank lines, own-line comments and indentation changes
 * into the external tokens _newline, _indent, _dedent and indent_error. Each
 * block is indented exactly four spaces deeper than the one around it; a tab
 * in the indentation makes the line an indent_error.
 */

#include "tree_sitter/parser.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

enum TokenType {
  NEWLINE,
  INDENT,
  DEDENT,
  INDENT_ERROR,
};

/* MAX_LEVELS bounds the nesting depth; HEADER_SIZE is the four bytes of count, dedents and flags
   that lead the serialized state. */
enum {
  MAX_LEVELS = 64,
  INDENT_STEP = 4,
  HEADER_SIZE = 4,
};

/* levels is a stack of the open blocks' columns, bottom first and starting at 0; the pending
   fields hold tokens decided at a line start and handed out by later scan calls. */
typedef struct {
  uint16_t levels[MAX_LEVELS];
  uint8_t level_count;
  uint8_t pending_dedents;
  bool indent_pending;
  bool error_pending;
} Scanner;

static void reset(Scanner *s) {
  memset(s, 0, sizeof *s);
  s->level_count = 1;
}

static void skip(TSLexer *lexer) { lexer->advance(lexer, true); }

void *tree_sitter_kavor_external_scanner_create(void) {
  Scanner *s = malloc(sizeof(Scanner));
  if (s == NULL) {
    abort();
  }
  reset(s);
  return s;
}

void tree_sitter_kavor_external_scanner_destroy(void *payload) { free(payload); }

unsigned tree_sitter_kavor_external_scanner_serialize(void *payload, char *buffer) {
  const Scanner *s = payload;
  buffer[0] = (char)s->level_count;
  buffer[1] = (char)s->pending_dedents;
  buffer[2] = (char)(s->indent_pending ? 1 : 0);
  buffer[3] = (char)(s->error_pending ? 1 : 0);
  unsigned length = HEADER_SIZE;
  /* Each level takes two bytes, low byte first: 64 levels give 4 + 128 bytes. */
  for (unsigned i = 0; i < s->level_count; i++) {
    buffer[length++] = (char)(s->levels[i] & 0xFF);
    buffer[length++] = (char)(s->levels[i] >> 8);
  }
  return length;
}

void tree_sitter_kavor_external_scanner_deserialize(void *payload, const char *buffer,
                                                    unsigned length) {
  Scanner *s = payload;
  reset(s);
  if (length < HEADER_SIZE) {
    return;
  }
  const unsigned char *bytes = (const unsigned char *)buffer;
  unsigned count = bytes[0];
  /* A buffer shorter than the header, an empty one included, or one whose count does not fit,
     leaves the reset state. */
  if (count < 1 || count > MAX_LEVELS || length < HEADER_SIZE + 2 * count) {
    return;
  }
  s->level_count = (uint8_t)count;
  s->pending_dedents = bytes[1];
  s->indent_pending = bytes[2] != 0;
  s->error_pending = bytes[3] != 0;
  for (unsigned i = 0; i < count; i++) {
    unsigned low = bytes[HEADER_SIZE + 2 * i];
    unsigned high = bytes[HEADER_SIZE + 2 * i + 1];
    s->levels[i] = (uint16_t)(low | (high << 8));
  }
  if (s->levels[0] != 0) {
    reset(s);
  }
}

/* Sets the pending tokens for a line indented by `column` spaces. */
static void decide(Scanner *s, TSLexer *lexer, uint64_t column) {
  if (s->error_pending) {
    return;
  }
  if (lexer->eof(lexer)) {
    /* At the end of input every open block closes, as if the line were at column 0. */
    column = 0;
  }
  uint16_t top = s->levels[s->level_count - 1];
  if (column > top) {
    /* Only exactly four more spaces opens a block: from 4, a line at 8 pushes 8, while 6 or 12 is
       an error. */
    if (column == (uint64_t)top + INDENT_STEP && s->level_count < MAX_LEVELS) {
      s->levels[s->level_count++] = (uint16_t)column;
      s->indent_pending = true;
    } else {
      s->error_pending = true;
    }
  } else if (column < top) {
    for (unsigned i = 0; i < s->level_count; i++) {
      if (s->levels[i] == column) {
        /* Pops back to the matching level: with levels 0, 4 and 8 and a line at column 0, i is 0
           and two dedents are pending. */
        s->pending_dedents = (uint8_t)(s->level_count - 1 - i);
        s->level_count = (uint8_t)(i + 1);
        return;
      }
    }
    /* A column between levels, such as 2 under 0 and 4, matches no open block. */
    s->error_pending = true;
  }
}

/* Entered on a line feed or carriage return; skips blank and comment lines. */
static bool line_step(Scanner *s, TSLexer *lexer) {
  uint64_t column = 0;
  for (;;) {
    if (lexer->lookahead == '\n') {
      skip(lexer);
      column = 0;
      continue;
    }
    if (lexer->lookahead == '\r') {
      skip(lexer);
      if (lexer->lookahead != '\n') {
        /* A lone CR with no LF after it makes no token. */
        return false;
      }
      skip(lexer);
      column = 0;
      continue;
    }
    while (lexer->lookahead == ' ') {
      skip(lexer);
      column++;
    }
    if (lexer->lookahead == '\t') {
      s->error_pending = true;
      break;
    }
    if (lexer->lookahead == '#') {
      while (lexer->lookahead != '\n' && !lexer->eof(lexer)) {
        skip(lexer);
      }
      if (lexer->lookahead == '\n') {
        /* A comment on its own line is skipped like a blank line; one at the end of input falls
           through with its column. */
        continue;
      }
    }
    break;
  }
  decide(s, lexer, column);
  lexer->result_symbol = NEWLINE;
  return true;
}

bool tree_sitter_kavor_external_scanner_scan(void *payload, TSLexer *lexer,
                                             const bool *valid_symbols) {
  Scanner *s = payload;

  /* Pending tokens go out before any new line is read, in the order error, indent, dedents, each
     only where the grammar allows it. */
  if (s->error_pending && valid_symbols[INDENT_ERROR]) {
    s->error_pending = false;
    while (lexer->lookahead != '\n' && !lexer->eof(lexer)) {
      /* The rest of the bad line is taken into the indent_error token. */
      lexer->advance(lexer, false);
    }
    lexer->result_symbol = INDENT_ERROR;
    return true;
  }

  if (s->indent_pending && valid_symbols[INDENT]) {
    s->indent_pending = false;
    lexer->result_symbol = INDENT;
    return true;
  }

  if (s->pending_dedents > 0 && valid_symbols[DEDENT]) {
    s->pending_dedents--;
    lexer->result_symbol = DEDENT;
    return true;
  }

  if (valid_symbols[NEWLINE] && (lexer->lookahead == '\n' || lexer->lookahead == '\r')) {
    return line_step(s, lexer);
  }

  /* At the end of input with blocks still open, each call closes one of them. */
  if (lexer->eof(lexer) && s->level_count > 1 && valid_symbols[DEDENT]) {
    s->level_count--;
    lexer->result_symbol = DEDENT;
    return true;
  }

  return false;
}
