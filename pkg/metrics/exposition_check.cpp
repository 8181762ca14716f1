/*
 * Reads a page of metrics line by line and returns a text for the first violation, or an empty
 * text when there is none. Sample lines are parsed, assigned to a family and compared with the
 * families and series met so far; histogram samples are also gathered per label set. What can be
 * judged only with the whole page read, such as the closing +Inf bucket, is checked after the
 * loop, and those messages name the family instead of a line.
 */
#include "pkg/metrics/exposition_check.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace morla::metrics {

namespace {

// Plain ASCII ranges instead of isalpha, so the locale has no influence and bytes of UTF-8
// characters are refused.
bool NameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool NameChar(char c) { return NameStart(c) || (c >= '0' && c <= '9'); }

// A colon is valid anywhere in a metric name, but not in a label name.
bool ValidMetricName(std::string_view n) {
  if (n.empty() || !(NameStart(n[0]) || n[0] == ':')) return false;
  for (char c : n) {
    if (!NameChar(c) && c != ':') return false;
  }
  return true;
}

// Names that start with two underscores are reserved for Prometheus itself.
bool ValidLabelName(std::string_view n) {
  if (n.empty() || !NameStart(n[0]) || n.starts_with("__")) return false;
  for (char c : n) {
    if (!NameChar(c)) return false;
  }
  return true;
}

// Used for sample values and for le bounds; nullopt means the text is not a valid number.
std::optional<double> ParseValue(std::string_view v) {
  if (v == "+Inf" || v == "Inf") return INFINITY;
  if (v == "-Inf") return -INFINITY;
  if (v == "NaN") return NAN;
  if (v.empty()) return std::nullopt;
  // strtod needs a terminated string, which a view into the page is not.
  std::string s(v);
  char* end = nullptr;
  // A number too large for a double, such as 1e999, comes back as infinity and is refused below,
  // while the spelled-out +Inf has already been accepted above.
  const double d = std::strtod(s.c_str(), &end);
  // Stopping before the end means trailing characters, as in 12x.
  if (end != s.c_str() + s.size()) return std::nullopt;
  // strtod takes "inf" and "nan" spellings the format does not.
  if (std::isinf(d) || std::isnan(d)) return std::nullopt;
  return d;
}

// Labels keep the order of the line and hold their values with the escapes resolved. A timestamp
// is checked but not kept.
struct Sample {
  std::string name;
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};

// Parses one sample line; an error text on failure.
std::string ParseSample(std::string_view line, Sample& s) {
  // i is the one cursor through the line: each step below leaves it on the first character it has
  // not used.
  std::size_t i = 0;
  while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
  s.name = std::string(line.substr(0, i));
  if (!ValidMetricName(s.name)) return "invalid metric name \"" + s.name + "\"";
  if (i < line.size() && line[i] == '{') {
    ++i;
    std::set<std::string> seen;
    while (true) {
      // Testing for the brace at the top lets an empty {} pass, and also a comma after the last
      // label, as in {a="1",}.
      if (i < line.size() && line[i] == '}') {
        ++i;
        break;
      }
      std::size_t start = i;
      while (i < line.size() && line[i] != '=') ++i;
      std::string label(line.substr(start, i - start));
      if (!ValidLabelName(label)) return "invalid label name \"" + label + "\"";
      if (!seen.insert(label).second) return "repeated label \"" + label + "\"";
      // i stands on the = or at the end of the line, so this one test covers a missing = as well
      // as a missing quote.
      if (i + 1 >= line.size() || line[i + 1] != '"') return "label value not quoted";
      i += 2;
      std::string value;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          if (i >= line.size()) return "escape at the end of the line";
          char e = line[i++];
          if (e == 'n') {
            value += '\n';
          } else if (e == '\\' || e == '"') {
            value += e;
          } else {
            return std::string("invalid escape \\") + e;
          }
        } else {
          value += c;
        }
      }
      if (!closed) return "unterminated label value";
      s.labels.emplace_back(std::move(label), std::move(value));
      if (i < line.size() && line[i] == ',') {
        ++i;
      } else if (i >= line.size() || line[i] != '}') {
        // A closing brace is not consumed here: the next round of the loop does that.
        return "expected , or } after a label";
      }
    }
  }
  if (i >= line.size() || line[i] != ' ') return "expected a space before the value";
  ++i;
  std::string_view rest = line.substr(i);
  // Without a timestamp find gives npos and value is all of rest, so the size comparison below
  // skips the timestamp. With "5 1700" value is "5" and ts is "1700".
  std::string_view value = rest.substr(0, rest.find(' '));
  auto v = ParseValue(value);
  if (!v) return "invalid value \"" + std::string(value) + "\"";
  s.value = *v;
  if (value.size() < rest.size()) {
    std::string_view ts = rest.substr(value.size() + 1);
    if (ts.empty()) return "trailing space";
    for (char c : ts.substr(ts[0] == '-' ? 1 : 0)) {
      if (c < '0' || c > '9') return "invalid timestamp";
    }
  }
  return {};
}

// What the page has shown of one histogram for one label set. The count is kept to be compared
// with the last bucket; for the sum only its presence matters.
struct HistogramSeries {
  std::vector<std::pair<double, double>> buckets;  // le, value in line order
  std::optional<double> count;
  bool sum = false;
};

