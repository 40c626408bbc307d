// Cross-check with pandas (the venv's, as the DuckDB tests use it for
// workbooks): files that pandas writes in releases 117, 118 and 119, both
// byte orders, read cell by cell against what pandas reads back; and files
// that the test writer makes, read by pandas, against the cells written.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "dta/dta_checks.h"
#include "duckdb/fixtures.h"

namespace zelk {
namespace {

using namespace dtatest;
namespace fs = std::filesystem;

// Writes p<release><l|b>.dta with pandas and, for it and every w*.dta in the
// folder, a dump of what pandas reads: "rows\tN", "cols\t<names>", then one
// line per cell "col\trow\tkind\tvalue" with kind N (missing), F (a number
// as float.hex), S (text as hex UTF-8) or L (a strL of a pandas file).
constexpr const char* kScript = R"PY(
import glob, os, sys, warnings
import numpy as np, pandas as pd
warnings.simplefilter("ignore")
out = sys.argv[1]
n = 300
def frame(release):
    i = np.arange(n)
    texts = ["", "a", "caf\u00e9", "x" * 30, "y" * 2045]
    if release >= 118:
        texts.append("\u03a9mega \u2713")
    return pd.DataFrame({
        "i8": ((i * 37) % 201 - 100).astype(np.int8),
        "i16": ((i * 7919) % 65508 - 32767).astype(np.int16),
        "i32": ((i * 2654435761) % 4294967268 - 2147483647).astype(np.int32),
        "ni8": pd.array([None if k % 5 == 0 else int(k % 200 - 100) for k in i], dtype="Int8"),
        "ni32": pd.array([None if k % 3 == 0 else int(k * 1000 - 7) for k in i], dtype="Int32"),
        "f32": np.array([np.nan if k % 4 == 0 else (-1.5 if k % 4 == 1 else k / 3 * 1e30) for k in i], dtype=np.float32),
        "f64": np.array([np.nan if k % 6 == 0 else [1e300, -0.0, -1e308, 8.98e307, k / 7][k % 5] for k in i]),
        "s": [texts[k % len(texts)] for k in i],
        "txt": ["long text %d " % k + "z" * (k % 50) for k in i],
    })
def dump(path, strl):
    r = pd.read_stata(path, convert_missing=False, preserve_dtypes=True, convert_categoricals=False,
                      convert_dates=False)
    with open(path[:-4] + ".tsv", "w") as f:
        f.write("rows\t%d\n" % len(r))
        f.write("cols\t" + "\t".join(r.columns) + "\n")
        for c, name in enumerate(r.columns):
            for k, v in enumerate(r[name].tolist()):
                if name in strl:
                    kind, text = "L", ""
                elif v is None or (isinstance(v, float) and v != v) or v is pd.NA:
                    kind, text = "N", ""
                elif isinstance(v, str):
                    kind, text = "S", v.encode("utf-8").hex()
                else:
                    kind, text = "F", float(v).hex()
                f.write("%d\t%d\t%s\t%s\n" % (c, k, kind, text))
for release in (117, 118, 119):
    for order in "<>":
        p = os.path.join(out, "p%d%s.dta" % (release, "l" if order == "<" else "b"))
        frame(release).to_stata(p, version=release, byteorder=order, write_index=False, convert_strl=["txt"],
                                data_label="tags <map> <data> in a label", variable_labels={"i8": "an int8"})
        dump(p, {"txt"})
for p in sorted(glob.glob(os.path.join(out, "w*.dta"))):
    dump(p, set())
)PY";

// Parsed form of one .tsv dump. Column and row numbers count from 0, and cells stay in file order:
// all rows of column 0 first, then column 1, and so on.
struct Dump {
  uint64_t rows = 0;
  std::vector<std::string> names;
  struct Cell {
    size_t col = 0;
    uint64_t row = 0;
    char kind = 'N';
    // Still encoded as in the dump: hex UTF-8 for S, a hexadecimal float for F, empty for N and L.
    // check_cell decodes it according to kind.
    std::string value;
  };
  std::vector<Cell> cells;
};

// Each pair of digits becomes one byte, so "c3a9" gives the two bytes of an accented e. Empty
// input gives empty text, and an odd last digit is dropped. Hex keeps tabs and line breaks inside
// a text from splitting the dump's lines.
std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string field;
  while (std::getline(ss, field, '\t')) out.push_back(field);
  // getline yields no field after a final tab, so an empty last value would vanish. With this,
  // "3\t7\tS\t" gives four fields, the last one empty.
  if (!line.empty() && line.back() == '\t') out.emplace_back();
  return out;
}

