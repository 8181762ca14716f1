#include "cli/server/service/diagnosis/header.h"

#include <exception>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "cli/server/service/diagnosis/line_reader.h"
#include "cli/server/service/diagnosis/record_encoder.h"

namespace morla::diagnosis {
namespace {

// Headers are small; the first read covers nearly all of them.
constexpr std::size_t kFirstRead = 4096;

const boost::json::string* StringAt(const boost::json::object& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->value().is_string()) return nullptr;
  return &it->value().get_string();
}

std::optional<DiagnosisItem> ParseHeader(int fd, const std::string& filename,
                                         std::size_t max_line) {
  LineReader reader(fd, 0, kFirstRead, max_line);
  std::string_view line;
  if (reader.Next(line) != LineReader::Status::kLine) return std::nullopt;

  // The header is read the way the detail reads every line: the canonical form
  // settles repeated keys (the last wins) and invalid UTF-8 (U+FFFD).
  RecordEncoder encoder;
  const std::string* canonical = encoder.Encode(line);
  if (canonical == nullptr) return std::nullopt;

  unsigned char stack_buf[4096];
  boost::json::monotonic_resource mr(stack_buf, sizeof stack_buf);
  boost::json::parse_options opt;
  opt.max_depth = 10000;
  boost::system::error_code ec;
  boost::json::value header = boost::json::parse(*canonical, ec, &mr, opt);
  if (ec || !header.is_object()) return std::nullopt;
  const auto& obj = header.get_object();

  DiagnosisItem item;
  item.Filename = filename;
  if (const auto* runtime = StringAt(obj, "runtime")) item.Time = std::string(*runtime);
  auto info = obj.find("additional_info");
  if (info == obj.end() || !info->value().is_object()) return std::nullopt;
  const auto& info_obj = info->value().get_object();
  if (const auto* query = StringAt(info_obj, "user_query")) item.Prompt = std::string(*query);
  const auto* id = StringAt(info_obj, "workflow_id");
  if (id == nullptr) return std::nullopt;
  item.UUID = std::string(*id);
  return item;
}

}  // namespace

std::optional<DiagnosisItem> ReadHeader(int fd, const std::string& filename, std::size_t max_line) {
  try {
    return ParseHeader(fd, filename, max_line);
  } catch (const std::exception&) {
    // Only memory can run out here (a header near the line limit, or strings
    // past what the JSON library holds); the file then stays out of the index
    // like any other unusable header.
    return std::nullopt;
  }
}

}  // namespace morla::diagnosis
