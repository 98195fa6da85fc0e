// The external scanner on a fake lexer: its serialized state, indents, dedents and newlines.

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tree_sitter/parser.h"

extern "C" {
// The scanner's entry points have C linkage, so they are declared here for direct calls without a
// parser.
void* tree_sitter_kavor_external_scanner_create(void);
void tree_sitter_kavor_external_scanner_destroy(void* payload);
bool tree_sitter_kavor_external_scanner_scan(void* payload, TSLexer* lexer, const bool* valid);
unsigned tree_sitter_kavor_external_scanner_serialize(void* payload, char* buffer);
void tree_sitter_kavor_external_scanner_deserialize(void* payload, const char* buffer,
                                                    unsigned length);
}

namespace {

// Tests index each valid array by these values: {true, false, true, true} disables only the
// indent.
enum Token : TSSymbol { kNewline = 0, kIndent = 1, kDedent = 2, kIndentError = 3 };

using Bytes = std::vector<unsigned char>;

// A lexer over a string that records where the last token started and ended.
struct FakeLexer {
  // Must stay the first member so the TSLexer* the scanner receives can be cast back to
  // FakeLexer*, as the static_assert below checks.
  TSLexer base{};
  std::string text;
  std::size_t pos = 0;
  // Where the current token starts; skipped characters move it, so the token spans token_start to
  // pos.
  std::size_t token_start = 0;

  explicit FakeLexer(std::string source) : text(std::move(source)) {
    base.advance = &FakeLexer::advance;
    // Without mark_end the token ends where the lexer stands when scan returns, which is what
    // token_start and pos measure.
    base.mark_end = [](TSLexer*) { ADD_FAILURE() << "the scanner never marks a token end"; };
    base.get_column = [](TSLexer*) -> uint32_t { return 0; };
    base.is_at_included_range_start = [](const TSLexer*) { return false; };
    base.eof = [](const TSLexer* lexer) {
      const auto* self = reinterpret_cast<const FakeLexer*>(lexer);
      return self->pos >= self->text.size();
    };
    base.log = nullptr;
    refresh();
  }

  void begin_token() { token_start = pos; }

  // Lookahead reads 0 past the end, where eof also reports true.
  void refresh() { base.lookahead = pos < text.size() ? static_cast<unsigned char>(text[pos]) : 0; }

  static void advance(TSLexer* lexer, bool skip) {
    auto* self = reinterpret_cast<FakeLexer*>(lexer);
    if (self->pos < self->text.size()) {
      ++self->pos;
    }
    if (skip) {
      // A skipped character is not part of the token: skipping "\n  " leaves token_start equal to
      // pos, a zero-width token.
      self->token_start = self->pos;
    }
    self->refresh();
  }
};
static_assert(offsetof(FakeLexer, base) == 0);

class Scanner {
 public:
  // Owns the scanner payload, destroyed once in the destructor; copies are deleted so it is never
  // freed twice.
  Scanner() : payload_(tree_sitter_kavor_external_scanner_create()) {}
  ~Scanner() { tree_sitter_kavor_external_scanner_destroy(payload_); }
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  Bytes serialize() {
    std::array<char, TREE_SITTER_SERIALIZATION_BUFFER_SIZE> buffer{};
    unsigned length = tree_sitter_kavor_external_scanner_serialize(payload_, buffer.data());
    // Only the first length bytes of the zero-filled buffer form the state.
    return Bytes(buffer.begin(), buffer.begin() + length);
  }

  void deserialize(const Bytes& bytes) {
    tree_sitter_kavor_external_scanner_deserialize(
        payload_, reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned>(bytes.size()));
  }

  // Open indentation levels 0, 4, ... up to `count` levels.
  void open_levels(unsigned count) {
    // Four header bytes, the first the level count, then each level's column as two bytes low byte
    // first; open_levels(3) gives {3,0,0,0, 0,0, 4,0, 8,0}.
    Bytes bytes{static_cast<unsigned char>(count), 0, 0, 0};
    for (unsigned i = 0; i < count; ++i) {
      unsigned column = 4 * i;
      bytes.push_back(static_cast<unsigned char>(column & 0xFF));
      bytes.push_back(static_cast<unsigned char>(column >> 8));
    }
    deserialize(bytes);
  }

  std::optional<TSSymbol> scan(FakeLexer& lexer,
                               std::array<bool, 4> valid = {true, true, true, true}) {
    lexer.begin_token();
    const std::size_t start = lexer.pos;
    // A false return may come after the scanner advanced, so pos is restored; scan_all then tests
    // for end of input from the token's start.
    if (!tree_sitter_kavor_external_scanner_scan(payload_, &lexer.base, valid.data())) {
      // A failed scan leaves the lexer where it started.
      lexer.pos = start;
      lexer.refresh();
      return std::nullopt;
    }
    return lexer.base.result_symbol;
  }

