// The golden rig: finding cases, splitting inputs, rendering output, comparing or rewriting.

#include "golden.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "air/writer.hpp"
#include "reader/read_air.hpp"

namespace kavor::golden {

namespace fs = std::filesystem;

namespace {

// A line starting with this exact text opens a new input; the rest of the line, trimmed, is that
// input's source id.
constexpr std::string_view input_marker = "# --- ";

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

bool update_mode() {
  const char* value = std::getenv("KAVOR_UPDATE_GOLDEN");
  return value != nullptr && std::string_view(value) == "1";
}

// The files named by scripts/update-golden; empty means every case.
std::vector<fs::path> update_selection() {
  // Items are separated by ':'; empty items from doubled or trailing colons are skipped, so
  // "a.kv::b.expected:" gives two paths.
  std::vector<fs::path> files;
  const char* value = std::getenv("KAVOR_GOLDEN_FILES");
  if (value == nullptr) return files;
  std::string_view list(value);
  while (!list.empty()) {
    std::size_t end = list.find(':');
    std::string_view item = list.substr(0, end);
    if (!item.empty()) {
      std::error_code error;
      // Weakly canonical forms let differently spelled paths match those built in selected; on
      // error the item is kept as written.
      fs::path path = fs::weakly_canonical(fs::path(item), error);
      files.push_back(error ? fs::path(item) : path);
    }
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
  }
  return files;
}

// An empty list selects every case; otherwise the case's .kv or .expected path, made weakly
// canonical, must equal a listed path.
bool selected(const GoldenCase& golden_case, const std::vector<fs::path>& files) {
  if (files.empty()) return true;
  std::error_code error;
  for (const fs::path& path : {golden_case.source_path, golden_case.expected_path}) {
    fs::path canonical = fs::weakly_canonical(path, error);
    if (std::find(files.begin(), files.end(), canonical) != files.end()) return true;
  }
  return false;
}

std::string_view trim_start(std::string_view text) {
  std::size_t first = text.find_first_not_of(' ');
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

// The first line where two texts differ, for a short failure message.
std::string first_difference(std::string_view expected, std::string_view actual) {
  std::istringstream a{std::string(expected)};
  std::istringstream b{std::string(actual)};
  std::string left;
  std::string right;
  for (int line = 1;; ++line) {
    const bool more_left = static_cast<bool>(std::getline(a, left));
    const bool more_right = static_cast<bool>(std::getline(b, right));
    // Every line matched, as with "a\n" against "a", since getline drops the final line break.
    if (!more_left && !more_right) return "texts differ only in line endings";
    if (!more_left) left = "<end of text>";
    if (!more_right) right = "<end of text>";
    // A text that ends first is reported at that line, showing "<end of text>" on its side.
    if (left != right || !more_left || !more_right) {
      return fmt::format("line {}:\n  expected: {}\n  actual:   {}", line, left, right);
    }
  }
}

}  // namespace

// Walks the text one line at a time, each line keeping its '\n'; text before the first marker is
// dropped and later lines go to the newest input.
std::vector<GoldenInput> split_golden_inputs(std::string_view text, std::string_view default_id) {
  std::vector<GoldenInput> inputs;
  bool split = false;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(at, next - at);
    if (line.starts_with(input_marker)) {
      std::string_view id = line.substr(input_marker.size());
      // Trailing line breaks, carriage returns and spaces are cut, so "# --- src/b.kv \r\n" gives
      // "src/b.kv".
      while (!id.empty() && (id.back() == '\n' || id.back() == '\r' || id.back() == ' ')) {
        id.remove_suffix(1);
      }
      inputs.push_back(GoldenInput{std::string(id), {}});
      split = true;
    } else if (split) {
      inputs.back().text.append(line);
    }
    at = next;
  }
  // Without any marker the whole text, even an empty one, becomes a single input named default_id.
  if (!split) inputs.push_back(GoldenInput{std::string(default_id), std::string(text)});
  return inputs;
}

std::vector<GoldenCase> find_golden_cases(const fs::path& testdata) {
  std::vector<GoldenCase> cases;
  std::error_code error;
  if (!fs::is_directory(testdata, error)) return cases;
  for (const auto& entry : fs::recursive_directory_iterator(testdata)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".kv") continue;
    GoldenCase golden_case;
    golden_case.source_path = entry.path();
    golden_case.expected_path = fs::path(entry.path()).replace_extension(".expected");
    // The folder relative to testdata with '/' separators; a .kv file directly in testdata gets
    // group ".".
    golden_case.group = entry.path().parent_path().lexically_relative(testdata).generic_string();
    golden_case.name = entry.path().stem().string();
    golden_case.inputs = split_golden_inputs(
        read_file(entry.path()), golden_case.group + "/" + entry.path().filename().string());
    cases.push_back(std::move(golden_case));
  }
  // Directory iteration order is unspecified; sorting by path keeps the test order and parameter
  // indices stable between runs.
  std::sort(cases.begin(), cases.end(),
            [](const GoldenCase& a, const GoldenCase& b) { return a.source_path < b.source_path; });
  return cases;
}

// Prints group and name, so "calls" and "fail_calls" show as "calls/fail_calls.kv", never the
// inputs.
void PrintTo(const GoldenCase& golden_case, std::ostream* out) {
  *out << golden_case.group << '/' << golden_case.name << ".kv";
}

