// Generated Kavor sources for the benchmarks: modules of repeated units, projects, import chains.

#include "source_generator.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

namespace kavor::bench {
namespace {

// Written once ahead of the first unit by generate_source only. Its imports name bench.tools and
// bench.reports, which none of the generators here write.
constexpr std::string_view kHeader =
    "# Generated benchmark module.\n"
    "module bench.generated\n"
    "import tool Search from bench.tools\n"
    "import strategy Report from bench.reports\n"
    "\n"
    "limits run\n"
    "    max_steps as 100000\n"
    "    max_cost as 12.5\n"
    "\n";

// '@' stands for the unit number.
constexpr std::string_view kUnit = R"(# unit @
define Limit@ as Int = @
define Greeting@ as Text = "hello \"world\"\n"
memory Notes@

type Person@
    name is Text format "^[A-Z][a-z]+$" length 1..80
    age is Int min 0 max 150 default 0
    score is Float min 0.5 max 99.5
    code are Text length 3
    tags are List of Text
    nickname is Optional of Text default none(Text)

enum Color@
    red
    green

    blue

function Score@
    takes person as Person@, bonus as Int,people as List of Person@
    gives Int
    description "Scores a person"
    do
        bind base as Int = person.age * 2 + bonus - 1   # weighted
        bind ratio as Float = base / 3 // 1 % 7
        bind label as Text = f"{{score}} {person.name}: {text(base)} #@" ++ "!"
        bind names as List of Text = [ p.name for p in people if p.age >= 18 ]
        bind all as List of Text = concat(names, ["a", "b", Greeting@])
        bind joined as Text = join (all,", ")
        bind older as Person@ = copy person { age as person.age + 1, name as "x" }
        bind fresh as Person@ = record Person@ {name as "n", age as Limit@}
        bind empty as List of Int = []
        bind maybe as Optional of Int = some(base)
        bind when as Date = date("2024-01-01")
        bind flag as Boolean = not (base > 3) and true or false
        if present maybe as value
            give value
        else if base == 0 or base != 1 and base <= 9
            give 0
        else
            match color
                case Color@.red
                    give 1
                case Color@.green
                    give [1, 2,3]
        for item in names
            while ratio < 10.5 and not flag
                if item.code == "x"
                    for inner in item.tags
                        give inner
                give ratio
        give base

tool Fetch@
    takes url as Text
    gives Text
    description "Fetches a page"
    requires network, secret_read
    secrets API_KEY, TOKEN_2
    uses memory Notes@ read

skill Pay@
    takes amount as Int
    gives Text
    description "Pays"
    uses Fetch@
    memory Notes@ write
    do
        Fetch@
            with url as f"https://pay.example/{amount}?q={{x}}"
            into page
        parallel Fetch@
            each url in urls
            max_concurrency 4
            max_items 100
            with url as url
            into pages

        human.approve
            with request as "Pay?"
            on expired
                stop
            on rejected
                give "rejected"
            into approval
        show
            with message as page
        ask
            with prompt as "Confirm?"
            into answer
        Audit@
        give page
    on failure provider
        fallback Retry@
    on failure business
        stop

agent Planner@
    takes goal as Text
    gives Text
    description "Plans"
    responsibility "Planning the work"
    uses Pay@
    memory Notes@ read
    callable_by strategy bench.generated.Main@

strategy Main@
    takes goal as Text
    gives Text
    uses Planner@
    memory Notes@ read
    do
        Planner@
            with goal as goal
            into plan
        human.review
        give plan

trigger Nightly@
    on schedule "0 0 * * *"
    on webhook invoice_paid "billing"
    runs strategy Main@
    limits
        max_runs as 3
    with goal as "report"

)";

// A unit that also compiles without a finding: every name it uses is declared in the unit, every
// call, type and contract checks.
constexpr std::string_view kCompileUnit = R"(# unit @
define Limit@ as Int = @
define Greeting@ as Text = "hello \"world\"\n"
memory Notes@

type Person@
    name is Text length 1..80
    age is Int min 0 max 150 default 0
    score is Float min 0.5 max 99.5
    code are Text format "digits" length 3
    tags are List of Text
    nickname is Optional of Text default none(Text)

enum Color@
    red
    green