// Sorting makes {a="1",b="2"} and {b="2",a="1"} the same key, since label order does not
// distinguish series. Skipping le gives the buckets of one histogram the key of their _sum and
// _count.
std::string LabelKey(const std::vector<std::pair<std::string, std::string>>& labels,
                     std::string_view skip = {}) {
  std::map<std::string, std::string> sorted;
  for (const auto& [k, v] : labels) {
    if (k != skip) sorted[k] = v;
  }
  std::string key;
  for (const auto& [k, v] : sorted) {
    key += k;
    key += '=';
    key += v;
    key += '\x01';
  }
  return key;
}

}  // namespace

std::string CheckExposition(std::string_view page) {
  // The loop below relies on this: with a final line feed, its find has a match for every line.
  if (!page.empty() && page.back() != '\n') return "the page does not end with a line feed";
  std::map<std::string, std::string> types;  // family -> type
  std::set<std::string> helped;
  std::set<std::string> finished;  // families whose samples ended
  std::set<std::string> series;
  std::map<std::string, std::map<std::string, HistogramSeries>> histograms;
  std::string current;  // family of the last sample
  std::size_t line_no = 0;
  auto fail = [&](const std::string& what) {
    return "line " + std::to_string(line_no) + ": " + what;
  };
  // Maps x_bucket, x_sum and x_count to x, but only if an earlier TYPE line declared x a histogram
  // or summary. A gauge named queue_count therefore remains a family of its own.
  auto family_of = [&](const std::string& name) -> std::string {
    for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
      if (name.ends_with(suffix)) {
        std::string base = name.substr(0, name.size() - suffix.size());
        auto it = types.find(base);
        if (it != types.end() && (it->second == "histogram" || it->second == "summary")) {
          return base;
        }
      }
    }
    return name;
  };

  std::size_t pos = 0;
  while (pos < page.size()) {
    const std::size_t end = page.find('\n', pos);
    std::string_view line = page.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (line.empty()) return fail("empty line");
    if (line[0] == '#') {
      if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
        const bool help = line[2] == 'H';
        // "# HELP " and "# TYPE " are both seven characters long.
        std::string_view rest = line.substr(7);
        const std::size_t sp = rest.find(' ');
        // With no space after the name, sp is npos and the name is the whole rest. That is
        // accepted for HELP, whose text may be missing, but not for TYPE.
        std::string name(rest.substr(0, sp));
        if (!ValidMetricName(name)) return fail("invalid metric name in a comment");
        // current is tested as well because a family enters finished only when another one begins.
        if (finished.count(name) || current == name) {
          return fail("HELP or TYPE after the samples of " + name);
        }
        if (help) {
          if (!helped.insert(name).second) return fail("second HELP for " + name);
        } else {
          if (sp == std::string_view::npos) return fail("TYPE without a type");
          std::string type(rest.substr(sp + 1));
          if (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" &&
              type != "untyped") {
            return fail("unknown type " + type);
          }
          if (!types.emplace(name, type).second) return fail("second TYPE for " + name);
          if (type == "counter" && !name.ends_with("_total")) {
            return fail("counter " + name + " is not named with _total");
          }
        }
      }
      continue;
    }
    Sample s;
    if (std::string err = ParseSample(line, s); !err.empty()) return fail(err);
    const std::string family = family_of(s.name);
    // A change of family closes the previous one. For samples of a, b, a the second line puts a
    // into finished and the third one fails.
    if (family != current) {
      if (finished.count(family)) return fail("samples of " + family + " are not together");
      if (!current.empty()) finished.insert(current);
      current = family;
    }
    if (!types.count(family) && helped.count(family)) {
      // HELP without TYPE: untyped, allowed.
    }
    // The key uses the full sample name and includes le, so x_sum, x_count and the single buckets
    // of x count as different series.
    if (!series.insert(s.name + '\x02' + LabelKey(s.labels)).second) {
      return fail("repeated series " + std::string(line));
    }
    auto t = types.find(family);
    if (t != types.end() && t->second == "histogram") {
      if (s.name == family) return fail("histogram sample without a suffix");
      if (s.name.ends_with("_bucket")) {
        std::optional<double> le;
        for (const auto& [k, v] : s.labels) {
          if (k == "le") le = ParseValue(v);
        }
        if (!le) return fail("bucket without a valid le label");
        auto& h = histograms[family][LabelKey(s.labels, "le")];
        if (!h.buckets.empty()) {
          // Bounds must rise strictly, which also catches a repeated one. Values may stay equal,
          // as a bucket that adds no observations repeats the count before it.
          if (*le <= h.buckets.back().first) return fail("buckets out of order");
          if (s.value < h.buckets.back().second) return fail("buckets not cumulative");
        }
        if (h.count || h.sum) return fail("bucket after _sum or _count");
        h.buckets.emplace_back(*le, s.value);
      } else if (s.name.ends_with("_count")) {
        histograms[family][LabelKey(s.labels)].count = s.value;
      } else {
        // Only _sum is left: family_of strips just three suffixes, and the bare family name was
        // refused above.
        histograms[family][LabelKey(s.labels)].sum = true;
      }
    }
  }
  // Only histograms with at least one sample are in this map, so a TYPE line without samples
  // passes.
  for (const auto& [family, by_labels] : histograms) {
    for (const auto& [labels, h] : by_labels) {
      if (h.buckets.empty() || !std::isinf(h.buckets.back().first)) {
        return "histogram " + family + " does not end in le=\"+Inf\"";
      }
      if (!h.count || !h.sum) return "histogram " + family + " lacks _sum or _count";
      // The +Inf bucket takes in all observations, so its value has to equal _count.
      if (*h.count != h.buckets.back().second) {
        return "histogram " + family + ": _count differs from the +Inf bucket";
      }
    }
  }
  return {};
}

}  // namespace morla::metrics