// A file that can't be opened gives an empty Dump with 0 rows, which the callers notice when they
// compare row counts.
Dump read_dump(const fs::path& p) {
  Dump d;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    const auto parts = split_tabs(line);
    if (parts.empty()) continue;
    if (parts[0] == "rows") {
      d.rows = std::stoull(parts[1]);
    } else if (parts[0] == "cols") {
      d.names.assign(parts.begin() + 1, parts.end());
    } else if (parts.size() >= 3) {
      // The value is the fourth field and is taken as empty when absent.
      d.cells.push_back({std::stoul(parts[0]), std::stoull(parts[1]), parts[2][0], parts.size() > 3 ? parts[3] : ""});
    }
  }
  return d;
}

// Our cell as the dump's kind and value would give it.
std::string check_cell(const arrow::Array& a, int64_t r, const Dump::Cell& want) {
  switch (want.kind) {
    // The dump gives N for NaN as well as for None and NA, so a NaN kept as a number on our side
    // counts as a difference. An empty text is dumped as S and must not be null here.
    case 'N':
      return a.IsNull(r) ? "" : "not null: " + cell_text(a, r);
    case 'L':
      // The dump carries no text for a strL of a pandas file, so just the placeholder is compared.
      return cell_text(a, r) == "[strL]" ? "" : "not [strL]: " + cell_text(a, r);
    case 'S': {
      if (a.IsNull(r)) return "null";
      const std::string got(static_cast<const arrow::StringArray&>(a).GetView(r));
      return got == unhex(want.value) ? "" : "text " + got;
    }
    case 'F': {
      if (a.IsNull(r)) return "null";
      // A hexadecimal float loses no digits: "-0x1.8p+0" is exactly -1.5. The integer and float
      // types below also widen to double without loss, so plain equality is enough and no
      // tolerance is needed. Equality does not tell -0.0 from 0.0.
      const double expect = std::strtod(want.value.c_str(), nullptr);
      double got = 0;
      switch (a.type_id()) {
        case arrow::Type::INT8: got = static_cast<const arrow::Int8Array&>(a).Value(r); break;
        case arrow::Type::INT16: got = static_cast<const arrow::Int16Array&>(a).Value(r); break;
        case arrow::Type::INT32: got = static_cast<const arrow::Int32Array&>(a).Value(r); break;
        case arrow::Type::FLOAT: got = static_cast<const arrow::FloatArray&>(a).Value(r); break;
        case arrow::Type::DOUBLE: got = static_cast<const arrow::DoubleArray&>(a).Value(r); break;
        default: return "not a number: " + a.type()->ToString();
      }
      return got == expect ? "" : fmt::format("{} != {}", got, expect);
    }
  }
  return "bad kind";
}

// Compares the whole file, from tiles and from the loaded store, with the
// dump; answers the number of cells compared.
size_t compare_with_dump(const fs::path& dta, const fs::path& tsv) {
  const Dump d = read_dump(tsv);
  // Keeps whatever opening the file prints to standard error out of the test's output; the
  // captured text is dropped.
  testing::internal::CaptureStderr();
  auto ds = open_dta_dataset(dta);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ds.ok()) << (ds.ok() ? "" : ds.error().message());
  // ASSERT macros need a function that returns void, so a failure here is recorded with EXPECT and
  // followed by a return of 0, which also upsets the caller's total.
  if (!ds.ok()) return 0;
  EXPECT_EQ((*ds)->row_count.load(), d.rows);
  std::vector<std::string> names;
  for (const auto& c : (*ds)->columns) names.push_back(c.name);
  EXPECT_EQ(names, d.names);
  // One request covers the whole file and serves both reads. Its text limit must leave the longest
  // text, 2045 characters, uncut, or the S cells would differ.
  const auto req = all_of(d.rows, names.size());
  auto tile = fetch_dta_tile(**ds, req);
  EXPECT_TRUE(tile.ok());
  if (!tile.ok()) return 0;
  // Loads the store from the same bytes, layout and schema that the tile above was decoded from;
  // fetch_tile below depends on this having run.
  materialize_dta((*ds)->store, (*ds)->cancel, (*ds)->file_bytes, (*ds)->layout, (*ds)->schema, 2);
  auto loaded = (*ds)->store->fetch_tile(req);
  EXPECT_TRUE(loaded.ok());
  if (!loaded.ok()) return 0;
  size_t compared = 0;
  for (const auto& cell : d.cells) {
    for (const auto* t : {&*tile, &*loaded}) {
      const std::string diff = check_cell(*t->batch->column(static_cast<int>(cell.col)),
                                          static_cast<int64_t>(cell.row), cell);
      EXPECT_EQ(diff, "") << dta.filename() << " column " << d.names[cell.col] << " row " << cell.row;
    }
    // Counts a cell once although it is checked in both tiles, and also when it differs. The total
    // thus shows that the dump was complete, not that the cells agreed.
    ++compared;
  }
  return compared;
}