    blue

function Score@
    takes person as Person@, bonus as Int,people as List of Person@, color as Color@
    gives Int
    description "Scores a person"
    do
        bind base as Int = person.age * 2 + bonus - 1   # weighted
        bind ratio as Float = base / 3
        bind rest as Int = base // 3 % 7
        bind label as Text = f"{{score}} {person.name}: {text(base)} #@" ++ "!"
        bind names as List of Text = [ p.name for p in people if p.age >= 18 ]
        bind all as List of Text = concat(names, ["a", "b", Greeting@])
        bind joined as Text = join (all,", ")
        bind older as Person@ = copy person { age as person.age + 1, name as "x" }
        bind fresh as Person@ = record Person@ {name as "n", age as Limit@, score as 1.5, code as "007", tags as []}
        bind empty as List of Int = []
        bind maybe as Optional of Int = some(base)
        bind when as Date = date("2024-01-01")
        bind flag as Boolean = not (base > 3) and true or false
        if present maybe as value
            give value
        else if base == 0 or base != 1 and base <= 9
            give 0
        else
            match color
                case Color@.red
                    give 1
                case Color@.green
                    give rest
                case Color@.blue
                    bind third as Int = 3
        for item in people
            while ratio < 10.5 and not flag
                if item.code == "123"
                    for inner in item.tags
                        if inner == "x"
                            give 1
                give 2
        give base

tool Fetch@
    takes url as Text
    gives Text
    description "Fetches a page"
    requires network, secret_read, memory_read
    secrets API_KEY, TOKEN_2
    uses memory Notes@ read

skill Pay@
    takes amount as Int
    gives Text
    description "Pays"
    uses Fetch@
    memory Notes@ read
    do
        Fetch@
            with url as f"https://pay.example/{text(amount)}?q={{x}}"
            into page
        bind urls as List of Text = [page, "https://pay.example/"]
        parallel Fetch@
            each url in urls
            max_concurrency 4
            max_items 100
            with url as url
            into pages

        human.approve
            with context as page
            on expired
                stop
            on rejected
                give "rejected"
            into approval
        show
            with message as page
        ask
            with prompt as "Confirm?"
            into answer
        give page
    on failure provider
        fallback Retry@
    on failure business
        stop

strategy Retry@
    gives Text
    do
        give "retry"

agent Planner@
    takes goal as Text
    gives Text
    description "Plans"
    responsibility "Planning the work"
    uses Pay@
    memory Notes@ read
    callable_by strategy Main@

strategy Main@
    takes goal as Text
    gives Text
    uses Planner@
    memory Notes@ read
    do
        Planner@
            with goal as goal
            into plan
        human.review
            with context as plan
            into review
        give plan

trigger Nightly@
    on schedule "0 0 * * *"
    runs strategy Main@
    limits
        max_runs_per_day as 3
        timeout_ms as 60000
    with goal as "report"

)";

// Copies `unit` into `out` with every '@' replaced by the decimal form of `number`. Each pass
// appends the text between the previous '@' and the next one, then the id; the tail after the last
// '@' is appended after the loop. Example: unit "a@b@" with number 12 appends "a", "12", "b", "12"
// and then the empty tail, giving "a12b12". A unit without '@' is copied whole.
void append_unit(std::string& out, std::string_view unit, std::size_t number) {
  // Converted once per unit rather than once per '@'.
  const std::string id = std::to_string(number);
  std::size_t from = 0;
  // Setting `from` to one past the '@' keeps the marker itself out of the copy.
  for (std::size_t at = unit.find('@'); at != std::string_view::npos;
       from = at + 1, at = unit.find('@', from)) {
    out.append(unit.substr(from, at - from));
    out.append(id);
  }
  out.append(unit.substr(from));
}

// Appends the header, then units numbered from 1, until the text reaches `min_bytes`. The last
// unit may overshoot by at most one expanded unit. When the header alone already reaches
// `min_bytes`, including when it is 0, no unit is appended.
std::string units_after(std::string_view header, std::string_view unit, std::size_t min_bytes) {
  std::string out;
  // Only an estimate: each '@' grows into several digits, so a large text can still reallocate
  // past it.
  out.reserve(min_bytes + unit.size() + header.size());
  out.append(header);
  for (std::size_t number = 1; out.size() < min_bytes; ++number) {
    append_unit(out, unit, number);
  }
  return out;
}

}  // namespace

// Deterministic: the output depends only on `min_bytes`, through the fixed header, the fixed unit
// and the count of units needed.
std::string generate_source(std::size_t min_bytes) {
  return units_after(kHeader, kUnit, min_bytes);
}

// The start is "module <name>", a newline, `header` as given, then one more newline. Example: name
// "parts.part2" with header "define Part2 as Int = 2\n" starts "module parts.part2\ndefine Part2
// as Int = 2\n\n". Units are numbered from 1 in every module, so each module declares the same
// unit names.
std::string generate_module(std::string_view name, std::string_view header, std::size_t min_bytes) {
  std::string start = "module ";
  start.append(name).append("\n").append(header).append("\n");
  return units_after(start, kCompileUnit, min_bytes);
}

// Each module aims at bytes / modules, with `modules` taken as at least 1. Example: 1,000,000
// bytes over 4 modules gives 250,000 each, for main and parts 1 to 3. With `modules` at most 1,
// the result is main alone with no imports.
std::vector<GeneratedFile> generate_project(std::size_t bytes, int modules) {
  const std::size_t module_bytes = bytes / static_cast<std::size_t>(std::max(modules, 1));
  // Slot 0 is held for main and filled only after the loop, so the entry comes first even though
  // it is built last.
  std::vector<GeneratedFile> files(1);
  std::string imports;
  for (int part = 1; part < modules; ++part) {
    const std::string number = std::to_string(part);
    const std::string name = "parts.part" + number;
    imports += "import define Part" + number + " from " + name + "\n";
    files.push_back({"src/parts/part" + number + ".kv",
                     generate_module(name, "define Part" + number + " as Int = " + number + "\n",
                                     module_bytes)});
  }
  // Main is made last because its header must list the import of every part made above.
  files.front() = {"src/main.kv", generate_module("main", imports, module_bytes)};
  return files;
}

