// The detail read: a run's log file, line by line, re-encoded record by record.
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <limits>
#include <utility>

#include "cli/server/service/diagnosis/diagnosis.h"
#include "cli/server/service/diagnosis/internal.h"
#include "cli/server/service/diagnosis/line_reader.h"
#include "cli/server/service/diagnosis/record_encoder.h"

namespace morla::diagnosis {
namespace {

// The file is read in blocks of this size.
constexpr std::size_t kDetailBlock = 256 * 1024;

Error ReadFailed() { return Error("failed to read log file"); }

// Read and Settle share one descriptor and one failed_ flag. A caller that streams its answer can
// Read a first piece, Settle, then Read on to the end.
class FileDetailReader final : public DetailReader {
 public:
  FileDetailReader(int fd, std::size_t max_line)
      : fd_(fd),
        closer_(fd),
        max_line_(max_line),
        lines_(fd, kDetailBlock, kDetailBlock, max_line) {}

  Result<bool> Read(RecordSink& sink, std::size_t bytes) override {
    // A failure is final: once a line could not be read, later calls report the same error instead
    // of going on past the gap.
    if (failed_) return {false, ReadFailed()};
    try {
      std::size_t passed = 0;
      std::string_view line;
      // The count is of encoded bytes, not file bytes, and is checked between records, so a record
      // is never split. With bytes = 1000 and records of 400, the loop stops after the third, at
      // 1200.
      while (passed < bytes) {
        LineReader::Status status = lines_.Next(line);
        if (status == LineReader::Status::kEnd) return {false, {}};
        if (status == LineReader::Status::kError) {
          failed_ = true;
          return {false, ReadFailed()};
        }
        // A null result leaves the line out and adds nothing to the count, so one call may pass
        // over many lines.
        if (const std::string* encoded = encoder_.Encode(line)) {
          sink.Record(*encoded);
          passed += encoded->size();
        }
      }
      return {true, {}};
    } catch (const std::exception&) {
      // Memory ran out on a record near the line limit: the log cannot be read.
      failed_ = true;
      return {false, ReadFailed()};
    }
  }

  Error Settle() override {
    if (failed_) return ReadFailed();
    struct stat st;
    if (::fstat(fd_, &st) != 0) return ReadFailed();
    // Only a regular file's st_size tells where its data ends; for other kinds the end is what the
    // line reader has consumed so far.
    const std::uint64_t end =
        S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : lines_.Consumed();
    if (!LinesWithin(fd_, end, max_line_, kDetailBlock)) {
      failed_ = true;
      return ReadFailed();
    }
    // The limit is the same end that was just checked; a later one would let in appended lines
    // whose length nobody has tested.
    lines_.LimitTo(end);
    return {};
  }

 private:
  int fd_;
  // Declared before lines_, so it is destroyed after it and the descriptor outlives its reader.
  FileCloser closer_;
  std::size_t max_line_;
  LineReader lines_;
  RecordEncoder encoder_;
  bool failed_ = false;
};

// Collects every record, for Service::Detail.
class Collector final : public RecordSink {
 public:
  void Record(std::string_view json) override { records.push_back({std::string(json)}); }
  std::vector<json::RawJson> records;
};

}  // namespace

Result<std::unique_ptr<DetailReader>> Service::OpenDetail(const std::string& uuid) const {
  std::optional<DiagnosisItem> item = state_->index.Load(uuid);
  if (!item) return {nullptr, Error(ErrorKind::kNotFound, "diagnosis log not found")};
  int fd = ::open(JoinPath(state_->options.dir, item->Filename).c_str(), kLogOpenFlags);
  if (fd < 0) {
    // A file removed since it was indexed is a run that is gone.
    const ErrorKind kind = errno == ENOENT ? ErrorKind::kNotFound : ErrorKind::kInternal;
    return {nullptr, Error(kind, "failed to open log file")};
  }
  return {std::make_unique<FileDetailReader>(fd, state_->max_line), {}};
}

Result<DiagnosisRecords> Service::Detail(const std::string& uuid) const {
  Result<std::unique_ptr<DetailReader>> reader = OpenDetail(uuid);
  if (reader.err) return {std::nullopt, reader.err};
  try {
    Collector all;
    // With the largest size_t as target, Read runs to the end of the log, so its bool is not
    // needed.
    Result<bool> read = reader.value->Read(all, std::numeric_limits<std::size_t>::max());
    if (read.err) return {std::nullopt, read.err};
    if (all.records.empty()) return {std::nullopt, {}};
    return {std::move(all.records), {}};
  } catch (const std::exception&) {
    return {std::nullopt, ReadFailed()};
  }
}

}  // namespace morla::diagnosis
