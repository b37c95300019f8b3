/*
 * Keeps one table row for each program under test and derives from it what a run is fed and what
 * it may leave behind. A row's questions become prompts and standard input text, and its unit
 * function builds the input bytes once for later calls to share. A run takes both into a
 * directory, and the files found there afterwards are read back into an outcome. The closing check
 * compares the outcome of a disturbed run with that of an undisturbed one; it requires every
 * output to exist, so both runs should start with the earlier outputs in place.
 */
#include "tests/programs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <utility>

#include "tests/fixtures.h"

namespace programs {

// The usual answers pick the last of two blocks or records, so that the one before
// is read and passed over.
const std::vector<program>& all() {
  using enum answer_kind;
  // Built on the first call and kept until the program exits, so references to its rows stay valid
  // between calls.
  static const std::vector<program> table = {
      {.name = "meanslicer",
       .input = "avgs.dat",
       .unit_bytes = fixtures::block_bytes,
       .unit = fixtures::avgs_block,
       .units = 2,
       .questions = {{" Which average? (1) rho, (2) U, (3) V,\n"
                      " (4) W, (5) Vrms, (6) Wrms, (7) Urms?\n",
                      integer, "2\n", "0\n"}},
       .outputs = {"avg.raw", "avg_xy.dat", "avg_xz.dat", "avg_yz.dat", "fort.33"},
       .prints_after_answers = true,  // max shear and mean, once every output is written
       .outputs_before_print = 5,
       .help_names = {"avgs.dat", "avg.raw", "avg_xy.dat", "avg_xz.dat", "avg_yz.dat", "fort.33"},
       .progress = "meanslicer: reading avgs.dat"},
      {.name = "fieldslicer",
       .input = "field.bin",
       .unit_bytes = fixtures::field_3d_bytes,
       .unit = fixtures::field_3d,
       .units = 1,
       .questions = {{" Which file?\n", name, "field.bin\n"},
                     {" Is this rho? (1) yes, (2) no;?\n", integer, "1\n", "2\n"}},
       .outputs = {"rho_xy.dat", "rho_yz.dat", "rho_xz.dat"},
       .prints_after_answers = false,
       .outputs_before_print = 0,
       .help_names = {"rho_xy.dat", "rho_xz.dat", "rho_yz.dat"}},
      {.name = "snappicker",
       .input = "vort.dat",
       .unit_bytes = fixtures::record_bytes,
       .unit = [](int r) { return fixtures::vort_record(r, fixtures::time_of(r)); },
       .units = 2,
       .questions = {{" Which output?\n", integer, "2\n"}},
       .outputs = {"vort_a.dat"},
       .prints_after_answers = true,  // the echo of the number, before vort.dat is opened
       .outputs_before_print = 0,
       .help_names = {"vort.dat", "vort_a.dat"},
       .progress = "snappicker: searching vort.dat"},
      {.name = "snapseries",
       .input = "vort.dat",
       .unit_bytes = fixtures::record_bytes,
       .unit = [](int r) { return fixtures::vort_record(r, fixtures::time_of(r)); },
       .units = 2,
       .questions = {{" First snapshot?\n", integer, "1\n"},
                     {" Last snapshot?\n", integer, "2\n"},
                     {" Step?\n", integer, "1\n"}},
       .outputs = {"vort_times.dat", "vort_a_00001.dat", "vort_a_00002.dat"},
       .prints_after_answers = true,  // the echo of the range, before vort.dat is opened
       .outputs_before_print = 0,
       .help_names = {"vort.dat", "vort_a_NNNNN.dat", "vort_times.dat"},
       .finished_last = {"vort_times.dat"},
       .progress = "snapseries: reading vort.dat",
       .list = "vort_times.dat",
       .listed =
           [](const std::string& line) {
             // " N TIME": the file of snapshot N.
             const std::string n = line.substr(1, line.find(' ', 1) - 1);
             // Pads N to five digits: " 2 2" gives n = "2", four zeros and vort_a_00002.dat, while
             // " 10000 10000.5" gives no zeros. N must not be longer than five digits, because the
             // subtraction is unsigned.
             return "vort_a_" + std::string(5 - n.size(), '0') + n + ".dat";
           }},
      // It asks nothing and describes every input it finds; here avg.raw, of which
      // it reads only the length, so that an input cut short fails.
      {.name = "fielddescribe",
       .input = "avg.raw",
       .unit_bytes = fixtures::field_3d_bytes,
       .unit = fixtures::field_3d,
       .units = 1,
       .questions = {},
       .outputs = {"avg.xmf"},
       .prints_after_answers = true,  // a line for each description, once all are written
       .outputs_before_print = 1,
       .help_names = {"vort.dat", "avgs.dat", "avg.raw", "vort.xmf", "avgs.xmf", "avg.xmf"}},
  };
  return table;
}

const program& named(const std::string& name) {
  for (const program& p : all())
    if (p.name == name) return p;
  throw std::logic_error("no program " + name + " in the table");
}

const std::string& usual_input(const program& p) {
  // A map keeps references to its values valid while other entries are added, so the string
  // returned for one program survives the building of another's.
  static std::map<std::string, std::string> built;
  auto [it, fresh] = built.try_emplace(p.name);
  if (fresh) {
    for (int k = 1; k <= p.units; ++k) it->second += p.unit(k);
    // Catches a row whose unit_bytes disagrees with what its unit function makes: with units = 2,
    // the two units together must be exactly 2 * unit_bytes long.
    if (it->second.size() != p.unit_bytes * static_cast<std::size_t>(p.units))
      throw std::logic_error(p.name + ": its units are not unit_bytes long");
  }
  return it->second;
}

std::string prompts(const program& p) { return prompts(p, p.questions.size()); }

std::string prompts(const program& p, std::size_t count) {
  std::string text;
  // A count beyond the number of questions throws from at() rather than reading past the end.
  for (std::size_t k = 0; k < count; ++k) text += p.questions.at(k).prompt;
  return text;
}

std::vector<std::string> usual_lines(const program& p) {
  std::vector<std::string> lines;
  for (const question& q : p.questions) lines.push_back(q.usual);
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  // Nothing is put between the lines, since each answer in the table carries its own newline.
  for (const std::string& line : lines) text += line;
  return text;
}

std::string usual_answers(const program& p) { return joined(usual_lines(p)); }

std::string usual_with(const program& p, std::size_t k, const std::string& line) {
  std::vector<std::string> lines = usual_lines(p);
  lines.at(k) = line;
  return joined(lines);
}

std::vector<std::vector<std::string>> answer_sets(const program& p) {
  std::vector<std::vector<std::string>> sets = {usual_lines(p)};
  for (std::size_t k = 0; k < p.questions.size(); ++k) {
    // One answer is varied at a time, never two together: fieldslicer gives {"field.bin", "1"} and
    // {"field.bin", "2"}. A program without questions still gives one set, an empty one.
    if (p.questions[k].other.empty()) continue;
    sets.push_back(usual_lines(p));
    sets.back()[k] = p.questions[k].other;
  }
  return sets;
}

outcome run_on_usual_input(const program& p, const std::string& answers,
                           const harness::options& opts,
                           const std::map<std::string, std::string>& before) {
  harness::run_dir dir;
  dir.write(p.input, usual_input(p));
  for (const auto& [name, bytes] : before) dir.write(name, bytes);
  harness::result r = harness::run(p.name, dir.path(), answers, opts);
  // The files are read into memory here, while dir is still in scope, so the outcome doesn't
  // depend on the directory.
  return {std::move(r), files_of(dir)};
}

std::map<std::string, std::string> files_of(const harness::run_dir& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    // is_regular_file follows links, so a link to a regular file would pass without the second
    // test. Folders are skipped too.
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    const std::string name = entry.path().filename().string();
    files[name] = dir.read(name);
  }
  return files;
}