// Files that the test writer makes, with every type and missing codes.
std::vector<Column> writer_columns() {
  // The columns already hold cells; the loop appends 30 more to each, so the row count must be
  // taken from the cells and not assumed to be 30.
  std::vector<Column> cols = every_type();
  for (auto& c : cols) {
    for (int r = 0; r < 30; ++r) {
      // Used just where r is a multiple of 4: rows 0, 12 and 24 get '.', row 4 gets 'e', row 28
      // gets 'c' (28 % 26 is 2).
      const char letter = r % 3 == 0 ? '.' : static_cast<char>('a' + r % 26);
      switch (c.code) {
        case dtafix::kByte: c.cells.push_back(r % 4 == 0 ? M(letter) : I(r - 50)); break;
        case dtafix::kInt: c.cells.push_back(r % 4 == 0 ? M(letter) : I(r * 1000 - 9000)); break;
        // The product is computed as int and reaches 2030000000 at r = 29. More rows would
        // overflow it from r = 31 on.
        case dtafix::kLong: c.cells.push_back(r % 4 == 0 ? M(letter) : I(r * 70000000 - 1000000000)); break;
        case dtafix::kFloat: c.cells.push_back(r % 4 == 0 ? M(letter) : D(r * 0.25 - 3)); break;
        // Thirds have no exact binary form, so these cells use the full precision of a double.
        case dtafix::kDouble: c.cells.push_back(r % 4 == 0 ? M(letter) : D(r / 3.0)); break;
        // Text columns get an empty string where the numeric ones get a missing code.
        case dtafix::kStrL: c.cells.push_back(S(r % 4 == 0 ? "" : "strl " + std::to_string(r))); break;
        default: c.cells.push_back(S(r % 4 == 0 ? "" : std::to_string(r * 7))); break;
      }
    }
  }
  return cols;
}

TEST(DtaPandas, CellByCellAgainstPandas) {
  const auto python = duckfix::venv_python();
  if (!python) GTEST_SKIP() << "no venv with pandas: run scripts/setup.sh";
  cachefix::TempDir dir;
  const auto cols = writer_columns();
  const uint64_t rows = cols[0].cells.size();
  // These files must exist before the script runs, because it dumps the w*.dta files it finds in
  // the folder.
  for (const uint16_t release : {117, 118, 119}) {
    cachefix::write_bytes(dir.path() / fmt::format("w{}.dta", release),
                          dtafix::dta_bytes(cols, rows, dtafix::Options{}.with_release(release)));
  }
  // Everything below reads the script's output, so a Python error, seen as a nonzero exit, ends
  // the test here.
  ASSERT_TRUE(duckfix::run_program({python->string(), "-c", kScript, dir.path().string()}));

  // pandas' files, read by us and by pandas.
  size_t cells = 0;
  for (const uint16_t release : {117, 118, 119}) {
    for (const char order : {'l', 'b'}) {
      SCOPED_TRACE(fmt::format("pandas {}{}", release, order));
      const fs::path base = dir.path() / fmt::format("p{}{}", release, order);
      // replace_extension changes the path it is called on, hence a copy of base for each name.
      cells += compare_with_dump(fs::path(base).replace_extension(".dta"), fs::path(base).replace_extension(".tsv"));
    }
  }
  // Three releases in two byte orders make 6 files of 300 rows and 9 columns, 16200 cells in all.
  EXPECT_EQ(cells, 6u * 300 * 9);

  // Our writer's files, read by pandas: the cells written come back (strL
  // text included), so the files the other tests make are sound.
  for (const uint16_t release : {117, 118, 119}) {
    SCOPED_TRACE(fmt::format("writer {}", release));
    const Dump d = read_dump(dir.path() / fmt::format("w{}.tsv", release));
    ASSERT_EQ(d.rows, rows);
    // Without this a dump that lacks cells would pass, since the loop visits just the cells it
    // holds.
    ASSERT_EQ(d.cells.size(), rows * cols.size());
    for (const auto& cell : d.cells) {
      const Column& c = cols[cell.col];
      const Cell& wrote = c.cells[cell.row];
      SCOPED_TRACE(fmt::format("{} row {}", c.name, cell.row));
      if (std::holds_alternative<Missing>(wrote)) {
        // Which missing code was written is not compared: '.' and the letters all come back as N.
        EXPECT_EQ(cell.kind, 'N');
      } else if (const auto* s = std::get_if<std::string>(&wrote)) {
        EXPECT_EQ(cell.kind, 'S');
        EXPECT_EQ(unhex(cell.value), *s);
      } else {
        ASSERT_EQ(cell.kind, 'F');
        const double v = std::holds_alternative<int64_t>(wrote) ? static_cast<double>(std::get<int64_t>(wrote))
                                                                : std::get<double>(wrote);
        // A float column stores 32 bits, so the written double is narrowed before comparing; 0.1,
        // for instance, would not come back equal to the double 0.1.
        EXPECT_EQ(std::strtod(cell.value.c_str(), nullptr), c.code == dtafix::kFloat ? static_cast<float>(v) : v);
      }
    }
  }
}

}  // namespace
}  // namespace zelk