// Link 0 is main: it imports Link1 and defines no Link constant of its own. Each later link k
// defines Link<k> = k and, unless it is the last, imports Link<k+1>. Example with 3 modules: main
// imports from chain.link1, link1 imports from chain.link2, and link2 only defines Link2. Zero or
// fewer modules give an empty vector.
std::vector<GeneratedFile> generate_import_chain(std::size_t bytes, int modules) {
  const std::size_t module_bytes = bytes / static_cast<std::size_t>(std::max(modules, 1));
  std::vector<GeneratedFile> files;
  for (int link = 0; link < modules; ++link) {
    const std::string number = std::to_string(link);
    const std::string next = std::to_string(link + 1);
    std::string header;
    if (link + 1 < modules) header = "import define Link" + next + " from chain.link" + next + "\n";
    if (link == 0) {
      files.push_back({"src/main.kv", generate_module("main", header, module_bytes)});
    } else {
      // The define follows the import line, so each link's header reads import first, then define.
      header += "define Link" + number + " as Int = " + number + "\n";
      files.push_back({"src/chain/link" + number + ".kv",
                       generate_module("chain.link" + number, header, module_bytes)});
    }
  }
  return files;
}

// The start "module main\n\n" is 13 bytes, already over `min_bytes` 1, so units_after appends no
// unit. The text holds that start and the long-named function only.
std::vector<GeneratedFile> generate_long_name_module(std::size_t name_length) {
  std::string text = generate_module("main", "", 1);
  // The name is 'L' followed by name_length - 1 'o's, exactly `name_length` characters in all.
  // `name_length` must be at least 1: 0 wraps the count, and the std::string constructor then
  // throws.
  text += "function L" + std::string(name_length - 1, 'o') + "\n";
  text += "    takes bonus as Int, flag as Boolean\n    gives Int\n    do\n";
  text += "        bind step0 as Int = bonus\n";
  // Each of the 24 steps adds three lines: step<n> = step<n-1> * 2 + n, an if on `flag`, and a
  // bind nested one level deeper under that if. Example: step1 = step0 * 2 + 1. The body therefore
  // runs to 74 statement lines.
  for (int step = 1; step <= 24; ++step) {
    const std::string number = std::to_string(step);
    const std::string previous = std::to_string(step - 1);
    text += "        bind step" + number + " as Int = step" + previous + " * 2 + " + number + "\n";
    text += "        if flag and step" + number + " > " + number + "\n";
    text += "            bind inner" + number + " as Int = step" + number + " - 1\n";
  }
  // step24 is the last bind the loop makes; changing the loop's bound needs this name changed with
  // it.
  text += "        give step24\n";
  return {{"src/main.kv", std::move(text)}};
}

// Functions are named F1 to F<count>, each returning its argument. A count of 0 leaves just the
// module line.
std::vector<GeneratedFile> generate_tiny_functions(std::size_t count) {
  std::string text = "module main\n";
  for (std::size_t function = 1; function <= count; ++function) {
    text += "function F" + std::to_string(function) +
            "\n    takes x as Int\n    gives Int\n    do\n        give x\n";
  }
  return {{"src/main.kv", std::move(text)}};
}

// An argument that is all digits and above 0 selects generated text of megabytes × 1,000,000
// bytes. Example: "5" gives the label "5 MB generated" and 5,000,000 bytes. Anything else is
// opened as a file, including "0", "12abc" and numbers too large for std::size_t, which from_chars
// rejects. A file whose name is a positive number is never read. `label` is left unchanged when
// nullopt is returned.
std::optional<std::string> load_source(std::string_view argument, std::string& label) {
  std::size_t megabytes = 0;
  auto [end, error] =
      std::from_chars(argument.data(), argument.data() + argument.size(), megabytes);
  if (error == std::errc{} && end == argument.data() + argument.size() && megabytes > 0) {
    label = std::to_string(megabytes) + " MB generated";
    return generate_source(megabytes * 1000 * 1000);
  }
  // Binary mode keeps the bytes exactly as stored, with no line-ending translation.
  std::ifstream in(std::string(argument), std::ios::binary);
  if (!in) return std::nullopt;
  label = std::string(argument);
  std::ostringstream text;
  text << in.rdbuf();
  // The rvalue str() moves the buffer out of the stream instead of copying it.
  return std::move(text).str();
}

// The result of clock_gettime is not checked; should the call fail, `now` stays zero-initialised
// and 0 is returned.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  // Seconds plus nanoseconds as a fraction. Example: tv_sec 2 with tv_nsec 500,000,000 gives 2.5.
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace kavor::bench