std::string golden_case_name(const testing::TestParamInfo<GoldenCase>& info) {
  std::string name = info.param.group + "_" + info.param.name;
  for (char& c : name) {
    // Anything but an ASCII letter or digit becomes '_', so group "a/b" with name "fail-x" gives
    // "a_b_fail_x".
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) c = '_';
  }
  return name;
}

std::string render_finding(std::string_view code, std::string_view message,
                           const std::optional<air::SourceRef>& source_ref) {
  if (!source_ref) return fmt::format("{}: {}", code, message);
  const air::SourceRef& ref = *source_ref;
  return fmt::format("{}:{}:{}-{}:{}: {}: {}", ref.source_id, ref.start_line + 1,
                     ref.start_column + 1, ref.end_line + 1, ref.end_column + 1, code, message);
}

std::string render_diagnostics(std::span<const air::Diagnostic> diagnostics) {
  std::string text;
  for (const auto& diagnostic : diagnostics) {
    text += render_finding(air::diagnostic_code_name(diagnostic.code), diagnostic.message,
                           diagnostic.source_ref);
    text += '\n';
  }
  return text;
}

// Before rendering, checks that the JSON value reads back equal to document and that the sorted
// streaming writer produces the value's own text; each failed check adds a problem but rendering
// goes on.
std::string render_document(const air::AirDocument& document, std::vector<std::string>& problems) {
  auto value = air::write_air_document_value(document);
  if (!value) {
    problems.push_back("the document does not write as a JSON value: " + value.error().message);
  } else {
    auto read = reader::read_air_document(*value);
    if (!read) {
      problems.push_back("the document's JSON value does not read back");
    } else if (!(*read == document)) {
      problems.push_back("the document read back from its JSON value differs from the original");
    }
  }
  // Runs whenever the value was written, even if reading back failed, so both problems can be
  // reported.
  if (value) {
    // The --json form is written straight from the records; it is the value's text.
    std::string sorted;
    air::StringDrain drain(sorted);
    air::TextBuffer buffer(drain);
    air::JsonTextWriter writer(buffer);
    const auto written = air::write_air_document_sorted(document, writer);
    buffer.flush();
    // A failed sorted write and a mismatch count as one problem; if write_json_text fails, sorted
    // is compared with an empty string.
    if (!written || sorted != air::write_json_text(*value).value_or("")) {
      problems.push_back("the document's sorted text differs from its JSON value's text");
    }
  }
  auto pretty = air::write_air_document_pretty(document);
  if (!pretty) {
    problems.push_back("the document does not write as text: " + pretty.error().message);
    return {};
  }
  // Collapse every "source_ref" object onto its own line.
  std::string out;
  std::istringstream lines(*pretty);
  std::string line;
  std::string collapsed;
  std::size_t open_indent = 0;
  bool collapsing = false;
  // A line whose body starts with "\"source_ref\": {" and ends with "{" opens a collapse; later
  // lines are joined until a '}' line at the same indent. E.g. a four-space opener, seven field
  // lines and "    }" become one line ending "\"end_column\": 8}".
  while (std::getline(lines, line)) {
    std::string_view body = trim_start(line);
    const std::size_t indent = line.size() - body.size();
    if (collapsing) {
      if (indent == open_indent && body.starts_with("}")) {
        out += collapsed;
        // The closing body is appended as is, so a following comma ("},") stays on the collapsed
        // line.
        out += body;
        out += '\n';
        collapsing = false;
      } else {
        // No space after the opening brace, so the result reads {"source_id": ... rather than {
        // "source_id".
        if (!collapsed.ends_with("{")) collapsed += ' ';
        collapsed += body;
      }
      continue;
    }
    if (body.starts_with("\"source_ref\": {") && body.ends_with("{")) {
      collapsing = true;
      open_indent = indent;
      collapsed = line;
      continue;
    }
    out += line;
    out += '\n';
  }
  return out;
}

// Runs the stage once, reports its rig problems, checks the fail_ naming rule, then either
// rewrites the expectation or compares with it.
void run_golden_case(const GoldenCase& golden_case, const RunCase& run) {
  GoldenOutput output = run(golden_case);
  for (const auto& problem : output.problems) ADD_FAILURE() << problem;
  const bool named_fail = golden_case.name.starts_with("fail_");
  // A naming mismatch fails the case in either direction, but the text is still compared or
  // rewritten.
  if (named_fail != output.has_diagnostics) {
    ADD_FAILURE() << golden_case.source_path.string()
                  << (named_fail ? ": named fail_ but produced no diagnostics"
                                 : ": produced diagnostics but is not named fail_");
  }
  std::error_code error;
  const bool exists = fs::exists(golden_case.expected_path, error);
  // Only selected cases are rewritten in update mode; unselected ones fall through to the normal
  // comparison. The selection is read from the environment again for each case.
  if (update_mode() && selected(golden_case, update_selection())) {
    // The file is written only when missing or different, so unchanged expectations are left
    // untouched.
    if (!exists || read_file(golden_case.expected_path) != output.text) {
      write_file(golden_case.expected_path, output.text);
    }
    return;
  }
  if (!exists) {
    ADD_FAILURE() << golden_case.expected_path.string()
                  << " is missing; scripts/update-golden writes it";
    return;
  }
  const std::string expected = read_file(golden_case.expected_path);
  // The comparison is byte for byte, so line endings and a final newline count; the message shows
  // only the first differing line.
  if (expected != output.text) {
    ADD_FAILURE() << golden_case.source_path.string() << " differs from its expectation at "
                  << first_difference(expected, output.text)
                  << "\n(scripts/update-golden rewrites it)";
  }
}

}  // namespace kavor::golden