std::map<std::string, std::string> earlier_outputs(const program& p) {
  std::map<std::string, std::string> files;
  for (const std::string& name : p.outputs) files[name] = earlier_result;
  return files;
}

void expect_nothing_partial(const program& p, const outcome& o, const outcome& undisturbed) {
  for (const auto& [name, bytes] : o.files) {
    if (name == p.input) {
      // Comparing inside EXPECT_TRUE keeps a failure from printing both contents, as EXPECT_EQ
      // would.
      EXPECT_TRUE(bytes == usual_input(p)) << "the input was changed";
      continue;
    }
    const auto whole = undisturbed.files.find(name);
    if (whole == undisturbed.files.end()) {
      ADD_FAILURE() << "a file that is no output: " << name;
      continue;
    }
    // The list may rightly stop part of the way through, which the test below would reject; it
    // gets its own checks after the loop.
    if (name == p.list) continue;
    EXPECT_TRUE(bytes.empty() || bytes == whole->second || bytes == earlier_result)
        << name << " is partial: " << bytes.size() << " bytes of " << whole->second.size();
  }
  // The loop above sees only files that exist, so a missing output has to be looked for by name.
  for (const std::string& name : p.outputs) EXPECT_TRUE(o.files.contains(name)) << name;
  if (p.list.empty() || !o.files.contains(p.list)) return;
  const std::string& list = o.files.at(p.list);
  // An untouched list names nothing, so no other output may be whole yet; empty or earlier
  // contents are still allowed.
  if (list == earlier_result) {
    for (const auto& [name, bytes] : o.files)
      if (name != p.input && name != p.list) {
        EXPECT_FALSE(bytes == undisturbed.files.at(name))
            << name << " is whole, but the run never began its list";
      }
    return;
  }
  EXPECT_TRUE(list.empty() || list.back() == '\n') << p.list << " ends inside a line: " << list;
  // Searching backwards from position 0 can match only there, so the result is 0 exactly when list
  // is a prefix of the undisturbed one. An empty list passes.
  EXPECT_EQ(undisturbed.files.at(p.list).rfind(list, 0), 0u)
      << p.list << " is not the start of the whole list: " << list;
  std::set<std::string> named;
  // Each step takes the text from at up to the next newline, leaving the newline out: " 1 1\n 2
  // 2\n" yields vort_a_00001.dat and vort_a_00002.dat.
  for (std::size_t at = 0, end; (end = list.find('\n', at)) != std::string::npos; at = end + 1)
    named.insert(p.listed(list.substr(at, end - at)));
  for (const auto& [name, bytes] : o.files) {
    if (name == p.input || name == p.list) continue;
    const bool whole = undisturbed.files.contains(name) && bytes == undisturbed.files.at(name);
    // Checks both directions at once: if the list holds only " 1 1\n", vort_a_00001.dat must be
    // whole and vort_a_00002.dat must not be.
    EXPECT_EQ(whole, named.contains(name))
        << name << (whole ? " is whole but not listed" : " is listed but not whole") << " in "
        << p.list << ": " << list;
  }
}

}  // namespace programs