  // Scans with every token valid to the end of the input; where the scanner finds
  // nothing, the rest of the line is taken as code, as the grammar's lexer would.
  std::vector<TSSymbol> scan_all(FakeLexer& lexer) {
    std::vector<TSSymbol> tokens;
    // A cap of 200 tokens stops a scanner that keeps producing tokens without end; reaching it
    // fails the test.
    while (tokens.size() < 200) {
      if (auto token = scan(lexer)) {
        tokens.push_back(*token);
        continue;
      }
      if (lexer.base.eof(&lexer.base)) {
        return tokens;
      }
      // Moves at least one character, then on to the next '\n' without consuming it, so the next
      // scan sees that line break; for "\rx" this consumes everything and no token is produced.
      do {
        lexer.advance(&lexer.base, false);
      } while (lexer.base.lookahead != '\n' && !lexer.base.eof(&lexer.base));
    }
    ADD_FAILURE() << "scanner does not stop";
    return tokens;
  }

 private:
  void* payload_;
};

// One level at column 0 and no owed tokens.
const Bytes kCreated{1, 0, 0, 0, 0, 0};

TEST(GrammarScanner, CreatedStateSerializesToOneLevel) {
  Scanner scanner;
  EXPECT_EQ(scanner.serialize(), kCreated);
}

// Three levels are opened first, so a passing case shows the bad buffer also discards earlier
// state.
TEST(GrammarScanner, MalformedBuffersGiveTheCreatedState) {
  const std::vector<Bytes> malformed{
      {},                        // fresh start
      {1, 0, 0},                 // shorter than the header
      {0, 0, 0, 0, 0, 0},        // no level
      {65, 0, 0, 0},             // more than 64 levels
      {2, 0, 0, 0, 0, 0, 4},     // shorter than its count announces
      {1, 0, 0, 0, 4, 0},        // base level not 0
      {2, 1, 1, 1, 0, 1, 4, 0},  // base level 256
  };
  for (const Bytes& bytes : malformed) {
    Scanner scanner;
    scanner.open_levels(3);
    scanner.deserialize(bytes);
    EXPECT_EQ(scanner.serialize(), kCreated) << "buffer of " << bytes.size() << " bytes";
  }
}

TEST(GrammarScanner, SerializedStateRoundTrips) {
  Scanner scanner;
  // Flags are stored as 0 or 1 whatever non-zero byte was given; extra bytes are ignored.
  scanner.deserialize({3, 7, 9, 0, 0, 0, 4, 0, 8, 0, 0xAA});
  EXPECT_EQ(scanner.serialize(), (Bytes{3, 7, 1, 0, 0, 0, 4, 0, 8, 0}));

  // 64 levels is the most accepted; 4 header bytes plus 64 two-byte columns make 132.
  std::vector<unsigned char> deep{64, 0, 0, 1};
  for (unsigned i = 0; i < 64; ++i) {
    deep.push_back(static_cast<unsigned char>((4 * i) & 0xFF));
    deep.push_back(static_cast<unsigned char>((4 * i) >> 8));
  }
  scanner.deserialize(deep);
  EXPECT_EQ(scanner.serialize(), deep);
  EXPECT_EQ(deep.size(), 132U);
}

struct LineCase {
  const char* name;
  unsigned levels;
  std::string text;
  std::vector<TSSymbol> tokens;
};

// At end of input every open level is closed by one dedent per call.
std::vector<TSSymbol> then_dedents(std::vector<TSSymbol> tokens, std::size_t count) {
  // Appends count dedents, e.g. 63 for a case that ends with 64 levels open.
  tokens.insert(tokens.end(), count, kDedent);
  return tokens;
}

TEST(GrammarScanner, LineStructure) {
  // Each case first opens levels at columns 0, 4, ...; expected tokens include the dedents owed at
  // end of input. E.g. 4 levels and "\nx" close columns 12, 8 and 4 for three dedents.
  const std::vector<LineCase> cases{
      {"indent by four", 1, "\n    x", {kNewline, kIndent, kDedent}},
      {"same level", 2, "\n    x", {kNewline, kDedent}},
      {"crlf like lf", 1, "\r\n\r\n    x", {kNewline, kIndent, kDedent}},
      {"lone carriage return", 1, "\rx", {}},
      {"lone carriage return after crlf", 1, "\r\n\rx", {}},
      {"blank lines skipped", 2, "\n\n\n    x", {kNewline, kDedent}},
      {"comment lines at any column", 2, "\n  # a\n# b\n          # c\n    x", {kNewline, kDedent}},
      {"comment line with a tab",
       2,
       "\n \t# a\n    x",
       {kNewline, kIndentError, kNewline, kDedent}},
      {"step of two", 1, "\n  x\ny", {kNewline, kIndentError, kNewline}},
      {"step of eight", 1, "\n        x", {kNewline, kIndentError}},
      {"tab indentation", 2, "\n\tx", {kNewline, kIndentError, kDedent}},
      {"dedent three levels", 4, "\nx", {kNewline, kDedent, kDedent, kDedent}},
      {"dedent to unknown column",
       3,
       "\n  x\n    y",
       {kNewline, kIndentError, kNewline, kDedent, kDedent}},
      {"spaces-only line", 2, "\n    \n    x", {kNewline, kNewline, kDedent}},
      {"short spaces-only line", 2, "\n  \n    x", {kNewline, kIndentError, kNewline, kDedent}},
      {"line break at end of input", 3, "\n", {kNewline, kDedent, kDedent}},
      {"comment at end of input", 3, "\n    # done", {kNewline, kDedent, kDedent}},
      {"end of input without line break", 3, "", {kDedent, kDedent}},
      {"end of input at base level", 1, "", {}},
      {"64th level pushed", 63, "\n" + std::string(252, ' ') + "x\n" + std::string(252, ' ') + "y",
       then_dedents({kNewline, kIndent, kNewline}, 63)},
      {"65th level refused", 64, "\n" + std::string(256, ' ') + "x\n" + std::string(252, ' ') + "y",
       then_dedents({kNewline, kIndentError, kNewline}, 63)},
      // A 16-bit column would wrap to 4 here and open a block.
      {"wide column", 1, "\n" + std::string(65540, ' ') + "x", {kNewline, kIndentError}},
  };
  // A fresh scanner per case keeps one case's levels out of the next.
  for (const LineCase& c : cases) {
    Scanner scanner;
    scanner.open_levels(c.levels);
    FakeLexer lexer(c.text);
    EXPECT_EQ(scanner.scan_all(lexer), c.tokens) << c.name;
  }
}

TEST(GrammarScanner, NewlineSkipsEverythingBeforeTheNextCode) {
  Scanner scanner;
  // The newline token skips the line break, the comment line and the blank line, ending zero-width
  // just before "bind"; the indent then opens column 4 at the same spot.
  FakeLexer lexer("\r\n  # note\r\n\n    bind");
  ASSERT_EQ(scanner.scan(lexer), kNewline);
  EXPECT_EQ(lexer.token_start, lexer.pos);  // zero width
  EXPECT_EQ(lexer.text.substr(lexer.pos), "bind");
  ASSERT_EQ(scanner.scan(lexer), kIndent);
  EXPECT_EQ(lexer.text.substr(lexer.pos), "bind");
  EXPECT_EQ(scanner.serialize(), (Bytes{2, 0, 0, 0, 0, 0, 4, 0}));
}

TEST(GrammarScanner, IndentErrorCoversTheRestOfTheLine) {
  Scanner scanner;
  scanner.open_levels(2);
  FakeLexer lexer("\n  \tgive 1\r\n    x");
  ASSERT_EQ(scanner.scan(lexer), kNewline);
  // Index 3 is the tab: the newline skipped "\n" and two spaces.
  EXPECT_EQ(lexer.pos, 3U);  // the error starts at the tab
  ASSERT_EQ(scanner.scan(lexer), kIndentError);
  // The error token runs up to, but not into, the '\n', so the next scan yields the newline; "
  // x" then sits at the open column 4, so nothing more is produced.
  EXPECT_EQ(lexer.text.substr(lexer.token_start, lexer.pos - lexer.token_start), "\tgive 1\r");
  EXPECT_EQ(lexer.base.lookahead, '\n');
  EXPECT_EQ(scanner.scan(lexer), kNewline);
  EXPECT_EQ(scanner.scan(lexer), std::nullopt);
}

TEST(GrammarScanner, PendingTokensWaitUntilTheyAreValid) {
  Scanner scanner;
  FakeLexer lexer("\n    x");
  ASSERT_EQ(scanner.scan(lexer), kNewline);
  // The indent is owed but not valid here: nothing is produced and it stays owed.
  EXPECT_EQ(scanner.scan(lexer, {true, false, true, true}), std::nullopt);
  // Byte 2 set shows the indent is still owed, with levels 0 and 4 already stored.
  EXPECT_EQ(scanner.serialize(), (Bytes{2, 0, 1, 0, 0, 0, 4, 0}));
  EXPECT_EQ(scanner.scan(lexer, {false, true, false, false}), kIndent);

  Scanner dedenting;
  dedenting.open_levels(3);
  FakeLexer back("\nx");
  ASSERT_EQ(dedenting.scan(back), kNewline);
  // Dropping to column 0 leaves one level and two dedents owed; each valid scan pays one.
  EXPECT_EQ(dedenting.serialize(), (Bytes{1, 2, 0, 0, 0, 0}));
  EXPECT_EQ(dedenting.scan(back, {true, true, false, true}), std::nullopt);
  EXPECT_EQ(dedenting.scan(back, {false, false, true, false}), kDedent);
  EXPECT_EQ(dedenting.serialize(), (Bytes{1, 1, 0, 0, 0, 0}));
}

TEST(GrammarScanner, NoTokenWhereNewlineIsNotValid) {
  Scanner scanner;
  FakeLexer lexer("\n    x");
  // With newline not valid there is no token at all, even with a line break ahead; "x\n" starts at
  // code, so nothing is scanned.
  EXPECT_EQ(scanner.scan(lexer, {false, true, true, true}), std::nullopt);
  FakeLexer code("x\n");
  EXPECT_EQ(scanner.scan(code), std::nullopt);
}

}  // namespace
