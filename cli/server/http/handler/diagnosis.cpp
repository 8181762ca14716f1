#include "cli/server/http/handler/diagnosis.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/server/http/handler/common.h"
#include "cli/server/service/diagnosis/diagnosis.h"

namespace morla::handler {
namespace {

namespace asio = boost::asio;

// A detail answer up to this size is sent whole, with its length; a larger one
// goes out as it is produced, in pieces of about kStreamPiece bytes, each
// produced only once the client has taken the one before. So a request holds
// a few MiB at most, whatever the size of the log and the pace of the client.
constexpr std::size_t kWholeAnswerBytes = 1 << 20;
constexpr std::size_t kStreamPiece = 256 * 1024;

// The answer body of a detail: the records as a JSON array, or null when there
// are none. Opening bracket and commas are written as records come; Finish
// closes it.
class DetailBody final : public diagnosis::RecordSink {
 public:
  void Record(std::string_view json) override {
    text.push_back(any_ ? ',' : '[');
    any_ = true;
    text.append(json);
  }
  void Finish() { text.append(any_ ? "]" : "null"); }

  std::string text;

 private:
  bool any_ = false;
};

// One detail request: the run's reader and the part of the body not yet sent.
// Used by one coroutine at a time, on the file pool or on the connection.
struct DetailJob {
  std::unique_ptr<diagnosis::DetailReader> reader;
  DetailBody body;
  bool more = false;  // the log goes on past what the body holds
};

// Opens the run and reads up to kWholeAnswerBytes of it. When the log goes on,
// checks the rest first, so that an answer that begins can also be finished.
asio::awaitable<Error> ReadFirstPart(const diagnosis::Service* runs, std::shared_ptr<DetailJob> job,
                                     std::string id) {
  try {
    auto opened = runs->OpenDetail(id);
    if (opened.err) co_return opened.err;
    job->reader = std::move(opened.value);
    Result<bool> read = job->reader->Read(job->body, kWholeAnswerBytes);
    if (read.err) co_return read.err;
    job->more = read.value;
    if (job->more) co_return job->reader->Settle();
    co_return Error();
  } catch (const std::exception&) {
    co_return Error("failed to read log file");
  }
}

asio::awaitable<Error> ReadNextPart(std::shared_ptr<DetailJob> job) {
  try {
    job->body.text.clear();
    Result<bool> read = job->reader->Read(job->body, kStreamPiece);
    if (read.err) co_return read.err;
    job->more = read.value;
    co_return Error();
  } catch (const std::exception&) {
    co_return Error("failed to read log file");
  }
}

// Streams the rest of the answer; the first part is in the job's body.
asio::awaitable<void> StreamDetail(http::Context& c, asio::any_io_executor file_reads,
                                   std::shared_ptr<DetailJob> job) {
  const bool begun = co_await c.BeginStream(200, kJsonType);
  if (!begun) co_return;  // HEAD, or the client is gone
  for (;;) {
    if (!job->more) job->body.Finish();
    const bool written = co_await c.WriteChunk(job->body.text);
    if (!written) co_return;
    if (!job->more) break;
    Error err = co_await asio::co_spawn(file_reads, ReadNextPart(job), asio::use_awaitable);
    if (err) {
      // The status has gone out: the answer can only be cut off, which the
      // client sees as an incomplete body.
      c.AddError("failed to get diagnosis detail: " + err.Text());
      co_return;
    }
  }
  co_await c.EndStream();
}

}  // namespace

asio::awaitable<void> DiagnosisApi::List(http::Context& c) const {
  Result<diagnosis::DiagnosisList> list = runs_.List();
  if (list.err) {
    ResponseError(c, 500, "failed to get diagnosis list");
    co_return;
  }
  WriteJSONValue(c, 200, list.value);
}

asio::awaitable<void> DiagnosisApi::Detail(http::Context& c) const {
  std::string id(c.Param("id"));
  if (id.empty()) {
    ResponseError(c, 400, "id is required");
    co_return;
  }
  auto job = std::make_shared<DetailJob>();
  Error err = co_await asio::co_spawn(file_reads_, ReadFirstPart(&runs_, job, std::move(id)),
                                      asio::use_awaitable);
  if (err) {
    ResponseError(c, 500, "failed to get diagnosis detail: " + err.Text());
    co_return;
  }
  if (job->more) {
    co_await StreamDetail(c, file_reads_, std::move(job));
    co_return;
  }
  job->body.Finish();
  WriteJSON(c, 200, std::move(job->body.text), Error());
}

}  // namespace morla::handler
